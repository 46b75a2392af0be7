// The declaration frame: sticky results and their log lines, the closing depth test,
// entry with a failed result, access statements and their carry-over to the caller,
// changes of path below a nested function's nodes, derived copies, and the bounds of
// the declaration state (levels, choices, unbalanced ascends).
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "log.h"
#include "vmSchema.h"
#include "vmdbSchema.h"
#include "vmdbSchemaTestTables.h"

namespace {

// The log callbacks are plain functions without a context argument, so the running test's line
// list is reached through this global. SetUp points it at the fixture's own vector and TearDown
// clears it.
std::vector<std::string> *gLines;

void
Capture(const char *fmt, va_list ap)
{
   char buf[1024];
   // Longer lines are cut to 1023 characters plus the terminator, so an expected line in a test
   // has to stay below that to compare equal.
   vsnprintf(buf, sizeof buf, fmt, ap);
   if (gLines != nullptr) {
      gLines->push_back(buf);
   }
}

const char kFrameDefs[] = "lib/vmdbschema/test/defs/frame.def";

// The line of the first row of the test tables that contains `text`.
int
LineOf(const std::string &file, const std::string &text)
{
   std::ifstream in(std::string(ZV_SOURCE_DIR) + "/" + file);
   std::string line;
   // Counting from 1 gives the same numbers as the log lines. If the text or the file is not
   // found, the result is -1, and the expected message then contains ":-1:" and simply fails to
   // match.
   for (int n = 1; std::getline(in, line); n++) {
      if (line.find(text) != std::string::npos) {
         return n;
      }
   }
   return -1;
}

std::string
DeclError(const std::string &src, int line, int code, const char *text)
{
   // DeclError("hand", 5, -1, "VMDB failure") gives "hand:5: Schema declaration error: -1, VMDB
   // failure" and a newline. Tests compare the whole line, so the format must follow the logger's
   // exactly.
   return src + ":" + std::to_string(line) + ": Schema declaration error: " +
          std::to_string(code) + ", " + text + "\n";
}

class FrameTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      gLines = &lines;
      Log_RegisterCallbacks(Capture, Capture);
   }
   void TearDown() override
   {
      // The callbacks go first, so that whatever releasing the database may log no longer reaches
      // this test's list.
      Log_RegisterCallbacks(nullptr, nullptr);
      gLines = nullptr;
      Vmdb_ReleaseDb(db);
   }

   // Adds a node straight to the database, past the declaration state, to prepare an anchor or a
   // conflict. Any non-negative result passes, because an identical redeclaration is a success
   // with a code above zero. The assertion only leaves this helper; the test body goes on.
   void Declare(const char *path, int32 type, const char *def = nullptr, int32 access = 1)
   {
      VmdbSchemaNode n = {};
      n.accessFlags = access;
      n.type = type;
      n.defaultValue = (char *)def;
      ASSERT_GE(VmdbAddSchema(db, path, &n, FALSE), 0) << path;
   }

   bool Has(const char *path) { return Vmdb_IsSchemaPath(db, path); }

   int32 AccessOf(const char *path)
   {
      VmdbSchemaNode n;
      if (VmdbDb_GetSchemaNode(db, path, &n) != 0) {
         // A missing path gives -100, which differs from the access values the tests use (0, 1 and
         // 7), so a comparison fails with a recognisable number.
         return -100;
      }
      // The flags are read out before the copy is cleared, since n is not to be used after that.
      int32 a = n.accessFlags;
      VmdbDb_ClearSchemaNodeCopy(db, &n);
      return a;
   }

   int32 Count() { return VmdbDb_CountEntries(db, "/", TRUE); }

   // Keeps only the declaration error lines, in the order they were logged. The database logs
   // lines of its own, such as "VmdbAddSchema failed", which would otherwise upset the exact
   // comparisons.
   std::vector<std::string> Errors()
   {
      std::vector<std::string> out;
      for (auto &l : lines) {
         if (l.find("Schema declaration error") != std::string::npos) {
            out.push_back(l);
         }
      }
      return out;
   }

   VmdbDb *db = nullptr;
   VmdbSchemaDeclState s;
   std::vector<std::string> lines;
};

TEST_F(FrameTest, FailureThreeLevelsDownEndsAtThatDepthAndTheStarterTurnsItIntoMinusOne)
{
   Declare("/t/", VMDB_TYPE_NODE);
   Declare("/t/a/", VMDB_TYPE_NODE);
   Declare("/t/a/b/", VMDB_TYPE_NODE);
   Declare("/t/a/b/c/", VMDB_TYPE_NODE);
   Declare("/t/a/b/c/x/", VMDB_TYPE_STR);      // the table declares it as an INT

   VmdbSchema_BeginRun(&s, db, "/t/", 1);
   VmdbSchema_RunTable(&s, &VmdbSchemaTable_TestFrameDeep);
   EXPECT_EQ(s.result, VMDB_E_SCHEMA_MISMATCH);
   // Counting from the anchor at 0, a is 1, b is 2 and c is 3. The failure leaves the state where
   // it stood: the path is still that of c, and the name is that of the child being declared.
   EXPECT_EQ(s.depth, 3);
   EXPECT_STREQ(s.path, "/t/a/b/c/");
   EXPECT_STREQ(s.curName, "x");
   // The run did not get back to depth 0, so the closing test replaces the -13 with the general
   // failure and logs a second line with the file and line passed here.
   EXPECT_EQ(VmdbSchema_EndRun(&s, "starter", 77), VMDB_E_FAIL);

   std::vector<std::string> want = {
      DeclError(kFrameDefs, LineOf(kFrameDefs, "`a/b/c/x`"), -13, "Schema mismatch"),
      DeclError("starter", 77, -1, "VMDB failure"),
   };
   EXPECT_EQ(Errors(), want);
   // The database's own line comes first.
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ(lines[0], "VmdbAddSchema failed: path: /t/a/b/c/x/\n");
   EXPECT_FALSE(Has("/t/a/b/c/y/"));      // nothing after the failure
   EXPECT_FALSE(Has("/t/z/"));
}

TEST_F(FrameTest, RootLevelFailureKeepsItsCode)
{
   Declare("/t/", VMDB_TYPE_NODE);
   Declare("/t/top/", VMDB_TYPE_STR);
   VmdbSchema_BeginRun(&s, db, "/t/", 1);
   VmdbSchema_RunTable(&s, &VmdbSchemaTable_TestFrameFlat);
   // The failing row is a direct child of the anchor, so depth is still 0 and the closing test
   // sees nothing unbalanced. The original code comes back and no line for "starter" is logged,
   // unlike in the three-level case.
   EXPECT_EQ(s.depth, 0);
   EXPECT_EQ(VmdbSchema_EndRun(&s, "starter", 1), VMDB_E_SCHEMA_MISMATCH);
   std::vector<std::string> want = {
      DeclError(kFrameDefs, LineOf(kFrameDefs, "`top`"), -13, "Schema mismatch"),
   };
   EXPECT_EQ(Errors(), want);
   EXPECT_FALSE(Has("/t/next/"));
}

TEST_F(FrameTest, EnteredWithANegativeResultDeclaresNothing)
{
   const VmdbSchemaDeclFn fns[] = {VmdbSchemaDeclJob, VmdbSchemaDeclMsg,
                                   VmdbSchemaDeclCmd, VmdbSchemaDeclReqState,
                                   VmdbSchemaDeclVmCreate, VmSchemaDeclSnapshot,
                                   VmdbSchemaDeclHostStats};
   Declare("/t/", VMDB_TYPE_NODE);
   int32 before = Count();
   for (VmdbSchemaDeclFn fn : fns) {
      VmdbSchema_BeginRun(&s, db, "/t/", 1);
      // This has to come after BeginRun, which starts the state with a fresh result. The functions
      // must then pass over their steps and leave the code, depth, path and name as they were,
      // without logging.
      s.result = VMDB_E_NO_MEMORY;
      fn(&s);
      EXPECT_EQ(s.result, VMDB_E_NO_MEMORY);
      EXPECT_EQ(s.depth, 0);
      EXPECT_STREQ(s.path, "/t/");
      EXPECT_EQ(s.curName, nullptr);
   }
   EXPECT_EQ(Count(), before);
   EXPECT_TRUE(Errors().empty());
}

TEST_F(FrameTest, SucceedingRunEndsAtItsRoot)
{
   Declare("/vm/", VMDB_TYPE_NODE);
   VmdbSchema_BeginRun(&s, db, "/vm/", 1);
   VmSchemaDeclSnapshot(&s);
   EXPECT_GE(VmdbSchema_EndRun(&s, "starter", 1), 0);
   EXPECT_EQ(s.depth, 0);
   EXPECT_STREQ(s.path, "/vm/");
   EXPECT_TRUE(Errors().empty());
}

TEST_F(FrameTest, AccessBlocksRestoreAndLevelValuesCarryToTheCaller)
{
   Declare("/t/", VMDB_TYPE_NODE);
   VmdbSchema_BeginRun(&s, db, "/t/", 1);
   VmdbSchema_RunTable(&s, &VmdbSchemaTable_TestFrameAccess);
   ASSERT_GE(VmdbSchema_EndRun(&s, "starter", 1), 0);
   struct { const char *path; int32 access; } cases[] = {
      {"/t/a/", 1}, {"/t/b/", 7}, {"/t/b/c/", 7}, {"/t/b/d/", 0},
      {"/t/e/", 1},                              // the block gave the earlier value back
      {"/t/f/", 1}, {"/t/f/one/", 1},
      {"/t/f/g/", 1},                            // left in force by the nested function
      {"/t/h/", 7},
   };
   for (auto &c : cases) {
      EXPECT_EQ(AccessOf(c.path), c.access) << c.path;
   }
   // The last access statement at the anchor's level stays in slot 0 after the run. This slot is
   // what a calling function goes on with, which is how a nested function's value carries over.
   EXPECT_EQ(s.accessStack[0], 7);
}

TEST_F(FrameTest, PatternsLeaveTheirCallersLevelAccessChanged)
{
   // Here `in` is the access the run starts with and `out` the one left at the anchor's level.
   // VmdbSchemaDeclCmd, for example, starts with 7 for its first nodes and ends with 1, so rows
   // after a call to it in the same level get 1.
   struct { VmdbSchemaDeclFn fn; int32 in, out; } cases[] = {
      {VmdbSchemaDeclCmd, 7, 1},
      {VmdbSchemaDeclReqState, 1, 7},
      {VmdbSchemaDeclMsgEvent, 1, 7},
      {VmdbSchemaDeclJob, 7, 7},
      {VmdbSchemaDeclMsg, 1, 1},                 // its event level is dropped on the way out
      {VmSchemaDeclSnapshot, 1, 1},
   };
   int i = 0;
   for (auto &c : cases) {
      // Each case gets its own anchor, /t0/ to /t5/, so that no function meets nodes declared by
      // an earlier one.
      std::string root = "/t" + std::to_string(i++) + "/";
      Declare(root.c_str(), VMDB_TYPE_NODE);
      VmdbSchema_BeginRun(&s, db, root.c_str(), c.in);
      c.fn(&s);
      EXPECT_GE(s.result, 0);
      EXPECT_EQ(s.accessStack[0], c.out) << root;
   }
}

TEST_F(FrameTest, ChangeOfPathReachesANestedFunctionsNodesAndComesBack)
{
   Declare("/t/", VMDB_TYPE_NODE);
   VmdbSchema_BeginRun(&s, db, "/t/", 1);
   VmdbSchema_RunTable(&s, &VmdbSchemaTable_TestFrameOuter);
   ASSERT_GE(VmdbSchema_EndRun(&s, "starter", 1), 0);
   // The nested function's param node must lie below /t/x/req/#/, not directly below /t/x/. Its
   // access of 7 applies from param downwards, while the # node above it keeps 1.
   EXPECT_EQ(AccessOf("/t/x/req/#/param/"), 7);
   EXPECT_EQ(AccessOf("/t/x/req/#/param/cmdPath/"), 7);
   EXPECT_EQ(AccessOf("/t/x/req/#/"), 1);
   EXPECT_FALSE(Has("/t/x/param/"));
   EXPECT_EQ(AccessOf("/t/y/"), 1);            // back at the anchor's level and access
   EXPECT_STREQ(s.path, "/t/");
}

TEST_F(FrameTest, LongestChoiceListFillsTheWholeList)
{
   Declare("/t/", VMDB_TYPE_NODE);
   VmdbSchema_BeginRun(&s, db, "/t/", 1);
   VmdbSchema_RunTable(&s, &VmdbSchemaTable_TestFrameLongEnum);
   ASSERT_EQ(VmdbSchema_EndRun(&s, "starter", 1), 0);
   EXPECT_STREQ(s.choices[0], "c0");
   EXPECT_STREQ(s.choices[254], "c254");
   // The 255 choices fill slots 0 to 254, and the last slot holds the null that ends the list. One
   // more choice would leave no room for it.
   EXPECT_EQ(s.choices[255], nullptr);
   VmdbSchemaNode n;
   ASSERT_EQ(VmdbDb_GetSchemaNode(db, "/t/e/", &n), 0);
   EXPECT_EQ(n.type, VMDB_TYPE_ENUM);
   EXPECT_EQ(n.numChoices, 255);
   EXPECT_STREQ(n.choices[254], "c254");
   EXPECT_STREQ(n.defaultValue, "c254");
   VmdbDb_ClearSchemaNodeCopy(db, &n);
}

// Tables that the generator would refuse, built by hand to reach the state's bounds.
VmdbSchemaStep
Step(uint8 op, int16 value = 0, const char *name = nullptr,
     const char *const *choices = nullptr)
{
   VmdbSchemaStep st = {};
   st.op = op;
   st.value = value;
   st.line = 5;
   st.name = name;
   st.choices = choices;
   return st;
}

VmdbSchemaTable
Table(const std::vector<VmdbSchemaStep> &steps)
{
   // The table only points into the vector. The caller has to keep the steps in a variable that
   // outlives the run and must not grow it after this call.
   return VmdbSchemaTable{"Hand", "hand", steps.data(), (uint32)steps.size(), 1};
}

TEST_F(FrameTest, AscendBelowDepthZeroFailsWithoutWritingOutsideTheStack)
{
   std::vector<VmdbSchemaStep> steps = {
      Step(VMDB_SCHEMA_STEP_ASCEND),
      Step(VMDB_SCHEMA_STEP_ACCESS, 7),        // runs whatever the result
      Step(VMDB_SCHEMA_STEP_BLOCK_BEGIN, 7),
      Step(VMDB_SCHEMA_STEP_BLOCK_END),
   };
   VmdbSchemaTable t = Table(steps);
   struct { const char *root; std::vector<std::string> errors; } cases[] = {
      // At "/" the pop itself fails first.
      {"/", {DeclError("hand", 5, -16, "Invalid path"), DeclError("hand", 5, -1,
                                                                     "VMDB failure")}},
      {"/t/", {DeclError("hand", 5, -1, "VMDB failure")}},
   };
   Declare("/t/", VMDB_TYPE_NODE);
   for (auto &c : cases) {
      lines.clear();
      VmdbSchema_BeginRun(&s, db, c.root, 1);
      VmdbSchema_RunTable(&s, &t);
      // The first step takes depth from 0 to -1. The access and block steps still run after the
      // failure, and with this depth they would index in front of the access stack, so they must
      // leave memory alone. Slot 0 therefore still holds the 1 from BeginRun.
      EXPECT_EQ(s.depth, -1);
      EXPECT_EQ(s.result, VMDB_E_FAIL);
      EXPECT_EQ(s.accessStack[0], 1);
      EXPECT_EQ(s.choices[VMDB_DECL_STACK - 1], nullptr);   // just below the stack
      EXPECT_EQ(Errors(), c.errors) << c.root;
   }
}

TEST_F(FrameTest, DescendPastTheLastLevelFails)
{
   // Descends without a name keep the path, so only the level count grows.
   std::vector<VmdbSchemaStep> steps(300, Step(VMDB_SCHEMA_STEP_DESCEND));
   VmdbSchemaTable t = Table(steps);
   VmdbSchema_BeginRun(&s, db, "/", 1);
   VmdbSchema_RunTable(&s, &t);
   EXPECT_EQ(s.result, VMDB_E_FAIL);
   // The failing descend does not raise the depth, which stays at the last valid index. The
   // descends after it are skipped because the result is already negative, hence the single error
   // line.
   EXPECT_EQ(s.depth, VMDB_DECL_STACK - 1);
   // Counted before EndRun, which can log a line of its own when a run ends away from depth 0.
   EXPECT_EQ(Errors().size(), 1u);
   EXPECT_EQ(VmdbSchema_EndRun(&s, "starter", 1), VMDB_E_FAIL);
}

TEST_F(FrameTest, ChoiceListLongerThanTheScratchListFails)
{
   static std::vector<std::string> names;
   static std::vector<const char *> list;
   for (int i = 0; i < 256; i++) {
      names.push_back("c" + std::to_string(i));
   }
   // The pointers are taken only once all the names are in place. Adding to the vector can move
   // its strings, and pointers collected earlier would then dangle.
   for (auto &n : names) {
      list.push_back(n.c_str());
   }
   list.push_back(nullptr);
   std::vector<VmdbSchemaStep> steps = {
      Step(VMDB_SCHEMA_STEP_ENUM, 0, "e", list.data()),
   };
   VmdbSchemaTable t = Table(steps);
   Declare("/t/", VMDB_TYPE_NODE);
   VmdbSchema_BeginRun(&s, db, "/t/", 1);
   VmdbSchema_RunTable(&s, &t);
   EXPECT_EQ(s.result, VMDB_E_FAIL);
   // With 256 names and the closing null the list needs 257 slots. It is refused as a whole: the
   // state's list is empty and no node is declared.
   EXPECT_EQ(s.choices[0], nullptr);
   EXPECT_FALSE(Has("/t/e/"));
   EXPECT_EQ(Errors(), std::vector<std::string>{DeclError("hand", 5, -1, "VMDB failure")});
}

TEST_F(FrameTest, RefusedDerivedCopyFailsTheRun)
{
   Declare("/r/", VMDB_TYPE_NODE);
   Declare("/r/val/", VMDB_TYPE_STR);
   Declare("/r/req/", VMDB_TYPE_NODE, nullptr, 7);
   Declare("/r/req/#/", VMDB_TYPE_NODE, nullptr, 7);
   // The run copies /r/val/, a STR, to this path, where an INT already stands. The other two nodes
   // match what the function declares, so the copy is the first step to fail.
   Declare("/r/req/#/val/", VMDB_TYPE_INT, "0", 7);   // the copy of val cannot go here
   VmdbSchema_BeginRun(&s, db, "/r/", 1);
   VmdbSchemaDeclReqState(&s);
   EXPECT_EQ(s.result, VMDB_E_SCHEMA_MISMATCH);
   // The anchor is 0, req is 1 and # is 2. As this is not 0, EndRun below reports the general
   // failure instead of the mismatch.
   EXPECT_EQ(s.depth, 2);
   EXPECT_EQ(VmdbSchema_EndRun(&s, "starter", 1), VMDB_E_FAIL);
   const char defs[] = "lib/vmdbschema/defs/VmdbSchemaDeclReqState.def";
   ASSERT_FALSE(Errors().empty());
   // Only the first line is compared, since EndRun has by now added its own.
   EXPECT_EQ(Errors()[0], DeclError(defs, LineOf(defs, "| derived |"), -13,
                                    "Schema mismatch"));
   EXPECT_FALSE(Has("/r/req/#/status/"));
}

TEST_F(FrameTest, DerivedCopyOfNothingDeclaresNothingAndGoesOn)
{
   Declare("/r/", VMDB_TYPE_NODE);
   VmdbSchema_BeginRun(&s, db, "/r/", 1);
   VmdbSchemaDeclReqState(&s);
   EXPECT_GE(VmdbSchema_EndRun(&s, "starter", 1), 0);
   // Without a val at the anchor there is nothing to copy. That is no error, and the rows after
   // the derived one are still declared with their access of 7.
   EXPECT_FALSE(Has("/r/req/#/val/"));
   EXPECT_EQ(AccessOf("/r/req/#/status/"), 7);
   EXPECT_EQ(AccessOf("/r/new/"), 7);
   EXPECT_TRUE(Errors().empty());
}

TEST_F(FrameTest, RedeclarationKeepsTheFirstAccessAndAConflictEndsTheRun)
{
   Declare("/j/", VMDB_TYPE_NODE);
   VmdbSchema_BeginRun(&s, db, "/j/", 7);
   VmdbSchemaDeclJob(&s);
   ASSERT_EQ(VmdbSchema_EndRun(&s, "starter", 1), 0);
   int32 count = Count();
   VmdbSchema_BeginRun(&s, db, "/j/", 1);
   VmdbSchemaDeclJob(&s);
   // The second run asks for access 1 where the first gave 7. A difference in access alone is no
   // conflict: the nodes stay as they are, cancel keeps 7, and no entry is added.
   EXPECT_EQ(VmdbSchema_EndRun(&s, "starter", 1), VMDB_S_FALSE);   // identical: no failure
   EXPECT_EQ(Count(), count);
   EXPECT_EQ(AccessOf("/j/cancel/"), 7);

   Declare("/v/", VMDB_TYPE_NODE);
   // The table gives port the default "5900", so the same type with "5901" is already a conflict.
   // It sits directly below the anchor, so the code -13 survives EndRun.
   Declare("/v/port/", VMDB_TYPE_INT, "5901");
   VmdbSchema_BeginRun(&s, db, "/v/", 1);
   VmSchemaDeclVnc(&s);
   EXPECT_EQ(VmdbSchema_EndRun(&s, "starter", 1), VMDB_E_SCHEMA_MISMATCH);
   EXPECT_TRUE(Has("/v/enabled/"));            // declared before the failure
   EXPECT_FALSE(Has("/v/key/"));
}

TEST_F(FrameTest, DatabaseRefusalsBecomeTheRunsResult)
{
   // Defaults the generator would refuse, and a path one character too long.
   std::string anchor = "/" + std::string(246, 'x') + "/";
   struct { const char *root; uint8 op; int16 type; const char *name, *def; VmdbError code; }
   cases[] = {
      {"/t/", VMDB_SCHEMA_STEP_NODE, VMDB_TYPE_BOOL, "b", "2", VMDB_E_TYPE_MISMATCH},
      {"/t/", VMDB_SCHEMA_STEP_NODE, VMDB_TYPE_INT, "i", "x", VMDB_E_TYPE_MISMATCH},
      {"/t/", VMDB_SCHEMA_STEP_NODE, VMDB_TYPE_NODE, "n", "x", VMDB_E_TYPE_MISMATCH},
      {"/t/", VMDB_SCHEMA_STEP_NODE, 9, "n", nullptr, VMDB_E_INVALID_TYPE},
      {"/t/", VMDB_SCHEMA_STEP_XREF, 0, "r", nullptr, VMDB_E_INVALID_ARG},   // no target
      // 248 characters and "enabled/" exceed 253.
      {anchor.c_str(), VMDB_SCHEMA_STEP_NODE, VMDB_TYPE_STR, "enabled", nullptr,
       VMDB_E_BAD_PATH},
   };
   Declare("/t/", VMDB_TYPE_NODE);
   Declare(anchor.c_str(), VMDB_TYPE_NODE);
   for (auto &c : cases) {
      std::vector<VmdbSchemaStep> steps = {Step(c.op, c.type, c.name)};
      // For a node step the text is the default value; for the XREF step it is the target, and
      // null there means that none is given.
      steps[0].text = c.def;
      VmdbSchemaTable t = Table(steps);
      lines.clear();
      VmdbSchema_BeginRun(&s, db, c.root, 1);
      VmdbSchema_RunTable(&s, &t);
      EXPECT_EQ(VmdbSchema_EndRun(&s, "starter", 1), c.code) << c.name;
      // All these steps fail at depth 0, so EndRun passes the code through and adds no line.
      // Exactly one error is expected, with the text the database gives for that code.
      EXPECT_EQ(Errors(), std::vector<std::string>{DeclError("hand", 5, c.code,
                                                             Vmdb_GetErrorText(c.code))});
   }
}

TEST_F(FrameTest, UndeclaredAnchorFailsAtTheFirstStep)
{
   int32 before = Count();
   VmdbSchema_BeginRun(&s, db, "/nowhere/", 0);
   VmdbSchemaDeclVmStats(&s);
   // BeginRun does not report the missing anchor; the first row does, which is why the logged line
   // is that of `guest` in the description file.
   EXPECT_EQ(VmdbSchema_EndRun(&s, "starter", 1), VMDB_E_NOT_FOUND);
   EXPECT_EQ(Count(), before);
   const char defs[] = "lib/vmdbschema/defs/VmdbSchemaDeclVmStats.def";
   EXPECT_EQ(Errors(), std::vector<std::string>{DeclError(defs, LineOf(defs, "`guest`"), -2,
                                                          "Schema path not found")});
}

} // namespace
