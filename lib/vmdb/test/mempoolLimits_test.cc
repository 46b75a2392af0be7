// The memory pools at their limits: reallocation to nothing and beyond the region, the
// heap pool running out, allocate-zeroed products that overflow, and reallocation by two
// processes at once in one shared region.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mempool.h"
#include "syncMutex.h"
#include "vmdbTestHeap.h"

namespace {

// The heap holds one free block that spans the whole region: everything was given back.
void
ExpectEmptyHeap(const void *region)
{
   uint32_t total = Word(region, 0);
   ASSERT_EQ(Word(region, 4), 16u);
   EXPECT_EQ(Word(region, 16), total - 16);
   EXPECT_EQ(Word(region, 24), kNone);
   EXPECT_EQ(Word(region, 28), kNone);
}

// Panic writes its message to standard output; the death tests read standard error.
#define EXPECT_OUT_OF_MEMORY(statement, bytes)                                         \
   EXPECT_EXIT({ dup2(2, 1); statement; }, testing::ExitedWithCode(255),              \
               "Out of memory trying to allocate " bytes " bytes\\.")

TEST(SharedHeapPoolLimits, ReallocToNothingFreesAndTooMuchPanics)
{
   alignas(8) static unsigned char region[1040];
   MemPool pool;
   MemPoolSharedHeap_Init(&pool, region, sizeof region, nullptr);

   char *p = (char *)MemPool_Realloc(&pool, nullptr, 100);
   ASSERT_NE(p, nullptr);
   strcpy(p, "kept");
   EXPECT_EQ(MemPool_Realloc(&pool, p, 0), nullptr);   // freed, and no panic
   ExpectEmptyHeap(region);

   p = (char *)MemPool_Alloc(&pool, 100);
   strcpy(p, "kept");
   // Larger than the region, larger than 32 bits: the process ends with the size asked.
   EXPECT_OUT_OF_MEMORY(MemPool_Realloc(&pool, p, 1100), "1100");
   EXPECT_OUT_OF_MEMORY(MemPool_Realloc(&pool, p, (size_t)1 << 32), "4294967296");
   EXPECT_OUT_OF_MEMORY(MemPool_Realloc(&pool, nullptr, 1001), "1001");
   // What is left fits exactly: 1040 - 16 header - 116 for p - 16 block header.
   p = (char *)MemPool_Realloc(&pool, p, 892);
   ASSERT_NE(p, nullptr);
   EXPECT_STREQ(p, "kept");
   EXPECT_EQ(MemPool_Realloc(&pool, p, 0), nullptr);
   ExpectEmptyHeap(region);
}

TEST(SharedHeapPoolLimits, ZeroedAllocationsThatOverflowPanic)
{
   alignas(8) static unsigned char region[1040];
   MemPool pool;
   MemPoolSharedHeap_Init(&pool, region, sizeof region, nullptr);
   EXPECT_OUT_OF_MEMORY(MemPool_Calloc(&pool, SIZE_MAX / 2, 4), "[0-9]+");
   EXPECT_OUT_OF_MEMORY(MemPool_Calloc(&pool, (size_t)1 << 32, (size_t)1 << 32), "[0-9]+");
   // A product that fits but is more than the region is reported as it is.
   EXPECT_OUT_OF_MEMORY(MemPool_Calloc(&pool, 100, 11), "1100");
   // Nothing was taken by the refused requests.
   ExpectEmptyHeap(region);
   void *q = MemPool_Calloc(&pool, 250, 4);
   ASSERT_NE(q, nullptr);
   EXPECT_EQ(std::vector<char>((char *)q, (char *)q + 1000), std::vector<char>(1000, 0));
   MemPool_Free(&pool, q);
}

TEST(StdHeapPoolLimits, RequestsBeyondTheRegionPanic)
{
   MemPool pool;
   ASSERT_TRUE(MemPoolStdHeap_Init(&pool));
   const size_t huge = (size_t)5 << 30;   // more than the 32-bit offsets can reach
   EXPECT_OUT_OF_MEMORY(MemPool_Alloc(&pool, huge), "5368709120");
   EXPECT_OUT_OF_MEMORY(MemPool_Calloc(&pool, 5, (size_t)1 << 30), "5368709120");
   void *p = MemPool_Alloc(&pool, 64);
   EXPECT_OUT_OF_MEMORY(MemPool_Realloc(&pool, p, huge), "5368709120");
   EXPECT_OUT_OF_MEMORY(MemPool_Realloc(&pool, nullptr, huge), "5368709120");
   EXPECT_OUT_OF_MEMORY(MemPool_Calloc(&pool, SIZE_MAX / 2, 4), "[0-9]+");
   EXPECT_OUT_OF_MEMORY(MemPool_Calloc(&pool, (size_t)1 << 33, (size_t)1 << 31), "[0-9]+");
   // The pool is still whole in this process.
   char *q = (char *)MemPool_Realloc(&pool, p, 5000);
   ASSERT_NE(q, nullptr);
   MemPool_Free(&pool, q);
}

// Two processes grow, shrink and give back blocks by reallocation alone in one region,
// serialised by a named mutex in the region: blocks never overlap and all come back.
TEST(SharedHeapPoolLimits, ConcurrentReallocationUnderOneMutex)
{
   SharedRegion shm(1 << 20, "vmdbrealloc");
   ASSERT_TRUE(shm.Ok());
   MemPool pool;
   ASSERT_TRUE(shm.MakePool(&pool));
   char *heap = shm.Heap();

   auto churn = [&](unsigned seed) {
      std::mt19937 rng(seed);
      struct Mine {
         char *p;
         size_t n;
         unsigned char fill;
      };
      std::vector<Mine> mine;
      for (int i = 0; i < 4000; i++) {
         size_t k = mine.empty() ? 0 : rng() % mine.size();
         unsigned what = rng() % 3;
         if (mine.size() < 40 && (mine.empty() || what == 0)) {
            size_t n = 1 + rng() % 300;
            char *p = (char *)MemPool_Realloc(&pool, nullptr, n);
            unsigned char fill = (unsigned char)rng();
            memset(p, fill, n);
            mine.push_back({p, n, fill});
            continue;
         }
         Mine &m = mine[k];
         for (size_t j = 0; j < m.n; j++) {
            if ((unsigned char)m.p[j] != m.fill) {
               return false;   // someone else's block overlapped ours
            }
         }
         if (what == 1) {
            if (MemPool_Realloc(&pool, m.p, 0) != nullptr) {
               return false;
            }
            mine.erase(mine.begin() + (long)k);
         } else {
            size_t n = 1 + rng() % 300;
            char *q = (char *)MemPool_Realloc(&pool, m.p, n);
            for (size_t j = 0; j < std::min(n, m.n); j++) {
               if ((unsigned char)q[j] != m.fill) {
                  return false;   // the move lost the contents
               }
            }
            m.p = q;
            m.n = n;
            m.fill = (unsigned char)rng();
            memset(q, m.fill, n);
         }
      }
      for (auto &m : mine) {
         MemPool_Realloc(&pool, m.p, 0);
      }
      return true;
   };

   ASSERT_NO_FATAL_FAILURE(ChurnInTwoProcesses(churn, 11, 12));
   ExpectEmptyHeap(heap);
   shm.DestroyLock();
   EXPECT_EQ(shm.Leftovers(), std::vector<std::string>{});
}

} // namespace
