/*
 * Sparse bitmap over the whole 32-bit index space (allocation maps of sparse disks).
 *
 * A radix tree of three levels: regions that are wholly clear or wholly set cost one
 * entry, so memory is spent only where bits are mixed. The bitmap belongs to its
 * creator (Bitmap_Destroy). Exhausted memory ends the process. Nothing here locks.
 */
#ifndef BITMAP_H
#define BITMAP_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Bitmap Bitmap;

Bitmap *Bitmap_Create(void);
void Bitmap_Destroy(Bitmap **bitmap);  /* sets *bitmap to NULL */
Bool Bitmap_Test(const Bitmap *bitmap, uint32 index);
/* Answers the bit's previous value. */
Bool Bitmap_Set(Bitmap *bitmap, uint32 index, Bool value);
/* The lowest index above index whose bit equals value; index itself when none. */
uint32 Bitmap_NextBit(const Bitmap *bitmap, uint32 index, Bool value);
/* Bytes held by the tree's nodes. */
size_t Bitmap_GetMemorySize(const Bitmap *bitmap);

#ifdef __cplusplus
}
#endif

#endif /* BITMAP_H */
