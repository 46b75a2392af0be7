/*
 * Key locators: where a key comes from, without (except for a raw key) holding it.
 *
 * A locator is a pass phrase's derivation parameters, a directory-server entry, a
 * script, a well-known role, the key itself, a list of locators, or a pair of a locator
 * and data sealed under the key it finds. Resolving a locator gives a CryptoKey; the
 * indirect kinds (phrase, ldap, script, role) go through the caller's KeyLocatorCallback,
 * which supplies the pass phrase or the string of a locator closer to the key. This
 * library never runs a script's command or contacts a directory server itself.
 *
 * A KeyLocatorState carries a callback and an optional cache of up to 50 resolved keys
 * keyed by the locators' unique ids (compared exactly), so that a pass phrase is asked
 * for, or a script run, once. A state may be shared between threads; locators may not.
 *
 * String form ("zorvik:key/..."): KeyLocator_Export and KeyLocator_Import.
 *
 * Ownership: every constructor returns a new locator that the caller destroys with
 * KeyLocator_Destroy (a locator owns what it contains; a list owns its items). Keys come
 * back as new references (CryptoKey_Free). Buffers returned are the caller's and may hold
 * secrets: wipe them (Crypto_Free). Out-arguments are NULL (lengths 0) after a failure.
 */
#ifndef KEY_LOCATOR_H
#define KEY_LOCATOR_H

#include "vm_basic_types.h"
#include "cryptoHash.h"
#include "cryptoKey.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeyLocator KeyLocator;
typedef struct KeyLocatorState KeyLocatorState;

typedef enum KeyLocatorType {
   KEYLOCATOR_TYPE_INVALID = 0,
   KEYLOCATOR_TYPE_NULL    = 1,  /* no key at all */
   KEYLOCATOR_TYPE_RAWKEY  = 2,  /* the key itself */
   KEYLOCATOR_TYPE_PHRASE  = 3,  /* pass-phrase derivation parameters */
   KEYLOCATOR_TYPE_LDAP    = 4,  /* a directory-server entry */
   KEYLOCATOR_TYPE_SCRIPT  = 5,  /* a command and a data block */
   KEYLOCATOR_TYPE_ROLE    = 6,  /* a well-known role */
   KEYLOCATOR_TYPE_LIST    = 7,  /* ordered locators */
   KEYLOCATOR_TYPE_PAIR    = 8,  /* a locator and data sealed under its key */
} KeyLocatorType;

typedef enum KeyLocatorClass {
   KEYLOCATOR_CLASS_INVALID  = 0,
   KEYLOCATOR_CLASS_BASIC    = 1,  /* null, rawkey */
   KEYLOCATOR_CLASS_INDIRECT = 2,  /* phrase, ldap, script, role: unique id, callback */
   KEYLOCATOR_CLASS_COMPOUND = 3,  /* list, pair */
} KeyLocatorClass;

typedef enum KeyLocatorRole {
   KEYLOCATOR_ROLE_OBFUSCATION    = 0,  /* "obfuscation" */
   KEYLOCATOR_ROLE_ADMIN_IDENT    = 1,  /* "adminIdent" */
   KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,  /* "adminRecovery" */
   KEYLOCATOR_ROLE_SERVER         = 3,  /* "server" */
} KeyLocatorRole;

typedef int KeyLocatorError;

enum {
   KEYLOCATOR_SUCCESS                = 0,
   KEYLOCATOR_ERROR_NOMEM            = 1,
   KEYLOCATOR_ERROR_CALLBACK_FAILED  = 2,   /* the callback answered FALSE */
   KEYLOCATOR_ERROR_CACHE_DISABLED   = 3,
   KEYLOCATOR_ERROR_CACHE_DUPLICATE  = 4,   /* the unique id is already cached */
   KEYLOCATOR_ERROR_CACHE_BAD_DATA   = 5,   /* cache import: count above 50, id missing */
   KEYLOCATOR_ERROR_WRONG_TYPE       = 6,   /* not for this type of locator */
   KEYLOCATOR_ERROR_BAD_FORMAT       = 7,   /* string form or callback output */
   KEYLOCATOR_ERROR_CRYPTO           = 10,  /* decryption, MAC, key import, derivation */
   KEYLOCATOR_ERROR_NO_CALLBACK      = 12,  /* an indirect locator and no callback */
};

/* Most keys a state's cache holds; the oldest goes first. */
#define KEYLOCATOR_CACHE_MAX 50

/*
 * What an indirect locator carries. One record for the four types; the fields of the
 * other types are zero. Texts are NUL-terminated; NULL means absent.
 */
typedef struct KeyLocatorIndirect {
   KeyLocatorType type;
   char *uniqueId;           /* base-64 of 8 random bytes */
   /* phrase: the crypto-dictionary text of the derivation parameters */
   uint8 *phraseData;
   size_t phraseDataLength;
   /* ldap */
   char *ldapFirst;          /* may be absent */
   char *ldapServer;         /* may be absent */
   int32 ldapPort;
   Bool ldapSecure;
   char *ldapLast;
   /* script */
   char *scriptCommand;
   uint8 *scriptData;        /* may be absent */
   size_t scriptDataSize;
   /* role */
   int32 role;               /* KeyLocatorRole */
} KeyLocatorIndirect;

typedef struct KeyLocatorPair {
   KeyLocator *locator;                 /* the inner locator (owned) */
   const CryptoKeyedHash *keyedHash;    /* "HMAC-SHA-1" when made here */
   uint8 *data;                         /* sealed (CryptoKey_EncryptWithMAC) */
   size_t dataLength;
} KeyLocatorPair;

/*
 * Asked for what an indirect locator needs: for a phrase, the pass phrase's bytes (no
 * terminator needed); for ldap, script and role, the NUL-terminated string form of a
 * locator closer to the key (normally a rawkey), the length not counting the NUL. The
 * buffer must come from malloc; the resolver wipes and frees it. FALSE: not supplied.
 * It runs without the state's lock held.
 */
typedef Bool (*KeyLocatorCallback)(KeyLocatorState *state, void *clientData,
                                   const KeyLocatorIndirect *indirect, char **buffer,
                                   size_t *length);

/* Creating. Every new indirect locator gets a fresh unique id. */
KeyLocatorError KeyLocator_AllocNull(KeyLocator **out);
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **out);
/* Fresh parameters: PBKDF2-HMAC-SHA-1, AES-128, 1000 rounds, a random 16-byte salt. */
KeyLocatorError KeyLocator_CreatePhrase(KeyLocator **out);
KeyLocatorError KeyLocator_CreateLdap(const char *first, const char *server, int32 port,
                                      Bool secure, const char *last, KeyLocator **out);
KeyLocatorError KeyLocator_CreateScript(const char *command, const uint8 *data, size_t size,
                                        KeyLocator **out);
KeyLocatorError KeyLocator_CreateRole(int32 role, KeyLocator **out);
KeyLocatorError KeyLocator_AllocList(KeyLocator **out);
/* A copy of the inner locator with the data sealed under the key. */
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *inner, const CryptoKey *key,
                                      const uint8 *data, size_t length, KeyLocator **out);

/* Inspecting. */
KeyLocatorType KeyLocator_GetType(const KeyLocator *locator);
KeyLocatorClass KeyLocator_GetClass(const KeyLocator *locator);
Bool KeyLocator_IsValidType(int type);
Bool KeyLocator_HasUniqueId(const KeyLocator *locator);
/* The locator's own records (not copies); NULL for other types. */
KeyLocatorIndirect *KeyLocator_GetIndirect(const KeyLocator *locator);
KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *locator);
/* A new reference to a rawkey's key; 6 for other types. */
KeyLocatorError KeyLocator_GetRawKey(const KeyLocator *locator, CryptoKey **key);

/* Lists: NULL at the ends and for non-lists. Editing answers FALSE on a non-list. */
Bool KeyLocator_IsEmptyList(const KeyLocator *list);
KeyLocator *KeyLocator_GetFirstListItem(const KeyLocator *list);
KeyLocator *KeyLocator_GetNextListItem(const KeyLocator *list, const KeyLocator *item);
KeyLocator *KeyLocator_GetLastListItem(const KeyLocator *list);
KeyLocator *KeyLocator_GetPrevListItem(const KeyLocator *list, const KeyLocator *item);
/* The list takes ownership of what is inserted. */
Bool KeyLocator_AppendToList(KeyLocator *list, KeyLocator *item);
Bool KeyLocator_PrependToList(KeyLocator *list, KeyLocator *item);
Bool KeyLocator_InsertBeforeInList(KeyLocator *list, KeyLocator *item, KeyLocator *newItem);
Bool KeyLocator_InsertAfterInList(KeyLocator *list, KeyLocator *item, KeyLocator *newItem);
/* Unlinks the item; the caller owns it again. */
Bool KeyLocator_RemoveFromList(KeyLocator *list, KeyLocator *item);

/* Deep copy (rawkey keys shared by reference). 0 or 1. */
KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **out);
/* NULL is allowed. */
void KeyLocator_Destroy(KeyLocator *locator);

/*
 * The key the locator finds, as a new reference. The callback argument (with its client
 * data) is used when given, else the state's. With a state and useCache, an indirect
 * locator's key is looked up in and added to the state's cache.
 */
KeyLocatorError KeyLocator_GetKey(KeyLocatorState *state, const KeyLocator *locator,
                                  Bool useCache, KeyLocatorCallback callback,
                                  void *clientData, CryptoKey **key);
/*
 * Opens a pair's data with a key the caller has: a new buffer with one zero byte after
 * the data (the length does not count it). With a state and useCache, the key is cached
 * under the inner locator's unique id when that locator is indirect.
 */
KeyLocatorError KeyLocator_UnwrapPairData(KeyLocatorState *state, const KeyLocator *pair,
                                          const CryptoKey *key, Bool useCache, uint8 **data,
                                          size_t *length);

/* States. The cache starts disabled and empty. */
Bool KeyLocator_AllocState(KeyLocatorCallback callback, void *clientData,
                           KeyLocatorState **out);
void KeyLocator_FreeState(KeyLocatorState *state);
void KeyLocator_EnableKeyCache(KeyLocatorState *state);
/* Lookups miss and inserts fail while disabled; the entries stay. */
void KeyLocator_DisableKeyCache(KeyLocatorState *state);
/* Empties an enabled cache. */
void KeyLocator_ClearKeyCache(KeyLocatorState *state);
/*
 * The cache as a crypto-dictionary text, keys exported under the key-locator export
 * password (the setting "keyLocator.exportPassword"); the length counts the NUL.
 */
KeyLocatorError KeyLocator_ExportCache(KeyLocatorState *state, char **text, size_t *length);
/* Replaces the cache by the text's entries; on failure the cache is left empty. */
KeyLocatorError KeyLocator_ImportCache(KeyLocatorState *state, const char *text,
                                       size_t length);

/*
 * String form. Export: a new NUL-terminated string. Import: reads a NUL-terminated
 * string (characters after the locator are ignored).
 */
KeyLocatorError KeyLocator_Export(const KeyLocator *locator, char **text);
KeyLocatorError KeyLocator_Import(const char *text, KeyLocator **out);

#ifdef __cplusplus
}
#endif

#endif /* KEY_LOCATOR_H */
