// The policy checks, one table per operation, with times set relative to the policy
// clock: the offline cache and the time to the next check, the authentication lockout,
// USB rule lists and device records, creator ids, the client version, the portable
// session operation, the match of a policy file with its configuration, and the small
// readings.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "logCapture.h"
#include "policyTestUtil.h"
#include "productState.h"
#include "vmdbvmcfg.h"

namespace {

using namespace policytest;

class PolicyCheckTest : public testing::Test {
protected:
   PolicyDb db;

   void SetAt(const std::string &rel, const std::string &value)
   {
      ASSERT_EQ(0, Vmdb_Set(db.ctx, (std::string(kVmRoot) + rel).c_str(), value.c_str())) << rel;
   }
   // A state made after the server flag is set, as a loaded VM's state is.
   PolicyState *StateWithServer(bool useServer)
   {
      SetAt("header/policyServer/useServer", useServer ? "1" : "0");
      return db.State();
   }
};

TEST_F(PolicyCheckTest, CacheExpiration)
{
   // Offsets are seconds from now; periods minutes.
   const struct {
      const char *name;
      bool useServer, connected, mvdi;
      int32 lifetime;
      int64 expireOffset;
      int32 warning;
      bool valid;
      int32 outLifetime, minutesLeft;
      const char *warningText, *expireText;
   } cases[] = {
      {"lifetime -1", true, false, false, -1, -100, 0, true, -1, -9, "<null>", "<null>"},
      {"does not apply: connected", true, true, false, 60, -100, 0, true, -1, -9, "<null>", "<null>"},
      {"does not apply: no server", false, false, false, 60, -100, 0, true, -1, -9, "<null>",
       "<null>"},
      {"expires now", true, false, false, 60, 0, 0, false, 60, 0, "<null>", "gone"},
      {"expired, desktop client", false, true, true, 60, -5, 0, false, 60, 0, "<null>", "gone"},
      {"90 s ahead", true, false, false, 60, 90, 0, true, 60, 2, "<null>", "<null>"},
      {"warning, 5 min left", true, false, false, 60, 300, 10, true, 60, 5, "soon", "<null>"},
      {"before the warning", true, false, false, 60, 3600, 10, true, 60, 60, "<null>", "<null>"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      StateGuard s(StateWithServer(c.useServer));
      int64 now = Policy_ComputeCurrentTime();
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_SERVER_CONNECTED, (Bool)c.connected,
                                        POLICY_PROP_HDR_MVDI, (Bool)c.mvdi,
                                        POLICY_PROP_PS_CACHE_LIFETIME, c.lifetime,
                                        POLICY_PROP_MD_CACHE_EXPIRE_TIME, now + c.expireOffset,
                                        POLICY_PROP_PS_CACHE_WARNING_PERIOD, c.warning,
                                        POLICY_PROP_PS_CACHE_WARNING_TEXT, "soon",
                                        POLICY_PROP_PS_CACHE_EXPIRE_TEXT, "gone",
                                        POLICY_PROP_END));
      Text expire, warn;
      int32 lifetime = -9, left = -9;
      int64 expireTime = -9;
      EXPECT_EQ(c.valid, (bool)Policy_CheckCacheExpiration(s, &expire, &warn, &lifetime, &left,
                                                           &expireTime));
      EXPECT_EQ(c.outLifetime, lifetime);
      EXPECT_EQ(c.minutesLeft, left);
      EXPECT_EQ(now + c.expireOffset, expireTime);
      EXPECT_EQ(c.warningText, warn.str());
      EXPECT_EQ(c.expireText, expire.str());
   }

   // Texts that are not set come as empty strings; a negative expiry reads as 0.
   ASSERT_EQ(0, Vmdb_Unset(db.ctx, (std::string(kVmRoot) + "policySet/policyCache/expireText").c_str()));
   StateGuard s(StateWithServer(true));
   SetAt("metadata/serverConnected", "0");
   SetAt("metadata/cache/expireTime", "-30");
   SetAt("policySet/policyCache/lifetime", "60");
   Text expire;
   int64 expireTime = -9;
   LogCapture log;
   EXPECT_FALSE(Policy_CheckCacheExpiration(s, &expire, nullptr, nullptr, nullptr, &expireTime));
   EXPECT_EQ("", expire.str());
   EXPECT_EQ(0, expireTime);
   EXPECT_TRUE(log.Has("Policy_CheckCacheExpiration: Error or no custom message for cache "
                       "expiration."));
}

TEST_F(PolicyCheckTest, UpdateCacheExpiration)
{
   StateGuard s(db.State());
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_CACHE_LIFETIME, 30,
                                     POLICY_PROP_MD_CACHE_EXPIRE_TIME, (int64)77, POLICY_PROP_END));
   int64 before = Policy_ComputeCurrentTime();
   ASSERT_EQ(0, PolicyUpdateCacheExpiration(s));
   int64 expire = 0;
   Policy_GetProperties(s, POLICY_PROP_MD_CACHE_EXPIRE_TIME, &expire, POLICY_PROP_END);
   EXPECT_LE(before + 1800, expire);
   EXPECT_LE(expire, Policy_ComputeCurrentTime() + 1800);

   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_CACHE_LIFETIME, -1,
                                     POLICY_PROP_MD_CACHE_EXPIRE_TIME, (int64)77, POLICY_PROP_END));
   ASSERT_EQ(0, PolicyUpdateCacheExpiration(s));
   Policy_GetProperties(s, POLICY_PROP_MD_CACHE_EXPIRE_TIME, &expire, POLICY_PROP_END);
   EXPECT_EQ(77, expire);
}

TEST_F(PolicyCheckTest, MinutesToNextCheck)
{
   const struct {
      const char *name;
      bool useServer, connected;
      int32 frequency;
      int64 expireOffset;   // seconds from now; -1 stands for "never"
      bool never;
      int32 warning;
      int32 minutes;
   } cases[] = {
      {"refresh only", true, true, 30, 600, false, 0, 30},
      {"cache sooner", true, false, 30, 600, false, 0, 10},
      {"warning start sooner", true, false, 60, 3000, false, 20, 30},
      {"warning already begun", true, false, 60, 600, false, 20, 10},
      {"refresh sooner", true, false, 5, 6000, false, 0, 5},
      {"cache never expires", true, false, 0, 0, true, 0, 0},
      {"nothing", false, false, 0, 600, false, 0, 0},
      {"seconds round up", true, false, 0, 90, false, 0, 2},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      StateGuard s(StateWithServer(c.useServer));
      int64 now = Policy_ComputeCurrentTime();
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_SERVER_CONNECTED, (Bool)c.connected,
                                        POLICY_PROP_PS_UPDATE_FREQUENCY, c.frequency,
                                        POLICY_PROP_MD_CACHE_EXPIRE_TIME,
                                        c.never ? (int64)-1 : now + c.expireOffset,
                                        POLICY_PROP_PS_CACHE_WARNING_PERIOD, c.warning,
                                        POLICY_PROP_END));
      int32 minutes = -9;
      ASSERT_EQ(0, Policy_GetMinutesToNextCheck(s, &minutes));
      EXPECT_EQ(c.minutes, minutes);
   }
}

TEST_F(PolicyCheckTest, AuthenticationLockout)
{
   const struct {
      const char *name;
      bool enabled, blocked;
      int64 lockedAgo;   // seconds
      int32 duration;
      bool locked;
      const char *text;
      int32 threshold;
   } cases[] = {
      {"ends now", true, true, 30, 30, false, "<null>", 3},
      {"fifty minutes left", true, true, 0, 3000, true, "50 minute(s)", 3},
      {"two minutes left", true, true, 0, 100, true, "2 minute(s)", 3},
      {"not blocked", true, false, 0, 30, false, "<untouched>", -9},
      {"not enabled", false, true, 0, 30, false, "<untouched>", -9},
   };
   SetAt("policySet/authentication/auth", "password");
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      StateGuard s(db.State());
      int64 now = Policy_ComputeCurrentTime();
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_LOCKOUT_ENABLED, (Bool)c.enabled,
                                        POLICY_PROP_MD_LOCKOUT_BLOCKED, (Bool)c.blocked,
                                        POLICY_PROP_MD_LOCKOUT_TIME, now - c.lockedAgo,
                                        POLICY_PROP_PS_LOCKOUT_DURATION, c.duration,
                                        POLICY_PROP_PS_LOCKOUT_THRESHOLD, 3, POLICY_PROP_END));
      Text text;
      text.p = strdup("<untouched>");
      char *untouched = text.p;
      int32 threshold = -9;
      Bool locked = 7;
      ASSERT_EQ(0, Policy_CheckAuthenticationLockout(s, &threshold, &text, &locked));
      EXPECT_EQ(c.locked, (bool)locked);
      EXPECT_EQ(c.threshold, threshold);
      EXPECT_EQ(c.text, text.str());
      if (text.p != untouched) {
         free(untouched);
      }
   }
   StateGuard s(db.State());
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_CheckAuthenticationLockout(s, nullptr, nullptr,
                                                                          nullptr));
}

TEST_F(PolicyCheckTest, UsbRuleLists)
{
   struct Rule {
      int32 vendor, product, family;
      bool allow;
   };
   const uint32 kDevice = 0x0bda8153;   // vendor 0x0bda, product 0x8153
   const uint32 kFamily = 0x10;
   const struct {
      const char *name;
      std::vector<Rule> rules;
      bool allowed;
   } cases[] = {
      {"no rules", {}, true},
      {"default deny", {{0, 0, -1, false}}, false},
      {"default deny, the device allowed", {{0, 0, -1, false}, {0x0bda, 0x8153, 0, true}}, true},
      {"the device denied over a default allow", {{0x0bda, 0x8153, 0, false}, {0, 0, -1, true}},
       false},
      {"family allows then denies", {{1, 1, 0x30, true}, {2, 2, 0x10, false}}, false},
      {"family allows", {{0, 0, -1, false}, {1, 1, 0x10, true}}, true},
      {"family denies before a default allow", {{1, 1, 0x10, false}, {0, 0, -1, true}}, false},
      {"other family, default deny", {{1, 1, 0x01, true}, {0, 0, -1, false}}, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      StateGuard s(db.State());
      ASSERT_EQ(0, Vmdb_Unset(db.ctx, (std::string(kVmRoot) + "policySet/usbDevices/").c_str()));
      int n = 1;
      for (const Rule &r : c.rules) {
         std::string e = "policySet/usbDevices/#" + std::to_string(n++) + "/";
         SetAt(e + "vendorID", std::to_string(r.vendor));
         SetAt(e + "productID", std::to_string(r.product));
         SetAt(e + "family", std::to_string(r.family));
         SetAt(e + "allow", r.allow ? "1" : "0");
      }
      Bool allowed = 7;
      ASSERT_EQ(0, Policy_CheckUsbDevice(s, kDevice, FALSE, kFamily, &allowed));
      EXPECT_EQ(c.allowed, (bool)allowed);
   }
}

TEST_F(PolicyCheckTest, DeviceRecords)
{
   StateGuard s(db.State());
   Bool connected = 7, accessed = 7, allowed = 7;
   ASSERT_EQ(0, Policy_GetDeviceUse(s, "usb-1", &connected, &accessed));
   EXPECT_FALSE(connected);
   EXPECT_TRUE(accessed);
   ASSERT_EQ(0, Policy_SetDeviceUse(s, "usb-1", TRUE, FALSE));
   ASSERT_EQ(0, Policy_GetDeviceUse(s, "usb-1", &connected, &accessed));
   EXPECT_TRUE(connected);
   EXPECT_FALSE(accessed);
   ASSERT_EQ(0, Policy_GetDeviceUse(s, "usb-2", &connected, &accessed));
   EXPECT_FALSE(connected);
   ASSERT_EQ(0, Policy_GetDeviceAllowed(s, "cdrom", &allowed));
   EXPECT_TRUE(allowed);
   SetAt("policySet/devices/#_cdrom/allow", "0");
   ASSERT_EQ(0, Policy_GetDeviceAllowed(s, "cdrom", &allowed));
   EXPECT_FALSE(allowed);
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_SetDeviceUse(s, nullptr, TRUE, TRUE));
}

// Creator ids sealed at different times differ as texts and open to the same creator.
TEST_F(PolicyCheckTest, CreatorIds)
{
   mgmtpeer::TempDir tmp;
   ManagedVM vm(tmp.Path(), "c", "header.support.mvmtid = \"master-3\"\n");
   ManagedVM other(tmp.Path(), "d", "header.support.mvmtid = \"master-4\"\n");
   Text a, b, c, d, empty;
   ASSERT_EQ(0, Policy_ComputeCreatorID(vm.policy.c_str(), "Acme Corp", &a));
   ASSERT_EQ(0, Policy_ComputeCreatorID(vm.policy.c_str(), "Acme Corp", &b));
   ASSERT_EQ(0, Policy_ComputeCreatorID(vm.policy.c_str(), "Zenith", &c));
   ASSERT_EQ(0, Policy_ComputeCreatorID(other.policy.c_str(), "Acme Corp", &d));
   ASSERT_EQ(0, Policy_ComputeCreatorID(vm.policy.c_str(), "", &empty));
   EXPECT_NE(a.str(), b.str());
   EXPECT_EQ("", empty.str());
   const char *p = vm.policy.c_str();
   EXPECT_TRUE(Policy_CompareObfuscatedStrings(a.p, b.p, p));
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(a.p, c.p, p));
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(a.p, d.p, p));   // another master id
   EXPECT_TRUE(Policy_CompareObfuscatedStrings("", "", p));
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(a.p, "", p));
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(a.p, "%%%", p));
   EXPECT_FALSE(Policy_CompareObfuscatedStrings(a.p, nullptr, p));

   // A policy file without a master id, or one that does not load, gives no id.
   ManagedVM bare(tmp.Path(), "e", "policySet.version = \"4\"\n");
   Text none;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Policy_ComputeCreatorID(bare.policy.c_str(), "Acme", &none));
   EXPECT_EQ(POLICY_ERROR_CRYPTO,
             Policy_ComputeCreatorID(tmp.File("nokey/x.vmpl").c_str(), "Acme", &none));
   EXPECT_EQ("<null>", none.str());
}

TEST_F(PolicyCheckTest, ClientVersion)
{
   std::string release = PolicyReleaseVersion();
   int major = 0, minor = 0;
   ASSERT_EQ(2, sscanf(release.c_str(), "%d.%d", &major, &minor)) << release;
   std::string same = std::to_string(major) + "." + std::to_string(minor);
   std::string next = std::to_string(major) + "." + std::to_string(minor + 1);
   const struct {
      const char *product;
      std::string required;
      bool ok;
   } cases[] = {
      {"e.x.p", same, true},
      {"e.x.p", next, false},
      {"e.x.p", "", true},
      {"3.1.0", "3.0.9", true},
      {"3.1.0", "3.1.1", false},
   };
   StateGuard s(db.State());
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.product) + " against " + c.required);
      ProductState_Set(8, nullptr, c.product, 0, 0);
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_CLIENT_VERSION, c.required.c_str(),
                                        POLICY_PROP_END));
      Text required;
      EXPECT_EQ(c.ok, (bool)Policy_CheckClientVersion(s, &required));
      EXPECT_EQ(c.ok ? "<null>" : c.required, required.str());
   }
   ProductState_Reset();
   EXPECT_FALSE(Policy_CheckClientVersion(s, nullptr));
}

TEST_F(PolicyCheckTest, PortableSessionOperation)
{
   const struct {
      const char *name;
      PolicyPocketQuvSessionOp op;
   } cases[] = {
      {"user", POLICY_POCKET_SESSION_USER},   {"commit", POLICY_POCKET_SESSION_COMMIT},
      {"keep", POLICY_POCKET_SESSION_KEEP},   {"discard", POLICY_POCKET_SESSION_DISCARD},
   };
   StateGuard s(db.State());
   PolicyPocketQuvSessionOp op = POLICY_POCKET_SESSION_DISCARD;
   ASSERT_EQ(0, Policy_GetPocketQuvSessionOp(s, &op));   // the schema's default
   EXPECT_EQ(POLICY_POCKET_SESSION_USER, op);
   for (const auto &c : cases) {
      SetAt("policySet/runtimePreferences/pocketQuvSessionOp", c.name);
      ASSERT_EQ(0, Policy_GetPocketQuvSessionOp(s, &op));
      EXPECT_EQ(c.op, op) << c.name;
   }
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_GetPocketQuvSessionOp(s, nullptr));
}

// Names in a policy file: the schema's node takes the four names in any case; a name this
// build does not know never reaches the property and the user decides.
TEST_F(PolicyCheckTest, PortableSessionOperationFromAPolicyFile)
{
   mgmtpeer::TempDir tmp;
   const struct {
      const char *text;
      PolicyPocketQuvSessionOp op;
   } cases[] = {
      {"keep", POLICY_POCKET_SESSION_KEEP},
      {"KEEP", POLICY_POCKET_SESSION_KEEP},
      {"Discard", POLICY_POCKET_SESSION_DISCARD},
      {"later", POLICY_POCKET_SESSION_USER},
   };
   int n = 0;
   for (const auto &c : cases) {
      ManagedVM vm(tmp.Path(), "p" + std::to_string(n++),
                   std::string("policySet.runtimePreferences.pocketQuvSessionOp = \"") + c.text +
                      "\"\n");
      StateGuard s(db.State());
      VmdbError rd = VmdbVmCfgUtil_ReadFile(db.ctx, kVmRoot, vm.policy.c_str(), nullptr, vm.ring,
                                            TRUE);
      ASSERT_LE(0, rd);
      PolicyPocketQuvSessionOp op = POLICY_POCKET_SESSION_DISCARD;
      ASSERT_EQ(0, Policy_GetPocketQuvSessionOp(s, &op));
      EXPECT_EQ(c.op, op) << c.text;
   }
}

TEST_F(PolicyCheckTest, PolicyFileMatchesItsConfiguration)
{
   const struct {
      bool mvdi;
      const char *configUID;
      PolicyError err;
      bool matches;
   } cases[] = {
      {false, "MASTER-9", 0, true},
      {false, "instance-9", 0, false},
      {true, "Instance-9", 0, true},
      {true, "master-9", 0, false},
      {false, nullptr, POLICY_ERROR_BAD_STATE, false},
   };
   SetAt("header/support/mvmtid", "master-9");
   SetAt("metadata/instanceid", "instance-9");
   for (const auto &c : cases) {
      SetAt("header/support/mvdiQuv", c.mvdi ? "1" : "0");
      StateGuard s(db.State());
      Bool matches = 7;
      EXPECT_EQ(c.err, Policy_CheckForPolicyFileSpliceAttack(s, c.configUID, &matches));
      EXPECT_EQ(c.matches, (bool)matches);
   }
   ASSERT_EQ(0, Vmdb_Unset(db.ctx, (std::string(kVmRoot) + "metadata/instanceid").c_str()));
   SetAt("header/support/mvdiQuv", "1");
   StateGuard s(db.State());
   Bool matches = 7;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Policy_CheckForPolicyFileSpliceAttack(s, "x", &matches));
   EXPECT_FALSE(matches);
}

TEST_F(PolicyCheckTest, SmallReadings)
{
   StateGuard plain(StateWithServer(false));
   Text eula;
   ASSERT_EQ(0, Policy_CheckCustomEULA(plain, &eula));
   EXPECT_EQ("<null>", eula.str());
   SetAt("pkgSettings/customEULA/path", "eula.txt");
   Text eula2;
   ASSERT_EQ(0, Policy_CheckCustomEULA(plain, &eula2));
   EXPECT_EQ("eula.txt", eula2.str());
   Bool finalized = 7;
   ASSERT_EQ(0, Policy_CheckFinalization(plain, &finalized));
   EXPECT_FALSE(finalized);
   SetAt("metadata/policiesFinalized", "1");
   ASSERT_EQ(0, Policy_CheckFinalization(plain, &finalized));
   EXPECT_TRUE(finalized);
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_CheckFinalization(plain, nullptr));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_CheckCustomEULA(nullptr, nullptr));

   EXPECT_TRUE(PolicyIsNotRevoked(plain));
   SetAt("metadata/revoked", "1");
   EXPECT_FALSE(PolicyIsNotRevoked(plain));
   EXPECT_FALSE(PolicyIsNotRevoked(nullptr));
   EXPECT_FALSE(PolicyIsMvdi(plain));
   EXPECT_FALSE(PolicyIsMvdi(nullptr));

   StateGuard server(StateWithServer(true));
   const struct {
      int type;
      bool plainOk, serverOk;
   } auth[] = {
      {POLICY_AUTH_NONE, true, true},      {POLICY_AUTH_SCRIPT, false, false},
      {POLICY_AUTH_PASSWORD, true, true},  {POLICY_AUTH_AD, false, true},
      {7, false, false},
   };
   for (const auto &a : auth) {
      EXPECT_EQ(a.plainOk, (bool)Policy_IsAuthTypeUsable(plain, a.type)) << a.type;
      EXPECT_EQ(a.serverOk, (bool)Policy_IsAuthTypeUsable(server, a.type)) << a.type;
   }
}

} // namespace
