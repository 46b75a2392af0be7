// The work-queue pool: signals become one call each on the poll loop, items that remove
// themselves, queues that go with their last item, a pool destroyed while a queue still
// exists, signals from a forked child through named FIFOs, and removals racing a run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "syncMutex.h"
#include "vmdb.h"
#include "vmdbTestHeap.h"
#include "vmdbTestPoll.h"
#include "wqPool.h"

namespace {

struct Counter {
   std::atomic<int> calls{0};
   std::function<void()> during;
   static void Run(void *data)
   {
      Counter *c = static_cast<Counter *>(data);
      c->calls++;
      if (c->during) {
         c->during();
      }
   }
};

class WqPoolTest : public testing::Test {
protected:
   void SetUp() override
   {
      MemPoolStdHeap_Init(&heap);
      ASSERT_EQ(WqPool_Create(&heap, nullptr, &pool), 0);
   }
   void TearDown() override { WqPool_Destroy(pool); }

   MemPool heap;
   WqPool *pool = nullptr;
   ManualPoll poll;
};

TEST_F(WqPoolTest, EachSignalRunsTheItemOnceAtMost)
{
   Counter a, b;
   WqPoolItem *ia, *ib;
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &a, &ia), 0);
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &b, &ib), 0);
   EXPECT_EQ(poll.Count(), 1u);   // one queue for one owner and poll interface
   EXPECT_EQ(poll.Fire(), 0);     // nothing signalled: the descriptor is not ready

   EXPECT_EQ(WqPool_SignalItem(pool, ia), 0);
   EXPECT_EQ(WqPool_SignalItem(pool, ia), 0);
   EXPECT_EQ(poll.Fire(), 1);
   EXPECT_EQ(a.calls.load(), 1);
   EXPECT_EQ(b.calls.load(), 0);
   EXPECT_EQ(poll.Fire(), 0);      // re-armed, and nothing new
   EXPECT_EQ(poll.Count(), 1u);

   // A signal given while the items run wakes the queue again.
   a.during = [&] { WqPool_SignalItem(pool, ib); };
   EXPECT_EQ(WqPool_SignalItem(pool, ia), 0);
   EXPECT_EQ(poll.Fire(), 1);
   a.during = nullptr;
   EXPECT_EQ(poll.Fire(), 1);
   EXPECT_EQ(b.calls.load(), 1);

   EXPECT_EQ(WqPool_RemoveItem(pool, ia), 0);
   EXPECT_EQ(WqPool_RemoveItem(pool, ib), 0);
   EXPECT_EQ(poll.Count(), 0u);      // the queue went with its last item
   EXPECT_EQ(poll.refs.load(), 1);   // and gave back its reference
}

TEST_F(WqPoolTest, BadArgumentsAndOtherOwners)
{
   Counter a;
   WqPoolItem *item;
   EXPECT_EQ(WqPool_AddItem(pool, nullptr, Counter::Run, &a, &item), VMDB_E_POINTER);
   EXPECT_EQ(WqPool_AddItem(pool, &poll, nullptr, &a, &item), VMDB_E_POINTER);
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &a, &item), 0);
   WqPool other = *pool;
   other.owns = 0;
   other.ownerId = 7;
   IVmdbPoll *got;
   EXPECT_EQ(WqPool_RemoveItem(&other, item), VMDB_E_WRONG_PROCESS);
   EXPECT_EQ(WqPool_GetItemPoll(&other, item, &got), VMDB_E_WRONG_PROCESS);
   ASSERT_EQ(WqPool_GetItemPoll(pool, item, &got), 0);
   EXPECT_EQ(got, &poll);
   got->Release(got);
   EXPECT_EQ(WqPool_RemoveItem(pool, item), 0);
}

TEST_F(WqPoolTest, ItemsRemovedDuringTheWalkGoWhenItEnds)
{
   Counter first, self, last;
   WqPoolItem *iFirst, *iSelf, *iLast;
   // Items run newest first: last, self, first.
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &first, &iFirst), 0);
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &self, &iSelf), 0);
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &last, &iLast), 0);
   self.during = [&] {
      EXPECT_EQ(WqPool_RemoveItem(pool, iSelf), 0);
      EXPECT_EQ(WqPool_RemoveItem(pool, iFirst), 0);   // not run yet: skipped
   };
   for (WqPoolItem *i : {iFirst, iSelf, iLast}) {
      WqPool_SignalItem(pool, i);
   }
   EXPECT_EQ(poll.Fire(), 1);
   EXPECT_EQ(last.calls.load(), 1);
   EXPECT_EQ(self.calls.load(), 1);
   EXPECT_EQ(first.calls.load(), 0);
   EXPECT_EQ(poll.Count(), 1u);   // iLast keeps the queue

   // The last item removing itself during the walk takes the queue along afterwards.
   last.during = [&] { EXPECT_EQ(WqPool_RemoveItem(pool, iLast), 0); };
   WqPool_SignalItem(pool, iLast);
   EXPECT_EQ(poll.Fire(), 1);
   EXPECT_EQ(poll.Count(), 0u);
   EXPECT_EQ(poll.refs.load(), 1);
}

TEST_F(WqPoolTest, LatePollCallForAGoneQueueDoesNothing)
{
   Counter a;
   WqPoolItem *item;
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &a, &item), 0);
   ManualPoll::Reg reg = poll.regs.at(0);
   WqPool_SignalItem(pool, item);
   EXPECT_EQ(WqPool_RemoveItem(pool, item), 0);
   reg.fn(reg.data);   // the loop had already picked it up
   EXPECT_EQ(a.calls.load(), 0);
}

TEST(WqPoolDestroy, PoolDestroyedWhileAQueueExistsGoesWithItsNextRun)
{
   MemPool heap;
   MemPoolStdHeap_Init(&heap);
   WqPool *pool;
   ASSERT_EQ(WqPool_Create(&heap, nullptr, &pool), 0);
   ManualPoll poll;
   Counter a;
   WqPoolItem *item;
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &a, &item), 0);
   WqPool copy = *pool;
   WqPool_Destroy(pool);              // the handle goes, the shared record stays
   WqPool_SignalItem(&copy, item);
   EXPECT_EQ(poll.Fire(), 1);
   EXPECT_EQ(a.calls.load(), 1);
   EXPECT_EQ(poll.Count(), 0u);       // queue, items and shared record are gone (LSan)
   EXPECT_EQ(poll.refs.load(), 1);
}

// Many threads remove and add items of one queue while the loop thread runs it.
TEST(WqPoolRace, RemovalsRacingARunShowNoFault)
{
   MemPool heap;
   MemPoolStdHeap_Init(&heap);
   WqPool *pool;
   ASSERT_EQ(WqPool_Create(&heap, nullptr, &pool), 0);
   ManualPoll poll;
   Counter anchor;
   WqPoolItem *keep;
   ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &anchor, &keep), 0);
   std::atomic<bool> stop{false};
   // The loop runs the kept item at least once even when the churn ends before it is
   // scheduled; the deadline only bounds a broken run.
   std::thread loop([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((!stop || anchor.calls.load() == 0) && std::chrono::steady_clock::now() < deadline) {
         WqPool_SignalItem(pool, keep);
         poll.Fire(false);
      }
   });
   // A call that already passed the removed check may still run after the removal
   // returns, so the items' data outlives the loop thread.
   std::vector<Counter> counters(3);
   std::vector<std::thread> churn;
   for (int t = 0; t < 3; t++) {
      churn.emplace_back([&, t] {
         for (int i = 0; i < 300; i++) {
            WqPoolItem *item;
            ASSERT_EQ(WqPool_AddItem(pool, &poll, Counter::Run, &counters[t], &item), 0);
            WqPool_SignalItem(pool, item);
            std::this_thread::yield();
            ASSERT_EQ(WqPool_RemoveItem(pool, item), 0);
         }
      });
   }
   for (auto &t : churn) {
      t.join();
   }
   stop = true;
   loop.join();
   EXPECT_GT(anchor.calls.load(), 0);
   EXPECT_EQ(WqPool_RemoveItem(pool, keep), 0);
   EXPECT_EQ(poll.Count(), 0u);
   WqPool_Destroy(pool);
}

// ---- Across processes ----------------------------------------------------------------

// Runs the simple loop until done() or about ten seconds have passed.
template <typename F>
void
LoopUntil(F done)
{
   for (int i = 0; i < 100 && !done(); i++) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
   }
}

int
Reap(pid_t pid)
{
   int status = 0;
   return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WqPoolProcesses, ForkedChildSignalsAndTheParentLoopRunsTheItem)
{
   SharedRegion shm(4 << 20, "wqpool");
   ASSERT_TRUE(shm.Ok());
   MemPool pool;
   ASSERT_TRUE(shm.MakePool(&pool));
   Poll_InitSimple();
   {
      WqPool *wq;
      ASSERT_EQ(WqPool_Create(&pool, shm.Dir().c_str(), &wq), 0);
      LoopPoll poll;
      Counter c;
      WqPoolItem *item;
      ASSERT_EQ(WqPool_AddItem(wq, &poll, Counter::Run, &c, &item), 0);

      for (int round = 1; round <= 3; round++) {
         pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
            _exit(WqPool_SignalItem(wq, item) == 0 ? 0 : 1);
         }
         EXPECT_EQ(Reap(pid), 0);
         LoopUntil([&] { return c.calls.load() == round; });
         EXPECT_EQ(c.calls.load(), round);
      }
      EXPECT_EQ(WqPool_RemoveItem(wq, item), 0);
      WqPool_Destroy(wq);
      EXPECT_EQ(poll.refs.load(), 1);
   }
   Poll_Exit();
   shm.DestroyLock();
   EXPECT_EQ(shm.Leftovers(), std::vector<std::string>{});   // no FIFO left behind
}

} // namespace
