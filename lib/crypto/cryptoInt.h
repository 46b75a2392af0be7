/*
 * Inside the crypto library: the cipher, key, hash and generator records, and the helpers
 * the library's own files share. Not for callers outside lib/crypto and lib/ssl.
 */
#ifndef CRYPTO_INT_H
#define CRYPTO_INT_H

#include "vm_basic_types.h"
#include "cryptoError.h"
#include "cryptoHash.h"
#include "cryptoRandom.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "safeAlloc.h"
#include "vm_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A cipher: name, kind, sizes and its operation slots. An empty slot means the cipher
 * does not offer the operation; for the three multi-block slots the generic code of the
 * key operations runs instead.
 */
struct CryptoCipher {
   const char *name;
   uint32 kind;                 /* CRYPTO_CIPHER_KIND_* */
   int32 blockSize;             /* bytes; also the IV size of the block modes; -1 for RSA */
   int32 keySize;               /* bytes; -1 for RSA */
   /* Builds key->state from the material and sets key->hasPrivate. */
   CryptoError (*setup)(CryptoKey *key);
   /* New random material for a key of this cipher. */
   CryptoError (*generate)(const CryptoCipher *cipher, uint8 **material, size_t *length);
   /* The material of the key's public part. */
   CryptoError (*publicMaterial)(const CryptoKey *key, uint8 **material, size_t *length);
   /* Releases key->state. */
   void (*destroy)(CryptoKey *key);
   /* One block of blockSize bytes; input and output may be the same. */
   void (*encryptBlock)(const CryptoKey *key, const uint8 *input, uint8 *output);
   void (*decryptBlock)(const CryptoKey *key, const uint8 *input, uint8 *output);
   /* A new buffer with the encryption of the data under the public part. */
   CryptoError (*publicEncrypt)(const CryptoKey *key, const uint8 *data, size_t length,
                                uint8 **output, size_t *outputLength);
   /* Decrypts one block of the input; sets *consumed to the bytes used. */
   CryptoError (*privateDecrypt)(const CryptoKey *key, const uint8 *input, size_t *consumed,
                                 uint8 **output, size_t *outputLength);
   /* A new signature of the digest. */
   CryptoError (*sign)(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                       size_t digestLength, uint8 **signature, size_t *signatureLength);
   /* 0 when the signature matches the digest. */
   CryptoError (*verify)(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                         size_t digestLength, const uint8 *signature,
                         size_t signatureLength);
   /* Parses a text form that only this kind of cipher knows. */
   CryptoError (*importKey)(const char *text, size_t length, const char *password,
                            CryptoKey **key);
   /* Writes the key's own text form. */
   CryptoError (*exportKey)(const CryptoKey *key, const char *password, char **text,
                            size_t *length);
   /* CBC over many whole blocks; the IV buffer ends holding the last ciphertext block. */
   void (*cbcEncrypt)(const CryptoKey *key, const uint8 *src, uint8 *dst, uint8 *iv,
                      size_t blocks);
   void (*cbcDecrypt)(const CryptoKey *key, const uint8 *src, uint8 *dst, uint8 *iv,
                      size_t blocks);
   /* Counter-mode transform from a byte offset. */
   void (*ctrCrypt)(const CryptoKey *key, uint64 offset, const uint8 *input, uint8 *output,
                    size_t length);
};

struct CryptoKey {
   uint32 refCount;             /* changed only by atomic add and subtract */
   const CryptoCipher *cipher;
   uint8 *material;             /* raw key (AES) or unencrypted PEM text (RSA), no NUL */
   size_t materialLength;
   void *state;                 /* owned by the cipher's slots */
   Bool hasPrivate;
};

/* NULL-terminated, in registry order. */
extern const CryptoCipher *const allCiphers[];

extern const CryptoCipher CryptoAES128Cipher, CryptoAES192Cipher, CryptoAES256Cipher;
extern const CryptoCipher CryptoRSA512Cipher, CryptoRSA1024Cipher, CryptoRSA2048Cipher,
                          CryptoRSA4096Cipher;

struct CryptoHash {
   const char *name;
   uint32 blockSize;
   uint32 digestSize;
   /* Allocates and initialises state->ctx. */
   CryptoError (*start)(CryptoHashState *state);
   void (*update)(CryptoHashState *state, const void *data, size_t length);
   /* Writes the digest when output is not NULL, then wipes and frees the context. */
   void (*finish)(CryptoHashState *state, void *output);
};

struct CryptoHashState {
   const CryptoHash *hash;
   void *ctx;
};

struct CryptoKeyedHash {
   const char *name;
   uint32 outputSize;
   const CryptoHash *hash;      /* the digest under the HMAC */
   CryptoError (*start)(CryptoKeyedHashState *state, const void *key, size_t keyLength);
   void (*update)(CryptoKeyedHashState *state, const void *data, size_t length);
   /* Writes the output when not NULL; always releases the context. */
   CryptoError (*finish)(CryptoKeyedHashState *state, void *output);
};

struct CryptoKeyedHashState {
   const CryptoKeyedHash *keyedHash;
   void *ctx;
};

/* The generator: extract, add entropy (never offered), seed, seed length. */
struct CryptoPRNG {
   CryptoError (*extract)(const CryptoPRNG *prng, void *buffer, size_t length);
   CryptoError (*addEntropy)(const CryptoPRNG *prng, const void *data, size_t length);
   CryptoError (*seed)(const CryptoPRNG *prng, const void *seed, size_t length);
   size_t (*seedLength)(void);
};

/* SHA-1 compression of whole 64-byte blocks into five chaining words. */
void CryptoSHA1Transform(uint32 state[5], const uint8 *blocks, size_t count);
/* Reads exactly length bytes from the host's random device. */
Bool RandomBytesHost(void *buffer, size_t length);

/* Constant-time comparison: TRUE when the buffers are equal. */
Bool CryptoConstantTimeEqual(const void *a, const void *b, size_t length);
/* One console entry with echo off (see Crypto_GetPassword); NULL without a terminal. */
char *CryptoReadPassword(const char *prompt);

/* RSA slot implementations live beside the SSL wrapper calls (cryptoRSA.cc). */
CryptoError CryptoRSA_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);
CryptoError CryptoKey_PEMExport(const CryptoKey *key, const char *password, char **text,
                                size_t *length);

/* Big-endian 32-bit words, as the ciphers, hashes and generators lay them out. */
static inline uint32
CryptoGetBE32(const uint8 *p)
{
   return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
}

static inline void
CryptoPutBE32(uint8 *p, uint32 v)
{
   p[0] = (uint8)(v >> 24);
   p[1] = (uint8)(v >> 16);
   p[2] = (uint8)(v >> 8);
   p[3] = (uint8)v;
}

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_INT_H */
