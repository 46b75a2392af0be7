// The disk database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddb.h"

namespace {

// The strings are copied before DDB_FreeKeys releases the array. An empty database must still give
// an array, one holding just the terminating null, as the loop reads *p at once.
std::vector<std::string>
Keys(const DDB *d)
{
   std::vector<std::string> out;
   char **k = DDB_GetAllKeys(d);
   for (char **p = k; *p != nullptr; p++) {
      out.push_back(*p);
   }
   DDB_FreeKeys(k);
   return out;
}

TEST(DDB, NewestFirstAndUpdatesKeepTheirPlace)
{
   DDB *d = DDB_Alloc();
   EXPECT_TRUE(Keys(d).empty());
   DDB_Set(d, "a", "1");
   DDB_Set(d, "b", "%d", 2);
   DDB_Set(d, "c", "3");
   EXPECT_EQ(Keys(d), (std::vector<std::string>{"c", "b", "a"}));
   // Setting an existing key replaces its value in place: "a" stays last instead of moving to the
   // front.
   DDB_Set(d, "a", "10");
   EXPECT_EQ(Keys(d), (std::vector<std::string>{"c", "b", "a"}));
   char *v = DDB_Get(d, "a");
   EXPECT_STREQ(v, "10");
   free(v);
   // Keys differ by case, so "A" becomes a fourth entry beside "a".
   DDB_Set(d, "A", "x");
   EXPECT_EQ(Keys(d).size(), 4u);
   EXPECT_EQ(DDB_Get(d, "missing"), nullptr);
   DDB_Free(d);
}

TEST(DDB, Integers)
{
   DDB *d = DDB_Alloc();
   // The leading number counts and the tail is dropped, giving 42; "abc" has no leading digits and
   // fails.
   DDB_Set(d, "n", "42abc");
   DDB_Set(d, "m", "abc");
   DDB_Set(d, "neg", "-7");
   int32 v = 0;
   EXPECT_TRUE(DDB_GetInt(d, "n", &v));
   EXPECT_EQ(v, 42);
   EXPECT_FALSE(DDB_GetInt(d, "m", &v));
   EXPECT_TRUE(DDB_GetInt(d, "neg", &v));
   EXPECT_EQ(v, -7);
   EXPECT_FALSE(DDB_GetInt(d, "none", &v));
   DDB_Free(d);
}

TEST(DDB, ValuesThatWouldAddDescriptorLinesAreRefused)
{
   DDB *d = DDB_Alloc();
   DDB_Set(d, "k", "good");
   for (const char *bad : {"a\nversion=9", "a\rb", "say \"hi\""}) {
      EXPECT_FALSE(DDB_Set(d, "k", "%s", bad)) << bad;
   }
   char *v = DDB_Get(d, "k");
   EXPECT_STREQ(v, "good");
   free(v);
   DDB_Free(d);
}

} // namespace
