// VM database paths: resolution with its limits, generalisation, relative paths,
// pattern matching and the small predicates, and the error texts.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "vmdb.h"

namespace {

const char *kFail = nullptr;

std::string Slashed(size_t len)   // "/aaaa.../" of exactly len characters
{
   return "/" + std::string(len - 2, 'a') + "/";
}

TEST(VmdbPath, Resolve)
{
   std::string b251 = Slashed(251), b252 = Slashed(252);
   struct { std::string base; const char *rel; const char *expect; } cases[] = {
      {"/a/b/", "c", "/a/b/c/"},
      {"/a/b", "c", "/a/b/c/"},
      {"/a/b/", "../c", "/a/c/"},
      {"/a/b/", "..", "/a/"},
      {"/a/b/", "../..", "/"},
      {"/a/b/", "../../..", kFail},
      {"/", "..", kFail},
      {"/a/b/", "c/../d", "/a/b/c/../d/"},     // only a leading run climbs
      {"/a/b/", "./c", "/a/b/./c/"},           // a single dot is a plain name
      {"/a/b/", "..x", "/a/b/..x/"},
      {"/a/b/", "", "/a/b/"},
      {"/a/b", nullptr, "/a/b/"},
      {"/a/b/", "/x/y", "/x/y/"},
      {"/a/", "#1f/", "/a/#1f/"},
      {b251, "c", nullptr},                    // 253 characters: fits (checked below)
      {b252, "c", kFail},
   };
   for (auto &c : cases) {
      char out[VMDB_PATH_SIZE];
      int r = VmdbUtil_ResolvePath(c.base.c_str(), c.rel, out);
      if (c.base == b251) {
         ASSERT_EQ(r, 0);
         EXPECT_EQ(strlen(out), 253u);
         EXPECT_EQ(std::string(out), b251 + "c/");
      } else if (c.expect == kFail) {
         EXPECT_EQ(r, -16) << c.base << " + " << c.rel;
      } else {
         ASSERT_EQ(r, 0) << c.base << " + " << (c.rel ? c.rel : "(null)");
         EXPECT_STREQ(out, c.expect);
      }
   }
   // Absolute paths: 252 characters without the "/" fit; 253 do not.
   char out[VMDB_PATH_SIZE];
   std::string abs252 = "/" + std::string(251, 'x');
   EXPECT_EQ(VmdbUtil_ResolvePath("/a/", abs252.c_str(), out), 0);
   EXPECT_EQ(VmdbUtil_ResolvePath("/a/", (abs252 + "x").c_str(), out), -16);
   // Without a base the relative path is used as it is.
   EXPECT_EQ(VmdbUtil_ResolvePath(nullptr, "c/d", out), 0);
   EXPECT_STREQ(out, "c/d/");
   // The output may be the relative path's own buffer.
   char rel[VMDB_PATH_SIZE] = "../z";
   EXPECT_EQ(VmdbUtil_ResolvePath("/a/b/", rel, rel), 0);
   EXPECT_STREQ(rel, "/a/z/");

   char scratch[VMDB_PATH_SIZE];
   const char *already = "/x/y/";
   EXPECT_EQ(VmdbUtil_ResolvePathPtr("/a/", already, scratch), already);
   EXPECT_STREQ(VmdbUtil_ResolvePathPtr("/a/", "b", scratch), "/a/b/");
   EXPECT_EQ(VmdbUtil_ResolvePathPtr("/", "..", scratch), nullptr);
}

TEST(VmdbPath, ParentLeafAndSplit)
{
   char a[VMDB_PATH_SIZE], b[VMDB_PATH_SIZE];
   EXPECT_EQ(VmdbUtil_GetParentPath("/a/b/", a), 0);
   EXPECT_STREQ(a, "/a/");
   EXPECT_EQ(VmdbUtil_GetParentPath("/a/", a), 0);
   EXPECT_STREQ(a, "/");
   EXPECT_EQ(VmdbUtil_GetParentPath("/", a), -16);
   EXPECT_EQ(VmdbUtil_GetParentPath(nullptr, a), -16);
   EXPECT_EQ(VmdbUtil_GetLeafName("/a/b/", a), 0);
   EXPECT_STREQ(a, "b");
   EXPECT_EQ(VmdbUtil_GetLeafName("/", a), -16);
   EXPECT_TRUE(VmdbUtil_SplitPath("/a/#3/", a, b));
   EXPECT_STREQ(a, "/a/");
   EXPECT_STREQ(b, "#3");
   EXPECT_TRUE(VmdbUtil_SplitPath("leaf", a, b));
   EXPECT_STREQ(a, "");
   EXPECT_STREQ(b, "leaf");
   EXPECT_FALSE(VmdbUtil_SplitPath("/", a, b));
   EXPECT_FALSE(VmdbUtil_SplitPath(nullptr, a, b));
}

TEST(VmdbPath, Generalize)
{
   struct { const char *in, *out; } cases[] = {
      {"/vm/#12/cmd/##3/", "/vm/#/cmd/##/"},
      {"/vm/##_1f/z/", "/vm/##/z/"},
      {"/vm/##2_5/", "/vm/##/"},
      {"/a/x#1/b", "/a/x#/b"},
      {"/a/b/", "/a/b/"},
      {"/a/#/", "/a/#/"},
      {"/a/#ff", "/a/#"},
   };
   for (auto &c : cases) {
      char out[VMDB_PATH_SIZE];
      ASSERT_EQ(VmdbUtil_GeneralizePath(c.in, out), 0);
      EXPECT_STREQ(out, c.out) << c.in;
      char inPlace[VMDB_PATH_SIZE];
      strcpy(inPlace, c.in);
      VmdbUtil_GeneralizePath(inPlace, inPlace);
      EXPECT_STREQ(inPlace, c.out);
   }
   char out[VMDB_PATH_SIZE];
   EXPECT_EQ(VmdbUtil_GeneralizePath(nullptr, out), -16);
}

TEST(VmdbPath, MakeRelativeAndRebase)
{
   struct { const char *path, *base, *plain, *keepLeaf; } cases[] = {
      {"/a/b/", "/a/b/", "", "../b/"},
      {"/x/", "/a/b/", "../../x/", "../../x/"},
      {"/a/b/c/", "/a/", "b/c/", "b/c/"},
      {"/a/", "/a/b/c/", "../../", "../../"},
      {"/a/bc/", "/a/b/", "../bc/", "../bc/"},
      {"/rmtDb/#/", "/db/connection/#/rmtDb/", "../../../../rmtDb/#/",
       "../../../../rmtDb/#/"},
      {"/a/b", "/a/", "b/", "b/"},
      {"/a/b/", "/", "a/b/", "a/b/"},
      {"/a/b/c", "/a/b", "c/", "c/"},
   };
   for (auto &c : cases) {
      char out[VMDB_PATH_SIZE];
      ASSERT_EQ(VmdbUtil_MakeRelativePath(c.path, c.base, out), 0) << c.path;
      EXPECT_STREQ(out, c.plain) << c.path << " from " << c.base;
      ASSERT_NE(VmdbUtil_MakeRelativeKeepLeaf(c.path, c.base, out), nullptr);
      EXPECT_STREQ(out, c.keepLeaf) << c.path << " from " << c.base;
      // Resolving the result against the base leads back to the path.
      char back[VMDB_PATH_SIZE];
      ASSERT_EQ(VmdbUtil_ResolvePath(c.base, out, back), 0);
      char want[VMDB_PATH_SIZE];
      VmdbUtil_ResolvePath(c.path, "", want);
      EXPECT_STREQ(back, want);
   }
   // A path that is not absolute comes back unchanged.
   char out[VMDB_PATH_SIZE];
   EXPECT_EQ(VmdbUtil_MakeRelativePath("rel/x", "/a/", out), 0);
   EXPECT_STREQ(out, "rel/x");
   EXPECT_EQ(VmdbUtil_MakeRelativePath(nullptr, "/a/", out), -16);
   // Too many ".." for the limit fails instead of truncating.
   std::string deep;
   for (int i = 0; i < 90; i++) {
      deep += "/x";
   }
   deep += "/";
   EXPECT_EQ(VmdbUtil_MakeRelativePath("/y/", deep.c_str(), out), -16);
   // The final "/" that a result gets counts against the limit too.
   std::string a250 = "/" + std::string(250, 'a');
   EXPECT_EQ(VmdbUtil_MakeRelativePath(a250.c_str(), "/x/", out), -16);
   EXPECT_EQ(VmdbUtil_MakeRelativePath(a250.c_str(), "/", out), 0);
   EXPECT_EQ(strlen(out), 251u);

   // A derived node records its source and destination roots relative to itself;
   // rebasing a concrete path through them lands at the same place below the source.
   char dsrc[VMDB_PATH_SIZE], ddst[VMDB_PATH_SIZE];
   const char *node = "/m/req/#1/val/path/#2/";
   ASSERT_EQ(VmdbUtil_MakeRelativePath("/m/val/", node, dsrc), 0);
   ASSERT_EQ(VmdbUtil_MakeRelativePath("/m/req/#1/val/", node, ddst), 0);
   EXPECT_STREQ(dsrc, "../../../../../val/");
   EXPECT_STREQ(ddst, "../../");
   ASSERT_NE(VmdbUtil_RebasePath(dsrc, ddst, node, out), nullptr);
   EXPECT_STREQ(out, "/m/val/path/#2/");
   EXPECT_EQ(VmdbUtil_RebasePath("../../../../../../../x", "", "/a/", out), nullptr);
}

TEST(VmdbPath, MatchPatternAndInstancePrefix)
{
   struct { const char *path, *pattern; bool match, all; } cases[] = {
      {"/vm/#12/cfg/", "/vm/#/", true, false},
      {"/vm/#12/", "/vm/#/", true, true},
      {"/vm/##3_1/x/", "/vm/##/x/", true, true},
      {"/vm/a/", "/vm/#/", false, false},
      {"/vm/#1/", "/vm/#12/", false, false},
      {"/vm/", "/vm/#/", false, false},
   };
   for (auto &c : cases) {
      Bool all = !c.all;
      EXPECT_EQ((bool)VmdbUtil_MatchPattern(c.path, c.pattern, &all), c.match) << c.path;
      if (c.match) {
         EXPECT_EQ((bool)all, c.all) << c.path;
      }
   }
   char out[VMDB_PATH_SIZE];
   EXPECT_EQ(VmdbUtil_GetInstancePrefix("/vm/#12/cfg/", "/vm/#/", out), 0);
   EXPECT_STREQ(out, "/vm/#12/");
   EXPECT_EQ(VmdbUtil_GetInstancePrefix("/vm/#12/cmd/##3/x/", "/vm/#/cmd/##/", out), 0);
   EXPECT_STREQ(out, "/vm/#12/cmd/##3/");
   EXPECT_EQ(VmdbUtil_GetInstancePrefix("/vm/#12/cfg/", "/vm/x/", out), -6);
   EXPECT_EQ(VmdbUtil_GetInstancePrefix("/vm/", "/vm/#/", out), -6);
}

TEST(VmdbPath, Predicates)
{
   EXPECT_TRUE(VmdbUtil_IsPathPrefix("/a/b/", "/a/b"));
   EXPECT_TRUE(VmdbUtil_IsPathPrefix("/a/b/", "/a/b/c/"));
   EXPECT_FALSE(VmdbUtil_IsPathPrefix("/a/b/", "/a/bc/"));
   EXPECT_FALSE(VmdbUtil_IsPathPrefix("/a/b/", "/a/"));
   EXPECT_FALSE(VmdbUtil_IsPathPrefix(nullptr, "/a/"));

   EXPECT_TRUE(VmdbUtil_IsSamePath("/a/#", "/a/#/"));
   EXPECT_TRUE(VmdbUtil_IsSamePath("/a/x/", "/a/x"));
   EXPECT_FALSE(VmdbUtil_IsSamePath("/a/x", "/a/y"));
   EXPECT_FALSE(VmdbUtil_IsSamePath("/a/x//", "/a/x"));   // only one final "/"

   EXPECT_TRUE(VmdbUtil_EndsWith("/#/", "/a/#/"));
   EXPECT_FALSE(VmdbUtil_EndsWith("/#/", "#/"));
   EXPECT_FALSE(VmdbUtil_EndsWith(nullptr, "x"));

   EXPECT_TRUE(VmdbUtil_IsArrayLeaf("/a/#3/"));
   EXPECT_TRUE(VmdbUtil_IsArrayLeaf("/a/#"));
   EXPECT_FALSE(VmdbUtil_IsArrayLeaf("/a/#3/b/"));
   EXPECT_TRUE(VmdbUtil_IsOrderedArrayLeaf("/a/##3_1/"));
   EXPECT_FALSE(VmdbUtil_IsOrderedArrayLeaf("/a/#3/"));

   EXPECT_TRUE(VmdbUtil_IsConcretePath("/a/#1/b/"));
   EXPECT_FALSE(VmdbUtil_IsConcretePath("/a/#/b/"));
   EXPECT_FALSE(VmdbUtil_IsConcretePath("/a/##/"));
   EXPECT_TRUE(VmdbUtil_IsConcretePath(nullptr));
   EXPECT_TRUE(VmdbUtil_IsConcretePath(""));
   EXPECT_FALSE(VmdbUtil_HasNoArrayLevel("/a/#1/b/"));
   EXPECT_TRUE(VmdbUtil_HasNoArrayLevel("/a/x#1/b/"));   // "#" inside a component
   EXPECT_TRUE(VmdbUtil_HasNoArrayLevel(""));

   EXPECT_STREQ(VmdbUtil_GetOrderedIndex("/a/#1/cmd/##2_5/op/"), "2_5/op/");
   EXPECT_EQ(VmdbUtil_GetOrderedIndex("/a/#1/"), nullptr);

   char end[VMDB_PATH_SIZE + 1];
   EXPECT_STREQ(VmdbUtil_SubtreeEndKey("/a/b/", end), "/a/b0");
   EXPECT_TRUE(VmdbUtil_ValuesEqual(nullptr, ""));
   EXPECT_TRUE(VmdbUtil_ValuesEqual(nullptr, nullptr));
   EXPECT_FALSE(VmdbUtil_ValuesEqual("a", ""));

   char idx[32];
   VmdbUtil_FormatIndex(idx, sizeof idx, 0x1f);
   EXPECT_STREQ(idx, "1f");
   EXPECT_EQ(VmdbUtil_ParseIndex("1f"), 0x1fu);
   VmdbUtil_FormatIndex(idx, sizeof idx, UINT64_MAX);
   EXPECT_EQ(VmdbUtil_ParseIndex(idx), UINT64_MAX);
   // Sequence numbers read what the C library's "%llx" reads, and print as it printed,
   // cut to a short buffer the same way.
   for (const char *text : {"0", "ff", "FF", " 10", "0x1a", "-1", "", "zz", "12zz", "+7",
                            "ffffffffffffffffff", "0x"}) {
      unsigned long long want = 0;
      if (sscanf(text, "%llx", &want) != 1) {
         want = 0;
      }
      EXPECT_EQ(VmdbUtil_ParseIndex(text), (uint64)want) << "'" << text << "'";
   }
   EXPECT_EQ(VmdbUtil_ParseIndex(nullptr), 0u);
   for (size_t size : {1, 2, 3, 17, 32}) {
      char want[32], got[32];
      snprintf(want, size, "%llx", 0xabcdef0123456789ull);
      VmdbUtil_FormatIndex(got, size, 0xabcdef0123456789ull);
      EXPECT_STREQ(got, want) << size;
   }

   MemPool pool;
   MemPoolStdHeap_Init(&pool);
   char *copy = VmdbUtil_PoolStrdup(&pool, "dup");
   EXPECT_STREQ(copy, "dup");
   MemPool_Free(&pool, copy);
   EXPECT_EQ(VmdbUtil_PoolStrdup(&pool, nullptr), nullptr);
}

TEST(VmdbError, Texts)
{
   EXPECT_STREQ(Vmdb_GetErrorText(0), "OK");
   EXPECT_STREQ(Vmdb_GetErrorText(1), "False");
   EXPECT_STREQ(Vmdb_GetErrorText(2), "Schema path not found");
   EXPECT_STREQ(Vmdb_GetErrorText(3), Vmdb_GetErrorText(-12));
   EXPECT_STREQ(Vmdb_GetErrorText(-20), "Stale data");
   EXPECT_STREQ(Vmdb_GetErrorText(-64), "The virtual machine path is too long.");
   for (int code : {-25, -59, -65, 4, 1000, INT32_MIN}) {
      EXPECT_STREQ(Vmdb_GetErrorText(code), "Unrecognized VMDB error code") << code;
   }
   // Every code from -64 to 3 other than the two gaps has its own text.
   for (int code = -64; code <= 3; code++) {
      if (code != -25 && code != -59) {
         EXPECT_STRNE(Vmdb_GetErrorText(code), "Unrecognized VMDB error code") << code;
      }
   }
}

} // namespace
