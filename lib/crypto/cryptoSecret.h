/*
 * Secrets in memory: wiping frees, passwords the GUI must keep (held encrypted under a
 * random key of their own while they wait), and pass-phrase entry on the console.
 *
 * Every buffer that held key material, a pass phrase or decrypted data goes back through
 * Crypto_Free or Crypto_FreeString. Strings and buffers returned here are the caller's.
 */
#ifndef CRYPTO_SECRET_H
#define CRYPTO_SECRET_H

#include "vm_basic_types.h"
#include "cryptoError.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CryptoKey;

/* Overwrites length bytes with zeros, then frees; NULL is allowed. */
void Crypto_Free(void *buffer, size_t length);
/* The same over strlen(string) bytes. */
void Crypto_FreeString(char *string);

/* A password kept encrypted; the caller embeds the record. */
typedef struct CryptoEncryptedPassword {
   uint8 *buffer;
   uint32 length;
   struct CryptoKey *key;
} CryptoEncryptedPassword;

void Crypto_InitializeEncryptedPassword(CryptoEncryptedPassword *record);
/* Pass the length with the terminating NUL to get a string back. */
Bool Crypto_EncryptPassword(const void *text, size_t length,
                            CryptoEncryptedPassword *record);
/* A new buffer (free it with Crypto_Free), or NULL when empty or undecryptable. */
void *Crypto_DecryptPassword(const CryptoEncryptedPassword *record, size_t *length);
void Crypto_ClearEncryptedPassword(CryptoEncryptedPassword *record);

/*
 * Reads a pass phrase from the terminal on standard input with echo off, the prompt on
 * standard error. With confirm set it is asked twice until both entries match (an empty
 * entry is returned at once). NULL when there is no terminal or the input ends.
 */
char *Crypto_GetPassword(const char *prompt, Bool confirm);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_SECRET_H */
