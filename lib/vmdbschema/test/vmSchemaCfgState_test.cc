// The VM configuration value: the dump equals the awk expansion of its description file
// at both access values it is declared with, counts of nodes, types and access values
// read off the schema tables, every ENUM with its choices, the access blocks at each
// anchor and in a request's copy, what the ONEOF nodes of the device array accept, and
// where a refused step leaves the run.
#include "schemaTestUtil.h"

#include <fstream>

#include "vmSchema.h"
#include "vmdbSchema.h"

namespace {

using namespace schematest;

class CfgStateDump : public ::testing::TestWithParam<int> {};

// One declaration is read in two ways and compared: Dump runs the declaration function, Expand
// works from its description file. A row changed on one side only shows up as a differing line.
// The status of both is asserted first, because comparing the listings of a failed run would only
// add noise.
TEST_P(CfgStateDump, EqualsTheExpansionOfTheDescriptionFile)
{
   int access = GetParam();
   Expansion got = Dump("VmSchemaDeclCfgState", access);
   Expansion want = Expand("VmSchemaDeclCfgState", access);
   ASSERT_EQ(got.status, 0) << got.last;
   ASSERT_EQ(want.status, 0);
   // The summary has to report success, no level left open and as many nodes as the expansion has
   // lines, for example "result 0 depth 0 nodes 603" for 603 lines. Taking the number from the
   // expansion also catches a dump that miscounts its own lines.
   EXPECT_EQ(got.last, "result 0 depth 0 nodes " + std::to_string(want.lines.size()));
   // Sorting both sides takes the order of declaration out of the comparison. A duplicated line
   // still fails, since the vectors keep duplicates.
   std::sort(got.lines.begin(), got.lines.end());
   std::sort(want.lines.begin(), want.lines.end());
   EXPECT_EQ(got.lines, want.lines);
}

// At 1, rows that set 7 themselves stand out from those that take the anchor's value. At 7 the two
// look the same, but rows that set 0 still differ.
INSTANTIATE_TEST_SUITE_P(Access, CfgStateDump, ::testing::Values(1, 7));

// Read off the tables: 235 rows up to guest isolation, 89 nodes and the four of the
// remote display up to hot-add, 202 device rows, 73 to the end. Access blocks: 7 for two
// single settings, four isolation switches, a SCSI disk's hardware version and the 14
// nodes of the rolling tiers; 0 for the two keys.
TEST(CfgStateCounts, NodesTypesAndAccessValues)
{
   // The seven counts add up to the node total: 111 + 147 + 65 + 235 + 28 + 16 + 1 = 603. A row
   // that changes its type moves two of them. The 235 of BOOL and the 235 rows of the first
   // section are unrelated figures.
   const std::map<std::string, int> types = {{"node", 111}, {"STR", 147}, {"INT", 65},
                                             {"BOOL", 235}, {"ENUM", 28}, {"ONEOF", 16},
                                             {"BASE64", 1}};
   // The 21 rows that set 7 are 2 + 4 + 1 + 14, two rows set 0, and the other 580 take the
   // anchor's value. Hence three groups appear at 1, while at 7 they merge to 580 + 21 = 601 and
   // at 0 to 580 + 2 = 582.
   struct {
      int anchor;
      std::map<std::string, int> access;
   } cases[] = {
      {1, {{"0", 2}, {"1", 603 - 2 - 21}, {"7", 21}}},
      {7, {{"0", 2}, {"7", 601}}},
      {0, {{"0", 603 - 21}, {"7", 21}}},
   };
   for (auto &c : cases) {
      Expansion e = Dump("VmSchemaDeclCfgState", c.anchor);
      ASSERT_EQ(e.status, 0);
      EXPECT_EQ(e.last, "result 0 depth 0 nodes " + std::to_string(235 + 89 + 4 + 202 + 73));
      EXPECT_EQ(CountBy(e.lines, 1), types);
      EXPECT_EQ(CountBy(e.lines, 3), c.access) << "anchor " << c.anchor;
   }
}

// Looking up a row's line at run time keeps the expected log messages right when rows are added to
// or removed from the description file.
class CfgState : public SchemaDb {
protected:
   // The line of a path's row in the description file, as the check lines give it.
   static int RowLine(const std::string &path)
   {
      std::ifstream in(ZV_SOURCE_DIR "/lib/vmdbschema/defs/VmSchemaDeclCfgState.def");
      std::string l;
      for (int n = 1; std::getline(in, l); n++) {
         // With position 0, rfind tests whether the line starts with the text. The closing
         // backquote and bar belong to it, so a search for dev/#/present cannot stop at a longer
         // path that begins the same way. Lines count from 1; a path without a row, or a file that
         // cannot be opened, gives -1.
         if (l.rfind("| `" + path + "` |", 0) == 0) {
            return n;
         }
      }
      return -1;
   }
};

TEST_F(CfgState, EveryEnumWithItsChoicesAndSpotValues)
{
   ASSERT_EQ(DeclareAt("/v/", 1, VmSchemaDeclCfgState), 0);
   const char *power = "default,hard,soft";
   const char *prio = "high,normal,low,default";
   const char *mode = "persistent,undoable,nonpersistent,append,independent-persistent,"
                      "independent-nonpersistent";
   // The columns are path, type, default, access and the choices joined by commas. "-" stands for
   // no default, and only ENUM rows have choices. The anchor has access 1, so a 7 or 0 marks a row
   // that sets its own, such as inVMTeam and dataFileKey. The default need not be the first
   // choice: keyboardFilter has "off" in second place.
   const Spot spots[] = {
      {"productCompatibility", "ENUM", "hosted", 1, "hosted,kelmo"},
      {"autostart", "ENUM", "none", 1, "none,poweron,softpoweron"},
      {"autostop", "ENUM", "poweroff", 1, "poweroff,softpoweroff,suspend,softsuspend"},
      {"keyboardFilter", "ENUM", "off", 1, "allow,off,require"},
      {"useVirtualMmu", "ENUM", "automatic", 1, "automatic,hardware,software"},
      {"useVirtualExec", "ENUM", "automatic", 1, "automatic,hardware,software"},
      {"executionMode", "ENUM", "auto", 1, "auto,autoReplay,BT,VT,EPT,custom"},
      {"roamingVM/exitBehavior", "ENUM", "prompt", 1, "go,prompt"},
      {"hostLocalSwap", "ENUM", "inherit", 1, "inherit,enabled,disabled"},
      {"opt/viewModeAtPowerOn", "ENUM", "windowed", 1, "windowed,fullscreen,tuvex,none"},
      {"opt/monitorType", "ENUM", "default", 1, "release,debug,stats,default"},
      {"priority/grabbed", "ENUM", "default", 1, prio},
      {"priority/ungrabbed", "ENUM", "default", 1, prio},
      {"toolPolicies/upgrade", "ENUM", "useGlobal", 1, "manual,upgradeAtPowerCycle,useGlobal"},
      {"powerType/powerOff", "ENUM", "default", 1, power},
      {"powerType/powerOn", "ENUM", "default", 1, power},
      {"powerType/suspend", "ENUM", "default", 1, power},
      {"powerType/reset", "ENUM", "default", 1, power},
      {"undopoint/action", "ENUM", "default", 1, "default,prompt,keep,autoRevert,autoCommit"},
      {"deploymentPlatform", "ENUM", "windows", 1, "windows,linux,both"},
      {"dev/#/class/ideDev/subclass/disk/mode", "ENUM", "persistent", 1, mode},
      {"dev/#/class/scsiDev/subclass/disk/mode", "ENUM", "persistent", 1, mode},
      {"dev/#/class/scsiDev/subclass/disk/hostif/device/type", "ENUM", "rawDisk", 1,
       "rawDisk,scsi-passthru-rdm,scsi-nonpassthru-rdm"},
      {"dev/#/class/nic/addressType", "ENUM", "none", 1, "none,static,generated,kelp"},
      {"dev/#/class/serial/hostif/pipe/endPoint", "ENUM", "server", 1, "client,server"},
      {"dev/#/class/mouse/hostType", "ENUM", "autodetect", 1,
       "autodetect,ps2,mouseman,mss,imps2,msc,mmanplusps2,explorerps2"},
      {"policy/vm/managedVM", "ENUM", "UNKNOWN", 1, "UNKNOWN,TRUE,FALSE"},
      {"applianceView/coverPage/logoType", "ENUM", "png", 1, "png,bmp"},
      // Defaults that differ from their neighbours', and the access blocks.
      {"autostartDelay", "INT", "-1", 1, ""},
      {"dataCacheMaxRAIOSize", "INT", "-1", 1, ""},
      {"autostartContinueWhenToolsRun", "BOOL", "1", 1, ""},
      {"debugStubAllow", "BOOL", "1", 1, ""},
      {"roamingVM/diskStats/#/suspend", "INT", "0", 1, ""},
      {"sched/cpu/min", "INT", "-1", 1, ""},
      {"sched/mem/max", "STR", "-", 1, ""},
      {"cpuid/cpuid_88_edx_amd", "STR", "-", 1, ""},
      {"inVMTeam", "BOOL", "0", 7, ""},
      {"extendedConfigFile", "STR", "-", 7, ""},
      {"guestIsolation", "node", "-", 1, ""},
      {"guestIsolation/monitorControlDisable", "BOOL", "1", 1, ""},
      {"guestIsolation/toolsDeployPkgDisable", "BOOL", "0", 1, ""},
      {"guestIsolation/hgfsDisable", "BOOL", "1", 7, ""},
      {"guestIsolation/getCredsDisable", "BOOL", "0", 7, ""},
      {"guestIsolation/guestDnDVersionSetDisable", "BOOL", "0", 1, ""},
      {"guestIsolation/vassertDisable", "BOOL", "1", 1, ""},
      {"guestIsolation/setHostShellActionDisable", "BOOL", "0", 1, ""},
      {"opt/memTrimRate", "INT", "30", 1, ""},
      {"opt/proxyApps/runGuestProxyApps/tuvex", "BOOL", "1", 1, ""},
      {"managedUpdate/version/history/#/version", "INT", "1", 1, ""},
      {"sharedFolder/#/expiration", "ONEOF", "-", 1, ""},
      {"sharedFolder/#/writeAccess", "BOOL", "1", 1, ""},
      {"printers/updateIntervalSecs", "INT", "15", 1, ""},
      {"vnc", "node", "-", 1, ""},
      {"vnc/port", "INT", "5900", 1, ""},
      {"vnc/key", "BASE64", "-", 1, ""},
      {"dev/#/ix", "INT", "-1", 1, ""},
      {"dev/#/slotNum", "INT", "-1", 1, ""},
      {"dev/#/media/removable/allowGuestConnectionControl", "BOOL", "1", 1, ""},
      {"dev/#/class", "ONEOF", "-", 1, ""},
      {"dev/#/class/vcpu/max", "INT", "8", 1, ""},
      {"dev/#/class/memory/maxGrow", "INT", "16", 1, ""},
      {"dev/#/class/scsiDev/subclass/disk/baseUrl", "STR", "-", 1, ""},
      {"dev/#/class/scsiDev/subclass/disk/hwVersion", "INT", "-1", 7, ""},
      {"dev/#/class/scsiDev/subclass/disk/writethru", "BOOL", "0", 1, ""},
      {"dev/#/class/scsiDev/subclass/cdrom/hostif/device/raw", "BOOL", "1", 1, ""},
      {"dev/#/class/nic/portId", "STR", "-", 1, ""},
      {"dev/#/class/nic/portID", "INT", "0", 1, ""},
      {"dev/#/class/nic/hostif/custom/lanx", "STR", "-", 1, ""},
      {"dev/#/class/serial/hostif/netprint", "node", "-", 1, ""},
      {"dev/#/class/usbCtlr/uhci", "BOOL", "1", 1, ""},
      {"dev/#/class/usbCtlr/ehci", "BOOL", "0", 1, ""},
      {"dev/#/class/svga/autodetect", "BOOL", "1", 1, ""},
      {"dev/#/class/svga/vramSize", "INT", "-1", 1, ""},
      {"dev/#/class/pciBridge/functions", "INT", "1", 1, ""},
      {"dev/#/class/zci/unrestricted", "BOOL", "0", 1, ""},
      {"cryptoState", "STR", "-", 1, ""},
      {"dataFileKey", "STR", "-", 0, ""},
      {"parentDataFileKeys", "STR", "-", 0, ""},
      {"applianceView", "node", "-", 1, ""},
      {"applianceView/port", "INT", "80", 1, ""},
      {"replay/supported", "BOOL", "1", 1, ""},
      {"ft/#/enabled", "BOOL", "1", 1, ""},
      {"ft/primary/kyrnFilePath", "STR", "-", 1, ""},
      {"tuvex/customColor", "STR", "#c0c0c0", 1, ""},
      {"stream/deleteAtPowerOff", "BOOL", "0", 1, ""},
      {"snapshot", "node", "-", 7, ""},
      {"snapshot/rollingTier/#/description", "STR", "-", 7, ""},
      {"snapshot/numRollingTiers", "INT", "0", 7, ""},
      {"keyboardAndMouseProfile", "STR", "-", 1, ""},
   };
   // The table's paths are relative, so the anchor and the closing slash are passed along. The
   // wrapper ends the test when a fatal check fails inside the helper, which by itself would only
   // return to this point.
   ASSERT_NO_FATAL_FAILURE(CheckSpots(spots, ARRAYSIZE(spots), "/v/", "/"));
   // Irregular names stand as declared; their regular look-alikes do not exist.
   struct {
      const char *path;
      bool declared;
   } names[] = {
      {"guestIsolation/getUUIdDisable", true},     {"guestIsolation/getUUIDDisable", false},
      {"guestIsolation/Int13Disable", true},       {"guestIsolation/int13Disable", false},
      {"guestIsolation/PatchSMBIOS", true},        {"guestIsolation/ACPIDisable", true},
      {"isolationToolsVMdebugDisable", true},      {"guestIsolation/vmdebugDisable", true},
      {"guestIsolation/isolationToolsVMdebugDisable", false},
      {"ich7mPresent", true},                      {"dev/#/class/nic/portid", false},
      {"snapshot/rollingTier/#/timeSincelast", false},
      {"dev/#/class/ideDev/subclass/passthru", false},
      {"dev/#/class/ideDev/subclass/disk/hwVersion", false},
      {"zpi/present", true},                       {"dev/#/class/zpi/present", false},
   };
   // The lookup distinguishes upper and lower case: getUUIdDisable is found, getUUIDDisable is
   // not. The rows with false would fail if a name were made regular, which would cut off code
   // that uses the odd spelling.
   for (auto &c : names) {
      std::string path = std::string("/v/") + c.path + "/";
      EXPECT_EQ((bool)Vmdb_IsSchemaPath(db, path.c_str()), c.declared) << path;
   }
}

TEST_F(CfgState, AccessAtEachAnchorAndInARequestCopy)
{
   // The VM process's value with its request/value pair, and a command's input.
   Node("/kyrn/", 1);
   Node("/kyrn/cfgState/", 1);
   // The value is declared before the request pair, because req/#/val is made as a copy of what
   // stands below val.
   ASSERT_EQ(DeclareAt("/kyrn/cfgState/val/", 1, VmSchemaDeclCfgState), 0);
   ASSERT_EQ(DeclareAt("/kyrn/cfgState/", 1, VmdbSchemaDeclReqState), 0);
   ASSERT_EQ(DeclareAt("/in/val/", 7, VmSchemaDeclCfgState), 0);
   // hostLocalSwap follows its anchor from 1 to 7, inVMTeam sets 7 itself and stays the same, and
   // dataFileKey sets 0 under both anchors. In the request's copy these differences are gone: the
   // rows listed have 7 there, the two keys included.
   struct {
      const char *row;
      int32 atOne, atSeven, inCopy;
   } cases[] = {
      {"hostLocalSwap", 1, 7, 7},
      {"inVMTeam", 7, 7, 7},
      {"guestIsolation/dndDisable", 7, 7, 7},
      {"guestIsolation/guestDnDVersionSetDisable", 1, 7, 7},
      {"dev/#/class/scsiDev/subclass/disk/hwVersion", 7, 7, 7},
      {"dev/#/class/scsiDev/subclass/disk/file", 1, 7, 7},
      {"cryptoState", 1, 7, 7},
      {"dataFileKey", 0, 0, 7},
      {"parentDataFileKeys", 0, 0, 7},
      {"applianceView/coverPage/logo", 1, 7, 7},
      {"stream", 1, 7, 7},
      {"snapshot/rollingTier/#/live", 7, 7, 7},
      {"keyboardAndMouseProfile", 1, 7, 7},
   };
   for (auto &c : cases) {
      EXPECT_EQ(Get(std::string("/kyrn/cfgState/val/") + c.row + "/").access, c.atOne)
         << c.row;
      EXPECT_EQ(Get(std::string("/in/val/") + c.row + "/").access, c.atSeven) << c.row;
      EXPECT_EQ(Get(std::string("/kyrn/cfgState/req/#/val/") + c.row + "/").access, c.inCopy)
         << c.row;
   }
   // The copy is complete: the value node and every node below it.
   EXPECT_EQ(CountBelow("/kyrn/cfgState/req/#/val/"), 603);
}

// The steps build on each other: an accepted value decides which branch later rows may use, so
// their order matters. -11 answers a value that the node does not take, -19 a path below a ONEOF
// branch that is not the chosen one.
TEST_F(CfgState, DeclaredNodesAcceptTheirValues)
{
   ASSERT_EQ(DeclareAt("/v/", 7, VmSchemaDeclCfgState), 0);
   const char *classes[] = {"vcpu", "zpi", "scsiCtlr", "memory", "RTC", "ideDev",
                            "scsiDev", "floppy", "nic", "serial", "parallel", "usbCtlr",
                            "audio", "svga", "mouse", "pciBridge", "pciPassthru", "zci"};
   // The 18 names are set on one element in turn, which also covers replacing one class by
   // another. Element #0 ends up as zci.
   for (const char *c : classes) {
      EXPECT_EQ(Vmdb_Set(Ctx(), "/v/dev/#0/class/", c), 0) << c;
   }
   // Below a ONEOF only the branch that its value names takes values.
   ASSERT_EQ(Vmdb_Set(Ctx(), "/v/dev/#1/class/", "nic"), 0);
   // Element #1 is a nic by now, which opens its hostif for values. It stays a nic for the rest of
   // the test, and the serial row that expects -19 relies on that.
   const char *nicHostifs[] = {"hostOnly", "bridged", "nat", "monitor_dev", "pvn", "custom",
                               "zkernel"};
   for (const char *h : nicHostifs) {
      EXPECT_EQ(Vmdb_Set(Ctx(), "/v/dev/#1/class/nic/hostif/", h), 0) << h;
   }
   // Case matters for a ONEOF but not for an ENUM: "Nic" is refused as a class, while
   // "Persistent", "bt" and "false" pass. Names that differ only in case can differ in type:
   // portId takes "port-7a" as text, portID refuses it and takes "7". The value netprint gets -19
   // on element #1 and 0 on element #2, whose class is serial.
   struct {
      const char *path, *value;
      VmdbError expect;
   } cases[] = {
      {"/v/dev/#0/class/", "present", -11},          // a sibling of the class nodes
      {"/v/dev/#0/class/", "nic/hostif", -11},
      {"/v/dev/#0/class/", "Nic", -11},
      {"/v/dev/#0/class/", "usb", -11},
      {"/v/dev/#0/media/", "removable", 0},
      {"/v/dev/#0/media/", "startConnected", -11},
      {"/v/dev/#1/class/nic/emulation/", "kyrnnet3", 0},
      {"/v/dev/#1/class/nic/emulation/", "e1000e", -11},
      {"/v/dev/#1/class/nic/portId/", "port-7a", 0},
      {"/v/dev/#1/class/nic/portID/", "port-7a", -11},
      {"/v/dev/#1/class/nic/portID/", "7", 0},
      {"/v/dev/#1/class/serial/hostif/", "netprint", -19},   // class names nic
      {"/v/dev/#2/class/", "serial", 0},
      {"/v/dev/#2/class/serial/hostif/", "netprint", 0},
      {"/v/dev/#2/class/serial/hostif/", "nat", -11},
      {"/v/dev/#3/class/", "svga", 0},
      {"/v/dev/#3/class/svga/hostif/", "gdi", 0},
      {"/v/dev/#4/class/", "ideDev", 0},
      {"/v/dev/#4/class/ideDev/subclass/", "cdrom", 0},
      {"/v/dev/#4/class/ideDev/subclass/", "passthru", -11},
      {"/v/dev/#4/class/ideDev/subclass/", "disk", 0},
      {"/v/dev/#4/class/ideDev/subclass/disk/mode/", "independent-nonpersistent", 0},
      {"/v/dev/#4/class/ideDev/subclass/disk/mode/", "Persistent", 0},   // any case, stored as declared
      {"/v/dev/#5/class/", "scsiDev", 0},
      {"/v/dev/#5/class/scsiDev/subclass/", "passthru", 0},
      {"/v/dev/#6/class/", "audio", 0},
      {"/v/dev/#6/class/audio/emulation/", "es1371", 0},
      {"/v/sharedFolder/#2/expiration/", "never", 0},
      {"/v/sharedFolder/#2/expiration/", "session", 0},
      {"/v/sharedFolder/#2/expiration/", "forever", -11},
      {"/v/executionMode/", "BT", 0},
      {"/v/executionMode/", "bt", 0},
      {"/v/policy/vm/managedVM/", "FALSE", 0},
      {"/v/policy/vm/managedVM/", "false", 0},
      {"/v/sched/cpu/max/", "unlimited", 0},          // text, not a number
      {"/v/sched/cpu/min/", "unlimited", -11},
      {"/v/opt/memTrimRate/", "45", 0},
      {"/v/tuvex/customColor/", "#ffffff", 0},
      {"/v/vnc/key/", "c2VjcmV0", 0},
      {"/v/applianceView/coverPage/logoType/", "gif", -11},
   };
   for (auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(Ctx(), c.path, c.value), c.expect) << c.path << " = " << c.value;
   }
}

TEST_F(CfgState, ARefusedStepEndsTheRunWhereItFailed)
{
   // At the anchor's level: the failure keeps its code; the rows before stay declared.
   Node("/a/", 1);
   // The table declares cryptoState as STR, so this INT makes the run fail there. The paths
   // checked below lie on both sides of that row: policy and dev come before it and are not rolled
   // back, dataFileKey and keyboardAndMouseProfile come after it and are not reached.
   Node("/a/cryptoState/", 1, VMDB_TYPE_INT);
   EXPECT_EQ(DeclareAt("/a/", 1, VmSchemaDeclCfgState), -13);
   EXPECT_TRUE(Vmdb_IsSchemaPath(db, "/a/policy/vm/mvmtid/"));
   EXPECT_TRUE(Vmdb_IsSchemaPath(db, "/a/dev/#/class/zci/unrestricted/"));
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/a/dataFileKey/"));
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/a/keyboardAndMouseProfile/"));
   // The message names the description file and the row that failed, not the caller. If RowLine
   // finds no row, the -1 in the text keeps it from matching.
   std::string first = "lib/vmdbschema/defs/VmSchemaDeclCfgState.def:" +
                       std::to_string(RowLine("cryptoState")) +
                       ": Schema declaration error: -13, Schema mismatch\n";
   EXPECT_NE(LogText().find(first), std::string::npos) << LogText();

   // Two levels down: the open levels turn the result into -1 at the closing test.
   LogText().clear();
   Node("/b/", 1);
   Node("/b/dev/", 1);
   Node("/b/dev/#/", 1);
   // The two levels above are plain nodes, which agrees with the table, so the first conflict is
   // dev/#/present. At that point dev and # are still open; the caller therefore gets -1, and only
   // the log tells of the -13.
   Node("/b/dev/#/present/", 1, VMDB_TYPE_INT);
   EXPECT_EQ(DeclareAt("/b/", 1, VmSchemaDeclCfgState), -1);
   EXPECT_TRUE(Vmdb_IsSchemaPath(db, "/b/hotAddDeviceEnabled/"));
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/b/dev/#/ix/"));
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/b/policy/"));
   std::string deep = "lib/vmdbschema/defs/VmSchemaDeclCfgState.def:" +
                      std::to_string(RowLine("dev/#/present")) +
                      ": Schema declaration error: -13, Schema mismatch\n";
   // The second message is searched for from the position of the first, which checks their order
   // too: the row reports -13, then the closing test adds its -1.
   size_t at = LogText().find(deep);
   ASSERT_NE(at, std::string::npos) << LogText();
   EXPECT_NE(LogText().find("Schema declaration error: -1, VMDB failure", at),
             std::string::npos) << LogText();
}

} // namespace
