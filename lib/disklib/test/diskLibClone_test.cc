// Cloning open disks, judged by qemu-img: a clone of a qemu-made chain into each target
// type reads the same as its source, progress reaches its total, a cancel removes the
// partial target, and a child clone holds the top link's data over the same parent.
#include "chain.h"
#include "cloneTestUtil.h"
#include "diskLibInt.h"

namespace {

using clonetest::DiskFixture;
using clonetest::HaveQemu;

// Clones open disks through the library and compares the results with their sources by way of
// qemu-img, the directory listing and reads through the library. MakeChain builds the usual source
// and sets the paths `base` and `child`, so it has to run before either is used; the test of
// suggested create parameters makes its own sources instead. A test opens the source, fills a
// DiskLibCreateParams and calls DiskLib_Clone or DiskLib_CloneChild, in some cases with OnProgress
// recording into a Progress. TargetFiles then shows what the call left beside the chain. Split
// sizes are set in the global diskLibMiscOptions before the clone that depends on them.
class CloneTest : public DiskFixture {
protected:
   /* base.vmdk (4 MiB, data in its first half) and child.vmdk over it with more data. */
   void MakeChain()
   {
      base = P("base.vmdk");
      child = P("child.vmdk");
      std::string out = Qemu("create -f vmdk '" + base + "' 4M");
      // A failed ASSERT returns from this helper only; the calling test runs on until its own
      // check of the opened handle stops it.
      ASSERT_EQ(rc, 0) << out;
      QemuWrite(base, "vmdk", 0, 2 << 20, 0x41);
      // The backing name is bare, so qemu-img resolves it beside the child and not in the working
      // directory.
      out = Qemu("create -f vmdk -b base.vmdk -F vmdk '" + child + "'");
      ASSERT_EQ(rc, 0) << out;
      // This write at 1 MiB covers data of the base, which ends at 2 MiB; the next one at 3 MiB
      // lands where the base holds nothing. A clone must get both kinds right.
      QemuWrite(child, "vmdk", 1 << 20, 64 << 10, 0x42);
      QemuWrite(child, "vmdk", 3 << 20, 200 << 10, 0x43);
   }
   // Leaves out the two chain files and keeps the order of Files(), so an empty result means that
   // a clone left nothing behind.
   std::vector<std::string> TargetFiles()
   {
      std::vector<std::string> out;
      for (const std::string &f : Files()) {
         if (f != "base.vmdk" && f != "child.vmdk") {
            out.push_back(f);
         }
      }
      return out;
   }
   std::string base, child;
};

// What OnProgress has seen in one call; a fresh one is needed for each clone, since the counts are
// not reset.
struct Progress {
   uint64 lastDone = 0, lastTotal = 0;
   uint32 calls = 0;
   // The default is out of reach in practice, so a clone runs to its end unless a test lowers it.
   uint32 cancelAt = UINT32_MAX;
   bool backwards = false;
};

// Returning FALSE asks the library to cancel, and TRUE lets it go on.
Bool
OnProgress(void *data, uint64 done, uint64 total)
{
   Progress *p = static_cast<Progress *>(data);
   // A smaller `done` counts as a step back only under an unchanged total. Going from 90 of 100 to
   // 10 of 100 sets the flag; going from 100 of 100 to 0 of 40 is taken as a new phase.
   if (done < p->lastDone && total == p->lastTotal) {
      p->backwards = true;
   }
   p->lastDone = done;
   p->lastTotal = total;
   // Counts first, then compares: with cancelAt 5 the calls 1 to 4 return TRUE and the fifth, 5 <
   // 5, returns FALSE.
   return ++p->calls < p->cancelAt;
}

TEST_F(CloneTest, WholeChainIntoEachTargetType)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   MakeChain();
   struct Case {
      DiskLibCreateType type;
      std::vector<std::string> files;
   } cases[] = {
      {CREATETYPE_MONOLITHIC_SPARSE, {"t.vmdk"}},
      {CREATETYPE_TWOGBMAX_SPARSE, {"t-s001.vmdk", "t-s002.vmdk", "t.vmdk"}},
      {CREATETYPE_MONOLITHIC_FLAT, {"t-flat.vmdk", "t.vmdk"}},
      {CREATETYPE_TWOGBMAX_FLAT, {"t-f001.vmdk", "t-f002.vmdk", "t.vmdk"}},
      {CREATETYPE_STREAM_OPTIMIZED, {"t.vmdk"}},
   };
   // Two extents for the split layouts; the first flat one ends in zeros that are never
   // written, so its file stays short and must still read as zeros.
   diskLibMiscOptions.sparseSplitSize = 6000;
   // The disk has 8192 sectors, so the flat extents are 6000 and 2192 long. Data in the first ends
   // at sector 4096, and the write at 3 MiB (sector 6144) falls in the second.
   diskLibMiscOptions.flatSplitSize = 6000;
   DiskHandle src = Open(child, DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(src, nullptr);
   DiskLibInfo *si = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(src, &si), DISKLIBERR_SUCCESS);
   // Copied out because the info is freed before the clones are compared with it.
   uint32 sourceCID = si->cid;
   DiskLib_FreeInfo(si);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      DiskLibCreateParams p = Params(c.type, "t.vmdk", 0);
      p.changeTracking = DISKLIB_CTK_NONE;
      Progress prog;
      DiskLibError err = DiskLib_Clone(src, &p, OnProgress, &prog);
      ASSERT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);
      EXPECT_GT(prog.calls, 0u);
      // The callback keeps the latest pair only, so this speaks for the last phase reported.
      EXPECT_EQ(prog.lastDone, prog.lastTotal);
      EXPECT_FALSE(prog.backwards);
      EXPECT_EQ(TargetFiles(), c.files);
      std::string t = P("t.vmdk");
      ExpectSameData(child, t);
      std::string out = Qemu("info '" + t + "'");
      // The params gave size 0, so these 4 MiB can only come from the source. No backing file may
      // show up either, as the whole chain is folded into one disk.
      EXPECT_NE(out.find("(4194304 bytes)"), std::string::npos) << out;
      EXPECT_EQ(out.find("backing file"), std::string::npos) << out;
      // Flat extents hold plain data without grain tables, so the consistency check is kept to the
      // sparse layouts.
      if (!DiskLibTypeIsFlat(c.type)) {
         out = Qemu("check '" + t + "'");
         EXPECT_EQ(rc, 0) << out;
      }
      // A base disk with the source's content ID, which reads back through the library too.
      DiskHandle h = Open(t, DISKLIB_OPEN_RDONLY);
      ASSERT_NE(h, nullptr);
      DiskLibInfo *ti = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &ti), DISKLIBERR_SUCCESS);
      EXPECT_EQ(ti->cid, sourceCID);
      // In a VMDK descriptor this value marks a disk without a parent.
      EXPECT_EQ(ti->parentCID, 0xFFFFFFFFu);
      EXPECT_EQ(ti->createType, c.type);
      DiskLib_FreeInfo(ti);
      std::vector<uint8_t> a(65536), b(65536);
      // Sector 2048 starts the child's data over the base and 6144 its data at 3 MiB. The read at
      // 5900 ends at 6028, so it crosses the flat extent boundary at 6000.
      for (SectorType at : {2048u, 5900u, 6144u}) {
         ASSERT_EQ(DiskLib_Read(h, at, 128, a.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
         ASSERT_EQ(DiskLib_Read(src, at, 128, b.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
         EXPECT_EQ(a, b) << at;
      }
      DiskLib_Close(h);
      // The next case reuses the name t.vmdk; the check after it shows that the extents went along
      // with the descriptor.
      ASSERT_EQ(DiskLib_Unlink(t.c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(TargetFiles().empty());
   }
   DiskLib_Close(src);
}

TEST_F(CloneTest, CancelFromTheCallbackRemovesThePartialTarget)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   MakeChain();
   DiskHandle src = Open(child, DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(src, nullptr);
   for (DiskLibCreateType type : {CREATETYPE_TWOGBMAX_SPARSE, CREATETYPE_MONOLITHIC_FLAT}) {
      SCOPED_TRACE(type);
      DiskLibCreateParams p = Params(type, "t.vmdk", 0);
      p.changeTracking = DISKLIB_CTK_NONE;
      Progress prog;
      // The clone has to report at least five times for this to bite; with fewer calls it would
      // finish and return success.
      prog.cancelAt = 5;
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Clone(src, &p, OnProgress, &prog)),
                DISKLIBERR_CANCELLED);
      // Exactly five calls: after the refusal the callback is not called again.
      EXPECT_EQ(prog.calls, 5u);
      EXPECT_TRUE(TargetFiles().empty());
   }
   DiskLib_Close(src);
}

TEST_F(CloneTest, ChildCloneHoldsTheTopLinkOverTheSameParent)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   MakeChain();
   std::string baseBefore = Sh("md5sum < '" + base + "'");
   // The parent has to be open too, even though only the top link is copied: RefusedClones expects
   // a child opened alone to be turned down.
   DiskHandle src = Open(child, DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(src, nullptr);
   DiskLibCreateParams p = Params(CREATETYPE_MONOLITHIC_SPARSE, "cc.vmdk", 0);
   p.changeTracking = DISKLIB_CTK_NONE;
   Progress prog;
   ASSERT_EQ(DiskLib_CloneChild(src, &p, OnProgress, &prog), DISKLIBERR_SUCCESS);
   EXPECT_EQ(prog.lastDone, prog.lastTotal);
   DiskLib_Close(src);
   EXPECT_EQ(TargetFiles(), (std::vector<std::string>{"cc.vmdk"}));
   EXPECT_EQ(Sh("md5sum < '" + base + "'"), baseBefore);
   std::string cc = P("cc.vmdk");
   std::string out = Qemu("info '" + cc + "'");
   // The clone sits in the same directory as the base, so the bare name still leads to it.
   EXPECT_NE(out.find("backing file: base.vmdk"), std::string::npos) << out;
   ExpectSameData(child, cc);
   out = Qemu("check '" + cc + "'");
   EXPECT_EQ(rc, 0) << out;
   // Only what the top link held was written: far less than the disk.
   out = Sh("qemu-img map --output=json '" + cc + "' | python3 -c 'import json,sys; "
            "print(sum(e[\"length\"] for e in json.load(sys.stdin) "
            "if e[\"depth\"] == 0 and e[\"data\"]))'");
   // The sum takes in data at depth 0, which is the clone itself and not its backing file. Output
   // that is no number becomes 0 and fails the lower bound.
   int64 mine = atoll(out.c_str());
   // The child got 64 + 200 = 264 KiB. In grains of 64 KiB that takes 1 + 4 grains, or 320 KiB,
   // which is within the limit of 512; copying the base's 2 MiB as well would go past it.
   EXPECT_GE(mine, (int64)(264 << 10)) << out;
   EXPECT_LE(mine, (int64)(512 << 10)) << out;
}

TEST_F(CloneTest, RefusedClones)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   MakeChain();
   // Three views of one chain: a disk with no parent at all, a child whose parent is not open, and
   // the full chain. A child clone of the first is an invalid request, while the second fails as a
   // partial chain.
   DiskHandle baseOnly = Open(base, DISKLIB_OPEN_RDONLY);
   DiskHandle childAlone = Open(child, DISKLIB_OPEN_RDONLY);
   DiskHandle whole = Open(child, DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(baseOnly, nullptr);
   ASSERT_NE(childAlone, nullptr);
   ASSERT_NE(whole, nullptr);
   struct Case {
      const char *what;
      DiskHandle h;
      // Chooses the call under test: TRUE for DiskLib_CloneChild, FALSE for DiskLib_Clone.
      bool child;
      DiskLibCreateType type;
      uint32 ctk;
      uint32 expected;
   } cases[] = {
      {"child clone of a base disk", baseOnly, true, CREATETYPE_MONOLITHIC_SPARSE, 1,
       DISKLIBERR_INVAL},
      {"child clone of a partial chain", childAlone, true, CREATETYPE_MONOLITHIC_SPARSE, 1,
       DISKLIBERR_PARTIALCHAIN},
      {"clone of a partial chain", childAlone, false, CREATETYPE_MONOLITHIC_SPARSE, 1,
       DISKLIBERR_PARTIALCHAIN},
      {"no clone path to a device", whole, false, CREATETYPE_FULL_DEVICE, 1, DISKLIBERR_INVAL},
      {"type out of range", whole, false, 30, 1, DISKLIBERR_INVAL},
      {"unknown tracking request", whole, false, CREATETYPE_MONOLITHIC_SPARSE, 7,
       DISKLIBERR_INVAL},
      {"tracking on a type without it", whole, false, CREATETYPE_LEGACY_SPARSE, 2,
       DISKLIBERR_INVAL},
      {"not an open disk", nullptr, false, CREATETYPE_MONOLITHIC_SPARSE, 1, DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      DiskLibCreateParams p = Params(c.type, "t.vmdk", 0);
      p.changeTracking = c.ctk;
      DiskLibError err = c.child ? DiskLib_CloneChild(c.h, &p, nullptr, nullptr)
                                 : DiskLib_Clone(c.h, &p, nullptr, nullptr);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), c.expected);
      EXPECT_TRUE(TargetFiles().empty());
   }
   DiskLib_Close(baseOnly);
   DiskLib_Close(childAlone);
   DiskLib_Close(whole);
}

TEST_F(CloneTest, CloneCreateParamsFollowTheSourceLayout)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   // The suggested type is sparse even for a flat source, but the file layout is kept: a single
   // file stays single and a split disk stays split.
   struct Case {
      const char *subformat;
      DiskLibCreateType expected;
   } cases[] = {
      {"monolithicSparse", CREATETYPE_MONOLITHIC_SPARSE},
      {"monolithicFlat", CREATETYPE_MONOLITHIC_SPARSE},
      {"twoGbMaxExtentFlat", CREATETYPE_TWOGBMAX_SPARSE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.subformat);
      std::string s = P("s.vmdk");
      Qemu("create -f vmdk -o subformat=" + std::string(c.subformat) + " '" + s + "' 1M");
      DiskHandle h = Open(s, DISKLIB_OPEN_RDONLY);
      ASSERT_NE(h, nullptr);
      DiskLibCreateParams p;
      std::string target = P("t.vmdk");
      ASSERT_EQ(DiskLib_GetCloneCreateParams(h, target.c_str(), &p), DISKLIBERR_SUCCESS);
      EXPECT_EQ(p.createType, c.expected);
      // 128 sectors of 512 bytes, a grain of 64 KiB.
      EXPECT_EQ(p.u.sparse.grainSize, 128u);
      // This compares pointers, not text: the params borrow the caller's string, so `target` must
      // stay alive and unchanged until the clone is done with them.
      EXPECT_EQ(p.fileName, target.c_str());
      EXPECT_EQ(p.encParams, nullptr);
      // The params as given make a clone that reads the same.
      p.changeTracking = DISKLIB_CTK_NONE;
      ASSERT_EQ(DiskLib_Clone(h, &p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      ExpectSameData(s, target);
      ASSERT_EQ(DiskLib_Unlink(target.c_str(), nullptr), DISKLIBERR_SUCCESS);
      Sh("rm -f '" + dir + "'/*");
   }
}

}  // namespace

namespace {

// Change tracking follows the request: a new tracking file, a copy of the source's, and
// the tracking file of a grown disk stays with it.
TEST_F(CloneTest, TrackingFilesFollowTheRequest)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   MakeChain();
   DiskHandle src = Open(child, DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(src, nullptr);
   DiskLibCreateParams p = Params(CREATETYPE_MONOLITHIC_SPARSE, "t.vmdk", 0);
   p.changeTracking = DISKLIB_CTK_NEW;
   ASSERT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(src);
   // The tracking file is named after the disk, with "-ctk" put before the extension.
   EXPECT_EQ(TargetFiles(), (std::vector<std::string>{"t-ctk.vmdk", "t.vmdk"}));

   // The tracked clone opens with its tracker; a clone of it copies the tracking file.
   DiskHandle t = Open(P("t.vmdk"));
   ASSERT_NE(t, nullptr);
   EXPECT_NE(t->changeTracker, nullptr);
   DiskLibCreateParams q = Params(CREATETYPE_TWOGBMAX_SPARSE, "u.vmdk", 0);
   // A copy needs a source that has a tracker, so this clones the tracked t.vmdk and not the
   // original chain.
   q.changeTracking = DISKLIB_CTK_COPY;
   ASSERT_EQ(DiskLib_Clone(t, &q, nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Closed before the growth below, which takes the disk's path and not an open handle.
   DiskLib_Close(t);
   EXPECT_EQ(TargetFiles(), (std::vector<std::string>{"t-ctk.vmdk", "t.vmdk", "u-ctk.vmdk",
                                                      "u-s001.vmdk", "u.vmdk"}));
   DiskHandle u = Open(P("u.vmdk"));
   ASSERT_NE(u, nullptr);
   EXPECT_NE(u->changeTracker, nullptr);
   DiskLib_Close(u);

   // Growing the tracked single-file disk keeps one tracking file, still named by it.
   ASSERT_EQ(DiskLib_Grow(P("t.vmdk").c_str(), nullptr, 16384, FALSE, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(TargetFiles(), (std::vector<std::string>{"t-ctk.vmdk", "t.vmdk", "u-ctk.vmdk",
                                                      "u-s001.vmdk", "u.vmdk"}));
   t = Open(P("t.vmdk"));
   ASSERT_NE(t, nullptr);
   EXPECT_NE(t->changeTracker, nullptr);
   DiskLib_Close(t);
   // The comparison uses u.vmdk, cloned before the growth and still 8192 sectors long like the
   // chain; t.vmdk now has 16384.
   ExpectSameData(child, P("u.vmdk"));
   std::string out = Qemu("check '" + P("t.vmdk") + "'");
   EXPECT_EQ(rc, 0) << out;

   // A child asked to track gets a tracking file of its own.
   DiskHandle parent = Open(P("u.vmdk"), DISKLIB_OPEN_RDONLY);
   ASSERT_NE(parent, nullptr);
   DiskLibCreateParams c = Params(CREATETYPE_MONOLITHIC_SPARSE, "c.vmdk", 0);
   c.changeTracking = DISKLIB_CTK_NEW;
   ASSERT_EQ(DiskLib_CreateChild(parent, &c, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(parent);
   DiskHandle ch = Open(P("c.vmdk"), DISKLIB_OPEN_FOLLOW_PARENT);
   ASSERT_NE(ch, nullptr);
   EXPECT_NE(ch->changeTracker, nullptr);
   DiskLib_Close(ch);
   std::vector<std::string> files = TargetFiles();
   // Only the presence of the child's own tracking file is asked for, not the exact listing as
   // above.
   EXPECT_NE(std::find(files.begin(), files.end(), "c-ctk.vmdk"), files.end());
}

}  // namespace

namespace {

/* Bytes this process has handed to write calls so far (the kernel's own count). */
uint64_t WrittenBytes()
{
   FILE *f = fopen("/proc/self/io", "r");
   unsigned long long v = 0;
   char key[64];
   // Each line is a name with its colon and a number; the width 63 leaves room for the terminator
   // in `key`. If the file cannot be opened the result stays 0, and the lower bound in the test
   // below then fails.
   while (f != nullptr && fscanf(f, "%63s %llu", key, &v) == 2) {
      // Stopping here matters, because each further line read would overwrite `v` with another
      // counter.
      if (strcmp(key, "wchar:") == 0) {
         break;
      }
   }
   if (f != nullptr) {
      fclose(f);
   }
   return v;
}

} // namespace

/*
 * A preallocated flat target is zero-filled when it is made: the copy writes only what
 * the source holds, and the clone still reads as its source.
 */
TEST_F(CloneTest, PreallocatedFlatTargetsGetEachByteOnce)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   MakeChain();
   diskLibMiscOptions.flatSplitSize = 6000;
   DiskHandle src = Open(child, DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(src, nullptr);
   /* The source holds 2 MiB in the base and 64 KiB + 200 KiB in the child. */
   const uint64_t capacity = 4 << 20, held = (2 << 20) + (64 << 10) + (200 << 10);
   for (DiskLibCreateType type : {CREATETYPE_MONOLITHIC_FLAT, CREATETYPE_TWOGBMAX_FLAT}) {
      SCOPED_TRACE(type);
      DiskLibCreateParams p = Params(type, "t.vmdk", 0);
      p.changeTracking = DISKLIB_CTK_NONE;
      // The request for preallocation sits in a different member of the union for each layout, so
      // it has to be set by type.
      if (type == CREATETYPE_MONOLITHIC_FLAT) {
         p.u.flat.allocType = FLAT_ZERO_PRE_ALLOCATE;
      } else {
         p.u.split.allocate = TRUE;
      }
      // The counter covers the whole process, so nothing but the clone may write between the two
      // readings.
      uint64_t before = WrittenBytes();
      ASSERT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      uint64_t written = WrittenBytes() - before;
      // The sum is 4194304 + 2367488 = 6561792 bytes, and the slack of 192 KiB leaves room for
      // small writes such as the descriptor. Filling the disk and then copying all of it, zeros
      // included, would write at least 8388608 bytes and fail the upper bound.
      EXPECT_GE(written, capacity + held);
      EXPECT_LT(written, capacity + held + (192 << 10));
      std::string t = P("t.vmdk");
      ExpectSameData(child, t);
      ASSERT_EQ(DiskLib_Unlink(t.c_str(), nullptr), DISKLIBERR_SUCCESS);
   }
   DiskLib_Close(src);
}
