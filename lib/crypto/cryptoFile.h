/*
 * Whole-file services of the crypto library: the SHA-1 digest of a file, DSA signatures
 * of files kept in a signature dictionary (one entry per signed file, named after its
 * base name), and keys read from and written to key files.
 *
 * Signatures are checked against the verification key: the signer's DSA public key (DER,
 * the d2i_DSAPublicKey form), built in and replaceable with CryptoFips_SetVerificationKey.
 * Key files hold the key's string form and a newline and are private to their owner
 * (mode 0600). Buffers returned belong to the caller (free() a digest; keys are released
 * with CryptoKey_Free).
 */
#ifndef CRYPTO_FILE_H
#define CRYPTO_FILE_H

#include "vm_basic_types.h"
#include "cryptoError.h"
#include "cryptoKey.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new 20-byte buffer with the SHA-1 of the whole file; 8 for I/O errors, 5 for memory. */
CryptoError CryptoGetSHA1HashOfFile(const char *path, uint8 **digest, size_t *length);

/*
 * Signs the file's digest with the DSA private key of privateKeyPath (a dictionary whose
 * "dsaPrivKey" holds the base-64 DER key) and sets the file's entry of the signature file.
 */
CryptoError CryptoFips_SignZorvikFile(const char *path, const char *signaturePath,
                                      const char *privateKeyPath);
/* 0 when the file's signature is good; 13 for every kind of signature problem. */
CryptoError CryptoFips_VerifyZorvikFile(const char *path, const char *signaturePath);

/*
 * The verification key (DER, copied); NULL goes back to the built-in one. Signatures
 * made for one key verify only under that key.
 */
Bool CryptoFips_SetVerificationKey(const uint8 *der, size_t length);

CryptoError CryptoFile_ImportFromFile(const char *path, const char *password,
                                      CryptoKey **key);
CryptoError CryptoFile_ExportToFile(const CryptoKey *key, const char *password,
                                    const char *path);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_FILE_H */
