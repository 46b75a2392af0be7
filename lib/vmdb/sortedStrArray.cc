/*
 * SortedStrArray: (key, value) entries in ascending strcmp order in one pool array that
 * grows and shrinks by a fixed step, so that small children lists of the callback tree
 * never carry more than one step of slack.
 */
#include <string.h>

#include "rbtree.h"

namespace {

// Keeps a sorted entry array whose header, entries and key copies all live in the view's pool and
// refer to each other by offset. Insert and Find binary-search on strcmp order, so entries may
// only move in ways that keep that order. Insert grows the storage through Resize before it
// searches, and the removal calls shrink it through the same helper. Since Resize may move the
// storage, an entry pointer is good only until the next Resize. Values are opaque words, handed to
// the view's free callback when their entry is removed or the array is destroyed.
typedef SortedStrArrayEntry Entry;

Entry *
Entries(const SortedStrArray *a)
{
   return (Entry *)MemPool_Ptr(&a->pool, a->body->storage);
}

const char *
KeyOf(const SortedStrArray *a, int32 i)
{
   return (const char *)MemPool_Ptr(&a->pool, Entries(a)[i].key);
}

/* Sizes the storage to exactly n entries; the array is unchanged on failure. */
bool
Resize(SortedStrArray *a, int32 n)
{
   // With no storage yet, the offset is 0 and Entries gives NULL, so the reallocation below acts
   // as a first allocation.
   MemPool *pool = &a->pool;
   SortedStrArrayBody *b = a->body;
   if (n <= 0) {
      MemPool_Free(pool, Entries(a));
      b->storage = 0;
      b->capacity = 0;
      return true;
   }
   void *p = MemPool_Realloc(pool, Entries(a), (size_t)n * sizeof(Entry));
   if (p == NULL) {
      return false;
   }
   b->storage = MemPool_Off(pool, p);
   b->capacity = n;
   return true;
}

void
FreeEntry(SortedStrArray *a, const Entry *e)
{
   // At most one callback is set, because each setter clears the other; with neither set, the
   // value is simply dropped.
   if (a->valueFreeFn != NULL) {
      a->valueFreeFn(e->value);
   } else if (a->valueFreeMethod != NULL) {
      a->valueFreeMethod(a, e->value);
   }
   MemPool_Free(&a->pool, MemPool_Ptr(&a->pool, e->key));
}

} // namespace

extern "C" Bool
SortedStrArray_Init(SortedStrArray *a, int32 capacity, int32 step)
{
   // The view's pool must already be set. Zeroed memory gives the empty state: no storage, count
   // 0, capacity 0.
   a->body = (SortedStrArrayBody *)MemPool_Calloc(&a->pool, 1, sizeof *a->body);
   if (a->body == NULL) {
      return FALSE;
   }
   a->body->step = step < 1 ? 1 : step;
   // A capacity of 0 or less reserves nothing; the first insert then allocates step entries.
   if (capacity > 0 && !Resize(a, capacity)) {
      MemPool_Free(&a->pool, a->body);
      a->body = NULL;
      return FALSE;
   }
   return TRUE;
}

extern "C" SortedStrArray *
SortedStrArray_CreateInPool(const MemPool *pool, int32 capacity, int32 step)
{
   MemPool copy = *pool;
   SortedStrArray *a = (SortedStrArray *)MemPool_CallocAligned(&copy, sizeof *a);
   if (a == NULL) {
      return NULL;
   }
   a->pool = copy;
   a->owned = 1;
   if (!SortedStrArray_Init(a, capacity, step)) {
      MemPool_FreeAligned(&copy, a);
      return NULL;
   }
   return a;
}

extern "C" SortedStrArray *
SortedStrArray_Create(int32 capacity, int32 step)
{
   MemPool pool;
   MemPoolStdHeap_Init(&pool);
   return SortedStrArray_CreateInPool(&pool, capacity, step);
}

extern "C" void
SortedStrArray_Destroy(SortedStrArray *a)
{
   if (a == NULL) {
      return;
   }
   if (a->body != NULL) {
      for (int32 i = 0; i < a->body->count; i++) {
         FreeEntry(a, &Entries(a)[i]);
      }
      MemPool_Free(&a->pool, Entries(a));
      MemPool_Free(&a->pool, a->body);
      a->body = NULL;
   }
   if (a->owned) {
      // The pool record sits inside the view being freed, so a copy has to outlive it.
      MemPool pool = a->pool;
      MemPool_FreeAligned(&pool, a);
   }
}

extern "C" int32
SortedStrArray_Count(const SortedStrArray *a)
{
   return a->body->count;
}

extern "C" int32
SortedStrArray_Capacity(const SortedStrArray *a)
{
   return a->body->capacity;
}

extern "C" int32
SortedStrArray_SetStep(SortedStrArray *a, int32 step)
{
   // Storage is not resized here; the new step counts from the next insert into a full array or
   // the next removal.
   a->body->step = step < 1 ? 1 : step;
   return a->body->step;
}

extern "C" SortedStrArrayValueFreeFn
SortedStrArray_SetValueFreeFn(SortedStrArray *a, SortedStrArrayValueFreeFn fn)
{
   SortedStrArrayValueFreeFn old = a->valueFreeFn;
   a->valueFreeFn = fn;
   // Cleared even when fn is NULL, so passing NULL turns off value freeing altogether. Only the
   // previous function is returned, not a replaced method.
   a->valueFreeMethod = NULL;
   return old;
}

extern "C" SortedStrArrayValueFreeMethod
SortedStrArray_SetValueFreeMethod(SortedStrArray *a, SortedStrArrayValueFreeMethod m)
{
   SortedStrArrayValueFreeMethod old = a->valueFreeMethod;
   a->valueFreeMethod = m;
   a->valueFreeFn = NULL;
   return old;
}

extern "C" Bool
SortedStrArray_Insert(SortedStrArray *a, const char *key, uint32 value)
{
   SortedStrArrayBody *b = a->body;
   if (key == NULL) {
      return FALSE;
   }
   if (b->count == b->capacity && !Resize(a, b->capacity + b->step)) {
      return FALSE;
   }
   int32 low = 0;
   int32 high = b->count - 1;
   while (low <= high) {
      int32 mid = (low + high) / 2;
      // Going right on equality puts a duplicate after its equals. Inserting "b" into a, b, c: mid
      // 1 gives low 2, mid 2 gives high 1, so it lands at index 2 and only c shifts.
      if (strcmp(key, KeyOf(a, mid)) >= 0) {
         low = mid + 1;
      } else {
         high = mid - 1;
      }
   }
   Entry *e = Entries(a);
   memmove(&e[low + 1], &e[low], (size_t)(b->count - low) * sizeof *e);
   size_t len = strlen(key) + 1;
   char *copy = (char *)MemPool_Alloc(&a->pool, len);
   if (copy == NULL) {
      // Closes the gap again; count was not yet raised, so the array reads as before, though any
      // added capacity stays.
      memmove(&e[low], &e[low + 1], (size_t)(b->count - low) * sizeof *e);
      return FALSE;
   }
   memcpy(copy, key, len);
   e[low].key = MemPool_Off(&a->pool, copy);
   e[low].value = value;
   b->count++;
   return TRUE;
}

extern "C" Bool
SortedStrArray_Find(const SortedStrArray *a, const char *key, int32 *index)
{
   int32 low = 0;
   int32 high = a->body->count - 1;
   while (low <= high) {
      int32 mid = (low + high) / 2;
      int c = strcmp(key, KeyOf(a, mid));
      // Among duplicates this is whichever one the search meets first, not necessarily the lowest
      // index. On a miss, *index is left untouched.
      if (c == 0) {
         if (index != NULL) {
            *index = mid;
         }
         return TRUE;
      }
      if (c < 0) {
         high = mid - 1;
      } else {
         low = mid + 1;
      }
   }
   return FALSE;
}

extern "C" const char *
SortedStrArray_KeyAt(const SortedStrArray *a, int32 index)
{
   if (index < 0 || index >= a->body->count) {
      return NULL;
   }
   return KeyOf(a, index);
}

extern "C" uint32
SortedStrArray_ValueAt(const SortedStrArray *a, int32 index)
{
   if (index < 0 || index >= a->body->count) {
      // Also what a stored 0 looks like, so callers that need the difference must check the index
      // against the count.
      return 0;
   }
   return Entries(a)[index].value;
}

extern "C" Bool
SortedStrArray_SetValueAt(SortedStrArray *a, int32 index, uint32 value)
{
   if (index < 0 || index >= a->body->count) {
      return FALSE;
   }
   // The old value is overwritten without calling the free callback; releasing it is up to the
   // caller.
   Entries(a)[index].value = value;
   return TRUE;
}

extern "C" Bool
SortedStrArray_RemoveRange(SortedStrArray *a, int32 start, int32 end)
{
   SortedStrArrayBody *b = a->body;
   if (start >= end || start < 0 || end > b->count) {
      return FALSE;
   }
   Entry *e = Entries(a);
   for (int32 i = start; i < end; i++) {
      // The callback runs while the entries are still counted and e is held, so it must not insert
      // into or remove from this array.
      FreeEntry(a, &e[i]);
   }
   memmove(&e[start], &e[end], (size_t)(b->count - end) * sizeof *e);
   b->count -= end - start;
   // Shrinks to the exact count, not by one step. With capacity 8 and step 4, removing 3 of 8
   // entries keeps the storage; removing a fourth cuts it to 4.
   if (b->capacity - b->count >= b->step) {
      /* A failed shrink only keeps the slack. */
      (void)Resize(a, b->count);
   }
   return TRUE;
}

extern "C" Bool
SortedStrArray_RemoveAt(SortedStrArray *a, int32 index)
{
   if (index < 0 || index >= a->body->count) {
      return FALSE;
   }
   return SortedStrArray_RemoveRange(a, index, index + 1);
}

extern "C" Bool
SortedStrArray_RemoveAll(SortedStrArray *a)
{
   // On an empty array the range 0 to 0 is refused, so this returns FALSE.
   return SortedStrArray_RemoveRange(a, 0, a->body->count);
}
