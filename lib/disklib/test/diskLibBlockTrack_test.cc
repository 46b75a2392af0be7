// Block tracking of open disks: change IDs and the queries between and since them answer
// exactly the blocks written in each period (also across a close, from the tracking
// file), and the refusals on handles without tracking, read-only handles and mismatched
// change IDs.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "diskLib.h"
#include "diskLibBlockTrack.h"
#include "diskLibCreate.h"

#include "diskTestUtil.h"

using namespace disktest;

namespace {

// Creates small sparse disks in a temporary directory, writes known sectors to them and checks
// what the change queries answer. Walk flattens an answer into Areas, pairs of start and length in
// sectors, for comparison with a literal list. Change IDs mark points between writes, so each must
// be taken before the writes its period is to cover, and the tests finish them before closing the
// handle. The second test takes a single disk through untracked, enabled, read-only and disabled
// states, so its steps depend on their order.
typedef std::vector<std::pair<uint64, uint64>> Areas;

// The bits above the low eight tell apart refusals that share an error class; any value from 0x700
// to 0x7FF gives 7.
uint32
Detail(DiskLibError e)
{
   return e >> 8;
}

class BlockTrackTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      dir = MakeTempDir();
   }
   void TearDown() override
   {
      DiskLib_Exit();
      RemoveTree(dir);
   }
   std::string P(const std::string &name) { return dir + "/" + name; }

   void Create(const std::string &name, uint32 ctk)
   {
      DiskLibCreateParams p;
      // Fields not set below stay zero, encParams among them, so the disk is created without
      // encryption.
      memset(&p, 0, sizeof p);
      p.adapterType = ADAPTER_LSILOGIC;
      p.createType = CREATETYPE_MONOLITHIC_SPARSE;
      names.push_back(P(name));
      p.fileName = const_cast<char *>(names.back().c_str());
      p.size.capacity = 16384;
      p.u.sparse.grainSize = 128;
      p.changeTracking = ctk;
      ASSERT_EQ(0u, DiskLib_Create(&p, NULL, NULL));
   }

   // A failed open is recorded but does not end the test, because fatal gtest assertions need a
   // function returning void.
   DiskHandle Open(const std::string &name, uint32 flags = 0)
   {
      DiskHandle h = NULL;
      EXPECT_EQ(0u, DiskLib_Open(P(name).c_str(), flags, NULL, &h));
      return h;
   }

   // The fill byte is the same for every call: the queries are checked for where writes landed,
   // not for their content.
   static void Write(DiskHandle h, SectorType at, SectorType n)
   {
      std::vector<uint8_t> buf(n * 512, 0x5A);
      ASSERT_EQ(0u, DiskLib_Write(h, at, n, buf.data(), NULL, NULL));
   }

   /* Every area of an answer, walked a few entries at a time. */
   static Areas Walk(const DiskLibChangeQuery *q)
   {
      Areas out;
      uint64 next = 0;
      // The walk normally ends through the error past the last area; the guard stops it after 100
      // calls if that error never comes.
      for (int guard = 0; guard < 100; guard++) {
         DiskLibBlockTrackArea *a = NULL;
         uint32 n = 0;
         // The position goes in by value and comes back through the last argument, ready for the
         // next round. At two entries a call, three areas need at least two calls before the one
         // that ends the walk.
         DiskLibError err = DiskLib_BlockTrackGetChanges(q, next, 2, &a, &n, &next);
         if (err != 0) {
            EXPECT_EQ(7u, Detail(err));   // past the end
            break;
         }
         for (uint32 i = 0; i < n; i++) {
            out.push_back({a[i].start, a[i].length});
         }
         // Each call hands over its own array, which the caller frees.
         free(a);
      }
      return out;
   }

   std::string dir;
   // Creation parameters point into these strings. A list keeps its elements in place as it grows,
   // so earlier pointers stay valid.
   std::list<std::string> names;
};

TEST_F(BlockTrackTest, QueriesGiveExactlyTheBlocksWrittenInEachPeriod)
{
   Create("d.vmdk", DISKLIB_CTK_NEW);
   struct stat st;
   ASSERT_EQ(0, stat(P("d-ctk.vmdk").c_str(), &st));

   DiskHandle h = Open("d.vmdk");
   ASSERT_TRUE(DiskLib_BlockTrackIsActive(h));
   DiskLibChangeID *a = NULL, *b = NULL, *c = NULL;
   ASSERT_EQ(0u, DiskLib_BlockTrackGetChangeID(h, &a));
   Write(h, 0, 128);
   Write(h, 1024, 200);        // blocks 8 and 9: the second one partly
   ASSERT_EQ(0u, DiskLib_BlockTrackGetChangeID(h, &b));
   Write(h, 4096, 1);
   ASSERT_EQ(0u, DiskLib_BlockTrackGetChangeID(h, &c));
   EXPECT_EQ(0, memcmp(a->changeUUID, c->changeUUID, sizeof a->changeUUID));
   EXPECT_LT(a->changeEpoch, b->changeEpoch);

   // Answers come in whole blocks of 128 sectors. The 200 sectors from 1024 end at 1223, inside
   // block 9 (1152 to 1279), so the area is 256 long; the single sector at 4096 counts as 128. A
   // period from an ID to itself is empty.
   struct Case {
      DiskLibChangeID *from, *to;
      Areas want;
   } cases[] = {{a, b, {{0, 128}, {1024, 256}}},
                {b, c, {{4096, 128}}},
                {a, c, {{0, 128}, {1024, 256}, {4096, 128}}},
                {c, c, {}}};
   for (const Case &k : cases) {
      DiskLibChangeQuery *q = NULL;
      ASSERT_EQ(0u, DiskLib_BlockTrackQueryChangesBetween(h, k.from, k.to, &q));
      EXPECT_EQ(k.want, Walk(q));
      uint64 sum = 0;
      for (auto &area : k.want) {
         sum += area.second;
      }
      // Only the total of the two counters is fixed, not how it is split between them; from a to c
      // it is 128 + 256 + 128 = 512.
      EXPECT_EQ(sum, q->changedSize + q->inMemoryChangedSize);
      EXPECT_EQ(k.from->changeEpoch, q->startChangeEpoch);
      EXPECT_EQ(k.to->changeEpoch, q->endChangeEpoch);
      DiskLib_BlockTrackFreeQuery(q);
   }

   // Since: consecutive answers cover consecutive periods and move the change ID on.
   DiskLibChangeQuery *s1 = NULL, *s2 = NULL;
   ASSERT_EQ(0u, DiskLib_BlockTrackQueryChangesSince(h, a, &s1));
   EXPECT_EQ((Areas{{0, 128}, {1024, 256}, {4096, 128}}), Walk(s1));
   // The query has moved a itself forward, so the next one starts where this one ended and reports
   // only the write at 8192.
   EXPECT_EQ(s1->endChangeEpoch, a->changeEpoch);
   Write(h, 8192, 64);
   ASSERT_EQ(0u, DiskLib_BlockTrackQueryChangesSince(h, a, &s2));
   EXPECT_EQ(s1->endChangeEpoch, s2->startChangeEpoch);
   EXPECT_EQ((Areas{{8192, 128}}), Walk(s2));
   EXPECT_EQ(0, memcmp(s2->startChangeUUID, a->changeUUID, sizeof a->changeUUID));
   EXPECT_EQ(0, memcmp(s2->endChangeUUID, a->changeUUID, sizeof a->changeUUID));
   DiskLib_BlockTrackFreeQuery(s2);

   // Epochs and UUID are copied out first, as a, b and c are not touched again once passed to
   // FinishQuery. The UUID is copied by its size, with no reliance on a terminator.
   uint64 bEpoch = b->changeEpoch, cEpoch = c->changeEpoch;
   std::string uuid(b->changeUUID, sizeof b->changeUUID);
   EXPECT_EQ(0u, DiskLib_BlockTrackFinishQuery(h, a));
   EXPECT_EQ(0u, DiskLib_BlockTrackFinishQuery(h, b));
   EXPECT_EQ(0u, DiskLib_BlockTrackFinishQuery(h, c));
   ASSERT_EQ(0u, DiskLib_Close(h));

   // An answer outlives its disk.
   EXPECT_EQ((Areas{{0, 128}, {1024, 256}, {4096, 128}}), Walk(s1));
   DiskLib_BlockTrackFreeQuery(s1);
   DiskLib_BlockTrackFreeQuery(NULL);

   // After a clean close the same periods are answered from the tracking file.
   h = Open("d.vmdk", DISKLIB_OPEN_RDONLY);
   ASSERT_TRUE(DiskLib_BlockTrackIsActive(h));
   DiskLibChangeID from, to;
   // Rebuilt from saved values alone, with zeroes elsewhere so that no stored failure is carried
   // in.
   memset(&from, 0, sizeof from);
   memcpy(from.changeUUID, uuid.data(), sizeof from.changeUUID);
   to = from;
   from.changeEpoch = bEpoch;
   to.changeEpoch = cEpoch;
   DiskLibChangeQuery *q = NULL;
   ASSERT_EQ(0u, DiskLib_BlockTrackQueryChangesBetween(h, &from, &to, &q));
   EXPECT_EQ((Areas{{4096, 128}}), Walk(q));
   DiskLib_BlockTrackFreeQuery(q);
   DiskLibChangeID info;
   memset(&info, 0, sizeof info);
   EXPECT_EQ(0u, DiskLib_BlockTrackGetInfo(h, &info));
   EXPECT_EQ(uuid, std::string(info.changeUUID, sizeof info.changeUUID));
   // Two since queries and a write followed c, so the disk's current epoch must be later.
   EXPECT_GT(info.changeEpoch, cEpoch);
   DiskLib_Close(h);
}

TEST_F(BlockTrackTest, RefusalsByHandleAndChangeID)
{
   Create("plain.vmdk", DISKLIB_CTK_NONE);
   DiskHandle h = Open("plain.vmdk");
   EXPECT_FALSE(DiskLib_BlockTrackIsActive(h));
   DiskLibChangeID id;
   memset(&id, 0, sizeof id);
   DiskLibChangeID *out = NULL;
   DiskLibChangeQuery *q = NULL;
   // All five calls run while the array is being filled, on the untracked handle.
   DiskLibError errs[] = {DiskLib_BlockTrackGetInfo(h, &id),
                          DiskLib_BlockTrackGetChangeID(h, &out),
                          DiskLib_BlockTrackQueryChangesSince(h, &id, &q),
                          DiskLib_BlockTrackQueryChangesBetween(h, &id, &id, &q),
                          DiskLib_BlockTrackFinishQuery(h, &id)};
   for (DiskLibError e : errs) {
      EXPECT_EQ((uint32)DISKLIBERR_CHANGETRACK, DISKLIB_ERROR_CLASS(e));
      EXPECT_EQ(2u, Detail(e));
   }
   EXPECT_EQ(nullptr, q);

   // Enabling on a writable handle, once; disabling removes the file and the name.
   ASSERT_EQ(0u, DiskLib_BlockTrackEnable(h, 0, TRUE));
   DiskLibError again = DiskLib_BlockTrackEnable(h, 0, TRUE);
   EXPECT_EQ((uint32)DISKLIBERR_CHANGETRACK, DISKLIB_ERROR_CLASS(again));
   EXPECT_EQ(1u, Detail(again));
   DiskLibChangeID *a = NULL, *b = NULL;
   ASSERT_EQ(0u, DiskLib_BlockTrackGetChangeID(h, &a));
   ASSERT_EQ(0u, DiskLib_BlockTrackGetChangeID(h, &b));
   // The IDs are passed in reverse: b was taken after a, so the period would run backwards.
   EXPECT_EQ(11u, Detail(DiskLib_BlockTrackQueryChangesBetween(h, b, a, &q)));
   DiskLibChangeID other = *a;
   // Flipping one bit makes the UUID differ whatever its value, while the epoch still matches.
   other.changeUUID[46] ^= 1;
   EXPECT_EQ(5u, Detail(DiskLib_BlockTrackQueryChangesBetween(h, a, &other, &q)));
   EXPECT_EQ(nullptr, q);

   // A failed query since is remembered in its change ID and handed back unchanged.
   DiskLibChangeID *stale = (DiskLibChangeID *)malloc(sizeof *stale);
   *stale = *a;
   stale->changeEpoch = 999;
   DiskLibError first = DiskLib_BlockTrackQueryChangesSince(h, stale, &q);
   EXPECT_EQ(6u, Detail(first));
   EXPECT_EQ(first, stale->storedFailure);
   EXPECT_EQ(first, DiskLib_BlockTrackQueryChangesSince(h, stale, &q));
   EXPECT_EQ(first, DiskLib_BlockTrackFinishQuery(h, stale));

   DiskLibChangeID *unknown = (DiskLibChangeID *)malloc(sizeof *unknown);
   *unknown = *a;
   // Copied from a rather than stale, so the refusal comes from the unknown epoch and not from a
   // remembered failure.
   unknown->changeEpoch = 777;
   EXPECT_EQ(6u, Detail(DiskLib_BlockTrackFinishQuery(h, unknown)));
   EXPECT_EQ(0u, DiskLib_BlockTrackFinishQuery(h, a));
   EXPECT_EQ(0u, DiskLib_BlockTrackFinishQuery(h, b));
   ASSERT_EQ(0u, DiskLib_Close(h));
   struct stat st;
   ASSERT_EQ(0, stat(P("plain-ctk.vmdk").c_str(), &st));

   // Read-only handles answer the queries that change nothing.
   h = Open("plain.vmdk", DISKLIB_OPEN_RDONLY);
   ASSERT_TRUE(DiskLib_BlockTrackIsActive(h));
   EXPECT_EQ(0u, DiskLib_BlockTrackGetInfo(h, &id));
   // GetInfo has just filled id with the disk's own UUID and epoch, which makes this a valid,
   // empty period. The refusals below are therefore due to the handle, not the ID.
   EXPECT_EQ(0u, DiskLib_BlockTrackQueryChangesBetween(h, &id, &id, &q));
   DiskLib_BlockTrackFreeQuery(q);
   EXPECT_EQ((uint32)DISKLIBERR_RDONLY,
             DISKLIB_ERROR_CLASS(DiskLib_BlockTrackGetChangeID(h, &out)));
   EXPECT_EQ((uint32)DISKLIBERR_RDONLY,
             DISKLIB_ERROR_CLASS(DiskLib_BlockTrackQueryChangesSince(h, &id, &q)));
   EXPECT_EQ((uint32)DISKLIBERR_RDONLY, DISKLIB_ERROR_CLASS(DiskLib_BlockTrackFinishQuery(h, &id)));
   // Tracking is already active here, yet the read-only refusal comes before the one for enabling
   // twice.
   EXPECT_EQ((uint32)DISKLIBERR_RDONLY, DISKLIB_ERROR_CLASS(DiskLib_BlockTrackEnable(h, 0, 0)));
   DiskLib_Close(h);

   h = Open("plain.vmdk");
   ASSERT_EQ(0u, DiskLib_BlockTrackDisable(h));
   EXPECT_FALSE(DiskLib_BlockTrackIsActive(h));
   DiskLib_Close(h);
   EXPECT_NE(0, stat(P("plain-ctk.vmdk").c_str(), &st));
   // The descriptor is embedded in the sparse file, so the whole file is searched; a string built
   // from a range keeps zero bytes and the search runs past them.
   std::vector<uint8_t> desc = ReadFile(P("plain.vmdk"));
   EXPECT_EQ(std::string::npos,
             std::string(desc.begin(), desc.end()).find("changeTrackPath"));
   // Reopening shows that disabling was stored with the disk and did not just affect the old
   // handle.
   h = Open("plain.vmdk");
   EXPECT_FALSE(DiskLib_BlockTrackIsActive(h));
   DiskLib_Close(h);
}

} // namespace
