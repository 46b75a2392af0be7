/*
 * Inside the crypto library: AES key schedules, the block functions of both paths, the
 * constant tables, and the choice between the processor's AES instructions and the
 * table-driven code (the same results either way).
 */
#ifndef CRYPTO_AES_INT_H
#define CRYPTO_AES_INT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_AES_STATE_SIZE 512

extern const uint32 (*const CryptoAEStFN)[256];
extern const uint32 (*const CryptoAEStFL)[256];
extern const uint32 (*const CryptoAEStIN)[256];
extern const uint32 (*const CryptoAEStIL)[256];
extern const uint32 (*const CryptoAEStIM)[256];
extern const uint32 CryptoAEStRC[10];

/* nk: key length in 32-bit words (4, 6 or 8). */
void CryptoAESExpandKey(const uint8 *key, int nk, uint8 state[CRYPTO_AES_STATE_SIZE]);
void CryptoAESEncryptPortable(const uint8 *roundKeys, int rounds, const uint8 *in,
                              uint8 *out);
void CryptoAESDecryptPortable(const uint8 *roundKeys, int rounds, const uint8 *in,
                              uint8 *out);
/* -1 follow the processor (the default), 0 table code only, 1 instructions if present. */
void CryptoAESSelectImpl(int choice);
Bool CryptoAESAccelerated(void);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_AES_INT_H */
