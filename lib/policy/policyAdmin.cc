/*
 * The administrator-mode password. The policy keeps a verifier of the password (the
 * key derived from it with the policy's salt), never the password; both the GUI and the
 * package tool check a typed password here, so that they cannot disagree.
 */
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "policy.h"

namespace {

/*
 * Rounds of the verifier: policy files carry verifiers made with this count, so it
 * cannot change without every package changing.
 */
const int kAdminVerifierRounds = 16;

/* The bytes of both buffers compared without an early exit. */
bool
SameBytes(const uint8 *a, size_t aLength, const uint8 *b, size_t bLength)
{
   if (aLength != bLength) {
      return false;
   }
   uint8 diff = 0;
   for (size_t i = 0; i < aLength; i++) {
      diff |= a[i] ^ b[i];
   }
   return diff == 0;
}

/* A secret buffer, wiped when it goes. */
struct Buffer {
   uint8 *data = nullptr;
   size_t length = 0;
   ~Buffer() { Crypto_Free(data, length); }
};

} // namespace

PolicyError
Policy_CheckAdminPassword(Dictionary *policy, const char *password)
{
   if (policy == NULL || password == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!Dict_GetBool(policy, FALSE, "policySet.adminOverride.enabled")) {
      return POLICY_ERROR_NOT_ALLOWED;
   }
   char *keyText = Dict_GetString(policy, NULL, "policySet.adminOverride.key");
   char *saltText = Dict_GetString(policy, NULL, "policySet.adminOverride.salt");
   Buffer verifier, salt;
   bool ready = keyText != NULL && saltText != NULL &&
                Base64_EasyDecode(saltText, &salt.data, &salt.length) &&
                Base64_EasyDecode(keyText, &verifier.data, &verifier.length) &&
                salt.length > 0;   // no salt would make the derivation pick a random one
   free(saltText);
   Crypto_FreeString(keyText);
   if (!ready) {
      return POLICY_ERROR_BAD_STATE;
   }

   char *mangled = NULL;
   const CryptoCipher *cipher = NULL;
   const CryptoPass2Key *pass2key = NULL;
   if (Crypto_ManglePassphrase(password, strlen(password), &mangled) != 0 ||
       CryptoCipher_FromString("AES-128", &cipher) != 0 ||
       CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2key) != 0) {
      Crypto_FreeString(mangled);
      return POLICY_ERROR_CRYPTO;
   }
   Buffer derived;
   uint8 *saltp = salt.data;
   size_t saltLength = salt.length;
   CryptoError err = CryptoPass2Key_Compute(pass2key, cipher, kAdminVerifierRounds, mangled,
                                            strlen(mangled), &saltp, &saltLength, &derived.data,
                                            &derived.length);
   Crypto_FreeString(mangled);
   if (err != 0) {
      return POLICY_ERROR_CRYPTO;
   }
   return SameBytes(derived.data, derived.length, verifier.data, verifier.length)
             ? POLICY_ERROR_SUCCESS
             : POLICY_ERROR_AUTH_FAILED;
}
