// Reverting VMs that are not running: new children of the snapshot's disks with its
// content, the snapshot's suspend state, the abandoned state's files removed, and
// failures that leave the VM as it was.
#include "logCapture.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {

class SnapshotRevertTest : public VmTest {
protected:
   uint32 Take(const char *name)
   {
      uint32 uid = 0;
      SnapshotError e = Snapshot_Create(Cfg().c_str(), NULL, NULL, name, NULL, 0, &uid);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
      return uid;
   }
};

const std::vector<Disk> kDisks = {{"scsi0:0", "a.vmdk", "", ""}, {"scsi0:1", "b.vmdk", "", ""}};

TEST_F(SnapshotRevertTest, PoweredOffSnapshotGivesNewChildrenWithItsContent)
{
   MakeVm(kDisks, "nvram = \"vm.nvram\"\n");
   WriteFile(P("vm.nvram"), "nvram at the take");
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 5, "0", "64k"));
   uint32 uid = Take("one");
   ASSERT_TRUE(RawCopy(Current("scsi0:0"), P("a.raw")));
   std::string cfgAtTake = ReadFile(Cfg());

   // Changes after the take: disk data, nvram, a setting.
   ASSERT_TRUE(WritePattern(Current("scsi0:0"), 9, "0", "256k"));
   WriteFile(P("vm.nvram"), "nvram changed");
   std::ofstream(Cfg(), std::ios::app) << "memsize = \"2048\"\n";
   std::string firstChild = Current("scsi0:0");

   int32 type = -1;
   SnapshotError e = Snapshot_Revert(Cfg().c_str(), NULL, NULL, uid, &type);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   EXPECT_EQ(type, 0);
   std::string cur = Current("scsi0:0");
   EXPECT_NE(cur, firstChild);
   EXPECT_EQ(BackingOf(cur), P("a.vmdk"));
   EXPECT_EQ(BackingOf(Current("scsi0:1")), P("b.vmdk"));
   EXPECT_TRUE(SameContent(cur, P("a.raw")));
   // The abandoned state's children are gone; the temporary files too.
   EXPECT_FALSE(Exists(firstChild));
   EXPECT_FALSE(Exists(P("b-000001.vmdk")));
   EXPECT_EQ(ReadFile(P("vm.nvram")), "nvram at the take");
   EXPECT_EQ(ReadFile(Cfg()).find("memsize"), std::string::npos);
   for (const char *t : {"vm.tmpRevert", "vm.tmpRevert.nvram", "vm.tmpRevert.kyrnf",
                         "vm.tmpRevert.vmsd"}) {
      EXPECT_FALSE(Exists(P(t))) << t;
   }
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree)));
   EXPECT_EQ(tree->currentIndex, 0);
   EXPECT_FALSE(tree->hasSuspendState);
   Snapshot_FreeTree(tree);

   // Reverting again makes another set of children and removes the first.
   std::string second = Current("scsi0:0");
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Revert(Cfg().c_str(), NULL, NULL, uid, &type)));
   EXPECT_NE(Current("scsi0:0"), second);
   EXPECT_FALSE(Exists(second));
   EXPECT_TRUE(Exists(P("a.vmdk")));
   EXPECT_TRUE(SameContent(Current("scsi0:0"), P("a.raw")));
   EXPECT_TRUE(CheckClean(Current("scsi0:0")));
}

// Stateful and powered-off snapshots of one VM: the suspend state follows the snapshot,
// and a suspend file that is a snapshot's own is kept.
TEST_F(SnapshotRevertTest, SuspendStateFollowsTheSnapshot)
{
   MakeVm(kDisks);
   uint32 off = Take("powered off");
   Suspend(true);
   uint32 suspended = Take("suspended");
   std::string state = P("vm-Snapshot2.vmsn");
   ASSERT_TRUE(Exists(state));
   ASSERT_TRUE(Exists(P("vm-Snapshot2.vmem")));

   struct Step {
      uint32 uid;
      int32 type;
      bool suspended;
   } steps[] = {{off, 0, false}, {suspended, 2, true}, {off, 0, false}, {suspended, 2, true},
                {suspended, 2, true}};
   for (auto &s : steps) {
      SCOPED_TRACE(s.uid);
      int32 type = -1;
      SnapshotError e = Snapshot_Revert(Cfg().c_str(), NULL, NULL, s.uid, &type);
      ASSERT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
      EXPECT_EQ(type, s.type);
      SnapshotConfigInfo *info = Load();
      ASSERT_NE(info, nullptr);
      if (s.suspended) {
         EXPECT_STREQ(info->vmState, state.c_str());
         EXPECT_TRUE(info->vmStateReadOnly);
      } else {
         EXPECT_EQ(info->vmState, nullptr);
      }
      SnapshotConfigInfoFree(info);
      // The snapshot's state file and its memory survive every revert.
      EXPECT_TRUE(Exists(state));
      EXPECT_TRUE(Exists(P("vm-Snapshot2.vmem")));
   }
}

// The abandoned suspend state is removed only inside the VM directory: one that the
// configuration names through ".." stays, with its main-memory file.
TEST_F(SnapshotRevertTest, AbandonedSuspendFileOutsideTheVmDirectoryStays)
{
   std::string vm = P("vm");
   ASSERT_EQ(mkdir(vm.c_str(), 0700), 0);
   MakeVm(kDisks, "", "16M", vm);
   uint32 uid = 0;
   std::string cfg = vm + "/vm.kyrn";
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(cfg.c_str(), NULL, NULL, "off", NULL, 0, &uid)));
   std::ofstream(cfg, std::ios::app) << "checkpoint.vmState = \"../x.vmss\"\n";
   WriteFile(P("x.vmss"), "someone else's state");
   WriteFile(P("x.vmem"), "someone else's memory");
   int32 type = -1;
   SnapshotError e = Snapshot_Revert(cfg.c_str(), NULL, NULL, uid, &type);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   EXPECT_EQ(ReadFile(P("x.vmss")), "someone else's state");
   EXPECT_EQ(ReadFile(P("x.vmem")), "someone else's memory");
}

TEST_F(SnapshotRevertTest, RefusalsChangeNothing)
{
   MakeVm(kDisks);
   uint32 uid = Take("one");
   auto before = Sums(dir_);
   struct Case {
      const char *what;
      uint32 uid;
      int32 type;
      std::function<void()> prepare;
   } cases[] = {
      {"UID 0", 0, SNAPSHOT_ERROR_INVAL, [] {}},
      {"unknown UID", 42, SNAPSHOT_ERROR_NOTFOUND, [] {}},
      {"state file missing", uid, SNAPSHOT_ERROR_NOTFOUND,
       [&] { rename(P("vm-Snapshot1.vmsn").c_str(), P("hidden").c_str()); }},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      c.prepare();
      auto now = Sums(dir_);
      LogCapture log;
      int32 type = -1;
      EXPECT_EQ(Snapshot_Revert(Cfg().c_str(), NULL, NULL, c.uid, &type).type, c.type);
      EXPECT_TRUE(log.Has("SNAPSHOT: Snapshot_Revert: '" + Cfg() + "' : " +
                          std::to_string(c.uid) + "\n"));
      EXPECT_EQ(Sums(dir_), now);
   }
   (void)before;
}

// A revert that fails after it branched the snapshot's disks (the reverted record's
// metadata file cannot be replaced: a stale one with an entry that is not kept is
// bound onto itself) and one whose move of the configuration fails (bound onto itself,
// after the nvram was already replaced) leave every VM file as it was.
TEST_F(SnapshotRevertTest, FailuresLeaveTheVmAsItWas)
{
   for (bool afterBranch : {true, false}) {
      SCOPED_TRACE(afterBranch ? "after branching" : "configuration cannot be replaced");
      std::string mnt = dir_ + "/mnt";
      mkdir(mnt.c_str(), 0755);
      int rc = InMountNamespace([&]() -> int {
         if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m") != 0) {
            return 77;
         }
         std::string vm = mnt + "/vm";
         mkdir(vm.c_str(), 0755);
         MakeVm(kDisks, "nvram = \"vm.nvram\"\n", "16M", vm);
         WriteFile(vm + "/vm.nvram", "nvram");
         std::string cfg = vm + "/vm.kyrn";
         uint32 uid = 0;
         if (!Snapshot_IsSuccess(Snapshot_Create(cfg.c_str(), NULL, NULL, "s", NULL, 0, &uid))) {
            return 10;
         }
         WriteFile(vm + "/vm.nvram", "nvram changed");
         auto before = Sums(vm);
         LogCapture log;
         std::string bound = cfg;
         if (afterBranch) {
            bound = vm + "/vm.tmpRevert.vmsd";
            WriteFile(bound, "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"3\"\n");
            before = Sums(vm);
         }
         if (mount(bound.c_str(), bound.c_str(), NULL, MS_BIND, NULL) != 0) {
            return 77;
         }
         int32 type = -1;
         SnapshotError e = Snapshot_Revert(cfg.c_str(), NULL, NULL, uid, &type);
         if (Snapshot_IsSuccess(e)) {
            return 12;
         }
         if (afterBranch && !log.Has("SNAPSHOT: SnapshotBranch: Unlinking '" + vm + "/a-000002.vmdk'")) {
            fprintf(stderr, "%s", log.text().c_str());
            return 14;
         }
         auto after = Sums(vm);
         if (after != before) {
            for (auto &kv : after) {
               fprintf(stderr, "after: %s %s (before %s)\n", kv.first.c_str(),
                       kv.second.c_str(), before[kv.first].c_str());
            }
            return 13;
         }
         return 0;
      });
      if (rc == 77) {
         GTEST_SKIP() << "no private mount namespace or tmpfs here (needs root)";
      }
      EXPECT_EQ(rc, 0);
   }
}

} // namespace
