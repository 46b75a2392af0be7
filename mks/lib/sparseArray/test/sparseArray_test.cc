#include <gtest/gtest.h>

#include "sparseArray.h"

namespace {

struct Arr {
   SparseArray a;
   explicit Arr(uint32 count) { EXPECT_TRUE(SparseArray_Init(&a, count, sizeof(uint32))); }
   ~Arr() { SparseArray_Destroy(&a); }
   void Define(uint32 id)
   {
      if (id >= SparseArray_Count(&a)) {
         ASSERT_TRUE(SparseArray_SetCount(&a, id + 1));
      }
      SparseArray_SetPresent(&a, id, TRUE);
   }
};

TEST(SparseArray, FreshArrayHandsOutIdZeroAndGrows)
{
   Arr s(0);
   EXPECT_EQ(0u, SparseArray_FindFreeId(&s.a, 0));
   EXPECT_EQ(1u, SparseArray_Count(&s.a));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 0));  // found, not yet marked present
}

TEST(SparseArray, FindFreeIdSkipsPresentAndReusesCleared)
{
   Arr s(0);
   for (uint32 id = 0; id < 5; id++) {
      s.Define(id);
   }
   EXPECT_EQ(5u, SparseArray_FindFreeId(&s.a, 0));
   EXPECT_EQ(6u, SparseArray_Count(&s.a));
   SparseArray_SetPresent(&s.a, 2, FALSE);
   EXPECT_EQ(2u, SparseArray_FindFreeId(&s.a, 0));
   EXPECT_EQ(6u, SparseArray_Count(&s.a));
   // A first id beyond the count comes back with no growth.
   EXPECT_EQ(40u, SparseArray_FindFreeId(&s.a, 40));
   EXPECT_EQ(6u, SparseArray_Count(&s.a));
}

TEST(SparseArray, GetChecksCountAndPresence)
{
   Arr s(8);
   s.Define(3);
   *static_cast<uint32 *>(SparseArray_Get(&s.a, 3)) = 77;
   s.Define(100);  // growth keeps earlier elements and bits
   ASSERT_NE(nullptr, SparseArray_Get(&s.a, 3));
   EXPECT_EQ(77u, *static_cast<uint32 *>(SparseArray_Get(&s.a, 3)));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 4));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, (uint32)-1));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 101));
   SparseArray_SetPresent(&s.a, 5000, TRUE);  // beyond the capacity: ignored
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 5000));
   EXPECT_TRUE(SparseArray_SetCount(&s.a, 4));
   EXPECT_TRUE(SparseArray_Trim(&s.a));
   EXPECT_NE(nullptr, SparseArray_Get(&s.a, 3));
   EXPECT_EQ(nullptr, SparseArray_Get(&s.a, 100));
}

}  // namespace
