/*
 * lumetui_mvm: makes the VM of a configuration a managed VM, as a package has it (the
 * package key, the policy file sealed under the package's obfuscation ring, the
 * resources' signature file), and reads a policy entry back with the dictionary reader.
 * A VM whose set-up is done with no authentication at a protected level also gets the
 * implicit key its set-up keeps in the policy, as the engine opens such a VM with it.
 *
 *   lumetui_mvm make CONFIG TEXTFILE   TEXTFILE's name = "value" lines become the policy
 *   lumetui_mvm get CONFIG NAME        prints the entry's value ("<unset>" when absent)
 *   lumetui_mvm mangle PASSWORD        prints the password as the crypto library mangles
 *                                      it before deriving keys (a check derives the
 *                                      administrator verifier from it on its own)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "keySafe.h"
#include "obfuskey.h"

namespace {

std::string
PolicyPath(const std::string &config)
{
   size_t dot = config.rfind('.');
   size_t slash = config.rfind('/');
   std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                         ? config.substr(0, dot)
                         : config;
   return stem + ".vmpl";
}

std::string
Entry(Dictionary *d, const char *name)
{
   char *v = Dict_GetString(d, nullptr, "%s", name);
   std::string out = v != nullptr ? v : "";
   free(v);
   return out;
}

/*
 * The set-up of a VM without authentication makes a key of its own and keeps it in the
 * policy; every later start opens the VM with it. A VM made here as already set up
 * (no first-run set-up pending) at a level above clear has one, unless the text names it.
 */
bool
AddImplicitKey(Dictionary *d)
{
   std::string level = Entry(d, "pkgSettings.runtimeCrypto");
   std::string auth = Entry(d, "metadata.currentAuthentication.auth");
   if (Entry(d, "metadata.firstRunSetupPending") == "1" || level.empty() || level == "clear" ||
       !(auth.empty() || auth == "none") ||
       !Entry(d, "metadata.goofyCryptoSupport.encWithNoAuth").empty()) {
      return true;
   }
   const CryptoCipher *cipher = nullptr;
   CryptoKey *key = nullptr;
   char *text = nullptr;
   size_t length = 0;
   bool ok = CryptoCipher_FromString("AES-128", &cipher) == 0 &&
             CryptoKey_Generate(cipher, &key) == 0 &&
             CryptoKey_Export(key, nullptr, &text, &length) == 0;
   CryptoKey_Free(key);
   if (ok) {
      Dict_SetString(d, text, "metadata.goofyCryptoSupport.encWithNoAuth");
   }
   Crypto_FreeString(text);
   return ok;
}

bool
WriteSealed(const std::string &path, const std::string &text, KeySafeUserRing *ring,
            bool policy)
{
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadFromBuffer(d, text.c_str(), DICT_LEVEL_FILE, FALSE) &&
             (!policy || AddImplicitKey(d)) && Dictionary_Rekey(d, ring) &&
             Dictionary_Write(d, path.c_str());
   Dictionary_Free(d);
   return ok;
}

int
Make(const std::string &config, const char *textFile)
{
   std::ifstream in(textFile);
   std::stringstream text;
   text << in.rdbuf();
   if (!in) {
      fprintf(stderr, "cannot read %s\n", textFile);
      return 2;
   }
   std::string policy = PolicyPath(config);
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(policy.c_str(), key) ||
       !Obfuskey_CreateObfusRing(policy.c_str(), &ring)) {
      CryptoKey_Free(key);
      fprintf(stderr, "cannot make the package key\n");
      return 2;
   }
   CryptoKey_Free(key);
   std::string dir = config.substr(0, config.rfind('/') + 1) + "Quv Resources";
   mkdir(dir.c_str(), 0700);
   bool ok = WriteSealed(policy, text.str(), ring, true) &&
             WriteSealed(dir + "/quv.sig", "", ring, false);
   KeySafeUserRing_Destroy(ring);
   if (!ok) {
      fprintf(stderr, "cannot write %s\n", policy.c_str());
      return 2;
   }
   return 0;
}

int
Get(const std::string &config, const char *name)
{
   std::string policy = PolicyPath(config);
   KeySafeUserRing *ring = nullptr;
   if (!Obfuskey_CreateObfusRing(policy.c_str(), &ring)) {
      fprintf(stderr, "no package key\n");
      return 2;
   }
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadAndUnlock(d, policy.c_str(), nullptr, ring, DICT_LEVEL_FILE);
   if (ok) {
      char *v = Dict_GetString(d, nullptr, "%s", name);
      printf("%s\n", v != nullptr ? v : "<unset>");
      free(v);
   }
   Dictionary_Free(d);
   KeySafeUserRing_Destroy(ring);
   return ok ? 0 : 2;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc == 4 && std::string(argv[1]) == "make") {
      return Make(argv[2], argv[3]);
   }
   if (argc == 4 && std::string(argv[1]) == "get") {
      return Get(argv[2], argv[3]);
   }
   if (argc == 3 && std::string(argv[1]) == "mangle") {
      char *m = nullptr;
      if (Crypto_ManglePassphrase(argv[2], strlen(argv[2]), &m) != 0 || m == nullptr) {
         fprintf(stderr, "lumetui_mvm: the password cannot be mangled\n");
         return 1;
      }
      printf("%s\n", m);
      Crypto_FreeString(m);
      return 0;
   }
   fprintf(stderr, "usage: lumetui_mvm make CONFIG TEXTFILE | get CONFIG NAME | mangle PASSWORD\n");
   return 2;
}
