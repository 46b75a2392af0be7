/*
 * Inside the key-locator module: the locator and state records, and the calls that the
 * locator, string-form and key-safe files share. Not for other modules.
 */
#ifndef KEY_LOCATOR_INT_H
#define KEY_LOCATOR_INT_H

#include "keyLocator.h"
#include "linkList.h"
#include "syncMutex.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyLocator {
   LinkListLink links;             /* membership of a list locator */
   KeyLocatorType type;
   union {
      CryptoKey *key;              /* rawkey */
      KeyLocatorIndirect *indirect;/* phrase, ldap, script, role */
      LinkListLink list;           /* list: head of the items' ring */
      KeyLocatorPair *pair;        /* pair */
   } u;
};

typedef struct KeyLocatorCacheEntry {
   LinkListLink links;
   char *uniqueId;
   CryptoKey *key;
} KeyLocatorCacheEntry;

struct KeyLocatorState {
   SyncMutex lock;
   KeyLocatorCallback callback;
   void *clientData;
   Bool cacheEnabled;
   int numCached;
   LinkListLink cache;             /* oldest first */
};

/* Allocates a locator of the type with empty content; NULL when memory runs out. */
KeyLocator *KeyLocatorAlloc(KeyLocatorType type);
/* A fresh indirect record of the type with a new unique id; 1 or 10 on failure. */
KeyLocatorError KeyLocatorAllocIndirect(KeyLocatorType type, KeyLocatorIndirect **out);
void KeyLocatorFreeIndirect(KeyLocatorIndirect *indirect);
KeyLocatorPair *KeyLocatorAllocPair(void);
void KeyLocatorFreePair(KeyLocatorPair *pair);

/* Word of a type / role, NULL when not in the table. */
const char *KeyLocatorTypeWord(KeyLocatorType type);
const char *KeyLocatorRoleWord(int32 role);

/* Cache insert under the state's lock: 3 disabled, 4 present, 1 memory. */
KeyLocatorError KeyLocatorCacheInsert(KeyLocatorState *state, const char *uniqueId,
                                      CryptoKey *key);

/* Whether the state's cache takes keys now (read under its lock). */
Bool KeyLocatorCacheEnabled(KeyLocatorState *state);

/* The export password of rawkey strings and the cache (a setting); Crypto_FreeString it. */
char *KeyLocatorExportPassword(void);

/* malloc copies; NULL stays NULL (check the source before calling it a failure). */
char *KeyLocatorStrdup(const char *s);
uint8 *KeyLocatorMemdup(const void *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KEY_LOCATOR_INT_H */
