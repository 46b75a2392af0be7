// Arrays, walking, enumeration, waiting and command information.
#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbInt.h"
#include "vmdbTestPoll.h"
#include "vmdbTestSchema.h"

namespace {

using VmdbArrayTest = VmdbFixture;

// Results are relative to the current path; the tests compare absolute forms.
std::string
Abs(VmdbCtx *c, const char *path)
{
   // A path that can't be made absolute becomes a marker text, so the comparison fails and prints
   // it instead of reading an unfilled buffer.
   char abs[VMDB_PATH_SIZE];
   return Vmdb_GetAbsPath(c, path, abs) == 0 ? abs : "<bad path>";
}

// Every element the context sees, in visiting order.
std::vector<std::string>
Elements(VmdbCtx *c, const char *placeholder)
{
   std::vector<std::string> out;
   char buf[VMDB_PATH_SIZE];
   // The walk starts at the placeholder, whose next sibling is the first element.
   strcpy(buf, placeholder);
   // buf is both input and output, so each element found is the start of the next step. The loop
   // ends on any non-zero result, so an error shows up only as a list that is too short.
   while (Vmdb_GetNextSibling(c, buf, buf) == 0) {
      out.push_back(Abs(c, buf));
   }
   return out;
}

TEST_F(VmdbArrayTest, NewIndicesUseTheCounterEvenWhenUnused)
{
   char a[VMDB_PATH_SIZE], b[VMDB_PATH_SIZE], c[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx, "/t/arr/#", a), 1);
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx, "/t/arr/#", b), 1);
   EXPECT_EQ(std::string(a).rfind("t/arr/#", 0), 0u) << a;   // relative to "/"
   EXPECT_NE(std::string(a), std::string(b));
   // Cuts off the trailing "/", then reads the digits after the last "#" as hex: "t/arr/#1f/"
   // gives 31. The temporary string lives until the end of the full expression, so the pointer
   // from strrchr must be consumed within this same statement.
   uint64 ia = strtoull(strrchr(std::string(a).substr(0, strlen(a) - 1).c_str(), '#') + 1,
                        nullptr, 16);
   uint64 ib = strtoull(strrchr(std::string(b).substr(0, strlen(b) - 1).c_str(), '#') + 1,
                        nullptr, 16);
   // Nothing was stored under a, yet its index is not handed out again.
   EXPECT_EQ(ib, ia + 1);

   // An element in use is passed over; an ordered array gets "##" elements.
   char next[VMDB_PATH_SIZE];
   // Indices are written in hex, hence %llx. This occupies ib + 1, the index the counter would
   // give next, so the call below has to return ib + 2.
   snprintf(next, sizeof next, "/t/arr/#%llx/name", (unsigned long long)(ib + 1));
   ASSERT_EQ(Vmdb_Set(ctx, next, "taken"), 0);
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx, "/t/arr/#", c), 1);
   char want[VMDB_PATH_SIZE];
   snprintf(want, sizeof want, "/t/arr/#%llx/", (unsigned long long)(ib + 2));
   EXPECT_EQ(Abs(ctx, c), want);
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx, "/t/cmd/##", c), 1);
   EXPECT_EQ(Abs(ctx, c).rfind("/t/cmd/##", 0), 0u) << c;

   // Relative to the current path.
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/t/arr/"), 0);
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx, "#", c), 1);
   // With the array itself as current path, the result has no leading "t/arr/" and starts at the
   // element.
   EXPECT_EQ(c[0], '#') << c;
}

TEST_F(VmdbArrayTest, ChildrenSiblingsAndElementsInByteOrder)
{
   for (const char *p : {"/t/arr/#2/name", "/t/arr/#10/name", "/t/arr/#a/val", "/t/arr/#9/name"}) {
      ASSERT_EQ(Vmdb_Set(ctx, p, "1"), 0);
   }
   // Order is by bytes, not by index value: "#10" comes before "#2" because '1' < '2', and '9'
   // sorts before 'a'.
   EXPECT_EQ(Elements(ctx, "/t/arr/#/"),
             (std::vector<std::string>{"/t/arr/#10/", "/t/arr/#2/", "/t/arr/#9/",
                                       "/t/arr/#a/"}));
   // Result 1 means there is no such child or sibling. The step from "#2/name/" to "#2/val/"
   // succeeds although val was never set there: inside an element the walk follows the declared
   // children, not the stored values.
   struct { const char *op, *path; VmdbError result; const char *out; } cases[] = {
      {"first", "/t/", 0, "/t/arr/"},           // declared children in byte order
      {"first", "/t/arr/", 0, "/t/arr/#/"},
      {"first", "/t/arr/#2/", 0, "/t/arr/#2/name/"},
      {"first", "/t/s/", 1, ""},
      {"next", "/t/arr/", 0, "/t/b/"},
      {"next", "/t/arr/#2/", 0, "/t/arr/#9/"},
      {"next", "/t/arr/#a/", 1, ""},
      {"next", "/t/arr/#2/name/", 0, "/t/arr/#2/val/"},
      {"next", "/t/tail/", 1, ""},
   };
   for (auto &c : cases) {
      char out[VMDB_PATH_SIZE] = "";
      VmdbError err = std::string(c.op) == "first" ? Vmdb_GetFirstChild(ctx, c.path, out)
                                                   : Vmdb_GetNextSibling(ctx, c.path, out);
      EXPECT_EQ(err, c.result) << c.op << " " << c.path;
      // Only a result of 0 has a path to compare; for the cases that expect 1, out is left
      // unchecked.
      if (err == 0) {
         EXPECT_EQ(Abs(ctx, out), c.out) << c.op << " " << c.path;
      }
   }
   int32 count;
   // Counting from the placeholder covers the whole array; counting from an element covers only
   // what follows it, here #9 and #a. A path that ends in neither is refused.
   EXPECT_EQ(Vmdb_GetArrayCount(ctx, "/t/arr/#/", &count), 0);
   EXPECT_EQ(count, 4);
   EXPECT_EQ(Vmdb_GetArrayCount(ctx, "/t/arr/#2/", &count), 0);
   EXPECT_EQ(count, 2);   // those after #2
   EXPECT_EQ(Vmdb_GetArrayCount(ctx, "/t/arr/", &count), VMDB_E_INVALID_ARG);
   Bool empty;
   EXPECT_EQ(Vmdb_IsArrayEmpty(ctx, "/t/arr/#/", &empty), 0);
   EXPECT_FALSE(empty);
   EXPECT_EQ(Vmdb_IsArrayEmpty(ctx, "/t/cmd/##/", &empty), 0);
   EXPECT_TRUE(empty);
}

TEST_F(VmdbArrayTest, ElementsUnsetInTheOpenTransactionAreSkippedOnlyThere)
{
   for (const char *p : {"/t/arr/#1/name", "/t/arr/#2/name", "/t/arr/#3/name"}) {
      ASSERT_EQ(Vmdb_Set(ctx, p, "1"), 0);
   }
   // A second context on the same database shows what is visible outside the open transaction.
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/#2/"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#25/name", "new"), 0);
   // The open transaction sees its own changes at once: #2 is gone and #25 sorts between #1 and
   // #3, as '2' < '3'.
   EXPECT_EQ(Elements(ctx, "/t/arr/#/"),
             (std::vector<std::string>{"/t/arr/#1/", "/t/arr/#25/", "/t/arr/#3/"}));
   EXPECT_EQ(Elements(other, "/t/arr/#/"),
             (std::vector<std::string>{"/t/arr/#1/", "/t/arr/#2/", "/t/arr/#3/"}));
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   // After the commit the other context sees the same list that the writer saw before it.
   EXPECT_EQ(Elements(other, "/t/arr/#/"),
             (std::vector<std::string>{"/t/arr/#1/", "/t/arr/#25/", "/t/arr/#3/"}));
   Vmdb_FreeCtx(other);
}

// Enumeration callback that appends each path to the vector passed as data. Returning 0 lets the
// enumeration go on; the path is copied into a string, so it need not outlive the call.
VmdbError
Collect(VmdbCtx *, const char *path, void *data)
{
   static_cast<std::vector<std::string> *>(data)->push_back(path);
   return 0;
}

TEST_F(VmdbArrayTest, EnumerationVisitsElementsAndOnlyTheChosenBranch)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "n"), 0);
   // The value of /t/mode picks the branch: with "b", the walk below meets /t/mode/b/ and no other
   // child of /t/mode/.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "b"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode/b/y", "y"), 0);
   std::vector<std::string> seen;
   ASSERT_EQ(Vmdb_Enumerate(ctx, "/t/arr/", Collect, &seen, FALSE), 0);
   EXPECT_EQ(seen, (std::vector<std::string>{"/t/arr/", "/t/arr/#1/", "/t/arr/#1/name/",
                                             "/t/arr/#1/val/"}));
   // Collect only appends, so the list is emptied before each new pass. The last argument TRUE
   // puts children before their parent, while siblings keep their order.
   seen.clear();
   ASSERT_EQ(Vmdb_Enumerate(ctx, "/t/arr/", Collect, &seen, TRUE), 0);
   EXPECT_EQ(seen, (std::vector<std::string>{"/t/arr/#1/name/", "/t/arr/#1/val/",
                                             "/t/arr/#1/", "/t/arr/"}));
   seen.clear();
   ASSERT_EQ(Vmdb_Enumerate(ctx, "/t/mode/", Collect, &seen, FALSE), 0);
   EXPECT_EQ(seen, (std::vector<std::string>{"/t/mode/", "/t/mode/b/", "/t/mode/b/y/"}));

   EXPECT_EQ(Vmdb_Enumerate(ctx, "/t/none/", Collect, &seen, FALSE), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_Enumerate(ctx, nullptr, Collect, &seen, FALSE), VMDB_E_INVALID_ARG);
   // A non-zero result from the callback ends the enumeration and comes back to the caller
   // unchanged.
   auto stop = [](VmdbCtx *, const char *, void *) -> VmdbError { return -37; };
   EXPECT_EQ(Vmdb_Enumerate(ctx, "/t/", stop, nullptr, FALSE), -37);
}

// ---- Waiting ---------------------------------------------------------------------------

struct Waiter {
   // Atomic because the setter thread polls it while the waiting thread counts it up.
   static std::atomic<int> calls;
   static int limit;   // calls before giving up by clearing the argument
   static void Wait(void **arg)
   {
      // Counts first, then compares: with a limit of 3, calls 1 and 2 run the poll loop and call 3
      // gives up, leaving calls at 3.
      if (++calls >= limit) {
         *arg = nullptr;
         return;
      }
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
   }
};
std::atomic<int> Waiter::calls{0};
int Waiter::limit = 0;

TEST_F(VmdbArrayTest, WaitingForAValue)
{
   // Must run before the wait function is set below. The argument is an arbitrary non-null value
   // that Wait never dereferences; it has to be non-null because clearing it is the sign for
   // giving up.
   EXPECT_EQ(Vmdb_WaitForValue(ctx, "/t/s", "x", TRUE, (void *)1), VMDB_E_NO_CALLBACK);
   ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_WAIT_FN, (uintptr_t)Waiter::Wait), 0);
   Poll_InitSimple();
   // Registered by address, so it has to stay alive until Vmdb_PollUnregister at the end of the
   // test.
   LoopPoll poll;
   ASSERT_EQ(Vmdb_PollRegister(ctx, &poll), 0);

   // Already there: the wait function is not called.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "ready"), 0);
   Waiter::calls = 0;
   Waiter::limit = 100;
   EXPECT_EQ(Vmdb_WaitForValue(ctx, "/t/s", "ready", TRUE, (void *)1), 0);
   EXPECT_EQ(Waiter::calls.load(), 0);
   // FALSE turns the condition round: the wait is for a value different from "other", which
   // "ready" already meets.
   EXPECT_EQ(Vmdb_WaitForValue(ctx, "/t/s", "other", FALSE, (void *)1), 0);

   // Reached by a commit of another thread, seen through the context's poll loop. The
   // limit is only a safety net (about 100 s of waits) for a starved setter.
   Waiter::limit = 1000;
   // A current path away from /t/s, to check further down that waiting leaves it as it was.
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/t/arr/"), 0);
   std::thread setter([&] {
      VmdbCtx *c;
      ASSERT_EQ(Vmdb_AllocCtx(db, &c), 0);
      // Holds the commit back until the wait function has run once. Otherwise the value could be
      // there before the wait begins, and the test would not exercise waiting at all.
      while (Waiter::calls.load() == 0) {
         std::this_thread::yield();
      }
      ASSERT_EQ(Vmdb_Set(c, "/t/s", "done"), 0);
      Vmdb_FreeCtx(c);
   });
   EXPECT_EQ(Vmdb_WaitForValue(ctx, "/t/s", "done", TRUE, (void *)1), 0);
   // Joined before the checks, so the setter has freed its context and no longer touches the
   // counter when it is reset below.
   setter.join();
   EXPECT_GT(Waiter::calls.load(), 0);
   char cur[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetCurrentPath(ctx, cur), 0);
   EXPECT_STREQ(cur, "/t/arr/");
   // The count of running waits must return to zero both after success here and after giving up
   // below.
   EXPECT_EQ(ctx->state->waiting, 0);

   // Never reached: the wait function gives up.
   Waiter::calls = 0;
   Waiter::limit = 3;
   // Giving up is reported as VMDB_S_FALSE, distinct from the error returned when no wait function
   // is set.
   EXPECT_EQ(Vmdb_WaitForValue(ctx, "/t/s", "never", TRUE, (void *)1), VMDB_S_FALSE);
   EXPECT_EQ(Waiter::calls.load(), 3);
   EXPECT_EQ(ctx->state->waiting, 0);

   // Undone in the reverse order of the setup: the context leaves the poll loop before the loop
   // itself is shut down.
   Vmdb_PollUnregister(ctx);
   Poll_Exit();
}

TEST_F(VmdbArrayTest, CommandInformationWithoutConnection)
{
   VmdbCmdAuthInfo info = {};
   // The test schema has no "user" entry under its commands.
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(ctx, nullptr, "/t/cmd/##5/", &info), VMDB_E_NOT_FOUND);
   // A path that is not a command element is refused as an invalid argument, before the question
   // of a missing entry arises.
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(ctx, nullptr, "/t/arr/#5/", &info), VMDB_E_INVALID_ARG);
   VmdbCmdAuthInfo set = {(char *)"someone", nullptr};
   EXPECT_EQ(Vmdb_SetCmdAuthInfo(ctx, "/t/cmd/##2_5/", &set), VMDB_E_NOT_FOUND);
   EXPECT_EQ(Vmdb_SetCmdAuthInfo(ctx, "/t/s/", &set), VMDB_E_INVALID_ARG);
   char *tag = nullptr;
   EXPECT_EQ(Vmdb_GetCmdTag(ctx, "/t/s/", &tag), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_SetCmdTag(ctx, "/t/s/", "x"), VMDB_E_INVALID_ARG);
}

TEST_F(VmdbArrayTest, Inspection)
{
   // Only the declaration counts here: element #7 was never set, yet its path is accepted.
   EXPECT_EQ(Vmdb_CheckSchemaPath(ctx, "/t/arr/#7/name"), 0);
   EXPECT_EQ(Vmdb_CheckSchemaPath(ctx, "/t/nothing"), VMDB_S_FALSE);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/cmd/##1/op", "go"), 0);
   EXPECT_EQ(Vmdb_HoldsOnlyOrderedArrays(ctx, "/t/cmd/##/"), 1);
   EXPECT_EQ(Vmdb_HoldsOnlyOrderedArrays(ctx, "/t/cmd/"), 0);   // no "#" in the path
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "n"), 0);
   EXPECT_EQ(Vmdb_HoldsOnlyOrderedArrays(ctx, "/t/arr/#1/"), 0);
   // The two values set in this test, one below the command and one below the array element.
   EXPECT_EQ(Vmdb_CountEntries(db, "/t/", FALSE), 2);
}

} // namespace

namespace {

// Path, schema type and value text of each position in visiting order, so a single comparison of
// two lists checks all of these together.
typedef std::vector<std::tuple<std::string, int32, std::string>> Positions;

// Builds the reference list for the value walks: for each position the enumeration meets, it looks
// up the type and reads the value separately.
VmdbError
NoteWalked(VmdbCtx *c, const char *path, void *data)
{
   // Stays -1 if the lookup fails, so the failure shows in the comparison.
   int32 type = -1;
   char *value = nullptr;
   VmdbDb_GetSchemaType(Vmdb_GetDb(c), path, &type);
   VmdbError err = Vmdb_GetAlloc(c, nullptr, path, &value);
   ((Positions *)data)->emplace_back(path, type, err < 0 ? "<error>" : value ? value : "<none>");
   // The value was allocated for the caller and has been copied into the tuple by now; when there
   // is none, free gets null and does nothing.
   free(value);
   return 0;
}

VmdbError
NoteValued(void *data, const char *path, int32 type, const char *value)
{
   ((Positions *)data)->emplace_back(path, type, value != nullptr ? value : "<none>");
   return 0;
}

} // namespace

// The one-pass walk meets the positions the enumeration meets, in its order, with the
// values a get reads there (set, default, none, elements of plain and ordered arrays);
// where it could differ (a ONEOF or cross reference below or above, a transaction, a
// placeholder) it declines and calls nothing.
TEST_F(VmdbArrayTest, TheValueWalkMeetsWhatTheEnumerationMeets)
{
   for (auto [p, v] : {std::pair{"/t/arr/#2/name", "two"}, {"/t/arr/#10/val", "5"},
                       {"/t/arr/#a/name", "a"}, {"/t/arr/#2/val", "9"}, {"/t/cmd/##3/op", "go"},
                       {"/t/cmd/##1/op", "stop"}}) {
      ASSERT_EQ(Vmdb_Set(ctx, p, v), 0);
   }
   // Leaves #2 with a name but no val, so the walks also have to agree on a position whose value
   // was removed.
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/#2/val"), 0);
   for (const char *root : {"/t/arr/", "/t/cmd/", "/t/arr/#10/", "/t/s/"}) {
      Positions walked, valued;
      ASSERT_EQ(Vmdb_Enumerate(ctx, root, NoteWalked, &walked, FALSE), 0);
      ASSERT_EQ(Vmdb_EnumerateValues(ctx, root, NoteValued, &valued), 0) << root;
      EXPECT_EQ(valued, walked) << root;
      // Two empty lists would be equal too; this makes sure that something was compared.
      EXPECT_GT(walked.size(), 0u);
   }
   Positions none;
   // Result 1 means declined: /t/ has the choice of /t/mode below it, /t/mode/a/ lies under that
   // choice, and /t/arr/#/ is a placeholder.
   for (const char *root : {"/t/", "/t/mode/a/", "/t/arr/#/"}) {
      EXPECT_EQ(Vmdb_EnumerateValues(ctx, root, NoteValued, &none), 1) << root;
   }
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_EnumerateValues(ctx, "/t/arr/", NoteValued, &none), 1);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, FALSE), 0);
   // All the declined calls share this list, so one check shows that none of them reached the
   // callback.
   EXPECT_TRUE(none.empty());
}

// The walk that names its positions meets the same positions with the same values, and
// names each by the levels below the root: "." between them, no array marks.
TEST_F(VmdbArrayTest, TheNamedWalkNamesEachPositionBelowItsRoot)
{
   for (auto [p, v] : {std::pair{"/t/arr/#2/name", "two"}, {"/t/arr/#10/val", "5"},
                       {"/t/arr/#a/name", "a"}, {"/t/cmd/##3/op", "go"}}) {
      ASSERT_EQ(Vmdb_Set(ctx, p, v), 0);
   }
   struct Named {
      Positions positions;
      std::map<std::string, std::string> names;   // by path
   };
   auto note = [](void *data, const char *path, const char *name, size_t len, int32 type,
                  const char *value) -> VmdbError {
      Named *n = (Named *)data;
      n->positions.emplace_back(path, type, value != nullptr ? value : "<none>");
      // The length handed over excludes the terminating zero, and the name is terminated as well.
      EXPECT_EQ(strlen(name), len) << path;
      n->names[path] = name;
      return 0;
   };
   // Kept per root because the same position has different names: /t/arr/#10/val/ is "10.val" seen
   // from /t/arr/ but "val" seen from /t/arr/#10/.
   std::map<std::string, Named> byRoot;
   for (const char *root : {"/t/arr/", "/t/cmd/", "/t/arr/#10/"}) {
      Positions valued;
      ASSERT_EQ(Vmdb_EnumerateValues(ctx, root, NoteValued, &valued), 0) << root;
      ASSERT_EQ(Vmdb_EnumerateNamedValues(ctx, root, note, &byRoot[root]), 0) << root;
      EXPECT_EQ(byRoot[root].positions, valued) << root;
   }
   const struct {
      const char *root, *path, *name;
   } expect[] = {
      {"/t/arr/", "/t/arr/", ""},
      {"/t/arr/", "/t/arr/#10/", "10"},
      {"/t/arr/", "/t/arr/#10/val/", "10.val"},
      {"/t/arr/", "/t/arr/#2/name/", "2.name"},
      {"/t/arr/", "/t/arr/#a/name/", "a.name"},
      {"/t/cmd/", "/t/cmd/##3/op/", "3.op"},
      {"/t/arr/#10/", "/t/arr/#10/", ""},
      {"/t/arr/#10/", "/t/arr/#10/name/", "name"},
   };
   for (const auto &e : expect) {
      auto &names = byRoot[e.root].names;
      // Has to come before the lookup below: operator[] would insert an empty name for a missing
      // path, and that would pass for the roots, whose expected name is empty.
      ASSERT_TRUE(names.count(e.path)) << e.root << " " << e.path;
      EXPECT_EQ(names[e.path], e.name) << e.root << " " << e.path;
   }
   Positions none;
   Named unused;
   EXPECT_EQ(Vmdb_EnumerateNamedValues(ctx, "/t/", note, &unused), 1);
   EXPECT_TRUE(unused.positions.empty());
}

// The walk reads the tuples with one cursor that skips forward: an element whose subtree
// holds many values, one holding only a late child, one whose array holds a single deep
// value, an element that sorts between two others ("#30" after "#3"), an element holding
// nothing, a node holding a plain and an ordered array (and an index sorting before
// both, "#!1"), a value after them. From every root the one-pass walks still meet what
// the enumeration meets, with the same values.
TEST_F(VmdbArrayTest, TheValueWalkThroughNestedAndUnevenArrays)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   // Descend makes the following nodes children of the last one, and each needs its Ascend.
   // Declared here: /w/ with # (a, sub/## with u and v, z), mix (# and ##, each with m) and tail.
   // Only u and z have defaults, "3" and "dz".
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, TSRC, __LINE__, "w", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "a", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, TSRC, __LINE__, "sub", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "##", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "u", VMDB_TYPE_INT, "3");
   VmdbDeclState_Node(s, TSRC, __LINE__, "v", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "z", VMDB_TYPE_STR, "dz");
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "mix", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   for (const char *array : {"#", "##"}) {
      VmdbDeclState_Node(s, TSRC, __LINE__, array, VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, TSRC, __LINE__);
      VmdbDeclState_Node(s, TSRC, __LINE__, "m", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Ascend(s, TSRC, __LINE__);
   }
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "tail", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   ASSERT_EQ(VmdbDeclState_Finish(s, TSRC, __LINE__), 0);

   ASSERT_EQ(Vmdb_Set(ctx, "/w/#1/a", "x"), 0);
   // In byte order these elements run ##1, ##10, ##11, ##12, ##2 and so on. For i = 3 and 8, u is
   // stored as "3", the same text as its default.
   for (int i = 1; i <= 12; i++) {
      std::string e = "/w/#1/sub/##" + std::to_string(i) + "/";
      ASSERT_EQ(Vmdb_Set(ctx, (e + "v").c_str(), std::to_string(i).c_str()), 0);
      ASSERT_EQ(Vmdb_Set(ctx, (e + "u").c_str(), std::to_string(i % 5).c_str()), 0);
   }
   ASSERT_EQ(Vmdb_Set(ctx, "/w/#1/z", "z1"), 0);
   // Here a and sub come before the only stored value, so the walk must report them without losing
   // z.
   ASSERT_EQ(Vmdb_Set(ctx, "/w/#2/z", "q"), 0);
   // Below ##5 only v is stored, so u has to appear with its default "3".
   ASSERT_EQ(Vmdb_Set(ctx, "/w/#3/sub/##5/v", "deep"), 0);
   // The bytes of "#3/" sort before "#30" because '/' is just below '0', so everything under #3
   // comes first.
   ASSERT_EQ(Vmdb_Set(ctx, "/w/#30/a", "between"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/w/#4/a", "gone"), 0);
   // Set and then unset, so #4 holds no value of its own; it is still used as a root below.
   ASSERT_EQ(Vmdb_Unset(ctx, "/w/#4/a"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/w/#5/sub/##1/u", "8"), 0);
   // By bytes the order is #!1, ##1, ##3, #2, since '!' < '#' < '2': the elements of the ordered
   // array fall between those of the plain one. Each value is its element's own name, so a value
   // reported at the wrong element is noticed.
   for (const char *e : {"#!1", "#2", "##1", "##3"}) {
      ASSERT_EQ(Vmdb_Set(ctx, (std::string("/w/mix/") + e + "/m").c_str(), e), 0) << e;
   }
   ASSERT_EQ(Vmdb_Set(ctx, "/w/tail", "t"), 0);

   // Ignores the name and its length; only positions, types and values are compared here.
   auto note = [](void *data, const char *path, const char *, size_t, int32 type,
                  const char *value) -> VmdbError {
      ((Positions *)data)->emplace_back(path, type, value != nullptr ? value : "<none>");
      return 0;
   };
   // The roots range from the whole tree down to a single nested element, so the walk also has to
   // start and stop in the middle of the stored values.
   for (const char *root : {"/w/", "/w/#1/", "/w/#1/sub/", "/w/#3/", "/w/#3/sub/##5/",
                            "/w/#30/", "/w/#4/", "/w/mix/"}) {
      Positions walked, valued, named;
      ASSERT_EQ(Vmdb_Enumerate(ctx, root, NoteWalked, &walked, FALSE), 0) << root;
      ASSERT_EQ(Vmdb_EnumerateValues(ctx, root, NoteValued, &valued), 0) << root;
      ASSERT_EQ(Vmdb_EnumerateNamedValues(ctx, root, note, &named), 0) << root;
      EXPECT_EQ(valued, walked) << root;
      EXPECT_EQ(named, walked) << root;
   }
}
