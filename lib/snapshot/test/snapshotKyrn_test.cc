// The VM process's side, run by the stand-in VM process: while it holds the VM, host-side
// operations fail and change nothing; its takes, abandoned takes and consolidations are
// what the VM's files show after it quits.
#include <poll.h>
#include <signal.h>

#include "kyrnStandin.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {


class SnapshotKyrnTest : public VmTest {};

const std::vector<Disk> kDisks = {{"scsi0:0", "a.vmdk", "", ""}, {"scsi0:1", "b.vmdk", "", ""}};

TEST_F(SnapshotKyrnTest, RunningVmTakesAndHostSideWaits)
{
   MakeVm(kDisks);
   uint32 uid = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "host", NULL, 0, &uid)));
   {
      KyrnStandin vm(Cfg());
      ASSERT_EQ(vm.Line(), "ready");
      // Host-side operations find the metadata file locked and leave every file alone.
      auto before = Sums(dir_);
      int32 type = -1;
      uint32 one = 1;
      SnapshotError results[] = {
         Snapshot_Create(Cfg().c_str(), NULL, NULL, "x", NULL, 0, &uid),
         Snapshot_Revert(Cfg().c_str(), NULL, NULL, 1, &type),
         Snapshot_Delete(Cfg().c_str(), NULL, NULL, &one, 1, FALSE, FALSE),
         Snapshot_Consolidate(Cfg().c_str(), NULL, NULL, NULL, NULL),
      };
      for (auto &e : results) {
         EXPECT_EQ(e.type, SNAPSHOT_ERROR_FILEIO);
         EXPECT_EQ(e.detail, 4u);
      }
      EXPECT_EQ(Sums(dir_), before);

      EXPECT_EQ(vm.Ask("take 1 running"), "ok 2");
      EXPECT_EQ(vm.Ask("abandon 1 dropped"), "ok");
      EXPECT_EQ(vm.Ask("take 1 again"), "ok 3");
      EXPECT_EQ(vm.Ask("bogus"), "error unknown command");
      EXPECT_EQ(vm.Ask("quit"), "ok");
      EXPECT_EQ(vm.Wait(), 0);
   }
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree)));
   ASSERT_EQ(tree->numEntries, 3);
   EXPECT_EQ(tree->entries[1].uid, 2u);
   EXPECT_EQ(tree->entries[1].type, 1);
   EXPECT_STREQ(tree->entries[1].displayName, "running");
   // The abandoned take left no node: the next take is the child of the first.
   EXPECT_EQ(tree->entries[2].uid, 3u);
   EXPECT_EQ(tree->entries[2].parentIndex, 1);
   EXPECT_EQ(tree->currentIndex, 2);
   Snapshot_FreeTree(tree);

   // The running VM's checkpoint: its "Snapshot" group and the console's group.
   std::string ck = Ckpt(P("vm-Snapshot2.vmsn"));
   EXPECT_NE(ck.find("group Snapshot "), std::string::npos);
   EXPECT_NE(ck.find("item cfgFile -1 -1 stored"), std::string::npos);
   EXPECT_NE(ck.find("group MKSKYRN "), std::string::npos);
   EXPECT_NE(ck.find("item imageData -1 -1 stored"), std::string::npos);
   // Each take branched the running disks once more.
   EXPECT_EQ(ChainLength(Current("scsi0:0")), 4);
   char *text = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetConfig(Cfg().c_str(), NULL, NULL, 2, &text)));
   EXPECT_NE(strstr(text, "a-000001.vmdk"), nullptr);
   free(text);

   // A running VM's snapshot reverts to a VM suspended from its state file.
   int32 type = -1;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Revert(Cfg().c_str(), NULL, NULL, 2, &type)));
   EXPECT_EQ(type, 1);
   SnapshotConfigInfo *info = Load();
   ASSERT_NE(info, nullptr);
   EXPECT_STREQ(info->vmState, P("vm-Snapshot2.vmsn").c_str());
   EXPECT_TRUE(info->vmStateReadOnly);
   EXPECT_EQ(BackingOf(info->currentState->disks[0].fileName), P("a-000001.vmdk"));
   SnapshotConfigInfoFree(info);
}

// The VM process consolidates its own chains; the result shows once it quits.
TEST_F(SnapshotKyrnTest, RunningVmConsolidates)
{
   MakeVm(kDisks);
   uint32 uid = 0;
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 1, "0", "64k"));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "1", NULL, 0, &uid)));
   ASSERT_TRUE(WritePattern(Current("scsi0:0"), 2, "64k", "64k"));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "2", NULL, 0, &uid)));
   ASSERT_TRUE(WritePattern(Current("scsi0:0"), 3, "128k", "64k"));
   ASSERT_TRUE(RawCopy(Current("scsi0:0"), P("a.raw")));
   uint32 first = 1;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Delete(Cfg().c_str(), NULL, NULL, &first, 1, FALSE, FALSE)));
   ASSERT_EQ(ChainLength(Current("scsi0:0")), 3);
   ASSERT_EQ(Snapshot_CountConsolidateItems(Cfg().c_str(), NULL, NULL), 2);
   {
      KyrnStandin vm(Cfg());
      ASSERT_EQ(vm.Line(), "ready");
      EXPECT_EQ(vm.Ask("consolidate"), "ok 2");
      EXPECT_EQ(vm.Ask("quit"), "ok");
      EXPECT_EQ(vm.Wait(), 0);
   }
   EXPECT_EQ(ChainLength(Current("scsi0:0")), 2);
   EXPECT_TRUE(SameContent(Current("scsi0:0"), P("a.raw")));
   EXPECT_TRUE(CheckClean(Current("scsi0:0")));
   EXPECT_EQ(Snapshot_CountConsolidateItems(Cfg().c_str(), NULL, NULL), 0);
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree)));
   EXPECT_EQ(tree->numEntries, 1);
   // Only a host-side consolidation that finished clears the flag.
   EXPECT_TRUE(tree->needConsolidate);
   Snapshot_FreeTree(tree);
}

} // namespace
