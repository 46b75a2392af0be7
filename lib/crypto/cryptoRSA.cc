/*
 * The RSA ciphers ("RSA-512" ... "RSA-4096"). Every computation is OpenSSL's, reached
 * through the SSL wrapper; the key material is unencrypted PEM text (PKCS#8 for a
 * private key, PKCS#1 RSAPublicKey for a public one), so RSA keys travel through the
 * same string forms as every other key. Encryption uses OAEP padding, signatures
 * PKCS#1 v1.5 over SHA-1, generated keys the exponent 65537. OpenSSL draws its random
 * numbers from this library's generator.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "sslWrapper.h"
#include "log.h"
#include "vm_assert.h"

#define RSA_OAEP_OVERHEAD 42
#define RSA_EXPONENT 65537

static int
RSARandSeed(const void *buf, int num)
{
   Warning("seeding not supported\n");
   return 1;
}

static int
RSARandBytes(unsigned char *buf, int num)
{
   if (num <= 0) {
      return 1;
   }
   return Crypto_RandomBytes(buf, (size_t)num) == CRYPTO_ERROR_SUCCESS ? 1 : 0;
}

static void
RSARandCleanup(void)
{
}

static int
RSARandAdd(const void *buf, int num, double entropy)
{
   return 1;
}

static int
RSARandStatus(void)
{
   return 1;
}

static const RAND_METHOD cryptoRandMethod = {
   RSARandSeed, RSARandBytes, RSARandCleanup, RSARandAdd, RSARandBytes, RSARandStatus,
};

/* Key material is never encrypted: refuse to ask anybody for a pass phrase. */
static int
RSANoPassword(char *buf, int size, int rwflag, void *userdata)
{
   return 0;
}

static void
RSAInitLibrary(void)
{
   SSL_Init(NULL, "/usr/lib/zorvik", "libdir");
}

static inline RSA *
RSAState(const CryptoKey *key)
{
   return static_cast<RSA *>(key->state);
}

static int
RSABits(const CryptoCipher *cipher)
{
   if (cipher == &CryptoRSA512Cipher) {
      return 512;
   }
   if (cipher == &CryptoRSA1024Cipher) {
      return 1024;
   }
   if (cipher == &CryptoRSA2048Cipher) {
      return 2048;
   }
   if (cipher == &CryptoRSA4096Cipher) {
      return 4096;
   }
   NOT_REACHED();
}

/* A copy of what a memory BIO holds; the BIO's own buffer is wiped. */
static CryptoError
RSACopyBio(BIO *bio, Bool terminate, char **text, size_t *length)
{
   char *data = NULL;
   long n = BIO_ctrl(bio, SSLWRAP_BIO_CTRL_INFO, 0, &data);

   *text = NULL;
   *length = 0;
   if (n < 0 || (n > 0 && data == NULL)) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   char *copy = static_cast<char *>(malloc((size_t)n + (terminate ? 1 : 0) + (n == 0)));
   if (copy == NULL) {
      Util_Zero(data, (size_t)n);
      return CRYPTO_ERROR_NOMEM;
   }
   if (n > 0) {
      memcpy(copy, data, (size_t)n);
      Util_Zero(data, (size_t)n);
   }
   if (terminate) {
      copy[n] = '\0';
   }
   *text = copy;
   *length = (size_t)n;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
RSASetup(CryptoKey *key)
{
   RSAInitLibrary();
   if (!CryptoFips_FipsModeEnabled()) {
      RAND_set_rand_method(&cryptoRandMethod);
   }
   if (key->materialLength > INT_MAX) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   BIO *bio = BIO_new_mem_buf(key->material, (int)key->materialLength);
   if (bio == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   RSA *rsa = PEM_read_bio_RSAPrivateKey(bio, NULL, RSANoPassword, NULL);
   BIO_free(bio);
   if (rsa != NULL) {
      key->state = rsa;
      key->hasPrivate = TRUE;
      return CRYPTO_ERROR_SUCCESS;
   }
   bio = BIO_new_mem_buf(key->material, (int)key->materialLength);
   if (bio == NULL) {
      ERR_clear_error();
      return CRYPTO_ERROR_NOMEM;
   }
   rsa = PEM_read_bio_RSAPublicKey(bio, NULL, RSANoPassword, NULL);
   BIO_free(bio);
   ERR_clear_error();
   if (rsa == NULL) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   key->state = rsa;
   key->hasPrivate = FALSE;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
RSAGenerate(const CryptoCipher *cipher, uint8 **material, size_t *length)
{
   *material = NULL;
   *length = 0;
   RSAInitLibrary();
   int bits = RSABits(cipher);
   if (!CryptoFips_FipsModeEnabled()) {
      RAND_set_rand_method(&cryptoRandMethod);
   }

   RSA *rsa = RSA_generate_key(bits, RSA_EXPONENT, NULL, NULL);
   if (rsa == NULL) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   EVP_PKEY *pkey = EVP_PKEY_new();
   BIO *bio = NULL;
   if (pkey == NULL) {
      err = CRYPTO_ERROR_NOMEM;
   } else {
      EVP_PKEY_set1_RSA(pkey, rsa);
      bio = BIO_new(BIO_s_mem());
      if (bio == NULL) {
         err = CRYPTO_ERROR_NOMEM;
      } else if (PEM_write_bio_PKCS8PrivateKey(bio, pkey, NULL, NULL, 0, NULL, NULL) == 0) {
         err = CRYPTO_ERROR_OPERATION_FAILED;
      } else {
         err = RSACopyBio(bio, FALSE, reinterpret_cast<char **>(material), length);
      }
   }
   RSA_free(rsa);
   if (pkey != NULL) {
      EVP_PKEY_free(pkey);
   }
   if (bio != NULL) {
      BIO_free(bio);
   }
   return err;
}

static CryptoError
RSAPublicMaterial(const CryptoKey *key, uint8 **material, size_t *length)
{
   *material = NULL;
   *length = 0;
   BIO *bio = BIO_new(BIO_s_mem());
   if (bio == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;
   if (PEM_write_bio_RSAPublicKey(bio, RSAState(key)) != 0) {
      err = RSACopyBio(bio, FALSE, reinterpret_cast<char **>(material), length);
   }
   BIO_free(bio);
   return err;
}

static void
RSADestroy(CryptoKey *key)
{
   if (key->state != NULL) {
      RSA_free(RSAState(key));
      key->state = NULL;
   }
}

static CryptoError
RSAPublicEncrypt(const CryptoKey *key, const uint8 *data, size_t length, uint8 **output,
                 size_t *outputLength)
{
   size_t k = (size_t)RSA_size(RSAState(key));

   *output = NULL;
   *outputLength = 0;
   if (k < RSA_OAEP_OVERHEAD || length > k - RSA_OAEP_OVERHEAD) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   uint8 *out = static_cast<uint8 *>(malloc(k));
   if (out == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   int n = RSA_public_encrypt((int)length, data, out, RSAState(key),
                              SSLWRAP_RSA_PKCS1_OAEP_PADDING);
   if (n < 0 || (size_t)n != k) {
      ERR_clear_error();
      Crypto_Free(out, k);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *output = out;
   *outputLength = k;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
RSAPrivateDecrypt(const CryptoKey *key, const uint8 *input, size_t *consumed,
                  uint8 **output, size_t *outputLength)
{
   size_t k = (size_t)RSA_size(RSAState(key));

   *output = NULL;
   *outputLength = 0;
   if (*consumed < k) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   *consumed = k;
   uint8 *out = static_cast<uint8 *>(malloc(k));
   if (out == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   int n = RSA_private_decrypt((int)k, input, out, RSAState(key),
                               SSLWRAP_RSA_PKCS1_OAEP_PADDING);
   if (n < 0 || (size_t)n >= k) {
      ERR_clear_error();
      Crypto_Free(out, k);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *output = out;
   *outputLength = (size_t)n;
   return CRYPTO_ERROR_SUCCESS;
}

static bool
RSAIsSHA1(const CryptoHash *hash)
{
   return strcmp(CryptoHash_ToString(hash), "SHA-1") == 0;
}

static CryptoError
RSASign(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
        size_t digestLength, uint8 **signature, size_t *signatureLength)
{
   *signature = NULL;
   *signatureLength = 0;
   if (!RSAIsSHA1(hash)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   size_t k = (size_t)RSA_size(RSAState(key));
   uint8 *sig = static_cast<uint8 *>(malloc(k));
   unsigned int n = 0;
   if (sig == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (RSA_sign(SSLWRAP_NID_sha1, digest, (unsigned)digestLength, sig, &n,
                RSAState(key)) != 1) {
      ERR_clear_error();
      free(sig);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *signature = sig;
   *signatureLength = n;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
RSAVerify(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
          size_t digestLength, const uint8 *signature, size_t signatureLength)
{
   if (!RSAIsSHA1(hash)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (signatureLength > INT_MAX) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   int ok = RSA_verify(SSLWRAP_NID_sha1, digest, (unsigned)digestLength, signature,
                       (unsigned)signatureLength, RSAState(key));
   ERR_clear_error();
   return ok == 1 ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

extern "C" CryptoError
CryptoRSA_Import(const char *text, size_t length, const char *password, CryptoKey **key)
{
   RSAInitLibrary();
   *key = NULL;
   if (length > INT_MAX) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   BIO *bio = BIO_new_mem_buf(text, (int)length);
   if (bio == NULL) {
      Log("CryptoRSA_Import: call to BIO_new_mem_buf failed, error code = 0x%lx\n",
          ERR_get_error());
      return CRYPTO_ERROR_NOMEM;
   }
   OpenSSL_add_all_ciphers();
   /* Without a password an encrypted key fails here instead of asking on the terminal. */
   RSA *rsa = PEM_read_bio_RSAPrivateKey(bio, NULL, NULL,
                                         const_cast<char *>(password != NULL ? password : ""));
   Bool isPrivate = rsa != NULL;
   if (rsa == NULL) {
      ERR_clear_error();
      BIO_free(bio);
      bio = BIO_new_mem_buf(text, (int)length);
      if (bio == NULL) {
         Log("CryptoRSA_Import: call to BIO_new_mem_buf failed, error code = 0x%lx\n",
             ERR_get_error());
         return CRYPTO_ERROR_NOMEM;
      }
      rsa = PEM_read_bio_RSAPublicKey(bio, NULL, RSANoPassword, NULL);
      if (rsa == NULL) {
         Log("CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed, "
             "error code = 0x%lx\n", ERR_get_error());
         ERR_clear_error();
         BIO_free(bio);
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   BIO_free(bio);

   CryptoError err = CRYPTO_ERROR_SUCCESS;
   EVP_PKEY *pkey = NULL;
   char *pem = NULL;
   size_t pemLength = 0;
   BIO *out = BIO_new(BIO_s_mem());
   if (out == NULL) {
      Log("CryptoRSA_Import: call to BIO_new failed, error code = 0x%lx\n", ERR_get_error());
      err = CRYPTO_ERROR_NOMEM;
   } else if (isPrivate) {
      pkey = EVP_PKEY_new();
      if (pkey == NULL) {
         Log("CryptoRSA_Import: call to EVP_PKEY_new, error code = 0x%lx\n", ERR_get_error());
         err = CRYPTO_ERROR_NOMEM;
      } else {
         EVP_PKEY_set1_RSA(pkey, rsa);
         if (PEM_write_bio_PKCS8PrivateKey(out, pkey, NULL, NULL, 0, NULL, NULL) == 0) {
            Log("CryptoRSA_Import: call to PEM_write_bio_PKCS8PrivateKey, "
                "error code = 0x%lx\n", ERR_get_error());
            err = CRYPTO_ERROR_OPERATION_FAILED;
         }
      }
   } else if (PEM_write_bio_RSAPublicKey(out, rsa) == 0) {
      Log("CryptoRSA_Import: call to PEM_write_bio_RSAPublicKey, error code = 0x%lx\n",
          ERR_get_error());
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = RSACopyBio(out, FALSE, &pem, &pemLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      int bits = RSA_size(rsa) * 8;
      if (bits != 512 && bits != 1024 && bits != 2048 && bits != 4096) {
         Log("CryptoRSA_Import: bit number not supported.\n");
         err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
      } else {
         char name[16];
         const CryptoCipher *cipher;
         snprintf(name, sizeof name, "RSA-%d", bits);
         if (CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS) {
            Log("CryptoRSA_Import: CryptoCipher_FromString failed.\n");
            err = CRYPTO_ERROR_OPERATION_FAILED;
         } else if (CryptoKey_Create(cipher, (const uint8 *)pem, pemLength, key) !=
                    CRYPTO_ERROR_SUCCESS) {
            Log("CryptoRSA_Import: CryptoKey_Create failed.\n");
            err = CRYPTO_ERROR_OPERATION_FAILED;
         }
      }
   }
   Crypto_Free(pem, pemLength);
   ERR_clear_error();
   if (out != NULL) {
      BIO_free(out);
   }
   if (pkey != NULL) {
      EVP_PKEY_free(pkey);
   }
   RSA_free(rsa);
   return err;
}

extern "C" CryptoError
CryptoKey_PEMExport(const CryptoKey *key, const char *password, char **text, size_t *length)
{
   RSAInitLibrary();
   *text = NULL;
   *length = 0;

   BIO *in = BIO_new_mem_buf(key->material, (int)key->materialLength);
   if (in == NULL) {
      Log("CryptoKey_PEMExport: call to BIO_new_mem_buf failed, error code = 0x%lx\n",
          ERR_get_error());
      return CRYPTO_ERROR_NOMEM;
   }
   BIO *out = BIO_new(BIO_s_mem());
   if (out == NULL) {
      Log("CryptoKey_PEMExport: call to BIO_new failed, error code = 0x%lx\n",
          ERR_get_error());
      BIO_free(in);
      return CRYPTO_ERROR_NOMEM;
   }

   CryptoError err = CRYPTO_ERROR_SUCCESS;
   EVP_PKEY *pkey = NULL;
   RSA *rsa;
   if (key->hasPrivate) {
      rsa = PEM_read_bio_RSAPrivateKey(in, NULL, RSANoPassword, NULL);
      if (rsa == NULL) {
         Log("CryptoKey_PEMExport: call to PEM_read_bio_RSAPrivateKey failed, "
             "error code = 0x%lx\n", ERR_get_error());
      }
   } else {
      rsa = PEM_read_bio_RSAPublicKey(in, NULL, RSANoPassword, NULL);
      if (rsa == NULL) {
         Log("CryptoKey_PEMExport: call to PEM_read_bio_RSAPublicKey failed, "
             "error code = 0x%lx\n", ERR_get_error());
      }
   }
   if (rsa == NULL) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else if (key->hasPrivate) {
      pkey = EVP_PKEY_new();
      if (pkey == NULL) {
         err = CRYPTO_ERROR_NOMEM;
      } else {
         const EVP_CIPHER *cipher = NULL;
         EVP_PKEY_set1_RSA(pkey, rsa);
         if (password != NULL) {
            OpenSSL_add_all_ciphers();
            cipher = EVP_aes_128_cbc();
         }
         if (PEM_write_bio_PKCS8PrivateKey(out, pkey, cipher, password,
                                           password != NULL ? (int)strlen(password) : 0,
                                           NULL, NULL) == 0) {
            Log("CryptoKey_PEMExport: call to PEM_write_bio_PKCS8PrivateKey failed, "
                "error code = 0x%lx\n", ERR_get_error());
            err = CRYPTO_ERROR_OPERATION_FAILED;
         }
      }
   } else if (PEM_write_bio_RSAPublicKey(out, rsa) == 0) {
      Log("CryptoKey_PEMExport: call to PEM_write_bio_RSAPublicKey failed, "
          "error code = 0x%lx\n", ERR_get_error());
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = RSACopyBio(out, TRUE, text, length);
   }
   ERR_clear_error();
   if (rsa != NULL) {
      RSA_free(rsa);
   }
   if (pkey != NULL) {
      EVP_PKEY_free(pkey);
   }
   BIO_free(in);
   BIO_free(out);
   return err;
}

#define RSA_CIPHER(name)                                                             \
   { name, CRYPTO_CIPHER_KIND_ASYMMETRIC, -1, -1,                                    \
     RSASetup, RSAGenerate, RSAPublicMaterial, RSADestroy, NULL, NULL,               \
     RSAPublicEncrypt, RSAPrivateDecrypt, RSASign, RSAVerify,                        \
     CryptoRSA_Import, CryptoKey_PEMExport, NULL, NULL, NULL }

extern "C" {
const CryptoCipher CryptoRSA512Cipher = RSA_CIPHER("RSA-512");
const CryptoCipher CryptoRSA1024Cipher = RSA_CIPHER("RSA-1024");
const CryptoCipher CryptoRSA2048Cipher = RSA_CIPHER("RSA-2048");
const CryptoCipher CryptoRSA4096Cipher = RSA_CIPHER("RSA-4096");
}
