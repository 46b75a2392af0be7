// The sparse bitmap against a plain model, and its folding of uniform regions.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "bitmap.h"

namespace {

size_t
RootOnly()
{
   Bitmap *bm = Bitmap_Create();
   size_t s = Bitmap_GetMemorySize(bm);
   Bitmap_Destroy(&bm);
   return s;
}

} // namespace

TEST(Bitmap, EmptyBitmapAndTheTopOfTheIndexSpace)
{
   Bitmap *bm = Bitmap_Create();
   EXPECT_FALSE(Bitmap_Test(bm, 0));
   EXPECT_FALSE(Bitmap_Test(bm, 0xFFFFFFFFu));
   EXPECT_EQ(Bitmap_NextBit(bm, 77, TRUE), 77u);   // no one anywhere: its own argument
   EXPECT_EQ(Bitmap_NextBit(bm, 77, FALSE), 78u);
   EXPECT_EQ(Bitmap_NextBit(bm, 0xFFFFFFFFu, FALSE), 0xFFFFFFFFu);

   EXPECT_FALSE(Bitmap_Set(bm, 0xFFFFFFFFu, TRUE));
   EXPECT_TRUE(Bitmap_Set(bm, 0xFFFFFFFFu, TRUE));  // answers the previous value
   EXPECT_EQ(Bitmap_NextBit(bm, 3, TRUE), 0xFFFFFFFFu);
   EXPECT_EQ(Bitmap_NextBit(bm, 0xFFFFFFFEu, FALSE), 0xFFFFFFFEu);
   EXPECT_FALSE(Bitmap_Set(bm, 0, TRUE));
   EXPECT_EQ(Bitmap_NextBit(bm, 0, TRUE), 0xFFFFFFFFu);

   // Clearing everything again folds the tree back to the root alone.
   EXPECT_TRUE(Bitmap_Set(bm, 0xFFFFFFFFu, FALSE));
   EXPECT_TRUE(Bitmap_Set(bm, 0, FALSE));
   EXPECT_EQ(Bitmap_GetMemorySize(bm), RootOnly());
   Bitmap_Destroy(&bm);
   EXPECT_EQ(bm, nullptr);
}

TEST(Bitmap, FullLeafFoldsIntoItsParentAndComesBack)
{
   Bitmap *bm = Bitmap_Create();
   const uint32 base = 5u << 14;  // one leaf covers 32 x 512 bits
   for (uint32 i = 0; i < 32 * 512; i++) {
      Bitmap_Set(bm, base + i, TRUE);
   }
   // Only the middle node remains below the root: the leaf became one set entry.
   size_t withMiddle = Bitmap_GetMemorySize(bm);
   Bitmap *probe = Bitmap_Create();
   Bitmap_Set(probe, 0, TRUE);
   size_t withMiddleAndLeaf = Bitmap_GetMemorySize(probe);
   Bitmap_Destroy(&probe);
   EXPECT_GT(withMiddle, RootOnly());
   EXPECT_LT(withMiddle, withMiddleAndLeaf);

   EXPECT_EQ(Bitmap_NextBit(bm, 0, TRUE), base);
   EXPECT_EQ(Bitmap_NextBit(bm, base, FALSE), base + 32 * 512);

   // Clearing one bit materialises a leaf whose other 16383 bits read as set.
   EXPECT_TRUE(Bitmap_Set(bm, base + 1000, FALSE));
   EXPECT_EQ(Bitmap_GetMemorySize(bm), withMiddleAndLeaf);
   int set = 0;
   for (uint32 i = 0; i < 32 * 512; i++) {
      set += Bitmap_Test(bm, base + i);
   }
   EXPECT_EQ(set, 16383);
   EXPECT_EQ(Bitmap_NextBit(bm, base, FALSE), base + 1000);
   EXPECT_EQ(Bitmap_NextBit(bm, base + 999, TRUE), base + 1001);
   Bitmap_Destroy(&bm);
}

TEST(Bitmap, RandomRunsAgreeWithAModel)
{
   std::mt19937 rng(11);
   Bitmap *bm = Bitmap_Create();
   std::set<uint32> ones;  // the model: indices that are set
   // Runs in a few clustered regions plus scattered single bits over the whole space.
   const uint32 regions[] = {0, 0x00800000u - 3000, 0x7FFFC000u, 0xFFFFFFFFu - 70000};
   for (int round = 0; round < 400; round++) {
      uint32 start;
      uint32 len;
      if (round % 5 == 4) {
         start = rng();
         len = 1;
      } else {
         start = regions[rng() % 4] + rng() % 60000;
         len = 1 + rng() % 6000;
      }
      bool v = rng() % 3 != 0;
      for (uint64_t i = start; i < uint64_t(start) + len && i <= 0xFFFFFFFFu; i++) {
         bool was = ones.count(uint32(i)) != 0;
         ASSERT_EQ(Bitmap_Set(bm, uint32(i), v), was);
         if (v) {
            ones.insert(uint32(i));
         } else {
            ones.erase(uint32(i));
         }
      }
   }
   // Every probe's answer for both values, from a sample of positions.
   std::vector<uint32> probes = {0, 1, 0xFFFFFFFEu, 0xFFFFFFFFu};
   for (uint32 x : ones) {
      if (rng() % 50 == 0) {
         probes.push_back(x);
         probes.push_back(x - 1);
      }
   }
   for (int i = 0; i < 300; i++) {
      probes.push_back(rng());
   }
   for (uint32 p : probes) {
      EXPECT_EQ(Bitmap_Test(bm, p), ones.count(p) != 0) << p;
      auto it = ones.upper_bound(p);
      uint32 expectOne = it == ones.end() ? p : *it;
      EXPECT_EQ(Bitmap_NextBit(bm, p, TRUE), expectOne) << p;
      uint64_t z = uint64_t(p) + 1;
      while (z <= 0xFFFFFFFFu && ones.count(uint32(z))) {
         z++;
      }
      uint32 expectZero = z > 0xFFFFFFFFu ? p : uint32(z);
      EXPECT_EQ(Bitmap_NextBit(bm, p, FALSE), expectZero) << p;
   }
   // Clearing every set bit leaves the root alone, whatever was built on the way.
   for (uint32 x : ones) {
      ASSERT_TRUE(Bitmap_Set(bm, x, FALSE));
   }
   EXPECT_EQ(Bitmap_GetMemorySize(bm), RootOnly());
   Bitmap_Destroy(&bm);
}
