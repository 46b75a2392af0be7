/*
 * Key safes and user key rings.
 *
 * A KeySafe keeps a secret payload (normally the exported text of a CryptoKey) sealed
 * once for every user who may open it: each sealed copy is a pair locator (the locator of
 * the user's key and the payload sealed under that key). Only the list of pairs is
 * stored, as a key-locator string; the payload is in memory only while the safe is
 * unlocked. A KeySafeUserRing is what a user brings to open safes: keys, each with the
 * locator that names it and optionally the pass phrase it came from (held encrypted).
 *
 * Ownership: safes and rings belong to their creator and one thread at a time (the only
 * shared object they touch is a KeyLocatorState). A safe owns its locators and payload; a
 * ring owns its entries. Texts and keys returned are the caller's (Crypto_Free the texts,
 * CryptoKey_Free the keys); KeySafe_GetData and KeySafe_GetLocators return the safe's own.
 * Out-arguments are NULL (lengths 0) after a failure.
 */
#ifndef KEY_SAFE_H
#define KEY_SAFE_H

#include "vm_basic_types.h"
#include "cryptoKey.h"
#include "keyLocator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeySafe KeySafe;
typedef struct KeySafeUserRing KeySafeUserRing;

typedef int KeySafeError;

enum {
   KEYSAFE_SUCCESS           = 0,
   KEYSAFE_ERROR_NOMEM       = 1,
   KEYSAFE_ERROR_CRYPTO      = 2,
   KEYSAFE_ERROR_NEED_KEY    = 3,   /* no key given could open the safe */
   KEYSAFE_ERROR_BAD_FORMAT  = 4,
   KEYSAFE_ERROR_UNKNOWN     = 5,
   KEYSAFE_ERROR_LOCKED      = 6,
   KEYSAFE_ERROR_EMPTY       = 7,   /* the safe has no locators */
   KEYSAFE_ERROR_IO          = 8,
   KEYSAFE_ERROR_LOCATOR     = 9,
   KEYSAFE_ERROR_PARAM       = 10,
};

/* An unlocked safe holding a copy of the payload, sealed for every entry of the ring. */
KeySafeError KeySafe_Create(KeySafeUserRing *ring, const uint8 *payload, size_t length,
                            KeySafe **out);
/*
 * Seals a key for the ring: *key NULL makes a new AES-128 key (returned through key).
 * The safe goes to out and its stored form to text (each when asked for).
 */
KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **out,
                          char **text, size_t *length);
/* Seals the unlocked payload for every entry of another ring too. */
KeySafeError KeySafe_AddUserRing(KeySafe *safe, KeySafeUserRing *ring);
/*
 * Recovers the payload: first with the ring's keys and pass phrases, then through the
 * state (role, script, ldap and phrase locators, in that order, with the state's cache
 * and callback). 3 when nothing opened it; the safe then stays locked.
 */
KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring);
/* Import, unlock and, when key is given, import the payload as a key (2 on failure). */
KeySafeError KeySafe_ImportAndUnlock(KeyLocatorState *state, const char *text,
                                     size_t length, KeySafeUserRing *ring, KeySafe **out,
                                     CryptoKey **key);
/* Wipes and drops the payload; returns the length it had. */
size_t KeySafe_Lock(KeySafe *safe);
/* The payload itself; 6 while locked. */
KeySafeError KeySafe_GetData(KeySafe *safe, const uint8 **data, size_t *length);
KeyLocator *KeySafe_GetLocators(KeySafe *safe);
/* The stored form: the key-locator string of the list of pairs; the length counts the NUL. */
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length);
/* A locked safe from the stored form (the text need not be NUL-terminated). */
KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **out);
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **out);
/* A ring of the keys the state can find for the safe's pairs (others are skipped). */
KeySafeError KeySafe_CreateUserRing(KeySafe *safe, KeyLocatorState *state,
                                    KeySafeUserRing **out);
void KeySafe_Destroy(KeySafe *safe);
/* The message literal of a code / the same text without its message id. Constants. */
const char *KeySafe_Err2MsgString(KeySafeError code);
const char *KeySafe_Err2String(KeySafeError code);

/* User rings. Every addition goes to the end (the next index). */
KeySafeError KeySafeUserRing_Create(KeySafeUserRing **out);
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
Bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
int KeySafeUserRing_GetCount(const KeySafeUserRing *ring);
KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passPhrase);
/* A new phrase locator (fresh salt) and its key; with a caching state the key is cached. */
KeySafeError KeySafeUserRing_AddPassphraseEx(KeySafeUserRing *ring, const char *passPhrase,
                                             KeyLocatorState *state);
/*
 * With keep, each pass-phrase entry remembers the key it last derived for a safe's salt,
 * so opening the same safe again with the ring costs no second derivation; turning it off
 * wipes what was remembered. Off for a new ring.
 */
void KeySafeUserRing_KeepDerivedKeys(KeySafeUserRing *ring, Bool keep);
/* An entry with a null locator: a raw key is never written into a safe. */
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key);
/* A copy of the locator (a rawkey locator becomes a null one) and the key. */
KeySafeError KeySafeUserRing_AddKeyWithLocator(KeySafeUserRing *ring,
                                               const KeyLocator *locator, CryptoKey *key);
/* A new "server" role locator and the key, which a given state also caches. */
KeySafeError KeySafeUserRing_AddServerRoleKey(KeySafeUserRing *ring, CryptoKey *key,
                                              KeyLocatorState *state);
/* Copies of the other ring's entries (keys shared, pass phrases not copied). */
KeySafeError KeySafeUserRing_AddRing(KeySafeUserRing *ring, const KeySafeUserRing *other);
KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **out);
/* A new reference to the key of entry index; 10 for an index outside the ring. */
KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, int index, CryptoKey **key);
/* The pass phrase of a one-entry ring (NULL when it has none); 10 for other counts. */
KeySafeError KeySafeUserRing_GetPassphrase(const KeySafeUserRing *ring, char **text);
/*
 * The stored form (a crypto-dictionary text; keys exported under the key-safe export
 * password, the setting "keySafe.exportPassword"). The text has a zero byte after it that
 * the length does not count.
 */
KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring, Bool withPassphrases,
                                    char **text, size_t *length);
KeySafeError KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **out);

#ifdef __cplusplus
}
#endif

#endif /* KEY_SAFE_H */
