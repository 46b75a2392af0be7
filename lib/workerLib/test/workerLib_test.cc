// Worker thread groups on the default poll loop: the thread limit, a one-thread group
// running its operations in turn on one worker, waiting that runs a pending operation on
// the waiter, completions on the poll pass after the event, and the exit's join and
// totals line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "mutexUL.h"
#include "pollDefault.h"
#include "vthread.h"
#include "workerLib.h"

namespace {

// Process-wide setup that gtest runs once before the first test: the thread layer and the
// user-level locks have to exist before a fixture creates a pool.
class WorkerEnv : public testing::Environment {
public:
   void SetUp() override
   {
      VThread_Init(1, "mks");
      MutexUL_Init();
   }
};

// Registered during static initialisation, so gtest knows it before the tests run; gtest takes
// ownership and deletes it.
testing::Environment *const gEnv = testing::AddGlobalTestEnvironment(new WorkerEnv);

std::mutex gLogLock;
std::vector<std::string> gLog;

// Formats outside the lock and stores under it; a line longer than 511 characters is cut.
void
CaptureLog(const char *fmt, va_list ap)
{
   char buf[512];
   vsnprintf(buf, sizeof buf, fmt, ap);
   std::lock_guard<std::mutex> g(gLogLock);
   gLog.push_back(buf);
}

// Counts this process's threads: /proc/self/task has one directory per thread and readdir also
// returns "." and "..", so a main thread with four workers reads seven entries and gives 5.
int
TaskCount()
{
   int n = 0;
   DIR *d = opendir("/proc/self/task");
   while (d != nullptr && readdir(d) != nullptr) {
      n++;
   }
   if (d != nullptr) {
      closedir(d);
   }
   return n - 2;
}

class WorkerLibTest : public testing::Test {
protected:
   void SetUp() override
   {
      gLog.clear();
      Log_RegisterCallbacks(CaptureLog, nullptr);
      PollDefault_Install();
      // The pool registers its completion callback with the poll loop, so the poll implementation
      // has to be installed before this.
      ASSERT_TRUE(WorkerLib_Init());
   }
   void TearDown() override
   {
      // The pool removes its poll callback on the way out, so it goes before Poll_Exit; the log
      // capture goes last so that the totals line is still caught. After a test that called
      // WorkerLib_Exit itself, this second call returns at once.
      WorkerLib_Exit();
      Poll_Exit();
      Log_RegisterCallbacks(nullptr, nullptr);
   }
   bool Logged(const std::string &line)
   {
      std::lock_guard<std::mutex> g(gLogLock);
      for (auto &l : gLog) {
         if (l == line) {
            return true;
         }
      }
      return false;
   }
   // Runs poll passes (each waiting at most 100 ms) until pred holds, at most 100.
   template <typename P>
   bool PollUntil(P pred)
   {
      // Gives up after about 10 seconds, so a completion that never comes fails the test instead
      // of hanging it.
      for (int i = 0; i < 100 && !pred(); i++) {
         Poll_LoopTimeout(FALSE, nullptr, 0, 100000);
      }
      return pred();
   }
};

// Shared by the jobs of one test. The atomics are used without the lock; the vectors are filled by
// work and completion functions, which take it.
struct Record {
   std::atomic<int> running{ 0 };
   std::atomic<int> maxRunning{ 0 };
   std::vector<VThreadID> workIds;     // written under the pool's serialisation only
   std::vector<VThreadID> completeIds;
   std::vector<int> completedOrder;
   std::mutex lock;
};

struct Job {
   Record *rec;
   int index;
   MXUserEvent *gate;   // when set, the work waits for it
};

void
Work(void *p)
{
   Job *j = static_cast<Job *>(p);
   int now = ++j->rec->running;
   int seen = j->rec->maxRunning.load();
   // A failed exchange reloads seen, so the loop ends once this maximum is stored or another
   // thread stored one at least as high: with now 2 and seen 1 it writes 2, unless a 3 got there
   // first.
   while (now > seen && !j->rec->maxRunning.compare_exchange_weak(seen, now)) {
   }
   if (j->gate != nullptr) {
      // This only looks at the descriptor and leaves the event signalled; the 10 second limit
      // keeps a closed gate from holding the worker for good.
      struct pollfd pfd = { MXUser_GetEventFd(j->gate), POLLIN, 0 };
      poll(&pfd, 1, 10000);
   }
   {
      std::lock_guard<std::mutex> g(j->rec->lock);
      j->rec->workIds.push_back(VThread_CurID());
   }
   --j->rec->running;
}

void
Completion(void *p)
{
   Job *j = static_cast<Job *>(p);
   std::lock_guard<std::mutex> g(j->rec->lock);
   j->rec->completeIds.push_back(VThread_CurID());
   j->rec->completedOrder.push_back(j->index);
}

TEST_F(WorkerLibTest, TwoGroupsOfFortyGiveFiftyNine)
{
   WorkerGroup *a = WorkerLib_NewGroup(40);
   WorkerGroup *b = WorkerLib_NewGroup(40);
   // 40 + 40 is 80, cut to the limit of 59. No operation was added, so this is the permitted
   // number, not a number of running threads.
   EXPECT_EQ(WorkerLib_MaxThreads(), 59);
   EXPECT_TRUE(Logged("WORKER: Creating new group with numThreads=40 (40)\n"));
   EXPECT_TRUE(Logged("WORKER: Creating new group with numThreads=40 (59)\n"));
   WorkerLib_FreeGroup(a);
   WorkerLib_FreeGroup(b);
}

TEST_F(WorkerLibTest, OneThreadGroupRunsOperationsInTurnOnOneWorker)
{
   WorkerGroup *g = WorkerLib_NewGroup(1);
   Record rec;
   // Sized once up front, because the pool is given pointers into the vector.
   std::vector<Job> jobs(10);
   for (int i = 0; i < 10; i++) {
      jobs[i] = { &rec, i, nullptr };
      WorkerLib_AddOp(g, 1, i, Work, &jobs[i], Completion, &jobs[i]);
   }
   ASSERT_TRUE(PollUntil([&] {
      std::lock_guard<std::mutex> l(rec.lock);
      return rec.completedOrder.size() == 10;
   }));
   EXPECT_EQ(rec.maxRunning.load(), 1);
   EXPECT_EQ(WorkerLib_ThreadsCreated(), 1);
   ASSERT_EQ(rec.workIds.size(), 10u);
   for (VThreadID id : rec.workIds) {
      EXPECT_EQ(id, rec.workIds[0]);
   }
   EXPECT_NE(rec.workIds[0], VThread_CurID());
   for (VThreadID id : rec.completeIds) {
      EXPECT_EQ(id, VThread_CurID()) << "a completion ran off the poll thread";
   }
   EXPECT_EQ(rec.completedOrder, (std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
   // The group can go now: a worker lowers the group's running count in the same locked step that
   // lists the operation as completed, so the count is 0 once all ten completions ran.
   WorkerLib_FreeGroup(g);
}

TEST_F(WorkerLibTest, WaitingForAPendingOperationRunsItOnTheWaiter)
{
   WorkerGroup *g = WorkerLib_NewGroup(1);
   MXUserEvent gate;
   MXUser_CreateEvent("gate", 0, &gate);
   Record rec;
   Job blocker = { &rec, 0, &gate };
   Job waited = { &rec, 1, nullptr };
   WorkerLib_AddOp(g, 7, 0, Work, &blocker, Completion, &blocker);
   // The group's only thread is busy: the second operation stays pending.
   ASSERT_TRUE(PollUntil([&] { return rec.running.load() == 1; }));
   WorkerOp *op = WorkerLib_AddOp(g, 7, 1, Work, &waited, Completion, &waited);
   // The waiter takes the operation off the pending list itself, past the group's limit of one,
   // while the only worker is held at the gate.
   WorkerLib_WaitForOp(op);
   {
      std::lock_guard<std::mutex> l(rec.lock);
      // Just one entry, since the blocker records its thread only after the gate opens.
      ASSERT_EQ(rec.workIds.size(), 1u);
      EXPECT_EQ(rec.workIds[0], VThread_CurID());
      EXPECT_EQ(rec.completedOrder, std::vector<int>{ 1 });
   }
   EXPECT_EQ(WorkerLib_ThreadsCreated(), 1);
   MXUser_SignalEvent(&gate);
   WorkerLib_WaitForKeys(7, 0);
   EXPECT_EQ(rec.completedOrder, (std::vector<int>{ 1, 0 }));
   EXPECT_EQ(rec.completeIds, (std::vector<VThreadID>{ VThread_CurID(), VThread_CurID() }));
   WorkerLib_WaitForGroup(g);
   WorkerLib_FreeGroup(g);
   MXUser_DestroyEvent(&gate);
}

TEST_F(WorkerLibTest, CompletionRunsOnThePollPassAfterTheEvent)
{
   WorkerGroup *g = WorkerLib_NewGroup(2);
   Record rec;
   Job job = { &rec, 0, nullptr };
   WorkerLib_AddOp(g, 0, 0, Work, &job, Completion, &job);
   // The main thread is busy elsewhere: the event fires, the completion waits.
   struct pollfd pfd = { WorkerLib_CompletedEventFd(), POLLIN, 0 };
   ASSERT_EQ(poll(&pfd, 1, 10000), 1);
   // The work is done, but a completion runs only from the poll loop or from a wait, and neither
   // has happened yet.
   EXPECT_TRUE(rec.completedOrder.empty());
   Poll_LoopTimeout(FALSE, nullptr, 0, 0);
   EXPECT_EQ(rec.completedOrder, std::vector<int>{ 0 });
   // Everything completed: the event was consumed, the poll loop stops seeing it.
   EXPECT_EQ(poll(&pfd, 1, 0), 0);
   WorkerLib_FreeGroup(g);
}

TEST_F(WorkerLibTest, ExitJoinsEveryThreadAndLogsTotals)
{
   WorkerGroup *g = WorkerLib_NewGroup(4);
   Record rec;
   std::vector<Job> jobs(12);
   for (int i = 0; i < 12; i++) {
      jobs[i] = { &rec, i, nullptr };
      // Only the odd indices 1, 3, 5, 7, 9 and 11 get a completion function, which makes the six
      // counted below.
      WorkerLib_AddOp(g, 0, 0, Work, &jobs[i], i % 2 ? Completion : nullptr, &jobs[i]);
   }
   EXPECT_GE(WorkerLib_ThreadsCreated(), 1);
   EXPECT_LE(WorkerLib_ThreadsCreated(), 4);
   WorkerLib_WaitForGroup(g);
   EXPECT_EQ(rec.completedOrder.size(), 6u);
   EXPECT_LE(rec.maxRunning.load(), 4 + 1);   // four workers and this waiter
   WorkerLib_FreeGroup(g);
   // Read before the exit, because without a pool the function answers 0.
   int created = WorkerLib_ThreadsCreated();
   int during = TaskCount();
   WorkerLib_Exit();
   EXPECT_EQ(TaskCount(), during - created) << "a worker outlived the exit";
   bool found = false;
   for (auto &l : gLog) {
      int ops, act, pend, comp;
      // Only the totals line fills all four numbers, so the other log lines are passed over.
      if (sscanf(l.c_str(), "WORKER: asyncOps=%d maxActiveOps=%d maxPending=%d maxCompleted=%d",
                 &ops, &act, &pend, &comp) == 4) {
         found = true;
         EXPECT_EQ(ops, 12);
         EXPECT_GE(act, 1);
         EXPECT_GE(pend, 1);
         EXPECT_GE(comp, 1);
      }
   }
   EXPECT_TRUE(found);
}

} // namespace
