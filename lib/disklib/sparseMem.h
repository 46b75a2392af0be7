/*
 * Private to the sparse extent files: 4096-byte aligned buffers for everything that
 * reaches an I/O manager. Exhaustion ends the process, as for every allocation here.
 */
#ifndef SPARSE_MEM_H
#define SPARSE_MEM_H

#include <stdlib.h>
#include <string.h>

#include "vm_assert.h"

#define SPARSE_ALIGN 4096u

static inline void *SparseAlignedAlloc0(size_t size, Bool zero, const char *file, int line)
{
   void *p = NULL;
   if (posix_memalign(&p, SPARSE_ALIGN, size ? size : SPARSE_ALIGN) != 0 || p == NULL) {
      Panic("MEM_ALLOC %s:%d\n", file, line);
   }
   if (zero) {
      memset(p, 0, size);
   }
   return p;
}

#define SparseAlignedMalloc(size) SparseAlignedAlloc0((size), FALSE, __FILE__, __LINE__)
#define SparseAlignedCalloc(size) SparseAlignedAlloc0((size), TRUE, __FILE__, __LINE__)
#define SparseAlignedFree(p) free(p)

#endif
