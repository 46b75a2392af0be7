/*
 * Random bytes of the crypto library.
 *
 * Every key, IV and salt (and, through the RSA code, everything OpenSSL draws) comes from
 * one process-wide deterministic generator (FIPS 186-2 with the SHA-1 transform),
 * reseeded from the host's /dev/urandom every 1000000 blocks and again in every child
 * after fork. Safe to call from any thread.
 */
#ifndef CRYPTO_RANDOM_H
#define CRYPTO_RANDOM_H

#include "vm_basic_types.h"
#include "cryptoError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoPRNG CryptoPRNG;

/* The process's generator. */
extern const CryptoPRNG *const CryptoDefaultPRNG;

/* Fills the buffer; on failure it is zero-filled and the code returned. */
CryptoError Crypto_RandomBytes(void *buffer, size_t length);
/*
 * NULL: reseed from the host at the next block. Otherwise the first 20 bytes become the
 * generator's key (3 when fewer are given): the stream is then deterministic.
 */
CryptoError CryptoRandom_Seed(const void *seed, size_t length);
size_t CryptoRandom_GetSeedLength(void);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_RANDOM_H */
