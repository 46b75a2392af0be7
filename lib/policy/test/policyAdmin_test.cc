// The administrator-mode password against verifiers computed by python's hashlib
// (PBKDF2-HMAC-SHA-1, 16 rounds, over the mangled password), for every answer the check
// gives: right, wrong, empty, no administrator mode, a broken verifier.
#include <gtest/gtest.h>

#include <string>

#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "oracle.h"
#include "policy.h"

namespace {

// Checks what Policy_CheckAdminPassword answers for a policy dictionary held in memory. Verifier
// mangles a password with the library's own function, then has Python derive the key from it, so
// the key derivation is checked independently but the mangling is not. The two lines it returns,
// key first and salt second, go into the dictionary next to the enabled flag, and the check is run
// with various typed passwords. Q quotes the script and the mangled password for the shell. Both
// tests need a working python3 command.
std::string
Q(const std::string &s)
{
   std::string out = "'";
   for (char c : s) {
      // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
      // escaped quote and reopens it: a'b becomes 'a'\''b'.
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return out + "'";
}

// The verifier and salt lines (base64) of password, as a policy file carries them.
std::vector<std::string>
Verifier(const std::string &password)
{
   char *m = nullptr;
   // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
   // function that returns one.
   EXPECT_EQ(0, Crypto_ManglePassphrase(password.data(), password.size(), &m));
   std::string mangled = m != nullptr ? m : "";
   Crypto_FreeString(m);
   // With -c, sys.argv[1] is the first argument after the script, here the mangled password. The
   // salt is the 12 bytes 21 to 32 and the key is 16 bytes long.
   std::string script =
      "import base64,hashlib,sys; salt=bytes(range(21,33)); "
      "print(base64.b64encode(hashlib.pbkdf2_hmac(\"sha1\", sys.argv[1].encode(), salt, 16, "
      "16)).decode()); print(base64.b64encode(salt).decode())";
   return oracle::Lines(oracle::Shell("python3 -c " + Q(script) + " " + Q(mangled)));
}

// Owns the dictionary and frees it on scope exit, also when an ASSERT leaves the test early. A
// copy would free it twice.
struct Policy {
   Dictionary *dict = Dictionary_Create();
   ~Policy() { Dictionary_Free(dict); }
};

TEST(PolicyAdminPassword, Answers)
{
   auto lines = Verifier("Adm1n pass");
   // If Python fails there are fewer lines, and indexing them below would run past the end.
   ASSERT_EQ(lines.size(), 2u);
   Policy p;
   Dict_SetBool(p.dict, TRUE, "policySet.adminOverride.enabled");
   Dict_SetString(p.dict, lines[0].c_str(), "policySet.adminOverride.key");
   Dict_SetString(p.dict, lines[1].c_str(), "policySet.adminOverride.salt");

   // The wrong entries differ from the right one by one letter's case, a trailing space or a
   // missing tail, so any trimming, case folding or prefix match would show up.
   struct {
      const char *typed;
      PolicyError want;
   } rows[] = {
      {"Adm1n pass", POLICY_ERROR_SUCCESS},
      {"adm1n pass", POLICY_ERROR_AUTH_FAILED},
      {"Adm1n pass ", POLICY_ERROR_AUTH_FAILED},
      {"Adm1n", POLICY_ERROR_AUTH_FAILED},
      {"", POLICY_ERROR_AUTH_FAILED},
   };
   for (auto &r : rows) {
      EXPECT_EQ(Policy_CheckAdminPassword(p.dict, r.typed), r.want) << '"' << r.typed << '"';
   }
   // A null password is a caller's error and is told apart from an empty one, which is merely
   // wrong.
   EXPECT_EQ(Policy_CheckAdminPassword(p.dict, nullptr), POLICY_ERROR_INVALID_ARGS);

   // The right password is no use once administrator mode is off.
   Dict_SetBool(p.dict, FALSE, "policySet.adminOverride.enabled");
   EXPECT_EQ(Policy_CheckAdminPassword(p.dict, "Adm1n pass"), POLICY_ERROR_NOT_ALLOWED);
}

TEST(PolicyAdminPassword, BrokenVerifiers)
{
   auto lines = Verifier("x");
   ASSERT_EQ(lines.size(), 2u);
   struct {
      const char *what;
      const char *key;
      const char *salt;
   } rows[] = {
      {"no key", nullptr, lines[1].c_str()},
      {"no salt", lines[0].c_str(), nullptr},
      {"empty salt", lines[0].c_str(), ""},
      {"key not base64", "%%%", lines[1].c_str()},
   };
   for (auto &r : rows) {
      // A new dictionary per row, so a key or salt set by an earlier row cannot stand in for the
      // one left out here.
      Policy p;
      Dict_SetBool(p.dict, TRUE, "policySet.adminOverride.enabled");
      if (r.key != nullptr) {
         Dict_SetString(p.dict, r.key, "policySet.adminOverride.key");
      }
      if (r.salt != nullptr) {
         Dict_SetString(p.dict, r.salt, "policySet.adminOverride.salt");
      }
      // The typed password is the one the verifier was made from, so the error can only come from
      // the damaged key or salt.
      EXPECT_EQ(Policy_CheckAdminPassword(p.dict, "x"), POLICY_ERROR_BAD_STATE) << r.what;
   }
}

} // namespace
