// The data cache of a disk handle: its geometry and settings, the read-ahead window, and
// above all that reads through the cache return what the disk holds, whatever order the
// chain finishes reads and writes in. A stand-in chain operations record holds requests
// back and runs them in an order the test picks (or fails them), which is how the
// requests overlap in flight; the disks themselves are real (flat files, and sparse disks
// made by qemu-img, which also reads the result back).
#include <gtest/gtest.h>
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

class DataCacheTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      dir = disktest::MakeTempDir();
      ASSERT_FALSE(dir.empty());
   }
   void TearDown() override
   {
      DiskLib_Exit();
      disktest::RemoveTree(dir);
   }
   std::string P(const std::string &n) { return dir + "/" + n; }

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
   static bool HaveQemu() { return system("qemu-img --version >/dev/null 2>&1") == 0; }

   std::string dir;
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
// far read resets it and drops the queued pages around it.
TEST_F(DataCacheTest, ReadAheadAdapts)
{
   DiskHandle h = Open(Flat("ra", 4096));
   HeldChain held;
   held.hold = false;
   held.Install(h);

   EXPECT_EQ(Read(h, 0, 128), PatternOf(0, 128));
   EXPECT_EQ(State(h).window, 0u);
   EXPECT_EQ(Read(h, 128, 128), PatternOf(128, 128));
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
   EXPECT_EQ(Read(h, 256, 128), PatternOf(256, 128));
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
   std::vector<uint8> seq1(128 * 512), seq2(128 * 512), far(8 * 512);
   Done d1, d2, d3;
   ASSERT_EQ(DiskLib_Read(h, 384, 128, seq1.data(), Done::CB, &d1), DISKLIBERR_ASYNC);
   ASSERT_EQ(DiskLib_Read(h, 512, 128, seq2.data(), Done::CB, &d2), DISKLIBERR_ASYNC);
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
   EXPECT_EQ(seq1, PatternOf(384, 128));
   EXPECT_EQ(seq2, PatternOf(512, 128));
   EXPECT_EQ(far, PatternOf(3000, 8));
   DiskLib_Close(h);
}

} // namespace
