/*
 * Internal to the encrypted data files: the MAC and the CBC encryption of many blocks
 * at once. Blocks are independent (each has its own IV and its own MAC), so their hash
 * and cipher chains run side by side through the processor instead of one after the
 * other. Results are identical to HMAC-SHA-1-128 and CryptoKey_CBCEncrypt of each block.
 */
#ifndef ENCFILE_INT_H
#define ENCFILE_INT_H

#include "vm_basic_types.h"
#include "cryptoKey.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The SHA-1 states after the HMAC key's inner and outer pads: secrets, wipe them. */
typedef struct EncFileMacKey {
   uint32 inner[5];
   uint32 outer[5];
} EncFileMacKey;

void EncFileMacKeyInit(EncFileMacKey *mk, const uint8 *key, size_t keyLength);

/*
 * out[i] = HMAC-SHA-1-128 over LE64(index[i]) || body[i][0 .. bodyLength), for
 * i < count.
 */
void EncFileMacMany(const EncFileMacKey *mk, size_t count, const uint64 *index,
                    const uint8 *const *body, size_t bodyLength, uint8 (*out)[16]);

/* AES round keys for the processor's instructions (a secret, wipe it). */
typedef struct EncFileAesKey {
   uint8 rk[15 * 16];
   int rounds;     /* 0: not usable, encrypt through the key's cipher instead */
} EncFileAesKey;

/* Fills the round keys when the key is AES and the processor has the instructions. */
void EncFileAesKeyInit(EncFileAesKey *ak, const CryptoKey *key);

/*
 * CBC-encrypts count texts of length bytes (a multiple of 16): src[i] into dst[i] with
 * the IV iv[i]. Uses the round keys when usable, else CryptoKey_CBCEncrypt.
 */
CryptoError EncFileCBCEncryptMany(const EncFileAesKey *ak, const CryptoKey *key,
                                  size_t count, const uint8 *const *iv,
                                  const uint8 *const *src, uint8 *const *dst,
                                  size_t length);

/* TRUE: no side-by-side processor paths from now on (tests compare both). */
void EncFileForcePortable(Bool portable);

#ifdef __cplusplus
}
#endif

#endif /* ENCFILE_INT_H */
