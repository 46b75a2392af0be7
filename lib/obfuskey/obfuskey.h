/*
 * Obfuscation keys and package key files.
 *
 * A managed-VM package carries a random AES-128 package key that protects its policy
 * files. It is stored in "quv.dat" beside the package's files: a dictionary whose "data"
 * entry is the base-64 of the key's password-wrapped export (under the package-key
 * password) sealed with obfuscation key 1 (HMAC-SHA-1). Obfuscation keys 0 and 1 and the
 * package-key password are settings shared by every program; they have built-in defaults,
 * and files written under one value are read only under the same value.
 *
 * Every operation answers TRUE or FALSE (out keys NULL on failure) and logs nothing.
 * Keys returned belong to the caller (CryptoKey_Free).
 */
#ifndef OBFUSKEY_H
#define OBFUSKEY_H

#include "vm_basic_types.h"
#include "cryptoKey.h"
#include "keySafe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OBFUSKEY_KEY_SIZE 16

Bool Obfuskey_GeneratePackageKey(CryptoKey **key);
/* The package key file beside path (a file of the package), or "quv.dat" for NULL. */
Bool Obfuskey_SavePackageKey(const char *path, const CryptoKey *key);
Bool Obfuskey_LoadPackageKey(const char *path, CryptoKey **key);
/* The same, unsealing with obfuscation key 0. */
Bool Obfuskey_LoadPackageKeyIndex0(const char *path, CryptoKey **key);
/* Reads the given key file itself (obfuscation key 1); both arguments are required. */
Bool Obfuskey_LoadPackageKeyFile(const char *filePath, CryptoKey **key);
/* A missing file counts as removed. */
Bool Obfuskey_RemovePackageKey(const char *path);

/*
 * A new user ring with one entry: a new "obfuscation" role locator and the package key
 * read by Obfuskey_LoadPackageKey. The ring is the caller's (KeySafeUserRing_Destroy).
 */
Bool Obfuskey_CreateObfusRing(const char *path, KeySafeUserRing **ring);

/* Settings: index 0 or 1 and 16 bytes (NULL: the built-in value). */
void Obfuskey_SetObfuscationKey(int index, const uint8 *material);
/* NULL: the built-in password. */
void Obfuskey_SetPackageKeyPassword(const char *password);

#ifdef __cplusplus
}
#endif

#endif /* OBFUSKEY_H */
