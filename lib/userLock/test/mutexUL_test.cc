// User-level locks with real threads of the thread registry: mutual exclusion against a
// std::mutex reference, producers and consumers on conditions, the wake-up order of a
// broadcast, recursive levels, the pipe bytes of a semaphore, an event that wakes the
// default poll loop, and the lock limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "mutexUL.h"
#include "pollDefault.h"
#include "vthread.h"

namespace {

// Exercises the locks from registered threads, which condition waits need for their per-thread
// semaphores. The environment registers the main thread first and then starts the lock state,
// because MutexUL_Init asks for the current thread's id. Most tests start workers through
// RunThreads or VThread_CreateThread, join them, and then inspect the raw lock, condition or
// semaphore words as well as the results. Those words must be back at their idle values once
// nobody holds or waits.
class LockEnv : public testing::Environment {
public:
   void SetUp() override
   {
      VThread_Init(1, "mks");
      MutexUL_Init();
   }
};

// Registered during static initialisation, so SetUp runs before the first test; googletest owns
// and deletes the object.
testing::Environment *const gEnv = testing::AddGlobalTestEnvironment(new LockEnv);

// Runs fn(i) on n registered threads and joins them.
void
RunThreads(int n, const std::function<void(int)> &fn)
{
   struct Arg {
      const std::function<void(int)> *fn;
      int i;
   };
   // Sized in advance so the element addresses handed to the threads stay valid. The threads also
   // borrow fn, which lives until the joins below are done.
   std::vector<Arg> args(n);
   std::vector<VThreadID> ids;
   for (int i = 0; i < n; i++) {
      args[i] = { &fn, i };
      VThreadID id = VThread_CreateThread(
         [](void *p) {
            Arg *a = static_cast<Arg *>(p);
            (*a->fn)(a->i);
         },
         &args[i], VTHREAD_INVALID_ID, "LockTest");
      ASSERT_GE(id, 0);
      ids.push_back(id);
   }
   for (VThreadID id : ids) {
      VThread_JoinThread(id);
      VThread_DestroyThread(id);
   }
}

// Waits (bounded by ten seconds) until pred holds.
bool
WaitUntil(const std::function<bool()> &pred)
{
   // A steady clock keeps the limit independent of changes to the wall time. The limit turns a
   // lost wake-up into a failed test instead of a hang.
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!pred()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      sched_yield();
   }
   return true;
}

// Reads the top byte of the condition word, the number of waiters, without taking the lock.
uint32
Queued(const MXUserCondVar &cv)
{
   return __atomic_load_n(&cv.word, __ATOMIC_ACQUIRE) >> 24;
}

TEST(MutexULTest, EightThreadsCountLikeAStdMutex)
{
   MXUserLock lock;
   MXUser_InitLock(&lock, 0);
   // Guards a separate counter, so the reference total doesn't depend on the lock under test.
   std::mutex refLock;
   constexpr int kIters = 20000;
   long counter = 0, shadow = 0, reference = 0;
   bool torn = false;
   RunThreads(8, [&](int) {
      for (int i = 0; i < kIters; i++) {
         MXUser_Acquire(&lock);
         // Two plain fields that only stay equal under mutual exclusion.
         counter++;
         // If another thread got in between the two updates, counter and shadow would differ by
         // something other than one.
         if (counter != shadow + 1) {
            torn = true;
         }
         shadow = counter;
         MXUser_Release(&lock);
         std::lock_guard<std::mutex> g(refLock);
         reference++;
      }
   });
   EXPECT_FALSE(torn);
   EXPECT_EQ(counter, reference);
   EXPECT_EQ(counter, 8L * kIters);
   // All 160000 acquisitions are paired with releases, so neither a holder nor a waiter may remain
   // in the word.
   EXPECT_EQ(lock.word, 0u);
   MXUser_DestroyLock(&lock);
}

TEST(MutexULTest, ProducersAndConsumersWithSignalAndBroadcast)
{
   // Runs the same load twice, since a signal wakes one waiter while a broadcast passes through
   // the whole queue.
   for (bool broadcast : { false, true }) {
      MXUserLock lock;
      MXUser_InitLock(&lock, 0);
      MXUserCondVar notEmpty, notFull;
      MXUser_InitCondVar(&notEmpty);
      MXUser_InitCondVar(&notFull);
      std::deque<int> queue;
      // The small capacity makes producers block on a full queue, so both conditions are really
      // waited on.
      constexpr int kPerProducer = 2000, kCap = 8;
      std::vector<long> consumed(4, 0);
      long sum = 0;
      RunThreads(8, [&](int i) {
         auto wake = [&](MXUserCondVar *cv) {
            broadcast ? MXUser_BroadcastCondVar(cv) : MXUser_SignalCondVar(cv);
         };
         if (i < 4) {
            for (int k = 1; k <= kPerProducer; k++) {
               MXUser_Acquire(&lock);
               // The condition is tested again after each wait, because another thread may have
               // taken the lock and refilled the queue before the woken one got it.
               while (queue.size() >= (size_t)kCap) {
                  MXUser_WaitCondVar(&notFull, &lock);
               }
               queue.push_back(k);
               wake(&notEmpty);
               MXUser_Release(&lock);
            }
         } else {
            // Four consumers take 2000 items each, exactly what four producers make, so every
            // thread can finish without a stop message.
            for (int k = 0; k < kPerProducer; k++) {
               MXUser_Acquire(&lock);
               while (queue.empty()) {
                  MXUser_WaitCondVar(&notEmpty, &lock);
               }
               int v = queue.front();
               queue.pop_front();
               sum += v;
               consumed[i - 4]++;
               wake(&notFull);
               MXUser_Release(&lock);
            }
         }
      });
      EXPECT_TRUE(queue.empty());
      // Each producer adds 1 to 2000, which is 2001000, so four of them give 8004000; a lost or
      // doubled item changes the sum.
      EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2) << broadcast;
      for (long c : consumed) {
         EXPECT_EQ(c, kPerProducer);
      }
      EXPECT_EQ(Queued(notEmpty), 0u);
      EXPECT_EQ(Queued(notFull), 0u);
      MXUser_DestroyLock(&lock);
   }
}

TEST(MutexULTest, BroadcastWakesThreeQueuedWaitersOldestFirst)
{
   MXUserLock lock;
   MXUser_InitLock(&lock, 0);
   MXUserCondVar cv;
   MXUser_InitCondVar(&cv);

   // A signal with nobody queued changes nothing.
   uint32 before = cv.word;
   MXUser_SignalCondVar(&cv);
   MXUser_BroadcastCondVar(&cv);
   EXPECT_EQ(cv.word, before);

   std::vector<int> woken;
   bool go = false;
   std::vector<VThreadID> ids;
   struct Arg {
      int i;
      MXUserLock *lock;
      MXUserCondVar *cv;
      std::vector<int> *woken;
      bool *go;
   };
   std::vector<Arg> args(3);
   for (int i = 0; i < 3; i++) {
      args[i] = { i, &lock, &cv, &woken, &go };
      ids.push_back(VThread_CreateThread(
         [](void *p) {
            Arg *a = static_cast<Arg *>(p);
            MXUser_Acquire(a->lock);
            // The flag is read and written under the lock, so a waiter can't miss the change
            // between testing it and queuing.
            while (!*a->go) {
               MXUser_WaitCondVar(a->cv, a->lock);
            }
            a->woken->push_back(a->i);
            MXUser_Release(a->lock);
         },
         &args[i], VTHREAD_INVALID_ID, "Waiter"));
      // Queue them one at a time, so their age is known.
      ASSERT_TRUE(WaitUntil([&] { return Queued(cv) == (uint32)i + 1; }));
   }
   // A waiter is counted before it lets go of the lock, so taking the lock here also waits until
   // the last one has released it. The broadcast then finds all three queued.
   MXUser_Acquire(&lock);
   go = true;
   MXUser_BroadcastCondVar(&cv);
   MXUser_Release(&lock);
   for (VThreadID id : ids) {
      VThread_JoinThread(id);
      VThread_DestroyThread(id);
   }
   // Waiter 0 is the head, while 1 and 2 sit on the stack with 2 on top. Waiter 0 reverses the
   // stack on leaving; without that, 2 would come before 1.
   EXPECT_EQ(woken, (std::vector<int>{ 0, 1, 2 }));
   EXPECT_EQ(cv.word, before);
   MXUser_DestroyLock(&lock);
}

TEST(MutexULTest, RecursiveLevelsAndTryAcquire)
{
   MXUserRecLock rec;
   MXUser_InitRecLock(&rec, 0);
   MXUserCondVar cv;
   MXUser_InitCondVar(&cv);
   for (int i = 0; i < 3; i++) {
      MXUser_AcquireRec(&rec);
   }
   // The owner's try succeeds by adding a level, so three acquisitions become four.
   EXPECT_TRUE(MXUser_TryAcquireRec(&rec));
   EXPECT_EQ(rec.count, 4);
   EXPECT_TRUE(MXUser_IsCurThreadOwner(&rec));

   Bool otherGot = TRUE;
   // The inner word is held by the main thread, so the single attempt from another thread fails at
   // once.
   RunThreads(1, [&](int) { otherGot = MXUser_TryAcquireRec(&rec); });
   EXPECT_FALSE(otherGot);

   // A condition wait gives up every level and gets them back.
   bool flag = false;
   int levelsSeenByOther = -1;
   struct Arg {
      MXUserRecLock *rec;
      MXUserCondVar *cv;
      bool *flag;
      int *levels;
   } arg = { &rec, &cv, &flag, &levelsSeenByOther };
   VThreadID helper = VThread_CreateThread(
      [](void *p) {
         Arg *a = static_cast<Arg *>(p);
         MXUser_AcquireRec(a->rec);
         *a->levels = a->rec->count;
         *a->flag = true;
         MXUser_SignalCondVar(a->cv);
         MXUser_ReleaseRec(a->rec);
      },
      &arg, VTHREAD_INVALID_ID, "RecHelper");
   // The helper can't enter before this wait releases the lock, so it can't set the flag and
   // signal before the main thread is queued.
   while (!flag) {
      MXUser_WaitCondVarRec(&cv, &rec);
   }
   VThread_JoinThread(helper);
   VThread_DestroyThread(helper);
   // The helper starts from zero levels and sees only its own; four or five here would mean the
   // waiter's levels had leaked through.
   EXPECT_EQ(levelsSeenByOther, 1);
   EXPECT_EQ(rec.count, 4);
   EXPECT_TRUE(MXUser_IsCurThreadOwner(&rec));

   for (int i = 0; i < 4; i++) {
      MXUser_ReleaseRec(&rec);
   }
   EXPECT_FALSE(MXUser_IsCurThreadOwner(&rec));
   RunThreads(1, [&](int) {
      otherGot = MXUser_TryAcquireRec(&rec);
      if (otherGot) {
         // Released on the thread that took it, since only the owner may release.
         MXUser_ReleaseRec(&rec);
      }
   });
   EXPECT_TRUE(otherGot);
   MXUser_DestroyRecLock(&rec);
}

TEST(MutexULTest, TwoPostsLeaveOneByteAndCountTwo)
{
   SemaUL s;
   SemaUL_Init(&s);
   EXPECT_EQ(s.readFd, -1);
   SemaUL_Create(&s);
   SemaUL_Post(&s);
   // The count is already 1, so this post adds to the count but writes no second byte.
   SemaUL_Post(&s);
   int bytes = -1;
   ASSERT_EQ(ioctl(s.readFd, FIONREAD, &bytes), 0);
   EXPECT_EQ(bytes, 1);
   EXPECT_EQ(s.count, 2);
   // Takes the count from 2 to 1 and writes a byte for the post still pending. TryWait never reads
   // the pipe, so bytes pile up there.
   EXPECT_TRUE(SemaUL_TryWait(&s));
   EXPECT_TRUE(SemaUL_TryWait(&s));
   EXPECT_FALSE(SemaUL_TryWait(&s));
   // Stale bytes are still in the pipe, but the count decides: the drain removes them and reports
   // nothing to take.
   EXPECT_FALSE(SemaUL_TryWaitDrain(&s));
   SemaUL_Destroy(&s);
}

TEST(MutexULTest, TwoPostsWakeAWaitingThread)
{
   SemaUL s;
   SemaUL_Create(&s);
   std::atomic<bool> done{ false };
   struct Arg {
      SemaUL *s;
      std::atomic<bool> *done;
   } arg = { &s, &done };
   VThreadID id = VThread_CreateThread(
      [](void *p) {
         Arg *a = static_cast<Arg *>(p);
         SemaUL_Wait(a->s);
         // If both posts came before the first wait, the pipe held one byte. The first wait
         // consumed it and wrote another for the remaining post, which is what wakes this one.
         SemaUL_Wait(a->s);
         *a->done = true;
      },
      &arg, VTHREAD_INVALID_ID, "SemaWaiter");
   // The posts may land before or after the thread sleeps; both orders must give the same result.
   SemaUL_Post(&s);
   SemaUL_Post(&s);
   VThread_JoinThread(id);
   VThread_DestroyThread(id);
   EXPECT_TRUE(done);
   EXPECT_EQ(s.count, 0);
   SemaUL_Destroy(&s);
}

TEST(MutexULTest, AnEventWakesThePollLoop)
{
   PollDefault_Install();
   MXUserEvent ev;
   MXUser_CreateEvent("test", 0, &ev);
   struct State {
      MXUserEvent *ev;
      Bool exit;
      int runs;
   } st = { &ev, FALSE, 0 };
   ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                           [](void *p) {
                              State *s = static_cast<State *>(p);
                              s->runs++;
                              // Consuming also empties the pipe, otherwise the periodic callback
                              // would run again on the next pass.
                              if (MXUser_TryConsumeEvent(s->ev)) {
                                 s->exit = TRUE;
                              }
                           },
                           &st, POLL_DEVICE, MXUser_GetEventFd(&ev), nullptr),
             0);
   // Nothing signalled: a pass that waits returns without the callback.
   Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
   EXPECT_EQ(st.runs, 0);

   RunThreads(1, [&](int) {
      MXUser_SignalEvent(&ev);
      MXUser_SignalEvent(&ev);   // a second signal before the consume does nothing
   });
   // The number of passes is bounded, so an event that never arrives fails the test instead of
   // blocking it.
   for (int i = 0; i < 100 && !st.exit; i++) {
      Poll_LoopTimeout(FALSE, nullptr, 0, 100000);
   }
   EXPECT_TRUE(st.exit);
   // Two signals made one post and so one run of the callback.
   EXPECT_EQ(st.runs, 1);
   // A poll with zero timeout only looks at the descriptor; 0 means there is nothing left to read.
   struct pollfd p = { MXUser_GetEventFd(&ev), POLLIN, 0 };
   EXPECT_EQ(poll(&p, 1, 0), 0) << "the consumed event still reads as signalled";
   EXPECT_FALSE(MXUser_TryConsumeEvent(&ev));
   // The loop is shut down before the event closes the descriptor it was watching.
   Poll_Exit();
   MXUser_DestroyEvent(&ev);
}

TEST(MutexULDeathTest, The61stLockEndsTheProcess)
{
   // This style runs the binary afresh for the child instead of continuing from a fork of a
   // process that may have threads. The environment is therefore set up again there.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         static MXUserLock locks[MXUSER_MAX_LOCKS + 1];
         for (int i = MutexUL_LocksInUse(); i < MXUSER_MAX_LOCKS; i++) {
            // Starts from the number already in use, so the pool is filled to exactly sixty
            // whatever else holds a lock. The printed line then proves that the process died on
            // the next lock and not on an earlier one.
            MXUser_InitLock(&locks[i], 0);
         }
         fprintf(stderr, "sixty locks\n");
         MXUser_InitLock(&locks[MXUSER_MAX_LOCKS], 0);
      },
      "sixty locks\n(.|\n)*ASSERT .*mutexUL.cc");
}

} // namespace
