/*
 * Keys from pass phrases (PBKDF2 with HMAC-SHA-1, RFC 2898) and data wrapped under a
 * password into a self-describing text:
 *
 *    type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:
 *    salt=<base-64 of 8 random bytes>:mac=HMAC-SHA-1:data=<base-64 of the sealed data>
 *
 * (one line; see cryptoDict.h for the escaping, so base-64 padding shows as %3D). The
 * sealed data is that of CryptoKey_EncryptWithMAC under the derived AES-128 key.
 *
 * Descriptors are constants of the library. Salts, material, texts and data returned
 * are new heap buffers the caller wipes and frees (Crypto_Free). Outputs are NULL and
 * lengths 0 after a failure.
 */
#ifndef CRYPTO_PASS2KEY_H
#define CRYPTO_PASS2KEY_H

#include "vm_basic_types.h"
#include "cryptoError.h"
#include "cryptoKey.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoPass2Key CryptoPass2Key;

extern const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_1;  /* "PBKDF2-HMAC-SHA-1" */

/* 2 for an unknown name (names are case-sensitive). */
CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2key);
const char *CryptoPass2Key_ToString(const CryptoPass2Key *pass2key);

/*
 * Key material of the cipher's key size. *salt NULL on entry: a random 8-byte salt is
 * made and returned through salt and saltLength (the caller frees it); otherwise the
 * given salt is used. Rounds must be at least 1 (1 otherwise).
 */
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *pass2key, const CryptoCipher *cipher,
                                   int rounds, const void *passPhrase, size_t passLength,
                                   uint8 **salt, size_t *saltLength, uint8 **material,
                                   size_t *materialLength);
/* The same, as a key of the cipher; a salt made by a failed call is freed (NULL, 0). */
CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *pass2key, const CryptoCipher *cipher,
                                   int rounds, const void *passPhrase, size_t passLength,
                                   uint8 **salt, size_t *saltLength, CryptoKey **key);

/*
 * Most rounds a text read from outside may ask for (this library writes 1000): a larger
 * count is refused before any derivation, so that a crafted file cannot tie a process up.
 */
#define CRYPTO_PASS2KEY_MAX_IMPORT_ROUNDS 1000000

/* The wrapped text (NUL-terminated; the length excludes the NUL). */
CryptoError Crypto_PasswordWrapData(const void *password, size_t passwordLength,
                                    const uint8 *data, size_t length, char **text,
                                    size_t *textLength);
/*
 * 7 for a wrong password (or damaged data); 2, 10 or 1 for a missing or malformed entry
 * (rounds above CRYPTO_PASS2KEY_MAX_IMPORT_ROUNDS give 1), which never reaches the
 * decryption.
 */
CryptoError Crypto_PasswordUnwrapData(const void *password, size_t passwordLength,
                                      const char *text, size_t textLength, uint8 **data,
                                      size_t *length);

/*
 * A fixed mangling of a pass phrase that the managed-VM tools store: the base-64 text
 * (24 characters) of the AES-128 material that PBKDF2-HMAC-SHA-1 derives with 1000 rounds
 * and a fixed salt. The same pass phrase always gives the same text.
 */
CryptoError Crypto_ManglePassphrase(const void *passPhrase, size_t length, char **text);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_PASS2KEY_H */
