/*
 * SparseArray: small integer ids mapped to fixed-size elements stored side by side, with
 * one presence bit per id, so an id the guest handed out addresses its element directly
 * and an id never defined (or destroyed) reads as absent.
 *
 * The record is embedded by value in its owner. Element contents belong to the owner:
 * the array never initialises or clears them.
 */
#ifndef SPARSEARRAY_H
#define SPARSEARRAY_H

#include "vm_basic_types.h"
#include "dynarray.h"
#include "bitVector.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SparseArray {
   DynArray elements;   /* count = number of ids */
   BitVector *present;  /* one bit per id of the capacity */
} SparseArray;

Bool SparseArray_Init(SparseArray *a, uint32 count, size_t elementSize);
void SparseArray_Destroy(SparseArray *a);
uint32 SparseArray_Count(const SparseArray *a);
Bool SparseArray_SetCount(SparseArray *a, uint32 count);
Bool SparseArray_Trim(SparseArray *a);
void SparseArray_SetPresent(SparseArray *a, uint32 id, Bool present);
void *SparseArray_Get(const SparseArray *a, uint32 id);
/*
 * The first absent id from firstId up, growing the array by one id when every id up to
 * the end is present (or firstId is the count). SPARSEARRAY_NO_ID when that growth fails.
 */
#define SPARSEARRAY_NO_ID 0xFFFFFFFFu
uint32 SparseArray_FindFreeId(SparseArray *a, uint32 firstId);

#ifdef __cplusplus
}
#endif

#endif /* SPARSEARRAY_H */
