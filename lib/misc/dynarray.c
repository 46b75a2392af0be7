/*
 * Typed dynamic array over a GrowBuf.
 */
#include <stdlib.h>

#include "dynarray.h"
#include "vm_assert.h"

/* Stores elements of one fixed width back to back in a byte buffer. The count is not kept but
   derived from the buffer's size, so changing it means moving that size and enlarging the block
   when needed. Init must run first, because later counts divide by the width it sets. */
Bool
DynArray_Init(DynArray *a, size_t count, size_t width)
{
   ASSERT(width > 0);
   GrowBuf_Init(&a->buf);
   a->width = width;
   return DynArray_SetCount(a, count);
}

void
DynArray_Destroy(DynArray *a)
{
   GrowBuf_Destroy(&a->buf);
}

Bool
DynArray_SetCount(DynArray *a, size_t count)
{
   size_t need;

   /* The division finds a product that would wrap before it is computed; a zero count skips it. */
   if (count != 0 && a->width > SIZE_MAX / count) {
      return FALSE;
   }
   need = count * a->width;
   if (need > a->buf.allocated && !GrowBuf_Enlarge(&a->buf, need)) {
      return FALSE;
   }
   a->buf.size = need;
   return TRUE;
}

size_t
DynArray_Count(const DynArray *a)
{
   return a->buf.size / a->width;
}

size_t
DynArray_AllocCount(const DynArray *a)
{
   return a->buf.allocated / a->width;
}

void *
DynArray_AddressOf(const DynArray *a, size_t index)
{
   if (index >= DynArray_Count(a)) {
      return NULL;
   }
   return (char *)a->buf.data + index * a->width;
}

Bool
DynArray_Trim(DynArray *a)
{
   return GrowBuf_Trim(&a->buf);
}

void
DynArray_Sort(DynArray *a, DynArrayCmp compare)
{
   size_t count = DynArray_Count(a);

   if (count > 1) {
      qsort(a->buf.data, count, a->width, compare);
   }
}

Bool
DynArray_Copy(const DynArray *src, DynArray *dst)
{
   ASSERT(dst->width == src->width);
   ASSERT(dst->buf.size == 0);
   /* GrowBuf_Copy overwrites the pointer without freeing it, so any spare block dst holds is
      released first. */
   GrowBuf_Destroy(&dst->buf);
   return GrowBuf_Copy(&src->buf, &dst->buf);
}
