/*
 * Memory pools: the first-fit SharedHeap, the shared-heap pool over a caller's region and
 * the heap pool over one private reserved mapping per process.
 *
 * The heap pool cannot count offsets from address 0 on a 64-bit host (heap addresses do
 * not fit 32 bits), so it allocates inside one mapping of up to 4 GiB that is reserved
 * once with MAP_NORESERVE; the kernel commits pages only when they are touched. Small
 * blocks come from exact size classes, larger ones from the same first-fit heap as the
 * shared pool. Every block is 8-byte aligned so that records holding 64-bit fields and
 * pointers are naturally aligned. Under AddressSanitizer the heap pool poisons block
 * headers, padding and freed blocks so that overruns and use after free inside the pool
 * are still reported.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <mutex>

#include "mempool.h"
#include "vm_assert.h"
#include "vmdbSync.h"

#if defined(__SANITIZE_ADDRESS__)
#define MEMPOOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMPOOL_ASAN 1
#endif
#endif

#ifdef MEMPOOL_ASAN
#include <sanitizer/asan_interface.h>
#define MEMPOOL_NO_ASAN __attribute__((no_sanitize_address))
#else
#define MEMPOOL_NO_ASAN
#endif

namespace {

const uint32 kNone = 0xFFFFFFFFu;
const uint32 kHdr = 16;

struct HeapHeader {
   uint32 total;
   uint32 firstFree;
   uint32 reserved[2];
};

struct BlockHeader {
   uint32 size;
   uint32 prevSize;
   uint32 next;
   uint32 prev;
};

static_assert(sizeof(HeapHeader) == 16, "heap header layout");
static_assert(sizeof(BlockHeader) == 16, "block header layout");

/*
 * One heap in one region. granule is 4 for the exported layout, 8 for the heap pool;
 * poison is set only for the process-private heap pool (another process's shadow memory
 * cannot know about allocations in a shared region).
 */
class Heap {
public:
   Heap(void *region, uint32 granule, bool poison)
      : base_((char *)region), granule_(granule), poison_(poison) {}

   MEMPOOL_NO_ASAN int Format(uint32 size);
   MEMPOOL_NO_ASAN void *Alloc(uint64 n);
   MEMPOOL_NO_ASAN void Free(void *p);
   MEMPOOL_NO_ASAN void *Realloc(void *p, uint64 n);
   MEMPOOL_NO_ASAN uint32 Usable(const void *p) const { return Blk(Off(p) - kHdr)->size - kHdr; }

private:
   MEMPOOL_NO_ASAN HeapHeader *Hdr() const { return (HeapHeader *)base_; }
   MEMPOOL_NO_ASAN BlockHeader *Blk(uint32 off) const { return (BlockHeader *)(base_ + off); }
   MEMPOOL_NO_ASAN uint32 Off(const void *p) const { return (uint32)((const char *)p - base_); }
   MEMPOOL_NO_ASAN static bool IsFree(const BlockHeader *b) { return b->next != 0 || b->prev != 0; }
   MEMPOOL_NO_ASAN void Unlink(uint32 off);
   void Poison(const void *p, size_t n) const;
   void Unpoison(const void *p, size_t n) const;

   char *base_;
   uint32 granule_;
   bool poison_;
};

void
Heap::Poison(const void *p, size_t n) const
{
#ifdef MEMPOOL_ASAN
   if (poison_) {
      /* Huge freed blocks: poisoning their whole shadow costs more than it finds. */
      ASAN_POISON_MEMORY_REGION(p, n > (1u << 20) ? (1u << 20) : n);
   }
#endif
}

void
Heap::Unpoison(const void *p, size_t n) const
{
#ifdef MEMPOOL_ASAN
   if (poison_) {
      if (n > (1u << 20) && __asan_region_is_poisoned((void *)p, n) == NULL) {
         return;   // untouched memory: nothing to clear, and reading its shadow is cheap
      }
      ASAN_UNPOISON_MEMORY_REGION(p, n);
   }
#endif
}

int
Heap::Format(uint32 size)
{
   if (size <= 32) {
      return -1;
   }
   if (granule_ > 4) {
      size -= size % granule_;   // keeps every block of the heap pool 8-byte aligned
   }
   HeapHeader *h = Hdr();
   h->total = size;
   h->firstFree = kHdr;
   BlockHeader *b = Blk(kHdr);
   b->size = size - kHdr;
   b->prevSize = 0;
   b->next = kNone;
   b->prev = kNone;
   return 0;
}

void
Heap::Unlink(uint32 off)
{
   BlockHeader *b = Blk(off);
   if (b->prev == kNone) {
      Hdr()->firstFree = b->next;
   } else {
      Blk(b->prev)->next = b->next;
   }
   if (b->next != kNone) {
      Blk(b->next)->prev = b->prev;
   }
}

void *
Heap::Alloc(uint64 n)
{
   uint64 need64 = (n + granule_ - 1) / granule_ * granule_;
   HeapHeader *h = Hdr();
   if (need64 > h->total) {
      return NULL;
   }
   uint32 need = (uint32)need64;
   uint32 first = kNone;
   uint32 chosen = kNone;

   /*
    * First fit, but look at one more fitting block and take the lower address: this keeps
    * the heap compact without walking the whole list.
    */
   for (uint32 off = h->firstFree; off != kNone; off = Blk(off)->next) {
      if (Blk(off)->size - kHdr >= need) {
         if (first == kNone) {
            first = off;
         } else {
            chosen = off < first ? off : first;
            break;
         }
      }
   }
   if (chosen == kNone) {
      chosen = first;
   }
   if (chosen == kNone) {
      return NULL;
   }

   BlockHeader *c = Blk(chosen);
   if (need + kHdr < c->size - kHdr) {
      uint32 restOff = chosen + need + kHdr;
      BlockHeader *r = Blk(restOff);
      Unpoison(r, kHdr);
      r->size = c->size - (need + kHdr);
      r->prevSize = need + kHdr;
      r->next = c->next;
      r->prev = chosen;
      if (c->next != kNone) {
         Blk(c->next)->prev = restOff;
      }
      c->next = restOff;
      uint32 after = restOff + r->size;
      if (after < h->total) {
         Blk(after)->prevSize = r->size;
      }
      c->size = need + kHdr;
      Poison(r, kHdr);
   }
   Unlink(chosen);
   c->next = 0;
   c->prev = 0;

   char *p = (char *)c + kHdr;
   Unpoison(p, n);
   if (c->size - kHdr > n) {
      Poison(p + n, c->size - kHdr - n);
   }
   return p;
}

void
Heap::Free(void *p)
{
   if (p == NULL) {
      return;
   }
   HeapHeader *h = Hdr();
   uint32 off = Off(p) - kHdr;
   BlockHeader *b = Blk(off);
   /* A block already on the free list would corrupt the list for good. */
   VERIFY(!IsFree(b));
   Poison(p, b->size - kHdr);

   b->prev = kNone;
   b->next = h->firstFree;
   if (h->firstFree != kNone) {
      Blk(h->firstFree)->prev = off;
   }
   h->firstFree = off;

   uint32 nextOff = off + b->size;
   if (nextOff < h->total && IsFree(Blk(nextOff))) {
      Unlink(nextOff);
      b->size += Blk(nextOff)->size;
      uint32 after = off + b->size;
      if (after < h->total) {
         Blk(after)->prevSize = b->size;
      }
   }
   if (b->prevSize != 0) {
      uint32 prevOff = off - b->prevSize;
      BlockHeader *pb = Blk(prevOff);
      if (IsFree(pb)) {
         Unlink(off);
         pb->size += b->size;
         uint32 after = prevOff + pb->size;
         if (after < h->total) {
            Blk(after)->prevSize = pb->size;
         }
      }
   }
}

void *
Heap::Realloc(void *p, uint64 n)
{
   if (p == NULL) {
      return Alloc(n);
   }
   if (n == 0) {
      Free(p);
      return NULL;
   }
   uint32 usable = Usable(p);
   if (n == usable) {
      Unpoison(p, usable);
      return p;
   }
   void *q = Alloc(n);
   if (q == NULL) {
      return NULL;
   }
   Unpoison(p, usable);
   memcpy(q, p, n < usable ? n : usable);
   Free(p);
   return q;
}

NORETURN void
OutOfMemory(size_t size)
{
   Panic("Out of memory trying to allocate %zu bytes.", size);
}

/* ---- The heap pool's region ---------------------------------------------------------- */

/*
 * One private mapping per process. Its first quarter holds small blocks (up to
 * kSmallMax bytes) in exact size classes of 8 bytes: each block has an 8-byte header
 * (class, in-use mark) and freed blocks go on their class's list, so that the many
 * small, short-lived records of commits never make the first-fit walk long. The rest
 * is a first-fit heap with the shared heap's layout for everything larger.
 */
const uint32 kSmallMax = 1024;
const uint32 kClasses = kSmallMax / 8 + 1;
const uint32 kInUse = 0x55AA0001u;
const uint32 kFreeMark = 0x55AA0000u;

struct SmallHeader {
   uint32 cls;    /* usable size / 8 */
   uint32 mark;
};

struct StdRegion {
   char *base = NULL;
   uint64 size = 0;
   uint64 smallEnd = 0;     /* offset where the large heap begins */
   uint64 bump = 16;        /* next unused offset of the small area */
   uint32 freeList[kClasses] = {};
   std::mutex mutex;

   StdRegion()
   {
      /* The large heap's size field is 32-bit: the largest region offsets can reach. */
      uint64 want = 0xFFFFF000ull;
      while (want >= (16ull << 20)) {
         void *p = mmap(NULL, want, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
         if (p != MAP_FAILED) {
            base = (char *)p;
            size = want;
            break;
         }
         want /= 2;
      }
      if (base == NULL) {
         OutOfMemory(16u << 20);
      }
      smallEnd = size / 4 / 8 * 8;
      Large().Format((uint32)(size - smallEnd));
   }

   Heap Large() { return Heap(base + smallEnd, 8, true); }
   bool IsSmall(const void *p) const { return (const char *)p < base + smallEnd; }

   MEMPOOL_NO_ASAN void *Alloc(uint64 n)
   {
      if (n <= kSmallMax) {
         uint32 cls = n == 0 ? 1 : (uint32)((n + 7) / 8);
         char *blk = NULL;
         if (freeList[cls] != 0) {
            blk = base + freeList[cls];
            freeList[cls] = *(uint32 *)(blk + sizeof(SmallHeader));
         } else if (bump + sizeof(SmallHeader) + cls * 8 <= smallEnd) {
            blk = base + bump;
            bump += sizeof(SmallHeader) + cls * 8;
         }
         if (blk != NULL) {
            SmallHeader *h = (SmallHeader *)blk;
            h->cls = cls;
            h->mark = kInUse;
            char *p = blk + sizeof *h;
            Unpoison(p, n);
            if (cls * 8 > n) {
               Poison(p + n, cls * 8 - n);
            }
            return p;
         }
         /* The small area is used up: larger blocks serve small requests too. */
      }
      char *p = (char *)Large().Alloc(n);
      return p;
   }

   MEMPOOL_NO_ASAN void Free(void *p)
   {
      if (!IsSmall(p)) {
         Large().Free(p);
         return;
      }
      SmallHeader *h = (SmallHeader *)((char *)p - sizeof(SmallHeader));
      /* A block freed twice would be handed out twice. */
      VERIFY(h->mark == kInUse && h->cls > 0 && h->cls < kClasses);
      h->mark = kFreeMark;
      Poison(p, h->cls * 8);
      *(uint32 *)p = freeList[h->cls];
      freeList[h->cls] = (uint32)((char *)h - base);
   }

   MEMPOOL_NO_ASAN uint64 Usable(const void *p)
   {
      if (!IsSmall(p)) {
         return Large().Usable(p);
      }
      return ((const SmallHeader *)((const char *)p - sizeof(SmallHeader)))->cls * 8;
   }

   MEMPOOL_NO_ASAN void *Realloc(void *p, uint64 n)
   {
      if (p == NULL) {
         return Alloc(n);
      }
      if (n == 0) {
         Free(p);
         return NULL;
      }
      uint64 usable = Usable(p);
      if (IsSmall(p) ? (n <= usable && n + 8 > usable) : n == usable) {
         Unpoison(p, n);
         return p;
      }
      void *q = Alloc(n);
      if (q == NULL) {
         return NULL;
      }
      Unpoison(p, usable);
      memcpy(q, p, n < usable ? n : usable);
      Free(p);
      return q;
   }

   void Poison(const void *p, size_t n) const
   {
#ifdef MEMPOOL_ASAN
      ASAN_POISON_MEMORY_REGION(p, n);
#endif
   }
   void Unpoison(const void *p, size_t n) const
   {
#ifdef MEMPOOL_ASAN
      ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
   }
};

StdRegion &
Region()
{
   static StdRegion *region = new StdRegion();   // lives as long as the process
   return *region;
}

/* ---- Shared-heap locking ------------------------------------------------------------- */

class PoolLock {
public:
   explicit PoolLock(MemPool *pool) : lock_(pool->lock)
   {
      if (lock_ != NULL) {
         VmdbSyncMutexLock(lock_);
      }
   }
   ~PoolLock()
   {
      if (lock_ != NULL) {
         VmdbSyncMutexUnlock(lock_);
      }
   }

private:
   struct SyncMutex *lock_;
};

} // namespace

/* ---- SharedHeap ---------------------------------------------------------------------- */

extern "C" int
SharedHeap_Format(void *region, uint32 size)
{
   return Heap(region, 4, false).Format(size);
}

extern "C" void *
SharedHeap_Alloc(void *region, uint32 size)
{
   return Heap(region, 4, false).Alloc(size);
}

extern "C" void
SharedHeap_Free(void *region, void *ptr)
{
   Heap(region, 4, false).Free(ptr);
}

extern "C" void *
SharedHeap_Realloc(void *region, void *ptr, uint32 size)
{
   return Heap(region, 4, false).Realloc(ptr, size);
}

/* ---- The shared-heap pool ------------------------------------------------------------ */

extern "C" Bool
MemPoolSharedHeap_Init(MemPool *pool, void *region, uint32 size, struct SyncMutex *lock)
{
   pool->allocFn = MemPoolSharedHeap_Malloc;
   pool->callocFn = MemPoolSharedHeap_Calloc;
   pool->reallocFn = MemPoolSharedHeap_Realloc;
   pool->freeFn = MemPoolSharedHeap_Free;
   if (size != 0) {
      (void)SharedHeap_Format(region, size);
   }
   pool->base = (char *)region;
   pool->lock = lock;
   return TRUE;
}

extern "C" void *
MemPoolSharedHeap_Malloc(MemPool *pool, size_t size)
{
   void *p = NULL;
   if (size <= 0xFFFFFFFFu) {
      PoolLock guard(pool);
      p = SharedHeap_Alloc(pool->base, (uint32)size);
   }
   if (p == NULL) {
      OutOfMemory(size);
   }
   return p;
}

extern "C" void *
MemPoolSharedHeap_Calloc(MemPool *pool, size_t count, size_t size)
{
   size_t total;
   if (__builtin_mul_overflow(count, size, &total)) {
      OutOfMemory(SIZE_MAX);
   }
   void *p = MemPoolSharedHeap_Malloc(pool, total);
   memset(p, 0, total);
   return p;
}

extern "C" void *
MemPoolSharedHeap_Realloc(MemPool *pool, void *ptr, size_t size)
{
   void *p = NULL;
   if (size <= 0xFFFFFFFFu) {
      PoolLock guard(pool);
      p = SharedHeap_Realloc(pool->base, ptr, (uint32)size);
   }
   if (p == NULL && size != 0) {
      OutOfMemory(size);
   }
   return p;
}

extern "C" void
MemPoolSharedHeap_Free(MemPool *pool, void *ptr)
{
   PoolLock guard(pool);
   SharedHeap_Free(pool->base, ptr);
}

extern "C" void *
MemPool_CallocAligned(MemPool *pool, size_t size)
{
   char *raw = (char *)MemPool_Calloc(pool, 1, size + 8);
   if (raw == NULL) {
      return NULL;
   }
   char *p = (char *)(((uintptr_t)raw + 8) & ~(uintptr_t)7);
   ((uint32 *)p)[-1] = (uint32)(p - raw);
   return p;
}

extern "C" void
MemPool_FreeAligned(MemPool *pool, void *p)
{
   if (p != NULL) {
      MemPool_Free(pool, (char *)p - ((uint32 *)p)[-1]);
   }
}

/* ---- The heap pool ------------------------------------------------------------------- */

extern "C" Bool
MemPoolStdHeap_Init(MemPool *pool)
{
   pool->allocFn = MemPoolStdHeap_Malloc;
   pool->callocFn = MemPoolStdHeap_Calloc;
   pool->reallocFn = MemPoolStdHeap_Realloc;
   pool->freeFn = MemPoolStdHeap_Free;
   pool->base = Region().base;
   pool->lock = NULL;
   return TRUE;
}

extern "C" void *
MemPoolStdHeap_Malloc(MemPool *pool, size_t size)
{
   StdRegion &r = Region();
   void *p;
   {
      std::lock_guard<std::mutex> guard(r.mutex);
      p = r.Alloc(size);
   }
   if (p == NULL) {
      OutOfMemory(size);
   }
   return p;
}

extern "C" void *
MemPoolStdHeap_Calloc(MemPool *pool, size_t count, size_t size)
{
   size_t total;
   if (__builtin_mul_overflow(count, size, &total)) {
      OutOfMemory(SIZE_MAX);
   }
   void *p = MemPoolStdHeap_Malloc(pool, total);
   memset(p, 0, total);
   return p;
}

extern "C" void *
MemPoolStdHeap_Realloc(MemPool *pool, void *ptr, size_t size)
{
   StdRegion &r = Region();
   void *p;
   {
      std::lock_guard<std::mutex> guard(r.mutex);
      p = r.Realloc(ptr, size);
   }
   if (p == NULL && size != 0) {
      OutOfMemory(size);
   }
   return p;
}

extern "C" void
MemPoolStdHeap_Free(MemPool *pool, void *ptr)
{
   if (ptr == NULL) {
      return;
   }
   StdRegion &r = Region();
   std::lock_guard<std::mutex> guard(r.mutex);
   r.Free(ptr);
}

extern "C" Bool
MemPoolStdHeap_Contains(const void *ptr)
{
   StdRegion &r = Region();
   return (const char *)ptr >= r.base && (const char *)ptr < r.base + r.size;
}
