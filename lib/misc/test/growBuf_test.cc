// GrowBuf growth rule and ownership, and the DynArray over it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dynarray.h"
#include "growBuf.h"

TEST(GrowBuf, GrowthRuleFromFirstKilobyteToFixedSteps)
{
   // The block doubles up to 262144 bytes and then grows by 262144, so 300000 becomes 562144. The
   // minimum is a total size, not an increment, and a call grows the block even when the minimum
   // is already met: 131072 with a minimum of 1 still doubles.
   struct {
      size_t allocated;
      size_t minimum;
      size_t expect;
   } cases[] = {
      {0, 1, 1024},
      {0, 5000, 5000},
      {1024, 1025, 2048},
      {131072, 1, 262144},
      {262143, 1, 524286},
      {262144, 1, 524288},
      {300000, 1, 562144},
      {300000, 1000000, 1000000},  // more than one step: exactly what is needed
   };
   for (auto &c : cases) {
      GrowBuf b;
      GrowBuf_Init(&b);
      if (c.allocated > 0) {
         // The buffer takes over the malloc'ed block and counts all of it as used, which is why
         // the size checked below equals c.allocated. Destroy then releases it.
         GrowBuf_Attach(&b, c.allocated, malloc(c.allocated));
      }
      ASSERT_TRUE(GrowBuf_Enlarge(&b, c.minimum));
      EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), c.expect) << c.allocated << " " << c.minimum;
      // Enlarging changes the capacity only, not the number of used bytes.
      EXPECT_EQ(GrowBuf_GetSize(&b), c.allocated);
      GrowBuf_Destroy(&b);
   }
}

TEST(GrowBuf, AppendKeepsBytesInOrder)
{
   GrowBuf b;
   GrowBuf_Init(&b);
   EXPECT_TRUE(GrowBuf_Append(&b, "x", 0));
   EXPECT_EQ(GrowBuf_Get(&b), nullptr);  // a zero-length append changes nothing
   EXPECT_TRUE(GrowBuf_Append(&b, "a", 1));
   EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 1024u);

   std::string expect = "a";
   for (int i = 0; i < 5000; i++) {
      std::string piece = std::to_string(i) + ",";
      ASSERT_TRUE(GrowBuf_Append(&b, piece.data(), piece.size()));
      expect += piece;
   }
   // The loop leaves 23891 bytes in use, so this append needs 623891 in total, far more than one
   // doubling can supply.
   std::string big(600000, 'z');
   ASSERT_TRUE(GrowBuf_Append(&b, big.data(), big.size()));
   expect += big;
   ASSERT_EQ(GrowBuf_GetSize(&b), expect.size());
   EXPECT_EQ(memcmp(GrowBuf_Get(&b), expect.data(), expect.size()), 0);

   // Copies are independent and hold the used bytes.
   GrowBuf c;
   // The target has not been initialised: the copy sets up every field the checks below read, and
   // takes over the capacity as well as the used bytes.
   ASSERT_TRUE(GrowBuf_Copy(&b, &c));
   EXPECT_EQ(GrowBuf_GetSize(&c), GrowBuf_GetSize(&b));
   EXPECT_EQ(GrowBuf_GetAllocatedSize(&c), GrowBuf_GetAllocatedSize(&b));
   EXPECT_NE(GrowBuf_Get(&c), GrowBuf_Get(&b));
   EXPECT_EQ(memcmp(GrowBuf_Get(&c), expect.data(), expect.size()), 0);
   char *d = static_cast<char *>(GrowBuf_CopyData(&b));
   EXPECT_EQ(memcmp(d, expect.data(), expect.size()), 0);
   free(d);
   GrowBuf_Destroy(&c);

   ASSERT_TRUE(GrowBuf_Trim(&b));
   EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), expect.size());
   // Detaching hands the block to the caller and leaves the buffer without one, so the block is
   // freed directly and b can be initialised again without a Destroy.
   void *block = GrowBuf_Detach(&b);
   EXPECT_EQ(GrowBuf_Get(&b), nullptr);
   EXPECT_EQ(memcmp(block, expect.data(), expect.size()), 0);
   free(block);

   // Trimming an empty buffer releases its block.
   GrowBuf_Init(&b);
   // Enlarge without an append leaves the size at zero, so the trim has no bytes to keep.
   ASSERT_TRUE(GrowBuf_Enlarge(&b, 10));
   ASSERT_TRUE(GrowBuf_Trim(&b));
   EXPECT_EQ(GrowBuf_Get(&b), nullptr);
   EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 0u);
   d = static_cast<char *>(GrowBuf_CopyData(&b));
   EXPECT_NE(d, nullptr);  // NULL would mean exhausted memory
   free(d);
}

TEST(GrowBuf, AppendThatWouldWrapFailsUnchanged)
{
   GrowBuf b;
   GrowBuf_Init(&b);
   ASSERT_TRUE(GrowBuf_Append(&b, "abc", 3));
   volatile size_t huge = SIZE_MAX - 1;  // not a constant the compiler can see through
   // 3 + (SIZE_MAX - 1) wraps to 1, which would seem to fit the existing block. The call has to
   // fail before copying, as the source holds only a few bytes.
   EXPECT_FALSE(GrowBuf_Append(&b, "abc", huge));
   EXPECT_EQ(GrowBuf_GetSize(&b), 3u);
   EXPECT_EQ(memcmp(GrowBuf_Get(&b), "abc", 3), 0);
   GrowBuf_Destroy(&b);
}

static int
CmpInt(const void *a, const void *b)
{
   int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
   // Yields -1, 0 or 1; a plain x - y could overflow for distant values.
   return (x > y) - (x < y);
}

TEST(DynArray, CountsAddressesSortsAndCopies)
{
   DynArray a;
   ASSERT_TRUE(DynArray_Init(&a, 0, sizeof(int)));
   EXPECT_EQ(DynArray_Count(&a), 0u);
   EXPECT_EQ(DynArray_AddressOf(&a, 0), nullptr);
   ASSERT_TRUE(DynArray_SetCount(&a, 300));
   EXPECT_EQ(DynArray_Count(&a), 300u);
   // 300 ints of 4 bytes take 1200 bytes, more than the first kilobyte, so the exact need is
   // allocated.
   EXPECT_EQ(DynArray_AllocCount(&a), 300u);  // first growth: 1024 bytes, or what is needed
   // 7919 shares no factor with 300, so the products modulo 300 hit each value from 0 to 299 once.
   // After sorting, slot i must therefore hold i.
   for (int i = 0; i < 300; i++) {
      *static_cast<int *>(DynArray_AddressOf(&a, i)) = (i * 7919) % 300;
   }
   EXPECT_EQ(DynArray_AddressOf(&a, 300), nullptr);  // index = count
   DynArray_Sort(&a, CmpInt);
   for (int i = 0; i < 300; i++) {
      EXPECT_EQ(*static_cast<int *>(DynArray_AddressOf(&a, i)), i);
   }

   DynArray b;
   ASSERT_TRUE(DynArray_Init(&b, 0, sizeof(int)));
   // Unlike the target of GrowBuf_Copy above, b is initialised first, with the same element width.
   ASSERT_TRUE(DynArray_Copy(&a, &b));
   EXPECT_EQ(DynArray_Count(&b), 300u);
   EXPECT_EQ(*static_cast<int *>(DynArray_AddressOf(&b, 299)), 299);

   ASSERT_TRUE(DynArray_SetCount(&a, 10));
   ASSERT_TRUE(DynArray_Trim(&a));
   EXPECT_EQ(DynArray_AllocCount(&a), 10u);
   EXPECT_FALSE(DynArray_SetCount(&a, SIZE_MAX / 2));  // count x width wraps
   // A failed SetCount leaves the old count in place.
   EXPECT_EQ(DynArray_Count(&a), 10u);
   DynArray_Destroy(&a);
   DynArray_Destroy(&b);
}
