// The VM tree: the VM process's subtree and the root of the VM tree. The dump tool
// declares a function into a fresh database; what it reports (every node, and the
// counts per type and access, the derived nodes and the longest path) must equal an awk
// expansion of the description files. Then values read off the schema tables by hand,
// and what the declared nodes accept.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vmSchema.h"
#include "vmdbSchema.h"

namespace {

struct Output {
   int status = -1;
   std::string text;
};

Output
Shell(const std::string &cmd)
{
   Output o;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return o;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      o.text.append(buf, n);
   }
   int st = pclose(p);
   o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
   return o;
}

std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   std::string l;
   while (std::getline(in, l)) {
      out.push_back(l);
   }
   return out;
}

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

   bool operator==(const Figures &o) const
   {
      return nodes == o.nodes && derived == o.derived && longest == o.longest &&
             perType == o.perType && perAccess == o.perAccess;
   }
};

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
      if (c.size() != 5) {
         ADD_FAILURE() << "not a node line: " << l;
         continue;
      }
      f.nodes++;
      f.perType[c[1].substr(0, c[1].find(' '))]++;
      f.perAccess[c[3]]++;
      f.derived += c[4] == "derived";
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
   std::string run = Join(names);
   Output d = Shell(std::string(ZV_SCHEMA_DUMP) + " --access " + std::to_string(access) +
                    " " + run + " 2>/dev/null");
   Output e = Shell("awk -v run='" + run + "' -v access=" + std::to_string(access) +
                    " -f " ZV_TEST_DIR "/expand.awk " ZV_SOURCE_DIR
                    "/lib/vmdbschema/defs/*.def");
   ASSERT_EQ(d.status, 0) << d.text;
   ASSERT_EQ(e.status, 0) << e.text;
   *dump = Lines(d.text);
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
   EXPECT_EQ(last, "result 0 depth 0 nodes " + std::to_string(want.size()));
   EXPECT_EQ(FiguresOf(got, 1), FiguresOf(want, 1));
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

// ---- Spot values, in process ---------------------------------------------------------

const char *const kTypes[] = {"node", "STR", "INT", "BOOL", "ENUM", "XREF", "ONEOF",
                              "BASE64"};

class Declared : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(Vmdb_AllocDb(&db), 0); }
   void TearDown() override
   {
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      Vmdb_ReleaseDb(db);
   }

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

   VmdbCtx *Ctx()
   {
      if (ctx == nullptr) {
         EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      }
      return ctx;
   }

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

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

struct Spot {
   const char *path, *type, *def;
   int32 access;
   int32 choices;
};

void
CheckSpots(VmdbDb *db, const Spot *cases, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      const Spot &c = cases[i];
      VmdbSchemaNode node;
      ASSERT_EQ(VmdbDb_GetSchemaNode(db, c.path, &node), 0) << c.path;
      EXPECT_STREQ(kTypes[node.type], c.type) << c.path;
      if (c.def == nullptr) {
         EXPECT_EQ(node.defaultValue, nullptr) << c.path;
      } else {
         EXPECT_STREQ(node.defaultValue, c.def) << c.path;
      }
      EXPECT_EQ(node.accessFlags, c.access) << c.path;
      EXPECT_EQ(node.numChoices, c.choices) << c.path;
      VmdbDb_ClearSchemaNodeCopy(db, &node);
   }
}

TEST_F(Declared, KyrnSpotValues)
{
   // Declared with 0 in force at the anchor: what keeps the caller's access shows 0.
   DeclareAt("/k/", 0, VmSchemaDeclKyrn);
   const Spot cases[] = {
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
   CheckSpots(db, cases, ARRAYSIZE(cases));

   // Paths that only look as if they should be there.
   for (const char *p : {"/k/rawCfgState/param/", "/k/cfgState/param/", "/k/param/",
                         "/k/migrateState/lastStatus/op/", "/k/hotplug/cmd/",
                         "/k/tuvex/cmd/##/op/setDesktopWorkAreas/in/areas/",
                         "/k/ghIntegration/cmd/##/op/getGuestHandlers/out/handlers/#/mimeType/",
                         "/k/ghIntegration/cmd/##/op/setGuestHandler/in/mimetype/",
                         "/k/ghIntegration/cmd/##/op/getGuestFileInfo/out/icon/#/identifier/",
                         "/k/ghIntegration/cmd/##/op/getGuestHandlers/out/handlers/#/icons/#/size/",
                         "/k/dnd/hg/cmd/##/op/sendFiles/in/cancelEvent/"}) {
      EXPECT_FALSE(Vmdb_IsSchemaPath(db, p)) << p;
   }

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
   struct { const char *path, *value; VmdbError expect; } cases[] = {
      {"/k/execState/val/", "poweredOn", 0},
      {"/k/execState/val/", "fastSuspended", 0},
      {"/k/execState/val/", "PoweredOn", -11},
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
   for (auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(Ctx(), c.path, c.value), c.expect) << c.path << " = " << c.value;
   }
}

} // namespace
