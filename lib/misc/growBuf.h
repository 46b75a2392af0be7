/*
 * Growable byte buffer, embedded by value in the records that use it.
 *
 * The buffer owns its block: GrowBuf_Destroy frees it, GrowBuf_Detach hands it to the
 * caller (who frees it). After either, initialise the buffer again before reuse. Growth
 * goes 1 KB, doubling up to 256 KB, then 256 KB steps (at least what is needed).
 * Functions that can grow answer FALSE on exhausted memory and leave the buffer as it
 * was. Nothing here locks.
 */
#ifndef GROWBUF_H
#define GROWBUF_H

#include <string.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GrowBuf {
   void *data;        /* heap block or NULL */
   size_t size;       /* bytes in use */
   size_t allocated;  /* bytes in the block */
} GrowBuf;

void GrowBuf_Init(GrowBuf *b);
void *GrowBuf_Get(const GrowBuf *b);
size_t GrowBuf_GetSize(const GrowBuf *b);
void GrowBuf_SetSize(GrowBuf *b, size_t size);  /* unchecked */
size_t GrowBuf_GetAllocatedSize(const GrowBuf *b);
Bool GrowBuf_Append(GrowBuf *b, const void *data, size_t length);
Bool GrowBuf_Enlarge(GrowBuf *b, size_t minimum);
Bool GrowBuf_Trim(GrowBuf *b);
Bool GrowBuf_Copy(const GrowBuf *src, GrowBuf *dst);
void *GrowBuf_CopyData(const GrowBuf *b);
void GrowBuf_Attach(GrowBuf *b, size_t length, void *block);
void *GrowBuf_Detach(GrowBuf *b);
void GrowBuf_Destroy(GrowBuf *b);

/*
 * Appends that fit are done in the caller, without a call into the library; the rest
 * (growth, errors) go to the exported GrowBuf_Append.
 */
static inline Bool
GrowBufAppendInline(GrowBuf *b, const void *data, size_t length)
{
   if (b->size <= b->allocated && length <= b->allocated - b->size) {
      if (length > 0) {
         memcpy((char *)b->data + b->size, data, length);
         b->size += length;
      }
      return TRUE;
   }
   return (GrowBuf_Append)(b, data, length);
}
#define GrowBuf_Append(b, data, length) GrowBufAppendInline((b), (data), (length))

#ifdef __cplusplus
}
#endif

#endif /* GROWBUF_H */
