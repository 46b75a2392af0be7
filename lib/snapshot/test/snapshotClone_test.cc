// Cloning VMs: full copies checked against the source chains with qemu-img, linked
// clones whose chains end in the source snapshot's disks, the refusals, and the space
// check on a small file system.
#include "vmFixture.h"

using namespace vmfix;

namespace {

Bool NoProgress(void *, int)
{
   return TRUE;
}

const std::vector<Disk> kDisks = {{"scsi0:0", "disk.vmdk", "", ""}, {"scsi0:1", "b.vmdk", "", ""}};

class SnapshotCloneTest : public VmTest {
protected:
   void SetUp() override
   {
      VmTest::SetUp();
      dst_ = P("clone");
      ASSERT_EQ(mkdir(dst_.c_str(), 0700), 0);
   }
   std::string D(const std::string &n) const { return dst_ + "/" + n; }
   std::string DCfg() const { return D("clone.kyrn"); }
   uint32 Take(const char *name)
   {
      uint32 uid = 0;
      SnapshotError e = Snapshot_Create(Cfg().c_str(), NULL, NULL, name, NULL, 0, &uid);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
      return uid;
   }
   SnapshotError Clone(uint32 uid, int32 kind, uint32 flags = 1,
                       SnapshotCloneParams *params = nullptr, const std::string &dst = "")
   {
      return Snapshot_CloneWithFlags(Cfg().c_str(), NULL, NULL, uid, kind, flags,
                                     (dst.empty() ? DCfg() : dst).c_str(), "the clone", params,
                                     NoProgress, nullptr);
   }
   std::string CloneDisk(const std::string &device, const std::string &cfg = "")
   {
      SnapshotConfigInfo *info = Load(cfg.empty() ? DCfg() : cfg);
      std::string f;
      for (int i = 0; info && i < info->currentState->numDisks; i++) {
         if (device == info->currentState->disks[i].node) {
            f = info->currentState->disks[i].fileName;
         }
      }
      SnapshotConfigInfoFree(info);
      return f;
   }
   std::string Key(const std::string &cfg, const std::string &key)
   {
      std::string text = ReadFile(cfg);
      std::string pat = "\n" + key + " = \"";
      size_t at = ("\n" + text).find(pat);
      if (at == std::string::npos) {
         return "<none>";
      }
      size_t from = at + pat.size() - 1;
      return text.substr(from, text.find('"', from) - from);
   }
   std::string dst_;
};

// Full clones of the current state and of a snapshot hold the same data as the source
// chains and stand alone; the asked disk type shows in qemu-img's view of the copy.
TEST_F(SnapshotCloneTest, FullCloneMatchesSource)
{
   MakeVm(kDisks, "uuid.bios = \"56 4d 11\"\npolicy.vm.mvmtid = \"abc\"\n");
   ASSERT_TRUE(WritePattern(P("disk.vmdk"), 1, "0", "192k"));
   ASSERT_TRUE(RawCopy(P("disk.vmdk"), P("snap.raw")));
   uint32 uid = Take("one");
   ASSERT_TRUE(WritePattern(Current("scsi0:0"), 2, "64k", "64k"));
   ASSERT_TRUE(RawCopy(Current("scsi0:0"), P("cur.raw")));

   // The current state's disk is the snapshot's child: its copy is named after it.
   ASSERT_TRUE(Snapshot_IsSuccess(Clone(0, 0)));
   std::string c1 = D("disk-000001-cl1.vmdk");
   EXPECT_EQ(CloneDisk("scsi0:0"), c1);
   EXPECT_TRUE(SameContent(c1, P("cur.raw")));
   EXPECT_EQ(ChainLength(c1), 1);
   EXPECT_TRUE(CheckClean(c1));
   EXPECT_EQ(Key(DCfg(), "uuid.bios"), "");
   EXPECT_EQ(Key(DCfg(), "policy.vm.mvmtid"), "");
   EXPECT_EQ(Key(DCfg(), "displayName"), "the clone");
   EXPECT_EQ(Key(DCfg(), "checkpoint.vmState"), "<none>");

   // At the snapshot, as a 2 GB sparse disk, into a second directory.
   std::string d2 = P("clone2");
   ASSERT_EQ(mkdir(d2.c_str(), 0700), 0);
   SnapshotCloneParams params = {{FALSE, FALSE}, 0, 2};
   ASSERT_TRUE(Snapshot_IsSuccess(Clone(uid, 0, 1, &params, d2 + "/c2.kyrn")));
   std::string c2 = CloneDisk("scsi0:0", d2 + "/c2.kyrn");
   EXPECT_EQ(c2, d2 + "/disk-cl1.vmdk");
   EXPECT_TRUE(SameContent(c2, P("snap.raw")));
   EXPECT_EQ(ChainLength(c2), 1);
   EXPECT_NE(oracle::Shell("qemu-img info " + Q(c2)).find("twoGbMaxExtentSparse"),
             std::string::npos);
   // The source is unchanged: same snapshot, same current disks.
   EXPECT_EQ(Current("scsi0:0"), P("disk-000001.vmdk"));
}

// A stateful snapshot's clone resumes from the source's state file, read-only.
TEST_F(SnapshotCloneTest, StatefulSnapshotCloneResumesFromSourceState)
{
   MakeVm(kDisks);
   Suspend();
   uint32 uid = Take("suspended");
   ASSERT_TRUE(Exists(P("vm-Snapshot1.vmsn")));
   ASSERT_TRUE(Snapshot_IsSuccess(Clone(uid, 0)));
   EXPECT_EQ(Key(DCfg(), "checkpoint.vmState.readOnly"), "TRUE");
   SnapshotConfigInfo *info = Load(DCfg());
   ASSERT_NE(info, nullptr);
   ASSERT_NE(info->vmState, nullptr);
   char *found = nullptr;
   EXPECT_TRUE(SnapshotFindFile(info, info->vmState, &found));
   EXPECT_EQ(std::string(found ? found : ""), P("vm-Snapshot1.vmsn"));
   free(found);
   SnapshotConfigInfoFree(info);

   // Deleting the clone leaves the source's state file: it is the snapshot's.
   char *parent = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_DeleteVM(DCfg().c_str(), FALSE, NULL, NULL, &parent)));
   EXPECT_EQ(parent, nullptr);
   EXPECT_FALSE(Exists(dst_));
   EXPECT_TRUE(Exists(P("vm-Snapshot1.vmsn")));
   EXPECT_TRUE(Exists(P("vm-Snapshot1.vmem")));
}

// Refusals leave the destination as it was; a failure part-way leaves no clone file.
TEST_F(SnapshotCloneTest, Refusals)
{
   MakeVm(kDisks);
   uint32 uid = Take("one");
   EXPECT_EQ(Clone(0, 1).type, SNAPSHOT_ERROR_INVAL);            // linked needs a snapshot
   EXPECT_EQ(Clone(uid, 0, 3).type, SNAPSHOT_ERROR_INVAL);       // overwrite of a full clone
   EXPECT_EQ(Clone(uid, 2).type, SNAPSHOT_ERROR_INVAL);          // no behaviour for kind 2
   SnapshotCloneParams bad = {{FALSE, FALSE}, 0, 4};
   EXPECT_EQ(Clone(uid, 0, 1, &bad).type, SNAPSHOT_ERROR_INVAL); // no such disk type
   SnapshotCloneParams clear = {{FALSE, FALSE}, 1, 0};
   EXPECT_EQ(Clone(uid, 1, 1, &clear).type, SNAPSHOT_ERROR_INVAL);
   SnapshotCloneParams retype = {{FALSE, FALSE}, 0, 2};
   EXPECT_EQ(Clone(uid, 1, 1, &retype).type, SNAPSHOT_ERROR_INVAL);
   EXPECT_EQ(Snapshot_Clone(Cfg().c_str(), NULL, NULL, uid, 3, DCfg().c_str(), "x", NULL,
                            NoProgress, NULL).type,
             SNAPSHOT_ERROR_INVAL);
   EXPECT_EQ(Clone(99, 0).type, SNAPSHOT_ERROR_NOTFOUND);

   WriteFile(DCfg(), "keep me");
   EXPECT_EQ(Clone(uid, 0).type, SNAPSHOT_ERROR_EXISTS);
   EXPECT_EQ(Clone(uid, 1).type, SNAPSHOT_ERROR_EXISTS);
   EXPECT_EQ(ReadFile(DCfg()), "keep me");
   unlink(DCfg().c_str());

   // A source disk that cannot be opened: the clone fails before any copy (the source's
   // expansion or the space check finds it).
   WriteFile(P("b.vmdk"), std::string(4096, 'z'));
   SnapshotError e = Clone(uid, 0);
   EXPECT_TRUE(e.type == SNAPSHOT_ERROR_DISKLIB || e.type == SNAPSHOT_ERROR_NOTFOUND) << e.type;
   EXPECT_TRUE(Sums(dst_).empty()) << oracle::Shell("ls -la " + Q(dst_));
   // Without the space check the copy of the first disk is made and removed again.
   SnapshotCloneParams skip = {{TRUE, FALSE}, 0, 0};
   EXPECT_FALSE(Snapshot_IsSuccess(Clone(uid, 0, 1, &skip)));
   EXPECT_TRUE(Sums(dst_).empty()) << oracle::Shell("ls -la " + Q(dst_));
}

// A linked clone's chains end in the source snapshot's disks; the source names it, and
// deleting the clone takes it off that list and names the parent.
TEST_F(SnapshotCloneTest, LinkedCloneAndItsDeletion)
{
   MakeVm(kDisks);
   ASSERT_TRUE(WritePattern(P("disk.vmdk"), 5, "0", "64k"));
   ASSERT_TRUE(RawCopy(P("disk.vmdk"), P("snap.raw")));
   uint32 uid = Take("base");
   // A linked clone may replace what lies at its destination when asked to.
   WriteFile(DCfg(), "old clone");
   WriteFile(D("clone.vmsd"), "old metadata");
   ASSERT_TRUE(Snapshot_IsSuccess(Clone(uid, 1, 3)));
   EXPECT_EQ(ReadFile(DCfg()).find("old clone"), std::string::npos);
   std::string child = CloneDisk("scsi0:0");
   EXPECT_EQ(child.rfind(dst_ + "/", 0), 0u) << child;
   EXPECT_EQ(BackingOf(child), P("disk.vmdk"));
   EXPECT_TRUE(SameContent(child, P("snap.raw")));

   SnapshotTree *t = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &t)));
   ASSERT_EQ(t->numEntries, 1);
   ASSERT_NE(t->entries[0].clones, nullptr);
   EXPECT_EQ(std::string(t->entries[0].clones->text), DCfg());
   Snapshot_FreeTree(t);

   char *parent = nullptr;
   SnapshotError e = Snapshot_DeleteVM(DCfg().c_str(), FALSE, NULL, NULL, &parent);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   ASSERT_NE(parent, nullptr);
   EXPECT_EQ(std::string(parent), Cfg());
   free(parent);
   EXPECT_FALSE(Exists(dst_));
   EXPECT_TRUE(Exists(P("disk.vmdk")));
   EXPECT_TRUE(CheckClean(Current("scsi0:0")));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &t)));
   EXPECT_EQ(t->entries[0].clones, nullptr);
   Snapshot_FreeTree(t);
}

// Too little room for a full clone: NOSPACE with the need in 64 KiB units, rounded up,
// and nothing left in the destination.
TEST_F(SnapshotCloneTest, NoSpaceOnSmallFileSystem)
{
   MakeVm({{"scsi0:0", "disk.vmdk", "", ""}});
   ASSERT_TRUE(WritePattern(P("disk.vmdk"), 3, "0", "3M"));
   std::string src = Cfg(), dst = dst_;
   int rc = InMountNamespace([&]() -> int {
      if (mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=1m") != 0) {
         return 77;
      }
      uint64 need = 0;
      if (!Snapshot_IsSuccess(Snapshot_GetSpaceRequiredForClone(src.c_str(), NULL, NULL, 0,
                                                                NULL, &need)) ||
          need == 0) {
         return 10;
      }
      SnapshotError e = Snapshot_CloneWithFlags(src.c_str(), NULL, NULL, 0, 0, 1,
                                                (dst + "/c.kyrn").c_str(), "c", NULL,
                                                NoProgress, NULL);
      if (e.type != SNAPSHOT_ERROR_DISKLIB || (e.detail & 0xff) != DISKLIBERR_NOSPACE) {
         return 11;
      }
      if ((e.detail >> 8) != (uint32)((need + 0xffff) / 0x10000) &&
          (e.detail >> 16) != (uint32)((need + 0xffff) / 0x10000)) {
         fprintf(stderr, "detail %#x need %llu\n", e.detail, (unsigned long long)need);
         return 12;
      }
      return Sums(dst).empty() ? 0 : 13;
   });
   if (rc == 77) {
      GTEST_SKIP() << "no private mount namespace here";
   }
   EXPECT_EQ(rc, 0);
}

} // namespace
