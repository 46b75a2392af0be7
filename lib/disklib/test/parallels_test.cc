// Parallels disks: 2.x sparse images built by a python script from the file layout, read
// back and compared with what qemu-img converts them to; damaged and foreign images
// refused; 3.x bundles with hand-written "DiskDescriptor.xml" files, their refusals
// (member names that leave the bundle among them), and a machine without libxml2.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibDB.h"
#include "diskLibPending.h"
#include "extent.h"
#include "parallelsBundle.h"

namespace {

// Writes a 2.x image: header, block table, then the listed blocks in the listed order.
// Sector s of a block with pattern p holds the bytes p, s repeated.
const char kMakeImage[] = R"PY(
import json, struct, sys
path, spec = sys.argv[1], json.loads(sys.argv[2])
spb, entries, disk = spec['spb'], spec['entries'], spec['disk']
heads, cyl = spec.get('heads', entries), spec.get('cyl', 1)
magic = spec.get('magic', 'WithoutFreeSpace').encode()
hdr = magic + struct.pack('<6I', 2, heads, cyl, spb, entries, disk) + bytes(24)
assert len(hdr) == 64
dataStart = (64 + 4 * entries + 511) // 512
table = [0] * entries
body = b''
for i, (blk, pat) in enumerate(spec.get('blocks', [])):
    table[blk] = dataStart + i * spb
    body += b''.join(bytes([pat, s & 0xff]) * 256 for s in range(spb))
for blk, sector in spec.get('raw', []):
    table[blk] = sector
out = hdr + struct.pack('<%dI' % entries, *table)
out += bytes(dataStart * 512 - len(out)) + body + bytes(spec.get('tail', 0))
open(path, 'wb').write(out[:spec['truncate']] if 'truncate' in spec else out)
)PY";

// The command runs through a shell, so a missing program also gives a nonzero status and reads as
// false. The tests use this both to look for a tool and to run qemu-img when its output does not
// matter.
bool
Have(const char *cmd)
{
   return system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives a test its own temporary directory, with the image script in it, and a started library.
// dir stays empty when SetUp skips for lack of python3. TearDown still runs then, and the empty
// string tells it not to call DiskLib_Exit for a library that was not started.
class ParallelsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (!Have("python3 -c 1")) {
         GTEST_SKIP() << "python3 not installed";
      }
      ASSERT_TRUE(DiskLib_Init());
      char tmpl[] = "/tmp/zvprlXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      std::ofstream(P("mk.py")) << kMakeImage;
   }
   void TearDown() override
   {
      if (dir.empty()) {
         return;
      }
      DiskLib_Exit();
      ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
   }
   std::string P(const std::string &name) { return dir + "/" + name; }
   void Image(const std::string &name, const std::string &json)
   {
      // The JSON reaches the shell in single quotes, so its double quotes pass untouched, but it
      // must not contain a single quote. A failed ASSERT leaves this helper, not the calling test.
      ASSERT_EQ(system(("python3 '" + P("mk.py") + "' '" + P(name) + "' '" + json + "'").c_str()),
                0);
   }
   void Write(const std::string &name, const std::string &text)
   {
      std::ofstream(P(name), std::ios::binary) << text;
   }
   std::string Bytes(const std::string &name)
   {
      std::ifstream f(P(name), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
   }
   DiskLibError Open(const std::string &name, DiskHandle *h, uint32 flags = DISKLIB_OPEN_RDONLY)
   {
      *h = nullptr;
      return DiskLib_Open(P(name).c_str(), flags, nullptr, h);
   }
   SectorType Capacity(DiskHandle h)
   {
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      SectorType c = info->capacity;
      EXPECT_EQ((uint32)CREATETYPE_PARALLELS, (uint32)info->createType);
      DiskLib_FreeInfo(info);
      return c;
   }
   std::string Read(DiskHandle h, SectorType s, SectorType n)
   {
      // The filler is not zero, so a test that expects zeros from an unallocated block fails if
      // the library leaves the buffer untouched.
      std::string b(n * 512, '\xEE');
      EXPECT_EQ(DiskLib_Read(h, s, n, &b[0], nullptr, nullptr), DISKLIBERR_SUCCESS);
      return b;
   }
   // Must give the same bytes as the script: 256 pairs of pattern and sector number, 512 bytes in
   // all. Sector(51, 5) is 0x33 0x05 repeated.
   static std::string Sector(int pattern, int s)
   {
      std::string r;
      for (int i = 0; i < 256; i++) {
         r += (char)pattern;
         r += (char)s;
      }
      return r;
   }
   std::string dir;
};

// Blocks stored out of order, a gap of unallocated blocks, a last block at the file's end
// and a disk size that ends inside the last block.
const char kImage[] =
   R"({"spb": 16, "entries": 8, "disk": 120, "blocks": [[7, 119], [0, 17], [3, 51]]})";

TEST_F(ParallelsTest, SparseImageReadsAsQemuConvertsIt)
{
   // Header and table take 64 + 8 * 4 = 96 bytes, so data starts at sector 1. Block 7 is stored at
   // sector 1, block 0 at 17 and block 3 at 33, and the file ends at sector 49. Block 7 covers
   // disk sectors 112 to 127, of which the disk has 112 to 119.
   Image("old.img", kImage);
   DiskHandle h;
   ASSERT_EQ(Open("old.img", &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(120u, Capacity(h));
   std::string all = Read(h, 0, 120);
   EXPECT_EQ(Sector(17, 0), all.substr(0, 512));
   EXPECT_EQ(Sector(51, 5), all.substr((3 * 16 + 5) * 512, 512));
   EXPECT_EQ(Sector(119, 7), all.substr((7 * 16 + 7) * 512, 512));
   EXPECT_EQ(std::string(16 * 512, '\0'), all.substr(16 * 512, 16 * 512));
   // Runs that cross block boundaries, allocated into unallocated and back.
   EXPECT_EQ(all.substr(10 * 512, 45 * 512), Read(h, 10, 45));
   // Sectors 110 and 111 belong to unallocated block 6 and 112 to 119 to block 7, so one request
   // takes zeros and file data and stops exactly at the disk's end.
   EXPECT_EQ(all.substr(110 * 512), Read(h, 110, 10));
   char *v = nullptr;
   ASSERT_EQ(DiskLib_DBGet(h, "adapterType", &v), DISKLIBERR_SUCCESS);
   EXPECT_STREQ("buslogic", v);
   free(v);
   ASSERT_EQ(DiskLib_DBGet(h, "geometry.heads", &v), DISKLIBERR_SUCCESS);
   EXPECT_STREQ("8", v);
   free(v);
   // Nothing can be written, even through a handle opened for writing.
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   std::string before = Bytes("old.img");
   ASSERT_EQ(Open("old.img", &h, 0), DISKLIBERR_SUCCESS);
   std::string data(512, 'w');
   // Sector 0 lies in an allocated block, sector 20 in block 1, which has no data. So neither
   // overwriting nor allocating may succeed, and the byte comparison after the close catches a
   // change made in spite of the error.
   EXPECT_NE(DISKLIBERR_SUCCESS, DiskLib_Write(h, 0, 1, data.data(), nullptr, nullptr));
   EXPECT_NE(DISKLIBERR_SUCCESS, DiskLib_Write(h, 20, 1, data.data(), nullptr, nullptr));
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(before, Bytes("old.img"));

   if (!Have("qemu-img --version")) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   ASSERT_TRUE(Have(("qemu-img convert -f parallels -O raw '" + P("old.img") + "' '" +
                     P("old.raw") + "'").c_str()));
   EXPECT_TRUE(all == Bytes("old.raw"));
}

TEST_F(ParallelsTest, DamagedAndForeignImagesAreRefused)
{
   // With two entries the table ends at byte 72 and data starts at sector 1, so one stored block
   // of 8 sectors makes a file of 9. Entry 0 set to 1 ends at 1 + 8 = 9 and fits; set to 2 it ends
   // at 10 and does not.
   struct Case {
      const char *what;
      const char *json;
      int pattern;          // of the sectors read back; -1: refused
   } cases[] = {
      // The table entry of the last block may point at the file's last block...
      {"last block", R"({"spb": 8, "entries": 2, "disk": 16, "blocks": [[1, 1]], "raw": [[0, 1]]})",
       1},
      // ...but not one block further.
      {"beyond EOF", R"({"spb": 8, "entries": 2, "disk": 16, "blocks": [[1, 1]], "raw": [[0, 2]]})",
       -1},
      // A file that ends with its table holds no block yet.
      {"table only", R"({"spb": 8, "entries": 2, "disk": 16, "truncate": 72})", 0},
      {"disk larger than table", R"({"spb": 8, "entries": 2, "disk": 17})", -1},
      {"block size 0", R"({"spb": 0, "entries": 2, "disk": 0})", -1},
      {"table beyond EOF", R"({"spb": 8, "entries": 1000, "disk": 16, "truncate": 1024})", -1},
      {"short header", R"({"spb": 8, "entries": 2, "disk": 16, "truncate": 40})", -1},
      {"other magic", R"({"spb": 8, "entries": 2, "disk": 16, "magic": "WithoutFreeSpacf"})",
       -1},
      // heads x cylinders differ from the table: a piece of a split disk.
      {"split piece", R"({"spb": 8, "entries": 2, "heads": 1, "cyl": 1, "disk": 16})", -1},
   };
   // The other refusals can be checked by hand: 2 * 8 = 16 sectors cannot hold a disk of 17, a
   // table of 1000 entries ends at byte 4064 of a 1024-byte file, and 40 bytes are less than the
   // 64-byte header.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Image("case.img", c.json);
      DiskHandle h;
      DiskLibError err = Open("case.img", &h);
      if (c.pattern >= 0) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, err);
         // Sector 3 is in block 0 and sector 11 = 8 + 3 in block 1. In the "last block" case both
         // entries name the same stored block, so both reads give Sector(1, 3); with an empty
         // table both give zeros.
         std::string want = c.pattern == 0 ? std::string(512, '\0') : Sector(c.pattern, 3);
         EXPECT_EQ(want, Read(h, 3, 1));
         EXPECT_EQ(want, Read(h, 11, 1));
         DiskLib_Close(h);
      } else {
         EXPECT_EQ((uint32)DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CLASS(err));
      }
   }

   // qemu's newer format carries another magic and is not read as a 2.x image.
   if (Have("qemu-img --version")) {
      ASSERT_TRUE(Have(("qemu-img create -q -f parallels '" + P("new.img") + "' 4M").c_str()));
      DiskHandle h;
      EXPECT_EQ((uint32)DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CLASS(Open("new.img", &h)));
   }
}

TEST_F(ParallelsTest, RequestsBeyondTheBlockTableAreRefused)
{
   // A text descriptor may give the extent more sectors than its table describes.
   Image("t.img", R"({"spb": 8, "entries": 2, "disk": 16, "blocks": [[0, 9], [1, 10]]})");
   // The extent line promises 64 sectors while the table covers 2 * 8 = 16. The open succeeds all
   // the same, so the limit has to be enforced when a request arrives.
   Write("t.vmdk", "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                   "createType=\"monolithicFlat\"\nRDONLY 64 PARALLELSSPARSE \"t.img\"\n"
                   "ddb.adapterType = \"buslogic\"\n");
   DiskHandle h;
   ASSERT_EQ(Open("t.vmdk", &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Sector(10, 7), Read(h, 15, 1));
   std::string b(8 * 512, '\0');
   // Sectors 12 to 19 start inside the table and run past its end at 16. The next request, 40 to
   // 47, lies wholly past it but within the 64 sectors of the extent.
   EXPECT_EQ((uint32)DISKLIBERR_OUTOFRANGE,
             DISKLIB_ERROR_CLASS(DiskLib_Read(h, 12, 8, &b[0], nullptr, nullptr)));
   EXPECT_EQ((uint32)DISKLIBERR_OUTOFRANGE,
             DISKLIB_ERROR_CLASS(DiskLib_Read(h, 40, 8, &b[0], nullptr, nullptr)));
   DiskLib_Close(h);
}

TEST_F(ParallelsTest, Probes)
{
   mkdir(P("bundle").c_str(), 0700);
   mkdir(P("bundle/dir.hds").c_str(), 0700);
   // This is no usable descriptor, yet a.hds has to probe true: the probe does not judge the
   // content, which matters when the bundle is opened.
   Write("bundle/" PARALLELS_BUNDLE_DESCRIPTOR, "<x/>");
   for (const char *f : {"bundle/a.hds", "bundle/b.HDS", "bundle/chds", "lone.hds", "x.hdd",
                         "x.HDD", "x.hdd.bak"}) {
      Write(f, "data");
   }
   // A bundle member needs the lower-case suffix ".hds" with its dot, must exist as a file and not
   // a directory, and must have the descriptor beside it, which lone.hds lacks. A flat image needs
   // ".hdd" in lower case at the very end of its name.
   struct Case {
      const char *name;
      bool bundle, flat;
   } cases[] = {
      {"bundle/a.hds", true, false},  {"bundle/b.HDS", false, false},
      {"bundle/chds", false, false},  {"bundle/dir.hds", false, false},
      {"bundle/none.hds", false, false}, {"lone.hds", false, false},
      {"x.hdd", false, true},         {"x.HDD", false, false},
      {"x.hdd.bak", false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.bundle, (bool)ParallelsSparseExtentProbeBundle(P(c.name).c_str()));
      EXPECT_EQ(c.flat, (bool)ParallelsSparseExtentProbeFlat(P(c.name).c_str()));
   }
   // A bare name is looked for in the current directory.
   char cwd[4096];
   // The working directory belongs to the whole process, and TearDown deletes the one entered
   // here, so the old one has to be put back. The probe is checked with EXPECT, which goes on
   // after a failure and still reaches the second chdir.
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(P("bundle").c_str()), 0);
   EXPECT_TRUE(ParallelsSparseExtentProbeBundle("a.hds"));
   ASSERT_EQ(chdir(cwd), 0);
}

// ---- bundles ----

const char kBase[] = "{11111111-1111-1111-1111-111111111111}";
const char kSnap[] = "{22222222-2222-2222-2222-222222222222}";

// A snapshot names its predecessor by GUID; PARALLELS_NULL_GUID marks the first of a chain. An
// Img() belongs to the shot whose GUID it repeats.
std::string
Shot(const std::string &guid, const std::string &parent)
{
   return "<Shot><GUID>" + guid + "</GUID><ParentGUID>" + parent + "</ParentGUID></Shot>";
}

std::string
Img(const std::string &guid, const std::string &type, const std::string &file)
{
   return "<Image><GUID>" + guid + "</GUID><Type>" + type + "</Type><File>" + file +
          "</File></Image>";
}

// The range is in sectors and end is exclusive: Storage(0, 64, ...) and Storage(64, 128, ...) meet
// without a gap. The block size is fixed at 16, and the sparse members are made with "spb": 16 to
// agree with it.
std::string
Storage(uint32 start, uint32 end, const std::string &images)
{
   return "<Storage><Start>" + std::to_string(start) + "</Start><End>" + std::to_string(end) +
          "</End><Blocksize>16</Blocksize>" + images + "</Storage>";
}

// size is text, so a test can pass a hexadecimal, padded, empty or malformed number. Nothing is
// escaped, which lets &n; reach the parser as an entity reference, and prolog stands before the
// root element, where XML allows a DOCTYPE. The geometry stays 2 x 4 x 16 = 128 sectors whatever
// size says.
std::string
Bundle(const std::string &size, const std::string &shots, const std::string &storages,
       const std::string &prolog = "")
{
   return "<?xml version='1.0'?>\n" + prolog +
          "<Parallels_disk_image><Disk_Parameters><Disk_size>" + size +
          "</Disk_size><Cylinders>2</Cylinders><Heads>4</Heads><Sectors>16</Sectors>"
          "</Disk_Parameters><StorageData>" + storages + "</StorageData><Snapshots>" + shots +
          "</Snapshots></Parallels_disk_image>\n";
}

TEST_F(ParallelsTest, FlatImageIsTheWholeFile)
{
   // A ".hdd" image is the disk's sectors and nothing else; a tail shorter than a sector is
   // not part of the disk, and a file without one whole sector is no disk.
   std::string data = Sector(1, 0) + Sector(2, 1) + Sector(3, 2);
   // 3 * 512 + 4 = 1540 bytes give a capacity of 3 sectors; the 4 bytes of short.hdd below give
   // none.
   Write("x.hdd", data + "tail");
   DiskHandle h;
   ASSERT_EQ(Open("x.hdd", &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(3u, Capacity(h));
   EXPECT_TRUE(data == Read(h, 0, 3));
   DiskLib_Close(h);
   Write("short.hdd", "tail");
   EXPECT_EQ((uint32)DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CLASS(Open("short.hdd", &h)));
}

TEST_F(ParallelsTest, PlainBundleOpensEveryStorage)
{
   mkdir(P("b").c_str(), 0700);
   std::string s0 = std::string(64 * 512, 'a'), s1 = std::string(64 * 512, 'b');
   Write("b/p0.hds", s0);
   Write("b/p1.hds", s1);
   // Hexadecimal and blank-padded numbers, and storages listed out of order.
   Write("b/" PARALLELS_BUNDLE_DESCRIPTOR,
         Bundle(" 0x80\n", Shot(kBase, PARALLELS_NULL_GUID),
                Storage(64, 128, Img(kBase, "Plain", "p1.hds")) +
                   Storage(0, 64, Img(kBase, "Plain", "p0.hds"))));
   // Either member must open the whole disk, put together by start sector: p1.hds comes first in
   // the descriptor but holds sectors 64 to 127. 0x80 is 128, so the two files of 64 sectors fill
   // the disk exactly.
   for (const char *member : {"b/p0.hds", "b/p1.hds"}) {
      SCOPED_TRACE(member);
      DiskHandle h;
      ASSERT_EQ(Open(member, &h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(128u, Capacity(h));
      EXPECT_TRUE(s0 + s1 == Read(h, 0, 128));
      EXPECT_TRUE(std::string(512, 'a') + std::string(512, 'b') == Read(h, 63, 2));
      char *v = nullptr;
      ASSERT_EQ(DiskLib_DBGet(h, "geometry.cylinders", &v), DISKLIBERR_SUCCESS);
      EXPECT_STREQ("2", v);
      free(v);
      DiskLib_Close(h);
   }
}

TEST_F(ParallelsTest, CompressedSnapshotReadsThroughToItsParent)
{
   mkdir(P("c").c_str(), 0700);
   // base.hds stores blocks 0 and 1, snap.hds stores 1 and 3. A read of the snapshot must take
   // block 0 from the parent, prefer its own data for block 1, give zeros for block 2 and use its
   // own block 3.
   Image("c/base.hds", R"({"spb": 16, "entries": 4, "disk": 64, "blocks": [[0, 1], [1, 2]]})");
   Image("c/snap.hds", R"({"spb": 16, "entries": 4, "disk": 64, "blocks": [[1, 3], [3, 4]]})");
   Write("c/" PARALLELS_BUNDLE_DESCRIPTOR,
         Bundle("64", Shot(kBase, PARALLELS_NULL_GUID) + Shot(kSnap, kBase),
                Storage(0, 64, Img(kBase, "Compressed", "base.hds") +
                                  Img(kSnap, "Compressed", "snap.hds"))));
   DiskHandle h;
   ASSERT_EQ(Open("c/snap.hds", &h, DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_FOLLOW_PARENT),
             DISKLIBERR_SUCCESS);
   std::string all = Read(h, 0, 64);
   EXPECT_EQ(Sector(1, 5), all.substr(5 * 512, 512));           // only in the parent
   EXPECT_EQ(Sector(3, 5), all.substr((16 + 5) * 512, 512));    // the snapshot's own
   EXPECT_EQ(std::string(512, '\0'), all.substr(40 * 512, 512));  // in neither
   EXPECT_EQ(Sector(4, 15), all.substr(63 * 512, 512));
   DiskLib_Close(h);

   ParallelsDescriptor *state = nullptr;
   ASSERT_TRUE(ParallelsParser_Parse(P("c/" PARALLELS_BUNDLE_DESCRIPTOR).c_str(), &state));
   // Starts non-null, so the null checked below must have been written by the call. A shot without
   // a parent is a success with a null name, while an unknown GUID is a failure. A returned name
   // is the caller's to free.
   char *parent = (char *)"x";
   EXPECT_TRUE(ParallelsParserGetParent(state, kBase, &parent));
   EXPECT_EQ(nullptr, parent);
   ASSERT_TRUE(ParallelsParserGetParent(state, kSnap, &parent));
   EXPECT_STREQ("base.hds", parent);
   free(parent);
   EXPECT_FALSE(ParallelsParserGetParent(state, "{unknown}", &parent));
   ParallelsParser_Free(state);
}

TEST_F(ParallelsTest, BadBundleDescriptorsAreRefused)
{
   mkdir(P("r").c_str(), 0700);
   mkdir(P("r/sub").c_str(), 0700);
   Write("r/m.hds", std::string(64 * 512, 'm'));
   // This file outside the bundle exists and has the size a storage needs, and r/sub exists for
   // the path that goes through it, so a refusal cannot come from something merely missing.
   Write("secret.hds", std::string(64 * 512, 's'));
   std::string shot = Shot(kBase, PARALLELS_NULL_GUID);
   auto one = [&](const std::string &file) {
      return Bundle("64", shot, Storage(0, 64, Img(kBase, "Plain", file)));
   };
   // The opened member's second storage, or its parent, names another file.
   auto second = [&](const std::string &file) {
      return Bundle("128", shot, Storage(0, 64, Img(kBase, "Plain", "m.hds")) +
                                    Storage(64, 128, Img(kBase, "Plain", file)));
   };
   // m.hds is the snapshot here, so the tested name is reached by following the chain and not by
   // opening it directly.
   auto parent = [&](const std::string &file) {
      return Bundle("64", shot + Shot(kSnap, kBase),
                    Storage(0, 64, Img(kBase, "Plain", file) + Img(kSnap, "Plain", "m.hds")));
   };
   struct Case {
      const char *what;
      std::string xml;
      const char *member;
   } cases[] = {
      {"two shots of one GUID", Bundle("64", shot + shot, Storage(0, 64, Img(kBase, "Plain", "m.hds"))), "m.hds"},
      {"no shot", Bundle("64", "", Storage(0, 64, Img(kBase, "Plain", "m.hds"))), "m.hds"},
      {"storage without image", Bundle("64", shot, Storage(0, 64, "") + Storage(0, 64, Img(kBase, "Plain", "m.hds"))), "m.hds"},
      {"no disk size", Bundle("", shot, Storage(0, 64, Img(kBase, "Plain", "m.hds"))), "m.hds"},
      {"disk size not a number", Bundle("64k", shot, Storage(0, 64, Img(kBase, "Plain", "m.hds"))), "m.hds"},
      {"gap between storages", Bundle("128", shot, Storage(0, 64, Img(kBase, "Plain", "m.hds")) + Storage(96, 128, Img(kBase, "Plain", "m.hds"))), "m.hds"},
      {"storage going nowhere", Bundle("64", shot, Storage(0, 0, Img(kBase, "Plain", "m.hds"))), "m.hds"},
      {"member not listed", one("m.hds"), "other.hds"},
      {"parent missing", Bundle("64", Shot(kBase, kSnap), Storage(0, 64, Img(kBase, "Plain", "m.hds"))), "m.hds"},
      {"not XML", "<Parallels_disk_image><Disk_Parameters>", "m.hds"},
      // Names that leave the bundle directory.
      {"parent directory", second("../secret.hds"), "m.hds"},
      {"through a subdirectory", second("sub/../../secret.hds"), "m.hds"},
      {"absolute path", second(P("secret.hds")), "m.hds"},
      {"parent outside", parent("../secret.hds"), "m.hds"},
      // Entities are not substituted, and nothing outside the file is fetched.
      {"internal entity", Bundle("64", shot, Storage(0, 64, Img(kBase, "Plain", "&n;")),
                                 "<!DOCTYPE p [<!ENTITY n \"m.hds\">]>"), "m.hds"},
      {"external entity", Bundle("64", shot, Storage(0, 64, Img(kBase, "Plain", "&n;")),
                                 "<!DOCTYPE p [<!ENTITY n SYSTEM \"" + P("name.txt") + "\">]>"),
       "m.hds"},
   };
   // Both entities stand for m.hds, a good member name, so a parser that substituted them would
   // let the bundle open and the case would fail.
   Write("name.txt", "m.hds");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Write("r/" PARALLELS_BUNDLE_DESCRIPTOR, c.xml);
      // Writing the member in each round means that other.hds exists too, so its refusal comes
      // from the descriptor not listing it.
      Write(std::string("r/") + c.member, std::string(64 * 512, 'm'));
      DiskHandle h;
      EXPECT_EQ((uint32)DISKLIBERR_INVALIDDISK,
                DISKLIB_ERROR_CLASS(Open(std::string("r/") + c.member, &h)));
   }
   // A name in a directory of the bundle stays inside it.
   Write("r/sub/q.hds", std::string(64 * 512, 'q'));
   // The same descriptor shape as in the refused second() cases, so a successful open shows that
   // those fail because of the name. Sector 63 is the last of m.hds and 64 the first of sub/q.hds.
   Write("r/" PARALLELS_BUNDLE_DESCRIPTOR, second("sub/q.hds"));
   DiskHandle h;
   ASSERT_EQ(Open("r/m.hds", &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(512, 'm') + std::string(512, 'q'), Read(h, 63, 2));
   DiskLib_Close(h);
}

TEST_F(ParallelsTest, WithoutLibxml2BundlesFailCleanly)
{
   mkdir(P("b").c_str(), 0700);
   Write("b/p.hds", std::string(64 * 512, 'p'));
   Write("b/" PARALLELS_BUNDLE_DESCRIPTOR,
         Bundle("64", Shot(kBase, PARALLELS_NULL_GUID),
                Storage(0, 64, Img(kBase, "Plain", "p.hds"))));
   const char *missing[] = {"libzv-no-such-xml.so.9"};
   // The names stay in force for later parses in this process, so they have to be reset before the
   // test ends, or bundle tests that run afterwards could not open their disks.
   ParallelsParserSetLibraryNames(missing, 1);
   DiskHandle h;
   ParallelsDescriptor *state = nullptr;
   EXPECT_FALSE(ParallelsParser_Parse(P("b/" PARALLELS_BUNDLE_DESCRIPTOR).c_str(), &state));
   EXPECT_EQ(nullptr, state);
   EXPECT_EQ((uint32)DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CLASS(Open("b/p.hds", &h)));
   // Every parse tries again: once the library can be found, the bundle opens.
   ParallelsParserSetLibraryNames(nullptr, 0);
   ASSERT_EQ(Open("b/p.hds", &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(512, 'p'), Read(h, 63, 1));
   DiskLib_Close(h);
}

} // namespace
