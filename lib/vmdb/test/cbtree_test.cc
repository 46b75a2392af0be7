// The callback tree: placeholders that stand for every element, copies in element nodes,
// counts and pruning. Each node's data word is a bit set of the keys it holds.
#include <gtest/gtest.h>

#include <string>

#include "cbtree.h"

namespace {

Bool Add(Cbtree *, uint32 data, uint32 key, uint32 *out) { *out = data | key; return TRUE; }
Bool Remove(Cbtree *, uint32 data, uint32 key, uint32 *out)
{
   *out = data & ~key;
   return (data & key) != 0;
}
Bool Clone(Cbtree *, uint32 data, uint32 *out) { *out = data; return TRUE; }

const uint32 K = 1, L = 2, M = 4;

class CbtreeTest : public testing::Test {
protected:
   void SetUp() override
   {
      t = CbtreeCreate('/', 0, 2, 2);
      ASSERT_NE(t, nullptr);
      t->addData = Add;
      t->removeData = Remove;
      t->cloneData = Clone;
   }
   void TearDown() override { CbtreeDestroy(t); }

   // Keys stored at the node of path by exact components, -1 when there is no node.
   int64_t Keys(const char *path)
   {
      CbtreeNode *n = CbtreeFind(t, path);
      return n != nullptr ? (int64_t)Cbtree_GetData(t, n) : -1;
   }
   uint32 RootCount() { return Cbtree_GetCount(t, Cbtree_GetRoot(t)); }

   Cbtree *t = nullptr;
};

TEST(CbtreeComponents, PlaceholdersAndIndices)
{
   struct { const char *c, *ph; bool placeholder; } cases[] = {
      {"#", nullptr, true},   {"##", nullptr, true}, {"#12", "#", false},
      {"#a", "#", false},     {"##3", "##", false},  {"##3_1", "##", false},
      {"x", nullptr, false},  {"", nullptr, false},  {"x#1", nullptr, false},
   };
   for (auto &c : cases) {
      const char *ph = Cbtree_PlaceholderOf(c.c);
      EXPECT_EQ(ph == nullptr ? std::string("-") : std::string(ph),
                c.ph == nullptr ? std::string("-") : std::string(c.ph)) << c.c;
      EXPECT_EQ(Cbtree_IsPlaceholder(c.c) != 0, c.placeholder) << c.c;
      EXPECT_EQ(Cbtree_IsIndexed(c.c) != 0, c.ph != nullptr) << c.c;
   }
}

TEST_F(CbtreeTest, ElementStartsWithCopiesOfItsPlaceholderAndPrunesBackToIt)
{
   ASSERT_NE(CbtreeInsert(t, "/a/#/x/", K), nullptr);
   ASSERT_NE(CbtreeInsert(t, "/a/#5/y/", L), nullptr);
   EXPECT_EQ(Keys("/a/#5/x/"), (int64_t)K);
   EXPECT_EQ(Keys("/a/#5/y/"), (int64_t)L);
   EXPECT_EQ(RootCount(), 3u);   // K under #, its copy under #5, and L

   // A key added to the placeholder later reaches the existing element too.
   ASSERT_NE(CbtreeInsert(t, "/a/#/x/", M), nullptr);
   EXPECT_EQ(Keys("/a/#5/x/"), (int64_t)(K | M));
   EXPECT_EQ(RootCount(), 5u);

   // Without L the element holds only copies: it goes.
   ASSERT_TRUE(CbtreeRemove(t, "/a/#5/y/", L));
   EXPECT_EQ(Keys("/a/#5/"), -1);
   EXPECT_EQ(Keys("/a/#/x/"), (int64_t)(K | M));
   EXPECT_EQ(RootCount(), 2u);
}

TEST_F(CbtreeTest, PlaceholderKeyReachesEveryElementNode)
{
   ASSERT_NE(CbtreeInsert(t, "/a/#3/", L), nullptr);
   ASSERT_NE(CbtreeInsert(t, "/a/#7/", L), nullptr);
   ASSERT_NE(CbtreeInsert(t, "/a/##1/", M), nullptr);   // sorts between "#" and "#3"
   uint32 before = RootCount();
   ASSERT_NE(CbtreeInsert(t, "/a/#/", K), nullptr);
   EXPECT_EQ(RootCount(), before + 3);
   EXPECT_EQ(Keys("/a/#/"), (int64_t)K);
   EXPECT_EQ(Keys("/a/#3/"), (int64_t)(K | L));
   EXPECT_EQ(Keys("/a/#7/"), (int64_t)(K | L));
   EXPECT_EQ(Keys("/a/##1/"), (int64_t)M);

   // Removing it from the placeholder removes every copy.
   ASSERT_TRUE(CbtreeRemove(t, "/a/#/", K));
   EXPECT_EQ(Keys("/a/#/"), -1);
   EXPECT_EQ(Keys("/a/#3/"), (int64_t)L);
   EXPECT_EQ(Keys("/a/#7/"), (int64_t)L);
   EXPECT_EQ(RootCount(), before);
}

TEST_F(CbtreeTest, LookupFallsBackToThePlaceholder)
{
   ASSERT_NE(CbtreeInsert(t, "/a/#/x/", K), nullptr);
   struct { const char *path, *node; bool whole; } cases[] = {
      {"/a/#9/x/", "x", true},
      {"/a/#9/z/", "#", false},
      {"/a/#/x/", "x", true},
      {"/a/##9/x/", "a", false},   // "##" elements do not match "#"
      {"/b/", "", false},
      {"/", "", true},
   };
   for (auto &c : cases) {
      Bool whole;
      CbtreeNode *n = CbtreeLookup(t, c.path, &whole);
      ASSERT_NE(n, nullptr) << c.path;
      EXPECT_STREQ(Cbtree_GetName(t, n), c.node) << c.path;
      EXPECT_EQ(whole != 0, c.whole) << c.path;
   }
}

TEST_F(CbtreeTest, EmptyTreeAfterRemovingEverythingInAnyOrder)
{
   const char *paths[] = {"/a/#/x/", "/a/#2/x/", "/a/#2/", "/a/#/", "/b/##/c/", "/b/##4/c/"};
   uint32 key = 1;
   for (const char *p : paths) {
      ASSERT_NE(CbtreeInsert(t, p, key), nullptr) << p;
      key <<= 1;
   }
   key = 1;
   for (const char *p : paths) {
      ASSERT_TRUE(CbtreeRemove(t, p, key)) << p;
      key <<= 1;
   }
   EXPECT_EQ(RootCount(), 0u);
   EXPECT_EQ(Cbtree_GetNodeCount(t), 0u);
   EXPECT_EQ(Cbtree_GetChildCount(t, Cbtree_GetRoot(t)), 0);
   // Removing what is not there changes nothing.
   ASSERT_TRUE(CbtreeRemove(t, "/a/#/x/", K));
   EXPECT_EQ(RootCount(), 0u);
}

TEST_F(CbtreeTest, ChildrenStayInNameOrder)
{
   for (const char *p : {"/x/#b/", "/x/#10/", "/x/#2/", "/x/#/", "/x/name/", "/x/##1/"}) {
      ASSERT_NE(CbtreeInsert(t, p, K), nullptr) << p;
   }
   CbtreeNode *x = CbtreeFind(t, "/x/");
   std::string names;
   for (int32 i = 0; i < Cbtree_GetChildCount(t, x); i++) {
      names += std::string(Cbtree_GetName(t, Cbtree_GetChild(t, x, i))) + " ";
   }
   // "##1" sorts between "#" and its elements, so mirroring has to look past it.
   EXPECT_EQ(names, "# ##1 #10 #2 #b name ");
}

} // namespace
