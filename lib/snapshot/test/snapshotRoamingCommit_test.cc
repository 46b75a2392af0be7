// Shadowing a roaming VM and committing its sessions back: fast sync to pending links,
// slow sync into the master's disks (asked for, or forced by a nearly full file system),
// pending links combined oldest first, the interrupted commit finished as a recovery
// sync, discarding, and the policy files of a managed master. qemu-img is the oracle of
// every chain and of the data it reads.
#include "freshProcess.h"
#include "roamingFixture.h"

using namespace roamfix;

namespace {

std::string WithoutVmdk(const std::string &f)
{
   return f.substr(0, f.size() - 5);
}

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

// Slow sync brings every write cache straight into the master's disk: when background
// sync is off (pending links left by earlier commits are combined first, oldest first),
// and when the master's file system cannot take the caches plus the margin.
TEST_F(SnapshotRoamingCommitTest, SlowSyncCombinesIntoTheMasterDisks)
{
   MakeMaster(kTwoDisks);
   // Session 1 leaves pending links (fast sync); session 2 commits with background sync
   // off, so the pending link goes into the master disk before the write cache does.
   RoamingVMCache *c = Session(kTwoDisks, 1);
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(RoamingVMCommitAndEndSession(c, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);
   ASSERT_TRUE(Exists(M("vm-pending000.vmdk")));
   c = Session(kTwoDisks, 2);
   ASSERT_NE(c, nullptr);
   SetKeys(SCfg(), {{"roamingVM.useBackgroundSync", "FALSE"}});
   SnapshotError e = RoamingVMCommitAndEndSession(c, nullptr, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   Snapshot_FreeRoamingVMCache(c);
   EXPECT_FALSE(Warned("Falling back to slow sync"));
   for (auto &d : kTwoDisks) {
      EXPECT_EQ(Key(MCfg(), d.device + ".fileName"), d.file);
      EXPECT_EQ(ChainLength(M(d.file)), 1);
      EXPECT_TRUE(SameContent(M(d.file), P(d.file + ".raw"))) << d.file;
      EXPECT_TRUE(CheckClean(M(d.file)));
   }
   EXPECT_FALSE(Exists(M("vm-pending000.vmdk")));
   EXPECT_FALSE(Exists(M("b-pending000-s001.vmdk")));
}

TEST_F(SnapshotRoamingCommitTest, NearlyFullMasterFallsBackToSlowSync)
{
   int rc = InMountNamespace([&]() {
      if (mount("tmpfs", master_.c_str(), "tmpfs", 0, "size=24m") != 0) {
         return 77;
      }
      MakeMaster(kOneDisk);
      // The session overwrites data the master already holds: combining it needs no
      // new room (beyond the disk library's reserve), a pending link would.
      if (!WritePattern(M("vm.vmdk"), 9, "0", "8M")) {
         return 1;
      }
      RoamingVMCache *c = Session(kOneDisk, 1);
      if (c == nullptr || !DiskWrite(S("vm.change.vmdk"), 0, 16384, 5) ||
          !LibRaw(S("vm.change.vmdk"), P("vm.vmdk.raw"))) {
         return 2;
      }
      if (!FillLeaving(master_, 5 * 1024 * 1024)) {
         return 3;
      }
      SnapshotError e = RoamingVMCommitAndEndSession(c, nullptr, nullptr);
      Snapshot_FreeRoamingVMCache(c);
      unlink(M("filler").c_str());
      if (!Snapshot_IsSuccess(e)) {
         return 4;
      }
      if (!Warned("Not enough space on device. Falling back to slow sync.")) {
         return 5;
      }
      if (Key(MCfg(), "scsi0:0.fileName") != "vm.vmdk" || Exists(M("vm-pending000.vmdk"))) {
         return 6;
      }
      return SameContent(M("vm.vmdk"), P("vm.vmdk.raw")) && CheckClean(M("vm.vmdk")) ? 0 : 7;
   });
   if (rc == 77) {
      GTEST_SKIP() << "no private mount namespace with tmpfs here";
   }
   EXPECT_EQ(rc, 0);
}

// Short of room with background sync on: the oldest pending links are combined until the
// caches fit, and the commit is still a fast sync.
TEST_F(SnapshotRoamingCommitTest, LowSpaceCombinesPendingLinksBeforeFastSync)
{
   int rc = InMountNamespace([&]() {
      if (mount("tmpfs", master_.c_str(), "tmpfs", 0, "size=48m") != 0) {
         return 77;
      }
      MakeMaster(kOneDisk);
      if (!WritePattern(M("vm.vmdk"), 9, "0", "8M")) {
         return 1;
      }
      // Incompressible data, so that each pending link holds what was written.
      auto session = [&](int round) -> RoamingVMCache * {
         RoamingVMCache *c = Open();
         if (c == nullptr || !Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr))) {
            return nullptr;
         }
         std::string wc = S(Key(SCfg(), "scsi0:0.wcFileName"));
         if (system(("head -c 8M /dev/urandom > " + Q(P("rnd"))).c_str()) != 0) {
            return nullptr;
         }
         DiskHandle h = NULL;
         std::string data = ReadFile(P("rnd"));
         bool ok = data.size() == 8u << 20 &&
                   DiskLib_IsSuccess(DiskLib_Open(wc.c_str(), DISKLIB_OPEN_FOLLOW_PARENT, NULL, &h)) &&
                   DiskLib_IsSuccess(DiskLib_Write(h, 0, data.size() / 512, data.data(), NULL,
                                                   NULL));
         if (h != NULL) {
            DiskLib_Close(h);
         }
         (void)round;
         return ok && LibRaw(wc, P("vm.vmdk.raw")) ? c : nullptr;
      };
      RoamingVMCache *c = session(1);
      if (c == nullptr || !Snapshot_IsSuccess(RoamingVMCommitAndEndSession(c, nullptr, nullptr))) {
         return 2;
      }
      Snapshot_FreeRoamingVMCache(c);
      if (!Exists(M("vm-pending000.vmdk"))) {
         return 3;
      }
      c = session(2);
      if (c == nullptr || !FillLeaving(master_, 5 * 1024 * 1024)) {
         return 4;
      }
      SnapshotError e = RoamingVMCommitAndEndSession(c, nullptr, nullptr);
      Snapshot_FreeRoamingVMCache(c);
      unlink(M("filler").c_str());
      if (!Snapshot_IsSuccess(e)) {
         return 5;
      }
      if (Warned("Falling back to slow sync")) {
         return 6;
      }
      // The old link went into the master disk; the new one took its name.
      if (Key(MCfg(), "scsi0:0.fileName") != "vm-pending000.vmdk" ||
          ChainLength(M("vm-pending000.vmdk")) != 2 || Exists(M("vm-pending001.vmdk"))) {
         return 7;
      }
      return LibSame(M("vm-pending000.vmdk"), P("vm.vmdk.raw")) ? 0 : 8;
   });
   if (rc == 77) {
      GTEST_SKIP() << "no private mount namespace with tmpfs here";
   }
   EXPECT_EQ(rc, 0);
}

// Combining pending disks shadows fully, combines every pending link and ends the
// session; background sync comes back as it was, an absent key staying absent.
TEST_F(SnapshotRoamingCommitTest, CombinePendingDisksKeepsBackgroundSyncAsItWas)
{
   struct Case {
      const char *bg;
   } cases[] = {{"<none>"}, {"TRUE"}};
   for (auto &k : cases) {
      SCOPED_TRACE(k.bg);
      oracle::Shell("rm -rf " + Q(master_) + "/* " + Q(cache_));
      MakeMaster(kOneDisk);
      for (int round = 1; round <= 2; round++) {
         RoamingVMCache *c = Session(kOneDisk, round);
         ASSERT_NE(c, nullptr);
         ASSERT_TRUE(Snapshot_IsSuccess(RoamingVMCommitAndEndSession(c, nullptr, nullptr)));
         Snapshot_FreeRoamingVMCache(c);
      }
      ASSERT_EQ(ChainLength(M("vm-pending001.vmdk")), 3);
      RoamingVMCache *c = Open();
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 2, nullptr, nullptr)));
      SetKeys(SCfg(), {{"roamingVM.useBackgroundSync", k.bg}});
      SnapshotError e = Snapshot_CombineRoamingVMPendingDisks(c, nullptr, nullptr);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
      Snapshot_FreeRoamingVMCache(c);
      EXPECT_EQ(Key(SCfg(), "roamingVM.useBackgroundSync"), k.bg);
      EXPECT_EQ(Key(MCfg(), "scsi0:0.fileName"), "vm.vmdk");
      EXPECT_EQ(ChainLength(M("vm.vmdk")), 1);
      EXPECT_FALSE(Exists(M("vm-pending000.vmdk")));
      EXPECT_FALSE(Exists(M("vm-pending001.vmdk")));
      EXPECT_TRUE(SameContent(M("vm.vmdk"), P("vm.vmdk.raw")));
   }
}

// A full commit killed after the syncing mark keeps another host out (SYNCINPROGRESS);
// this host's next full commit runs as a recovery sync and clears the mark.
TEST_F(SnapshotRoamingCommitTest, InterruptedCommitFinishesAsRecoverySync)
{
   // The host names below are this process's first: a new process of its own, since the
   // name is kept once per process.
   freshprocess::Run([&] {
      MakeMaster(kOneDisk);
      int rc = AsHost("hosta", [&]() {
         RoamingVMCache *c = Session(kOneDisk, 3);
         if (c == nullptr) {
            return 1;
         }
         RoamingVMCommitAndEndSession(c, [](void *, int) -> Bool {
            raise(SIGKILL);
            return TRUE;
         }, nullptr);
         return 2;
      });
      if (rc == 77) {
         GTEST_SKIP() << "no UTS namespace here";
      }
      ASSERT_EQ(rc, 128 + SIGKILL);
      EXPECT_EQ(Key(MCfg(), "roamingVM.session.0.syncing"), "TRUE");
      EXPECT_EQ(Key(MCfg(), "roamingVM.session.0.host"), "hosta");

      std::string otherHome = P("other");
      EXPECT_EQ(AsHost("hostb", [&]() {
                   UseHome(otherHome);
                   SnapshotError e;
                   RoamingVMCache *c = Open("", &e);
                   Snapshot_FreeRoamingVMCache(c);
                   return e.type == SNAPSHOT_ERROR_SYNCINPROGRESS && c == nullptr ? 0 : 1;
                }), 0);

      EXPECT_EQ(AsHost("hosta", [&]() {
                   RoamingVMCache *c = Open();
                   if (c == nullptr || !Snapshot_IsSessionSyncing(c)) {
                      return 1;
                   }
                   SnapshotError e = RoamingVMCommitAndEndSession(c, nullptr, nullptr);
                   Snapshot_FreeRoamingVMCache(c);
                   if (!Snapshot_IsSuccess(e) || !Warned("recovery sync beginning")) {
                      return 2;
                   }
                   return LibSame(M(Key(MCfg(), "scsi0:0.fileName")), P("vm.vmdk.raw")) ? 0 : 3;
                }), 0);
      EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "0");
      EXPECT_EQ(Key(MCfg(), "roamingVM.session.0.syncing"), "<none>");
   }, [&] { TearDown(); });
}

// Discarding throws the session away: the master's files stay byte for byte (but for the
// session entry) and the caches go.
TEST_F(SnapshotRoamingCommitTest, DiscardLeavesTheMasterDisks)
{
   MakeMaster(kTwoDisks);
   auto before = Sums(master_);
   RoamingVMCache *c = Session(kTwoDisks, 4);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "1");
   SnapshotError e = RoamingVMDiscardSession(c);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   EXPECT_EQ(Snapshot_GetRawShadowLevel(c), 0u);
   Snapshot_FreeRoamingVMCache(c);
   auto after = Sums(master_);
   for (auto &d : kTwoDisks) {
      EXPECT_EQ(before["./" + d.file], after["./" + d.file]);
      EXPECT_FALSE(Exists(S(WithoutVmdk(d.file) + ".change.vmdk")));
      EXPECT_FALSE(Exists(S(WithoutVmdk(d.file) + ".cache.vmdk")));
   }
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "0");
   EXPECT_EQ(Key(SCfg(), "roamingVM.shadowLevel"), "0");
}

// A partial commit without disks copies the configuration into the master and keeps the
// session; one with disks needs the mount point checked first.
TEST_F(SnapshotRoamingCommitTest, PartialCommitKeepsTheSession)
{
   MakeMaster(kOneDisk);
   RoamingVMCache *c = Session(kOneDisk, 1);
   ASSERT_NE(c, nullptr);
   SetKeys(SCfg(), {{"displayName", "renamed"}});
   SnapshotError e = Snapshot_SessionCommitPartial(c, FALSE, nullptr, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   EXPECT_EQ(Key(MCfg(), "displayName"), "renamed");
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "1");
   EXPECT_EQ(Key(MCfg(), "roamingVM.shadow"), "<none>");
   e = Snapshot_SessionCommitPartial(c, TRUE, nullptr, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   EXPECT_EQ(Key(MCfg(), "scsi0:0.fileName"), "vm-pending000.vmdk");
   EXPECT_TRUE(LibSame(M("vm-pending000.vmdk"), P("vm.vmdk.raw")));
   // The session goes on with new caches on the pending link.
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "1");
   EXPECT_EQ(Key(SCfg(), "scsi0:0.rcFileName"), "vm-pending000.cache.vmdk");
   EXPECT_EQ(BackingOf(S("vm-pending000.cache.vmdk")), M("vm-pending000.vmdk"));
   Snapshot_FreeRoamingVMCache(c);

   // Opened again, the cache has not checked the mount point: a full commit waits.
   c = Open();
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(Snapshot_GetShadowLevel(c), 1u);
   EXPECT_EQ(Snapshot_SessionCommitPartial(c, TRUE, nullptr, nullptr).type, SNAPSHOT_ERROR_INVAL);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 0, nullptr, nullptr)));
   EXPECT_EQ(Snapshot_GetShadowLevel(c), 4u);
   Snapshot_FreeRoamingVMCache(c);
}

} // namespace
