// Authentication rules: type names, the credentials record, password strength, lockout
// counters written through to the VM's policy file, whether the password may change, the
// password-switch and update readings, list splitting and the action record.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "logCapture.h"
#include "policyAuth.h"
#include "policyTestUtil.h"

namespace {

using namespace policytest;

// Checks the authentication helpers mostly with tables of cases. The fixture writes values to the
// VM's paths in a database, a policy state is made from that database, and the function under test
// is called on the state. The database outlives a row, so a row has to set or unset the paths its
// result depends on before it makes its state. The lockout tests also load a policy file with the
// text below from disk, because the counters must reach that file. The tests of names,
// credentials, messages and list splitting need no state.
const char kPolicy[] =
   "header.support.version = \"4\"\n"
   "header.support.mvmtid = \"master-1\"\n"
   "pkgSettings.pkgCrypto = \"encrypted\"\n"
   "pkgSettings.runtimeCrypto = \"encrypted\"\n"
   "policySet.updateFrequency = \"30\"\n"
   "policySet.authentication.auth = \"password\"\n";

// Holds the database for one test and the helpers that change it. Values stay until they are
// overwritten or unset, also from one table row to the next.
class PolicyAuthTest : public testing::Test {
protected:
   PolicyDb db;

   // rel is relative to the VM's root path. A failed ASSERT here returns from this helper only:
   // the test is marked failed but carries on.
   void SetAt(const std::string &rel, const std::string &value)
   {
      ASSERT_EQ(0, Vmdb_Set(db.ctx, (std::string(kVmRoot) + rel).c_str(), value.c_str())) << rel;
   }
   // The result is ignored, so unsetting a path that is already absent does not fail a test.
   void UnsetAt(const std::string &rel)
   {
      Vmdb_Unset(db.ctx, (std::string(kVmRoot) + rel).c_str());
   }
   // The flag is written before the state is made, so the state starts out with the wanted server
   // setting. Callers hand the result to a StateGuard.
   PolicyState *StateWithServer(bool useServer)
   {
      SetAt("header/policyServer/useServer", useServer ? "1" : "0");
      return db.State();
   }
};

// Owns one credentials record and frees it at scope exit. The conversion lets it be passed
// wherever a plain pointer is expected. Copying a guard would free the record twice, so tests copy
// the record with PolicyAuthData_Copy and give the copy its own guard.
struct AuthDataGuard {
   PolicyAuthData *d;
   explicit AuthDataGuard(PolicyAuthData *data) : d(data) {}
   ~AuthDataGuard() { PolicyAuthData_Free(d); }
   operator PolicyAuthData *() const { return d; }
   PolicyAuthData *operator->() const { return d; }
};

TEST(PolicyAuthNames, TypesAndTables)
{
   // Null and empty names mean no authentication, while an unrecognised name gives the unknown
   // type. Case is ignored but spaces are not trimmed: "NONE" is accepted and " password" is not.
   // Both token names read as the password type.
   const struct {
      const char *name;
      int type;
   } names[] = {
      {nullptr, POLICY_AUTH_NONE},       {"", POLICY_AUTH_NONE},
      {"none", POLICY_AUTH_NONE},        {"NONE", POLICY_AUTH_NONE},
      {"script", POLICY_AUTH_SCRIPT},    {"password", POLICY_AUTH_PASSWORD},
      {"TOKEN", POLICY_AUTH_PASSWORD},   {"tokenList", POLICY_AUTH_PASSWORD},
      {"Ad", POLICY_AUTH_AD},            {"kerberos", POLICY_AUTH_UNKNOWN},
      {" password", POLICY_AUTH_UNKNOWN},
   };
   for (const auto &n : names) {
      EXPECT_EQ(n.type, PolicyAuthTypeFromString(n.name)) << (n.name ? n.name : "<null>");
   }

   // One number has different names in the three tables: 1 is "script" locally but "ad" for the
   // server, and 3 is the other way round. A number must therefore be turned into text by the
   // table of the side that reads it. The rows -1 and 4 lie just outside the range and must give
   // null.
   const struct {
      int n;
      const char *local, *server, *token;
   } tables[] = {
      {-1, nullptr, nullptr, nullptr},     {0, "none", "none", "none"},
      {1, "script", "ad", "ad"},           {2, "password", "password", "token"},
      {3, "ad", "script", nullptr},        {4, nullptr, nullptr, nullptr},
   };
   // Null is turned into text because building a std::string from a null pointer is undefined.
   auto str = [](const char *s) { return std::string(s ? s : "<null>"); };
   for (const auto &t : tables) {
      SCOPED_TRACE(t.n);
      EXPECT_EQ(str(t.local), str(PolicyAuthTypeName(t.n)));
      EXPECT_EQ(str(t.server), str(PolicyServerAuthTypeName(t.n)));
      EXPECT_EQ(str(t.token), str(PolicyServerTokenTypeName(t.n)));
   }
   // Every local name reads back as its own type.
   for (int type = POLICY_AUTH_NONE; type <= POLICY_AUTH_AD; type++) {
      // This holds for the local table only. The server's name for 1 is "ad", which would read
      // back as 3. The loop also relies on the types being consecutive numbers.
      EXPECT_EQ(type, PolicyAuthTypeFromString(PolicyAuthTypeName(type)));
   }
}

TEST(PolicyAuthNames, CredentialsRecord)
{
   // A null password is stored as an empty string, so code that reads the password of such a
   // record need not test for null.
   AuthDataGuard ad(PolicyAuthData_NewAD("alice", nullptr, "CORP"));
   EXPECT_EQ(POLICY_AUTH_AD, ad->type);
   EXPECT_STREQ("alice", ad->userName);
   EXPECT_STREQ("", ad->password);
   EXPECT_STREQ("CORP", ad->domain);

   AuthDataGuard copy(PolicyAuthData_Copy(ad));
   ASSERT_NE(nullptr, copy.d);
   // Different pointers with equal text show a deep copy: the two guards can free their records
   // independently.
   EXPECT_NE(ad->userName, copy->userName);
   EXPECT_STREQ("alice", copy->userName);
   EXPECT_STREQ("CORP", copy->domain);
   EXPECT_EQ(nullptr, PolicyAuthData_Copy(nullptr));

   AuthDataGuard pw(PolicyAuthData_NewPassword(nullptr));
   EXPECT_EQ(POLICY_AUTH_PASSWORD, pw->type);
   EXPECT_STREQ("", pw->password);
   // A password record has no user name, and it stays null rather than becoming empty.
   EXPECT_EQ(nullptr, pw->userName);

   AuthDataGuard none(PolicyAuthData_New(POLICY_AUTH_NONE));
   // A record made from the type alone has a null password; the strength check below refuses such
   // a record.
   EXPECT_EQ(nullptr, none->password);
   // Freeing null is allowed, so a guard may hold a null record.
   PolicyAuthData_Free(nullptr);
}

TEST(PolicyAuthNames, FailureMessages)
{
   // Only a distinctive part of each message is compared. The types without credentials of their
   // own to blame, none and unknown, share the internal error text.
   const struct {
      int type;
      const char *part;
   } cases[] = {
      {POLICY_AUTH_SCRIPT, "denied by the authentication script"},
      {POLICY_AUTH_PASSWORD, "The password that you entered is invalid."},
      {POLICY_AUTH_AD, "authentication credentials that you entered are invalid"},
      {POLICY_AUTH_NONE, "An internal error occured"},
      {POLICY_AUTH_UNKNOWN, "An internal error occured"},
   };
   for (const auto &c : cases) {
      Text m;
      m.p = PolicyAuthFailureMessage(c.type);
      EXPECT_NE(std::string::npos, m.str().find(c.part)) << c.type << ": " << m.str();
      EXPECT_EQ(std::string::npos, m.str().find("@&!*@*@")) << m.str();
   }
}

TEST_F(PolicyAuthTest, PasswordStrength)
{
   // Each part starts with a space so that the parts can be joined in any number, always in the
   // order upper, lower, digit, symbol, length. As the prefix ends with a space too, the expected
   // text has two spaces after the colon.
   const char kUpper[] = " An upper case letter (A-Z) must be specified.";
   const char kLower[] = " A lower case letter (a-z) must be specified.";
   const char kDigit[] = " A digit (0-9) must be specified.";
   const char kSymbol[] = " A symbol or a punctuation mark must be specified.";
   const char kPrefix[] = "Your new password does not meet your Quv's strength requirements: ";
   // A refusal lists everything that is required, not just what is missing: "aB3!" contains all
   // four classes, but with 4 characters against a minimum of 8 the message names the four classes
   // and the length. The length sentence is left out when the minimum is 0. With complexity off
   // nothing is checked, so even "x" passes against a minimum of 8.
   const struct {
      const char *name;
      bool complexity;
      int32 minLength;
      bool upper, lower, digit, symbol;
      const char *password;
      bool ad;
      PolicyError result;
      std::string message;
   } cases[] = {
      {"complexity off ignores length and classes", false, 8, true, true, true, true, "x",
       false, 0, "<null>"},
      {"eight lower-case letters, upper required", true, 8, true, false, false, false,
       "abcdefgh", false, 18,
       std::string(kPrefix) + kUpper + " Your password must be at least 8 characters long."},
      {"first letter upper case passes", true, 8, true, false, false, false, "Abcdefgh", false,
       0, "<null>"},
      {"too short, even with every class", true, 8, true, true, true, true, "aB3!", false, 18,
       std::string(kPrefix) + kUpper + kLower + kDigit + kSymbol +
          " Your password must be at least 8 characters long."},
      {"minLength 0 leaves the length part empty", true, 0, false, false, true, false, "abc",
       false, 18, std::string(kPrefix) + kDigit},
      {"symbol required and given", true, 0, false, false, false, true, "a-b", false, 0,
       "<null>"},
      {"symbol required, only letters and digits", true, 2, false, true, false, true, "ab12",
       false, 18, std::string(kPrefix) + kLower + kSymbol +
                     " Your password must be at least 2 characters long."},
      {"exact length passes", true, 4, false, false, false, false, "abcd", false, 0, "<null>"},
      {"empty password against length 1", true, 1, false, false, false, false, "", false, 18,
       std::string(kPrefix) + " Your password must be at least 1 characters long."},
      {"directory credentials test their password", true, 0, true, false, false, false,
       "lower", true, 18, std::string(kPrefix) + kUpper},
      {"Latin-1 bytes count towards no class", true, 0, false, true, false, false, "\xe9\xe8",
       false, 18, std::string(kPrefix) + kLower},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SetAt("policySet/authentication/auth", "password");
      StateGuard s(db.State());
      // All six settings are written for each row, so no requirement is inherited from the row
      // before. The casts match the type that the variable argument list is read with.
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_PW_COMPLEXITY, (Bool)c.complexity,
                                        POLICY_PROP_PS_PW_MIN_LENGTH, c.minLength,
                                        POLICY_PROP_PS_PW_REQUIRE_UPPER, (Bool)c.upper,
                                        POLICY_PROP_PS_PW_REQUIRE_LOWER, (Bool)c.lower,
                                        POLICY_PROP_PS_PW_REQUIRE_DIGIT, (Bool)c.digit,
                                        POLICY_PROP_PS_PW_REQUIRE_SYMBOL, (Bool)c.symbol,
                                        POLICY_PROP_END));
      // Both kinds of record carry a password, and the check looks at that password whichever kind
      // it is.
      AuthDataGuard creds(c.ad ? PolicyAuthData_NewAD("user", c.password, "dom")
                               : PolicyAuthData_NewPassword(c.password));
      Text message;
      EXPECT_EQ(c.result, Policy_CheckPasswordStrength(s, creds, &message));
      EXPECT_EQ(c.message, message.str());
   }

   // A message already set is kept; credentials without a password are refused.
   StateGuard s(db.State());
   // "short" has 5 characters against a minimum of 9, so the check fails and would have a message
   // to report.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_PW_COMPLEXITY, (Bool)TRUE,
                                     POLICY_PROP_PS_PW_MIN_LENGTH, 9, POLICY_PROP_END));
   AuthDataGuard shortPw(PolicyAuthData_NewPassword("short"));
   Text message;
   message.p = strdup("earlier");
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Policy_CheckPasswordStrength(s, shortPw, &message));
   EXPECT_EQ("earlier", message.str());
   AuthDataGuard none(PolicyAuthData_New(POLICY_AUTH_SCRIPT));
   Text unused;
   // A record without a password and a missing record give different errors. Neither sets the
   // message, which is why one variable can serve both calls.
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Policy_CheckPasswordStrength(s, none, &unused));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_CheckPasswordStrength(s, nullptr, &unused));
   EXPECT_EQ("<null>", unused.str());
}

// Adds a directory for the VM's files, since the lockout counters are saved in its policy file.
class PolicyAuthLockout : public PolicyAuthTest {
protected:
   mgmtpeer::TempDir tmp;
};

TEST_F(PolicyAuthLockout, CountsBlocksAndClears)
{
   ManagedVM vm(tmp.Path(), "lock", kPolicy);
   StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
   // The lock time starts at 0, so a later value can only have been stored by the block itself.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_LOCKOUT_ENABLED, (Bool)TRUE,
                                     POLICY_PROP_PS_LOCKOUT_THRESHOLD, 3,
                                     POLICY_PROP_PS_LOCKOUT_DURATION, 120,
                                     POLICY_PROP_MD_LOCKOUT_TIME, (int64)0, POLICY_PROP_END));
   // Reads the stored counters anew on each call. The starting values -1 and 2 are not valid
   // results, so a property that was not delivered would fail the comparison.
   auto attempts = [&] {
      int32 n = -1;
      Bool blocked = 2;
      int64 when = -1;
      Policy_GetProperties(s, POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS, &n,
                           POLICY_PROP_MD_LOCKOUT_BLOCKED, &blocked, POLICY_PROP_MD_LOCKOUT_TIME,
                           &when, POLICY_PROP_END);
      return std::make_tuple(n, (int)blocked, when);
   };
   // Taken before the first failure, so the time stored by the block must lie between this value
   // and the time read after it.
   int64 before = Policy_ComputeCurrentTime();
   // Failures 1 and 2 store the counts 1 and 2 and leave the VM open. Failure 3 reaches the
   // threshold: it sets the block and its time, and puts the count back to 0.
   for (int i = 1; i <= 3; i++) {
      SCOPED_TRACE(i);
      int32 threshold = -1;
      Text duration;
      Bool blocked = 2;
      ASSERT_EQ(0, Policy_AuthenticationUpdateLockout(s, FALSE, &threshold, &duration,
                                                      &blocked));
      EXPECT_EQ(3, threshold);
      // The duration text is delivered with every failure, not just with the one that locks.
      EXPECT_NE("<null>", duration.str());
      auto [n, isBlocked, when] = attempts();
      if (i < 3) {
         EXPECT_FALSE(blocked);
         EXPECT_EQ(i, n);
         EXPECT_EQ(0, isBlocked);
         EXPECT_EQ(0, when);
      } else {
         EXPECT_TRUE(blocked);
         EXPECT_EQ(0, n);
         EXPECT_EQ(1, isBlocked);
         EXPECT_LE(before, when);
         EXPECT_LE(when, Policy_ComputeCurrentTime());
      }
   }
   // The block reached the policy file, so another process sees it.
   {
      // A second database and state share nothing in memory with the first, so the block can only
      // have come from the file.
      PolicyDb other;
      StateGuard fresh(other.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(fresh, vm.policy.c_str(), nullptr, vm.ring));
      Bool savedBlocked = FALSE;
      ASSERT_EQ(0, Policy_GetProperties(fresh, POLICY_PROP_MD_LOCKOUT_BLOCKED, &savedBlocked,
                                        POLICY_PROP_END));
      EXPECT_TRUE(savedBlocked);
   }

   Bool blocked = 2;
   // A success lifts the block and clears the count. The threshold and duration outputs may be
   // null; the blocked output may not, as a later test shows.
   ASSERT_EQ(0, Policy_AuthenticationUpdateLockout(s, TRUE, nullptr, nullptr, &blocked));
   EXPECT_FALSE(blocked);
   auto [n, isBlocked, when] = attempts();
   EXPECT_EQ(0, n);
   EXPECT_EQ(0, isBlocked);
   (void)when;
}

TEST_F(PolicyAuthLockout, LowThresholdsLockAtFirstFailure)
{
   ManagedVM vm(tmp.Path(), "low", kPolicy);
   // The first failure makes the count 1, which is at or above each of these limits. Zero and
   // negative thresholds therefore lock at once instead of switching the lockout off.
   for (int32 limit : {1, 0, -4}) {
      SCOPED_TRACE(limit);
      StateGuard s(db.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
      // Each pass locks the VM and that block is saved to the file read above, so the block and
      // the count have to be reset before the next limit is tried.
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_LOCKOUT_ENABLED, (Bool)TRUE,
                                        POLICY_PROP_PS_LOCKOUT_THRESHOLD, limit,
                                        POLICY_PROP_MD_LOCKOUT_BLOCKED, (Bool)FALSE,
                                        POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS, 0,
                                        POLICY_PROP_END));
      Bool blocked = FALSE;
      ASSERT_EQ(0, Policy_AuthenticationUpdateLockout(s, FALSE, nullptr, nullptr, &blocked));
      EXPECT_TRUE(blocked);
   }
}

TEST_F(PolicyAuthLockout, DisabledWritesNothing)
{
   ManagedVM vm(tmp.Path(), "off", kPolicy);
   StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
   // With a threshold of 1, a single failure would lock if the disabled flag were ignored.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_LOCKOUT_ENABLED, (Bool)FALSE,
                                     POLICY_PROP_PS_LOCKOUT_THRESHOLD, 1,
                                     POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS, 0, POLICY_PROP_END));
   // Read after the properties are set, so a difference at the end could only come from the
   // lockout update.
   std::string fileBefore = mgmtpeer::ReadFile(vm.policy);
   // These are marker values: a failure with lockout off must leave the outputs alone. The
   // duration points at a string literal, which must be neither written to nor freed.
   int32 threshold = 77;
   char *duration = (char *)"untouched";
   Bool blocked = 5;
   ASSERT_EQ(0, Policy_AuthenticationUpdateLockout(s, FALSE, &threshold, &duration, &blocked));
   EXPECT_EQ(77, threshold);
   EXPECT_STREQ("untouched", duration);
   EXPECT_EQ(5, blocked);
   int32 n = -1;
   Policy_GetProperties(s, POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS, &n, POLICY_PROP_END);
   EXPECT_EQ(0, n);
   EXPECT_EQ(fileBefore, mgmtpeer::ReadFile(vm.policy));

   // A success with lockout off still clears and reports no threshold or duration.
   Text text;
   // Unlike the failure above, a success does write its outputs: 77 becomes 0 and the blocked
   // value 5 becomes FALSE.
   ASSERT_EQ(0, Policy_AuthenticationUpdateLockout(s, TRUE, &threshold, &text, &blocked));
   EXPECT_EQ(0, threshold);
   EXPECT_EQ("<null>", text.str());
   EXPECT_FALSE(blocked);

   // The blocked output is required even while lockout is off, when nothing would be written to
   // it.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             Policy_AuthenticationUpdateLockout(s, FALSE, nullptr, nullptr, nullptr));
}

TEST_F(PolicyAuthTest, CanChangePassword)
{
   // A frequency of -1 prevents the change only when there is a server. In the two rows with a
   // pending update the policy's type decides, not the current one: password with none in use may
   // change, while ad with password in use may not. Directory passwords need a server and a
   // session.
   const struct {
      const char *name;
      bool useServer;
      const char *frequency, *needsUpdate, *policyAuth, *currentAuth;
      bool can;
   } cases[] = {
      {"password, no server", false, "30", "0", "password", "password", true},
      {"server that never updates", true, "-1", "0", "password", "password", false},
      {"no server, frequency -1", false, "-1", "0", "password", "password", true},
      {"pending update to password", false, "30", "1", "password", "none", true},
      {"pending update away from password", false, "30", "1", "ad", "password", false},
      {"script", false, "30", "0", "script", "script", false},
      {"none", false, "30", "0", "none", "none", false},
      {"directory without a session", true, "30", "0", "ad", "ad", false},
      {"directory without a server", false, "30", "0", "ad", "ad", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SetAt("policySet/updateFrequency", c.frequency);
      SetAt("metadata/needsPolicyUpdate", c.needsUpdate);
      SetAt("policySet/authentication/auth", c.policyAuth);
      SetAt("metadata/currentAuthentication/auth", c.currentAuth);
      // The state is made last, after the row's paths are written, because its answers depend on
      // them.
      StateGuard s(StateWithServer(c.useServer));
      EXPECT_EQ(c.can, (bool)Policy_CanChangePassword(s));
   }
   EXPECT_FALSE(Policy_CanChangePassword(nullptr));
}

TEST_F(PolicyAuthTest, SwitchAndUpdateReadings)
{
   // The numbers are the local types: 0 none, 1 script, 2 password, 3 ad. A switch means that the
   // policy says password and a different current type is recorded; a missing current type reads
   // as 0 but is not a switch. The update type equals the current type, except that password gives
   // 0 when an update from a server is pending. Script stays 1 in that case, and without a server
   // the pending flag changes nothing.
   const struct {
      const char *name;
      bool useServer;
      const char *current, *policy, *needsUpdate;
      bool switched;
      int updateType, currentType, policyType;
   } cases[] = {
      {"none to password", false, "none", "password", "0", true, 0, 0, 2},
      {"ad to password", true, "ad", "password", "0", true, 3, 3, 2},
      {"password stays", false, "password", "password", "0", false, 2, 2, 2},
      {"password to ad", false, "password", "ad", "0", false, 2, 2, 3},
      {"current missing", false, nullptr, "password", "0", false, 0, 0, 2},
      {"policy missing", false, "none", nullptr, "0", false, 0, 0, 0},
      {"server update pending, password", true, "password", "password", "1", false, 0, 2, 2},
      {"server update pending, script kept", true, "script", "password", "1", true, 1, 1, 2},
      {"update pending without a server", false, "ad", "ad", "1", false, 3, 3, 3},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.current != nullptr) {
         SetAt("metadata/currentAuthentication/auth", c.current);
      } else {
         // A null entry means the path must be absent, so the value left by the previous row is
         // removed.
         UnsetAt("metadata/currentAuthentication/auth");
      }
      if (c.policy != nullptr) {
         SetAt("policySet/authentication/auth", c.policy);
      } else {
         UnsetAt("policySet/authentication/auth");
      }
      SetAt("metadata/needsPolicyUpdate", c.needsUpdate);
      StateGuard s(StateWithServer(c.useServer));
      EXPECT_EQ(c.switched, (bool)PolicyAuthenticationSwitchedToPassword(s));
      EXPECT_EQ(c.updateType, PolicyGetUpdateAuthType(s));
      EXPECT_EQ(c.currentType, PolicyCurrentAuthType(s));
      EXPECT_EQ(c.policyType, PolicyGetPolicyAuthType(s));
   }
   int type = 0;
   // The capture must exist before the call, or the logged line would be missed.
   LogCapture log;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyGetCurrentAuthType(nullptr, &type));
   EXPECT_TRUE(log.Has("PolicyGetCurrentAuthType: Invalid arguments."));
}

TEST(PolicyAuthNames, SplitList)
{
   // A comma at the end adds no empty token: "a,b," gives two. Empty text gives a count of 0 and a
   // null array rather than an empty one.
   const struct {
      const char *text;
      std::vector<std::string> tokens;
   } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a,b,c", {"a", "b", "c"}},
      {"a,b,", {"a", "b"}},
      {"tok1,tok2", {"tok1", "tok2"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      int count = -1;
      char **tokens = PolicySplitList(c.text, &count);
      // Stops the test on a wrong count, because the loop below indexes the expected tokens up to
      // that count.
      ASSERT_EQ((int)c.tokens.size(), count);
      EXPECT_EQ(c.tokens.empty(), tokens == nullptr);
      for (int i = 0; i < count; i++) {
         EXPECT_EQ(c.tokens[i], tokens[i] ? tokens[i] : "<null>");
         // The caller owns the tokens as well as the array, so each token is freed before the
         // array that points to it.
         free(tokens[i]);
      }
      free(tokens);
   }
}

TEST_F(PolicyAuthTest, ActionRecord)
{
   // The expected record is filled in the order its fields are declared, so a change to that order
   // would shift these values. A revert is due only while the snapshot id is -1; with id 5
   // recorded, the same request gives an empty record.
   const struct {
      const char *name, *runtime, *revert, *uid, *update, *mac, *upgrade;
      PolicyMVMAction want;
   } cases[] = {
      {"nothing due", "0", "0", "-1", "0", "0", "0", {0, 0, 0, 0, 0, 0, 0}},
      {"runtime crypto set-up", "1", "0", "-1", "0", "0", "0", {1, 0, 0, 1, 0, 0, 0}},
      {"revert, no snapshot yet", "0", "1", "-1", "0", "0", "0", {0, 0, 1, 1, 0, 0, 0}},
      {"revert, snapshot recorded", "0", "1", "5", "0", "0", "0", {0, 0, 0, 0, 0, 0, 0}},
      {"update, MAC and upgrade do not count as any", "0", "0", "-1", "1", "1", "1",
       {0, 0, 0, 0, 1, 1, 1}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // All six values are written in every row, so a flag from an earlier row cannot remain set.
      SetAt("metadata/needsRuntimeCryptoSetup", c.runtime);
      SetAt("pkgSettings/revertToInstall", c.revert);
      SetAt("metadata/revertToInstalledSnapshotUID", c.uid);
      SetAt("metadata/needsPolicyUpdate", c.update);
      SetAt("metadata/needsMACSetup", c.mac);
      SetAt("metadata/needsUpgrade", c.upgrade);
      StateGuard s(db.State());
      PolicyMVMAction *a = Policy_GetMVMAction(s);
      ASSERT_NE(nullptr, a);
      EXPECT_EQ(c.want.runtimeCryptoSetup, a->runtimeCryptoSetup);
      EXPECT_EQ(c.want.imageCustomization, a->imageCustomization);
      EXPECT_EQ(c.want.revertToInstalledSnapshot, a->revertToInstalledSnapshot);
      // This field follows the crypto set-up and the revert, but not the update, MAC or upgrade
      // flags: the last row has those three set and still expects 0 here.
      EXPECT_EQ(c.want.any, a->any);
      EXPECT_EQ(c.want.policyUpdate, a->policyUpdate);
      EXPECT_EQ(c.want.macSetup, a->macSetup);
      EXPECT_EQ(c.want.upgrade, a->upgrade);
      // The record is allocated for the caller, who releases it with free.
      free(a);
   }
   EXPECT_EQ(nullptr, Policy_GetMVMAction(nullptr));
}

} // namespace
