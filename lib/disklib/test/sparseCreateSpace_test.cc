// Single-file sparse disks: the space a new sparse extent claims before it is written, and
// whole disks made through DiskLib_Create, written and read back, then checked by qemu-img.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibCreateInt.h"
#include "diskLibInt.h"
#include "extent.h"
#include "sparseExtentInt.h"
#include "diskTestUtil.h"

namespace {

class SparseCreateSpaceTest : public disktest::LibFixture {
protected:
   static bool HaveQemu() { return disktest::HaveQemuImg(); }
};

// The claim is the metadata the file starts with, raised to whole grains for the hosted
// format; the data grains come later and are not counted.
TEST_F(SparseCreateSpaceTest, ClaimsTheMetadataOfTheNewFile)
{
   SparseLegacyCreateInfo legacy;
   memset(&legacy, 0, sizeof legacy);
   legacy.isRoot = TRUE;
   struct Case {
      const char *what;
      SectorType capacity;
      uint64 grain, desc;
      uint32 kind;
      Bool dynamicGT;
      SectorType want;
   } cases[] = {
      {"4 GiB hosted, no descriptor", 8388608, 128, 0, 1, FALSE, 1152},
      {"4 GiB hosted, 20-sector descriptor", 8388608, 128, 20, 1, FALSE, 1152},
      {"1 MiB hosted, 128-sector grains", 2048, 128, 0, 1, FALSE, 128},
      {"1 MiB hosted, 8-sector grains, 10-sector descriptor", 2048, 8, 10, 1, FALSE, 24},
      {"legacy, tables preallocated", 4192256, 128, 0, 2, FALSE, 4 + 1 + 64 * 4},
      {"legacy, directory only", 4192256, 128, 0, 2, TRUE, 4 + 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string file = P("x.vmdk");
      DiskLibExtentCreateParam p;
      memset(&p, 0, sizeof p);
      p.backingFile = const_cast<char *>(file.c_str());
      p.length = c.capacity;
      p.type = 0;
      p.u.sparse.grainSize = c.grain;
      p.u.sparse.embeddedDescSize = c.desc;
      p.u.sparse.sparseLegacyType = c.kind;
      p.u.sparse.legacyMagic = c.kind == 2 ? &legacy : nullptr;
      p.u.sparse.dynamicAllocGT = c.dynamicGT;
      DiskLibSpaceList *list = nullptr;
      Bool fits = FALSE;
      ASSERT_EQ(sparseExtentInterface.spaceForCreate(&p, &list, &fits), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(fits);
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->next, nullptr);
      EXPECT_EQ(list->sectors, c.want);
      EXPECT_STREQ(list->fileName, file.c_str());
      DiskLibFreeSpaceList(list);
   }
}

// A single-file sparse disk has no descriptor file of its own, so its extent alone must make
// the free-space check pass. Data written through the library must be what qemu-img sees.
TEST_F(SparseCreateSpaceTest, SingleFileSparseDisksCreateWriteAndCheckInQemu)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   const SectorType capacity = 8192 + 100;  // a partial last grain and a partial last GT
   struct Case {
      DiskLibCreateType type;
      const char *name;
   } cases[] = {
      {CREATETYPE_MONOLITHIC_SPARSE, "mono.vmdk"},
      {CREATETYPE_STREAM_OPTIMIZED, "stream.vmdk"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string disk = P(c.name);
      DiskLibCreateParams cp;
      memset(&cp, 0, sizeof cp);
      cp.adapterType = ADAPTER_LSILOGIC;
      cp.createType = c.type;
      cp.fileName = const_cast<char *>(disk.c_str());
      cp.size.capacity = capacity;
      cp.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&cp, nullptr, nullptr), DISKLIBERR_SUCCESS);

      // Writes at the start, across a grain boundary, and in the partial last grain.
      struct Write {
         SectorType start, count;
         uint8 fill;
      } writes[] = {{0, 3, 0x11}, {120, 16, 0x22}, {capacity - 5, 5, 0x33}};
      std::vector<uint8> expect(capacity * 512, 0);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      for (const Write &w : writes) {
         std::vector<uint8> buf(w.count * 512, w.fill);
         ASSERT_EQ(DiskLib_Write(h, w.start, w.count, buf.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         memset(expect.data() + w.start * 512, w.fill, w.count * 512);
      }
      for (const Write &w : writes) {
         std::vector<uint8> buf((w.count + 2) * 512, 0xee);
         SectorType from = w.start > 0 ? w.start - 1 : 0;
         SectorType n = std::min<SectorType>(w.count + 2, capacity - from);
         ASSERT_EQ(DiskLib_Read(h, from, n, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
         EXPECT_EQ(0, memcmp(buf.data(), expect.data() + from * 512, n * 512))
            << "read back at " << from;
      }
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      std::string info = Qemu("info '" + disk + "'");
      EXPECT_NE(info.find("(" + std::to_string(capacity * 512) + " bytes)"), std::string::npos)
         << info;
      std::string check = Qemu("check '" + disk + "'");
      EXPECT_EQ(rc, 0) << check;
      std::string raw = P("out.raw");
      std::string conv = Qemu("convert -O raw '" + disk + "' '" + raw + "'");
      ASSERT_EQ(rc, 0) << conv;
      EXPECT_TRUE(disktest::ReadFile(raw) == expect) << "qemu-img sees other data";
      ASSERT_EQ(DiskLib_Unlink(disk.c_str(), nullptr), DISKLIBERR_SUCCESS);
      unlink(raw.c_str());
   }
}

}  // namespace

/* Legacy disks are split at 4192256 sectors per file, and each file carries its own header. */
TEST_F(SparseCreateSpaceTest, LegacySparseDisksSplitIntoFilesWithTheirOwnHeaders)
{
   std::string p = P("leg.dsk");
   DiskLibCreateParams cp = {};
   cp.adapterType = ADAPTER_IDE;
   cp.createType = CREATETYPE_LEGACY_SPARSE;
   cp.fileName = (char *)p.c_str();
   cp.size.capacity = 4192256 + 100000;
   ASSERT_EQ(DiskLib_Create(&cp, nullptr, nullptr), DISKLIBERR_SUCCESS);
   char *second = DiskLibLegacyExtentName(p.c_str(), 1);
   std::vector<uint8_t> f0 = disktest::ReadFile(p), f1 = disktest::ReadFile(second);
   free(second);
   ASSERT_GE(f0.size(), 2048u);
   ASSERT_GE(f1.size(), 2048u);
   LegacySparseHeader h0, h1;
   LegacyHeader_FromDisk(f0.data(), &h0);
   LegacyHeader_FromDisk(f1.data(), &h1);
   EXPECT_EQ(h0.flags, 0x1Bu);
   EXPECT_EQ(h0.diskNum, 0u);
   EXPECT_EQ(h1.diskNum, 1u);
   EXPECT_EQ(h0.numDisks, 2u);
   EXPECT_EQ(h0.totalCapacity, h1.totalCapacity);
   EXPECT_EQ((uint64)h0.totalCylinders * h0.totalHeads * h0.totalSectors, h0.totalCapacity)
      << "a root disk's capacity is whole cylinders";
   EXPECT_EQ(memcmp(h0.driveType, "ide", 4), 0);

   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   /* A write across the boundary between the two files reads back whole. */
   std::vector<uint8_t> data(16 * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8_t)(i / 512 + 0x3C);
   }
   ASSERT_EQ(DiskLib_Write(h, 4192256 - 8, 16, data.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   ASSERT_EQ(DiskLib_Open(p.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> out(data.size());
   ASSERT_EQ(DiskLib_Read(h, 4192256 - 8, 16, out.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(out, data);
   DiskLib_Close(h);
}
