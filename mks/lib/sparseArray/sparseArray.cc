/*
 * The sparse id array: a DynArray of elements beside a BitVector of presence bits sized
 * to the element array's capacity.
 */
#include "sparseArray.h"

#include <string.h>

Bool
SparseArray_Init(SparseArray *a, uint32 count, size_t elementSize)
{
   memset(a, 0, sizeof *a);
   if (!DynArray_Init(&a->elements, count, elementSize)) {
      return FALSE;
   }
   size_t cap = DynArray_AllocCount(&a->elements);
   a->present = BitVector_Alloc((uint32)(cap > count ? cap : count));
   if (a->present == NULL) {
      DynArray_Destroy(&a->elements);
      return FALSE;
   }
   return TRUE;
}

void
SparseArray_Destroy(SparseArray *a)
{
   DynArray_Destroy(&a->elements);
   BitVector_Free(a->present);
   memset(a, 0, sizeof *a);
}

uint32
SparseArray_Count(const SparseArray *a)
{
   return (uint32)DynArray_Count(&a->elements);
}

Bool
SparseArray_SetCount(SparseArray *a, uint32 count)
{
   uint32 old = SparseArray_Count(a);
   if (!DynArray_SetCount(&a->elements, count)) {
      return FALSE;
   }
   size_t cap = DynArray_AllocCount(&a->elements);
   if (cap < count) {
      cap = count;
   }
   Bool ok = TRUE;
   if (cap > 0xFFFFFFE0u) {
      ok = FALSE;
   } else if (a->present == NULL) {
      a->present = BitVector_Alloc((uint32)cap);
      ok = a->present != NULL;
   } else if (a->present->numBits < cap) {
      ok = BitVector_Resize(&a->present, (uint32)cap);
   }
   if (!ok) {
      /* Ids without presence bits would be slots no one can mark: keep the old count. */
      DynArray_SetCount(&a->elements, old);
   }
   return ok;
}

Bool
SparseArray_Trim(SparseArray *a)
{
   if (!DynArray_Trim(&a->elements)) {
      return FALSE;
   }
   return BitVector_Resize(&a->present, SparseArray_Count(a));
}

void
SparseArray_SetPresent(SparseArray *a, uint32 id, Bool present)
{
   if (a->present == NULL || id >= a->present->numBits) {
      return;
   }
   if (present) {
      BitVector_Set(a->present, id);
   } else {
      BitVector_Clear(a->present, id);
   }
}

void *
SparseArray_Get(const SparseArray *a, uint32 id)
{
   if (id >= SparseArray_Count(a) || a->present == NULL || id >= a->present->numBits ||
       !BitVector_Test(a->present, id)) {
      return NULL;
   }
   return DynArray_AddressOf(&a->elements, id);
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
