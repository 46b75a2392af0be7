/*
 * The crypto library in one include: errors, hashes and keyed hashes, random bytes,
 * ciphers, keys and key operations.
 */
#ifndef CRYPTO_H
#define CRYPTO_H

#include "cryptoError.h"
#include "cryptoHash.h"
#include "cryptoRandom.h"
#include "cryptoKey.h"

#endif /* CRYPTO_H */
