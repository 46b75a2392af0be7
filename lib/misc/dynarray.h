/*
 * Typed dynamic array over a GrowBuf: count = bytes in use / element width.
 *
 * The array owns its block (DynArray_Destroy frees it). New elements are not cleared.
 * Functions that can grow answer FALSE on exhausted memory and leave the array as it
 * was. Nothing here locks.
 */
#ifndef DYNARRAY_H
#define DYNARRAY_H

#include "growBuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DynArray {
   GrowBuf buf;
   size_t width;  /* bytes per element */
} DynArray;

typedef int (*DynArrayCmp)(const void *a, const void *b);

Bool DynArray_Init(DynArray *a, size_t count, size_t width);
void DynArray_Destroy(DynArray *a);
Bool DynArray_SetCount(DynArray *a, size_t count);
size_t DynArray_Count(const DynArray *a);
size_t DynArray_AllocCount(const DynArray *a);
void *DynArray_AddressOf(const DynArray *a, size_t index);  /* NULL past the end */
Bool DynArray_Trim(DynArray *a);
void DynArray_Sort(DynArray *a, DynArrayCmp compare);
Bool DynArray_Copy(const DynArray *src, DynArray *dst);

#ifdef __cplusplus
}
#endif

#endif /* DYNARRAY_H */
