// Taking snapshots of VMs that are not running: the frozen disks, the state file and its
// "Snapshot" group, the stored configuration, the edge cases of names and states, and
// failures that must leave the VM as it was.
#include <openssl/sha.h>

#include "logCapture.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {

std::string Sha256Hex(const std::string &data)
{
   unsigned char md[SHA256_DIGEST_LENGTH];
   SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
   static const char hex[] = "0123456789abcdef";
   std::string s;
   for (unsigned char c : md) {
      s += hex[c >> 4];
      s += hex[c & 15];
   }
   return s;
}

class SnapshotTakeTest : public VmTest {};

const std::vector<Disk> kTwoDisks = {{"scsi0:0", "a.vmdk", ""}, {"scsi0:1", "b.vmdk", ""}};

// A powered-off take: frozen parents, untouched snapshot content, the state file's one
// group with the configuration plus room to rewrite it, and the stored text read back.
TEST_F(SnapshotTakeTest, PoweredOffTakeFreezesDisksAndStoresTheConfiguration)
{
   MakeVm(kTwoDisks, "nvram = \"vm.nvram\"\n");
   WriteFile(P("vm.nvram"), "nvram bytes");
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 0x11, "0", "64k"));
   std::string cfgBefore = ReadFile(Cfg());

   uint32 uid = 0;
   SnapshotError e = Snapshot_Create(Cfg().c_str(), NULL, NULL, "first", "desc", 7, &uid);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   EXPECT_EQ(uid, 1u);

   std::string curA = Current("scsi0:0"), curB = Current("scsi0:1");
   EXPECT_EQ(curA, P("a-000001.vmdk"));
   EXPECT_EQ(curB, P("b-000001.vmdk"));
   EXPECT_EQ(BackingOf(curA), P("a.vmdk"));
   EXPECT_EQ(BackingOf(curB), P("b.vmdk"));

   // Writes after the take reach only the new children.
   ASSERT_TRUE(RawCopy(P("a.vmdk"), P("a.raw")));
   ASSERT_TRUE(WritePattern(curA, 0x22, "0", "128k"));
   EXPECT_TRUE(SameContent(P("a.vmdk"), P("a.raw")));
   EXPECT_FALSE(SameContent(curA, P("a.raw")));

   // The state file: one group, "cfgFile" = configuration + 8192 zeros, the nvram item.
   char *text = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetConfig(Cfg().c_str(), NULL, NULL, 1, &text)));
   // The configuration as the dictionary writes it (its encoding line first).
   ASSERT_GE(strlen(text), cfgBefore.size());
   EXPECT_EQ(std::string(text).substr(strlen(text) - cfgBefore.size()), cfgBefore);
   std::vector<std::string> lines = oracle::Lines(Ckpt(P("vm-Snapshot1.vmsn")));
   ASSERT_GE(lines.size(), 4u);
   EXPECT_EQ(lines[0].substr(lines[0].rfind(' ')), " 1");
   EXPECT_EQ(lines[1].substr(0, 15), "group Snapshot ");
   std::string want = "item cfgFile -1 -1 stored " +
                      std::to_string(strlen(text) + 8192);
   EXPECT_EQ(lines[2].substr(0, want.size()), want);
   EXPECT_EQ(lines[2].substr(lines[2].rfind(' ') + 1),
             Sha256Hex(std::string(text) + std::string(8192, '\0')));
   EXPECT_EQ(lines[3].substr(0, 29), "item nvramFile -1 -1 stored 1");
   free(text);

   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree)));
   ASSERT_EQ(tree->numEntries, 1);
   EXPECT_EQ(tree->currentIndex, 0);
   EXPECT_STREQ(tree->entries[0].displayName, "first");
   EXPECT_EQ(tree->entries[0].type, 0);
   EXPECT_EQ(tree->entries[0].clientFlags, 7u);
   Snapshot_FreeTree(tree);

   // A second take branches the children again and chains the snapshots.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "2", NULL, 0, &uid)));
   EXPECT_EQ(uid, 2u);
   EXPECT_EQ(BackingOf(Current("scsi0:0")), curA);
   EXPECT_EQ(ChainLength(Current("scsi0:0")), 3);
}

// The cases where names already exist, the VM's state or its disks decide the take.
TEST_F(SnapshotTakeTest, EdgeCases)
{
   struct Case {
      const char *what;
      std::vector<Disk> disks;
      std::string extra;
      std::vector<std::string> existing; // files present before the take
      int suspend;                       // 0 no, 1 with .vmem, 2 without
      int32 type;                        // expected result
      uint32 uid;
      std::map<std::string, std::string> current; // device -> expected base name
      std::vector<std::string> present;           // files expected afterwards
      std::vector<std::string> absent;
   } cases[] = {
      {"state file of the next UID exists", kTwoDisks, "", {"vm-Snapshot1.vmsn"}, 0,
       SNAPSHOT_ERROR_SUCCESS, 2, {{"scsi0:0", "a-000001.vmdk"}}, {"vm-Snapshot2.vmsn"}, {}},
      {"record log of the next UID exists", kTwoDisks, "", {"vm-state1.vmlog"}, 0,
       SNAPSHOT_ERROR_SUCCESS, 2, {}, {"vm-Snapshot2.vmsn"}, {}},
      {"a screenshot image does not hold a UID", kTwoDisks, "", {"vm-Screenshot1.png"}, 0,
       SNAPSHOT_ERROR_SUCCESS, 1, {}, {"vm-Snapshot1.vmsn"}, {}},
      {"child names taken", kTwoDisks, "", {"a-000001.vmdk", "a-000002.vmdk"}, 0,
       SNAPSHOT_ERROR_SUCCESS, 1, {{"scsi0:0", "a-000003.vmdk"}, {"scsi0:1", "b-000001.vmdk"}},
       {}, {}},
      {"independent disk powered off is left alone",
       {{"scsi0:0", "a.vmdk", ""}, {"scsi0:1", "b.vmdk", "independent-persistent"}}, "", {}, 0,
       SNAPSHOT_ERROR_SUCCESS, 1, {{"scsi0:0", "a-000001.vmdk"}, {"scsi0:1", "b.vmdk"}}, {},
       {"b-000001.vmdk"}},
      {"independent disk suspended",
       {{"scsi0:0", "a.vmdk", ""}, {"scsi0:1", "b.vmdk", "independent-nonpersistent"}}, "", {},
       1, SNAPSHOT_ERROR_INDEPDISK, 0, {{"scsi0:0", "a.vmdk"}}, {"vm.vmss", "vm.vmem"},
       {"vm-Snapshot1.vmsn"}},
      {"suspend file already a snapshot's", kTwoDisks, "checkpoint.vmState.readOnly = \"TRUE\"\n",
       {}, 1, SNAPSHOT_ERROR_NOCHANGE, 0, {{"scsi0:0", "a.vmdk"}}, {"vm.vmss", "vm.vmem"},
       {"vm-Snapshot1.vmsn", "a-000001.vmdk"}},
      {"roaming VM", kTwoDisks, "roamingVM.enabled = \"TRUE\"\n", {}, 0, SNAPSHOT_ERROR_INVAL, 0,
       {{"scsi0:0", "a.vmdk"}}, {}, {"vm-Snapshot1.vmsn"}},
      {"suspended with main memory", kTwoDisks, "", {}, 1, SNAPSHOT_ERROR_SUCCESS, 1, {},
       {"vm-Snapshot1.vmsn", "vm-Snapshot1.vmem"}, {"vm.vmss", "vm.vmem"}},
      {"suspended without main memory", kTwoDisks, "", {}, 2, SNAPSHOT_ERROR_SUCCESS, 1, {},
       {"vm-Snapshot1.vmsn"}, {"vm.vmss", "vm-Snapshot1.vmem"}},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      TearDown();
      SetUp();
      MakeVm(c.disks, c.extra);
      for (auto &f : c.existing) {
         if (f.find(".vmdk") != std::string::npos) {
            ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + Q(P(f)) + " 1M"), 0);
         } else {
            WriteFile(P(f), "x");
         }
      }
      if (c.suspend) {
         Suspend(c.suspend == 1);
      }
      std::string vmssSum = c.suspend ? Sums(dir_)["./vm.vmss"] : "";
      uint32 uid = 0;
      SnapshotError e = Snapshot_Create(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid);
      ASSERT_EQ(e.type, c.type) << Snapshot_Err2String(e);
      if (c.type == SNAPSHOT_ERROR_SUCCESS) {
         EXPECT_EQ(uid, c.uid);
      }
      for (auto &kv : c.current) {
         EXPECT_EQ(Current(kv.first), P(kv.second)) << kv.first;
      }
      for (auto &f : c.present) {
         EXPECT_TRUE(Exists(P(f))) << f;
      }
      for (auto &f : c.absent) {
         EXPECT_FALSE(Exists(P(f))) << f;
      }
      if (c.suspend && c.type == SNAPSHOT_ERROR_SUCCESS) {
         // The VM stays suspended from the snapshot's state file, which it must keep.
         SnapshotConfigInfo *info = Load();
         ASSERT_NE(info, nullptr);
         EXPECT_STREQ(info->vmState, P("vm-Snapshot1.vmsn").c_str());
         EXPECT_TRUE(info->vmStateReadOnly);
         SnapshotConfigInfoFree(info);
         EXPECT_EQ(Sums(dir_)["./vm-Snapshot1.vmsn"], vmssSum);
         SnapshotTree *tree = nullptr;
         ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree)));
         EXPECT_EQ(tree->entries[0].type, 2);
         Snapshot_FreeTree(tree);
      }
   }
}

// UIDs run out below 2^31 - 2.
TEST_F(SnapshotTakeTest, UidSpaceEnds)
{
   MakeVm(kTwoDisks);
   WriteFile(P("vm.vmsd"), "snapshot.lastUID = \"2147483645\"\n");
   LogCapture log;
   uint32 uid = 0;
   SnapshotError e = Snapshot_Create(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid);
   EXPECT_EQ(e.type, SNAPSHOT_ERROR_EXISTS);
   EXPECT_TRUE(log.Has("SNAPSHOT: AllocUID: Couldn't get a non-clashing filename for "
                       "checkpoint file.\n"));
   EXPECT_EQ(Current("scsi0:0"), P("a.vmdk"));
}

// Rewriting the stored configuration in place: it must fit the item, and a shorter text
// is followed by zeros.
TEST_F(SnapshotTakeTest, SetConfigInPlace)
{
   MakeVm(kTwoDisks);
   uint32 uid = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid)));
   char *text = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetConfig(Cfg().c_str(), NULL, NULL, uid, &text)));
   size_t room = strlen(text) + 8192;
   free(text);
   std::string state = P("vm-Snapshot1.vmsn");
   std::string before = Sums(dir_)["./vm-Snapshot1.vmsn"];

   std::string tooLong(room + 1, 'x');
   EXPECT_EQ(Snapshot_SetConfig(Cfg().c_str(), NULL, NULL, uid, tooLong.c_str()).type,
             SNAPSHOT_ERROR_DUMPER);
   EXPECT_EQ(Sums(dir_)["./vm-Snapshot1.vmsn"], before);

   const char *shorter = "config.version = \"8\"\ndisplayName = \"renamed\"\n";
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SetConfig(Cfg().c_str(), NULL, NULL, uid, shorter)));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetConfig(Cfg().c_str(), NULL, NULL, uid, &text)));
   EXPECT_STREQ(text, shorter);
   free(text);
   std::string line = oracle::Lines(Ckpt(state))[2];
   EXPECT_EQ(line.substr(line.rfind(' ') + 1),
             Sha256Hex(std::string(shorter) + std::string(room - strlen(shorter), '\0')));

   struct {
      uint32 uid;
      int32 type;
   } bad[] = {{0, SNAPSHOT_ERROR_INVAL}, {99, SNAPSHOT_ERROR_NOTFOUND}};
   for (auto &b : bad) {
      EXPECT_EQ(Snapshot_GetConfig(Cfg().c_str(), NULL, NULL, b.uid, &text).type, b.type);
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(Snapshot_SetConfig(Cfg().c_str(), NULL, NULL, b.uid, shorter).type, b.type);
   }
}

// A take that fails after it made files puts everything back: the full file system
// while the second disk branches, and a configuration that cannot be replaced (bound
// onto itself, so the rename over it fails), powered off and suspended; a VM that had no
// .vmsd has none afterwards either.
TEST_F(SnapshotTakeTest, FailuresLeaveTheVmAsItWas)
{
   struct Case {
      const char *what;
      bool suspended;
      bool fullDisk;
      bool noVmsd;
      bool diskMissing = false;   // the take fails while it reads the VM
   } cases[] = {
      {"file system full at the second disk", false, true, false},
      {"configuration cannot be replaced", false, false, false},
      {"suspended, configuration cannot be replaced", true, false, false},
      {"no .vmsd, file system full at the second disk", false, true, true},
      {"no .vmsd, configuration cannot be replaced", false, false, true},
      {"no .vmsd, a disk missing", false, false, true, true},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string mnt = dir_ + "/mnt";
      mkdir(mnt.c_str(), 0755);
      int rc = InMountNamespace([&]() -> int {
         if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m") != 0) {
            return 77;
         }
         std::string vm = mnt + "/vm";
         mkdir(vm.c_str(), 0755);
         // The second disk is large: its child needs far more room than the first's,
         // so a file system with room for the state file and the first child only fails
         // the take at the second disk, whatever the exact sizes.
         diskLibMiscOptions.freeSpaceReserve = 0;
         const uint64 need = 320 * 1024;
         std::vector<Disk> disks = {{"scsi0:0", "a.vmdk", "", "16M"},
                                    {"scsi0:1", "b.vmdk", "", "32G"}};
         MakeVm(c.fullDisk ? disks : kTwoDisks, "", "16M", vm);
         if (c.suspended) {
            Suspend(true, vm);
         }
         if (c.noVmsd && unlink((vm + "/vm.vmsd").c_str()) != 0) {
            return 15;
         }
         if (c.diskMissing && unlink((vm + "/" + kTwoDisks[1].file).c_str()) != 0) {
            return 17;
         }
         if (c.fullDisk && !FillLeaving(mnt, need)) {
            return 11;
         }
         if (!c.fullDisk) {
            std::string cfg = vm + "/vm.kyrn";
            if (mount(cfg.c_str(), cfg.c_str(), NULL, MS_BIND, NULL) != 0) {
               return 77;
            }
         }
         auto before = Sums(vm);
         uint32 uid = 0;
         LogCapture log;
         SnapshotError e = Snapshot_Create((vm + "/vm.kyrn").c_str(), NULL, NULL, "s", NULL, 0, &uid);
         if (Snapshot_IsSuccess(e)) {
            return 12;
         }
         // The first disk's child was made and had to go again.
         if (c.fullDisk && !log.Has("SNAPSHOT: SnapshotBranch: Unlinking '" + vm + "/a-000001.vmdk'")) {
            return 14;
         }
         auto after = Sums(vm);
         if (c.noVmsd && Exists(vm + "/vm.vmsd")) {
            return 16;
         }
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
