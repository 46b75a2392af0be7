// Dense bit vectors: rounding, resizing, union counts, bit and extent searches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "bitVector.h"

// Checks the dense bit vector on hand-picked values first, then against a plain std::vector<bool>.
// The first two tests pin down the rounding to 32-bit words, the state of words gained or lost by
// a resize, and the count a union returns. The last one writes the same random runs to vector and
// model, then compares both searches for both bit values from each start position, including a few
// past the end.
TEST(BitVector, RoundsToWholeWordsAndResizes)
{
   BitVector *bv = BitVector_Alloc(1);
   EXPECT_EQ(bv->numBits, 32u);
   EXPECT_EQ(bv->numWords, 1u);
   BitVector_Set(bv, 31);
   BitVector *same = bv;
   EXPECT_TRUE(BitVector_Resize(&bv, 20));  // still one word: no work
   EXPECT_EQ(bv, same);
   // 100 bits need four words, hence 128. The call takes the address of bv and may change it, so
   // `same` is not used from here on.
   ASSERT_TRUE(BitVector_Resize(&bv, 100));
   EXPECT_EQ(bv->numBits, 128u);
   EXPECT_TRUE(BitVector_Test(bv, 31));
   for (uint32 i = 32; i < 128; i++) {
      EXPECT_FALSE(BitVector_Test(bv, i));  // new words are clear
   }
   BitVector_Set(bv, 100);
   // Bit 100 lives in word 3 (100 / 32), which a shrink to two words drops.
   ASSERT_TRUE(BitVector_Resize(&bv, 64));
   EXPECT_EQ(bv->numWords, 2u);
   ASSERT_TRUE(BitVector_Resize(&bv, 128));
   EXPECT_FALSE(BitVector_Test(bv, 100));  // dropped words come back clear
   BitVector_Free(bv);

   bv = BitVector_Alloc(0);
   EXPECT_EQ(bv->numBits, 0u);
   uint32 idx;
   EXPECT_FALSE(BitVector_NextBit(bv, 0, TRUE, &idx));
   BitVector_Free(bv);
}

TEST(BitVector, UnionCountsOnlyNewBits)
{
   BitVector *a = BitVector_Alloc(96);
   BitVector *b = BitVector_Alloc(64);
   for (uint32 i : {0u, 5u, 33u, 63u, 70u}) {
      BitVector_Set(a, i);
   }
   BitVector_Set(b, 5);
   BitVector_Set(b, 40);
   EXPECT_EQ(BitVector_Union(a, b), 3u);  // 0, 33, 63 new; 70 lies beyond b
   EXPECT_EQ(b->words[0], 0x21u);
   // Bits 33, 40 and 63 are bits 1, 8 and 31 of word 1: 0x2 + 0x100 + 0x80000000.
   EXPECT_EQ(b->words[1], 0x80000102u);
   EXPECT_EQ(BitVector_Union(a, b), 0u);
   BitVector_Free(a);
   BitVector_Free(b);
}

TEST(BitVector, NextBitAndExtentAgreeWithAPlainModel)
{
   std::mt19937 rng(7);
   const uint32 n = 1000;
   BitVector *bv = BitVector_Alloc(n);
   std::vector<bool> model(bv->numBits);
   for (int run = 0; run < 60; run++) {
      uint32 start = rng() % n, len = rng() % 40;
      bool v = rng() & 1;
      // The run is cut at numBits, which is 1000 rounded up to 1024, so the model is never indexed
      // past its end.
      for (uint32 i = start; i < start + len && i < bv->numBits; i++) {
         v ? BitVector_Set(bv, i) : BitVector_Clear(bv, i);
         model[i] = v;
      }
   }
   for (uint32 start = 0; start < bv->numBits + 3; start++) {
      for (int value = 0; value < 2; value++) {
         uint32 expect = start;
         while (expect < bv->numBits && model[expect] != (value != 0)) {
            expect++;
         }
         uint32 got = 12345, first = 0, length = 0;
         bool found = BitVector_NextBit(bv, start, value, &got);
         ASSERT_EQ(found, expect < bv->numBits) << start << " " << value;
         if (!found) {
            EXPECT_FALSE(BitVector_NextExtent(bv, start, value, &first, &length));
            continue;
         }
         EXPECT_EQ(got, expect);
         ASSERT_TRUE(BitVector_NextExtent(bv, start, value, &first, &length));
         uint32 end = first;
         while (end < bv->numBits && model[end] == (value != 0)) {
            end++;
         }
         EXPECT_EQ(first, expect);
         EXPECT_EQ(length, end - first) << start << " " << value;
      }
   }
   BitVector_Free(bv);
}
