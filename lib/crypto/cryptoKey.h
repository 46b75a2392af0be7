/*
 * Ciphers, keys and what callers do with a key.
 *
 * A CryptoCipher is a constant record ("AES-128", "AES-192", "AES-256", "RSA-512" ...
 * "RSA-4096"). A CryptoKey is reference-counted and read-only after creation, so one key
 * may be used by several threads at once: holders that keep a key take their own
 * reference with CryptoKey_Clone and drop it with CryptoKey_Free. Buffers returned by the
 * functions below are new heap blocks that belong to the caller; they may hold secrets, so
 * wipe them before freeing (Crypto_Free). Outputs are NULL and lengths 0 after a failure.
 *
 * Sealed data (CryptoKey_EncryptWithMAC), symmetric key: B-byte random IV, CBC ciphertext
 * of the plaintext padded with 1..B bytes of the pad length, keyed hash of the plaintext
 * keyed with the key's material. RSA key: the OAEP-encrypted material of a fresh AES-128
 * session key, then the symmetric sealed data made with that session key.
 */
#ifndef CRYPTO_KEY_H
#define CRYPTO_KEY_H

#include "vm_basic_types.h"
#include "cryptoError.h"
#include "cryptoHash.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoCipher CryptoCipher;
typedef struct CryptoKey CryptoKey;

enum {
   CRYPTO_CIPHER_KIND_SYMMETRIC  = 1,
   CRYPTO_CIPHER_KIND_ASYMMETRIC = 2,
};

extern const CryptoCipher *const CryptoCipherAES_128;
extern const CryptoCipher *const CryptoCipherRSA_512;
extern const CryptoCipher *const CryptoCipherRSA_1024;
extern const CryptoCipher *const CryptoCipherRSA_2048;
extern const CryptoCipher *const CryptoCipherRSA_4096;

/* Names are case-sensitive. */
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher);
const char *CryptoCipher_ToString(const CryptoCipher *cipher);
uint32 CryptoCipher_GetType(const CryptoCipher *cipher);
int32 CryptoCipher_GetBlockSize(const CryptoCipher *cipher);

/* Life cycle. */
CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8 *material,
                             size_t length, CryptoKey **key);
CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);
CryptoKey *CryptoKey_Clone(CryptoKey *key);
void CryptoKey_Free(CryptoKey *key);
CryptoError CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey);
const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
/* The key's own material: do not free or change it. */
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8 **material, size_t *length);
Bool CryptoKey_HasPrivateKey(const CryptoKey *key);

/*
 * String forms: "type=key:cipher=AES-128:key=<base-64>" for symmetric keys, that text
 * wrapped under a password ("type=wrappedData:..."), or PEM text for RSA keys. The text is
 * NUL-terminated; the length excludes the NUL.
 */
CryptoError CryptoKey_Export(const CryptoKey *key, const char *password,
                             char **text, size_t *length);
CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);
/* The dictionary and password-wrapped forms only. */
CryptoError ImportEncryptedKey(const char *text, size_t length, const char *password,
                               CryptoKey **key);

/* Symmetric keys: one block; length must be the block size (0 does nothing). */
CryptoError CryptoKey_EncryptBlock(const CryptoKey *key, const uint8 *input,
                                   uint8 *output, size_t length);
CryptoError CryptoKey_DecryptBlock(const CryptoKey *key, const uint8 *input,
                                   uint8 *output, size_t length);
/*
 * CBC over whole blocks. The IV buffer is updated to the last ciphertext block so that a
 * later call continues the chain; input and output may be the same buffer.
 */
CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, uint8 *iv, size_t ivLength,
                                 const uint8 *plainText, uint8 *cipherText, size_t length);
CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, uint8 *iv, size_t ivLength,
                                 const uint8 *cipherText, uint8 *plainText, size_t length);
/* Counter mode from a byte offset; encrypts and decrypts alike. */
CryptoError CryptoKey_CTRCrypt(const CryptoKey *key, uint64 offset, const uint8 *input,
                               uint8 *output, size_t length);

/* Sealed data (see above). */
CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8 *plainText, size_t length,
                                     uint8 **sealed, size_t *sealedLength);
CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8 *sealed, size_t sealedLength,
                                     uint8 **plainText, size_t *length);
/*
 * The same, opened where it lies: the plaintext is written over the ciphertext and
 * *plainText points into sealed. At least one zero byte (the wiped padding) follows the
 * plaintext inside the buffer. After a failure the buffer holds nothing decrypted.
 */
CryptoError CryptoKey_DecryptWithMACInPlace(const CryptoKey *key,
                                            const CryptoKeyedHash *keyedHash, uint8 *sealed,
                                            size_t sealedLength, uint8 **plainText,
                                            size_t *length);

/* Asymmetric keys: raw OAEP encryption and its inverse. */
CryptoError CryptoKey_PublicEncrypt(const CryptoKey *key, const uint8 *data, size_t length,
                                    uint8 **output, size_t *outputLength);
/* consumed: in, the bytes available; out, the bytes used (the modulus size). */
CryptoError CryptoKey_PrivateDecrypt(const CryptoKey *key, const uint8 *input,
                                     size_t *consumed, uint8 **output,
                                     size_t *outputLength);

/* Signatures (RSA with SHA-1). */
CryptoError CryptoKey_SignStart(const CryptoHash *hash, CryptoHashState **state);
void CryptoKey_SignUpdate(CryptoHashState *state, const void *data, size_t length);
CryptoError CryptoKey_SignFinish(CryptoHashState *state, const CryptoKey *key,
                                 uint8 **signature, size_t *signatureLength);
CryptoError CryptoKey_VerifyStart(const CryptoHash *hash, CryptoHashState **state);
void CryptoKey_VerifyUpdate(CryptoHashState *state, const void *data, size_t length);
/* 0 means the signature is good. */
CryptoError CryptoKey_VerifyFinish(CryptoHashState *state, const CryptoKey *key,
                                   const uint8 *signature, size_t signatureLength);
CryptoError CryptoKey_Sign(const CryptoKey *key, const void *data, size_t length,
                           const CryptoHash *hash, uint8 **signature,
                           size_t *signatureLength);
CryptoError CryptoKey_Verify(const CryptoKey *key, const void *data, size_t length,
                             const CryptoHash *hash, const uint8 *signature,
                             size_t signatureLength);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KEY_H */
