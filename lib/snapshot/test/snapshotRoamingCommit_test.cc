// Shadowing a roaming VM and committing its sessions back: fast sync to pending links,
// slow sync into the master's disks (asked for, or forced by a nearly full file system),
// pending links combined oldest first, the interrupted commit finished as a recovery
// sync, discarding, and the policy files of a managed master. qemu-img is the oracle of
// every chain and of the data it reads.
#include "roamingFixture.h"

using namespace roamfix;

namespace {

class SnapshotRoamingCommitTest : public RoamingTest {
protected:
   // A session at level 4 with a pattern written through every write cache; the raw
   // image of what each shadow chain reads is kept in <device>.raw.
   RoamingVMCache *Session(const std::vector<Disk> &disks, int pattern)
   {
      RoamingVMCache *c = Open();
      if (c == nullptr) {
         return nullptr;
      }
      SnapshotError e = Snapshot_SessionShadow(c, 4, nullptr, nullptr);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
      EXPECT_EQ(Snapshot_GetShadowLevel(c), 4u);
      for (auto &d : disks) {
         std::string wc = S(Key(SCfg(), d.device + ".wcFileName"));
         EXPECT_TRUE(DiskWrite(wc, 64 * (uint64)pattern, 128, pattern)) << wc;
         EXPECT_TRUE(LibRaw(wc, P(d.file + ".raw")));
      }
      return c;
   }
   std::string MasterDisk(const std::string &device) { return M(Key(MCfg(), device + ".fileName")); }
};

TEST_F(SnapshotRoamingCommitTest, FastSyncAddsPendingLinksNamedAfterTheMasterDisk)
{
   MakeMaster(kTwoDisks);
   ASSERT_TRUE(WritePattern(M("vm.vmdk"), 9, "0", "1M"));

   // The first session: every disk gains vm-pending000 and reads as the shadow did.
   RoamingVMCache *c = Session(kTwoDisks, 1);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(Key(SCfg(), "scsi0:0.rcFileName"), "vm.cache.vmdk");
   EXPECT_EQ(Key(SCfg(), "scsi0:0.wcFileName"), "vm.change.vmdk");
   EXPECT_EQ(Key(SCfg(), "scsi0:0.masterFileName"), "vm.vmdk");
   EXPECT_EQ(Key(SCfg(), "scsi0:0.fileName"), M("vm.vmdk"));
   SnapshotError e = RoamingVMCommitAndEndSession(c, nullptr, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   EXPECT_EQ(Snapshot_GetRawShadowLevel(c), 0u);
   Snapshot_FreeRoamingVMCache(c);
   EXPECT_EQ(Key(MCfg(), "scsi0:0.fileName"), "vm-pending000.vmdk");
   EXPECT_EQ(Key(MCfg(), "scsi0:1.fileName"), "b-pending000.vmdk");
   EXPECT_EQ(Key(MCfg(), "scsi0:0.rcFileName"), "<none>");
   EXPECT_EQ(Key(MCfg(), "roamingVM.shadow"), "<none>");
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "0");
   EXPECT_NE(Key(MCfg(), "roamingVM.lastFullSynchTime"), "<none>");
   for (auto &d : kTwoDisks) {
      std::string top = MasterDisk(d.device);
      EXPECT_EQ(ChainLength(top), 2) << top;
      EXPECT_TRUE(LibSame(top, P(d.file + ".raw"))) << top;
      EXPECT_TRUE(CheckClean(top)) << top;
   }
   EXPECT_FALSE(Exists(S("vm.change.vmdk")));

   // The second: a pending link of a pending link is still named after the master disk.
   c = Session(kTwoDisks, 2);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(Key(SCfg(), "scsi0:0.fileName"), M("vm-pending000.vmdk"));
   e = RoamingVMCommitAndEndSession(c, nullptr, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   Snapshot_FreeRoamingVMCache(c);
   EXPECT_EQ(Key(MCfg(), "scsi0:0.fileName"), "vm-pending001.vmdk");
   EXPECT_FALSE(Exists(M("vm-pending000-pending000.vmdk")));
   for (auto &d : kTwoDisks) {
      EXPECT_EQ(ChainLength(MasterDisk(d.device)), 3);
      EXPECT_TRUE(LibSame(MasterDisk(d.device), P(d.file + ".raw")));
   }
}

} // namespace
