// Small first-fit heaps for the tests that run out of memory: the region's words as the
// heap lays them out, pools over a region that answer NULL when nothing fits (the two
// stock pools end the process instead), and a database in such a pool.
#ifndef VMDB_TEST_HEAP_H
#define VMDB_TEST_HEAP_H

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mempool.h"
#include "syncMutex.h"
#include "vmdbDb.h"
#include "vmdbTestDir.h"
#include "vmdbTestSchema.h"

// The heap's "no block" offset.
const uint32_t kNone = 0xFFFFFFFFu;

// The 32-bit word at off in a region.
inline uint32_t
Word(const void *region, uint32_t off)
{
   uint32_t w;
   memcpy(&w, (const char *)region + off, 4);
   return w;
}

// The first-fit heap itself, formatted over a small region of its own, as a pool that
// answers NULL when no block fits. Its layout tells whether a failed call gave back what
// it took.
class NullHeapRegion {
public:
   explicit NullHeapRegion(uint32_t size) : bytes_(size)
   {
      pool_.allocFn = [](MemPool *p, size_t n) -> void * {
         return n > UINT32_MAX ? nullptr : SharedHeap_Alloc(p->base, (uint32_t)n);
      };
      pool_.callocFn = [](MemPool *p, size_t c, size_t n) -> void * {
         size_t total;
         if (__builtin_mul_overflow(c, n, &total) || total > UINT32_MAX) {
            return nullptr;
         }
         void *q = SharedHeap_Alloc(p->base, (uint32_t)total);
         if (q != nullptr) {
            memset(q, 0, total);
         }
         return q;
      };
      pool_.reallocFn = [](MemPool *p, void *q, size_t n) -> void * {
         return n > UINT32_MAX ? nullptr : SharedHeap_Realloc(p->base, q, (uint32_t)n);
      };
      pool_.freeFn = [](MemPool *p, void *q) { SharedHeap_Free(p->base, q); };
      pool_.base = (char *)bytes_.data();
      pool_.lock = nullptr;
      SharedHeap_Format(pool_.base, size);
   }

   const MemPool *Pool() const { return &pool_; }

protected:
   uint32_t Size() const { return (uint32_t)bytes_.size(); }
   uint32_t Word(uint32_t off) const { return ::Word(bytes_.data(), off); }

   std::vector<unsigned char> bytes_;
   MemPool pool_;
};

// A database in a small region of its own, over the region's first-fit heap as it is:
// a request that does not fit gets NULL. Squeeze fills the heap so that one hole of the
// given size is all that is left; an operation that fails there and cleans up after
// itself leaves the hole whole again.
struct SmallDb {
   std::vector<uint64_t> region;
   MemPool pool;
   VmdbDb *db = nullptr;

   // Sizes in multiples of 8 keep every block 8-byte aligned for the records.
   static uint32 Round(size_t n) { return (uint32)((n + 7) & ~(size_t)7); }
   static void *Alloc(MemPool *p, size_t n) { return SharedHeap_Alloc(p->base, Round(n)); }
   static void *Calloc(MemPool *p, size_t c, size_t n)
   {
      void *q = SharedHeap_Alloc(p->base, Round(c * n));
      if (q != nullptr) {
         memset(q, 0, c * n);
      }
      return q;
   }
   static void *Realloc(MemPool *p, void *q, size_t n)
   {
      return SharedHeap_Realloc(p->base, q, Round(n));
   }
   static void Free(MemPool *p, void *q)
   {
      if (q != nullptr) {
         SharedHeap_Free(p->base, q);
      }
   }
   explicit SmallDb(size_t bytes) : region(bytes / sizeof(uint64_t))
   {
      SharedHeap_Format(region.data(), (uint32)bytes);
      pool = {Alloc, Calloc, Realloc, Free, (char *)region.data(), nullptr};
      EXPECT_EQ(VmdbDb_AllocInPool(&pool, nullptr, &db), 0);
      EXPECT_EQ(DeclareTestSchema(db), 0);
   }
   ~SmallDb()
   {
      if (db != nullptr) {
         EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
      }
   }
};

struct Squeeze {
   MemPool *pool;
   size_t hole;
   std::vector<void *> fill;

   Squeeze(MemPool *p, size_t size) : pool(p), hole(size)
   {
      void *h = size != 0 ? MemPool_Alloc(pool, size) : nullptr;
      EXPECT_TRUE(size == 0 || h != nullptr);
      for (size_t s = 1 << 20; s >= 8; s /= 2) {
         while (void *q = MemPool_Alloc(pool, s)) {
            fill.push_back(q);
         }
      }
      MemPool_Free(pool, h);
   }
   bool HoleIsWhole()
   {
      void *h = MemPool_Alloc(pool, hole != 0 ? hole : 8);
      MemPool_Free(pool, h);
      return hole != 0 ? h != nullptr : h == nullptr;
   }
   ~Squeeze()
   {
      for (void *q : fill) {
         MemPool_Free(pool, q);
      }
   }
};

// Runs op in ever larger holes until it succeeds; each failure before must be -7 and
// (when strict) leave the hole whole. Returns how many holes were too small.
inline int
UntilItFits(MemPool *pool, const std::function<VmdbError()> &op,
            const std::function<void()> &failed, const std::function<void()> &succeeded,
            bool strict = true)
{
   int failures = 0;
   for (size_t hole = 0; hole < 16384; hole += 8) {
      Squeeze squeeze(pool, hole);
      VmdbError err = op();
      if (err == 0) {
         succeeded();
         return failures;
      }
      failures++;
      EXPECT_EQ(err, VMDB_E_NO_MEMORY) << "hole " << hole;
      EXPECT_TRUE(!strict || squeeze.HoleIsWhole()) << "hole " << hole
                                                    << ": memory left behind";
      failed();
   }
   ADD_FAILURE() << "never fitted";
   return failures;
}

// A region this process shares with the children it forks, and a directory of its own
// for the names of what lives in it.
class SharedRegion {
public:
   SharedRegion(size_t size, const std::string &prefix) : size_(size), dir_(prefix)
   {
      region_ = (char *)mmap(nullptr, size, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
   }
   ~SharedRegion()
   {
      if (region_ != MAP_FAILED) {
         munmap(region_, size_);
      }
   }
   SharedRegion(const SharedRegion &) = delete;
   SharedRegion &operator=(const SharedRegion &) = delete;

   bool Ok() const { return region_ != MAP_FAILED && !dir_.Path().empty(); }
   // A heap pool over all of the region but its first 4 KiB, serialised by a named
   // mutex kept there.
   bool MakePool(MemPool *pool)
   {
      SyncMutex *lock = (SyncMutex *)region_;
      if (!SyncMutex_Init(lock, (dir_.Path() + "/heapMx").c_str())) {
         return false;
      }
      return MemPoolSharedHeap_Init(pool, Heap(), (uint32)(size_ - 4096), lock);
   }
   void DestroyLock() { SyncMutex_Destroy((SyncMutex *)region_); }
   char *Heap() const { return region_ + 4096; }
   std::vector<std::string> Leftovers() const { return dir_.Entries(); }
   const std::string &Dir() const { return dir_.Path(); }

private:
   size_t size_;
   char *region_;
   TempDir dir_;
};

// Runs churn(childSeed) in a forked child and churn(parentSeed) here at the same time;
// both must answer true and the child exit 0.
inline void
ChurnInTwoProcesses(const std::function<bool(unsigned)> &churn, unsigned childSeed,
                    unsigned parentSeed)
{
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      _exit(churn(childSeed) ? 0 : 5);
   }
   bool ok = churn(parentSeed);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(ok);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
}

#endif // VMDB_TEST_HEAP_H
