// The work-queue pool when things fail: memory running out while an item is added, a
// wake-up that cannot be delivered, and the failures that end the process (a poll
// interface that refuses the queue's descriptor, a wait queue that hands out none).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "mempool.h"
#include "vmdbTestDir.h"
#include "vmdbTestHeap.h"
#include "vmdbTestPoll.h"
#include "wqPool.h"

namespace {

struct Counter {
   std::atomic<int> calls{0};
   static void Run(void *data) { static_cast<Counter *>(data)->calls++; }
};

// ---- Memory running out -----------------------------------------------------------------

// Its free list shows whether a failed call gave back what it took.
class SmallRegion : public NullHeapRegion {
public:
   using NullHeapRegion::NullHeapRegion;

   // Takes all of the free block at the head of the list but `left` usable bytes.
   void *Fill(uint32_t left)
   {
      uint32_t head = Word(4);
      uint32_t usable = Word(head) - 16;
      return SharedHeap_Alloc(pool_.base, left == 0 ? usable : usable - left - 16);
   }
   void Free(void *p) { SharedHeap_Free(pool_.base, p); }

   // The free list as (offset, size) pairs.
   std::vector<std::pair<uint32_t, uint32_t>> FreeList() const
   {
      std::vector<std::pair<uint32_t, uint32_t>> out;
      for (uint32_t off = Word(4); off != kNone && out.size() < 100; off = Word(off + 8)) {
         out.emplace_back(off, Word(off));
      }
      return out;
   }
};

TEST(WqPoolLimits, AddItemOutOfMemoryUndoesTheNewQueue)
{
   SmallRegion region(8192);
   WqPool *wq = nullptr;
   ASSERT_EQ(WqPool_Create(region.Pool(), nullptr, &wq), 0);
   ManualPoll poll;
   Counter c;

   // Find the least room in which an item with its new queue fits; every smaller room
   // must fail with -7 and leave pool memory, the poll and its references as they were.
   int firstFit = -1;
   for (uint32_t left = 0; left <= 2000 && firstFit < 0; left += 4) {
      void *fill = region.Fill(left);
      ASSERT_NE(fill, nullptr) << left;
      auto before = region.FreeList();
      WqPoolItem *item = (WqPoolItem *)&c;
      int err = WqPool_AddItem(wq, &poll, Counter::Run, &c, &item);
      if (err == 0) {
         firstFit = (int)left;
         EXPECT_EQ(poll.Count(), 1u);
         EXPECT_EQ(WqPool_RemoveItem(wq, item), 0);
      } else {
         EXPECT_EQ(err, -7) << left;
         EXPECT_EQ(item, nullptr) << left;
      }
      EXPECT_EQ(poll.Count(), 0u) << left;
      EXPECT_EQ(poll.refs.load(), 1) << left;
      EXPECT_EQ(region.FreeList(), before) << left << " bytes left";
      region.Free(fill);
   }
   // An item record is far larger than 4 bytes: one step below the fit, the queue was
   // made and only the item failed, so that undo was exercised too.
   ASSERT_GT(firstFit, 0);

   // With the queue in place, a second item that does not fit leaves the first working.
   WqPoolItem *first;
   ASSERT_EQ(WqPool_AddItem(wq, &poll, Counter::Run, &c, &first), 0);
   void *fill = region.Fill(0);
   ASSERT_NE(fill, nullptr);
   Counter other;
   WqPoolItem *second = nullptr;
   EXPECT_EQ(WqPool_AddItem(wq, &poll, Counter::Run, &other, &second), -7);
   EXPECT_EQ(second, nullptr);
   EXPECT_EQ(poll.Count(), 1u);
   EXPECT_EQ(WqPool_SignalItem(wq, first), 0);
   EXPECT_EQ(poll.Fire(), 1);
   EXPECT_EQ(c.calls.load(), 1);
   EXPECT_EQ(other.calls.load(), 0);
   region.Free(fill);
   EXPECT_EQ(WqPool_RemoveItem(wq, first), 0);
   EXPECT_EQ(poll.Count(), 0u);
   EXPECT_EQ(poll.refs.load(), 1);
   WqPool_Destroy(wq);
   // Everything went back: the region is one free block again.
   auto all = region.FreeList();
   ASSERT_EQ(all.size(), 1u);
   EXPECT_EQ(all[0], std::make_pair(16u, 8192u - 16u));
}

// ---- Named pools ------------------------------------------------------------------------

// The waker cannot open the FIFO the queue waits on (something else took its name):
// the signal reports -1, and the item, still pending, runs when its queue is next run.
TEST(WqPoolLimits, FailedWakeUpReportsMinusOneAndKeepsTheItemPending)
{
   TempDir dir("wqlimits");
   ASSERT_FALSE(dir.Path().empty());
   MemPool heap;
   MemPoolStdHeap_Init(&heap);
   WqPool *wq = nullptr;
   ASSERT_EQ(WqPool_Create(&heap, dir.Path().c_str(), &wq), 0);
   ManualPoll poll;
   Counter c;
   WqPoolItem *item;
   ASSERT_EQ(WqPool_AddItem(wq, &poll, Counter::Run, &c, &item), 0);

   std::vector<std::string> fifos = dir.Entries("wqppollWQ");
   ASSERT_EQ(fifos.size(), 1u);
   std::string fifo = dir.Path() + "/" + fifos[0];
   struct stat st;
   ASSERT_EQ(stat(fifo.c_str(), &st), 0);
   ASSERT_TRUE(S_ISFIFO(st.st_mode));
   ASSERT_EQ(unlink(fifo.c_str()), 0);
   ASSERT_EQ(mkdir(fifo.c_str(), 0700), 0);

   EXPECT_EQ(WqPool_SignalItem(wq, item), -1);
   EXPECT_EQ(poll.Fire(), 0);   // nothing reached the queue's descriptor
   EXPECT_EQ(c.calls.load(), 0);
   ASSERT_EQ(rmdir(fifo.c_str()), 0);

   // The poll loop runs the queue (as on its next wake-up): the pending item runs once.
   EXPECT_EQ(poll.Fire(false), 1);
   EXPECT_EQ(c.calls.load(), 1);
   // Re-armed on a fresh FIFO, the queue is woken normally again.
   EXPECT_EQ(WqPool_SignalItem(wq, item), 0);
   EXPECT_EQ(poll.Fire(), 1);
   EXPECT_EQ(c.calls.load(), 2);

   EXPECT_EQ(WqPool_RemoveItem(wq, item), 0);
   WqPool_Destroy(wq);
   EXPECT_EQ(poll.refs.load(), 1);
   EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

// ---- Fatal failures ---------------------------------------------------------------------

// A poll interface that takes `allowed` registrations and refuses the ones after.
struct RefusingPoll : ManualPoll {
   int allowed;
   explicit RefusingPoll(int n) : allowed(n) { IVmdbPoll::Register = Refuse; }
   static int Refuse(IVmdbPoll *p, int cls, VmdbPollFn fn, void *data, int fd)
   {
      RefusingPoll *self = static_cast<RefusingPoll *>(p);
      if (self->allowed-- <= 0) {
         return -1;
      }
      return ManualPoll::Register(p, cls, fn, data, fd);
   }
};

// A process that ends through Panic still holds what it allocated: that is no leak, and
// reporting it would only slow the dying child down.
void
IgnoreLeaksFromHereOn()
{
#if defined(__SANITIZE_ADDRESS__)
   __lsan_disable();
#endif
}

// Panic writes its message to standard output; the death tests read standard error.
#define EXPECT_NOT_IMPLEMENTED(statement)                                               \
   EXPECT_EXIT({ IgnoreLeaksFromHereOn(); dup2(2, 1); statement; },                    \
               testing::ExitedWithCode(255), "NOT_IMPLEMENTED lib/vmdb/wqPool:[0-9]+\n")

TEST(WqPoolLimits, RefusedRegistrationEndsTheProcess)
{
   MemPool heap;
   MemPoolStdHeap_Init(&heap);
   WqPool *wq = nullptr;
   ASSERT_EQ(WqPool_Create(&heap, nullptr, &wq), 0);
   Counter c;
   WqPoolItem *item;
   // Refused when the queue is made ...
   EXPECT_NOT_IMPLEMENTED({
      RefusingPoll none(0);
      WqPool_AddItem(wq, &none, Counter::Run, &c, &item);
   });
   // ... and when the queue re-arms after a run.
   EXPECT_NOT_IMPLEMENTED({
      RefusingPoll once(1);
      if (WqPool_AddItem(wq, &once, Counter::Run, &c, &item) == 0 &&
          WqPool_SignalItem(wq, item) == 0) {
         once.Fire();
      }
   });
   WqPool_Destroy(wq);
}

TEST(WqPoolLimits, NoWaitDescriptorEndsTheProcess)
{
   MemPool heap;
   MemPoolStdHeap_Init(&heap);
   Counter c;
   TempDir dir("wqlimits");   // made here: a dying child removes nothing
   ASSERT_FALSE(dir.Path().empty());
   // The directory that the queue's FIFOs go in does not exist, so no FIFO can be made.
   EXPECT_NOT_IMPLEMENTED({
      std::string gone = dir.Path() + "/gone";
      WqPool *wq;
      WqPoolItem *item;
      ManualPoll poll;
      if (WqPool_Create(&heap, gone.c_str(), &wq) == 0) {
         WqPool_AddItem(wq, &poll, Counter::Run, &c, &item);
      }
   });
   // The directory goes away while the queue waits: re-arming after the run finds none.
   EXPECT_NOT_IMPLEMENTED({
      std::string sub = dir.Path() + "/pool";
      WqPool *wq;
      WqPoolItem *item;
      ManualPoll poll;
      if (mkdir(sub.c_str(), 0700) == 0 && WqPool_Create(&heap, sub.c_str(), &wq) == 0 &&
          WqPool_AddItem(wq, &poll, Counter::Run, &c, &item) == 0) {
         DIR *d = opendir(sub.c_str());
         for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
            if (e->d_name[0] != '.') {
               unlink((sub + "/" + e->d_name).c_str());
            }
         }
         if (d != nullptr) {
            closedir(d);
         }
         if (rmdir(sub.c_str()) == 0) {
            poll.Fire(false);
         }
      }
   });
   EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

} // namespace
