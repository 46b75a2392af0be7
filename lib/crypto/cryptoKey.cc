/*
 * The cipher registry and the CryptoKey life cycle with its string forms.
 *
 * Keys are shared by reference between threads: the count changes only by atomic add and
 * subtract, and the material and cipher state are read-only after creation. Material is
 * wiped before every release of its buffer.
 */
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "cryptoDict.h"
#include "cryptoPass2Key.h"
#include "log.h"

extern "C" {

// Finds ciphers by name and creates, shares, exports and imports keys, leaving the cipher-specific
// work to each cipher's slots. Creating a key copies the material and then lets setup build the
// state; generating, taking the public part and importing a dictionary text all end in that same
// call. Export uses the cipher's own text form if it has one, else a dictionary text, wrapped when
// a password is given. Import tries the dictionary forms first and then offers the text to the
// ciphers in this table's order. Loops over the table stop at its NULL, which must stay last.
const CryptoCipher *const allCiphers[] = {
   &CryptoAES128Cipher, &CryptoAES192Cipher, &CryptoAES256Cipher,
   &CryptoRSA512Cipher, &CryptoRSA1024Cipher, &CryptoRSA2048Cipher, &CryptoRSA4096Cipher,
   NULL,
};

const CryptoCipher *const CryptoCipherAES_128 = &CryptoAES128Cipher;
const CryptoCipher *const CryptoCipherRSA_512 = &CryptoRSA512Cipher;
const CryptoCipher *const CryptoCipherRSA_1024 = &CryptoRSA1024Cipher;
const CryptoCipher *const CryptoCipherRSA_2048 = &CryptoRSA2048Cipher;
const CryptoCipher *const CryptoCipherRSA_4096 = &CryptoRSA4096Cipher;

// Matches the exact, case-sensitive name; a NULL name is treated as unknown, and *cipher is NULL
// on each failure.
CryptoError
CryptoCipher_FromString(const char *name, const CryptoCipher **cipher)
{
   *cipher = NULL;
   if (allCiphers[0] == NULL) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   for (size_t i = 0; allCiphers[i] != NULL; i++) {
      if (name != NULL && strcmp(allCiphers[i]->name, name) == 0) {
         *cipher = allCiphers[i];
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoCipher_ToString(const CryptoCipher *cipher)
{
   return cipher->name;
}

uint32
CryptoCipher_GetType(const CryptoCipher *cipher)
{
   return cipher->kind;
}

int32
CryptoCipher_GetBlockSize(const CryptoCipher *cipher)
{
   return cipher->blockSize;
}

// Copies the material, so the caller keeps its own buffer and must release it. The new key starts
// with one reference, which belongs to the caller.
CryptoError
CryptoKey_Create(const CryptoCipher *cipher, const uint8 *material, size_t length,
                 CryptoKey **keyOut)
{
   *keyOut = NULL;
   CryptoKey *key = static_cast<CryptoKey *>(calloc(1, sizeof *key));
   if (key == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   key->refCount = 1;
   key->cipher = cipher;
   // malloc(0) may return NULL, which would look like running out of memory, so empty material
   // still gets one byte.
   key->material = static_cast<uint8 *>(malloc(length > 0 ? length : 1));
   if (key->material == NULL) {
      free(key);
      return CRYPTO_ERROR_NOMEM;
   }
   if (length > 0) {
      memcpy(key->material, material, length);
   }
   key->materialLength = length;

   // Runs last because setup reads the cipher and material from the key. On failure destroy is not
   // called, so a setup slot must release whatever it built before it returns an error.
   CryptoError err = cipher->setup(key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(key->material, key->materialLength);
      Util_Zero(key, sizeof *key);
      free(key);
      return err;
   }
   *keyOut = key;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key)
{
   uint8 *material = NULL;
   size_t length = 0;

   *key = NULL;
   CryptoError err = cipher->generate(cipher, &material, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("CryptoKey_Generate: generation of %s key failed\n", cipher->name);
      return err;
   }
   err = CryptoKey_Create(cipher, material, length, key);
   // CryptoKey_Create made its own copy, so this buffer goes whether or not that succeeded.
   Crypto_Free(material, length);
   return err;
}

// Returns the same pointer with one more reference, not a second key. The caller must already hold
// a reference, or the count could reach 0 in another thread first. Each clone needs its own
// CryptoKey_Free.
CryptoKey *
CryptoKey_Clone(CryptoKey *key)
{
   __atomic_add_fetch(&key->refCount, 1, __ATOMIC_SEQ_CST);
   return key;
}

void
CryptoKey_Free(CryptoKey *key)
{
   if (key == NULL) {
      return;
   }
   /* Only the caller that takes the count from 1 to 0 tears the key down. */
   if (__atomic_sub_fetch(&key->refCount, 1, __ATOMIC_SEQ_CST) != 0) {
      return;
   }
   // The cipher's state goes first, while the key's other fields are still in place for the slot
   // to use.
   if (key->cipher->destroy != NULL) {
      key->cipher->destroy(key);
   }
   Crypto_Free(key->material, key->materialLength);
   Util_Zero(key, sizeof *key);
   free(key);
}

// The caller owns one reference to the result in both cases and frees it the same way, whether it
// is a new key or the one passed in.
CryptoError
CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey)
{
   uint8 *material = NULL;
   size_t length = 0;

   *publicKey = NULL;
   // Without a private part the key already is its public form, so it is shared instead of
   // rebuilt.
   if (!key->hasPrivate) {
      *publicKey = CryptoKey_Clone(key);
      return CRYPTO_ERROR_SUCCESS;
   }
   if (key->cipher->publicMaterial == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoError err = key->cipher->publicMaterial(key, &material, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_Create(key->cipher, material, length, publicKey);
   Crypto_Free(material, length);
   return err;
}

const CryptoCipher *
CryptoKey_GetCipher(const CryptoKey *key)
{
   return key->cipher;
}

// Lends the key's own buffer: it stays valid only while the caller holds a reference, must not be
// freed, and has no terminating NUL, so the length is needed.
void
CryptoKey_GetKeyData(const CryptoKey *key, const uint8 **material, size_t *length)
{
   *material = key->material;
   *length = key->materialLength;
}

Bool
CryptoKey_HasPrivateKey(const CryptoKey *key)
{
   return key->hasPrivate;
}

} // extern "C"

/* CryptoKeyDictExport: "type=key:cipher=<name>:key=<base-64 of the material>". */
static CryptoError
CryptoKeyDictExport(const CryptoKey *key, char **text, size_t *length)
{
   CryptoDict *dict;
   CryptoError err = CryptoDict_Create(&dict);

   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   CryptoDict_Set(dict, "type", "key");
   CryptoDict_Set(dict, "cipher", key->cipher->name);
   CryptoDict_SetBase64(dict, "key", key->material, key->materialLength);
   // The three calls above are not checked one by one; a failure in them is picked up here, before
   // an incomplete dictionary could be exported.
   err = CryptoDict_HadFailure(dict) ? CRYPTO_ERROR_NOMEM
                                     : CryptoDict_Export(dict, FALSE, text, length);
   CryptoDict_Free(dict);
   return err;
}

extern "C" CryptoError
CryptoKey_Export(const CryptoKey *key, const char *password, char **text, size_t *length)
{
   *text = NULL;
   *length = 0;
   // Such a cipher gets the password as well, and applies it in its own format.
   if (key->cipher->exportKey != NULL) {
      return key->cipher->exportKey(key, password, text, length);
   }

   char *plain = NULL;
   size_t plainLength = 0;
   CryptoError err = CryptoKeyDictExport(key, &plain, &plainLength);
   // Without a password the plain text itself is the result and passes to the caller, so it is not
   // freed here.
   if (err != CRYPTO_ERROR_SUCCESS || password == NULL) {
      *text = plain;
      *length = plain != NULL ? plainLength : 0;
      return err;
   }
   err = Crypto_PasswordWrapData(password, strlen(password), (const uint8 *)plain,
                                 plainLength, text, length);
   // The plain text contains the key in base-64, so it is released through Crypto_Free with its
   // length, whether or not the wrapping worked.
   Crypto_Free(plain, plainLength);
   return err;
}

// Handles the two dictionary forms: "wrappedData", which needs the password, and "key", which
// holds the material directly and ignores it.
extern "C" CryptoError
ImportEncryptedKey(const char *text, size_t length, const char *password, CryptoKey **key)
{
   CryptoDict *dict;
   CryptoError err;

   *key = NULL;
   err = CryptoDict_Import(text, length, &dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const char *type = CryptoDict_Get(dict, "type");
   if (strcmp(type, "wrappedData") == 0) {
      if (password == NULL) {
         Log("ImportEncryptedKey: cannot import encrypted key without password\n");
         CryptoDict_Free(dict);
         return CRYPTO_ERROR_NEED_PASSWORD;
      }
      // Both start out empty because the release below also runs when unwrapping fails.
      uint8 *inner = NULL;
      size_t innerLength = 0;
      err = Crypto_PasswordUnwrapData(password, strlen(password), text, length, &inner,
                                      &innerLength);
      if (err == CRYPTO_ERROR_SUCCESS) {
         // The unwrapped bytes are a complete key text, so they go through the whole import again.
         // The NULL password limits this to one layer: a text wrapped twice ends with the
         // need-password error.
         err = CryptoKey_Import((const char *)inner, innerLength, NULL, key);
      }
      Crypto_Free(inner, innerLength);
   } else if (strcmp(type, "key") == 0) {
      const CryptoCipher *cipher;
      err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
      if (err == CRYPTO_ERROR_SUCCESS) {
         uint8 *material = NULL;
         size_t materialLength = 0;
         err = CryptoDict_GetBase64(dict, "key", &material, &materialLength);
         if (err == CRYPTO_ERROR_SUCCESS) {
            err = CryptoKey_Create(cipher, material, materialLength, key);
         }
         Crypto_Free(material, materialLength);
      }
   } else {
      // CryptoKey_Import takes this code as the sign to offer the text to the ciphers.
      err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   CryptoDict_Free(dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
   }
   return err;
}

extern "C" CryptoError
CryptoKey_Import(const char *text, size_t length, const char *password, CryptoKey **key)
{
   *key = NULL;
   CryptoError err = ImportEncryptedKey(text, length, password, key);
   /*
    * A text of our own dictionary forms keeps its answer (6 without a password, 7 for a
    * wrong one) so that callers can ask again; only other texts go to the ciphers.
    */
   if (err != CRYPTO_ERROR_UNKNOWN_ALGORITHM) {
      return err;
   }
   // The answer if no cipher has an import slot. Otherwise each attempt overwrites it, so when all
   // fail the caller sees the error of the last cipher tried.
   err = CRYPTO_ERROR_OPERATION_FAILED;
   for (size_t i = 0; allCiphers[i] != NULL; i++) {
      if (allCiphers[i]->importKey != NULL) {
         err = allCiphers[i]->importKey(text, length, password, key);
         if (err == CRYPTO_ERROR_SUCCESS) {
            break;
         }
      }
   }
   return err;
}
