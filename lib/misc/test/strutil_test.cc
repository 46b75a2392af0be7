// Tokens, strict numbers, prefixes, sizes for people and GrowBuf printing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "strutil.h"

// These tests check the string helpers for tokens, numbers, prefixes, line lengths, readable sizes
// and printing into a GrowBuf. Token calls share an index that each call moves forward, so their
// order matters. Number conversions are run with a known value already in the output, which shows
// whether a failure leaves it alone. Tokens and size texts are heap strings that the caller frees.
TEST(StrUtil, TokensSkipDelimitersAndMoveTheIndex)
{
   const char *s = " a,b ";
   size_t i = 0;
   char *t = StrUtil_GetNextToken(&i, s, " ,");
   EXPECT_STREQ(t, "a");
   EXPECT_EQ(i, 2u);
   free(t);
   t = StrUtil_GetNextToken(&i, s, " ,");
   EXPECT_STREQ(t, "b");
   EXPECT_EQ(i, 4u);
   free(t);
   // Only the trailing space is left: there is no token, yet the index still moves from 4 to 5.
   EXPECT_EQ(StrUtil_GetNextToken(&i, s, " ,"), nullptr);
   EXPECT_EQ(i, 5u);  // on the NUL

   // One index runs through the whole list while the type of the reading call changes, so every
   // call starts where the last one stopped.
   const char *nums = "12 0x10 -3 junk 99999999999 7";
   i = 0;
   int32 v = 0;
   uint32 u = 0;
   int64 w = 0;
   EXPECT_TRUE(StrUtil_GetNextIntToken(&v, &i, nums, " "));
   EXPECT_EQ(v, 12);
   EXPECT_TRUE(StrUtil_GetNextUintToken(&u, &i, nums, " "));
   EXPECT_EQ(u, 16u);
   EXPECT_TRUE(StrUtil_GetNextIntToken(&v, &i, nums, " "));
   EXPECT_EQ(v, -3);
   // The word "junk" fails to convert but is still consumed, otherwise the 64-bit read below would
   // meet it again.
   EXPECT_FALSE(StrUtil_GetNextIntToken(&v, &i, nums, " "));
   EXPECT_EQ(v, -3);  // untouched on failure
   EXPECT_TRUE(StrUtil_GetNextInt64Token(&w, &i, nums, " "));
   EXPECT_EQ(w, 99999999999LL);
   EXPECT_TRUE(StrUtil_GetNextIntToken(&v, &i, nums, " "));
   EXPECT_EQ(v, 7);
   EXPECT_FALSE(StrUtil_GetNextIntToken(&v, &i, nums, " "));  // no token left
}

TEST(StrUtil, NumberConversionIsStrict)
{
   // The base follows the prefix, so "010" is 8. Leading blanks are accepted and trailing ones
   // refused, and an empty string counts as 0.
   struct {
      const char *s;
      bool ok;
      long long v;
   } ints[] = {
      {"0x1F", true, 31}, {"010", true, 8}, {"12a", false, 0}, {"99999999999", false, 0},
      {"", true, 0}, {"-2147483648", true, INT32_MIN}, {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0}, {" 42", true, 42}, {"42 ", false, 0}, {"0x", false, 0},
      {"08", false, 0}, {"-0x10", true, -16}, {"+5", true, 5},
   };
   for (auto &c : ints) {
      // A value no row expects, so an output written on failure would be noticed.
      int32 v = 12345;
      EXPECT_EQ(StrUtil_StrToInt(&v, c.s), c.ok) << c.s;
      EXPECT_EQ(v, c.ok ? c.v : 12345) << c.s;
   }
   // A minus sign wraps around: "-1" becomes 4294967295. The magnitude must still fit in 32 bits,
   // which 4294967296 does not.
   struct {
      const char *s;
      bool ok;
      unsigned long long v;
   } uints[] = {
      {"4294967295", true, 4294967295u}, {"4294967296", false, 0}, {"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {"-1", true, 4294967295u},  // as strtoul on the 32-bit host
      {"-4294967296", false, 0}, {"1e3", false, 0}, {"077", true, 63},
   };
   for (auto &c : uints) {
      uint32 v = 777;
      EXPECT_EQ(StrUtil_StrToUint(&v, c.s), c.ok) << c.s;
      EXPECT_EQ(v, c.ok ? c.v : 777u) << c.s;
   }
   int64 w = 0;
   EXPECT_TRUE(StrUtil_StrToInt64(&w, "-9223372036854775808"));
   EXPECT_EQ(w, INT64_MIN);
   EXPECT_FALSE(StrUtil_StrToInt64(&w, "9223372036854775808"));
   EXPECT_FALSE(StrUtil_StrToInt64(&w, "123456789012345678901234567890"));
   size_t z = 0;
   // This is 2 to the power 32, one more than a 32-bit size could hold.
   EXPECT_TRUE(StrUtil_StrToSize(&z, "0x100000000"));
   EXPECT_EQ(z, 0x100000000ull);
   EXPECT_FALSE(StrUtil_StrToSize(&z, "5 "));

   // errno of a failed conversion does not leak into the next one.
   errno = ERANGE;
   int32 v;
   EXPECT_TRUE(StrUtil_StrToInt(&v, "5"));

   // The cursor moves past the digits that were read and stays put when there are none, so a
   // caller can go on parsing from it.
   const char *cur = "123abc";
   uint32 u = 0;
   EXPECT_TRUE(StrUtil_DecimalStrToUint(&u, &cur));
   EXPECT_EQ(u, 123u);
   EXPECT_STREQ(cur, "abc");
   EXPECT_FALSE(StrUtil_DecimalStrToUint(&u, &cur));  // no digit
   EXPECT_STREQ(cur, "abc");
   cur = "0x10";
   EXPECT_TRUE(StrUtil_DecimalStrToUint(&u, &cur));  // base 10: just the 0
   EXPECT_EQ(u, 0u);
   EXPECT_STREQ(cur, "x10");
   cur = "99999999999z";
   EXPECT_FALSE(StrUtil_DecimalStrToUint(&u, &cur));
}

TEST(StrUtil, PrefixesSuffixesAndLines)
{
   EXPECT_TRUE(StrUtil_StartsWith("config.kyrn", "config"));
   EXPECT_FALSE(StrUtil_StartsWith("con", "config"));
   EXPECT_TRUE(StrUtil_StartsWith("x", ""));
   EXPECT_TRUE(StrUtil_CaselessStartsWith("HeLLo", "hello"));
   EXPECT_FALSE(StrUtil_CaselessStartsWith("Help", "hello"));
   EXPECT_TRUE(StrUtil_EndsWith("file.kyrn", ".kyrn"));
   EXPECT_FALSE(StrUtil_EndsWith("file.KYRN", ".kyrn"));
   EXPECT_FALSE(StrUtil_EndsWith("a", "ab"));
   EXPECT_TRUE(StrUtil_EndsWith("a", ""));

   // A line's newline counts towards its length: "longer" gives 7. A last line without one counts
   // only its characters, so "the longest tail" gives 16.
   struct {
      const char *s;
      size_t expect;
   } lines[] = {{"", 0}, {"abc", 3}, {"ab\n", 3}, {"a\nlonger\nxy", 7},
                {"a\n\n\n", 2}, {"short\nthe longest tail", 16}};
   for (auto &c : lines) {
      EXPECT_EQ(StrUtil_LongestLineLength(c.s, strlen(c.s)), c.expect) << c.s;
   }
}

TEST(StrUtil, SizesForPeople)
{
   // Values are rounded to one decimal and a zero decimal is dropped: 1100 / 1024 is about 1.07
   // and prints as 1.1, 1030 prints as 1. The unit is picked before rounding, so 1048575 becomes
   // "1024 KB" and not "1 MB". Beyond TB there is no larger unit, hence "1024 TB".
   struct {
      uint64 n;
      const char *s;
   } cases[] = {
      {0, "0 bytes"}, {1, "1 byte"}, {2, "2 bytes"}, {1023, "1023 bytes"}, {1024, "1 KB"},
      {1030, "1 KB"}, {1536, "1.5 KB"}, {1100, "1.1 KB"}, {3ull << 30, "3 GB"},
      {(1ull << 20) * 5 / 2, "2.5 MB"}, {(1ull << 40) * 7, "7 TB"}, {1ull << 50, "1024 TB"},
      {1048575, "1024 KB"}, {UINT64_MAX, "16777216 TB"},
   };
   for (auto &c : cases) {
      char *s = StrUtil_FormatSizeInBytes(c.n);
      EXPECT_STREQ(s, c.s) << c.n;
      free(s);
   }
}

TEST(StrUtil, GrowBufPrintfAppendsWithoutTheNul)
{
   GrowBuf b;
   GrowBuf_Init(&b);
   ASSERT_TRUE(StrUtil_GrowBufPrintf(&b, "%s=%d;", "a", 1));
   EXPECT_EQ(GrowBuf_GetAllocatedSize(&b), 1024u);
   std::string expect = "a=1;";
   // The loop adds 300 pieces of six bytes, 1800 in all, which outgrows the first 1024 bytes while
   // earlier text has to survive.
   for (int i = 0; i < 300; i++) {
      ASSERT_TRUE(StrUtil_GrowBufPrintf(&b, "%05d|", i));
      expect += std::string(5 - std::min<size_t>(5, std::to_string(i).size()), '0') +
                std::to_string(i) + "|";
   }
   // Together with its brackets this adds 5002 bytes in a single print, more than the first
   // allocation holds.
   std::string big(5000, 'b');
   StrUtil_SafeGrowBufPrintf(&b, "<%s>", big.c_str());
   expect += "<" + big + ">";
   // Checked before the contents, since the comparison below builds its string from this size.
   ASSERT_EQ(GrowBuf_GetSize(&b), expect.size());
   EXPECT_EQ(std::string(static_cast<char *>(GrowBuf_Get(&b)), GrowBuf_GetSize(&b)), expect);
   // The NUL was written just past the used bytes, outside the size.
   EXPECT_EQ(static_cast<char *>(GrowBuf_Get(&b))[GrowBuf_GetSize(&b)], '\0');

   // A conversion the engine rejects fails without growing the buffer forever.
   size_t before = GrowBuf_GetSize(&b);
   EXPECT_FALSE(StrUtil_GrowBufPrintf(&b, "%lc", static_cast<wint_t>(0x20AC)));
   // A failed print leaves the size as it was, so no partial text is appended.
   EXPECT_EQ(GrowBuf_GetSize(&b), before);
   GrowBuf_Destroy(&b);
}
