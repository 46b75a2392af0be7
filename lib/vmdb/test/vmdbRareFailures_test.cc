// Failures that only come up rarely: a failed asynchronous commit that its caller asked
// to hear about, and running out of memory in a transaction's own entries, in the branch
// unset of a one-of set and at the commit of a subscriber below a mount. Memory runs out
// in a database over a small region's first-fit heap; the publisher is a raw peer in a
// thread that answers a commit when the test says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "vmdbCallback.h"
#include "vmdbCnxTestUtil.h"
#include "vmdbTestHeap.h"
#include "vmdbTestHeldPublisher.h"
#include "vmdbTestPoll.h"
#include "vmdbTestRawPeer.h"

namespace {

// What went through Log and through Warning, each as one text.
struct Lines {
   static std::mutex mu;
   static std::string log, warn;

   static void Append(std::string *to, const char *fmt, va_list ap)
   {
      char line[1024];
      vsnprintf(line, sizeof line, fmt, ap);
      std::lock_guard<std::mutex> g(mu);
      *to += line;
   }
   static void TakeLog(const char *fmt, va_list ap) { Append(&log, fmt, ap); }
   static void TakeWarning(const char *fmt, va_list ap) { Append(&warn, fmt, ap); }
   static std::string All()
   {
      std::lock_guard<std::mutex> g(mu);
      return warn + log;
   }
   Lines()
   {
      log.clear();
      warn.clear();
      Log_RegisterCallbacks(TakeLog, TakeWarning);
   }
   ~Lines() { Log_RegisterCallbacks(nullptr, nullptr); }
};
std::mutex Lines::mu;
std::string Lines::log, Lines::warn;

// A subscriber of db on one end of a socket pair, the held publisher on the other, with
// the publisher's /p/ mounted at /m/.
struct Subscribed {
   SimplePoll poll;
   int sp[2] = {-1, -1};
   HeldPublisher *pub = nullptr;
   VmdbDb *db;

   Subscribed(VmdbDb *d, VmdbCtx *ctx) : db(d)
   {
      Poll_InitSimple();
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      pub = new HeldPublisher(sp[1]);
      char path[VMDB_PATH_SIZE];
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      EXPECT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path));
      pipe->Release(pipe);
      std::string req;
      EXPECT_EQ(0, RequestMount(ctx, path, "/m/", "/p/", true, true, &req));
      EXPECT_TRUE(RunLoopUntil([&] { return GetStr(ctx, req + "status") == "done"; }));
      EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
   }
   ~Subscribed()
   {
      Vmdb_Disconnect(db, nullptr);
      delete pub;
      Poll_Exit();
   }
};

// Records each delivery: "list <data> <error>" for a list registration, "<kind> <path>
// <error>" for each change handed to a collecting one.
struct Told {
   std::vector<std::string> calls;

   static void OnChanges(void *data, VmdbGenericFn, VmdbOp *ops)
   {
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         static_cast<Told *>(data)->calls.push_back(
            std::string(op->kind == VMDB_OP_SET ? "set " : "unset ") + op->path + " " +
            std::to_string(op->error));
      }
   }
   static void OnCompletion(void *data, VmdbGenericFn, void *commitData, VmdbError err)
   {
      static_cast<Told *>(data)->calls.push_back(
         "list " + std::to_string((long)(intptr_t)commitData) + " " + std::to_string(err));
   }
};
void Listed() {}
void Collected() {}

TEST(AsyncCommitWithData, FailureReachesTheCallbacksAndIsNotReported)
{
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(0, Vmdb_AllocDb(&db));
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
   {
      Subscribed sub(db, ctx);
      Told told;
      ASSERT_EQ(0, Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN,
                                    (uintptr_t)Told::OnChanges));
      ASSERT_EQ(0, Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)&told));
      ASSERT_EQ(0, Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_COMPLETION_FN,
                                    (uintptr_t)Told::OnCompletion));
      ASSERT_EQ(0, Vmdb_RegisterListCallback(ctx, "/m/", VMDB_CB_SUBTREE, Listed));
      ASSERT_EQ(0, Vmdb_RegisterCallback(ctx, "/m/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                                         Collected));

      Lines lines;
      ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
      ASSERT_EQ(0, Vmdb_Set(ctx, "/m/s", "one"));
      ASSERT_EQ(0, Vmdb_EndTransactionWithData(ctx, TRUE, (void *)(intptr_t)77));
      sub.pub->Drain();
      ASSERT_EQ(1u, sub.pub->Got().size());
      EXPECT_EQ("TUPLES", sub.pub->Got()[0][0]);

      sub.pub->Post(Status(VMDB_E_ACCESS_DENIED));
      ASSERT_TRUE(RunLoopUntil([&] {
         VmdbCtxDeliver(ctx);
         return told.calls.size() >= 2;
      })) << testing::PrintToString(told.calls);
      std::sort(told.calls.begin(), told.calls.end());
      EXPECT_EQ((Strs{"list 77 -37", "set /m/s/ -37"}), told.calls);
      EXPECT_EQ("hello", GetStr(ctx, "/m/s"));   // refused: nothing applied
      // Somebody heard of it: no report of a lost failure.
      std::string all = Lines::All();
      EXPECT_EQ(std::string::npos, all.find("Bug 68812")) << all;
      EXPECT_EQ(std::string::npos, all.find(std::string(60, '-'))) << all;
      EXPECT_EQ(std::string::npos, all.find("BUG FILING")) << all;

      // The failed one left the queue: a synchronous commit goes through.
      EXPECT_EQ(0, Vmdb_Set(ctx, "/m/s", "sync"));
      EXPECT_EQ("sync", GetStr(ctx, "/m/s"));
   }
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
}

// ---- Out of memory ------------------------------------------------------------------------

// A transaction's first read needs the first block of its entries: every hole too small
// for it fails cleanly. A later step that needs a new block fails without leaving a
// half-made entry behind: a read of the same path in the same transaction still sees the
// committed value, and the commit of the transaction neither unsets nor changes it.
TEST(VmdbRareFailuresPool, TransactionEntryThatCannotBeMadeLeavesNothing)
{
   SmallDb small(256 * 1024);
   ASSERT_NE(small.db, nullptr);
   MemPool *pool = &small.pool;
   VmdbCtx *ctx, *other;
   ASSERT_EQ(0, Vmdb_AllocCtx(small.db, &ctx));
   ASSERT_EQ(0, Vmdb_AllocCtx(small.db, &other));
   const std::string big(2000, 'v');   // longer than what is left in a first block
   ASSERT_EQ(0, Vmdb_Set(ctx, "/t/s", "hello"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/t/tail", big.c_str()));

   ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
   char buf[4096];
   int failures = UntilItFits(
      pool, [&] { return Vmdb_Get(ctx, "/t/s", buf, sizeof buf); }, [] {},
      [&] { EXPECT_STREQ(buf, "hello"); });
   EXPECT_GE(failures, 1);
   ASSERT_EQ(0, Vmdb_EndTransaction(ctx, FALSE));

   const std::string other2(3000, 'w');
   const struct {
      const char *what;
      std::function<VmdbError()> step;
   } cases[] = {
      {"read", [&] { return Vmdb_Get(ctx, "/t/tail", buf, sizeof buf); }},
      {"set", [&] { return Vmdb_Set(ctx, "/t/tail", other2.c_str()); }},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
      ASSERT_EQ(0, Vmdb_Get(ctx, "/t/s", buf, sizeof buf));   // the first block is there
      {
         Squeeze squeeze(pool, 0);
         EXPECT_EQ(VMDB_E_NO_MEMORY, c.step());
      }
      EXPECT_EQ(0, Vmdb_Get(ctx, "/t/tail", buf, sizeof buf));
      EXPECT_TRUE(big == buf) << "read back " << strlen(buf) << " bytes";
      ASSERT_EQ(0, Vmdb_Set(ctx, "/t/n", "5"));
      EXPECT_EQ(0, Vmdb_EndTransaction(ctx, TRUE));
      EXPECT_EQ(0, Vmdb_Get(other, "/t/tail", buf, sizeof buf));
      EXPECT_TRUE(big == buf) << "committed " << strlen(buf) << " bytes";
      EXPECT_EQ(0, Vmdb_Get(other, "/t/n", buf, sizeof buf));
      EXPECT_STREQ("5", buf);
      ASSERT_EQ(0, Vmdb_Unset(ctx, "/t/n"));
   }
   Vmdb_FreeCtx(other);
   Vmdb_FreeCtx(ctx);
}

// A set that fails for memory on a path the transaction already unset leaves the unset
// as it was: neither the transaction's own view nor its commit brings the old value back.
TEST(VmdbRareFailuresPool, FailedSetAfterUnsetKeepsTheUnset)
{
   SmallDb small(256 * 1024);
   ASSERT_NE(small.db, nullptr);
   VmdbCtx *ctx, *other;
   ASSERT_EQ(0, Vmdb_AllocCtx(small.db, &ctx));
   ASSERT_EQ(0, Vmdb_AllocCtx(small.db, &other));
   const std::string big(2000, 'v');
   ASSERT_EQ(0, Vmdb_Set(ctx, "/t/tail", big.c_str()));
   ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(0, Vmdb_Unset(ctx, "/t/tail"));
   const std::string huge(100000, 'w');   // more than any block of the transaction holds
   {
      Squeeze squeeze(&small.pool, 0);
      EXPECT_EQ(VMDB_E_NO_MEMORY, Vmdb_Set(ctx, "/t/tail", huge.c_str()));
   }
   EXPECT_EQ(1, Vmdb_IsUnset(ctx, "/t/tail"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/t/n", "5"));
   EXPECT_EQ(0, Vmdb_EndTransaction(ctx, TRUE));
   EXPECT_EQ(1, Vmdb_IsUnset(other, "/t/tail"));
   Vmdb_FreeCtx(other);
   Vmdb_FreeCtx(ctx);
}

// Whether another process sharing this memory image can read path through ctx: a lock
// still held by this thread would block it until its alarm ends it.
bool
AnotherCanRead(VmdbCtx *ctx, const char *path, const char *want)
{
   pid_t pid = fork();
   if (pid == 0) {
      alarm(10);
      char buf[256];
      VmdbError err = Vmdb_Get(ctx, path, buf, sizeof buf);
      _exit(err == 0 && strcmp(buf, want) == 0 ? 0 : 1);
   }
   int status = -1;
   if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      return false;
   }
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Selecting another branch of a one-of node first unsets the old branch. With the
// transaction's first block filled so that the read of the node still fits and the
// unset does not, the set fails for memory and gives the database lock back.
TEST(VmdbRareFailuresPool, BranchUnsetOutOfMemoryGivesTheLockBack)
{
   SmallDb small(256 * 1024);
   ASSERT_NE(small.db, nullptr);
   VmdbCtx *ctx, *other;
   ASSERT_EQ(0, Vmdb_AllocCtx(small.db, &ctx));
   ASSERT_EQ(0, Vmdb_AllocCtx(small.db, &other));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/t/mode", "a"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/t/mode/a/x", "vx"));
   bool seen = false;
   for (size_t fill = 8; fill < 1024 && !seen; fill += 8) {
      SCOPED_TRACE("fill " + std::to_string(fill));
      ASSERT_EQ(0, Vmdb_Set(ctx, "/t/s", std::string(fill, 's').c_str()));
      ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
      char buf[1024];
      ASSERT_EQ(0, Vmdb_Get(ctx, "/t/s", buf, sizeof buf));
      {
         Lines lines;
         Squeeze squeeze(&small.pool, 0);
         VmdbError err = Vmdb_Set(ctx, "/t/mode", "b");
         if (Lines::warn.find("Vmdb_Unset failed: /t/mode/ (Not enough memory)\n") !=
             std::string::npos) {
            seen = true;
            EXPECT_EQ(VMDB_E_NO_MEMORY, err);
            EXPECT_NE(std::string::npos,
                      Lines::warn.find("Vmdb_Set: Failed to set /t/mode to <not logged> "
                                       "(Not enough memory)\n")) << Lines::warn;
            EXPECT_TRUE(AnotherCanRead(other, "/t/mode/a/x", "vx"))
               << "the database lock is still held";
         } else {
            EXPECT_TRUE(err == 0 || err == VMDB_E_NO_MEMORY) << err;
         }
      }
      ASSERT_EQ(0, Vmdb_EndTransaction(ctx, FALSE));
      EXPECT_EQ("a", GetStr(other, "/t/mode"));
      EXPECT_EQ("vx", GetStr(other, "/t/mode/a/x"));
   }
   EXPECT_TRUE(seen) << "no fill made the branch unset run out of memory";
   Vmdb_FreeCtx(other);
   Vmdb_FreeCtx(ctx);
}

// Passes every commit and counts the whole-commit checks: a failure after one was made
// is past the checks.
struct ListWatch {
   VmdbSecurityOps ops;
   int lists = 0;

   static void AddRef(VmdbSecurityOps *) {}
   static void Release(VmdbSecurityOps *) {}
   static void Lock(VmdbSecurityOps *, Bool) {}
   static VmdbError CheckOp(VmdbSecurityOps *, const char *, const char *, int,
                            const char *, uint64 *, uint32 *)
   {
      return 0;
   }
   static VmdbError CheckList(VmdbSecurityOps *o, const char *, uint64 *, VmdbOp *)
   {
      ((ListWatch *)o)->lists++;
      return 0;
   }
   ListWatch() { ops = {AddRef, Release, Lock, CheckOp, CheckList}; }
};

// A commit below a mount copies the mount path before it goes to the peer. With the pool
// too small for that copy the commit fails with -7: nothing goes out, nothing changes
// here, nothing stays allocated, and the connection still carries the next commit.
TEST(SubscriberCommitPool, MountPathCopyFailureSendsNothing)
{
   ListWatch watch;   // the database holds it until it goes
   SmallDb small(1024 * 1024);
   ASSERT_NE(small.db, nullptr);
   VmdbCtx *ctx;
   ASSERT_EQ(0, Vmdb_AllocCtx(small.db, &ctx));
   {
      Subscribed sub(small.db, ctx);
      ASSERT_EQ(0, VmdbDb_SetSecurityOps(small.db, &watch.ops));
      sub.pub->Drain();
      ASSERT_TRUE(sub.pub->Got().empty());
      bool seen = false;
      for (size_t hole = 0; hole < 16384 && !seen; hole += 8) {
         SCOPED_TRACE("hole " + std::to_string(hole));
         Squeeze squeeze(&small.pool, hole);
         watch.lists = 0;
         VmdbError err = Vmdb_Set(ctx, "/m/s", "sync");
         ASSERT_EQ(VMDB_E_NO_MEMORY, err) << "the commit went through before its mount "
                                             "path copy was seen failing";
         seen = watch.lists > 0;
         sub.pub->Drain();
         EXPECT_TRUE(sub.pub->Got().empty());
         EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
         EXPECT_TRUE(squeeze.HoleIsWhole()) << "memory left behind";
      }
      EXPECT_TRUE(seen);

      EXPECT_EQ(0, Vmdb_Set(ctx, "/m/s", "sync"));
      EXPECT_EQ("sync", GetStr(ctx, "/m/s"));
      sub.pub->Drain();
      ASSERT_EQ(1u, sub.pub->Got().size());
      EXPECT_EQ((Strs{"TUPLES", "/p/", "\n", "1", "0", "s", "2", "sync", "\n", "\n"}),
                sub.pub->Got()[0]);
   }
   Vmdb_FreeCtx(ctx);
}

} // namespace
