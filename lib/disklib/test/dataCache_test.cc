// The data cache of a disk handle: its geometry and settings, the read-ahead window, and
// above all that reads through the cache return what the disk holds, whatever order the
// chain finishes reads and writes in. A stand-in chain operations record holds requests
// back and runs them in an order the test picks (or fails them), which is how the
// requests overlap in flight; the disks themselves are real (flat files, and sparse disks
// made by qemu-img, which also reads the result back).
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain.h"
#include "dataCache.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskTestUtil.h"
#include "log.h"

namespace {

// Holds the chain's requests back until the test runs them; can fail chosen ones.
struct HeldChain {
   static HeldChain *current;

   struct Op {
      DiskChain *chain;
      IOVector *iov;
      DiskLinkIOToken *token;
      uint32 flags;
   };
   const DiskChainInterface *real = nullptr;
   DiskChainInterface ops{};
   std::vector<Op> pending;
   bool hold = true;
   std::function<DiskLibError(const IOVector *)> fail;
   uint64 readOps = 0, readSectors = 0, writeOps = 0;

   void Install(DiskHandle h)
   {
      DiskChain *c = nullptr;
      ASSERT_EQ(DiskLib_GetChain(h, &c), DISKLIBERR_SUCCESS);
      real = c->ops;
      ops = *real;
      ops.rwv = RWv;
      ops.drainIO = Drain;
      c->ops = &ops;
      current = this;
   }
   static DiskLibError RWv(DiskChain *chain, IOVector *iov, DiskLinkIOToken *t, uint32 f)
   {
      HeldChain *hc = current;
      if (iov->read) {
         hc->readOps++;
         hc->readSectors += iov->numSectors;
      } else {
         hc->writeOps++;
      }
      Op op{chain, IOV_Duplicate(iov), t, f};
      if (hc->hold) {
         hc->pending.push_back(op);
      } else {
         hc->Run(op);
      }
      return DISKLIBERR_ASYNC;
   }
   static DiskLibError Drain(DiskChain *chain)
   {
      while (!current->pending.empty()) {
         current->RunOne(0);
      }
      return current->real->drainIO(chain);
   }
   void Run(const Op &op)
   {
      DiskLibError e = fail ? fail(op.iov) : DISKLIBERR_SUCCESS;
      if (e != DISKLIBERR_SUCCESS) {
         DiskLinkIODone(op.token, op.iov->numBytes, e);
      } else {
         real->rwv(op.chain, op.iov, op.token, op.flags);
      }
      IOV_Free(op.iov);
   }
   void RunOne(size_t i)
   {
      Op op = pending[i];
      pending.erase(pending.begin() + (long)i);
      Run(op);
   }
   // Runs the held request that covers this sector and direction.
   bool RunFor(bool read, SectorType sector)
   {
      for (size_t i = 0; i < pending.size(); i++) {
         const IOVector *v = pending[i].iov;
         if ((bool)v->read == read && sector >= v->startSector &&
             sector < v->startSector + v->numSectors) {
            RunOne(i);
            return true;
         }
      }
      return false;
   }
};
HeldChain *HeldChain::current;

struct Done {
   int calls = 0;
   DiskLibError err = DISKLIBERR_ASYNC;
   static void CB(void *d, DiskLibError e)
   {
      static_cast<Done *>(d)->calls++;
      static_cast<Done *>(d)->err = e;
   }
};

uint8
Pattern(SectorType sector, size_t byte)
{
   return (uint8)(sector * 7 + byte / 64 + 1);
}

std::vector<uint8>
PatternOf(SectorType first, SectorType n)
{
   std::vector<uint8> v(n * 512);
   for (SectorType s = 0; s < n; s++) {
      for (size_t b = 0; b < 512; b++) {
         v[s * 512 + b] = Pattern(first + s, b);
      }
   }
   return v;
}

class DataCacheTest : public disktest::LibFixture {
protected:

   // A flat disk whose sectors hold Pattern().
   std::string Flat(const std::string &name, SectorType sectors)
   {
      std::vector<uint8> data = PatternOf(0, sectors);
      disktest::WriteFile(P(name + "-flat.img"), data.data(), data.size());
      std::string desc = "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\nRW " + std::to_string(sectors) +
                         " FLAT \"" + name + "-flat.img\" 0\n";
      disktest::WriteFile(P(name + ".vmdk"), desc.data(), desc.size());
      return P(name + ".vmdk");
   }
   DiskHandle Open(const std::string &path)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      return h;
   }
   DataCacheState State(DiskHandle h)
   {
      DataCacheState s{};
      EXPECT_TRUE(DataCacheGetState(h, &s));
      free(s.name);
      s.name = nullptr;
      return s;
   }
   std::vector<uint8> Read(DiskHandle h, SectorType start, SectorType n)
   {
      std::vector<uint8> buf(n * 512, 0xee);
      EXPECT_EQ(DiskLib_Read(h, start, n, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      return buf;
   }
   static bool HaveQemu() { return disktest::HaveQemuImg(); }
};

// The geometry the defaults give, and the settings that make the disk open uncached.
TEST_F(DataCacheTest, GeometryAndSettings)
{
   std::string disk = Flat("g", 4096);
   DiskHandle h = Open(disk);
   DataCacheState s{};
   ASSERT_TRUE(DataCacheGetState(h, &s));
   EXPECT_EQ(s.pageSectors, 8u);
   EXPECT_EQ(s.cachePages, 256u);
   EXPECT_EQ(s.hashBuckets, 513u);
   EXPECT_EQ(s.runLimit, 16u);
   EXPECT_EQ(s.readAheadListLimit, 64u);
   EXPECT_EQ(s.maxWindow, 64u);
   EXPECT_EQ(s.diskPages, 512u);
   EXPECT_EQ(std::string(s.name), P("g-flat.img"));
   free(s.name);
   DiskLib_Close(h);

   struct Bad {
      uint32 slot;
      uint32 value;
   } bad[] = {
      {DATACACHE_OPT_PAGE_SIZE, 12},
      {DATACACHE_OPT_PAGE_SIZE, 256},
      {DATACACHE_OPT_PAGE_SIZE, 0},
      {DATACACHE_OPT_SIZE_LO, 4},            // smaller than a page
      {DATACACHE_OPT_READAHEAD_SIZE, 4},     // smaller than a page
      {DATACACHE_OPT_READAHEAD_SIZE, 4096},  // larger than the cache
   };
   for (const Bad &b : bad) {
      SCOPED_TRACE(std::to_string(b.slot) + "=" + std::to_string(b.value));
      diskLibMiscOptions = defaultDiskLibMiscOptions;
      diskLibMiscOptions.dataCache[b.slot] = b.value;
      h = Open(disk);
      ASSERT_NE(h, nullptr);
      EXPECT_FALSE(DataCacheGetState(h, &s));
      EXPECT_EQ(Read(h, 100, 3), PatternOf(100, 3));
      DiskLib_Close(h);
   }
   diskLibMiscOptions = defaultDiskLibMiscOptions;

   // Pages never straddle a grain: 64-sector grains and 128-sector pages give 64.
   diskLibMiscOptions.dataCache[DATACACHE_OPT_PAGE_SIZE] = 128;
   DiskLibCreateParams p{};
   p.adapterType = ADAPTER_LSILOGIC;
   p.createType = CREATETYPE_MONOLITHIC_SPARSE;
   std::string sparse = P("s.vmdk");
   p.fileName = const_cast<char *>(sparse.c_str());
   p.size.capacity = 8192;
   p.u.sparse.grainSize = 64;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   h = Open(sparse);
   EXPECT_EQ(State(h).pageSectors, 64u);
   EXPECT_EQ(State(h).grainPages, 1u);
   DiskLib_Close(h);
   diskLibMiscOptions = defaultDiskLibMiscOptions;
}

// Sequential reads grow the window, a read inside the previous one changes nothing, a
// far read resets it and drops the queued pages around it. The stream reads one sector
// short of 64 KiB per request (still sixteen pages): larger reads bypass the pages.
TEST_F(DataCacheTest, ReadAheadAdapts)
{
   DiskHandle h = Open(Flat("ra", 4096));
   HeldChain held;
   held.hold = false;
   held.Install(h);

   EXPECT_EQ(Read(h, 0, 127), PatternOf(0, 127));
   EXPECT_EQ(State(h).window, 0u);
   EXPECT_EQ(Read(h, 128, 127), PatternOf(128, 127));
   DataCacheState s = State(h);
   EXPECT_EQ(s.window, 16u);
   EXPECT_EQ(s.windowStart, 32u);
   // The sixteen pages after the request were read ahead in one run.
   EXPECT_TRUE(DataCachePageFlags(h, 32) & 0x10);
   EXPECT_TRUE(DataCachePageFlags(h, 47) & 0x08);
   // Demand reads of both requests, the read-ahead run and one refill behind it.
   EXPECT_EQ(held.readOps, 4u);
   EXPECT_TRUE(DataCachePageFlags(h, 63) & 0x08);

   // The third read finds its pages in the cache; the window doubles.
   uint64 readsBefore = held.readSectors;
   EXPECT_EQ(Read(h, 256, 127), PatternOf(256, 127));
   s = State(h);
   EXPECT_EQ(s.window, 32u);
   EXPECT_GT(held.readSectors, readsBefore);   // only read-ahead went to the disk
   EXPECT_EQ(DataCachePageFlags(h, 33) & 0x01, 0x01u);

   // Inside the previous request: the read-ahead state stays as it was.
   s = State(h);
   EXPECT_EQ(Read(h, 300, 8), PatternOf(300, 8));
   DataCacheState t = State(h);
   EXPECT_EQ(t.window, s.window);
   EXPECT_EQ(t.windowStart, s.windowStart);
   EXPECT_EQ(t.windowEnd, s.windowEnd);

   // Held reads: the stream runs into its outstanding-read limit and pages stay queued.
   held.hold = true;
   std::vector<uint8> seq1(127 * 512), seq2(127 * 512), far(8 * 512);
   Done d1, d2, d3;
   ASSERT_EQ(DiskLib_Read(h, 384, 127, seq1.data(), Done::CB, &d1), DISKLIBERR_ASYNC);
   ASSERT_EQ(DiskLib_Read(h, 512, 127, seq2.data(), Done::CB, &d2), DISKLIBERR_ASYNC);
   s = State(h);
   EXPECT_EQ(s.window, 64u);
   EXPECT_GT(s.outstandingReadAhead, 0u);
   EXPECT_GT(s.queuedCount, 0u);

   // Far away: back to the initial window; nothing stays queued for the old stream.
   ASSERT_EQ(DiskLib_Read(h, 3000, 8, far.data(), Done::CB, &d3), DISKLIBERR_ASYNC);
   s = State(h);
   EXPECT_EQ(s.window, 0u);
   EXPECT_EQ(s.maxWindow, 64u);
   EXPECT_EQ(s.queuedCount, 0u);
   held.hold = false;
   while (!held.pending.empty()) {
      held.RunOne(held.pending.size() - 1);   // newest first
   }
   for (Done *d : {&d1, &d2, &d3}) {
      EXPECT_EQ(d->calls, 1);
      EXPECT_EQ(d->err, DISKLIBERR_SUCCESS);
   }
   EXPECT_EQ(seq1, PatternOf(384, 127));
   EXPECT_EQ(seq2, PatternOf(512, 127));
   EXPECT_EQ(far, PatternOf(3000, 8));
   DiskLib_Close(h);
}

// A large read goes to the disk into the caller's buffer, once, and leaves no pages
// behind, whether or not some of its pages are cached or it is page-aligned (cached
// pages hold what the disk holds); one that meets a write in flight goes through the
// pages.
TEST_F(DataCacheTest, LargeReadsOfUncachedPagesPassThePagesBy)
{
   DiskHandle h = Open(Flat("direct", 4096));
   HeldChain held;
   held.hold = false;
   held.Install(h);

   EXPECT_EQ(Read(h, 1024, 256), PatternOf(1024, 256));
   EXPECT_EQ(held.readOps, 1u);
   EXPECT_EQ(held.readSectors, 256u);
   for (uint64 page = 128; page < 160; page++) {
      EXPECT_EQ(DataCachePageFlags(h, page), 0u) << page;
   }

   struct {
      SectorType start, n;
      uint64 page;   // a page of the range, cached before the read or not
   } direct[] = {
      {2048, 256, 260},    // page 260 was cached by the small read before it
      {3001, 128, 376},    // not page-aligned
   };
   EXPECT_EQ(Read(h, 2080, 8), PatternOf(2080, 8));
   for (const auto &t : direct) {
      uint32 before = DataCachePageFlags(h, t.page);
      uint64 ops = held.readOps, sectors = held.readSectors;
      EXPECT_EQ(Read(h, t.start, t.n), PatternOf(t.start, t.n));
      EXPECT_EQ(held.readOps, ops + 1) << t.start;
      EXPECT_EQ(held.readSectors, sectors + t.n) << t.start;
      EXPECT_EQ(DataCachePageFlags(h, t.page), before) << t.start;
   }

   // A write in flight inside the range: the read goes through the pages and returns
   // the written bytes, whichever of the two the disk finishes first.
   for (bool readFirst : {true, false}) {
      SectorType at = readFirst ? 512 : 3584;
      held.hold = true;
      std::vector<uint8> w(8 * 512, readFirst ? 0x77 : 0x78), big(256 * 512);
      Done dw, dr;
      ASSERT_EQ(DiskLib_Write(h, at + 16, 8, w.data(), Done::CB, &dw), DISKLIBERR_ASYNC);
      ASSERT_EQ(DiskLib_Read(h, at, 256, big.data(), Done::CB, &dr), DISKLIBERR_ASYNC);
      EXPECT_TRUE(DataCachePageFlags(h, at / 8 + 2) & 0x01);
      held.hold = false;
      while (!held.pending.empty()) {
         held.RunOne(readFirst ? held.pending.size() - 1 : 0);
      }
      EXPECT_EQ(dw.calls, 1);
      EXPECT_EQ(dr.calls, 1);
      EXPECT_EQ(dr.err, DISKLIBERR_SUCCESS);
      std::vector<uint8> want = PatternOf(at, 256);
      std::copy(w.begin(), w.end(), want.begin() + 16 * 512);
      EXPECT_EQ(big, want);
   }
   DiskLib_Close(h);
}

// Once the cache is full, a small read at a random place that misses goes to the disk
// and leaves no page behind (it would only push out another); a page that missed lately
// and is read again is kept, and serves the next read from the cache.
TEST_F(DataCacheTest, RandomMissesOfAFullCacheKeepOnlyPagesReadAgain)
{
   DiskHandle h = Open(Flat("rnd", 8192));
   HeldChain held;
   held.hold = false;
   held.Install(h);
   const uint64 pages = 1024, cachePages = State(h).cachePages;
   ASSERT_LT(cachePages, pages / 2);
   for (uint64 i = 0; i < cachePages; i++) {
      uint64 p = (i * 389) % pages;
      EXPECT_EQ(Read(h, p * 8, 8), PatternOf(p * 8, 8));
   }
   ASSERT_EQ(State(h).cacheListCount, cachePages);

   uint64 x = (cachePages * 389) % pages, far[] = {((cachePages + 1) * 389) % pages,
                                                   ((cachePages + 2) * 389) % pages};
   ASSERT_EQ(DataCachePageFlags(h, x), 0u);
   uint64 ops = held.readOps;
   EXPECT_EQ(Read(h, x * 8, 8), PatternOf(x * 8, 8));
   EXPECT_EQ(held.readOps, ops + 1);
   EXPECT_EQ(DataCachePageFlags(h, x), 0u);   // not kept
   for (int round = 0; round < 2; round++) {
      EXPECT_EQ(Read(h, far[round] * 8, 8), PatternOf(far[round] * 8, 8));
      ops = held.readOps;
      EXPECT_EQ(Read(h, x * 8 + 2, 4), PatternOf(x * 8 + 2, 4));
      EXPECT_EQ(held.readOps, ops + (round == 0 ? 1 : 0)) << round;
      EXPECT_EQ(DataCachePageFlags(h, x) & 0x09, 0x09u) << round;
   }
   EXPECT_EQ(State(h).cacheListCount, cachePages);
   DiskLib_Close(h);
}

// Requests that wait for a page in flight complete once, with the bytes the disk holds
// once the overlapping write is in, whichever of the read and the write the disk
// finishes first.
TEST_F(DataCacheTest, WaitingRequestsCompleteOnceWithTheirData)
{
   for (bool readFirst : {true, false}) {
      SCOPED_TRACE(readFirst ? "read finishes first" : "write finishes first");
      DiskHandle h = Open(Flat(readFirst ? "w1" : "w2", 256));
      HeldChain held;
      held.Install(h);
      std::vector<uint8> b1(16 * 512), b2(4 * 512), b3(2 * 512), w(2 * 512, 0xa5);
      Done d1, d2, dw, d3;
      ASSERT_EQ(DiskLib_Read(h, 0, 16, b1.data(), Done::CB, &d1), DISKLIBERR_ASYNC);
      ASSERT_EQ(DiskLib_Read(h, 8, 4, b2.data(), Done::CB, &d2), DISKLIBERR_ASYNC);
      ASSERT_EQ(DiskLib_Write(h, 4, 2, w.data(), Done::CB, &dw), DISKLIBERR_ASYNC);
      ASSERT_EQ(DiskLib_Read(h, 4, 2, b3.data(), Done::CB, &d3), DISKLIBERR_ASYNC);
      EXPECT_EQ(held.pending.size(), 2u);   // one read of both pages, the write
      if (readFirst) {
         ASSERT_TRUE(held.RunFor(true, 0));
         // Page 1 is in and serves the second read; the others wait for the write.
         EXPECT_EQ(d2.calls, 1);
         EXPECT_EQ(d1.calls + d3.calls, 0);
         ASSERT_TRUE(held.RunFor(false, 4));
      } else {
         ASSERT_TRUE(held.RunFor(false, 4));
         EXPECT_EQ(d1.calls + d2.calls + d3.calls, 0);
         ASSERT_TRUE(held.RunFor(true, 0));
      }
      std::vector<uint8> want = PatternOf(0, 16);
      memset(want.data() + 4 * 512, 0xa5, 2 * 512);
      for (Done *d : {&d1, &d2, &dw, &d3}) {
         EXPECT_EQ(d->calls, 1);
         EXPECT_EQ(d->err, DISKLIBERR_SUCCESS);
      }
      EXPECT_EQ(b1, want);
      EXPECT_EQ(b2, PatternOf(8, 4));
      EXPECT_EQ(b3, w);
      // The pages stay valid with the written bytes: no page is read on demand again.
      held.hold = false;
      uint64 rd0 = 0, rd1 = 0;
      DataCacheStatValue("rd", &rd0);
      EXPECT_EQ(Read(h, 0, 16), want);
      DataCacheStatValue("rd", &rd1);
      EXPECT_EQ(rd1, rd0);
      DiskLib_Close(h);
   }
}

// A failed read fails exactly the requests waiting on its pages; a failed write drops
// the pages it touched so that the next read goes to the disk; pages read ahead are
// updated by later writes even when no page is on the cache list.
TEST_F(DataCacheTest, FailuresEvictWhatTheyTouch)
{
   const DiskLibError ioError = DiskLib_MakeError(DISKLIBERR_SYSTEM, 5);
   std::string disk = Flat("f", 4100);
   DiskHandle h = Open(disk);
   HeldChain held;
   held.Install(h);

   std::vector<uint8> b1(16 * 512), b2(4 * 512), b4(4 * 512);
   Done d1, d2, d4;
   ASSERT_EQ(DiskLib_Read(h, 0, 16, b1.data(), Done::CB, &d1), DISKLIBERR_ASYNC);
   ASSERT_EQ(DiskLib_Read(h, 8, 4, b2.data(), Done::CB, &d2), DISKLIBERR_ASYNC);
   ASSERT_EQ(DiskLib_Read(h, 1000, 4, b4.data(), Done::CB, &d4), DISKLIBERR_ASYNC);
   held.fail = [&](const IOVector *v) {
      return v->read && v->startSector == 0 ? ioError : DISKLIBERR_SUCCESS;
   };
   while (!held.pending.empty()) {
      held.RunOne(0);
   }
   EXPECT_EQ(d1.calls, 1);
   EXPECT_EQ(d1.err, ioError);
   EXPECT_EQ(d2.calls, 1);
   EXPECT_EQ(d2.err, ioError);
   EXPECT_EQ(d4.calls, 1);
   EXPECT_EQ(d4.err, DISKLIBERR_SUCCESS);
   EXPECT_EQ(b4, PatternOf(1000, 4));
   EXPECT_EQ(DataCachePageFlags(h, 0) | DataCachePageFlags(h, 1), 0u);
   held.fail = nullptr;
   held.hold = false;
   uint64 reads = held.readOps;
   EXPECT_EQ(Read(h, 0, 16), PatternOf(0, 16));
   EXPECT_EQ(held.readOps, reads + 1);

   // A failed write: its pages go, the disk and the next read keep the old bytes.
   EXPECT_EQ(Read(h, 32, 16), PatternOf(32, 16));
   held.fail = [&](const IOVector *v) { return v->read ? DISKLIBERR_SUCCESS : ioError; };
   std::vector<uint8> junk(16 * 512, 0x33);
   EXPECT_EQ(DiskLib_Write(h, 36, 4, junk.data(), nullptr, nullptr), ioError);
   EXPECT_EQ(DataCachePageFlags(h, 4), 0u);
   reads = held.readOps;
   EXPECT_EQ(Read(h, 32, 16), PatternOf(32, 16));
   EXPECT_EQ(held.readOps, reads + 1);

   // The short last page (4 sectors) is freed, never pooled, when it goes.
   EXPECT_EQ(Read(h, 4088, 12), PatternOf(4088, 12));
   EXPECT_TRUE(DataCachePageFlags(h, 512) & 0x20);
   uint64 pooled = State(h).freePages;
   EXPECT_EQ(DiskLib_Write(h, 4090, 10, junk.data(), nullptr, nullptr), ioError);
   EXPECT_EQ(DataCachePageFlags(h, 511) | DataCachePageFlags(h, 512), 0u);
   EXPECT_EQ(State(h).freePages, pooled + 1);
   DiskLib_Close(h);

   // Read-ahead pages with an empty cache list: a later write still updates them.
   h = Open(disk);
   held = HeldChain{};
   held.hold = false;
   held.Install(h);
   EXPECT_EQ(Read(h, 0, 127), PatternOf(0, 127));
   EXPECT_EQ(Read(h, 128, 127), PatternOf(128, 127));
   ASSERT_TRUE(DataCachePageFlags(h, 40) & 0x08);
   held.fail = [&](const IOVector *v) { return v->read ? DISKLIBERR_SUCCESS : ioError; };
   std::vector<uint8> zeros(256 * 512, 0);
   EXPECT_EQ(DiskLib_Write(h, 0, 256, zeros.data(), nullptr, nullptr), ioError);
   EXPECT_EQ(State(h).cacheListCount, 0u);
   held.fail = nullptr;
   std::vector<uint8> fresh(8 * 512, 0x5a);
   ASSERT_EQ(DiskLib_Write(h, 320, 8, fresh.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Read(h, 320, 8), fresh);
   DiskLib_Close(h);
   std::vector<uint8> file = disktest::ReadFile(P("f-flat.img"));
   EXPECT_EQ(std::vector<uint8>(file.begin() + 320 * 512, file.begin() + 328 * 512), fresh);
}

// Requests past the end never reach the disk, reads larger than the cache pass it by,
// and closing a handle with requests in flight finishes each of them once, with its
// data, before the close returns.
TEST_F(DataCacheTest, OutOfRangeAndCloseWithRequestsInFlight)
{
   DiskHandle h = Open(Flat("x", 4096));
   HeldChain held;
   held.Install(h);
   std::vector<uint8> buf(16 * 512);
   struct Case {
      bool read;
      SectorType start, count;
   } cases[] = {{true, 4095, 2}, {true, 4096, 1}, {false, 4090, 7}, {true, ~0ull, 2}};
   for (const Case &c : cases) {
      DiskLibError e = c.read ? DiskLib_Read(h, c.start, c.count, buf.data(), nullptr, nullptr)
                              : DiskLib_Write(h, c.start, c.count, buf.data(), nullptr, nullptr);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(e), (uint32)DISKLIBERR_OUTOFRANGE) << c.start;
   }
   EXPECT_EQ(held.readOps + held.writeOps, 0u);

   // A read larger than the whole cache goes to the disk in one piece and caches nothing.
   held.hold = false;
   EXPECT_EQ(Read(h, 0, 4096), PatternOf(0, 4096));
   EXPECT_EQ(held.readOps, 1u);
   EXPECT_EQ(State(h).cacheListCount + State(h).readAheadListCount, 0u);

   // A stream with read-ahead queued, a waiting read and a write, all held.
   EXPECT_EQ(Read(h, 0, 128), PatternOf(0, 128));
   held.hold = true;
   std::vector<uint8> b1(128 * 512), b2(4 * 512), w(2 * 512, 0x42);
   Done d1, d2, dw;
   ASSERT_EQ(DiskLib_Read(h, 128, 128, b1.data(), Done::CB, &d1), DISKLIBERR_ASYNC);
   ASSERT_EQ(DiskLib_Read(h, 200, 4, b2.data(), Done::CB, &d2), DISKLIBERR_ASYNC);
   ASSERT_EQ(DiskLib_Write(h, 1000, 2, w.data(), Done::CB, &dw), DISKLIBERR_ASYNC);
   EXPECT_FALSE(held.pending.empty());
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   for (Done *d : {&d1, &d2, &dw}) {
      EXPECT_EQ(d->calls, 1);
      EXPECT_EQ(d->err, DISKLIBERR_SUCCESS);
   }
   EXPECT_EQ(b1, PatternOf(128, 128));
   EXPECT_EQ(b2, PatternOf(200, 4));
   std::vector<uint8> file = disktest::ReadFile(P("x-flat.img"));
   EXPECT_EQ(std::vector<uint8>(file.begin() + 1000 * 512, file.begin() + 1002 * 512), w);
}

std::vector<std::string> *capturedLog;

void
CaptureLog(const char *fmt, va_list ap)
{
   char line[8192];
   vsnprintf(line, sizeof line, fmt, ap);
   capturedLog->push_back(line);
}

// The counters are known by their names; the dump shows each page with its flags and
// waiters and keeps every log line below the limit.
TEST_F(DataCacheTest, StatisticsAndDump)
{
   uint64 v = 0;
   for (const char *name : {"sr", "sra1", "sra", "sw", "rd", "wd", "f"}) {
      EXPECT_TRUE(DataCacheStatValue(name, &v)) << name;
   }
   EXPECT_FALSE(DataCacheStatValue("hits", &v));
   diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_LO] = 4096;   // 512 pages to dump
   DiskHandle h = Open(Flat("st", 4096));
   diskLibMiscOptions = defaultDiskLibMiscOptions;
   uint64 sr0 = 0, sr1 = 0, sw0 = 0, sw1 = 0;
   DataCacheStatValue("sr", &sr0);
   DataCacheStatValue("sw", &sw0);
   Read(h, 0, 8);
   std::vector<uint8> w(512, 1);
   DiskLib_Write(h, 0, 1, w.data(), nullptr, nullptr);
   DataCacheStatValue("sr", &sr1);
   DataCacheStatValue("sw", &sw1);
   EXPECT_EQ(sr1, sr0 + 1);
   EXPECT_EQ(sw1, sw0 + 1);

   std::vector<std::string> log;
   capturedLog = &log;
   HeldChain held;
   held.Install(h);
   std::vector<uint8> b1(16 * 512), b2(2 * 512);
   Done d1, dw, d2;
   ASSERT_EQ(DiskLib_Read(h, 16, 16, b1.data(), Done::CB, &d1), DISKLIBERR_ASYNC);
   std::vector<uint8> w2(2 * 512, 2);
   ASSERT_EQ(DiskLib_Write(h, 20, 2, w2.data(), Done::CB, &dw), DISKLIBERR_ASYNC);
   ASSERT_EQ(DiskLib_Read(h, 20, 2, b2.data(), Done::CB, &d2), DISKLIBERR_ASYNC);
   Log_RegisterCallbacks(CaptureLog, CaptureLog);
   DataCache_Dump(h);
   Log_RegisterCallbacks(nullptr, nullptr);
   std::string all;
   for (const std::string &l : log) {
      all += l;
   }
   EXPECT_NE(all.find("Page cache " + P("st-flat.img")), std::string::npos) << all;
   EXPECT_NE(all.find("DISKLIB-CACHE :Page cache list\n"), std::string::npos);
   EXPECT_NE(all.find("DISKLIB-CACHE :Page read ahead list\n"), std::string::npos);
   EXPECT_NE(all.find("2:CHB[ R:16:16 W:20:2 R:20:2 ]"), std::string::npos) << all;
   EXPECT_NE(all.find("3:CHB[ R:16:16 ]"), std::string::npos) << all;
   held.hold = false;
   while (!held.pending.empty()) {
      held.RunOne(0);
   }
   EXPECT_EQ(d1.calls + dw.calls + d2.calls, 3);

   // A full cache list: the dump breaks its lines before 4136 characters.
   for (SectorType s = 0; s < 4096; s += 64) {
      Read(h, s, 64);   // small reads: larger ones would pass the pages by
   }
   log.clear();
   Log_RegisterCallbacks(CaptureLog, CaptureLog);
   DataCache_Dump(h);
   Log_RegisterCallbacks(nullptr, nullptr);
   capturedLog = nullptr;
   size_t continued = 0;
   for (const std::string &l : log) {
      EXPECT_LT(l.size(), 4136u);
      continued += l.rfind("DISKLIB-CACHE :    ", 0) == 0;
   }
   EXPECT_GT(continued, 0u);
   DiskLib_Close(h);
}

// Keeping re-read random misses stops while the kept pages serve no reads (a uniform
// random stream meets remembered pages by chance), and is tried again later; a stream
// that reads its kept pages again keeps them all along.
TEST_F(DataCacheTest, RandomMissesStopBeingKeptWhileKeptPagesGoUnread)
{
   for (bool reread : {false, true}) {
      SCOPED_TRACE(reread ? "kept pages read again" : "kept pages never read");
      DiskHandle h = Open(Flat(reread ? "keepy" : "keepn", 8192));
      HeldChain held;
      held.hold = false;
      held.Install(h);
      [&] {
         const uint64 pages = 1024, cachePages = State(h).cachePages;
         for (uint64 i = 0; i < cachePages; i++) {
            uint64 p = (i * 389) % pages;
            ASSERT_EQ(Read(h, p * 8, 8), PatternOf(p * 8, 8));
         }
         /*
          * Candidates from the first quarter, far pages between their reads from the last:
          * no two share a place in the miss memory (of twice the cache's pages), and every
          * read is far from the one before, so each counts as random.
          */
         std::vector<uint64> near, far;
         for (uint64 i = 0; i < pages / 4; i++) {
            uint64 p = (i * 37) % (pages / 4);
            if (DataCachePageFlags(h, p) == 0) {
               near.push_back(p);
            }
            if (DataCachePageFlags(h, pages - 1 - p) == 0) {
               far.push_back(pages - 1 - p);
            }
         }
         ASSERT_GE(near.size(), 64u);
         ASSERT_GE(far.size(), 128u);
         int notKept = -1;
         for (int k = 0; k < 64 && notKept < 0; k++) {
            uint64 p = near[k];
            ASSERT_EQ(Read(h, p * 8, 8), PatternOf(p * 8, 8));
            ASSERT_EQ(DataCachePageFlags(h, p), 0u) << k;   // a first miss passes by
            ASSERT_EQ(Read(h, far[k] * 8, 8), PatternOf(far[k] * 8, 8));
            ASSERT_EQ(Read(h, p * 8, 8), PatternOf(p * 8, 8));
            if ((DataCachePageFlags(h, p) & 0x09) != 0x09) {
               notKept = k;
            } else if (reread) {
               /* A far page read for the first time is not kept; then the kept one. */
               uint64 ops = held.readOps, f = far[64 + k];
               ASSERT_EQ(Read(h, f * 8, 8), PatternOf(f * 8, 8));
               ASSERT_EQ(Read(h, p * 8 + 1, 2), PatternOf(p * 8 + 1, 2));
               EXPECT_EQ(held.readOps, ops + 1) << k;   // the second read is the kept page's
            }
         }
         if (reread) {
            EXPECT_EQ(notKept, -1);
            return;
         }
         ASSERT_GT(notKept, 0);
         /* The same page read on, between far reads: after a while it is kept again. */
         uint64 p = near[notKept];
         int rounds = 0;
         while (rounds < 20000 && (DataCachePageFlags(h, p) & 0x09) != 0x09) {
            uint64 f = far[notKept + 1 + rounds % 32];
            ASSERT_EQ(Read(h, f * 8, 8), PatternOf(f * 8, 8));
            ASSERT_EQ(Read(h, p * 8, 8), PatternOf(p * 8, 8));
            rounds++;
         }
         EXPECT_GT(rounds, 1);
         EXPECT_EQ(DataCachePageFlags(h, p) & 0x09, 0x09u) << rounds;
         EXPECT_EQ(State(h).cacheListCount, cachePages);
      }();
      DiskLib_Close(h);
   }
}

// Several threads drive one handle (one at a time, as the library requires) with random
// and sequential reads and writes whose disk requests finish in random order. Every read
// must return what a model of the disk holds, with the cache and without it; afterwards
// an uncached open and qemu-img see the same bytes as the model.
TEST_F(DataCacheTest, ConcurrentRandomRequestsMatchTheModel)
{
   struct Case {
      const char *name;
      bool sparse;
      uint32 cacheSectors;       // 0: no cache
      uint32 readAheadSectors;
      bool failSome;             // one disk request in 16 fails
   } cases[] = {
      {"flat, default cache", false, 2048, 512, false},
      {"flat, default cache, failing requests", false, 2048, 512, true},
      {"sparse, small cache", true, 64, 32, false},
      {"sparse, no cache", true, 0, 512, false},
   };
   const SectorType kSectors = 2048;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.sparse && !HaveQemu()) {
         GTEST_SKIP() << "qemu-img not installed";
      }
      std::string disk;
      std::vector<uint8> model;
      if (c.sparse) {
         disk = P(std::string("m") + std::to_string(c.cacheSectors) + ".vmdk");
         ASSERT_EQ(system(("qemu-img create -q -f vmdk '" + disk + "' 1M").c_str()), 0);
         model.assign(kSectors * 512, 0);
      } else {
         disk = Flat("m", kSectors);
         model = PatternOf(0, kSectors);
      }
      diskLibMiscOptions = defaultDiskLibMiscOptions;
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_LO] = c.cacheSectors;
      diskLibMiscOptions.dataCache[DATACACHE_OPT_READAHEAD_SIZE] = c.readAheadSectors;
      DiskHandle h = Open(disk);
      ASSERT_NE(h, nullptr);
      DataCacheState st{};
      EXPECT_EQ(DataCacheGetState(h, &st), c.cacheSectors != 0);
      free(st.name);
      HeldChain held;
      held.Install(h);
      std::mt19937 failRng(5);
      if (c.failSome) {
         held.fail = [&](const IOVector *) {
            return failRng() % 16 == 0 ? DiskLib_MakeError(DISKLIBERR_SYSTEM, 5)
                                       : DISKLIBERR_SUCCESS;
         };
      }

      std::mutex lock;
      std::vector<int> readers(kSectors), writers(kSectors);
      int outstanding = 0, mismatches = 0, failures = 0;
      struct Io {
         std::vector<uint8> buf, want;   // a write keeps the bytes it replaced in want
         uint8 *model;
         SectorType start, n;
         bool read;
         int *outstanding, *mismatches, *failures;
         std::vector<int> *readers, *writers;
      };
      auto done = [](void *data, DiskLibError err) {
         Io *io = static_cast<Io *>(data);
         if (err != DISKLIBERR_SUCCESS) {
            (*io->failures)++;
            if (!io->read) {
               // The disk did not take it: no reader may see it (none overlaps in flight).
               memcpy(io->model + io->start * 512, io->want.data(), io->want.size());
            }
         } else if (io->read && io->buf != io->want) {
            (*io->mismatches)++;
         }
         for (SectorType s = io->start; s < io->start + io->n; s++) {
            (io->read ? *io->readers : *io->writers)[s]--;
         }
         (*io->outstanding)--;
         delete io;
      };
      auto worker = [&](unsigned seed) {
         std::mt19937_64 rng(seed);
         SectorType next = rng() % kSectors;
         for (int step = 0; step < 600; step++) {
            std::lock_guard<std::mutex> g(lock);
            if (!held.pending.empty() && rng() % 2 == 0) {
               held.RunOne(rng() % held.pending.size());
               continue;
            }
            bool read = rng() % 10 < 7;
            SectorType n = 1 + rng() % 24;
            // Now and then a large read of whole pages, which may pass the pages by.
            bool large = read && rng() % 8 == 0;
            if (large) {
               n = 128 + 8 * (rng() % 17);
            }
            SectorType start = rng() % 3 == 0 ? rng() % (kSectors - n) : next;
            if (large) {
               start &= ~(SectorType)7;
            }
            if (start + n > kSectors) {
               start = 0;
            }
            bool clash = false;
            for (SectorType s = start; s < start + n && !clash; s++) {
               clash = writers[s] > 0 || (!read && readers[s] > 0);
            }
            if (clash) {
               continue;
            }
            next = start + n;
            Io *io = new Io{{}, {}, model.data(), start, n, read, &outstanding, &mismatches,
                            &failures, &readers, &writers};
            io->buf.resize(n * 512);
            io->want.assign(model.begin() + (long)(start * 512),
                            model.begin() + (long)((start + n) * 512));
            if (!read) {
               for (auto &b : io->buf) {
                  b = (uint8)rng();
               }
               memcpy(model.data() + start * 512, io->buf.data(), n * 512);
            }
            for (SectorType s = start; s < start + n; s++) {
               (read ? readers : writers)[s]++;
            }
            outstanding++;
            DiskLibError e = read
               ? DiskLib_Read(h, start, n, io->buf.data(), done, io)
               : DiskLib_Write(h, start, n, io->buf.data(), done, io);
            EXPECT_EQ(e, DISKLIBERR_ASYNC);
         }
      };
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < 4; t++) {
         threads.emplace_back(worker, 17 + t);
      }
      for (auto &t : threads) {
         t.join();
      }
      held.hold = false;
      while (!held.pending.empty()) {
         held.RunOne(held.pending.size() - 1);
      }
      held.fail = nullptr;
      EXPECT_EQ(outstanding, 0);
      EXPECT_EQ(mismatches, 0);
      EXPECT_EQ(failures > 0, c.failSome);
      EXPECT_EQ(Read(h, 0, kSectors), model);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_LO] = 0;
      h = Open(disk);
      EXPECT_EQ(Read(h, 0, kSectors), model);
      DiskLib_Close(h);
      diskLibMiscOptions = defaultDiskLibMiscOptions;
      if (c.sparse) {
         std::string raw = disk + ".raw";
         ASSERT_EQ(system(("qemu-img convert -f vmdk -O raw '" + disk + "' '" + raw + "'")
                             .c_str()), 0);
         EXPECT_EQ(disktest::ReadFile(raw), model);
      }
   }
}

} // namespace
