/*
 * Message digests (SHA-1, SHA-256, MD5) and keyed hashes (HMAC-SHA-1, HMAC-SHA-1-128,
 * HMAC-SHA-256).
 *
 * Callers look a descriptor up by name (or use the public objects below), then either
 * compute in one call or run start / update / finish. A state belongs to one caller; the
 * finish call always releases it (pass a NULL output and a length of 0 to abandon one).
 * Descriptors are constants owned by the library.
 */
#ifndef CRYPTO_HASH_H
#define CRYPTO_HASH_H

#include <sys/uio.h>

#include "vm_basic_types.h"
#include "cryptoError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoHash CryptoHash;
typedef struct CryptoHashState CryptoHashState;
typedef struct CryptoKeyedHash CryptoKeyedHash;
typedef struct CryptoKeyedHashState CryptoKeyedHashState;

extern const CryptoHash *const CryptoHash_SHA_1;          /* "SHA-1", 20 bytes */
extern const CryptoHash *const CryptoHash_SHA_256;        /* "SHA-256", 32 bytes */
extern const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_1;   /* "HMAC-SHA-1" */

CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash);
const char *CryptoHash_ToString(const CryptoHash *hash);
size_t CryptoHash_GetBlockSize(const CryptoHash *hash);
size_t CryptoHash_GetOutputSize(const CryptoHash *hash);

/* NULL when memory runs out. */
CryptoHashState *CryptoHash_Start(const CryptoHash *hash);
void CryptoHash_Update(CryptoHashState *state, const void *data, size_t length);
/* Writes the digest when outputLength is the digest size (0); otherwise 3. Frees the state. */
CryptoError CryptoHash_Finish(CryptoHashState *state, void *output, size_t outputLength);
CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length,
                               void *output, size_t outputLength);

CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash);
const char *CryptoKeyedHash_ToString(const CryptoKeyedHash *keyedHash);
size_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash);

/* NULL when memory runs out or the keyed hash cannot start. */
CryptoKeyedHashState *CryptoKeyedHash_Start(const CryptoKeyedHash *keyedHash,
                                            const void *key, size_t keyLength);
void CryptoKeyedHash_Update(CryptoKeyedHashState *state, const void *data, size_t length);
CryptoError CryptoKeyedHash_Finish(CryptoKeyedHashState *state, void *output,
                                   size_t outputLength);
CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash,
                                    const void *key, size_t keyLength,
                                    const void *data, size_t length,
                                    void *output, size_t outputLength);
/* The keyed hash of the concatenation of the listed buffers. */
CryptoError CryptoKeyedHash_ComputeIov(const CryptoKeyedHash *keyedHash,
                                       const void *key, size_t keyLength,
                                       const struct iovec *iov, int count,
                                       void *output, size_t outputLength);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_HASH_H */
