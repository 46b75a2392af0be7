// Host adapters, the host virtual adapter's ioctls and the subnet probe, in a network
// namespace of the test's own (skipped where the machine refuses one).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <set>

#include "oracle.h"
#include "vnlTestRoot.h"

namespace {

const char kPing[] = ZV_SOURCE_DIR "/tests/support/vnetlib/zorvik-ping";

bool
Sh(const std::string &cmd, std::string *out = nullptr)
{
   std::string o;
   return oracle::Run({"sh", "-c", cmd}, out ? out : &o);
}

#define ENTER_NETNS()                                                              \
   do {                                                                            \
      if (unshare(CLONE_NEWNET) != 0) {                                            \
         GTEST_SKIP() << "no private network namespace: " << strerror(errno);      \
      }                                                                            \
      ASSERT_TRUE(Sh("ip link set lo up"));                                        \
   } while (0)

} // namespace

TEST(VnlNet, AdapterListMatchesIpAndEthtool)
{
   ENTER_NETNS();
   ASSERT_TRUE(Sh("ip link add veth0 type veth peer name veth1 && ip link set veth0 up && "
                  "ip link add veth2 type veth peer name veth3 && ip link set veth2 up && "
                  "ip link set veth3 up && ip link add br0 type bridge"));
   // Dummy interfaces where the kernel has them.
   bool dummy = Sh("ip link add dummy0 type dummy && ip link set dummy0 up");
   uint32 n = 0;
   VNL_HostAdapter *l = NULL;
   ASSERT_TRUE(VNLCreateHostAdapList(&n, &l));
   std::set<std::string> got;
   for (VNL_HostAdapter *a = l; a; a = a->next) {
      got.insert(std::string(a->name) + " " + (a->state == VNL_ADAPTER_RUNNING ? "1" : "0") + " " +
                 a->driver);
      EXPECT_STREQ(a->name, a->adapterName);
      EXPECT_EQ(a->version, 1u);
   }
   VNLFreeHostAdapList(l);
   EXPECT_EQ(n, got.size());
   std::string want;
   ASSERT_TRUE(Sh("ip -j -d link | python3 -c '"
                  "import json,sys,subprocess\n"
                  "for l in json.load(sys.stdin):\n"
                  "  if l.get(\"link_type\") != \"ether\": continue\n"
                  "  d = subprocess.run([\"ethtool\",\"-i\",l[\"ifname\"]],capture_output=True,text=True).stdout\n"
                  "  drv = next((x.split(\": \",1)[1] for x in d.splitlines() if x.startswith(\"driver: \")), \"\")\n"
                  "  print(l[\"ifname\"], 1 if l[\"operstate\"] in (\"UP\",\"UNKNOWN\") else 0, drv)'", &want));
   std::set<std::string> wantSet;
   std::istringstream ws(want);
   for (std::string line; std::getline(ws, line);) wantSet.insert(line);
   EXPECT_EQ(got, wantSet);
   EXPECT_EQ(got.count("veth2 1 veth"), 1u);
   EXPECT_EQ(got.count("veth0 0 veth"), 1u);
   EXPECT_EQ(got.count("br0 0 bridge"), 1u);
   if (dummy) {
      EXPECT_EQ(got.count("dummy0 1 dummy"), 1u);
   }
}

TEST(VnlNet, EnableDisableAndStatusOfAVethAdapter)
{
   ENTER_NETNS();
   VnlRoot root("VERSION=1,0\nanswer VNET_8_HOSTONLY_SUBNET 192.168.5.0\n"
                "answer VNET_8_HOSTONLY_NETMASK 255.255.255.0\n");
   ASSERT_TRUE(VNL_Load());
   EXPECT_EQ(VNLAdapterStatus("lanx8"), 1);
   ASSERT_TRUE(Sh("ip link add lanx8 type veth peer name lanx8p && ip link set lanx8 arp off"));
   EXPECT_EQ(VNLAdapterStatus("lanx8"), 3);
   ASSERT_TRUE(VNLVirtAdapterEnable(8));
   EXPECT_EQ(VNLAdapterStatus("lanx8"), 2);
   std::string out;
   ASSERT_TRUE(Sh("ip -j addr show dev lanx8 | python3 -c '"
                  "import json,sys\n"
                  "l = json.load(sys.stdin)[0]\n"
                  "a = [x for x in l[\"addr_info\"] if x[\"family\"] == \"inet\"][0]\n"
                  "print(a[\"local\"], a[\"prefixlen\"], a.get(\"broadcast\"), \",\".join(sorted(l[\"flags\"])))'",
                  &out));
   // Carrier states aside, the flags are up and multicast (broadcast is the device's own):
   // the NOARP set before is gone.
   EXPECT_EQ(out, "192.168.5.1 24 192.168.5.255 BROADCAST,M-DOWN,MULTICAST,NO-CARRIER,UP\n");

   // Already up: nothing changes, not even an address set by hand.
   ASSERT_TRUE(Sh("ip addr flush dev lanx8 && ip addr add 10.9.9.9/8 dev lanx8"));
   ASSERT_TRUE(VNLVirtAdapterEnable(8));
   ASSERT_TRUE(Sh("ip -br addr show dev lanx8", &out));
   EXPECT_NE(out.find("10.9.9.9/8"), std::string::npos);
   EXPECT_EQ(out.find("192.168.5.1"), std::string::npos);

   ASSERT_TRUE(VNLVirtAdapterDisable(8));
   EXPECT_EQ(VNLAdapterStatus("lanx8"), 3);
   ASSERT_TRUE(VNLVirtAdapterDisable(8));  // already down
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("VNET_8_VIRTUAL_ADAPTER_NAME", "lanx9"));
   ASSERT_TRUE(VNLVirtAdapterDisable(8));  // no such interface counts as disabled
   EXPECT_FALSE(VNLVirtAdapterEnable(8));
}

TEST(VnlNet, SubnetCandidatesExcludeUsedSubnets)
{
   VnlRoot root("VERSION=1,0\nanswer VNET_1_HOSTONLY_SUBNET 192.168.0.0\n"
                "answer VNET_2_HOSTONLY_SUBNET 172.16.5.0\n");
   ASSERT_TRUE(VNL_Load());
   std::vector<uint32> c(600);
   uint32 n = VNLSubnetCandidates(c.data(), (uint32)c.size());
   ASSERT_EQ(n, 510u);
   c.resize(n);
   std::set<uint32> s(c.begin(), c.end());
   EXPECT_EQ(s.size(), 510u);
   EXPECT_EQ(s.count(0xC0A80000u), 0u);
   EXPECT_EQ(s.count(0xAC100500u), 0u);
   EXPECT_EQ(s.count(0xC0A80100u), 1u);
   EXPECT_EQ(s.count(0xAC10FF00u), 1u);
   EXPECT_FALSE(std::is_sorted(c.begin(), c.end()));  // shuffled
}

TEST(VnlNet, ProbeStopsAfterTenAnsweredPingsAndNeverRunsAShell)
{
   VnlRoot root;
   ASSERT_TRUE(VNL_Load());
   root.Write("/usr/bin/zorvik-ping", "#!/bin/sh\necho \"$@\" >> \"$VNL_PING_LOG\"\nexit 0\n", 0755);
   std::string log = root.P("/pings");
   setenv("VNL_PING_LOG", log.c_str(), 1);
   char s[16], m[16];
   EXPECT_FALSE(VNLSubnetProbe(s, m));
   std::string first = root.Read("/pings");
   EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 10);
   EXPECT_EQ(first.rfind("-q -b ", 0), 0u);
   EXPECT_FALSE(VNLSubnetProbe(s, m));
   std::string both = root.Read("/pings");
   EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 20);
   std::istringstream is(both);
   std::set<std::string> subnets;
   for (std::string l; std::getline(is, l);) subnets.insert(l);
   EXPECT_EQ(subnets.size(), 20u);  // each candidate tried once
   // A stored text that is not an address is never handed to the ping program.
   EXPECT_FALSE(VNLPingAndCheckSubnet("1.2.3.0; touch /tmp/x", TRUE, 2, 1));
   EXPECT_EQ(root.Read("/pings"), both);
   unsetenv("VNL_PING_LOG");
}

TEST(VnlNet, ProbeSkipsASubnetThatAnswers)
{
   ENTER_NETNS();
   VnlRoot root;
   ASSERT_TRUE(VNL_Load());
   ASSERT_EQ(symlink(kPing, root.P("/usr/bin/zorvik-ping").c_str()), 0);
   std::vector<uint32> c(512);
   ASSERT_GT(VNLSubnetCandidates(c.data(), (uint32)c.size()), 2u);
   char busy[16], next[16];
   VNLIPInt2Str(c[0] + 1, busy);
   VNLIPInt2Str(c[1], next);
   ASSERT_TRUE(Sh(std::string("ip link add sb0 type veth peer name sb1 && ip addr add ") + busy +
                  "/24 dev sb0 && ip link set sb0 up && ip link set sb1 up"));
   char s[16], m[16];
   ASSERT_TRUE(VNLSubnetProbe(s, m));
   EXPECT_STREQ(s, next);
   EXPECT_STREQ(m, "255.255.255.0");
   ASSERT_TRUE(VNLAssignUnusedSubnetAddressToVNet(3));
   char got[16];
   ASSERT_TRUE(VNLGetVnetHostOnlySubnet(3, got, sizeof got));
   VNLIPInt2Str(c[2], next);
   EXPECT_STREQ(got, next);
}

TEST(VnlNet, DefaultBridgeTakesUnmappedHostAdapters)
{
   ENTER_NETNS();
   ASSERT_TRUE(Sh("ip link add eth7 type veth peer name eth8 && ip link add lanx3 type veth peer name lanx3p"));
   VnlRoot root("VERSION=1,0\nadd_bridge_mapping eth8 2\nadd_bridge_mapping ghost0 0\n");
   ASSERT_TRUE(VNL_Load());
   uint32 n = 0;
   VNL_HostAdapter *l = NULL;
   ASSERT_TRUE(VNLGetVnetBridge(0, &n, &l));
   std::set<std::string> names;
   for (VNL_HostAdapter *a = l; a; a = a->next) names.insert(a->adapterName);
   VNLFreeHostAdapList(l);
   // Mapped to 0, or unmapped host adapters; never lanx adapters or those of network 2.
   EXPECT_EQ(names, (std::set<std::string>{"eth7", "ghost0"}));
   EXPECT_EQ(n, 2u);
   EXPECT_TRUE(VNLVnetIsOptionConfigured(0, VNL_OPTION_BRIDGE));
   EXPECT_TRUE(VNLVnetIsOptionConfigured(2, VNL_OPTION_BRIDGE));
   EXPECT_FALSE(VNLVnetIsOptionConfigured(5, VNL_OPTION_BRIDGE));

   // The default bridge's daemon leaves out the adapters mapped elsewhere (-e).
   uint32 argc = 0;
   char **argv = VNLServiceBuildArgv(0, VNL_SVC_BRIDGE, 9, &argc);
   ASSERT_NE(argv, nullptr);
   std::vector<std::string> args(argv, argv + argc);
   VNLServiceFreeArgv(argv);
   EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()),
             (std::vector<std::string>{"-n", "0", "-eeth8"}));

   // Moving the default bridge's adapters away: default bridge -1, its adapters to -1.
   ASSERT_TRUE(VNLRemoveBridgeMappingsForVnet(0));
   int32 def = 7, net = 7;
   ASSERT_TRUE(VNLGetDefaultBridgeVnet(&def));
   EXPECT_EQ(def, -1);
   ASSERT_TRUE(VNLNetCfgLookupVnetForHostAdapter(NULL, "eth7", &net));
   EXPECT_EQ(net, -1);
   ASSERT_TRUE(VNLNetCfgLookupVnetForHostAdapter(NULL, "ghost0", &net));
   EXPECT_EQ(net, -1);
   ASSERT_TRUE(VNLNetCfgLookupVnetForHostAdapter(NULL, "eth8", &net));
   EXPECT_EQ(net, 2);
}

TEST(VnlNet, StoredDefaultBridgeOutsideZeroAndMinusOneFails)
{
   VnlRoot root("VERSION=1,0\nanswer VNL_DEFAULT_BRIDGE_VNET 5\n");
   ASSERT_TRUE(VNL_Load());
   int32 def;
   EXPECT_FALSE(VNLGetDefaultBridgeVnet(&def));
   ASSERT_TRUE(VNLSetDefaultBridgeVnet(0));
   ASSERT_TRUE(VNLGetDefaultBridgeVnet(&def));
   EXPECT_EQ(def, 0);
}

TEST(VnlNet, AdapterAddressAndName)
{
   VnlRoot root("VERSION=1,0\nanswer VNET_4_HOSTONLY_SUBNET 192.168.5.0\n");
   ASSERT_TRUE(VNL_Load());
   char buf[16];
   EXPECT_FALSE(VNLGetVnetVirtAdapterAddr(4, buf, sizeof buf, FALSE));
   ASSERT_TRUE(VNLGetVnetVirtAdapterAddr(4, buf, sizeof buf, TRUE));
   EXPECT_STREQ(buf, "192.168.5.1");
   EXPECT_FALSE(VNLGetVnetVirtAdapterAddr(5, buf, sizeof buf, TRUE));
   ASSERT_TRUE(VNLGetVnetVirtAdapterName(4, buf, sizeof buf));
   EXPECT_STREQ(buf, "lanx4");
   size_t len = 4;
   EXPECT_FALSE(VNLGetVnetCfgCpy(4, "HOSTONLY_SUBNET", buf, &len));
   EXPECT_EQ(len, 12u);  // the size needed
   ASSERT_TRUE(VNLSetVnetUseAdapter(4, TRUE, FALSE));
   ASSERT_TRUE(VNLSetVnetVirtAdapterAddr(4, "192.168.5.9"));
   ASSERT_TRUE(VNLSetVnetUseAdapter(4, FALSE, TRUE));
   EXPECT_EQ(VNLGetVnetCfg(4, "VIRTUAL_ADAPTER_ADDR"), nullptr);
   EXPECT_FALSE(VNLVnetIsOptionConfigured(4, VNL_OPTION_VIRTUAL_ADAPTER));
   EXPECT_TRUE(VNLVnetIsOptionConfigured(4, VNL_OPTION_HOSTONLY_SUBNET));
}

TEST(VnlNet, BridgeServiceJoinsTheBridgedAdapterToTheHub)
{
   ENTER_NETNS();
   ASSERT_TRUE(Sh("ip link add eth9 type veth peer name eth9p"));
   VnlRoot root("VERSION=1,0\nadd_bridge_mapping eth9 1\n");
   ASSERT_EQ(symlink(ZV_SOURCE_DIR "/tests/support/vnetlib/lanx-bridge", root.P("/usr/bin/lanx-bridge").c_str()), 0);
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNLServiceStart(1, VNL_SVC_BRIDGE));
   EXPECT_EQ(VNLServiceStatus(1, VNL_SVC_BRIDGE), (uint32)VNL_SERVICE_RUNNING);
   std::string out;
   ASSERT_TRUE(Sh("ip -j link show eth9 | python3 -c 'import json,sys; print(json.load(sys.stdin)[0].get(\"master\"))'", &out));
   EXPECT_EQ(out, "lanxhub1\n");
   ASSERT_TRUE(VNLServiceStop(1, VNL_SVC_BRIDGE));
   EXPECT_FALSE(root.Exists("/var/run/lanx-bridge-1.pid"));
}
