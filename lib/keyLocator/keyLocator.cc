/*
 * Resolving key locators, and the key-locator state with its cache of resolved keys.
 *
 * The state's lock guards the cache, its count and its enabled flag. Resolution takes
 * it only around each cache access, so a callback (which may prompt a user or run a
 * script) never runs with the lock held. Every buffer that held a pass phrase, key
 * material or a callback's answer is wiped before it is freed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "cryptoDict.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "keyLocatorInt.h"
#include "log.h"

/* Steps one resolution may take before it gives up on a callback that never gets there. */
#define KEYLOCATOR_MAX_STEPS 16

namespace {

/* Holds the state's lock for a scope. */
class StateLock {
public:
   explicit StateLock(KeyLocatorState *s) : state(s) { SyncMutex_Lock(&state->lock); }
   ~StateLock() { SyncMutex_Unlock(&state->lock); }
   StateLock(const StateLock &) = delete;
   StateLock &operator=(const StateLock &) = delete;
private:
   KeyLocatorState *state;
};

KeyLocatorCacheEntry *
CacheEntryOf(LinkListLink *l)
{
   return LINKLIST_CONTAINER(l, KeyLocatorCacheEntry, links);
}

void
CacheEntryFree(KeyLocatorCacheEntry *e)
{
   LinkList_Unlink(&e->links);
   free(e->uniqueId);
   CryptoKey_Free(e->key);
   free(e);
}

/* Lock held. Unique ids are base-64, so they are compared with their case. */
KeyLocatorCacheEntry *
CacheFind(KeyLocatorState *state, const char *uniqueId)
{
   if (!state->cacheEnabled) {
      return NULL;
   }
   for (LinkListLink *l = state->cache.prev; l != &state->cache; l = l->prev) {
      KeyLocatorCacheEntry *e = CacheEntryOf(l);
      if (strcmp(e->uniqueId, uniqueId) == 0) {
         return e;
      }
   }
   return NULL;
}

/* Lock held. */
KeyLocatorError
CacheInsertLocked(KeyLocatorState *state, const char *uniqueId, CryptoKey *key)
{
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_DISABLED;
   }
   if (CacheFind(state, uniqueId) != NULL) {
      return KEYLOCATOR_ERROR_CACHE_DUPLICATE;
   }
   KeyLocatorCacheEntry *e = static_cast<KeyLocatorCacheEntry *>(calloc(1, sizeof *e));
   if (e == NULL || (e->uniqueId = strdup(uniqueId)) == NULL ||
       (e->key = CryptoKey_Clone(key)) == NULL) {
      if (e != NULL) {
         free(e->uniqueId);
         free(e);
      }
      return KEYLOCATOR_ERROR_NOMEM;
   }
   LinkList_Init(&e->links);
   if (state->numCached >= KEYLOCATOR_CACHE_MAX) {
      CacheEntryFree(CacheEntryOf(state->cache.next));
   } else {
      state->numCached++;
   }
   LinkList_LinkLast(&state->cache, &e->links);
   return KEYLOCATOR_SUCCESS;
}

/* Lock held: empties the cache whatever the flag says. */
void
CacheEmpty(KeyLocatorState *state)
{
   while (state->cache.next != &state->cache) {
      CacheEntryFree(CacheEntryOf(state->cache.next));
   }
   state->numCached = 0;
}

/* A new key reference from the cache, or NULL (with *err) on a miss. */
CryptoKey *
CacheLookup(KeyLocatorState *state, const char *uniqueId, KeyLocatorError *err)
{
   StateLock hold(state);
   KeyLocatorCacheEntry *e = CacheFind(state, uniqueId);
   *err = KEYLOCATOR_SUCCESS;
   if (e == NULL) {
      return NULL;
   }
   CryptoKey *key = CryptoKey_Clone(e->key);
   if (key == NULL) {
      *err = KEYLOCATOR_ERROR_NOMEM;
   }
   return key;
}

/* Derives the key of a phrase locator from the pass phrase and its parameters. */
KeyLocatorError
PhraseKey(const KeyLocatorIndirect *ind, const char *pass, size_t passLength, CryptoKey **key)
{
   CryptoDict *dict;
   const CryptoPass2Key *pass2key;
   const CryptoCipher *cipher;
   unsigned long rounds;
   uint8 *salt = NULL;
   size_t saltLength = 0;

   *key = NULL;
   if (ind->phraseData == NULL ||
       CryptoDict_Import(reinterpret_cast<const char *>(ind->phraseData),
                         ind->phraseDataLength, &dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   CryptoError err = CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &pass2key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_GetUint(dict, "rounds", &rounds);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_GetBase64(dict, "salt", &salt, &saltLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS && salt == NULL) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      int r = rounds > CRYPTO_PASS2KEY_MAX_IMPORT_ROUNDS ? -1 : (int)rounds;
      err = CryptoPass2Key_MakeKey(pass2key, cipher, r, pass, passLength, &salt, &saltLength,
                                   key);
   }
   Crypto_Free(salt, saltLength);
   CryptoDict_Free(dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      *key = NULL;
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   return KEYLOCATOR_SUCCESS;
}

/* One resolution step of an indirect locator: the locator that comes next. */
KeyLocatorError
ResolveStep(KeyLocatorState *state, const KeyLocator *locator, KeyLocatorCallback callback,
            void *clientData, KeyLocator **next)
{
   *next = NULL;
   if (KeyLocator_GetClass(locator) != KEYLOCATOR_CLASS_INDIRECT) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   if (callback == NULL) {
      if (state == NULL || state->callback == NULL) {
         return KEYLOCATOR_ERROR_NO_CALLBACK;
      }
      callback = state->callback;
      clientData = state->clientData;
   }
   const KeyLocatorIndirect *ind = locator->u.indirect;
   char *answer = NULL;
   size_t length = 0;
   if (!callback(state, clientData, ind, &answer, &length)) {
      return KEYLOCATOR_ERROR_CALLBACK_FAILED;
   }
   KeyLocatorError err;
   if (ind->type == KEYLOCATOR_TYPE_PHRASE) {
      CryptoKey *key;
      err = PhraseKey(ind, answer, length, &key);
      if (err == KEYLOCATOR_SUCCESS) {
         err = KeyLocator_CreateRawKey(key, next);
         CryptoKey_Free(key);
      }
   } else if (answer == NULL || length == 0 || answer[length - 1] == '\0') {
      err = KEYLOCATOR_ERROR_BAD_FORMAT;
   } else {
      /* The string is read up to its counted length only. */
      char *text = static_cast<char *>(malloc(length + 1));
      if (text == NULL) {
         err = KEYLOCATOR_ERROR_NOMEM;
      } else {
         memcpy(text, answer, length);
         text[length] = '\0';
         err = KeyLocator_Import(text, next);
         Crypto_Free(text, length + 1);
      }
   }
   Crypto_Free(answer, length);
   return err;
}

} // namespace

extern "C" {

KeyLocatorError
KeyLocatorCacheInsert(KeyLocatorState *state, const char *uniqueId, CryptoKey *key)
{
   StateLock hold(state);
   return CacheInsertLocked(state, uniqueId, key);
}

Bool
KeyLocatorCacheEnabled(KeyLocatorState *state)
{
   StateLock hold(state);
   return state->cacheEnabled;
}

char *
KeyLocatorExportPassword(void)
{
   return Config_GetString("{3D9A0B2E-61C8-4F5D-9E07-B1C42A6D8E53}",
                           "keyLocator.exportPassword");
}

KeyLocatorError
KeyLocator_GetKey(KeyLocatorState *state, const KeyLocator *locator, Bool useCache,
                  KeyLocatorCallback callback, void *clientData, CryptoKey **key)
{
   bool caching = state != NULL && useCache &&
                  KeyLocator_GetClass(locator) == KEYLOCATOR_CLASS_INDIRECT;
   KeyLocatorError err;

   *key = NULL;
   if (caching) {
      *key = CacheLookup(state, locator->u.indirect->uniqueId, &err);
      if (*key != NULL || err != KEYLOCATOR_SUCCESS) {
         return err;
      }
   }
   KeyLocator *current;
   err = KeyLocator_Clone(locator, &current);
   for (int step = 0; err == KEYLOCATOR_SUCCESS; step++) {
      if (current->type == KEYLOCATOR_TYPE_RAWKEY) {
         err = KeyLocator_GetRawKey(current, key);
         if (err == KEYLOCATOR_SUCCESS && caching) {
            (void)KeyLocatorCacheInsert(state, locator->u.indirect->uniqueId, *key);
         }
         break;
      }
      if (step == KEYLOCATOR_MAX_STEPS) {
         err = KEYLOCATOR_ERROR_BAD_FORMAT;
         break;
      }
      KeyLocator *next;
      err = ResolveStep(state, current, callback, clientData, &next);
      KeyLocator_Destroy(current);
      current = next;
   }
   KeyLocator_Destroy(current);
   return err;
}

KeyLocatorError
KeyLocator_UnwrapPairData(KeyLocatorState *state, const KeyLocator *pairLocator,
                          const CryptoKey *key, Bool useCache, uint8 **data, size_t *length)
{
   const KeyLocatorPair *pair = KeyLocator_GetPair(pairLocator);
   uint8 *plain = NULL;
   size_t plainLength = 0;

   *data = NULL;
   *length = 0;
   if (pair == NULL) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   if (pair->keyedHash == NULL ||
       CryptoKey_DecryptWithMAC(key, pair->keyedHash, pair->data, pair->dataLength, &plain,
                                &plainLength) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   uint8 *out = KeyLocatorMemdup(plain, plainLength);
   Crypto_Free(plain, plainLength);
   if (out == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   if (state != NULL && useCache && pair->locator != NULL &&
       KeyLocator_GetClass(pair->locator) == KEYLOCATOR_CLASS_INDIRECT) {
      (void)KeyLocatorCacheInsert(state, pair->locator->u.indirect->uniqueId,
                                  const_cast<CryptoKey *>(key));
   }
   *data = out;
   *length = plainLength;
   return KEYLOCATOR_SUCCESS;
}

Bool
KeyLocator_AllocState(KeyLocatorCallback callback, void *clientData, KeyLocatorState **out)
{
   KeyLocatorState *s = static_cast<KeyLocatorState *>(calloc(1, sizeof *s));
   *out = NULL;
   if (s == NULL) {
      return FALSE;
   }
   if (!SyncMutex_Init(&s->lock, NULL)) {
      free(s);
      return FALSE;
   }
   s->callback = callback;
   s->clientData = clientData;
   s->cacheEnabled = FALSE;
   LinkList_Init(&s->cache);
   *out = s;
   return TRUE;
}

void
KeyLocator_FreeState(KeyLocatorState *state)
{
   if (state == NULL) {
      return;
   }
   CacheEmpty(state);
   SyncMutex_Destroy(&state->lock);
   free(state);
}

void
KeyLocator_EnableKeyCache(KeyLocatorState *state)
{
   StateLock hold(state);
   state->cacheEnabled = TRUE;
}

void
KeyLocator_DisableKeyCache(KeyLocatorState *state)
{
   StateLock hold(state);
   state->cacheEnabled = FALSE;
}

void
KeyLocator_ClearKeyCache(KeyLocatorState *state)
{
   StateLock hold(state);
   if (state->cacheEnabled) {
      CacheEmpty(state);
   }
}

KeyLocatorError
KeyLocator_ExportCache(KeyLocatorState *state, char **text, size_t *length)
{
   StateLock hold(state);
   CryptoDict *dict;

   *text = NULL;
   *length = 0;
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_DISABLED;
   }
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   char *password = KeyLocatorExportPassword();
   bool ok = CryptoDict_SetUint(dict, "size", (unsigned long)state->numCached) == 0;
   int i = 0;
   for (LinkListLink *l = state->cache.prev; ok && l != &state->cache; l = l->prev, i++) {
      KeyLocatorCacheEntry *e = CacheEntryOf(l);
      char name[32], *exported;
      size_t exportedLength;
      snprintf(name, sizeof name, "uniqueId%d", i);
      ok = CryptoDict_Set(dict, name, e->uniqueId) == 0 &&
           CryptoKey_Export(e->key, password, &exported, &exportedLength) == 0;
      if (ok) {
         snprintf(name, sizeof name, "expKey%d", i);
         ok = CryptoDict_SetBase64(dict, name, reinterpret_cast<uint8 *>(exported),
                                   exportedLength) == 0;
         Crypto_Free(exported, exportedLength);
      }
   }
   Crypto_FreeString(password);
   char *out = NULL;
   size_t outLength = 0;
   ok = ok && !CryptoDict_HadFailure(dict) &&
        CryptoDict_Export(dict, FALSE, &out, &outLength) == CRYPTO_ERROR_SUCCESS;
   CryptoDict_Free(dict);
   if (!ok) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   *text = out;
   *length = outLength + 1;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_ImportCache(KeyLocatorState *state, const char *text, size_t length)
{
   StateLock hold(state);
   CryptoDict *dict;
   unsigned long size;

   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_DISABLED;
   }
   CacheEmpty(state);
   if (CryptoDict_Import(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   CryptoError cerr = CryptoDict_GetUint(dict, "size", &size);
   if (cerr == CRYPTO_ERROR_NAME_NOT_FOUND || cerr != CRYPTO_ERROR_SUCCESS) {
      err = KEYLOCATOR_ERROR_CRYPTO;
   } else if (size > KEYLOCATOR_CACHE_MAX) {
      err = KEYLOCATOR_ERROR_CACHE_BAD_DATA;
   }
   char *password = err == KEYLOCATOR_SUCCESS ? KeyLocatorExportPassword() : NULL;
   for (unsigned long i = 0; err == KEYLOCATOR_SUCCESS && i < size; i++) {
      char name[32];
      snprintf(name, sizeof name, "uniqueId%lu", i);
      const char *id = CryptoDict_Get(dict, name);
      if (id == CryptoDict_NotFound) {
         err = KEYLOCATOR_ERROR_CACHE_BAD_DATA;
         break;
      }
      uint8 *exported;
      size_t exportedLength;
      snprintf(name, sizeof name, "expKey%lu", i);
      if (CryptoDict_GetBase64(dict, name, &exported, &exportedLength) != 0) {
         err = KEYLOCATOR_ERROR_CRYPTO;
         break;
      }
      CryptoKey *key;
      if (CryptoKey_Import(reinterpret_cast<char *>(exported), exportedLength, password,
                           &key) != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOCATOR_ERROR_CRYPTO;
      } else {
         err = CacheInsertLocked(state, id, key);
         CryptoKey_Free(key);
      }
      Crypto_Free(exported, exportedLength);
   }
   Crypto_FreeString(password);
   CryptoDict_Free(dict);
   if (err != KEYLOCATOR_SUCCESS) {
      CacheEmpty(state);
   }
   return err;
}

} // extern "C"
