/*
 * User key rings: the keys (with the locators that name them, and optionally the pass
 * phrases they came from) that a user brings to open key safes, and their stored form.
 * A pass phrase is held sealed under a random key of its own entry, and wiped whenever
 * it is let out.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "config.h"
#include "cryptoDict.h"
#include "cryptoSecret.h"
#include "keyLocatorInt.h"
#include "keySafeInt.h"

namespace {

/* Guards the keys entries fill in after they are made: pending own keys and remembered ones. */
std::mutex entryLock;

// Read anew for each ring export and import. The keys of a stored ring can be imported only under
// the password they were exported with, so a changed setting makes older stored rings unreadable.
// The callers release the string with Crypto_FreeString.
char *
ExportPassword(void)
{
   return Config_GetString("{A6E1C947-0B3F-4D82-8C15-E7D20F9A3B64}", "keySafe.exportPassword");
}

// Also used on half-built entries: they come from calloc, so whatever was not reached is still
// NULL or 0. The entry is not unlinked, so a caller walking a list must read next beforehand.
void
EntryFree(KeySafeUserRingEntry *e)
{
   if (e != NULL) {
      KeyLocator_Destroy(e->locator);
      CryptoKey_Free(e->key);
      Crypto_Free(e->passData, e->passDataLength);
      CryptoKey_Free(e->entryKey);
      Crypto_Free(e->derivedParams, e->derivedParamsLength);
      CryptoKey_Free(e->derivedKey);
      free(e);
   }
}

void
Append(KeySafeUserRing *ring, KeySafeUserRingEntry *e)
{
   // Cleared because KeySafeUserRing_AddRing moves entries here that still point into another
   // list.
   e->next = NULL;
   if (ring->tail == NULL) {
      ring->head = e;
   } else {
      ring->tail->next = e;
   }
   ring->tail = e;
   ring->count++;
}

/* A new entry holding its own copy of the locator and a reference to the key. */
KeySafeError
NewEntry(const KeyLocator *locator, CryptoKey *key, KeySafeUserRingEntry **out)
{
   KeySafeUserRingEntry *e =
      static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof(KeySafeUserRingEntry)));
   *out = NULL;
   if (e == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   // KeySafeUserRing_AddRing passes the result of KeySafeEntryKey straight in, so a failed
   // derivation arrives here as NULL and is reported as a locator error.
   if (key == NULL) {
      free(e);
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeyLocatorError err = KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_RAWKEY
                            ? KeyLocator_AllocNull(&e->locator)
                            : KeyLocator_Clone(locator, &e->locator);
   if (err != KEYLOCATOR_SUCCESS) {
      free(e);
      return KEYSAFE_ERROR_LOCATOR;
   }
   // The pass-phrase fields stay empty, so an entry made here can seal under its key but has no
   // phrase to derive keys for other salts.
   e->key = CryptoKey_Clone(key);
   if (e->key == NULL) {
      EntryFree(e);
      return KEYSAFE_ERROR_NOMEM;
   }
   *out = e;
   return KEYSAFE_SUCCESS;
}

// Callback that answers a pass-phrase request with the string passed as data. It hands out a
// malloc copy because the string stays with the code that started the lookup, which may wipe it
// afterwards. For "abc" the length is 3, while 4 bytes are copied.
Bool
AnswerPhrase(KeyLocatorState *, void *data, const KeyLocatorIndirect *, char **buffer,
             size_t *length)
{
   const char *pass = static_cast<const char *>(data);
   *length = strlen(pass);
   *buffer = static_cast<char *>(malloc(*length + 1));
   if (*buffer == NULL) {
      return FALSE;
   }
   memcpy(*buffer, pass, *length + 1);
   return TRUE;
}

/* Adds name = base-64 of the bytes; false on any failure. */
bool
SetBytes(CryptoDict *dict, const char *name, const void *bytes, size_t length)
{
   return CryptoDict_SetBase64(dict, name, static_cast<const uint8 *>(bytes), length) ==
          CRYPTO_ERROR_SUCCESS;
}

/* Adds name = base-64 of the key exported under the password. */
bool
SetKey(CryptoDict *dict, const char *name, const CryptoKey *key, const char *password)
{
   char *text;
   size_t length;
   if (CryptoKey_Export(key, password, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      return false;
   }
   bool ok = SetBytes(dict, name, text, length);
   Crypto_Free(text, length);
   return ok;
}

/* The key stored under name, imported under the password; NULL when missing or bad. */
CryptoKey *
GetKey(CryptoDict *dict, const char *name, const char *password)
{
   uint8 *bytes;
   size_t length;
   CryptoKey *key = NULL;
   if (CryptoDict_GetBase64(dict, name, &bytes, &length) == CRYPTO_ERROR_SUCCESS) {
      if (CryptoKey_Import(reinterpret_cast<char *>(bytes), length, password, &key) !=
          CRYPTO_ERROR_SUCCESS) {
         // Whatever a failed import left in the variable must not be returned as a key.
         key = NULL;
      }
      Crypto_Free(bytes, length);
   }
   return key;
}

/* One entry's stored text; the caller wipes and frees it. */
KeySafeError
ExportEntry(const KeySafeUserRingEntry *e, bool withPassphrase, const char *password,
            char **text, size_t *length)
{
   char *loc;
   if (KeyLocator_Export(e->locator, &loc) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   CryptoDict *dict;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      free(loc);
      return KEYSAFE_ERROR_CRYPTO;
   }
   // The stored form always includes the entry's own key, so exporting a ring may derive a pending
   // one, and a failed derivation fails the export.
   CryptoKey *key = KeySafeEntryKey(e);
   // The NUL is stored with the locator string, because ImportEntry refuses a locator that does
   // not end in a zero byte.
   bool ok = key != NULL && SetBytes(dict, "locator", loc, strlen(loc) + 1) &&
             SetKey(dict, "key", key, password);
   free(loc);
   // No flag records whether a phrase was written; ImportEntry goes by the presence of "passdata".
   // An entry without a phrase is exported normally even when phrases were requested.
   if (ok && withPassphrase && e->passData != NULL && e->entryKey != NULL) {
      // The phrase is written as it is held, still sealed, and is not decrypted on the way. What
      // opens it is the entry key, stored next to it under the export password.
      ok = SetBytes(dict, "passdata", e->passData, e->passDataLength) &&
           SetKey(dict, "passkey", e->entryKey, password);
   }
   ok = ok && CryptoDict_Export(dict, FALSE, text, length) == CRYPTO_ERROR_SUCCESS;
   CryptoDict_Free(dict);
   return ok ? KEYSAFE_SUCCESS : KEYSAFE_ERROR_CRYPTO;
}

// The steps form one chain in which the first failure sets the error and skips the rest, so
// cleanup happens in one place. "key" is required, so an imported entry never has a pending key.
KeySafeError
ImportEntry(const uint8 *text, size_t length, const char *password,
            KeySafeUserRingEntry **out)
{
   CryptoDict *dict;
   uint8 *loc = NULL;
   size_t locLength = 0;
   KeySafeError err = KEYSAFE_SUCCESS;

   *out = NULL;
   if (CryptoDict_Import(reinterpret_cast<const char *>(text), length, &dict) !=
       CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   KeySafeUserRingEntry *e =
      static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof(KeySafeUserRingEntry)));
   if (e == NULL) {
      err = KEYSAFE_ERROR_NOMEM;
   } else if (CryptoDict_GetBase64(dict, "locator", &loc, &locLength) != 0) {
      err = KEYSAFE_ERROR_CRYPTO;
   } else if (locLength == 0 || loc[locLength - 1] != '\0') {
      err = KEYSAFE_ERROR_BAD_FORMAT;
   } else if (KeyLocator_Import(reinterpret_cast<char *>(loc), &e->locator) != 0) {
      err = KEYSAFE_ERROR_LOCATOR;
   } else if ((e->key = GetKey(dict, "key", password)) == NULL) {
      err = KEYSAFE_ERROR_CRYPTO;
   } else if (CryptoDict_Get(dict, "passdata") != CryptoDict_NotFound) {
      // Once "passdata" is there, "passkey" is required too; one without the other makes the entry
      // fail.
      if (CryptoDict_GetBase64(dict, "passdata", &e->passData, &e->passDataLength) != 0 ||
          (e->entryKey = GetKey(dict, "passkey", password)) == NULL) {
         err = KEYSAFE_ERROR_CRYPTO;
      }
   }
   Crypto_Free(loc, locLength);
   CryptoDict_Free(dict);
   if (err != KEYSAFE_SUCCESS) {
      EntryFree(e);
      return err;
   }
   *out = e;
   return KEYSAFE_SUCCESS;
}

} // namespace

extern "C" {

char *
KeySafeEntryPassphrase(const KeySafeUserRingEntry *e)
{
   uint8 *plain;
   size_t length;
   // The MAC check makes this fail, rather than return garbage, when the sealed bytes or the key
   // do not match.
   if (e->passData == NULL || e->entryKey == NULL ||
       CryptoKey_DecryptWithMAC(e->entryKey, CryptoKeyedHash_HMAC_SHA_1, e->passData,
                                e->passDataLength, &plain, &length) != CRYPTO_ERROR_SUCCESS) {
      return NULL;
   }
   /* Sealed with its NUL; a copy that lost it still comes back terminated. */
   char *pass = reinterpret_cast<char *>(KeyLocatorMemdup(plain, length));
   Crypto_Free(plain, length);
   return pass;
}

// The lock is needed because KeySafeEntryKey may be filling the field in on another thread. The
// pointer remains valid after the lock is released, since a key once set stays until EntryFree.
CryptoKey *
KeySafeEntryKeyIfDerived(const KeySafeUserRingEntry *e)
{
   std::lock_guard<std::mutex> hold(entryLock);
   return e->key;
}

// Derives the pending key from the entry's phrase and locator without holding the lock, so other
// threads are not held up meanwhile. Two threads may both do the work, but one result is kept. The
// entry owns the returned key; callers that want to hold on to it must clone it.
CryptoKey *
KeySafeEntryKey(const KeySafeUserRingEntry *e)
{
   CryptoKey *key = KeySafeEntryKeyIfDerived(e);
   if (key != NULL) {
      return key;
   }
   char *pass = KeySafeEntryPassphrase(e);
   if (pass == NULL) {
      return NULL;
   }
   KeyLocatorError err = KeyLocator_GetKey(NULL, e->locator, FALSE, AnswerPhrase, pass, &key);
   Crypto_FreeString(pass);
   if (err != KEYLOCATOR_SUCCESS) {
      return NULL;
   }
   std::lock_guard<std::mutex> hold(entryLock);
   KeySafeUserRingEntry *mut = const_cast<KeySafeUserRingEntry *>(e);
   // Tested again because the lock was not held during the derivation.
   if (mut->key == NULL) {
      mut->key = key;
   } else {
      CryptoKey_Free(key);      /* another thread was first; both keys are the same */
   }
   // Returns the field and not the local variable, whose key may just have been freed.
   return mut->key;
}

// Looks for the key in order of cost: the entry's own key if the parameters match, then the
// remembered key, then a fresh derivation. In each case the caller gets a reference of its own to
// free.
CryptoKey *
KeySafeEntryPhraseKey(const KeySafeUserRing *ring, const KeySafeUserRingEntry *e,
                      const KeyLocator *phraseLocator)
{
   const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(phraseLocator);
   if (ind == NULL || ind->type != KEYLOCATOR_TYPE_PHRASE) {
      return NULL;
   }
   bool keep;
   {
      // The scope ends the lock before the slow derivation. Within it, a found key is cloned while
      // still locked, because KeySafeUserRing_KeepDerivedKeys could otherwise free the remembered
      // one first.
      std::lock_guard<std::mutex> hold(entryLock);
      /*
       * A safe this entry sealed carries the entry's own salt and parameters: the key they
       * derive from its pass phrase is its own key, which once derived is not derived
       * again. (An entry without a pass phrase opens no phrase pair at all.)
       */
      const KeyLocatorIndirect *own = KeyLocator_GetIndirect(e->locator);
      if (e->key != NULL && e->passData != NULL && own != NULL &&
          own->type == KEYLOCATOR_TYPE_PHRASE && own->phraseData != NULL &&
          own->phraseDataLength == ind->phraseDataLength &&
          memcmp(own->phraseData, ind->phraseData, ind->phraseDataLength) == 0) {
         return CryptoKey_Clone(e->key);
      }
      // Without parameter bytes there is nothing to compare a later safe with, so such a key is
      // not remembered.
      keep = ring->keepDerived && ind->phraseData != NULL;
      if (keep && e->derivedKey != NULL && e->derivedParamsLength == ind->phraseDataLength &&
          memcmp(e->derivedParams, ind->phraseData, ind->phraseDataLength) == 0) {
         return CryptoKey_Clone(e->derivedKey);
      }
   }
   char *pass = KeySafeEntryPassphrase(e);
   if (pass == NULL) {
      return NULL;
   }
   CryptoKey *key = NULL;
   KeyLocatorError err = KeyLocator_GetKey(NULL, phraseLocator, FALSE, AnswerPhrase, pass, &key);
   Crypto_FreeString(pass);
   if (err != KEYLOCATOR_SUCCESS) {
      return NULL;
   }
   if (keep) {
      // If this copy fails, the key is simply not remembered and is still returned.
      uint8 *params = KeyLocatorMemdup(ind->phraseData, ind->phraseDataLength);
      std::lock_guard<std::mutex> hold(entryLock);
      // Remembering may have been turned off during the derivation. Without this second look, a
      // key would be stored after the wipe that was meant to remove it.
      if (params != NULL && !ring->keepDerived) {
         Crypto_Free(params, ind->phraseDataLength);
      } else if (params != NULL) {
         KeySafeUserRingEntry *mut = const_cast<KeySafeUserRingEntry *>(e);
         // There is one slot per entry, so a new salt replaces the last one. Opening safes with
         // salts A, A, B derives twice; A, B, A derives three times.
         Crypto_Free(mut->derivedParams, mut->derivedParamsLength);
         CryptoKey_Free(mut->derivedKey);
         mut->derivedParams = params;
         mut->derivedParamsLength = ind->phraseDataLength;
         // The slot takes its own reference, since the caller will free the returned one.
         mut->derivedKey = CryptoKey_Clone(key);
      }
   }
   return key;
}

void
KeySafeUserRing_KeepDerivedKeys(KeySafeUserRing *ring, Bool keep)
{
   // The switch and the wipe happen under one lock, so a derivation finishing in another thread
   // sees either both or neither. The entries' own keys are not touched.
   std::lock_guard<std::mutex> hold(entryLock);
   ring->keepDerived = keep;
   if (!keep) {
      for (KeySafeUserRingEntry *e = ring->head; e != NULL; e = e->next) {
         Crypto_Free(e->derivedParams, e->derivedParamsLength);
         CryptoKey_Free(e->derivedKey);
         // Cleared so that EntryFree or a later replacement does not free the same memory twice.
         e->derivedParams = NULL;
         e->derivedParamsLength = 0;
         e->derivedKey = NULL;
      }
   }
}

// A zeroed record is already a valid empty ring: count 0 and both ends NULL, which Append takes as
// its first-entry case.
KeySafeError
KeySafeUserRing_Create(KeySafeUserRing **out)
{
   *out = static_cast<KeySafeUserRing *>(calloc(1, sizeof(KeySafeUserRing)));
   return *out == NULL ? KEYSAFE_ERROR_NOMEM : KEYSAFE_SUCCESS;
}

void
KeySafeUserRing_Destroy(KeySafeUserRing *ring)
{
   // KeySafeUserRing_Import depends on this when the ring itself could not be allocated.
   if (ring == NULL) {
      return;
   }
   KeySafeUserRingEntry *e = ring->head;
   while (e != NULL) {
      KeySafeUserRingEntry *next = e->next;
      EntryFree(e);
      e = next;
   }
   free(ring);
}

Bool
KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring)
{
   return ring->count == 0;
}

int
KeySafeUserRing_GetCount(const KeySafeUserRing *ring)
{
   return ring->count;
}

KeySafeError
KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passPhrase)
{
   return KeySafeUserRing_AddPassphraseEx(ring, passPhrase, NULL);
}

// The phrase is sealed under a random AES-128 key made for this entry, together with its NUL, so
// "abc" is sealed as 4 bytes. The caller's string is not kept. The entry joins the ring only once
// complete, so a failure leaves the ring unchanged.
KeySafeError
KeySafeUserRing_AddPassphraseEx(KeySafeUserRing *ring, const char *passPhrase,
                                KeyLocatorState *state)
{
   KeySafeUserRingEntry *e =
      static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof(KeySafeUserRingEntry)));
   KeySafeError err = KEYSAFE_SUCCESS;

   if (e == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   /*
    * The entry's own key (fresh salt) only seals; opening uses each safe's salt. Unless a
    * caching state is to hold it, it is derived when first needed, so a ring that only
    * opens costs no derivation of its own.
    */
   if (KeyLocator_CreatePhrase(&e->locator) != KEYLOCATOR_SUCCESS ||
       (state != NULL && KeyLocatorCacheEnabled(state) &&
        KeyLocator_GetKey(state, e->locator, TRUE, AnswerPhrase,
                          const_cast<char *>(passPhrase), &e->key) != KEYLOCATOR_SUCCESS)) {
      err = KEYSAFE_ERROR_LOCATOR;
   } else if (CryptoKey_Generate(CryptoCipherAES_128, &e->entryKey) != CRYPTO_ERROR_SUCCESS ||
              CryptoKey_EncryptWithMAC(e->entryKey, CryptoKeyedHash_HMAC_SHA_1,
                                       reinterpret_cast<const uint8 *>(passPhrase),
                                       strlen(passPhrase) + 1, &e->passData,
                                       &e->passDataLength) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO;
   }
   if (err != KEYSAFE_SUCCESS) {
      EntryFree(e);
      return err;
   }
   Append(ring, e);
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key)
{
   KeyLocator *none;
   if (KeyLocator_AllocNull(&none) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_NOMEM;
   }
   KeySafeError err = KeySafeUserRing_AddKeyWithLocator(ring, none, key);
   // NewEntry cloned the locator, so this one is released whether or not the key was added.
   KeyLocator_Destroy(none);
   return err;
}

KeySafeError
KeySafeUserRing_AddKeyWithLocator(KeySafeUserRing *ring, const KeyLocator *locator,
                                  CryptoKey *key)
{
   KeySafeUserRingEntry *e;
   KeySafeError err = NewEntry(locator, key, &e);
   if (err == KEYSAFE_SUCCESS) {
      Append(ring, e);
   }
   return err;
}

KeySafeError
KeySafeUserRing_AddServerRoleKey(KeySafeUserRing *ring, CryptoKey *key,
                                 KeyLocatorState *state)
{
   KeyLocator *role;
   if (KeyLocator_CreateRole(KEYLOCATOR_ROLE_SERVER, &role) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeUserRingEntry *e;
   KeySafeError err = NewEntry(role, key, &e);
   if (err == KEYSAFE_SUCCESS) {
      // Done only after the entry exists, so a failed addition does not touch the cache. The
      // insert's result is ignored because the ring works without the cached copy.
      if (state != NULL) {
         (void)KeyLocatorCacheInsert(state, KeyLocator_GetIndirect(role)->uniqueId, key);
      }
      Append(ring, e);
   } else {
      // Any failure to build the entry, including lack of memory, is reported as a locator error.
      err = KEYSAFE_ERROR_LOCATOR;
   }
   KeyLocator_Destroy(role);
   return err;
}

// Pending keys of the other ring are derived on the way. The copies carry no pass phrase, so a
// copied phrase entry can seal new pairs but cannot open phrase pairs through the ring.
KeySafeError
KeySafeUserRing_AddRing(KeySafeUserRing *ring, const KeySafeUserRing *other)
{
   /* Copies first, so that a failure leaves the ring as it was. */
   KeySafeUserRing copies = { 0, NULL, NULL };
   // Collecting in a separate list also lets a ring be added to itself: the walk ends at the old
   // tail, and 2 entries become 4.
   for (const KeySafeUserRingEntry *o = other->head; o != NULL; o = o->next) {
      KeySafeUserRingEntry *e;
      KeySafeError err = NewEntry(o->locator, KeySafeEntryKey(o), &e);
      if (err != KEYSAFE_SUCCESS) {
         for (KeySafeUserRingEntry *c = copies.head; c != NULL;) {
            KeySafeUserRingEntry *next = c->next;
            EntryFree(c);
            c = next;
         }
         return err;
      }
      Append(&copies, e);
   }
   for (KeySafeUserRingEntry *c = copies.head; c != NULL;) {
      // Read before Append, which resets the next pointer.
      KeySafeUserRingEntry *next = c->next;
      Append(ring, c);
      c = next;
   }
   return KEYSAFE_SUCCESS;
}

// The clone starts with remembering of derived keys turned off, whatever the original's setting
// is, and it lacks the pass phrases as described for KeySafeUserRing_AddRing.
KeySafeError
KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **out)
{
   KeySafeError err = KeySafeUserRing_Create(out);
   if (err == KEYSAFE_SUCCESS) {
      err = KeySafeUserRing_AddRing(*out, ring);
      if (err != KEYSAFE_SUCCESS) {
         KeySafeUserRing_Destroy(*out);
         *out = NULL;
      }
   }
   return err;
}

KeySafeError
KeySafeUserRing_GetKey(const KeySafeUserRing *ring, int index, CryptoKey **key)
{
   *key = NULL;
   // The count equals the number of linked entries, so this check keeps the walk below from
   // running past the tail.
   if (index < 0 || index >= ring->count) {
      return KEYSAFE_ERROR_PARAM;
   }
   const KeySafeUserRingEntry *e = ring->head;
   for (int i = 0; i < index; i++) {
      e = e->next;
   }
   CryptoKey *own = KeySafeEntryKey(e);
   *key = own != NULL ? CryptoKey_Clone(own) : NULL;
   return *key == NULL ? KEYSAFE_ERROR_CRYPTO : KEYSAFE_SUCCESS;
}

KeySafeError
KeySafeUserRing_GetPassphrase(const KeySafeUserRing *ring, char **text)
{
   *text = NULL;
   if (ring->count != 1) {
      return KEYSAFE_ERROR_PARAM;
   }
   const KeySafeUserRingEntry *e = ring->head;
   // No phrase is a success with NULL text, so callers must look at the text as well as the code.
   // A phrase that is there but cannot be decrypted gives a crypto error.
   if (e->passData == NULL) {
      return KEYSAFE_SUCCESS;
   }
   *text = KeySafeEntryPassphrase(e);
   return *text == NULL ? KEYSAFE_ERROR_CRYPTO : KEYSAFE_SUCCESS;
}

// Each entry becomes a dictionary text of its own, stored as base-64 in the outer dictionary.
// Three entries give userkey0, userkey1, userkey2 and numkeys 3, which is what
// KeySafeUserRing_Import reads back.
KeySafeError
KeySafeUserRing_Export(const KeySafeUserRing *ring, Bool withPassphrases, char **text,
                       size_t *length)
{
   CryptoDict *dict;
   KeySafeError err = KEYSAFE_SUCCESS;

   *text = NULL;
   *length = 0;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   char *password = ExportPassword();
   int i = 0;
   for (const KeySafeUserRingEntry *e = ring->head; e != NULL && err == 0; e = e->next, i++) {
      char *entry;
      size_t entryLength;
      err = ExportEntry(e, withPassphrases != FALSE, password, &entry, &entryLength);
      // ExportEntry sets the text only on success, so it is used and wiped only then.
      if (err == KEYSAFE_SUCCESS) {
         char name[32];
         snprintf(name, sizeof name, "userkey%d", i);
         if (!SetBytes(dict, name, entry, entryLength)) {
            err = KEYSAFE_ERROR_CRYPTO;
         }
         Crypto_Free(entry, entryLength);
      }
   }
   Crypto_FreeString(password);
   if (err == KEYSAFE_SUCCESS &&
       (CryptoDict_SetUint(dict, "numkeys", (unsigned long)ring->count) != 0 ||
        CryptoDict_HadFailure(dict) ||
        CryptoDict_Export(dict, FALSE, text, length) != CRYPTO_ERROR_SUCCESS)) {
      err = KEYSAFE_ERROR_CRYPTO;
   }
   CryptoDict_Free(dict);
   if (err != KEYSAFE_SUCCESS) {
      *text = NULL;
      *length = 0;
   }
   return err;
}

KeySafeError
KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **out)
{
   CryptoDict *dict;
   KeySafeUserRing *ring;
   unsigned long count;

   *out = NULL;
   if (CryptoDict_Import(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   KeySafeError err = KeySafeUserRing_Create(&ring);
   // The upper limit is 2147483647, the most that the ring's int32 count can hold.
   if (err == KEYSAFE_SUCCESS && (CryptoDict_GetUint(dict, "numkeys", &count) != 0 ||
                                  count > 0x7FFFFFFFul)) {
      err = KEYSAFE_ERROR_CRYPTO;
   }
   char *password = err == KEYSAFE_SUCCESS ? ExportPassword() : NULL;
   // The error is tested before the count, which has no value when "numkeys" could not be read. A
   // missing number below the count fails the import; higher numbers are not looked at.
   for (unsigned long i = 0; err == KEYSAFE_SUCCESS && i < count; i++) {
      char name[32];
      uint8 *entryText;
      size_t entryLength;
      snprintf(name, sizeof name, "userkey%lu", i);
      if (CryptoDict_GetBase64(dict, name, &entryText, &entryLength) != 0) {
         err = KEYSAFE_ERROR_CRYPTO;
         break;
      }
      KeySafeUserRingEntry *e;
      err = ImportEntry(entryText, entryLength, password, &e);
      Crypto_Free(entryText, entryLength);
      if (err == KEYSAFE_SUCCESS) {
         Append(ring, e);
      }
   }
   Crypto_FreeString(password);
   CryptoDict_Free(dict);
   if (err != KEYSAFE_SUCCESS) {
      // Entries imported so far go with the ring, so the caller gets the whole ring or none of it.
      KeySafeUserRing_Destroy(ring);
      return err;
   }
   *out = ring;
   return KEYSAFE_SUCCESS;
}

} // extern "C"
