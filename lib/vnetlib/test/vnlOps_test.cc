// The public operations over a private root: the features record and its search, the
// database creation with numbered backups, the refusals of the service start and of the
// network removal while a daemon runs, and the address setters.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/wait.h>

#include "vnlOps.h"
#include "vnlTestRoot.h"

namespace {

const char kStandin[] = ZV_BINARY_DIR "/tests/vnetlib/vnl_service_standin";

// The networks of a fresh install: lanx0 the default bridge, lanx1 host-only with DHCP,
// lanx8 NAT with DHCP; adapters named after networks that have no interface here.
const char kDefaults[] =
   "VERSION=1,0\n"
   "answer VNL_DEFAULT_BRIDGE_VNET 0\n"
   "answer VNET_1_HOSTONLY_SUBNET 192.0.2.0\n"
   "answer VNET_1_HOSTONLY_NETMASK 255.255.255.0\n"
   "answer VNET_1_VIRTUAL_ADAPTER yes\n"
   "answer VNET_1_DHCP yes\n"
   "answer VNET_8_HOSTONLY_SUBNET 198.51.100.0\n"
   "answer VNET_8_HOSTONLY_NETMASK 255.255.255.0\n"
   "answer VNET_8_VIRTUAL_ADAPTER yes\n"
   "answer VNET_8_DHCP yes\n"
   "answer VNET_8_NAT yes\n";

VNL_VnetFeatures
Query(int vnet)
{
   VNL_VnetFeatures ft;
   memset(&ft, 0, sizeof ft);
   ft.version = 1;
   ft.netId = {1, 1, vnet};
   return ft;
}

// A record built byte by byte at the fixed offsets.
std::string
HandRecord(int vnet, bool subnet, bool dhcp, bool nat, bool bridge, bool adapter)
{
   std::string r(100, '\0');
   auto put32 = [&](size_t off, uint32 v) { memcpy(&r[off], &v, 4); };
   put32(0, 1);
   put32(4, 1);
   put32(8, 1);
   put32(12, (uint32)vnet);
   r[32] = subnet;
   r[36] = dhcp;
   r[37] = nat;
   r[38] = bridge;
   r[39] = adapter;
   return r;
}

} // namespace

TEST(VnlOps, FeaturesOfTheDefaultNetworksByteForByte)
{
   if (access("/sys/class/net/lanx1", F_OK) == 0 || access("/sys/class/net/lanx8", F_OK) == 0) {
      GTEST_SKIP() << "this machine has lanx interfaces of its own";
   }
   VnlRoot root(kDefaults);
   ASSERT_TRUE(VNL_Load());
   struct { int vnet; std::string want; } cases[] = {
      {0, HandRecord(0, false, false, false, true, false)},
      {1, HandRecord(1, true, true, false, false, true)},
      {8, HandRecord(8, true, true, true, false, true)},
      {2, HandRecord(2, false, false, false, false, false)},
   };
   for (auto &c : cases) {
      VNL_VnetFeatures ft = Query(c.vnet);
      memset(ft.cfg, 0xee, sizeof ft.cfg);   // stale bytes must be cleared
      memset(ft.run, 0xee, sizeof ft.run);
      ASSERT_TRUE(VNL_GetVnetFeatures(&ft)) << c.vnet;
      EXPECT_EQ(std::string((const char *)&ft, sizeof ft), c.want) << "lanx" << c.vnet;
   }
   VNL_VnetFeatures bad = Query(256);
   EXPECT_FALSE(VNL_GetVnetFeatures(&bad));
   EXPECT_NE(root.Read("/var/log/vnetlib").find("Invalid vnet number: 256"), std::string::npos);
   bad = Query(1);
   bad.version = 2;
   EXPECT_FALSE(VNL_GetVnetFeatures(&bad));
}

TEST(VnlOps, FindVnetWithFeaturesPatterns)
{
   VnlRoot root(kDefaults);
   ASSERT_TRUE(VNL_Load());
   // Pattern bytes: 0 any, 1 yes, 2 no; subnet, DHCP, NAT, bridge, adapter, run-time NAT.
   struct { int start; uint8 sub, dhcp, nat, bridge, adapter, runNat; bool found; int want; } cases[] = {
      {0, 0, 0, 0, 0, 0, 0, true, 0},
      {0, 0, 0, 1, 0, 0, 0, true, 8},
      {0, 0, 1, 2, 0, 0, 0, true, 1},
      {2, 0, 0, 0, 0, 1, 0, true, 8},
      {0, 1, 0, 0, 1, 0, 0, false, 0},   // no network has both a subnet and the bridge
      {9, 0, 0, 1, 0, 0, 0, false, 0},
      {0, 0, 0, 1, 0, 0, 1, false, 0},   // NAT configured but not running anywhere
      {3, 2, 2, 2, 2, 2, 2, true, 3},
   };
   for (auto &c : cases) {
      VNL_VnetFeatures ft = Query(c.start);
      ft.subnet[0] = c.sub;
      ft.cfg[0] = c.dhcp;
      ft.cfg[1] = c.nat;
      ft.cfg[2] = c.bridge;
      ft.cfg[3] = c.adapter;
      ft.run[1] = c.runNat;
      Bool got = VNL_FindVnetWithFeatures(&ft);
      EXPECT_EQ((bool)got, c.found) << "start " << c.start << " nat " << (int)c.nat;
      if (got && c.found) {
         EXPECT_EQ(ft.netId.vnet, c.want);
      }
   }
   VNL_VnetFeatures ft = Query(256);
   EXPECT_FALSE(VNL_FindVnetWithFeatures(&ft));
}

TEST(VnlOps, CreateNetworkingDBMovesTheOldOneToTheNextFreeBackup)
{
   VnlRoot root("VERSION=1,0\nanswer VNET_5_NAT yes\n");
   root.Write("/etc/zorvik/networking.bak.0", "zero");
   root.Write("/etc/zorvik/networking.bak.1", "one");
   ASSERT_TRUE(VNL_Load());
   EXPECT_FALSE(VNL_CreateNetworkingDB(TRUE));   // refused while loaded
   VNL_Unload();
   EXPECT_FALSE(VNL_CreateNetworkingDB(FALSE));  // an existing database needs overwrite
   EXPECT_TRUE(VNL_IsNetworkingDBValid());
   ASSERT_TRUE(VNL_CreateNetworkingDB(TRUE));
   EXPECT_EQ(root.Read("/etc/zorvik/networking.bak.2"), "VERSION=1,0\nanswer VNET_5_NAT yes\n");
   EXPECT_EQ(root.Read("/etc/zorvik/networking.bak.0"), "zero");
   EXPECT_EQ(root.Read("/etc/zorvik/networking"), "VERSION=1,0\n");
   ASSERT_TRUE(VNL_DeleteNetworkingDB());
   EXPECT_FALSE(VNL_NetworkingDBExists());
   EXPECT_FALSE(VNL_IsNetworkingDBValid());
   EXPECT_TRUE(VNL_DeleteNetworkingDB());        // already gone counts as deleted
   root.Write("/etc/zorvik/networking", "VERSION=7,0\n");
   EXPECT_FALSE(VNL_IsNetworkingDBValid());
}

TEST(VnlOps, ServiceRefusalsAndDeleteWhileTheNatDaemonRuns)
{
   prctl(PR_SET_CHILD_SUBREAPER, 1);
   VnlRoot root(kDefaults);
   ASSERT_EQ(symlink(kStandin, root.P("/usr/bin/lanx-natd").c_str()), 0);
   ASSERT_TRUE(VNL_Load());
   // NAT configured but no nat.conf: refused, nothing started.
   EXPECT_FALSE(VNL_StartService("lanx8", VNL_SERVICE_NAT));
   EXPECT_NE(root.Read("/var/log/vnetlib").find("NAT configuration file needed for the service does not exist"),
             std::string::npos);
   EXPECT_FALSE(root.Exists("/var/run/lanx-natd-8.pid"));
   // No name is only for network detection; an unconfigured option is refused.
   EXPECT_FALSE(VNL_StartService(NULL, VNL_SERVICE_DHCP));
   EXPECT_FALSE(VNL_StartService("lanx1", VNL_SERVICE_NAT));
   EXPECT_EQ(VNL_GetServiceStatus(NULL, VNL_SERVICE_NAT), (uint32)VNL_SERVICE_STATUS_UNKNOWN);

   ASSERT_TRUE(VNL_UpdateNATFromConfig("lanx8"));
   ASSERT_TRUE(VNL_StartService("lanx8", VNL_SERVICE_NAT)) << root.Read("/var/log/vnetlib");
   EXPECT_TRUE(root.Exists("/dev/lanx8"));
   EXPECT_EQ(VNL_GetServiceStatus("lanx8", VNL_SERVICE_NAT), (uint32)VNL_SERVICE_RUNNING);
   EXPECT_TRUE(VNL_StartService("lanx8", VNL_SERVICE_NAT));   // already running
   EXPECT_FALSE(VNL_UpdateNATFromConfig("lanx8"));           // not under a running daemon
   EXPECT_FALSE(VNL_DeleteVnetFromDatabase("lanx8"));
   const char *v;
   EXPECT_TRUE(VNL_VnetCfgGetAnswer("VNET_8_NAT", &v));
   EXPECT_NE(root.Read("/var/log/vnetlib").find("NAT service is still running on this vnet"), std::string::npos);

   ASSERT_TRUE(VNL_StopService("lanx8", VNL_SERVICE_NAT));
   EXPECT_EQ(VNL_GetServiceStatus("lanx8", VNL_SERVICE_NAT), (uint32)VNL_SERVICE_STOPPED);
   ASSERT_TRUE(VNL_DeleteVnetFromDatabase("lanx8")) << root.Read("/var/log/vnetlib");
   for (const char *k : {"VNET_8_NAT", "VNET_8_DHCP", "VNET_8_HOSTONLY_SUBNET", "VNET_8_VIRTUAL_ADAPTER"}) {
      Bool on = FALSE;
      if (VNL_VnetCfgGetAnswer(k, &v)) on = strcmp(v, "yes") == 0 || strchr(v, '.') != NULL;
      EXPECT_FALSE(on) << k;
   }
   EXPECT_FALSE(root.Exists("/etc/zorvik/lanx8/nat/nat.conf"));
   EXPECT_FALSE(root.Exists("/dev/lanx8"));
   EXPECT_TRUE(VNL_DeleteVnetFromDatabase("lanx77"));   // idle and unconfigured
   while (waitpid(-1, NULL, WNOHANG) > 0) {
   }
}

TEST(VnlOps, AddressSettersCheckTheirValues)
{
   VnlRoot root(kDefaults);
   ASSERT_TRUE(VNL_Load());
   const char *v;
   EXPECT_FALSE(VNL_SetVnetSubnetMask("lanx1", "255.0.255.0"));
   EXPECT_NE(root.Read("/var/log/vnetlib").find("Specified mask is not valid"), std::string::npos);
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("VNET_1_HOSTONLY_NETMASK", &v));
   EXPECT_STREQ(v, "255.255.255.0");
   EXPECT_FALSE(VNL_SetVnetSubnetAddr("lanx1", "$(touch /tmp/x)"));
   EXPECT_FALSE(VNL_SetVnetSubnetAddr("lanx999", "10.0.0.0"));
   ASSERT_TRUE(VNL_SetVnetSubnetAddr("lanx1", "10.1.2.0"));
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("VNET_1_HOSTONLY_SUBNET", &v));
   EXPECT_STREQ(v, "10.1.2.0");
   ASSERT_TRUE(VNL_SetVnetSubnetMask("lanx1", NULL));
   EXPECT_FALSE(VNL_VnetCfgGetAnswer("VNET_1_HOSTONLY_NETMASK", &v) && *v);
   char buf[16];
   uint32 len = 15;
   EXPECT_FALSE(VNL_GetVnetSubnetAddr("lanx1", buf, &len));   // too small a buffer
   len = sizeof buf;
   ASSERT_TRUE(VNL_GetVnetSubnetAddr("lanx1", buf, &len));
   EXPECT_STREQ(buf, "10.1.2.0");
   EXPECT_EQ(len, 9u);
   len = sizeof buf;
   ASSERT_TRUE(VNL_GetVnetAdapterAddr("lanx1", buf, &len, TRUE));   // none stored: subnet + 1
   EXPECT_STREQ(buf, "10.1.2.1");
   // Without overwrite an existing subnet stays.
   ASSERT_TRUE(VNL_AssignSubnetAddressToVnet("lanx1", FALSE));
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("VNET_1_HOSTONLY_SUBNET", &v));
   EXPECT_STREQ(v, "10.1.2.0");
}

TEST(VnlOps, ImportOfALegacyBackupConvertsAndDrops)
{
   VnlRoot root("VERSION=1,0\nanswer VNET_9_NAT yes\n");
   root.Write("/legacy",
              "answer VNET_2_INTERFACE eth1\n"
              "answer VNET_3_HOSTONLY_HOSTADDR 10.3.0.1\n"
              "answer VNET_300_DHCP yes\n"
              "answer FOO bar\n"
              "answer VNET_4_NAT yes\n"
              "answer VNET_1_HOSTONLY_SUBNET $(touch${IFS}/tmp/vnl-pwned)\n"
              "answer VNET_1_HOSTONLY_NETMASK 255.255.255.0\n"
              "answer BINDIR /evil\n");
   ASSERT_TRUE(VNL_ImportDatabaseFromFile(root.P("/legacy").c_str()));
   EXPECT_EQ(root.Read("/etc/zorvik/networking.bak.0"), "VERSION=1,0\nanswer VNET_9_NAT yes\n");
   std::string db = root.Read("/etc/zorvik/networking");
   EXPECT_EQ(db.rfind("VERSION=1,0\n", 0), 0u) << db;
   for (const char *want : {"add_bridge_mapping eth1 2\n", "answer VNET_3_VIRTUAL_ADAPTER yes\n",
                            "answer VNET_3_VIRTUAL_ADAPTER_ADDR 10.3.0.1\n", "answer VNET_4_NAT yes\n",
                            "answer VNET_1_HOSTONLY_NETMASK 255.255.255.0\n"}) {
      EXPECT_NE(db.find(want), std::string::npos) << want << " in\n" << db;
   }
   for (const char *gone : {"INTERFACE", "HOSTADDR", "VNET_300", "FOO", "touch", "BINDIR", "VNET_9_NAT"}) {
      EXPECT_EQ(db.find(gone), std::string::npos) << gone << " in\n" << db;
   }
   // Round trip: export the loaded database and import it again over itself.
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNL_ExportDatabaseToFile(root.P("/export").c_str()));
   VNL_Unload();
   EXPECT_EQ(root.Read("/export").rfind("BACKUP_VERSION=1,0\n", 0), 0u);
   std::string before = root.Read("/etc/zorvik/networking");
   ASSERT_TRUE(VNL_ImportDatabaseFromFile(root.P("/export").c_str()));
   EXPECT_EQ(root.Read("/etc/zorvik/networking"), before);
   EXPECT_TRUE(root.Exists("/etc/zorvik/networking.bak.1"));
   EXPECT_FALSE(VNL_ImportDatabaseFromFile(root.P("/missing").c_str()));
}

// The default bridge in a network namespace of the test's own with veth adapters:
// d1 is bridged to lanx2, d0 to no network.
TEST(VnlOps, DefaultBridgeKeepsUnbridgedAdaptersUnbridged)
{
   if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace";
   ASSERT_EQ(system("ip link add d0 type veth peer name e0 && ip link add d1 type veth peer name e1"), 0);
   VnlRoot root("VERSION=1,0\nanswer VNL_DEFAULT_BRIDGE_VNET -1\nadd_bridge_mapping d1 2\n");
   ASSERT_TRUE(VNL_Load());
   VNL_NetId id = {1, 1, 0};
   ASSERT_TRUE(VNL_SetBridgeDefaultNetwork(&id)) << root.Read("/var/log/vnetlib");
   int32 v = 99;
   // lanx0 now takes every unmapped adapter; d0, unbridged before, is pinned to -1.
   ASSERT_TRUE(VNLGetBridgeVnetForAdapter("d0", &v));
   EXPECT_EQ(v, -1);
   ASSERT_TRUE(VNLGetBridgeVnetForAdapter("d1", &v));
   EXPECT_EQ(v, 2);
   VNL_NetId got = {1, 0, 0};
   ASSERT_TRUE(VNL_GetBridgeDefaultNetwork(&got));
   EXPECT_EQ(got.vnet, 0);
   id.vnet = 5;
   EXPECT_FALSE(VNL_SetBridgeDefaultNetwork(&id));
   EXPECT_NE(root.Read("/var/log/vnetlib").find("Invalid vnet number for default bridge: 5"), std::string::npos);
   VNL_Unload();
   std::string db = root.Read("/etc/zorvik/networking");
   EXPECT_NE(db.find("add_bridge_mapping d0 -1\n"), std::string::npos) << db;
   EXPECT_NE(db.find("answer VNL_DEFAULT_BRIDGE_VNET 0\n"), std::string::npos) << db;
}

// A loaded library takes the imported database as its cache: reads see the import and
// the final unload keeps it (an old cache would be written back over it).
TEST(VnlOps, ImportIntoALoadedLibraryReplacesItsCache)
{
   VnlRoot root("VERSION=1,0\nanswer VNET_9_NAT yes\nanswer VNL_DEFAULT_BRIDGE_VNET -1\n");
   root.Write("/backup", "BACKUP_VERSION=1,0\nanswer VNET_4_NAT yes\nanswer VNL_DEFAULT_BRIDGE_VNET 0\n");
   ASSERT_TRUE(VNL_Load());
   VNL_NetId def = {1, 1, 5};
   ASSERT_TRUE(VNL_GetBridgeDefaultNetwork(&def));
   EXPECT_EQ(def.vnet, -1);
   ASSERT_TRUE(VNL_ImportDatabaseFromFile(root.P("/backup").c_str()));
   const char *v = nullptr;
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("VNET_4_NAT", &v));
   EXPECT_STREQ(v, "yes");
   EXPECT_FALSE(VNL_VnetCfgGetAnswer("VNET_9_NAT", &v) && v && *v);
   ASSERT_TRUE(VNL_GetBridgeDefaultNetwork(&def));
   EXPECT_EQ(def.vnet, 0);
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("VNET_5_DHCP", "yes"));
   VNL_Unload();
   std::string db = root.Read("/etc/zorvik/networking");
   for (const char *want : {"answer VNET_4_NAT yes\n", "answer VNET_5_DHCP yes\n"}) {
      EXPECT_NE(db.find(want), std::string::npos) << want << " in\n" << db;
   }
   EXPECT_EQ(db.find("VNET_9_NAT"), std::string::npos) << db;
   EXPECT_NE(root.Read("/etc/zorvik/networking.bak.0").find("VNET_9_NAT"), std::string::npos);
}
