// The declared tables: every declaration function, run by the dump tool into a fresh
// database, declares exactly the nodes that an awk expansion of the description files
// gives (paths, types, choices, defaults, access values, derived copies, count), and a
// table of values taken from the schema tables by hand; then what the declared nodes
// accept as values.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schemaTestUtil.h"
#include "vmSchema.h"
#include "vmdbSchema.h"

namespace {

using namespace schematest;

// The value of a node that exists before the run, for the pairs that copy it.
struct Pre {
   // The same node in two notations: path, type and default as the dump tool's --pre option takes
   // them, and the row of a description file for the awk script. Both must say the same, or the
   // two sides start from different databases.
   const char *path, *dumpType, *dumpDefault, *row;
};

// The value has a child, so the derived copy has to bring over a subtree and not just one node.
const Pre kGrabVal[] = {
   {"val", "ENUM:ungrabbedHard,ungrabbedSoft,grabbed,grabbedMotion", "ungrabbedHard",
    "| `val` | ENUM \"ungrabbedHard\", \"ungrabbedSoft\", \"grabbed\", \"grabbedMotion\" | "
    "\"ungrabbedHard\" |  |  |"},
   {"val/prompt", "BOOL", "1", "| `val/prompt` | BOOL | \"1\" |  |  |"},
};

struct Case {
   // These run one after the other at the same anchor.
   std::vector<const char *> functions;
   int access;
   const Pre *pre;
   // The number of entries behind `pre`, which is a bare pointer and does not know its length. It
   // is 0 when nothing is declared beforehand.
   size_t numPre;
};

class TablesTest : public ::testing::TestWithParam<Case> {};

TEST_P(TablesTest, DumpEqualsTheExpansionOfTheDescriptionFiles)
{
   const Case &c = GetParam();
   std::string names, dumpArgs, preDefs;
   for (const char *f : c.functions) {
      names += std::string(names.empty() ? "" : " ") + f;
   }
   if (c.numPre > 0) {
      char tmpl[] = "/tmp/vmdbschemaPreXXXXXX";
      int fd = mkstemp(tmpl);
      ASSERT_GE(fd, 0);
      // mkstemp is used only to get a unique name; the file is opened again as a stream below.
      close(fd);
      preDefs = tmpl;
      std::ofstream out(preDefs);
      // The existing nodes are wrapped in a function of their own, which the awk script is told
      // about through its `pre` variable. The stream closes at the end of this block, before awk
      // reads the file.
      out << "function TestPre vmdbSchema\n";
      for (size_t i = 0; i < c.numPre; i++) {
         out << c.pre[i].row << "\n";
         dumpArgs += std::string(" --pre ") + c.pre[i].path + " " + c.pre[i].dumpType + " " +
                     c.pre[i].dumpDefault;
      }
   }
   Output dump = Shell(std::string(ZV_SCHEMA_DUMP) + " --access " + std::to_string(c.access) +
                     dumpArgs + " " + names + " 2>/dev/null");
   std::string awk = "awk -v run='" + names + "' -v access=" + std::to_string(c.access) +
                     (c.numPre > 0 ? " -v pre=TestPre" : "") + " -f " ZV_TEST_DIR "/expand.awk " +
                     ZV_SOURCE_DIR "/lib/vmdbschema/defs/*.def " + preDefs;
   Output expand = Shell(awk);
   if (!preDefs.empty()) {
      // Removed as soon as awk has finished and before the assertions, which would leave the test
      // early and the file behind.
      unlink(preDefs.c_str());
   }
   ASSERT_EQ(dump.status, 0) << dump.text;
   ASSERT_EQ(expand.status, 0) << expand.text;

   std::vector<std::string> got = Lines(dump.text), want = Lines(expand.text);
   // Calling back() on an empty vector is undefined, so a dump without output has to stop the test
   // here.
   ASSERT_FALSE(got.empty());
   std::string last = got.back();
   got.pop_back();
   // The last line of the dump is a summary and not a node. It must report success, a return to
   // depth 0, and as many nodes as the expansion has lines.
   EXPECT_EQ(last, "result 0 depth 0 nodes " + std::to_string(want.size()))
      << names;
   // The two sides may list the nodes in different orders, so both are sorted. A node listed twice
   // on one side still shows up as a difference.
   std::sort(got.begin(), got.end());
   std::sort(want.begin(), want.end());
   EXPECT_EQ(got, want) << names;
}

// VmdbSchemaDeclReqState runs with and without an existing val, to cover the derived copy and its
// absence. VmSchemaDeclUsbDevice runs with access 1 and 7, since its nodes take over the anchor's
// value.
INSTANTIATE_TEST_SUITE_P(
   Functions, TablesTest,
   ::testing::Values(
      Case{{"VmdbSchemaDeclJob"}, 7, nullptr, 0},
      Case{{"VmdbSchemaDeclMsg"}, 1, nullptr, 0},
      Case{{"VmdbSchemaDeclMsgEvent"}, 1, nullptr, 0},
      Case{{"VmdbSchemaDeclCmd"}, 7, nullptr, 0},
      Case{{"VmdbSchemaDeclReqState"}, 1, kGrabVal, 2},
      Case{{"VmdbSchemaDeclReqState"}, 7, nullptr, 0},
      Case{{"VmdbSchemaDeclCloneOp"}, 7, nullptr, 0},
      Case{{"VmdbSchemaDeclDiskCreate"}, 1, nullptr, 0},
      Case{{"VmdbSchemaDeclVmCreate"}, 1, nullptr, 0},
      Case{{"VmdbSchemaDeclVmStats"}, 0, nullptr, 0},
      Case{{"VmdbSchemaDeclHostStats"}, 0, nullptr, 0},
      // Run at one anchor, the two give their union (the shared rows are identical).
      Case{{"VmdbSchemaDeclVmStats", "VmdbSchemaDeclHostStats"}, 0, nullptr, 0},
      Case{{"VmSchemaDeclPolicyOpInput"}, 7, nullptr, 0},
      Case{{"VmSchemaDeclUsbDevice"}, 1, nullptr, 0},
      Case{{"VmSchemaDeclUsbDevice"}, 7, nullptr, 0},
      Case{{"VmSchemaDeclVnc"}, 1, nullptr, 0},
      Case{{"VmSchemaDeclRawCfgState"}, 1, nullptr, 0},
      Case{{"VmSchemaDeclSnapshot"}, 1, nullptr, 0}));

// Counts read off the schema tables by hand (rows, and each callee's rows once).
TEST(TablesCount, NodeCountsOfTheTables)
{
   // In the sums the first number is the function's own rows and the others are those of its
   // callees. For the snapshot, 26 + 5 + 11 is 42, where 5 and 11 are the counts given here for
   // VmdbSchemaDeclCloneOp and VmdbSchemaDeclCmd.
   struct { const char *fn; int nodes; } cases[] = {
      {"VmdbSchemaDeclJob", 15},
      {"VmdbSchemaDeclMsgEvent", 25},
      {"VmdbSchemaDeclMsg", 2 + 25},
      {"VmdbSchemaDeclCmd", 11},
      {"VmdbSchemaDeclReqState", 3 + 15},            // no val at the anchor: no copy
      {"VmdbSchemaDeclCloneOp", 5},
      {"VmdbSchemaDeclDiskCreate", 24},
      {"VmSchemaDeclPolicyOpInput", 2},
      {"VmSchemaDeclUsbDevice", 8},
      {"VmSchemaDeclVnc", 4},
      {"VmSchemaDeclRawCfgState", 4},
      {"VmSchemaDeclSnapshot", 26 + 5 + 11},         // its rows, the clone input, the entry
      {"VmdbSchemaDeclVmStats", 34},
      {"VmdbSchemaDeclHostStats", 28},
   };
   for (auto &c : cases) {
      Output o = Shell(std::string(ZV_SCHEMA_DUMP) + " " + c.fn + " 2>&1");
      ASSERT_EQ(o.status, 0) << o.text;
      std::vector<std::string> l = Lines(o.text);
      EXPECT_EQ(l.back(), "result 0 depth 0 nodes " + std::to_string(c.nodes)) << c.fn;
   }
}

TEST(TablesCount, DumpToolRefusesBadArguments)
{
   // Status 2 stands for arguments the tool cannot use: no function, an unknown one, or an anchor
   // that is not an absolute path. A run that starts and then fails gives 1.
   EXPECT_EQ(Shell(std::string(ZV_SCHEMA_DUMP) + " 2>/dev/null").status, 2);
   EXPECT_EQ(Shell(std::string(ZV_SCHEMA_DUMP) + " NoSuchFunction 2>/dev/null").status, 2);
   EXPECT_EQ(Shell(std::string(ZV_SCHEMA_DUMP) + " --at relative VmSchemaDeclVnc 2>/dev/null")
                .status, 2);
   // A failed run: the conflicting node is declared before it.
   Output o = Shell(std::string(ZV_SCHEMA_DUMP) + " --pre port STR - VmSchemaDeclVnc 2>/dev/null");
   EXPECT_EQ(o.status, 1);
   // The table declares `enabled` before it reaches the conflicting `port`, which makes the one
   // node. The node given with --pre is not counted. The conflict lies directly below the anchor,
   // so the depth is 0.
   EXPECT_EQ(Lines(o.text).back(), "result -13 depth 0 nodes 1");
}

// ---- Spot values, in process ---------------------------------------------------------

class Declared : public DbTest {
protected:
   void Anchor(const char *path, int32 access)
   {
      // Only the access is set. The zeroed type serves as a plain node, which is what an anchor
      // has to be to take children.
      VmdbSchemaNode n = {};
      n.accessFlags = access;
      ASSERT_GE(VmdbAddSchema(db, path, &n, FALSE), 0);
   }

   void DeclareAt(const char *anchor, int32 access, VmdbSchemaDeclFn fn)
   {
      // The anchor has to exist before the run, because a run at an undeclared path fails at its
      // first step. Its access is the same as the one the run starts with.
      Anchor(anchor, access);
      VmdbSchemaDeclState s;
      VmdbSchema_BeginRun(&s, db, anchor, access);
      fn(&s);
      // The state ends with this call, but the nodes stay in the test's database, so one test can
      // declare several functions side by side.
      ASSERT_GE(VmdbSchema_EndRun(&s, "test", __LINE__), 0);
   }
};

TEST_F(Declared, SpotValuesOfTheTables)
{
   DeclareAt("/job/", 7, VmdbSchemaDeclJob);
   DeclareAt("/msg/", 1, VmdbSchemaDeclMsg);
   DeclareAt("/cmd/", 7, VmdbSchemaDeclCmd);
   Anchor("/grab/", 1);
   {
      static const char *const grab[] = {"ungrabbedHard", "ungrabbedSoft", "grabbed",
                                         "grabbedMotion"};
      // Built by hand because Anchor cannot set a type, choices or a default. The node must be
      // there before VmdbSchemaDeclReqState runs, since that function copies whatever val it finds
      // at the anchor.
      VmdbSchemaNode n = {};
      n.accessFlags = 1;
      n.type = VMDB_TYPE_ENUM;
      n.choices = (char **)grab;
      n.numChoices = 4;
      n.defaultValue = (char *)"ungrabbedHard";
      ASSERT_EQ(VmdbAddSchema(db, "/grab/val/", &n, FALSE), 0);
      VmdbSchemaDeclState s;
      VmdbSchema_BeginRun(&s, db, "/grab/", 1);
      VmdbSchemaDeclReqState(&s);
      ASSERT_GE(VmdbSchema_EndRun(&s, "test", __LINE__), 0);
   }
   DeclareAt("/clone/", 7, VmdbSchemaDeclCloneOp);
   DeclareAt("/create/", 1, VmdbSchemaDeclVmCreate);
   DeclareAt("/pol/", 7, VmSchemaDeclPolicyOpInput);
   DeclareAt("/usb/", 1, VmSchemaDeclUsbDevice);
   // The same function at a second anchor with another access: /usb/ nodes end up with 1 and
   // /usbOut/ nodes with 7, which shows that the value comes from the anchor and not from the
   // table.
   DeclareAt("/usbOut/", 7, VmSchemaDeclUsbDevice);
   DeclareAt("/vnc/", 1, VmSchemaDeclVnc);
   DeclareAt("/raw/", 1, VmSchemaDeclRawCfgState);
   DeclareAt("/snap/", 1, VmSchemaDeclSnapshot);
   DeclareAt("/ksnap/", 1, VmSchemaDeclSnapshot);
   DeclareAt("/vmstats/", 0, VmdbSchemaDeclVmStats);
   DeclareAt("/hoststats/", 0, VmdbSchemaDeclHostStats);

   // Each row holds path, type, default, access and number of choices. A null default means that
   // the node has none, and the count is 0 for types other than ENUM.
   const SpotCount cases[] = {
      {"/job/allowCancel/", "BOOL", "0", 7, 0},
      {"/job/status/", "ONEOF", nullptr, 7, 0},
      {"/job/status/progress/", "INT", "0", 7, 0},
      {"/job/status/error/event/", "STR", nullptr, 7, 0},
      {"/job/answer/#/choice/", "INT", "-1", 7, 0},
      {"/job/cancel/", "BOOL", "0", 7, 0},
      {"/msg/event/#/", "node", nullptr, 1, 0},
      {"/msg/event/#/type/", "ENUM", "info", 1, 6},
      {"/msg/event/#/prompt/", "BOOL", "1", 1, 0},
      {"/msg/event/#/choiceType/custom/choice/#/id/", "INT", "-1", 1, 0},
      {"/msg/event/#/cancelChoice/", "INT", "-1", 1, 0},
      {"/msg/event/#/input/", "node", nullptr, 7, 0},
      {"/msg/event/#/input/choice/", "STR", nullptr, 7, 0},
      {"/msg/event/#/input/password/", "BOOL", "0", 7, 0},
      {"/cmd/cancel/", "BOOL", "0", 7, 0},
      {"/cmd/user/", "STR", nullptr, 7, 0},
      {"/cmd/allowCancel/", "BOOL", "0", 1, 0},
      {"/cmd/status/", "ONEOF", nullptr, 1, 0},
      {"/cmd/status/inProgress/percentDone/", "INT", "-1", 1, 0},
      {"/cmd/status/error/errCode/", "INT", "-1", 1, 0},
      {"/grab/val/", "ENUM", "ungrabbedHard", 1, 4},
      {"/grab/req/", "node", nullptr, 7, 0},
      {"/grab/req/#/val/", "ENUM", "ungrabbedHard", 7, 4},
      {"/grab/req/#/status/done/", "node", nullptr, 7, 0},
      {"/grab/new/", "XREF", nullptr, 7, 0},
      {"/clone/clones/#/cfgFile/", "STR", nullptr, 7, 0},
      {"/clone/disconnectRemovable/", "BOOL", "0", 7, 0},
      {"/create/createDir/", "BOOL", "0", 1, 0},
      {"/create/access/private/", "BOOL", "1", 1, 0},
      {"/create/cfgVal/", "node", nullptr, 1, 0},
      {"/create/disks/#/createDir/", "BOOL", "1", 1, 0},
      {"/create/disks/#/ctlrType/", "ENUM", "ide", 1, 2},
      {"/create/disks/#/scsiAdapterType/", "ENUM", "buslogic", 1, 4},
      {"/create/disks/#/hostif/device/accessType/partition/#/start/", "INT", "0", 1, 0},
      {"/pol/quvSession/", "STR", nullptr, 7, 0},
      {"/usb/vid/", "INT", "0", 1, 0},
      {"/usbOut/physPath/", "STR", nullptr, 7, 0},
      {"/vnc/port/", "INT", "5900", 1, 0},
      {"/vnc/key/", "BASE64", nullptr, 1, 0},
      {"/raw/all/#/value/", "STR", nullptr, 1, 0},
      {"/snap/cmd/", "node", nullptr, 1, 0},
      {"/snap/cmd/##/", "node", nullptr, 7, 0},
      {"/snap/cmd/##/op/take/in/saveDeviceState/", "BOOL", "1", 7, 0},
      {"/snap/cmd/##/op/take/out/snapshotUID/", "INT", "0", 7, 0},
      {"/snap/cmd/##/op/fork/in/clones/#/displayName/", "STR", nullptr, 7, 0},
      {"/snap/cmd/##/op/fork/out/snapshotUID/", "INT", "0", 7, 0},
      {"/snap/cmd/##/op/startLogging/out/snapshotUID/", "INT", "0", 7, 0},
      {"/snap/cmd/##/op/goLive/", "node", nullptr, 7, 0},
      {"/snap/cmd/##/cancel/", "BOOL", "0", 7, 0},
      {"/snap/cmd/##/allowCancel/", "BOOL", "0", 1, 0},
      {"/snap/cmd/##/status/error/errMsg/", "STR", nullptr, 1, 0},
      {"/snap/stunned/", "BOOL", "0", 1, 0},
      {"/vmstats/guest/secHeartbeat/", "INT", "-1", 0, 0},
      {"/vmstats/cpu/#/milGuarantee/", "INT", "-1", 0, 0},
      {"/vmstats/memory/kbZmemctlTgt/", "INT", "-1", 0, 0},
      {"/vmstats/network/#/kbTx/", "INT", "-1", 0, 0},
      {"/hoststats/memory/state/", "INT", "-1", 0, 0},
      {"/hoststats/misc/secUptime/", "INT", "-1", 0, 0},
   };
   // A fatal failure inside the helper would only return from the helper; the macro makes it end
   // this test too.
   ASSERT_NO_FATAL_FAILURE(CheckSpotCounts(db, cases, ARRAYSIZE(cases)));
   // The host table shares rows with the virtual machine's table but has no guest branch, and the
   // hostif branch belongs to each disk, not to the anchor of the create table.
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/hoststats/guest/"));
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/create/hostif/"));

   // The full choice lists, byte for byte.
   VmdbSchemaNode n;
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/msg/event/#/type/", &n), 0);
   // The choices are copied into strings of their own before the node copy that holds them is
   // cleared.
   std::vector<std::string> types(n.choices, n.choices + n.numChoices);
   EXPECT_EQ(types, (std::vector<std::string>{"info", "warning", "error", "question", "hint",
                                               "hintQuestion"}));
   // Each copy is cleared before n is filled again, because the next call would overwrite the only
   // pointers to what it holds.
   VmdbDb_ClearSchemaNodeCopy(db, &n);
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/create/disks/#/scsiAdapterType/", &n), 0);
   std::vector<std::string> adapters(n.choices, n.choices + n.numChoices);
   EXPECT_EQ(adapters, (std::vector<std::string>{"buslogic", "lsilogic", "lsisas1068",
                                                  "pvscsi"}));
   VmdbDb_ClearSchemaNodeCopy(db, &n);
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/grab/new/", &n), 0);
   // The target is kept as the relative text from the table and is not resolved to /grab/req/#
   // when it is declared.
   EXPECT_STREQ(n.xrefTarget, "../req/#");
   VmdbDb_ClearSchemaNodeCopy(db, &n);
}

TEST_F(Declared, DeclaredNodesAcceptTheirValues)
{
   DeclareAt("/job/", 7, VmdbSchemaDeclJob);
   DeclareAt("/vnc/", 1, VmSchemaDeclVnc);
   DeclareAt("/msg/", 1, VmdbSchemaDeclMsg);
   DeclareAt("/stats/", 0, VmdbSchemaDeclVmStats);
   DeclareAt("/a/", 1, VmSchemaDeclSnapshot);
   DeclareAt("/b/", 1, VmSchemaDeclSnapshot);
   // A refused value gives -11 whatever the type of the node: bad BASE64, a port that is no
   // number, or a branch the ONEOF does not have. In the paths, #1 and ##1 are instances of the #
   // and ## nodes of the schema.
   struct { const char *path, *value; VmdbError expect; } cases[] = {
      {"/vnc/key/", "AAAA+/8=", 0},
      {"/vnc/key/", "", 0},
      {"/vnc/key/", "not base64!", -11},
      {"/vnc/port/", "5901", 0},
      {"/vnc/port/", "port", -11},
      {"/job/status/", "done", 0},
      {"/job/status/", "error", 0},
      {"/job/status/", "..", -11},            // only a child below the node names a branch
      {"/job/status/", ".", -11},
      {"/job/status/", "nothing", -11},
      {"/job/status/", "error/id", -11},
      {"/msg/event/#1/type/", "hintQuestion", 0},
      {"/msg/event/#1/type/", "Info", 0},   // any case, stored as declared
      {"/msg/event/#1/choiceType/", "custom", 0},
      {"/stats/cpu/#0/msUsage/", "-1", 0},
      {"/stats/cpu/#0/msUsage/", "busy", -11},
      {"/a/cmd/##1/op/", "take", 0},
      {"/a/cmd/##1/op/take/in/displayName/", "first", 0},
   };
   for (auto &c : cases) {
      // The cases run in order on one database, so later values for the same path replace earlier
      // ones, and the checks after the loop rely on the "take" stored here.
      EXPECT_EQ(Vmdb_Set(Ctx(), c.path, c.value), c.expect) << c.path << " = " << c.value;
   }
   // The two snapshot anchors hold two queues: the command is only in the first.
   char buf[64];
   EXPECT_EQ(Vmdb_Get(Ctx(), "/a/cmd/##1/op/", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "take");
   // The same path exists in the schema under both anchors, but only the first was given a value.
   // Any code other than 0 will do, as the point is just that nothing is found here.
   EXPECT_NE(Vmdb_Get(Ctx(), "/b/cmd/##1/op/", buf, sizeof buf), 0);
}

} // namespace
