// The package, policy, zone and host-policy trees: every function of the project source,
// run by the dump tool, declares exactly what an awk expansion of the description files
// gives; node and type counts read off the schema tables by hand; spot values of every
// table with their full choice lists; what the declared nodes accept; and the policy
// engine's host-policy run with its failure code and log line.
#include "schemaTestUtil.h"

#include <string.h>

#include "projSchema.h"

namespace {

using namespace schematest;

// One run of the comparison. The name goes unchanged into the dump tool's command line and into
// awk's run variable, so it has to be spelled as both sides know it.
struct Case {
   const char *functions;
   // Given to both sides as the access in force at the root. It is also the single access value
   // that the last check of the test expects on every line.
   int access;
};

// Needs no database fixture: both expansions come from child processes, and only their printed
// lines are compared.
class ProjTables : public ::testing::TestWithParam<Case> {};

// Runs both expansions at the root and compares them as text, first by number of nodes, then line
// by line, then by access value. One differing path, type, default or access makes the sorted
// lists differ.
TEST_P(ProjTables, DumpEqualsTheExpansionOfTheDescriptionFiles)
{
   const Case &c = GetParam();
   Expansion got = Dump(c.functions, c.access), want = Expand(c.functions, c.access);
   // Both exit codes are checked before any content, because the lines of a failed run would only
   // produce misleading differences. Shell reports -1 when the command could not be started or did
   // not exit normally. The closing line is printed because it carries the tool's own result.
   ASSERT_EQ(got.status, 0) << got.last;
   ASSERT_EQ(want.status, 0);
   // Dump has already taken the closing line off got.lines, so the node count in it is compared
   // with the number of awk lines. Depth 0 shows that each level opened during the run was closed
   // again.
   EXPECT_EQ(got.last, "result 0 depth 0 nodes " + std::to_string(want.lines.size()));
   // The two sides need not print nodes in the same order, so both lists are sorted. Duplicates
   // survive sorting, so a path printed twice by one side only still fails the comparison.
   std::sort(got.lines.begin(), got.lines.end());
   std::sort(want.lines.begin(), want.lines.end());
   EXPECT_EQ(got.lines, want.lines);
   // None of these functions sets an access value of its own.
   EXPECT_EQ(CountBy(got.lines, 3),
             (std::map<std::string, int>{{std::to_string(c.access), (int)got.lines.size()}}));
}

// The two policy state functions run with 1 and again with 7, which shows that the access follows
// the run and is not fixed in the tables. A new declaring function needs a row here to be compared
// with its description file.
INSTANTIATE_TEST_SUITE_P(
   Functions, ProjTables,
   ::testing::Values(Case{"ProjSchemaDeclPackageInfo", 1}, Case{"ProjSchemaDeclSignatures", 1},
                     Case{"ProjSchemaDeclScriptSettings", 1},
                     Case{"ProjSchemaDeclPackageSettings", 1},
                     Case{"ProjSchemaDeclPolicyServer", 1}, Case{"ProjSchemaDeclHeader", 1},
                     Case{"ProjSchemaDeclAuthentication", 1},
                     Case{"ProjSchemaDeclMasterIdentity", 1}, Case{"ProjSchemaDeclHotfixes", 1},
                     Case{"ProjSchemaDeclFilterRuleSet", 1}, Case{"ProjSchemaDeclZones", 1},
                     Case{"ProjSchemaDeclZoneDescription", 1},
                     Case{"ProjSchemaDeclHostPolicyState", 1},
                     Case{"ProjSchemaDeclHostPolicyState", 7},
                     Case{"ProjSchemaDeclPolicyState", 1}, Case{"ProjSchemaDeclPolicyState", 7},
                     Case{"ProjSchemaDeclManagedVMPolicy", 1},
                     Case{"ProjSchemaDeclInstances", 1},
                     Case{"ProjSchemaDeclManagedVMConfig", 1},
                     Case{"ProjSchemaDeclConvertInput", 7},
                     Case{"ProjSchemaHostPolicyRun", 1}));

// Counts read off the schema tables: each function's rows, every callee's rows at each
// of its anchors, a path that stands twice counted once. The conversion input adds the
// request/value pair: req, its element, new, the element's job (15) and its copy of
// the value (the value node and the 44 nodes of the template configuration).
TEST(ProjCounts, NodesAndTypesOfEachTable)
{
   // The sums keep the composition visible. The host policy state is 22 + 13 + 6 + 15 + 29 + 8 =
   // 93 nodes, and its types add up to the same: 22 + 18 + 31 + 16 + 6 = 93. When a shared table
   // gains a row, each sum that includes it has to change, once for each anchor.
   struct {
      const char *fn;
      int nodes;
      // Keyed by the first word of the type field, since CountBy cuts that field at the first
      // space. In each row the values have to add up to nodes.
      std::map<std::string, int> types;
   } cases[] = {
      {"ProjSchemaDeclPackageInfo", 19, {{"STR", 8}, {"INT", 6}, {"BOOL", 5}}},
      {"ProjSchemaDeclSignatures", 5, {{"node", 2}, {"STR", 3}}},
      {"ProjSchemaDeclScriptSettings", 10, {{"node", 2}, {"STR", 6}, {"INT", 2}}},
      {"ProjSchemaDeclPackageSettings", 32, {{"ENUM", 3}, {"BOOL", 7}, {"node", 8},
                                             {"STR", 14}}},
      {"ProjSchemaDeclPolicyServer", 6, {{"node", 1}, {"BOOL", 2}, {"STR", 2}, {"INT", 1}}},
      {"ProjSchemaDeclHeader", 6 + 7, {{"node", 2}, {"BOOL", 4}, {"STR", 4}, {"INT", 3}}},
      {"ProjSchemaDeclAuthentication", 15 + 10, {{"node", 8}, {"INT", 5}, {"BOOL", 6},
                                                 {"STR", 6}}},
      // 22 rows, response/time twice.
      {"ProjSchemaDeclMasterIdentity", 21, {{"STR", 11}, {"INT", 6}, {"node", 2},
                                            {"ENUM", 2}}},
      {"ProjSchemaDeclHotfixes", 6 + 21, {{"node", 5}, {"STR", 14}, {"INT", 6}, {"ENUM", 2}}},
      {"ProjSchemaDeclFilterRuleSet", 12, {{"node", 3}, {"STR", 4}, {"INT", 2}, {"BOOL", 2},
                                           {"ENUM", 1}}},
      {"ProjSchemaDeclZones", 5 + 2 * 12, {{"node", 9}, {"STR", 10}, {"INT", 4}, {"BOOL", 4},
                                           {"ENUM", 2}}},
      {"ProjSchemaDeclZoneDescription", 15, {{"node", 2}, {"STR", 8}, {"BOOL", 1}, {"INT", 3},
                                             {"ENUM", 1}}},
      {"ProjSchemaDeclHostPolicyState", 22 + 13 + 6 + 15 + 29 + 8,
       {{"node", 22}, {"BOOL", 18}, {"STR", 31}, {"INT", 16}, {"ENUM", 6}}},
      {"ProjSchemaDeclPolicyState", 410, {{"node", 115}, {"BOOL", 85}, {"STR", 138},
                                          {"INT", 52}, {"ENUM", 17}, {"ONEOF", 3}}},
      {"ProjSchemaDeclManagedVMPolicy", 6 + 410 + 93,
       {{"node", 141}, {"BOOL", 103}, {"STR", 169}, {"INT", 69}, {"ENUM", 24}, {"ONEOF", 3}}},
      {"ProjSchemaDeclInstances", 3 + 509, {{"node", 144}, {"BOOL", 103}, {"STR", 169},
                                            {"INT", 69}, {"ENUM", 24}, {"ONEOF", 3}}},
      {"ProjSchemaDeclManagedVMConfig", 25 + 19, {{"STR", 18}, {"node", 6}, {"BOOL", 13},
                                                  {"ENUM", 1}, {"INT", 6}}},
      {"ProjSchemaDeclConvertInput", 6 + 44 + 509 + 410 + 3 + 15 + 45,
       {{"XREF", 2}, {"node", 281}, {"STR", 347}, {"BOOL", 217}, {"ENUM", 43}, {"INT", 135},
        {"ONEOF", 7}}},
      {"ProjSchemaHostPolicyRun", 2 + 2 * 93, {{"node", 46}, {"BOOL", 36}, {"STR", 62},
                                               {"INT", 32}, {"ENUM", 12}}},
   };
   for (auto &c : cases) {
      // Access 1 serves for all rows, even for the conversion input, which the comparison above
      // runs with 7: neither of the two counts checked here looks at the access.
      Expansion e = Dump(c.fn, 1);
      ASSERT_EQ(e.status, 0) << c.fn;
      EXPECT_EQ(e.last, "result 0 depth 0 nodes " + std::to_string(c.nodes)) << c.fn;
      // The whole map is compared, so a type that appears in the dump but is not listed in the row
      // fails too, as does a listed type that is missing.
      EXPECT_EQ(CountBy(e.lines, 1), c.types) << c.fn;
   }
}

// ---- In process ----------------------------------------------------------------------

class ProjDeclared : public SchemaDb {};

// Declares the functions side by side in one database, reads chosen nodes back through the schema
// interface, and then checks one cross-reference target and a set of look-alike names.
TEST_F(ProjDeclared, SpotValuesOfEveryTable)
{
   // Each function gets an anchor of its own, so tables that share relative paths, such as the
   // header alone and the header within a policy state, do not meet. The anchors mix access 1 and
   // 7, and the spots below expect the value of their own anchor. A failed declaration ends the
   // test, because later lookups depend on it.
   ASSERT_EQ(DeclareAt("/pkg/", 1, ProjSchemaDeclPackageInfo), 0);
   ASSERT_EQ(DeclareAt("/sig/", 1, ProjSchemaDeclSignatures), 0);
   ASSERT_EQ(DeclareAt("/script/", 7, ProjSchemaDeclScriptSettings), 0);
   ASSERT_EQ(DeclareAt("/pkgSettings/", 1, ProjSchemaDeclPackageSettings), 0);
   ASSERT_EQ(DeclareAt("/server/", 1, ProjSchemaDeclPolicyServer), 0);
   ASSERT_EQ(DeclareAt("/header/", 7, ProjSchemaDeclHeader), 0);
   ASSERT_EQ(DeclareAt("/auth/", 1, ProjSchemaDeclAuthentication), 0);
   ASSERT_EQ(DeclareAt("/id/", 1, ProjSchemaDeclMasterIdentity), 0);
   ASSERT_EQ(DeclareAt("/hotfixes/", 7, ProjSchemaDeclHotfixes), 0);
   ASSERT_EQ(DeclareAt("/rules/", 1, ProjSchemaDeclFilterRuleSet), 0);
   ASSERT_EQ(DeclareAt("/zones/", 1, ProjSchemaDeclZones), 0);
   ASSERT_EQ(DeclareAt("/zoneDesc/", 1, ProjSchemaDeclZoneDescription), 0);
   ASSERT_EQ(DeclareAt("/host/", 1, ProjSchemaDeclHostPolicyState), 0);
   // A deeper anchor: DeclareAt first adds /mvm/, /mvm/policyState/ and /mvm/policyState/val/ as
   // plain nodes with access 7, then runs the function below the last of them.
   ASSERT_EQ(DeclareAt("/mvm/policyState/val/", 7, ProjSchemaDeclPolicyState), 0);
   ASSERT_EQ(DeclareAt("/mvmt/policy/", 1, ProjSchemaDeclManagedVMPolicy), 0);
   ASSERT_EQ(DeclareAt("/inst/", 1, ProjSchemaDeclInstances), 0);
   ASSERT_EQ(DeclareAt("/cfg/", 1, ProjSchemaDeclManagedVMConfig), 0);
   // Declaring succeeds here although this test has not declared /vm/, the collection that the
   // input's cross-reference points to.
   ASSERT_EQ(DeclareAt("/cmd/in/", 7, ProjSchemaDeclConvertInput), 0);

   // The order within a list counts: Get joins the choices in the order they are stored, and the
   // result is compared as one string.
   const char *logLevels = "mute,terse,normal,verbose";
   const char *crypto = "clear,partial,encrypted";
   // Rows that are not ENUM have an empty choice list, and that is checked as well, so a choice
   // list appearing on a BOOL or a ONEOF would fail. A # in a path stands for the element node of
   // a collection, not for a particular element.
   const Spot spots[] = {
      // One package.
      {"/pkg/pkgid/", "STR", "-", 1, ""},
      {"/pkg/createTime/", "INT", "0", 1, ""},
      {"/pkg/compress/", "BOOL", "1", 1, ""},
      {"/pkg/disabled/", "BOOL", "0", 1, ""},
      // Signatures and script settings.
      {"/sig/sig/#/filehash/", "STR", "-", 1, ""},
      {"/script/windows/timeout/", "INT", "10", 7, ""},
      {"/script/linux/timeout/", "INT", "10", 7, ""},
      {"/script/linux/prefix/", "STR", "-", 7, ""},
      // Package settings.
      {"/pkgSettings/pkgCrypto/", "ENUM", "partial", 1, crypto},
      {"/pkgSettings/runtimeCrypto/", "ENUM", "partial", 1, crypto},
      {"/pkgSettings/pkgValid/", "BOOL", "1", 1, ""},
      {"/pkgSettings/imgCustSettings/options/changeSID/", "BOOL", "1", 1, ""},
      {"/pkgSettings/imgCustSettings/miniSetupCmds/#/cmdLine/", "STR", "-", 1, ""},
      {"/pkgSettings/imgCustSettings/gosLoginData/gosPassword/", "STR", "-", 1, ""},
      {"/pkgSettings/deployedDiskFormat/", "ENUM", "sparseCompressed", 1,
       "sparse,flat,sparseCompressed"},
      {"/pkgSettings/customEULA/enabled/", "BOOL", "0", 1, ""},
      // Server, header, authentication.
      {"/server/policyServer/port/", "INT", "443", 1, ""},
      {"/server/policyServer/secure/", "BOOL", "1", 1, ""},
      {"/server/policyServer/useServer/", "BOOL", "0", 1, ""},
      {"/header/policyServer/certHash/", "STR", "-", 7, ""},
      {"/header/support/version/", "INT", "4", 7, ""},
      {"/header/support/pocketQuv/", "BOOL", "0", 7, ""},
      {"/auth/none/", "node", "-", 1, ""},
      {"/auth/password/passwordPolicy/requireUpperAZ/", "BOOL", "0", 1, ""},
      {"/auth/password/passwordPolicy/requireLoweraz/", "BOOL", "0", 1, ""},
      {"/auth/password/passwordPolicy/require09/", "BOOL", "0", 1, ""},
      {"/auth/password/lockout/enabled/", "BOOL", "1", 1, ""},
      {"/auth/password/lockout/threshold/", "INT", "5", 1, ""},
      {"/auth/password/lockout/duration/", "INT", "30", 1, ""},
      {"/auth/script/windows/path/", "STR", "-", 1, ""},
      // Master identity and hot fixes.
      {"/id/version/", "INT", "3", 1, ""},
      {"/id/request/type/", "ENUM", "password", 1, "password"},
      {"/id/response/type/", "ENUM", "denied", 1, "denied,approved"},
      {"/id/response/time/", "INT", "0", 1, ""},
      {"/id/response/sentTime/", "INT", "0", 1, ""},
      {"/hotfixes/hotfix/#/configPath/", "STR", "-", 7, ""},
      {"/hotfixes/hotfix/#/hotfixState/shadowLevel/", "INT", "0", 7, ""},
      {"/hotfixes/hotfix/#/hotfixState/response/newChallenge/", "STR", "-", 7, ""},
      // Rule sets, zones and zone descriptions.
      {"/rules/filterRuleSet/filterRule/#/key/", "INT", "-1", 1, ""},
      {"/rules/filterRuleSet/filterRule/#/direction/", "ENUM", "both", 1, "in,out,both"},
      {"/rules/filterRuleSet/filterRule/#/IPproto/", "INT", "65535", 1, ""},
      {"/rules/filterRuleSet/filterRule/#/IPaddrs/", "STR", "-", 1, ""},
      {"/rules/filterRuleSet/defaultAllow/", "BOOL", "1", 1, ""},
      {"/zones/defaultZone/filterRuleSet/defaultAllow/", "BOOL", "1", 1, ""},
      {"/zones/zone/#/descriptionName/", "STR", "-", 1, ""},
      {"/zones/zone/#/filterRuleSet/filterRule/#/allow/", "BOOL", "0", 1, ""},
      {"/zoneDesc/zoneDescription/#/minDnsServersToMatch/", "INT", "1", 1, ""},
      {"/zoneDesc/zoneDescription/#/domainNameExactMatch/", "BOOL", "0", 1, ""},
      {"/zoneDesc/zonePolicyOnError/", "ENUM", "current", 1, "current,default,custom"},
      {"/zoneDesc/customErrorZone/", "INT", "-1", 1, ""},
      // Host policy state.
      {"/host/header/policyServer/port/", "INT", "443", 1, ""},
      {"/host/policySet/policyServer/port/", "INT", "443", 1, ""},
      {"/host/policySet/updateFrequency/", "INT", "5", 1, ""},
      {"/host/policySet/hostQuarantine/enabled/", "BOOL", "0", 1, ""},
      {"/host/policySet/hostQuarantine/zoneDescription/#/winsServers/", "STR", "-", 1, ""},
      {"/host/policySet/hostQuarantine/zone/#/filterRuleSet/name/", "STR", "-", 1, ""},
      {"/host/policySet/lanx0/mediaType/", "ENUM", "default", 1,
       "default,wired,wireless,preferWired,preferWireless"},
      {"/host/policySet/allowVMs/", "BOOL", "1", 1, ""},
      {"/host/policySet/showApplianceControls/", "BOOL", "0", 1, ""},
      {"/host/metadata/hostQuarantine/logLevel/", "ENUM", "normal", 1, logLevels},
      {"/host/metadata/serverConnected/", "BOOL", "1", 1, ""},
      // VM policy state, at an anchor with 7 in force.
      {"/mvm/policyState/val/header/support/mvmtid/", "STR", "-", 7, ""},
      {"/mvm/policyState/val/pkgSettings/pkgCrypto/", "ENUM", "partial", 7, crypto},
      {"/mvm/policyState/val/metadata/needsRuntimeCryptoSetup/", "BOOL", "1", 7, ""},
      {"/mvm/policyState/val/metadata/currentAuthentication/auth/", "ONEOF", "-", 7, ""},
      {"/mvm/policyState/val/metadata/currentAuthentication/auth/tokenList/", "node", "-", 7,
       ""},
      {"/mvm/policyState/val/metadata/imgCustData/snapshotUID/", "INT", "-1", 7, ""},
      {"/mvm/policyState/val/metadata/imgCustData/dynamicValues/#/type/", "ENUM", "none", 7,
       "none,obfuscated"},
      {"/mvm/policyState/val/metadata/imgCustData/domainJoinData/DJCredential/password/",
       "STR", "-", 7, ""},
      {"/mvm/policyState/val/metadata/lumetSnapshotUID/", "INT", "-1", 7, ""},
      {"/mvm/policyState/val/metadata/guestQuarantine/logLevel/", "ENUM", "normal", 7,
       logLevels},
      {"/mvm/policyState/val/metadata/devices/#/lastAccess/", "BOOL", "1", 7, ""},
      {"/mvm/policyState/val/policySet/policyServer/secure/", "BOOL", "1", 7, ""},
      {"/mvm/policyState/val/policySet/policyCache/type/", "ENUM", "timed", 7,
       "immediate,timed,liveForever"},
      {"/mvm/policyState/val/policySet/policyCache/lifetime/", "INT", "43200", 7, ""},
      {"/mvm/policyState/val/policySet/policyCache/warningPeriod/", "INT", "1440", 7, ""},
      {"/mvm/policyState/val/policySet/authentication/auth/password/lockout/threshold/", "INT",
       "5", 7, ""},
      {"/mvm/policyState/val/policySet/authentication/authenticateOnHostSuspend/", "BOOL", "1",
       7, ""},
      {"/mvm/policyState/val/policySet/guestQuarantine/condition/", "ENUM", "none", 7,
       "none,version,script"},
      {"/mvm/policyState/val/policySet/guestQuarantine/zonePolicyOnError/", "ENUM", "current",
       7, "current,default,custom"},
      {"/mvm/policyState/val/policySet/guestQuarantine/script/linux/timeout/", "INT", "10", 7,
       ""},
      {"/mvm/policyState/val/policySet/guestQuarantine/restricted/zone/#/filterRuleSet/"
       "filterRule/#/IPproto/", "INT", "65535", 7, ""},
      {"/mvm/policyState/val/policySet/guestQuarantine/disconnectTimeWhenSwitching/", "INT",
       "15", 7, ""},
      {"/mvm/policyState/val/policySet/usbDevices/#/allow/", "BOOL", "1", 7, ""},
      {"/mvm/policyState/val/policySet/runtimePreferences/useKeyboardFilter/", "BOOL", "0", 7,
       ""},
      {"/mvm/policyState/val/policySet/runtimePreferences/useKeyboardFilter/action/", "ENUM",
       "user", 7, "user,log,abort"},
      {"/mvm/policyState/val/policySet/runtimePreferences/pocketQuvSessionOp/", "ENUM", "user",
       7, "user,commit,keep,discard"},
      {"/mvm/policyState/val/policySet/runtimePreferences/memory/autoScaleDown/", "ENUM",
       "default", 7, "FALSE,TRUE,default"},
      {"/mvm/policyState/val/policySet/runtimePreferences/powerOp/exitBehavior/", "ENUM",
       "user", 7, "user,suspend,powerOff"},
      {"/mvm/policyState/val/policySet/poweroffHook/linux/suffix/", "STR", "-", 7, ""},
      {"/mvm/policyState/val/policySet/hotFix/submission/", "ONEOF", "-", 7, ""},
      {"/mvm/policyState/val/policySet/hotFix/submission/email/subject/", "STR", "-", 7, ""},
      {"/mvm/policyState/val/policySet/signatureChecking/", "ENUM", "allResources", 7,
       "none,scripts,allResources"},
      {"/mvm/policyState/val/policySet/snapshots/allowTakeReimage/", "BOOL", "0", 7, ""},
      {"/mvm/policyState/val/tmpResourceSignatures/sig/#/bsPath/", "STR", "-", 7, ""},
      // Managed-VM policy, instances, template configuration, conversion input.
      {"/mvmt/policy/policyState/val/policySet/version/", "INT", "4", 1, ""},
      {"/mvmt/policy/serverPolicyState/authType/", "ENUM", "none", 1,
       "none,ad,password,script"},
      {"/mvmt/policy/serverPolicyState/sessionLifetime/", "INT", "-1", 1, ""},
      {"/mvmt/policy/hostPolicyState/metadata/session/", "STR", "-", 1, ""},
      {"/inst/instance/#/policy/hostPolicyState/policySet/version/", "INT", "4", 1, ""},
      {"/cfg/mvmtID/", "STR", "-", 1, ""},
      {"/cfg/clientVersion/lumet/", "STR", "-", 1, ""},
      {"/cfg/allowVMs/", "BOOL", "1", 1, ""},
      {"/cfg/needsPublish/", "BOOL", "1", 1, ""},
      {"/cfg/instanceCustomizationInteractivity/", "ENUM", "nonInteractive", 1,
       "progressBar,nonInteractive,interactive"},
      {"/cfg/pkg/#/mediaType/", "INT", "0", 1, ""},
      {"/cfg/pkgSettings/instanceCust/remoteJoinPassword/", "STR", "-", 1, ""},
      {"/cfg/policySet/", "node", "-", 1, ""},
      {"/cmd/in/vm/", "XREF", "-", 7, ""},
      {"/cmd/in/mvmtConfig/mvmtConfigState/val/pkg/#/compress/", "BOOL", "1", 7, ""},
      {"/cmd/in/mvmtConfig/mvmtConfigState/req/#/val/needsPublish/", "BOOL", "1", 7, ""},
      {"/cmd/in/mvmtConfig/mvmtConfigState/new/", "XREF", "-", 7, ""},
      {"/cmd/in/policy/policyState/val/metadata/revoked/", "BOOL", "0", 7, ""},
      {"/cmd/in/policy/packagingWorkArea/metadata/revoked/", "BOOL", "0", 7, ""},
      {"/cmd/in/policy/hostPolicyState/policySet/disableNATDHCP/", "BOOL", "0", 7, ""},
   };
   // An ASSERT inside CheckSpots only returns from that helper, so this wrapper is what stops the
   // test. A missing path ends the loop at its row, while wrong values are reported and the loop
   // goes on.
   ASSERT_NO_FATAL_FAILURE(CheckSpots(spots, ARRAYSIZE(spots)));
   // The absolute target of the conversion input's VM is stored relative to the node.
   VmdbSchemaNode n;
   // A Spot has no field for a cross-reference target, so this node is read directly.
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/cmd/in/vm/", &n), 0);
   // From /cmd/in/vm/ three steps up lead to the root: past vm, in and cmd. Then vm/# leads down
   // again, which gives the same place as /vm/#.
   EXPECT_STREQ(n.xrefTarget, "../../../vm/#");
   // The node was filled in as a copy that the caller has to clear. Its strings may be used only
   // before this call.
   VmdbDb_ClearSchemaNodeCopy(db, &n);

   // Names that look alike are each declared only where the tables put them.
   struct {
      // Most pairs differ only in upper and lower case, so they also show that schema paths are
      // matched by exact case. The password policy has requireUpperAZ and requireLoweraz, and the
      // two crossed spellings must be absent.
      const char *path;
      bool declared;
   } names[] = {
      {"/cfg/mvmtID/", true},
      {"/cfg/mvmtid/", false},
      {"/header/support/mvmtid/", true},
      {"/header/support/mvmtID/", false},
      {"/auth/password/passwordPolicy/requireLowerAZ/", false},
      {"/auth/password/passwordPolicy/requireUpperaz/", false},
      {"/mvm/policyState/val/policySet/authentication/auth/token/", false},
      {"/mvm/policyState/val/metadata/currentAuthentication/auth/token/", true},
      {"/host/policySet/hostQuarantine/guestQuarantine/", false},
   };
   for (auto &c : names) {
      EXPECT_EQ((bool)Vmdb_IsSchemaPath(db, c.path), c.declared) << c.path;
   }
}

// Sets values through a context and compares the return codes, which shows that the declared
// types, choices and targets are enforced when data is written, not merely stored in the schema.
TEST_F(ProjDeclared, DeclaredNodesAcceptTheirValues)
{
   ASSERT_EQ(DeclareAt("/p/", 7, ProjSchemaDeclPolicyState), 0);
   ASSERT_EQ(DeclareAt("/host/", 7, ProjSchemaDeclHostPolicyState), 0);
   ASSERT_EQ(DeclareAt("/cmd/in/", 7, ProjSchemaDeclConvertInput), 0);
   // The collection and the element node that the cross-reference rows at the end of the table
   // refer to. With them in place /vm/#1 is accepted as an element, while /vm/ itself is refused
   // because it is the collection.
   Node("/vm/", 1);
   Node("/vm/#/", 1);
   // The same kind of ONEOF at two places with different members: the authentication in use
   // accepts token, the one set by policy does not.
   const char *cur = "/p/metadata/currentAuthentication/auth/";
   const char *req = "/p/policySet/authentication/auth/";
   std::string cur_(cur), req_(req);
   struct {
      std::string path;
      const char *value;
      // Either 0 for an accepted value or -11 for a refused one.
      VmdbError expect;
   } cases[] = {
      {cur_, "none", 0},
      {cur_, "ad", 0},
      {cur_, "password", 0},
      {cur_, "script", 0},
      {cur_, "token", 0},
      {cur_, "tokenList", 0},
      {cur_, "recovery", -11},            // a sibling, not a child
      {cur_, "Password", -11},
      {req_, "script", 0},
      {req_, "token", -11},               // only the method in use knows it
      {"/p/policySet/hotFix/submission/", "email", 0},
      {"/p/policySet/hotFix/submission/", "email/addr", -11},
      {"/host/policySet/hostQuarantine/zonePolicyOnError/", "custom", 0},
      {"/host/policySet/hostQuarantine/zonePolicyOnError/", "Custom", 0},   // a choice in any case, stored as declared
      {"/host/policySet/hostQuarantine/zonePolicyOnError/", "none", -11},
      {"/host/metadata/hostQuarantine/logLevel/", "verbose", 0},
      {"/host/metadata/hostQuarantine/logLevel/", "", -11},
      {"/p/policySet/runtimePreferences/memory/autoScaleDown/", "TRUE", 0},
      {"/p/policySet/runtimePreferences/memory/autoScaleDown/", "true", 0},
      {"/p/policySet/policyCache/lifetime/", "-1", 0},
      {"/p/policySet/policyCache/lifetime/", "forever", -11},
      {"/p/pkgSettings/imgCustSettings/miniSetupCmds/#3/cmdLine/", "cmd /c exit", 0},
      {"/cmd/in/vm/", "/vm/#1", 0},
      {"/cmd/in/vm/", "/vm/", -11},
      {"/cmd/in/vm/", "/cmd/in/", -11},
   };
   // All rows share one context and run in order, so a path that occurs in several rows already
   // holds the last accepted value when the next row sets it.
   for (auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(Ctx(), c.path.c_str(), c.value), c.expect)
         << c.path << " = " << c.value;
   }
}

// Tables anchored at several places must give separate nodes. Writing below one anchor must not
// show up below another.
TEST_F(ProjDeclared, RepeatedSubtreesAreIndependent)
{
   ASSERT_EQ(DeclareAt("/p/", 7, ProjSchemaDeclPolicyState), 0);
   struct {
      // Each path in set takes the value 0, which differs from the defaults of these nodes: 443
      // for a port, 1 for defaultAllow and 10 for a timeout. No path in other is set by an earlier
      // row, which would leave a 0 there and fail the check.
      const char *set, *other;
   } pairs[] = {
      // The two server settings, the two rule sets of one zone list, the two zone lists.
      {"/p/header/policyServer/port/", "/p/policySet/policyServer/port/"},
      {"/p/policySet/guestQuarantine/normal/defaultZone/filterRuleSet/defaultAllow/",
       "/p/policySet/guestQuarantine/normal/zone/#1/filterRuleSet/defaultAllow/"},
      {"/p/policySet/guestQuarantine/normal/defaultZone/filterRuleSet/defaultAllow/",
       "/p/policySet/guestQuarantine/restricted/defaultZone/filterRuleSet/defaultAllow/"},
      {"/p/policySet/guestinfoScript/linux/timeout/", "/p/policySet/guestinfoScript/windows/timeout/"},
      {"/p/policySet/guestinfoScript/linux/timeout/", "/p/policySet/poweronHook/linux/timeout/"},
      {"/p/resourceSignatures/sig/#1/fsPath/", "/p/tmpResourceSignatures/sig/#1/fsPath/"},
   };
   for (auto &c : pairs) {
      ASSERT_EQ(Vmdb_Set(Ctx(), c.set, "0"), 0) << c.set;
      // Starts empty, and the return code of the read is not looked at. A default such as 443
      // passes, and so does a buffer left empty, as fsPath has no default. Only a 0 carried over
      // from the other path fails.
      char buf[32] = "";
      Vmdb_Get(Ctx(), c.other, buf, sizeof buf);
      EXPECT_STRNE(buf, "0") << c.other;
   }
}

// ---- The policy engine's run ---------------------------------------------------------

TEST_F(ProjDeclared, HostPolicyRunDeclaresTwoStatesWithAccessOne)
{
   // A value the run does not produce, so the check for 0 below also proves that the result was
   // written.
   VmdbError result = 99;
   EXPECT_EQ(ProjSchema_DeclareHostPolicies(db, &result), 0);
   EXPECT_EQ(result, 0);
   // CountBelow leaves out the path itself, so this is the 93 nodes of one host policy state. With
   // the two root nodes the whole run makes 2 + 2 * 93 = 188, the number expected from the dump
   // tool above.
   EXPECT_EQ(CountBelow("/hostPolicies/"), 93);
   EXPECT_EQ(CountBelow("/hostPoliciesUpdate/"), 93);
   // Covers both root nodes as well as nodes deep inside, so an access lost on the way down
   // through nested tables would be noticed.
   for (const char *p : {"/hostPolicies/", "/hostPoliciesUpdate/",
                         "/hostPolicies/policySet/allowVMs/",
                         "/hostPoliciesUpdate/policySet/hostQuarantine/zone/#/filterRuleSet/"
                         "defaultAllow/",
                         "/hostPoliciesUpdate/metadata/serverConnected/"}) {
      EXPECT_EQ(Get(p).access, 1) << p;
   }
   // Changing the value in one state must leave the other at its default of 1.
   ASSERT_EQ(Vmdb_Set(Ctx(), "/hostPolicies/policySet/allowVMs/", "0"), 0);
   char buf[8] = "";
   Vmdb_Get(Ctx(), "/hostPoliciesUpdate/policySet/allowVMs/", buf, sizeof buf);
   EXPECT_STRNE(buf, "0");
   // The counterpart of the failure test below: a successful run must not write the failure line.
   EXPECT_EQ(LogText().find("unable to declare"), std::string::npos) << LogText();
}

// Puts a conflicting node in the way of the run, once inside the first state and once at the root
// of the second, and checks the returned code, the log and how much had been declared by then.
TEST_F(ProjDeclared, HostPolicyRunFailsWithItsCodeAndLogLine)
{
   struct {
      // The run declares a plain node at this path, so finding a STR there is a schema mismatch.
      const char *conflict;   // declared beforehand as STR
      VmdbError result;
      // A firstCount of -1 means the first state is incomplete and is checked by sample paths
      // instead. An updateCount of -1 means the second root was never reached. An updateCount of 0
      // means that root exists, here because the test declared it, with nothing below it.
      int firstCount, updateCount;
   } cases[] = {
      // Inside the first state: the failing step leaves a level open, so -1.
      {"/hostPolicies/policySet/", -1, -1, -1},
      // At the root level the failure keeps its own code; the first state is complete.
      {"/hostPoliciesUpdate/", -13, 93, 0},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.conflict);
      VmdbDb *fresh = nullptr;
      ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
      // Node and CountBelow work on the fixture's db member, so the new database takes its place
      // and the fixture's own waits in fresh. Each case needs an empty database, since the nodes
      // declared by one would disturb the next. Ctx() is not used in this test: it would keep a
      // context on whichever database was current when first asked.
      std::swap(db, fresh);
      // Without this, log lines from the previous case could satisfy the searches below.
      LogText().clear();
      std::string parent(c.conflict);
      // Cuts the path after its second-last slash. The search starts at size - 2 to step over the
      // closing slash: /hostPolicies/policySet/ becomes /hostPolicies/, and /hostPoliciesUpdate/
      // becomes /.
      parent.erase(parent.rfind('/', parent.size() - 2) + 1);
      // The parent is declared as a plain node with access 1, just as the run declares it, so it
      // causes no conflict of its own. The root needs no declaring.
      if (parent != "/") {
         Node(parent.c_str(), 1);
      }
      // The access matches that of the run, so it is the type that makes the mismatch.
      Node(c.conflict, 1, VMDB_TYPE_STR);

      VmdbError result = 0;
      // The return value only tells failure (1) from success (0). The error code comes back
      // through result.
      EXPECT_EQ(ProjSchema_DeclareHostPolicies(db, &result), 1);
      EXPECT_EQ(result, c.result);
      std::string line = "Policy_CreateStateAndLoadHostPolicies: unable to declare NQ schema: " +
                         std::to_string(c.result) + ".\n";
      EXPECT_NE(LogText().find(line), std::string::npos) << LogText();
      // Expected in both cases, even where the final result is -1: the mismatch is logged with its
      // own code when it happens, and the level left open changes only the code that the run
      // reports at its end.
      EXPECT_NE(LogText().find("Schema declaration error: -13, Schema mismatch"),
                std::string::npos) << LogText();
      if (c.firstCount >= 0) {
         EXPECT_EQ(CountBelow("/hostPolicies/"), c.firstCount);
      } else {
         // Only what came before the conflict: the header.
         EXPECT_TRUE(Vmdb_IsSchemaPath(db, "/hostPolicies/header/support/pocketQuv/"));
         // metadata comes after policySet in the table, so its absence shows that nothing more was
         // declared once the conflict was met.
         EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/hostPolicies/metadata/"));
      }
      // Both -1 and 0 mean no nodes below the second root. The next check tells them apart by
      // whether the root itself exists.
      EXPECT_EQ(CountBelow("/hostPoliciesUpdate/"), c.updateCount < 0 ? 0 : c.updateCount);
      EXPECT_EQ(c.updateCount < 0, !Vmdb_IsSchemaPath(db, "/hostPoliciesUpdate/"));
      // The fixture's database has to be back in db before the other is released, because TearDown
      // releases whatever db points to.
      std::swap(db, fresh);
      Vmdb_ReleaseDb(fresh);
   }
}

// An error from an earlier step must pass through a declaring function untouched, so that a
// sequence of calls can be checked once at its end.
TEST_F(ProjDeclared, EnteredWithANegativeResultDeclaresNothing)
{
   // Taken before the loop and compared after it, so one check covers all four functions.
   int before = CountBelow("/");
   VmdbSchemaDeclFn fns[] = {ProjSchemaDeclHeader, ProjSchemaDeclPolicyState,
                             ProjSchemaDeclConvertInput, ProjSchemaDeclInstances};
   for (VmdbSchemaDeclFn fn : fns) {
      VmdbSchemaDeclState s;
      VmdbSchema_BeginRun(&s, db, "/", 1);
      // Set by hand after VmdbSchema_BeginRun, which prepares the state. DeclareAt would not do
      // here, since it starts its own run and gives no chance to enter the function with an error.
      s.result = -13;
      fn(&s);
      // The first error is kept as it is. Depth and path are also as they were at the start, so
      // the function neither left a level open nor closed one that it had not opened.
      EXPECT_EQ(s.result, -13);
      EXPECT_EQ(s.depth, 0);
      EXPECT_STREQ(s.path, "/");
   }
   EXPECT_EQ(CountBelow("/"), before);
}

} // namespace
