// The quick generator's determinism and spread, and kernel random bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "random.h"

TEST(Random, QuickIsDeterministicPerSeed)
{
   RandomQuickState *a = Random_QuickSeed(42);
   RandomQuickState *b = Random_QuickSeed(42);
   RandomQuickState *c = Random_QuickSeed(43);
   ASSERT_NE(a, nullptr);
   std::vector<uint32> va, vc;
   for (int i = 0; i < 1000; i++) {
      uint32 x = Random_Quick(a);
      EXPECT_EQ(x, Random_Quick(b));
      va.push_back(x);
      vc.push_back(Random_Quick(c));
   }
   EXPECT_NE(va, vc);
   // Not a statistical test: just that the values spread over the whole word.
   std::set<uint32> distinct(va.begin(), va.end());
   EXPECT_GT(distinct.size(), 990u);
   int high = 0;
   for (uint32 x : va) {
      high += x >> 31;
   }
   EXPECT_GT(high, 400);
   EXPECT_LT(high, 600);
   free(a);
   free(b);
   free(c);
}

TEST(Random, CryptoFillsTheBuffer)
{
   std::vector<unsigned char> x(4096, 0), y(4096, 0);
   ASSERT_TRUE(Random_Crypto(x.size(), x.data()));
   ASSERT_TRUE(Random_Crypto(y.size(), y.data()));
   EXPECT_NE(x, y);
   int zeros = 0;
   for (unsigned char v : x) {
      zeros += v == 0;
   }
   EXPECT_LT(zeros, 64);  // about 16 expected
   EXPECT_TRUE(Random_Crypto(0, nullptr));
}
