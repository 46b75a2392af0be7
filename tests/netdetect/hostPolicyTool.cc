/*
 * netdetect_hostpolicy: the host policy file of the detection daemon's tests, written and
 * read with the policy engine's own writers (package key, sealed dictionary) at the fixed
 * path. Run only inside a private mount namespace.
 *
 *   netdetect_hostpolicy write TEXTFILE   name = "value" lines, sealed for a new host key
 *   netdetect_hostpolicy get NAME         prints the entry's value (empty when unset)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cryptoKey.h"
#include "dictionary.h"
#include "keySafe.h"
#include "obfuskey.h"

namespace {

const char kDir[] = "/etc/zorvik/zorvik-quv";
const char kFile[] = "/etc/zorvik/zorvik-quv/host.vmpl";

int
Write(const char *textFile)
{
   std::ifstream in(textFile);
   std::stringstream text;
   text << in.rdbuf();
   if (!in) {
      fprintf(stderr, "cannot read %s\n", textFile);
      return 2;
   }
   mkdir(kDir, 0755);
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(kFile, key) ||
       !Obfuskey_CreateObfusRing(kFile, &ring)) {
      CryptoKey_Free(key);
      fprintf(stderr, "cannot make the host key\n");
      return 2;
   }
   CryptoKey_Free(key);
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadFromBuffer(d, text.str().c_str(), DICT_LEVEL_FILE, FALSE) &&
             Dictionary_Rekey(d, ring) && Dictionary_Write(d, kFile);
   Dictionary_Free(d);
   KeySafeUserRing_Destroy(ring);
   if (!ok) {
      fprintf(stderr, "cannot write %s\n", kFile);
      return 2;
   }
   return 0;
}

int
Get(const char *name)
{
   KeySafeUserRing *ring = nullptr;
   if (!Obfuskey_CreateObfusRing(kFile, &ring)) {
      fprintf(stderr, "no host key\n");
      return 2;
   }
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadAndUnlock(d, kFile, nullptr, ring, DICT_LEVEL_FILE);
   if (ok) {
      char *v = Dict_GetString(d, "", "%s", name);
      printf("%s\n", v != nullptr ? v : "");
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
   if (argc == 3 && strcmp(argv[1], "write") == 0) {
      return Write(argv[2]);
   }
   if (argc == 3 && strcmp(argv[1], "get") == 0) {
      return Get(argv[2]);
   }
   fprintf(stderr, "usage: %s write TEXTFILE | get NAME\n", argv[0]);
   return 2;
}
