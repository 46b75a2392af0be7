// The policy state on the declared VM tree: every property of the table set and read back
// by its type (the "../" rows landing beside the policy subtree), the rules of the pair
// lists, the state's creation with and without a management-server session, and the
// texts and readings built on properties.
#include <time.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "logCapture.h"
#include "policyTestUtil.h"
#include "productState.h"
#include "quvsclib.h"

namespace {

using namespace policytest;

// Where a row lives: the VM's policy subtree (with the one-of authentication choice its
// path needs) or the host's.
struct Placement {
   const char *root;
   const char *auth;   // value of policySet/authentication/auth and of the current one
};

// The rows under the authentication one-of need its matching choice; the host-quarantine
// rows exist only in the host tree.
Placement
PlaceOf(int index)
{
   const PolicyProperty *row = PolicyGetPropertyRow(index);
   std::string p = row->path;
   if (p.find("auth/script/") != std::string::npos) {
      return {kVmRoot, "script"};
   }
   if (p.find("auth/password/") != std::string::npos) {
      return {kVmRoot, "password"};
   }
   if (p.find("hostQuarantine") != std::string::npos) {
      return {kHostRoot, nullptr};
   }
   return {kVmRoot, nullptr};
}

// A value of the row's type that its schema node takes (choices where the node is one).
std::string
SampleText(int index)
{
   switch (index) {
   case POLICY_PROP_PKG_CRYPTO: return "encrypted";
   case POLICY_PROP_PKG_RUNTIME_CRYPTO: return "clear";
   case POLICY_PROP_MD_CURRENT_AUTH:
   case POLICY_PROP_PS_AUTH: return "ad";
   case POLICY_PROP_PS_SIGNATURE_CHECKING: return "scripts";
   case POLICY_PROP_MD_HQ_LOG_LEVEL:
   case POLICY_PROP_MD_GQ_LOG_LEVEL: return "verbose";
   case POLICY_PROP_PKG_DEPLOYED_DISK_FORMAT: return "flat";
   case POLICY_PROP_PS_POCKET_SESSION_OP: return "discard";
   }
   return "text of " + std::to_string(index);
}

// The absolute path a row resolves to from its root.
std::string
AbsPathOf(VmdbCtx *ctx, const char *root, int index)
{
   char abs[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(root, PolicyGetPropertyRow(index)->path, abs) != 0) {
      return "<bad>";
   }
   return abs;
}

TEST(PolicyProperties, EveryRowSetAndReadBackByItsType)
{
   PolicyDb db;
   StateGuard vm(db.State(kVmRoot)), host(db.State(kHostRoot));
   int rows = 0;
   for (int i = 0; i < POLICY_PROP_END; i++) {
      const PolicyProperty *row = PolicyGetPropertyRow(i);
      if (row->type == 0) {
         continue;
      }
      rows++;
      EXPECT_EQ(i, row->index);
      SCOPED_TRACE("property " + std::to_string(i) + " " + row->path);
      Placement pl = PlaceOf(i);
      PolicyState *s = pl.root == kHostRoot ? host.s : vm.s;
      if (pl.auth != nullptr) {
         const char *cur = strstr(row->path, "metadata/") == row->path ? "metadata/currentAuthentication/auth" : "policySet/authentication/auth";
         ASSERT_EQ(0, PolicySetString(s, pl.auth, cur));
      }
      const bool declared = true;
      const PolicyError want = 0;
      switch (row->type) {
      case POLICY_PROP_TYPE_STRING: {
         std::string v = SampleText(i);
         EXPECT_EQ(want, Policy_SetProperties(s, i, v.c_str(), POLICY_PROP_END));
         Text got;
         EXPECT_EQ(0, Policy_GetProperties(s, i, &got, POLICY_PROP_END));
         EXPECT_EQ(declared ? v : "<null>", got.str());
         if (declared) {
            EXPECT_EQ(v, db.Get(AbsPathOf(db.ctx, pl.root, i)));
         }
         break;
      }
      case POLICY_PROP_TYPE_INT32: {
         int32 v = -1000 - i, got = 7;
         EXPECT_EQ(want, Policy_SetProperties(s, i, v, POLICY_PROP_END));
         EXPECT_EQ(0, Policy_GetProperties(s, i, &got, POLICY_PROP_END));
         EXPECT_EQ(declared ? v : 0, got);
         if (declared) {
            EXPECT_EQ(std::to_string(v), db.Get(AbsPathOf(db.ctx, pl.root, i)));
         }
         break;
      }
      case POLICY_PROP_TYPE_INT64: {
         int64 v = 5000000000LL + i, got = 7;
         EXPECT_EQ(want, Policy_SetProperties(s, i, v, POLICY_PROP_END));
         EXPECT_EQ(0, Policy_GetProperties(s, i, &got, POLICY_PROP_END));
         EXPECT_EQ(v, got);
         break;
      }
      case POLICY_PROP_TYPE_BOOL: {
         // Each boolean is read back as set after its schema default is overturned.
         for (Bool v : {TRUE, FALSE, TRUE}) {
            Bool got = 7;
            EXPECT_EQ(want, Policy_SetProperties(s, i, v, POLICY_PROP_END));
            EXPECT_EQ(0, Policy_GetProperties(s, i, &got, POLICY_PROP_END));
            EXPECT_EQ(v, got);
         }
         EXPECT_EQ("1", db.Get(AbsPathOf(db.ctx, pl.root, i)));
         break;
      }
      default:
         ADD_FAILURE() << "type " << row->type;
      }
   }
   EXPECT_EQ(130, rows);
}

// The "../" rows land in the VM's policy-effect, configuration and guest subtrees.
TEST(PolicyProperties, RowsOutsideThePolicySubtree)
{
   PolicyDb db;
   const struct {
      int index;
      const char *abs;
   } cases[] = {
      {POLICY_PROP_EFFECT_GQ_BLOCKING, "/vm/#1/mvm/policyEffect/guestQuarantine/blockingTraffic/"},
      {POLICY_PROP_EFFECT_GQ_ZONE, "/vm/#1/mvm/policyEffect/guestQuarantine/currentZone/"},
      {POLICY_PROP_EFFECT_FAILED_PASSWORD_AUTH, "/vm/#1/mvm/policyEffect/failedPasswordAuth/"},
      {POLICY_PROP_EFFECT_LEGACY_PASSWORD, "/vm/#1/mvm/policyEffect/legacyPassword/"},
      {POLICY_PROP_CFG_MANAGED_UPDATE_CUSTOM, "/vm/#1/kyrn/cfgState/val/managedUpdate/custom/value/"},
      {POLICY_PROP_GUEST_IP, "/vm/#1/guest/guestInfo/config/ip/"},
      {POLICY_PROP_GUEST_DNS_NAME, "/vm/#1/guest/guestInfo/config/dnsName/"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.abs, AbsPathOf(db.ctx, kVmRoot, c.index)) << c.index;
   }
}

TEST(PolicyProperties, PairListRules)
{
   PolicyDb db;
   StateGuard s(db.State());
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_HDR_MVMTID, "master-1",
                                     POLICY_PROP_PS_UPDATE_FREQUENCY, 42, POLICY_PROP_END));

   // A missing second destination: the first is stored, the walk stops with 15.
   Text first;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             Policy_GetProperties(s, POLICY_PROP_HDR_MVMTID, &first,
                                  POLICY_PROP_PS_UPDATE_FREQUENCY, (int32 *)nullptr,
                                  POLICY_PROP_END));
   EXPECT_EQ("master-1", first.str());

   // The first set fails (a choice the schema does not know): nothing later is set.
   EXPECT_EQ(POLICY_ERROR_VMDB,
             Policy_SetProperties(s, POLICY_PROP_MD_GQ_LOG_LEVEL, "loud",
                                  POLICY_PROP_MD_PACKAGEID, "pkg", POLICY_PROP_END));
   EXPECT_EQ("<unset>", db.Get(std::string(kVmRoot) + "metadata/packageid"));

   // A list that starts with the end marker does nothing.
   EXPECT_EQ(0, Policy_GetProperties(s, POLICY_PROP_END));
   EXPECT_EQ(0, Policy_SetProperties(s, POLICY_PROP_END));

   // Unset values: none for a string, FALSE for a boolean.
   Text pkg;
   Bool revoked = 9;
   EXPECT_EQ(0, Policy_GetProperties(s, POLICY_PROP_MD_PACKAGEID, &pkg, POLICY_PROP_MD_REVOKED,
                                     &revoked, POLICY_PROP_END));
   EXPECT_EQ("<null>", pkg.str());
   EXPECT_EQ(FALSE, revoked);
   EXPECT_EQ(0, Policy_DestroyState(nullptr));
}

// An index the table does not assign, or a snapshot type there is none of, is a caller's
// fault that stops the process.
TEST(PolicyProperties, BrokenInvariantsStopTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   PolicyDb db;
   StateGuard s(db.State());
   int32 v = 0;
   EXPECT_DEATH({ dup2(2, 1); Policy_GetProperties(s, 3, &v, POLICY_PROP_END); }, "NOT_REACHED");
   EXPECT_DEATH({ dup2(2, 1); Policy_SetProperties(s, 149, 1, POLICY_PROP_END); }, "NOT_REACHED");
   EXPECT_DEATH({ dup2(2, 1); Policy_RecordSnapshotUID(s, 3, 1); }, "NOT_REACHED");
}

TEST(PolicyProperties, BinaryAccessors)
{
   PolicyDb db;
   StateGuard s(db.State());
   const uint8 bytes[] = {0, 1, 2, 0xff, 0x80, 'x'};
   // The cursor's colour data is a binary node of the VM tree, reached from the root.
   const char *path = "../../../mks/cursor/colorData";
   ASSERT_EQ(0, PolicySetBinary(s, bytes, sizeof bytes, path));
   uint32 len = 0;
   uint8 *got = PolicyGetBinary(s, &len, path);
   ASSERT_NE(nullptr, got);
   EXPECT_EQ(sizeof bytes, len);
   EXPECT_EQ(0, memcmp(bytes, got, len));
   free(got);
   len = 5;
   EXPECT_EQ(nullptr, PolicyGetBinary(s, &len, "../../../mks/cursor/maskData"));
   EXPECT_EQ(0u, len);
}

// The server-use byte and the stored session, each case in a child of its own: the
// management-server libraries, once loaded, stay loaded.
TEST(PolicyState, CreateWithServerSessions)
{
   auto mapped = [] {
      std::ifstream maps("/proc/self/maps");
      std::string line;
      while (std::getline(maps, line)) {
         if (line.find("libxmlrpc") != std::string::npos) {
            return true;
         }
      }
      return false;
   };
   auto inChild = [](const std::function<int()> &body) {
      fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
         _exit(body());
      }
      int st = 0;
      waitpid(pid, &st, 0);
      return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
   };

   // An empty session with the server in use: no libraries, no session.
   EXPECT_EQ(0, inChild([&] {
      PolicyDb db;
      std::string r = kVmRoot;
      Vmdb_Set(db.ctx, (r + "header/policyServer/useServer").c_str(), "1");
      Vmdb_Set(db.ctx, (r + "metadata/session").c_str(), "");
      PolicyState *s = nullptr;
      if (Policy_CreateState(db.ctx, kVmRoot, nullptr, &s) != 0) return 1;
      int rc = !s->useServer ? 2 : s->session != nullptr ? 3 : mapped() ? 4 : 0;
      Policy_DestroyState(s);
      return rc;
   }));

   // A session that does not import: the libraries are loaded, property 32 is emptied.
   EXPECT_EQ(0, inChild([&] {
      LogCapture log;
      PolicyDb db;
      std::string r = kVmRoot;
      Vmdb_Set(db.ctx, (r + "header/policyServer/useServer").c_str(), "1");
      Vmdb_Set(db.ctx, (r + "metadata/session").c_str(), "not a session");
      PolicyState *s = nullptr;
      if (Policy_CreateState(db.ctx, kVmRoot, nullptr, &s) != 0) return 1;
      int rc = s->session != nullptr ? 2 : !mapped() ? 3
               : db.Get(r + "metadata/session") != "<unset>" ? 4
               : !log.Has("Policy_CreateState: session in unexpected format.") ? 5 : 0;
      Policy_DestroyState(s);
      return rc;
   }));

   // A stored session imports and travels with a clone; without the server it is ignored.
   EXPECT_EQ(0, inChild([&] {
      QuvSCSession *made = nullptr;
      if (!QuvSC_Init(nullptr)) return 5;
      if (SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1", 8443,
                        FALSE, &made) != 0) return 1;
      char *text = QuvSC_SessionExport(made);
      QuvSC_SessionFree(made);
      PolicyDb db;
      std::string r = kVmRoot;
      Vmdb_Set(db.ctx, (r + "metadata/session").c_str(), text);
      PolicyState *s = nullptr, *c = nullptr;
      int rc = 0;
      if (Policy_CreateState(db.ctx, kVmRoot, nullptr, &s) != 0 || s->session != nullptr) {
         rc = 2;
      }
      Policy_DestroyState(s);
      Vmdb_Set(db.ctx, (r + "header/policyServer/useServer").c_str(), "1");
      if (rc == 0 && (Policy_CreateState(db.ctx, kVmRoot, nullptr, &s) != 0 ||
                      s->session == nullptr)) {
         rc = 3;
      }
      if (rc == 0 && (PolicyCloneState(s, &c) != 0 || c->session == nullptr ||
                      c->session == s->session || !c->useServer || c->ownedDb != nullptr ||
                      strcmp(QuvSC_GetURL(c->session), QuvSC_GetURL(s->session)) != 0)) {
         rc = 4;
      }
      Policy_DestroyState(c);
      Policy_DestroyState(s);
      free(text);
      return rc;
   }));
}

TEST(PolicyState, CreateFailures)
{
   PolicyDb db;
   LogCapture log;
   PolicyState *s = (PolicyState *)0x1;
   EXPECT_EQ(POLICY_ERROR_VMDB, Policy_CreateState(db.ctx, "/no/such/root/", nullptr, &s));
   EXPECT_EQ(nullptr, s);
   EXPECT_TRUE(log.Has("Policy_CreateState: error setting initial VMDB path:"));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyCloneState(nullptr, &s));
}

TEST(PolicyTexts, MinutesSecondsAndNames)
{
   const struct {
      int64 seconds;
      int64 ceil;
   } ceilCases[] = {{1, 1}, {60, 1}, {61, 2}, {0, 0}, {-61, -1}, {90, 2}};
   for (const auto &c : ceilCases) {
      EXPECT_EQ(c.ceil, PolicyCeilMinutes(c.seconds)) << c.seconds;
   }
   const struct {
      int32 minutes;
      const char *text;
   } minuteCases[] = {
      {59, "59 minute(s)"}, {60, "1 hour(s)"}, {1439, "23 hour(s)"}, {1440, "1 day(s)"},
      {4000, "2 day(s)"},   {0, nullptr},      {-5, nullptr},
   };
   for (const auto &c : minuteCases) {
      char *t = PolicyFormatMinutes(c.minutes);
      EXPECT_STREQ(c.text, t) << c.minutes;
      free(t);
   }
   const struct {
      int64 seconds;
      const char *text;
   } secondCases[] = {{1, "1 second(s)"}, {59, "59 second(s)"}, {61, "2 minute(s)"},
                      {3600, "1 hour(s)"}, {0, nullptr}};
   for (const auto &c : secondCases) {
      char *t = PolicyFormatSeconds(c.seconds);
      EXPECT_STREQ(c.text, t) << c.seconds;
      free(t);
   }

   EXPECT_STREQ("crypto", Policy_SnapshotTypeToString(POLICY_SNAPSHOT_CRYPTO));
   EXPECT_EQ(nullptr, Policy_SnapshotTypeToString(3));
   EXPECT_EQ(POLICY_SNAPSHOT_REIMAGE, Policy_GetSnapshotTypeFromString("REImage"));
   EXPECT_EQ(POLICY_SNAPSHOT_LUMET, Policy_GetSnapshotTypeFromString(nullptr));
   EXPECT_EQ(POLICY_SNAPSHOT_LUMET, Policy_GetSnapshotTypeFromString("other"));
   EXPECT_EQ(POLICY_CRYPTO_ENCRYPTED, Policy_CryptoLevelFromString("Encrypted"));
   EXPECT_EQ(-1, Policy_CryptoLevelFromString(nullptr));
   EXPECT_EQ(-1, Policy_CryptoLevelFromString("clear-ish"));
   EXPECT_STREQ("partial", Policy_CryptoLevelToString(POLICY_CRYPTO_PARTIAL));
   EXPECT_EQ(nullptr, Policy_CryptoLevelToString(-1));

   ProductState_Set(32, "Desk", "1.0", 0, 0);
   char *mvm = PolicyGetMVMName(), *admin = PolicyGetAdminName();
   EXPECT_STREQ("offline desktop", mvm);
   EXPECT_STREQ("Rusq", admin);
   free(mvm);
   free(admin);
   ProductState_Reset();
   mvm = PolicyGetMVMName();
   EXPECT_STREQ("Quv", mvm);
   free(mvm);

   // time() reads the coarse clock, which can still show the last second a few
   // milliseconds after the precise clock turned over; compare on the precise one.
   auto preciseSeconds = [] {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      return (int64)ts.tv_sec;
   };
   int64 before = preciseSeconds();
   int64 now = Policy_ComputeCurrentTime();
   EXPECT_LE(before, now);
   EXPECT_LE(now, preciseSeconds());
}

TEST(PolicyReadings, CryptoLevels)
{
   PolicyDb db;
   StateGuard s(db.State());
   const struct {
      const char *needsSetup, *pkg, *runtime;
      PolicyError err;
      int runtimeLevel, storedLevel;
   } cases[] = {
      {"1", "clear", "encrypted", 0, POLICY_CRYPTO_ENCRYPTED, POLICY_CRYPTO_CLEAR},
      {"0", "clear", "encrypted", 0, POLICY_CRYPTO_ENCRYPTED, POLICY_CRYPTO_ENCRYPTED},
      {"0", "partial", "clear", 0, POLICY_CRYPTO_CLEAR, POLICY_CRYPTO_CLEAR},
   };
   std::string r = kVmRoot;
   for (const auto &c : cases) {
      Vmdb_Set(db.ctx, (r + "metadata/needsRuntimeCryptoSetup").c_str(), c.needsSetup);
      Vmdb_Set(db.ctx, (r + "pkgSettings/pkgCrypto").c_str(), c.pkg);
      Vmdb_Set(db.ctx, (r + "pkgSettings/runtimeCrypto").c_str(), c.runtime);
      int run = -5, stored = -5;
      EXPECT_EQ(c.err, PolicyGetCurrentCryptoLevels(s, &run, &stored));
      EXPECT_EQ(c.runtimeLevel, run);
      EXPECT_EQ(c.storedLevel, stored);
   }
   EXPECT_EQ(0, PolicyGetCurrentCryptoLevels(s, nullptr, nullptr));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyGetCurrentCryptoLevels(nullptr, nullptr, nullptr));

   // A state without crypto levels (the host's) has no level at all, never "clear", and
   // writes no policy file.
   StateGuard host(db.State(kHostRoot));
   int run = -5;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyGetCurrentCryptoLevels(host, &run, nullptr));
   EXPECT_EQ(-5, run);
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Policy_WritePolicyFile(host, "/nonexistent.vmpl", nullptr));
}

TEST(PolicyReadings, GuestInfoFindsTheAdapterOfTheReportedAddress)
{
   PolicyDb db;
   StateGuard s(db.State());
   const char *g = "/vm/#1/guest/guestInfo/config/";
   auto set = [&](const std::string &rel, const char *v) {
      ASSERT_EQ(0, Vmdb_Set(db.ctx, (g + rel).c_str(), v));
   };
   set("ip", "10.0.0.7");
   set("dnsName", "guest.example");
   set("nicInfo/#1/macAddress", "00:50:56:00:00:01");
   set("nicInfo/#1/ipList/#1/ipAddress", "10.0.0.5");
   set("nicInfo/#2/macAddress", "00:50:56:00:00:02");
   set("nicInfo/#2/ipList/#1/ipAddress", "fe80::1");
   set("nicInfo/#2/ipList/#2/ipAddress", "10.0.0.7");
   PolicyGuestInfo *info = nullptr;
   ASSERT_EQ(0, PolicyGetGuestInfo(s, &info));
   EXPECT_STREQ("10.0.0.7", info->ipAddress);
   EXPECT_STREQ("guest.example", info->dnsName);
   EXPECT_STREQ("00:50:56:00:00:02", info->macAddress);
   Policy_FreeGuestInfo(info);

   // No adapter carries the address: the record comes without a MAC address.
   set("ip", "192.168.1.1");
   ASSERT_EQ(0, PolicyGetGuestInfo(s, &info));
   EXPECT_EQ(nullptr, info->macAddress);
   Policy_FreeGuestInfo(info);

   // No reported address never matches an address entry that has none either.
   set("nicInfo/#3/macAddress", "00:50:56:00:00:03");
   set("nicInfo/#3/ipList/#1/ipAddressFamily", "2");
   ASSERT_EQ(0, Vmdb_Unset(db.ctx, (std::string(g) + "ip").c_str()));
   ASSERT_EQ(0, PolicyGetGuestInfo(s, &info));
   EXPECT_EQ(nullptr, info->ipAddress);
   EXPECT_EQ(nullptr, info->macAddress);
   Policy_FreeGuestInfo(info);
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyGetGuestInfo(s, nullptr));
}

TEST(PolicyReadings, SmallReadings)
{
   PolicyDb db;
   StateGuard s(db.State());
   std::string r = kVmRoot;
   int32 v = 0;
   Vmdb_Set(db.ctx, (r + "policySet/updateFrequency").c_str(), "17");
   EXPECT_EQ(0, Policy_GetUpdateInterval(s, &v));
   EXPECT_EQ(17, v);
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_GetUpdateInterval(s, nullptr));
   EXPECT_EQ(0, Policy_GetNICSwitchDisconnectTime(s, &v));
   EXPECT_EQ(15, v);   // the schema's default
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_GetNICSwitchDisconnectTime(nullptr, &v));
   EXPECT_FALSE(Policy_NetPrintEnabled(s));
   Vmdb_Set(db.ctx, (r + "policySet/netPrint/enabled").c_str(), "1");
   EXPECT_TRUE(Policy_NetPrintEnabled(s));
   EXPECT_TRUE(Policy_CheckKeyboardFilter(s));
   Vmdb_Set(db.ctx, (r + "policySet/runtimePreferences/useKeyboardFilter").c_str(), "1");
   EXPECT_TRUE(Policy_CheckKeyboardFilter(s));
}

} // namespace
