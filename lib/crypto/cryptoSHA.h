/*
 * Inside the crypto library: the SHA block transforms and the choice between the
 * processor's SHA instructions and the portable code (the same results either way).
 */
#ifndef CRYPTO_SHA_H
#define CRYPTO_SHA_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void CryptoSHA1Transform(uint32 state[5], const uint8 *blocks, size_t count);
void CryptoSHA256Transform(uint32 state[8], const uint8 *blocks, size_t count);
/* -1 follow the processor (the default), 0 portable code only, 1 instructions if present. */
void CryptoSHASelectImpl(int choice);
/* Whether the transforms currently run on the processor's SHA instructions. */
Bool CryptoSHAAccelerated(void);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_SHA_H */
