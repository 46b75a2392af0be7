// Keys and rings: the pass-phrase key against python's and openssl's PBKDF2, the directory
// key over the joined credentials, pass-phrase rings, the implicit key and the
// instance-key cache (with and without a cache key, wrong key, damaged text, another
// wrapping password).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "cryptoKey.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "oracle.h"
#include "policyKeys.h"
#include "policyTestUtil.h"
#include "config.h"
#include "dictionary.h"

namespace {

using namespace policytest;

// Derives keys and rings through the policy library and checks them against what python and
// openssl compute for the same bytes, or against what a second policy state reads back. The
// derivation tests need no policy state; the fixture tests write a managed VM into a temporary
// directory, read its policy file into a state and work on the properties of that state. Guards
// own the keys and rings that the C calls hand out. Reopening the same policy file in another
// database separates what was saved from what only sits in memory. Later steps of a test often
// reuse the property an earlier step stored.
const char kPolicy[] =
   "header.support.version = \"4\"\n"
   "pkgSettings.pkgCrypto = \"encrypted\"\n"
   "pkgSettings.runtimeCrypto = \"encrypted\"\n"
   "policySet.updateFrequency = \"30\"\n";

// Owns one key. The overloaded & gives C calls the raw slot without freeing what it holds, so a
// guard can take one successful call and must not be passed for a second. It must not be copied
// either, since both copies would free the same key.
struct KeyGuard {
   CryptoKey *k = nullptr;
   // Also runs with null, whenever the call under test failed and left the slot as it was.
   ~KeyGuard() { CryptoKey_Free(k); }
   CryptoKey **operator&() { return &k; }
   operator CryptoKey *() const { return k; }
};
// The ring counterpart of KeyGuard, under the same rules: one successful fill, no copies. Tests
// read r directly when they compare with null or store a ring that a helper returned.
struct RingGuard {
   KeySafeUserRing *r = nullptr;
   ~RingGuard() { KeySafeUserRing_Destroy(r); }
   KeySafeUserRing **operator&() { return &r; }
   operator KeySafeUserRing *() const { return r; }
};

// Gives the raw key bytes as lower-case hex, two digits a byte, so a 16-byte key becomes 32
// characters. The bytes are read through a pointer into the key and are not freed here, so the key
// has to outlive the call.
std::string
Hex(const CryptoKey *key)
{
   const uint8 *m = nullptr;
   size_t n = 0;
   CryptoKey_GetKeyData(key, &m, &n);
   std::string out;
   char b[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", m[i]);
      out += b;
   }
   return out;
}

// Runs PBKDF2 in python over the bytes that the given python expression yields. Salt, 16 rounds
// and 16 bytes of output are fixed here and again in the openssl command; a change to the
// library's derivation has to be made in both places. The hex() form matches what Hex prints.
std::string
PythonPbkdf2(const std::string &pyBytesExpr)
{
   std::string out;
   EXPECT_TRUE(oracle::Python("import hashlib,sys\n"
                              "pw=" + pyBytesExpr + "\n"
                              "sys.stdout.write(hashlib.pbkdf2_hmac('sha1', pw, "
                              "bytes.fromhex('b3172e9a05c4d86f'), 16, 16).hex())\n",
                              &out));
   return out;
}

TEST(PolicyKeyDerivation, PassphraseKeyMatchesOutsideOracles)
{
   // The third phrase has bytes above 0x7f and a '#'. Its expected value is computed over the
   // plain bytes, so a pass phrase is hashed without the #23 escape that directory credentials
   // get.
   const char *phrases[] = {"secret", "", "p\xc3\xa4ss w#rd", "a much longer pass phrase than "
                                                              "one block of SHA-1 input is wide"};
   for (const char *p : phrases) {
      SCOPED_TRACE(p);
      KeyGuard k1, k2;
      ASSERT_EQ(0, PolicyPassphraseKey(p, &k1));
      // Two derivations of one phrase must agree: nothing random may enter the key, or a password
      // could not open later what it sealed before.
      ASSERT_EQ(0, PolicyPassphraseKey(p, &k2));
      EXPECT_EQ(Hex(k1), Hex(k2));
      EXPECT_STREQ("AES-128", CryptoCipher_ToString(CryptoKey_GetCipher(k1)));
      std::string hexPw;
      // The unsigned char matters. As a signed char, 0xc3 would widen to ffffffc3 and the
      // three-byte buffer would keep "ff" instead of "c3".
      for (const unsigned char *c = (const unsigned char *)p; *c; c++) {
         char b[3];
         snprintf(b, sizeof b, "%02x", *c);
         hexPw += b;
      }
      EXPECT_EQ(PythonPbkdf2("bytes.fromhex('" + hexPw + "')"), Hex(k1));
      // The empty phrase is compared with python alone; for it hexPw is empty too, and
      // bytes.fromhex('') still gives python a valid empty password.
      if (p[0] != '\0') {
         int status = -1;
         std::string ossl = oracle::Shell(
            "openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt hexpass:" + hexPw +
               " -kdfopt hexsalt:b3172e9a05c4d86f -kdfopt iter:16 PBKDF2 2>/dev/null | tr -d ':\\n'",
            &status);
         if (status == 0) {
            // openssl prints upper-case hex with colons. The tr in the command drops the colons
            // and the line end, and this loop lowers the case to match Hex.
            for (auto &ch : ossl) ch = (char)tolower((unsigned char)ch);
            EXPECT_EQ(ossl, Hex(k1));
         } else {
            printf("openssl kdf not available here; python is the oracle\n");
         }
      }
   }
   // Null is refused as an argument, while the empty phrase above is a valid input with a key of
   // its own.
   KeyGuard none;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyPassphraseKey(nullptr, &none));
}

TEST(PolicyKeyDerivation, DirectoryKeyOverJoinedCredentials)
{
   // The joined text: each string and its NUL, with "#" and NUL escaped as #23 and #00.
   const struct {
      // py is the python literal for the expected joined text. An empty domain still adds its
      // terminator, so the second row ends in #00#00. The terminators keep the field borders in
      // the key: "ab" with "c" joins to ab#00c#00, but "a" with "bc" to a#00bc#00.
      const char *user, *password, *domain;
      const char *py;
   } cases[] = {
      {"alice", "pw", "CORP", "'alice#00pw#00CORP#00'"},
      {"bob", "h#sh", "", "'bob#00h#23sh#00#00'"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.user);
      PolicyAuthData *creds = PolicyAuthData_NewAD(c.user, c.password, c.domain);
      KeyGuard k;
      ASSERT_EQ(0, PolicyGetADCredsKey(creds, &k));
      EXPECT_EQ(PythonPbkdf2(std::string(c.py) + ".encode()"), Hex(k));
      PolicyAuthData_Free(creds);
   }
   // Starts from an empty domain, which is accepted, and turns it into a null one, which is not.
   // The string is freed first so that it doesn't leak, and the field is then set to null so that
   // PolicyAuthData_Free has no stale pointer to free.
   PolicyAuthData *noDomain = PolicyAuthData_NewAD("alice", "pw", "");
   free(noDomain->domain);
   noDomain->domain = nullptr;
   KeyGuard k;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyGetADCredsKey(noDomain, &k));
   EXPECT_EQ(nullptr, k.k);
   RingGuard r;
   // The ring is built from the same credentials, so it has to pass on the same error and leave
   // the output null.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicySetupPassphraseRing(nullptr, noDomain, &r));
   EXPECT_EQ(nullptr, r.r);
   PolicyAuthData_Free(noDomain);
}

// One entry per usable phrase: an ASCII password and directory credentials each give one.
// Credentials of type none are a valid object with nothing to derive from and give BAD_STATE,
// whereas null credentials are INVALID_ARGS. These calls also show that a null first argument is
// accepted.
TEST(PolicyKeyRings, PassphraseRings)
{
   PolicyAuthData *pw = PolicyAuthData_NewPassword("plain ascii");
   RingGuard r;
   ASSERT_EQ(0, PolicySetupPassphraseRing(nullptr, pw, &r));
   EXPECT_EQ(1, KeySafeUserRing_GetCount(r));
   PolicyAuthData_Free(pw);

   PolicyAuthData *ad = PolicyAuthData_NewAD("alice", "pw", "");
   RingGuard adRing;
   ASSERT_EQ(0, PolicySetupPassphraseRing(nullptr, ad, &adRing));
   EXPECT_EQ(1, KeySafeUserRing_GetCount(adRing));
   PolicyAuthData_Free(ad);

   PolicyAuthData *none = PolicyAuthData_New(POLICY_AUTH_NONE);
   // This guard can serve two calls because both are expected to fail and leave it null.
   RingGuard noRing;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicySetupPassphraseRing(nullptr, none, &noRing));
   EXPECT_EQ(nullptr, noRing.r);
   PolicyAuthData_Free(none);
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicySetupPassphraseRing(nullptr, nullptr, &noRing));
}

// Gives each test its own database and directory. The locals of a test body are destroyed before
// these members, so whatever they hold on db is released while db still exists.
class PolicyKeyStore : public testing::Test {
protected:
   PolicyDb db;
   mgmtpeer::TempDir tmp;
};

TEST_F(PolicyKeyStore, ImplicitKey)
{
   ManagedVM vm(tmp.Path(), "implicit", kPolicy);
   StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
   // A policy that never had an implicit key answers BAD_STATE. Text that is present but unusable,
   // as at the end of this test, answers CRYPTO, so callers can tell the two apart.
   RingGuard missing;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyRetrieveImplicitAuthKey(s, nullptr, &missing));
   EXPECT_EQ(nullptr, missing.r);

   // made comes from the set-up call and back is rebuilt from what that call stored in the state.
   // Equal key bytes show that the stored form is complete.
   RingGuard made, back;
   ASSERT_EQ(0, PolicySetupImplicitAuthKey(s, nullptr, &made));
   ASSERT_EQ(0, PolicyRetrieveImplicitAuthKey(s, nullptr, &back));
   // The counts are asserted because the lines below fetch index 0, which exists only in a ring
   // with an entry.
   ASSERT_EQ(1, KeySafeUserRing_GetCount(made));
   ASSERT_EQ(1, KeySafeUserRing_GetCount(back));
   KeyGuard k1, k2;
   ASSERT_EQ(0, KeySafeUserRing_GetKey(made, 0, &k1));
   ASSERT_EQ(0, KeySafeUserRing_GetKey(back, 0, &k2));
   EXPECT_EQ(Hex(k1), Hex(k2));

   // A new key replaces the old one.
   RingGuard again;
   ASSERT_EQ(0, PolicySetupImplicitAuthKey(s, nullptr, &again));
   KeyGuard k3;
   ASSERT_EQ(0, KeySafeUserRing_GetKey(again, 0, &k3));
   EXPECT_NE(Hex(k1), Hex(k3));

   // Overwrites the property the implicit key is read from, so the next retrieval meets text that
   // is no key.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_ENC_WITH_NO_AUTH, "not a key",
                                     POLICY_PROP_END));
   RingGuard bad;
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicyRetrieveImplicitAuthKey(s, nullptr, &bad));
   EXPECT_EQ(nullptr, bad.r);
}

TEST_F(PolicyKeyStore, InstanceKeyCache)
{
   ManagedVM vm(tmp.Path(), "cache", kPolicy);
   StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));

   // An empty cache is not an error: the call returns 0 and the key stays null. Callers must look
   // at the pointer as well as at the result.
   KeyGuard nothing;
   ASSERT_EQ(0, PolicyGetKeyFromCache(s, nullptr, &nothing));
   EXPECT_EQ(nullptr, nothing.k);

   const CryptoCipher *aes = nullptr;
   ASSERT_EQ(0, CryptoCipher_FromString("AES-128", &aes));
   KeyGuard instance, cacheKey, otherKey;
   ASSERT_EQ(0, CryptoKey_Generate(aes, &instance));
   ASSERT_EQ(0, PolicyPassphraseKey("user password", &cacheKey));
   ASSERT_EQ(0, PolicyPassphraseKey("wrong password", &otherKey));
   char *plainText = nullptr;
   size_t plainLength = 0;
   ASSERT_EQ(0, CryptoKey_Export(instance, nullptr, &plainText, &plainLength));
   // Keeps the exported text from "key=" to its end, the part that carries the key material. The
   // loop below searches the stored property for exactly this text. If the export had no "key=",
   // substr would throw and the test would fail instead of searching for nothing.
   std::string material = std::string(plainText).substr(std::string(plainText).find("key="));
   free(plainText);

   // The order counts. The pass with the cache key runs last and replaces the first entry, so the
   // checks after the loop work on an entry sealed with cacheKey.
   for (bool withCacheKey : {false, true}) {
      SCOPED_TRACE(withCacheKey);
      CryptoKey *ck = withCacheKey ? (CryptoKey *)cacheKey : nullptr;
      ASSERT_EQ(0, PolicySetKeyInCache(s, ck, instance));
      Text stored;
      ASSERT_EQ(0, Policy_GetProperties(s, POLICY_PROP_MD_CACHE_INSTANCE_DATA, &stored,
                                        POLICY_PROP_END));
      EXPECT_EQ(std::string::npos, stored.str().find(material)) << "key stored in the clear";
      // rfind with position 0 matches only at the start of the text. Without a cache key the
      // stored text must begin with type=wrappedData; with one it must not.
      EXPECT_EQ(!withCacheKey, stored.str().rfind("type=wrappedData", 0) == 0);
      KeyGuard back;
      ASSERT_EQ(0, PolicyGetKeyFromCache(s, ck, &back));
      ASSERT_NE(nullptr, back.k);
      EXPECT_EQ(Hex(instance), Hex(back));

      // The cache reached the policy file.
      PolicyDb other;
      StateGuard fresh(other.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(fresh, vm.policy.c_str(), nullptr, vm.ring));
      KeyGuard fromFile;
      // The reader has to pass the same cache key, or null, as the writer did; the file alone does
      // not open the entry.
      ASSERT_EQ(0, PolicyGetKeyFromCache(fresh, ck, &fromFile));
      EXPECT_EQ(Hex(instance), Hex(fromFile));
   }

   KeyGuard wrong;
   // A wrong cache key gives AUTH_FAILED, whereas a wrong wrapping password below gives CRYPTO, so
   // a mistyped password can be told from an entry of another deployment.
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, PolicyGetKeyFromCache(s, otherKey, &wrong));
   EXPECT_EQ(nullptr, wrong.k);

   // Another wrapping password (the VM process's configuration sets it) cannot read what
   // the default one wrote, and writes what it can read again.
   Dictionary *settings = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      settings, "policy.instanceCache.wrapPassword = \"another deployment\"\n", DICT_LEVEL_FILE,
      FALSE));
   // The empty braces zero the members that are not set below. The lambdas capture nothing, since
   // only then do they convert to plain function pointers; the dictionary reaches them through
   // clientData.
   ConfigProcessSource source = {};
   source.name = "test";
   source.dictionary = [](void *d) { return (Dictionary *)d; };
   source.write = [](void *) { return (Bool)TRUE; };
   source.clientData = settings;
   // Installs a process-wide source that points at locals of this test. Until it is put back the
   // checks are EXPECT and not ASSERT: an ASSERT would return early and leave the process with a
   // pointer into a dead stack frame.
   const ConfigProcessSource *previous = Config_SetProcessSource(&source);
   KeyGuard elsewhere;
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicyGetKeyFromCache(s, cacheKey, &elsewhere));
   EXPECT_EQ(nullptr, elsewhere.k);
   EXPECT_EQ(0, PolicySetKeyInCache(s, cacheKey, instance));
   KeyGuard same;
   EXPECT_EQ(0, PolicyGetKeyFromCache(s, cacheKey, &same));
   EXPECT_EQ(Hex(instance), Hex(same));
   // Must come before Dictionary_Free, because the installed source still hands out that
   // dictionary.
   Config_SetProcessSource(previous);
   Dictionary_Free(settings);
   // The entry was last written under the other wrapping password, so with the default one back in
   // force the right cache key no longer opens it.
   KeyGuard notDefault;
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicyGetKeyFromCache(s, cacheKey, &notDefault));

   // Text that can't be decoded gives BAD_STATE, a third answer next to AUTH_FAILED and CRYPTO.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_CACHE_INSTANCE_DATA, "!!not base64!!",
                                     POLICY_PROP_END));
   KeyGuard damaged;
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyGetKeyFromCache(s, cacheKey, &damaged));
   EXPECT_EQ(nullptr, damaged.k);
}

// Returns a ring that the caller owns and puts into a guard. The credentials are freed before the
// return, so the ring must not depend on them. A failure is recorded by the EXPECT and the ring is
// then null.
KeySafeUserRing *
PasswordRing(const char *password)
{
   PolicyAuthData *creds = PolicyAuthData_NewPassword(password);
   KeySafeUserRing *r = nullptr;
   EXPECT_EQ(0, PolicySetupPassphraseRing(nullptr, creds, &r));
   PolicyAuthData_Free(creds);
   return r;
}

TEST_F(PolicyKeyStore, ClearCryptoChallenge)
{
   ManagedVM vm(tmp.Path(), "clear", kPolicy);
   StateGuard s(db.State());
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
   // Two rings from different passwords; each check below is made with both, so a check that
   // accepted everything would fail.
   RingGuard right, wrong;
   right.r = PasswordRing("right one");
   wrong.r = PasswordRing("wrong one");

   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyCheckClearCryptoAuth(s, right));
   ASSERT_EQ(0, PolicySetupClearCryptoAuth(s, right, FALSE, TRUE));
   EXPECT_EQ(0, PolicyCheckClearCryptoAuth(s, right));
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, PolicyCheckClearCryptoAuth(s, wrong));

   // The saved policy carries it, sealed: another process checks the same password.
   {
      PolicyDb other;
      StateGuard fresh(other.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(fresh, vm.policy.c_str(), nullptr, vm.ring));
      EXPECT_EQ(0, PolicyCheckClearCryptoAuth(fresh, right));
      Text stored;
      ASSERT_EQ(0, Policy_GetProperties(fresh, POLICY_PROP_MD_AUTH_WITH_NO_ENC, &stored,
                                        POLICY_PROP_END));
      EXPECT_EQ(std::string::npos, stored.str().find("QUVPROV"));
   }

   // A portable deployment's challenge goes to its own property and leaves the other alone.
   Text before;
   // The challenge as it stands before the portable one is written, for comparison afterwards.
   Policy_GetProperties(s, POLICY_PROP_MD_AUTH_WITH_NO_ENC, &before, POLICY_PROP_END);
   // Uses the other ring on purpose. The portable challenge then opens with wrong and not with
   // right, the reverse of the ordinary one, so a mix-up of the two properties would show.
   ASSERT_EQ(0, PolicySetupClearCryptoAuth(s, wrong, TRUE, FALSE));
   Text portable, after;
   Policy_GetProperties(s, POLICY_PROP_MD_POCKET_DEPLOY_CHALLENGE, &portable,
                        POLICY_PROP_MD_AUTH_WITH_NO_ENC, &after, POLICY_PROP_END);
   EXPECT_EQ(before.str(), after.str());
   EXPECT_EQ(0, PolicyCheckClearCryptoAuthNoState(portable.p, wrong));
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, PolicyCheckClearCryptoAuthNoState(portable.p, right));

   // A safe the ring opens but with another payload, and text that is no safe at all.
   KeySafe *foreign = nullptr;
   // The length 8 counts the seven letters and the closing NUL. The ring does open this one, so
   // the refusal below comes from the payload and is CRYPTO, not AUTH_FAILED.
   ASSERT_EQ(0, KeySafe_Create(right, (const uint8 *)"OTHERPY", 8, &foreign));
   char *foreignText = nullptr;
   size_t foreignLength = 0;
   ASSERT_EQ(0, KeySafe_Export(foreign, &foreignText, &foreignLength));
   KeySafe_Destroy(foreign);
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicyCheckClearCryptoAuthNoState(foreignText, right));
   free(foreignText);
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicyCheckClearCryptoAuthNoState("not a key safe", right));
   EXPECT_EQ(nullptr, Policy_GetExportedChallengeKeySafeForRing(nullptr));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicySetupClearCryptoAuth(s, nullptr, FALSE, FALSE));
}

TEST_F(PolicyKeyStore, LocalRuntimeSetUp)
{
   KeyLocatorState *locator = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &locator));
   KeyLocator_EnableKeyCache(locator);
   // One row per combination of runtime encryption, credential type and server use. Encrypted or
   // partial runtime gives a one-entry ring, clear gives none. A password with clear runtime
   // leaves a challenge instead, no credentials with partial runtime leave an implicit key, and no
   // credentials with clear runtime leave neither. Rows that are refused store nothing.
   const struct {
      const char *name;
      const char *runtime;
      int type;
      bool useServer;
      PolicyError result;
      int ringEntries;          // -1: no ring
      bool challenge, implicitKey;
   } cases[] = {
      {"password, encrypted", "encrypted", POLICY_AUTH_PASSWORD, false, 0, 1, false, false},
      {"password, clear", "clear", POLICY_AUTH_PASSWORD, false, 0, -1, true, false},
      {"none, partial", "partial", POLICY_AUTH_NONE, false, 0, 1, false, true},
      {"none, clear", "clear", POLICY_AUTH_NONE, false, 0, -1, false, false},
      {"password on a server VM", "encrypted", POLICY_AUTH_PASSWORD, true, 15, -1, false, false},
      {"directory credentials", "encrypted", POLICY_AUTH_AD, false, 15, -1, false, false},
      // The policy names no script method: the runner refuses to run one.
      {"script not the method", "encrypted", POLICY_AUTH_SCRIPT, true, 15, -1, false, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The name must differ for each row, since all rows share one directory. Without the "s",
      // the password row on a server would use the same name as the first row.
      ManagedVM vm(tmp.Path(), std::string("rt-") + c.runtime + std::to_string(c.type) +
                                  (c.useServer ? "s" : ""),
                   std::string("header.support.version = \"4\"\n"
                               "pkgSettings.pkgCrypto = \"encrypted\"\n") +
                      "pkgSettings.runtimeCrypto = \"" + c.runtime +
                      "\"\n" + "header.policyServer.useServer = \"" +
                      (c.useServer ? "1" : "0") + "\"\n");
      PolicyDb vmDb;
      // The server flag is set in the VM's database as well as in the policy text, so both sources
      // agree for the row.
      ASSERT_EQ(0, Vmdb_Set(vmDb.ctx, (std::string(kVmRoot) + "header/policyServer/useServer").c_str(),
                            c.useServer ? "1" : "0"));
      StateGuard s(vmDb.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
      PolicyAuthData *creds = c.type == POLICY_AUTH_PASSWORD ? PolicyAuthData_NewPassword("pw")
                              : c.type == POLICY_AUTH_AD ? PolicyAuthData_NewAD("u", "pw", "d")
                                                         : PolicyAuthData_New(c.type);
      RingGuard ring;
      Text message;
      EXPECT_EQ(c.result, PolicySetupLocalRuntimeAuthInfo(s, creds, 0, locator, &ring, &message));
      EXPECT_EQ(c.ringEntries, ring.r == nullptr ? -1 : KeySafeUserRing_GetCount(ring));
      Text challenge, implicit;
      Policy_GetProperties(s, POLICY_PROP_MD_AUTH_WITH_NO_ENC, &challenge,
                           POLICY_PROP_MD_ENC_WITH_NO_AUTH, &implicit, POLICY_PROP_END);
      // Null and empty text both count as absent.
      EXPECT_EQ(c.challenge, challenge.p != nullptr && challenge.p[0] != '\0');
      EXPECT_EQ(c.implicitKey, implicit.p != nullptr && implicit.p[0] != '\0');
      if (c.challenge) {
         RingGuard right, wrong;
         right.r = PasswordRing("pw");
         // Differs from the real password only in case, which must be enough to be refused.
         wrong.r = PasswordRing("PW");
         EXPECT_EQ(0, PolicyCheckClearCryptoAuth(s, right));
         EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, PolicyCheckClearCryptoAuth(s, wrong));
      }
      if (c.type == POLICY_AUTH_SCRIPT) {
         EXPECT_NE(std::string::npos, message.str().find("authentication script")) << message.str();
      }
      PolicyAuthData_Free(creds);
   }
   KeyLocator_FreeState(locator);
}

TEST_F(PolicyKeyStore, PasswordChangeWithoutServer)
{
   // Both the policy's own type and the current type are "password"; the last block below sets
   // both to "none" and the change is refused.
   const char kBase[] = "header.support.version = \"4\"\n"
                        "pkgSettings.pkgCrypto = \"encrypted\"\n"
                        "policySet.updateFrequency = \"30\"\n"
                        "policySet.authentication.auth = \"password\"\n"
                        "metadata.currentAuthentication.auth = \"password\"\n";
   PolicyAuthData *oldPw = PolicyAuthData_NewPassword("old secret");
   PolicyAuthData *newPw = PolicyAuthData_NewPassword("new secret");
   PolicyAuthData *wrongPw = PolicyAuthData_NewPassword("not it");

   // Encrypted: the caller re-keys; the policy is untouched.
   {
      ManagedVM vm(tmp.Path(), "enc", std::string(kBase) + "pkgSettings.runtimeCrypto = \"encrypted\"\n");
      PolicyDb vmDb;
      StateGuard s(vmDb.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
      std::string before = mgmtpeer::ReadFile(vm.policy);
      // Starts at the opposite of the expected value, so a call that never writes it fails the
      // check. The clear block starts at TRUE for the same reason.
      Bool rekey = FALSE;
      Text message;
      EXPECT_EQ(0, Policy_ChangePassword(s, oldPw, newPw, &rekey, &message));
      EXPECT_TRUE(rekey);
      // "<null>" is what Text gives when no message was set.
      EXPECT_EQ("<null>", message.str());
      EXPECT_EQ(before, mgmtpeer::ReadFile(vm.policy));
   }
   // Clear: the old password must open the challenge; the new one then does, the old not.
   {
      ManagedVM vm(tmp.Path(), "clr", std::string(kBase) + "pkgSettings.runtimeCrypto = \"clear\"\n");
      PolicyDb vmDb;
      StateGuard s(vmDb.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
      RingGuard oldRing, newRing;
      oldRing.r = PasswordRing("old secret");
      newRing.r = PasswordRing("new secret");
      ASSERT_EQ(0, PolicySetupClearCryptoAuth(s, oldRing, FALSE, TRUE));

      Bool rekey = TRUE;
      Text message;
      EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Policy_ChangePassword(s, wrongPw, newPw, &rekey, &message));
      EXPECT_EQ("The password you entered is incorrect.", message.str());
      // The refused attempt must leave the old challenge in force, or a mistyped password would
      // lock the user out.
      EXPECT_EQ(0, PolicyCheckClearCryptoAuth(s, oldRing));

      Text none;
      // Takes a new Text, as the first one already holds the message of the refused attempt.
      ASSERT_EQ(0, Policy_ChangePassword(s, oldPw, newPw, &rekey, &none));
      EXPECT_FALSE(rekey);
      EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, PolicyCheckClearCryptoAuth(s, oldRing));
      EXPECT_EQ(0, PolicyCheckClearCryptoAuth(s, newRing));
      PolicyDb other;
      StateGuard fresh(other.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(fresh, vm.policy.c_str(), nullptr, vm.ring));
      EXPECT_EQ(0, PolicyCheckClearCryptoAuth(fresh, newRing));
   }
   // A VM whose authentication has no password refuses the change.
   {
      ManagedVM vm(tmp.Path(), "scr", "header.support.version = \"4\"\n"
                                      "pkgSettings.runtimeCrypto = \"encrypted\"\n"
                                      "policySet.authentication.auth = \"none\"\n"
                                      "metadata.currentAuthentication.auth = \"none\"\n");
      PolicyDb vmDb;
      StateGuard s(vmDb.State());
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm.policy.c_str(), nullptr, vm.ring));
      Bool rekey = FALSE;
      Text message;
      // Both passwords are well formed, so the refusal comes from the VM's authentication type
      // alone.
      EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_ChangePassword(s, oldPw, newPw, &rekey, &message));
   }
   PolicyAuthData_Free(oldPw);
   PolicyAuthData_Free(newPw);
   PolicyAuthData_Free(wrongPw);
}

} // namespace
