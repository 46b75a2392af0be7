/*
 * Pass-phrase keys (PBKDF2-HMAC-SHA-1), password-wrapped data and the fixed pass-phrase
 * mangling. Every secret that passes through here - pass phrases, derived material,
 * salts made here, wrapped and unwrapped data - is wiped before its memory is released.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "cryptoDict.h"
#include "cryptoInt.h"
#include "cryptoPass2Key.h"
#include "cryptoSHA.h"
#include "cryptoSecret.h"
#include "log.h"

struct CryptoPass2Key {
   const char *name;
   CryptoError (*derive)(const CryptoPass2Key *pass2key, int rounds, const void *pass,
                         size_t passLength, const uint8 *salt, size_t saltLength,
                         uint8 *out, size_t outLength);
};

namespace {

/*
 * The SHA-1 chaining state after one 64-byte block of the HMAC key XOR pad: every HMAC
 * of one derivation starts from the same two states, so they are computed once.
 */
void
HMACPadState(const uint8 k0[64], uint8 pad, uint32 state[5])
{
   static const uint32 init[5] = { 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                   0xC3D2E1F0 };
   uint8 block[64];
   for (int i = 0; i < 64; i++) {
      block[i] = k0[i] ^ pad;
   }
   memcpy(state, init, sizeof init);
   CryptoSHA1Transform(state, block, 1);
   Util_Zero(block, sizeof block);
}

/*
 * RFC 2898 PBKDF2 with HMAC-SHA-1. After the first HMAC of a block, each further one
 * hashes a 20-byte message: one padded block for the inner hash and one for the outer,
 * run straight on the SHA-1 transform from the precomputed pad states.
 */
CryptoError
PBKDF2Derive(const CryptoPass2Key *pass2key, int rounds, const void *pass, size_t passLength,
             const uint8 *salt, size_t saltLength, uint8 *out, size_t outLength)
{
   const CryptoKeyedHash *hmac;
   CryptoError err = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   uint8 *start = out;
   size_t total = outLength;

   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (rounds <= 0) {
      Log("PBKDF2: at least one round required (%d requested)\n", rounds);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }

   uint8 k0[64] = { 0 };
   if (passLength > sizeof k0) {
      err = CryptoHash_Compute(CryptoHash_SHA_1, pass, passLength, k0, 20);
   } else if (passLength > 0) {
      memcpy(k0, pass, passLength);
   }
   uint32 inner[5], outer[5], st[5], t[5];
   uint8 block[64];
   HMACPadState(k0, 0x36, inner);
   HMACPadState(k0, 0x5C, outer);
   memset(block, 0, sizeof block);
   block[20] = 0x80;
   CryptoPutBE32(block + 60, (64 + 20) * 8);

   for (uint32 i = 1; outLength > 0 && err == CRYPTO_ERROR_SUCCESS; i++) {
      uint8 counter[4];
      CryptoPutBE32(counter, i);
      struct iovec v[2] = { { const_cast<uint8 *>(salt), saltLength }, { counter, 4 } };
      err = CryptoKeyedHash_ComputeIov(hmac, pass, passLength, v, 2, block, 20);
      if (err != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      for (int w = 0; w < 5; w++) {
         t[w] = (uint32)block[4 * w] << 24 | (uint32)block[4 * w + 1] << 16 |
                (uint32)block[4 * w + 2] << 8 | block[4 * w + 3];
      }
      for (int j = 1; j < rounds; j++) {
         memcpy(st, inner, sizeof st);
         CryptoSHA1Transform(st, block, 1);
         for (int w = 0; w < 5; w++) {
            CryptoPutBE32(block + 4 * w, st[w]);
         }
         memcpy(st, outer, sizeof st);
         CryptoSHA1Transform(st, block, 1);
         for (int w = 0; w < 5; w++) {
            CryptoPutBE32(block + 4 * w, st[w]);
            t[w] ^= st[w];
         }
      }
      uint8 ti[20];
      for (int w = 0; w < 5; w++) {
         CryptoPutBE32(ti + 4 * w, t[w]);
      }
      size_t n = MIN(outLength, sizeof ti);
      memcpy(out, ti, n);
      Util_Zero(ti, sizeof ti);
      out += n;
      outLength -= n;
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Util_Zero(start, total);
   }
   Util_Zero(k0, sizeof k0);
   Util_Zero(inner, sizeof inner);
   Util_Zero(outer, sizeof outer);
   Util_Zero(st, sizeof st);
   Util_Zero(t, sizeof t);
   Util_Zero(block, sizeof block);
   return err;
}

const CryptoPass2Key pbkdf2HmacSha1 = { "PBKDF2-HMAC-SHA-1", PBKDF2Derive };

const CryptoPass2Key *const allPass2Keys[] = { &pbkdf2HmacSha1, NULL };

#define WRAP_ROUNDS 1000

/* The salt of the pass-phrase mangling; the stored manglings depend on it. */
const uint8 mangleSalt[16] = { 0x5e, 0x19, 0xc2, 0xa7, 0x80, 0x4b, 0xd6, 0x3f,
                               0x91, 0xe0, 0x7a, 0x2c, 0x4d, 0x8b, 0x3f, 0x60 };

} // namespace

extern "C" {

const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_1 = &pbkdf2HmacSha1;

CryptoError
CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2key)
{
   *pass2key = NULL;
   for (size_t i = 0; name != NULL && allPass2Keys[i] != NULL; i++) {
      if (strcmp(allPass2Keys[i]->name, name) == 0) {
         *pass2key = allPass2Keys[i];
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoPass2Key_ToString(const CryptoPass2Key *pass2key)
{
   return pass2key->name;
}

CryptoError
CryptoPass2Key_Compute(const CryptoPass2Key *pass2key, const CryptoCipher *cipher,
                       int rounds, const void *passPhrase, size_t passLength, uint8 **salt,
                       size_t *saltLength, uint8 **material, size_t *materialLength)
{
   bool madeSalt = false;
   CryptoError err;

   *material = NULL;
   *materialLength = 0;
   if (*salt == NULL) {
      *salt = static_cast<uint8 *>(malloc(8));
      if (*salt == NULL) {
         *saltLength = 0;
         return CRYPTO_ERROR_NOMEM;
      }
      *saltLength = 8;
      madeSalt = true;
      err = Crypto_RandomBytes(*salt, 8);
      if (err != CRYPTO_ERROR_SUCCESS) {
         goto fail;
      }
   }
   if (cipher->keySize <= 0) {
      err = CRYPTO_ERROR_INVALID_OPERATION;
      goto fail;
   }
   *material = static_cast<uint8 *>(malloc((size_t)cipher->keySize));
   if (*material == NULL) {
      err = CRYPTO_ERROR_NOMEM;
      goto fail;
   }
   *materialLength = (size_t)cipher->keySize;
   if (rounds <= 0) {
      Log("CryptoPass2Key_Compute: at least one round required (%d requested)\n", rounds);
      err = CRYPTO_ERROR_OPERATION_FAILED;
      goto fail;
   }
   err = pass2key->derive(pass2key, rounds, passPhrase, passLength, *salt, *saltLength,
                          *material, *materialLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      return err;
   }

fail:
   Crypto_Free(*material, *materialLength);
   *material = NULL;
   *materialLength = 0;
   if (madeSalt) {
      Crypto_Free(*salt, *saltLength);
      *salt = NULL;
      *saltLength = 0;
   }
   return err;
}

CryptoError
CryptoPass2Key_MakeKey(const CryptoPass2Key *pass2key, const CryptoCipher *cipher,
                       int rounds, const void *passPhrase, size_t passLength, uint8 **salt,
                       size_t *saltLength, CryptoKey **key)
{
   bool madeSalt = *salt == NULL;
   uint8 *material;
   size_t materialLength;

   *key = NULL;
   CryptoError err = CryptoPass2Key_Compute(pass2key, cipher, rounds, passPhrase, passLength,
                                            salt, saltLength, &material, &materialLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_Create(cipher, material, materialLength, key);
   Crypto_Free(material, materialLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
      if (madeSalt) {
         Crypto_Free(*salt, *saltLength);
         *salt = NULL;
         *saltLength = 0;
      }
   }
   return err;
}

CryptoError
Crypto_PasswordWrapData(const void *password, size_t passwordLength, const uint8 *data,
                        size_t length, char **text, size_t *textLength)
{
   uint8 *salt = NULL, *sealed = NULL;
   size_t saltLength = 0, sealedLength = 0;
   CryptoKey *key = NULL;
   CryptoDict *dict = NULL;

   *text = NULL;
   *textLength = 0;
   CryptoError err = CryptoPass2Key_MakeKey(CryptoPass2Key_PBKDF2_HMAC_SHA_1,
                                            CryptoCipherAES_128, WRAP_ROUNDS, password,
                                            passwordLength, &salt, &saltLength, &key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, data, length, &sealed,
                                     &sealedLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Create(&dict);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      CryptoDict_Set(dict, "type", "wrappedData");
      CryptoDict_Set(dict, "pass2key", CryptoPass2Key_ToString(CryptoPass2Key_PBKDF2_HMAC_SHA_1));
      CryptoDict_Set(dict, "cipher", CryptoCipher_ToString(CryptoCipherAES_128));
      CryptoDict_SetUint(dict, "rounds", WRAP_ROUNDS);
      CryptoDict_SetBase64(dict, "salt", salt, saltLength);
      CryptoDict_Set(dict, "mac", CryptoKeyedHash_ToString(CryptoKeyedHash_HMAC_SHA_1));
      CryptoDict_SetBase64(dict, "data", sealed, sealedLength);
      err = CryptoDict_HadFailure(dict) ? CRYPTO_ERROR_NOMEM
                                        : CryptoDict_Export(dict, FALSE, text, textLength);
   }
   CryptoKey_Free(key);
   CryptoDict_Free(dict);
   Crypto_Free(sealed, sealedLength);
   Crypto_Free(salt, saltLength);
   return err;
}

CryptoError
Crypto_PasswordUnwrapData(const void *password, size_t passwordLength, const char *text,
                          size_t textLength, uint8 **data, size_t *length)
{
   CryptoDict *dict;
   const CryptoPass2Key *pass2key = NULL;
   const CryptoCipher *cipher = NULL;
   const CryptoKeyedHash *mac = NULL;
   unsigned long rounds = 0;
   uint8 *salt = NULL, *sealed = NULL;
   size_t saltLength = 0, sealedLength = 0;
   CryptoKey *key = NULL;

   *data = NULL;
   *length = 0;
   CryptoError err = CryptoDict_Import(text, textLength, &dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }

   /* Every entry is looked up; the first failure in this order is the answer. */
   CryptoError errs[6];
   errs[0] = CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &pass2key);
   errs[1] = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
   errs[2] = CryptoDict_GetUint(dict, "rounds", &rounds);
   errs[3] = CryptoDict_GetBase64(dict, "salt", &salt, &saltLength);
   errs[4] = CryptoKeyedHash_FromString(CryptoDict_Get(dict, "mac"), &mac);
   errs[5] = CryptoDict_GetBase64(dict, "data", &sealed, &sealedLength);
   for (CryptoError e : errs) {
      if (e != CRYPTO_ERROR_SUCCESS) {
         err = e;
         break;
      }
   }

   if (err == CRYPTO_ERROR_SUCCESS) {
      /* Counts above the 31-bit limit read as negative and fail; so do absurd ones. */
      int r = rounds > (unsigned long)INT_MAX ? -1 : (int)rounds;
      if (r > CRYPTO_PASS2KEY_MAX_IMPORT_ROUNDS) {
         Log("Crypto_PasswordUnwrapData: %d rounds refused\n", r);
         r = -1;
      }
      err = CryptoPass2Key_MakeKey(pass2key, cipher, r, password, passwordLength, &salt,
                                   &saltLength, &key);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_DecryptWithMAC(key, mac, sealed, sealedLength, data, length);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Log("Crypto_PasswordUnwrapData: decryption failed\n");
         *data = NULL;
         *length = 0;
         err = CRYPTO_ERROR_BAD_PASSWORD;
      }
   }
   CryptoKey_Free(key);
   CryptoDict_Free(dict);
   Crypto_Free(salt, saltLength);
   Crypto_Free(sealed, sealedLength);
   return err;
}

CryptoError
Crypto_ManglePassphrase(const void *passPhrase, size_t length, char **text)
{
   uint8 salt[sizeof mangleSalt];
   uint8 *saltp = salt;
   size_t saltLength = sizeof salt;
   CryptoKey *key;

   *text = NULL;
   memcpy(salt, mangleSalt, sizeof salt);
   CryptoError err = CryptoPass2Key_MakeKey(CryptoPass2Key_PBKDF2_HMAC_SHA_1,
                                            CryptoCipherAES_128, WRAP_ROUNDS, passPhrase,
                                            length, &saltp, &saltLength, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const uint8 *material;
   size_t materialLength;
   CryptoKey_GetKeyData(key, &material, &materialLength);
   if (!Base64_EasyEncode(material, materialLength, text)) {
      *text = NULL;
      err = CRYPTO_ERROR_NOMEM;
   }
   CryptoKey_Free(key);
   return err;
}

} // extern "C"
