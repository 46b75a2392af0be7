// Schema declaration: the results of declaring and redeclaring, the declaration state's
// bookkeeping (with its stack kept in bounds), derivation, and the built-in /db schema.
#include <gtest/gtest.h>

#include <string>

#include "vmdbTestSchema.h"

extern "C" VmdbError VmdbDbDeclareBuiltinSchema(VmdbDb *db);

namespace {

VmdbSchemaNode Node(int type, const char *def = nullptr, int flags = 1)
{
   VmdbSchemaNode n = {};
   n.type = type;
   n.defaultValue = (char *)def;
   n.accessFlags = flags;
   return n;
}

TEST(VmdbSchema, DeclarationResults)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   VmdbSchemaNode plain = Node(VMDB_TYPE_NODE), str = Node(VMDB_TYPE_STR, "x");
   VmdbSchemaNode xref = Node(VMDB_TYPE_XREF);
   static char *two[] = {(char *)"a", (char *)"b", nullptr};
   VmdbSchemaNode en = Node(VMDB_TYPE_ENUM, "a");
   en.choices = two;
   en.numChoices = 2;
   VmdbSchemaNode enOther = en;
   enOther.numChoices = 1;

   struct { const char *path; VmdbSchemaNode node; Bool verify; VmdbError expect; } cases[] = {
      {"/p/q/", plain, FALSE, -2},                      // parent not declared
      {"/p/", plain, FALSE, 0},
      {"/p/", plain, FALSE, 1},                          // identical redeclaration
      {"/p/", Node(VMDB_TYPE_NODE, nullptr, 7), FALSE, 1},   // flags are not compared
      {"/p/s/", str, FALSE, 0},
      {"/p/s/", Node(VMDB_TYPE_STR, "y"), FALSE, -13},
      {"/p/s/", Node(VMDB_TYPE_INT, "x"), FALSE, -13},
      {"/p/s/", str, TRUE, 0},                           // verifying an equal node
      {"/p/missing/", str, TRUE, -2},
      {"/p/i/", Node(VMDB_TYPE_INT, "x"), FALSE, -11},
      {"/p/i/", Node(VMDB_TYPE_INT, " 12abc"), FALSE, 0},   // a leading number is enough
      {"/p/bool/", Node(VMDB_TYPE_BOOL, "2"), FALSE, -11},
      {"/p/n/", Node(VMDB_TYPE_NODE, "v"), FALSE, -11},    // interior nodes hold no value
      {"/p/t9/", Node(9), FALSE, -10},
      {"/p/x/", xref, FALSE, -6},                        // a cross reference needs a target
      {"/p/o/", Node(VMDB_TYPE_ONEOF, "a"), FALSE, -11}, // its branches come later
      {"/p/bin/", Node(VMDB_TYPE_BINARY, "not base64!"), FALSE, -11},
      {"/p/e/", en, FALSE, 0},
      {"/p/e/", enOther, FALSE, -13},
      {"p/", plain, FALSE, -6},
      {"/p", plain, FALSE, -6},
   };
   for (auto &c : cases) {
      EXPECT_EQ(VmdbAddSchema(db, c.path, &c.node, c.verify), c.expect) << c.path;
   }
   VmdbSchemaNode copy;
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/p/", &copy), 0);
   EXPECT_EQ(copy.accessFlags, 1);   // the first declaration's flags stay
   VmdbDb_ClearSchemaNodeCopy(db, &copy);
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/p/e/", &copy), 0);
   ASSERT_EQ(copy.numChoices, 2);
   EXPECT_STREQ(copy.choices[1], "b");
   VmdbDb_ClearSchemaNodeCopy(db, &copy);
   EXPECT_EQ(VmdbDb_GetSchemaNode(db, "/p/i/", &copy), 0);
   VmdbDb_ClearSchemaNodeCopy(db, &copy);
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/p/bool/"));   // a refused node is not stored
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

TEST(VmdbSchema, StepsDeclareTypesAndChoices)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   static const char *choices[] = {"on", "off", nullptr};
   EXPECT_EQ(VmdbDecl_Node(db, "/", "sw", 1, (uintptr_t)choices, "off"), 0);
   EXPECT_EQ(VmdbDecl_Node(db, "/", "flag", 1, VMDB_TYPE_BOOL, "1"), 0);
   EXPECT_EQ(VmdbDecl_Node(db, "/", "flag", 1, VMDB_TYPE_BOOL, "1"), 1);
   VmdbSchemaNode copy;
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/sw", &copy), 0);
   EXPECT_EQ(copy.type, VMDB_TYPE_ENUM);
   EXPECT_EQ(copy.numChoices, 2);
   VmdbDb_ClearSchemaNodeCopy(db, &copy);
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/flag/", &copy), 0);
   EXPECT_EQ(copy.type, VMDB_TYPE_BOOL);
   EXPECT_STREQ(copy.defaultValue, "1");
   VmdbDb_ClearSchemaNodeCopy(db, &copy);

   char path[VMDB_PATH_SIZE] = "/";
   EXPECT_EQ(VmdbDecl_PopPath(path), -16);
   EXPECT_EQ(VmdbDecl_PushPath(path, "a"), 0);
   EXPECT_STREQ(path, "/a/");
   EXPECT_EQ(VmdbDecl_ChangePath(path, "b/#"), 0);
   EXPECT_STREQ(path, "/a/b/#/");
   EXPECT_EQ(VmdbDecl_ChangePath(path, "../../.."), 0);
   EXPECT_STREQ(path, "/");
   EXPECT_EQ(VmdbDecl_CheckResult("src", 1, -13), -13);
   EXPECT_EQ(VmdbDecl_CheckResult("src", 1, 1), 1);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

// Ascending more often than descending fails the run with -1; the access statements
// that run whatever the result stay inside the stack.
TEST(VmdbSchema, UnbalancedAscendStaysInsideTheAccessStack)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   VmdbSchemaDeclState s;
   VmdbDeclState_Init(&s, db, "/", 1);
   s.choices[VMDB_DECL_STACK - 1] = "canary";
   VmdbDeclState_Node(&s, "t", 1, "a", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&s, "t", 2);
   VmdbDeclState_Ascend(&s, "t", 3);
   EXPECT_EQ(s.result, 0);
   VmdbDeclState_Ascend(&s, "t", 4);   // one too many
   EXPECT_EQ(s.result, -1);
   EXPECT_EQ(s.depth, 0);
   VmdbDeclState_SetAccess(&s, 7);     // runs whatever the result
   EXPECT_STREQ(s.choices[VMDB_DECL_STACK - 1], "canary");
   VmdbDeclState_Node(&s, "t", 5, "b", VMDB_TYPE_NODE, nullptr);   // skipped
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/b/"));
   EXPECT_TRUE(Vmdb_IsSchemaPath(db, "/a/"));
   EXPECT_EQ(VmdbDeclState_Finish(&s, "t", 6), -1);

   // Nesting deeper than the stack fails the same way instead of writing past it.
   VmdbDeclState_Init(&s, db, "/", 1);
   VmdbDeclState_Node(&s, "t", 1, "d", VMDB_TYPE_NODE, nullptr);
   for (int i = 0; i < VMDB_DECL_STACK + 5 && s.result >= 0; i++) {
      VmdbDeclState_Descend(&s, "t", 2);
      VmdbDeclState_Node(&s, "t", 3, "d", VMDB_TYPE_NODE, nullptr);
   }
   EXPECT_LT(s.result, 0);
   EXPECT_LT(s.depth, VMDB_DECL_STACK);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

TEST(VmdbSchema, AFailedStepSkipsTheRest)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   VmdbSchemaDeclState s;
   VmdbDeclState_Init(&s, db, "/", 1);
   VmdbDeclState_Node(&s, "t", 1, "missing/child", VMDB_TYPE_STR, nullptr);
   EXPECT_EQ(s.result, -2);
   VmdbDeclState_Node(&s, "t", 2, "later", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Descend(&s, "t", 3);
   EXPECT_EQ(s.depth, 0);
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/later/"));
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

TEST(VmdbSchema, DeriveCopiesTheSubtreeWithItsReferences)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_EQ(DeclareTestSchema(db), 0);
   ASSERT_EQ(VmdbDecl_Node(db, "/", "copy", 1, VMDB_TYPE_NODE, nullptr), 0);
   EXPECT_EQ(VmdbDecl_Derive(db, "/copy/", "t2", "../../t"), 0);
   EXPECT_EQ(VmdbDb_CountEntries(db, "/copy/t2/", TRUE), VmdbDb_CountEntries(db, "/t/", TRUE));

   VmdbSchemaNode n;
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/copy/t2/arr/#7/val/", &n), 0);
   EXPECT_EQ(n.type, VMDB_TYPE_INT);
   EXPECT_STREQ(n.defaultValue, "0");
   ASSERT_NE(n.derivSrc, nullptr);
   char src[VMDB_PATH_SIZE];
   VmdbUtil_ResolvePath("/copy/t2/arr/#/val/", n.derivSrc, src);
   EXPECT_STREQ(src, "/t/");
   ASSERT_NE(n.derivDst, nullptr);
   char dst[VMDB_PATH_SIZE];
   VmdbUtil_ResolvePath("/copy/t2/arr/#/val/", n.derivDst, dst);
   EXPECT_STREQ(dst, "/copy/t2/");
   VmdbDb_ClearSchemaNodeCopy(db, &n);
   // The fixed reference of the copy still points at /t/arr/, relative to the copy.
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/copy/t2/fixed/", &n), 0);
   char target[VMDB_PATH_SIZE];
   VmdbUtil_ResolvePath("/copy/t2/fixed/", n.xrefTarget, target);
   EXPECT_STREQ(target, "/t/arr/");
   VmdbDb_ClearSchemaNodeCopy(db, &n);
   // Deriving again is an identical redeclaration of every node.
   EXPECT_EQ(VmdbDecl_Derive(db, "/copy/", "t2", "../../t"), 0);
   EXPECT_EQ(VmdbDb_CountEntries(db, "/copy/t2/", TRUE), VmdbDb_CountEntries(db, "/t/", TRUE));
   // A copy into its own source copies only what was there when it started.
   EXPECT_EQ(VmdbDecl_Derive(db, "/t/arr/#/", "again", "../../../arr"), 0);
   EXPECT_TRUE(Vmdb_IsSchemaPath(db, "/t/arr/#/again/#/name/"));
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/t/arr/#/again/#/again/"));
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

TEST(VmdbSchema, BuiltInDbTree)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   struct { const char *path; int type; const char *def; int flags; } nodes[] = {
      {"/", VMDB_TYPE_NODE, nullptr, 1},
      {"/db/connection/#3/lastError", VMDB_TYPE_INT, "0", 1},
      {"/db/connection/#3/type/", VMDB_TYPE_ONEOF, nullptr, 1},
      {"/db/connection/#3/type/sub/mountState/val/path/#2/doUnset", VMDB_TYPE_BOOL, "1", 1},
      {"/db/connection/#3/type/sub/mountState/req/#1/val/path/#2/doUnset/", VMDB_TYPE_BOOL,
       "1", 1},
      {"/db/connection/#3/type/sub/mountState/req/#1/status/error", VMDB_TYPE_INT, "0", 1},
      {"/db/connection/#3/type/pub/mountState/req/#1/val/path/#2/local/", VMDB_TYPE_STR,
       nullptr, 1},
      {"/db/info/cmdEnabled", VMDB_TYPE_BOOL, "0", 1},
      {"/db/info/cmd/##4/", VMDB_TYPE_NODE, nullptr, 7},
      {"/db/info/cmd/##4/op/query/in/tuplePath/#1", VMDB_TYPE_STR, nullptr, 7},
      {"/db/info/cmd/##4/op/query/out/match/#1/tupleValue/#2/", VMDB_TYPE_STR, nullptr, 7},
      {"/db/info/cmd/##4/user", VMDB_TYPE_STR, nullptr, 1},
      {"/db/info/cmd/##4/status/inProgress/percentDone", VMDB_TYPE_INT, "-1", 1},
      {"/db/info/cmd/##4/status/error/errCode", VMDB_TYPE_INT, "-1", 1},
      {"/rmtDb/#9/info/cmd/##1/op/query/in/filter", VMDB_TYPE_STR, nullptr, 7},
      {"/rmtDb/#9/info/cmd/##1/status/error/errMsg", VMDB_TYPE_STR, nullptr, 1},
   };
   for (auto &c : nodes) {
      VmdbSchemaNode n;
      ASSERT_EQ(VmdbDb_GetSchemaNode(db, c.path, &n), 0) << c.path;
      EXPECT_EQ(n.type, c.type) << c.path;
      EXPECT_STREQ(n.defaultValue, c.def) << c.path;
      EXPECT_EQ(n.accessFlags, c.flags) << c.path;
      VmdbDb_ClearSchemaNodeCopy(db, &n);
   }
   // The publisher side keeps only present and local.
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/db/connection/#1/type/pub/mountState/val/path/#1/remote/"));
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/db/connection/#1/type/pub/mountState/val/path/#1/doUnset/"));

   VmdbSchemaNode n;
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/db/connection/#/rmtDb/", &n), 0);
   EXPECT_EQ(n.type, VMDB_TYPE_XREF);
   EXPECT_STREQ(n.xrefTarget, "../../../../rmtDb/#");   // relative, no final "/"
   VmdbDb_ClearSchemaNodeCopy(db, &n);
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/db/connection/#/type/sub/mountState/new/", &n), 0);
   EXPECT_STREQ(n.xrefTarget, "../req/#");
   VmdbDb_ClearSchemaNodeCopy(db, &n);

   // Declaring the tree a second time changes nothing; a different default is refused.
   int32 count = VmdbDb_CountEntries(db, "/", TRUE);
   EXPECT_GE(VmdbDbDeclareBuiltinSchema(db), 0);
   EXPECT_EQ(VmdbDb_CountEntries(db, "/", TRUE), count);
   EXPECT_EQ(VmdbDecl_Node(db, "/db/info/", "cmdEnabled", 1, VMDB_TYPE_BOOL, "1"), -13);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

} // namespace

// Declared nodes of paths looked up one after another, each path like the one before it
// but for an index, a mark, a level or a final "/": each finds its own node, or none.
TEST(VmdbSchema, NeighbouringPathsFindTheirOwnNodes)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_EQ(DeclareTestSchema(db), 0);
   const struct {
      const char *path;
      int32 type;   // -1: not declared
   } lookups[] = {
      {"/t/arr/#1/name", VMDB_TYPE_STR},
      {"/t/arr/#2/name/", VMDB_TYPE_STR},
      {"/t/arr/#2/val", VMDB_TYPE_INT},
      {"/t/arr/#10/nam", -1},
      {"/t/arr/#10/name", VMDB_TYPE_STR},
      {"/t/arr/#10/name/x", -1},
      {"/t/arr/#3/", VMDB_TYPE_NODE},
      {"/t/arr/##3/", -1},      // an ordered mark where the array is plain
      {"/t/cmd/##3/op", VMDB_TYPE_STR},
      {"/t/cmd/#3/op", -1},
      {"/t/cmd/##a_1/op", VMDB_TYPE_STR},
      {"/t/arr/#", VMDB_TYPE_NODE},
      {"/t/arr/#1", VMDB_TYPE_NODE},
      {"/t/arr", VMDB_TYPE_NODE},
      {"/t/i", VMDB_TYPE_INT},
      {"/t/b", VMDB_TYPE_BOOL},
   };
   for (const auto &l : lookups) {
      int32 type = -1;
      VmdbError err = VmdbDb_GetSchemaType(db, l.path, &type);
      EXPECT_EQ(err == 0 ? type : -1, l.type) << l.path;
   }
   Vmdb_ReleaseDb(db);
}
