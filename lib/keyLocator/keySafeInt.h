/*
 * Inside the key-safe files: the safe, ring and ring-entry records. Not for other modules.
 */
#ifndef KEY_SAFE_INT_H
#define KEY_SAFE_INT_H

#include "keySafe.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafe {
   KeyLocator *locators;     /* a list of pair locators */
   uint8 *payload;           /* NULL while locked */
   size_t payloadLength;
};

typedef struct KeySafeUserRingEntry {
   struct KeySafeUserRingEntry *next;
   KeyLocator *locator;
   CryptoKey *key;
   uint8 *passData;          /* the pass phrase and its NUL, sealed under entryKey */
   size_t passDataLength;
   CryptoKey *entryKey;
} KeySafeUserRingEntry;

struct KeySafeUserRing {
   int32 count;
   KeySafeUserRingEntry *head;   /* index 0 */
   KeySafeUserRingEntry *tail;
};

/* The entry's pass phrase in a new NUL-terminated buffer; NULL without one or on failure. */
char *KeySafeEntryPassphrase(const KeySafeUserRingEntry *entry);

#ifdef __cplusplus
}
#endif

#endif /* KEY_SAFE_INT_H */
