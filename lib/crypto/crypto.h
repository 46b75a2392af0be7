/*
 * The crypto library in one include: errors, hashes and keyed hashes, random bytes,
 * ciphers, keys and key operations, crypto dictionaries, pass-phrase keys and
 * password wrapping, and wiping frees.
 */
#ifndef CRYPTO_H
#define CRYPTO_H

#include "cryptoError.h"
#include "cryptoHash.h"
#include "cryptoRandom.h"
#include "cryptoKey.h"
#include "cryptoDict.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"

#endif /* CRYPTO_H */
