/*
 * Memory pools of the VM database.
 *
 * Everything the VM database allocates comes from a MemPool: four allocation operations,
 * the base address that stored 32-bit offsets are counted from, and a lock. Records in a
 * pool refer to each other by offsets from the base, never by pointers, so the same
 * structures work in the process heap pool and inside a caller's region (for example
 * shared memory mapped at different addresses in different processes).
 *
 * - The heap pool (MemPoolStdHeap) lives in one large private mapping per process that
 *   is reserved once and committed by the kernel as pages are touched; its base is the
 *   start of that mapping, so offsets stay 32-bit on a 64-bit host.
 * - The shared-heap pool (MemPoolSharedHeap) formats a first-fit heap (SharedHeap) in the
 *   caller's region and takes the caller's SyncMutex around every operation.
 *
 * Both pools end the process through Panic when memory runs out, so callers never see
 * NULL for a non-zero request. Memory handed out by a pool is returned to the same pool
 * (any copy of the record). The pool record itself owns nothing and is copied freely.
 */
#ifndef VMDB_MEMPOOL_H
#define VMDB_MEMPOOL_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SyncMutex;
typedef struct MemPool MemPool;

struct MemPool {
   /* Returns size bytes; NULL only from pools that may fail (never these two). */
   void *(*allocFn)(MemPool *pool, size_t size);
   /* Returns count * size zero bytes. */
   void *(*callocFn)(MemPool *pool, size_t count, size_t size);
   /* Resizes (or allocates, for NULL); size 0 frees and may return NULL. */
   void *(*reallocFn)(MemPool *pool, void *ptr, size_t size);
   /* Returns memory to the pool; NULL is ignored. */
   void (*freeFn)(MemPool *pool, void *ptr);
   /* Address that stored offsets are taken from. */
   char *base;
   /* Mutex held around every shared-heap operation; NULL for the heap pool. */
   struct SyncMutex *lock;
};

/* Offset <-> pointer conversion: offset 0 is NULL both ways. */
static inline void *
MemPool_Ptr(const MemPool *pool, uint32 offset)
{
   return offset != 0 ? (void *)(pool->base + offset) : NULL;
}

static inline uint32
MemPool_Off(const MemPool *pool, const void *ptr)
{
   return ptr != NULL ? (uint32)((const char *)ptr - pool->base) : 0;
}

static inline void *MemPool_Alloc(MemPool *p, size_t n) { return p->allocFn(p, n); }
static inline void *MemPool_Calloc(MemPool *p, size_t c, size_t n) { return p->callocFn(p, c, n); }
static inline void *MemPool_Realloc(MemPool *p, void *q, size_t n) { return p->reallocFn(p, q, n); }
static inline void MemPool_Free(MemPool *p, void *q) { p->freeFn(p, q); }
/*
 * Zeroed room for records that hold pointers or 64-bit counters: a shared heap hands out
 * blocks only 4-byte aligned, so these take 8 bytes more and keep, in the word in front
 * of the record, its distance from the block. Freed with MemPool_FreeAligned only.
 */
void *MemPool_CallocAligned(MemPool *pool, size_t size);
void MemPool_FreeAligned(MemPool *pool, void *p);

/* The process heap pool. */
Bool MemPoolStdHeap_Init(MemPool *pool);
void *MemPoolStdHeap_Malloc(MemPool *pool, size_t size);
void *MemPoolStdHeap_Calloc(MemPool *pool, size_t count, size_t size);
void *MemPoolStdHeap_Realloc(MemPool *pool, void *ptr, size_t size);
void MemPoolStdHeap_Free(MemPool *pool, void *ptr);
/* Whether ptr lies in the heap pool's region (for assertions and tests). */
Bool MemPoolStdHeap_Contains(const void *ptr);

/*
 * The shared-heap pool over region[0 .. size). size 0 attaches to a heap already laid
 * out there. lock may be NULL when the caller serialises every use of the pool itself.
 */
Bool MemPoolSharedHeap_Init(MemPool *pool, void *region, uint32 size,
                            struct SyncMutex *lock);
void *MemPoolSharedHeap_Malloc(MemPool *pool, size_t size);
void *MemPoolSharedHeap_Calloc(MemPool *pool, size_t count, size_t size);
void *MemPoolSharedHeap_Realloc(MemPool *pool, void *ptr, size_t size);
void MemPoolSharedHeap_Free(MemPool *pool, void *ptr);

/*
 * The first-fit heap laid out in a region. Header (16 bytes): total size, offset of the
 * first free block (-1 none), 8 reserved bytes. Blocks (16-byte header: size, size of
 * the preceding block, next free, previous free; both list words 0 when allocated)
 * follow from offset 16 without gaps. No locking; the pool operations add it.
 */
int SharedHeap_Format(void *region, uint32 size);
void *SharedHeap_Alloc(void *region, uint32 size);
void SharedHeap_Free(void *region, void *ptr);
void *SharedHeap_Realloc(void *region, void *ptr, uint32 size);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_MEMPOOL_H */
