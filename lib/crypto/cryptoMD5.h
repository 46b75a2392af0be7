/*
 * The MD5 message digest (RFC 1321), for names derived from file paths where a peer
 * expects that digest (it is not used to protect anything). The context is the caller's
 * and holds no heap memory. It is deliberately not among the hash descriptors, so that
 * nothing that selects a hash by name can be given MD5.
 */
#ifndef CRYPTO_MD5_H
#define CRYPTO_MD5_H

#include <stddef.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_MD5_SIZE 16

typedef struct CryptoMD5Context {
   uint32 state[4];
   uint64 length;        /* bytes hashed so far */
   uint8 buffer[64];
} CryptoMD5Context;

void CryptoMD5_Init(CryptoMD5Context *ctx);
void CryptoMD5_Update(CryptoMD5Context *ctx, const void *data, size_t length);
/* Writes the 16-byte digest and wipes the context. */
void CryptoMD5_Final(CryptoMD5Context *ctx, uint8 digest[CRYPTO_MD5_SIZE]);
void CryptoMD5_Compute(const void *data, size_t length, uint8 digest[CRYPTO_MD5_SIZE]);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_MD5_H */
