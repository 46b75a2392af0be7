// Wait queues and mutexes: uncontended paths, lost-wake-up races, contention from many
// threads and from two processes sharing a named mutex, recursive ownership, singletons.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "syncMutex.h"
#include "syncWaitQ.h"
#include "vm_atomic.h"

namespace {

// Drives the wait queue, both mutex kinds, the singleton and the processor probe, and checks side
// effects besides return values. Descriptor leaks show as a changed count of /proc/self/fd, where
// the dot entries and opendir's own descriptor cancel out between two calls. Leftover FIFOs show
// as entries in a scratch directory that holds the named queues. The contention tests read a
// counter, give up the processor now and then, and write it back, so two simultaneous holders
// would lose an increment.
int OpenFdCount()
{
   int n = 0;
   DIR *d = opendir("/proc/self/fd");
   while (readdir(d) != NULL) {
      n++;
   }
   closedir(d);
   return n;
}

// With one descriptor poll answers 1 at most; a timeout (0) and an error (-1) both read as not
// ready. The byte is left unread, so other descriptors on the same pipe or FIFO stay readable.
bool Readable(int fd, int ms)
{
   struct pollfd p = { fd, POLLIN, 0 };
   return poll(&p, 1, ms) == 1;
}

// Scratch directory tied to scope: an ASSERT that returns early from a test still runs the
// destructor and removes the tree.
struct TempDir {
   std::string path;
   TempDir()
   {
      char tmpl[] = "/tmp/zv-sync-XXXXXX";
      path = mkdtemp(tmpl);
   }
   ~TempDir() { std::string cmd = "rm -rf " + path; (void)system(cmd.c_str()); }
   int Entries() const
   {
      int n = 0;
      DIR *d = opendir(path.c_str());
      for (struct dirent *e; (e = readdir(d)) != NULL;) {
         // Skips "." and ".."; a FIFO such as "q.0" counts.
         n += e->d_name[0] != '.';
      }
      closedir(d);
      return n;
   }
};

} // namespace

TEST(SyncWaitQ, WakeUpWithNobodyWaitingTouchesNoDescriptor)
{
   SyncWaitQ q;
   ASSERT_TRUE(SyncWaitQ_Init(&q, NULL));
   // Taken after Init so that the queue's own pipe is already counted.
   int before = OpenFdCount();
   EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
   // The telling check: a wake-up that did run would replace two descriptors by two and leave the
   // count equal, but it would move seq to 1.
   EXPECT_EQ(q.seq, 0u);
   EXPECT_EQ(OpenFdCount(), before);
   SyncWaitQ_Destroy(&q);

   // Uninitialised queues do nothing.
   EXPECT_EQ(SyncWaitQ_Add(&q), -1);
   // Descriptor 0 survives this, because the initialized flag is tested before close.
   EXPECT_FALSE(SyncWaitQ_RemoveWaiter(&q, 0));
}

TEST(SyncWaitQ, WaitersWakeOnBroadcast)
{
   for (const bool named : { false, true }) {
      TempDir dir;
      std::string name = dir.path + "/q";
      SyncWaitQ q;
      ASSERT_TRUE(SyncWaitQ_Init(&q, named ? name.c_str() : NULL));
      // Both register under sequence 0: two duplicates of one pipe end, or two opens of "q.0". The
      // single byte of the wake-up must make both readable.
      int a = SyncWaitQ_Add(&q);
      int b = SyncWaitQ_Add(&q);
      ASSERT_GE(a, 0);
      ASSERT_GE(b, 0);
      EXPECT_FALSE(Readable(a, 0));
      EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
      EXPECT_TRUE(Readable(a, 1000));
      EXPECT_TRUE(Readable(b, 1000));
      EXPECT_TRUE(SyncWaitQ_RemoveWaiter(&q, a));
      EXPECT_TRUE(SyncWaitQ_RemoveWaiter(&q, b));
      EXPECT_EQ(q.seq, 1u);
      SyncWaitQ_Destroy(&q);
      // The wake-up unlinked "q.0", and Destroy looks for "q.1", which nobody created.
      EXPECT_EQ(dir.Entries(), 0) << "named=" << named;
   }
}

TEST(SyncWaitQ, NamedWakeUpWithoutFifoOrReaderSucceeds)
{
   TempDir dir;
   std::string name = dir.path + "/q";
   SyncWaitQ q;
   ASSERT_TRUE(SyncWaitQ_Init(&q, name.c_str()));
   // The hint is set by hand because SyncWaitQ_Add would also create the FIFO and open a reader.
   q.waiters = 1;
   EXPECT_TRUE(SyncWaitQ_WakeUp(&q));   // ENOENT: no FIFO yet
   // The first wake-up moved the sequence from 0 to 1, so the next one looks for this name.
   std::string fifo = name + ".1";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   q.waiters = 1;
   EXPECT_TRUE(SyncWaitQ_WakeUp(&q));   // ENXIO: nobody reads it
   // The waker unlinks the FIFO before it examines the open error, so the ENXIO path leaves
   // nothing behind.
   EXPECT_EQ(dir.Entries(), 0);
   SyncWaitQ_Destroy(&q);
}

TEST(SyncWaitQ, NamedWakeUpWhoseOpenFailsSaysSo)
{
   TempDir dir;
   std::string name = dir.path + "/q";
   SyncWaitQ q;
   ASSERT_TRUE(SyncWaitQ_Init(&q, name.c_str()));
   int fd = SyncWaitQ_Add(&q);
   ASSERT_GE(fd, 0);
   // The waiter's FIFO is moved aside and a directory takes its name: the open fails, and
   // the wake-up answers false instead of claiming it reached anyone.
   std::string fifo = name + ".0", aside = dir.path + "/aside";
   ASSERT_EQ(rename(fifo.c_str(), aside.c_str()), 0);
   // Opening a directory for writing fails with neither ENXIO nor ENOENT, the two errors the waker
   // takes as success.
   ASSERT_EQ(mkdir(fifo.c_str(), 0700), 0);
   EXPECT_FALSE(SyncWaitQ_WakeUp(&q));
   struct pollfd p = {fd, POLLIN, 0};
   // The waiter still holds the renamed FIFO. Calling poll directly tells "no byte arrived" (0)
   // from an error (-1), which Readable would merge.
   EXPECT_EQ(poll(&p, 1, 0), 0);
   EXPECT_TRUE(SyncWaitQ_RemoveWaiter(&q, fd));
   rmdir(fifo.c_str());
   unlink(aside.c_str());
   SyncWaitQ_Destroy(&q);
}

TEST(SyncWaitQ, WakeUpDuringRegistrationIsNotLost)
{
   // A waiter that reads the sequence, then sees it move, gets a ready descriptor. Drive
   // the race by waking from another thread as fast as possible while adding.
   for (const bool named : { false, true }) {
      TempDir dir;
      std::string name = dir.path + "/q";
      SyncWaitQ q;
      ASSERT_TRUE(SyncWaitQ_Init(&q, named ? name.c_str() : NULL));
      std::atomic<bool> stop{false};
      std::thread waker([&] {
         while (!stop) {
            // Without the hint SyncWaitQ_WakeUp returns early and the sequence would not move.
            q.waiters = 1;
            SyncWaitQ_WakeUp(&q);
         }
      });
      int ready = 0;
      for (int i = 0; i < 300; i++) {
         int fd = SyncWaitQ_Add(&q);
         ASSERT_GE(fd, 0);
         // Every registration is woken by the waker's next round at the latest.
         EXPECT_TRUE(Readable(fd, 5000));
         ready++;
         SyncWaitQ_RemoveWaiter(&q, fd);
      }
      stop = true;
      // The waker uses the queue until it ends, so the join has to come before Destroy.
      waker.join();
      EXPECT_EQ(ready, 300);
      SyncWaitQ_Destroy(&q);
      EXPECT_EQ(dir.Entries(), 0) << "named=" << named;
   }
}

TEST(SyncMutex, UncontendedAndTryLock)
{
   SyncMutex m;
   ASSERT_TRUE(SyncMutex_Init(&m, NULL));
   int before = OpenFdCount();
   EXPECT_TRUE(SyncMutex_Lock(&m));
   // A plain mutex records no owner, so even the holding thread is refused.
   EXPECT_FALSE(SyncMutex_TryLock(&m));
   EXPECT_TRUE(SyncMutex_Unlock(&m));
   EXPECT_TRUE(SyncMutex_TryLock(&m));
   EXPECT_TRUE(SyncMutex_Unlock(&m));
   EXPECT_EQ(OpenFdCount(), before);
   SyncMutex_Destroy(&m);
}

TEST(SyncMutex, ManyThreadsKeepTheCountExact)
{
   SyncMutex m;
   ASSERT_TRUE(SyncMutex_Init(&m, NULL));
   long counter = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 12; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 3000; i++) {
            ASSERT_TRUE(SyncMutex_Lock(&m));
            long v = counter;
            // Yielding between the read and the write widens the window for a lost update; it
            // happens 47 times per thread (i = 0, 64, ... 2944).
            if (i % 64 == 0) {
               std::this_thread::yield();
            }
            counter = v + 1;
            SyncMutex_Unlock(&m);
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(counter, 12 * 3000);
   SyncMutex_Destroy(&m);
}

TEST(SyncMutex, TwoProcessesShareANamedMutex)
{
   TempDir dir;
   std::string name = dir.path + "/m";
   std::string counterPath = dir.path + "/counter";
   int fd = open(counterPath.c_str(), O_CREAT | O_RDWR, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(pwrite(fd, "\0\0\0\0", 4, 0), 4);

   // The lock word lives in each process's memory; the FIFO is the only thing shared, so
   // the word has to be shared too: put the mutex in shared memory.
   SyncMutex *m = (SyncMutex *)mmap(NULL, sizeof *m, PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
   ASSERT_NE(m, MAP_FAILED);
   // Init runs before the fork, so the pathName pointer stored in the shared record is valid in
   // both processes, each with its own copy of the string.
   ASSERT_TRUE(SyncMutex_Init(m, name.c_str()));

   auto work = [&] {
      for (int i = 0; i < 400; i++) {
         if (!SyncMutex_Lock(m)) {
            return false;
         }
         uint32 v;
         // Explicit offsets matter: the descriptor is inherited over fork, and so both processes
         // share one file position.
         pread(fd, &v, 4, 0);
         usleep(i % 50 == 0 ? 200 : 0);
         v++;
         pwrite(fd, &v, 4, 0);
         SyncMutex_Unlock(m);
      }
      return true;
   };
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      // A child stuck on a lost wake-up is killed after 60 seconds, so waitpid returns and
      // WIFEXITED fails the test.
      alarm(60);
      // _exit skips destructors; otherwise the child would delete the directory the parent is
      // still using.
      _exit(work() ? 0 : 1);
   }
   EXPECT_TRUE(work());
   int status;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   uint32 v;
   pread(fd, &v, 4, 0);
   EXPECT_EQ(v, 800u);
   close(fd);
   SyncMutex_Destroy(m);
   munmap(m, sizeof *m);
   unlink(counterPath.c_str());
   EXPECT_EQ(dir.Entries(), 0) << "a FIFO was left behind";
}

TEST(SyncRecMutex, CountsNestedHoldsOfOneThread)
{
   SyncRecMutex m;
   ASSERT_TRUE(SyncRecMutex_Init(&m, NULL));
   EXPECT_TRUE(SyncRecMutex_Lock(&m));
   EXPECT_TRUE(SyncRecMutex_Lock(&m));
   // The owner is recognised by thread id, so this nests without trying the lock word. Three holds
   // less two releases leave refCount at 1.
   EXPECT_TRUE(SyncRecMutex_TryLock(&m));
   EXPECT_TRUE(SyncRecMutex_Unlock(&m));
   EXPECT_TRUE(SyncRecMutex_Unlock(&m));
   EXPECT_EQ(m.refCount, 1u);
   EXPECT_EQ(m.ownerId, (int32)gettid());

   bool otherGot = true;
   std::thread([&] { otherGot = SyncRecMutex_TryLock(&m); }).join();
   EXPECT_FALSE(otherGot);

   EXPECT_TRUE(SyncRecMutex_Unlock(&m));
   EXPECT_EQ(m.ownerId, -1);
   // The second thread releases its own hold, since unlocking from the test's thread would fail
   // the owner check.
   std::thread([&] {
      otherGot = SyncRecMutex_TryLock(&m);
      SyncRecMutex_Unlock(&m);
   }).join();
   EXPECT_TRUE(otherGot);
   SyncRecMutex_Destroy(&m);
}

TEST(SyncRecMutexDeathTest, UnlockByANonOwnerIsABrokenInvariant)
{
   // Here refCount is 1 but the owner differs; the second case has no hold at all. Each must end
   // in the assertion before reaching _exit(0).
   EXPECT_EXIT({
      dup2(2, 1);
      static SyncRecMutex m;
      SyncRecMutex_Init(&m, NULL);
      SyncRecMutex_Lock(&m);
      std::thread([] { SyncRecMutex_Unlock(&m); }).join();
      _exit(0);
   }, testing::ExitedWithCode(255), "ASSERT");
   EXPECT_EXIT({
      dup2(2, 1);
      SyncRecMutex m;
      SyncRecMutex_Init(&m, NULL);
      SyncRecMutex_Unlock(&m);
      _exit(0);
   }, testing::ExitedWithCode(255), "ASSERT");
}

TEST(SyncMutex, SingletonRaceHasOneWinner)
{
   static SyncMutex *volatile slot;
   std::vector<SyncMutex *> got(16);
   std::vector<std::thread> threads;
   std::atomic<bool> go{false};
   for (int t = 0; t < 16; t++) {
      threads.emplace_back([&, t] {
         // Spinning until go is set makes the 16 calls overlap, so several threads may build a
         // mutex and all but one must discard theirs.
         while (!go) {
         }
         got[t] = SyncMutex_CreateSingleton(&slot);
      });
   }
   go = true;
   for (auto &th : threads) {
      th.join();
   }
   for (SyncMutex *m : got) {
      EXPECT_EQ(m, slot);
   }
   EXPECT_TRUE(SyncMutex_Lock(slot));
   SyncMutex_Unlock(slot);
   SyncMutex_Destroy(slot);
   free(slot);
}

TEST(Atomic, FenceProbe)
{
   const uint32 amd[3] = { 0x68747541, 0x69746e65, 0x444d4163 };   // "AuthenticAMD"
   const uint32 intel[3] = { 0x756e6547, 0x49656e69, 0x6c65746e }; // "GenuineIntel"
   // Inverse of the probe's decoding: family 0xF with model 0x3F gives 0x30FF0. An extended family
   // of 1 makes the sum 0x10, which the probe rejects.
   auto eax = [](uint32 family, uint32 extFamily, uint32 model) {
      return (family << 8) | (extFamily << 20) | ((model & 0xF) << 4) | ((model >> 4) << 16);
   };
   struct { const uint32 *vendor; uint32 maxLeaf, eax1; Bool want; } cases[] = {
      { amd, 1, eax(0xF, 0, 0x3F), TRUE },  { amd, 1, eax(0xF, 0, 0x40), FALSE },
      { amd, 1, eax(0xF, 0, 0x01), TRUE },  { amd, 1, eax(0xF, 1, 0x01), FALSE },
      { amd, 1, eax(0x6, 0, 0x01), FALSE }, { amd, 0, eax(0xF, 0, 0x01), FALSE },
      { intel, 1, eax(0xF, 0, 0x01), FALSE },
   };
   for (auto &c : cases) {
      EXPECT_EQ(AtomicFenceProbe(c.maxLeaf, c.vendor[0], c.vendor[1], c.vendor[2], c.eax1), c.want)
         << std::hex << c.eax1;
   }
   AtomicInitFence();
   // Only this flag is checked; AtomicUseFence depends on the machine running the test.
   EXPECT_TRUE(atomicFenceInitialized);
}
