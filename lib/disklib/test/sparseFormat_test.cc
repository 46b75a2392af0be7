/*
 * Sparse file formats against files made by qemu-img and written by qemu-io: header
 * decoding, the create-side layout, version rules, probes, and finding data through the
 * grain directory and tables, for plain and compressed (stream-optimized) files.
 */
#include <string.h>

#include <zlib.h>

#include "compress.h"
#include "sparseFormat.h"
#include "sparseTestUtil.h"

using namespace sparsetest;

namespace {

// Checks a sparse disk format library in two ways: against files that qemu-img and qemu-io
// produce, and against hand-computed tables of expected values that need no outside tool. The
// helpers at the top form a small independent reader. It picks the header that counts, walks from
// grain directory to grain table to grain, and assembles the whole disk in memory. Tests compare
// that result with the raw image qemu-img converts from the same file. Offsets in headers and
// tables are in 512-byte sectors, so they are multiplied by 512 before indexing the file bytes.
SparseExtentHeader HeaderOf(const std::vector<uint8_t> &file, uint64_t offset = 0)
{
   SparseExtentHeader h;
   EXPECT_GE(file.size(), offset + 512);
   SparseHeader_FromDisk(file.data() + offset, &h);
   return h;
}

uint32_t Le32At(const std::vector<uint8_t> &f, uint64_t off)
{
   // Copying with memcpy lets the offset have any alignment, which a cast to a uint32_t pointer
   // would not.
   uint32_t v;
   memcpy(&v, f.data() + off, 4);
   return v;
}

/* The real header of a file: the footer when the header defers to it. */
SparseExtentHeader EffectiveHeader(const std::vector<uint8_t> &f)
{
   SparseExtentHeader h = HeaderOf(f);
   // The marker value in gdOffset is not a sector number, so it must never reach the table walk.
   // The footer is the second-to-last sector, hence 1024 bytes back from the end, and it carries
   // the real directory offset.
   if ((h.flags & SPARSEFLAG_MARKERS) && h.gdOffset == SPARSE_GD_AT_END) {
      h = HeaderOf(f, f.size() - 1024);
   }
   return h;
}

/* The GTE of sector s, walking the file's GD and GT as the format places them. */
uint32_t GteOf(const std::vector<uint8_t> &f, const SparseExtentHeader &h, uint64_t s)
{
   // With 128-sector grains and 512 entries, one table covers 65536 sectors. Sector 81920 (40 MiB)
   // therefore uses directory entry 1 and table entry (81920 - 65536) / 128 = 128.
   uint32_t gti = SparseUtil_GTIndex(s, h.grainSize, h.numGTEsPerGT);
   uint32_t gtei = SparseUtil_GTEIndex(s, h.grainSize, h.numGTEsPerGT);
   uint32_t gde = Le32At(f, h.gdOffset * 512 + 4ull * gti);
   // A zero directory entry means there is no table to read. Returning 0 makes it look like an
   // unallocated grain, and without this check sector 0, the header, would be read as a table.
   if (gde == 0) {
      return 0;
   }
   return Le32At(f, (uint64_t)gde * 512 + 4ull * gtei);
}

/* Reads the whole virtual disk out of a sparse file with the format routines alone. */
std::vector<uint8_t> ReadDisk(const std::vector<uint8_t> &f)
{
   SparseExtentHeader h = EffectiveHeader(f);
   // Zero filling up front is what lets the loop skip grains without stored data.
   std::vector<uint8_t> disk(h.capacity * 512, 0);
   const DiskLibCompressOps *ops =
      (h.flags & SPARSEFLAG_COMPRESSED) ? DiskLibCompress_GetOps(h.compression) : nullptr;
   for (uint64_t s = 0; s < h.capacity; s += h.grainSize) {
      uint32_t gte = GteOf(f, h, s);
      // Covers both an unallocated grain (0) and one marked as zeros. Neither value is a data
      // offset, and both read as zeros here because no parent disk is consulted.
      if (gte <= SPARSE_GTE_ZERO) {
         continue;
      }
      uint64_t off = (uint64_t)gte * 512;
      // The last grain may reach past the capacity. With 65544 sectors, the grain at 65536 yields
      // only 8 sectors, 4096 bytes, and a full grain would overrun the buffer.
      uint64_t n = MIN(h.grainSize, h.capacity - s) * 512;
      if (ops) {
         struct iovec e = {disk.data() + s * 512, (size_t)n};
         // The table entry does not give the compressed length, so the decoder gets everything up
         // to the end of the file as its upper bound.
         uint64_t avail = f.size() - off;
         uint32_t r = DiskLibCompress_DecodeBlock(ops, nullptr, f.data() + off, avail,
                                                  h.grainSize, s,
                                                  (h.flags & SPARSEFLAG_MARKERS) != 0, 0,
                                                  (uint32_t)n, &e, 1, nullptr);
         EXPECT_EQ(r, 0u) << "grain at sector " << s;
      } else {
         memcpy(disk.data() + s * 512, f.data() + off, n);
      }
   }
   return disk;
}

} // namespace

TEST(SparseFormat, QemuHeadersDecodeAndMatchOurLayout)
{
   // The skip returns from the test body, so it has to stand here in the test itself, before any
   // fixture is made.
   SPARSE_NEED_QEMU();
   TempDir d;
   // Offsets follow from the size. For 4 GiB there are 128 tables of 4 sectors plus 1 directory
   // sector, 513 in all. The redundant set starts at 21, the primary at 21 + 513 = 534 and ends at
   // 1047, which rounds up to the grain multiple 1152.
   struct Case {
      const char *opts;
      uint64_t size;
      uint32_t flags, version;
      uint64_t rgd, gd, overhead;
   } cases[] = {
      {"subformat=monolithicSparse", 4ull << 30, 0x3, 1, 21, 534, 1152},
      {"subformat=monolithicSparse,zeroed_grain=on", 1ull << 30, 0x7, 2, 21, 150, 384},
   };
   for (const Case &c : cases) {
      std::string p = d / "a.vmdk";
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o " + std::string(c.opts) + " " + p + " " +
                   std::to_string(c.size)), 0);
      std::vector<uint8_t> f = ReadFile(p);
      SparseExtentHeader h = HeaderOf(f);
      EXPECT_EQ(h.magicNumber, SPARSE_MAGICNUMBER);
      EXPECT_EQ(h.flags, c.flags);
      EXPECT_EQ(h.version, c.version);
      EXPECT_EQ(h.capacity, c.size / 512);
      EXPECT_EQ(h.grainSize, 128u);
      EXPECT_EQ(h.numGTEsPerGT, 512u);
      EXPECT_EQ(h.rgdOffset, c.rgd);
      EXPECT_EQ(h.gdOffset, c.gd);
      EXPECT_EQ(h.overHead, c.overhead);
      // A new image holds no grains yet, so the file ends exactly where the metadata does.
      EXPECT_EQ(f.size(), c.overhead * 512);

      /* Our create-side header for the same disk is the same header. */
      SparseExtentHeader mine;
      SparseHeader_InitNew(&mine, h.capacity, 128, 512, 20, FALSE, 0, TRUE);
      // The initializer is not told about zeroed grains, so the bit is taken from the file. The
      // version must then be derived again, since flags 0x7 need version 2 where 0x3 needs only 1.
      mine.flags |= h.flags & SPARSEFLAG_ZERO_GTE;
      mine.version = SparseHeader_VersionFromFlags(mine.flags);
      uint8_t img[512];
      SparseHeader_ToDisk(&mine, img);
      EXPECT_EQ(memcmp(img, f.data(), 512), 0) << c.opts;

      /* Decoding and encoding give back the file's bytes. */
      SparseHeader_ToDisk(&h, img);
      EXPECT_EQ(memcmp(img, f.data(), 512), 0);

      /* Every GDE of both directories sits at its pregenerated place. */
      uint32_t n = SparseHeader_NumGDEs(&h);
      uint32_t gts = SparseUtil_GTSectors(h.numGTEsPerGT);
      // Tables lie back to back right after their directory. With the directory at 534, entry 0 is
      // 535, entry 1 is 539 and entry 127 is 1043.
      for (uint32_t i = 0; i < n; i++) {
         EXPECT_EQ(Le32At(f, h.gdOffset * 512 + 4 * i),
                   h.gdOffset + SparseUtil_GDSectors(n) + i * gts);
         EXPECT_EQ(Le32At(f, h.rgdOffset * 512 + 4 * i),
                   h.rgdOffset + SparseUtil_GDSectors(n) + i * gts);
      }
   }
}

TEST(SparseFormat, CreateLayoutArithmetic)
{
   // In the 2048-sector case, one directory sector and one 4-sector table take 5 sectors, so the
   // directories start at 1 and 6. The metadata ends at 11, and the overhead rounds up to 128.
   struct Case {
      uint64_t capacity, grain, desc;
      uint32_t gdes, gdSectors;
      uint64_t rgd, gd, overhead;
   } cases[] = {
      {8388608, 128, 0, 128, 1, 1, 514, 1152},
      {8388608, 128, 20, 128, 1, 21, 534, 1152},
      {2048, 128, 0, 1, 1, 1, 6, 128},
      /* A capacity that is not a whole number of GTs still gets a GT for its tail. */
      {65536 + 8, 128, 0, 2, 1, 1, 10, 128},
   };
   for (const Case &c : cases) {
      SparseExtentHeader h;
      SparseHeader_InitNew(&h, c.capacity, c.grain, 512, c.desc, FALSE, 0, TRUE);
      EXPECT_EQ(SparseHeader_NumGDEs(&h), c.gdes);
      EXPECT_EQ(SparseUtil_GDSectors(c.gdes), c.gdSectors);
      EXPECT_EQ(SparseUtil_GTSectors(512), 4u);
      EXPECT_EQ(h.rgdOffset, c.rgd);
      EXPECT_EQ(h.gdOffset, c.gd);
      EXPECT_EQ(h.overHead, c.overhead);
      EXPECT_EQ(h.descriptorOffset, c.desc ? 1u : 0u);
      EXPECT_EQ(h.flags, SPARSEFLAG_NEWLINE_TEST | SPARSEFLAG_REDUNDANT_GD);
      EXPECT_EQ(h.version, 1u);
   }
   /* Markers and compression: no redundant copy in the header, version 3. */
   SparseExtentHeader h;
   // The single directory takes the place right after the descriptor, yet the overhead is still
   // 384. That is the figure for two sets (21 + 2 * 129 = 279, rounded up), where one set would
   // end at 150 and round to 256.
   SparseHeader_InitNew(&h, 2097152, 128, 512, 20, TRUE, 1, TRUE);
   EXPECT_EQ(h.flags, SPARSEFLAG_NEWLINE_TEST | SPARSEFLAG_COMPRESSED | SPARSEFLAG_MARKERS);
   EXPECT_EQ(h.version, 3u);
   EXPECT_EQ(h.rgdOffset, 0u);
   EXPECT_EQ(h.gdOffset, 21u);
   EXPECT_EQ(h.overHead, 384u);
}

TEST(SparseFormat, VersionRules)
{
   // The upper 16 flag bits are the incompatible ones. An unknown one such as 0x40000 is refused
   // at version 3, but at version 4 the version verdict comes first, whatever the flags say.
   struct Case {
      uint32_t version, flags;
      SparseVersionCheck want;
      uint32_t flagsAfter;
   } cases[] = {
      {1, 0x3, SPARSE_VERSION_OK, 0x3},
      {3, 0x30003, SPARSE_VERSION_OK, 0x30003},
      {3, 0x40001, SPARSE_VERSION_BAD_FEATURE, 0x40001},
      {4, 0x1, SPARSE_VERSION_UNSUPPORTED, 0x1},
      {4, 0x40001, SPARSE_VERSION_UNSUPPORTED, 0x40001},
      /* Old versions lose incompatible bits they cannot have meant ... */
      {2, 0x20005, SPARSE_VERSION_OK, 0x5},
      {1, 0x80000001, SPARSE_VERSION_OK, 0x1},
      /* ... but never a compression bit: deflated grains read as plain data are garbage. */
      {2, 0x10005, SPARSE_VERSION_BAD_FEATURE, 0x10005},
      {0, 0x30001, SPARSE_VERSION_BAD_FEATURE, 0x30001},
   };
   for (const Case &c : cases) {
      SparseExtentHeader h;
      memset(&h, 0, sizeof h);
      h.version = c.version;
      h.flags = c.flags;
      // Starting from null shows that an accepted header leaves the reason untouched.
      const char *reason = nullptr;
      EXPECT_EQ(SparseHeader_CheckVersion(&h, &reason), c.want)
         << c.version << "/" << std::hex << c.flags;
      // The check may edit the header it is given: version 2 with 0x20005 comes back as 0x5.
      // Rejected headers must keep their flags.
      EXPECT_EQ(h.flags, c.flagsAfter);
      if (c.want == SPARSE_VERSION_UNSUPPORTED) {
         EXPECT_STREQ(reason, "Unsupported file header version.");
      } else if (c.want == SPARSE_VERSION_BAD_FEATURE) {
         EXPECT_STREQ(reason, "Unsupported incompatible flags.");
      } else {
         EXPECT_EQ(reason, nullptr);
      }
   }
   // The newest feature present decides: the zeroed-grain bit raises the version to 2, and the
   // marker bit raises it to 3.
   EXPECT_EQ(SparseHeader_VersionFromFlags(0x1), 1u);
   EXPECT_EQ(SparseHeader_VersionFromFlags(0x5), 2u);
   EXPECT_EQ(SparseHeader_VersionFromFlags(0x20001), 3u);
}

TEST(SparseFormat, GrainSizeRule)
{
   // A grain must be a power of two, which rules out 0 and 96 in either mode listed here. Sizes
   // below 8 sectors pass only when the second argument is true.
   struct Case {
      uint64_t grain;
      bool grelt, ok;
   } cases[] = {{8, false, true},  {128, false, true}, {4, false, false}, {4, true, true},
                {96, false, false}, {0, false, false}, {0, true, false},  {1, true, true}};
   for (const Case &c : cases) {
      EXPECT_EQ(SparseUtil_GrainSizeValid(c.grain, c.grelt), c.ok) << c.grain;
   }
}

TEST(SparseFormat, Probes)
{
   // 2048 bytes is the smallest length the legacy probe accepts. Zeros carry neither magic number,
   // so both probes must refuse.
   std::vector<uint8_t> img(2048, 0);
   EXPECT_FALSE(SparseHeader_ProbeImage(img.data(), nullptr, nullptr, nullptr));
   EXPECT_FALSE(LegacyHeader_ProbeImage(img.data(), img.size(), nullptr, nullptr));

   SparseExtentHeader h;
   SparseHeader_InitNew(&h, 4096, 128, 512, 20, FALSE, 0, TRUE);
   SparseHeader_ToDisk(&h, img.data());
   // The descriptor's offset and size come back in bytes (sector 1 gives 512), while the capacity
   // stays in sectors.
   uint64_t off = 0, size = 0, cap = 0;
   EXPECT_TRUE(SparseHeader_ProbeImage(img.data(), &off, &size, &cap));
   EXPECT_EQ(off, 512u);
   EXPECT_EQ(size, 20u * 512);
   EXPECT_EQ(cap, 4096u);
   EXPECT_TRUE(SparseHeader_ProbeImage(img.data(), nullptr, nullptr, nullptr));

   LegacySparseHeader lh;
   memset(&lh, 0, sizeof lh);
   lh.magicNumber = LEGACY_SPARSE_MAGICNUMBER;
   lh.flags = LEGACYFLAG_ROOT | LEGACYFLAG_BIG;
   lh.diskNum = 2;
   lh.numDisks = 3;
   // Reuses the buffer, so the legacy magic replaces the sparse one written above.
   LegacyHeader_ToDisk(&lh, img.data());
   EXPECT_EQ(memcmp(img.data(), "COWD", 4), 0);
   uint32_t dn = 0, nd = 0;
   EXPECT_TRUE(LegacyHeader_ProbeImage(img.data(), img.size(), &dn, &nd));
   EXPECT_EQ(dn, 2u);
   EXPECT_EQ(nd, 3u);
   /* A file shorter than the legacy header is not a legacy extent. */
   EXPECT_FALSE(LegacyHeader_ProbeImage(img.data(), 2047, &dn, &nd));
}

TEST(SparseFormat, LegacyCapacityRules)
{
   LegacySparseHeader h;
   memset(&h, 0, sizeof h);
   h.flags = LEGACYFLAG_ROOT;
   h.u.root.cylinders = 100;
   h.u.root.heads = 16;
   h.u.root.sectors = 63;
   // Differs on purpose from the geometry's 100800 sectors, so the result shows which field was
   // used: geometry for a root, this count otherwise.
   h.numSectors = 5;
   EXPECT_EQ(LegacyHeader_Capacity(&h, 0), 100u * 16 * 63);
   h.flags = 0;
   EXPECT_EQ(LegacyHeader_Capacity(&h, 0), 5u);
   /* BIG: the per-file size caps what is left of the whole disk from this file on. */
   h.flags = LEGACYFLAG_BIG | LEGACYFLAG_ROOT;
   h.totalCapacity = 10000000;
   EXPECT_EQ(LegacyHeader_Capacity(&h, 0), LEGACY_DEFAULT_COWDISKSIZE);
   // The second argument is the sector where this file starts in the whole disk. Two full files
   // precede it, so only the remainder is left, and it is below the cap.
   EXPECT_EQ(LegacyHeader_Capacity(&h, 2 * LEGACY_DEFAULT_COWDISKSIZE),
             10000000u - 2 * LEGACY_DEFAULT_COWDISKSIZE);
   h.flags = LEGACYFLAG_BIG;
   h.singleCOWDiskSize = 1000;
   h.totalCapacity = 0;
   // With no total capacity recorded, the result comes from this count, which is under the
   // 1000-sector cap.
   h.numSectors = 600;
   EXPECT_EQ(LegacyHeader_Capacity(&h, 0), 600u);
}

TEST(SparseFormat, QemuWrittenDataFoundThroughTables)
{
   SPARSE_NEED_QEMU();
   TempDir d;
   std::string p = d / "w.vmdk", raw = d / "w.raw";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 64M"), 0);
   /* Grains out of order, a partial grain, and one past the first GT's coverage. */
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x11 1M 64k' -c 'write -P 0x22 0 4k' "
                "-c 'write -P 0x33 40M 128k' -c 'write -P 0x44 63M 3k' " + p +
                " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + raw), 0);
   std::vector<uint8_t> f = ReadFile(p);
   std::vector<uint8_t> want = ReadFile(raw);
   // Vector equality also compares lengths, so a wrong capacity fails as well as wrong data.
   EXPECT_EQ(ReadDisk(f), want);

   /* The redundant tables mirror the primaries entry for entry. */
   SparseExtentHeader h = HeaderOf(f);
   uint32_t n = SparseHeader_NumGDEs(&h);
   for (uint32_t i = 0; i < n; i++) {
      uint32_t gde = Le32At(f, h.gdOffset * 512 + 4 * i);
      uint32_t rgde = Le32At(f, h.rgdOffset * 512 + 4 * i);
      // Both sets have the same inner layout, so matching tables differ by the distance between
      // the directories. For 64 MiB these are at 21 and 30, and primary entry 31 pairs with 22.
      EXPECT_EQ(rgde, gde + h.rgdOffset - h.gdOffset);
      // 2048 bytes is one whole table, 512 entries of 4 bytes.
      EXPECT_EQ(memcmp(f.data() + (uint64_t)gde * 512, f.data() + (uint64_t)rgde * 512, 2048),
                0);
   }
}

TEST(SparseFormat, QemuStreamOptimizedGrainsDecompress)
{
   SPARSE_NEED_QEMU();
   TempDir d;
   std::string src = d / "src.vmdk", so = d / "so.vmdk", raw = d / "so.raw";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + src + " 16M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x5a 0 200k' -c 'write -P 0xa5 9M 3k' " + src +
                " >/dev/null && head -c 65536 /dev/urandom > " + (d / "rnd") +
                " && qemu-io -f vmdk -c 'write -P 0 4M 64k' " + src + " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O vmdk -o subformat=streamOptimized " + src + " " + so), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + so + " " + raw), 0);
   std::vector<uint8_t> f = ReadFile(so);
   SparseExtentHeader h = EffectiveHeader(f);
   EXPECT_TRUE(h.flags & SPARSEFLAG_COMPRESSED);
   EXPECT_TRUE(h.flags & SPARSEFLAG_MARKERS);
   EXPECT_EQ(h.compression, SPARSE_COMPRESSALGORITHM_DEFLATE);
   // Confirms that the footer was picked up, since the header at the front may hold only the
   // marker value.
   EXPECT_NE(h.gdOffset, SPARSE_GD_AT_END);
   EXPECT_EQ(SparseHeader_CheckVersion(&h, nullptr), SPARSE_VERSION_OK);
   EXPECT_EQ(ReadDisk(f), ReadFile(raw));
}
