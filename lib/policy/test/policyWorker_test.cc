// Asynchronous policy operations: completions reach the poll loop through one wake byte,
// newest first; the exit delivers what is pending and refuses new work; a worker is
// interrupted and joined without ending the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "oracle.h"

#include "pollInterface.h"
#include "policyServerInt.h"
#include "policyTestUtil.h"
#include "vthread.h"

using namespace policytest;

namespace {

struct Delivered {
   std::vector<std::pair<intptr_t, PolicyError>> calls;
   PolicyError createDuringExit = -1;
   PolicyState *source = nullptr;
};

Delivered *gDelivered;

void
Record(void *userData, PolicyError result)
{
   gDelivered->calls.push_back({(intptr_t)userData, result});
}

// A completion that tries to start new work while the exit runs.
void
RecordAndCreate(void *userData, PolicyError result)
{
   Record(userData, result);
   PolicyAsyncOp *op = nullptr;
   gDelivered->createDuringExit =
      PolicyAsyncOpCreate(Record, POLICY_ASYNC_REFRESH, nullptr, gDelivered->source, &op);
   PolicyAsyncOpFree(op);
}

int64_t
NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Bounded wait for the completions the workers have counted; the workers signal the wake
// pipe, so the wait is on that descriptor, not on a timer.
bool
WaitPending(int n)
{
   int64_t end = NowMs() + 20000;
   while (PolicyAsyncOpsPendingCount() < n) {
      int left = (int)(end - NowMs());
      if (left <= 0) {
         return false;
      }
      struct pollfd pfd = {PolicyWakePipe_GetReadFd(PolicyAsyncOpsWakePipe()), POLLIN, 0};
      poll(&pfd, 1, left < 50 ? left : 50);
   }
   return true;
}

int
BytesInPipe()
{
   int n = -1;
   ioctl(PolicyWakePipe_GetReadFd(PolicyAsyncOpsWakePipe()), FIONREAD, &n);
   return n;
}

class PolicyWorker : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (VThread_CurID() != 0) {
         VThread_Init(0, "main");
      }
      Poll_InitSimple();
      ASSERT_EQ(0, Policy_AsyncOpsInit());
      ASSERT_EQ(0, Policy_AsyncOpsInit());   // a second call is harmless
      gDelivered = &delivered;
      state = db.State();
      delivered.source = state;
   }
   void TearDown() override
   {
      Policy_AsyncOpsExit();
      Poll_Exit();
      Policy_DestroyState(state);
      gDelivered = nullptr;
   }

   void Start(intptr_t userData, PolicyAsyncCompletion fn = Record)
   {
      PolicyAsyncOp *op = nullptr;
      ASSERT_EQ(0, PolicyAsyncOpCreate(fn, POLICY_ASYNC_REFRESH, (void *)userData, state, &op));
      ASSERT_EQ(0, PolicyAsyncOpStart(op));
   }

   PolicyDb db;
   PolicyState *state = nullptr;
   Delivered delivered;
};

} // namespace

// Two refreshes of a state without a server finish before the loop runs: one wake byte,
// both completions with 0 on the loop's thread, the newest first.
TEST_F(PolicyWorker, CompletionsShareOneWakeByteNewestFirst)
{
   Start(1);
   ASSERT_TRUE(WaitPending(1));
   Start(2);
   ASSERT_TRUE(WaitPending(2));
   EXPECT_EQ(1, BytesInPipe());
   EXPECT_TRUE(delivered.calls.empty());   // nothing runs on a worker

   Bool exitFlag = FALSE;
   for (int i = 0; i < 100 && delivered.calls.size() < 2; i++) {
      Poll_LoopTimeout(FALSE, &exitFlag, POLL_CLASS_MAIN, 100000);
   }
   ASSERT_EQ(2u, delivered.calls.size());
   EXPECT_EQ(2, delivered.calls[0].first);
   EXPECT_EQ(1, delivered.calls[1].first);
   EXPECT_EQ(0, delivered.calls[0].second);
   EXPECT_EQ(0, delivered.calls[1].second);
   EXPECT_EQ(0, BytesInPipe());
   EXPECT_EQ(0, PolicyAsyncOpsPendingCount());
}

// The exit on thread 0 delivers what is pending before it returns; work created from a
// completion during the exit, or after it, is refused with 14.
TEST_F(PolicyWorker, ExitDeliversPendingAndRefusesNewWork)
{
   Start(7, RecordAndCreate);
   ASSERT_TRUE(WaitPending(1));
   Policy_AsyncOpsExit();
   ASSERT_EQ(1u, delivered.calls.size());
   EXPECT_EQ(7, delivered.calls[0].first);
   EXPECT_EQ(POLICY_ERROR_TIMEOUT, delivered.createDuringExit);

   PolicyAsyncOp *op = nullptr;
   EXPECT_EQ(POLICY_ERROR_TIMEOUT,
             PolicyAsyncOpCreate(Record, POLICY_ASYNC_REFRESH, nullptr, state, &op));
   EXPECT_EQ(POLICY_ERROR_TIMEOUT, Policy_ServerStartRefreshPolicies(state, Record));
   Policy_AsyncOpsExit();   // a second exit does nothing
}

namespace {

struct Blocker {
   int fds[2] = {-1, -1};
   volatile int readResult = 0;
   volatile int readErrno = 0;
   volatile bool entered = false;
   volatile pid_t tid = 0;
};

Blocker *gBlocker;

PolicyError
BlockInRead(PolicyThread *)
{
   char c;
   gBlocker->tid = gettid();
   gBlocker->entered = true;
   ssize_t n = read(gBlocker->fds[0], &c, 1);
   gBlocker->readResult = (int)n;
   gBlocker->readErrno = errno;
   return 0;
}

} // namespace

// A worker blocked in a system call is interrupted and joined; the process survives, the
// user ids stay as they were, and the operation completes nothing.
TEST_F(PolicyWorker, KillInterruptsABlockedWorker)
{
   Blocker b;
   gBlocker = &b;
   ASSERT_EQ(0, pipe(b.fds));
   uid_t ruid, euid, suid;
   getresuid(&ruid, &euid, &suid);

   PolicyAsyncOp op = {};
   PolicyThread *thread = PolicyThread_Create(BlockInRead, &op);
   ASSERT_NE(nullptr, thread);
   EXPECT_FALSE(PolicyThread_IsCurrent(thread));
   EXPECT_FALSE(PolicyThread_IsCurrent(nullptr));
   int64_t end = NowMs() + 20000;
   while (!b.entered && NowMs() < end) {
      sched_yield();
   }
   ASSERT_TRUE(b.entered);
   // Kill only once the worker sleeps inside read(2) (its task shows that system call).
   std::string sys = "/proc/self/task/" + std::to_string(b.tid) + "/syscall";
   bool inRead = false;
   while (!inRead && NowMs() < end) {
      std::string text = oracle::ReadFile(sys);
      inRead = text.rfind(std::to_string(SYS_read) + " ", 0) == 0;
      if (!inRead) {
         sched_yield();
      }
   }
   ASSERT_TRUE(inRead) << oracle::ReadFile(sys);
   PolicyThread_Kill(thread);
   EXPECT_EQ(-1, b.readResult);
   EXPECT_EQ(EINTR, b.readErrno);
   uid_t r2, e2, s2;
   getresuid(&r2, &e2, &s2);
   EXPECT_EQ(ruid, r2);
   EXPECT_EQ(euid, e2);
   EXPECT_EQ(suid, s2);
   EXPECT_EQ(0, PolicyAsyncOpsPendingCount());
   PolicyThread_Kill(nullptr);
   close(b.fds[0]);
   close(b.fds[1]);
}
