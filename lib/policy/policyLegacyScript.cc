/*
 * The key of a first-format script locator: the script is checked against the hash the
 * locator holds, run, and its output turned into the key.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "base64.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "keyLocator.h"
#include "log.h"
#include "policyLegacy.h"
#include "policyScript.h"
#include "util.h"

#ifndef ZV_POLICY_LEGACY_SCRIPT_SALT
#define ZV_POLICY_LEGACY_SCRIPT_SALT "3a7c15e9b2d46f08"
#endif

namespace {

/* The build's salt of legacy script keys: one value for every VM, as the format needs. */
std::string
LegacySalt()
{
   std::string hex = ZV_POLICY_LEGACY_SCRIPT_SALT, bytes;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back((char)strtol(hex.substr(i, 2).c_str(), NULL, 16));
   }
   return bytes;
}

bool
ScriptCheckSecurity(const char *path, const char *expectedHash)
{
   uint8 *expected = NULL;
   size_t expectedLength = 0;
   if (!Base64_EasyDecode(expectedHash, &expected, &expectedLength)) {
      expected = NULL;
      expectedLength = 0;
   }
   FILE *f = fopen(path, "rb");
   struct stat st;
   // Only a regular file can be a script: a device or pipe would never end the hash.
   if (f != NULL && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
      fclose(f);
      f = NULL;
   }
   if (f == NULL) {
      Log("PolicyLegacyScriptCheckSecurity: Could not open file at %s\n", path);
      free(expected);
      return false;
   }
   CryptoHashState *h = CryptoHash_Start(CryptoHash_SHA_1);
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      CryptoHash_Update(h, buf, n);
   }
   bool readOk = !ferror(f);
   fclose(f);
   uint8 digest[20];
   bool ok = CryptoHash_Finish(h, digest, sizeof digest) == 0 && readOk &&
             expectedLength == sizeof digest && memcmp(digest, expected, sizeof digest) == 0;
   free(expected);
   if (!ok) {
      Log("PolicyLegacyScriptCheckSecurity: Security check failed for script at: %s\n", path);
   }
   return ok;
}

/*
 * The command must run the file that was checked: the path must stand in it as a word
 * of its own, not as part of a longer name.
 */
bool
CommandNamesScript(const std::string &command, const std::string &path)
{
   // Anything that cannot continue a file name ends the word (blanks, quotes, ";" ...).
   auto boundary = [](char c) {
      return !isalnum((unsigned char)c) && strchr("._-/+~@%,:=", c) == NULL;
   };
   for (size_t at = command.find(path); !path.empty() && at != std::string::npos;
        at = command.find(path, at + 1)) {
      size_t end = at + path.size();
      if ((at == 0 || boundary(command[at - 1])) &&
          (end == command.size() || boundary(command[end]))) {
         return true;
      }
   }
   return false;
}

}  // namespace

extern "C" PolicyError
PolicyLegacyGetScriptKey(PolicyState *state, const char *locatorText, const char *expectedHash,
                         char **locatorOut)
{
   if (state == NULL || locatorText == NULL || expectedHash == NULL || locatorOut == NULL) {
      Log("PolicyLegacyGetScriptKey: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *locatorOut = NULL;
   char *copy = strdup(locatorText);
   int count = 0;
   char **parts = copy != NULL ? Util_SeparateStrings(copy, &count) : NULL;
   free(copy);
   auto freeParts = [&]() {
      for (int i = 0; i < count; i++) {
         free(parts[i]);
      }
      free(parts);
   };
   if (parts == NULL || count < 2) {
      Log("PolicyLegacyGetScriptKey: Invalid args.\n");
      freeParts();
      return POLICY_ERROR_INVALID_ARGS;
   }
   std::string path = parts[0], command = parts[1];
   int timeoutMs = 10000;
   if (count >= 3) {
      char *end = NULL;
      long seconds = strtol(parts[2], &end, 10);
      if (end == parts[2] || *end != '\0' || seconds < -1 || seconds > 86400) {
         timeoutMs = 10000;
      } else {
         timeoutMs = seconds == -1 ? -1 : (int)seconds * 1000;
      }
   } else {
      Log("PolicyLegacyGetScriptKey: Timeout is not included in keylocator\n");
   }
   freeParts();

   if (!ScriptCheckSecurity(path.c_str(), expectedHash)) {
      Log("PolicyLegacyGetScriptKey: Script %s failed hash check.\n", path.c_str());
      return POLICY_ERROR_SIGNATURE;
   }
   if (!CommandNamesScript(command, path)) {
      Log("PolicyLegacyGetScriptKey: The command does not run the checked script %s.\n",
          path.c_str());
      return POLICY_ERROR_SIGNATURE;
   }

   PolicyScriptEnvVar *env = NULL;
   int envCount = 0;
   char *output = NULL;
   PolicyError err = PolicyScriptBuildEnvironment(state, &env, &envCount);
   if (err == 0) {
      err = PolicyScriptHostRun(command.c_str(), timeoutMs, env, envCount, &output);
   }
   PolicyScriptFreeEnvironment(env, envCount);
   if (err != 0 || output == NULL || output[0] == '\0') {
      Log("PolicyLegacyGetScriptKey: Script didn't run succ1essfully.\n");
      if (output != NULL) {
         Crypto_FreeString(output);
      }
      return POLICY_ERROR_SCRIPT;
   }

   const CryptoPass2Key *pass2key = NULL;
   const CryptoCipher *cipher = NULL;
   if (CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2key) != 0 ||
       CryptoCipher_FromString("AES-128", &cipher) != 0) {
      Log("PolicyLegacyGetScriptKey: Could not get pass2key.\n");
      Crypto_FreeString(output);
      return POLICY_ERROR_CRYPTO;
   }
   std::string saltBytes = LegacySalt();
   uint8 *salt = (uint8 *)malloc(saltBytes.size());
   size_t saltLength = saltBytes.size();
   CryptoKey *key = NULL;
   CryptoError ce = salt == NULL ? 1 : 0;
   if (ce == 0) {
      memcpy(salt, saltBytes.data(), saltLength);
      ce = CryptoPass2Key_MakeKey(pass2key, cipher, 16, output, strlen(output), &salt,
                                  &saltLength, &key);
   }
   free(salt);
   Crypto_FreeString(output);
   if (ce != 0) {
      Log("PolicyLegacyGetScriptKey: Could not make key.\n");
      return POLICY_ERROR_CRYPTO;
   }
   KeyLocator *leaf = NULL;
   if (KeyLocator_CreateRawKey(key, &leaf) != KEYLOCATOR_SUCCESS) {
      Log("PolicyLegacyGetScriptKey: Could not create leaf keylocator.\n");
      CryptoKey_Free(key);
      return POLICY_ERROR_CRYPTO;
   }
   CryptoKey_Free(key);
   KeyLocatorError kle = KeyLocator_Export(leaf, locatorOut);
   KeyLocator_Destroy(leaf);
   if (kle != KEYLOCATOR_SUCCESS) {
      Log("PolicyLegacyGetScriptKey: Could not export keylocator.\n");
      *locatorOut = NULL;
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}
