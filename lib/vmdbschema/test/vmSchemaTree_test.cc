// The VM tree: the VM process's subtree and the root of the VM tree. The dump tool
// declares a function into a fresh database; what it reports (every node, and the
// counts per type and access, the derived nodes and the longest path) must equal an awk
// expansion of the description files. Then values read off the schema tables by hand,
// and what the declared nodes accept.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "schemaTestUtil.h"
#include "vmSchema.h"
#include "vmdbDb.h"
#include "vmdbSchema.h"

namespace {

using namespace schematest;

// Empty fields are kept so that columns retain their positions: two tabs between "a" and "b" give
// "a", "" and "b". What follows the last tab is added after the loop, so even an empty line yields
// one field and index 0 can be read without a check.
std::vector<std::string>
Fields(const std::string &line)
{
   std::vector<std::string> f;
   size_t start = 0, tab;
   while ((tab = line.find('\t', start)) != std::string::npos) {
      f.push_back(line.substr(start, tab - start));
      start = tab + 1;
   }
   f.push_back(line.substr(start));
   return f;
}

// What the tree looks like in figures: the same on both sides or something is off.
struct Figures {
   size_t nodes = 0, derived = 0, longest = 0;
   std::map<std::string, size_t> perType, perAccess;

   // EXPECT_EQ on two Figures needs this operator. The maps have to match in keys as well as
   // counts, so a type that occurs on one side only makes them unequal. A field added to the
   // struct must be added here and to the output operator, or a difference in it goes unnoticed.
   bool operator==(const Figures &o) const
   {
      return nodes == o.nodes && derived == o.derived && longest == o.longest &&
             perType == o.perType && perAccess == o.perAccess;
   }
};

// GoogleTest prints a value through this operator when a comparison fails; without it the message
// would show raw bytes. A small tree reads "nodes 3 derived 1 longest 11 INT=2 node=1 access1=3".
std::ostream &
operator<<(std::ostream &os, const Figures &f)
{
   os << "nodes " << f.nodes << " derived " << f.derived << " longest " << f.longest;
   for (auto &t : f.perType) {
      os << " " << t.first << "=" << t.second;
   }
   for (auto &a : f.perAccess) {
      os << " access" << a.first << "=" << a.second;
   }
   return os;
}

// Figures of a listing in the dump format; `anchorLen` is the length of the anchor's
// absolute path, so that the longest path is the declared one.
Figures
FiguresOf(const std::vector<std::string> &lines, size_t anchorLen)
{
   Figures f;
   for (const std::string &l : lines) {
      std::vector<std::string> c = Fields(l);
      // Path and type come first, index 3 is the access value and index 4 the derived mark. A line
      // of another shape is reported without ending the test and then skipped, since the indexes
      // used below could run past its fields.
      if (c.size() != 5) {
         ADD_FAILURE() << "not a node line: " << l;
         continue;
      }
      f.nodes++;
      // Only the word before the first blank counts as the type, so whatever follows it in the
      // column does not split the count. Without a blank, find returns npos and substr takes the
      // whole column.
      f.perType[c[1].substr(0, c[1].find(' '))]++;
      f.perAccess[c[3]]++;
      f.derived += c[4] == "derived";
      // Listed paths have no outer slashes. With the anchor "/" of length 1 and "vm/#/host" of 9
      // characters the result is 1 + 9 + 1 = 11, the length of "/vm/#/host/".
      f.longest = std::max(f.longest, anchorLen + c[0].size() + 1);
   }
   return f;
}

std::string
Join(const std::vector<const char *> &names)
{
   std::string s;
   for (const char *n : names) {
      s += std::string(s.empty() ? "" : " ") + n;
   }
   return s;
}

// The dump of `names` run at the root with `access`, and the awk expansion of the same.
void
DumpAndExpand(const std::vector<const char *> &names, int access,
              std::vector<std::string> *dump, std::vector<std::string> *expand,
              std::string *last)
{
   // Both commands get the same names and access value. The ASSERT macros return from the function
   // they stand in, so this one has to be void and hands its results out through pointers. Callers
   // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with half-filled vectors.
   std::string run = Join(names);
   Output d = Shell(std::string(ZV_SCHEMA_DUMP) + " --access " + std::to_string(access) +
                    " " + run + " 2>/dev/null");
   // The quotes keep several function names together as one awk variable. The full set of
   // description files is passed because one tree can draw on several of them: the root's tree
   // contains the nodes of VmSchemaDeclKyrn.
   Output e = Shell("awk -v run='" + run + "' -v access=" + std::to_string(access) +
                    " -f " ZV_TEST_DIR "/expand.awk " ZV_SOURCE_DIR
                    "/lib/vmdbschema/defs/*.def");
   ASSERT_EQ(d.status, 0) << d.text;
   ASSERT_EQ(e.status, 0) << e.text;
   *dump = Lines(d.text);
   // The summary is the last line of the dump, and back() on an empty vector is undefined, hence
   // the check. After pop_back the dump holds node lines only and can be compared with the
   // expansion, which has no such line.
   ASSERT_FALSE(dump->empty());
   *last = dump->back();
   dump->pop_back();
   *expand = Lines(e.text);
}

struct ExpandCase {
   std::vector<const char *> functions;
   int access;
};

class TreeExpansion : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(TreeExpansion, DumpEqualsTheExpansionOfTheDescriptionFiles)
{
   const ExpandCase &c = GetParam();
   std::vector<std::string> got, want;
   std::string last;
   ASSERT_NO_FATAL_FAILURE(DumpAndExpand(c.functions, c.access, &got, &want, &last));
   // The checks go from coarse to fine: the tool's own summary, the figures, then the lines. The
   // figures add nothing when the lines agree. When they do not, they give a short message that
   // shows in which type or access value two long listings differ.
   EXPECT_EQ(last, "result 0 depth 0 nodes " + std::to_string(want.size()));
   EXPECT_EQ(FiguresOf(got, 1), FiguresOf(want, 1));
   // Sorting drops the order of declaration from this comparison. The reviewed listing of the
   // whole tree is the check that depends on order.
   std::sort(got.begin(), got.end());
   std::sort(want.begin(), want.end());
   EXPECT_EQ(got, want);
}

// Access 0 and 7 at the anchor show which nodes take the caller's access and which set
// their own.
INSTANTIATE_TEST_SUITE_P(
   Kyrn, TreeExpansion,
   ::testing::Values(ExpandCase{{"VmSchemaDeclKyrn"}, 0}, ExpandCase{{"VmSchemaDeclKyrn"}, 1},
                     ExpandCase{{"VmSchemaDeclKyrn"}, 7}));

// The root's tree is expanded with 1 only, the access value that Root::Run passes as well.
INSTANTIATE_TEST_SUITE_P(Root, TreeExpansion,
                         ::testing::Values(ExpandCase{{"VmSchema_Declare"}, 1}));

// The whole tree against a reviewed listing. After a deliberate change of a description
// file, review the difference and rewrite the listing with
//   vmdbschema-dump VmSchema_Declare > lib/vmdbschema/test/golden/vmTree.txt
TEST(VmTree, DumpEqualsTheReviewedListing)
{
   // No access value is given, so the tool's default applies. The listing has to be rewritten with
   // the same form of the command, or the access column would be written under another value.
   Output d = Shell(std::string(ZV_SCHEMA_DUMP) + " VmSchema_Declare 2>/dev/null");
   ASSERT_EQ(d.status, 0);
   Output g = Shell("cat " ZV_TEST_DIR "/golden/vmTree.txt");
   ASSERT_EQ(g.status, 0);
   std::vector<std::string> got = Lines(d.text), want = Lines(g.text);
   // A differing count does not stop the test, because the loop after it shows where the listings
   // part. If one listing is the beginning of the other, the loop finds nothing and this check
   // alone fails.
   EXPECT_EQ(got.size(), want.size());
   for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
      if (got[i] != want[i]) {
         ADD_FAILURE() << "first difference at line " << i + 1 << ":\n  dump:    " << got[i]
                       << "\n  listing: " << want[i];
         // One inserted node shifts the lines after it, so further reports would only repeat the
         // same cause.
         break;
      }
   }
}

// Figures read off the tables: the longest declared path (with both "/") has 146
// characters, and the deepest node stands 19 levels below the root.
TEST(VmTree, LongestPathAndDeepestNode)
{
   std::vector<std::string> got, want;
   std::string last;
   ASSERT_NO_FATAL_FAILURE(DumpAndExpand({"VmSchema_Declare"}, 1, &got, &want, &last));
   EXPECT_EQ(FiguresOf(got, 1).longest, 146u);
   size_t deepest = 0;
   for (const std::string &l : got) {
      std::string p = Fields(l)[0];
      // Without outer slashes, the level is the number of slashes plus one: "vm/#/host" has two
      // and stands three levels below the root.
      deepest = std::max(deepest, (size_t)std::count(p.begin(), p.end(), '/') + 1);
   }
   EXPECT_EQ(deepest, 19u);
}

// ---- Spot values, in process ---------------------------------------------------------

class Declared : public DbTest {
protected:
   // The anchor itself is declared first, then `fn` runs between the begin and end calls. It has
   // to leave the state as it found it, at depth 0 and with the path back at the anchor, so a
   // level left open is caught here and not as an odd path in a later check. `access` is used
   // twice: for the anchor node and as the value in force for the nodes below it.
   void DeclareAt(const char *anchor, int32 access, VmdbSchemaDeclFn fn)
   {
      VmdbSchemaNode n = {};
      n.accessFlags = access;
      ASSERT_GE(VmdbAddSchema(db, anchor, &n, FALSE), 0);
      VmdbSchemaDeclState s;
      VmdbSchema_BeginRun(&s, db, anchor, access);
      fn(&s);
      ASSERT_EQ(s.depth, 0);
      ASSERT_STREQ(s.path, anchor);
      ASSERT_GE(VmdbSchema_EndRun(&s, "test", __LINE__), 0);
   }

   // Returns the choices in declared order. The strings are copied into `out` before the node copy
   // is cleared, because n.choices is not to be used after that. An undeclared path gives a
   // failure that does not end the test, and an empty list, so the caller's comparison fails as
   // well.
   std::vector<std::string> Choices(const char *path)
   {
      VmdbSchemaNode n;
      std::vector<std::string> out;
      if (VmdbDb_GetSchemaNode(db, path, &n) != 0) {
         ADD_FAILURE() << "not declared: " << path;
         return out;
      }
      out.assign(n.choices, n.choices + n.numChoices);
      VmdbDb_ClearSchemaNodeCopy(db, &n);
      return out;
   }
};

TEST_F(Declared, KyrnSpotValues)
{
   // Declared with 0 in force at the anchor: what keeps the caller's access shows 0.
   DeclareAt("/k/", 0, VmSchemaDeclKyrn);
   // The columns are path, type, default or nullptr, access and the number of choices. cfgVersion
   // shows the 0 of the anchor, localMksOwner the 7 it sets itself. Value and request pairs differ
   // in access alone: execState/val has 1, and its counterpart at req/#/val has 7 with the same
   // type, default and four choices.
   const SpotCount cases[] = {
      {"/k/cfgVersion/", "INT", "1", 0, 0},
      {"/k/hwVersion/", "INT", "1", 0, 0},
      {"/k/productCompatibility/", "ENUM", "hosted", 0, 2},
      {"/k/localMksOwner/", "STR", nullptr, 7, 0},
      {"/k/gosInstalledStatus/", "ENUM", "unknown", 0, 2},
      {"/k/type/", "ENUM", "unknown", 0, 4},
      {"/k/caps/hasSuspendedDisk/", "BOOL", "0", 0, 0},
      {"/k/connections/#/source/", "ENUM", "rivur", 0, 3},
      {"/k/connections/#/lastInputTime/", "INT", "0", 0, 0},
      {"/k/allowHeadless/", "BOOL", "0", 7, 0},
      {"/k/restrictedMode/", "BOOL", "0", 7, 0},
      {"/k/autodetect/#/hostdev/", "STR", nullptr, 7, 0},
      {"/k/chkptState/", "node", nullptr, 1, 0},
      {"/k/chkptState/val/item/#/present/", "BOOL", "1", 1, 0},
      {"/k/chkptState/val/item/#/ix/", "INT", "-1", 1, 0},
      {"/k/rawCfgState/val/", "node", nullptr, 1, 0},
      {"/k/rawCfgState/req/", "node", nullptr, 7, 0},
      {"/k/rawCfgState/req/#/val/", "node", nullptr, 7, 0},
      {"/k/rawCfgState/req/#/param/cmdPath/", "STR", nullptr, 7, 0},
      {"/k/rawCfgState/new/", "XREF", nullptr, 7, 0},
      {"/k/cfgState/req/#/param/remDev/#/connected/", "BOOL", "0", 7, 0},
      {"/k/cfgState/req/#/param/cmdPath/", "STR", nullptr, 7, 0},
      {"/k/execState/val/", "ENUM", "poweredOff", 1, 4},
      {"/k/execState/req/#/val/", "ENUM", "poweredOff", 7, 4},
      {"/k/execState/req/#/status/", "ONEOF", nullptr, 7, 0},
      {"/k/execState/req/#/param/softOption/", "ENUM", "default", 7, 3},
      {"/k/execState/req/#/param/lockOut/", "BOOL", "0", 7, 0},
      {"/k/remDev/#/connectState/val/", "ENUM", "disconnected", 1, 2},
      {"/k/remDev/#/connectState/req/#/val/", "ENUM", "disconnected", 7, 2},
      {"/k/remDev/#/status/", "ENUM", "present", 1, 3},
      {"/k/runtimeState/dev/#/class/", "ONEOF", nullptr, 1, 0},
      {"/k/runtimeState/dev/#/class/nic/emulation/kyrnnet3/upt/", "BOOL", "0", 1, 0},
      {"/k/usbDev/#/vid/", "INT", "0", 1, 0},
      {"/k/usbDev/#/present/", "BOOL", "1", 1, 0},
      {"/k/usbDev/#/connectState/req/#/val/connected/pattern/", "STR", nullptr, 7, 0},
      {"/k/usbDevEvent/", "BOOL", "0", 1, 0},
      {"/k/usbCmd/", "node", nullptr, 1, 0},
      {"/k/usbCmd/##/", "node", nullptr, 7, 0},
      {"/k/usbCmd/##/op/connectByPattern/in/sticky/", "BOOL", "1", 7, 0},
      {"/k/usbCmd/##/op/connectByPattern/in/autoclean/", "BOOL", "1", 7, 0},
      {"/k/usbCmd/##/op/connectByPattern/in/persistent/", "BOOL", "0", 7, 0},
      {"/k/usbCmd/##/op/connectByPattern/out/physPath/", "STR", nullptr, 7, 0},
      {"/k/usbCmd/##/op/connectByPattern/out/status/", "INT", "-1", 7, 0},
      {"/k/usbCmd/##/op/disconnectByPattern/out/status/", "INT", "-1", 7, 0},
      {"/k/usbCmd/##/cancel/", "BOOL", "0", 7, 0},
      {"/k/usbCmd/##/status/", "ONEOF", nullptr, 1, 0},
      {"/k/guestTools/installState/val/", "ENUM", "none", 1, 2},
      {"/k/guestTools/installState/val/prompt/", "BOOL", "1", 1, 0},
      {"/k/guestTools/installState/req/#/val/prompt/", "BOOL", "1", 7, 0},
      {"/k/guestTools/versionStatus/", "ENUM", "unknown", 1, 6},
      {"/k/guestTools/currentStatus/", "node", nullptr, 1, 0},
      {"/k/guestTools/currentStatus/hgfsEnabled/", "BOOL", "0", 7, 0},
      {"/k/guestTools/backupProtocol/", "node", nullptr, 1, 0},
      {"/k/guestTools/backupProtocol/event/#/value/", "STR", nullptr, 7, 0},
      {"/k/guestTools/backupProtocol/response/", "STR", nullptr, 7, 0},
      {"/k/upgradeJob/#/", "node", nullptr, 7, 0},
      {"/k/upgradeJob/#/run/", "BOOL", "0", 7, 0},
      {"/k/upgradeJob/#/answer/#/choice/", "INT", "-1", 7, 0},
      {"/k/plm/#/#/values/valarray/", "BASE64", nullptr, 1, 0},
      {"/k/id/", "INT", "-1", 1, 0},
      {"/k/pid/", "INT", "-1", 1, 0},
      // The migration, snapshot and command queues.
      {"/k/migrateState/", "node", nullptr, 1, 0},
      {"/k/migrateState/cmd/", "node", nullptr, 7, 0},
      {"/k/migrateState/cmd/##/op/to/in/priority/", "ENUM", "none", 7, 3},
      {"/k/migrateState/cmd/##/op/to/in/disk/#/adapter/", "INT", "-1", 7, 0},
      {"/k/migrateState/cmd/##/op/upgrade/in/disk/#/target/", "INT", "-1", 7, 0},
      {"/k/migrateState/cmd/##/allowCancel/", "BOOL", "0", 1, 0},
      {"/k/migrateState/cancel/", "INT", "0", 7, 0},
      {"/k/migrateState/status/", "ONEOF", nullptr, 7, 0},
      {"/k/migrateState/status/from/state/", "ENUM", "none", 7, 5},
      {"/k/migrateState/status/upgrade/percentDone/", "INT", "-1", 7, 0},
      {"/k/migrateState/lastStatus/type/", "ENUM", "none", 7, 4},
      {"/k/migrateState/lastStatus/cancel/", "BOOL", "0", 7, 0},
      {"/k/migrateState/lastStatus/status/", "ONEOF", nullptr, 1, 0},
      {"/k/snapshot/", "node", nullptr, 1, 0},
      {"/k/snapshot/cmd/##/", "node", nullptr, 7, 0},
      {"/k/snapshot/stunned/", "BOOL", "0", 1, 0},
      {"/k/snapshot/powerOffActionEnabled/", "BOOL", "0", 7, 0},
      {"/k/ft/out/status/", "ENUM", "none", 1, 3},
      {"/k/ft/in/loggingEndpoints/#/secondaryHostname/", "STR", nullptr, 1, 0},
      {"/k/testOnly/cmd/", "node", nullptr, 1, 0},
      {"/k/testOnly/cmd/##/op/hotRemove/in/name/", "STR", nullptr, 7, 0},
      {"/k/policy/cmd/", "node", nullptr, 1, 0},
      {"/k/policy/cmd/##/op/recordSnapshotUID/in/type/", "ENUM", "lumet", 7, 3},
      {"/k/policy/cmd/##/op/recordSnapshotUID/in/uid/", "INT", "-1", 7, 0},
      {"/k/policy/cmd/##/op/setMvdiPolicies/in/usbAllowed/", "BOOL", "1", 7, 0},
      {"/k/policy/cmd/##/op/setMvdiPolicies/in/cacheLifetime/", "INT", "0", 7, 0},
      {"/k/testAutomation/cmd/", "node", nullptr, 7, 0},
      {"/k/testAutomation/cmd/##/op/", "ONEOF", nullptr, 7, 0},
      {"/k/testAutomation/cmd/##/op/SetGuestPrinter/in/setDefault/", "BOOL", "0", 7, 0},
      {"/k/testAutomation/cmd/##/op/OpenUrl/out/additionalError/", "INT", "0", 7, 0},
      {"/k/copypaste/hg/cmd/", "node", nullptr, 1, 0},
      {"/k/copypaste/hg/cmd/##/op/send/in/data/", "BASE64", nullptr, 7, 0},
      {"/k/copypaste/gh/cmd/##/op/recv/out/data/", "BASE64", nullptr, 7, 0},
      // Drag and drop, background jobs, security.
      {"/k/dnd/", "node", nullptr, 1, 0},
      {"/k/dnd/hg/mousePos/x/", "INT", "-1", 7, 0},
      {"/k/dnd/hg/mousePosV3/buttonMask/", "INT", "0", 7, 0},
      {"/k/dnd/hg/feedback/", "ENUM", "none", 1, 4},
      {"/k/dnd/hg/cmd/", "node", nullptr, 1, 0},
      {"/k/dnd/hg/cmd/##/op/drop/in/dropPos/x/", "INT", "0", 7, 0},
      {"/k/dnd/hg/cmd/##/op/drop/out/dropEffect/", "ENUM", "none", 7, 4},
      {"/k/dnd/hg/cmd/##/op/dragStart/in/formatData/#/format/", "STR", nullptr, 7, 0},
      {"/k/dnd/hg/cmd/##/op/setCopyPasteFileList/in/format/", "INT", "0", 7, 0},
      {"/k/dnd/hg/cmd/##/op/sendFiles/cancelEvent/", "BOOL", "0", 7, 0},
      {"/k/dnd/hg/cmd/##/op/cancelDnD/", "node", nullptr, 7, 0},
      {"/k/dnd/gh/cmd/##/op/getData/in/isDnD/", "BOOL", "1", 7, 0},
      {"/k/dnd/gh/cmd/##/op/getCopyPasteData/out/formatData/#/format/", "INT", "0", 7, 0},
      {"/k/dnd/gh/cmd/##/op/finish/in/effect/", "INT", "-1", 7, 0},
      {"/k/dnd/gh/cmd/##/op/cancel/", "node", nullptr, 7, 0},
      {"/k/dnd/gh/cmd/##/cancel/", "BOOL", "0", 7, 0},
      {"/k/backgroundJob/#/progress/", "INT", "-1", 1, 0},
      {"/k/security/publicKey/", "STR", nullptr, 1, 0},
      {"/k/security/keyLocatorCacheRequest/data/", "STR", nullptr, 7, 0},
      {"/k/security/passwordChangeComplete/succeeded/", "BOOL", "0", 7, 0},
      // Seamless windows, guest integration, hot plug, streaming.
      {"/k/tuvex/", "node", nullptr, 1, 0},
      {"/k/tuvex/cmd/", "node", nullptr, 1, 0},
      {"/k/tuvex/cmd/##/op/setWindowDesktop/in/windowId/", "INT", "0", 7, 0},
      {"/k/tuvex/cmd/##/op/setDesktopWorkAreas/in/#/height/", "INT", "0", 7, 0},
      {"/k/tuvex/cmd/##/op/getGuestIconData/out/pngChunk/", "BASE64", nullptr, 7, 0},
      {"/k/tuvex/cmd/##/status/error/errMsg/", "STR", nullptr, 1, 0},
      {"/k/ghIntegration/cmd/##/op/getGuestHandlers/out/handlers/#/mimetype/", "STR",
       nullptr, 7, 0},
      {"/k/ghIntegration/cmd/##/op/setGuestHandler/in/mimeType/", "STR", nullptr, 7, 0},
      {"/k/ghIntegration/cmd/##/op/getGuestLaunchMenu/out/children/#/folder/", "BOOL", "0",
       7, 0},
      {"/k/ghIntegration/launchMenu/change/", "INT", "0", 1, 0},
      {"/k/ghIntegration/protocolHandlers/#/handlerList/#/handlerActionURI/", "STR",
       nullptr, 1, 0},
      {"/k/ghIntegration/hostShellActions/", "node", nullptr, 7, 0},
      {"/k/ghIntegration/hostShellActions/#/locationURIs/#/locationURI/", "STR", nullptr,
       7, 0},
      {"/k/wirelessIcon/iconClicked/", "INT", "0", 1, 0},
      {"/k/hotplug/##/", "node", nullptr, 7, 0},
      {"/k/hotplug/##/op/deviceAdd/in/options/#/value/", "STR", nullptr, 7, 0},
      {"/k/hotplug/##/user/", "STR", nullptr, 7, 0},
      {"/k/stream/rcDownloadRate/", "INT", "0", 1, 0},
   };
   CheckSpotCounts(db, cases, ARRAYSIZE(cases));

   // Paths that only look as if they should be there.
   for (const char *p : {"/k/rawCfgState/param/", "/k/cfgState/param/", "/k/param/",
                         "/k/migrateState/lastStatus/op/", "/k/hotplug/cmd/",
                         "/k/tuvex/cmd/##/op/setDesktopWorkAreas/in/areas/",
                         "/k/ghIntegration/cmd/##/op/getGuestHandlers/out/handlers/#/mimeType/",
                         "/k/ghIntegration/cmd/##/op/setGuestHandler/in/mimetype/",
                         "/k/ghIntegration/cmd/##/op/getGuestFileInfo/out/icon/#/identifier/",
                         "/k/ghIntegration/cmd/##/op/getGuestHandlers/out/handlers/#/icons/#/size/",
                         "/k/dnd/hg/cmd/##/op/sendFiles/in/cancelEvent/"}) {
      // Spelling and place vary between operations. The handlers of getGuestHandlers have mimetype
      // while setGuestHandler has mimeType, and cancelEvent stands directly below sendFiles, not
      // below its in node. Code that builds these paths has to follow each operation's own form.
      EXPECT_FALSE(Vmdb_IsSchemaPath(db, p)) << p;
   }

   // The table above checks only how many choices there are. Here names and order count, because
   // vectors compare element by element. The default can stand anywhere in the list: for
   // versionStatus it is "unknown", the last one.
   EXPECT_EQ(Choices("/k/execState/val/"),
             (std::vector<std::string>{"poweredOff", "poweredOn", "suspended",
                                       "fastSuspended"}));
   EXPECT_EQ(Choices("/k/guestTools/versionStatus/"),
             (std::vector<std::string>{"noTools", "oldTools", "ok", "notAvailable",
                                       "unmanaged", "unknown"}));
   EXPECT_EQ(Choices("/k/guestTools/installState/req/#/val/"),
             (std::vector<std::string>{"none", "initiated"}));
   EXPECT_EQ(Choices("/k/migrateState/lastStatus/type/"),
             (std::vector<std::string>{"none", "to", "from", "upgrade"}));
   EXPECT_EQ(Choices("/k/policy/cmd/##/op/recordSnapshotUID/in/type/"),
             (std::vector<std::string>{"lumet", "reimage", "crypto"}));
   EXPECT_EQ(Choices("/k/dnd/hg/feedback/"),
             (std::vector<std::string>{"none", "copy", "move", "link"}));
}

TEST_F(Declared, KyrnNodesAcceptTheirValues)
{
   DeclareAt("/k/", 1, VmSchemaDeclKyrn);
   // The rows run from top to bottom against one database, so an accepted value stays in force for
   // those after it. -11 means that the node refuses the value, -19 that the path lies below an
   // operation that is not chosen. The copypaste rows show both: data gets -19 before op is set, 0
   // once op is "send", and -11 for text that is not BASE64.
   struct { const char *path, *value; VmdbError expect; } cases[] = {
      {"/k/execState/val/", "poweredOn", 0},
      {"/k/execState/val/", "fastSuspended", 0},
      {"/k/execState/val/", "PoweredOn", 0},   // any case, stored as declared
      {"/k/execState/val/", "running", -11},
      {"/k/execState/req/#1/param/softOption/", "soft", 0},
      {"/k/execState/req/#1/param/softOption/", "gentle", -11},
      {"/k/execState/req/#1/val/", "suspended", 0},
      {"/k/connections/#1/source/", "vncport", 0},
      {"/k/connections/#1/source/", "ssh", -11},
      {"/k/plm/#1/#2/values/valarray/", "AAEC/+==", 0},
      {"/k/plm/#1/#2/values/valarray/", "not base64", -11},
      {"/k/usbDev/#1/connectState/val/", "connected", 0},
      {"/k/usbDev/#1/connectState/val/", "disconnected", 0},
      {"/k/usbDev/#1/connectState/val/", "connected/port", -11},
      {"/k/usbDev/#1/connectState/req/#2/val/", "connected", 0},
      {"/k/usbDev/#1/connectState/req/#2/val/connected/portName/", "port1", 0},
      {"/k/guestTools/installState/req/#1/val/prompt/", "0", 0},
      {"/k/guestTools/installState/req/#1/val/prompt/", "yes", -11},
      {"/k/migrateState/status/", "upgrade", 0},
      {"/k/migrateState/status/", "lastStatus", -11},
      {"/k/migrateState/cancel/", "2", 0},                  // an INT, not a BOOL
      {"/k/testAutomation/cmd/##1/op/", "SetGuestPrinter", 0},
      {"/k/testAutomation/cmd/##1/op/", "OpenUrl", 0},
      // A value below an operation needs the operation chosen first.
      {"/k/copypaste/hg/cmd/##1/op/send/in/data/", "aGVsbG8=", -19},
      {"/k/copypaste/hg/cmd/##1/op/", "send", 0},
      {"/k/copypaste/hg/cmd/##1/op/send/in/data/", "aGVsbG8=", 0},
      {"/k/copypaste/hg/cmd/##1/op/send/in/data/", "hello!", -11},
      {"/k/dnd/hg/feedback/", "link", 0},
      {"/k/dnd/hg/feedback/", "drop", -11},
      // A format is text in some operations and a number in others.
      {"/k/dnd/hg/cmd/##1/op/", "drop", 0},
      {"/k/dnd/hg/cmd/##1/op/drop/in/formatData/#1/format/", "text/uri-list", 0},
      {"/k/dnd/hg/cmd/##2/op/", "setCopyPasteData", 0},
      {"/k/dnd/hg/cmd/##2/op/setCopyPasteData/in/format/", "text/uri-list", -11},
      {"/k/dnd/gh/cmd/##1/op/", "getCopyPasteData", 0},
      {"/k/dnd/gh/cmd/##1/op/getCopyPasteData/out/formatData/#1/format/", "html", -11},
      {"/k/dnd/gh/cmd/##1/op/getCopyPasteData/out/formatData/#1/format/", "3", 0},
      {"/k/dnd/gh/cmd/##1/op/", "cancel", 0},
      {"/k/dnd/gh/cmd/##1/op/", "cancelDnD", -11},           // an operation of hg only
      {"/k/hotplug/##1/op/", "deviceAdd", 0},
      {"/k/hotplug/##1/op/", "deviceAdd/in", -11},
      {"/k/tuvex/cmd/##1/op/", "getGuestWindowContents", 0},
      {"/k/tuvex/cmd/##1/op/getGuestWindowContents/out/png/", "iVBORw0KGgo=", 0},
      {"/k/tuvex/cmd/##1/op/getGuestWindowContents/out/png/", "<png>", -11},
   };
   // Queue elements hold their operations independently: ##1 of the hg queue has drop and takes a
   // text format, ##2 has setCopyPasteData and refuses the same text. In the gh queue ##1 moves
   // from getCopyPasteData to cancel, so the rows that need the former have to come first.
   for (auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(Ctx(), c.path, c.value), c.expect) << c.path << " = " << c.value;
   }
}

// ---- The root of the VM tree --------------------------------------------------------

std::vector<std::string> *gLog;

// The callback gets no pointer of the caller's, so it finds its target through the global gLog.
// While that is null, messages are dropped.
void
Capture(const char *fmt, va_list ap)
{
   // vsnprintf cuts a message at 1023 characters and terminates it, so an expected text longer
   // than that could not match.
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, ap);
   if (gLog != nullptr) {
      gLog->push_back(buf);
   }
}

// Callback for VmdbDb_Enumerate. `data` is the caller's vector, and what is stored is the absolute
// path with its closing slash, which can be passed straight back to the lookup functions. The 0
// lets the enumeration go on to the next entry.
VmdbError
CollectPath(void *data, const char *, const char *entryPath, const void *)
{
   ((std::vector<std::string> *)data)->push_back(entryPath);
   return 0;
}

// The fixture separates the run from its checks: Run returns the result and leaves `state` behind,
// so that a failed run can be examined for the depth at which it ended. DeclareAt cannot serve for
// this, because it asserts success on the way.
class Root : public Declared {
protected:
   // The remote console's start: the root "/", access 1, the closing depth test.
   VmdbError Run()
   {
      // Unlike DeclareAt, this declares no anchor node first. The name and number given to EndRun
      // are the origin shown in its error message, which the conflict test expects as
      // "mksRemoteVmdb:42:".
      VmdbSchema_BeginRun(&state, db, "/", 1);
      VmSchema_Declare(&state);
      return VmdbSchema_EndRun(&state, "mksRemoteVmdb", 42);
   }

   // Puts one node in place ahead of a run; type 0 makes a plain node. The access is 1, the value
   // the run itself starts with, so a conflict comes from the type that the caller picks.
   void Pre(const char *path, int32 type)
   {
      VmdbSchemaNode n = {};
      n.accessFlags = 1;
      n.type = type;
      ASSERT_GE(VmdbAddSchema(db, path, &n, FALSE), 0) << path;
   }

   // Descendants at any depth are collected, not just the children; a caller that wants one level
   // has to filter the paths. A path with nothing below it gives an empty vector.
   std::vector<std::string> Below(const char *path)
   {
      std::vector<std::string> out;
      VmdbDb_Enumerate(db, path, TRUE, CollectPath, &out);
      return out;
   }

   // An undeclared path gives -1. The tests expect no such access value, so the comparison in the
   // caller fails for it. The flags are read before the copy is cleared.
   int32 Access(const std::string &path)
   {
      VmdbSchemaNode n;
      if (VmdbDb_GetSchemaNode(db, path.c_str(), &n) != 0) {
         return -1;
      }
      int32 a = n.accessFlags;
      VmdbDb_ClearSchemaNodeCopy(db, &n);
      return a;
   }

   // The line of the row that declares `path` in a description file.
   static int RowLine(const std::string &def, const std::string &path)
   {
      // The single quotes keep the shell from running the backquoted path as a command, and -F
      // makes grep take the text literally. The first hit's line number is kept. With no hit the
      // text is empty and atoi returns 0, which no real line has, since grep counts from 1.
      Output o = Shell("grep -n -F '| `" + path + "` |' " ZV_SOURCE_DIR "/" + def +
                       " | head -1 | cut -d: -f1");
      return atoi(o.text.c_str());
   }

   // The target is set before the callbacks are registered, and StopLog undoes this in reverse
   // order, so the target stays set for as long as the callbacks are registered. A StartLog needs
   // its StopLog, because gLog points to a member that goes away with the fixture.
   void StartLog() { gLog = &log; Log_RegisterCallbacks(Capture, Capture); }
   void StopLog() { Log_RegisterCallbacks(nullptr, nullptr); gLog = nullptr; }

   // Has no usable content until Run has filled it. Afterwards it keeps the depth and path at
   // which the run ended.
   VmdbSchemaDeclState state;
   std::vector<std::string> log;
};

TEST_F(Root, RunEndsAtTheRootWithTheDocumentedValues)
{
   ASSERT_EQ(Run(), 0);
   EXPECT_EQ(state.depth, 0);
   EXPECT_STREQ(state.path, "/");
   // The columns are those of KyrnSpotValues, but the anchor has access 1, so cfgVersion shows 1
   // here and 0 there. A 1 in this table can therefore be inherited or set by the row, while a 7
   // or 0 is set within the declaration, as for keyLocatorCache.
   const SpotCount cases[] = {
      {"/access/rules/#/#/access/", "ENUM", "N", 1, 3},
      {"/access/legacyPosix/#/pathPerm/#/gid/", "INT", "-1", 1, 0},
      {"/access/vmuser/user/#/isLocalUser/", "BOOL", "1", 1, 0},
      {"/access/vmuser/cmd/", "node", nullptr, 1, 0},
      {"/access/vmuser/cmd/##/op/createSession/in/passwd/", "STR", nullptr, 7, 0},
      {"/access/vmuser/cmd/##/op/destroySession/in/id/", "INT", "-1", 7, 0},
      {"/access/vmuser/cmd/##/status/", "ONEOF", nullptr, 1, 0},
      {"/vm/#/host/", "XREF", nullptr, 1, 0},
      {"/vm/#/status/busy/allowCancel/", "BOOL", "0", 1, 0},
      {"/vm/#/status/busy/cancel/", "BOOL", "0", 7, 0},
      {"/vm/#/status/busy/progress/", "INT", "0", 1, 0},
      {"/vm/#/vmstate/", "ENUM", "undefined", 1, 6},
      {"/vm/#/kyrn/", "node", nullptr, 1, 0},
      {"/vm/#/kyrn/localMksOwner/", "STR", nullptr, 7, 0},
      {"/vm/#/kyrn/cfgVersion/", "INT", "1", 1, 0},
      {"/vm/#/msg/event/#/type/", "ENUM", "info", 1, 6},
      {"/vm/#/msg/status/#/text/", "STR", nullptr, 1, 0},
      // The remote console's state.
      {"/vm/#/mks/view/", "node", nullptr, 1, 0},
      {"/vm/#/mks/view/clip/x/", "INT", "0", 7, 0},
      {"/vm/#/mks/view/auth/#/data/", "BASE64", nullptr, 7, 0},
      {"/vm/#/mks/virtualScreen/", "node", nullptr, 1, 0},
      {"/vm/#/mks/windowState/val/", "ENUM", "windowed", 1, 2},
      {"/vm/#/mks/windowState/new/", "XREF", nullptr, 7, 0},
      {"/vm/#/mks/grabState/val/", "ENUM", "ungrabbedHard", 1, 4},
      {"/vm/#/mks/grabState/req/#/val/", "ENUM", "ungrabbedHard", 7, 4},
      {"/vm/#/mks/keyEvent/scancode/", "INT", "0", 7, 0},
      {"/vm/#/mks/keyboardLayout/", "STR", nullptr, 7, 0},
      {"/vm/#/mks/mouseShortcut/", "node", nullptr, 1, 0},
      {"/vm/#/mks/mouseShortcut/shortcutList/", "STR", nullptr, 7, 0},
      {"/vm/#/mks/mouseShortcut/pressed/", "INT", "0", 1, 0},
      {"/vm/#/mks/attemptDnDUngrab/y/", "INT", "-1", 7, 0},
      {"/vm/#/mks/cursor/", "node", nullptr, 1, 0},
      {"/vm/#/mks/cursor/width/", "INT", "0", 1, 0},
      {"/vm/#/mks/prefs/", "node", nullptr, 1, 0},
      {"/vm/#/mks/prefs/partialGrab/", "BOOL", "1", 7, 0},
      {"/vm/#/mks/prefs/fullScreenFitMode/", "ENUM", "fitHostToGuest", 7, 3},
      {"/vm/#/mks/prefs/gamingMouseMode/", "ENUM", "automatic", 7, 3},
      {"/vm/#/mks/hotkey/control/", "INT", "1", 7, 0},
      {"/vm/#/mks/hotkey/alt/", "INT", "1", 7, 0},
      {"/vm/#/mks/hotkey/shift/", "INT", "0", 7, 0},
      {"/vm/#/mks/hotkey/leftGUI/", "INT", "-1", 7, 0},
      {"/vm/#/mks/fullscreenDesktop/", "INT", "0", 7, 0},
      {"/vm/#/mks/uiHookedKeys/keylist/", "STR", nullptr, 7, 0},
      {"/vm/#/mks/uiHookedKeys/pressed/", "STR", nullptr, 1, 0},
      {"/vm/#/mks/consoles/local/#/mksWindow/", "INT", "0", 1, 0},
      {"/vm/#/mks/msg/event/#/input/", "node", nullptr, 7, 0},
      {"/vm/#/mks/msg/status/#/text/", "STR", nullptr, 1, 0},
      {"/vm/#/mks/recordings/#/status/", "ENUM", "stopped", 7, 2},
      {"/vm/#/mks/cmd/", "node", nullptr, 1, 0},
      {"/vm/#/mks/cmd/##/op/setScale/in/mode/", "ONEOF", nullptr, 7, 0},
      {"/vm/#/mks/cmd/##/op/setScale/in/mode/targetWidth/value/", "INT", "640", 7, 0},
      {"/vm/#/mks/cmd/##/op/setScale/in/mode/targetHeight/value/", "INT", "480", 7, 0},
      {"/vm/#/mks/cmd/##/op/setScale/in/mode/scaleFactor/value/", "STR", "1.0", 7, 0},
      {"/vm/#/mks/cmd/##/allowCancel/", "BOOL", "0", 1, 0},
      {"/vm/#/mks/vnc/port/", "INT", "5900", 1, 0},
      {"/vm/#/mks/vnc/lastError/", "INT", "0", 1, 0},
      {"/vm/#/mks/remote/", "node", nullptr, 1, 0},
      {"/vm/#/mks/remote/connected/", "BOOL", "0", 7, 0},
      {"/vm/#/mks/remote/canReconnect/", "BOOL", "0", 7, 0},
      {"/vm/#/mks/remote/cmd/", "node", nullptr, 1, 0},
      {"/vm/#/mks/remote/cmd/##/op/reconnect/in/sslThumbprint/", "STR", nullptr, 7, 0},
      {"/vm/#/mks/remote/cmd/##/status/", "ONEOF", nullptr, 1, 0},
      // LEDs, guest state.
      {"/vm/#/led/dev/#/type/", "ENUM", "generic", 1, 11},
      {"/vm/#/led/dev/#/state/", "ENUM", "off", 1, 3},
      {"/vm/#/guest/guestInfo/config/nicInfo/#/ipList/#/ipAddressFamily/", "INT", "0", 1, 0},
      {"/vm/#/guest/caps/hgfsServerDaemon/", "BOOL", "1", 1, 0},
      {"/vm/#/guest/caps/tuvexFeatures/multimon/", "BOOL", "0", 1, 0},
      {"/vm/#/guest/resolutionSetJob/", "node", nullptr, 1, 0},
      {"/vm/#/guest/resolutionSetJob/#/run/", "BOOL", "0", 7, 0},
      {"/vm/#/guest/resolutionSetJob/#/status/", "ONEOF", nullptr, 7, 0},
      {"/vm/#/guest/cmd/", "node", nullptr, 7, 0},
      {"/vm/#/guest/cmd/##/op/ejectCDROM/in/hostCDROMNumber/", "INT", "0", 7, 0},
      {"/vm/#/guest/cmd/##/status/", "ONEOF", nullptr, 1, 0},
      // Snapshots, managed-VM state, flags.
      {"/vm/#/snapshot/", "node", nullptr, 1, 0},
      {"/vm/#/snapshot/current/", "XREF", nullptr, 1, 0},
      {"/vm/#/snapshot/tree/#/type/", "ENUM", "undefined", 1, 5},
      {"/vm/#/snapshot/tree/#/parent/", "XREF", nullptr, 1, 0},
      {"/vm/#/snapshot/mru/maxItems/", "INT", "4", 1, 0},
      {"/vm/#/snapshot/cmd/##/op/take/in/saveDeviceState/", "BOOL", "1", 7, 0},
      {"/vm/#/snapshot/stunned/", "BOOL", "0", 1, 0},
      {"/vm/#/mvm/policyState/", "node", nullptr, 7, 0},
      {"/vm/#/mvm/policyEffect/policyBlocked/", "BOOL", "0", 1, 0},
      {"/vm/#/mvm/policyEffect/failedPasswordAuth/", "BOOL", "0", 7, 0},
      {"/vm/#/mvm/policyEffect/legacyPassword/", "STR", nullptr, 7, 0},
      {"/vm/#/mvm/policyEffect/guestQuarantine/", "node", nullptr, 1, 0},
      {"/vm/#/mvm/policyEffect/guestQuarantine/blockingTraffic/", "BOOL", "0", 1, 0},
      {"/vm/#/mvm/policyEffect/guestQuarantine/forcedNICs/#/currentType/", "ENUM", "Bridged",
       1, 2},
      {"/vm/#/mvm/policyEffect/guestQuarantine/logLevel/", "ENUM", "normal", 7, 4},
      {"/vm/#/mvmt/mvmtConfig/mvmtConfigState/val/", "node", nullptr, 1, 0},
      {"/vm/#/mvmt/mvmtConfig/mvmtConfigState/req/#/val/", "node", nullptr, 7, 0},
      {"/vm/#/mvmt/policy/", "node", nullptr, 1, 0},
      {"/vm/#/mvmt/policy/packagingWorkArea/", "node", nullptr, 1, 0},
      {"/vm/#/present/", "BOOL", "0", 1, 0},
      {"/vm/#/kyrnDisconnectError/", "BOOL", "0", 1, 0},
      // The VM command queue, user commands, the last nodes.
      {"/vm/#/cmd/", "node", nullptr, 1, 0},
      {"/vm/#/cmd/##/", "node", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/powerOn/in/softOption/", "ENUM", "default", 7, 3},
      {"/vm/#/cmd/##/op/powerOn/in/startPaused/", "BOOL", "0", 7, 0},
      {"/vm/#/cmd/##/op/setCfgState/in/val/", "node", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/setCfgState/in/remDev/#/connected/", "BOOL", "0", 7, 0},
      {"/vm/#/cmd/##/op/setRawCfgState/in/val/all/#/value/", "STR", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/answerMsg/in/password/", "BOOL", "0", 7, 0},
      {"/vm/#/cmd/##/op/createSnapshot/in/saveDeviceState/", "BOOL", "1", 7, 0},
      {"/vm/#/cmd/##/op/revertToSnapshot/out/snapshotType/", "ENUM", "undefined", 7, 4},
      {"/vm/#/cmd/##/op/getScreenshot/in/type/", "ONEOF", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/getScreenshot/out/data/", "BASE64", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/snapshotClone/in/createDir/", "BOOL", "1", 7, 0},
      {"/vm/#/cmd/##/op/snapshotFork/in/clones/#/cfgFile/", "STR", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/snapshotSetInfo/in/tiers/#/uid/", "INT", "-1", 7, 0},
      {"/vm/#/cmd/##/op/snapshotSetMRU/in/maxItems/", "INT", "4", 7, 0},
      {"/vm/#/cmd/##/op/checkMissingFiles/out/fileType/", "ENUM", "unknown", 7, 4},
      {"/vm/#/cmd/##/op/supplyMissingFile/in/fileType/", "ENUM", "unknown", 7, 4},
      {"/vm/#/cmd/##/op/encryptVM/in/password/", "STR", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/unlockMVM/in/runtimeAuth/", "ONEOF", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/setupMVM/in/action/legacyAuthenticate/authType/", "ONEOF", nullptr,
       7, 0},
      {"/vm/#/cmd/##/op/updateMVM/in/newRuntimeAuth/", "ONEOF", nullptr, 7, 0},
      {"/vm/#/cmd/##/op/savePolicySet/in/serverPolicyState/sessionLifetime/", "INT", "-1", 7,
       0},
      {"/vm/#/cmd/##/op/generateCustBundle/in/osType/", "INT", "-1", 7, 0},
      {"/vm/#/cmd/##/op/packageResourcesAndMVM/in/compress/", "BOOL", "1", 7, 0},
      {"/vm/#/cmd/##/op/changeVirtualHW/in/product/", "ENUM", "hosted", 7, 2},
      {"/vm/#/cmd/##/op/startLogging/out/snapshotUID/", "INT", "0", 7, 0},
      {"/vm/#/cmd/##/cancel/", "BOOL", "0", 7, 0},
      {"/vm/#/cmd/##/status/error/errCode/", "INT", "-1", 1, 0},
      {"/vm/#/user/", "node", nullptr, 1, 0},
      {"/vm/#/user/cmd/", "node", nullptr, 1, 0},
      {"/vm/#/user/cmd/##/op/set/in/cipher/", "ONEOF", nullptr, 7, 0},
      {"/vm/#/user/cmd/##/op/check/out/valid/", "BOOL", "0", 7, 0},
      {"/vm/#/user/cmd/##/allowCancel/", "BOOL", "0", 1, 0},
      {"/vm/#/user/username/", "STR", nullptr, 1, 0},
      {"/vm/#/busyOp/", "STR", nullptr, 1, 0},
      {"/vm/#/busyOp/type/", "ENUM", "none", 1, 3},
      {"/vm/#/keyLocatorCache/", "STR", nullptr, 0, 0},
   };
   CheckSpotCounts(db, cases, ARRAYSIZE(cases));

   VmdbSchemaNode n;
   // The target is relative to the node: from /vm/#/host three steps up reach the root, which
   // gives /host2/#. From snapshot/current one step up leads to /vm/#/snapshot/tree/#. `n` serves
   // for both lookups, so the first copy is cleared before the second is fetched.
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/vm/#/host/", &n), 0);
   EXPECT_STREQ(n.xrefTarget, "../../../host2/#");       // a tree that nothing declares
   VmdbDb_ClearSchemaNodeCopy(db, &n);
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/host2/"));
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/vm/#/snapshot/current/", &n), 0);
   EXPECT_STREQ(n.xrefTarget, "../tree/#");
   VmdbDb_ClearSchemaNodeCopy(db, &n);

   EXPECT_EQ(Choices("/vm/#/vmstate/"),
             (std::vector<std::string>{"offline", "launch", "mount", "online", "unmount",
                                       "undefined"}));
   EXPECT_EQ(Choices("/vm/#/led/dev/#/type/"),
             (std::vector<std::string>{"generic", "floppy", "disk", "cdrom", "scsi", "serial",
                                       "parallel", "nic", "usb", "sound", "ssl"}));
   EXPECT_EQ(Choices("/vm/#/cmd/##/op/revertToSnapshot/out/snapshotType/"),
             (std::vector<std::string>{"poweredOff", "poweredOn", "suspended", "undefined"}));
}

TEST_F(Root, AccessOfWholeSubtrees)
{
   ASSERT_EQ(Run(), 0);
   // Below these nodes a single access value holds without exception. A new row with another value
   // fails here even if no spot table lists it.
   struct { const char *root; int32 access; } whole[] = {
      {"/vm/#/mvm/policyState/", 7},
      {"/vm/#/mks/view/clip/", 7},
      {"/vm/#/mks/view/auth/", 7},
      {"/vm/#/mks/prefs/motionGrab/", 7},
      {"/vm/#/mks/cursor/", 1},
      {"/vm/#/led/", 1},
      {"/vm/#/guest/guestInfo/", 1},
      {"/vm/#/guest/caps/", 1},
   };
   for (auto &w : whole) {
      std::vector<std::string> below = Below(w.root);
      // The loop below would pass on an empty list without checking anything, so this catches a
      // root path that no longer exists.
      EXPECT_FALSE(below.empty()) << w.root;
      for (const std::string &p : below) {
         EXPECT_EQ(Access(p), w.access) << p;
      }
   }
   // The command queues: everything below an element is shared but the reports of the
   // entry (allowCancel, status and below) and what nested tables set of their own.
   for (const char *elem : {"/vm/#/cmd/##/", "/vm/#/guest/cmd/##/", "/vm/#/user/cmd/##/",
                            "/vm/#/mks/cmd/##/", "/vm/#/mks/remote/cmd/##/",
                            "/access/vmuser/cmd/##/"}) {
      std::string e = elem;
      for (const std::string &p : Below(elem)) {
         // Paths end in a slash, so the prefix "status/" covers the status node and what is below
         // it. /vm/#/cmd/##/status/error/errCode/ is thus a report and must have 1, while
         // /vm/#/cmd/##/cancel/ is none and must have 7.
         bool report = p.rfind(e + "allowCancel/", 0) == 0 || p.rfind(e + "status/", 0) == 0;
         // "op/setCfgState/in/val/" has 22 characters. A path of exactly e.size() + 22 is the val
         // node itself and is still checked; only longer ones, the configuration nodes below it,
         // are left out, since that table sets some access values of its own. The number has to
         // change together with the text.
         bool ownCfg = p.rfind(e + "op/setCfgState/in/val/", 0) == 0 && p.size() > e.size() + 22;
         if (!ownCfg) {
            EXPECT_EQ(Access(p), report ? 1 : 7) << p;
         }
      }
   }
}

TEST_F(Root, QueuesAndTheSecondSnapshotDeclaration)
{
   ASSERT_EQ(Run(), 0);
   // Gives the names of the direct children. A child has one slash more than its parent:
   // "/vm/#/snapshot/" has 4, "/vm/#/snapshot/tree/" has 5, and mru/maxItems/ below it has 6 and
   // is skipped. Cutting the 15 characters of the parent and the closing slash leaves 20 - 15 - 1
   // = 4, "tree". `path` has to end in a slash for this to work.
   auto children = [&](const char *path) {
      std::vector<std::string> out;
      size_t depth = std::count(path, path + strlen(path), '/');
      for (const std::string &p : Below(path)) {
         if ((size_t)std::count(p.begin(), p.end(), '/') == depth + 1) {
            out.push_back(p.substr(strlen(path), p.size() - strlen(path) - 1));
         }
      }
      // Sorting makes the result independent of the order of enumeration; the expected lists must
      // be written in the same ascending order.
      std::sort(out.begin(), out.end());
      return out;
   };
   // The VM's own commands and "manageVM", the managed-VM step the GUI asks for before
   // an open completes.
   EXPECT_EQ(children("/vm/#/cmd/##/op/").size(), 56u);
   EXPECT_EQ(children("/vm/#/guest/cmd/##/op/"),
             (std::vector<std::string>{"ejectCDROM", "setDisplayTopology"}));
   EXPECT_EQ(children("/vm/#/user/cmd/##/op/"),
             (std::vector<std::string>{"check", "set", "unset"}));
   // Both declarations of the snapshot node lead to one node with both sets of children.
   EXPECT_EQ(children("/vm/#/snapshot/"),
             (std::vector<std::string>{"cloneOf", "cmd", "current", "mru", "stunned", "top",
                                       "tree"}));
   // An operation can stand without in and out nodes: the check above finds "unset" among the
   // children of op, and here nothing is below it.
   for (const char *none : {"/vm/#/cmd/##/op/refreshSnapshotState/",
                            "/vm/#/cmd/##/op/decryptVM/", "/vm/#/cmd/##/op/goLive/",
                            "/vm/#/cmd/##/op/combineRoamingVMPendingDisks/",
                            "/vm/#/user/cmd/##/op/unset/"}) {
      EXPECT_TRUE(children(none).empty()) << none;
   }
}

TEST_F(Root, DeclaredNodesAcceptTheirValues)
{
   ASSERT_EQ(Run(), 0);
   // A ONEOF takes only the name of a direct child: "setupMVM" passes and "setupMVM/in" does not,
   // although that path is declared. An XREF value has to fit the target: "../tree/#3" fits
   // "../tree/#", and "/host2/#1" passes in absolute form while "/host/#1" does not. The password
   // of answerMsg is a BOOL, so it takes "1" and refuses text.
   struct { const char *path, *value; VmdbError expect; } cases[] = {
      {"/vm/#1/vmstate/", "online", 0},
      {"/vm/#1/vmstate/", "Online", 0},   // any case, stored as declared
      {"/vm/#1/status/", "waitingForInput", 0},
      {"/vm/#1/status/", "paused", -11},
      {"/vm/#1/snapshot/current/", "../tree/#3", 0},
      {"/vm/#1/snapshot/current/", "../mru/item/#3", -11},
      {"/vm/#1/host/", "/host2/#1", 0},
      {"/vm/#1/host/", "/host/#1", -11},
      {"/vm/#1/mks/windowState/val/", "fullScreen", 0},
      {"/vm/#1/mks/windowState/val/", "grabbed", -11},
      {"/vm/#1/cmd/##1/op/", "setupMVM", 0},
      {"/vm/#1/cmd/##1/op/setupMVM/in/action/", "legacyAuthenticate", 0},
      {"/vm/#1/cmd/##1/op/setupMVM/in/action/", "password", -11},
      {"/vm/#1/cmd/##1/op/", "setupMVM/in", -11},
      {"/vm/#1/cmd/##1/op/", "reboot", -11},
      {"/vm/#1/cmd/##2/op/", "getScreenshot", 0},
      {"/vm/#1/cmd/##2/op/getScreenshot/out/data/", "iVBORw0KGgo=", 0},
      {"/vm/#1/cmd/##2/op/getScreenshot/out/data/", "<png>", -11},
      {"/vm/#1/cmd/##3/op/", "answerMsg", 0},
      {"/vm/#1/cmd/##3/op/answerMsg/in/password/", "1", 0},
      {"/vm/#1/cmd/##3/op/answerMsg/in/password/", "secret", -11},
      {"/vm/#1/user/cmd/##1/op/", "set", 0},
      {"/vm/#1/user/cmd/##1/op/set/in/cipher/", "null", 0},
      {"/vm/#1/user/cmd/##1/op/set/in/cipher/", "aes", -11},
      {"/vm/#1/busyOp/", "suspending", 0},
      {"/vm/#1/busyOp/type/", "job", 0},
      {"/vm/#1/busyOp/type/", "task", -11},
   };
   for (auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(Ctx(), c.path, c.value), c.expect) << c.path << " = " << c.value;
   }
   char buf[32];
   // The rows above gave busyOp "suspending" and then its child type "job". Neither that nor the
   // refused "task" may change the parent's value.
   ASSERT_EQ(Vmdb_Get(Ctx(), "/vm/#1/busyOp/", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "suspending");                // a value of its own beside its child
}

// A node declared before the run that differs from the tree's ends the run at that step.
TEST_F(Root, AConflictingNodeEndsTheRun)
{
   struct {
      // `file` is the description file that holds the failing row. In the last case that is the
      // one of the nested function, though the run starts at the root. `row` is relative to that
      // function's own anchor, so it reads "cfgVersion" for /vm/#/kyrn/cfgVersion/.
      const char *file, *row;          // the conflicting row, as its description file has it
      // Parents come first, as plain nodes that agree with the tree. The conflicting node has to
      // be the last entry, because the expected log message takes its path from there.
      std::vector<std::pair<const char *, int32>> pre;
      VmdbError result;
      // Counts the levels open when the run stops: none for /access/, two for /vm/#/cfgPath/ (vm
      // and #), three for /vm/#/kyrn/cfgVersion/ (vm, # and kyrn).
      int depth;
      // Paths on either side of the failing row: the first must stay declared, the second must not
      // have been reached. A nullptr leaves out the first check, for a failure with nothing before
      // it to look at.
      const char *declaredBefore, *notDeclared;
   } cases[] = {
      // At the root level the failure keeps its own code.
      {"VmSchema_Declare", "access", {{"/access/", VMDB_TYPE_STR}}, -13, 0, nullptr, "/vm/"},
      // Below it the starter's depth test turns it into -1.
      {"VmSchema_Declare", "vm/#/cfgPath",
       {{"/vm/", 0}, {"/vm/#/", 0}, {"/vm/#/cfgPath/", VMDB_TYPE_INT}}, -1, 2,
       "/access/vmuser/cmd/##/status/error/errMsg/", "/vm/#/status/"},
      {"VmSchemaDeclKyrn", "cfgVersion",
       {{"/vm/", 0}, {"/vm/#/", 0}, {"/vm/#/kyrn/", 0}, {"/vm/#/kyrn/cfgVersion/", VMDB_TYPE_STR}},
       -1, 3, "/vm/#/vmstate/", "/vm/#/kyrn/hwVersion/"},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.row);
      // A case needs an empty database, or the nodes of the previous one would add conflicts of
      // their own. The fixture is therefore torn down and set up by hand, with ctx reset in
      // between. The TearDown that GoogleTest calls at the end then belongs to the last SetUp.
      TearDown();
      ctx = nullptr;
      SetUp();
      for (auto &p : c.pre) {
         Pre(p.first, p.second);
      }
      log.clear();
      // Only the run itself is captured, not the declarations made by Pre, because the complete
      // log is compared below and an extra message would break the match.
      StartLog();
      VmdbError r = Run();
      StopLog();
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(state.depth, c.depth);
      if (c.declaredBefore != nullptr) {
         EXPECT_TRUE(Vmdb_IsSchemaPath(db, c.declaredBefore));
      }
      EXPECT_FALSE(Vmdb_IsSchemaPath(db, c.notDeclared));
      // This node is among the last of the root's table, so a run that went on after the failure
      // would have declared it.
      EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/vm/#/keyLocatorCache/"));

      std::string def = std::string("lib/vmdbschema/defs/") + c.file + ".def";
      int line = RowLine(def, c.row);
      // RowLine gives 0 when the row is not found. Stopping here reports that directly and not as
      // a wrong line number in the log comparison.
      ASSERT_GT(line, 0);
      std::vector<std::string> want = {
         "VmdbAddSchema failed: path: " + std::string(c.pre.back().first) + "\n",
         def + ":" + std::to_string(line) + ": Schema declaration error: -13, Schema mismatch\n",
      };
      // The starter's message is expected only where the depth test changes the result. With depth
      // 0 the -13 comes back as it is and EndRun adds no line, so the log has two entries and not
      // three.
      if (c.result == -1) {
         want.push_back("mksRemoteVmdb:42: Schema declaration error: -1, VMDB failure\n");
      }
      EXPECT_EQ(log, want);
   }
}

} // namespace
