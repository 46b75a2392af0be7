// Contexts when things go wrong: the failure hook and the debug level, which failure line
// goes to which log, the lock after a refused one-of read, what an unset of nothing
// records, and the smaller forms of allocation, cloning, the getters and the setters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "vmdbCallback.h"
#include "vmdbInt.h"
#include "vmdbTestHeap.h"
#include "vmdbTestSchema.h"

namespace {

// Log and Warning lines, taken apart, and what Warning held when the failure hook ran.
// With a probe context, the hook also asks the database from another thread: whether that
// read answered while the hook ran says whether the hook was called unlocked.
struct Lines {
   // These members are static because the log callbacks and the failure hook take no context
   // argument. Two Lines objects alive at once would therefore share one record.
   static std::string log, warn, warnAtHook;
   static int hooks;
   static VmdbCtx *probe;
   static bool answeredAtHook;
   // At most one probe runs at a time: assigning a new thread while this one is still joinable
   // would end the process, so JoinProbe must run between two hook calls.
   static std::thread prober;

   static void TakeLog(const char *fmt, va_list ap) { Append(&log, fmt, ap); }
   static void TakeWarning(const char *fmt, va_list ap) { Append(&warn, fmt, ap); }
   // Lines are joined with no separator and each is cut at 1023 characters, so the checks look for
   // a substring or compare the whole text of a case.
   static void Append(std::string *to, const char *fmt, va_list ap)
   {
      char line[1024];
      vsnprintf(line, sizeof line, fmt, ap);
      *to += line;
   }
   static void Hook()
   {
      hooks++;
      // Copied before the probe starts, so it holds just the warnings that came before the hook.
      warnAtHook = warn;
      if (probe != nullptr) {
         // Joined after the operation: under a held lock it could only end after the hook.
         static std::atomic<bool> answered;
         // The flag is static because the thread may still write it after Hook has returned. It is
         // cleared for each call because the value of the previous one would remain.
         answered = false;
         prober = std::thread([] {
            char b[64];
            Vmdb_Get(probe, "/t/s", b, sizeof b);
            answered = true;
         });
         // Waits at most 200 times 10 ms, about 2 seconds, and then gives up. If the operation
         // held the lock here, joining would hang the test, while this bound lets it fail with a
         // message.
         for (int i = 0; i < 200 && !answered; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         answeredAtHook = answered;
      }
   }
   // Call this once the operation under test has returned, when a read that waited for its lock
   // can finish. It does nothing when the hook did not run.
   static void JoinProbe()
   {
      if (prober.joinable()) {
         prober.join();
      }
   }
   // The probe pointer is left alone, since one probe context serves many cases. The marker text
   // in warnAtHook differs from real output, so a hook that never ran can be told from one that
   // saw no warnings.
   static void Clear()
   {
      log.clear();
      warn.clear();
      warnAtHook = "<hook not called>";
      hooks = 0;
      answeredAtHook = false;
   }
   Lines()
   {
      Clear();
      Log_RegisterCallbacks(TakeLog, TakeWarning);
   }
   ~Lines() { Log_RegisterCallbacks(nullptr, nullptr); }
};
std::string Lines::log, Lines::warn, Lines::warnAtHook;
int Lines::hooks;
VmdbCtx *Lines::probe;
bool Lines::answeredAtHook;
std::thread Lines::prober;

using VmdbCtxFailure = VmdbFixture;

// Runs each case at levels 0 to 3. The hook depends on the level, but the expected lines do not:
// they must appear even at level 0, where no hook runs.
TEST_F(VmdbCtxFailure, HookAndLinesFollowTheDebugLevel)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "hello"), 0);
   // Selecting branch a is what makes the later reads and unsets below /t/mode/b/ fail with -19.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "a"), 0);
   // Above every level tried, so the case that uses it must never call the hook.
   const int kNever = 1000;
   std::string tooLong = "/t/" + std::string(300, 'x');
   struct {
      const char *what;
      std::function<VmdbError()> op;
      VmdbError expect;
      // With threshold 0 the hook runs at levels 1, 2 and 3; with threshold 1 only at 2 and 3.
      int threshold;          // the hook runs when the level is above it
      const char *warning;    // nullptr: nothing through Warning
      const char *log;        // nullptr: nothing through Log
   } cases[] = {
      {"current path", [&] { return Vmdb_SetCurrentPath(ctx, "/t/undeclared/"); }, -2, 0,
       "Vmdb_SetCurrentPath Failed: /t/undeclared/ (", nullptr},
      {"get", [&] { char b[3]; return Vmdb_Get(ctx, "/t/s", b, sizeof b); }, -23, 1,
       "VmdbCtxGet: Failed to get /t/s/ (", nullptr},
      {"unresolvable get", [&] { char b[8]; return Vmdb_Get(ctx, tooLong.c_str(), b, 8); },
       -16, 1, "VmdbCtxGet: Failed to get /t/xxx", nullptr},
      {"one-of get", [&] { char b[8]; return Vmdb_Get(ctx, "/t/mode/b/y", b, sizeof b); },
       -19, 1, nullptr, "VmdbCtxCheckOneof: One-of: /t/mode/ b [a]\n"},
      {"set", [&] { return Vmdb_Set(ctx, "/t/i", "apples"); }, -11, 1,
       "Vmdb_Set: Failed to set /t/i to ", nullptr},
      {"unresolvable set", [&] { return Vmdb_Set(ctx, tooLong.c_str(), "v"); }, -16, 1,
       "Vmdb_Set: Failed to set /t/xxx", nullptr},
      {"unresolvable unset", [&] { return Vmdb_Unset(ctx, tooLong.c_str()); }, -16, 1,
       "Vmdb_Unset failed: /t/xxx", nullptr},
      {"unset", [&] { return Vmdb_Unset(ctx, "/t/mode/b/y"); }, -19, 1,
       "Vmdb_Unset failed: /t/mode/b/y (", "VmdbCtxCheckOneof: One-of: "},
      {"local unset", [&] { return Vmdb_LocalArrayUnset(ctx, "/t/s", TRUE); }, -16, kNever,
       "Vmdb_LocalArrayUnset failed: /t/s/ (Invalid path)\n", nullptr},
   };
   Lines lines;
   // The probe needs its own context, because ctx is in the middle of an operation when the hook
   // runs.
   ASSERT_EQ(Vmdb_AllocCtx(db, &Lines::probe), 0);
   Vmdb_SetFailureHook(ctx, Lines::Hook);
   for (int level = 0; level <= 3; level++) {
      Vmdb_SetDebugLevel(ctx, level);
      for (auto &c : cases) {
         Lines::Clear();
         EXPECT_EQ(c.op(), c.expect) << c.what;
         // Must come before the next case, whose hook may start a new thread in the same variable.
         Lines::JoinProbe();
         std::string at = std::string(c.what) + " at level " + std::to_string(level);
         bool called = level > c.threshold;
         EXPECT_EQ(Lines::hooks, called ? 1 : 0) << at;
         if (called) {
            // A case without a warning searches for a text that is never logged, so this check
            // then passes trivially.
            EXPECT_EQ(Lines::warnAtHook.find(c.warning != nullptr ? c.warning : "<none>"),
                      std::string::npos) << at << ": the hook runs before the line";
            EXPECT_TRUE(Lines::answeredAtHook) << at << ": the hook runs with the lock held";
         }
         if (c.warning != nullptr) {
            EXPECT_NE(Lines::warn.find(c.warning), std::string::npos) << at << ": "
                                                                      << Lines::warn;
         } else {
            EXPECT_EQ(Lines::warn, "") << at;
         }
         if (c.log != nullptr) {
            EXPECT_NE(Lines::log.find(c.log), std::string::npos) << at << ": " << Lines::log;
         } else {
            EXPECT_EQ(Lines::log, "") << at;
         }
      }
   }
   // The hook is removed before the probe it uses is freed, and the static pointer is cleared
   // because it outlives this test.
   Vmdb_SetFailureHook(ctx, nullptr);
   Vmdb_FreeCtx(Lines::probe);
   Lines::probe = nullptr;
   Vmdb_SetDebugLevel(ctx, 0);
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   // The refused changes to /t/undeclared/ left the path where it started.
   EXPECT_STREQ(cur, "/");
}

// A security interface that refuses reads of the paths it names and counts its lock.
struct Guard {
   // Must stay the first member: Of turns a pointer to it straight into a pointer to the Guard.
   VmdbSecurityOps ops;
   // Goes up on acquire and down on release, so anything but 0 after a call means that the two did
   // not match.
   int locks = 0;
   std::vector<std::string> refusedReads;

   static Guard *Of(VmdbSecurityOps *o) { return (Guard *)o; }
   static void AddRef(VmdbSecurityOps *) {}
   static void Release(VmdbSecurityOps *) {}
   static void Lock(VmdbSecurityOps *o, Bool acquire) { Of(o)->locks += acquire ? 1 : -1; }
   // Only reads are refused; sets pass even for a listed path. Paths are compared as whole
   // strings, so list them with the trailing slash, as in /t/mode/.
   static VmdbError CheckOp(VmdbSecurityOps *o, const char *, const char *path, int kind,
                            const char *, uint64 *, uint32 *)
   {
      for (auto &p : Of(o)->refusedReads) {
         if (kind == VMDB_OP_GET && p == path) {
            return VMDB_E_ACCESS_DENIED;
         }
      }
      return 0;
   }
   Guard() { ops = {AddRef, Release, Lock, CheckOp, nullptr}; }
};

// Setting a one-of node first reads its present value. Since Guard refuses reads alone, the error
// from Vmdb_Set must come from that inner read, and the lock count shows whether this early exit
// released what it took.
TEST(VmdbCtxFailureLock, RefusedOneOfReadInsideSetGivesTheLockBack)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_EQ(DeclareTestSchema(db), 0);
   Guard guard;
   ASSERT_EQ(VmdbDb_SetSecurityOps(db, &guard.ops), 0);
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocCtx_Secure(db, "bob", &ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/mode", "a"), 0);
   // Set only now, because the first Vmdb_Set on this node has to succeed.
   guard.refusedReads = {"/t/mode/"};
   EXPECT_EQ(Vmdb_Set(ctx, "/t/mode", "b"), VMDB_E_ACCESS_DENIED);
   EXPECT_EQ(guard.locks, 0);
   // The same refusal inside an explicit transaction, with the count checked again after the
   // failed step and after the end.
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_Set(ctx, "/t/mode", "b"), VMDB_E_ACCESS_DENIED);
   EXPECT_EQ(guard.locks, 0);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, FALSE), 0);
   EXPECT_EQ(guard.locks, 0);
   Vmdb_FreeCtx(ctx);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

TEST_F(VmdbCtxFailure, ClonesCarryTheUserOnlyWhenAsked)
{
   VmdbCtx *secure, *clone = (VmdbCtx *)1;
   ASSERT_EQ(Vmdb_AllocCtx_Secure(db, "alice", &secure), 0);
   ASSERT_EQ(Vmdb_SetCurrentPath(secure, "/t/arr/"), 0);
   ASSERT_EQ(Vmdb_CloneCtx(secure, VMDB_CLONE_USER, &clone), 0);
   char *user = nullptr;
   EXPECT_EQ(Vmdb_GetUser(clone, nullptr, &user), 0);
   EXPECT_STREQ(user, "alice");
   // With a null pool the name is on the C heap and belongs to the caller.
   free(user);
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(clone, cur);
   EXPECT_STREQ(cur, "/");   // bit 4 not given
   Vmdb_FreeCtx(clone);

   // Without bit 1 the clone has no user: the out argument stays as it was.
   ASSERT_EQ(Vmdb_CloneCtx(secure, VMDB_CLONE_CUR_PATH, &clone), 0);
   // The call returns 0 without writing the pointer, so a caller must initialise it first and must
   // not take 0 to mean that there is a name to free.
   user = (char *)"unchanged";
   EXPECT_EQ(Vmdb_GetUser(clone, nullptr, &user), 0);
   EXPECT_STREQ(user, "unchanged");
   Vmdb_FreeCtx(clone);
   Vmdb_FreeCtx(secure);
}

TEST(VmdbCtxFailurePool, ContextsRunOutOfMemoryCleanly)
{
   SmallDb small(256 * 1024);
   ASSERT_NE(small.db, nullptr);
   VmdbDb *db = small.db;
   MemPool *pool = &small.pool;

   // Starts as a non-null value, so the null check after a failure proves that the call itself
   // cleared it.
   VmdbCtx *ctx = (VmdbCtx *)1;
   int failures = UntilItFits(
      pool, [&] { return Vmdb_AllocCtx_Secure(db, "alice", &ctx); },
      [&] { EXPECT_EQ(ctx, nullptr); },
      [&] {
         char *user = nullptr;
         EXPECT_EQ(Vmdb_GetUser(ctx, nullptr, &user), 0);
         EXPECT_STREQ(user, "alice");
         free(user);
      });
   // Each of these allocations must have been the one that failed at least once. More failures are
   // allowed, so an added allocation does not break the test.
   EXPECT_GE(failures, 4);   // the record, the state record, the path, the user name

   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/t/arr/"), 0);
   VmdbCtx *clone = (VmdbCtx *)1;
   failures = UntilItFits(
      pool, [&] { return Vmdb_CloneCtx(ctx, VMDB_CLONE_USER, &clone); },
      [&] { EXPECT_EQ(clone, nullptr); },
      [&] {
         char *user = nullptr;
         EXPECT_EQ(Vmdb_GetUser(clone, nullptr, &user), 0);
         EXPECT_STREQ(user, "alice");
         free(user);
      });
   EXPECT_GE(failures, 4);
   Vmdb_FreeCtx(clone);

   // A current path that cannot be copied leaves the old one, and says so.
   {
      // Both objects end with this block, so the path is read back below without them.
      Lines lines;
      Squeeze squeeze(pool, 0);
      EXPECT_EQ(Vmdb_SetCurrentPath(ctx, "/t/cmd/"), VMDB_E_NO_MEMORY);
      EXPECT_TRUE(squeeze.HoleIsWhole());
      // Compared as a whole: a second line, or another wording, would fail.
      EXPECT_EQ(Lines::warn, "Vmdb_SetCurrentPath Failed: /t/cmd/ (Not enough memory)\n");
   }
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   EXPECT_STREQ(cur, "/t/arr/");

   // The user name copied out into a pool that is full.
   {
      Squeeze squeeze(pool, 0);
      char *user = (char *)"unchanged";
      // Unlike the allocating calls above, a failure here leaves the out argument untouched.
      EXPECT_EQ(Vmdb_GetUser(ctx, pool, &user), VMDB_E_NO_MEMORY);
      EXPECT_STREQ(user, "unchanged");
   }
   Vmdb_FreeCtx(ctx);
}

// Turns each delivered operation into text, in list order. The data pointer is the one given as
// VMDB_CTX_PARAM_CALLBACK_CTX, so the object must outlive every delivery.
struct Collected {
   std::vector<std::string> records;
   static void OnCallback(void *data, VmdbGenericFn, VmdbOp *ops)
   {
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         static_cast<Collected *>(data)->records.push_back(
            std::string(op->kind == VMDB_OP_SET ? "set " : "unset ") + op->path);
      }
   }
};
// Registration needs a function, but OnCallback ignores the one it is handed and does the
// recording itself.
void Fn() {}

TEST_F(VmdbCtxFailure, UnsetOfWhatNeverHadAValueRecordsNothing)
{
   Collected seen;
   ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN,
                              (uintptr_t)Collected::OnCallback), 0);
   ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)&seen), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, Fn), 0);
   VmdbCtx *writer;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
   EXPECT_EQ(Vmdb_Set(writer, "/t/n", "1"), 0);
   EXPECT_EQ(Vmdb_Unset(writer, "/t/s"), 0);
   EXPECT_EQ(Vmdb_Unset(writer, "/t/arr/#4/"), 0);   // an element: recorded all the same
   ASSERT_EQ(Vmdb_EndTransaction(writer, TRUE), 0);
   // One delivery carries both records. They come in path order, not call order: /t/arr/#4/
   // precedes /t/n/ although /t/n was set first. The unset of /t/s left no trace.
   EXPECT_EQ(VmdbCtxDeliver(ctx), 1);
   EXPECT_EQ(seen.records, (std::vector<std::string>{"unset /t/arr/#4/", "set /t/n/"}));

   // The same as the first step of a transaction.
   seen.records.clear();
   ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
   EXPECT_EQ(Vmdb_Unset(writer, "/t/s"), 0);
   EXPECT_EQ(Vmdb_Set(writer, "/t/n", "2"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(writer, TRUE), 0);
   EXPECT_EQ(VmdbCtxDeliver(ctx), 1);
   EXPECT_EQ(seen.records, (std::vector<std::string>{"set /t/n/"}));
   Vmdb_FreeCtx(writer);
}

TEST_F(VmdbCtxFailure, SmallerForms)
{
   VmdbCtx *none = (VmdbCtx *)1;
   EXPECT_EQ(Vmdb_AllocCtx(nullptr, &none), VMDB_E_INVALID_ARG);
   // The out argument is cleared even when the arguments are refused.
   EXPECT_EQ(none, nullptr);

   // A user name copied into a pool given, or onto the C heap.
   VmdbCtx *secure;
   ASSERT_EQ(Vmdb_AllocCtx_Secure(db, "carol", &secure), 0);
   MemPool heap;
   MemPoolStdHeap_Init(&heap);
   char *user = nullptr;
   EXPECT_EQ(Vmdb_GetUser(secure, &heap, &user), 0);
   EXPECT_STREQ(user, "carol");
   EXPECT_TRUE(MemPoolStdHeap_Contains(user));
   // A copy made in a pool goes back to that pool, not to free.
   MemPool_Free(&heap, user);
   Vmdb_FreeCtx(secure);

   // Integers are read through a 40-byte buffer.
   std::string digits39(39, '1'), digits40(40, '1');
   int64 v = 5;
   // 40 digits and the terminator need 41 bytes, one too many; v keeps its 5.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", digits40.c_str()), 0);
   EXPECT_EQ(Vmdb_GetInt64(ctx, "/t/s", &v), VMDB_E_BUFFER_TOO_SMALL);
   EXPECT_EQ(v, 5);
   // A sign, 37 zeros and a 9 make 39 characters, which with the terminator fill the 40 bytes
   // exactly.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", ("-" + std::string(37, '0') + "9").c_str()), 0);
   EXPECT_EQ(Vmdb_GetInt64(ctx, "/t/s", &v), 0);
   EXPECT_EQ(v, -9);

   // Binary values: absent is empty; text that is not Base64 is a failure, logged.
   unsigned char out[16];
   uint32 len = sizeof out;
   EXPECT_EQ(Vmdb_GetBinary(ctx, "/t/bin", out, &len), 0);
   EXPECT_EQ(len, 0u);
   // Stored in a string node, which takes any text; the binary node would refuse it on set.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "@@@@"), 0);
   {
      Lines lines;
      // Set again because len is both the capacity going in and the length coming out, and the
      // last call left it at 0.
      len = sizeof out;
      EXPECT_EQ(Vmdb_GetBinary(ctx, "/t/s", out, &len), VMDB_E_FAIL);
      EXPECT_NE(Lines::warn.find("Vmdb_GetBinary: Failed to get /t/s ("), std::string::npos)
         << Lines::warn;
   }

   // Inside a transaction an asynchronous set is part of it; a failing one outside
   // leaves no transaction open.
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "before"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_SetAsync(ctx, "/t/s", "inside"), 0);
   // A second context sees only what is committed, so it still reads the old value here.
   EXPECT_EQ(Get("/t/s", other), "before");
   EXPECT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   EXPECT_EQ(Get("/t/s", other), "inside");
   EXPECT_EQ(Vmdb_SetAsync(ctx, "/t/i", "apples"), -11);
   // This success is the check that the failed asynchronous set closed its own transaction.
   EXPECT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, FALSE), 0);
   EXPECT_EQ(Vmdb_SetAsync(ctx, "/t/i", "12"), 0);
   EXPECT_EQ(Get("/t/i", other), "12");
   Vmdb_FreeCtx(other);
}

TEST_F(VmdbCtxFailure, FreeingAContextWithoutStateIsFatal)
{
   // This style runs the test binary afresh for the child process, which avoids forking while
   // other threads may exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   VmdbCtx broken;
   memset((void *)&broken, 0, sizeof broken);
   broken.db = db;
   // The pattern accepts any line number, so edits to the source do not break it.
   EXPECT_DEATH(Vmdb_FreeCtx(&broken), "ASSERT [^ ]*vmdbCtx[^ ]*:[0-9]+ bugNr=0");
}

// /vm/#/host/ refers to an element of /host2/.
VmdbError
DeclareHosts(VmdbDb *db)
{
   VmdbSchemaDeclState state;
   VmdbSchemaDeclState *s = &state;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ);
   VmdbDeclState_Node(s, TSRC, __LINE__, "vm", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   // The target is declared further down, so a reference may come before the nodes it names.
   VmdbDeclState_Xref(s, TSRC, __LINE__, "host", "/host2/#/");
   // Two steps up, from # and from vm, make host2 a sibling of vm under the root.
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "host2", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, TSRC, __LINE__);
   VmdbDeclState_Node(s, TSRC, __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   VmdbDeclState_Ascend(s, TSRC, __LINE__);
   return VmdbDeclState_Finish(s, TSRC, __LINE__);
}

TEST(VmdbCtxXref, HostReferenceIsStoredRelativeAndReadBackAbsolute)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_EQ(DeclareHosts(db), 0);
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/host2/#3/name", "third"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#1/host", "/host2/#3/"), 0);
   // The tuple and its string are read directly from the database, so the lock is held until the
   // comparison is done.
   VmdbDbLock(db);
   VmdbTuple *t = VmdbDbFindTuple(db, "/vm/#1/host/");
   ASSERT_NE(t, nullptr);
   // Counted from /vm/#1/host/ itself: three steps up pass host, #1 and vm and reach the root,
   // then host2/#3/ leads down.
   EXPECT_STREQ(VmdbStr(db, t->value), "../../../host2/#3/");
   VmdbDbUnlock(db);
   char buf[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_Get(ctx, "/vm/#1/host", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "/host2/#3/");
   // Here the path goes on past the reference, so it is followed: /vm/#1/host/name reads
   // /host2/#3/name.
   EXPECT_EQ(Vmdb_Get(ctx, "/vm/#1/host/name", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "third");
   Vmdb_FreeCtx(ctx);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

} // namespace
