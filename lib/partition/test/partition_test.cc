/*
 * Tests the partition reader against disk images that a Python script writes for named scenarios,
 * and the geometry guess against boot sectors built in memory. An image test makes a temporary
 * directory, has the scenario's image generated there, opens it and passes the descriptor's
 * address to the library as the reader's source. Lists are flattened into tuples or pairs, so a
 * whole result is compared at once. The last test checks the same images against partx and, when
 * run as root with loop devices available, against the kernel.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "partition.h"

namespace {

// ZV_SOURCE_DIR must come from the build as a string literal naming the source root.
const std::string kScript = std::string(ZV_SOURCE_DIR) + "/lib/partition/test/mkparts.py";

// Owns a directory for the images of one test and removes it with its contents at scope end.
// Declare it before any Open on a file inside, so that the descriptors close first.
struct TempDir {
   std::string path;
   TempDir()
   {
      // mkdtemp replaces the X's in place, which needs a writable array rather than a string
      // literal.
      char t[] = "/tmp/partitionXXXXXX";
      path = mkdtemp(t);
   }
   ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Runs the script for one scenario and returns the image path. A failing script is recorded as a
// test failure, but the path is still returned and the test goes on.
std::string
MakeImage(const TempDir &dir, const std::string &scenario)
{
   std::string out = dir.path + "/" + scenario + ".img";
   std::string cmd = "python3 '" + kScript + "' " + scenario + " '" + out + "'";
   EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
   return out;
}

// The PartitionSectorReader used with image files; source points to an int descriptor. A short
// read counts as failure, so an image must extend at least 63 sectors from the start of its last
// table, even where those sectors hold nothing of interest.
Bool
FileReader(void *source, SectorType first, uint32 count, void *buf)
{
   int fd = *(int *)source;
   ssize_t want = (ssize_t)count * 512;
   return pread(fd, buf, (size_t)want, (off_t)(first * 512)) == want;
}

// Holds a read-only descriptor for a scope. Tests pass &f.fd as the reader's source, so the object
// must outlive the read.
struct Open {
   int fd;
   explicit Open(const std::string &p) : fd(open(p.c_str(), O_RDONLY)) {}
   ~Open() { close(fd); }
};

/* number, container, kind, type, start, size */
using Rec = std::tuple<int, bool, uint32, int, uint32, uint32>;

// Copies the list in its own order, so comparing the vectors also checks the sorting.
std::vector<Rec>
Records(const PartitionList *list)
{
   std::vector<Rec> v;
   for (const PartitionRecord *r = list->first; r != NULL; r = r->next) {
      v.emplace_back(r->number, r->container != 0, r->kind, r->typeId, r->start, r->size);
   }
   return v;
}

struct ListCase {
   const char *scenario;
   std::vector<Rec> want;
   unsigned tables;
};

TEST(PartitionReadList, GivesSortedRecordsOfEveryTableKind)
{
   // Records are listed in sorted order, not in reading order. In "bsd" the slice and label
   // partition 5 both start at 63, and the larger slice comes first. The last number counts saved
   // boot record tables; a BSD label is not one, so "bsd" expects 1.
   const ListCase cases[] = {
      {"mbr", {Rec{1, false, 0, 0x83, 63, 1000}, Rec{2, false, 0, 0x07, 2048, 4096}}, 1},
      // Logical partitions number 5, 7; the link record between them draws 6.
      {"ext",
       {Rec{1, false, 0, 0x83, 63, 900}, Rec{2, true, 0, 0x05, 1000, 20000},
        Rec{5, false, 0, 0x83, 1063, 4000}, Rec{6, true, 0, 0x05, 6000, 6000},
        Rec{7, false, 0, 0x82, 6063, 2000}},
       3},
      // Only the first extended entry of a table is followed.
      {"twoext", {Rec{1, true, 0, 0x05, 1000, 5000}, Rec{5, false, 0, 0x83, 1063, 100}}, 2},
      {"bsd",
       {Rec{1, true, 0, 0xA5, 63, 10000}, Rec{5, false, 1, 7, 63, 4000},
        Rec{6, false, 1, 1, 4063, 2000}},
       1},
      // A chain that links back into itself stops at the first repeat.
      {"selflink", {Rec{1, true, 0, 0x05, 1000, 20000}, Rec{5, false, 0, 0x83, 1063, 100}}, 2},
      {"cycle",
       {Rec{1, true, 0, 0x05, 1000, 20000}, Rec{5, false, 0, 0x83, 1063, 100},
        Rec{6, true, 0, 0x05, 4000, 2000}, Rec{7, false, 0, 0x83, 4063, 100}},
       3},
   };
   TempDir dir;
   for (const ListCase &c : cases) {
      SCOPED_TRACE(c.scenario);
      Open f(MakeImage(dir, c.scenario));
      PartitionList *list = Partition_ReadList(FileReader, &f.fd);
      ASSERT_NE(nullptr, list);
      EXPECT_EQ(c.want, Records(list));
      EXPECT_EQ(c.tables, list->numTables);
      // Each table is saved whole, so three tables make 3 * 32256 = 96768 bytes.
      EXPECT_EQ(c.tables * (size_t)PARTITION_TABLE_BYTES, GrowBuf_GetSize(&list->tables));
      Partition_FreeList(list);
   }
}

// Each scenario must give NULL, even where valid entries were read before the bad one.
TEST(PartitionReadList, RefusesMalformedTables)
{
   TempDir dir;
   for (const char *s : {"nomagic", "bsdinext", "twodata", "badlabel"}) {
      SCOPED_TRACE(s);
      Open f(MakeImage(dir, s));
      EXPECT_EQ(nullptr, Partition_ReadList(FileReader, &f.fd));
   }
   // A lambda without captures converts to the plain function pointer the library takes. It
   // ignores its source, so NULL can be passed, and it fails on the very first table.
   Bool (*failing)(void *, SectorType, uint32, void *) = [](void *, SectorType, uint32,
                                                            void *) -> Bool { return FALSE; };
   EXPECT_EQ(nullptr, Partition_ReadList(failing, NULL));
}

TEST(PartitionReadList, DataRecordsRememberTheirTableEntry)
{
   TempDir dir;
   Open f(MakeImage(dir, "ext"));
   PartitionList *list = Partition_ReadList(FileReader, &f.fd);
   ASSERT_NE(nullptr, list);
   std::vector<std::pair<int, int>> where;
   for (PartitionRecord *r = list->first; r != NULL; r = r->next) {
      // Containers are left out because the reader sets the table position for data partitions
      // only.
      if (!r->container) {
         where.emplace_back(r->tableOrdinal, r->entryIndex);
      }
   }
   // Each of the three tables holds its data partition in entry 0, and the table numbers follow
   // the chain.
   EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}}), where);
   Partition_FreeList(list);
}

TEST(PartitionHide, MarksTheSavedEntryHidden)
{
   TempDir dir;
   Open f(MakeImage(dir, "mbr"));
   PartitionList *list = Partition_ReadList(FileReader, &f.fd);
   ASSERT_NE(nullptr, list);
   // Points into the list's own buffer. Partition_Hide writes there without growing it, so t stays
   // valid and shows the change.
   const uint8 *t = (const uint8 *)GrowBuf_Get(&list->tables);
   PartitionRecord *second = list->first->next;
   ASSERT_EQ(2, second->number);
   EXPECT_TRUE(Partition_Hide(list, second));
   // Entry 1 starts at 446 + 16 = 462, where its boot flag lies, and its type byte follows at 466.
   // Entry 0 has the same fields at 446 and 450.
   EXPECT_EQ(0x2D, t[466]);
   EXPECT_EQ(0, t[462]);
   EXPECT_EQ(0x83, t[450]);   // the other entry is untouched
   EXPECT_EQ(0x80, t[446]);
   EXPECT_STREQ("Zorvik Hidden", Partition_TypeName(PARTITION_BIOS, t[466]));
   Partition_FreeList(list);

   Open b(MakeImage(dir, "bsd"));
   list = Partition_ReadList(FileReader, &b.fd);
   ASSERT_NE(nullptr, list);
   // The slice sorts first, so the second record comes from the label and has no entry in a saved
   // table.
   EXPECT_FALSE(Partition_Hide(list, list->first->next));   // a BSD label partition
   Partition_FreeList(list);
}

TEST(PartitionNames, TablesAndFallbacks)
{
   EXPECT_STREQ("Linux", Partition_TypeName(PARTITION_BIOS, 0x83));
   EXPECT_STREQ("Win95 Ext'd (LBA)", Partition_TypeName(PARTITION_BIOS, 0x0F));
   // 0x13 falls in a gap of the BIOS table, as 15 does in the BSD table: a known kind with an
   // unlisted id gives "Unknown", an unknown kind gives "Bug!".
   EXPECT_STREQ("Unknown", Partition_TypeName(PARTITION_BIOS, 0x13));
   EXPECT_STREQ("Empty", Partition_TypeName(PARTITION_BSD, 0));
   EXPECT_STREQ("Linux", Partition_TypeName(PARTITION_BSD, 17));
   EXPECT_STREQ("Unknown", Partition_TypeName(PARTITION_BSD, 15));
   EXPECT_STREQ("Bug!", Partition_TypeName(7, 0x83));
   EXPECT_STREQ("BSD", Partition_KindName(PARTITION_BSD));
   EXPECT_STREQ("Bug!", Partition_KindName(2));
   EXPECT_TRUE(Partition_IsExtended(PARTITION_BIOS, 0x85));
   EXPECT_FALSE(Partition_IsExtended(PARTITION_BIOS, 0x83));
   // 0x05 means extended for the BIOS kind only; as a BSD type it is an ordinary file system id.
   EXPECT_FALSE(Partition_IsExtended(PARTITION_BSD, 0x05));
}

TEST(PartitionSignatureAndDump, ReadsSignatureAndPrintsTable)
{
   TempDir dir;
   Open f(MakeImage(dir, "ext"));
   uint32 sig = 0;
   EXPECT_TRUE(Partition_GetDiskSignature(FileReader, &f.fd, &sig));
   EXPECT_EQ(0x12345678u, sig);
   Open bad(MakeImage(dir, "nomagic"));
   EXPECT_FALSE(Partition_GetDiskSignature(FileReader, &bad.fd, &sig));

   PartitionList *list = Partition_ReadList(FileReader, &f.fd);
   ASSERT_NE(nullptr, list);
   char *text = NULL;
   size_t len = 0;
   FILE *out = open_memstream(&text, &len);
   // With skipContainers set, extended partition 2 and chain link 6 drop out, while the others
   // keep their numbers 1, 5 and 7.
   Partition_Dump(out, TRUE, list->first);
   // The stream must be closed before text and len are read, since they are only brought up to
   // date by a flush or close. The buffer then belongs to the test, which frees it.
   fclose(out);
   EXPECT_EQ(std::string("Nr      Start       Size Type Id Sytem                   \n"
                         "-- ---------- ---------- ---- -- ------------------------\n"
                         " 1         63        900 BIOS 83 Linux\n"
                         " 5       1063       4000 BIOS 83 Linux\n"
                         " 7       6063       2000 BIOS 82 Linux swap\n"),
             std::string(text, len));
   free(text);
   Partition_FreeList(list);
}

/* Packs a CHS address as a partition entry stores it. */
void
PutChs(uint8 *p, uint32 c, uint32 h, uint32 s)
{
   p[0] = (uint8)h;
   // Cylinder bits 8 and 9 move to bits 6 and 7, above the six sector bits. Cylinder 1023 with
   // sector 63 gives 0xC0 | 0x3F = 0xFF; ChsOf in the library reverses this.
   p[1] = (uint8)(s | ((c >> 2) & 0xC0));
   p[2] = (uint8)c;
}

// Fills entry i with matching CHS and sector-number forms of one partition, as a tool assuming H
// heads and S sectors per track would. The end address names the last sector inside the partition,
// hence the - 1.
void
PutEntry(uint8 *mbr, int i, uint32 start, uint32 size, uint32 H, uint32 S)
{
   uint8 *e = mbr + 446 + 16 * i;
   auto put = [&](uint8 *p, uint64 lba) {
      uint64 c = lba / S / H;
      if (c > 1023) {
         PutChs(p, 1023, H - 1, S);   // the largest expressible address
      } else {
         PutChs(p, (uint32)c, (uint32)(lba / S % H), (uint32)(lba % S + 1));
      }
   };
   e[4] = 0x83;
   put(e + 1, start);
   put(e + 5, (uint64)start + size - 1);
   memcpy(e + 8, &start, 4);
   memcpy(e + 12, &size, 4);
}

TEST(PartitionGuessGeometry, RecoversTheGeometryTheTableWasWrittenWith)
{
   struct Case {
      uint32 H, S, start, size;
      uint64 capacity;
   } cases[] = {
      // Partitions end on cylinder boundaries, as partitioning tools write them.
      {255, 63, 63, 16065 * 100 - 63, 16065 * 200},
      {16, 63, 63, 1008 * 500 - 63, 1008 * 1000},
      // The end lies beyond cylinder 1023 and is stored as 1023/H-1/S.
      {255, 63, 63, 16065 * 2000 - 63, 16065 * 3000},
      {64, 32, 32, 2048 * 10 - 32, 2048 * 20},
   };
   // 255 * 63 = 16065 sectors make a cylinder, so the first case ends at sector 16065 * 100 - 1,
   // stored as 99/254/63. The largest head and sector seen then give 255/63 at once, without the
   // search.
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.H << "/" << c.S);
      uint8 mbr[512] = {};
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      PutEntry(mbr, 0, c.start, c.size, c.H, c.S);
      DiskGeometry g = {};
      ASSERT_EQ(0, Partition_GuessGeometry(mbr, c.capacity, &g));
      EXPECT_EQ(c.H, g.heads);
      EXPECT_EQ(c.S, g.sectors);
      EXPECT_EQ(c.capacity / c.S / c.H, g.cylinders);
   }

   uint8 empty[512] = {};
   // Left unset on purpose of the checks below: only the return value is examined, because a
   // failing guess writes no geometry.
   DiskGeometry g;
   EXPECT_EQ(-1, Partition_GuessGeometry(empty, 1000, &g));   // no signature
   empty[510] = 0x55;
   empty[511] = 0xAA;
   EXPECT_EQ(-1, Partition_GuessGeometry(empty, 1000, &g));   // no entries
   uint8 junk[512] = {};
   junk[510] = 0x55;
   junk[511] = 0xAA;
   uint8 *e = junk + 446;
   e[4] = 0x83;
   // Sectors computed from a sector number start at 1, so a stored 0 matches under no geometry and
   // the guess must give up.
   PutChs(e + 1, 7, 3, 0);     // sector 0 is no valid address
   PutChs(e + 5, 9, 1, 0);
   uint32 start = 5, size = 2;
   memcpy(e + 8, &start, 4);
   memcpy(e + 12, &size, 4);
   EXPECT_EQ(-1, Partition_GuessGeometry(junk, 1000, &g));
}

/*
 * Outside readings of the same images: util-linux's partx always, and the kernel's own
 * (loop device with partition scan) where this machine exposes the partitions in sysfs.
 */
std::vector<std::pair<uint32, uint32>>
Visible(const PartitionList *list)
{
   // Primary containers are partitions to the others too; the links between extended
   // boot records are not.
   std::vector<std::pair<uint32, uint32>> v;
   // Numbers up to 4 are slots of the master boot record, so extended partitions and slices there
   // are kept. Containers numbered from 5 on are chain links and are dropped, such as record 6 in
   // "ext".
   for (const PartitionRecord *r = list->first; r != NULL; r = r->next) {
      if (!r->container || r->number <= 4) {
         v.emplace_back(r->start, r->size);
      }
   }
   // Puts both sides of the later comparison in one order, whatever order the other reader lists
   // its partitions in.
   std::sort(v.begin(), v.end());
   return v;
}

TEST(PartitionReadList, AgreesWithOutsideReaders)
{
   if (system("partx --version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "partx is not installed";
   }
   TempDir dir;
   for (const char *s : {"mbr", "ext", "bsd", "twoext"}) {
      SCOPED_TRACE(s);
      std::string img = MakeImage(dir, s);
      Open f(img);
      PartitionList *list = Partition_ReadList(FileReader, &f.fd);
      ASSERT_NE(nullptr, list);
      std::vector<std::pair<uint32, uint32>> ours = Visible(list);
      // The pairs in ours are copies, so the list can go before the comparisons.
      Partition_FreeList(list);

      std::string out = dir.path + "/partx";
      // -g leaves out the heading line, so the output is bare number pairs that the stream loop
      // below can read until it ends.
      ASSERT_EQ(0, system(("partx -g -o START,SECTORS '" + img + "' > '" + out + "'").c_str()));
      std::vector<std::pair<uint32, uint32>> theirs;
      std::ifstream in(out);
      uint32 start, size;
      while (in >> start >> size) {
         theirs.emplace_back(start, size);
      }
      std::sort(theirs.begin(), theirs.end());
      if (std::string(s) != "twoext") {   // partx follows both extended entries
         EXPECT_EQ(ours, theirs);
      }

      // Attaching a loop device needs root; other users stop at the partx comparison for this
      // image.
      if (geteuid() != 0) {
         continue;
      }
      std::string devFile = dir.path + "/dev";
      // A machine without usable loop devices is no failure: the kernel comparison is skipped for
      // this image.
      if (system(("losetup -f --show -P '" + img + "' > '" + devFile + "' 2>/dev/null").c_str()) !=
          0) {
         continue;
      }
      std::string dev;
      std::ifstream(devFile) >> dev;
      // Reduces a device path such as /dev/loop0 to loop0, the name under which sysfs lists its
      // partitions as loop0p1, loop0p2 and so on.
      std::string name = dev.substr(dev.rfind('/') + 1);
      std::vector<std::pair<uint32, uint32>> kernel;
      for (int n = 1; n < 16; n++) {
         std::string base = "/sys/block/" + name + "/" + name + "p" + std::to_string(n);
         std::ifstream st(base + "/start"), sz(base + "/size");
         uint64 ks, kz;
         // Numbers without a partition have no such files, so both reads must succeed before a
         // pair is taken; gaps are passed over rather than ending the loop.
         if (st >> ks && sz >> kz) {
            kernel.emplace_back((uint32)ks, (uint32)kz);
         }
      }
      // Detached before the checks and the continue below, so neither path leaves the device
      // attached.
      system(("losetup -d " + dev).c_str());
      if (kernel.empty()) {
         printf("kernel shows no partitions of %s here; partx only\n", dev.c_str());
         continue;
      }
      // The kernel gives an extended partition a stub size: compare the data partitions.
      std::vector<std::pair<uint32, uint32>> data;
      for (auto &k : kernel) {
         if (k.second > 2) {
            data.push_back(k);
         }
      }
      // Checks one direction only: each kernel partition must be in our list, but one of ours that
      // the kernel does not show is accepted.
      for (auto &k : data) {
         EXPECT_NE(ours.end(), std::find(ours.begin(), ours.end(), k))
            << "kernel partition at " << k.first << " size " << k.second;
      }
   }
}

} // namespace
