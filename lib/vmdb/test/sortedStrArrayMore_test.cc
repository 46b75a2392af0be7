// Sorted arrays and trees when memory runs short: the step that sets how far the array
// grows and shrinks, and creates that fail part-way through a small region giving every
// block they took back to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mempool.h"
#include "rbtree.h"
#include "vmdbTestHeap.h"

namespace {

TEST(SortedStrArray, SetStepSetsTheNextGrowthAndShrink)
{
   SortedStrArray *a = SortedStrArray_Create(2, 2);
   ASSERT_NE(a, nullptr);
   ASSERT_TRUE(SortedStrArray_Insert(a, "b", 1));
   ASSERT_TRUE(SortedStrArray_Insert(a, "d", 2));
   EXPECT_EQ(SortedStrArray_Capacity(a), 2);

   EXPECT_EQ(SortedStrArray_SetStep(a, 5), 5);
   ASSERT_TRUE(SortedStrArray_Insert(a, "c", 3));
   EXPECT_EQ(SortedStrArray_Capacity(a), 7);   // grown by the new step, not the old one
   ASSERT_TRUE(SortedStrArray_Insert(a, "a", 4));
   ASSERT_TRUE(SortedStrArray_RemoveAt(a, 0));
   EXPECT_EQ(SortedStrArray_Capacity(a), 7);   // 7 - 3 < 5: the old step would shrink
   ASSERT_TRUE(SortedStrArray_RemoveAt(a, 0));
   EXPECT_EQ(SortedStrArray_Capacity(a), 2);   // 7 - 2 >= 5: shrunk to the count

   // Steps below 1 are stored as 1: the array still grows and gives slack back.
   for (int32_t step : {0, -4, INT32_MIN}) {
      EXPECT_EQ(SortedStrArray_SetStep(a, step), 1) << step;
   }
   ASSERT_TRUE(SortedStrArray_Insert(a, "e", 5));
   ASSERT_TRUE(SortedStrArray_Insert(a, "f", 6));
   EXPECT_EQ(SortedStrArray_Capacity(a), 4);
   EXPECT_EQ(SortedStrArray_Count(a), 4);
   ASSERT_TRUE(SortedStrArray_RemoveAt(a, 1));
   EXPECT_EQ(SortedStrArray_Capacity(a), 3);
   EXPECT_STREQ(SortedStrArray_KeyAt(a, 0), "c");
   EXPECT_STREQ(SortedStrArray_KeyAt(a, 1), "e");
   EXPECT_STREQ(SortedStrArray_KeyAt(a, 2), "f");
   SortedStrArray_Destroy(a);

   // The same rule holds for the step given at creation.
   a = SortedStrArray_Create(0, 0);
   ASSERT_NE(a, nullptr);
   for (const char *k : {"x", "y", "z"}) {
      ASSERT_TRUE(SortedStrArray_Insert(a, k, 1));
   }
   EXPECT_EQ(SortedStrArray_Capacity(a), 3);
   EXPECT_EQ(SortedStrArray_SetStep(a, 1), 1);
   SortedStrArray_Destroy(a);
}

// ---- A pool that runs out -------------------------------------------------------------

// The layout of the region tells whether a failed create gave back everything: the same
// single free block must remain.
class SmallRegion : public NullHeapRegion {
public:
   using NullHeapRegion::NullHeapRegion;

   // Formats the region and takes all of it but `left` usable bytes.
   void LeaveFree(uint32_t left)
   {
      uint32_t size = Size();
      ASSERT_EQ(SharedHeap_Format(pool_.base, size), 0);
      uint32_t fill = size - 48 - left;   // header, filler block, rest block
      ASSERT_NE(SharedHeap_Alloc(pool_.base, fill), nullptr);
      restOff_ = left == 0 ? kNone : 32 + fill;
      ASSERT_EQ(Word(4), restOff_);
   }

   // The free list is the rest block alone, with its size, as LeaveFree left it.
   void ExpectUntouched(uint32_t left, const std::string &what) const
   {
      ASSERT_EQ(Word(4), restOff_) << what << ", " << left << " bytes left";
      if (restOff_ != kNone) {
         EXPECT_EQ(Word(restOff_), left + 16) << what << ", " << left << " bytes left";
         EXPECT_EQ(Word(restOff_ + 8), kNone) << what << ", " << left;
         EXPECT_EQ(Word(restOff_ + 12), kNone) << what << ", " << left;
      }
   }

private:
   uint32_t restOff_ = 0;
};

struct Maker {
   const char *what;
   // Creates the container, checks it can be used, destroys it; false when create failed.
   std::function<bool(const MemPool *)> run;
};

TEST(Containers, FailedCreatesGiveBackWhatTheyTook)
{
   const std::vector<Maker> makers = {
      {"StrTree", [](const MemPool *p) {
          StrTree *t = StrTree_CreateInPool(p);
          if (t == nullptr) {
             return false;
          }
          EXPECT_EQ(StrTree_Count(t), 0);
          StrTree_Destroy(t);
          return true;
       }},
      {"PathTree", [](const MemPool *p) {
          PathTree *t = PathTree_CreateInPool(p);
          if (t == nullptr) {
             return false;
          }
          PathTree_Destroy(t);
          return true;
       }},
      {"IdTree", [](const MemPool *p) {
          IdTree *t = IdTree_CreateInPool(p);
          if (t == nullptr) {
             return false;
          }
          IdTree_Destroy(t);
          return true;
       }},
      // The storage for 100 entries is by far the largest block: between the body and
      // it, only the sizing of the storage fails.
      {"SortedStrArray(100)", [](const MemPool *p) {
          SortedStrArray *a = SortedStrArray_CreateInPool(p, 100, 10);
          if (a == nullptr) {
             return false;
          }
          EXPECT_EQ(SortedStrArray_Capacity(a), 100);
          SortedStrArray_Destroy(a);
          return true;
       }},
      {"SortedStrArray(0)", [](const MemPool *p) {
          SortedStrArray *a = SortedStrArray_CreateInPool(p, 0, 10);
          if (a == nullptr) {
             return false;
          }
          EXPECT_EQ(SortedStrArray_Capacity(a), 0);
          SortedStrArray_Destroy(a);
          return true;
       }},
   };

   SmallRegion region(4096);
   const uint32_t arrayFixed = sizeof(SortedStrArray) + sizeof(SortedStrArrayBody) + 64;
   const uint32_t storage = 100 * sizeof(SortedStrArrayEntry);
   for (const Maker &m : makers) {
      int failed = 0, failedOnStorage = 0, made = 0;
      for (uint32_t left = 0; left <= 2000; left += 4) {
         ASSERT_NO_FATAL_FAILURE(region.LeaveFree(left));
         if (m.run(region.Pool())) {
            made++;
         } else {
            failed++;
            failedOnStorage += left >= arrayFixed && left < storage;
         }
         ASSERT_NO_FATAL_FAILURE(region.ExpectUntouched(left, m.what));
      }
      EXPECT_GT(failed, 0) << m.what;
      EXPECT_GT(made, 0) << m.what;
      if (std::string(m.what) == "SortedStrArray(100)") {
         EXPECT_GT(failedOnStorage, 0);
      }
   }
}

} // namespace
