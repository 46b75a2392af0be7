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
   /*
    * NULL only for a pass-phrase entry whose own key is not derived yet: opening a safe
    * needs the safe's salt, not the entry's, so the derivation waits until a caller seals
    * with the ring or takes its keys out (KeySafeEntryKey).
    */
   CryptoKey *key;
   uint8 *passData;          /* the pass phrase and its NUL, sealed under entryKey */
   size_t passDataLength;
   CryptoKey *entryKey;
   /* With the ring's keepDerived: the derivation parameters last opened and their key. */
   uint8 *derivedParams;
   size_t derivedParamsLength;
   CryptoKey *derivedKey;
} KeySafeUserRingEntry;

struct KeySafeUserRing {
   int32 count;
   KeySafeUserRingEntry *head;   /* index 0 */
   KeySafeUserRingEntry *tail;
   Bool keepDerived;
};

/* The entry's pass phrase in a new NUL-terminated buffer; NULL without one or on failure. */
char *KeySafeEntryPassphrase(const KeySafeUserRingEntry *entry);
/* The entry's own key, derived first when still pending; NULL on failure. Not a reference. */
CryptoKey *KeySafeEntryKey(const KeySafeUserRingEntry *entry);
/* The entry's own key when it is there (a pending key stays pending); not a reference. */
CryptoKey *KeySafeEntryKeyIfDerived(const KeySafeUserRingEntry *entry);
/*
 * The key of a phrase locator (a safe's pair) from the entry's pass phrase: a new
 * reference, or NULL. With the ring's keepDerived, the last one is remembered.
 */
CryptoKey *KeySafeEntryPhraseKey(const KeySafeUserRing *ring, const KeySafeUserRingEntry *entry,
                                 const KeyLocator *phraseLocator);

#ifdef __cplusplus
}
#endif

#endif /* KEY_SAFE_INT_H */
