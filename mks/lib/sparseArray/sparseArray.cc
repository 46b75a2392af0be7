/*
 * The sparse id array: a DynArray of element pointers, one per id, each element a heap
 * block of its own made when its id is marked present.
 */
#include "sparseArray.h"

#include <stdlib.h>
#include <string.h>

static void **
SparseArraySlot(const SparseArray *a, uint32 id)
{
   return static_cast<void **>(DynArray_AddressOf(&a->slots, id));
}

/* Frees the elements of ids from `from` up to the count. */
static void
SparseArrayFreeFrom(SparseArray *a, uint32 from)
{
   uint32 count = SparseArray_Count(a);
   for (uint32 id = from; id < count; id++) {
      void **slot = SparseArraySlot(a, id);
      if (*slot != NULL) {
         free(*slot);
         *slot = NULL;
         a->presentCount--;
      }
   }
}

Bool
SparseArray_Init(SparseArray *a, uint32 count, size_t elementSize)
{
   memset(a, 0, sizeof *a);
   a->elementSize = elementSize;
   if (!DynArray_Init(&a->slots, count, sizeof(void *))) {
      return FALSE;
   }
   for (uint32 id = 0; id < count; id++) {
      *SparseArraySlot(a, id) = NULL;
   }
   return TRUE;
}

void
SparseArray_Destroy(SparseArray *a)
{
   SparseArrayFreeFrom(a, 0);
   DynArray_Destroy(&a->slots);
   memset(a, 0, sizeof *a);
}

uint32
SparseArray_Count(const SparseArray *a)
{
   return (uint32)DynArray_Count(&a->slots);
}

Bool
SparseArray_SetCount(SparseArray *a, uint32 count)
{
   uint32 old = SparseArray_Count(a);
   if (count < old) {
      SparseArrayFreeFrom(a, count);
   }
   if (!DynArray_SetCount(&a->slots, count)) {
      return FALSE;
   }
   for (uint32 id = old; id < count; id++) {
      *SparseArraySlot(a, id) = NULL;
   }
   return TRUE;
}

Bool
SparseArray_Trim(SparseArray *a)
{
   return DynArray_Trim(&a->slots);
}

Bool
SparseArray_SetPresent(SparseArray *a, uint32 id, Bool present)
{
   if (id >= SparseArray_Count(a)) {
      return !present;
   }
   void **slot = SparseArraySlot(a, id);
   if (!present) {
      if (*slot != NULL) {
         free(*slot);
         *slot = NULL;
         a->presentCount--;
      }
      return TRUE;
   }
   if (*slot == NULL) {
      *slot = calloc(1, a->elementSize > 0 ? a->elementSize : 1);
      if (*slot == NULL) {
         return FALSE;
      }
      a->presentCount++;
   }
   return TRUE;
}

void *
SparseArray_Get(const SparseArray *a, uint32 id)
{
   if (id >= SparseArray_Count(a)) {
      return NULL;
   }
   return *SparseArraySlot(a, id);
}

uint32
SparseArray_PresentCount(const SparseArray *a)
{
   return a->presentCount;
}

size_t
SparseArray_ElementBytes(const SparseArray *a)
{
   return (size_t)a->presentCount * a->elementSize;
}

uint32
SparseArray_FindFreeId(SparseArray *a, uint32 firstId)
{
   uint32 count = SparseArray_Count(a);
   for (uint32 id = firstId; id < count; id++) {
      if (SparseArray_Get(a, id) == NULL) {
         return id;
      }
   }
   if (firstId <= count) {
      /*
       * The old count is only an id once the array holds it: when it cannot grow, all
       * bits set tells the caller it is out of ids instead of handing out a slot that
       * is not there.
       */
      if (count == 0xFFFFFFFFu || !SparseArray_SetCount(a, count + 1)) {
         return SPARSEARRAY_NO_ID;
      }
      return count;
   }
   return firstId;
}
