/*
 * Key safes: a payload sealed once per user key as pair locators, stored as the string
 * of the list of pairs, and opened again with a user ring or through a key-locator
 * state. The payload is wiped whenever it is dropped.
 */
#include <stdlib.h>
#include <string.h>

#include "cryptoSecret.h"
#include "keyLocatorInt.h"
#include "keySafeInt.h"

namespace {

// Seals one payload under several user keys and recovers it with whichever of them is at hand.
// Sealing runs from KeySafe_Seal through KeySafe_Create to SealForRing, which makes a pair per
// ring entry, and KeySafe_Export writes the resulting list. Opening runs from KeySafe_Import to
// KeySafe_Unlock, which tries the ring, then the state, and stores what it finds through
// SetPayload. The payload pointer doubles as the lock state: while it is NULL, KeySafe_AddUserRing
// and KeySafe_GetData refuse to work.
const char *const messages[] = {
   "@&!*@*@(msg.keysafe.success)The operation completed successfully",
   "@&!*@*@(msg.keysafe.mem)Memory exhausted",
   "@&!*@*@(msg.keysafe.failed)Cryptography failed",
   "@&!*@*@(msg.keysafe.needKey)Required key was not supplied",
   "@&!*@*@(msg.keysafe.badFormat)Import data format not recognized",
   "@&!*@*@(msg.keysafe.unknown)Unknown error",
   "@&!*@*@(msg.keysafe.locked)Operation not valid on locked key safe",
   "@&!*@*@(msg.keysafe.empty)Key safe contains no locators",
   "@&!*@*@(msg.keysafe.io)I/O error",
   "@&!*@*@(msg.keysafe.locator)Key locator error",
   "@&!*@*@(msg.keysafe.param)Bad parameter",
};
const char invalidMessage[] = "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error";

/* Seals the payload for every ring entry, each pair going to the front of the list. */
KeySafeError
SealForRing(KeySafe *safe, const KeySafeUserRing *ring)
{
   for (const KeySafeUserRingEntry *e = ring->head; e != NULL; e = e->next) {
      KeyLocator *pair;
      // May derive the own key of a pass-phrase entry for the first time. The entry keeps that
      // key, so it is not freed here.
      CryptoKey *key = KeySafeEntryKey(e);
      if (key == NULL ||
          KeyLocator_CreatePair(e->locator, key, safe->payload, safe->payloadLength,
                                &pair) != KEYLOCATOR_SUCCESS) {
         return KEYSAFE_ERROR_LOCATOR;
      }
      // Starting from an empty list, a ring of entries A, B leaves the list as B, A. If a later
      // entry fails, the pairs already added stay in the list; KeySafe_Create then destroys the
      // whole safe.
      KeyLocator_PrependToList(safe->locators, pair);
   }
   return KEYSAFE_SUCCESS;
}

// Takes over the buffer rather than copying it. Locking first wipes an earlier payload while its
// length is still known. The buffer must reach one byte past length, because KeySafe_Lock frees
// length + 1 bytes.
void
SetPayload(KeySafe *safe, uint8 *payload, size_t length)
{
   KeySafe_Lock(safe);
   safe->payload = payload;
   safe->payloadLength = length;
}

/* One pair tried with one ring entry. */
bool
TryEntry(KeyLocatorState *state, KeySafe *safe, const KeyLocator *pair,
         const KeySafeUserRing *ring, const KeySafeUserRingEntry *e)
{
   // Used without a NULL check: KeySafe_Unlock passes only list items whose type is pair.
   const KeyLocatorPair *p = KeyLocator_GetPair(pair);
   uint8 *data = NULL;
   size_t length = 0;
   KeyLocatorError err;

   if (p->locator != NULL && KeyLocator_GetType(p->locator) == KEYLOCATOR_TYPE_PHRASE &&
       KeyLocator_GetType(e->locator) == KEYLOCATOR_TYPE_PHRASE) {
      /* The pair's own salt and parameters, with the entry's pass phrase. */
      CryptoKey *key = KeySafeEntryPhraseKey(ring, e, p->locator);
      if (key == NULL) {
         return false;
      }
      err = KeyLocator_UnwrapPairData(state, pair, key, TRUE, &data, &length);
      // This key is a new reference and is released here, whereas the key in the other branch
      // still belongs to the entry.
      CryptoKey_Free(key);
   } else {
      /*
       * A pending own key has never left the entry, so no safe is sealed under it: the
       * pair cannot open with it, and it is not derived just to find that out.
       */
      CryptoKey *key = KeySafeEntryKeyIfDerived(e);
      if (key == NULL) {
         return false;
      }
      // The locators are not compared; the unwrap itself decides whether the key fits. That is how
      // an entry with a null locator can still open a pair.
      err = KeyLocator_UnwrapPairData(state, pair, key, TRUE, &data, &length);
   }
   // A failed unwrap is the normal result for a key that does not belong to this pair, so the
   // caller just goes on to the next one.
   if (err != KEYLOCATOR_SUCCESS) {
      return false;
   }
   SetPayload(safe, data, length);
   return true;
}

} // namespace

extern "C" {

// With a NULL ring the result is an unlocked safe with an empty list, to which KeySafe_AddUserRing
// can add pairs later. The caller keeps its own payload buffer, since the safe holds a copy.
KeySafeError
KeySafe_Create(KeySafeUserRing *ring, const uint8 *payload, size_t length, KeySafe **out)
{
   KeySafe *safe = static_cast<KeySafe *>(calloc(1, sizeof *safe));

   *out = NULL;
   if (safe == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   if (KeyLocator_AllocList(&safe->locators) != KEYLOCATOR_SUCCESS ||
       (safe->payload = KeyLocatorMemdup(payload, length)) == NULL) {
      KeySafe_Destroy(safe);
      return KEYSAFE_ERROR_NOMEM;
   }
   safe->payloadLength = length;
   if (ring != NULL) {
      KeySafeError err = SealForRing(safe, ring);
      if (err != KEYSAFE_SUCCESS) {
         KeySafe_Destroy(safe);
         return err;
      }
   }
   *out = safe;
   return KEYSAFE_SUCCESS;
}

// The payload is the key's exported text, which KeySafe_ImportAndUnlock turns back into a key.
// When text is given, length must be given too. With both out and text NULL the safe is still
// built and then dropped, leaving just the key.
KeySafeError
KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **out, char **text,
             size_t *length)
{
   bool madeKey = false;
   KeySafeError err = KEYSAFE_SUCCESS;
   KeySafe *safe = NULL;

   if (out != NULL) {
      *out = NULL;
   }
   if (text != NULL) {
      *text = NULL;
      *length = 0;
   }
   if (*key == NULL) {
      const CryptoCipher *aes;
      if (CryptoCipher_FromString("AES-128", &aes) != CRYPTO_ERROR_SUCCESS ||
          CryptoKey_Generate(aes, key) != CRYPTO_ERROR_SUCCESS) {
         *key = NULL;
         return KEYSAFE_ERROR_CRYPTO;
      }
      // Remembered so that a later failure frees a key made here but leaves a key passed in by the
      // caller alone.
      madeKey = true;
   }
   char *exported = NULL;
   size_t exportedLength = 0;
   if (CryptoKey_Export(*key, NULL, &exported, &exportedLength) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO;
   } else {
      err = KeySafe_Create(ring, reinterpret_cast<uint8 *>(exported), exportedLength, &safe);
      // KeySafe_Create has made its own copy by now, so the exported text can go whether or not it
      // succeeded.
      Crypto_Free(exported, exportedLength);
   }
   if (err == KEYSAFE_SUCCESS && text != NULL) {
      err = KeySafe_Export(safe, text, length);
   }
   if (err == KEYSAFE_SUCCESS && out != NULL) {
      *out = safe;
   } else {
      // Reached on failure and also on success when the caller did not ask for the safe. The
      // pointer may still be NULL here, which KeySafe_Destroy accepts.
      KeySafe_Destroy(safe);
   }
   if (err != KEYSAFE_SUCCESS && madeKey) {
      CryptoKey_Free(*key);
      *key = NULL;
   }
   return err;
}

// The payload must be in memory, because each new pair seals it afresh. Unlike in KeySafe_Create
// and KeySafe_Unlock, the ring may not be NULL.
KeySafeError
KeySafe_AddUserRing(KeySafe *safe, KeySafeUserRing *ring)
{
   if (safe->payload == NULL) {
      return KEYSAFE_ERROR_LOCKED;
   }
   return SealForRing(safe, ring);
}

KeySafeError
KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring)
{
   // An unlocked safe succeeds at once, without checking that the ring or state could have opened
   // it.
   if (safe->payload != NULL) {
      return KEYSAFE_SUCCESS;
   }
   if (KeyLocator_IsEmptyList(safe->locators)) {
      return KEYSAFE_ERROR_EMPTY;
   }
   const KeyLocator *list = safe->locators;
   if (ring != NULL) {
      // Each entry is tried on the whole list before the next entry gets its turn: 2 entries and 3
      // pairs make at most 6 attempts. The first match ends the search.
      for (const KeySafeUserRingEntry *e = ring->head; e != NULL; e = e->next) {
         for (KeyLocator *p = KeyLocator_GetFirstListItem(list); p != NULL;
              p = KeyLocator_GetNextListItem(list, p)) {
            if (KeyLocator_GetType(p) == KEYLOCATOR_TYPE_PAIR && TryEntry(state, safe, p, ring, e)) {
               return KEYSAFE_SUCCESS;
            }
         }
      }
   }
   if (state == NULL) {
      return KEYSAFE_ERROR_NEED_KEY;
   }
   static const KeyLocatorType order[] = { KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT,
                                           KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_PHRASE };
   // One pass over the list per type, so a role pair is tried before a phrase pair even if the
   // phrase pair stands first in the list.
   for (KeyLocatorType type : order) {
      for (KeyLocator *p = KeyLocator_GetFirstListItem(list); p != NULL;
           p = KeyLocator_GetNextListItem(list, p)) {
         const KeyLocatorPair *pair = KeyLocator_GetPair(p);
         // A pair without a locator names no key to look up, so only the ring loop above can open
         // it.
         if (pair == NULL || pair->locator == NULL ||
             KeyLocator_GetType(pair->locator) != type) {
            continue;
         }
         CryptoKey *key;
         // A key that cannot be found is no error for the whole call, as another pair may still
         // open.
         if (KeyLocator_GetKey(state, pair->locator, TRUE, NULL, NULL, &key) !=
             KEYLOCATOR_SUCCESS) {
            continue;
         }
         uint8 *data;
         size_t length;
         KeyLocatorError err = KeyLocator_UnwrapPairData(state, p, key, TRUE, &data, &length);
         CryptoKey_Free(key);
         if (err == KEYLOCATOR_SUCCESS) {
            SetPayload(safe, data, length);
            return KEYSAFE_SUCCESS;
         }
      }
   }
   return KEYSAFE_ERROR_NEED_KEY;
}

KeySafeError
KeySafe_ImportAndUnlock(KeyLocatorState *state, const char *text, size_t length,
                        KeySafeUserRing *ring, KeySafe **out, CryptoKey **key)
{
   KeySafe *safe;

   if (out != NULL) {
      *out = NULL;
   }
   if (key != NULL) {
      *key = NULL;
   }
   KeySafeError err = KeySafe_Import(text, length, &safe);
   if (err != KEYSAFE_SUCCESS) {
      return err;
   }
   err = KeySafe_Unlock(state, safe, ring);
   // The payload is read as key text, without a password, only when the caller asks for a key. A
   // safe holding other data can therefore be opened with key NULL, but gives a crypto error
   // otherwise.
   if (err == KEYSAFE_SUCCESS && key != NULL &&
       CryptoKey_Import(reinterpret_cast<const char *>(safe->payload), safe->payloadLength,
                        NULL, key) != CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
      err = KEYSAFE_ERROR_CRYPTO;
   }
   if (err == KEYSAFE_SUCCESS && out != NULL) {
      *out = safe;
   } else {
      KeySafe_Destroy(safe);
   }
   return err;
}

// May be called repeatedly: a second call finds no payload and returns 0. The length is read
// before the fields are cleared, since both the free and the result need it.
size_t
KeySafe_Lock(KeySafe *safe)
{
   size_t length = safe->payloadLength;
   if (safe->payload != NULL) {
      /* The stored copy carries one zero byte after the payload. */
      Crypto_Free(safe->payload, safe->payloadLength + 1);
   }
   safe->payload = NULL;
   safe->payloadLength = 0;
   return length;
}

// The returned pointer is valid only until the safe is locked or destroyed.
KeySafeError
KeySafe_GetData(KeySafe *safe, const uint8 **data, size_t *length)
{
   if (safe->payload == NULL) {
      *data = NULL;
      *length = 0;
      return KEYSAFE_ERROR_LOCKED;
   }
   *data = safe->payload;
   *length = safe->payloadLength;
   return KEYSAFE_SUCCESS;
}

KeyLocator *
KeySafe_GetLocators(KeySafe *safe)
{
   return safe->locators;
}

// Reads the locators and not the payload, so a locked safe can be exported as well.
KeySafeError
KeySafe_Export(const KeySafe *safe, char **text, size_t *length)
{
   *length = 0;
   if (KeyLocator_Export(safe->locators, text) != KEYLOCATOR_SUCCESS) {
      *text = NULL;
      return KEYSAFE_ERROR_LOCATOR;
   }
   *length = strlen(*text) + 1;
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafe_Import(const char *text, size_t length, KeySafe **out)
{
   *out = NULL;
   char *copy = static_cast<char *>(malloc(length + 1));
   KeySafe *safe = static_cast<KeySafe *>(calloc(1, sizeof *safe));
   if (copy == NULL || safe == NULL) {
      free(copy);
      free(safe);
      return KEYSAFE_ERROR_NOMEM;
   }
   // The extra byte gives KeyLocator_Import the terminator it needs, as it receives no length.
   // Text from KeySafe_Export already counts its NUL, so the copy then ends in two zero bytes.
   memcpy(copy, text, length);
   copy[length] = '\0';
   KeyLocatorError err = KeyLocator_Import(copy, &safe->locators);
   Crypto_Free(copy, length + 1);
   // The other methods walk the locators as a list, so a string that parses to a single locator is
   // refused. In that case err is still success and the result is the locator error.
   if (err != KEYLOCATOR_SUCCESS || KeyLocator_GetType(safe->locators) != KEYLOCATOR_TYPE_LIST) {
      KeySafe_Destroy(safe);
      return err == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
   }
   *out = safe;
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafe_Clone(const KeySafe *safe, KeySafe **out)
{
   KeySafe *c = static_cast<KeySafe *>(calloc(1, sizeof *c));

   *out = NULL;
   if (c == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   KeyLocatorError err = KeyLocator_Clone(safe->locators, &c->locators);
   if (err != KEYLOCATOR_SUCCESS) {
      free(c);
      return KEYSAFE_ERROR_LOCATOR;
   }
   if (safe->payload != NULL) {
      // A separate copy, so locking either safe leaves the other one open. A locked safe skips
      // this and gives a locked clone.
      c->payload = KeyLocatorMemdup(safe->payload, safe->payloadLength);
      c->payloadLength = safe->payloadLength;
      if (c->payload == NULL) {
         KeySafe_Destroy(c);
         return KEYSAFE_ERROR_NOMEM;
      }
   }
   *out = c;
   return KEYSAFE_SUCCESS;
}

// Success does not mean the ring has entries: when the state finds no key for any pair, the ring
// comes back empty. Entries follow the order of the pairs in the list.
KeySafeError
KeySafe_CreateUserRing(KeySafe *safe, KeyLocatorState *state, KeySafeUserRing **out)
{
   KeySafeError err = KeySafeUserRing_Create(out);
   if (err != KEYSAFE_SUCCESS) {
      return err;
   }
   const KeyLocator *list = safe->locators;
   for (KeyLocator *p = KeyLocator_GetFirstListItem(list); p != NULL;
        p = KeyLocator_GetNextListItem(list, p)) {
      const KeyLocatorPair *pair = KeyLocator_GetPair(p);
      CryptoKey *key;
      if (pair == NULL || pair->locator == NULL ||
          KeyLocator_GetKey(state, pair->locator, TRUE, NULL, NULL, &key) !=
             KEYLOCATOR_SUCCESS) {
         continue;
      }
      // The ring takes its own copy of the locator and its own key reference, so it can outlive
      // the safe and the local reference is released next.
      err = KeySafeUserRing_AddKeyWithLocator(*out, pair->locator, key);
      CryptoKey_Free(key);
      if (err != KEYSAFE_SUCCESS) {
         KeySafeUserRing_Destroy(*out);
         *out = NULL;
         return err;
      }
   }
   return KEYSAFE_SUCCESS;
}

void
KeySafe_Destroy(KeySafe *safe)
{
   if (safe != NULL) {
      KeySafe_Lock(safe);
      KeyLocator_Destroy(safe->locators);
      free(safe);
   }
}

// The code is the index into the table, so the table must keep the order of the error enum. Code
// 10 gives the last entry, "Bad parameter"; 11 or -1 gives the invalid message.
const char *
KeySafe_Err2MsgString(KeySafeError code)
{
   return code >= 0 && code < (int)ARRAYSIZE(messages) ? messages[code] : invalidMessage;
}

const char *
KeySafe_Err2String(KeySafeError code)
{
   const char *msg = KeySafe_Err2MsgString(code);
   // The text starts after the first closing parenthesis: "@&!*@*@(msg.keysafe.mem)Memory
   // exhausted" gives "Memory exhausted". Message ids must therefore not contain one themselves.
   const char *close = strchr(msg, ')');
   return close != NULL ? close + 1 : msg;
}

} // extern "C"
