/*
 * Maintenance maps of sparse extents: the allocation map at every block size against what
 * qemu-img reports as allocated, for extents placed anywhere in the disk, and the progress
 * of invalidating blocks, which must end exactly at its total.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "bitVector.h"
#include "diskLib.h"
#include "diskLibInt.h"
#include "sparseExtentInt.h"
#include "sparseTestUtil.h"

using namespace sparsetest;

namespace {

class SparseMaint : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }
   TempDir d;
};

SparseExtent *OpenAt(const std::string &path, SectorType firstSector)
{
   DiskExtent *e = nullptr;
   std::string text = "\"" + path + "\"";
   DiskLibError err = sparseExtentInterface.open(0, EXTENT_ACCESS_RW, text.c_str(), "",
                                                 DISKLINK_EXTENT_AREA_SIZE, firstSector, 0,
                                                 nullptr, &e);
   EXPECT_EQ(err, DISKLIBERR_SUCCESS);
   return err == DISKLIBERR_SUCCESS ? SparseOf(e) : nullptr;
}

/* Sector ranges [start, end) that qemu-img says hold data in the file. */
std::vector<std::pair<uint64_t, uint64_t>> QemuDataRanges(const std::string &path)
{
   std::string out = ShOut("qemu-img map -f vmdk --output=json " + path +
                           " | python3 -c 'import json,sys\n"
                           "for r in json.load(sys.stdin):\n"
                           "    if r[\"data\"]: print(r[\"start\"] // 512, "
                           "(r[\"start\"] + r[\"length\"]) // 512)'");
   std::vector<std::pair<uint64_t, uint64_t>> v;
   std::istringstream in(out);
   uint64_t a, b;
   while (in >> a >> b) {
      v.push_back({a, b});
   }
   return v;
}

std::set<uint32_t> SetBits(const BitVector *bv)
{
   std::set<uint32_t> s;
   for (uint32_t i = 0; i < bv->numBits; i++) {
      if (BitVector_Test(bv, i)) {
         s.insert(i);
      }
   }
   return s;
}

} // namespace

TEST_F(SparseMaint, AllocationMapMarksEveryBlockThatHoldsAllocatedSectors)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "map.vmdk";
   /* 64 KiB grains; data in grains 0, 3, 4, 80, and a zeroed grain (not data) at 5 MiB. */
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse,zeroed_grain=on " +
                p + " 8M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 1 0 4k' -c 'write -P 2 200k 64k' "
                "-c 'write -P 3 5120k 4k' -c 'write -z 6M 64k' " + p + " >/dev/null"), 0);
   auto ranges = QemuDataRanges(p);
   ASSERT_FALSE(ranges.empty());
   const uint64_t capacity = 16384;

   struct Case {
      uint64_t blockSize;   /* 0: one grain */
      SectorType first;     /* the extent's first sector in the disk */
   } cases[] = {
      {0, 0},    {8, 0},    {128, 0},   {256, 0},  {2048, 0}, {96, 0}, {200, 0},
      {0, 1000}, {64, 1000}, {256, 1000}, {96, 1000}, {0, 640}, {512, 640}, {3, 77},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE("block " + std::to_string(c.blockSize) + " first " + std::to_string(c.first));
      uint64_t bs = c.blockSize == 0 ? 128 : c.blockSize;
      uint32_t bits = (uint32_t)((c.first + capacity + bs - 1) / bs);
      std::set<uint32_t> want;
      for (auto [a, b] : ranges) {
         for (uint64_t k = (c.first + a) / bs; k <= (c.first + b - 1) / bs; k++) {
            want.insert((uint32_t)k);
         }
      }
      SparseExtent *se = OpenAt(p, c.first);
      ASSERT_NE(se, nullptr);
      BitVector *bv = BitVector_Alloc(bits);
      uint64 overhead = 0;
      EXPECT_EQ(sparseExtentInterface.allocationMap(&se->header, c.blockSize, bv, &overhead),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(SetBits(bv), want);
      EXPECT_EQ(overhead, se->hdr->overHead);
      BitVector_Free(bv);
      EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   }
}

namespace {

struct Meter {
   std::vector<uint64_t> done;
   uint64_t total = 0;
};

Bool Record(void *data, uint64 done, uint64 total)
{
   Meter *m = (Meter *)data;
   m->done.push_back(done);
   m->total = total;
   return TRUE;
}

} // namespace

TEST_F(SparseMaint, InvalidateProgressEndsExactlyAtItsTotal)
{
   SPARSE_NEED_QEMU();
   /*
    * Eight data grains, the first ones dropped so that the rest must move into their
    * places; blocks that name holes count towards the total too.
    */
   struct Case {
      uint64_t blockSize;
      std::vector<uint32_t> blocks;
   } cases[] = {
      {0, {0, 1, 2, 40}},            /* grains, one of them unallocated */
      {128, {0, 2, 4}},
      {64, {0, 1, 2, 3, 4, 9}},      /* half grains: only a grain's first block decides */
      {256, {0, 1}},                 /* two grains per block */
      {128, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE("block " + std::to_string(c.blockSize));
      std::string p = d / "inv.vmdk";
      ASSERT_EQ(Sh("rm -f " + p + " && qemu-img create -q -f vmdk -o subformat=monolithicSparse " +
                   p + " 4M"), 0);
      std::string cmd = "qemu-io -f vmdk";
      for (int g = 0; g < 8; g++) {
         cmd += " -c 'write -P " + std::to_string(0x40 + g) + " " + std::to_string(g * 64) +
                "k 64k'";
      }
      ASSERT_EQ(Sh(cmd + " " + p + " >/dev/null"), 0);
      uint64_t bs = c.blockSize == 0 ? 128 : c.blockSize;
      BitVector *bv = BitVector_Alloc((uint32_t)((8192 + bs - 1) / bs));
      for (uint32_t b : c.blocks) {
         BitVector_Set(bv, b);
      }
      Meter m;
      /* The chain's meter: set bits times the block size, in sectors. */
      DiskLibProgress *pr = DiskLibProgressNew(Record, &m, c.blocks.size() * bs);
      SparseExtent *se = OpenAt(p, 0);
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(sparseExtentInterface.invalidate(&se->header, c.blockSize, pr, bv),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
      BitVector_Free(bv);
      ASSERT_FALSE(m.done.empty());
      EXPECT_EQ(m.total, pr->total);
      EXPECT_EQ(m.done.back(), pr->total);
      EXPECT_EQ(std::count(m.done.begin(), m.done.end(), pr->total), 1);
      EXPECT_TRUE(std::is_sorted(m.done.begin(), m.done.end()));
      EXPECT_LE(pr->done, pr->total);
      free(pr);
      EXPECT_EQ(Sh("qemu-img check -q -f vmdk " + p + " >/dev/null 2>&1"), 0);
   }
}

TEST_F(SparseMaint, InvalidateOfAnEmptyExtentStillCompletesItsShare)
{
   std::string p = d / "empty.vmdk";
   SPARSE_NEED_QEMU();
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 4M"), 0);
   BitVector *bv = BitVector_Alloc(64);
   BitVector_Set(bv, 3);
   Meter m;
   DiskLibProgress *pr = DiskLibProgressNew(Record, &m, 128);
   SparseExtent *se = OpenAt(p, 0);
   ASSERT_NE(se, nullptr);
   EXPECT_EQ(sparseExtentInterface.invalidate(&se->header, 0, pr, bv), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   EXPECT_EQ(m.done, std::vector<uint64_t>{128});
   BitVector_Free(bv);
   free(pr);
}
