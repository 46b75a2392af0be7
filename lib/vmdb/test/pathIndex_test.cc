// The hash index beside a string tree: a differential run against the tree's own search
// through growth, removals and the reuse of removed slots, with keys that share long
// prefixes and differ only at their end, as paths do.
#include <gtest/gtest.h>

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

TEST(PathIndex, FindsWhatTheTreeFindsThroughChurn)
{
   MemPool pool;
   ASSERT_TRUE(MemPoolStdHeap_Init(&pool));
   StrTree *tree = StrTree_CreateInPool(&pool);
   ASSERT_NE(tree, nullptr);
   uint32 index = PathIndex_Create(&pool);
   ASSERT_NE(index, 0u);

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
   PathIndex_Destroy(&pool, index);
   StrTree_Destroy(tree);
}

} // namespace
