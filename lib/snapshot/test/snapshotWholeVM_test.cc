// The smaller whole-VM operations: disk lists, disk users, metadata texts, finding and
// repointing a missing file, the suspend file and defragmenting.
#include "snapshotWholeVM.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {

// Runs the smaller whole-VM operations on a VM that the base fixture builds from qemu-img disks.
// Each test makes its VM, calls the operations with the path of its configuration, and then checks
// the returned lists, the configuration text or the disk files. Take adds a snapshot where a test
// needs disks that are shared between a snapshot and the current state.
class SnapshotWholeVMTest : public VmTest {
protected:
   uint32 Take()
   {
      uint32 uid = 0;
      // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
      // failure is recorded and uid is still returned.
      EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid)));
      return uid;
   }
};

const std::vector<Disk> kDisks = {{"scsi0:0", "a.vmdk", "", ""}, {"scsi0:1", "b.vmdk", "", ""}};

TEST_F(SnapshotWholeVMTest, DisksAndTheirUsers)
{
   MakeVm(kDisks);
   uint32 uid = Take();
   SnapshotStringList *dev = nullptr, *files = nullptr;
   int32 count = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetDisks(Cfg().c_str(), NULL, NULL, uid, &dev, &files, &count)));
   ASSERT_EQ(count, 2);
   EXPECT_STREQ(dev->text, "scsi0:1");  // last disk first
   EXPECT_EQ(std::string(files->text), P("b.vmdk"));
   Snapshot_FreeStringList(dev);
   Snapshot_FreeStringList(files);
   files = nullptr;
   // No snapshot has the uid 42, and an unknown uid is INVAL, not an empty list. The device list
   // and the count are optional and passed as NULL.
   EXPECT_EQ(Snapshot_GetDisks(Cfg().c_str(), NULL, NULL, 42, NULL, &files, NULL).type,
             SNAPSHOT_ERROR_INVAL);

   char *cfg = nullptr, *vmsd = nullptr;
   size_t cl = 0, vl = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetConfigBuffers(Cfg().c_str(), NULL, NULL, &cfg, &cl, &vmsd, &vl)));
   // Works on the two texts alone, without a path. The uid 0 names no snapshot and is refused.
   EXPECT_EQ(Snapshot_GetDisksFromBuffers(cfg, vmsd, 0, NULL, &files, NULL).type,
             SNAPSHOT_ERROR_INVAL);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetDisksFromBuffers(cfg, vmsd, uid, NULL, &files, &count)));
   EXPECT_EQ(count, 2);
   Snapshot_FreeStringList(files);
   free(cfg);
   free(vmsd);

   // Both flags start with the opposite of the expected answer, so the call has to write them.
   // After the snapshot the current state runs on a new disk file, hence a.vmdk is in use but not
   // by the current state.
   Bool used = FALSE, byCurrent = TRUE;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_FindDiskUser(Cfg().c_str(), NULL, NULL, P("a.vmdk").c_str(), &used, &byCurrent, &count)));
   EXPECT_TRUE(used);
   EXPECT_FALSE(byCurrent);
   EXPECT_EQ(count, 2);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_FindDiskUser(Cfg().c_str(), NULL, NULL, Current("scsi0:0").c_str(), &used, &byCurrent, &count)));
   EXPECT_TRUE(used);
   EXPECT_TRUE(byCurrent);
}

// A VM without problems has no missing file; a moved disk is found and repointed.
TEST_F(SnapshotWholeVMTest, FindAndRelocateMissingDisk)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   SnapshotFailedFile *ff = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_FindMissingFile(Cfg().c_str(), NULL, NULL, FALSE, &ff)));
   EXPECT_EQ(ff, nullptr);
   ASSERT_EQ(mkdir(P("moved").c_str(), 0700), 0);
   ASSERT_EQ(rename(P("a.vmdk").c_str(), P("moved/a.vmdk").c_str()), 0);
   EXPECT_EQ(Snapshot_FindMissingFile(Cfg().c_str(), NULL, NULL, FALSE, &ff).type,
             SNAPSHOT_ERROR_NOTFOUND);
   ASSERT_NE(ff, nullptr);
   EXPECT_EQ(ff->kind, 0);
   // The new place has to be a full path; a relative one is refused. The same ff serves the next
   // call, so the refusal must leave it intact.
   EXPECT_EQ(Snapshot_RelocateFile(Cfg().c_str(), NULL, NULL, ff, "moved/a.vmdk").type,
             SNAPSHOT_ERROR_NOTPATH);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_RelocateFile(Cfg().c_str(), NULL, NULL, ff, P("moved/a.vmdk").c_str())));
   Snapshot_FreeFailedFile(ff);
   ff = nullptr;
   EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_FindMissingFile(Cfg().c_str(), NULL, NULL, FALSE, &ff)));
   EXPECT_EQ(ff, nullptr);
   EXPECT_EQ(Current("scsi0:0"), P("moved/a.vmdk"));
}

TEST_F(SnapshotWholeVMTest, SuspendFileAndDefragment)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   WriteFile(P("s.vmss"), "state");
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SetSuspendFile(Cfg().c_str(), NULL, NULL, P("s.vmss").c_str(), TRUE)));
   std::string cfg = ReadFile(Cfg());
   // The file was passed with its full path but is stored by its bare name, since it lies in the
   // VM directory.
   EXPECT_NE(cfg.find("checkpoint.vmState = \"s.vmss\""), std::string::npos) << cfg;
   EXPECT_NE(cfg.find("checkpoint.vmState.readOnly = \"TRUE\""), std::string::npos);
   // A NULL name clears the entry and its read-only mark.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SetSuspendFile(Cfg().c_str(), NULL, NULL, NULL, FALSE)));
   cfg = ReadFile(Cfg());
   EXPECT_EQ(cfg.find("s.vmss"), std::string::npos) << cfg;
   EXPECT_EQ(cfg.find("checkpoint.vmState.readOnly = \"TRUE\""), std::string::npos) << cfg;

   // A threshold above any fragmentation changes nothing.
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 4, "0", "256k"));
   auto before = Sums(dir_);
   // Fragmentation is a percentage, so 101 is out of reach. The device is given in capitals and
   // must still match scsi0:0.
   SnapshotError e = Snapshot_Defragment(Cfg().c_str(), NULL, NULL, "SCSI0:0", 101, NULL, NULL);
   EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   EXPECT_EQ(Sums(dir_), before);
   EXPECT_EQ(Snapshot_Defragment(Cfg().c_str(), NULL, NULL, "ide1:0", 0, NULL, NULL).type,
             SNAPSHOT_ERROR_NOTFOUND);
   // Defragmenting may rearrange the disk file, so the check compares the content through a raw
   // copy taken beforehand, not the file's checksum.
   ASSERT_TRUE(RawCopy(P("a.vmdk"), P("a.raw")));
   e = Snapshot_Defragment(Cfg().c_str(), NULL, NULL, "scsi0:0", 0, NULL, NULL);
   EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   EXPECT_TRUE(SameContent(P("a.vmdk"), P("a.raw")));
   EXPECT_TRUE(CheckClean(P("a.vmdk")));
}

} // namespace
