// A small schema for the VM database tests, declared with the declaration steps.
#ifndef VMDB_TEST_SCHEMA_H
#define VMDB_TEST_SCHEMA_H

#include <gtest/gtest.h>

#include <string>

#include "vmdbDecl.h"

// Builds one fixed tree under /t/ and gives each test a fresh database holding it. A single
// declaration state acts as a cursor: nodes, enumerations and references join the current level,
// Descend enters the node just declared and Ascend leaves it. The fixture runs that declaration
// between allocating the database and opening a context, and tears down in reverse.
#define TSRC "vmdbTestSchema"

// /t/ holds one node of every type, an array with elements, cross references (by value,
// fixed, looping) and a one-of node with two branches.
inline VmdbError
DeclareTestSchema(VmdbDb *db)
{
   // The null entry ends the list. Being static, the table outlives this call.
   static const char *const colors[] = {"red", "green", nullptr};
   VmdbSchemaDeclState state;
   VmdbSchemaDeclState *s = &state;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ);
   VmdbDeclState_Node(s, TSRC, __LINE__, "t", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "s", VMDB_TYPE_STR, nullptr);
   // The last argument is the default: with nothing set, /t/i reads as "7".
   VmdbDeclState_Node(s, TSRC, __LINE__, "i", VMDB_TYPE_INT, "7");
   VmdbDeclState_Node(s, TSRC, __LINE__, "n", VMDB_TYPE_INT, nullptr);
   VmdbDeclState_Node(s, TSRC, __LINE__, "b", VMDB_TYPE_BOOL, nullptr);
   VmdbDeclState_Enum(s, TSRC, __LINE__, "e", colors, "red");
   VmdbDeclState_Node(s, TSRC, __LINE__, "bin", VMDB_TYPE_BINARY, nullptr);
   VmdbDeclState_Node(s, TSRC, __LINE__, "arr", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   // "#" stands for the element's name, so /t/arr/#3/name and /t/arr/#1x/name both land on the
   // "name" declared below.
   VmdbDeclState_Node(s, TSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, TSRC, __LINE__, "val", VMDB_TYPE_INT, "0");
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "cmd", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "##", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "op", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   // With /t/ref set to "/t/arr/#3/", the path /t/ref/name leads to /t/arr/#3/name.
   VmdbDeclState_Xref(s, TSRC, __LINE__, "ref", "/t/arr/#/");      // by value
   VmdbDeclState_Xref(s, TSRC, __LINE__, "fixed", "../arr/");      // fixed target
   // The two references point at each other, so a path below either, such as /t/loop1/x, must end
   // in an error.
   VmdbDeclState_Xref(s, TSRC, __LINE__, "loop1", "/t/loop2/");
   VmdbDeclState_Xref(s, TSRC, __LINE__, "loop2", "/t/loop1/");
   // The node's value names the allowed branch: while it is "a", a set of /t/mode/b/y is refused,
   // and switching to "b" removes /t/mode/a/x.
   VmdbDeclState_Node(s, TSRC, __LINE__, "mode", VMDB_TYPE_ONEOF, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "a", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "x", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "b", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "y", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   // Both branch and one-of node have been left by now, so this is /t/tail.
   VmdbDeclState_Node(s, TSRC, __LINE__, "tail", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   return VmdbDeclState_Finish(s, TSRC, __LINE__);
}

// A database with the test schema and one context on it.
class VmdbFixture : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(DeclareTestSchema(db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   // The context goes first because it lives on the database; contexts a test opened itself must
   // be freed before this point.
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);   // nothing else holds it
   }
   // Only negative codes count as errors, shown as text such as "<-2>"; the code 1 for an unset
   // value still yields its default.
   std::string Get(const char *path, VmdbCtx *c = nullptr)
   {
      char buf[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_Get(c != nullptr ? c : ctx, path, buf, sizeof buf);
      return err < 0 ? "<" + std::to_string(err) + ">" : std::string(buf);
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

#endif // VMDB_TEST_SCHEMA_H
