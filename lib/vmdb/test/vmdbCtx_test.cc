// Contexts: typed values, defaults, one-of branches, cross references, the current path,
// parameters, access checks through the security interface, and what reaches the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "vmdbInt.h"
#include "vmdbTestSchema.h"

namespace {

using VmdbCtxTest = VmdbFixture;

TEST_F(VmdbCtxTest, TypedValuesAreCheckedOnSet)
{
   struct { const char *path, *value; VmdbError expect; } cases[] = {
      {"/t/s", "anything at all", 0},
      {"/t/i", "-42", 0},
      {"/t/i", "12 apples", 0},       // a leading number is enough
      {"/t/i", "apples", -11},
      {"/t/i", "", -11},
      {"/t/b", "1", 0},
      {"/t/b", "2", -11},
      {"/t/b", "true", -11},
      {"/t/e", "green", 0},
      {"/t/e", "Green", 0},           // a choice in any case, stored as declared
      {"/t/e", "greenish", -11},
      {"/t/bin", "QUJD", 0},
      {"/t/bin", "not base64", -11},
      {"/t/arr/", "value", -11},      // interior nodes hold no value
      {"/t/undeclared", "x", -2},
      {"/t/arr/#1/name", "first", 0},
   };
   for (auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(ctx, c.path, c.value), c.expect) << c.path << " = " << c.value;
   }
   EXPECT_EQ(Get("/t/i"), "12 apples");
   EXPECT_EQ(Get("/t/e"), "green");
   EXPECT_EQ(Get("/t/arr/#1/name"), "first");
}

TEST_F(VmdbCtxTest, IntegerReadersRefuseWhatDoesNotFit)
{
   struct { const char *value; VmdbError expect; int32_t got; } cases[] = {
      {"4294967296", -11, 0},
      {"-1", 0, -1},
      {"4294967295", 0, -1},           // its lower 32 bits
      {"2147483647", 0, INT32_MAX},
      {"-2147483648", 0, INT32_MIN},
      {"-2147483649", -11, 0},         // below the 32-bit range: refused, not cut
      {"-4294967296", -11, 0},
      {"-9223372036854775808", -11, 0},
      {" +12 apples", 0, 12},           // read as scanf reads a number: space, sign, digits
      {"99999999999999999999", -11, 0}, // saturates, then does not fit
   };
   for (auto &c : cases) {
      ASSERT_EQ(Vmdb_Set(ctx, "/t/i", c.value), 0);
      int32_t v = 12345;
      EXPECT_EQ(Vmdb_GetInt(ctx, "/t/i", &v), c.expect) << c.value;
      if (c.expect == 0) {
         EXPECT_EQ(v, c.got) << c.value;
      }
   }
   int64 v64;
   ASSERT_EQ(Vmdb_SetInt64(ctx, "/t/i", INT64_MIN), 0);
   EXPECT_EQ(Vmdb_GetInt64(ctx, "/t/i", &v64), 0);
   EXPECT_EQ(v64, INT64_MIN);
   uint64 u64;
   ASSERT_EQ(Vmdb_SetUint64(ctx, "/t/i", UINT64_MAX), 0);
   EXPECT_EQ(Vmdb_GetUint64(ctx, "/t/i", &u64), 0);
   EXPECT_EQ(u64, UINT64_MAX);

   // An unset INT without default reads as no number; one with a default reads it.
   int32_t v;
   EXPECT_EQ(Vmdb_GetInt(ctx, "/t/n", &v), -11);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/i"), 0);
   EXPECT_EQ(Vmdb_GetInt(ctx, "/t/i", &v), 0);
   EXPECT_EQ(v, 7);
   Bool b = FALSE;
   ASSERT_EQ(Vmdb_SetBool(ctx, "/t/b", TRUE), 0);
   EXPECT_EQ(Vmdb_GetBool(ctx, "/t/b", &b), 0);
   EXPECT_TRUE(b);
   ASSERT_EQ(Vmdb_SetInt(ctx, "/t/n", -5), 0);
   EXPECT_EQ(Get("/t/n"), "-5");
}

TEST_F(VmdbCtxTest, GetCopiesIntoBuffersOfTheRightSize)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "hello"), 0);
   char buf[16];
   EXPECT_EQ(Vmdb_Get(ctx, "/t/s", buf, 5), -23);
   EXPECT_EQ(Vmdb_Get(ctx, "/t/s", buf, 6), 0);
   EXPECT_STREQ(buf, "hello");
   EXPECT_EQ(Vmdb_Get(ctx, "/t/s", buf, 0), 0);    // only tests
   EXPECT_EQ(Vmdb_Get(ctx, "/t/s", buf, -1), -6);

   EXPECT_EQ(Vmdb_Get(ctx, "/t/arr/#4/name", buf, sizeof buf), 1);   // absent, no default
   EXPECT_STREQ(buf, "");
   EXPECT_EQ(Vmdb_Get(ctx, "/t/e", buf, sizeof buf), 1);             // absent: the default
   EXPECT_STREQ(buf, "red");
   EXPECT_EQ(Vmdb_Get(ctx, "/t/", buf, sizeof buf), 0);              // an interior node

   char *value = (char *)"untouched";
   EXPECT_EQ(Vmdb_GetAlloc(ctx, nullptr, "/t/arr/#4/name", &value), 1);
   EXPECT_EQ(value, nullptr);
   EXPECT_EQ(Vmdb_GetAlloc(ctx, nullptr, "/t/s", &value), 0);
   EXPECT_STREQ(value, "hello");
   free(value);
   MemPool pool;
   MemPoolStdHeap_Init(&pool);
   EXPECT_EQ(Vmdb_GetAlloc(ctx, &pool, "/t/s", &value), 0);
   EXPECT_TRUE(MemPoolStdHeap_Contains(value));
   MemPool_Free(&pool, value);

   EXPECT_EQ(Vmdb_TestEqual(ctx, "/t/s", "hello"), 0);
   EXPECT_EQ(Vmdb_TestEqual(ctx, "/t/s", "other"), 1);
   EXPECT_EQ(Vmdb_TestEqual(ctx, "/t/arr/#4/name", ""), 0);   // absent equals empty
   EXPECT_EQ(Vmdb_TestEqual(ctx, "/t/arr/#4/name", nullptr), 0);
   Bool changed = TRUE;
   EXPECT_EQ(Vmdb_SetIfChanged(ctx, "/t/s", "hello", &changed), 0);
   EXPECT_FALSE(changed);
   EXPECT_EQ(Vmdb_SetIfChangedInt(ctx, "/t/i", 9, &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Vmdb_SetIfChangedBool(ctx, "/t/b", FALSE, &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Get("/t/b"), "0");
}

TEST_F(VmdbCtxTest, BinaryValuesMatchPythonsBase64)
{
   std::vector<unsigned char> bytes;
   for (int i = 0; i < 70; i++) {
      bytes.push_back((unsigned char)(i * 37 + 5));
   }
   ASSERT_EQ(Vmdb_SetBinary(ctx, "/t/bin", bytes.data(), (uint32)bytes.size()), 0);

   std::string hex;
   for (unsigned char c : bytes) {
      char h[3];
      snprintf(h, sizeof h, "%02x", c);
      hex += h;
   }
   std::string cmd = "python3 -c 'import base64,sys; print(base64.b64encode("
                     "bytes.fromhex(sys.argv[1])).decode(), end=\"\")' " + hex;
   FILE *p = popen(cmd.c_str(), "r");
   ASSERT_NE(p, nullptr);
   char expect[256] = "";
   size_t n = fread(expect, 1, sizeof expect - 1, p);
   expect[n] = '\0';
   if (pclose(p) != 0) {
      GTEST_SKIP() << "python3 is not available";
   }
   EXPECT_EQ(Get("/t/bin"), expect);

   unsigned char out[80];
   uint32 len = 10;
   EXPECT_EQ(Vmdb_GetBinary(ctx, "/t/bin", out, &len), -23);
   EXPECT_EQ(len, 70u);   // the size needed
   len = sizeof out;
   ASSERT_EQ(Vmdb_GetBinary(ctx, "/t/bin", out, &len), 0);
   ASSERT_EQ(len, 70u);
   EXPECT_EQ(std::vector<unsigned char>(out, out + len), bytes);

   ASSERT_EQ(Vmdb_SetBinary(ctx, "/t/bin", "", 0), 0);
   len = sizeof out;
   EXPECT_EQ(Vmdb_GetBinary(ctx, "/t/bin", out, &len), 0);
   EXPECT_EQ(len, 0u);
}

TEST_F(VmdbCtxTest, OneOfBranches)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "a"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode/a/x", "ax"), 0);
   EXPECT_EQ(Get("/t/mode/a/x"), "ax");
   EXPECT_EQ(Get("/t/mode/b/y"), "<-19>");             // below the unselected branch
   EXPECT_EQ(Vmdb_Set(ctx, "/t/mode/b/y", "by"), -19);
   EXPECT_EQ(Vmdb_Set(ctx, "/t/mode", "c"), -11);      // not a branch
   EXPECT_EQ(Vmdb_Set(ctx, "/t/mode", "a/x"), -11);

   // The same value keeps the branch; another one removes it in the same transaction.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "a"), 0);
   EXPECT_EQ(Get("/t/mode/a/x"), "ax");
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "b"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode/b/y", "by"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   EXPECT_EQ(Get("/t/mode/b/y"), "by");
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/mode/a/x"), -19);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "a"), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/mode/a/x"), 1);     // gone for good

   // A branch whose only value is in the open transaction goes as well; switching away
   // from an empty branch leaves nothing behind.
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode/a/x", "again"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "b"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   EXPECT_EQ(Get("/t/mode"), "b");
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/mode/b/y"), 1);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "a"), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/mode/a/x"), 1);
   EXPECT_EQ(Get("/t/mode"), "a");
}

TEST_F(VmdbCtxTest, CrossReferences)
{
   // A by-value reference is stored relative to its node and read back absolute.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/name", "three"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/ref", "/t/arr/#3/"), 0);
   EXPECT_EQ(Get("/t/ref"), "/t/arr/#3/");
   VmdbDbLock(db);
   VmdbTuple *t = VmdbDbFindTuple(db, "/t/ref/");
   ASSERT_NE(t, nullptr);
   EXPECT_STREQ(VmdbStr(db, t->value), "../arr/#3/");
   VmdbDbUnlock(db);
   EXPECT_EQ(Get("/t/ref/name"), "three");
   ASSERT_EQ(Vmdb_Set(ctx, "/t/ref/val", "33"), 0);    // writes through the reference
   EXPECT_EQ(Get("/t/arr/#3/val"), "33");
   EXPECT_EQ(Vmdb_Set(ctx, "/t/ref", "/t/cmd/##1/"), -11);   // not the declared target

   // A fixed target needs no value; a loop ends after its bound.
   EXPECT_EQ(Get("/t/fixed/#3/name"), "three");
   EXPECT_EQ(Get("/t/loop1/x"), "<-22>");

   // Through an unset reference there is nothing to follow.
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/ref"), 0);
   EXPECT_EQ(Get("/t/ref/name"), "<-18>");
   char buf[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_Get(ctx, "/t/ref", buf, sizeof buf), 1);   // the node itself: unset

   // The current path never goes through a reference: it names the target.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/ref", "/t/arr/#3/"), 0);
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/t/ref/"), 0);   // the reference itself
   Vmdb_GetCurrentPath(ctx, buf);
   EXPECT_STREQ(buf, "/t/ref/");
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/t/ref/name"), 0);
   Vmdb_GetCurrentPath(ctx, buf);
   EXPECT_STREQ(buf, "/t/arr/#3/name/");
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, ".."), 0);
   EXPECT_EQ(Get("name"), "three");
   ASSERT_EQ(Vmdb_Set(ctx, "../../s", "relative"), 0);
   EXPECT_EQ(Get("/t/s"), "relative");
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx, "/t/nowhere"), -2);
   Vmdb_GetCurrentPath(ctx, buf);
   EXPECT_STREQ(buf, "/t/arr/#3/");
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx, "../../../.."), -16);

   EXPECT_EQ(Vmdb_GetAbsPath(ctx, "../#9/name", buf), 0);
   EXPECT_STREQ(buf, "/t/arr/#9/name/");
   EXPECT_EQ(Vmdb_GetRelPath(ctx, "/t/arr/#1/", buf), 0);
   EXPECT_STREQ(buf, "../#1/");
   EXPECT_EQ(Vmdb_GetParentPath(ctx, "name", buf), 0);
   EXPECT_STREQ(buf, "");
   EXPECT_EQ(Vmdb_GetParentPath(ctx, "/", buf), -16);
}

// A reference declared after paths beside it were read is followed from then on, also
// along the paths read before it came.
TEST_F(VmdbCtxTest, AReferenceDeclaredLaterIsFollowed)
{
   VmdbSchemaDeclState state;
   VmdbSchemaDeclState *s = &state;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ);
   VmdbDeclState_Node(s, "test", __LINE__, "u", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, "test", __LINE__);
   VmdbDeclState_Node(s, "test", __LINE__, "s", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, "test", __LINE__, "uv", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, "test", __LINE__);
   ASSERT_EQ(VmdbDeclState_Finish(s, "test", __LINE__), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/name", "three"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/u/s", "plain"), 0);
   EXPECT_EQ(Get("/u/s"), "plain");
   EXPECT_EQ(Get("/u/uv"), "");
   EXPECT_EQ(Get("/u/link/name"), "<-2>");   // nothing there yet

   VmdbDeclState_Init(s, db, "/u/", VMDB_ACCESS_READ);
   VmdbDeclState_Xref(s, "test", __LINE__, "link", "/t/arr/#/");
   ASSERT_EQ(VmdbDeclState_Finish(s, "test", __LINE__), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/u/link", "/t/arr/#3/"), 0);
   EXPECT_EQ(Get("/u/link/name"), "three");
   ASSERT_EQ(Vmdb_Set(ctx, "/u/link/val", "5"), 0);
   EXPECT_EQ(Get("/t/arr/#3/val"), "5");
   EXPECT_EQ(Get("/u/s"), "plain");
}

TEST_F(VmdbCtxTest, UnsetRemovesValuesAndArrayElements)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "one"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/val", "1"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/name", "two"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "s"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/tail", "after the array"), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#1/"), 0);

   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/#1/"), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#1/"), 1);
   EXPECT_EQ(VmdbDb_CountEntries(db, "/t/arr/#1/", FALSE), 0);   // nothing left below
   EXPECT_EQ(Get("/t/arr/#2/name"), "two");

   // A plain unset leaves a marker that keeps the version.
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/s"), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/s"), 1);
   VmdbDbLock(db);
   VmdbTuple *t = VmdbDbFindTuple(db, "/t/s/");
   ASSERT_NE(t, nullptr);
   EXPECT_FALSE(t->hasValue);
   uint64 version = t->version;
   EXPECT_EQ(version, 2u);
   VmdbDbUnlock(db);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "again"), 0);
   EXPECT_EQ(Get("/t/s"), "again");

   // Unsetting a subtree reaches every value, also those after an array.
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/"), 0);
   for (const char *p : {"/t/s", "/t/tail", "/t/arr/#2/name"}) {
      EXPECT_EQ(Vmdb_IsUnset(ctx, p), 1) << p;
   }
   // A path that never had a value and is not an element: nothing to do.
   EXPECT_EQ(Vmdb_Unset(ctx, "/t/e"), 0);
}

TEST_F(VmdbCtxTest, LocalArrayUnsetOnlyTouchesTaggedElements)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/cmd/##5/op", "x"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/cmd/##2_5/op", "y"), 0);
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx, "/t/cmd/##5/", FALSE), 0);
   EXPECT_EQ(Get("/t/cmd/##5/op"), "x");
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx, "/t/cmd/##2_5/", FALSE), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/cmd/##2_5/"), 1);
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx, "/t/cmd/##5/", TRUE), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/cmd/##5/"), 1);
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx, "/t/s", TRUE), -16);
}

TEST_F(VmdbCtxTest, ParametersAndClones)
{
   uintptr_t v;
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, (VmdbCtxParam)8, 1), -6);
   EXPECT_EQ(Vmdb_GetCtxParam(ctx, VMDB_CTX_PARAM_COMPLETION_FN, &v), -6);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_COMPLETION_FN, 1), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_IGNORE_OWN_CHANGES, 0x1FF), 0);
   EXPECT_EQ(Vmdb_GetCtxParam(ctx, VMDB_CTX_PARAM_IGNORE_OWN_CHANGES, &v), 0);
   EXPECT_EQ((intptr_t)v, -1);   // the low byte, sign-extended
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_NAME, (uintptr_t)"worker"), 0);
   EXPECT_EQ(Vmdb_GetCtxParam(ctx, VMDB_CTX_PARAM_NAME, &v), 0);
   EXPECT_STREQ((const char *)v, "worker");
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_NAME, 0), 0);
   EXPECT_EQ(Vmdb_GetCtxParam(ctx, VMDB_CTX_PARAM_NAME, &v), 0);
   EXPECT_EQ(v, 0u);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_TRUSTED, 5), 0);
   EXPECT_EQ(Vmdb_GetCtxParam(ctx, VMDB_CTX_PARAM_TRUSTED, &v), 0);
   EXPECT_EQ(v, 1u);
   auto fn = [](void *, VmdbGenericFn, VmdbOp *) {};
   EXPECT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)fn), 0);

   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/t/arr/"), 0);
   VmdbCtx *clone;
   ASSERT_EQ(Vmdb_CloneCtx(ctx, VMDB_CLONE_CUR_PATH, &clone), 0);
   char buf[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(clone, buf);
   EXPECT_STREQ(buf, "/t/arr/");
   EXPECT_EQ(Vmdb_GetCtxParam(clone, VMDB_CTX_PARAM_CALLBACK_FN, &v), 0);
   EXPECT_EQ(v, 0u);
   Vmdb_FreeCtx(clone);
   ASSERT_EQ(Vmdb_CloneCtx(ctx, VMDB_CLONE_CALLBACKS, &clone), 0);
   EXPECT_EQ(Vmdb_GetCtxParam(clone, VMDB_CTX_PARAM_CALLBACK_FN, &v), 0);
   EXPECT_EQ(v, (uintptr_t)(VmdbCallbackFn)fn);
   Vmdb_GetCurrentPath(clone, buf);
   EXPECT_STREQ(buf, "/");
   Vmdb_FreeCtx(clone);
   Vmdb_FreeCtx(nullptr);
   EXPECT_NE(Vmdb_GetCtxRef(ctx), 0u);
   EXPECT_EQ(Vmdb_GetDb(ctx), db);
}

// A security interface that refuses what its list names and records what it saw.
struct Guard {
   VmdbSecurityOps ops;
   int refs = 0;
   int locks = 0;
   std::vector<std::string> refusedReads, refusedSets;
   std::vector<std::string> users;

   static Guard *Of(VmdbSecurityOps *o) { return (Guard *)o; }
   static void AddRef(VmdbSecurityOps *o) { Of(o)->refs++; }
   static void Release(VmdbSecurityOps *o) { Of(o)->refs--; }
   static void Lock(VmdbSecurityOps *o, Bool acquire) { Of(o)->locks += acquire ? 1 : -1; }
   static VmdbError CheckOp(VmdbSecurityOps *o, const char *user, const char *path, int kind,
                            const char *value, uint64 *cache, uint32 *tupleAccess)
   {
      Guard *g = Of(o);
      g->users.push_back(user != nullptr ? user : "(none)");
      auto &list = kind == VMDB_OP_GET ? g->refusedReads : g->refusedSets;
      for (auto &p : list) {
         if (p == path) {
            return VMDB_E_ACCESS_DENIED;
         }
      }
      return 0;
   }
   Guard() { ops = {AddRef, Release, Lock, CheckOp, nullptr}; }
};

TEST(VmdbSecurity, RefusalsTrustAndRelease)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_EQ(DeclareTestSchema(db), 0);
   Guard guard;
   guard.refusedReads = {"/t/s/"};
   guard.refusedSets = {"/t/i/"};
   ASSERT_EQ(VmdbDb_SetSecurityOps(db, &guard.ops), 0);
   EXPECT_EQ(guard.refs, 1);

   VmdbCtx *ctx, *trusted;
   ASSERT_EQ(Vmdb_AllocCtx_Secure(db, "alice", &ctx), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &trusted), 0);
   Vmdb_SetCtxParam(trusted, VMDB_CTX_PARAM_TRUSTED, 1);

   char buf[64];
   EXPECT_EQ(Vmdb_Get(ctx, "/t/s", buf, sizeof buf), -37);
   EXPECT_EQ(Vmdb_Set(ctx, "/t/i", "1"), -37);
   EXPECT_EQ(Vmdb_Set(ctx, "/t/s", "ok"), 0);
   EXPECT_EQ(Vmdb_CheckAccess(ctx, "/t/i", VMDB_OP_SET), -37);
   EXPECT_EQ(Vmdb_CheckAccess(ctx, "/t/e", VMDB_OP_SET), 0);
   EXPECT_EQ(Vmdb_CheckAccess(ctx, "/t/s", VMDB_OP_SET), -37);   // its value cannot be read
   EXPECT_EQ(guard.users.front(), "alice");
   char *user = nullptr;
   EXPECT_EQ(Vmdb_GetUser(ctx, nullptr, &user), 0);
   EXPECT_STREQ(user, "alice");
   free(user);

   // A trusted context is not asked about.
   size_t asked = guard.users.size();
   EXPECT_EQ(Vmdb_Set(trusted, "/t/i", "2"), 0);
   EXPECT_EQ(Vmdb_Get(trusted, "/t/s", buf, sizeof buf), 0);
   EXPECT_EQ(guard.users.size(), asked);
   EXPECT_EQ(guard.locks, 0);   // every outer lock taken was given back

   Vmdb_FreeCtx(ctx);
   Vmdb_FreeCtx(trusted);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   EXPECT_EQ(guard.refs, 0);    // released once with the database
   EXPECT_EQ(guard.locks, 0);
}

// Values may be secrets: failure lines name the path, never the value.
TEST_F(VmdbCtxTest, FailureLinesDoNotShowValues)
{
   // Log and Warning lines are taken over by callbacks for the test.
   static std::string captured;
   captured.clear();
   auto take = [](const char *fmt, va_list ap) {
      char line[1024];
      vsnprintf(line, sizeof line, fmt, ap);
      captured += line;
   };
   Log_RegisterCallbacks(take, take);
   EXPECT_EQ(Vmdb_Set(ctx, "/t/i", "hunter2-secret"), -11);
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   char buf[64];
   Vmdb_Get(ctx, "/t/s", buf, sizeof buf);
   ASSERT_EQ(Vmdb_Set(other, "/t/s", "old-secret"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "new-secret"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, TRUE), -20);
   Vmdb_FreeCtx(other);
   Log_RegisterCallbacks(nullptr, nullptr);
   std::string log = captured;
   EXPECT_EQ(log.find("secret"), std::string::npos) << log;
   EXPECT_NE(log.find("/t/i/"), std::string::npos) << log;
   EXPECT_NE(log.find("Stale data for path: /t/s/"), std::string::npos) << log;
}

// Contexts of one database used from several threads at once.
TEST_F(VmdbCtxTest, ThreadsShareOneDatabase)
{
   const int kThreads = 6, kSets = 300;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([this, t] {
         VmdbCtx *c;
         ASSERT_EQ(Vmdb_AllocCtx(db, &c), 0);
         char path[64];
         for (int i = 0; i < kSets; i++) {
            snprintf(path, sizeof path, "/t/arr/#%x/val", t * kSets + i + 1);
            ASSERT_EQ(Vmdb_SetInt(c, path, i), 0);
            // A contended path as well: an implicit transaction that loses the race
            // reports stale data and is simply redone.
            VmdbError err;
            while ((err = Vmdb_SetInt(c, "/t/n", i)) == VMDB_E_STALE_DATA) {
            }
            ASSERT_EQ(err, 0);
         }
         Vmdb_FreeCtx(c);
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(VmdbDb_CountEntries(db, "/t/arr/", FALSE), kThreads * kSets);
   int32_t v;
   EXPECT_EQ(Vmdb_GetInt(ctx, "/t/arr/#1/val", &v), 0);
   EXPECT_EQ(v, 0);
}

} // namespace
