/*
 * The encrypted form of dictionaries as far as a plain dictionary needs it: telling a
 * locked file from a plain one, and unlocking, re-keying and copying keys through the
 * operations that the encrypted-dictionary code installs (DictionarySetCryptoOps).
 * Without them a plain dictionary works fully and a locked one stays locked.
 */
#include "dictionaryInt.h"
#include "log.h"
#include "safeAlloc.h"

namespace {

const char kKeySafeName[] = "encryption.keySafe";
const char kDataName[] = "encryption.data";

} // namespace

Bool Dictionary_IsEncrypted(Dictionary *dict)
{
   return dict->keySafe != NULL ||
          (DictionaryFindEntry(dict, kKeySafeName) != NULL &&
           DictionaryFindEntry(dict, kDataName) != NULL);
}

Bool Dictionary_IsFileEncrypted(const char *path)
{
   Dictionary *dict = Dictionary_Create();
   Bool result = Dictionary_Load(dict, path, DICT_LEVEL_FILE) && Dictionary_IsEncrypted(dict);
   Dictionary_Free(dict);
   return result;
}

Bool Dictionary_Unlock(Dictionary *dict, KeyLocator *locator, KeySafeUserRing *ring,
                       int level)
{
   if (dict->keySafe != NULL || DictionaryFindEntry(dict, kKeySafeName) == NULL) {
      return TRUE;
   }
   if (locator == NULL && ring == NULL) {
      return FALSE;
   }
   const DictionaryCryptoOps *ops = DictionaryGetCryptoOps();
   if (ops == NULL || ops->unlock == NULL) {
      Warning("%s: no support for encrypted dictionaries in this process.\n",
              "Dictionary_Unlock");
      return FALSE;
   }
   return ops->unlock(dict, locator, ring, level) ? TRUE : FALSE;
}

Bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocator *locator,
                              KeySafeUserRing *ring, int level)
{
   return Dictionary_Load(dict, path, level) && Dictionary_Unlock(dict, locator, ring, level);
}

Bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring)
{
   const DictionaryCryptoOps *ops = DictionaryGetCryptoOps();
   if (ops != NULL && ops->rekey != NULL) {
      return ops->rekey(dict, ring) ? TRUE : FALSE;
   }
   if (DictionaryFindEntry(dict, kKeySafeName) != NULL) {
      Warning("%s: called on a locked, encrypted dictionary.", "Dictionary_Rekey");
      Dictionary_Unset(dict, kKeySafeName);
      Dictionary_Unset(dict, kDataName);
   }
   // Without key-safe support only the plain form can be chosen.
   return ring == NULL ? TRUE : FALSE;
}

KeySafe *Dictionary_GetKeySafe(Dictionary *dict)
{
   return dict->keySafe;
}

Bool Dictionary_CopyKeys(Dictionary *to, const Dictionary *from)
{
   const DictionaryCryptoOps *ops = DictionaryGetCryptoOps();

   if (to->keySafe != NULL || to->dataKey != NULL) {
      if (ops != NULL && ops->dropKeys != NULL) {
         ops->dropKeys(to);
      }
      to->keySafe = NULL;
      to->dataKey = NULL;
   }
   if (from->keySafe == NULL && from->dataKey == NULL) {
      return TRUE;
   }
   if (ops == NULL || ops->copyKeys == NULL) {
      return FALSE;
   }
   return ops->copyKeys(to, from) ? TRUE : FALSE;
}
