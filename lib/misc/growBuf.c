/*
 * Growable byte buffer.
 */
#include <stdlib.h>
#include <string.h>

#include "growBuf.h"

/* Manages one heap block with a used size and a capacity. Appending enlarges the block when the
   data does not fit, and the growth rule keeps repeated small appends from reallocating each time.
   Trimming, attaching and detaching change the block itself, so pointers obtained earlier may no
   longer be valid. */
#define GROWBUF_FIRST 1024
#define GROWBUF_STEP  0x40000

void
GrowBuf_Init(GrowBuf *b)
{
   b->data = NULL;
   b->size = 0;
   b->allocated = 0;
}

void *
GrowBuf_Get(const GrowBuf *b)
{
   return b->data;
}

size_t
GrowBuf_GetSize(const GrowBuf *b)
{
   return b->size;
}

void
GrowBuf_SetSize(GrowBuf *b, size_t size)
{
   b->size = size;
}

size_t
GrowBuf_GetAllocatedSize(const GrowBuf *b)
{
   return b->allocated;
}

/* Takes the larger of the growth step and minimum: an empty buffer asked for 5000 bytes gets 5000,
   not 1024. The size in use is left alone. */
Bool
GrowBuf_Enlarge(GrowBuf *b, size_t minimum)
{
   size_t newSize;
   void *p;

   if (b->allocated == 0) {
      newSize = GROWBUF_FIRST;
   } else if (b->allocated < GROWBUF_STEP) {
      newSize = 2 * b->allocated;
   } else if (b->allocated > SIZE_MAX - GROWBUF_STEP) {
      newSize = SIZE_MAX;
   } else {
      newSize = b->allocated + GROWBUF_STEP;
   }
   if (newSize < minimum) {
      newSize = minimum;
   }
   /* The result goes to a local first, because a failed realloc leaves the old block valid and
      still owned by b. */
   p = realloc(b->data, newSize);
   if (p == NULL) {
      return FALSE;
   }
   b->data = p;
   b->allocated = newSize;
   return TRUE;
}

/* The parentheses keep the header's macro of the same name from expanding here. Data must not
   point into this buffer, since growing can move the block. */
Bool
(GrowBuf_Append)(GrowBuf *b, const void *data, size_t length)
{
   if (length == 0) {
      return TRUE;
   }
   if (b->size + length < b->size) {
      return FALSE;  /* would wrap around */
   }
   if (b->size + length > b->allocated && !GrowBuf_Enlarge(b, b->size + length)) {
      return FALSE;
   }
   memcpy((char *)b->data + b->size, data, length);
   b->size += length;
   return TRUE;
}

Bool
GrowBuf_Trim(GrowBuf *b)
{
   void *p;

   if (b->size == b->allocated) {
      return TRUE;
   }
   /* An empty buffer is freed directly, as realloc to zero bytes has no dependable result. */
   if (b->size == 0) {
      free(b->data);
      b->data = NULL;
      b->allocated = 0;
      return TRUE;
   }
   p = realloc(b->data, b->size);
   if (p == NULL) {
      return FALSE;
   }
   b->data = p;
   b->allocated = b->size;
   return TRUE;
}

/* Copies the capacity as well as the contents. The old dst block is not freed, so dst must own
   none. */
Bool
GrowBuf_Copy(const GrowBuf *src, GrowBuf *dst)
{
   dst->size = src->size;
   dst->allocated = src->allocated;
   dst->data = NULL;
   if (src->allocated == 0) {
      return TRUE;
   }
   dst->data = malloc(src->allocated);
   if (dst->data == NULL) {
      return FALSE;
   }
   if (src->size > 0) {
      memcpy(dst->data, src->data, src->size);
   }
   return TRUE;
}

void *
GrowBuf_CopyData(const GrowBuf *b)
{
   /* One byte for an empty buffer, so that NULL always means exhausted memory. */
   void *p = malloc(b->size > 0 ? b->size : 1);

   if (p != NULL && b->size > 0) {
      memcpy(p, b->data, b->size);
   }
   return p;
}

/* Takes over block, which must come from malloc, since it is later passed to realloc or free. */
void
GrowBuf_Attach(GrowBuf *b, size_t length, void *block)
{
   free(b->data);
   b->data = block;
   b->size = length;
   b->allocated = length;
}

/* Only the pointer is cleared; size and allocated keep their old values, hence the need to
   initialise before reuse. */
void *
GrowBuf_Detach(GrowBuf *b)
{
   void *p = b->data;

   b->data = NULL;
   return p;
}

void
GrowBuf_Destroy(GrowBuf *b)
{
   free(b->data);
   b->data = NULL;
}
