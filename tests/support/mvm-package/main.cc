// mvm-package key <policy path>: writes a new package key for the policy file there, as
//   packaging does (the policy and signature files may then stay in the clear).
// mvm-package challenge: reads a password (one line) on standard input and prints the
//   clear-crypto challenge the policy engine keeps for it
//   ("metadata.goofyCryptoSupport.authWithNoEnc"). The password never goes on a command
//   line.
// mvm-package legacy-seal <file>: reads a password (one line) on standard input and seals
//   the dictionary file in place under it, as the first managed-VM format sealed the
//   configuration backup of a VM's undo point.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoKey.h"
#include "dictionary.h"
#include "keySafe.h"
#include "obfuskey.h"
#include "policyKeys.h"
#include "policyLegacy.h"

namespace {

int
Key(const char *policy)
{
   CryptoKey *key = nullptr;
   if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(policy, key)) {
      fprintf(stderr, "mvm-package: no package key for %s\n", policy);
      CryptoKey_Free(key);
      return 1;
   }
   CryptoKey_Free(key);
   return 0;
}

int
Challenge()
{
   char line[1024];
   if (fgets(line, sizeof line, stdin) == nullptr) {
      fprintf(stderr, "mvm-package: no password on standard input\n");
      return 2;
   }
   line[strcspn(line, "\n")] = '\0';
   KeySafeUserRing *ring = nullptr;
   bool ok = KeySafeUserRing_Create(&ring) == KEYSAFE_SUCCESS &&
             KeySafeUserRing_AddPassphrase(ring, line) == KEYSAFE_SUCCESS;
   memset(line, 0, sizeof line);
   char *challenge = ok ? Policy_GetExportedChallengeKeySafeForRing(ring) : nullptr;
   KeySafeUserRing_Destroy(ring);
   if (challenge == nullptr) {
      fprintf(stderr, "mvm-package: no challenge\n");
      return 1;
   }
   printf("%s\n", challenge);
   free(challenge);
   return 0;
}

int
LegacySeal(const char *path)
{
   char line[1024];
   if (fgets(line, sizeof line, stdin) == nullptr) {
      fprintf(stderr, "mvm-package: no password on standard input\n");
      return 2;
   }
   line[strcspn(line, "\n")] = '\0';
   KeySafeUserRing *ring = nullptr;
   bool made = PolicyLegacyGetPassphraseRing(line, nullptr, &ring) == 0;
   memset(line, 0, sizeof line);
   Dictionary *d = Dictionary_Create();
   bool ok = made && Dictionary_Load(d, path, DICT_LEVEL_FILE) && Dictionary_Rekey(d, ring) &&
             Dictionary_Write(d, path);
   Dictionary_Free(d);
   KeySafeUserRing_Destroy(ring);
   if (!ok) {
      fprintf(stderr, "mvm-package: cannot seal %s\n", path);
      return 1;
   }
   return 0;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc == 3 && strcmp(argv[1], "key") == 0) {
      return Key(argv[2]);
   }
   if (argc == 2 && strcmp(argv[1], "challenge") == 0) {
      return Challenge();
   }
   if (argc == 3 && strcmp(argv[1], "legacy-seal") == 0) {
      return LegacySeal(argv[2]);
   }
   fprintf(stderr, "usage: mvm-package key <policy path> | mvm-package challenge | "
                   "mvm-package legacy-seal <file>\n");
   return 2;
}
