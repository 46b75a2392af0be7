/*
 * Combining links of qemu-made chains (upward into the parent, downward into the child):
 * the destination then reads what the whole chain read before, as `qemu-img convert -O raw`
 * of the chain saw it, and the content IDs follow the combine's rule. An asynchronous
 * combine over an I/O manager that completes requests late can be aborted and leaves a
 * readable chain. Also the space and chunk-bitmap services and the copy of one open disk
 * into another.
 */
#include <deque>

#include "bitVector.h"
#include "chain.h"
#include "diskLib.h"
#include "diskLibBlockTrack.h"
#include "diskLibCombine.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "diskLibInt.h"
#include "file.h"
#include "sparseTestUtil.h"

using namespace sparsetest;

namespace {

const uint64_t kSectors = 8192; /* 4 MiB */

class Combine : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   /*
    * base: 0xaa over the first MiB, 0xbb over 2M+512k; child: 0xcc over 512k+1M (half over
    * the base's data), zeroes over 2M+64k (masking the base), 0xdd in the last grain.
    */
   void MakeChain(const std::string &baseFormat = "monolithicSparse")
   {
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=" + baseFormat + " " +
                   (d / "base.vmdk") + " 4M"), 0);
      ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0xaa 0 1M' -c 'write -P 0xbb 2M 512k' " +
                   (d / "base.vmdk") + " >/dev/null"), 0);
      ASSERT_EQ(Sh("cd " + d.path() + " && qemu-img create -q -f vmdk -b base.vmdk -F vmdk "
                   "child.vmdk"), 0);
      ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0xcc 512k 1M' -c 'write -P 0 2M 64k' "
                   "-c 'write -P 0xdd 4032k 64k' " + (d / "child.vmdk") + " >/dev/null"), 0);
      ASSERT_EQ(Sh("qemu-img convert -O raw " + (d / "child.vmdk") + " " + (d / "chain.raw")), 0);
      ASSERT_EQ(Sh("qemu-img convert -O raw " + (d / "base.vmdk") + " " + (d / "base.raw")), 0);
   }

   DiskHandle OpenChain()
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open((d / "child.vmdk").c_str(),
                             DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_PARENT_RW, nullptr, &h),
                DISKLIBERR_SUCCESS);
      return h;
   }

   /* (content ID, parent content ID) of one descriptor opened alone. */
   std::pair<uint32, uint32> Ids(const std::string &name)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open((d / name).c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h),
                DISKLIBERR_SUCCESS);
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      std::pair<uint32, uint32> ids(info->cid, info->parentCID);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      return ids;
   }

   /* What a descriptor alone reads (a child without its parent reads zeroes there). */
   std::vector<uint8_t> ReadAlone(const std::string &name, uint32 flags = DISKLIB_OPEN_RDONLY)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open((d / name).c_str(), flags, nullptr, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8_t> buf(kSectors * 512, 0x5c);
      EXPECT_EQ(DiskLib_Read(h, 0, kSectors, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return buf;
   }

   std::string DBValue(const std::string &name, const char *key)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open((d / name).c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h),
                DISKLIBERR_SUCCESS);
      char *v = nullptr;
      DiskLib_DBGet(h, key, &v);
      std::string s = v != nullptr ? v : "(none)";
      free(v);
      DiskLib_Close(h);
      return s;
   }

   void SetDB(const std::string &name, const char *key, const char *value)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open((d / name).c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &h),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_DBSet(h, key, value), DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
   }

   TempDir d;
};

struct Progress {
   uint64 last = 0, total = 0;
   int calls = 0;
   int cancelAfter = -1;
};

Bool
OnProgress(void *data, uint64 done, uint64 total)
{
   Progress *p = (Progress *)data;
   p->last = done;
   p->total = total;
   p->calls++;
   return p->cancelAfter < 0 || p->calls <= p->cancelAfter;
}

void
StoreResult(void *data, DiskLibError err)
{
   *(DiskLibError *)data = err;
}

} // namespace

TEST_F(Combine, ChildIntoParentAndParentIntoChild)
{
   SPARSE_NEED_QEMU();
   // A flat base is served whole by its one extent: the merge moves it in bounded slices.
   for (int run = 0; run < 4; run++) {
      bool downward = run & 1;
      bool flatBase = run & 2;
      SCOPED_TRACE(std::string(downward ? "downward" : "upward") +
                   (flatBase ? ", flat base" : ", sparse base"));
      Sh("rm -f " + d.path() + "/*");
      MakeChain(flatBase ? "monolithicFlat" : "monolithicSparse");
      SetDB("base.vmdk", "shared", "base");
      SetDB("base.vmdk", "onlyBase", "b");
      SetDB("child.vmdk", "shared", "child");
      std::pair<uint32, uint32> childIds = Ids("child.vmdk"), baseIds = Ids("base.vmdk");
      ASSERT_EQ(childIds.second, baseIds.first);

      DiskHandle h = OpenChain();
      ASSERT_NE(h, nullptr);
      Progress prog;
      DiskLibError err =
         downward ? DiskLib_CombineDownward(h, 0, 2, OnProgress, &prog, nullptr, nullptr,
                                            nullptr, nullptr)
                  : DiskLib_Combine(h, 0, 2, OnProgress, &prog);
      ASSERT_EQ(err, DISKLIBERR_SUCCESS);
      EXPECT_EQ(prog.last, kSectors);
      EXPECT_EQ(prog.total, kSectors);
      // The chain itself still reads the same.
      std::vector<uint8_t> all(kSectors * 512);
      ASSERT_EQ(DiskLib_Read(h, 0, kSectors, all.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(all == ReadFile(d / "chain.raw"));
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      if (!downward) {
         // The base alone now holds what the chain held; it takes the child's content ID
         // and the child names it as its parent.
         EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + (d / "base.vmdk") + " " +
                      (d / "chain.raw")), 0);
         if (!flatBase) {
            EXPECT_EQ(Sh("qemu-img check -q -f vmdk " + (d / "base.vmdk") + " >/dev/null 2>&1"),
                      0);
         }
         EXPECT_EQ(Ids("base.vmdk").first, childIds.first);
         EXPECT_EQ(Ids("child.vmdk"), std::make_pair(childIds.first, childIds.first));
         EXPECT_EQ(DBValue("base.vmdk", "shared"), "child");
      } else {
         // The child alone holds the chain's data; the base and the content IDs are as
         // they were; the child keeps its own entries and gains those it lacked.
         EXPECT_TRUE(ReadAlone("child.vmdk") == ReadFile(d / "chain.raw"));
         EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + (d / "base.vmdk") + " " +
                      (d / "base.raw")), 0);
         EXPECT_EQ(Sh("qemu-img check -q -f vmdk " + (d / "child.vmdk") + " >/dev/null 2>&1"),
                   0);
         EXPECT_EQ(Ids("child.vmdk"), childIds);
         EXPECT_EQ(Ids("base.vmdk"), baseIds);
         EXPECT_EQ(DBValue("child.vmdk", "shared"), "child");
         EXPECT_EQ(DBValue("child.vmdk", "onlyBase"), "b");
      }
      // Either way the chain opens again (content IDs agree) and reads as before.
      h = OpenChain();
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_Read(h, 0, kSectors, all.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(all == ReadFile(d / "chain.raw"));
      DiskLib_Close(h);
   }
}

TEST_F(Combine, CancelFromProgressLeavesTheChainReadable)
{
   SPARSE_NEED_QEMU();
   MakeChain();
   uint32 baseCID = Ids("base.vmdk").first;
   DiskHandle h = OpenChain();
   ASSERT_NE(h, nullptr);
   diskLibMiscOptions.combineStep = 256;
   Progress prog;
   prog.cancelAfter = 1;
   EXPECT_EQ(DiskLib_Combine(h, 0, 2, OnProgress, &prog),
             DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED));
   // Nothing runs any more.
   EXPECT_EQ(DiskLib_CombineStep(h), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   EXPECT_EQ(DiskLib_CombineAbort(h), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   DiskLib_Close(h);
   EXPECT_EQ(Ids("base.vmdk").first, baseCID);
   h = OpenChain();
   ASSERT_NE(h, nullptr);
   std::vector<uint8_t> all(kSectors * 512);
   ASSERT_EQ(DiskLib_Read(h, 0, kSectors, all.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(all == ReadFile(d / "chain.raw"));
   DiskLib_Close(h);
}

// A read cache in the middle of the chain (child over cache over base, as an attached
// cache chain gives it) is kept in line while the child is merged down into the base:
// what the cache holds is rewritten, and with the skip-absent flag nothing else is added.
TEST_F(Combine, ReadCacheInTheRangeKeepsUp)
{
   SPARSE_NEED_QEMU();
   for (bool skipAbsent : {true, false}) {
      SCOPED_TRACE(skipAbsent ? "skip absent" : "fill absent");
      Sh("rm -f " + d.path() + "/*");
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + (d / "base.vmdk") + " 4M"), 0);
      ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0xaa 0 1M' -c 'write -P 0xbb 2M 512k' " +
                   (d / "base.vmdk") + " >/dev/null"), 0);
      ASSERT_EQ(Sh("cd " + d.path() + " && qemu-img create -q -f vmdk -b base.vmdk -F vmdk "
                   "cache.vmdk"), 0);
      ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0xaa 0 256k' -c 'write -P 0xbb 2M 64k' " +
                   (d / "cache.vmdk") + " >/dev/null"), 0);
      ASSERT_EQ(Sh("cd " + d.path() + " && qemu-img create -q -f vmdk -b cache.vmdk -F vmdk "
                   "child.vmdk"), 0);
      ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0xcc 128k 256k' -c 'write -P 0xdd 3M 64k' " +
                   (d / "child.vmdk") + " >/dev/null"), 0);
      ASSERT_EQ(Sh("qemu-img convert -O raw " + (d / "child.vmdk") + " " + (d / "chain.raw")),
                0);
      std::vector<uint8_t> chain = ReadFile(d / "chain.raw");
      std::vector<uint8_t> cacheWant(kSectors * 512, 0);
      memcpy(cacheWant.data(), chain.data(), 256 << 10);
      memcpy(cacheWant.data() + (2 << 20), chain.data() + (2 << 20), 64 << 10);
      if (!skipAbsent) {
         memcpy(cacheWant.data() + (128 << 10), chain.data() + (128 << 10), 256 << 10);
         memcpy(cacheWant.data() + (3 << 20), chain.data() + (3 << 20), 64 << 10);
      }

      DiskHandle cacheH = nullptr, h = nullptr;
      ASSERT_EQ(DiskLib_Open((d / "cache.vmdk").c_str(),
                             DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_PARENT_RW |
                                DISKLIB_OPEN_READCACHE,
                             nullptr, &cacheH),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Open((d / "child.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Attach(cacheH, h), DISKLIBERR_SUCCESS);
      uint32 childCID = Ids("child.vmdk").first;
      ASSERT_EQ(DiskLib_CombineWithReadCache(h, 0, 3, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, skipAbsent),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      EXPECT_TRUE(ReadAlone("base.vmdk") == chain);
      EXPECT_TRUE(ReadAlone("cache.vmdk") == cacheWant);
      EXPECT_EQ(Ids("base.vmdk").first, childCID);
      EXPECT_EQ(Ids("cache.vmdk"), std::make_pair(childCID, childCID));
      EXPECT_EQ(Ids("child.vmdk"), std::make_pair(childCID, childCID));
      h = OpenChain();
      ASSERT_NE(h, nullptr);
      std::vector<uint8_t> all(kSectors * 512);
      ASSERT_EQ(DiskLib_Read(h, 0, kSectors, all.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(all == chain);
      DiskLib_Close(h);
   }
}

namespace {

struct CloseOnDone {
   DiskHandle h;
   DiskLibError result;
   DiskLibError closed;
};

void
CloseWhenDone(void *data, DiskLibError err)
{
   CloseOnDone *c = (CloseOnDone *)data;
   c->result = err;
   c->closed = DiskLib_Close(c->h);
}

void
NoStep(void *, DiskLibError)
{
}

} // namespace

// The owner of an asynchronous combine may close the disk from the completion callback:
// the combine no longer touches the chain by then.
TEST_F(Combine, CompletionMayCloseTheDisk)
{
   SPARSE_NEED_QEMU();
   MakeChain();
   CloseOnDone c = {OpenChain(), 0xFFFF, 0xFFFF};
   ASSERT_NE(c.h, nullptr);
   EXPECT_EQ(DiskLib_CombineEx(c.h, 0, 2, nullptr, nullptr, CloseWhenDone, &c, NoStep, nullptr),
             DISKLIBERR_ASYNC);
   EXPECT_EQ(c.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(c.closed, DISKLIBERR_SUCCESS);
   EXPECT_TRUE(ReadAlone("base.vmdk") == ReadFile(d / "chain.raw"));
}

// A tracked child merged into its parent: the parent takes a tracking file of its own
// (named in its descriptor, opened again with it) that carries the child's; combining into
// a parent whose child is not tracked removes the parent's stale tracking file.
TEST_F(Combine, ChangeTrackingFollowsTheMerge)
{
   SPARSE_NEED_QEMU();
   MakeChain();
   DiskHandle h = OpenChain();
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLib_BlockTrackEnable(h, 0, TRUE), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> w(64 << 10, 0x77);
   ASSERT_EQ(DiskLib_Write(h, 1024, 128, w.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(Sh("test -f " + (d / "child-ctk.vmdk")), 0);

   h = OpenChain();
   ASSERT_NE(h, nullptr);
   EXPECT_TRUE(DiskLib_BlockTrackIsActive(h));
   ASSERT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Sh("test -f " + (d / "base-ctk.vmdk")), 0);
   DiskHandle base = nullptr;
   ASSERT_EQ(DiskLib_Open((d / "base.vmdk").c_str(), 0, nullptr, &base), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(DiskLib_BlockTrackIsActive(base));
   DiskLib_Close(base);

   // Now the child stops tracking; the next merge drops the parent's tracking file.
   h = OpenChain();
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLib_BlockTrackDisable(h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_NE(Sh("test -f " + (d / "base-ctk.vmdk")), 0);
   ASSERT_EQ(DiskLib_Open((d / "base.vmdk").c_str(), 0, nullptr, &base), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(DiskLib_BlockTrackIsActive(base));
   DiskLib_Close(base);
   h = OpenChain();
   ASSERT_NE(h, nullptr);
   std::vector<uint8_t> all(kSectors * 512);
   ASSERT_EQ(DiskLib_Read(h, 0, kSectors, all.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> want = ReadFile(d / "chain.raw");
   memcpy(want.data() + 1024 * 512, w.data(), w.size());
   EXPECT_TRUE(all == want);
   DiskLib_Close(h);
}

/* ---- an I/O manager that completes requests only when asked ---- */

namespace {

struct Pending {
   AIOHandle *h;
   std::vector<struct iovec> entries;
   Bool write;
   uint64 offset, length;
   void *arg;
   AIOMgrCompletionFn fn;
   void *data;
};

std::deque<Pending> pending;
const AIOMgrInterface *simple;

/* Runs one queued request through the inline manager. */
bool
RunOne()
{
   if (pending.empty()) {
      return false;
   }
   Pending p = pending.front();
   pending.pop_front();
   simple->queue(p.h, p.entries.data(), (uint32)p.entries.size(), p.write, p.offset, p.length,
                 p.arg, p.fn, p.data);
   return true;
}

AIOMgrError
LateQueue(AIOHandle *h, struct iovec *entries, uint32 n, Bool write, uint64 offset,
          uint64 length, void *arg, AIOMgrCompletionFn fn, void *data)
{
   if (fn == NULL) {
      return simple->queue(h, entries, n, write, offset, length, arg, fn, data);
   }
   pending.push_back({h, std::vector<struct iovec>(entries, entries + n), write, offset, length,
                      arg, fn, data});
   return AIOMGR_ERROR_ASYNC;
}

Bool
LateWait(AIOHandle *h, int, int)
{
   bool any = false;
   while (RunOne()) {
      any = true;
   }
   return any;
}

Bool
LateIsAsync(AIOHandle *)
{
   return TRUE;
}

AIOMgrInterface late;

struct StepAsk {
   int asked = 0;
   DiskLibError done = 0xFFFF;
};

void
OnStep(void *data, DiskLibError)
{
   ((StepAsk *)data)->asked++;
}

void
OnDone(void *data, DiskLibError err)
{
   ((StepAsk *)data)->done = err;
}

} // namespace

TEST_F(Combine, AsynchronousCombineStepsAndAbort)
{
   SPARSE_NEED_QEMU();
   MakeChain();
   uint32 baseCID = Ids("base.vmdk").first;
   simple = gAIOMgrs[0];
   late = *simple;
   late.name = "Late";
   late.queue = LateQueue;
   late.wait = LateWait;
   late.isAsync = LateIsAsync;
   ASSERT_TRUE(AIOMgr_Register(&late));
   diskLibMiscOptions.unbufferedAIOMgr = "Late";
   diskLibMiscOptions.bufferedAIOMgr = "Late";
   diskLibMiscOptions.combineStep = 1024;

   enum { ABORT, CLOSE, END };
   for (int mode : {ABORT, CLOSE, END}) {
      SCOPED_TRACE(mode == ABORT ? "abort" : mode == CLOSE ? "close" : "run to the end");
      bool abortIt = mode != END;
      DiskHandle h = OpenChain();
      ASSERT_NE(h, nullptr);
      LateWait(nullptr, 0, 0);
      StepAsk ask;
      ASSERT_EQ(DiskLib_CombineEx(h, 0, 2, nullptr, nullptr, OnDone, &ask, OnStep, &ask),
                DISKLIBERR_ASYNC);
      // The first step waits for its I/O; each completed step asks for the next.
      int steps = 0;
      while (ask.done == 0xFFFF && steps < 100) {
         int before = ask.asked;
         while (ask.asked == before && ask.done == 0xFFFF && RunOne()) {
         }
         if (ask.done != 0xFFFF) {
            break;
         }
         ASSERT_EQ(ask.asked, before + 1);
         steps++;
         if (mode == CLOSE && steps == 2) {
            // Closing the disk cancels the combine first.
            ASSERT_EQ(DiskLib_CombineStep(h), DISKLIBERR_ASYNC);
            ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
            h = nullptr;
            break;
         }
         if (mode == ABORT && steps == 2) {
            ASSERT_EQ(DiskLib_CombineStep(h), DISKLIBERR_ASYNC);
            EXPECT_EQ(DiskLib_CombineAbort(h), DISKLIBERR_SUCCESS);
            EXPECT_EQ(ask.done, DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED));
            EXPECT_EQ(DiskLib_CombineAbort(h), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
            break;
         }
         if (mode == END && steps == 1) {
            // A step asked for while the chain drains its I/O waits for the next poll.
            DiskChain *chain = nullptr;
            ASSERT_EQ(DiskLib_GetChain(h, &chain), DISKLIBERR_SUCCESS);
            chain->busy = TRUE;
            ASSERT_EQ(DiskLib_CombineStep(h), DISKLIBERR_ASYNC);
            EXPECT_TRUE(pending.empty());
            chain->busy = FALSE;
            DiskLib_Poll();
            EXPECT_FALSE(pending.empty());
            continue;
         }
         ASSERT_EQ(DiskLib_CombineStep(h), DISKLIBERR_ASYNC);
      }
      // Steps whose pieces need no I/O complete inside their call and run on at once, so
      // fewer steps than eight may be asked for.
      if (abortIt) {
         EXPECT_EQ(ask.done, DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED));
         EXPECT_EQ(steps, 2);
      } else {
         EXPECT_EQ(ask.done, DISKLIBERR_SUCCESS);
         EXPECT_GE(steps, 2);
      }
      LateWait(nullptr, 0, 0);
      if (h != nullptr) {
         ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      LateWait(nullptr, 0, 0);

      // Aborted: the base is partly merged and keeps its content ID; the chain reads as
      // before. Finished: the base holds everything.
      if (abortIt) {
         EXPECT_EQ(Ids("base.vmdk").first, baseCID);
      } else {
         EXPECT_EQ(Ids("base.vmdk").first, Ids("child.vmdk").first);
         EXPECT_TRUE(ReadAlone("base.vmdk") == ReadFile(d / "chain.raw"));
      }
      h = OpenChain();
      ASSERT_NE(h, nullptr);
      std::vector<uint8_t> all(kSectors * 512);
      DiskLibError rd = 0xFFFF;
      ASSERT_EQ(DiskLib_Read(h, 0, kSectors, all.data(), StoreResult, &rd), DISKLIBERR_ASYNC);
      LateWait(nullptr, 0, 0);
      EXPECT_EQ(rd, DISKLIBERR_SUCCESS);
      EXPECT_TRUE(all == ReadFile(d / "chain.raw"));
      DiskLib_Close(h);
      LateWait(nullptr, 0, 0);
   }
   diskLibMiscOptions.unbufferedAIOMgr = defaultDiskLibMiscOptions.unbufferedAIOMgr;
   diskLibMiscOptions.bufferedAIOMgr = defaultDiskLibMiscOptions.bufferedAIOMgr;
   AIOMgr_Unregister(&late);
}

TEST_F(Combine, RefusedRangesAndChunkServices)
{
   SPARSE_NEED_QEMU();
   MakeChain();
   DiskHandle h = OpenChain();
   ASSERT_NE(h, nullptr);
   char *failed = DiskLib_GetFailedFileName();
   EXPECT_EQ(failed, nullptr);
   free(failed);

   EXPECT_EQ(DiskLib_Combine(h, 0, 1, nullptr, nullptr), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   EXPECT_EQ(DiskLib_Combine(h, 1, 2, nullptr, nullptr), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   EXPECT_EQ(DiskLib_Combine(nullptr, 0, 2, nullptr, nullptr),
             DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   EXPECT_EQ(DiskLib_CombineStep(h), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   EXPECT_EQ(DiskLib_CombineAbort(h), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));

   // In 64 KiB grains the child holds 8-23, 32 and 63, the base 0-15 and 32-39. Upward
   // the base lacks 16-23 and 63; downward the child lacks 0-7 and 33-39. Each answer adds
   // the free-space reserve.
   uint64 bytes = 0;
   ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 2, FALSE, &bytes), DISKLIBERR_SUCCESS);
   EXPECT_EQ(bytes, (9 * 128 + 8192) * 512ull);
   ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 0, FALSE, &bytes), DISKLIBERR_SUCCESS);
   EXPECT_EQ(bytes, (9 * 128 + 8192) * 512ull);
   ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 2, TRUE, &bytes), DISKLIBERR_SUCCESS);
   EXPECT_EQ(bytes, (15 * 128 + 8192) * 512ull);
   EXPECT_EQ(DiskLib_SpaceNeededForCombine(h, 2, 1, FALSE, &bytes),
             DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   EXPECT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 3, FALSE, &bytes),
             DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));

   uint64 chunk = 0;
   BitVector *bv = nullptr;
   ASSERT_EQ(DiskLib_GetAllocatedChunks(h, 0, 1, &chunk, &bv), DISKLIBERR_SUCCESS);
   EXPECT_EQ(chunk, 128u);
   std::vector<uint32> set;
   for (uint32 i = 0; i < kSectors / 128; i++) {
      if (BitVector_Test(bv, i)) {
         set.push_back(i);
      }
   }
   std::vector<uint32> want = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                               32, 63};
   EXPECT_EQ(set, want);
   BitVector_Free(bv);

   EXPECT_EQ(DiskLib_ProcessChunks(h, 0, 1, nullptr, nullptr, 3, nullptr),
             DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   BitVector *one = BitVector_Alloc(64);
   EXPECT_EQ(DiskLib_ProcessChunks(h, 0, 1, nullptr, nullptr, 3, one),
             DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   EXPECT_EQ(DiskLib_ProcessChunks(h, 0, 1, nullptr, nullptr, 0, one),
             DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   BitVector_Free(one);
   DiskLib_Close(h);

   // A fresh child over the base holds nothing the base lacks: the reserve alone.
   ASSERT_EQ(Sh("cd " + d.path() + " && qemu-img create -q -f vmdk -b base.vmdk -F vmdk "
                "fresh.vmdk"), 0);
   ASSERT_EQ(DiskLib_Open((d / "fresh.vmdk").c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &h),
             DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 2, FALSE, &bytes), DISKLIBERR_SUCCESS);
   EXPECT_EQ(bytes, 8192 * 512ull);
   DiskLib_Close(h);
}

// Dropping chunks of the child given at other chunk sizes than its 64 KiB grains: a
// 128 KiB chunk covers two grains, a 32 KiB chunk marks the grain it lies in. The chain
// then reads the base's data there.
TEST_F(Combine, ProcessChunksAtOtherChunkSizes)
{
   SPARSE_NEED_QEMU();
   MakeChain();
   DiskHandle h = OpenChain();
   ASSERT_NE(h, nullptr);
   BitVector *big = BitVector_Alloc(kSectors / 256);
   BitVector_Set(big, 4);                 /* sectors 1024-1279: grains 8 and 9 */
   ASSERT_EQ(DiskLib_ProcessChunks(h, 0, 1, nullptr, nullptr, 256, big), DISKLIBERR_SUCCESS);
   BitVector_Free(big);
   BitVector *small = BitVector_Alloc(kSectors / 64);
   BitVector_Set(small, 21);              /* sectors 1344-1407: grain 10 */
   Progress prog;
   ASSERT_EQ(DiskLib_ProcessChunks(h, 0, 1, OnProgress, &prog, 64, small), DISKLIBERR_SUCCESS);
   BitVector_Free(small);
   // The meter counts sectors: one grain's worth is to be dropped.
   EXPECT_GT(prog.calls, 0);
   EXPECT_EQ(prog.total, 128u);

   // Over both links each drops its share: the meter ends at its total, not half-way.
   BitVector *both = BitVector_Alloc(kSectors / 128);
   BitVector_Set(both, 32);
   Progress two;
   ASSERT_EQ(DiskLib_ProcessChunks(h, 0, 2, OnProgress, &two, 128, both), DISKLIBERR_SUCCESS);
   BitVector_Free(both);
   EXPECT_EQ(two.total, 256u);
   EXPECT_EQ(two.last, two.total);

   uint64 chunk = 0;
   BitVector *bv = nullptr;
   ASSERT_EQ(DiskLib_GetAllocatedChunks(h, 0, 1, &chunk, &bv), DISKLIBERR_SUCCESS);
   std::vector<uint32> set;
   for (uint32 i = 0; i < kSectors / 128; i++) {
      if (BitVector_Test(bv, i)) {
         set.push_back(i);
      }
   }
   BitVector_Free(bv);
   std::vector<uint32> want = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 63};
   EXPECT_EQ(set, want);
   std::vector<uint8_t> all(kSectors * 512);
   ASSERT_EQ(DiskLib_Read(h, 0, kSectors, all.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> expect = ReadFile(d / "chain.raw");
   std::vector<uint8_t> base = ReadFile(d / "base.raw");
   memcpy(expect.data() + 1024 * 512, base.data() + 1024 * 512, 3 * 128 * 512);
   // Grain 32 is gone from both links: it reads as zeros.
   memset(expect.data() + 32 * 128 * 512, 0, 128 * 512);
   EXPECT_TRUE(all == expect);
   DiskLib_Close(h);
}

// A downward combine that needs more than 1 TiB: the figure does not wrap, and the
// combine fails with NOSPACE before anything (data base entries included) is copied.
TEST_F(Combine, SpaceAboveOneTebibyteAndNoSpace)
{
   SPARSE_NEED_QEMU();
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicFlat " + (d / "base.vmdk") +
                " 1100G"), 0);
   ASSERT_EQ(Sh("cd " + d.path() + " && qemu-img create -q -f vmdk -b base.vmdk -F vmdk "
                "child.vmdk"), 0);
   int64 freeSpace = File_GetFreeSpace(d.path().c_str());
   if (freeSpace < 0 || (uint64)freeSpace > (1100ull << 30)) {
      GTEST_SKIP() << "the scratch file system has room for 1100 GiB";
   }
   SetDB("base.vmdk", "onlyBase", "b");
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open((d / "child.vmdk").c_str(),
                          DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_PARENT_RW, nullptr, &h),
             DISKLIBERR_SUCCESS);
   uint64 bytes = 0;
   ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 2, TRUE, &bytes), DISKLIBERR_SUCCESS);
   uint64 childSize = ReadFile(d / "child.vmdk").size();
   EXPECT_EQ(bytes, (1100ull << 30) - childSize);
   DiskLibError done = 0xFFFF;
   EXPECT_EQ(DiskLib_CombineDownward(h, 0, 2, nullptr, nullptr, StoreResult, &done, nullptr,
                                     nullptr),
             DISKLIBERR_ASYNC);
   EXPECT_EQ(done, DiskLib_MakeError(DISKLIBERR_NOSPACE, 0xFFFFFF));
   DiskLib_Close(h);
   EXPECT_EQ(DBValue("child.vmdk", "onlyBase"), "(none)");
}

TEST_F(Combine, CopyDiskOfTheWholeChainOrTheTopLink)
{
   SPARSE_NEED_QEMU();
   MakeChain();
   struct Case {
      const char *name;
      bool full;
      const char *make;      /* how the destination is made (in the scratch directory) */
      int cancelAfter;
      uint32 ctk = DISKLIB_CTK_NONE;
   } cases[] = {
      {"full.vmdk", true, "qemu-img create -q -f vmdk -o subformat=monolithicSparse full.vmdk 4M",
       -1, DISKLIB_CTK_NEW},
      // A flat destination full of old data: what the chain does not hold is zeroed.
      {"flat.vmdk", true,
       "qemu-img create -q -f vmdk -o subformat=monolithicFlat flat.vmdk 4M && "
       "qemu-io -f vmdk -c 'write -P 0xee 0 4M' flat.vmdk >/dev/null",
       -1},
      {"top.vmdk", false, "qemu-img create -q -f vmdk -b base.vmdk -F vmdk top.vmdk", -1},
      {"cancel.vmdk", true,
       "qemu-img create -q -f vmdk -o subformat=monolithicSparse cancel.vmdk 4M", 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(Sh("cd " + d.path() + " && " + c.make), 0);
      DiskHandle src = OpenChain(), dst = nullptr;
      ASSERT_NE(src, nullptr);
      ASSERT_EQ(DiskLib_Open((d / c.name).c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &dst),
                DISKLIBERR_SUCCESS);
      Progress prog;
      prog.cancelAfter = c.cancelAfter;
      DiskLibError err =
         DiskLib_CopyDisk(src, dst, OnProgress, &prog, 0x1234abcd, c.full, c.ctk);
      DiskLib_Close(dst);
      DiskLib_Close(src);
      if (c.cancelAfter >= 0) {
         EXPECT_EQ(err, DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED));
         EXPECT_NE(Ids(c.name).first, 0x1234abcdu);
         continue;
      }
      ASSERT_EQ(err, DISKLIBERR_SUCCESS);
      EXPECT_EQ(prog.last, kSectors);
      EXPECT_EQ(Ids(c.name).first, 0x1234abcdu);
      EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + (d / c.name) + " " +
                   (d / "chain.raw")), 0);
      // A new tracker was asked for: the copy opens tracked.
      ASSERT_EQ(DiskLib_Open((d / c.name).c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &dst),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_BlockTrackIsActive(dst), c.ctk == DISKLIB_CTK_NEW);
      DiskLib_Close(dst);
   }
   EXPECT_EQ(Sh("qemu-img check -q -f vmdk " + (d / "full.vmdk") + " >/dev/null 2>&1"), 0);
   // Only the child's own grains went into the new child.
   EXPECT_TRUE(ReadAlone("top.vmdk") == ReadAlone("child.vmdk"));
}

// Shrinking drops the zero grains of a base disk, defragmenting rewrites a chain's links in
// order; neither changes what the disk reads (qemu-img compares it with its raw image).
TEST_F(Combine, ShrinkAndDefragment)
{
   SPARSE_NEED_QEMU();
   MakeChain();
   std::string lone = d / "lone.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + lone + " 4M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0xbb 3584k 64k' -c 'write -P 0 2M 1M' "
                "-c 'write -P 0xaa 0 1M' " + lone + " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + lone + " " + (d / "lone.raw")), 0);
   size_t before = ReadFile(lone).size();

   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(lone.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   Progress prog;
   EXPECT_EQ(DiskLib_Shrink(h, OnProgress, &prog, nullptr, nullptr, 0), DISKLIBERR_SUCCESS);
   EXPECT_GT(prog.calls, 0);
   DiskLibError done = 0xFFFF;
   EXPECT_EQ(DiskLib_Shrink(h, nullptr, nullptr, StoreResult, &done, 0), DISKLIBERR_ASYNC);
   EXPECT_EQ(done, DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Defragment(h, nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_LT(ReadFile(lone).size(), before);
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + lone + " " + (d / "lone.raw")), 0);
   EXPECT_EQ(Sh("qemu-img check -q -f vmdk " + lone + " >/dev/null 2>&1"), 0);

   h = OpenChain();
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_Defragment(h, OnProgress, &prog), DISKLIBERR_SUCCESS);
   uint32 pct = 101;
   EXPECT_EQ(DiskLib_GetFragmentation(h, &pct), DISKLIBERR_SUCCESS);
   EXPECT_EQ(pct, 0u);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + (d / "child.vmdk") + " " +
                (d / "chain.raw")), 0);
   EXPECT_EQ(Sh("qemu-img check -q -f vmdk " + (d / "child.vmdk") + " >/dev/null 2>&1"), 0);
}

/* ---- the chain's fragmentation figure ---- */

namespace {

DiskLibError
ManyGrains(DiskLink *, uint32 *fragmented, uint32 *allocated)
{
   *fragmented = 30000000;
   *allocated = 60000000;
   return DISKLIBERR_SUCCESS;
}

} // namespace

// Two links of 60 million grains each, half of them out of place: 50 %, which 32-bit
// arithmetic on fragmented * 100 would get wrong.
TEST(ChainFragmentation, LargeCountsDoNotOverflow)
{
   DiskLinkInterface ops = linkInterface;
   ops.getFragmentation = ManyGrains;
   DiskLink links[2] = {};
   DiskChainNode nodes[2] = {};
   for (int i = 0; i < 2; i++) {
      links[i].ops = &ops;
      links[i].callerArea = &nodes[i];
      nodes[i].link = &links[i];
   }
   nodes[0].parent = &nodes[1];
   nodes[1].child = &nodes[0];
   DiskChain chain = {};
   chain.ops = &chainInterface;
   chain.top = &nodes[0];
   uint32 pct = 0;
   ASSERT_EQ(chainInterface.getFragmentation(&chain, &pct), DISKLIBERR_SUCCESS);
   EXPECT_EQ(pct, 50u);
}
