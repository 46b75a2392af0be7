/*
 * Block cache and grain-table cache: shared zero items, fill on insert, pins, and the
 * wait list order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "grainTableCache.h"

TEST(BlockCache, ZeroItemsAreSharedUntilWritten)
{
   GrainTableCache *c = nullptr;
   ASSERT_EQ(GrainTableCache_Create(4, 2048, &c), 0);
   EXPECT_FALSE(GrainTableCache_IsCached(c, 0));
   for (uint32_t i = 0; i < 3; i++) {
      uint32_t *t = GrainTableCache_Add(c, i);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ((uintptr_t)t % 4096, 0u);
      EXPECT_EQ(t[511], 0u);
   }
   GrainTableCache_SetEntry(c, 2, 7, 99);
   for (uint32_t i = 0; i < 3; i++) {
      GrainTableCache_ReleaseIfZero(c, i);
   }
   EXPECT_EQ(GrainTableCache_GetEntry(c, 0, 7), 0u);
   GrainTableCache *c2 = nullptr;
   ASSERT_EQ(GrainTableCache_Create(4, 2048, &c2), 0);
   GrainTableCache_Add(c2, 0);
   GrainTableCache_Add(c2, 1);
   GrainTableCache_ReleaseIfZero(c2, 0);
   GrainTableCache_ReleaseIfZero(c2, 1);
   EXPECT_TRUE(GrainTableCache_IsCached(c2, 0));
   EXPECT_EQ(GrainTableCache_GetEntry(c2, 0, 5), 0u);
   /* Writing one entry gives that item a fresh table; the other still reads zeros. */
   GrainTableCache_SetEntry(c2, 1, 5, 1234);
   EXPECT_EQ(GrainTableCache_GetEntry(c2, 1, 5), 1234u);
   EXPECT_EQ(GrainTableCache_GetEntry(c2, 1, 6), 0u);
   EXPECT_EQ(GrainTableCache_GetEntry(c2, 0, 5), 0u);
   EXPECT_EQ(GrainTableCache_GetEntry(c, 2, 7), 99u);
   GrainTableCache_Destroy(c);
   GrainTableCache_Destroy(c2);
}

TEST(BlockCache, InsertFillsAndPinsCount)
{
   BlockCache *bc = BlockCache_Create(0, 2, 512);
   EXPECT_FALSE(BlockCache_Has(bc, 1));
   EXPECT_EQ(BlockCache_Get(bc, 1), nullptr);
   int calls = 0;
   auto fill = [](void *data, void *item) -> int {
      ++*(int *)data;
      ((uint8_t *)item)[3] = 42;
      return 7;
   };
   EXPECT_EQ(BlockCache_Insert(bc, 1, fill, &calls), 7);
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(((uint8_t *)BlockCache_Get(bc, 1))[3], 42);
   /* Odd-sized tails count in the zero test too. */
   BlockCache_ReleaseIfZero(bc, 1);
   EXPECT_EQ(((uint8_t *)BlockCache_Get(bc, 1))[3], 42);
   EXPECT_EQ(BlockCache_Insert(bc, 1, nullptr, nullptr), 0);
   EXPECT_EQ(((uint8_t *)BlockCache_Get(bc, 1))[3], 0);
   BlockCache_Pin(bc, 0);
   BlockCache_Pin(bc, 0);
   BlockCache_Unpin(bc, 0);
   EXPECT_TRUE(BlockCache_IsPinned(bc, 0));
   BlockCache_Unpin(bc, 0);
   EXPECT_FALSE(BlockCache_IsPinned(bc, 0));
   BlockCache_Destroy(bc);

   BlockCache *odd = BlockCache_Create(0, 1, 7);
   BlockCache_Insert(odd, 0, nullptr, nullptr);
   ((uint8_t *)BlockCache_Get(odd, 0))[6] = 1;
   BlockCache_ReleaseIfZero(odd, 0);
   EXPECT_EQ(((uint8_t *)BlockCache_Get(odd, 0))[6], 1);
   BlockCache_Destroy(odd);
}

namespace {
struct Waiter {
   std::vector<int> *log;
   int id;
};
void Record(void *data)
{
   Waiter *w = (Waiter *)data;
   w->log->push_back(w->id);
}
} // namespace

TEST(GrainTableCache, WaitersRunOldestFirstOnceLoaded)
{
   GrainTableCache *c = nullptr;
   ASSERT_EQ(GrainTableCache_Create(3, 2048, &c), 0);
   std::vector<int> log;
   Waiter w[4] = {{&log, 1}, {&log, 2}, {&log, 3}, {&log, 9}};
   GrainTableCache_Add(c, 1);
   GrainTableCache_Wait(c, 1, Record, &w[0]);
   GrainTableCache_Wait(c, 2, Record, &w[3]);
   GrainTableCache_Wait(c, 1, Record, &w[1]);
   GrainTableCache_Wait(c, 1, Record, &w[2]);
   EXPECT_TRUE(GrainTableCache_HasWaiters(c, 1));
   EXPECT_FALSE(GrainTableCache_HasWaiters(c, 0));
   /* Not loaded yet: waking calls nothing. */
   GrainTableCache_Wake(c, 1);
   EXPECT_TRUE(log.empty());
   GrainTableCache_SetLoaded(c, 1);
   EXPECT_TRUE(GrainTableCache_IsLoaded(c, 1));
   GrainTableCache_Wake(c, 1);
   EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
   EXPECT_FALSE(GrainTableCache_HasWaiters(c, 1));
   EXPECT_TRUE(GrainTableCache_HasWaiters(c, 2));
   GrainTableCache_ClearLoaded(c, 1);
   EXPECT_FALSE(GrainTableCache_IsLoaded(c, 1));
   GrainTableCache_Destroy(c); /* frees the waiter left on item 2 */
}
