// The operations that touch the host's links, in a network namespace of the test's own:
// the bridge operations (TAP links with the alias "physical" stand for the host's
// adapters, the bridge stand-in joins them to the hubs lanxhubN, and the hubs' members
// as the kernel reports them are the oracle), the host-only adapter's update from the
// database (the kernel's addresses as oracle) and the free-subnet probe.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>

#include <map>
#include <set>

#include "oracle.h"
#include "vnlOps.h"
#include "vnlTestRoot.h"

namespace {

bool
Sh(const std::string &cmd, std::string *out = nullptr)
{
   std::string o;
   return oracle::Run({"sh", "-c", cmd}, out ? out : &o);
}

// The members of lanxhubN, from the kernel.
std::set<std::string>
Hub(int n)
{
   std::string out;
   std::set<std::string> got;
   if (!Sh("ip link show lanxhub" + std::to_string(n) + " >/dev/null 2>&1 || exit 0; ip -j link show master lanxhub" +
              std::to_string(n) + " | python3 -c 'import json,sys; [print(l[\"ifname\"]) for l in json.load(sys.stdin)]'",
           &out)) {
      ADD_FAILURE() << "ip failed";
      return got;
   }
   size_t at = 0;
   while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      if (nl > at) got.insert(out.substr(at, nl - at));
      at = nl + 1;
   }
   return got;
}

int32
Mapped(const char *adapter)
{
   int32 v = 99;
   return VNLNetCfgLookupVnetForHostAdapter(NULL, adapter, &v) ? v : 99;   // 99: no mapping
}

struct BridgeRoot {
   VnlRoot root;
   explicit BridgeRoot(const std::string &db) : root(db)
   {
      EXPECT_EQ(symlink(ZV_SOURCE_DIR "/tests/support/vnetlib/lanx-bridge", root.P("/usr/bin/lanx-bridge").c_str()), 0);
   }
   std::string Log() const { return root.Read("/var/log/vnetlib"); }
   std::string Pid(int n) const { return root.Read("/var/run/lanx-bridge-" + std::to_string(n) + ".pid"); }
};

VNL_HostAdapter
Adapter(const char *name)
{
   VNL_HostAdapter a;
   memset(&a, 0, sizeof a);
   a.version = 1;
   snprintf(a.name, sizeof a.name, "%s", name);
   snprintf(a.adapterName, sizeof a.adapterName, "%s", name);
   return a;
}

} // namespace

#define ENTER_NETNS_WITH_ADAPTERS(names)                                                          \
   do {                                                                                           \
      if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace";            \
      for (const char *a_ : names) {                                                              \
         ASSERT_TRUE(Sh(std::string("ip tuntap add ") + a_ + " mode tap && ip link set " + a_ +    \
                        " alias physical"));                                                      \
      }                                                                                           \
   } while (0)

TEST(VnlOps, HostAdapterListSkipsLanxAdaptersAndNamesTheirNetworks)
{
   std::vector<const char *> none;
   ENTER_NETNS_WITH_ADAPTERS(none);
   // Only lanx adapters on the host: a header with no entries.
   ASSERT_TRUE(Sh("ip link add lanx1 type veth peer name LANX1p"));
   BridgeRoot r("VERSION=1,0\nanswer VNL_DEFAULT_BRIDGE_VNET 0\n");
   ASSERT_TRUE(VNL_Load());
   VNL_HostAdapterList *l = NULL;
   ASSERT_TRUE(VNL_GetHostAdapterList(1, &l));
   EXPECT_EQ(l->version, 1u);
   EXPECT_EQ(l->count, 0u);
   EXPECT_EQ(l->first, nullptr);
   VNL_FreeHostAdapterList(l);
   EXPECT_FALSE(VNL_GetHostAdapterList(2, &l));
   EXPECT_FALSE(VNL_GetHostAdapterList(1, NULL));

   // Mapped adapters name their network, unmapped ones the default bridge.
   ASSERT_TRUE(Sh("ip link add e0 type veth peer name e1 && ip link add e2 type veth peer name e3"));
   ASSERT_TRUE(VNLSetBridgeMapping("e1", 2));
   ASSERT_TRUE(VNLSetBridgeMapping("e2", -1));
   ASSERT_TRUE(VNL_GetHostAdapterList(1, &l));
   std::map<std::string, int32> got;
   uint32 walked = 0;
   for (VNL_HostAdapter *a = l->first; a != NULL && walked < 16; a = a->next, walked++) {
      EXPECT_EQ(a->netId.version, 1u);
      EXPECT_EQ(a->netId.kind, 1u);
      got[a->adapterName] = a->netId.vnet;
   }
   EXPECT_EQ(walked, l->count);
   EXPECT_EQ(got, (std::map<std::string, int32>{{"e0", 0}, {"e1", 2}, {"e2", -1}, {"e3", 0}}));
   VNL_FreeHostAdapterList(l);
}

TEST(VnlOps, BridgeMoveAdapterRestartsTheBridgesAndUndoesAFailedRestart)
{
   std::vector<const char *> phys = {"p0", "p1", "p2"};
   ENTER_NETNS_WITH_ADAPTERS(phys);
   // p0 follows the default bridge lanx0; p1 is lanx2's, p2 lanx3's.
   BridgeRoot r("VERSION=1,0\nanswer VNL_DEFAULT_BRIDGE_VNET 0\nadd_bridge_mapping p1 2\nadd_bridge_mapping p2 3\n");
   ASSERT_TRUE(VNL_Load());
   for (const char *n : {"lanx0", "lanx2", "lanx3"}) ASSERT_TRUE(VNL_StartService(n, VNL_SERVICE_BRIDGE)) << r.Log();
   using S = std::set<std::string>;
   ASSERT_EQ(Hub(0), S{"p0"});
   ASSERT_EQ(Hub(2), S{"p1"});
   ASSERT_EQ(Hub(3), S{"p2"});

   // Onto lanx2: lanx2's own adapter makes way for it and goes to the default bridge.
   VNL_HostAdapter p0 = Adapter("p0");
   VNL_NetId two = {1, 1, 2}, three = {1, 1, 3};
   ASSERT_TRUE(VNL_BridgeMoveAdapter(&p0, NULL, &two)) << r.Log();
   EXPECT_EQ(Hub(0), S{"p1"});
   EXPECT_EQ(Hub(2), S{"p0"});
   EXPECT_EQ(Hub(3), S{"p2"});
   EXPECT_EQ(Mapped("p0"), 2);
   EXPECT_EQ(Mapped("p1"), 0);

   // Already there: nothing restarts.
   std::string pid2 = r.Pid(2);
   ASSERT_TRUE(VNL_BridgeMoveAdapter(&p0, &two, &two));
   EXPECT_EQ(r.Pid(2), pid2);
   // A source that is not the adapter's network is refused.
   EXPECT_FALSE(VNL_BridgeMoveAdapter(&p0, &three, NULL));
   EXPECT_NE(r.Log().find("Souce vnet: 3 is not bridged to specified host adapter: p0"), std::string::npos);
   VNL_HostAdapter bad = Adapter("p0");
   bad.version = 2;
   EXPECT_FALSE(VNL_BridgeMoveAdapter(&bad, NULL, &three));
   EXPECT_FALSE(VNL_BridgeMoveAdapter(NULL, NULL, &three));

   // lanx3's bridge refuses its restart once: every mapping goes back, lanx3 runs again
   // with its own adapter, and the other hubs are as they were.
   r.root.Write("/var/run/lanx-bridge-3.fail-once", "");
   EXPECT_FALSE(VNL_BridgeMoveAdapter(&p0, &two, &three));
   EXPECT_NE(r.Log().find("Failed to restart bridge service on destination vnet: 3"), std::string::npos);
   EXPECT_EQ(Mapped("p0"), 2);
   EXPECT_EQ(Mapped("p2"), 3);
   EXPECT_EQ(VNL_GetServiceStatus("lanx3", VNL_SERVICE_BRIDGE), (uint32)VNL_SERVICE_RUNNING);
   EXPECT_EQ(Hub(0), S{"p1"});
   EXPECT_EQ(Hub(2), S{"p0"});
   EXPECT_EQ(Hub(3), S{"p2"});

   // To the default bridge: lanx2 is left with nothing to bridge and stays stopped.
   ASSERT_TRUE(VNL_BridgeMoveAdapter(&p0, NULL, NULL)) << r.Log();
   EXPECT_EQ(Hub(0), (S{"p0", "p1"}));
   EXPECT_EQ(Hub(2), S{});
   EXPECT_EQ(VNL_GetServiceStatus("lanx2", VNL_SERVICE_BRIDGE), (uint32)VNL_SERVICE_STOPPED);
   for (const char *n : {"lanx0", "lanx2", "lanx3"}) EXPECT_TRUE(VNL_StopService(n, VNL_SERVICE_BRIDGE));
}

TEST(VnlOps, DefaultBridgeChangesKeepEveryAdapterWhereItWas)
{
   std::vector<const char *> phys = {"p0", "p1"};
   ENTER_NETNS_WITH_ADAPTERS(phys);
   using S = std::set<std::string>;
   BridgeRoot r("VERSION=1,0\nanswer VNL_DEFAULT_BRIDGE_VNET 0\nadd_bridge_mapping p1 2\n");
   ASSERT_TRUE(VNL_Load());
   for (const char *n : {"lanx0", "lanx2"}) ASSERT_TRUE(VNL_StartService(n, VNL_SERVICE_BRIDGE)) << r.Log();
   ASSERT_EQ(Hub(0), S{"p0"});

   // Clearing the default: lanx0's unmapped adapter is mapped to lanx0 and stays bridged.
   VNL_NetId none = {1, 1, -1}, zero = {1, 1, 0};
   ASSERT_TRUE(VNL_SetBridgeDefaultNetwork(&none)) << r.Log();
   EXPECT_EQ(Mapped("p0"), 0);
   EXPECT_EQ(Hub(0), S{"p0"});
   EXPECT_EQ(Hub(2), S{"p1"});

   // An adapter unbridged under "no network" stays unbridged when lanx0 is the default again.
   ASSERT_TRUE(VNLNetCfgRemoveHostAdapterMapping(NULL, "p0"));
   ASSERT_TRUE(VNL_StopService("lanx0", VNL_SERVICE_BRIDGE));
   ASSERT_TRUE(Sh("ip link set p0 nomaster"));
   ASSERT_TRUE(VNL_SetBridgeDefaultNetwork(&zero)) << r.Log();
   EXPECT_EQ(Mapped("p0"), -1);
   ASSERT_TRUE(VNL_StartService("lanx0", VNL_SERVICE_BRIDGE)) << r.Log();
   EXPECT_EQ(Hub(0), S{});

   // A failed restart of the new default's bridge puts the default and the mappings back
   // and starts that bridge again as it was: lanx0 bridging p1 alone, p0 on no network.
   ASSERT_TRUE(VNL_SetBridgeDefaultNetwork(&none));
   ASSERT_TRUE(VNL_StopService("lanx2", VNL_SERVICE_BRIDGE));
   ASSERT_TRUE(VNLSetBridgeMapping("p1", 0));
   ASSERT_TRUE(VNLNetCfgRemoveHostAdapterMapping(NULL, "p0"));   // p0 follows the default
   ASSERT_TRUE(VNL_StartService("lanx0", VNL_SERVICE_BRIDGE)) << r.Log();
   ASSERT_EQ(Hub(0), S{"p1"});
   r.root.Write("/var/run/lanx-bridge-0.fail-once", "");
   EXPECT_FALSE(VNL_SetBridgeDefaultNetwork(&zero));
   EXPECT_NE(r.Log().find("Failed to restart bridge service on new default bridge: 0"), std::string::npos);
   VNL_NetId got = {1, 0, 7};
   ASSERT_TRUE(VNL_GetBridgeDefaultNetwork(&got));
   EXPECT_EQ(got.vnet, -1);
   EXPECT_EQ(Mapped("p0"), 99);   // following the default again, not pinned
   EXPECT_EQ(VNL_GetServiceStatus("lanx0", VNL_SERVICE_BRIDGE), (uint32)VNL_SERVICE_RUNNING);
   EXPECT_EQ(Hub(0), S{"p1"});
   for (const char *n : {"lanx0", "lanx2"}) EXPECT_TRUE(VNL_StopService(n, VNL_SERVICE_BRIDGE));
}

TEST(VnlOps, UpdateAdapterFromConfigReaddressesAnAdapterThatIsUp)
{
   std::vector<const char *> none;
   ENTER_NETNS_WITH_ADAPTERS(none);
   ASSERT_TRUE(Sh("ip link add lanx1 type veth peer name lanx1h"));
   BridgeRoot r("VERSION=1,0\nanswer VNET_1_HOSTONLY_SUBNET 192.0.2.0\nanswer VNET_1_HOSTONLY_NETMASK 255.255.255.0\n"
                "answer VNET_1_VIRTUAL_ADAPTER yes\n");
   ASSERT_TRUE(VNL_Load());
   auto addrs = [] {
      std::string out;
      Sh("ip -j addr show lanx1 | python3 -c 'import json,sys; "
         "[print(a[\"local\"]+\"/\"+str(a[\"prefixlen\"])) for l in json.load(sys.stdin) for a in l[\"addr_info\"] "
         "if a[\"family\"]==\"inet\"]'",
         &out);
      return out;
   };
   // Down: nothing to update, nothing brought up.
   ASSERT_TRUE(VNL_UpdateAdapterFromConfig("lanx1")) << r.Log();
   EXPECT_NE(r.Log().find("Adapter is currently disabled, nothing to update on vnet: lanx1"), std::string::npos);
   EXPECT_EQ(addrs(), "");
   ASSERT_TRUE(VNLVirtAdapterEnable(1));
   ASSERT_EQ(addrs(), "192.0.2.1/24\n");
   // Up: a new address in the database reaches the kernel.
   ASSERT_TRUE(VNL_SetVnetAdapterAddr("lanx1", "192.0.2.7"));
   ASSERT_TRUE(VNL_UpdateAdapterFromConfig("lanx1")) << r.Log();
   EXPECT_EQ(addrs(), "192.0.2.7/24\n");
   EXPECT_EQ(VNLAdapterStatus("lanx1"), 2);
   // The adapter switched off in the database: brought down, its (absent) netifup stopped.
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("VNET_1_VIRTUAL_ADAPTER", "no"));
   ASSERT_TRUE(VNL_UpdateAdapterFromConfig("lanx1")) << r.Log();
   EXPECT_EQ(VNLAdapterStatus("lanx1"), 3);
   EXPECT_FALSE(VNL_UpdateAdapterFromConfig("lanx256"));
}

TEST(VnlOps, GetUnusedSubnetProbesAndStoresNothing)
{
   std::vector<const char *> none;
   ENTER_NETNS_WITH_ADAPTERS(none);
   BridgeRoot r("VERSION=1,0\nanswer VNET_1_HOSTONLY_SUBNET 192.168.7.0\n");
   ASSERT_EQ(symlink(ZV_SOURCE_DIR "/tests/support/vnetlib/zorvik-ping", r.root.P("/usr/bin/zorvik-ping").c_str()), 0);
   ASSERT_TRUE(VNL_Load());
   std::string before = r.root.Read("/etc/zorvik/networking");
   char s[16] = "", m[16] = "", s2[16] = "", small[15];
   ASSERT_TRUE(VNL_GetUnusedSubnet(s, sizeof s, m, sizeof m)) << r.Log();
   EXPECT_TRUE(VNLIsValidIPAddress(s)) << s;
   EXPECT_STRNE(s, "192.168.7.0");   // a configured network's subnet is never offered
   EXPECT_STREQ(m, "255.255.255.0");
   // Each probe offers another subnet; none is written to the database.
   ASSERT_TRUE(VNL_GetUnusedSubnet(s2, sizeof s2, m, sizeof m));
   EXPECT_STRNE(s, s2);
   EXPECT_EQ(r.root.Read("/etc/zorvik/networking"), before);
   EXPECT_FALSE(VNL_GetUnusedSubnet(small, sizeof small, m, sizeof m));
   EXPECT_FALSE(VNL_GetUnusedSubnet(s, sizeof s, NULL, 16));
   EXPECT_NE(r.Log().find("Invalid arguments"), std::string::npos);
}
