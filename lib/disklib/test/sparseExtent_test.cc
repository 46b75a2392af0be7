/*
 * Sparse extents through the whole disk library, against qemu-img and qemu-io: files they
 * made read back as their raw conversion; our writes (sequential, scattered, partial
 * grains, into a child over a qemu-made parent) pass qemu-img check and compare; the
 * checker finds nothing on healthy files and repairs damaged ones; a writer killed in the
 * middle leaves a file that repairs and keeps every completed write.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "bitVector.h"
#include "cryptoKey.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "file.h"
#include "log.h"
#include "sparseExtentInt.h"
#include "sparseTestUtil.h"

using namespace sparsetest;

namespace {

// The library is started and stopped around each test, and gtest builds a new fixture per test, so
// d is a fresh directory every time. d / "name" gives the path of a file in it as a string.
// TearDown runs before d is destroyed, so the library shuts down while its files still exist.
class SparseDisk : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      // Setting the variable to any value, even an empty one, sends the library's log to stderr.
      // The lambda captures nothing, so it converts to the plain function pointer used for both
      // callbacks.
      if (getenv("ZV_TEST_LOG")) {
         auto f = [](const char *fmt, va_list ap) { vfprintf(stderr, fmt, ap); };
         Log_RegisterCallbacks(f, f);
      }
   }
   void TearDown() override { DiskLib_Exit(); }

   static std::vector<uint8_t> ReadAll(DiskHandle h, uint64_t sectors)
   {
      // The buffer starts as 0xCC, not zeros, so sectors that a read forgets to fill cannot pass
      // for unallocated ones.
      std::vector<uint8_t> buf(sectors * 512, 0xCC);
      EXPECT_EQ(DiskLib_Read(h, 0, sectors, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      return buf;
   }

   TempDir d;
};

// One test write, used in two ways: WriteTo sends it to the disk and ApplyRaw puts the same bytes
// into an in-memory image. Offset and length must both be multiples of 512, because WriteTo
// divides them and would silently drop a remainder.
struct Write {
   uint64_t offset; /* bytes, sector-aligned */
   uint64_t length;
   uint8_t fill;
};

// Each sector is filled with fill plus its index in the write, modulo 256, so swapped or shifted
// sectors show up in a compare. With fill 0x10, sector 0 holds 0x10 and sector 240 holds 0x00. The
// pattern repeats after 256 sectors, that is 128 KiB.
std::vector<uint8_t> Pattern(const Write &w)
{
   std::vector<uint8_t> v(w.length);
   for (size_t i = 0; i < v.size(); i++) {
      v[i] = (uint8_t)(w.fill + i / 512);
   }
   return v;
}

// Keeps the expected image in step with the disk. Writes may overlap, so calls must come in the
// same order as the WriteTo calls. There is no bounds check: raw must already reach w.offset +
// w.length.
void ApplyRaw(std::vector<uint8_t> &raw, const Write &w)
{
   std::vector<uint8_t> p = Pattern(w);
   memcpy(raw.data() + w.offset, p.data(), p.size());
}

// The pattern buffer is a local, so the request has to be finished by the time DiskLib_Write
// returns.
DiskLibError WriteTo(DiskHandle h, const Write &w)
{
   std::vector<uint8_t> p = Pattern(w);
   return DiskLib_Write(h, w.offset / 512, w.length / 512, p.data(), nullptr, nullptr);
}

// Any non-zero exit of qemu-img check counts as not clean, which covers a file that qemu-img
// cannot open as well as one with errors in its tables.
bool QemuCheckClean(const std::string &path)
{
   return Sh("qemu-img check -q -f vmdk " + path + " >/dev/null 2>&1") == 0;
}

} // namespace

// qemu's own raw conversion of each file is the expected content, so the library is compared with
// qemu's reading of the file and not with a hand-made image.
TEST_F(SparseDisk, QemuMadeFilesReadBackAsTheirRawImage)
{
   SPARSE_NEED_QEMU();
   struct Case {
      const char *name;
      const char *opts;
      bool convertStream;
   } cases[] = {
      {"mono", "subformat=monolithicSparse", false},
      {"zeroed", "subformat=monolithicSparse,zeroed_grain=on", false},
      {"split", "subformat=twoGbMaxExtentSparse", false},
      {"stream", "subformat=monolithicSparse", true},
   };
   for (const Case &c : cases) {
      std::string p = d / (std::string(c.name) + ".vmdk");
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o " + std::string(c.opts) + " " + p + " 40M"), 0);
      // The writes cover different mappings of 64 KiB grains: 100k fills one grain and part of the
      // next, 3k lies inside one grain, the zeros at 2M may be stored or only marked, and 33M
      // falls in the second grain table, since one table covers 32 MiB.
      ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x61 0 100k' -c 'write -P 0x62 1M 3k' "
                   "-c 'write -P 0 2M 64k' -c 'write -P 0x63 33M 200k' " + p + " >/dev/null"), 0);
      // The stream case converts the sparse file just written and then tests the result, so p must
      // be replaced before the raw image is made from it.
      if (c.convertStream) {
         std::string so = d / "so.vmdk";
         ASSERT_EQ(Sh("qemu-img convert -O vmdk -o subformat=streamOptimized " + p + " " + so),
                   0);
         p = so;
      }
      std::string raw = d / "raw";
      ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + raw), 0);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(p.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h), DISKLIBERR_SUCCESS)
         << c.name;
      std::vector<uint8_t> want = ReadFile(raw);
      EXPECT_EQ(ReadAll(h, 40 * 2048), want) << c.name;
      /* A read that starts and ends inside grains. */
      std::vector<uint8_t> part(7 * 512);
      // Sector 2047 is the last one of grain 15, which was not written; sectors 2048 to 2053 are
      // the 3k written at 1M. The request therefore joins one unallocated sector and six stored
      // ones.
      EXPECT_EQ(DiskLib_Read(h, 2047, 7, part.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(memcmp(part.data(), want.data() + 2047 * 512, part.size()), 0);
      DiskLib_Close(h);
   }
}

// Each write goes to the disk and to raw, then the two are compared three times: through the
// handle that wrote, through qemu after the close, and through a second writable open. The first
// finds errors in the live tables, the later ones errors in what reached the file.
TEST_F(SparseDisk, OurWritesPassQemuCheckAndCompare)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "w.vmdk";
   const uint64_t size = 80ull << 20;
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 80M"), 0);
   std::vector<Write> writes = {
      {0, 1 << 20, 0x10},                   /* sequential whole grains */
      {5 << 20, 4096, 0x20},                /* inside one grain */
      {(5 << 20) + 61440, 8192, 0x30},      /* across a grain boundary */
      {(32ull << 20) - 4096, 8192, 0x40},   /* across two grain tables */
      {512, 1024, 0x50},                    /* over allocated data */
      {size - 512, 512, 0x60},              /* the last sector */
   };
   // With a constant seed the generator gives the same writes on every run, so a failure can be
   // repeated. Start sectors stay below the total minus 64 and lengths are 1 to 63 sectors, so no
   // write passes the end of the disk.
   std::mt19937 rng(7);
   for (int i = 0; i < 40; i++) {
      uint64_t off = (rng() % (size / 512 - 64)) * 512;
      writes.push_back({off, (1 + rng() % 63) * 512, (uint8_t)(0x70 + i)});
   }
   std::vector<uint8_t> raw(size, 0);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   for (const Write &w : writes) {
      ASSERT_EQ(WriteTo(h, w), DISKLIBERR_SUCCESS) << w.offset;
      ApplyRaw(raw, w);
   }
   EXPECT_EQ(ReadAll(h, size / 512), raw);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   WriteFile(d / "want.raw", raw.data(), raw.size());
   EXPECT_TRUE(QemuCheckClean(p));
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);
   /* The header is clean again and both table copies agree. */
   std::vector<uint8_t> f = ReadFile(p);
   SparseExtentHeader hdr;
   SparseHeader_FromDisk(f.data(), &hdr);
   EXPECT_EQ(hdr.uncleanShutdown, 0);
   // Data is added in whole grains behind a grain-aligned metadata area, so with 128-sector grains
   // the file size must be a multiple of 65536.
   EXPECT_EQ(f.size() % (hdr.grainSize * 512), 0u);

   /* A writable open runs the checker; it finds nothing. */
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadAll(h, size / 512), raw);
   DiskLib_Close(h);
}

/* Whole new grains are written from the caller's own scatter list, of any entry shape. */
TEST_F(SparseDisk, WholeGrainsFromAScatterListReachTheFileAsGiven)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "v.vmdk";
   const uint64_t size = 4ull << 20, grain = 64 << 10;
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 4M"), 0);
   std::vector<uint8_t> raw(size, 0);
   // All of raw is random, but only the three runs are written from it. Bytes taken from the wrong
   // place in the list then differ from the expected ones almost surely.
   std::mt19937 rng(11);
   for (uint8_t &b : raw) {
      b = (uint8_t)rng();
   }
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   /* Runs of 1, 3 and 12 grains, each from entries that split sectors and grains anywhere. */
   const std::vector<std::pair<uint64_t, std::vector<size_t>>> runs = {
      {grain, {grain}},
      {5 * grain, {1, 511, 4096, 100000, 3 * grain - 104608}},
      {20 * grain, {12 * grain - 7, 7}},
   };
   // Builds one request per run. The entries follow each other in raw without gaps, so the
   // expected result does not depend on how the run is cut. The second run has entries of 1, 511,
   // 4096, 100000 and 92000 bytes, together 196608, or three grains.
   for (const auto &[at, lengths] : runs) {
      std::vector<struct iovec> e;
      uint64_t n = 0;
      for (size_t len : lengths) {
         e.push_back({raw.data() + at + n, len});
         n += len;
      }
      // The remaining fields start as zero. numSectors and numBytes must describe the same length
      // as the entries: the run of three grains gives 384 sectors and 196608 bytes.
      IOVector v{};
      v.read = FALSE;
      v.startSector = at / 512;
      v.numSectors = n / 512;
      v.numBytes = n;
      v.numEntries = (uint32_t)e.size();
      v.entries = e.data();
      ASSERT_EQ(DiskLib_DoIO(h, &v, nullptr, nullptr), DISKLIBERR_SUCCESS) << at;
   }
   // The expected image is built apart from raw: zeros, plus the three runs. A comparison with raw
   // itself would demand random data in places that were not written.
   std::vector<uint8_t> want(size, 0);
   for (const auto &[at, lengths] : runs) {
      uint64_t n = 0;
      for (size_t len : lengths) {
         n += len;
      }
      memcpy(want.data() + at, raw.data() + at, n);
   }
   EXPECT_EQ(ReadAll(h, size / 512), want);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   WriteFile(d / "want.raw", want.data(), want.size());
   EXPECT_TRUE(QemuCheckClean(p));
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);
}

// Compressed grains have varying sizes and are packed one after another, so a grown grain fits
// only at the end of the file. The test appends a new grain, changes that same grain again, then
// tries to change grain 0, which has others behind it.
TEST_F(SparseDisk, CompressedFilesTakeAppendsAndRewriteOnlyTheirLastGrain)
{
   SPARSE_NEED_QEMU();
   std::string src = d / "src.vmdk", p = d / "so.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + src + " 4M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x71 0 128k' " + src + " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O vmdk -o subformat=streamOptimized " + src + " " + p), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + (d / "raw")), 0);
   std::vector<uint8_t> raw = ReadFile(d / "raw");

   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   Write fresh = {1 << 20, 4096, 0x12};     /* a new grain, partly written */
   ASSERT_EQ(WriteTo(h, fresh), DISKLIBERR_SUCCESS);
   ApplyRaw(raw, fresh);
   Write again = {(1 << 20) + 8192, 512, 0x13}; /* the last block of the file: rewritten */
   ASSERT_EQ(WriteTo(h, again), DISKLIBERR_SUCCESS);
   ApplyRaw(raw, again);
   /* An interior block cannot be rewritten in place. */
   Write interior = {0, 512, 0x14};
   // The refused write is not applied to raw, so the comparison below also shows that the attempt
   // left the old data in place.
   EXPECT_EQ(DISKLIB_ERROR_CLASS(WriteTo(h, interior)), DISKLIBERR_RDONLY);
   EXPECT_EQ(ReadAll(h, raw.size() / 512), raw);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   /* The file ends with an end-of-stream marker, and qemu-img reads what we wrote. */
   std::vector<uint8_t> f = ReadFile(p);
   // An end-of-stream marker is a sector of zeros, so the last 512 bytes must all be zero after
   // the close.
   EXPECT_EQ(std::vector<uint8_t>(f.end() - 512, f.end()), std::vector<uint8_t>(512, 0));
   WriteFile(d / "want.raw", raw.data(), raw.size());
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);
}

/*
 * Stream files from qemu-img convert end either with a zero sector (read as an
 * end-of-stream marker) or with the last sector of their last grain. Writes must go after
 * whichever it is, never over the grain; a file cut inside its last grain is refused.
 */
TEST_F(SparseDisk, QemuStreamFilesKeepTheirLastGrainUnderWrites)
{
   SPARSE_NEED_QEMU();
   const uint64_t size = 72ull << 20, grain = 64 << 10; /* three grain tables */
   // The two shapes come from the content of the last grain alone: one that compresses well leaves
   // room for the zero sector at the end, a random one makes the compressed block itself end the
   // file.
   struct Case {
      const char *what;
      bool randomTail; /* incompressible last grain: the block ends the file */
   } cases[] = {
      {"ends with a marker", false},
      {"ends with a grain", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Only the first and the last grain hold data. The last one is either 16 steps of 4 KiB from
      // 0x40 to 0x4F, which compress well, or random bytes, which do not. The zero middle leaves
      // room for the writes below.
      std::vector<uint8_t> raw(size, 0);
      std::mt19937 rng(11);
      for (uint64_t i = 0; i < grain; i++) {
         raw[i] = (uint8_t)(i / 512 + 1);
         raw[size - grain + i] = c.randomTail ? (uint8_t)rng() : (uint8_t)(0x40 + i / 4096);
      }
      std::string src = d / "src.raw", p = d / "so.vmdk", want = d / "want.raw";
      WriteFile(src, raw.data(), raw.size());
      ASSERT_EQ(Sh("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " + src +
                   " " + p), 0);
      std::vector<uint8_t> orig = ReadFile(p);
      ASSERT_EQ(orig.size() % 512, 0u);
      // Confirms that qemu-img produced the shape this case needs. Without the check, another way
      // of ending the file would let both cases run on the same shape and prove nothing about the
      // other.
      bool zeroTail = std::all_of(orig.end() - 512, orig.end(), [](uint8_t b) { return b == 0; });
      ASSERT_EQ(zeroTail, !c.randomTail) << "qemu-img made another shape of file";
      SparseExtentHeader hdr;
      SparseHeader_FromDisk(orig.data(), &hdr);
      ASSERT_TRUE(hdr.flags & SPARSEFLAG_MARKERS);
      /* qemu's grains: from the end of the metadata to the end (less a final marker). */
      size_t dataFrom = hdr.overHead * 512, dataTo = orig.size() - (zeroTail ? 512 : 0);

      /* Two sessions: into qemu's file, then into the file as this library closed it. */
      std::vector<Write> rounds[] = {
         {{1 << 20, (size_t)grain, 0x21}, {(2 << 20) + 4096, 4096, 0x22}},
         {{70ull << 20, (size_t)grain, 0x23}},
      };
      // Each round opens, writes, reads and closes. The second round starts from a file whose end
      // this library wrote, which may have another form than the end qemu wrote.
      for (const std::vector<Write> &round : rounds) {
         DiskHandle h = nullptr;
         ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
         for (const Write &w : round) {
            ASSERT_EQ(WriteTo(h, w), DISKLIBERR_SUCCESS) << w.offset;
            ApplyRaw(raw, w);
         }
         EXPECT_EQ(ReadAll(h, size / 512), raw);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
         std::vector<uint8_t> now = ReadFile(p);
         // The size is checked first with an ASSERT, because std::equal reads as many bytes from
         // now as lie between dataFrom and dataTo and would run past the end of a shorter file.
         ASSERT_GE(now.size(), dataTo);
         EXPECT_TRUE(std::equal(orig.begin() + dataFrom, orig.begin() + dataTo,
                                now.begin() + dataFrom))
            << "a grain qemu wrote was changed";
         WriteFile(want, raw.data(), raw.size());
         EXPECT_TRUE(QemuCheckClean(p));
         EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + want), 0);
      }

      // The cut below relies on the last grain reaching to the end of the file. With a final
      // marker, the same 1024 bytes would not all come out of the grain.
      if (!c.randomTail) {
         continue;
      }
      /* Cut inside the last grain qemu wrote: a writable open refuses and changes nothing. */
      std::vector<uint8_t> cut(orig.begin(), orig.begin() + dataTo - 1024);
      WriteFile(p, cut.data(), cut.size());
      DiskHandle h = nullptr;
      // The library has to notice that the block's data is incomplete. Comparing the file
      // afterwards shows that the refused open neither appended a marker nor altered the header.
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Open(p.c_str(), 0, nullptr, &h)),
                DISKLIBERR_NEEDSREPAIR);
      EXPECT_EQ(ReadFile(p), cut);
   }
}

// Every byte of the parent is 0xAA and the child starts empty, so each byte read from the child
// shows its source: 0xAA from the parent, a pattern or zero from the child. Partial writes must
// copy the rest of their grain from the parent.
TEST_F(SparseDisk, ChildOverQemuParent)
{
   SPARSE_NEED_QEMU();
   std::string parent = d / "parent.vmdk", child = d / "child.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + parent + " 8M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0xaa 0 8M' " + parent + " >/dev/null"), 0);
   // The command runs inside the directory so that the child records its parent by the bare name
   // parent.vmdk, relative to its own place.
   ASSERT_EQ(Sh("cd " + d.path() + " && qemu-img create -q -f vmdk -b parent.vmdk -F vmdk "
                "-o subformat=monolithicSparse child.vmdk"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + parent + " " + (d / "p.raw")), 0);
   std::vector<uint8_t> raw = ReadFile(d / "p.raw");
   ASSERT_EQ(raw.size(), 8u << 20);

   DiskHandle h = nullptr;
   // The child is opened together with its parent, as DISKLIB_OPEN_FOLLOW_PARENT asks. The reads
   // and the partial writes below depend on the parent's data being reachable.
   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &h),
             DISKLIBERR_SUCCESS);
   /* Unwritten grains come from the parent. */
   EXPECT_EQ(ReadAll(h, raw.size() / 512), raw);
   // Grains are 65536 bytes, so the first write covers bytes 4096 to 8191 of grain 1. The last one
   // covers the last but one sector of the disk, which needs both the sectors before it and the
   // one behind it from the parent.
   std::vector<Write> writes = {
      {65536 + 4096, 4096, 0x11},      /* middle of a grain: head and tail from the parent */
      {3 * 65536 + 16384, 49152, 0x22}, /* to the grain's end: head only */
      {7 * 65536, 65536, 0x33},         /* a whole grain: no parent read */
      {(8u << 20) - 1024, 512, 0x44},
   };
   for (const Write &w : writes) {
      ASSERT_EQ(WriteTo(h, w), DISKLIBERR_SUCCESS);
      ApplyRaw(raw, w);
   }
   /* Zeros over a whole grain of a child are stored as zeros (the parent is not zero). */
   std::vector<uint8_t> zeros(65536, 0);
   ASSERT_EQ(DiskLib_Write(h, 20 * 128, 128, zeros.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   // Sector 20 x 128 is byte 20 x 65536. If the zeros had been dropped as needless, the parent's
   // 0xAA would show through here and the comparison would fail.
   memset(raw.data() + 20 * 65536, 0, 65536);
   EXPECT_EQ(ReadAll(h, raw.size() / 512), raw);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   WriteFile(d / "want.raw", raw.data(), raw.size());
   EXPECT_TRUE(QemuCheckClean(child));
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + child + " " + (d / "want.raw")), 0);
}

namespace {

/* Opens a bare extent file for checking, without I/O set-up. */
SparseExtent *OpenExtent(const std::string &path, uint32 flags)
{
   DiskExtent *e = nullptr;
   // The extent opener takes the file name in the form an extent line of a descriptor has it,
   // between double quotes. Text without quotes is refused, as OpenRefusals shows.
   std::string text = "\"" + path + "\"";
   DiskLibError err = sparseExtentInterface.open(flags, EXTENT_ACCESS_RW, text.c_str(), "",
                                                 DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr, &e);
   EXPECT_EQ(err, DISKLIBERR_SUCCESS);
   // On failure the caller gets null and must stop there. On success it owns the extent and has to
   // close it through sparseExtentInterface.close(&se->header).
   return err == DISKLIBERR_SUCCESS ? SparseOf(e) : nullptr;
}

// Reads a grain table entry straight from the file's bytes in two steps: entry gt of the chosen
// directory gives the sector of a table, and entry e of that table is the result. If the directory
// is at sector 6 and its entry 0 holds 7, entry 5 of table 0 is read at byte 7 x 512 + 20 = 3604.
// There are no bounds checks, so f must hold the table.
uint32_t GTEAt(const std::vector<uint8_t> &f, const SparseExtentHeader &h, bool redundant,
               uint32_t gt, uint32_t e)
{
   uint64_t base = redundant ? h.rgdOffset : h.gdOffset;
   uint32_t gde;
   memcpy(&gde, f.data() + base * 512 + 4 * gt, 4);
   uint32_t v;
   memcpy(&v, f.data() + (uint64_t)gde * 512 + 4 * e, 4);
   return v;
}

// Changes one entry in one of the two table copies, with the same two-step lookup as GTEAt, and
// rewrites the whole file. The other copy keeps its value unless the caller patches that too. h
// must be the header of this very file.
void PatchGTE(const std::string &path, const SparseExtentHeader &h, bool redundant, uint32_t gt,
              uint32_t e, uint32_t value)
{
   std::vector<uint8_t> f = ReadFile(path);
   uint64_t base = redundant ? h.rgdOffset : h.gdOffset;
   uint32_t gde;
   memcpy(&gde, f.data() + base * 512 + 4 * gt, 4);
   memcpy(f.data() + (uint64_t)gde * 512 + 4 * e, &value, 4);
   WriteFile(path, f.data(), f.size());
}

} // namespace

// Goes through the life of a damaged file: the checker passes it while healthy, an entry and the
// tail are then damaged, a writable open refuses, the repair mends it, and the open succeeds with
// the old content.
TEST_F(SparseDisk, CheckerFindsNothingOnHealthyFilesAndRepairsDamage)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "c.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 16M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x31 0 256k' -c 'write -P 0x32 9M 64k' " + p +
                " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + (d / "want.raw")), 0);

   SparseExtent *se = OpenExtent(p, DISKLIB_OPEN_NOIO);
   ASSERT_NE(se, nullptr);
   // SparseChecker_Check returns success whenever the check itself could run. Findings come back
   // separately: res stays null for a healthy file, and for a damaged one it holds what
   // SparseChecker_Repair needs.
   SparseCheckFlags flags = {};
   SparseCheckResult *res = nullptr;
   EXPECT_EQ(SparseChecker_Check(se, &flags, &res), DISKLIBERR_SUCCESS);
   EXPECT_EQ(res, nullptr);
   EXPECT_FALSE(flags.corrupt || flags.unrepairable || flags.notUnclean || flags.headerUnusable);
   sparseExtentInterface.close(&se->header);

   /* Damage: a primary entry pointing past the file (its copy is right) and 100 stray bytes. */
   std::vector<uint8_t> f = ReadFile(p);
   SparseExtentHeader h;
   SparseHeader_FromDisk(f.data(), &h);
   // Grain 2 belongs to the 256k written at 0, so its entry was in use. Sector 0x7FFFFF00 is close
   // to 1 TiB into the file, far beyond its end. The redundant copy still holds the right sector,
   // which is why no data is lost.
   PatchGTE(p, h, false, 0, 2, 0x7FFFFF00);
   ASSERT_EQ(Sh("head -c 100 /dev/zero >> " + p), 0);
   EXPECT_FALSE(QemuCheckClean(p));

   /* A writable open refuses the file until it is repaired. */
   DiskHandle dh = nullptr;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Open(p.c_str(), 0, nullptr, &dh)),
             DISKLIBERR_NEEDSREPAIR);

   // An extent opened with DISKLIB_OPEN_NOIO can be had even from the damaged file that a normal
   // writable open just refused. That is what lets the checker reach it.
   se = OpenExtent(p, DISKLIB_OPEN_NOIO);
   ASSERT_NE(se, nullptr);
   flags = {};
   EXPECT_EQ(SparseChecker_Check(se, &flags, &res), DISKLIBERR_SUCCESS);
   ASSERT_NE(res, nullptr);
   EXPECT_TRUE(flags.corrupt);
   EXPECT_FALSE(flags.unrepairable);
   // The order matters: the repair works from the result of the check on the same open extent, so
   // res is freed after it and the extent closed last.
   EXPECT_EQ(SparseChecker_Repair(se, res), DISKLIBERR_SUCCESS);
   SparseChecker_Free(res);
   sparseExtentInterface.close(&se->header);
   EXPECT_TRUE(QemuCheckClean(p));
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &dh), DISKLIBERR_SUCCESS);
   DiskLib_Close(dh);
}

// When two entries name the same grain, nothing in the file says which of them is right. The
// checker must report such a file as beyond repair, and the repair must decline it.
TEST_F(SparseDisk, TwoEntriesSharingAGrainAreNotRepairable)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "dup.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 4M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x31 0 128k' " + p + " >/dev/null"), 0);
   std::vector<uint8_t> f = ReadFile(p);
   SparseExtentHeader h;
   SparseHeader_FromDisk(f.data(), &h);
   uint32_t first = GTEAt(f, h, false, 0, 0);
   // Both table copies get the same wrong value. With one copy left correct, the checker could
   // settle the matter from that copy, as it does in the test above.
   for (bool r : {false, true}) {
      PatchGTE(p, h, r, 0, 1, first);
   }
   SparseExtent *se = OpenExtent(p, DISKLIB_OPEN_NOIO);
   ASSERT_NE(se, nullptr);
   SparseCheckFlags flags = {};
   SparseCheckResult *res = nullptr;
   EXPECT_EQ(SparseChecker_Check(se, &flags, &res), DISKLIBERR_SUCCESS);
   EXPECT_NE(res, nullptr);
   EXPECT_TRUE(flags.corrupt);
   EXPECT_TRUE(flags.unrepairable);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(SparseChecker_Repair(se, res)), DISKLIBERR_NEEDSREPAIR);
   SparseChecker_Free(res);
   sparseExtentInterface.close(&se->header);
}

/*
 * What the library's check says about a damaged file is what its repair then does: a
 * file reported repairable is mended (and checks clean afterwards), one reported not
 * repairable is refused by repair and left as it was.
 */
TEST_F(SparseDisk, CheckVerdictIsWhatRepairDoes)
{
   SPARSE_NEED_QEMU();
   // base.vmdk is not touched after it is made. Each case damages a copy of its bytes and writes
   // that to p, so the cases do not influence each other, and want.raw serves for all of them.
   std::string base = d / "base.vmdk", p = d / "c.vmdk", want = d / "want.raw";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + base + " 80M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x31 0 256k' -c 'write -P 0x32 40M 64k' " + base +
                " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + base + " " + want), 0);
   const std::vector<uint8_t> orig = ReadFile(base);
   SparseExtentHeader h;
   SparseHeader_FromDisk(orig.data(), &h);
   auto setU32 = [](std::vector<uint8_t> &f, uint64_t at, uint32_t v) {
      memcpy(f.data() + at, &v, 4);
   };
   // Gives the byte offset of a table entry. The lookup goes through orig and not through the
   // damaged copy, so it stays right even when a case changes directory entries.
   auto gteAt = [&](bool redundant, uint32_t gt, uint32_t e) {
      uint32_t gde;
      memcpy(&gde, orig.data() + (redundant ? h.rgdOffset : h.gdOffset) * 512 + 4 * gt, 4);
      return (uint64_t)gde * 512 + 4 * e;
   };
   uint32_t first;
   memcpy(&first, orig.data() + gteAt(false, 0, 0), 4);

   // A case changes the file's bytes in memory and says what must follow. Data can be lost
   // although the repair succeeds, so keepsData is separate from repairable.
   struct Case {
      const char *what;
      std::function<void(std::vector<uint8_t> &)> damage;
      bool repairable;
      bool keepsData; /* after repair the disk reads as before the damage */
   } cases[] = {
      {"two entries share one grain",
       [&](std::vector<uint8_t> &f) {
          setU32(f, gteAt(false, 0, 1), first);
          setU32(f, gteAt(true, 0, 1), first);
       },
       false, false},
      {"an entry past the end of the file",
       [&](std::vector<uint8_t> &f) { setU32(f, gteAt(false, 0, 2), 0x7FFFFF00); }, true, true},
      {"an entry past the end in both copies",
       [&](std::vector<uint8_t> &f) {
          // With both copies wrong, nothing remains that says where grain 2 was stored. The repair
          // can make the file consistent, but the grain's data is gone, so the content is not
          // compared.
          setU32(f, gteAt(false, 0, 2), 0x7FFFFF00);
          setU32(f, gteAt(true, 0, 2), 0x7FFFFF00);
       },
       true, false},
      {"two directory entries name one table",
       [&](std::vector<uint8_t> &f) {
          // Entry 1 of each directory is made to name table 0. The disk has data at 40M, which
          // lies in table 1, and it must survive, so clearing the duplicate is not enough: the
          // repair has to find table 1 again.
          uint32_t gd0, rgd0;
          memcpy(&gd0, f.data() + h.gdOffset * 512, 4);
          memcpy(&rgd0, f.data() + h.rgdOffset * 512, 4);
          setU32(f, h.gdOffset * 512 + 4, gd0);
          setU32(f, h.rgdOffset * 512 + 4, rgd0);
       },
       true, true},
      {"a grain nobody names at the tail",
       [&](std::vector<uint8_t> &f) { f.insert(f.end(), h.grainSize * 512, 0x5A); }, true,
       true},
      {"stray bytes at the tail", [&](std::vector<uint8_t> &f) { f.insert(f.end(), 100, 0); },
       true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> f = orig;
      c.damage(f);
      WriteFile(p, f.data(), f.size());
      DiskLibCheckResult *res = nullptr;
      ASSERT_EQ(DiskLib_Check(p.c_str(), nullptr, &res), DISKLIBERR_SUCCESS);
      ASSERT_NE(res, nullptr);
      EXPECT_TRUE(res->problemsFound);
      EXPECT_EQ(!res->cannotRepair, c.repairable);
      // The repair acts on the findings of the check just made. The result is freed straight
      // afterwards, before any branch, so each path below releases it.
      DiskLibError err = DiskLib_Repair(p.c_str(), nullptr, res);
      DiskLib_FreeCheckResult(res);
      if (!c.repairable) {
         // A refused repair must leave every byte as the damage left it. A half-done attempt would
         // make the file harder to recover by other means.
         EXPECT_TRUE(DiskLib_IsFailure(err));
         EXPECT_EQ(ReadFile(p), f);
         continue;
      }
      ASSERT_EQ(err, DISKLIBERR_SUCCESS);
      res = nullptr;
      // DiskLib_Check hands out a result for a clean file as well, with problemsFound false,
      // unlike SparseChecker_Check, which leaves its result null. This one must therefore be freed
      // too.
      ASSERT_EQ(DiskLib_Check(p.c_str(), nullptr, &res), DISKLIBERR_SUCCESS);
      EXPECT_FALSE(res->problemsFound);
      DiskLib_FreeCheckResult(res);
      DiskHandle dh = nullptr;
      EXPECT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &dh), DISKLIBERR_SUCCESS);
      if (dh) {
         DiskLib_Close(dh);
      }
      EXPECT_TRUE(QemuCheckClean(p));
      if (c.keepsData) {
         EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + want), 0);
      }
   }
}

/*
 * A disk of 160 tables, read and checked a run of tables at a time: data in the first,
 * middle and last table of runs reads back as qemu wrote it, our writes land where qemu
 * finds them, and damage to a table inside a run or at its end is still found there.
 */
TEST_F(SparseDisk, ManyTablesReadWriteAndCheckTableByTable)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "big.vmdk";
   // A 5 GiB disk divided by 32 MiB per table gives the 160 tables, numbered 0 to 159.
   const uint64_t kGT = 32ull << 20; /* bytes one table covers: 512 grains of 64 KiB */
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 5G"), 0);
   // The numbers lie on both sides of multiples of 32, such as 31 and 32 or 63 and 64, with 159 as
   // the last table. A mistake at the edge between two runs of tables would move or lose just
   // these grains.
   const uint32_t theirs[] = {1, 31, 32, 33, 63, 64, 159};
   const uint32_t ours[] = {2, 34, 95, 158};
   // qemu writes grain 1 of each listed table with the byte 0x40 + g % 64, which is not zero and
   // stays below the 0x80 used for our own writes. For table 33 that is 0x61, passed as decimal
   // 97.
   std::string io;
   for (uint32_t g : theirs) {
      io += " -c 'write -P " + std::to_string(0x40 + g % 64) + " " +
            std::to_string(g * kGT + (64 << 10)) + " 64k'";
   }
   ASSERT_EQ(Sh("qemu-io -f vmdk" + io + " " + p + " >/dev/null"), 0);

   DiskHandle dh = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &dh), DISKLIBERR_SUCCESS);
   // Two grains: the unwritten grain 0 of a table and qemu's grain 1 right behind it, read in one
   // request so that an unallocated and a stored part meet in it.
   std::vector<uint8_t> buf(128 << 10);
   for (uint32_t g : theirs) {
      SCOPED_TRACE(g);
      /* The grain before qemu's is unallocated, qemu's is its pattern. */
      ASSERT_EQ(DiskLib_Read(dh, g * kGT / 512, buf.size() / 512, buf.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(std::count(buf.begin(), buf.begin() + (64 << 10), 0), 64 << 10);
      EXPECT_EQ(std::count(buf.begin() + (64 << 10), buf.end(), 0x40 + g % 64), 64 << 10);
   }
   for (uint32_t g : ours) {
      // Our data goes to grain 2 of tables where qemu wrote nothing, with bytes from 0x80 up. A
      // grain that lands in the wrong table is then recognised by its value.
      std::vector<uint8_t> w(64 << 10, (uint8_t)(0x80 + g % 64));
      ASSERT_EQ(DiskLib_Write(dh, (g * kGT + (128 << 10)) / 512, w.size() / 512, w.data(),
                              nullptr, nullptr), DISKLIBERR_SUCCESS);
   }
   DiskLib_Close(dh);
   EXPECT_TRUE(QemuCheckClean(p));
   // The same command checks all written grains after our writes and again after each repair
   // below, so a repair that loses or moves any of them is noticed.
   std::string verify;
   for (uint32_t g : theirs) {
      verify += " -c 'read -P " + std::to_string(0x40 + g % 64) + " " +
                std::to_string(g * kGT + (64 << 10)) + " 64k'";
   }
   for (uint32_t g : ours) {
      verify += " -c 'read -P " + std::to_string(0x80 + g % 64) + " " +
                std::to_string(g * kGT + (128 << 10)) + " 64k'";
   }
   // qemu-io reports a pattern mismatch in a line containing the word failed. Counting such lines
   // and expecting 0 turns its output into one verdict for all the reads.
   EXPECT_EQ(ShOut("qemu-io -r -f vmdk" + verify + " " + p + " 2>&1 | grep -c 'failed'"),
             "0\n");

   const std::vector<uint8_t> orig = ReadFile(p);
   SparseExtentHeader h;
   SparseHeader_FromDisk(orig.data(), &h);
   // Table 33 is inside a run, 63 at the end of one, and 159 is the last of the disk. The
   // undamaged bytes are written back before each turn, so only one table is wrong at a time.
   for (uint32_t gt : {33u, 63u, 159u}) {
      SCOPED_TRACE(gt);
      WriteFile(p, orig.data(), orig.size());
      // Entry 7 was not in use in any table, since the writes went to grains 1 and 2. The sound
      // copy therefore holds 0, and after the repair the same verify reads must succeed.
      PatchGTE(p, h, false, gt, 7, 0x7FFFFF00);
      ASSERT_FALSE(QemuCheckClean(p));
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Open(p.c_str(), 0, nullptr, &dh)),
                DISKLIBERR_NEEDSREPAIR);
      DiskLibCheckResult *res = nullptr;
      ASSERT_EQ(DiskLib_Check(p.c_str(), nullptr, &res), DISKLIBERR_SUCCESS);
      ASSERT_NE(res, nullptr);
      EXPECT_TRUE(res->problemsFound);
      ASSERT_EQ(DiskLib_Repair(p.c_str(), nullptr, res), DISKLIBERR_SUCCESS);
      DiskLib_FreeCheckResult(res);
      EXPECT_TRUE(QemuCheckClean(p));
      EXPECT_EQ(ShOut("qemu-io -r -f vmdk" + verify + " " + p + " 2>&1 | grep -c 'failed'"),
                "0\n");
   }
}

// Builds files that consist of a header and little else and looks only at the class of the error.
// Open must tell a format it does not support from a damaged header and from a file that is no
// virtual disk at all.
TEST_F(SparseDisk, OpenRefusals)
{
   std::string p = d / "bad.vmdk";
   // Unknown versions and feature flags are reported as unsupported. Grain sizes of 96 and 4
   // sectors count as a damaged header, while 8192 sectors counts as a size that is merely not
   // supported.
   struct Case {
      uint32_t version, flags;
      uint64_t grain;
      uint32_t want;
   } cases[] = {
      {4, 0x3, 128, DISKLIBERR_UNSUPPORTEDDISKVERSION},
      {3, 0x40003, 128, DISKLIBERR_UNSUPPORTEDFEATURE},
      {2, 0x10003, 128, DISKLIBERR_UNSUPPORTEDFEATURE},
      {1, 0x3, 96, DISKLIBERR_NEEDSREPAIR},
      {1, 0x3, 4, DISKLIBERR_NEEDSREPAIR},
      {1, 0x3, 8192, DISKLIBERR_NOTSUPPORTED},
   };
   for (const Case &c : cases) {
      SparseExtentHeader h;
      // Starts from a valid header and then replaces the fields of the case, so the refusal comes
      // from those values and not from some other field left empty.
      SparseHeader_InitNew(&h, 4096, 128, 512, 0, FALSE, 0, TRUE);
      h.version = c.version;
      h.flags = c.flags;
      h.grainSize = c.grain;
      // The compression field is kept in agreement with the flags. A mismatch between the two
      // could cause a refusal of its own and hide the one under test.
      h.compression = (c.flags & SPARSEFLAG_COMPRESSED) ? 1 : 0;
      std::vector<uint8_t> f(128 * 512, 0);
      SparseHeader_ToDisk(&h, f.data());
      WriteFile(p, f.data(), f.size());
      DiskExtent *e = nullptr;
      std::string text = "\"" + p + "\"";
      DiskLibError err = sparseExtentInterface.open(DISKLIB_OPEN_RDONLY, EXTENT_ACCESS_RDONLY,
                                                    text.c_str(), "", DISKLINK_EXTENT_AREA_SIZE,
                                                    0, 0, nullptr, &e);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), c.want) << c.version << " " << c.grain;
      // Reached with an extent only if an open succeeded that should have failed. The file is then
      // closed so that the remaining cases still run properly.
      if (e) {
         sparseExtentInterface.close(e);
      }
   }
   /* Neither magic: not a virtual disk. */
   std::vector<uint8_t> junk(4096, 'x');
   WriteFile(p, junk.data(), junk.size());
   DiskExtent *e = nullptr;
   std::string text = "\"" + p + "\"";
   EXPECT_EQ(DISKLIB_ERROR_CLASS(sparseExtentInterface.open(
                DISKLIB_OPEN_RDONLY, EXTENT_ACCESS_RDONLY, text.c_str(), "",
                DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr, &e)),
             DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(sparseExtentInterface.open(
                DISKLIB_OPEN_RDONLY, EXTENT_ACCESS_RDONLY, "no quotes", "",
                DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr, &e)),
             DISKLIBERR_INVALIDDISK);
}

// Checks create against fixed numbers, then parameters that validateCreate must turn down, then a
// whole file against one that qemu-img made with the same geometry.
TEST_F(SparseDisk, CreateMakesTheLayoutQemuAccepts)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "made.vmdk";
   // The structure keeps a plain pointer to the characters of p, so p must stay alive and
   // unchanged for as long as cp or a copy of it is in use.
   DiskLibExtentCreateParam cp = {};
   cp.backingFile = (char *)p.c_str();
   cp.perm = EXTENT_ACCESS_RW;
   cp.length = 2048;
   cp.type = EXTENT_SPARSE;
   cp.u.sparse.grainSize = 128;
   cp.u.sparse.sparseLegacyType = 1;
   EXPECT_EQ(sparseExtentInterface.validateCreate(&cp), DISKLIBERR_SUCCESS);
   ASSERT_EQ(sparseExtentInterface.create(&cp, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> f = ReadFile(p);
   // A new file holds metadata and no grains. The metadata needs far fewer sectors but is padded
   // to one full grain of 128, so that the first grain starts aligned.
   ASSERT_EQ(f.size(), 128u * 512);
   SparseExtentHeader h;
   SparseHeader_FromDisk(f.data(), &h);
   // The header takes sector 0. The redundant directory is at sector 1 and its single table of 512
   // four-byte entries fills sectors 2 to 5, which puts the primary directory at 6. Its table ends
   // at sector 10, and rounding up to a grain gives 128.
   EXPECT_EQ(h.rgdOffset, 1u);
   EXPECT_EQ(h.gdOffset, 6u);
   EXPECT_EQ(h.overHead, 128u);
   /* Creating over an existing file is refused and leaves it alone. */
   EXPECT_NE(sparseExtentInterface.create(&cp, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadFile(p), f);

   // The sizes 4 and 96 are wrong as grain sizes. The third entry has a good grain size but asks
   // for 2^32 sectors, or 2 TiB.
   struct Bad {
      uint64_t grain, length;
   } bad[] = {{4, 2048}, {96, 2048}, {128, 1ull << 32}};
   for (const Bad &b : bad) {
      DiskLibExtentCreateParam q = cp;
      q.u.sparse.grainSize = b.grain;
      q.length = b.length;
      EXPECT_EQ(DISKLIB_ERROR_CLASS(sparseExtentInterface.validateCreate(&q)), DISKLIBERR_INVAL);
   }
   DiskLibExtentCreateParam q = cp;
   q.u.sparse.sparseLegacyType = 2;
   q.u.sparse.embeddedDescSize = 20;
   // Only the address is used. It makes legacyMagic non-null, so the refusal below is owed to the
   // embedded descriptor area, which a legacy file cannot have, and not to a missing pointer.
   int magic = 0;
   q.u.sparse.legacyMagic = &magic;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(sparseExtentInterface.validateCreate(&q)), DISKLIBERR_INVAL);

   /* Write through a bare extent into the new file and read it back. */
   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   // Both start at 9 so that an alloc of 0 afterwards shows that the call stored a result, not
   // that the variable was left as it was.
   uint32_t frag = 9, alloc = 9;
   EXPECT_EQ(sparseExtentInterface.fragmentation(&se->header, &frag, &alloc), DISKLIBERR_SUCCESS);
   EXPECT_EQ(alloc, 0u);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);

   /* With a descriptor area, our file is qemu-img's file without its descriptor text. */
   std::string ours = d / "ours.vmdk", theirs = d / "theirs.vmdk";
   DiskLibExtentCreateParam m = cp;
   m.backingFile = (char *)ours.c_str();
   m.length = 40 * 2048;
   m.u.sparse.embeddedDescSize = 20;
   ASSERT_EQ(sparseExtentInterface.create(&m, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + theirs + " 40M"),
             0);
   std::vector<uint8_t> a = ReadFile(ours), b = ReadFile(theirs);
   ASSERT_EQ(a.size(), b.size());
   // qemu-img puts descriptor text into the 20 sectors after the header, whereas our create leaves
   // that area zero. Once the text is blanked, the files must match byte for byte, header and
   // tables included.
   memset(b.data() + 512, 0, 20 * 512);
   EXPECT_EQ(a, b);
}

// A child process writes grains and reports each one through a pipe after the write has returned.
// The parent kills it after some reports, repairs the file if the open asks for it, and reads back
// all reported grains. Grains not reported may have any state.
TEST_F(SparseDisk, KilledWriterLeavesARepairableFileWithItsCompletedWrites)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "k.vmdk";
   const uint64_t grains = 512;
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 32M"), 0);
   std::mt19937 rng(11);
   size_t completed = 0;
   int repaired = 0;
   // All rounds work on the same file, so the later ones start from a file that has already been
   // through a kill and perhaps a repair.
   for (int round = 0; round < 3; round++) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      // The child inherits the library as SetUp started it and does nothing but write. It opens
      // its own handle, so no handle is shared across the fork.
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         close(fds[0]);
         DiskHandle h = nullptr;
         if (DiskLib_Open(p.c_str(), 0, nullptr, &h) != DISKLIBERR_SUCCESS) {
            // The child leaves with _exit, which skips destructors and exit handlers. Those belong
            // to the test process, and running them here could clean up things the parent still
            // uses.
            _exit(2);
         }
         std::vector<uint8_t> buf(65536);
         for (uint32_t i = 0;; i++) {
            // 37 is odd and grains is 512, so i x 37 visits every grain once before one repeats:
            // 0, 37, 74 and so on, with round 1 starting at 101. The scattered order makes the
            // first visits allocate all over the table.
            uint32_t g = (i * 37 + round * 101) % grains;
            // The content depends on the grain number alone, so a grain written again in a later
            // round gets the same bytes. The fill repeats for g and g + 256; the number stored in
            // the first four bytes tells them apart.
            memset(buf.data(), (int)(g & 0xFF) ^ 0x5A, buf.size());
            memcpy(buf.data(), &g, 4);
            if (DiskLib_Write(h, (uint64_t)g * 128, 128, buf.data(), nullptr, nullptr) !=
                DISKLIBERR_SUCCESS) {
               _exit(3);
            }
            // The number is sent only after DiskLib_Write returned success, so each number in the
            // pipe stands for a completed write. Four bytes are far below the size up to which
            // pipe writes are atomic, so the kill cannot leave half a number.
            if (write(fds[1], &g, 4) != 4) {
               _exit(4);
            }
         }
      }
      // The parent must close its own copy of the write end. Otherwise the reads after the kill
      // would wait for ever, because the pipe would still have a writer.
      close(fds[1]);
      /*
       * The kill lands after a random number of completed writes, not after a time: the
       * writer is then somewhere inside its next allocating write however loaded the
       * machine is.
       */
      std::vector<uint32_t> done;
      uint32_t g;
      size_t killAfter = 1 + rng() % 40;
      // Also ends when read reports the end of the pipe, so a child that failed and left early
      // does not hang the test.
      while (done.size() < killAfter && read(fds[0], &g, 4) == 4) {
         done.push_back(g);
      }
      kill(pid, SIGKILL);
      int st = 0;
      // The file is opened further down, so the writer must be completely gone first. Once it has
      // been waited for, it can no longer change the file and its descriptors are closed.
      waitpid(pid, &st, 0);
      // Picks up the numbers sent between the last read above and the kill. Those writes were
      // completed too and must be checked with the others.
      while (read(fds[0], &g, 4) == 4) {
         done.push_back(g);
      }
      close(fds[0]);
      completed += done.size();

      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(p.c_str(), 0, nullptr, &h);
      // Both outcomes are allowed. Depending on where the kill fell, the tables may be consistent
      // already or need the repair; other errors fail the ASSERT below.
      if (DISKLIB_ERROR_CLASS(err) == DISKLIBERR_NEEDSREPAIR) {
         /* The library's own check and repair of the whole disk. */
         DiskLibCheckResult *res = nullptr;
         ASSERT_EQ(DiskLib_Check(p.c_str(), nullptr, &res), DISKLIBERR_SUCCESS);
         ASSERT_NE(res, nullptr);
         EXPECT_TRUE(res->problemsFound);
         EXPECT_EQ(DiskLib_Repair(p.c_str(), nullptr, res), DISKLIBERR_SUCCESS);
         DiskLib_FreeCheckResult(res);
         repaired++;
         err = DiskLib_Open(p.c_str(), 0, nullptr, &h);
      }
      ASSERT_EQ(err, DISKLIBERR_SUCCESS) << "round " << round;
      std::vector<uint8_t> buf(65536);
      // Looks at the stored number first and then at a byte beyond it. This tells a grain mapped
      // to the wrong place from one whose data did not arrive completely.
      for (uint32_t gi : done) {
         ASSERT_EQ(DiskLib_Read(h, (uint64_t)gi * 128, 128, buf.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         uint32_t tag;
         memcpy(&tag, buf.data(), 4);
         EXPECT_EQ(tag, gi) << "round " << round;
         EXPECT_EQ(buf[100], (uint8_t)((gi & 0xFF) ^ 0x5A));
      }
      DiskLib_Close(h);
      EXPECT_TRUE(QemuCheckClean(p)) << "round " << round;
   }
   /* The writer got somewhere before each kill (else nothing was shown). */
   EXPECT_GT(completed, 0u);
   printf("killed writers completed %zu grain writes; %d file(s) needed repair\n", completed,
          repaired);
}

namespace {

// Receives the outcome of an operation that reports through a token. done tells a success that was
// reported from one that is merely the initial value of err.
struct Done {
   bool done = false;
   DiskLibError err = DISKLIBERR_SUCCESS;
};

// Makes a token whose callback records the outcome in d. The callback captures nothing and finds d
// through callbackData, so d must live until the operation is over. bytes is the length of the
// whole operation, for example 65536 for 128 sectors.
DiskLinkIOToken Token(uint64_t bytes, Done *d)
{
   DiskLinkIOToken t = {};
   t.bytesRemaining = bytes;
   t.callback = [](void *data, DiskLibError err) {
      ((Done *)data)->done = true;
      ((Done *)data)->err = err;
   };
   t.callbackData = d;
   return t;
}

/* One write straight into a bare extent (nothing below it). */
DiskLibError ExtentWrite(SparseExtent *se, uint64_t sector, uint64_t n, void *buf)
{
   struct iovec v;
   IOVector iov;
   memset(&iov, 0, sizeof iov);
   // The last argument gives the direction: FALSE makes a write here, while ExtentRead passes
   // TRUE. Sector and count are in units of the 512 given beside them.
   IOV_InitSingle(&iov, &v, sector, n, 512, buf, FALSE);
   Done d;
   DiskLinkIOToken t = Token(n * 512, &d);
   sparseExtentInterface.rwv(&se->header, nullptr, &iov, &t);
   // iov, v, d and t are all locals, so a request still running at this point would use dead
   // memory later. These extents are opened without I/O set-up, and the callback is expected
   // before rwv returns.
   EXPECT_TRUE(d.done);
   return d.err;
}

/* Creation parameters of a legacy base file at p: 4096 sectors, 16-sector grains. */
struct LegacyCreate {
   SparseLegacyCreateInfo li = {};
   DiskLibExtentCreateParam cp = {};

   // The geometry has to agree with the capacity: 4 cylinders x 16 heads x 64 sectors = 4096. The
   // checker calls a legacy header unusable when this product is wrong, as a later test shows.
   explicit LegacyCreate(const std::string &p)
   {
      li.isRoot = TRUE;
      li.generation = 7;
      li.cylinders = 4;
      li.totalHeads = 16;
      li.totalSectors = 64;
      li.totalCapacity = 4096;
      li.numDisks = 1;
      memcpy(li.driveType, "ide", 3);
      // cp now points into p and, through legacyMagic, to li in the same object. p must therefore
      // outlive this object.
      cp.backingFile = (char *)p.c_str();
      cp.perm = EXTENT_ACCESS_RW;
      cp.length = 4096;
      cp.type = EXTENT_SPARSE;
      cp.u.sparse.grainSize = 16;
      cp.u.sparse.sparseLegacyType = 2;
      cp.u.sparse.legacyMagic = &li;
   }
   // A copied object would have its cp pointing at the li of the original, so copying is ruled
   // out.
   LegacyCreate(const LegacyCreate &) = delete;
   LegacyCreate &operator=(const LegacyCreate &) = delete;
};

} // namespace

// A plain image stores zero grains like any others. The in-place shrink must drop those, move
// later data grains into the holes and cut the file, while the disk reads the same as before.
TEST_F(SparseDisk, InPlaceShrinkDropsZeroGrainsAndCutsTheFile)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "s.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 8M"), 0);
   // This allocates grains 0, 1, 2, 3, 16 and 32 in that order; 1, 3 and 32 hold zeros. The size
   // check below makes sure that qemu really stored all six, as the shrink would otherwise have
   // nothing to remove.
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x11 0 64k' -c 'write -P 0 64k 64k' "
                "-c 'write -P 0x22 128k 64k' -c 'write -P 0 192k 64k' -c 'write -P 0x33 1M 64k' "
                "-c 'write -P 0 2M 64k' " + p + " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + (d / "want.raw")), 0);
   std::vector<uint8_t> f = ReadFile(p);
   SparseExtentHeader h;
   SparseHeader_FromDisk(f.data(), &h);
   ASSERT_EQ(f.size(), (h.overHead + 6 * 128) * 512);

   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   uint32_t frag = 0, alloc = 0;
   EXPECT_EQ(sparseExtentInterface.fragmentation(&se->header, &frag, &alloc), DISKLIBERR_SUCCESS);
   EXPECT_EQ(alloc, 6u);
   Done dn;
   DiskLinkIOToken t = Token(8u << 20, &dn);
   // The return value says that the outcome comes through the token, although the work is already
   // finished when the call returns. FALSE treats the extent as one without a parent, and the
   // final 1 asks for the shrink in place.
   EXPECT_EQ(sparseExtentInterface.shrink(&se->header, &t, nullptr, FALSE, 1), DISKLIBERR_ASYNC);
   EXPECT_TRUE(dn.done);
   EXPECT_EQ(dn.err, DISKLIBERR_SUCCESS);
   // One bit per 64 KiB grain of the 8 MiB disk, which makes 128. The map is taken while the
   // extent is still open, so it shows the tables in use and not just those in the file.
   BitVector *bv = BitVector_Alloc(128);
   uint64 overhead = 0;
   EXPECT_EQ(sparseExtentInterface.allocationMap(&se->header, 0, bv, &overhead),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(overhead, h.overHead);
   std::vector<int> bits;
   for (uint32 i = 0; i < 128; i++) {
      if (BitVector_Test(bv, i)) {
         bits.push_back((int)i);
      }
   }
   EXPECT_EQ(bits, (std::vector<int>{0, 2, 16}));
   BitVector_Free(bv);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);

   // Six grains were stored and three remain, so the file is shorter by 3 x 64 KiB. The metadata
   // area keeps its size.
   EXPECT_EQ(ReadFile(p).size(), (h.overHead + 3 * 128) * 512);
   EXPECT_TRUE(QemuCheckClean(p));
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);
}

// Looks at the raw file twice, before and after the close, to show that table updates are held
// back in this mode and written to both copies at the latest when the extent is closed.
TEST_F(SparseDisk, DeferredTablesReachTheFileAtClose)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "pol.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 4M"), 0);
   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   ASSERT_EQ(sparseExtentInterface.ioMode(&se->header, 1), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> data(65536, 0x5c);
   // Sector 128 is the start of grain 1, so the entry to watch is number 1 of table 0.
   ASSERT_EQ(ExtentWrite(se, 128, 128, data.data()), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> f = ReadFile(p);
   SparseExtentHeader h;
   SparseHeader_FromDisk(f.data(), &h);
   EXPECT_EQ(GTEAt(f, h, false, 0, 1), 0u) << "written before any flush";
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   f = ReadFile(p);
   // The first grain ever allocated goes right behind the metadata, so its sector equals overHead.
   // h was read before the close and can still be used, since the places of the directories do not
   // change.
   EXPECT_EQ(GTEAt(f, h, false, 0, 1), h.overHead);
   EXPECT_EQ(GTEAt(f, h, true, 0, 1), h.overHead);
   EXPECT_TRUE(QemuCheckClean(p));
}

// The file allows a special table entry that means a grain of zeros. A zero write over several
// whole grains must set that entry for each of them, not just for the first, and must store no
// data.
TEST_F(SparseDisk, ZeroWriteOverSeveralGrainsMarksEachOne)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "z.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse,zeroed_grain=on " + p +
                " 4M"), 0);
   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   // Sector 256 is the start of grain 2 and 3 x 128 sectors reach to the end of grain 4. The
   // library's own zero buffer is passed as the source.
   ASSERT_EQ(ExtentWrite(se, 256, 3 * 128, diskLibZeroBufferPtr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> f = ReadFile(p);
   SparseExtentHeader h;
   SparseHeader_FromDisk(f.data(), &h);
   for (uint32_t g : {2u, 3u, 4u}) {
      EXPECT_EQ(GTEAt(f, h, false, 0, g), SPARSE_GTE_ZERO) << g;
   }
   // The entry just past the range must stay unallocated, which catches marking one grain too
   // many.
   EXPECT_EQ(GTEAt(f, h, false, 0, 5), 0u);
   /* Nothing was appended for them. */
   EXPECT_EQ(f.size(), h.overHead * 512);
   EXPECT_TRUE(QemuCheckClean(p));
}

TEST_F(SparseDisk, LegacyFilesCreateOpenWriteAndReadBack)
{
   std::string p = d / "old.dsk";
   LegacyCreate lc(p);
   DiskLibExtentCreateParam &cp = lc.cp;
   ASSERT_EQ(sparseExtentInterface.validateCreate(&cp), DISKLIBERR_SUCCESS);
   ASSERT_EQ(sparseExtentInterface.create(&cp, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> f = ReadFile(p);
   ASSERT_GE(f.size(), 2048u);
   EXPECT_EQ(memcmp(f.data(), "COWD", 4), 0);
   LegacySparseHeader lh;
   LegacyHeader_FromDisk(f.data(), &lh);
   EXPECT_EQ(lh.flags, 0x1Bu);
   EXPECT_EQ(lh.numRootEntries, 1u); /* ceil(4096 / (16 x 512)) */
   EXPECT_EQ(lh.rootOffset, 4u);
   // The header takes 4 sectors and the root directory 1. One table of 512 four-byte entries takes
   // 4 more, so the first free sector is 9.
   EXPECT_EQ(lh.freeSector, 4u + 1 + 4);

   /* Opened through the library, a legacy file describes itself to the descriptor. */
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> raw(4096 * 512, 0);
   // With 16-sector grains these are all of grain 0, three sectors in the middle of grain 6, which
   // spans sectors 96 to 111, and the last sector of the disk in grain 255.
   std::vector<Write> writes = {{0, 8192, 0x21}, {100 * 512, 3 * 512, 0x22},
                                {4095 * 512, 512, 0x23}};
   for (const Write &w : writes) {
      ASSERT_EQ(WriteTo(h, w), DISKLIBERR_SUCCESS);
      ApplyRaw(raw, w);
   }
   EXPECT_EQ(ReadAll(h, 4096), raw);
   DiskLib_Close(h);
   // The second open starts with nothing in memory, so it shows that the tables as well as the
   // data were written out by the close.
   ASSERT_EQ(DiskLib_Open(p.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadAll(h, 4096), raw);
   DiskLib_Close(h);
   LegacyHeader_FromDisk(ReadFile(p).data(), &lh);
   // After a normal close the free sector is exactly the end of the file, and the two generation
   // numbers are equal. A writable open that fails leaves them one apart, as the checker test
   // below shows.
   EXPECT_EQ(lh.freeSector * 512ull, ReadFile(p).size());
   EXPECT_EQ(lh.savedGeneration, lh.generation);
}

namespace {

// Like OpenExtent, but the data passes through the cipher c. The caller keeps its hold on c: tests
// open several extents with the same one and release it once, after the last close.
SparseExtent *OpenExtentWith(const std::string &path, uint32 flags, DiskLibSectorCipher *c)
{
   DiskExtent *e = nullptr;
   std::string text = "\"" + path + "\"";
   DiskLibError err = sparseExtentInterface.open(flags, EXTENT_ACCESS_RW, text.c_str(), "",
                                                 DISKLINK_EXTENT_AREA_SIZE, 0, 0, c, &e);
   EXPECT_EQ(err, DISKLIBERR_SUCCESS);
   return err == DISKLIBERR_SUCCESS ? SparseOf(e) : nullptr;
}

/* One read of pieces the map classes as stored here; the rest reads as zeros. */
DiskLibError ExtentRead(SparseExtent *se, uint64_t sector, uint64_t n, void *buf)
{
   struct iovec v;
   IOVector iov;
   memset(&iov, 0, sizeof iov);
   IOV_InitSingle(&iov, &v, sector, n, 512, buf, TRUE);
   Done d;
   DiskLinkIOToken t = Token(n * 512, &d);
   sparseExtentInterface.rwv(&se->header, nullptr, &iov, &t);
   EXPECT_TRUE(d.done);
   return d.err;
}

// The key bytes count up from salt, so two different salts give two different keys. The caller has
// to release the cipher with DiskLibSectorCipher_Release.
DiskLibSectorCipher *TestCipher(uint8 salt)
{
   uint8 key[16];
   for (int i = 0; i < 16; i++) {
      key[i] = (uint8)(salt + i);
   }
   const uint8 seed[16] = {0};
   CryptoKey *k = nullptr;
   EXPECT_EQ(CryptoKey_Create(CryptoCipherAES_128, key, 16, &k), 0);
   DiskLibSectorCipher *c = DiskLibSectorCipher_Create(k, seed, 16);
   // The cipher goes on being used after this, so it must not need k through this pointer any
   // more.
   CryptoKey_Free(k);
   return c;
}

} // namespace

// Grains of a compressed file are written under one cipher, searched for as plain text in the
// file, read back with the same cipher, and then read with another one, which must give an error
// and not wrong data.
TEST_F(SparseDisk, SealedCompressedGrainsReadBackOnlyUnderTheirKey)
{
   SPARSE_NEED_QEMU();
   std::string src = d / "empty.vmdk", p = d / "sealed.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + src + " 4M"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O vmdk -o subformat=streamOptimized " + src + " " + p), 0);
   DiskLibSectorCipher *c = TestCipher(1);
   SparseExtent *se = OpenExtentWith(p, 0, c);
   ASSERT_NE(se, nullptr);
   std::vector<uint8_t> a(65536), b(65536, 0x44);
   // Every sector has its own value, 1 to 128. Sector 1 of the grain is 512 bytes of the value 2,
   // and the search below looks for exactly that run in the file.
   for (size_t i = 0; i < a.size(); i++) {
      a[i] = (uint8_t)(i / 512 + 1);
   }
   ASSERT_EQ(ExtentWrite(se, 0, 128, a.data()), DISKLIBERR_SUCCESS);
   ASSERT_EQ(ExtentWrite(se, 1024, 128, b.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   /* Nothing of the plain grain is in the file. */
   std::vector<uint8_t> f = ReadFile(p);
   EXPECT_EQ(std::search(f.begin(), f.end(), a.begin() + 512, a.begin() + 1024), f.end());

   se = OpenExtentWith(p, DISKLIB_OPEN_RDONLY, c);
   ASSERT_NE(se, nullptr);
   std::vector<uint8_t> out(65536);
   EXPECT_EQ(ExtentRead(se, 0, 128, out.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(out, a);
   // Reads sectors 8 to 23 of the grain at 1024. A compressed grain can only be unpacked as a
   // whole, so a partial read must unpack it and copy out the middle. b is uniform, so its start
   // serves for comparison.
   EXPECT_EQ(ExtentRead(se, 1024 + 8, 16, out.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(memcmp(out.data(), b.data(), 16 * 512), 0);
   sparseExtentInterface.close(&se->header);

   DiskLibSectorCipher *other = TestCipher(2);
   se = OpenExtentWith(p, DISKLIB_OPEN_RDONLY, other);
   // Opening works with the wrong key as well, because the mismatch shows only when a grain is
   // read.
   ASSERT_NE(se, nullptr);
   EXPECT_NE(ExtentRead(se, 0, 128, out.data()), DISKLIBERR_SUCCESS);
   sparseExtentInterface.close(&se->header);
   DiskLibSectorCipher_Release(other);
   DiskLibSectorCipher_Release(c);
}

namespace {

/* A legacy base file of 4096 sectors with 16-sector grains, three grains written. */
std::vector<uint8_t> MakeLegacy(const std::string &p)
{
   LegacyCreate lc(p);
   DiskLibExtentCreateParam &cp = lc.cp;
   EXPECT_EQ(sparseExtentInterface.create(&cp, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   DiskHandle h = nullptr;
   EXPECT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> raw(4096 * 512, 0);
   // The writes fill grains 0, 4 and 255 completely, so no other grain of the file is allocated.
   // The returned image is what the disk must read as.
   for (const Write &w : std::vector<Write>{{0, 8192, 0x41}, {64 * 512, 8192, 0x42},
                                            {4080 * 512, 8192, 0x43}}) {
      EXPECT_EQ(WriteTo(h, w), DISKLIBERR_SUCCESS);
      ApplyRaw(raw, w);
   }
   DiskLib_Close(h);
   return raw;
}

/* Offset in the file of entry e of the legacy file's first table. */
size_t LegacyGTEOffset(const std::vector<uint8_t> &f, uint32_t e)
{
   // The root directory of these files is at sector 4, right behind the header, and its first
   // entry names table 0. With that table at sector 5, entry 10 is at byte 5 x 512 + 40 = 2600.
   uint32_t gde;
   memcpy(&gde, f.data() + 4 * 512, 4);
   return (size_t)gde * 512 + 4 * e;
}

// res is null when the checker found nothing. Otherwise whoever called CheckLegacy must release it
// with LegacyChecker_Free.
struct LegacyCheck {
   SparseCheckFlags flags = {};
   LegacyCheckResult *res = nullptr;
};

LegacyCheck CheckLegacy(SparseExtent *se)
{
   LegacyCheck c;
   EXPECT_EQ(LegacyChecker_Check(se, &c.flags, &c.res), DISKLIBERR_SUCCESS);
   return c;
}

} // namespace

// Four states of one file are checked in turn: as written, with damage that has one obvious cure,
// with a shared grain, and with an unusable header. Each check uses a new extent opened without
// I/O set-up.
TEST_F(SparseDisk, LegacyCheckerRepairsWhatIsUnambiguousAndRefusesSharedGrains)
{
   std::string p = d / "leg.dsk";
   std::vector<uint8_t> raw = MakeLegacy(p);
   std::vector<uint8_t> clean = ReadFile(p);
   SparseExtent *se = OpenExtent(p, DISKLIB_OPEN_NOIO);
   ASSERT_NE(se, nullptr);
   LegacyCheck c = CheckLegacy(se);
   EXPECT_EQ(c.res, nullptr) << "our own writes are consistent";
   EXPECT_FALSE(c.flags.corrupt || c.flags.unrepairable || c.flags.notUnclean);
   sparseExtentInterface.close(&se->header);

   /* An entry beyond the end of the file and a grain of junk after the last grain. */
   std::vector<uint8_t> f = clean;
   // 1000 sectors past the present end is still far out after the file grows by 16 sectors below.
   // Entry 10 was not in use, so clearing it loses no data and the full read after the repair can
   // be compared with raw.
   uint32_t beyond = (uint32_t)(f.size() / 512 + 1000);
   memcpy(f.data() + LegacyGTEOffset(f, 10), &beyond, 4);
   f.resize(f.size() + 16 * 512, 0x99);
   WriteFile(p, f.data(), f.size());

   DiskHandle h = nullptr;
   // Unlike the newer format's test above, where a refused open leaves the file alone, this
   // refusal leaves traces in the header, which are checked next.
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Open(p.c_str(), 0, nullptr, &h)),
             DISKLIBERR_NEEDSREPAIR);
   LegacySparseHeader lh;
   LegacyHeader_FromDisk(ReadFile(p).data(), &lh);
   EXPECT_TRUE(lh.flags & LEGACYFLAG_INCONSISTENT) << "a failed writable open marks the file";
   EXPECT_EQ(lh.savedGeneration, lh.generation + 1);

   se = OpenExtent(p, DISKLIB_OPEN_NOIO);
   ASSERT_NE(se, nullptr);
   c = CheckLegacy(se);
   ASSERT_NE(c.res, nullptr);
   EXPECT_TRUE(c.flags.corrupt);
   EXPECT_FALSE(c.flags.unrepairable);
   EXPECT_EQ(c.flags.reclaimSectors, 16u + 2 * 16u); /* the tail, plus a grain per error */
   EXPECT_EQ(LegacyChecker_Repair(se, c.res), DISKLIBERR_SUCCESS);
   LegacyChecker_Free(c.res);
   // The header is stored by a call of its own after the legacy repair and before the close.
   EXPECT_EQ(SparseUtil_WriteHeader(se), DISKLIBERR_SUCCESS);
   sparseExtentInterface.close(&se->header);
   // The repair cut off the grain of junk that no entry names, so the file has its old length
   // again.
   EXPECT_EQ(ReadFile(p).size(), clean.size());

   /* Repaired: a writable open accepts it, clears the mark, and every grain reads back. */
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadAll(h, 4096), raw);
   DiskLib_Close(h);
   LegacyHeader_FromDisk(ReadFile(p).data(), &lh);
   EXPECT_FALSE(lh.flags & LEGACYFLAG_INCONSISTENT);
   EXPECT_EQ(lh.savedGeneration, lh.generation);

   /* Two entries naming one grain: nothing can tell which is stale. */
   f = ReadFile(p);
   // Entry 1 is made to name the grain of entry 0. There is one table copy here, so nothing else
   // in the file can tell which of the two is right.
   uint32_t first;
   memcpy(&first, f.data() + LegacyGTEOffset(f, 0), 4);
   memcpy(f.data() + LegacyGTEOffset(f, 1), &first, 4);
   WriteFile(p, f.data(), f.size());
   se = OpenExtent(p, DISKLIB_OPEN_NOIO);
   ASSERT_NE(se, nullptr);
   c = CheckLegacy(se);
   ASSERT_NE(c.res, nullptr);
   EXPECT_TRUE(c.flags.corrupt);
   EXPECT_TRUE(c.flags.unrepairable);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(LegacyChecker_Repair(se, c.res)), DISKLIBERR_NEEDSREPAIR);
   LegacyChecker_Free(c.res);
   sparseExtentInterface.close(&se->header);
   EXPECT_EQ(ReadFile(p), f) << "a refused repair changes nothing";

   /* A header whose geometry does not match its capacity is unusable. */
   LegacyHeader_FromDisk(clean.data(), &lh);
   // With 2 heads in place of 16 the geometry comes to 4 x 2 x 64 = 512 sectors, which contradicts
   // the capacity of 4096. The tables themselves are undamaged.
   lh.u.root.heads = 2;
   LegacyHeader_ToDisk(&lh, clean.data());
   WriteFile(p, clean.data(), clean.size());
   se = OpenExtent(p, DISKLIB_OPEN_NOIO);
   ASSERT_NE(se, nullptr);
   c = CheckLegacy(se);
   ASSERT_NE(c.res, nullptr);
   EXPECT_TRUE(c.flags.corrupt && c.flags.unrepairable && c.flags.notUnclean);
   LegacyChecker_Free(c.res);
   sparseExtentInterface.close(&se->header);
}

namespace {

// ReadFile returns a temporary, which lives until the end of this statement. That is long enough
// for the header to be decoded into h.
uint32_t FlagsOf(const std::string &p)
{
   SparseExtentHeader h;
   SparseHeader_FromDisk(ReadFile(p).data(), &h);
   return h.flags;
}

// Runs a long operation and folds its two ways of answering into one result. A return other than
// DISKLIBERR_ASYNC is the outcome itself; otherwise the outcome is the one the token received. The
// token is a local, so the operation must be over when op returns.
DiskLibError RunOp(const std::function<DiskLibError(DiskLinkIOToken *)> &op, uint64_t bytes)
{
   Done dn;
   DiskLinkIOToken t = Token(bytes, &dn);
   DiskLibError r = op(&t);
   if (r != DISKLIBERR_ASYNC) {
      return r;
   }
   EXPECT_TRUE(dn.done);
   return dn.err;
}

// Tells whether a path still names the same file. Two files that exist at the same time in one
// file system have different inode numbers, so a copy renamed over the old file changes the
// result. A failed stat gives 0.
ino_t InodeOf(const std::string &p)
{
   struct stat st;
   return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// The copy is written in disk order to a temporary file which then takes the old name. The open
// extent has to switch over to the new file, which the write after the defragment exercises.
TEST_F(SparseDisk, DefragmentCopiesInDiskOrderAndReplacesTheFileByRename)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "frag.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 8M"), 0);
   /* Grains written back to front: every neighbour pair is out of order in the file. */
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x61 192k 64k' -c 'write -P 0x62 128k 64k' "
                "-c 'write -P 0x63 64k 64k' -c 'write -P 0 0 64k' " + p + " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + (d / "want.raw")), 0);
   ino_t before = InodeOf(p);

   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   uint32_t frag = 0, alloc = 0;
   ASSERT_EQ(sparseExtentInterface.fragmentation(&se->header, &frag, &alloc), DISKLIBERR_SUCCESS);
   EXPECT_EQ(alloc, 4u);
   // Four grains form three neighbouring pairs, and all three are out of order in the file: grain
   // 3 was written first and grain 0 last.
   EXPECT_EQ(frag, 3u);
   EXPECT_EQ(RunOp([&](DiskLinkIOToken *t) {
                return sparseExtentInterface.defragment(&se->header, t, nullptr);
             }, 8u << 20), DISKLIBERR_SUCCESS);
   ASSERT_EQ(sparseExtentInterface.fragmentation(&se->header, &frag, &alloc), DISKLIBERR_SUCCESS);
   EXPECT_EQ(alloc, 4u) << "defragment keeps all-zero grains";
   EXPECT_EQ(frag, 0u);
   /* The extent keeps working on the new file. */
   std::vector<uint8_t> data(65536, 0x64);
   // Sector 1024 is the start of grain 8, which was not allocated. If the extent still held the
   // old file, this write would go to a file without a name and be missing from the comparison
   // below.
   ASSERT_EQ(ExtentWrite(se, 1024, 128, data.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);

   EXPECT_NE(InodeOf(p), before) << "the copy took the old name";
   EXPECT_FALSE(File_Exists((p + ".dfgshkgrw-tmp").c_str()));
   std::vector<uint8_t> want = ReadFile(d / "want.raw");
   // want.raw was made before this last write, so the new grain is added to it.
   memcpy(want.data() + 1024 * 512, data.data(), data.size());
   WriteFile(d / "want.raw", want.data(), want.size());
   EXPECT_TRUE(QemuCheckClean(p));
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);
   /* The embedded descriptor came along: the library opens the copy as a disk. */
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadAll(h, want.size() / 512), want);
   DiskLib_Close(h);
}

// The same source is shrunk twice by copying, once as a base and once as a child, because a grain
// of zeros may be forgotten in a base but not in a child.
TEST_F(SparseDisk, CopyShrinkDropsZeroGrainsOfABaseAndMarksThemInAChild)
{
   SPARSE_NEED_QEMU();
   for (bool child : {false, true}) {
      std::string p = d / (child ? "child.vmdk" : "base.vmdk");
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse,zeroed_grain=on " +
                   p + " 8M"), 0);
      // Grain 0 and grain 16 hold data. Grain 1 is written with zeros as ordinary data, while
      // grain 2 is made with write -z and so uses the zero entry. The shrink must treat both kinds
      // of zeros alike.
      ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x71 0 64k' -c 'write -P 0 64k 64k' "
                   "-c 'write -z 128k 64k' -c 'write -P 0x72 1M 64k' " + p + " >/dev/null"), 0);
      ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + (d / "want.raw")), 0);
      uint64_t sizeBefore = ReadFile(p).size();
      ASSERT_TRUE(FlagsOf(p) & SPARSEFLAG_ZERO_GTE);
      SparseExtent *se = OpenExtent(p, 0);
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(RunOp([&](DiskLinkIOToken *t) {
                   // child is passed as the flag for having a parent; no parent is attached in
                   // either turn. The final 0 selects the copy instead of the shrink in place.
                   return sparseExtentInterface.shrink(&se->header, t, nullptr, child, 0);
                }, 8u << 20), DISKLIBERR_SUCCESS) << child;
      EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);

      std::vector<uint8_t> f = ReadFile(p);
      SparseExtentHeader h;
      SparseHeader_FromDisk(f.data(), &h);
      // The base no longer contains zero entries and gives up the flag that allows them. The child
      // needs the flag for the two entries checked below.
      EXPECT_EQ((h.flags & SPARSEFLAG_ZERO_GTE) != 0, child);
      EXPECT_EQ(f.size(), h.overHead * 512 + 2 * 65536) << "only the two data grains stay";
      EXPECT_LT(f.size(), sizeBefore);
      for (uint32_t g : {1u, 2u}) {
         // An entry of 0 means not stored here: a base reads zeros there, but a child would show
         // its parent's data. The child therefore needs the explicit zero mark.
         EXPECT_EQ(GTEAt(f, h, false, 0, g), child ? SPARSE_GTE_ZERO : 0u) << child << g;
      }
      EXPECT_TRUE(QemuCheckClean(p));
      EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);
   }
}

// The progress record says cancelled before the work starts. The operation must then report that,
// remove its temporary file and leave both the old file and the open extent as they were.
TEST_F(SparseDisk, CancelledCopyLeavesTheOldFileAndNoTemporary)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "keep.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 4M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x21 128k 64k' -c 'write -P 0x22 0 64k' " + p +
                " >/dev/null"), 0);
   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   // Read after the open and not before it, so that anything the writable open itself stores is
   // not taken for a change made by the defragment.
   std::vector<uint8_t> old = ReadFile(p);
   DiskLibProgress pr = {};
   pr.cancelled = TRUE;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(RunOp([&](DiskLinkIOToken *t) {
                return sparseExtentInterface.defragment(&se->header, t, &pr);
             }, 4u << 20)), DISKLIBERR_CANCELLED);
   EXPECT_EQ(ReadFile(p), old);
   EXPECT_FALSE(File_Exists((p + ".dfgshkgrw-tmp").c_str()));
   std::vector<uint8_t> out(65536);
   // Sector 256 is byte 128k, where the first of the two writes went, so 0x21 is expected.
   EXPECT_EQ(ExtentRead(se, 256, 128, out.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(out, std::vector<uint8_t>(65536, 0x21)) << "the extent still serves the old file";
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(QemuCheckClean(p));
}

// A grain is given up only if the block that contains its first sector is named. The hole it
// leaves is then filled by a grain from the end, and the file is cut.
TEST_F(SparseDisk, InvalidatedGrainsAreDroppedAndTheRestCompacted)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "inv.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 8M"), 0);
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x31 0 64k' -c 'write -P 0x32 64k 64k' "
                "-c 'write -P 0x33 2M 64k' -c 'write -P 0x34 3M 64k' " + p + " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + (d / "want.raw")), 0);
   std::vector<uint8_t> want = ReadFile(d / "want.raw");
   SparseExtentHeader h;
   SparseHeader_FromDisk(ReadFile(p).data(), &h);

   /* 32 KiB blocks: the one at the start of grain 1 is named, the one inside grain 0 too. */
   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   BitVector *bv = BitVector_Alloc(256);
   BitVector_Set(bv, 2);  /* grain 1 (sector 128) */
   BitVector_Set(bv, 1);  /* the second half of grain 0: not a grain's first block */
   // 64 is the block size in sectors, so bit 2 stands for sectors 128 to 191 and bit 1 for sectors
   // 64 to 127. The 256 bits cover the 8 MiB disk in blocks of 32 KiB.
   EXPECT_EQ(sparseExtentInterface.invalidate(&se->header, 64, nullptr, bv), DISKLIBERR_SUCCESS);
   BitVector_Free(bv);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadFile(p).size(), (h.overHead + 3 * 128) * 512) << "the last grain filled the hole";
   // Grain 1 reads as zeros now, while grain 0 must keep its data although its second half was
   // named.
   memset(want.data() + 65536, 0, 65536);
   WriteFile(d / "want.raw", want.data(), want.size());
   EXPECT_TRUE(QemuCheckClean(p));
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);

   /* Every block: nothing stays allocated and the file ends at the first grain's place. */
   se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   // This time the block size is passed as 0 and the map has 128 bits, one for each 64 KiB grain
   // of the disk.
   bv = BitVector_Alloc(128);
   for (uint32 i = 0; i < 128; i++) {
      BitVector_Set(bv, i);
   }
   EXPECT_EQ(sparseExtentInterface.invalidate(&se->header, 0, nullptr, bv), DISKLIBERR_SUCCESS);
   BitVector_Free(bv);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadFile(p).size(), h.overHead * 512);
   EXPECT_TRUE(QemuCheckClean(p));
   // truncate makes an 8 MiB image of zeros, the expected content once no grain is left.
   ASSERT_EQ(Sh("truncate -s 8M " + (d / "zero.raw")), 0);
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "zero.raw")), 0);
}

// MakeLegacy stores grains 0, 4 and 255 in disk order. Grain 1 is then added at the end of the
// file, which breaks that order, and the defragment must restore it and keep the header's
// identity.
TEST_F(SparseDisk, LegacyDefragmentKeepsContentAndHeaderIdentity)
{
   std::string p = d / "legdf.dsk";
   std::vector<uint8_t> raw = MakeLegacy(p);
   LegacySparseHeader before;
   LegacyHeader_FromDisk(ReadFile(p).data(), &before);
   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   /* A grain written after the others, in front of them on the disk. */
   std::vector<uint8_t> data(8192, 0x44);
   ASSERT_EQ(ExtentWrite(se, 16, 16, data.data()), DISKLIBERR_SUCCESS);
   memcpy(raw.data() + 16 * 512, data.data(), data.size());
   uint32_t frag = 0, alloc = 0;
   ASSERT_EQ(sparseExtentInterface.fragmentation(&se->header, &frag, &alloc), DISKLIBERR_SUCCESS);
   EXPECT_EQ(alloc, 4u);
   EXPECT_GT(frag, 0u);
   EXPECT_EQ(RunOp([&](DiskLinkIOToken *t) {
                return sparseExtentInterface.defragment(&se->header, t, nullptr);
             }, 4096 * 512), DISKLIBERR_SUCCESS);
   ASSERT_EQ(sparseExtentInterface.fragmentation(&se->header, &frag, &alloc), DISKLIBERR_SUCCESS);
   EXPECT_EQ(frag, 0u);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   LegacySparseHeader after;
   LegacyHeader_FromDisk(ReadFile(p).data(), &after);
   // A rewritten file gets a new header, but generation, size and flags must be those of the old
   // one. The inconsistent mark is masked out, as it describes a state and not the file's
   // identity.
   EXPECT_EQ(after.generation, before.generation);
   EXPECT_EQ(after.numSectors, before.numSectors);
   EXPECT_EQ(after.flags & ~LEGACYFLAG_INCONSISTENT, before.flags);
   EXPECT_EQ(after.freeSector * 512ull, ReadFile(p).size());
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadAll(h, 4096), raw);
   DiskLib_Close(h);
}

// The walk must call back for every entry of every table, including a table that does not exist,
// whose entries are shown as zeros. It can load the tables into the cache or leave the cache
// alone.
TEST_F(SparseDisk, WalkReportsEveryTableOnceAndGapsAsZeros)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "walk.vmdk";
   /* 96 MiB: three tables of 32 MiB each. */
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 96M"), 0);
   // 33M is entry 16 of table 1 and 65M is entry 16 of table 2, as 1 MiB past a table's start is
   // 16 grains of 64 KiB.
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 1 0 64k' -c 'write -P 2 33M 64k' "
                "-c 'write -P 3 65M 64k' " + p + " >/dev/null"), 0);
   std::vector<uint8_t> f = ReadFile(p);
   SparseExtentHeader h;
   SparseHeader_FromDisk(f.data(), &h);
   /* The middle table is taken out of both directories. */
   uint32_t zero = 0;
   // Four bytes into a directory is entry 1. Clearing it in both makes the gap a consistent one
   // and not a disagreement between the copies.
   memcpy(f.data() + h.gdOffset * 512 + 4, &zero, 4);
   memcpy(f.data() + h.rgdOffset * 512 + 4, &zero, 4);
   WriteFile(p, f.data(), f.size());

   SparseExtent *se = OpenExtent(p, DISKLIB_OPEN_RDONLY);
   ASSERT_NE(se, nullptr);
   ASSERT_EQ(se->md->numGDEs, 3u);
   // FALSE has to come first. The walk with TRUE leaves the tables in the cache, and the check
   // that table 2 is not cached after a walk without loading would then fail.
   for (Bool load : {FALSE, TRUE}) {
      struct Seen {
         std::vector<uint32_t> calls = std::vector<uint32_t>(3);
         std::vector<std::pair<uint32_t, uint32_t>> allocated;
      } seen;
      // The callback captures nothing and reaches seen through the data pointer. It counts calls
      // per table and notes the entries in use.
      ASSERT_EQ(SparseUtil_WalkGTEs(se, load, [](SparseExtent *, uint32 g, uint32 j,
                                                 const uint32 *gt, void *data) {
         Seen *s = (Seen *)data;
         s->calls[g]++;
         if (gt[j] != 0) {
            s->allocated.push_back({g, j});
         }
      }, &seen), DISKLIBERR_SUCCESS);
      // Exactly 512 per table shows that no entry was left out or given twice, also in the missing
      // table. The grain at 33M is absent from the list of allocated entries because its table can
      // no longer be found.
      EXPECT_EQ(seen.calls, (std::vector<uint32_t>{512, 512, 512}));
      EXPECT_EQ(seen.allocated, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {2, 16}}));
      EXPECT_EQ(GrainTableCache_IsCached(se->md->cache, 2) != 0, load != 0);
   }
   uint64_t used = 0;
   EXPECT_TRUE(sparseExtentInterface.usedSectors(0, &se->header, &used));
   // The used space is measured from the file's size, so the grain of the removed table still
   // counts although no entry leads to it.
   EXPECT_EQ(used, f.size() / 512 - h.overHead);
   sparseExtentInterface.close(&se->header);
}

// The header is built by hand for a file without any tables. Two writes in different tables then
// show the order of allocation: a table is placed at the free sector, its grain follows, and the
// file itself grows in large steps.
TEST_F(SparseDisk, GreltSparseExtentsPlaceDataAtTheirOwnFreeSectorAndGrowInSteps)
{
   /* A legacy-format file with 4096-entry tables allocated on demand, as written elsewhere. */
   std::string p = d / "delta.dsk";
   std::vector<uint8_t> f(5 * 512, 0);
   LegacySparseHeader l = {};
   l.magicNumber = LEGACY_SPARSE_MAGICNUMBER;
   l.version = 3;
   l.flags = 0x1B;
   // One table covers 4096 entries x 16 sectors = 65536 sectors, so a disk of 131072 sectors needs
   // the two root entries set below.
   l.numSectors = 131072;
   l.grainSize = 16;
   l.rootOffset = 4;
   l.numRootEntries = 2;
   // Four sectors of header and one of root directory are in use, which makes 5 the first free
   // sector and also the length of the file.
   l.freeSector = 5;
   // Any geometry will do as long as the product matches the number of sectors: 131072 x 1 x 1.
   l.u.root.cylinders = 131072;
   l.u.root.heads = 1;
   l.u.root.sectors = 1;
   l.numDisks = 1;
   LegacyHeader_ToDisk(&l, f.data());
   WriteFile(p, f.data(), f.size());

   // The word after the quoted name selects this variant of the legacy format, with 4096 entries
   // per table. Without it the tables would be read with the wrong size.
   std::string text = "\"" + p + "\" greltSparse";
   DiskExtent *e = nullptr;
   ASSERT_EQ(sparseExtentInterface.open(0, EXTENT_ACCESS_RW, text.c_str(), "",
                                        DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr, &e),
             DISKLIBERR_SUCCESS);
   SparseExtent *se = SparseOf(e);
   EXPECT_TRUE(se->isGrelt);
   EXPECT_EQ(se->md->gtesPerGT, 4096u);
   std::vector<uint8_t> a(8192, 0x5A), b(8192, 0x5B);
   ASSERT_EQ(ExtentWrite(se, 0, 16, a.data()), DISKLIBERR_SUCCESS);
   // Sector 65536 + 32 is in table 1 at entry 2, so the first write to the second table happens
   // away from its beginning.
   ASSERT_EQ(ExtentWrite(se, 65536 + 32, 16, b.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparseExtentInterface.close(e), DISKLIBERR_SUCCESS);

   f = ReadFile(p);
   // The two writes use 96 sectors. The file was extended once by 32768 sectors, or 16 MiB, and
   // the free sector in the header, not the file size, says how much of that is in use.
   EXPECT_EQ(f.size(), (5 + 32768) * 512u) << "grown once, by a whole step";
   LegacySparseHeader after;
   LegacyHeader_FromDisk(f.data(), &after);
   /* Table 0 (32 sectors), its grain, table 1, its grain. */
   EXPECT_EQ(after.freeSector, 5u + 32 + 16 + 32 + 16);
   uint32_t gd[2], gte0, gte1;
   memcpy(gd, f.data() + 4 * 512, 8);
   EXPECT_EQ(gd[0], 5u);
   EXPECT_EQ(gd[1], 5u + 32 + 16);
   memcpy(&gte0, f.data() + gd[0] * 512, 4);
   memcpy(&gte1, f.data() + gd[1] * 512 + 2 * 4, 4);
   // Table 0 starts at sector 5 and its 4096 four-byte entries take 32 sectors, so its first grain
   // is at 37. The second table follows that grain at 53 and its grain is at 85.
   EXPECT_EQ(gte0, 37u);
   EXPECT_EQ(gte1, 5u + 32 + 16 + 32);

   ASSERT_EQ(sparseExtentInterface.open(DISKLIB_OPEN_RDONLY, EXTENT_ACCESS_RW, text.c_str(), "",
                                        DISKLINK_EXTENT_AREA_SIZE, 0, 0, nullptr, &e),
             DISKLIBERR_SUCCESS);
   std::vector<uint8_t> out(8192);
   EXPECT_EQ(ExtentRead(SparseOf(e), 65536 + 32, 16, out.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(out, b);
   EXPECT_EQ(ExtentRead(SparseOf(e), 0, 16, out.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(out, a);
   sparseExtentInterface.close(e);
}

// A zero grain is not zero bytes in an encrypted file, so the shrink must decrypt a grain before
// it can judge it. Moving a grain must also keep it readable, although its place in the file
// changes.
TEST_F(SparseDisk, InPlaceShrinkOfAnEncryptedExtentJudgesGrainsByTheirPlainText)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "enc.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + p + " 4M"), 0);
   DiskLibSectorCipher *c = TestCipher(7);
   SparseExtent *se = OpenExtentWith(p, 0, c);
   ASSERT_NE(se, nullptr);
   // The three buffers become grains 0, 1 and 2. The zeros in the middle leave a hole when
   // dropped, so grain 2 has to move down by one grain.
   std::vector<uint8_t> a(65536, 0xA1), z(65536, 0), b(65536, 0xB2);
   ASSERT_EQ(ExtentWrite(se, 0, 128, a.data()), DISKLIBERR_SUCCESS);
   ASSERT_EQ(ExtentWrite(se, 128, 128, z.data()), DISKLIBERR_SUCCESS);
   ASSERT_EQ(ExtentWrite(se, 256, 128, b.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(RunOp([&](DiskLinkIOToken *t) {
                return sparseExtentInterface.shrink(&se->header, t, nullptr, FALSE, 1);
             }, 4u << 20), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> f = ReadFile(p);
   SparseExtentHeader h;
   SparseHeader_FromDisk(f.data(), &h);
   EXPECT_EQ(f.size(), (h.overHead + 2 * 128) * 512) << "the sealed zero grain was dropped";
   // The dropped grain's entry is back to 0. qemu-img check still works on this file, since it
   // looks at the tables, which are not encrypted.
   EXPECT_EQ(GTEAt(f, h, false, 0, 1), 0u);
   EXPECT_TRUE(QemuCheckClean(p));

   se = OpenExtentWith(p, DISKLIB_OPEN_RDONLY, c);
   ASSERT_NE(se, nullptr);
   std::vector<uint8_t> out(65536);
   EXPECT_EQ(ExtentRead(se, 256, 128, out.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(out, b) << "the moved grain still opens under its disk sector";
   EXPECT_EQ(ExtentRead(se, 0, 128, out.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(out, a);
   sparseExtentInterface.close(&se->header);
   DiskLibSectorCipher_Release(c);
}

// The copy has to be compressed again, keep the markers that make it a stream file, and be
// attached to the extent still open. The content is read by both the library and qemu.
TEST_F(SparseDisk, DefragmentOfACompressedFileKeepsItCompressedAndReadable)
{
   SPARSE_NEED_QEMU();
   std::string src = d / "src.vmdk", p = d / "so.vmdk";
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + src + " 8M"), 0);
   // The data lies in grains 32, 33 and 0. The conversion then makes the compressed file with
   // whatever order qemu gives it.
   ASSERT_EQ(Sh("qemu-io -f vmdk -c 'write -P 0x51 2M 128k' -c 'write -P 0x52 0 64k' " + src +
                " >/dev/null"), 0);
   ASSERT_EQ(Sh("qemu-img convert -O vmdk -o subformat=streamOptimized " + src + " " + p), 0);
   ASSERT_EQ(Sh("qemu-img convert -O raw " + p + " " + (d / "want.raw")), 0);
   SparseExtent *se = OpenExtent(p, 0);
   ASSERT_NE(se, nullptr);
   EXPECT_EQ(RunOp([&](DiskLinkIOToken *t) {
                return sparseExtentInterface.defragment(&se->header, t, nullptr);
             }, 8u << 20), DISKLIBERR_SUCCESS);
   EXPECT_NE(se->compress, nullptr);
   EXPECT_EQ(sparseExtentInterface.close(&se->header), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(FlagsOf(p) & SPARSEFLAG_COMPRESSED);
   EXPECT_TRUE(FlagsOf(p) & SPARSEFLAG_MARKERS) << "a stream file stays one";
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h), DISKLIBERR_SUCCESS);
   // 8u << 11 is 16384 sectors, the full 8 MiB.
   EXPECT_EQ(ReadAll(h, 8u << 11), ReadFile(d / "want.raw"));
   DiskLib_Close(h);
   EXPECT_EQ(Sh("qemu-img compare -q -f vmdk -F raw " + p + " " + (d / "want.raw")), 0);
}

/*
 * A new split disk keeps its empty tables as holes through writes, closes and opens (its
 * tables are read and copied only where the files hold something); what was written in
 * a table beside the holes reads back, from this library and from qemu; both copies of
 * every table agree; and an extent cut inside its tables is still refused.
 */
TEST_F(SparseDisk, SplitDiskTablesStayHolesAndReadBack)
{
   SPARSE_NEED_QEMU();
   std::string p = d / "split.vmdk";
   const uint64_t kSectors = 9000000; /* three extents */
   // Cleared with memset so that options not named below are zero. fileName needs a const_cast
   // because the field is a pointer to non-const characters.
   DiskLibCreateParams cp;
   memset(&cp, 0, sizeof cp);
   cp.adapterType = ADAPTER_LSILOGIC;
   cp.createType = CREATETYPE_TWOGBMAX_SPARSE;
   cp.fileName = const_cast<char *>(p.c_str());
   cp.size.capacity = kSectors;
   cp.u.sparse.grainSize = 128;
   ASSERT_EQ(DiskLib_Create(&cp, nullptr, nullptr), DISKLIBERR_SUCCESS);
   // 9000000 sectors are split into two extents of 4192256 sectors and a third with the remaining
   // 615488. Nothing is written to the third, so it shows what an untouched extent takes up.
   const std::string ext[] = {d / "split-s001.vmdk", d / "split-s002.vmdk",
                              d / "split-s003.vmdk"};
   /* In the first table, in the 34th (the second run of tables), in the last grain of the
    * first extent, and in the middle of the second. */
   const Write writes[] = {{0, 64 << 10, 0x11},
                           {33ull * (32 << 20) + (64 << 10), 4096, 0x22},
                           {(4192256ull - 128) * 512, 64 << 10, 0x33},
                           {(4192256ull + 2000000) * 512, 8192, 0x44}};
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   for (const Write &w : writes) {
      ASSERT_EQ(WriteTo(h, w), DISKLIBERR_SUCCESS);
   }
   DiskLib_Close(h);
   // Two rounds of opening and closing without a write. They show that the data stays readable and
   // give a writable open two chances to fill the holes in the tables, which the check of the
   // third extent would then catch.
   for (int round = 0; round < 2; round++) {
      ASSERT_EQ(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS) << round;
      for (const Write &w : writes) {
         std::vector<uint8_t> got(w.length);
         ASSERT_EQ(DiskLib_Read(h, w.offset / 512, w.length / 512, got.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         EXPECT_TRUE(got == Pattern(w)) << round << " at " << w.offset;
      }
      DiskLib_Close(h);
   }
   // st_blocks counts the 512-byte units really allocated, so holes are not included. st_size
   // would show the full length and say nothing about them.
   struct stat st;
   ASSERT_EQ(stat(ext[2].c_str(), &st), 0);
   /* Its two copies of 64 tables are 256 KiB: only the blocks of header and directories. */
   EXPECT_LT((uint64_t)st.st_blocks * 512, 64u << 10) << "the untouched extent's tables";

   // Holes come back from ReadFile as zeros, so unwritten tables agree on their own. The
   // comparison matters for tables that hold entries, which must have been written to both copies.
   for (const std::string &e : ext) {
      SCOPED_TRACE(e);
      std::vector<uint8_t> f = ReadFile(e);
      SparseExtentHeader hd;
      SparseHeader_FromDisk(f.data(), &hd);
      ASSERT_TRUE(hd.flags & SPARSEFLAG_REDUNDANT_GD);
      uint32_t tables = SparseHeader_NumGDEs(&hd);
      for (uint32_t gt = 0; gt < tables; gt++) {
         for (uint32_t i = 0; i < hd.numGTEsPerGT; i++) {
            ASSERT_EQ(GTEAt(f, hd, false, gt, i), GTEAt(f, hd, true, gt, i)) << gt << "/" << i;
         }
      }
   }
   EXPECT_TRUE(QemuCheckClean(p));
   std::string verify;
   // Only the first 512 bytes of each write are read, because Pattern raises the value by one in
   // every sector and qemu-io can check just one value per read.
   for (const Write &w : writes) {
      verify += " -c 'read -P " + std::to_string(w.fill) + " " + std::to_string(w.offset) +
                " 512'";
   }
   // 3000 MiB is sector 6144000, in the second extent but before the data written there. It has to
   // read as zeros, although that extent does hold an allocated grain.
   verify += " -c 'read -P 0 " + std::to_string(3000ull << 20) + " 64k'";
   EXPECT_EQ(ShOut("qemu-io -r -f vmdk" + verify + " " + p + " 2>&1 | grep -c 'failed'"), "0\n");

   /* Cut inside the redundant tables of the untouched extent: opening refuses. */
   std::vector<uint8_t> f = ReadFile(ext[2]);
   SparseExtentHeader hd;
   SparseHeader_FromDisk(f.data(), &hd);
   // The file now ends 20 KiB past the start of the redundant directory, so part of the tables is
   // missing. They held only zeros, which must not be mistaken for one more hole when the file is
   // opened.
   ASSERT_EQ(truncate(ext[2].c_str(), (off_t)(hd.rgdOffset * 512 + 20 * 1024)), 0);
   EXPECT_NE(DiskLib_Open(p.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
}
