// Raw-device disks: device facts from the block-device requests (failed requests give the
// library's class for their errno), partition lists and their checks, matching a disk's extents to the partitions, and partitionedDevice disks made
// over a device and read back (through the library and through qemu-img). Runs on a loop
// device where the machine allows one, and always on an image standing in for a device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "chain.h"
#include "devCreate.h"
#include "devCreateInt.h"
#include "devTestUtil.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLink.h"
#include "diskTestUtil.h"
#include "extent.h"
#include "log.h"

namespace {

// 16 MiB, or 16 cylinders of 64 heads and 32 sectors, a geometry several expectations below rely
// on.
constexpr uint32 kDiskSectors = 32768;

/* ---- images with hand-laid partition tables ---- */

struct Entry {
   // In tables inside an extended partition, start is relative: a logical partition counts from
   // its own table, a link to the next table from the start of the extended partition.
   uint8 type;
   uint32 start, size;
   uint8 boot;
};

// Packs a sector number into the 3-byte address of a partition entry, for 255 heads and 63
// sectors. Sectors count from 1, and the cylinder's two highest bits go into the top of the sector
// byte. Sector 1000 becomes cylinder 0, head 15, sector 56.
void
Chs(uint8 *p, uint32 lba)
{
   uint32 c = lba / (63 * 255), h = (lba / 63) % 255, s = lba % 63 + 1;
   // The cylinder field has 10 bits, so anything beyond it is set to the highest address.
   if (c > 1023) {
      c = 1023, h = 254, s = 63;
   }
   p[0] = (uint8)h;
   p[1] = (uint8)(s | ((c >> 2) & 0xC0));
   p[2] = (uint8)c;
}

// Replaces the whole sector, so image patterns have to be laid down first. At most four entries
// fit: they take bytes 446 to 509, right up to the signature.
void
PutTable(std::vector<uint8> &img, uint32 lba, const std::vector<Entry> &entries,
         bool signature = true)
{
   uint8 *sec = &img[(size_t)lba * 512];
   memset(sec, 0, 512);
   for (size_t i = 0; i < entries.size(); i++) {
      const Entry &e = entries[i];
      uint8 *p = sec + 446 + 16 * i;
      // A type of 0 leaves the 16 bytes zero, which keeps the slot but marks it unused.
      if (e.type == 0) {
         continue;
      }
      p[0] = e.boot;
      Chs(p + 1, e.start);
      p[4] = e.type;
      // The end address is that of the last sector, hence size - 1; the test for zero keeps an
      // empty entry from ending before its start.
      Chs(p + 5, e.start + (e.size != 0 ? e.size - 1 : 0));
      // The fields sit at unaligned offsets, so they are copied bytewise. The entry's low byte
      // first order is also that of the host these tests expect.
      memcpy(p + 8, &e.start, 4);
      memcpy(p + 12, &e.size, 4);
   }
   if (signature) {
      sec[510] = 0x55, sec[511] = 0xAA;
   }
}

/* Every sector starts with its own number, so misplaced data shows. */
std::vector<uint8>
PatternImage()
{
   std::vector<uint8> img((size_t)kDiskSectors * 512);
   for (uint32 s = 0; s < kDiskSectors; s++) {
      // The tag in the top byte keeps sector 0 from looking blank. The fill below repeats every
      // 256 sectors, but these 8 bytes still tell such sectors apart.
      uint64 v = 0x5A00000000000000ull | s;
      memcpy(&img[(size_t)s * 512], &v, 8);
      memset(&img[(size_t)s * 512 + 8], (int)(s & 0xFF), 504);
   }
   return img;
}

/* A primary at 63, an extended partition at 1000 holding two logical partitions. */
std::vector<uint8>
ExtendedImage()
{
   std::vector<uint8> img = PatternImage();
   // The second entry is the extended partition itself, sectors 1000 to 20999; it holds tables and
   // is not listed as a partition.
   PutTable(img, 0, {{0x83, 63, 900, 0x80}, {0x05, 1000, 20000, 0}});
   // The table at 1000 puts a logical partition at 1000 + 63 = 1063 and links to the next table at
   // 1000 + 5000 = 6000.
   PutTable(img, 1000, {{0x83, 63, 4000, 0}, {0x05, 5000, 6000, 0}});
   // This table ends the chain, as it has no link. Its partition starts at 6000 + 63 = 6063.
   PutTable(img, 6000, {{0x82, 63, 2000, 0}});
   return img;
}

/* ---- fixture ---- */

struct Captured {
   // The log takes plain functions without a context argument, so the text is static and shared by
   // all tests; whoever needs a fresh log must clear it.
   static std::string text;
   static void Hook(const char *fmt, va_list ap)
   {
      char buf[1024];
      // Longer messages are cut to 1023 characters, so an expected text has to lie within that
      // length.
      vsnprintf(buf, sizeof buf, fmt, ap);
      text += buf;
   }
};
std::string Captured::text;

class DevCreateTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      dir = disktest::MakeTempDir();
      ASSERT_FALSE(dir.empty());
      Captured::text.clear();
      // Both callbacks feed the same text, so Logged doesn't care which kind of message it finds.
      Log_RegisterCallbacks(Captured::Hook, Captured::Hook);
   }
   void TearDown() override
   {
      // The hooks are taken out first, so messages from the shutdown no longer reach the captured
      // text.
      Log_RegisterCallbacks(nullptr, nullptr);
      DiskLib_Exit();
      disktest::RemoveTree(dir);
   }
   std::string P(const std::string &n) const { return dir + "/" + n; }
   /* An image file that the device layer presents as a SCSI disk. */
   std::string FakeDisk(const std::string &name, const std::vector<uint8> &img,
                        disktest::FakeDevice d = ScsiDevice())
   {
      // The file has to exist under the same path that is registered as a device. When the fake
      // names no sector count, the file's size serves as the capacity.
      disktest::WriteFile(P(name), img.data(), img.size());
      devices.Add(P(name), d);
      return P(name);
   }
   static disktest::FakeDevice ScsiDevice()
   {
      disktest::FakeDevice d;
      d.scsi = true;
      // Zero means the geometry request succeeds. 2/255/63 is 32130 sectors, the most whole
      // cylinders of that shape that fit into 32768.
      d.geoErr = 0;
      d.geo[0] = 2, d.geo[1] = 255, d.geo[2] = 63;
      return d;
   }
   bool Logged(const std::string &line) const
   {
      // Searches everything logged since the last clear, so a loop over cases has to clear first
      // or an earlier case could satisfy a later one.
      return Captured::text.find(line) != std::string::npos;
   }

   std::string dir;
   disktest::FakeDevices devices;
};

/* ---- device facts ---- */

TEST_F(DevCreateTest, DeviceFactsFollowTheDeviceKind)
{
   std::vector<uint8> blank((size_t)kDiskSectors * 512);
   std::vector<uint8> mbr = blank;
   // The partition ends at sector 16064, which is cylinder 0, head 254, sector 63. That end
   // address gives away the geometry, and 32768 / 16065 leaves 2 full cylinders.
   PutTable(mbr, 0, {{0x83, 63, 16065 - 63, 0}});   // written with 255 heads, 63 sectors

   struct Case {
      const char *name;
      disktest::FakeDevice dev;
      bool withTable;
      DiskLibErrorClass want;
      SectorType capacity;
      DiskGeometry phys, bios;
      bool ide;
      const char *line;
   };
   disktest::FakeDevice scsi = ScsiDevice();
   // 9 * 64 * 32 is 18432 sectors, not the capacity of 32768. The mismatch is logged but the
   // geometry is kept, unless a partition table suggests another one.
   scsi.geo[0] = 9, scsi.geo[1] = 64, scsi.geo[2] = 32;
   disktest::FakeDevice scsiNoGeo = scsi;
   // A request that succeeds with zero cylinders is an invalid device, while one that fails with
   // an errono gives the system class.
   scsiNoGeo.geo[0] = 0;
   disktest::FakeDevice scsiGeoFails = scsi;
   scsiGeoFails.geoErr = EIO;
   disktest::FakeDevice lba;
   // Too big for the identity's 16383 cylinders: 40000000 / (16 * 63) is 39682, the number logged
   // in parentheses. The physical geometry stays as the drive reported it, and the BIOS one is cut
   // from 2490 to 1024 cylinders.
   lba.sectors = 40000000;
   lba.identityErr = 0;
   lba.id[0] = 16383, lba.id[1] = 16, lba.id[2] = 63;
   lba.geoErr = 0;
   lba.geo[0] = 2490, lba.geo[1] = 255, lba.geo[2] = 63;
   disktest::FakeDevice ide = lba;
   // 100 * 16 * 63 is exactly this capacity, so the physical and BIOS geometries agree and the
   // disk isn't logged as LBA.
   ide.sectors = 1008 * 100;
   ide.id[0] = 100;
   ide.geo[0] = 100, ide.geo[1] = 16, ide.geo[2] = 63;
   disktest::FakeDevice ideFails = lba;
   ideFails.identityErr = EIO;
   disktest::FakeDevice ideZero = lba;
   ideZero.id[0] = 0;
   // With no answer to either request the geometry is worked out from the capacity: 32768 / (64 *
   // 32) gives 16 cylinders. The call succeeds and reports a disk that is not IDE.
   disktest::FakeDevice neither;                     // a loop or virtual disk
   disktest::FakeDevice oldSize = scsi;
   // With the 64-bit size request off, the capacity must come out the same through the older
   // sector count; with both off there is no capacity and the call fails.
   oldSize.size64 = false;
   disktest::FakeDevice noSize = scsi;
   noSize.size64 = noSize.sizeSectors = false;

   // The log line in each case shows which path was taken, since several cases share an error
   // class.
   std::vector<Case> cases = {
      {"scsi", scsi, false, DISKLIBERR_SUCCESS, kDiskSectors, {9, 64, 32}, {9, 64, 32}, false,
       "Capacity 32768 doesn't match geometry 9/64/32"},
      {"scsi-table", scsi, true, DISKLIBERR_SUCCESS, kDiskSectors, {2, 255, 63}, {2, 255, 63},
       false, "Adap=SCSI"},
      {"scsi-nogeo", scsiNoGeo, false, DISKLIBERR_INVALIDDEVICE, 0, {}, {}, false,
       "Failed to get valid geometry 0/64/32"},
      {"scsi-geofails", scsiGeoFails, false, DISKLIBERR_SYSTEM, 0, {}, {}, false,
       "Unable to retrieve geometry."},
      {"lba", lba, false, DISKLIBERR_SUCCESS, 40000000, {16383, 16, 63}, {1024, 255, 63}, true,
       "LBA IDE disk 40000000 16383(39682)/16/63"},
      {"ide", ide, false, DISKLIBERR_SUCCESS, 100800, {100, 16, 63}, {100, 16, 63}, true,
       "IDE disk 100800 100/16/63"},
      {"ide-fails", ideFails, false, DISKLIBERR_SYSTEM, 0, {}, {}, false,
       "Unable to retrieve identity structure."},
      {"ide-zero", ideZero, false, DISKLIBERR_INVALIDDEVICE, 0, {}, {}, false,
       "Failed to get valid geometry from IDENTITY 0/16/63"},
      {"neither", neither, false, DISKLIBERR_SUCCESS, kDiskSectors, {16, 64, 32}, {16, 64, 32},
       false, "answers neither SCSI nor IDE requests"},
      {"oldsize", oldSize, false, DISKLIBERR_SUCCESS, kDiskSectors, {9, 64, 32}, {9, 64, 32},
       false, "Adap=SCSI"},
      {"nosize", noSize, false, DISKLIBERR_SYSTEM, 0, {}, {}, false,
       "Unable to retrieve capacity."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Captured::text.clear();
      std::string path = FakeDisk(c.name, c.withTable ? mbr : blank, c.dev);
      // The outputs start with values no case expects, so the zeros wanted after a failure have to
      // be set by the call itself. isIDE starts as TRUE for the same reason.
      SectorType cap = 99;
      DiskGeometry phys = {9, 9, 9}, bios = {9, 9, 9};
      Bool isIDE = TRUE;
      DiskLibError err = DevCreate_GetDeviceFacts(path.c_str(), &cap, &phys, &bios, &isIDE);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), (uint32)c.want) << Captured::text;
      EXPECT_TRUE(Logged(c.line)) << Captured::text;
      EXPECT_EQ(cap, c.capacity);
      EXPECT_TRUE(DiskGeo_Equal(&phys, &c.phys))
         << phys.cylinders << "/" << phys.heads << "/" << phys.sectors;
      EXPECT_TRUE(DiskGeo_Equal(&bios, &c.bios))
         << bios.cylinders << "/" << bios.heads << "/" << bios.sectors;
      EXPECT_EQ(isIDE != FALSE, c.ide);
   }

   // A regular file is no device.
   std::string plain = P("plain.img");
   // Not registered as a fake device, so it is judged as the ordinary file it is.
   disktest::WriteFile(plain, blank.data(), 4096);
   SectorType cap;
   DiskGeometry g, b;
   Bool isIDE;
   EXPECT_FALSE(DevCreate_IsBlockDevice(plain.c_str()));
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DevCreate_GetDeviceFacts(plain.c_str(), &cap, &g, &b, &isIDE)),
             (uint32)DISKLIBERR_INVALIDDEVICE);
   EXPECT_TRUE(Logged("' does not appear to be a valid device."));
   // There is no separate device per partition to offer here, and the getter answers with null
   // instead of an error.
   EXPECT_FALSE(DevCreate_HasPartitionDevices());
   EXPECT_EQ(DevCreate_GetPartitionDevice(), nullptr);
}

/* ---- partition lists ---- */

TEST_F(DevCreateTest, PartitionListOfAnExtendedChain)
{
   std::string dev = FakeDisk("ext.img", ExtendedImage());
   DevPartitionList *list = nullptr;
   ASSERT_EQ(GetPartitionList(dev.c_str(), &list), DISKLIBERR_SUCCESS) << Captured::text;
   EXPECT_STREQ(list->devicePath, dev.c_str());
   ASSERT_EQ(list->numPartitions, 3u);
   // Starts are absolute sectors, already converted from the tables' relative numbers, and the
   // extended partition itself is missing from the list. Nothing is selected until the caller does
   // so.
   struct {
      SectorType start, size;
      const char *type;
   } want[] = {{63, 900, "Linux"}, {1063, 4000, "Linux"}, {6063, 2000, "Linux swap"}};
   for (uint32 i = 0; i < 3; i++) {
      EXPECT_EQ(list->partitions[i].start, want[i].start);
      EXPECT_EQ(list->partitions[i].size, want[i].size);
      EXPECT_STREQ(list->partitions[i].typeName, want[i].type);
      EXPECT_FALSE(list->partitions[i].selected);
   }
   // One table for the boot record and one for each logical partition, in chain order.
   ASSERT_EQ(list->info->numTables, 3u);
   EXPECT_EQ(list->info->tableLocations[0], 0u);
   EXPECT_EQ(list->info->tableLocations[1], 1000u);
   EXPECT_EQ(list->info->tableLocations[2], 6000u);
   EXPECT_EQ(list->info->capacity, kDiskSectors);
   EXPECT_TRUE(Logged("DEVCREAT: PartitionTables : 3\n"));
   DevCreate_FreePartitionList(list);
   // Freeing null is allowed; the loops below depend on it after failed calls.
   DevCreate_FreePartitionList(nullptr);
}

TEST_F(DevCreateTest, PartitionTablesThatAreRefusedOrSkipped)
{
   struct Case {
      const char *name;
      std::vector<Entry> mbr;
      bool signature;
      DiskLibErrorClass want;
      uint32 partitions;
      const char *line;
   };
   // "outside" starts on the disk but ends 63 sectors past it, and "pastend" starts at 32768 while
   // the last sector is 32767. Bad values refuse the whole table, but a zero start or zero size
   // just skips the entry. A missing signature gives a different class, as there is no table to
   // judge.
   std::vector<Case> cases = {
      {"badflag", {{0x83, 63, 100, 0x01}}, true, DISKLIBERR_INVALIDPARTITIONTABLE, 0,
       "Bogus partition table detected. Invalid active flag."},
      {"outside", {{0x83, 63, kDiskSectors}}, true, DISKLIBERR_INVALIDPARTITIONTABLE, 0,
       "Bogus partition table detected. Invalid start/size."},
      {"pastend", {{0x83, kDiskSectors, 1}}, true, DISKLIBERR_INVALIDPARTITIONTABLE, 0,
       "Invalid start/size."},
      {"skipped", {{0x83, 0, 100}, {0x83, 200, 0}, {0x83, 300, 100}}, true, DISKLIBERR_SUCCESS,
       1, "Start sector 0 partition encountered. Skipping."},
      {"zerosize", {{0x83, 200, 0}}, true, DISKLIBERR_SUCCESS, 0,
       "Zero size partition encountered. Skipping."},
      {"nomagic", {{0x83, 63, 100}}, false, DISKLIBERR_INVALIDDEVICE, 0,
       "Unable to read partitions from device"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Captured::text.clear();
      std::vector<uint8> img((size_t)kDiskSectors * 512);
      PutTable(img, 0, c.mbr, c.signature);
      std::string dev = FakeDisk(std::string(c.name) + ".img", img);
      DevPartitionList *list = nullptr;
      DiskLibError err = GetPartitionList(dev.c_str(), &list);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), (uint32)c.want) << Captured::text;
      EXPECT_TRUE(Logged(c.line)) << Captured::text;
      if (DiskLib_IsSuccess(err)) {
         ASSERT_NE(list, nullptr);
         EXPECT_EQ(list->numPartitions, c.partitions);
         // Of the three entries in "skipped" just the one at sector 300 is left, so it moves up to
         // index 0.
         if (c.partitions == 1) {
            EXPECT_EQ(list->partitions[0].start, 300u);
         }
      } else {
         // A failed call leaves the list null.
         EXPECT_EQ(list, nullptr);
         EXPECT_TRUE(Logged("DEVCREAT: Failed to get partition list of '" + dev + "'"));
      }
      DevCreate_FreePartitionList(list);
   }

   std::string plain = P("plain.img");
   disktest::WriteFile(plain, "x", 1);
   DevPartitionList *list = nullptr;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(GetPartitionList(plain.c_str(), &list)),
             (uint32)DISKLIBERR_INVALIDDEVICE);
   EXPECT_TRUE(Logged("DEVCREAT: '" + plain + "' does not appear to be a device\n"));
}

/* ---- matching extents to partitions ---- */

TEST_F(DevCreateTest, ExtentsMatchedToPartitions)
{
   std::string dev = FakeDisk("ext.img", ExtendedImage());
   struct Ext {
      uint32 type;
      SectorType length;
      // Tells whether a flat extent names the device or the separate table file; it has no effect
      // on zero extents.
      bool onDevice;
   };
   struct Case {
      const char *name;
      std::vector<Ext> extents;
      DiskLibErrorClass want;
      std::vector<bool> selected;
   };
   const uint32 F = EXTENT_FLAT, Z = EXTENT_ZERO;
   // In the first case the extents meet at 63, 963, 1000, 1063, 5063, 6000, 6063 and 8063, so each
   // partition has an extent of its own; one on the device is selected, a zero one is not. The
   // refused cases break one rule each: an extent edge at 100 falls inside the partition at 63,
   // 963 sectors don't cover the disk, and without an extent on the device there is no table to
   // compare with.
   std::vector<Case> cases = {
      // The layout this library writes: tables, partitions and gaps, one extent each.
      {"flat-zero-flat",
       {{F, 63, false}, {F, 900, true}, {Z, 37, false}, {F, 63, false}, {Z, 4000, false},
        {Z, 937, false}, {F, 63, false}, {F, 2000, true}, {Z, kDiskSectors - 8063, false}},
       DISKLIBERR_SUCCESS, {true, false, true}},
      // One extent over several partitions cannot map them.
      {"one-extent-over-many", {{Z, 63, false}, {F, kDiskSectors - 63, true}}, DISKLIBERR_PARTMISMATCH,
       {}},
      {"boundary-missed", {{F, 100, true}, {F, kDiskSectors - 100, true}},
       DISKLIBERR_PARTMISMATCH, {}},
      {"too-short", {{F, 63, true}, {F, 900, true}}, DISKLIBERR_PARTMISMATCH, {}},
      {"no-device", {{F, 63, false}, {Z, kDiskSectors - 63, false}}, DISKLIBERR_PARTMISMATCH,
       {}},
   };
   // Stands for the partition table file: it exists but is no device, so the search for the device
   // has to pass over it.
   std::string other = P("other.pt");
   disktest::WriteFile(other, "x", 1);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Sized once before any address is taken; growing it in the loop would leave the stored
      // pointers dangling.
      std::vector<DiskLibExtentInfo> infos(c.extents.size());
      std::vector<DiskLibExtentInfo *> ptrs;
      for (size_t i = 0; i < c.extents.size(); i++) {
         memset(&infos[i], 0, sizeof infos[i]);
         infos[i].type = c.extents[i].type;
         infos[i].capacity = c.extents[i].length;
         infos[i].fileName = c.extents[i].type == Z ? nullptr
                             : const_cast<char *>(c.extents[i].onDevice ? dev.c_str()
                                                                        : other.c_str());
         ptrs.push_back(&infos[i]);
      }
      DiskLinkInfo link;
      memset(&link, 0, sizeof link);
      link.createType = CREATETYPE_PARTITIONED_DEVICE;
      link.numExtents = (uint32)ptrs.size();
      link.extentInfo = ptrs.data();
      DevPartitionList *list = nullptr;
      DiskLibError err = DevCreate_MatchPartitionsToExtents(&link, &list);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), (uint32)c.want) << Captured::text;
      if (DiskLib_IsSuccess(err)) {
         ASSERT_EQ(list->numPartitions, c.selected.size());
         for (size_t i = 0; i < c.selected.size(); i++) {
            EXPECT_EQ(list->partitions[i].selected != FALSE, (bool)c.selected[i]) << i;
         }
      } else {
         EXPECT_EQ(list, nullptr);
      }
      DevCreate_FreePartitionList(list);
   }

   // The edge case as it is usually met: a table extent of 63 sectors, then the partition.
   std::vector<uint8> one((size_t)kDiskSectors * 512);
   // The partition runs to the last sector, so no gap extent follows it.
   PutTable(one, 0, {{0x07, 63, kDiskSectors - 63}});
   std::string dev1 = FakeDisk("one.img", one);
   for (uint32 type : {F, Z}) {
      DiskLibExtentInfo a{}, b{};
      a.type = F, a.capacity = 63, a.fileName = const_cast<char *>(other.c_str());
      b.type = type, b.capacity = kDiskSectors - 63;
      b.fileName = type == F ? const_cast<char *>(dev1.c_str()) : nullptr;
      DiskLibExtentInfo *ptrs[] = {&a, &b, nullptr};
      // This extent has length 0, so it names the device without moving any boundary: 63 + 32705
      // still makes 32768.
      DiskLibExtentInfo c{};
      c.type = F, c.capacity = 0, c.fileName = const_cast<char *>(dev1.c_str());
      if (type == Z) {
         ptrs[2] = &c;    // the device must still be named by some extent
      }
      DiskLinkInfo link{};
      link.numExtents = type == Z ? 3 : 2;
      link.extentInfo = ptrs;
      DevPartitionList *list = nullptr;
      ASSERT_EQ(DevCreate_MatchPartitionsToExtents(&link, &list), DISKLIBERR_SUCCESS);
      ASSERT_EQ(list->numPartitions, 1u);
      // The same layout is selected when flat and hidden when zero, so the extent's type decides.
      EXPECT_EQ(list->partitions[0].selected != FALSE, type == F);
      DevCreate_FreePartitionList(list);
   }
}

// A BSD slice that is not selected is hidden in its own entry of the copied boot record.
TEST_F(DevCreateTest, UnselectedSliceHiddenInItsOwnEntry)
{
   std::vector<uint8> img((size_t)kDiskSectors * 512);
   PutTable(img, 0, {{0x83, 63, 100, 0x80}, {0xA5, 200, 1000, 0x80}});
   // The label lies in the second sector of the slice, which starts at 200.
   uint8 *label = &img[201 * 512];
   // The magic is written at both 0 and 132. The label's one partition, sectors 210 to 709, lies
   // inside the slice, so listing it too would describe the same sectors twice.
   uint32 magic = 0x82564557, size = 500, offset = 210;
   memcpy(label, &magic, 4);
   memcpy(label + 132, &magic, 4);
   label[138] = 1;
   memcpy(label + 148, &size, 4);
   memcpy(label + 152, &offset, 4);
   label[160] = 7;
   std::string dev = FakeDisk("bsd.img", img);
   DevPartitionList *list = nullptr;
   ASSERT_EQ(GetPartitionList(dev.c_str(), &list), DISKLIBERR_SUCCESS) << Captured::text;
   ASSERT_EQ(list->numPartitions, 2u);          // the label's own partition is not listed
   EXPECT_STREQ(list->partitions[1].typeName, "BSD/386");
   EXPECT_TRUE(Logged("Non-BIOS partition type encountered. Skipping."));
   // Just the first partition is selected, so the slice in the second entry is the one to hide.
   list->partitions[0].selected = TRUE;

   DevCreateRegion *regions = nullptr;
   uint32 n = 0;
   void *tables = nullptr;
   size_t bytes = 0;
   ASSERT_EQ(DevCreateLayOut(list, &regions, &n, &tables, &bytes), DISKLIBERR_SUCCESS);
   // Regions cover the disk without holes: 63 + 100 + 37 + 1000 + 31568 = 32768. The gap before
   // the slice and the hidden slice stay two zero regions although they touch, so the slice keeps
   // edges of its own for matching later. For a device region the offset is the sector on the
   // device.
   std::vector<std::tuple<uint32, SectorType, SectorType>> got, want = {
      {DEVCREATE_REGION_TABLE, 63, 0}, {DEVCREATE_REGION_DEVICE, 100, 63},
      {DEVCREATE_REGION_ZERO, 37, 0}, {DEVCREATE_REGION_ZERO, 1000, 0},
      {DEVCREATE_REGION_ZERO, kDiskSectors - 1200, 0}};
   for (uint32 i = 0; i < n; i++) {
      got.emplace_back(regions[i].kind, regions[i].length, regions[i].offset);
   }
   EXPECT_EQ(got, want);
   // One table, copied with the rest of its 63-sector track.
   ASSERT_EQ(bytes, (size_t)63 * 512);
   const uint8 *t = (const uint8 *)tables;
   EXPECT_EQ(t[446 + 4], 0x83);                 // the selected entry stays as it was
   EXPECT_EQ(t[446], 0x80);
   // 462 is 446 + 16, the second entry. A hidden partition gets type 0x2D and loses its boot flag,
   // so a guest neither mounts nor starts it; start and size still describe it.
   EXPECT_EQ(t[462 + 4], 0x2D);
   EXPECT_EQ(t[462], 0);
   free(regions);
   free(tables);
   DevCreate_FreePartitionList(list);
}

/* ---- partitionedDevice disks ---- */

class PartitionedDiskTest : public DevCreateTest {
protected:
   /*
    * Makes a disk over dev showing partitions 1 and 6 of ExtendedImage (5 hidden) and checks
    * every sector of it against the device: tables from the disk's copy, selected partitions
    * from the device, zeros elsewhere; then the checks on open.
    */
   void RoundTrip(const std::string &dev, uint32 adapter)
   {
      // The reference copy. The device must hold this same image when the function is called,
      // since the expected sectors and the restored bytes below come from here. The device is
      // changed along the way and not fully put back.
      std::vector<uint8> img = ExtendedImage();
      DevPartitionList *parts = nullptr;
      ASSERT_EQ(GetPartitionList(dev.c_str(), &parts), DISKLIBERR_SUCCESS) << Captured::text;
      ASSERT_EQ(parts->numPartitions, 3u);
      // Index 0 is the primary partition at 63 and index 2 the logical one at 6063; index 1, at
      // 1063, stays hidden.
      parts->partitions[0].selected = TRUE;
      parts->partitions[2].selected = TRUE;

      std::string disk = P("raw.disk");
      DiskLibCreateParams p;
      // Unset parameters have to be zero, not stack garbage.
      memset(&p, 0, sizeof p);
      p.adapterType = adapter;
      p.createType = CREATETYPE_PARTITIONED_DEVICE;
      p.fileName = const_cast<char *>(disk.c_str());
      p.size.partitions = parts;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << Captured::text;
      // The list remains the caller's after the create, and the new disk doesn't need it any more.
      DevCreate_FreePartitionList(parts);
      // The file is named after the disk, with "-pt" before the extension, and holds 63 sectors
      // for each of the three tables.
      ASSERT_TRUE(disktest::ReadFile(P("raw-pt.disk")).size() == 3 * 63 * 512);

      // Begins as zeros, so gaps and the hidden partition need no further work.
      std::vector<uint8> want((size_t)kDiskSectors * 512);
      for (uint32 t : {0u, 1000u, 6000u}) {
         std::copy_n(&img[(size_t)t * 512], 63 * 512, &want[(size_t)t * 512]);
      }
      // Must follow the copying of the tables, which would otherwise bring back the original
      // entry. The address is that of the first entry in the table at sector 1000.
      want[1000 * 512 + 446 + 4] = 0x2D;     // logical 5 hidden in the extended record
      want[1000 * 512 + 446] = 0;
      for (auto [s, n] : {std::pair<uint32, uint32>{63, 900}, {6063, 2000}}) {
         std::copy_n(&img[(size_t)s * 512], (size_t)n * 512, &want[(size_t)s * 512]);
      }

      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS)
         << Captured::text;
      std::vector<uint8> got(want.size());
      ASSERT_EQ(DiskLib_Read(h, 0, kDiskSectors, got.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      // Comparing sector by sector names the first wrong one instead of printing 16 MiB.
      for (uint32 s = 0; s < kDiskSectors; s++) {
         ASSERT_EQ(0, memcmp(&got[(size_t)s * 512], &want[(size_t)s * 512], 512))
            << "sector " << s;
      }
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      EXPECT_EQ(info->createType, CREATETYPE_PARTITIONED_DEVICE);
      EXPECT_EQ(info->capacity, kDiskSectors);
      EXPECT_STREQ(info->deviceName, dev.c_str());
      ASSERT_NE(info->partitionList, nullptr);
      ASSERT_EQ(info->partitionList->numPartitions, 3u);
      // The descriptor doesn't list a selection as such; the flags are worked out again from the
      // extents and the device's tables.
      EXPECT_TRUE(info->partitionList->partitions[0].selected);
      EXPECT_FALSE(info->partitionList->partitions[1].selected);
      EXPECT_TRUE(info->partitionList->partitions[2].selected);
      DiskLib_FreeInfo(info);

      // A write to a selected partition lands on the device at the same sector.
      std::vector<uint8> data(512, 0xC3);
      // Sector 6100 lies in the partition from 6063 to 8062, and device extents keep the disk's
      // own sector numbers.
      ASSERT_EQ(DiskLib_Write(h, 6100, 1, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      // Closed before the device is read through a descriptor of its own, so that the written data
      // is out.
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      std::vector<uint8> back(512);
      int fd = open(dev.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pread(fd, back.data(), 512, 6100 * 512), 512);
      close(fd);
      EXPECT_EQ(back, data);
      // The expected contents follow the write, as the comparison with qemu-img comes after it.
      std::copy(data.begin(), data.end(), &want[6100 * 512]);

      // qemu-img reads the same disk, told that it is a flat one (it knows no device types)
      // whose zero extents read a file of zeros (it passes over zero extents).
      if (system("qemu-img --version >/dev/null 2>&1") == 0) {
         // The changes are made to a copy of the descriptor, so the disk under test keeps its own.
         auto bytes = disktest::ReadFile(disk);
         std::string text(bytes.begin(), bytes.end());
         auto replace = [&](const std::string &from, const std::string &to) {
            // The search goes on behind the inserted text, so a replacement that contained the
            // searched text couldn't loop forever.
            for (size_t at = text.find(from); at != std::string::npos;
                 at = text.find(from, at + to.size())) {
               text.replace(at, from.size(), to);
            }
         };
         replace("createType=\"partitionedDevice\"", "createType=\"monolithicFlat\"");
         replace(" ZERO \n", " FLAT \"zeros.img\" 0\n");
         std::ofstream(P("zeros.img")).close();
         // A sparse file as large as the whole disk, so each former zero extent can read from
         // offset 0 whatever its length.
         ASSERT_EQ(truncate(P("zeros.img").c_str(), (off_t)kDiskSectors * 512), 0);
         std::string copy = P("qemu.disk");
         disktest::WriteFile(copy, text.data(), text.size());
         std::string raw = P("qemu.raw");
         std::string err = P("qemu.err");
         // Error output goes to a file and is read back just when the command fails, to be shown
         // with the edited descriptor.
         ASSERT_EQ(system(("qemu-img convert -f vmdk -O raw '" + copy + "' '" + raw + "' 2>'" +
                           err + "'").c_str()), 0)
            << [&] { auto e = disktest::ReadFile(err); return std::string(e.begin(), e.end()); }()
            << text;
         std::vector<uint8> theirs = disktest::ReadFile(raw);
         ASSERT_EQ(theirs.size(), want.size());
         for (uint32 s = 0; s < kDiskSectors; s++) {
            ASSERT_EQ(0, memcmp(&theirs[(size_t)s * 512], &want[(size_t)s * 512], 512))
               << "qemu-img differs at sector " << s;
         }
      } else {
         printf("qemu-img is not installed: library reads only\n");
      }

      // The hidden partition may change its type on the device; the others may not
      // change at all.
      Poke(dev, 1000 * 512 + 446 + 4, 0x07);
      // Byte 4 of the entry is its type. The library already replaces it in its own copy for a
      // hidden partition, so a new type on the device changes nothing the disk shows. The byte is
      // not put back.
      ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS)
         << Captured::text;
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      struct {
         size_t at;
         uint8 value;
         const char *line;
      } changes[] = {{446 + 4, 0x07, "DEVCREAT: Partition type mismatch\n"},
                     {446 + 8, 64, "DEVCREAT: Partition start or size mismatch\n"},
                     {6000 * 512 + 446 + 4, 0, "DEVCREAT: num Partition mismatch!\n"}};
      for (auto &c : changes) {
         SCOPED_TRACE(c.line);
         // The old value is taken from the image in memory, which is valid because nothing before
         // has changed these bytes on the device.
         uint8 old = img[c.at];
         Poke(dev, c.at, c.value);
         Captured::text.clear();
         // Cleared so that the null check below can't see the handle of the earlier open.
         h = nullptr;
         EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Open(disk.c_str(), 0, nullptr, &h)),
                   (uint32)DISKLIBERR_PARTMISMATCH);
         EXPECT_EQ(h, nullptr);
         EXPECT_TRUE(Logged(c.line)) << Captured::text;
         Poke(dev, c.at, old);
      }
      // Information-only opens do not look at the device's tables.
      Poke(dev, 446 + 8, 64);
      // The moved start was refused above by a full open; here it passes, as no data is going to
      // be read.
      ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_NOIO, nullptr, &h), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      Poke(dev, 446 + 8, 63);

      // Removing the disk takes the table file along with the descriptor.
      ASSERT_EQ(DiskLib_Unlink(disk.c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_FALSE(access(P("raw-pt.disk").c_str(), F_OK) == 0);
      EXPECT_FALSE(access(disk.c_str(), F_OK) == 0);
   }

   static void Poke(const std::string &dev, size_t at, uint8 value)
   {
      // Opened without truncation, so the rest of an image file survives. The fsync pushes the
      // byte out before the library opens the device again.
      int fd = open(dev.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, &value, 1, (off_t)at), 1);
      fsync(fd);
      close(fd);
   }
};

TEST_F(PartitionedDiskTest, OverAnImageStandingInForADevice)
{
   RoundTrip(FakeDisk("dev.img", ExtendedImage()), ADAPTER_LSILOGIC);
}

TEST_F(PartitionedDiskTest, RefusedRequestsLeaveNoFiles)
{
   std::string dev = FakeDisk("dev.img", ExtendedImage());
   DevPartitionList *parts = nullptr;
   ASSERT_EQ(GetPartitionList(dev.c_str(), &parts), DISKLIBERR_SUCCESS);
   std::string disk = P("raw.disk");
   DiskLibCreateParams p;
   // Leaves size.partitions null, which is what makes the first create fail.
   memset(&p, 0, sizeof p);
   p.createType = CREATETYPE_PARTITIONED_DEVICE;
   p.fileName = const_cast<char *>(disk.c_str());

   // No description; a SCSI device for an IDE disk.
   p.adapterType = ADAPTER_LSILOGIC;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(&p, nullptr, nullptr)),
             (uint32)DISKLIBERR_INVAL);
   p.size.partitions = parts;
   p.adapterType = ADAPTER_IDE;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(&p, nullptr, nullptr)),
             (uint32)DISKLIBERR_INVALIDDEVICE);
   EXPECT_TRUE(Logged("Mismatched adapter type (1 vs 3)"));
   // A device of 2^32 sectors or more.
   SectorType real = parts->info->capacity;
   // 2^32 is the first sector count that doesn't fit 32 bits. Just the number in the list is
   // changed, and it is put back so that the later cases get past this check.
   parts->info->capacity = 4294967296ull;
   p.adapterType = ADAPTER_LSILOGIC;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(&p, nullptr, nullptr)),
             (uint32)DISKLIBERR_RAWTOOBIG);
   parts->info->capacity = real;
   // A partition-table file that is already there is kept as it was.
   disktest::WriteFile(P("raw-pt.disk"), "mine", 4);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(&p, nullptr, nullptr)),
             (uint32)DISKLIBERR_FILEEXISTS);
   EXPECT_TRUE(Logged("Couldn't create partition table backing file"));
   auto kept = disktest::ReadFile(P("raw-pt.disk"));
   EXPECT_EQ(std::string(kept.begin(), kept.end()), "mine");
   // Removed so that the next create gets beyond the table file and fails at the descriptor.
   unlink(P("raw-pt.disk").c_str());
   // An existing descriptor: the new table file goes away again.
   disktest::WriteFile(disk, "keep", 4);
   // The table file is made before the descriptor is found to exist, so the failed create has to
   // delete what it made while leaving the older file alone.
   EXPECT_TRUE(DiskLib_IsFailure(DiskLib_Create(&p, nullptr, nullptr)));
   EXPECT_FALSE(access(P("raw-pt.disk").c_str(), F_OK) == 0);
   auto desc = disktest::ReadFile(disk);
   EXPECT_EQ(std::string(desc.begin(), desc.end()), "keep");
   DevCreate_FreePartitionList(parts);
}

// A fullDevice disk shows the whole device; its geometry is that of the device's capacity.
TEST_F(PartitionedDiskTest, FullDeviceShowsTheWholeDevice)
{
   std::vector<uint8> img = ExtendedImage();
   std::string dev = FakeDisk("whole.img", img);
   std::string disk = P("full.disk");
   DiskLibCreateParams p;
   memset(&p, 0, sizeof p);
   // The fake answers as a SCSI disk, so the IDE adapter can't match; the same parameters are used
   // again below with just the adapter changed.
   p.adapterType = ADAPTER_IDE;
   p.createType = CREATETYPE_FULL_DEVICE;
   p.fileName = const_cast<char *>(disk.c_str());
   p.size.devicePath = const_cast<char *>(dev.c_str());
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(&p, nullptr, nullptr)),
             (uint32)DISKLIBERR_INVALIDDEVICE);    // a SCSI device for an IDE disk
   EXPECT_FALSE(access(disk.c_str(), F_OK) == 0);
   p.adapterType = ADAPTER_LSILOGIC;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << Captured::text;

   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS) << Captured::text;
   std::vector<uint8> got(img.size());
   ASSERT_EQ(DiskLib_Read(h, 0, kDiskSectors, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Compared as a plain truth value, since EXPECT_EQ would print the contents on a mismatch.
   EXPECT_TRUE(got == img);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->capacity, kDiskSectors);
   EXPECT_EQ(info->createType, CREATETYPE_FULL_DEVICE);
   EXPECT_STREQ(info->deviceName, dev.c_str());
   DiskLib_FreeInfo(info);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   auto text = disktest::ReadFile(disk);
   std::string desc(text.begin(), text.end());
   EXPECT_NE(desc.find("createType=\"fullDevice\""), std::string::npos) << desc;
   // 32768 / (64 * 32) is 16. The device's own answer, 2/255/63, is not used.
   EXPECT_NE(desc.find("ddb.geometry.cylinders = \"16\""), std::string::npos) << desc;
   ASSERT_EQ(DiskLib_Unlink(disk.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(disktest::ReadFile(dev), img);    // the device itself stays
}

/* A loop device over the image, with the kernel's view of its partitions as the oracle. */
class LoopDevice {
public:
   // Leaves path empty and sets reason when no device can be had, so the test can skip instead of
   // fail. The output directory must be writable.
   explicit LoopDevice(const std::string &image, const std::string &dir)
   {
      if (geteuid() != 0) {
         reason = "not root: no loop devices";
         return;
      }
      std::string out = dir + "/loopdev";
      // losetup picks a free device (-f), prints its name (--show) and asks the kernel to scan for
      // partitions (-P).
      if (system(("losetup -f --show -P '" + image + "' > '" + out + "' 2>/dev/null").c_str()) !=
          0) {
         reason = "losetup refused a loop device";
         return;
      }
      // Reading a word drops the newline after the device name, which would otherwise end up in
      // later shell commands.
      std::ifstream(out) >> path;
      if (path.empty()) {
         reason = "losetup named no device";
      }
   }
   ~LoopDevice()
   {
      // Detaches just what was attached. A LoopDevice local to a test is destroyed before TearDown
      // removes the image under it.
      if (!path.empty()) {
         (void)!system(("losetup -d " + path).c_str());
      }
   }
   /* The kernel's partitions (start, size); the scan is asked for again when -P saw none. */
   std::vector<std::pair<uint64, uint64>> KernelPartitions()
   {
      std::vector<std::pair<uint64, uint64>> v = Read();
      if (v.empty()) {
         (void)!system(("partx -a '" + path + "' 2>/dev/null").c_str());
         v = Read();
      }
      return v;
   }
   std::string path, reason;

private:
   std::vector<std::pair<uint64, uint64>> Read()
   {
      std::string name = path.substr(path.rfind('/') + 1);
      std::vector<std::pair<uint64, uint64>> v;
      // Numbers may have holes, as logical partitions start at 5 whatever the primaries are, so a
      // missing entry is skipped and doesn't end the loop. Start and size are in 512-byte sectors.
      for (int n = 1; n < 16; n++) {
         std::string base = "/sys/block/" + name + "/" + name + "p" + std::to_string(n);
         std::ifstream st(base + "/start"), sz(base + "/size");
         uint64 s, z;
         if (st >> s && sz >> z) {
            v.emplace_back(s, z);
         }
      }
      return v;
   }
};

TEST_F(PartitionedDiskTest, OverALoopDevice)
{
   std::vector<uint8> img = ExtendedImage();
   std::string image = P("loop.img");
   disktest::WriteFile(image, img.data(), img.size());
   LoopDevice loop(image, dir);
   if (loop.path.empty()) {
      GTEST_SKIP() << loop.reason;
   }
   // The fixture has put its fake layer in place; with null the requests go to the real loop
   // device.
   DevCreateSetDeviceLayer(nullptr);   // the host's own requests only

   SectorType cap;
   DiskGeometry g, b;
   Bool isIDE;
   ASSERT_EQ(DevCreate_GetDeviceFacts(loop.path.c_str(), &cap, &g, &b, &isIDE),
             DISKLIBERR_SUCCESS) << Captured::text;
   EXPECT_EQ(cap, kDiskSectors);
   EXPECT_FALSE(isIDE);
   DiskGeometry fromTable;     // the BIOS geometry comes from the boot record's addresses
   // The same boot record is given straight to the guessing function, so the two results have to
   // agree.
   ASSERT_EQ(Partition_GuessGeometry(img.data(), kDiskSectors, &fromTable), 0);
   EXPECT_TRUE(DiskGeo_Equal(&b, &fromTable));

   DevPartitionList *list = nullptr;
   ASSERT_EQ(GetPartitionList(loop.path.c_str(), &list), DISKLIBERR_SUCCESS) << Captured::text;
   std::vector<std::pair<uint64, uint64>> ours;
   for (uint32 i = 0; i < list->numPartitions; i++) {
      ours.emplace_back(list->partitions[i].start, list->partitions[i].size);
   }
   DevCreate_FreePartitionList(list);
   std::vector<std::pair<uint64, uint64>> kernel = loop.KernelPartitions();
   if (kernel.empty()) {
      printf("the kernel shows no partitions of %s here\n", loop.path.c_str());
   } else {
      // The kernel lists the extended partitions with a stub size; we list data only.
      kernel.erase(std::remove_if(kernel.begin(), kernel.end(),
                                  [](auto &k) { return k.second <= 2; }),
                   kernel.end());
      std::sort(kernel.begin(), kernel.end());
      EXPECT_EQ(ours, kernel);
   }
   // Comes last because it writes to the device and leaves a partition type changed, which would
   // spoil the comparisons above.
   RoundTrip(loop.path, ADAPTER_LSILOGIC);
}

} // namespace
