/*
 * SparseArray: small integer ids mapped to fixed-size elements, with each id's element
 * allocated when the id is marked present and freed when it is marked absent, so an id
 * the guest handed out addresses its element directly, an id never defined (or
 * destroyed) reads as absent, and a large id costs one pointer slot per id below it
 * rather than an element. An element keeps its address while its id stays present.
 *
 * The record is embedded by value in its owner. Element contents belong to the owner:
 * a newly present element is zeroed, and the array never reads or clears it after that.
 */
#ifndef SPARSEARRAY_H
#define SPARSEARRAY_H

#include <stddef.h>

#include "vm_basic_types.h"
#include "dynarray.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SparseArray {
   DynArray slots;      /* count = number of ids; one element pointer per id, NULL absent */
   size_t elementSize;
   uint32 presentCount; /* ids with an element */
} SparseArray;

Bool SparseArray_Init(SparseArray *a, uint32 count, size_t elementSize);
void SparseArray_Destroy(SparseArray *a);
uint32 SparseArray_Count(const SparseArray *a);
/* Fewer ids free the elements of the ids cut off. */
Bool SparseArray_SetCount(SparseArray *a, uint32 count);
Bool SparseArray_Trim(SparseArray *a);
/*
 * Marking present allocates the id's (zeroed) element unless it has one; FALSE when that
 * allocation fails or the id is not below the count, and the id stays absent. Marking
 * absent frees the element (always TRUE).
 */
Bool SparseArray_SetPresent(SparseArray *a, uint32 id, Bool present);
void *SparseArray_Get(const SparseArray *a, uint32 id);
/* The number of ids that have an element, and the heap bytes those elements take. */
uint32 SparseArray_PresentCount(const SparseArray *a);
size_t SparseArray_ElementBytes(const SparseArray *a);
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
