/*
 * Runs the change tracker against real files and compares its answers with the stamps on disk: a
 * 512-byte header, then one 4-byte little-endian stamp per block. Writes mark blocks, and a flush
 * or a new epoch separates earlier stamps from later ones, so that a query can ask what changed
 * between two epochs. How a tracker ends matters to the tests: ChangeTracker_Close leaves the file
 * behind, marked clean, while ChangeTracker_Stop removes it. File contents are therefore read
 * after a close or before a stop.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "ctk.h"

#include "diskTestUtil.h"

using namespace disktest;

namespace {

// Gives each test its own directory, removed afterwards even if an ASSERT ended the test early, so
// fixed file names cannot clash between tests.
class CtkTest : public ::testing::Test {
protected:
   void SetUp() override { dir = MakeTempDir(); }
   void TearDown() override { RemoveTree(dir); }
   std::string dir;
};

TEST(CtkNames, PathForDiskAndMessages)
{
   // The suffix goes before the extension of the last path component. The dot in the directory a.b
   // is no extension, so that name gets the suffix at its end, and x.y.vmdk splits at its last
   // dot.
   struct Case {
      const char *disk, *ctk;
   } cases[] = {{"/vms/disk1.vmdk", "/vms/disk1-ctk.vmdk"},
                {"disk1.vmdk", "disk1-ctk.vmdk"},
                {"/vms/a.b/disk", "/vms/a.b/disk-ctk"},
                {"x.y.vmdk", "x.y-ctk.vmdk"}};
   for (const Case &c : cases) {
      char *p = ChangeTracker_PathForDisk(c.disk);
      EXPECT_STREQ(c.ctk, p);
      // The path is heap memory that the caller must free.
      free(p);
   }
   EXPECT_STREQ("Invalid change tracking range ", ChangeTracker_ErrorString(11));
   EXPECT_STREQ("Invalid change tracker error code", ChangeTracker_ErrorString(99));
}

TEST_F(CtkTest, BlockSizesAndFileSize)
{
   // A requested size of 0 lets the tracker choose by capacity. The block count rounds up: 1000
   // sectors in blocks of 128 need 8, the last one partly used, and the request for 64 is raised
   // to 128.
   struct Case {
      uint64 capacity, requested, blockSize;
      uint32 blocks;
   } cases[] = {{8388608, 0, 128, 65536},
                {1ull << 32, 0, 2048, 2097152},
                {1000, 64, 128, 8},
                {8388608, 512, 512, 16384}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.capacity);
      std::string path = dir + "/t-ctk.vmdk";
      ChangeTracker *ct = NULL;
      ASSERT_EQ(0u, ChangeTracker_Create(path.c_str(), c.capacity, c.requested, &ct));
      EXPECT_EQ(c.blockSize, ct->blockSize);
      EXPECT_EQ(c.blocks, ct->blocks);
      EXPECT_EQ(512 + 4ll * c.blocks, (long long)ReadFile(path).size());
      ChangeTracker_Stop(ct);
      EXPECT_FALSE(access(path.c_str(), F_OK) == 0);
   }
   ChangeTracker *ct = NULL;
   // Blocks of 128 would need 33554432 stamps here, sixteen times the 2097152 that the chosen size
   // of 2048 gives for the same capacity.
   EXPECT_EQ((uint32)CTK_MAP_TOO_BIG, ChangeTracker_Create(NULL, 1ull << 32, 128, &ct));
}

/*
 * Random writes over several epochs: the file's stamps, read by python from the layout,
 * and the queried areas must equal a model of the blocks written.
 */
TEST_F(CtkTest, TrackedAreasMatchAModelOfTheWrites)
{
   const uint64 cap = 100000;   /* last block (781) is short: 100000 = 781 * 128 + 32 */
   std::string disk = dir + "/d.vmdk";
   ChangeTracker *ct = NULL;
   ASSERT_EQ(0u, ChangeTracker_CreateForDisk(disk.c_str(), cap, 0, &ct));
   std::string path = dir + "/d-ctk.vmdk";

   // The fixed seed makes every run replay the same writes.
   std::mt19937_64 rng(7);
   std::set<uint32> all, sinceMark;
   char uuid[CTK_UUID_TEXT];
   uint32 mark = 0;
   for (int round = 0; round < 4; round++) {
      // The mark falls between rounds 1 and 2, so blocks written in rounds 2 and 3 go into both
      // sets and earlier ones into all alone.
      if (round == 2) {
         ASSERT_EQ(0u, ChangeTracker_NewEpoch(ct, uuid, &mark));
      }
      for (int i = 0; i < 40; i++) {
         uint64 first = rng() % cap;
         uint64 count = 1 + rng() % 700;
         if (first + count > cap) {
            count = cap - first;
         }
         ChangeTracker_MarkWrite(ct, first, count);
         // Blocks are counted through the last sector written, not the one after it: sectors 120
         // to 127 touch block 0 alone, whereas 120 + 8 = 128 would wrongly add block 1.
         for (uint64 b = first / 128; b <= (first + count - 1) / 128; b++) {
            all.insert((uint32)b);
            if (round >= 2) {
               sinceMark.insert((uint32)b);
            }
         }
      }
      if (round == 1) {
         ASSERT_EQ(0u, ChangeTracker_Flush(ct, 0));
      }
   }
   // Sector 99999 lies in block 781, so the short last block is certain to be among the changes
   // and the check of the last area's length below can rely on it.
   ChangeTracker_MarkWrite(ct, cap - 1, 1);
   all.insert(781);
   sinceMark.insert(781);

   /* Changes since the mark, from memory. */
   ChangeTrackerEpoch *r = NULL;
   // The end epoch of 1000 is far beyond any reached here, so the query takes in everything from
   // the mark on.
   ASSERT_EQ(0u, ChangeTracker_ChangesBetween(ct, uuid, mark, 1000, &r));
   ChangeTrackerArea *areas = NULL;
   uint32 n = 0;
   uint64 covered = 0;
   ASSERT_EQ(0u, ChangeTracker_QueryAreas(r, 0, 100000, &areas, &n, &covered));
   std::set<uint32> got;
   for (uint32 i = 0; i < n; i++) {
      EXPECT_LE(areas[i].start + areas[i].length, cap);
      for (uint64 s = areas[i].start; s < areas[i].start + areas[i].length; s += 128) {
         got.insert((uint32)(s / 128));
      }
   }
   EXPECT_EQ(sinceMark, got);
   EXPECT_EQ(cap, covered);
   // The area is cut at the end of the disk: 100000 - 99968 = 32 sectors, not a full block.
   EXPECT_EQ(cap - 781 * 128, areas[n - 1].length);
   free(areas);
   EXPECT_EQ((uint32)CTK_PAST_END, ChangeTracker_QueryAreas(r, cap, 10, &areas, &n, &covered));
   ChangeTracker_FreeEpoch(r);

   // The close has to come before the script, which asserts that the clean flag is set in the
   // file.
   ASSERT_EQ(0u, ChangeTracker_Close(ct));

   /* The file as python reads it. */
   std::string blocks;
   // The list ends in a comma; the script drops the empty piece this leaves when it splits.
   for (uint32 b : all) {
      blocks += std::to_string(b) + ",";
   }
   std::string script = dir + "/check.py";
   // The unpacked fields take 44 bytes, which puts the flags at offset 32. 100000 sectors need 782
   // blocks, since 781 * 128 is 99968.
   std::string py =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "m,v,z,off,cap,ep,lce,fl,bs,nb=struct.unpack_from('<IIIIQIIIII',d,0)\n"
      "assert m==0xF61972A2 and v==1 and off==512 and cap==100000 and bs==128 and nb==782\n"
      "assert fl==1, fl\n"
      "assert len(d)==512+4*nb\n"
      "st=struct.unpack_from('<%dI'%nb,d,512)\n"
      "want=set(int(x) for x in sys.argv[2].split(',') if x)\n"
      "have=set(i for i,s in enumerate(st) if s)\n"
      "assert have==want, (sorted(have-want)[:5], sorted(want-have)[:5])\n"
      "assert max(st)<=ep and lce==ep\n";
   WriteFile(script, py.data(), py.size());
   std::string cmd = "python3 '" + script + "' '" + path + "' '" + blocks + "'";
   EXPECT_EQ(0, system(cmd.c_str()));

   /* Reopened clean: changes between 0 and now come from the file. */
   ASSERT_EQ(0u, ChangeTracker_Resume(path.c_str(), FALSE, cap, &ct));
   uint32 now = 0;
   char id[CTK_UUID_TEXT];
   ASSERT_EQ(0u, ChangeTracker_GetChangeId(ct, id, &now));
   EXPECT_EQ(0, memcmp(id, uuid, CTK_UUID_TEXT));
   ASSERT_EQ(0u, ChangeTracker_ChangesBetween(ct, id, 0, now, &r));
   std::set<uint32> fromFile;
   for (uint32 b = 0; b < ct->blocks; b++) {
      if (BitVector_Test(r->bits, b)) {
         fromFile.insert(b);
      }
   }
   EXPECT_EQ(all, fromFile);
   ChangeTracker_FreeEpoch(r);
   // A start epoch after the end epoch is refused, and so is a UUID other than the tracker's own.
   EXPECT_EQ((uint32)CTK_BAD_RANGE, ChangeTracker_ChangesBetween(ct, id, 5, 4, &r));
   EXPECT_EQ((uint32)CTK_UUID_MISMATCH, ChangeTracker_ChangesBetween(ct, "x", 0, 4, &r));
   ChangeTracker_Close(ct);
}

TEST_F(CtkTest, FlushStampsAndUncleanFilesAreReinitialised)
{
   std::string path = dir + "/c-ctk.vmdk";
   ChangeTracker *ct = NULL;
   ASSERT_EQ(0u, ChangeTracker_Create(path.c_str(), 8192, 128, &ct));
   // Sectors 100 to 300 touch blocks 0, 1 and 2 (300 / 128 = 2).
   ChangeTracker_MarkWrite(ct, 100, 201);
   ASSERT_EQ(0u, ChangeTracker_Flush(ct, 0));
   EXPECT_EQ(1u, ct->flushed);
   EXPECT_EQ(1u, ct->lastChanged);
   ASSERT_NE(nullptr, ct->epochs);
   EXPECT_EQ(1u, ct->epochs->start);
   std::vector<uint8_t> f = ReadFile(path);
   for (int b = 0; b < 64; b++) {
      // Reads the low byte of the stamp, which is enough for epochs this small.
      uint32 v = f[512 + 4 * b];
      EXPECT_EQ(b <= 2 ? 1u : 0u, v) << b;
   }
   std::string oldUUID(ct->uuid);
   /* Not closed: the flags stay 0, as after a crash. */
   ChangeTracker_Stop(ct);
   // The stop removed the file, so the image read after the flush is put back, with its stamps
   // present but no clean flag.
   WriteFile(path, f.data(), f.size());

   ChangeTracker *ro = NULL;
   // Opened read-only, the unclean file can be resumed but answers no change queries, and its
   // bytes stay as they were.
   ASSERT_EQ(0u, ChangeTracker_Resume(path.c_str(), TRUE, 8192, &ro));
   char id[CTK_UUID_TEXT];
   uint32 ep;
   EXPECT_EQ((uint32)CTK_INVALID, ChangeTracker_GetChangeId(ro, id, &ep));
   ChangeTrackerEpoch *r = NULL;
   EXPECT_EQ((uint32)CTK_INVALID, ChangeTracker_ChangesBetween(ro, ro->uuid, 0, 1, &r));
   ChangeTracker_Close(ro);
   EXPECT_EQ(f, ReadFile(path));

   // Opened for writing, the unclean file starts over at epoch 1 under a new UUID, so IDs from
   // before no longer match and cannot yield an incomplete list of changes.
   ASSERT_EQ(0u, ChangeTracker_Resume(path.c_str(), FALSE, 8192, &ct));
   EXPECT_NE(oldUUID, std::string(ct->uuid));
   EXPECT_EQ(1u, ct->epoch);
   ChangeTracker_Close(ct);

   /* Damaged files. */
   struct Case {
      // Each case overwrites one byte of an intact file: offset 0 lies in the signature, offset 4
      // in the version.
      size_t off;
      uint8 value;
      uint32 code;
   } cases[] = {{0, 0, CTK_BAD_SIGNATURE}, {4, 2, CTK_BAD_VERSION}};
   const std::vector<uint8_t> good = ReadFile(path);
   for (const Case &c : cases) {
      std::vector<uint8_t> g = good;
      g[c.off] = c.value;
      WriteFile(path, g.data(), g.size());
      EXPECT_EQ(c.code, ChangeTracker_Resume(path.c_str(), FALSE, 8192, &ct));
      EXPECT_EQ(nullptr, ct);
   }
}

TEST_F(CtkTest, ResizeKeepsTheLargestStampOfMergedBlocks)
{
   std::string path = dir + "/r-ctk.vmdk";
   ChangeTracker *ct = NULL;
   ASSERT_EQ(0u, ChangeTracker_Create(path.c_str(), 1ull << 31, 0, &ct));
   ASSERT_EQ(1024u, ct->blockSize);
   ChangeTracker_MarkWrite(ct, 0, 1);            /* block 0, stamp 1 */
   ASSERT_EQ(0u, ChangeTracker_Flush(ct, 0));
   ChangeTracker_MarkWrite(ct, 1024, 1);         /* block 1, stamp 2 */
   ChangeTracker_MarkWrite(ct, 5 * 1024, 1);     /* block 5, stamp 2 */
   // Doubling the block size merges blocks in pairs: old 0 and 1, with stamps 1 and 2, become new
   // 0 with stamp 2; old 2 and 3 become new 1, still 0; old 4 and 5 become new 2 with stamp 2.
   // Keeping the smaller stamp would hide the later change from a query that starts after epoch 1.
   ASSERT_EQ(0u, ChangeTracker_Resize(ct, 1ull << 32));
   EXPECT_EQ(2048u, ct->blockSize);
   EXPECT_EQ(2097152u, ct->blocks);
   // Read before the close, so the resize itself must have written the new stamps.
   std::vector<uint8_t> f = ReadFile(path);
   ASSERT_EQ(512 + 4ull * 2097152, f.size());
   EXPECT_EQ(2u, f[512]);
   EXPECT_EQ(0u, f[512 + 4]);
   EXPECT_EQ(2u, f[512 + 8]);
   ChangeTracker_Close(ct);
}

// Combining: the tracker of the combined link is prepared from the other link's file (or
// made anew), and at the end the replaced file takes the other's stamps, clean, with no
// temporary copy left. A link that tracked nothing drops the stale file.
TEST_F(CtkTest, CombineReplacesTheTrackingFileWhole)
{
   std::string replacedPath = dir + "/child-ctk.vmdk", otherPath = dir + "/parent-ctk.vmdk";
   ChangeTracker *replaced = NULL, *other = NULL;
   ASSERT_EQ(0u, ChangeTracker_Create(replacedPath.c_str(), 8192, 128, &replaced));
   ASSERT_EQ(0u, ChangeTracker_Create(otherPath.c_str(), 8192, 128, &other));
   ChangeTracker_MarkWrite(other, 128 * 5, 1);

   ChangeTracker *prepared = NULL;
   ASSERT_EQ(0u, ChangeTracker_PrepareCombine(replaced, NULL, otherPath.c_str(), &prepared));
   ASSERT_NE(nullptr, prepared);
   ChangeTracker_Close(prepared);
   // Without another file to start from, a new tracker is made beside the given disk and takes its
   // block size from the replaced one.
   ASSERT_EQ(0u, ChangeTracker_PrepareCombine(replaced, (dir + "/new.vmdk").c_str(), NULL,
                                              &prepared));
   EXPECT_EQ(replaced->blockSize, prepared->blockSize);
   EXPECT_EQ(dir + "/new-ctk.vmdk", prepared->path);
   ChangeTracker_Stop(prepared);

   ASSERT_EQ(0u, ChangeTracker_EndCombine(replaced, other, TRUE));
   EXPECT_TRUE(ReadFile(replacedPath + "-tmp").empty());
   std::vector<uint8_t> f = ReadFile(replacedPath);
   ASSERT_EQ(512u + 4 * 64, f.size());
   EXPECT_EQ(1u, f[32] & 1);                       // clean
   EXPECT_NE(0u, f[512 + 4 * 5]);                  // the other tracker's change
   // These 16 bytes follow the 44 bytes of header fields; they must come from the other tracker's
   // file along with its stamps.
   EXPECT_EQ(0, memcmp(&f[44], &ReadFile(otherPath)[44], 16));
   ChangeTracker_Close(other);

   std::string stale = dir + "/stale-ctk.vmdk";
   WriteFile(stale, "x", 1);
   // With no tracker to replace, the call succeeds, deletes the file and returns a null tracker,
   // even though the one-byte file is no valid tracking file.
   ASSERT_EQ(0u, ChangeTracker_PrepareCombine(NULL, NULL, stale.c_str(), &prepared));
   EXPECT_EQ(nullptr, prepared);
   EXPECT_NE(0, access(stale.c_str(), F_OK));
}

} // namespace
