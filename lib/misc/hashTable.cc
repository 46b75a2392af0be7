/*
 * Hash tables with a fixed power-of-two bucket count.
 *
 * Atomic tables publish chain heads with a compare-and-swap and never unlink entries while
 * inserting, so look-ups walk chains without a lock.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "hashTable.h"
#include "safeAlloc.h"
#include "vm_assert.h"
#include "vm_atomic.h"

// Maps keys to client values through an array of chains. An operation folds the key's hash to a
// bucket number and walks that bucket's chain comparing keys. The inserting functions share one
// routine that finds or adds an entry and reports which happened; replacing then swaps the value
// inside the existing entry. Removed entries pass through one release routine, which drops a
// copied key, hands the value to the table's free function and frees the entry. Failed allocations
// of tables and entries end in a panic, so callers get no error for them.
#define ZV_HASH_SOURCE "lib/misc/hashTable"

struct HashTableEntry {
   HashTableEntry *volatile next;
   const void *key;
   // Replaced in place while the entry stays linked; key does not change once the entry is in a
   // chain.
   void *volatile clientData;
};

struct HashTable {
   uint32 numEntries;
   uint32 numBits;
   int keyType;
   Bool atomic;
   Bool copyKey;
   HashTableFreeEntryFn freeEntryFn;
   HashTableEntry *volatile *buckets;
   // HashTable_ToArray takes this only as a first capacity and counts the entries it really meets.
   uint32 numElements;
};

static void *
HashTableAlloc(size_t size)
{
   void *p = calloc(1, size);

   if (p == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_HASH_SOURCE, __LINE__);
   }
   return p;
}

// XORs the upper bits into the lower ones until the value fits, so that all 32 bits affect the
// bucket. With 8 bits, 0x1234 becomes 0x12 ^ 0x34 = 0x26.
static inline uint32
HashTableFold(uint32 h, uint32 numBits)
{
   uint32 mask = (1U << numBits) - 1;

   // Without this exit the loop would never end: with no bits the mask is 0 and shifting by 0
   // leaves h unchanged.
   if (numBits == 0) {
      return 0;   /* one bucket: everything lands in it */
   }
   while (h > mask) {
      h = (h >> numBits) ^ (h & mask);
   }
   return h;
}

extern "C" uint32
HashTable_HashString(const char *s, int keyType, uint32 numBits)
{
   uint32 h = 0;
   const unsigned char *p = (const unsigned char *)s;

   if (keyType == HASH_STRING_KEY) {
      for (; *p != '\0'; p++) {
         h ^= *p;
         // Rotates left by 5, so the order of characters counts. "a" gives 0x61, rotated to 0xC20,
         // which folds to 0x0C ^ 0x20 = 0x2C with 8 bits.
         h = (h << 5) | (h >> 27);
      }
   } else {
      for (; *p != '\0'; p++) {
         /* The same folding as strcasecmp, so equal keys share a bucket. */
         h ^= (uint32)(unsigned char)tolower(*p);
         h = (h << 5) | (h >> 27);
      }
   }
   return HashTableFold(h, numBits);
}

static inline uint32
HashTableBucket(const HashTable *ht, const void *key)
{
   switch (ht->keyType) {
   case HASH_STRING_KEY:
   case HASH_ISTRING_KEY:
      return HashTable_HashString((const char *)key, ht->keyType, ht->numBits);
   case HASH_INT_KEY:
      // The multiplication spreads neighbouring values, and the cast keeps the low 32 bits of the
      // product. Key 1 gives 0xBC8F, bucket 0xBC ^ 0x8F = 0x33 of 256.
      return HashTableFold((uint32)((uintptr_t)key * 48271U), ht->numBits);
   default:
      NOT_REACHED();
   }
}

// Must agree with HashTableBucket: keys equal here have to hash alike, or a look-up would search
// the wrong chain.
static inline bool
HashTableKeyEqual(const HashTable *ht, const void *a, const void *b)
{
   switch (ht->keyType) {
   case HASH_STRING_KEY:
      return strcmp((const char *)a, (const char *)b) == 0;
   case HASH_ISTRING_KEY:
      return strcasecmp((const char *)a, (const char *)b) == 0;
   default:
      return a == b;
   }
}

static HashTable *
HashTableNew(uint32 numEntries, int flags, HashTableFreeEntryFn fn)
{
   HashTable *ht;
   uint32 bits = 0;

   // Folding yields numBits bits, so only a power of two makes the results match the bucket range
   // exactly. One entry is allowed and gives 0 bits.
   if (numEntries == 0 || (numEntries & (numEntries - 1)) != 0) {
      Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
   }
   while ((1U << bits) < numEntries) {
      bits++;
   }
   if ((flags & HASH_TYPE_MASK) > HASH_INT_KEY) {
      NOT_REACHED();
   }
   ht = (HashTable *)HashTableAlloc(sizeof *ht);
   ht->numEntries = numEntries;
   ht->numBits = bits;
   ht->keyType = flags & HASH_TYPE_MASK;
   ht->atomic = (flags & HASH_FLAG_ATOMIC) != 0;
   ht->copyKey = (flags & HASH_FLAG_COPYKEY) != 0;
   ht->freeEntryFn = fn;
   // The block comes zeroed, which makes each bucket an empty chain from the start.
   ht->buckets = (HashTableEntry *volatile *)HashTableAlloc(sizeof *ht->buckets * numEntries);
   ht->numElements = 0;
   return ht;
}

extern "C" HashTable *
HashTable_Alloc(uint32 numEntries, int keyType, HashTableFreeEntryFn fn)
{
   if ((keyType & HASH_FLAG_ATOMIC) && !atomicFenceInitialized) {
      AtomicInitFence();
   }
   return HashTableNew(numEntries, keyType, fn);
}

// Creates the table on first use even when several threads arrive together. Each may build one,
// but the compare-and-swap stores only the first; the others free theirs, still empty, and return
// the stored table.
extern "C" HashTable *
HashTable_AllocOnce(HashTable *volatile *var, uint32 numEntries, int keyType,
                    HashTableFreeEntryFn fn)
{
   HashTable *ht = __atomic_load_n(var, __ATOMIC_ACQUIRE);

   if (ht == NULL) {
      HashTable *mine;

      if (!atomicFenceInitialized) {
         AtomicInitFence();
      }
      mine = HashTableNew(numEntries, keyType, fn);
      ht = (HashTable *)Atomic_ReadIfEqualWritePtr((void *volatile *)var, NULL, mine);
      if (ht == NULL) {
         ht = mine;
      } else {
         HashTable_Free(mine);
      }
   }
   return ht;
}

static HashTableEntry *
HashTableLookupChain(const HashTable *ht, HashTableEntry *head, const void *key)
{
   for (HashTableEntry *e = head; e != NULL; e = e->next) {
      if (HashTableKeyEqual(ht, e->key, key)) {
         return e;
      }
   }
   return NULL;
}

static void
HashTableFreeEntry(HashTable *ht, HashTableEntry *e)
{
   if (ht->copyKey) {
      free((void *)e->key);
   }
   if (ht->freeEntryFn != NULL) {
      // The free function receives the value only, after a copied key is already gone.
      ht->freeEntryFn(e->clientData);
   }
   free(e);
}

/* The entry for the key: the one present (*inserted false) or a new one (true). */
static HashTableEntry *
HashTableLookupOrInsertInt(HashTable *ht, const void *key, void *clientData, bool *inserted)
{
   // The bucket count is fixed, so the number stays valid over all retries below.
   uint32 b = HashTableBucket(ht, key);
   HashTableEntry *entry = NULL;

   for (;;) {
      HashTableEntry *head = ht->buckets[b];
      HashTableEntry *found = HashTableLookupChain(ht, head, key);

      if (found != NULL) {
         // An entry built in an earlier round lost to another thread that added the same key. Its
         // key copy and memory go, but clientData is not passed to the free function: it still
         // belongs to the caller.
         if (entry != NULL) {
            if (ht->copyKey) {
               free((void *)entry->key);
            }
            free(entry);
         }
         *inserted = false;
         return found;
      }
      if (entry == NULL) {
         entry = (HashTableEntry *)HashTableAlloc(sizeof *entry);
         // Copying uses strdup, so copied keys must be NUL-terminated strings. Otherwise the
         // caller's key must outlive the entry.
         entry->key = ht->copyKey ? Util_SafeStrdup((const char *)key) : key;
         entry->clientData = clientData;
      }
      // The link is set before the entry is published, so a reader that sees the new head can
      // reach the rest of the chain.
      entry->next = head;
      if (!ht->atomic) {
         ht->buckets[b] = entry;
         break;
      }
      // Succeeds only if the head is still the one searched. If not, the loop searches again,
      // since the newcomer may hold the same key; the entry already built is reused.
      if (Atomic_ReadIfEqualWritePtr((void *volatile *)&ht->buckets[b], head, entry) == head) {
         break;
      }
   }
   ht->numElements++;
   *inserted = true;
   return entry;
}

// FALSE means the key was present: its old value stays, and the caller keeps clientData.
extern "C" Bool
HashTable_Insert(HashTable *ht, const void *key, void *clientData)
{
   bool inserted;

   HashTableLookupOrInsertInt(ht, key, clientData, &inserted);
   return inserted;
}

extern "C" void *
HashTable_LookupOrInsert(HashTable *ht, const void *key, void *clientData)
{
   bool inserted;

   return HashTableLookupOrInsertInt(ht, key, clientData, &inserted)->clientData;
}

// TRUE means an existing value was replaced, FALSE that a new entry was added.
extern "C" Bool
HashTable_ReplaceOrInsert(HashTable *ht, const void *key, void *clientData)
{
   bool inserted;
   HashTableEntry *e = HashTableLookupOrInsertInt(ht, key, clientData, &inserted);

   if (inserted) {
      return FALSE;
   }
   if (ht->atomic && ht->freeEntryFn != NULL) {
      // The exchange gives each old value to exactly one thread. With a separate read and store,
      // two replacing threads could both free the same value.
      void *old = Atomic_ReadWritePtr(&e->clientData, clientData);
      ht->freeEntryFn(old);
   } else if (ht->atomic) {
      e->clientData = clientData;
   } else {
      if (ht->freeEntryFn != NULL) {
         ht->freeEntryFn(e->clientData);
      }
      e->clientData = clientData;
   }
   return TRUE;
}

// Never inserts. On FALSE, for a missing key or a different current value, the caller still owns
// newClientData.
extern "C" Bool
HashTable_ReplaceIfEqual(HashTable *ht, const void *key, void *oldClientData,
                         void *newClientData)
{
   HashTableEntry *e = HashTableLookupChain(ht, ht->buckets[HashTableBucket(ht, key)], key);

   if (e == NULL) {
      return FALSE;
   }
   if (ht->atomic) {
      if (Atomic_ReadIfEqualWritePtr(&e->clientData, oldClientData, newClientData) !=
          oldClientData) {
         return FALSE;
      }
   } else {
      if (e->clientData != oldClientData) {
         return FALSE;
      }
      e->clientData = newClientData;
   }
   if (ht->freeEntryFn != NULL) {
      ht->freeEntryFn(oldClientData);
   }
   return TRUE;
}

extern "C" Bool
HashTable_Lookup(HashTable *ht, const void *key, void **clientData)
{
   HashTableEntry *e = HashTableLookupChain(ht, ht->buckets[HashTableBucket(ht, key)], key);

   if (e == NULL) {
      return FALSE;
   }
   // A NULL out-argument just tests for the key. A stored value may itself be NULL, so the result,
   // not the value, tells whether the key exists.
   if (clientData != NULL) {
      *clientData = e->clientData;
   }
   return TRUE;
}

extern "C" Bool
HashTable_Delete(HashTable *ht, const void *key)
{
   uint32 b = HashTableBucket(ht, key);

   // Walks the links rather than the entries, so removing the first entry, where the link is the
   // bucket itself, needs no special case.
   for (HashTableEntry *volatile *link = &ht->buckets[b]; *link != NULL;
        link = &(*link)->next) {
      HashTableEntry *e = *link;

      if (HashTableKeyEqual(ht, e->key, key)) {
         *link = e->next;
         ht->numElements--;
         HashTableFreeEntry(ht, e);
         return TRUE;
      }
   }
   return FALSE;
}

extern "C" void
HashTable_Clear(HashTable *ht)
{
   for (uint32 b = 0; b < ht->numEntries; b++) {
      HashTableEntry *e;

      while ((e = ht->buckets[b]) != NULL) {
         // The entry is unlinked before it is freed, as its next pointer is gone afterwards.
         ht->buckets[b] = e->next;
         HashTableFreeEntry(ht, e);
      }
   }
   ht->numElements = 0;
}

extern "C" void
HashTable_Free(HashTable *ht)
{
   if (ht == NULL) {
      return;
   }
   HashTable_Clear(ht);
   free((void *)ht->buckets);
   free(ht);
}

extern "C" int
HashTable_ForEach(HashTable *ht, HashTableForEachCallback cb, void *clientData)
{
   for (uint32 b = 0; b < ht->numEntries; b++) {
      // The next pointer is read after the callback returns, so the callback must not delete the
      // current entry. A nonzero result stops the walk and is passed on.
      for (HashTableEntry *e = ht->buckets[b]; e != NULL; e = e->next) {
         int r = cb((const char *)e->key, e->clientData, clientData);
         if (r != 0) {
            return r;
         }
      }
   }
   return 0;
}

extern "C" void
HashTable_ToArray(HashTable *ht, void ***clientDatas, size_t *size)
{
   size_t n = 0;
   size_t cap = 0;
   void **array = NULL;

   for (uint32 b = 0; b < ht->numEntries; b++) {
      for (HashTableEntry *e = ht->buckets[b]; e != NULL; e = e->next) {
         if (n == cap) {
            // Starts with at least 16 slots and doubles when full. An empty table never gets here
            // and yields a NULL array with size 0.
            cap = cap ? 2 * cap : MAX((size_t)ht->numElements, (size_t)16);
            array = (void **)Util_SafeRealloc(array, cap * sizeof *array);
         }
         array[n++] = e->clientData;
      }
   }
   *clientDatas = array;
   *size = n;
}

extern "C" size_t
HashTable_GetNumElements(const HashTable *ht)
{
   return ht->numElements;
}
