/*
 * Zero writes without a buffer, into a child that must hide its parent's data and into a
 * flat base disk: the region reads as zeros afterwards, the data around it stays,
 * qemu-img agrees, and the vectors the chain hands to the extent stay small however
 * large the write (shown with an extent whose map hands a whole unallocated request back
 * at once, as any extent may).
 */
#include <algorithm>

#include "chain.h"
#include "diskLib.h"
#include "diskLink.h"
#include "iovector.h"
#include "sparseTestUtil.h"

using namespace sparsetest;

namespace {

class ChainZeroWrite : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }
   TempDir d;
};

/* The sparse extent, except that its map hands every write back whole, as not present. */
DiskExtentInterface gWide;
uint32 gLargestEntries;
uint64 gLargestBytes;

DiskLibError WideMap(DiskExtent *e, DiskLink *link, void *callerData, IOVector *iov,
                     DiskLinkIOToken *token, void *hook, uint32 flags)
{
   if (iov->read) {
      return sparseExtentInterface.map(e, link, callerData, iov, token, hook, flags);
   }
   return link->ops->returnIO(link, (DiskChain *)callerData, e, iov, token,
                              DISKLINK_DISPOSITION_NOT_PRESENT, hook, flags);
}

DiskLibError WideRWv(DiskExtent *e, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   gLargestEntries = std::max(gLargestEntries, iov->numEntries);
   gLargestBytes = std::max(gLargestBytes, iov->numBytes);
   return sparseExtentInterface.rwv(e, chain, iov, token);
}

/* A write vector without a buffer: it stands for zeros. */
DiskLibError WriteZeros(DiskHandle h, SectorType start, SectorType n)
{
   IOVector *v = IOV_Allocate(1);
   v->read = FALSE;
   v->startSector = start;
   v->numSectors = n;
   v->numBytes = n * 512;
   v->numEntries = 1;
   v->entries[0].iov_base = IOV_NODATA_BASE;
   v->entries[0].iov_len = 0;
   DiskLibError err = DiskLib_DoIO(h, v, nullptr, nullptr);
   IOV_Free(v);
   return err;
}

std::vector<uint8_t> Read(DiskHandle h, SectorType start, SectorType n)
{
   std::vector<uint8_t> b(n * 512, 0xCC);
   EXPECT_EQ(DiskLib_Read(h, start, n, b.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   return b;
}

bool AllBytes(const std::vector<uint8_t> &b, uint8_t v)
{
   return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

} // namespace

TEST_F(ChainZeroWrite, LargeZeroWriteOverAParentGoesOutInBoundedSlices)
{
   SPARSE_NEED_QEMU();
   std::string parent = d / "parent.vmdk", child = d / "child.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + parent + " 4G"),
             0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x5a 0 64k' -c 'write -P 0x5b 3G 64k' "
                "-c 'write -P 0x5c 4294901760 64k' " + parent + " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o zeroed_grain=on -b " + parent +
                " -F vmdk " + child), 0);
   const SectorType total = (SectorType)4 << 21;

   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &h),
             DISKLIBERR_SUCCESS);
   ASSERT_TRUE(AllBytes(Read(h, (SectorType)3 << 21, 128), 0x5b)) << "the parent shows through";
   DiskChain *chain = nullptr;
   ASSERT_EQ(DiskLib_GetChain(h, &chain), DISKLIBERR_SUCCESS);
   DiskExtent *ext = chain->top->link->extents->extent;
   ASSERT_EQ(ext->ops, &sparseExtentInterface);
   gWide = sparseExtentInterface;
   gWide.map = WideMap;
   gWide.rwv = WideRWv;
   gLargestEntries = 0;
   gLargestBytes = 0;
   ext->ops = &gWide;
   DiskLibError err = WriteZeros(h, 0, total);
   ext->ops = &sparseExtentInterface;
   EXPECT_EQ(err, DISKLIBERR_SUCCESS);
   /* 4 GiB in one vector would take 2048 entries of the shared zero buffer. */
   printf("largest vector at the extent: %u entries, %llu bytes\n", gLargestEntries,
          (unsigned long long)gLargestBytes);
   EXPECT_GT(gLargestBytes, 0u);
   EXPECT_LE(gLargestEntries, 64u);
   EXPECT_LE(gLargestBytes, (uint64)gLargestEntries * DISKLIB_ZERO_BUFFER_SIZE);
   for (SectorType s : {(SectorType)0, (SectorType)3 << 21, total - 128}) {
      EXPECT_TRUE(AllBytes(Read(h, s, 128), 0)) << "sector " << s;
   }
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Sh("qemu-img check -q -f vmdk " + child + " >/dev/null 2>&1"), 0);
   /* Every grain of the child is marked zero: nothing of the parent is left visible. */
   EXPECT_EQ(ShOut("qemu-img map -f vmdk --output=json " + child +
                   " | python3 -c 'import json,sys\n"
                   "print(all(r[\"zero\"] and r[\"depth\"] == 0 for r in json.load(sys.stdin)))'"),
             "True\n");
}

TEST_F(ChainZeroWrite, SlicedZerosLandExactlyWhereAsked)
{
   SPARSE_NEED_QEMU();
   /*
    * A child without zero marks stores the zeros; a flat base disk takes them straight
    * into its file. The range starts and ends inside grains and spans several slices.
    */
   const SectorType start = 7, n = ((SectorType)40 << 11) + 3;
   for (bool child : {true, false}) {
      SCOPED_TRACE(child ? "child over a flat parent" : "flat base disk");
      std::string base = d / "flat.vmdk", top = child ? d / "child.vmdk" : base;
      ASSERT_EQ(Sh("rm -f " + d.path() + "/*; qemu-img create -q -f vmdk -o "
                   "subformat=monolithicFlat " + base + " 64M"), 0);
      ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x77 0 64M' " + base + " >/dev/null"), 0);
      if (child) {
         ASSERT_EQ(Sh("qemu-img create -q -f vmdk -b " + base + " -F vmdk " + top), 0);
      }
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(top.c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &h),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(WriteZeros(h, start, n), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      if (child) {
         EXPECT_EQ(Sh("qemu-img check -q -f vmdk " + top + " >/dev/null 2>&1"), 0);
      }
      std::vector<uint8_t> want(64u << 20, 0x77);
      memset(want.data() + start * 512, 0, n * 512);
      WriteFile(d / "want.raw", want.data(), want.size());
      EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + top + " " + (d / "want.raw")), 0);
   }
}
