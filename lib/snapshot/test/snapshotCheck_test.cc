// The disk modification check against VMs made on disk (qemu-img disks, real snapshots),
// and the snapshot printout's drawing of a tree with two branches.
#include "logCapture.h"
#include "snapshotCheck.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {

// Puts VMs and disks on disk in the fixture's directory, asks whether a disk file may be modified,
// and checks both the answer and the log lines that explain it. A LogCapture is created before the
// queries whose messages matter, because the warnings are read back from it afterwards. The last
// test uses the same pieces on the snapshot printout: it builds a branched tree through Take and a
// revert, then checks chosen warnings by position.
class SnapshotCheckTest : public VmTest {
protected:
   static bool AnyWarning(const std::string &s)
   {
      return LogCapture::Count(LogCapture::Warnings(), s) > 0;
   }
   // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. A
   // failed snapshot is therefore reported here while the test goes on, with uid starting at 0,
   // which no test expects as a result.
   uint32 Take()
   {
      uint32 uid = 0;
      SnapshotError e = Snapshot_Create(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
      return uid;
   }
};

const std::vector<Disk> kOneDisk = {{"scsi0:0", "a.vmdk", ""}};

TEST_F(SnapshotCheckTest, DiskNoConfigurationUsesIsSafe)
{
   MakeVm(kOneDisk);
   // The disk lies next to a real VM but is not named by it, so the search has a configuration to
   // look at and must still find no link to the disk.
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + Q(P("loose.vmdk")) + " 1M"), 0);
   LogCapture cap;
   EXPECT_TRUE(Snapshot_IsDiskModifySafe(P("loose.vmdk").c_str()));
   EXPECT_TRUE(Snapshot_IsBaseDiskModifySafe(P("loose.vmdk").c_str()));
   // The analysis line below is logged without being a warning, so a disk outside the snapshot
   // trees gives no warning at all.
   EXPECT_TRUE(LogCapture::Warnings().empty());
   EXPECT_TRUE(cap.Has("Search analysis:   disk file not part of snapshot tree.\n"));
}

// The current disk of a VM without snapshots may change; once a snapshot froze it, only
// its child may, and asking for the base disk fails with the chain warning.
TEST_F(SnapshotCheckTest, CurrentDiskBeforeAndAfterASnapshot)
{
   MakeVm(kOneDisk);
   {
      // The block ends this capture before the snapshot is taken, so it holds the messages of the
      // first query alone.
      LogCapture cap;
      EXPECT_TRUE(Snapshot_IsBaseDiskModifySafe(P("a.vmdk").c_str()));
      EXPECT_TRUE(cap.Has("Search analysis:   disk file found as part of current state.\n"));
   }
   Take();
   {
      LogCapture cap;
      EXPECT_FALSE(Snapshot_IsBaseDiskModifySafe(P("a.vmdk").c_str()));
      EXPECT_TRUE(AnyWarning("This disk is part of a snapshot chain in '" + Cfg() +
                             "'.\nThe selected operation can only be executed on a disk "
                             "with no snapshots.\n"));
   }
   {
      // The child is the current disk: changing it is fine, but it has snapshots.
      LogCapture cap;
      EXPECT_TRUE(Snapshot_IsDiskModifySafe(P("a-000001.vmdk").c_str()));
      EXPECT_FALSE(Snapshot_IsBaseDiskModifySafe(P("a-000001.vmdk").c_str()));
   }
}

TEST_F(SnapshotCheckTest, BaseOfAChainIsReadOnlyAndTheCurrentDisksAreListed)
{
   // Two disks, so that the snapshot makes two children. The query names only a.vmdk, yet b's
   // child must be listed as well.
   MakeVm({{"scsi0:0", "a.vmdk", ""}, {"scsi0:1", "b.vmdk", ""}});
   Take();
   LogCapture cap;
   EXPECT_FALSE(Snapshot_IsDiskModifySafe(P("a.vmdk").c_str()));
   std::vector<std::string> w = LogCapture::Warnings();
   // Guards the fixed indices 0 to 3 used below.
   ASSERT_GE(w.size(), 4u);
   EXPECT_EQ(w[0], "This disk is read-only in the snapshot chain in '" + Cfg() + "'.\n");
   EXPECT_EQ(w[1], "In this chain you may only modify the following disk(s):\n");
   // Compared as a set, so the test does not depend on which child is listed first.
   std::set<std::string> listed = {w[2], w[3]};
   EXPECT_EQ(listed, (std::set<std::string>{"   - " + P("a-000001.vmdk") + "\n",
                                            "   - " + P("b-000001.vmdk") + "\n"}));
}

// Two VMs naming one disk: the shared warning, while the result follows the other rules.
TEST_F(SnapshotCheckTest, DiskSharedByTwoVms)
{
   MakeVm(kOneDisk);
   // The configuration is copied unchanged, so both VMs name a.vmdk as their current disk. Sharing
   // alone brings a warning but no refusal, hence TRUE below.
   WriteFile(P("other.kyrn"), ReadFile(Cfg()));
   WriteFile(P("other.vmsd"), "");
   LogCapture cap;
   EXPECT_TRUE(Snapshot_IsDiskModifySafe(P("a.vmdk").c_str()));
   EXPECT_TRUE(AnyWarning("It appears that the disk '" + P("a.vmdk") +
                          "' may be shared by more than \none VM with different snapshot "
                          "information.\n"));
}

TEST_F(SnapshotCheckTest, LegacyUndoableDiskWithRedoLogIsRefused)
{
   // Configuration and disk are written by hand here, since the case needs the undoable mode and a
   // redo entry in place of a snapshot.
   ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + Q(P("a.vmdk")) + " 1M"), 0);
   WriteFile(P("old.kyrn"), "config.version = \"6\"\nscsi0.present = \"TRUE\"\n"
                            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.vmdk\"\n"
                            "scsi0:0.mode = \"undoable\"\nscsi0:0.redo = \"a.vmdk.REDO\"\n");
   LogCapture cap;
   EXPECT_FALSE(Snapshot_IsDiskModifySafe(P("a.vmdk").c_str()));
   EXPECT_TRUE(cap.Has("Search note:       potential legacy kyrn file detected.\n"));
   EXPECT_TRUE(cap.Has("isLegacy [X], states: 2"));
}

TEST_F(SnapshotCheckTest, OnlyLowerCaseConfigurationNamesAreLookedAt)
{
   MakeVm(kOneDisk);
   Take();
   // The snapshot has frozen a.vmdk, so with its configuration found the base check would answer
   // FALSE. The TRUE below shows that vm.KYRN was passed over.
   ASSERT_EQ(rename(Cfg().c_str(), P("vm.KYRN").c_str()), 0);
   LogCapture cap;
   EXPECT_TRUE(Snapshot_IsBaseDiskModifySafe(P("a.vmdk").c_str()));
   EXPECT_FALSE(cap.Has("kyrn file = 'vm.KYRN'"));
}

TEST_F(SnapshotCheckTest, SuspendedVmIsRefusedOnlyWhenAsked)
{
   MakeVm(kOneDisk);
   Suspend(false);
   LogCapture cap;
   EXPECT_TRUE(Snapshot_IsDiskModifySafe(P("a.vmdk").c_str()));
   EXPECT_FALSE(Snapshot_IsDiskModifySafeNotSuspended(P("a.vmdk").c_str()));
   EXPECT_TRUE(AnyWarning("The disk " + P("a.vmdk") +
                          " is attached to a suspended virtual machine.\n"));
}

TEST_F(SnapshotCheckTest, UsesDiskReadsModesAndMissingFileNames)
{
   // The first device is present without a fileName and must not end the search. The second names
   // B.VMDK, which has to match /x/b.vmdk: directory and letter case do not count.
   WriteFile(P("c.kyrn"), "scsi0:0.present = \"TRUE\"\n"
                          "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"B.VMDK\"\n"
                          "scsi0:1.mode = \"independent-nonpersistent\"\n"
                          "scsi0:1.redo = \"b.redo\"\n");
   LogCapture cap;
   // suspended starts as TRUE, so the FALSE expected later proves that the call wrote it.
   Bool inUse = FALSE, hasRedo = FALSE, suspended = TRUE;
   char *mode = NULL;
   ASSERT_TRUE(SnapshotConfigUsesDisk(P("c.kyrn").c_str(), "/x/b.vmdk", &inUse, &hasRedo,
                                      &mode, &suspended));
   EXPECT_TRUE(inUse);
   EXPECT_TRUE(hasRedo);
   EXPECT_STREQ(mode, "independent-nonpersistent");
   EXPECT_FALSE(suspended);
   // The mode string belongs to the caller.
   free(mode);
   EXPECT_TRUE(cap.Has("fileName for scsi0:0 is missing in the config file"));
   EXPECT_FALSE(SnapshotConfigUsesDisk(P("none.kyrn").c_str(), "b.vmdk", &inUse, NULL, NULL,
                                       NULL));
}

// Snapshots 1 -> 2, back to 1, then 3: one branch drawn as an indented line.
TEST_F(SnapshotCheckTest, PrintInfoDrawsTheTree)
{
   MakeVm(kOneDisk);
   ASSERT_EQ(Take(), 1u);
   ASSERT_EQ(Take(), 2u);
   int32 type = 0;
   // Going back to 1 makes the next snapshot a sibling of 2, and it gets UID 3 because 2 is still
   // taken.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Revert(Cfg().c_str(), NULL, NULL, 1, &type)));
   ASSERT_EQ(Take(), 3u);
   LogCapture cap;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_PrintInfo(Cfg().c_str(), NULL, NULL)));
   std::vector<std::string> w = LogCapture::Warnings();
   ASSERT_GT(w.size(), 16u);
   EXPECT_EQ(w[0], "Info for " + Cfg() + "\n");
   EXPECT_EQ(w[5], "    currentSnapshot  = 'vm-Snapshot3.vmsn'\n");
   EXPECT_EQ(w[13], "    numDisks         = 1\n");
   EXPECT_EQ(w[14], " Disk #0\n");
   EXPECT_EQ(w[17], "          mode     = persistent\n");
   std::string golden = ReadFile(ZV_SOURCE_DIR "/lib/snapshot/test/data/printTree.golden");
   // The whole drawing arrives as a single warning, so one entry is compared with the entire
   // golden file.
   EXPECT_EQ(w[18], golden);
   EXPECT_EQ(Snapshot_PrintInfo(NULL, NULL, NULL).type, SNAPSHOT_ERROR_INVAL);
}

}  // namespace
