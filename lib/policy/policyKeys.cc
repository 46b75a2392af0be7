/*
 * Keys and rings: pass-phrase and directory keys, pass-phrase rings, the implicit key and
 * the instance-key cache.
 */
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "config.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policyInt.h"
#include "policyKeys.h"
#include "str.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"
#include "util.h"

/*
 * The derivation's salt and round count are part of the format: keys already sealed in
 * deployed VMs were made with them.
 */
static const uint8 kPassphraseSalt[8] = {0xb3, 0x17, 0x2e, 0x9a, 0x05, 0xc4, 0xd8, 0x6f};
static const int kPassphraseRounds = 16;

static const char kWrapPasswordSetting[] = "policy.instanceCache.wrapPassword";
static const char kWrapPasswordDefault[] = "{5C0D83A1-7E24-4B9F-A6D2-39F1E08B4C57}";

// Returns a new string that protects the cached instance key; the caller wipes it with
// Crypto_FreeString. PolicySetKeyInCache and PolicyGetKeyFromCache both use it and must get the
// same value, so a key cached before the setting was changed no longer imports.
static char *
WrapPassword(void)
{
   char *password = Config_GetString(kWrapPasswordDefault, "%s", kWrapPasswordSetting);
   if (password == NULL || password[0] == '\0') {
      /* An empty setting would wrap the cache under no secret at all. */
      free(password);
      password = strdup(kWrapPasswordDefault);
   }
   return password;
}

// Derives an AES-128 key from a pass phrase. Salt and rounds are fixed, so the same phrase gives
// the same key each time and nothing besides the phrase has to be stored. On success the caller
// owns the key; on a failed derivation *key is NULL.
extern "C" PolicyError
PolicyPassphraseKey(const char *passPhrase, CryptoKey **key)
{
   if (passPhrase == NULL || key == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *key = NULL;
   // The two algorithm names are as much part of the format as the salt: another cipher or
   // derivation would give a different key for the same phrase.
   const CryptoCipher *cipher = NULL;
   const CryptoPass2Key *pass2key = NULL;
   if (CryptoCipher_FromString("AES-128", &cipher) != 0 ||
       CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2key) != 0) {
      return POLICY_ERROR_CRYPTO;
   }
   // The derivation takes the salt and its length by address, so it is given a heap copy and not
   // the constant array.
   uint8 *salt = (uint8 *)malloc(sizeof kPassphraseSalt);
   if (salt == NULL) {
      return POLICY_ERROR_CRYPTO;
   }
   memcpy(salt, kPassphraseSalt, sizeof kPassphraseSalt);
   size_t saltLength = sizeof kPassphraseSalt;
   CryptoError err = CryptoPass2Key_MakeKey(pass2key, cipher, kPassphraseRounds, passPhrase,
                                            strlen(passPhrase), &salt, &saltLength, key);
   free(salt);
   if (err != 0) {
      *key = NULL;
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

/* The three directory strings joined; wipe with Crypto_FreeString. */
static char *
CombineADCreds(const PolicyAuthData *creds)
{
   // The order of the parts is fixed, since the joined string serves as the pass phrase both for
   // PolicyGetADCredsKey and for the ring of PolicySetupPassphraseRing. Another order would no
   // longer match keys sealed before. Both callers check first that no part is NULL.
   char *parts[3] = {creds->userName, creds->password, creds->domain};
   return Util_CombineStrings(parts, 3);
}

extern "C" PolicyError
PolicyGetADCredsKey(const PolicyAuthData *creds, CryptoKey **key)
{
   if (creds == NULL || key == NULL || creds->userName == NULL || creds->password == NULL ||
       creds->domain == NULL) {
      Log("PolicyGetADCreds: Invalid credentials.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *joined = CombineADCreds(creds);
   if (joined == NULL) {
      Log("PolicyGetADCredsKey: Could not combine creds strings.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   PolicyError err = PolicyPassphraseKey(joined, key);
   // The joined string contains the password in clear, so it is wiped as soon as the key is
   // derived, whether or not that worked.
   Crypto_FreeString(joined);
   if (err != 0) {
      Log("PolicyGetADCredsKey: Failed to derive key from creds.\n");
   }
   return err;
}

// Replaces a UTF-8 phrase by its form in the current locale's encoding. TRUE means that the string
// was replaced by different bytes; FALSE means it is as before, also when it cannot be encoded. In
// a Latin-1 locale the two bytes C3 A9 become the single byte E9 and the result is TRUE, while
// plain ASCII stays the same and gives FALSE. The old string is freed, so the caller must hold no
// other pointer to it.
extern "C" Bool
PolicyReencodePassphrase(char **passPhrase)
{
   if (passPhrase == NULL || *passPhrase == NULL) {
      return FALSE;
   }
   char *local = Unicode_Encode(*passPhrase, Unicode_GetCurrentEncoding());
   if (local == NULL) {
      return FALSE;
   }
   if (strcmp(local, *passPhrase) == 0) {
      Crypto_FreeString(local);
      return FALSE;
   }
   Crypto_FreeString(*passPhrase);
   *passPhrase = local;
   return TRUE;
}

// Makes a ring that opens with the user's pass phrase: the password itself, or the three directory
// strings joined. The locator may be NULL, as PolicySetupLocalRuntimeAuthInfo does for a clear VM.
// On success the caller owns the ring; on failure *ring stays NULL once the arguments have been
// accepted.
extern "C" PolicyError
PolicySetupPassphraseRing(KeyLocatorState *locator, const PolicyAuthData *creds,
                          KeySafeUserRing **ring)
{
   if (creds == NULL || ring == NULL) {
      Log("PolicySetupPassphraseRing: Failed argument validation.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *ring = NULL;
   char *phrase = NULL;
   if (creds->type == POLICY_AUTH_PASSWORD && creds->password != NULL) {
      phrase = strdup(creds->password);
   } else if (creds->type == POLICY_AUTH_AD) {
      if (creds->userName == NULL || creds->password == NULL || creds->domain == NULL) {
         Log("PolicySetupPassphraseRing: Failed argument validation.\n");
         return POLICY_ERROR_INVALID_ARGS;
      }
      phrase = CombineADCreds(creds);
   } else {
      // Password credentials without a password end up here too, along with script credentials and
      // those of type none.
      Log("PolicySetupPassphraseRing: credentials of type %d carry no pass phrase.\n",
          creds->type);
      return POLICY_ERROR_BAD_STATE;
   }
   if (phrase == NULL) {
      return POLICY_ERROR_CRYPTO;
   }
   KeySafeUserRing *made = NULL;
   PolicyError result = 0;
   if (KeySafeUserRing_Create(&made) != 0 ||
       KeySafeUserRing_AddPassphraseEx(made, phrase, locator) != 0) {
      result = POLICY_ERROR_CRYPTO;
   } else if (creds->type == POLICY_AUTH_PASSWORD && PolicyReencodePassphrase(&phrase)) {
      /* A phrase typed in a non-UTF-8 locale may have sealed the keys in its own bytes. */
      KeySafeError ksErr = KeySafeUserRing_AddPassphraseEx(made, phrase, locator);
      // The second form of the phrase is an extra. The ring already holds the UTF-8 one, so a
      // failure here is logged and the ring is still returned.
      if (ksErr != 0) {
         Log("PolicySetupPassphraseRing: Failed to add local passphrase: %s.\n",
             KeySafe_Err2String(ksErr));
      }
   }
   Crypto_FreeString(phrase);
   if (result != 0) {
      KeySafeUserRing_Destroy(made);
      return result;
   }
   *ring = made;
   return 0;
}

// Adds the key as it is, without the server role that ServerRoleRing gives its keys.
extern "C" PolicyError
PolicyAddKeyToRing(KeySafeUserRing *ring, CryptoKey *key)
{
   if (ring == NULL || key == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   return KeySafeUserRing_AddKey(ring, key) == 0 ? 0 : POLICY_ERROR_CRYPTO;
}

/* A new ring holding key as a server-role key; logs under the caller's name. */
static PolicyError
ServerRoleRing(const char *fn, CryptoKey *key, KeyLocatorState *locator, KeySafeUserRing **ring)
{
   // The result is written only on success, so callers set *ring to NULL beforehand. The key stays
   // the caller's: both callers free it after this returns.
   KeySafeUserRing *made = NULL;
   KeySafeError ksErr = KeySafeUserRing_Create(&made);
   if (ksErr != 0) {
      Log("%s: could not create key ring: %s\n", fn, KeySafe_Err2String(ksErr));
      return POLICY_ERROR_CRYPTO;
   }
   ksErr = KeySafeUserRing_AddServerRoleKey(made, key, locator);
   if (ksErr != 0) {
      Log("%s: could not initialize key ring and cache: %s\n", fn, KeySafe_Err2String(ksErr));
      KeySafeUserRing_Destroy(made);
      return POLICY_ERROR_CRYPTO;
   }
   *ring = made;
   return 0;
}

// Rebuilds the ring of a VM that is encrypted without credentials, from the key that
// PolicySetupImplicitAuthKey stored in the metadata. An absent key is an error here, unlike the
// empty cache in PolicyGetKeyFromCache.
extern "C" PolicyError
PolicyRetrieveImplicitAuthKey(PolicyState *state, KeyLocatorState *locator,
                              KeySafeUserRing **ring)
{
   if (state == NULL || ring == NULL) {
      Log("PolicyRetrieveImplicitAuthKey: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *ring = NULL;
   char *text = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_ENC_WITH_NO_AUTH, &text,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyRetrieveImplicitAuthKey: could not get implicit auth key property: %d.\n", err);
      return err;
   }
   if (text == NULL || text[0] == '\0') {
      Crypto_FreeString(text);
      Log("PolicyRetrieveImplicitAuthKey: no implicit key found.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   CryptoKey *key = NULL;
   // No password is given because the key was exported without one; the two calls have to agree.
   CryptoError cErr = CryptoKey_Import(text, strlen(text), NULL, &key);
   Crypto_FreeString(text);
   if (cErr != 0) {
      Log("PolicyRetrieveImplicitAuthKey: could not import implicit auth key: %d.\n", cErr);
      return POLICY_ERROR_CRYPTO;
   }
   err = ServerRoleRing("PolicyRetrieveImplicitAuthKey", key, locator, ring);
   CryptoKey_Free(key);
   return err;
}

// Generates a new key on each call and stores it over the previous one, then returns a ring that
// holds it. The property is set in the state only; the policy file is not saved here, so the
// caller has to see to that for the key to last.
extern "C" PolicyError
PolicySetupImplicitAuthKey(PolicyState *state, KeyLocatorState *locator,
                           KeySafeUserRing **ring)
{
   if (state == NULL || ring == NULL) {
      Log("PolicySetupImplicitAuthKey: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *ring = NULL;
   const CryptoCipher *cipher = NULL;
   CryptoKey *key = NULL;
   CryptoError cErr = CryptoCipher_FromString("AES-128", &cipher);
   if (cErr == 0) {
      cErr = CryptoKey_Generate(cipher, &key);
   }
   if (cErr != 0) {
      Log("PolicySetupImplicitAuthKey: could not create implicit auth key: %d.\n", cErr);
      return POLICY_ERROR_CRYPTO;
   }
   char *text = NULL;
   size_t length = 0;
   cErr = CryptoKey_Export(key, NULL, &text, &length);
   if (cErr != 0) {
      Log("PolicySetupImplicitAuthKey: could not export implicit auth key: %d.\n", cErr);
      CryptoKey_Free(key);
      return POLICY_ERROR_CRYPTO;
   }
   // The key is recorded before the ring is made, so no ring is handed out for a key that the
   // state does not hold.
   PolicyError err = Policy_SetProperties(state, POLICY_PROP_MD_ENC_WITH_NO_AUTH, text,
                                          POLICY_PROP_END);
   Crypto_Free(text, length);
   if (err != 0) {
      Log("PolicySetupImplicitAuthKey: could not set implicit auth key property: %d.\n", err);
      CryptoKey_Free(key);
      return err;
   }
   err = ServerRoleRing("PolicySetupImplicitAuthKey", key, locator, ring);
   CryptoKey_Free(key);
   return err;
}

// Stores the instance key in up to two layers. It is exported under the wrap password, and if a
// cache key is given, that text is also encrypted with a MAC and encoded as Base64.
// PolicyGetKeyFromCache undoes the same layers, so both calls must agree on whether there is a
// cache key. The policy file is saved at once.
extern "C" PolicyError
PolicySetKeyInCache(PolicyState *state, CryptoKey *cacheKey, CryptoKey *key)
{
   if (state == NULL || key == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *password = WrapPassword();
   char *text = NULL;
   size_t length = 0;
   CryptoError cErr = CryptoKey_Export(key, password, &text, &length);
   Crypto_FreeString(password);
   if (cErr != 0) {
      Log("PolicySetKeyInCache: could not export the instance key: %d.\n", cErr);
      return POLICY_ERROR_CRYPTO;
   }
   // Without a cache key, stored is the exported text itself. With one, the text is wiped and
   // stored becomes the Base64 string. Either way one buffer is left, and the single Crypto_Free
   // below releases it.
   char *stored = text;
   size_t storedLength = length;
   if (cacheKey != NULL) {
      const CryptoKeyedHash *mac = NULL;
      uint8 *sealed = NULL;
      size_t sealedLength = 0;
      cErr = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
      if (cErr == 0) {
         cErr = CryptoKey_EncryptWithMAC(cacheKey, mac, (const uint8 *)text, length, &sealed,
                                         &sealedLength);
      }
      // The exported text is released before the result is tested, so it is wiped on failure as
      // well.
      Crypto_Free(text, length);
      if (cErr != 0) {
         Log("PolicySetKeyInCache: could not seal the instance key: %d.\n", cErr);
         return POLICY_ERROR_CRYPTO;
      }
      stored = NULL;
      // The property holds text, and sealed bytes may contain NULs, so they are encoded first.
      Bool encoded = Base64_EasyEncode(sealed, sealedLength, &stored);
      free(sealed);
      if (!encoded || stored == NULL) {
         Log("PolicySetKeyInCache: could not encode the sealed instance key.\n");
         return POLICY_ERROR_BAD_STATE;
      }
      storedLength = strlen(stored);
   }
   PolicyError err = Policy_SetProperties(state, POLICY_PROP_MD_CACHE_INSTANCE_DATA, stored,
                                          POLICY_PROP_END);
   Crypto_Free(stored, storedLength);
   if (err != 0) {
      Log("PolicySetKeyInCache: could not store the instance key: %d.\n", err);
      return err;
   }
   return Policy_SavePolicyFile(state);
}

// Reads back what PolicySetKeyInCache stored. The return value tells the failures apart: a cache
// that does not decode is a bad state, one that the cache key does not open is an authentication
// failure, and a text that does not import is a crypto error.
extern "C" PolicyError
PolicyGetKeyFromCache(PolicyState *state, CryptoKey *cacheKey, CryptoKey **key)
{
   if (state == NULL || key == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *key = NULL;
   char *stored = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_CACHE_INSTANCE_DATA, &stored,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyGetKeyFromCache: could not read the instance-key cache: %d.\n", err);
      return err;
   }
   // An empty cache is a success with *key still NULL, so a caller must test the key as well as
   // the return value.
   if (stored == NULL || stored[0] == '\0') {
      free(stored);
      return 0;
   }
   char *text = stored;
   size_t length = strlen(stored);
   if (cacheKey != NULL) {
      uint8 *sealed = NULL;
      size_t sealedLength = 0;
      Bool decoded = Base64_EasyDecode(stored, &sealed, &sealedLength);
      free(stored);
      if (!decoded) {
         Log("PolicyGetKeyFromCache: the instance-key cache does not decode.\n");
         return POLICY_ERROR_BAD_STATE;
      }
      const CryptoKeyedHash *mac = NULL;
      uint8 *plain = NULL;
      size_t plainLength = 0;
      CryptoError cErr = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
      if (cErr == 0) {
         // The MAC must match before any plain text is used, so a wrong cache key shows up here
         // and not as a broken import later.
         cErr = CryptoKey_DecryptWithMAC(cacheKey, mac, sealed, sealedLength, &plain,
                                         &plainLength);
      }
      free(sealed);
      if (cErr != 0) {
         Log("PolicyGetKeyFromCache: the cache key does not open the instance-key cache.\n");
         return POLICY_ERROR_AUTH_FAILED;
      }
      /* The sealed text carries no NUL of its own. */
      text = (char *)malloc(plainLength + 1);
      if (text == NULL) {
         Crypto_Free(plain, plainLength);
         return POLICY_ERROR_CRYPTO;
      }
      memcpy(text, plain, plainLength);
      text[plainLength] = '\0';
      Crypto_Free(plain, plainLength);
      length = plainLength;
   }
   char *password = WrapPassword();
   CryptoError cErr = CryptoKey_Import(text, length, password, key);
   Crypto_FreeString(password);
   // Both ways of getting here leave a buffer of length + 1 bytes. A sealed text of 120 bytes was
   // copied into 121, and a plain one ends in the NUL that strlen did not count.
   Crypto_Free(text, length + 1);
   if (cErr != 0) {
      *key = NULL;
      Log("PolicyGetKeyFromCache: could not import the cached instance key: %d.\n", cErr);
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

// Runs the VM's authentication script and returns a ring with the key it yields. The message slot
// is required here, and on a script failure its old text is freed and replaced, so it must hold
// NULL or a heap string.
extern "C" PolicyError
PolicySetupScriptRing(PolicyState *state, KeyLocatorState *locator, int mode,
                      KeySafeUserRing **ring, char **message)
{
   if (state == NULL || ring == NULL || message == NULL) {
      Log("PolicySetupScriptRing: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *ring = NULL;
   // The ring is created before the script runs, so that a failure to create it is found without
   // running the script for nothing.
   KeySafeUserRing *made = NULL;
   KeySafeError ksErr = KeySafeUserRing_Create(&made);
   if (ksErr != 0) {
      Log("PolicySetupScriptRing: could not create user ring: %s\n", KeySafe_Err2String(ksErr));
      return POLICY_ERROR_CRYPTO;
   }
   CryptoKey *key = NULL;
   char *scriptMessage = NULL;
   PolicyError err = PolicyRunAuthenticationScript(state, locator, mode, &key, &scriptMessage);
   if (err != 0 || key == NULL) {
      // A script that reports success but yields no key is treated as a script failure, since
      // there is nothing to put in the ring.
      if (err == 0) {
         err = POLICY_ERROR_SCRIPT;
      }
      // The text names the VM and then quotes the script's own message, with empty strings for
      // missing parts. If the localised format is not found, a noun "VM" and a message "denied"
      // give "VM: denied".
      char *noun = PolicyGetMVMName();
      char *format = Msg_GetString("@&!*@*@(msg.policyCrypto.authScriptFailure)Error running "
                                   "your %s's authentication script: %s");
      free(*message);
      *message = Str_Asprintf(NULL, format != NULL ? format : "%s: %s", noun != NULL ? noun : "",
                              scriptMessage != NULL ? scriptMessage : "");
      free(format);
      free(noun);
      free(scriptMessage);
      CryptoKey_Free(key);
      KeySafeUserRing_Destroy(made);
      Log("PolicySetupScriptRing: running the script failed: %d.\n", err);
      return err;
   }
   free(scriptMessage);
   ksErr = KeySafeUserRing_AddServerRoleKey(made, key, locator);
   CryptoKey_Free(key);
   if (ksErr != 0) {
      Log("PolicySetupScriptRing: failed to server key with caching: %s.\n",
          KeySafe_Err2String(ksErr));
      KeySafeUserRing_Destroy(made);
      return POLICY_ERROR_CRYPTO;
   }
   *ring = made;
   return 0;
}

// Sets up authentication by credential type and by whether the runtime level is clear. An
// encrypted VM gets a ring in *ring. A clear one gets a challenge made from a temporary ring, and
// *ring stays NULL although the result is 0, so callers must expect that. Under a server only
// script credentials are accepted.
extern "C" PolicyError
PolicySetupLocalRuntimeAuthInfo(PolicyState *state, const PolicyAuthData *creds, int mode,
                                KeyLocatorState *locator, KeySafeUserRing **ring,
                                char **message)
{
   static const char fn[] = "PolicySetupLocalRuntimeAuthInfo";
   if (state == NULL || creds == NULL || locator == NULL || ring == NULL ||
       (state->useServer && creds->type != POLICY_AUTH_SCRIPT)) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   *ring = NULL;
   int level = POLICY_CRYPTO_CLEAR;
   PolicyError err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   if (err != 0) {
      Log("%s: could not get runtime crypto level: %d.\n", fn, err);
      return err;
   }
   // PolicySetupScriptRing insists on a message slot, so a caller without one gets this local
   // slot, which is freed at the end.
   char *ignored = NULL;
   char **msg = message != NULL ? message : &ignored;
   KeySafeUserRing *challengeRing = NULL;
   switch (creds->type) {
   case POLICY_AUTH_SCRIPT:
      if (level != POLICY_CRYPTO_CLEAR) {
         err = PolicySetupScriptRing(state, locator, mode, ring, msg);
         if (err != 0) {
            Log("%s: could not set up script ring: %d.\n", fn, err);
         }
         break;
      }
      // A clear VM has nothing for the key to open. The ring serves only to make the challenge
      // against which later credentials are checked, and it is destroyed below.
      err = PolicySetupScriptRing(state, locator, mode, &challengeRing, msg);
      if (err != 0) {
         Log("%s: could not set up script ring for clear crypto authentication: %d.\n", fn,
             err);
         break;
      }
      err = PolicySetupClearCryptoAuth(state, challengeRing, FALSE, TRUE);
      if (err != 0) {
         Log("%s: could not set up clear crypto script based authentication challenge: %d.\n",
             fn, err);
      }
      break;
   case POLICY_AUTH_PASSWORD:
      if (level != POLICY_CRYPTO_CLEAR) {
         err = PolicySetupPassphraseRing(locator, creds, ring);
         if (err != 0) {
            Log("%s: could not set up password ring: %d.\n", fn, err);
         }
         break;
      }
      // No locator is passed here, in contrast to the encrypted case, because this ring is used
      // for the challenge and then dropped.
      err = PolicySetupPassphraseRing(NULL, creds, &challengeRing);
      if (err != 0) {
         Log("%s: could not set up password ring for clear crypto authentication: %d.\n", fn,
             err);
         break;
      }
      err = PolicySetupClearCryptoAuth(state, challengeRing, FALSE, TRUE);
      if (err != 0) {
         Log("%s: could not set up clear crypto password based authentication challenge: "
             "%d.\n", fn, err);
      }
      break;
   case POLICY_AUTH_NONE:
      // A clear VM without credentials needs neither a key nor a challenge, so nothing is done and
      // the result is 0.
      if (level != POLICY_CRYPTO_CLEAR) {
         err = PolicySetupImplicitAuthKey(state, locator, ring);
         if (err != 0) {
            Log("%s: could not set up implicit authentication key: %d.\n", fn, err);
         }
      }
      break;
   default:
      // Directory credentials arrive here as well, although PolicySetupPassphraseRing could make a
      // ring from them.
      Log("%s: credentials of type %d cannot set up a runtime ring.\n", fn, creds->type);
      err = POLICY_ERROR_INVALID_ARGS;
      break;
   }
   // All cases leave through this point, so the temporary ring and the unused message are released
   // on success and on failure.
   KeySafeUserRing_Destroy(challengeRing);
   free(ignored);
   // A caller is not given a ring together with an error: whatever was made is destroyed and the
   // slot is NULL again.
   if (err != 0) {
      KeySafeUserRing_Destroy(*ring);
      *ring = NULL;
   }
   return err;
}
