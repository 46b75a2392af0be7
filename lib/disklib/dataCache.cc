/*
 * The data cache of a disk handle: pages of the disk kept in memory, filled on demand
 * and by an adaptive read-ahead, kept consistent with every write that passes.
 *
 * Nothing here blocks: each read of the disk goes to the chain's request operation with a
 * completion. Completions may arrive inside the call that queues them (the I/O managers
 * finish inline), so the caller-visible completions are never run from deep inside the
 * cache's own bookkeeping: finished requests go on a list that the outermost entry into
 * the cache drains once its state is consistent. A caller's completion may therefore
 * queue its next request straight away.
 */
#define ZV_SOURCE_FILE "lib/disklib/dataCache"

#include "dataCache.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <bit>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "safeAlloc.h"
#include "util.h"
#include "vm_assert.h"

namespace {

enum : uint32 {
   PAGE_CACHED = 0x01,   /* on the cache list; clear: on the read-ahead list */
   PAGE_HASHED = 0x02,
   PAGE_BUSY = 0x04,     /* a read of the page is in flight */
   PAGE_VALID = 0x08,
   PAGE_READAHEAD = 0x10,
   PAGE_FREE = 0x20,     /* on the free pool, or a short last page that is never pooled */
   PAGE_QUEUED = 0x40,   /* queued for read-ahead, not issued yet */
   PAGE_RUNHEAD = 0x80,  /* first page of a read in flight */
};

const uint32 POOL_LIMIT = 64;
/*
 * Keeping re-read random misses is judged by windows of this many kept pages; a window
 * in which fewer than half of them served a read pauses keeping (and the miss memory
 * with it) for the next KEEP_PAUSE random misses.
 */
const uint32 KEEP_WINDOW = 16;
const uint32 KEEP_PAUSE = 16384;
/* Reads from this size on (64 KiB, a read-ahead run) may bypass the pages. */
const SectorType DIRECT_READ_SECTORS = 128;
const uint32 SECTOR_SHIFT = 9;

/* ---- intrusive doubly linked lists ---- */

struct Hook {
   void *prev = nullptr;
   void *next = nullptr;
};

template <class T, Hook T::*H>
struct List {
   T *head = nullptr;
   T *tail = nullptr;
   uint64 count = 0;

   static Hook &Of(T *x) { return x->*H; }
   static T *Next(T *x) { return static_cast<T *>(Of(x).next); }
   static T *Prev(T *x) { return static_cast<T *>(Of(x).prev); }

   void InsertAfter(T *pos, T *x)
   {
      Hook &h = Of(x);
      h.prev = pos;
      h.next = pos != nullptr ? Of(pos).next : head;
      if (h.next != nullptr) {
         Of(static_cast<T *>(h.next)).prev = x;
      } else {
         tail = x;
      }
      if (pos != nullptr) {
         Of(pos).next = x;
      } else {
         head = x;
      }
      count++;
   }
   void PushBack(T *x) { InsertAfter(tail, x); }
   void Remove(T *x)
   {
      Hook &h = Of(x);
      if (h.prev != nullptr) {
         Of(static_cast<T *>(h.prev)).next = h.next;
      } else {
         head = static_cast<T *>(h.next);
      }
      if (h.next != nullptr) {
         Of(static_cast<T *>(h.next)).prev = h.prev;
      } else {
         tail = static_cast<T *>(h.prev);
      }
      h.prev = h.next = nullptr;
      count--;
   }
   bool Empty() const { return head == nullptr; }
};

/* A vector that keeps its first N elements inline: most runs and requests are short. */
template <class T, size_t N>
class SmallVec {
public:
   SmallVec() = default;
   SmallVec(const SmallVec &) = delete;
   SmallVec &operator=(const SmallVec &) = delete;
   ~SmallVec() { free(heap_); }
   void push_back(T v)
   {
      if (size_ == cap_) {
         size_t cap = cap_ * 2;
         T *p = static_cast<T *>(Util_SafeMalloc(cap * sizeof(T)));
         memcpy(p, data(), size_ * sizeof(T));
         free(heap_);
         heap_ = p;
         cap_ = cap;
      }
      data()[size_++] = v;
   }
   T *data() { return heap_ != nullptr ? heap_ : inline_; }
   const T *data() const { return heap_ != nullptr ? heap_ : inline_; }
   size_t size() const { return size_; }
   bool empty() const { return size_ == 0; }
   void clear() { size_ = 0; }
   T &operator[](size_t i) { return data()[i]; }
   T &back() { return data()[size_ - 1]; }
   T *begin() { return data(); }
   T *end() { return data() + size_; }
   const T *begin() const { return data(); }
   const T *end() const { return data() + size_; }

private:
   T inline_[N];
   T *heap_ = nullptr;
   size_t size_ = 0;
   size_t cap_ = N;
};

struct Page;
struct Req;

/* One request's interest in one page. */
struct Waiter {
   Req *req;
   Page *page;
   Hook pageHook;
   Hook reqHook;
   uint64 bytes;             /* bytes of the request inside this page */
   IOVector *side;           /* a write over a page being read: its bytes of the page */
   DiskLibError result;      /* a write's result once it is known; ASYNC until then */
   Bool marked;
};

struct alignas(64) Page {
   /*
    * What a hash lookup and a list trim touch comes first, in one cache line: the page
    * a trim releases is the coldest of all.
    */
   uint64 number;
   Page *hashNext;
   uint32 flags;
   Hook listHook;            /* cache list, read-ahead list or free pool */
   List<Waiter, &Waiter::pageHook> waiters;
   IOVector iov;
   struct iovec entry;
   uint8 *buffer;
   uint64 bufferBytes;
   Hook queueHook;
   Bool kept;                /* kept by a random miss, and not read from since */
};

typedef List<Page, &Page::listHook> PageList;
typedef List<Page, &Page::queueHook> QueueList;

struct Req {
   struct DataCache *cache;
   IOVector *iov;
   DiskLinkIOToken *token;
   uint64 bytes;
   uint64 satisfied;
   DiskLibError result;
   Bool write;
   Bool done;
   List<Waiter, &Waiter::reqHook> waiters;
   Hook writeHook;           /* writes in flight */
   Hook doneHook;            /* finished, completion not yet delivered */
   DiskLinkIOToken chainToken;
};

/* One read of consecutive pages. */
struct Run {
   struct DataCache *cache;
   SmallVec<Page *, 16> pages;
   IOVector *iov;            /* NULL: the single page's own vector; else &vec */
   IOVector vec;             /* a longer run's vector over entries: no allocation per run */
   SmallVec<struct iovec, 16> entries;
   Run *nextFree;
   Bool readAhead;
   DiskLinkIOToken token;
};

struct Params {
   uint64 cacheSize;
   uint32 pageSize;
   uint32 initialReadAhead;
   uint32 readAheadSize;
   uint32 runsPerIssue;
   uint32 outstandingReads;
   uint32 nearDistance;
   uint32 refills;
};

/* ---- statistics ---- */

struct Stat {
   const char *name;
   std::atomic<uint64> value;
};

Stat stats[] = {
   {"sr", {0}},    /* read requests */
   {"sra1", {0}},  /* read requests served from the cache alone */
   {"sra", {0}},   /* pages read ahead */
   {"sw", {0}},    /* write requests */
   {"rd", {0}},    /* pages read on demand */
   {"wd", {0}},    /* writes that updated cached pages */
   {"f", {0}},     /* failed requests */
};
enum { STAT_SR, STAT_SRA1, STAT_SRA, STAT_SW, STAT_RD, STAT_WD, STAT_F };
std::once_flag statsRegistered;
std::vector<const char *> *registeredNames;

void
RegisterStats()
{
   std::call_once(statsRegistered, [] {
      registeredNames = new std::vector<const char *>;
      for (const Stat &s : stats) {
         registeredNames->push_back(s.name);
      }
   });
}

/*
 * A plain load and store, not a locked add: the counters are diagnostics, and a locked
 * add on every read costs a cache hit a noticeable share of its time. Two handles that
 * count at the same instant on two threads may lose one of the two counts.
 */
inline void
Count(int which, uint64 n = 1)
{
   std::atomic<uint64> &v = stats[which].value;
   v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

} // namespace

struct DataCache {
   char *name;
   DiskLibHandleInt *handle;
   DiskChain *chain;
   PageList cacheList;
   uint64 cacheLimit;
   PageList raList;
   uint64 raLimit, raLimitStep, raLimitCeiling;
   QueueList queued;
   PageList freePages;
   uint32 freePageLimit;
   Waiter *freeWaiters;
   uint32 freeWaiterCount;
   Run *freeRuns;             /* recycled like waiters, same limit */
   uint32 freeRunCount;
   uint32 freeWaiterLimit;
   Page **hash;
   uint64 hashSize;
   uint64 hashMagic;          /* 2^64 / hashSize rounded up; 0: divide */
   uint64 knownFirst, knownLast; /* pages all in the hash (none when first > last) */
   uint64 hashCount;
   uint32 shift;
   uint64 grainPages;
   SectorType capacity;
   uint64 diskPages;
   uint64 lastRunStart;
   /* Read-ahead state; pages are page numbers, the window is start..end inclusive. */
   Bool raEnabled;
   uint64 raStart, raEnd;
   uint64 W, W0, Wmax, maxW;
   uint64 nearTol;
   uint64 R, B;
   uint32 refills;
   SectorType prevStart, prevSectors;
   uint64 prevBytes;
   uint64 requests;
   uint32 outstandingRA;
   Params params;
   PoolCtx reqPool;
   List<Req, &Req::writeHook> writes;
   List<Req, &Req::doneHook> finished;
   int depth;
   Bool closing;
   std::vector<std::pair<SectorType, SectorType>> zeroRanges;  /* [first, end) sectors */
   /*
    * Pages that a random read missed lately (page + 1, by page modulo the size, a power
    * of two): a random miss is kept only when its page is read again while remembered.
    */
   std::vector<uint64> missed;
   Bool lastReset;            /* the last read-ahead decision saw random access */
   Bool decided;              /* pendingDecision holds this request's read-ahead count */
   uint64 pendingDecision;
   /*
    * Whether keeping pays: a uniform random stream over a disk far larger than the cache
    * meets remembered pages by chance alone, and the pages it keeps are trimmed before
    * anyone reads them, each at the price of a staged read.
    */
   Bool keepNext;             /* the current request's new pages are kept ones */
   uint32 keptInWindow, keptHits;
   uint32 keepPause;          /* random misses still to pass by unremembered */
};

namespace {

/* ---- entering and leaving: deliver finished requests only at the outermost level ---- */

void
DeliverFinished(DataCache *c)
{
   while (!c->finished.Empty()) {
      Req *r = c->finished.head;
      c->finished.Remove(r);
      DiskLinkIOToken *token = r->token;
      uint64 bytes = r->bytes;
      DiskLibError result = r->result;
      PoolCtx_Free(r);
      c->depth++;
      DiskLinkIODone(token, bytes, result);
      c->depth--;
   }
}

struct Enter {
   DataCache *c;
   explicit Enter(DataCache *cache) : c(cache) { c->depth++; }
   ~Enter()
   {
      if (--c->depth == 0) {
         DeliverFinished(c);
      }
   }
};

/* ---- geometry helpers ---- */

inline SectorType
PageFirstSector(const DataCache *c, uint64 p)
{
   return p << c->shift;
}

inline uint64
ByteEnd(const IOVector *v)
{
   return (v->startSector << SECTOR_SHIFT) + v->numBytes;
}

/* Byte range [*from, *to) where the two vectors meet; FALSE when they do not. */
bool
Overlap(const IOVector *a, const IOVector *b, uint64 *from, uint64 *to)
{
   uint64 f = MAX(a->startSector << SECTOR_SHIFT, b->startSector << SECTOR_SHIFT);
   uint64 t = MIN(ByteEnd(a), ByteEnd(b));
   if (from != nullptr) {
      *from = f;
      *to = t;
   }
   return f < t;
}

bool
Overlap3(const IOVector *a, const IOVector *b, const IOVector *c)
{
   uint64 f, t;
   if (!Overlap(a, b, &f, &t)) {
      return false;
   }
   return MAX(f, c->startSector << SECTOR_SHIFT) < MIN(t, ByteEnd(c));
}

void *
AlignedZeroed(size_t bytes)
{
   void *p = NULL;
   if (posix_memalign(&p, 4096, MAX(bytes, (size_t)1)) != 0 || p == NULL) {
      Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   memset(p, 0, bytes);
   return p;
}

/* Zeros the bytes of a cache-owned single-entry vector inside [from, to). */
void
ZeroRange(IOVector *dst, uint64 from, uint64 to)
{
   uint64 d0 = dst->startSector << SECTOR_SHIFT, d1 = ByteEnd(dst);
   from = MAX(from, d0);
   to = MIN(to, d1);
   if (from < to) {
      memset((uint8 *)dst->entries[0].iov_base + (from - d0), 0, (size_t)(to - from));
   }
}

/*
 * Copies the bytes a write holds for the destination's range (no-data writes are zeros).
 * Zero extents drop what is written to them, so their part of the page stays zeros.
 */
void
CopyWritten(const DataCache *c, const IOVector *src, IOVector *dst)
{
   if (IOV_IsNoData(src)) {
      ZeroRange(dst, src->startSector << SECTOR_SHIFT, ByteEnd(src));
   } else {
      IOV_CopyIovToIov(src, dst, SECTOR_SHIFT);
   }
   for (const auto &z : c->zeroRanges) {
      ZeroRange(dst, z.first << SECTOR_SHIFT, z.second << SECTOR_SHIFT);
   }
}

/*
 * A page's bytes into a request: most requests are one buffer, which a single memcpy
 * serves; any other shape goes through the general vector copy.
 */
size_t
CopyPageOut(const IOVector *page, IOVector *dst)
{
   if (dst->numEntries == 1 && dst->entries[0].iov_len >= dst->numBytes) {
      uint64 f, t;
      if (!Overlap(page, dst, &f, &t)) {
         return 0;
      }
      memcpy((uint8 *)dst->entries[0].iov_base + (f - (dst->startSector << SECTOR_SHIFT)),
             (const uint8 *)page->entries[0].iov_base + (f - (page->startSector << SECTOR_SHIFT)),
             (size_t)(t - f));
      return (size_t)(t - f);
   }
   return IOV_CopyIovToIov(page, dst, SECTOR_SHIFT);
}

/* ---- hash ---- */

/*
 * The bucket of a page: a multiplication instead of a 64-bit division for page numbers
 * and tables below 2^32 (the product's high half is the remainder; the magic number is
 * set at init).
 */
inline uint64
Bucket(const DataCache *c, uint64 p)
{
   if (c->hashMagic != 0 && p <= UINT32_MAX) {
      uint64 low = c->hashMagic * p;
      return (uint64)(((unsigned __int128)low * c->hashSize) >> 64);
   }
   return p % c->hashSize;
}

inline Page *
LookupIn(const DataCache *c, uint64 p, uint64 bucket)
{
   for (Page *pg = c->hash[bucket]; pg != nullptr; pg = pg->hashNext) {
      if (pg->number == p) {
         return pg;
      }
   }
   return nullptr;
}

Page *
Lookup(const DataCache *c, uint64 p)
{
   return LookupIn(c, p, Bucket(c, p));
}

/*
 * Walks the buckets of consecutive page numbers: one division for a whole request
 * instead of one per page.
 */
struct BucketWalk {
   const DataCache *c;
   uint64 bucket;
   BucketWalk(const DataCache *cache, uint64 p) : c(cache), bucket(Bucket(cache, p)) {}
   Page *LookupAndAdvance(uint64 p)
   {
      Page *pg = LookupIn(c, p, bucket);
      if (++bucket == c->hashSize) {
         bucket = 0;
      }
      return pg;
   }
};

void
HashInsert(DataCache *c, Page *pg)
{
   Page **b = &c->hash[Bucket(c, pg->number)];
   pg->hashNext = *b;
   *b = pg;
   pg->flags |= PAGE_HASHED;
   c->hashCount++;
}

void
HashRemove(DataCache *c, Page *pg)
{
   for (Page **b = &c->hash[Bucket(c, pg->number)]; *b != nullptr; b = &(*b)->hashNext) {
      if (*b == pg) {
         *b = pg->hashNext;
         pg->hashNext = nullptr;
         pg->flags &= ~PAGE_HASHED;
         c->hashCount--;
         if (pg->number >= c->knownFirst && pg->number <= c->knownLast) {
            if (pg->number == c->knownFirst) {
               c->knownFirst = 1;
               c->knownLast = 0;
            } else {
               c->knownLast = pg->number - 1;
            }
         }
         return;
      }
   }
}

/* ---- waiters ---- */

Waiter *
NewWaiter(DataCache *c, Req *r, Page *pg)
{
   Waiter *w = c->freeWaiters;
   if (w != nullptr) {
      c->freeWaiters = static_cast<Waiter *>(w->pageHook.next);
      c->freeWaiterCount--;
   } else {
      w = static_cast<Waiter *>(Util_SafeMalloc(sizeof *w));
   }
   *w = Waiter{};
   w->req = r;
   w->page = pg;
   w->result = DISKLIBERR_ASYNC;
   uint64 f, t;
   w->bytes = Overlap(r->iov, &pg->iov, &f, &t) ? t - f : 0;
   pg->waiters.PushBack(w);
   r->waiters.PushBack(w);
   return w;
}

void
FreeWaiter(DataCache *c, Waiter *w)
{
   w->page->waiters.Remove(w);
   if (w->req != nullptr) {
      w->req->waiters.Remove(w);
   }
   if (w->side != nullptr) {
      free(w->side->entries[0].iov_base);
      IOV_Free(w->side);
   }
   if (c->freeWaiterCount < c->freeWaiterLimit) {
      w->pageHook.next = c->freeWaiters;
      c->freeWaiters = w;
      c->freeWaiterCount++;
   } else {
      free(w);
   }
}

/* A write's waiter; one whose write has completed has no request any more. */
inline bool
IsWrite(const Waiter *w)
{
   return w->req == nullptr || w->req->write;
}

/* A write's bytes for a page whose read is still in flight. */
void
AttachSide(DataCache *c, Req *write, Page *pg)
{
   Waiter *w = NewWaiter(c, write, pg);
   uint64 f, t;
   Overlap(write->iov, &pg->iov, &f, &t);
   IOVector *side = IOV_Allocate(1);
   side->read = FALSE;
   side->startSector = f >> SECTOR_SHIFT;
   side->numBytes = t - f;
   side->numSectors = (t - f + 511) >> SECTOR_SHIFT;
   side->numEntries = 1;
   side->entries[0].iov_base = AlignedZeroed((size_t)(t - f));
   side->entries[0].iov_len = (size_t)(t - f);
   CopyWritten(c, write->iov, side);
   w->side = side;
}

void
Finish(DataCache *c, Req *r, DiskLibError result)
{
   if (r->done) {
      return;
   }
   r->done = TRUE;
   r->result = result;
   if (DiskLib_IsFailure(result)) {
      Count(STAT_F);
   }
   c->finished.PushBack(r);
}

/* A read fails as a whole: its interest in every other page goes too. */
void
FailRead(DataCache *c, Req *r, DiskLibError err)
{
   while (!r->waiters.Empty()) {
      FreeWaiter(c, r->waiters.head);
   }
   Finish(c, r, err);
}

/* A write of the page that has not completed and meets this read inside the page. */
bool
PendingWriteOverlaps(const Page *pg, const Req *read)
{
   for (Waiter *w = pg->waiters.head; w != nullptr; w = List<Waiter, &Waiter::pageHook>::Next(w)) {
      if (IsWrite(w) && w->result == DISKLIBERR_ASYNC &&
          Overlap3(w->req->iov, read->iov, &pg->iov)) {
         return true;
      }
   }
   return false;
}

/* Serves the page's waiting reads that no pending write holds back. */
void
SettleReads(DataCache *c, Page *pg)
{
   ASSERT((pg->flags & (PAGE_VALID | PAGE_BUSY)) == PAGE_VALID);
   Waiter *next;
   for (Waiter *w = pg->waiters.head; w != nullptr; w = next) {
      next = List<Waiter, &Waiter::pageHook>::Next(w);
      Req *r = w->req;
      if (IsWrite(w) || PendingWriteOverlaps(pg, r)) {
         continue;
      }
      size_t copied = CopyPageOut(&pg->iov, r->iov);
      VERIFY(copied == w->bytes && r->satisfied + copied <= r->bytes);
      r->satisfied += copied;
      FreeWaiter(c, w);
      if (r->waiters.Empty()) {
         VERIFY(r->satisfied == r->bytes);
         Finish(c, r, DISKLIBERR_SUCCESS);
      }
   }
}

/* ---- pages ---- */

uint64
PageBytes(const DataCache *c, uint64 p)
{
   SectorType first = PageFirstSector(c, p);
   SectorType n = MIN((SectorType)1 << c->shift, c->capacity - first);
   return n << SECTOR_SHIFT;
}

void FreePageRecord(Page *pg)
{
   free(pg->buffer);
   delete pg;
}

/* Takes the page out of the hash and its list; pools it when it can. */
void
ReleasePage(DataCache *c, Page *pg)
{
   if ((pg->flags & (PAGE_BUSY | PAGE_QUEUED)) || !pg->waiters.Empty()) {
      return;
   }
   if (pg->flags & PAGE_HASHED) {
      HashRemove(c, pg);
   }
   if (pg->flags & PAGE_CACHED) {
      c->cacheList.Remove(pg);
   } else {
      c->raList.Remove(pg);
   }
   bool shortPage = pg->bufferBytes != ((uint64)1 << (c->shift + SECTOR_SHIFT));
   if (shortPage || c->freePages.count >= c->freePageLimit) {
      FreePageRecord(pg);
      return;
   }
   pg->flags = PAGE_FREE;
   c->freePages.PushBack(pg);
}

void
Unqueue(DataCache *c, Page *pg)
{
   if (pg->flags & PAGE_QUEUED) {
      c->queued.Remove(pg);
      pg->flags &= ~PAGE_QUEUED;
   }
}

/* Drops the page: its waiting reads fail with err, waiting writes lose interest in it. */
void
EvictPage(DataCache *c, Page *pg, DiskLibError err)
{
   ASSERT(!(pg->flags & PAGE_BUSY));
   Unqueue(c, pg);
   pg->flags &= ~(PAGE_BUSY | PAGE_VALID);
   while (!pg->waiters.Empty()) {
      Waiter *w = pg->waiters.head;
      if (IsWrite(w)) {
         FreeWaiter(c, w);
      } else {
         FailRead(c, w->req, err);
      }
   }
   ReleasePage(c, pg);
}

/* Every write still in flight that covers the page patches it once its read is in. */
void
AttachWritesInFlight(DataCache *c, Page *pg)
{
   for (Req *w = c->writes.head; w != nullptr; w = List<Req, &Req::writeHook>::Next(w)) {
      if (Overlap(w->iov, &pg->iov, nullptr, nullptr)) {
         AttachSide(c, w, pg);
      }
   }
}

Page *
NewPage(DataCache *c, uint64 p, uint32 flags)
{
   uint64 bytes = PageBytes(c, p);
   Page *pg;
   if (bytes == ((uint64)1 << (c->shift + SECTOR_SHIFT)) && !c->freePages.Empty()) {
      /* The page released last is the one most likely still in the processor's cache. */
      pg = c->freePages.tail;
      c->freePages.Remove(pg);
   } else {
      pg = new Page{};
      pg->buffer = static_cast<uint8 *>(AlignedZeroed((size_t)bytes));
      pg->bufferBytes = bytes;
   }
   pg->number = p;
   pg->flags = flags;
   pg->kept = FALSE;
   if (bytes != ((uint64)1 << (c->shift + SECTOR_SHIFT))) {
      pg->flags |= PAGE_FREE;
   }
   pg->hashNext = nullptr;
   pg->entry.iov_base = pg->buffer;
   pg->entry.iov_len = (size_t)bytes;
   pg->iov.read = TRUE;
   pg->iov.startSector = PageFirstSector(c, p);
   pg->iov.numSectors = bytes >> SECTOR_SHIFT;
   pg->iov.numBytes = bytes;
   pg->iov.numEntries = 1;
   pg->iov.entries = &pg->entry;
   pg->iov.ownedEntries = NULL;
   HashInsert(c, pg);
   if (flags & PAGE_CACHED) {
      c->cacheList.PushBack(pg);
   } else {
      c->raList.PushBack(pg);
   }
   AttachWritesInFlight(c, pg);
   return pg;
}

void
MoveToCacheList(DataCache *c, Page *pg)
{
   if (pg->flags & PAGE_CACHED) {
      c->cacheList.Remove(pg);
   } else {
      c->raList.Remove(pg);
      pg->flags |= PAGE_CACHED;
   }
   c->cacheList.PushBack(pg);
}

void
TrimList(DataCache *c, PageList *list, uint64 limit)
{
   Page *next;
   for (Page *pg = list->head; pg != nullptr && list->count > limit; pg = next) {
      next = PageList::Next(pg);
      if (c->raEnabled && pg->number >= c->raStart && pg->number <= c->raEnd) {
         continue;
      }
      ReleasePage(c, pg);
   }
}

/* ---- reading ---- */

void RunDoneCB(void *data, DiskLibError result);
void IssueReadAhead(DataCache *c);

void
SubmitRun(DataCache *c, Run *run)
{
   IOVector *v;
   if (run->pages.size() == 1) {
      v = &run->pages[0]->iov;
   } else {
      run->entries.clear();
      v = &run->vec;
      *v = IOVector{};
      v->read = TRUE;
      v->startSector = run->pages[0]->iov.startSector;
      for (Page *pg : run->pages) {
         run->entries.push_back(pg->entry);
         v->numSectors += pg->iov.numSectors;
         v->numBytes += pg->iov.numBytes;
      }
      v->numEntries = (uint32)run->entries.size();
      v->entries = run->entries.data();
      run->iov = v;
   }
   c->lastRunStart = run->pages[0]->number;
   run->token = DiskLinkIOToken{};
   run->token.bytesRemaining = v->numBytes;
   run->token.status = DISKLIBERR_SUCCESS;
   run->token.callback = RunDoneCB;
   run->token.callbackData = run;
   SectorType start = v->startSector, n = v->numSectors;
   DiskLibError r = c->chain->ops->rwv(c->chain, v, &run->token, 0);
   if (r != DISKLIBERR_ASYNC) {
      Log("DISKLIB-CACHE :DoRWv: '%s' %s(%Lu:%Lu) error %d\n", c->name, "R",
          (unsigned long long)start, (unsigned long long)n, (int)r);
      RunDoneCB(run, r);
   }
}

void
PutRun(DataCache *c, Run *run)
{
   if (c->freeRunCount < c->freeWaiterLimit) {
      run->nextFree = c->freeRuns;
      c->freeRuns = run;
      c->freeRunCount++;
   } else {
      delete run;
   }
}

Run *
StartRun(DataCache *c, Page *first, bool readAhead)
{
   Run *run = c->freeRuns;
   if (run != nullptr) {
      c->freeRuns = run->nextFree;
      c->freeRunCount--;
   } else {
      run = new Run;
   }
   run->cache = c;
   run->pages.clear();
   run->iov = nullptr;
   run->nextFree = nullptr;
   run->pages.push_back(first);
   first->flags |= PAGE_RUNHEAD;
   run->readAhead = readAhead && (first->flags & PAGE_READAHEAD) != 0;
   if (run->readAhead) {
      c->outstandingRA++;
   }
   return run;
}

/* Demand reads: the pages (busy, in page order) go out in runs of consecutive pages. */
void
IssueDemand(DataCache *c, const SmallVec<Page *, 16> &pages)
{
   SmallVec<Run *, 8> runs;
   for (Page *pg : pages) {
      if (!runs.empty() && runs.back()->pages.back()->number + 1 == pg->number) {
         runs.back()->pages.push_back(pg);
      } else {
         runs.push_back(StartRun(c, pg, false));
      }
   }
   Count(STAT_RD, pages.size());
   /* All runs are formed before the first goes out: completions may come back inline. */
   for (Run *run : runs) {
      SubmitRun(c, run);
   }
}

void
IssueReadAhead(DataCache *c)
{
   if (!c->raEnabled || c->queued.Empty()) {
      return;
   }
   uint32 limit = MAX(c->params.outstandingReads, 1u);
   uint32 runsStarted = 0;
   uint64 pagesIssued = 0;
   SmallVec<Run *, 8> runs;
   Page *pg = c->queued.head;
   while (pg != nullptr && c->outstandingRA < limit &&
          (c->params.runsPerIssue == 0 || runsStarted < c->params.runsPerIssue)) {
      Page *next = QueueList::Next(pg);
      Unqueue(c, pg);
      pg->flags |= PAGE_BUSY;
      Run *run = StartRun(c, pg, true);
      runsStarted++;
      pagesIssued++;
      while (next != nullptr && next->number == run->pages.back()->number + 1 &&
             run->pages.size() < c->R && next->number % c->grainPages != 0) {
         Page *n2 = QueueList::Next(next);
         Unqueue(c, next);
         next->flags |= PAGE_BUSY;
         run->pages.push_back(next);
         pagesIssued++;
         next = n2;
      }
      /*
       * A stream moves its window a page or two per request, so the queue mostly grows
       * at its tail: a short run that the reader is not about to reach waits until it
       * fills up to a whole run (or a grain), keeping read-ahead reads run-sized.
       */
      Page *head = run->pages[0];
      bool shortRun = run->pages.size() < c->R &&
                      (next == nullptr || next->number != run->pages.back()->number + 1) &&
                      run->pages.back()->number + 1 < c->diskPages &&
                      (run->pages.back()->number + 1) % c->grainPages != 0;
      if (shortRun && head->number >= c->raStart + c->R) {
         for (size_t k = run->pages.size(); k-- > 0;) {
            Page *back = run->pages[k];
            back->flags &= ~(PAGE_BUSY | PAGE_RUNHEAD);
            back->flags |= PAGE_QUEUED;
            Page *pos = c->queued.tail;
            while (pos != nullptr && pos->number > back->number) {
               pos = QueueList::Prev(pos);
            }
            c->queued.InsertAfter(pos, back);
         }
         pagesIssued -= run->pages.size();
         runsStarted--;
         if (run->readAhead) {
            c->outstandingRA--;
         }
         PutRun(c, run);
         pg = next;
         continue;
      }
      runs.push_back(run);
      pg = next;
   }
   Count(STAT_SRA, pagesIssued);
   for (Run *run : runs) {
      SubmitRun(c, run);
   }
}

/* Queues up to n pages after page `after`; returns how many are (now) read ahead. */
uint64
QueueReadAhead(DataCache *c, uint64 after, uint64 n)
{
   uint64 counted = 0;
   uint64 lastQueued = 0;
   bool any = false;
   SmallVec<Page *, 64> created;
   uint64 p = after + 1;
   uint64 end = MIN(after + n, c->diskPages - 1);
   /*
    * A stream asks for mostly the same pages again at each request: the pages the last
    * call left in the hash need no lookup while nothing is queued (a read-ahead-list
    * page is marked R already, a cache-list page is left alone, and only queued pages
    * count or move the window end).
    */
   bool extend = p >= c->knownFirst && p <= c->knownLast + 1 && c->knownFirst <= c->knownLast;
   if (extend && c->queued.Empty()) {
      p = MAX(p, MIN(c->knownLast, end) + 1);
   }
   if (after + 1 <= end) {
      if (extend) {
         c->knownLast = MAX(c->knownLast, end);
      } else {
         c->knownFirst = after + 1;
         c->knownLast = end;
      }
   }
   BucketWalk walk(c, p);
   for (; p <= end; p++) {
      Page *pg = walk.LookupAndAdvance(p);
      if (pg == nullptr) {
         pg = NewPage(c, p, PAGE_READAHEAD | PAGE_QUEUED);
         created.push_back(pg);
         counted++;
         lastQueued = p;
         any = true;
      } else if (!(pg->flags & PAGE_CACHED)) {
         pg->flags |= PAGE_READAHEAD;
         if (pg->flags & PAGE_QUEUED) {
            counted++;
            lastQueued = p;
            any = true;
         }
      }
   }
   /* Merge in page order: new pages almost always belong at the end. */
   for (Page *pg : created) {
      Page *pos = c->queued.tail;
      while (pos != nullptr && pos->number > pg->number) {
         pos = QueueList::Prev(pos);
      }
      c->queued.InsertAfter(pos, pg);
   }
   if (any && lastQueued > c->raEnd) {
      c->raEnd = lastQueued;
   }
   return counted;
}

/* Drops queued read-ahead pages for which keep() is false. */
template <class Keep>
void
DropQueued(DataCache *c, Keep keep)
{
   Page *next;
   for (Page *pg = c->queued.head; pg != nullptr; pg = next) {
      next = QueueList::Next(pg);
      if (!keep(pg->number)) {
         EvictPage(c, pg, DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
      }
   }
}

/* The read-ahead decision: how many pages to read ahead after this request. */
uint64
ReadAheadDecision(DataCache *c, const IOVector *iov, uint64 first, uint64 last)
{
   if (!c->raEnabled) {
      return 0;
   }
   c->refills = c->params.refills;
   uint64 M = last - first + 1;
   bool reset = c->requests == 0;
   c->lastReset = FALSE;
   if (!reset) {
      uint64 b0 = c->prevStart << SECTOR_SHIFT, b1 = b0 + c->prevBytes;
      uint64 r0 = iov->startSector << SECTOR_SHIFT, r1 = r0 + iov->numBytes;
      if (r0 >= b0 && r1 <= b1) {
         c->prevStart = iov->startSector;
         c->prevSectors = iov->numSectors;
         c->prevBytes = iov->numBytes;
         return 0;
      }
      if (last + 1 >= c->diskPages) {
         reset = true;
      } else {
         uint64 distance = first > c->raStart ? first - c->raStart : c->raStart - first;
         bool sequential = (first >= c->raStart && first <= c->raEnd) || distance <= c->nearTol;
         if (!sequential) {
            reset = true;
         } else {
            c->nearTol = M;
            if (c->W == c->W0 && M < c->R) {
               c->W++;
            } else if (c->W < c->maxW) {
               if (c->W == c->W0) {
                  c->W++;
               }
               uint64 goal = MIN(M, c->maxW);
               do {
                  c->W = MIN(c->W * 2, c->maxW);
                  if (c->raLimit < c->raLimitCeiling) {
                     c->raLimit = MIN(c->raLimit + c->raLimitStep, c->raLimitCeiling);
                  }
               } while (c->W < goal);
            }
            c->raEnd = MAX(last + c->W, c->raEnd);
            uint64 R = c->R;
            DropQueued(c, [&](uint64 p) { return p + R >= first + 1; });
         }
      }
   }
   if (reset) {
      c->lastReset = TRUE;
      c->maxW = c->Wmax;
      if (c->W > c->W0) {
         c->W = c->W0;
         uint64 Wmax = c->Wmax;
         DropQueued(c, [&](uint64 p) { return p >= first && p < last + Wmax; });
      }
      c->raEnd = last + 1 + c->W;
   }
   c->raStart = last + 1;
   if (c->raEnd >= c->diskPages) {
      c->raEnd = c->diskPages - 1;
   }
   c->prevStart = iov->startSector;
   c->prevSectors = iov->numSectors;
   c->prevBytes = iov->numBytes;
   uint64 left = c->diskPages - 1 - last;
   return MIN(c->W, left);
}

std::string PageText(const DataCache *c, const Page *pg, const Req *marked);
void ReadAheadAfterRead(DataCache *c);

/*
 * A large read (a read-ahead run or more) with no write in flight that meets it goes to
 * the disk into the caller's buffers as it is: staging it through pages would cost a copy
 * of every byte and evict as much as it brings in, and the caller's own request size
 * already does what read-ahead would. Pages of the range that the cache holds need not be
 * consulted: writes reach the disk and those pages alike, so both hold the same bytes
 * once no write is in flight. No read-ahead follows such a read; the window still moves,
 * so small reads that continue the stream are read ahead as before.
 */
bool
DirectReadFits(const DataCache *c, const IOVector *iov)
{
   if (iov->numSectors < DIRECT_READ_SECTORS || iov->numBytes != iov->numSectors << SECTOR_SHIFT) {
      return false;
   }
   for (const Req *w = c->writes.head; w != nullptr;
        w = List<Req, &Req::writeHook>::Next(const_cast<Req *>(w))) {
      if (Overlap(w->iov, iov, nullptr, nullptr)) {
         return false;
      }
   }
   return true;
}

/*
 * The heads of the lists are the pages the trim at the end of a request releases, the
 * least recently used and so the coldest: fetch them while the request's own work and
 * its disk read run. Stage 1 asks for the heads; stage 2, a little later, for what a
 * release touches next to them (the next page, the hash bucket).
 */
inline void
PrefetchTrimmed(const DataCache *c, bool stage2)
{
   for (const PageList *list : {&c->cacheList, &c->raList}) {
      const Page *head = list->head;
      if (head == nullptr || list->count < (list == &c->raList ? c->raLimit : c->cacheLimit)) {
         continue;
      }
      if (!stage2) {
         __builtin_prefetch(head);
      } else {
         __builtin_prefetch(head->listHook.next);
         __builtin_prefetch(&c->hash[Bucket(c, head->number)]);
      }
   }
}

/*
 * Reads that go to the disk as the caller made them, with the caller's own completion,
 * TRUE when it was sent: large reads (above), and small reads at a random place when the
 * cache is full. Keeping their pages would push out others, and pays
 * for itself only when they are read again before they are trimmed in turn, which a
 * random stream over a disk much larger than the cache almost never does; a random read
 * whose page missed recently is read through the pages and kept.
 */
bool
Bypass(DataCache *c, IOVector *iov, DiskLinkIOToken *token, DiskLibError *res)
{
   uint64 first = iov->startSector >> c->shift;
   uint64 last = (iov->startSector + iov->numSectors - 1) >> c->shift;
   if (DirectReadFits(c, iov)) {
      /* The window moves as for any read, so a stream that goes on in small reads is seen. */
      ReadAheadDecision(c, iov, first, last);
      c->requests++;
      Count(STAT_SR);
      Count(STAT_RD, last - first + 1);
      *res = c->chain->ops->rwv(c->chain, iov, token, 0);
      return true;
   }
   if (!c->raEnabled || c->missed.empty() || iov->numSectors >= DIRECT_READ_SECTORS ||
       last - first >= 8) {
      return false;
   }
   uint64 N = ReadAheadDecision(c, iov, first, last);
   c->requests++;
   Count(STAT_SR);
   c->pendingDecision = N;
   c->decided = TRUE;
   if (!c->lastReset || N != 0 || c->cacheList.count < c->cacheLimit) {
      return false;
   }
   const uint64 mask = c->missed.size() - 1;
   /* Paused, the memory is neither read nor written: it is a cold line a request. */
   bool remember = c->keepPause == 0;
   for (uint64 p = first; remember && p <= last; p++) {
      if (c->missed[p & mask] == p + 1) {
         c->keepNext = TRUE;
         return false;
      }
   }
   /*
    * The pages themselves are not looked up: a page kept by an earlier read again is
    * still remembered above (while keeping is paused it is passed by like the rest), and
    * any cached page holds what the disk holds, so passing it by costs at most a hit that
    * a random stream rarely makes.
    */
   for (const Req *w = c->writes.head; w != nullptr;
        w = List<Req, &Req::writeHook>::Next(const_cast<Req *>(w))) {
      if (Overlap(w->iov, iov, nullptr, nullptr)) {
         return false;
      }
   }
   if (remember) {
      for (uint64 p = first; p <= last; p++) {
         c->missed[p & mask] = p + 1;
      }
   } else {
      c->keepPause--;
   }
   c->decided = FALSE;
   Count(STAT_RD, last - first + 1);
   *res = c->chain->ops->rwv(c->chain, iov, token, 0);
   return true;
}

/* A page kept by a random miss; every KEEP_WINDOW of them, whether keeping paid. */
void
NoteKept(DataCache *c, Page *pg)
{
   pg->kept = TRUE;
   if (c->keptInWindow == 0) {
      c->keptHits = 0;
   }
   if (++c->keptInWindow == KEEP_WINDOW) {
      if (c->keptHits * 2 < KEEP_WINDOW) {
         c->keepPause = KEEP_PAUSE;
      }
      c->keptInWindow = 0;
   }
}

void
ReadRequest(DataCache *c, Req *r)
{
   PrefetchTrimmed(c, false);
   const IOVector *iov = r->iov;
   uint64 first = iov->startSector >> c->shift;
   uint64 last = (iov->startSector + iov->numSectors - 1) >> c->shift;
   uint64 N;
   if (c->decided) {
      /* Decided (and counted) already by the random-miss check. */
      N = c->pendingDecision;
      c->decided = FALSE;
   } else {
      N = ReadAheadDecision(c, iov, first, last);
      c->requests++;
      Count(STAT_SR);
   }

   SmallVec<Page *, 16> toRead;
   bool waited = false;
   BucketWalk walk(c, first);
   for (uint64 p = first; p <= last; p++) {
      Page *pg = walk.LookupAndAdvance(p);
      if (pg != nullptr && (pg->flags & PAGE_QUEUED)) {
         Unqueue(c, pg);
         pg->flags |= PAGE_BUSY;
         MoveToCacheList(c, pg);
         toRead.push_back(pg);
         NewWaiter(c, r, pg);
      } else if (pg != nullptr && (pg->flags & PAGE_BUSY)) {
         MoveToCacheList(c, pg);
         NewWaiter(c, r, pg);
         waited = true;
      } else if (pg != nullptr && (pg->flags & PAGE_VALID)) {
         MoveToCacheList(c, pg);
         if (PendingWriteOverlaps(pg, r)) {
            Log("DISKLIB-CACHE :%d: %s: %s: %s\n", __LINE__, "ReadRequest", "Write active",
                PageText(c, pg, r).c_str());
            NewWaiter(c, r, pg);
            waited = true;
         } else {
            if (pg->kept) {
               pg->kept = FALSE;
               c->keptHits++;
            }
            size_t copied = CopyPageOut(&pg->iov, r->iov);
            r->satisfied += copied;
            VERIFY(r->satisfied <= r->bytes);
         }
      } else if (pg != nullptr) {
         /* Held in the hash without data (never expected): read it again in place. */
         pg->flags |= PAGE_BUSY;
         MoveToCacheList(c, pg);
         toRead.push_back(pg);
         NewWaiter(c, r, pg);
      } else {
         pg = NewPage(c, p, PAGE_CACHED | PAGE_BUSY);
         if (c->keepNext) {
            NoteKept(c, pg);
         }
         toRead.push_back(pg);
         NewWaiter(c, r, pg);
      }
   }
   c->keepNext = FALSE;
   if (N > 0) {
      QueueReadAhead(c, last, N);
   }
   PrefetchTrimmed(c, true);
   if (!toRead.empty()) {
      IssueDemand(c, toRead);
   } else {
      if (c->outstandingRA == 0) {
         IssueReadAhead(c);
      }
      if (!waited && r->waiters.Empty()) {
         VERIFY(r->satisfied == r->bytes);
         Count(STAT_SRA1);
         Finish(c, r, DISKLIBERR_SUCCESS);
      }
   }
   TrimList(c, &c->raList, c->raLimit);
   TrimList(c, &c->cacheList, c->cacheLimit);
}

/* A write's bytes reach a page whose read finished: FALSE when a failed write evicted it. */
bool
ApplyWrites(DataCache *c, Page *pg)
{
   Waiter *next;
   for (Waiter *w = pg->waiters.head; w != nullptr; w = next) {
      next = List<Waiter, &Waiter::pageHook>::Next(w);
      if (!IsWrite(w)) {
         continue;
      }
      if (w->result != DISKLIBERR_ASYNC && DiskLib_IsFailure(w->result)) {
         EvictPage(c, pg, w->result);
         return false;
      }
      if (w->side != nullptr) {
         IOV_CopyIovToIov(w->side, &pg->iov, SECTOR_SHIFT);
         free(w->side->entries[0].iov_base);
         IOV_Free(w->side);
         w->side = nullptr;
      }
      if (w->result != DISKLIBERR_ASYNC) {
         FreeWaiter(c, w);
      }
   }
   return true;
}

void
ReadDone(DataCache *c, Run *run, DiskLibError err)
{
   run->pages[0]->flags &= ~PAGE_RUNHEAD;
   if (run->readAhead) {
      c->outstandingRA--;
   }
   for (Page *pg : run->pages) {
      pg->flags &= ~PAGE_BUSY;
      if (DiskLib_IsFailure(err)) {
         EvictPage(c, pg, err);
      } else {
         pg->flags |= PAGE_VALID;
         if (ApplyWrites(c, pg)) {
            SettleReads(c, pg);
         }
      }
   }
   PutRun(c, run);
   ReadAheadAfterRead(c);
}

/* After a read from the disk: refill the window of a fast stream, then issue what is queued. */
void
ReadAheadAfterRead(DataCache *c)
{
   /* Refill: a stream that outruns its window gets one more run queued behind it. */
   if (c->raEnabled && c->refills > 0 && c->queued.Empty() && c->outstandingRA == 0 &&
       c->W > 0 && c->raEnd + 1 < c->diskPages && c->raEnd >= c->raStart &&
       ((c->raEnd - c->raStart + 1) << c->shift) < 16 * c->prevSectors &&
       c->raList.count < c->raLimit) {
      uint64 prevPages = c->prevSectors == 0 ? 0 :
         ((c->prevStart + c->prevSectors - 1) >> c->shift) - (c->prevStart >> c->shift) + 1;
      if (prevPages >= c->B) {
         uint64 n = MIN(c->B, prevPages);
         n = MIN(n, c->diskPages - 1 - c->raEnd);
         uint64 end = c->raEnd;
         QueueReadAhead(c, end, n);
         c->raEnd = end + n;
         c->refills--;
      }
   }
   IssueReadAhead(c);
}

void
RunDoneCB(void *data, DiskLibError result)
{
   Run *run = static_cast<Run *>(data);
   DataCache *c = run->cache;
   Enter e(c);
   ReadDone(c, run, result);
}

/* ---- writing ---- */

void WriteDoneCB(void *data, DiskLibError result);

void
WriteRequest(DataCache *c, Req *r)
{
   Count(STAT_SW);
   c->writes.PushBack(r);
   bool touched = false;
   if (c->hashCount > 0) {
      IssueReadAhead(c);
      const IOVector *iov = r->iov;
      uint64 first = iov->startSector >> c->shift;
      uint64 last = (iov->startSector + iov->numSectors - 1) >> c->shift;
      BucketWalk walk(c, first);
      for (uint64 p = first; p <= last && c->hashCount > 0; p++) {
         Page *pg = walk.LookupAndAdvance(p);
         if (pg == nullptr) {
            continue;
         }
         touched = true;
         if (!(pg->flags & PAGE_CACHED) && !(pg->flags & PAGE_BUSY)) {
            EvictPage(c, pg, DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
         } else if (pg->flags & PAGE_BUSY) {
            AttachSide(c, r, pg);
         } else {
            NewWaiter(c, r, pg);
            CopyWritten(c, r->iov, &pg->iov);
         }
      }
   }
   if (touched) {
      Count(STAT_WD);
   }
   r->chainToken = DiskLinkIOToken{};
   r->chainToken.bytesRemaining = r->iov->numBytes;
   r->chainToken.status = DISKLIBERR_SUCCESS;
   r->chainToken.callback = WriteDoneCB;
   r->chainToken.callbackData = r;
   DiskLibError res = c->chain->ops->rwv(c->chain, r->iov, &r->chainToken, 0);
   if (res != DISKLIBERR_ASYNC) {
      Log("DISKLIB-CACHE :DoRWv: '%s' %s(%Lu:%Lu) error %d\n", c->name, "W",
          (unsigned long long)r->iov->startSector, (unsigned long long)r->iov->numSectors,
          (int)res);
      WriteDoneCB(r, res);
   }
}

void
WriteDone(DataCache *c, Req *r, DiskLibError err)
{
   c->writes.Remove(r);
   IssueReadAhead(c);
   Req *mark = c->finished.tail;
   Waiter *next;
   for (Waiter *w = r->waiters.head; w != nullptr; w = next) {
      next = List<Waiter, &Waiter::reqHook>::Next(w);
      Page *pg = w->page;
      if (pg->flags & PAGE_BUSY) {
         /* The read completion applies the side buffer, or evicts on failure. */
         w->result = err;
      } else if (DiskLib_IsSuccess(err)) {
         FreeWaiter(c, w);
         if (pg->flags & PAGE_VALID) {
            SettleReads(c, pg);
         }
      } else {
         EvictPage(c, pg, err);
      }
   }
   /*
    * The waiters that stay (pages still being read) outlive the request: they keep only
    * the side buffer and the result, which the read completion applies.
    */
   while (!r->waiters.Empty()) {
      Waiter *w = r->waiters.head;
      r->waiters.Remove(w);
      w->req = nullptr;
   }
   r->done = TRUE;
   r->result = err;
   if (DiskLib_IsFailure(err)) {
      Count(STAT_F);
   }
   c->finished.InsertAfter(mark, r);
}

void
WriteDoneCB(void *data, DiskLibError result)
{
   Req *r = static_cast<Req *>(data);
   DataCache *c = r->cache;
   Enter e(c);
   WriteDone(c, r, result);
}

} // namespace

/* ---- debugging ---- */

namespace {

std::string
PageText(const DataCache *c, const Page *pg, const Req *marked)
{
   static const struct {
      uint32 bit;
      char letter;
   } letters[] = {{PAGE_CACHED, 'C'}, {PAGE_HASHED, 'H'}, {PAGE_BUSY, 'B'},
                  {PAGE_VALID, 'V'}, {PAGE_READAHEAD, 'R'}, {PAGE_FREE, 'F'}};
   char num[32];
   snprintf(num, sizeof num, "%llu:", (unsigned long long)pg->number);
   std::string s = num;
   for (const auto &l : letters) {
      if (pg->flags & l.bit) {
         s += l.letter;
      }
   }
   s += "[";
   for (const Waiter *w = pg->waiters.head; w != nullptr;
        w = List<Waiter, &Waiter::pageHook>::Next(const_cast<Waiter *>(w))) {
      s += IsWrite(w) ? " W" : " R";
      if (w->req != nullptr && w->req == marked) {
         s += "*";
      }
      if (w->req != nullptr) {
         char range[64];
         snprintf(range, sizeof range, ":%llu:%llu",
                  (unsigned long long)w->req->iov->startSector,
                  (unsigned long long)w->req->iov->numSectors);
         s += range;
      }
   }
   s += " ]";
   (void)c;
   return s;
}

/* Whole log lines, tag and newline included, stay below 4136 characters. */
const size_t DUMP_LINE_LIMIT = 4136 - sizeof "DISKLIB-CACHE :";

void
DumpList(const DataCache *c, const PageList &list, const Req *marked)
{
   std::string line;
   for (const Page *pg = list.head; pg != nullptr;
        pg = PageList::Next(const_cast<Page *>(pg))) {
      std::string text = PageText(c, pg, marked);
      if (!line.empty() && line.size() + 1 + text.size() >= DUMP_LINE_LIMIT) {
         Log("DISKLIB-CACHE :%s\n", line.c_str());
         line = "    ";
      }
      if (!line.empty() && line != "    ") {
         line += " ";
      }
      line += text;
   }
   if (!line.empty()) {
      Log("DISKLIB-CACHE :%s\n", line.c_str());
   }
}

void
DumpCache(const DataCache *c, int where, const Req *marked)
{
   Log("DISKLIB-CACHE :%d: Page cache %s\n", where, c->name);
   Log("DISKLIB-CACHE :Page cache list\n");
   DumpList(c, c->cacheList, marked);
   Log("DISKLIB-CACHE :Page read ahead list\n");
   DumpList(c, c->raList, marked);
}

/* A page and both lists, at round call counts only, for chasing a fault in the field. */
[[maybe_unused]] void
DumpThrottled(const DataCache *c, const Page *pg, int where)
{
   static uint32 calls;
   if (Util_IsRoundNumber(++calls)) {
      Log("DISKLIB-CACHE :%d: %s\n", where, PageText(c, pg, nullptr).c_str());
      DumpCache(c, where, nullptr);
   }
}

/* Whether a remote path form keeps credentials after the host: cut them from logs. */
char *
DisplayName(const char *path)
{
   if (path == NULL) {
      return Util_SafeStrdup("");
   }
   std::string s = path;
   static const char *const schemes[] = {"rivur://"};
   size_t at = s.find('@');
   size_t colon = at == std::string::npos ? std::string::npos : s.find(':', at);
   if (colon != std::string::npos) {
      for (const char *scheme : schemes) {
         if (strncasecmp(path, scheme, strlen(scheme)) == 0) {
            size_t q = s.find('?', colon);
            if (q != std::string::npos) {
               s.resize(q);
            }
            break;
         }
      }
   }
   return Util_SafeStrdup(s.c_str());
}

bool
IsPowerOfTwo(uint64 v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

uint32
Log2(uint64 v)
{
   uint32 s = 0;
   while (((uint64)1 << (s + 1)) <= v) {
      s++;
   }
   return s;
}

} // namespace

extern "C" {

Bool
DataCacheStatValue(const char *name, uint64 *value)
{
   RegisterStats();
   for (const char *n : *registeredNames) {
      if (name != NULL && strcmp(n, name) == 0) {
         for (const Stat &s : stats) {
            if (strcmp(s.name, name) == 0) {
               *value = s.value.load(std::memory_order_relaxed);
               return TRUE;
            }
         }
      }
   }
   return FALSE;
}

DiskLibError
DataCache_Init(DiskLibHandleInt *handle, DiskChainInfo *info, const uint32 settings[10])
{
   Params p;
   p.pageSize = settings[DATACACHE_OPT_PAGE_SIZE];
   p.initialReadAhead = settings[DATACACHE_OPT_INITIAL_READAHEAD];
   p.readAheadSize = settings[DATACACHE_OPT_READAHEAD_SIZE];
   p.runsPerIssue = settings[DATACACHE_OPT_RUNS_PER_ISSUE];
   p.outstandingReads = settings[DATACACHE_OPT_OUTSTANDING_READS];
   p.refills = settings[DATACACHE_OPT_REFILLS];
   p.nearDistance = settings[DATACACHE_OPT_NEAR_DISTANCE];
   p.cacheSize = (uint64)settings[DATACACHE_OPT_SIZE_LO] |
                 (uint64)settings[DATACACHE_OPT_SIZE_HI] << 32;
   if (p.cacheSize == 0) {
      return DISKLIBERR_SUCCESS;
   }
   if (handle == NULL || handle->dataCache != NULL || !IsPowerOfTwo(p.pageSize) ||
       p.pageSize > 128 || p.cacheSize < p.pageSize ||
       (p.readAheadSize != 0 &&
        (p.readAheadSize < p.pageSize || p.readAheadSize > p.cacheSize))) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskChain *chain = handle->chain;
   DiskChainInfo *own = NULL;
   if (info == NULL) {
      DiskLibError err = chain->ops->getInfo(chain, &own);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-CACHE :Init: Failed to get info: %s (%d)\n", DiskLib_Err2String(err),
             (int)err);
         return err;
      }
      info = own;
   }
   if (info->numLinks == 0 || info->linkInfo[0]->capacity == 0) {
      if (own != NULL) {
         chain->ops->freeInfo(own);
      }
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   RegisterStats();

   /* Pages never straddle a grain of a sparse link, so read-ahead stays grain-sized. */
   uint64 grain = 0;
   bool grainBased = false;
   for (uint32 i = 0; i < info->numLinks; i++) {
      const DiskLinkInfo *li = info->linkInfo[i];
      grainBased = grainBased || DiskLibTypeIsSparse(li->createType);
      uint64 g = li->firstExtentWord;
      if (g == 0) {
         g = li->createType == CREATETYPE_LEGACY_SPARSE ? 64 : 128;
      }
      grain = grain == 0 ? g : MIN(grain, g);
   }
   uint32 pageSize = p.pageSize;
   if (grainBased && grain < pageSize) {
      pageSize = 1u << Log2(grain);
   }

   DataCache *c = new DataCache{};
   c->params = p;
   c->handle = handle;
   c->chain = chain;
   const DiskLinkInfo *top = info->linkInfo[0];
   c->name = DisplayName(top->numExtents > 0 && top->extentInfo[0]->fileName != NULL
                            ? top->extentInfo[0]->fileName
                            : top->descriptorFileName);
   c->shift = Log2(pageSize);
   c->capacity = top->capacity;
   c->diskPages = (c->capacity + pageSize - 1) >> c->shift;
   c->grainPages = MAX(grain >> c->shift, (uint64)1);
   uint64 Pc = p.cacheSize >> c->shift;
   c->cacheLimit = Pc;
   c->hashSize = 2 * Pc + 1;
   c->missed.assign((size_t)std::bit_ceil(2 * Pc), 0);
   c->hash = static_cast<Page **>(Util_SafeCalloc((size_t)c->hashSize, sizeof(Page *)));
   if (c->hashSize <= UINT32_MAX) {
      c->hashMagic = UINT64_MAX / c->hashSize + 1;
   }
   c->knownFirst = 1;
   c->knownLast = 0;
   c->freePageLimit = POOL_LIMIT;
   c->freeWaiterLimit = POOL_LIMIT;

   c->raEnabled = p.readAheadSize != 0;
   c->W0 = p.initialReadAhead >> c->shift;
   c->Wmax = MAX((uint64)p.readAheadSize >> c->shift, (uint64)1);
   c->maxW = c->Wmax;
   c->W = c->W0;
   c->B = MAX(MIN((uint64)(128 >> c->shift), c->Wmax), c->W0);
   c->R = MIN(c->B, c->Wmax);
   c->R = MAX(c->R, (uint64)1);
   c->nearTol = p.nearDistance >> c->shift;
   uint64 quarter = MAX(Pc / 4, (uint64)1);
   c->raLimit = MAX(quarter, 4 * c->W0);
   c->raLimitStep = MAX(quarter, c->W0);
   c->raLimitCeiling = MAX(4 * c->Wmax, Pc);
   SectorType at = 0;
   for (uint32 i = 0; i < top->numExtents; i++) {
      SectorType n = top->extentInfo[i]->capacity;
      if (top->extentInfo[i]->type == EXTENT_ZERO) {
         c->zeroRanges.emplace_back(at, at + n);
      }
      at += n;
   }
   PoolCtx_Init(&c->reqPool, sizeof(Req));
   if (own != NULL) {
      chain->ops->freeInfo(own);
   }
   handle->dataCache = c;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DataCache_RWv(DiskLibHandleInt *handle, IOVector *iov, DiskLinkIOToken *token)
{
   DataCache *c = handle->dataCache;
   /*
    * A read larger than the whole cache would only push everything else out, through
    * pages allocated for the occasion: it goes to the disk as it is.
    */
   if (c->closing ||
       (iov->read && (IOV_IsNoData(iov) || iov->numSectors > c->params.cacheSize))) {
      return c->chain->ops->rwv(c->chain, iov, token, 0);
   }
   /* Outside the cache's own bookkeeping: these reads never touch its records. */
   if (iov->read && iov->startSector < c->capacity && iov->numSectors > 0 &&
       iov->numSectors <= c->capacity - iov->startSector &&
       iov->numBytes == iov->numSectors << SECTOR_SHIFT) {
      DiskLibError res;
      if (Bypass(c, iov, token, &res)) {
         return res;
      }
   }
   Enter e(c);
   /*
    * Field by field: zeroing the whole record (its disk token included, which only the
    * paths that use it set up) costs more than the rest of a cache hit's bookkeeping.
    */
   Req *r = new (PoolCtx_Alloc(&c->reqPool)) Req;   /* lists and hooks start empty */
   r->cache = c;
   r->iov = iov;
   r->token = token;
   r->bytes = iov->numBytes;
   r->satisfied = 0;
   r->result = DISKLIBERR_SUCCESS;
   r->write = !iov->read;
   r->done = FALSE;
   if (iov->startSector >= c->capacity || iov->numSectors > c->capacity ||
       iov->startSector + iov->numSectors > c->capacity) {
      Finish(c, r, DISKLIB_MAKE_ERROR(DISKLIBERR_OUTOFRANGE));
   } else if (iov->numSectors == 0) {
      Finish(c, r, DISKLIBERR_SUCCESS);
   } else if (r->write) {
      WriteRequest(c, r);
   } else {
      ReadRequest(c, r);
   }
   return DISKLIBERR_ASYNC;
}

void
DataCache_Dump(DiskLibHandleInt *handle)
{
   if (handle != NULL && handle->dataCache != NULL) {
      DumpCache(handle->dataCache, __LINE__, nullptr);
   }
}

void
DataCache_Exit(DiskLibHandleInt *handle)
{
   DataCache *c = handle->dataCache;
   if (c == NULL) {
      return;
   }
   c->depth++;
   c->closing = TRUE;
   DropQueued(c, [](uint64) { return false; });
   c->chain->ops->drainIO(c->chain);
   c->freePageLimit = 0;
   c->freeWaiterLimit = 0;
   for (PageList *list : {&c->cacheList, &c->raList}) {
      while (!list->Empty()) {
         Page *pg = list->head;
         if (pg->flags & PAGE_BUSY) {
            /* The chain could not finish this read: its buffer cannot be reclaimed. */
            Log("DISKLIB-CACHE :Exit: '%s' page %llu still being read\n", c->name,
                (unsigned long long)pg->number);
            list->Remove(pg);
            continue;
         }
         pg->flags |= PAGE_FREE;
         /* Not busy, not queued: eviction drops every waiter, so the page goes. */
         EvictPage(c, pg, DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
      }
   }
   c->depth--;
   DeliverFinished(c);
   while (!c->freePages.Empty()) {
      Page *pg = c->freePages.head;
      c->freePages.Remove(pg);
      FreePageRecord(pg);
   }
   while (c->freeWaiters != nullptr) {
      Waiter *w = c->freeWaiters;
      c->freeWaiters = static_cast<Waiter *>(w->pageHook.next);
      free(w);
   }
   while (c->freeRuns != nullptr) {
      Run *run = c->freeRuns;
      c->freeRuns = run->nextFree;
      delete run;
   }
   PoolCtx_Destroy(&c->reqPool);
   free(c->hash);
   free(c->name);
   handle->dataCache = NULL;
   delete c;
}

Bool
DataCacheGetState(const DiskLibHandleInt *handle, DataCacheState *s)
{
   const DataCache *c = handle != NULL ? handle->dataCache : NULL;
   if (c == NULL) {
      return FALSE;
   }
   s->pageSectors = 1u << c->shift;
   s->cachePages = c->cacheLimit;
   s->hashBuckets = c->hashSize;
   s->diskPages = c->diskPages;
   s->grainPages = c->grainPages;
   s->runLimit = c->R;
   s->runBase = c->B;
   s->window = c->W;
   s->maxWindow = c->maxW;
   s->windowStart = c->raStart;
   s->windowEnd = c->raEnd;
   s->readAheadListLimit = c->raLimit;
   s->cacheListCount = c->cacheList.count;
   s->readAheadListCount = c->raList.count;
   s->queuedCount = c->queued.count;
   s->outstandingReadAhead = c->outstandingRA;
   s->freePages = c->freePages.count;
   s->name = Util_SafeStrdup(c->name);
   return TRUE;
}

uint32
DataCachePageFlags(const DiskLibHandleInt *handle, uint64 page)
{
   const DataCache *c = handle != NULL ? handle->dataCache : NULL;
   if (c == NULL) {
      return 0;
   }
   const Page *pg = Lookup(c, page);
   return pg != nullptr ? pg->flags : 0;
}

} // extern "C"
