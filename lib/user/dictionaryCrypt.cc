/*
 * Encrypted dictionaries: secret entries stored, encrypted and authenticated, inside the
 * same file as the readable ones. The file carries a key safe (encryption.keySafe) that
 * seals the dictionary's data key for its users, and the secret part of the dictionary
 * text sealed under that key (encryption.data, base-64). Unlocking opens the safe, checks
 * and decrypts the secret part and parses it into the dictionary; writing seals it again.
 *
 * The operations are installed into the dictionary core (DictionarySetCryptoOps) when the
 * library loads. The plaintext, the ciphertext and the exported key-safe text are wiped
 * before they are freed.
 */
#include <string.h>

#include "base64.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "dictionaryInt.h"
#include "dictllInt.h"
#include "keySafe.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

const char kKeySafeName[] = "encryption.keySafe";
const char kDataName[] = "encryption.data";

void DropKeys(Dictionary *dict)
{
   KeySafe_Destroy(dict->keySafe);
   CryptoKey_Free(dict->dataKey);
   dict->keySafe = NULL;
   dict->dataKey = NULL;
}

bool CopyKeys(Dictionary *to, const Dictionary *from)
{
   KeySafe *safe = NULL;
   CryptoKey *key = NULL;

   if (from->keySafe != NULL && KeySafe_Clone(from->keySafe, &safe) != KEYSAFE_SUCCESS) {
      return false;
   }
   if (from->dataKey != NULL && (key = CryptoKey_Clone(from->dataKey)) == NULL) {
      KeySafe_Destroy(safe);
      return false;
   }
   DropKeys(to);
   to->keySafe = safe;
   to->dataKey = key;
   return true;
}

/* Removes an entry and its line; unlocking is no change of the dictionary's content. */
void RemoveQuietly(Dictionary *dict, const char *name)
{
   DictionaryEntry *e = DictionaryFindEntry(dict, name);
   if (e != NULL) {
      bool modified = dict->modified;
      DictionaryRemoveEntry(dict, e);
      dict->modified = modified;
   }
}

bool Unlock(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring, int level)
{
   DictionaryEntry *safeEntry = DictionaryFindEntry(dict, kKeySafeName);
   const char *safeText = safeEntry != NULL ? DictionaryEntryText(safeEntry) : NULL;
   if (safeText == NULL) {
      return false;
   }
   KeySafe *safe;
   CryptoKey *key;
   KeySafeError kerr = KeySafe_ImportAndUnlock(state, safeText, strlen(safeText), ring, &safe,
                                               &key);
   if (kerr != KEYSAFE_SUCCESS) {
      Log("%s: the key safe could not be opened: %s\n", "Dictionary_Unlock",
          KeySafe_Err2String(kerr));
      return false;
   }

   DictionaryEntry *dataEntry = DictionaryFindEntry(dict, kDataName);
   const char *dataText = dataEntry != NULL ? DictionaryEntryText(dataEntry) : NULL;
   if (dataEntry == NULL) {
      // Encrypted, with no secrets yet.
      RemoveQuietly(dict, kKeySafeName);
      dict->keySafe = safe;
      dict->dataKey = key;
      return true;
   }

   /*
    * One buffer for the whole secret part: the base-64 text is decoded into it, decrypted
    * where it lies and parsed from there (the padding after the plaintext is zeroed, so
    * the text ends there). It comes from the blocks kept for large loads: a file's sealed
    * part is often its largest piece, and fresh memory of that size is mapped and faulted
    * in anew for every load.
    */
   char *buffer = NULL;
   size_t bufferSize = 0;
   size_t decodedSize = 0;
   size_t sealedLength = 0;
   uint8 *plain = NULL;
   size_t plainLength = 0;
   const CryptoKeyedHash *hmac;
   CryptoError cerr;
   bool ok = false;
   if (dataText != NULL) {
      decodedSize = Base64_DecodedLength(dataText, strlen(dataText));
      buffer = DictionaryTakeBuffer(decodedSize, &bufferSize);
      ok = Base64_Decode(dataText, buffer, decodedSize, &sealedLength);
   }
   if (!ok) {
      Warning("%s: base-64 decoding failed", "Dictionary_Unlock");
   } else if ((cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac)) != CRYPTO_ERROR_SUCCESS) {
      Warning("%s: CryptoKeyedHash_FromString failed: %s.\n", "Dictionary_Unlock",
              Crypto_Err2String(cerr));
      ok = false;
   } else if ((cerr = CryptoKey_DecryptWithMACInPlace(key, hmac, (uint8 *)buffer,
                                                      sealedLength, &plain, &plainLength)) !=
              CRYPTO_ERROR_SUCCESS) {
      Warning("%s: CryptoKey_DecryptWithMAC failed: %s.\n", "Dictionary_Unlock",
              Crypto_Err2String(cerr));
      ok = false;
   }
   if (!ok) {
      if (buffer != NULL) {
         Util_Zero(buffer, decodedSize);
         DictionaryGiveBuffer(buffer, bufferSize);
      }
      KeySafe_Destroy(safe);
      CryptoKey_Free(key);
      return false;
   }

   RemoveQuietly(dict, kKeySafeName);
   RemoveQuietly(dict, kDataName);
   for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      if (!e->header) {
         e->clearText = true;
      }
   }
   dict->keySafe = safe;
   dict->dataKey = key;

   // The secret part is dictionary text in the outer file's encoding.
   bool modified = dict->modified;
   UnicodeEncoding encoding =
      dict->encoding == STRING_ENCODING_UNKNOWN ? STRING_ENCODING_DEFAULT : dict->encoding;
   (void)Dictionary_LoadFromBufferWithEncoding(dict, (const char *)plain, level, TRUE,
                                               encoding);
   dict->modified = modified;
   Util_Zero(buffer, decodedSize);
   DictionaryGiveBuffer(buffer, bufferSize);
   return true;
}

bool Rekey(Dictionary *dict, KeySafeUserRing *ring)
{
   if (dict->keySafe == NULL && DictionaryFindEntry(dict, kKeySafeName) != NULL) {
      /*
       * The secret part was never decrypted: new keys would have to drop it. Refusing
       * keeps the file's secrets; unlock first.
       */
      Warning("%s: called on a locked, encrypted dictionary.", "Dictionary_Rekey");
      return false;
   }
   DropKeys(dict);
   dict->modified = true;
   if (ring == NULL) {
      return true;
   }
   KeySafe *safe;
   CryptoKey *key = NULL;
   if (KeySafe_Seal(ring, &key, &safe, NULL, NULL) != KEYSAFE_SUCCESS) {
      return false;
   }
   dict->keySafe = safe;
   dict->dataKey = key;
   return true;
}

bool WriteSecret(Dictionary *dict, const std::string &secret, std::string *out)
{
   const CryptoKeyedHash *hmac;
   CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Warning("%s: CryptoKeyedHash_FromString failed: %s.\n", "DictionaryEncryptData",
              Crypto_Err2String(cerr));
      return false;
   }
   uint8 *sealed;
   size_t sealedLength;
   cerr = CryptoKey_EncryptWithMAC(dict->dataKey, hmac,
                                   reinterpret_cast<const uint8 *>(secret.data()),
                                   secret.size(), &sealed, &sealedLength);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Warning("%s: error encrypting data: %s.\n", "DictionaryEncryptData",
              Crypto_Err2String(cerr));
      return false;
   }
   char *data;
   if (!Base64_EasyEncode(sealed, sealedLength, &data)) {
      NOT_REACHED();
   }
   Crypto_Free(sealed, sealedLength);

   char *safeText;
   size_t safeLength;
   KeySafeError kerr = KeySafe_Export(dict->keySafe, &safeText, &safeLength);
   if (kerr != KEYSAFE_SUCCESS) {
      Warning("%s: error exporting key safe: %s.\n", "DictionaryEncryptData",
              KeySafe_Err2String(kerr));
      free(data);
      return false;
   }
   DictLLAppendLine(kKeySafeName, safeText, out);
   DictLLAppendLine(kDataName, data, out);
   Crypto_Free(safeText, safeLength);
   free(data);
   return true;
}

const DictionaryCryptoOps cryptoOps = {
   "key safe", DropKeys, CopyKeys, Unlock, Rekey, WriteSecret,
};

// The dictionary core asks for these through its seam; installing them at load time
// keeps the core free of any dependency on the key-safe code.
const bool cryptoOpsInstalled = (DictionarySetCryptoOps(&cryptoOps), true);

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

Bool Dictionary_Unlock(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring,
                       int level)
{
   if (dict->keySafe != NULL || DictionaryFindEntry(dict, kKeySafeName) == NULL) {
      return TRUE;
   }
   if (state == NULL && ring == NULL) {
      return FALSE;
   }
   return Unlock(dict, state, ring, level) ? TRUE : FALSE;
}

Bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocatorState *state,
                              KeySafeUserRing *ring, int level)
{
   return Dictionary_Load(dict, path, level) && Dictionary_Unlock(dict, state, ring, level);
}

Bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring)
{
   return Rekey(dict, ring) ? TRUE : FALSE;
}

KeySafe *Dictionary_GetKeySafe(Dictionary *dict)
{
   return dict->keySafe;
}

Bool Dictionary_CopyKeys(Dictionary *to, const Dictionary *from)
{
   if (!CopyKeys(to, from)) {
      DropKeys(to);
      return FALSE;
   }
   return TRUE;
}
