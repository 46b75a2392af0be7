// Answer texts, copying and comparing subtrees, path tests, the debug log and counts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vmdbCallback.h"
#include "vmdbDebug.h"
#include "vmdbDecl.h"

namespace {

// Exercises the database helpers against a small schema built in code. The fixture gives each of
// its tests a new database, declares the schema in it and opens one context, so values and
// callbacks set by one test don't reach the next. The tests then set values by path and check what
// the helpers return for them. The log test stands apart from the fixture and does its work in a
// forked child, which reports through its exit status.
#define DSRC "vmdbDebug_test"

// Builds the tree with a cursor: Descend enters the node declared just before it and Ascend steps
// back out, so the order of the calls alone fixes each node's parent.
VmdbError
DeclareMsg(VmdbDb *db)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ);
   VmdbDeclState_Node(s, DSRC, __LINE__, "msg", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, DSRC, __LINE__);
   VmdbDeclState_Node(s, DSRC, __LINE__, "input", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, DSRC, __LINE__);
   VmdbDeclState_Node(s, DSRC, __LINE__, "choice", VMDB_TYPE_INT, "-1");
   VmdbDeclState_Ascend(s, DSRC, __LINE__);
   VmdbDeclState_Node(s, DSRC, __LINE__, "choiceType", VMDB_TYPE_ONEOF, nullptr);
   VmdbDeclState_Descend(s, DSRC, __LINE__);
   for (const char *t : {"ok", "yesNo", "okCancel", "retryCancel", "retryAbort"}) {
      VmdbDeclState_Node(s, DSRC, __LINE__, t, VMDB_TYPE_NODE, nullptr);
   }
   // Declared after the loop because the Descend that follows enters the latest node, which has to
   // be "custom".
   VmdbDeclState_Node(s, DSRC, __LINE__, "custom", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, DSRC, __LINE__);
   VmdbDeclState_Node(s, DSRC, __LINE__, "choice", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, DSRC, __LINE__);
   // "#" stands for numbered entries; the tests fill it in as #1, #2 and #4.
   VmdbDeclState_Node(s, DSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, DSRC, __LINE__);
   VmdbDeclState_Node(s, DSRC, __LINE__, "id", VMDB_TYPE_INT, "0");
   VmdbDeclState_Node(s, DSRC, __LINE__, "text", VMDB_TYPE_STR, nullptr);
   // Four steps up undo the descents into "#", "choice", "custom" and "choiceType". With one
   // fewer, "copy" would land inside "choiceType" and the path /msg/copy/a would not exist.
   VmdbDeclState_Ascend(s, DSRC, __LINE__);
   VmdbDeclState_Ascend(s, DSRC, __LINE__);
   VmdbDeclState_Ascend(s, DSRC, __LINE__);
   VmdbDeclState_Ascend(s, DSRC, __LINE__);
   VmdbDeclState_Node(s, DSRC, __LINE__, "copy", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, DSRC, __LINE__);
   VmdbDeclState_Node(s, DSRC, __LINE__, "a", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, DSRC, __LINE__, "b", VMDB_TYPE_INT, "0");
   VmdbDeclState_Ascend(s, DSRC, __LINE__);
   // Same children as "copy", so that one subtree can be copied onto the other and compared with
   // it.
   VmdbDeclState_Node(s, DSRC, __LINE__, "copy2", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, DSRC, __LINE__);
   VmdbDeclState_Node(s, DSRC, __LINE__, "a", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, DSRC, __LINE__, "b", VMDB_TYPE_INT, "0");
   VmdbDeclState_Ascend(s, DSRC, __LINE__);
   VmdbDeclState_Xref(s, DSRC, __LINE__, "ref", "/msg/choiceType/custom/choice/#/");
   VmdbDeclState_Ascend(s, DSRC, __LINE__);
   return VmdbDeclState_Finish(s, DSRC, __LINE__);
}

class VmdbDebug : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      ASSERT_EQ(0, DeclareMsg(db));
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   }
   void TearDown() override
   {
      // The context was allocated from the database, so it goes first.
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }
   // Null from the start, because gtest runs TearDown even when an ASSERT in SetUp has failed
   // before these were assigned.
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

TEST_F(VmdbDebug, AnswerTexts)
{
   // The choice counts from 0 in the fixed types: yesNo 1 is "No", and 2 is past the end, which
   // gives no text but still code 0. In custom it is matched against the ids instead: 7 finds
   // entry #2, while 9 matches neither 3 nor 7 and yields "Cancel" with code 1.
   const struct {
      const char *type;
      int choice;
      const char *text;   // nullptr: none
      int code;
   } cases[] = {
      {"yesNo", 1, "No", 0},
      {"yesNo", 0, "Yes", 0},
      {"yesNo", 2, nullptr, 0},
      {"ok", 1, nullptr, 0},
      {"retryAbort", 1, "Abort", 0},
      {"okCancel", -1, nullptr, 0},
      {"custom", 7, "Seven", 0},
      {"custom", 9, "Cancel", 1},
   };
   // Makes the relative paths below resolve under /msg/, so "input/choice" means
   // /msg/input/choice.
   ASSERT_EQ(0, Vmdb_SetCurrentPath(ctx, "/msg/"));
   for (auto &c : cases) {
      SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.choice));
      ASSERT_EQ(0, Vmdb_Set(ctx, "choiceType", c.type));
      if (strcmp(c.type, "custom") == 0) {   // the custom cases come last
         ASSERT_EQ(0, Vmdb_SetInt(ctx, "choiceType/custom/choice/#1/id", 3));
         ASSERT_EQ(0, Vmdb_Set(ctx, "choiceType/custom/choice/#1/text", "Three"));
         ASSERT_EQ(0, Vmdb_SetInt(ctx, "choiceType/custom/choice/#2/id", 7));
         ASSERT_EQ(0, Vmdb_Set(ctx, "choiceType/custom/choice/#2/text", "Seven"));
      }
      ASSERT_EQ(0, Vmdb_SetInt(ctx, "input/choice", c.choice));
      char *text = nullptr;
      EXPECT_EQ(c.code, VmdbUtil_GetAnswerText(ctx, &text));
      EXPECT_EQ(std::string(c.text != nullptr ? c.text : "<none>"),
                std::string(text != nullptr ? text : "<none>"));
      // The caller owns the text; free accepts the null of the cases without one.
      free(text);
   }
}

TEST_F(VmdbDebug, CopyCompareAndPathTests)
{
   ASSERT_EQ(0, Vmdb_Set(ctx, "/msg/copy/a", "A"));
   ASSERT_EQ(0, Vmdb_SetInt(ctx, "/msg/copy/b", 5));
   VmdbCtx *other;
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &other));
   // 0 means equal and 1 different: "copy" holds "A" and 5, and "copy2" has not been written yet.
   EXPECT_EQ(1, Vmdb_CompareTree(ctx, other, "/msg/copy/", "/msg/copy2/"));
   ASSERT_EQ(0, Vmdb_CopyTree(ctx, other, "/msg/copy/", "/msg/copy2/"));
   EXPECT_EQ(0, Vmdb_CompareTree(ctx, other, "/msg/copy/", "/msg/copy2/"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/msg/copy2/a", "changed"));
   EXPECT_EQ(1, Vmdb_CompareTree(ctx, other, "/msg/copy/", "/msg/copy2/"));
   // The subtrees differ in "a" at this point, so the conditional copy has something to do and the
   // next comparison returns to 0.
   ASSERT_EQ(0, Vmdb_CopyTreeIfChanged(ctx, other, "/msg/copy/", "/msg/copy2/"));
   EXPECT_EQ(0, Vmdb_CompareTree(ctx, other, "/msg/copy/", "/msg/copy2/"));
   Vmdb_FreeCtx(other);

   EXPECT_TRUE(Vmdb_PathExists(ctx, "/msg/copy/a/"));
   EXPECT_FALSE(Vmdb_PathExists(ctx, "/msg/copy/nothing/"));
   EXPECT_FALSE(Vmdb_PathExists(ctx, "/msg/copy/a"));   // must end with "/"
   EXPECT_FALSE(Vmdb_PathExists(ctx, "/msg/ref/"));     // a reference without a value
   ASSERT_EQ(0, Vmdb_Set(ctx, "/msg/choiceType", "custom"));
   ASSERT_EQ(0, Vmdb_SetInt(ctx, "/msg/choiceType/custom/choice/#4/id", 4));
   // The same path that failed above now passes, as the reference names an existing entry.
   ASSERT_EQ(0, Vmdb_Set(ctx, "/msg/ref", "/msg/choiceType/custom/choice/#4/"));
   EXPECT_TRUE(Vmdb_PathExists(ctx, "/msg/ref/"));
   // Entry #2 is not created in this test and the context is null: the match works on the path's
   // form alone.
   EXPECT_TRUE(Vmdb_IsInstanceOf(nullptr, "/msg/choiceType/custom/choice/#2/",
                                 "/msg/choiceType/custom/choice/#/"));
   EXPECT_FALSE(Vmdb_IsInstanceOf(nullptr, "/msg/copy/", "/msg/copy2/"));
}

TEST_F(VmdbDebug, CallbackCounts)
{
   EXPECT_EQ(0, VmdbCountCtxCallbacks(ctx));
   ASSERT_EQ(0, Vmdb_RegisterCallback(ctx, "/msg/copy/", 1, nullptr));
   ASSERT_EQ(0, Vmdb_RegisterCallback(ctx, "/msg/copy2/", 1, nullptr));
   EXPECT_EQ(2, VmdbCountCtxCallbacks(ctx));
   // Equals the context's count because both registrations were made through the database's single
   // context.
   EXPECT_EQ(2, VmdbCountCallbacks(db));
}

// Own process: the debug log opens once per process.
TEST(VmdbDebugLog, PrivateFileInTheSafeDirectory)
{
   // A writable array, since mkdtemp replaces the X's in place.
   char tmpl[] = "/tmp/vmdblogXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   pid_t pid = fork();
   if (pid == 0) {
      // Must precede the first VmdbLog call, which settles where the log goes.
      setenv("TMPDIR", tmpl, 1);
      VmdbLog("hello %d\n", 42);
      const char *name = VmdbLogFileName();
      struct stat st;
      // lstat doesn't follow links, so a symbolic link would fail S_ISREG. The null test comes
      // first to guard strncmp.
      bool ok = name != nullptr && strncmp(name, tmpl, strlen(tmpl)) == 0 &&
                lstat(name, &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & 0777) == 0600 && st.st_uid == geteuid();
      std::ifstream f(name != nullptr ? name : "");
      std::stringstream ss;
      ss << f.rdbuf();
      // _exit keeps the child from running on into the rest of the test program.
      _exit(ok && ss.str() == "hello 42\n" ? 0 : 1);
   }
   // If waitpid fails, -1 stays and doesn't decode as a normal exit, so the test fails.
   int status = -1;
   waitpid(pid, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   std::string cmd = std::string("rm -rf '") + tmpl + "'";
   (void)system(cmd.c_str());
}

} // namespace
