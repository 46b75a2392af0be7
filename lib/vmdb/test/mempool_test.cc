// Memory pools: the shared heap's exact layout, its invariants under random use, the
// heap pool's 32-bit offsets on a 64-bit host, and one region shared by two processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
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

struct Block {
   uint32_t off, size, prevSize, next, prev;
   bool Free() const { return next != 0 || prev != 0; }
};

std::vector<Block> Blocks(const void *region)
{
   std::vector<Block> out;
   uint32_t total = Word(region, 0);
   for (uint32_t off = 16; off < total;) {
      Block b{off, Word(region, off), Word(region, off + 4), Word(region, off + 8),
              Word(region, off + 12)};
      out.push_back(b);
      if (b.size == 0) {
         break;
      }
      off += b.size;
   }
   return out;
}

// Every structural rule of the layout: blocks tile the region, preceding sizes agree,
// the free list is a consistent doubly linked list of exactly the free blocks.
void CheckHeap(const void *region, bool mergedAfterFree)
{
   uint32_t total = Word(region, 0);
   std::vector<Block> blocks = Blocks(region);
   uint32_t sum = 16, prevSize = 0, freeCount = 0;
   for (size_t i = 0; i < blocks.size(); i++) {
      const Block &b = blocks[i];
      ASSERT_GE(b.size, 16u) << "block at " << b.off;
      ASSERT_EQ(b.prevSize, prevSize) << "block at " << b.off;
      prevSize = b.size;
      sum += b.size;
      freeCount += b.Free();
      if (mergedAfterFree && i > 0) {
         ASSERT_FALSE(b.Free() && blocks[i - 1].Free()) << "neighbours free at " << b.off;
      }
   }
   ASSERT_EQ(sum, total);
   uint32_t n = 0, prev = kNone;
   for (uint32_t off = Word(region, 4); off != kNone; off = Word(region, off + 8)) {
      ASSERT_LT(off, total);
      ASSERT_EQ(Word(region, off + 12), prev);
      prev = off;
      ASSERT_LE(++n, freeCount);
   }
   ASSERT_EQ(n, freeCount);
}

TEST(SharedHeap, FormatsOneFreeBlockAndRefusesTinyRegions)
{
   alignas(8) unsigned char region[64];
   memset(region, 0xAB, sizeof region);
   EXPECT_EQ(SharedHeap_Format(region, 32), -1);
   for (unsigned char c : region) {
      ASSERT_EQ(c, 0xAB);   // nothing written
   }

   ASSERT_EQ(SharedHeap_Format(region, 33), 0);
   EXPECT_EQ(Word(region, 0), 33u);
   EXPECT_EQ(Word(region, 4), 16u);
   EXPECT_EQ(Word(region, 16), 17u);      // usable size 1
   EXPECT_EQ(Word(region, 20), 0u);
   EXPECT_EQ(Word(region, 24), kNone);
   EXPECT_EQ(Word(region, 28), kNone);
   EXPECT_EQ(SharedHeap_Alloc(region, 1), nullptr);   // needs 4 usable bytes
}

TEST(SharedHeap, OutOfMemoryInThePoolPanics)
{
   alignas(8) static unsigned char region[33];
   MemPool pool;
   MemPoolSharedHeap_Init(&pool, region, sizeof region, nullptr);
   EXPECT_EXIT({ dup2(2, 1); MemPoolSharedHeap_Malloc(&pool, 1); },
               testing::ExitedWithCode(255), "Out of memory trying to allocate 1 bytes\\.");
}

TEST(SharedHeap, WorkedLayoutOfOneAllocation)
{
   alignas(8) unsigned char region[1040];
   ASSERT_EQ(SharedHeap_Format(region, sizeof region), 0);
   char *p = (char *)SharedHeap_Alloc(region, 10);
   ASSERT_EQ(p, (char *)region + 32);
   EXPECT_EQ(Word(region, 16), 28u);   // 12 usable bytes
   EXPECT_EQ(Word(region, 24), 0u);
   EXPECT_EQ(Word(region, 28), 0u);
   EXPECT_EQ(Word(region, 4), 44u);    // the rest heads the free list
   EXPECT_EQ(Word(region, 44), 996u);
   EXPECT_EQ(Word(region, 48), 28u);
   EXPECT_EQ(Word(region, 52), kNone);
   EXPECT_EQ(Word(region, 56), kNone);
   CheckHeap(region, true);
}

TEST(SharedHeap, FreeingNeighboursMergesThem)
{
   alignas(8) unsigned char region[1040];
   SharedHeap_Format(region, sizeof region);
   void *a = SharedHeap_Alloc(region, 20);
   void *b = SharedHeap_Alloc(region, 36);
   void *c = SharedHeap_Alloc(region, 8);
   uint32_t aSize = Word(region, 16), bSize = Word(region, 16 + aSize);
   uint32_t cOff = (uint32_t)((char *)c - (char *)region) - 16;

   SharedHeap_Free(region, a);
   SharedHeap_Free(region, b);
   CheckHeap(region, true);
   EXPECT_EQ(Word(region, 16), aSize + bSize);
   EXPECT_EQ(Word(region, cOff + 4), aSize + bSize);   // c records the merged size
   EXPECT_EQ(Word(region, 4), 16u);

   SharedHeap_Free(region, c);   // everything merges back into one block
   CheckHeap(region, true);
   EXPECT_EQ(Word(region, 16), 1040u - 16);
   SharedHeap_Free(region, nullptr);
}

TEST(SharedHeap, ReallocKeepsOnlyAnExactUsableSize)
{
   alignas(8) unsigned char region[1040];
   SharedHeap_Format(region, sizeof region);
   char *p = (char *)SharedHeap_Alloc(region, 12);
   memcpy(p, "hello world", 12);
   EXPECT_EQ(SharedHeap_Realloc(region, p, 12), p);
   char *q = (char *)SharedHeap_Realloc(region, p, 11);
   ASSERT_NE(q, p);
   EXPECT_EQ(memcmp(q, "hello world", 11), 0);
   char *r = (char *)SharedHeap_Realloc(region, q, 100);
   EXPECT_EQ(memcmp(r, "hello world", 11), 0);
   EXPECT_EQ(SharedHeap_Realloc(region, r, 0), nullptr);
   char *s = (char *)SharedHeap_Realloc(region, nullptr, 5);
   EXPECT_NE(s, nullptr);
   CheckHeap(region, true);
}

TEST(SharedHeap, LowerOfTwoFitsIsTaken)
{
   alignas(8) unsigned char region[1040];
   SharedHeap_Format(region, sizeof region);
   void *a = SharedHeap_Alloc(region, 40);
   void *sep1 = SharedHeap_Alloc(region, 4);
   void *b = SharedHeap_Alloc(region, 40);
   void *sep2 = SharedHeap_Alloc(region, 4);
   SharedHeap_Free(region, a);
   SharedHeap_Free(region, b);   // list: b, a, wilderness
   EXPECT_EQ(SharedHeap_Alloc(region, 40), a);
   (void)sep1;
   (void)sep2;
}

// Random use against a model of the live blocks: contents survive, the layout rules
// hold after every step, and everything merges back to one block at the end.
TEST(SharedHeap, RandomUseKeepsLayoutAndContents)
{
   std::vector<unsigned char> mem(1 << 16);
   void *region = mem.data();
   ASSERT_EQ(SharedHeap_Format(region, (uint32_t)mem.size()), 0);
   std::mt19937 rng(7);
   std::map<char *, std::pair<uint32_t, unsigned char>> live;
   for (int step = 0; step < 4000; step++) {
      int op = rng() % 3;
      if (op == 0 || live.empty()) {
         uint32_t n = rng() % 300;
         char *p = (char *)SharedHeap_Alloc(region, n);
         if (p != nullptr) {
            unsigned char fill = (unsigned char)rng();
            memset(p, fill, n);
            ASSERT_EQ(live.count(p), 0u);
            live[p] = {n, fill};
         }
      } else {
         auto it = live.begin();
         std::advance(it, rng() % live.size());
         for (uint32_t i = 0; i < it->second.first; i++) {
            ASSERT_EQ((unsigned char)it->first[i], it->second.second);
         }
         if (op == 1) {
            SharedHeap_Free(region, it->first);
            live.erase(it);
         } else {
            uint32_t n = rng() % 300;
            char *q = (char *)SharedHeap_Realloc(region, it->first, n);
            if (n == 0) {
               live.erase(it);
            } else if (q != nullptr) {
               uint32_t keep = std::min(n, it->second.first);
               for (uint32_t i = 0; i < keep; i++) {
                  ASSERT_EQ((unsigned char)q[i], it->second.second);
               }
               unsigned char fill = it->second.second;
               memset(q, fill, n);
               live.erase(it);
               live[q] = {n, fill};
            }
         }
      }
      if (step % 50 == 0) {
         ASSERT_NO_FATAL_FAILURE(CheckHeap(region, true));
      }
   }
   for (auto &e : live) {
      SharedHeap_Free(region, e.first);
   }
   CheckHeap(region, true);
   EXPECT_EQ(Blocks(region).size(), 1u);
}

TEST(StdHeapPool, OffsetsStay32BitForAddressesAbove4GiB)
{
   MemPool pool;
   ASSERT_TRUE(MemPoolStdHeap_Init(&pool));
   char *p = (char *)MemPool_Alloc(&pool, 100);
   ASSERT_TRUE(MemPoolStdHeap_Contains(p));
   // On x86-64 user mappings live far above 4 GiB, where an offset from 0 cannot reach.
   EXPECT_GT((uintptr_t)p, (uintptr_t)0xFFFFFFFFu);
   uint32_t off = MemPool_Off(&pool, p);
   EXPECT_NE(off, 0u);
   EXPECT_EQ(MemPool_Ptr(&pool, off), p);
   EXPECT_EQ(MemPool_Ptr(&pool, 0), nullptr);
   EXPECT_EQ(MemPool_Off(&pool, nullptr), 0u);
   EXPECT_EQ((uintptr_t)p % 8, 0u);

   // A large untouched allocation pushes later ones past 2 GiB of offset: the upper half
   // of the 32-bit range must round-trip too.
   char *big = (char *)MemPool_Alloc(&pool, (size_t)2200 << 20);
   char *q = (char *)MemPool_Calloc(&pool, 3, 4096);
   uint32_t qOff = MemPool_Off(&pool, q);
   EXPECT_GT(qOff, 0x80000000u);
   EXPECT_EQ(MemPool_Ptr(&pool, qOff), q);
   strcpy(q, "far away");
   EXPECT_STREQ((char *)MemPool_Ptr(&pool, qOff), "far away");
   MemPool_Free(&pool, big);
   MemPool_Free(&pool, q);
   MemPool_Free(&pool, p);

   // Size 0 returns what the heap returns, without a panic.
   void *r = MemPool_Alloc(&pool, 8);
   EXPECT_EQ(MemPool_Realloc(&pool, r, 0), nullptr);
   MemPool_Free(&pool, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// The heap pool keeps AddressSanitizer informed, so faults inside pool memory show.
TEST(StdHeapPool, OverrunsAndUseAfterFreeAreReported)
{
   MemPool pool;
   MemPoolStdHeap_Init(&pool);
   EXPECT_DEATH({
      volatile char *p = (char *)MemPool_Alloc(&pool, 13);
      p[13] = 1;
   }, "AddressSanitizer");
   EXPECT_DEATH({
      volatile char *p = (char *)MemPool_Alloc(&pool, 5000);
      MemPool_Free(&pool, (void *)p);
      p[0] = 1;
   }, "AddressSanitizer");
}
#endif

TEST(StdHeapPool, CopiesOfThePoolShareOneHeap)
{
   MemPool a, b;
   MemPoolStdHeap_Init(&a);
   b = a;
   char *p = (char *)MemPool_Realloc(&a, nullptr, 16);
   strcpy(p, "shared");
   p = (char *)MemPool_Realloc(&b, p, 4000);
   EXPECT_STREQ(p, "shared");
   MemPool_Free(&a, p);
}

// Two processes map one MAP_SHARED region at different addresses and each sees the
// other's allocations through offsets. The parent waits for the child, so no pool lock
// is needed for this exchange.
TEST(SharedHeapPool, TwoProcessesShareOneRegion)
{
   const size_t size = 1 << 20;
   void *region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
   ASSERT_NE(region, MAP_FAILED);
   MemPool pool;
   MemPoolSharedHeap_Init(&pool, region, size, nullptr);
   uint32_t *directory = (uint32_t *)MemPool_Calloc(&pool, 4, sizeof(uint32_t));
   ASSERT_EQ(MemPool_Off(&pool, directory), 32u);   // the first block, at a known place
   char *mine = (char *)MemPool_Alloc(&pool, 32);
   strcpy(mine, "from the parent");
   directory[0] = MemPool_Off(&pool, mine);

   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // Map the same memory a second time, at another address, and attach to the heap.
      void *again = mremap(region, 0, size, MREMAP_MAYMOVE);
      if (again == MAP_FAILED || again == region) {
         _exit(3);
      }
      MemPool child;
      MemPoolSharedHeap_Init(&child, again, 0, nullptr);
      uint32_t *dir = (uint32_t *)MemPool_Ptr(&child, 32);
      if (strcmp((char *)MemPool_Ptr(&child, dir[0]), "from the parent") != 0) {
         _exit(4);
      }
      char *theirs = (char *)MemPool_Alloc(&child, 40);
      strcpy(theirs, "from the child");
      dir[1] = MemPool_Off(&child, theirs);
      MemPool_Free(&child, MemPool_Ptr(&child, dir[0]));
      dir[0] = 0;
      _exit(0);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   ASSERT_EQ(WEXITSTATUS(status), 0);
   EXPECT_EQ(directory[0], 0u);
   ASSERT_NE(directory[1], 0u);
   EXPECT_STREQ((char *)MemPool_Ptr(&pool, directory[1]), "from the child");
   CheckHeap(region, true);
   // The child's free is visible: a new block of that size reuses the freed one.
   EXPECT_EQ(MemPool_Alloc(&pool, 32), mine);
   munmap(region, size);
}

// Both processes allocate and free in one region at the same time, serialised by a
// named SyncMutex that lives in the region too; the heap stays consistent.
TEST(SharedHeapPool, ConcurrentProcessesUnderOneMutex)
{
   SharedRegion shm(1 << 20, "vmdbpool");
   ASSERT_TRUE(shm.Ok());
   MemPool pool;
   ASSERT_TRUE(shm.MakePool(&pool));
   char *heap = shm.Heap();

   auto churn = [&](unsigned seed) {
      std::mt19937 rng(seed);
      std::vector<std::pair<char *, unsigned char>> mine;
      for (int i = 0; i < 3000; i++) {
         if (mine.size() < 40 && rng() % 2 == 0) {
            size_t n = 1 + rng() % 200;
            char *p = (char *)MemPool_Alloc(&pool, n);
            unsigned char fill = (unsigned char)rng();
            memset(p, fill, n);
            mine.emplace_back(p, fill);
         } else if (!mine.empty()) {
            size_t k = rng() % mine.size();
            if ((unsigned char)mine[k].first[0] != mine[k].second) {
               return false;   // someone else's block overlapped ours
            }
            MemPool_Free(&pool, mine[k].first);
            mine.erase(mine.begin() + k);
         }
      }
      for (auto &m : mine) {
         MemPool_Free(&pool, m.first);
      }
      return true;
   };

   ASSERT_NO_FATAL_FAILURE(ChurnInTwoProcesses(churn, 1, 2));
   CheckHeap(heap, true);
   EXPECT_EQ(Blocks(heap).size(), 1u);   // everything given back and merged
   shm.DestroyLock();
   EXPECT_EQ(shm.Leftovers(), std::vector<std::string>{}) << "a wait-queue file was left behind";
}

} // namespace
