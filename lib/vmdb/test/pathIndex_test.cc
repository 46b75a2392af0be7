// The hash index beside a string tree: a differential run against the tree's own search
// through growth, removals and the reuse of removed slots, with keys that share long
// prefixes and differ only at their end, as paths do.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pathIndex.h"

namespace {

std::string
KeyOf(int i)
{
   return "/vm/#1/mvm/policyState/val/metadata/devices/#" + std::to_string(i) +
          "/lastConnected/";
}

// A tree in a pool with an index beside it, as the database keeps them.
class PathIndex : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(MemPoolStdHeap_Init(&pool));
      tree = StrTree_CreateInPool(&pool);
      ASSERT_NE(tree, nullptr);
      index = PathIndex_Create(&pool);
      ASSERT_NE(index, 0u);
   }
   void TearDown() override
   {
      if (index != 0) {
         PathIndex_Destroy(&pool, index);
      }
      if (tree != nullptr) {
         StrTree_Destroy(tree);
      }
   }
   MemPool pool;
   StrTree *tree = nullptr;
   uint32 index = 0;
};

TEST_F(PathIndex, FindsWhatTheTreeFindsThroughChurn)
{

   std::mt19937 rng(7);
   std::set<int> present;
   const int kKeys = 3000;
   // Phases: fill (growth), churn (removed slots reused), drain (most removed), refill.
   const struct {
      int steps;
      int addPercent;
   } phases[] = {{4000, 90}, {20000, 50}, {6000, 10}, {4000, 80}};
   for (const auto &phase : phases) {
      for (int s = 0; s < phase.steps; s++) {
         int k = (int)(rng() % kKeys);
         std::string key = KeyOf(k);
         bool add = (int)(rng() % 100) < phase.addPercent;
         if (add && present.count(k) == 0) {
            StrTreeNode *n = StrTree_Insert(tree, key.c_str(), (uint32)k);
            ASSERT_NE(n, nullptr);
            ASSERT_TRUE(PathIndex_Add(tree, index, n));
            present.insert(k);
         } else if (!add && present.count(k) != 0) {
            StrTreeNode *n = StrTree_Find(tree, key.c_str());
            ASSERT_NE(n, nullptr);
            PathIndex_Remove(tree, index, n);
            StrTree_Remove(tree, n);
            present.erase(k);
         }
      }
      const PathIndexBody *b = (const PathIndexBody *)MemPool_Ptr(&pool, index);
      EXPECT_EQ(b->used, (int32)present.size());
      EXPECT_LE((uint64)(b->used + b->dead) * 4, (uint64)(b->mask + 1) * 3);
      for (int k = 0; k < kKeys; k++) {
         std::string key = KeyOf(k);
         StrTreeNode *viaIndex = PathIndex_Find(tree, index, key.c_str());
         ASSERT_EQ(viaIndex, StrTree_Find(tree, key.c_str())) << key;
         if (viaIndex != nullptr) {
            EXPECT_EQ(viaIndex->value, (uint32)k);
         }
      }
      // A key's prefix, a longer key and the empty key are other keys.
      std::string some = KeyOf(1);
      for (const std::string &other :
           {some.substr(0, some.size() - 1), some + "x", std::string()}) {
         EXPECT_EQ(PathIndex_Find(tree, index, other.c_str()), nullptr) << other;
      }
   }
}

// An emptied index (a transaction's, at its end) finds none of the keys it held and takes
// new ones, whether it kept its room for a use like the last, halved it after a use that
// left it mostly empty, or gave back the room of a very large tree.
TEST_F(PathIndex, ClearForgetsEveryKeyWhateverRoomItKeeps)
{
   const PathIndexBody *b = (const PathIndexBody *)MemPool_Ptr(&pool, index);
   auto fill = [&](int from, int count) {
      for (int k = from; k < from + count; k++) {
         StrTreeNode *n = StrTree_Insert(tree, KeyOf(k).c_str(), (uint32)k);
         ASSERT_NE(n, nullptr);
         ASSERT_TRUE(PathIndex_Add(tree, index, n));
      }
   };
   auto clear = [&]() {
      StrTree_Clear(tree);
      PathIndex_Clear(&pool, index);
   };
   auto findsExactly = [&](int from, int count) {
      for (int k = 0; k < 40000; k += k < 3100 ? 1 : 97) {
         StrTreeNode *n = PathIndex_Find(tree, index, KeyOf(k).c_str());
         ASSERT_EQ(n != nullptr, k >= from && k < from + count) << k;
         if (n != nullptr) {
            ASSERT_EQ(n->value, (uint32)k);
         }
      }
   };
   const struct {
      const char *name;
      int keys;        // held before the clear
      bool roomKept;   // the same slot count after it
   } cases[] = {
      {"a use like the last", 3000, true},
      {"a use that leaves most room empty", 10, false},
      {"a very large tree", 20000, false},
   };
   int from = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.keys == 3000) {
         fill(from, c.keys);   // grown to fit
         clear();
      }
      uint32 slots = b->mask + 1;
      fill(from, c.keys);
      slots = std::max(slots, b->mask + 1);
      clear();
      EXPECT_EQ(b->used, 0);
      EXPECT_EQ(b->mask + 1 == slots, c.roomKept) << slots << " -> " << b->mask + 1;
      ASSERT_NO_FATAL_FAILURE(findsExactly(0, 0));
      from += 7;
      ASSERT_NO_FATAL_FAILURE(fill(from, 3000));
      ASSERT_NO_FATAL_FAILURE(findsExactly(from, 3000));
      clear();
   }
}

} // namespace
