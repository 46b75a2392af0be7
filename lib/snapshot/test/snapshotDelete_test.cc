// Deleting snapshots and consolidating the disk runs they leave: the VM's content stays,
// chains get shorter and stay clean, and what must not be touched is not.
#include <regex>

#include "logCapture.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {

class SnapshotDeleteTest : public VmTest {
protected:
   uint32 Take(const char *name)
   {
      uint32 uid = 0;
      SnapshotError e = Snapshot_Create(Cfg().c_str(), NULL, NULL, name, NULL, 0, &uid);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
      return uid;
   }
   SnapshotError Delete(std::vector<uint32> uids, bool descendants = false, bool state = false)
   {
      return Snapshot_Delete(Cfg().c_str(), NULL, NULL, uids.data(), (int32)uids.size(),
                             descendants, state);
   }
   SnapshotTree *Tree()
   {
      SnapshotTree *t = nullptr;
      EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &t)));
      return t;
   }
   // Adds metadata lines for the snapshot with this UID (its index in the file).
   void AddToSnapshot(uint32 uid, const std::string &keys)
   {
      std::string vmsd = ReadFile(P("vm.vmsd"));
      std::smatch m;
      std::regex re("snapshot([0-9]+)\\.uid = \"" + std::to_string(uid) + "\"");
      ASSERT_TRUE(std::regex_search(vmsd, m, re));
      std::string prefix = "snapshot" + m[1].str() + ".";
      std::string add;
      for (auto &l : oracle::Lines(keys)) {
         add += prefix + l + "\n";
      }
      WriteFile(P("vm.vmsd"), vmsd + add);
   }
};

const std::vector<Disk> kDisks = {{"scsi0:0", "a.vmdk", "", ""}, {"scsi0:1", "b.vmdk", "", ""}};

// A snapshot whose .vmsd entry names its state file outside the VM directory goes from
// the tree, but the file it names and that file's main-memory companion stay.
TEST_F(SnapshotDeleteTest, StateFileNamedOutsideTheVmDirectoryIsLeft)
{
   std::string out = P("out");
   ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
   ASSERT_EQ(mkdir(P("vm").c_str(), 0700), 0);
   ASSERT_EQ(symlink(out.c_str(), P("vm/link").c_str()), 0);
   struct Case {
      const char *what;
      std::string name;   // as the .vmsd gives it, relative to the VM directory
      std::string file;   // what it reaches
   } cases[] = {
      {"..", "../out/up.vmsn", out + "/up.vmsn"},
      {"absolute", out + "/abs.vmsn", out + "/abs.vmsn"},
      {"directory that is a link", "link/ln.vmsn", out + "/ln.vmsn"},
   };
   std::string vm = P("vm");
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}}, "", "1M", vm);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      uint32 uid = 0;
      std::string cfg = vm + "/vm.kyrn";
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(cfg.c_str(), NULL, NULL, "s", NULL, 0, &uid)));
      std::string vmsd = ReadFile(vm + "/vm.vmsd");
      std::regex re("(snapshot[0-9]+\\.filename = )\"[^\"]*\"", std::regex::icase);
      WriteFile(vm + "/vm.vmsd", std::regex_replace(vmsd, re, "$1\"" + c.name + "\"",
                                                    std::regex_constants::format_first_only));
      std::string mem = c.file.substr(0, c.file.size() - 5) + ".vmem";
      WriteFile(c.file, "state");
      WriteFile(mem, "memory");
      ASSERT_TRUE(Snapshot_IsSuccess(
         Snapshot_Delete(cfg.c_str(), NULL, NULL, &uid, 1, FALSE, TRUE)));
      EXPECT_EQ(ReadFile(c.file), "state");
      EXPECT_EQ(ReadFile(mem), "memory");
      SnapshotTree *t = nullptr;
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg.c_str(), NULL, NULL, &t)));
      EXPECT_EQ(t->numEntries, 0);
      Snapshot_FreeTree(t);
      EXPECT_FALSE(Exists(mem + ".lck"));
   }
}

// The only snapshot goes: its disks stay under the current ones until a consolidation
// folds each current disk into its former parent, which the VM then uses.
TEST_F(SnapshotDeleteTest, DeleteOnlySnapshotThenConsolidate)
{
   MakeVm(kDisks);
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 1, "0", "128k"));
   uint32 uid = Take("only");
   ASSERT_TRUE(WritePattern(Current("scsi0:0"), 2, "64k", "128k"));
   ASSERT_TRUE(RawCopy(Current("scsi0:0"), P("a.raw")));
   ASSERT_TRUE(RawCopy(Current("scsi0:1"), P("b.raw")));
   std::string child = Current("scsi0:0");

   ASSERT_TRUE(Snapshot_IsSuccess(Delete({uid})));
   EXPECT_FALSE(Exists(P("vm-Snapshot1.vmsn")));
   EXPECT_TRUE(Exists(P("a.vmdk")));
   EXPECT_TRUE(Exists(child));
   SnapshotTree *t = Tree();
   EXPECT_EQ(t->numEntries, 0);
   EXPECT_TRUE(t->needConsolidate);
   Snapshot_FreeTree(t);
   EXPECT_EQ(Snapshot_CountConsolidateItems(Cfg().c_str(), NULL, NULL), 2);

   std::vector<int> percents;
   auto progress = [](void *d, int pct) -> Bool {
      static_cast<std::vector<int> *>(d)->push_back(pct);
      return TRUE;
   };
   SnapshotError e = Snapshot_Consolidate(Cfg().c_str(), NULL, NULL, progress, &percents);
   ASSERT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
   EXPECT_FALSE(percents.empty());
   EXPECT_EQ(Current("scsi0:0"), P("a.vmdk"));
   EXPECT_EQ(Current("scsi0:1"), P("b.vmdk"));
   EXPECT_FALSE(Exists(child));
   EXPECT_EQ(ChainLength(P("a.vmdk")), 1);
   EXPECT_TRUE(SameContent(P("a.vmdk"), P("a.raw")));
   EXPECT_TRUE(SameContent(P("b.vmdk"), P("b.raw")));
   EXPECT_TRUE(CheckClean(P("a.vmdk")));
   t = Tree();
   EXPECT_FALSE(t->needConsolidate);
   Snapshot_FreeTree(t);
   EXPECT_EQ(Snapshot_CountConsolidateItems(Cfg().c_str(), NULL, NULL), 0);
}

// A run in the middle: the oldest snapshot goes, its disk and the next snapshot's delta
// become one, and the next snapshot still reads what it froze.
TEST_F(SnapshotDeleteTest, ConsolidateMiddleOfAChain)
{
   MakeVm(kDisks);
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 1, "0", "64k"));
   uint32 first = Take("1");
   ASSERT_TRUE(WritePattern(Current("scsi0:0"), 2, "64k", "64k"));
   Take("2");
   std::string frozen2 = P("a-000001.vmdk");
   ASSERT_TRUE(RawCopy(frozen2, P("s2.raw")));
   ASSERT_TRUE(WritePattern(Current("scsi0:0"), 3, "128k", "64k"));
   ASSERT_TRUE(RawCopy(Current("scsi0:0"), P("cur.raw")));
   ASSERT_EQ(ChainLength(Current("scsi0:0")), 3);

   ASSERT_TRUE(Snapshot_IsSuccess(Delete({first})));
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Consolidate(Cfg().c_str(), NULL, NULL, NULL, NULL)));
   EXPECT_EQ(ChainLength(Current("scsi0:0")), 2);
   EXPECT_FALSE(Exists(frozen2));
   EXPECT_TRUE(SameContent(Current("scsi0:0"), P("cur.raw")));
   EXPECT_TRUE(CheckClean(Current("scsi0:0")));
   // The remaining snapshot now names the combined disk and reads its own content.
   SnapshotConfigInfo *info = Load();
   ASSERT_NE(info, nullptr);
   SnapshotTreeNode *n = SnapshotFindNode(info->root, 2);
   ASSERT_NE(n, nullptr);
   EXPECT_STREQ(n->disks[0].fileName, P("a.vmdk").c_str());
   SnapshotConfigInfoFree(info);
   EXPECT_TRUE(SameContent(P("a.vmdk"), P("s2.raw")));
}

// Deletions that remove files at once, move children up or refuse.
TEST_F(SnapshotDeleteTest, DeletionCases)
{
   // Leaf that is not current: its state file and the disk only it used go at once.
   MakeVm(kDisks);
   uint32 one = Take("1");
   Take("2");
   int32 type;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Revert(Cfg().c_str(), NULL, NULL, one, &type)));
   ASSERT_TRUE(Exists(P("a-000001.vmdk")));
   ASSERT_TRUE(Snapshot_IsSuccess(Delete({2})));
   EXPECT_FALSE(Exists(P("vm-Snapshot2.vmsn")));
   EXPECT_FALSE(Exists(P("a-000001.vmdk")));
   EXPECT_FALSE(Exists(P("b-000001.vmdk")));
   EXPECT_TRUE(Exists(P("a.vmdk")));

   // Current snapshot with a parent: the parent becomes current; a middle node's
   // children move up in its place.
   TearDown();
   SetUp();
   MakeVm(kDisks);
   Take("1");
   Take("2");
   Take("3");
   ASSERT_TRUE(Snapshot_IsSuccess(Delete({3})));
   SnapshotTree *t = Tree();
   ASSERT_EQ(t->numEntries, 2);
   EXPECT_EQ(t->entries[t->currentIndex].uid, 2u);
   Snapshot_FreeTree(t);
   ASSERT_TRUE(Snapshot_IsSuccess(Delete({2})));
   t = Tree();
   ASSERT_EQ(t->numEntries, 1);
   EXPECT_EQ(t->entries[t->currentIndex].uid, 1u);
   Snapshot_FreeTree(t);

   // Validation comes first: one bad UID in the list deletes nothing.
   auto before = Sums(dir_);
   struct {
      std::vector<uint32> uids;
      int32 type;
   } bad[] = {{{1, 99}, SNAPSHOT_ERROR_NOTFOUND}, {{1, 0}, SNAPSHOT_ERROR_INVAL},
              {{}, SNAPSHOT_ERROR_INVAL}};
   for (auto &b : bad) {
      EXPECT_EQ(Delete(b.uids).type, b.type);
   }
   EXPECT_EQ(Sums(dir_), before);
   std::ofstream(Cfg(), std::ios::app) << "templateVM = \"TRUE\"\n";
   EXPECT_EQ(Delete({1}).type, SNAPSHOT_ERROR_TEMPLATE);

   // Descendants go with their ancestor.
   TearDown();
   SetUp();
   MakeVm(kDisks);
   Take("1");
   Take("2");
   Take("3");
   ASSERT_TRUE(Snapshot_IsSuccess(Delete({1}, true)));
   t = Tree();
   EXPECT_EQ(t->numEntries, 0);
   Snapshot_FreeTree(t);
   for (const char *f : {"vm-Snapshot1.vmsn", "vm-Snapshot2.vmsn", "vm-Snapshot3.vmsn"}) {
      EXPECT_FALSE(Exists(P(f))) << f;
   }
}

// A suspended VM's snapshot owns the suspend file: deleting it without its state keeps
// the file as the VM's suspend state; with its state it goes and the VM no longer names
// it (it is powered off).
TEST_F(SnapshotDeleteTest, SuspendedSnapshotKeepsOrDropsTheState)
{
   for (bool deleteState : {false, true}) {
      SCOPED_TRACE(deleteState);
      TearDown();
      SetUp();
      MakeVm(kDisks);
      Suspend(true);
      uint32 uid = Take("suspended");
      ASSERT_TRUE(Snapshot_IsSuccess(Delete({uid}, false, deleteState)));
      EXPECT_EQ(Exists(P("vm-Snapshot1.vmsn")), !deleteState);
      EXPECT_EQ(Exists(P("vm-Snapshot1.vmem")), !deleteState);
      SnapshotConfigInfo *info = Load();
      ASSERT_NE(info, nullptr);
      EXPECT_FALSE(info->vmStateReadOnly);
      if (deleteState) {
         EXPECT_EQ(info->vmState, nullptr);
      } else {
         EXPECT_STREQ(info->vmState, P("vm-Snapshot1.vmsn").c_str());
      }
      SnapshotConfigInfoFree(info);
   }
}

// What consolidation must not cross or cannot open.
TEST_F(SnapshotDeleteTest, ConsolidationLimits)
{
   // The only child of the run belongs to a snapshot with linked clones.
   MakeVm(kDisks);
   uint32 one = Take("1");
   uint32 two = Take("2");
   AddToSnapshot(two, "numClones = \"1\"\nclone0 = \"/elsewhere/clone.kyrn\"");
   ASSERT_TRUE(Snapshot_IsSuccess(Delete({one})));
   EXPECT_EQ(Snapshot_CountConsolidateItems(Cfg().c_str(), NULL, NULL), 0);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Consolidate(Cfg().c_str(), NULL, NULL, NULL, NULL)));
   EXPECT_TRUE(Exists(P("a-000001.vmdk")));
   EXPECT_EQ(ChainLength(Current("scsi0:0")), 3);

   // A disk held open (and locked) by another process.
   TearDown();
   SetUp();
   MakeVm(kDisks);
   one = Take("1");
   ASSERT_TRUE(Snapshot_IsSuccess(Delete({one})));
   std::string held = P("a.vmdk");
   {
      Holder other([&] {
         DiskHandle h = NULL;
         return DiskLib_IsSuccess(DiskLib_Open(held.c_str(), 0x18, NULL, &h)) ? 0 : 1;
      });
      ASSERT_TRUE(other.Held());
      auto before = Sums(dir_);
      SnapshotError e = Snapshot_Consolidate(Cfg().c_str(), NULL, NULL, NULL, NULL);
      EXPECT_EQ(e.type, SNAPSHOT_ERROR_DISKLOCKED) << Snapshot_Err2String(e);
      EXPECT_EQ(Sums(dir_), before);
   }
   SnapshotTree *t = Tree();
   EXPECT_TRUE(t->needConsolidate);
   Snapshot_FreeTree(t);
}

// Record/replay logs go with the last snapshot naming them; screenshots whose log no
// snapshot names any more go with them (a screenshot's log that no snapshot ever named
// frees nothing by itself).
TEST_F(SnapshotDeleteTest, ReplayLogsAndScreenshots)
{
   MakeVm(kDisks);
   uint32 one = Take("1");
   uint32 two = Take("2");
   AddToSnapshot(one, "numReplos = \"1\"\nreplo0.fileName = \"vm-state1.vmlog\"");
   AddToSnapshot(two, "numReplos = \"1\"\nreplo0.fileName = \"vm-state1.vmlog\"");
   WriteFile(P("vm.vmsd"),
             ReadFile(P("vm.vmsd")) +
                "screenshot.numScreenshots = \"2\"\n"
                "screenshot0.uid = \"3\"\nscreenshot0.snapshot = \"1\"\n"
                "screenshot0.filename = \"vm-Screenshot3.png\"\nscreenshot0.numReplos = \"1\"\n"
                "screenshot0.replo.fileName = \"vm-state1.vmlog\"\n"
                "screenshot1.uid = \"4\"\nscreenshot1.snapshot = \"1\"\n"
                "screenshot1.filename = \"vm-Screenshot4.png\"\nscreenshot1.numReplos = \"1\"\n"
                "screenshot1.replo.fileName = \"other.vmlog\"\n");
   for (const char *f : {"vm-state1.vmlog", "vm-Screenshot3.png", "vm-Screenshot4.png"}) {
      WriteFile(P(f), "x");
   }
   SnapshotConfigInfo *info = Load();
   ASSERT_NE(info, nullptr);
   SnapshotStringList *l = SnapshotGetDeletableReploFiles(info, SnapshotFindNode(info->root, 4));
   EXPECT_EQ(l, nullptr);
   SnapshotListFree(l);
   SnapshotConfigInfoFree(info);

   ASSERT_TRUE(Snapshot_IsSuccess(Delete({two})));
   EXPECT_TRUE(Exists(P("vm-state1.vmlog")));
   EXPECT_TRUE(Exists(P("vm-Screenshot3.png")));
   EXPECT_FALSE(Exists(P("vm-Screenshot4.png")));
   ASSERT_TRUE(Snapshot_IsSuccess(Delete({one})));
   EXPECT_FALSE(Exists(P("vm-state1.vmlog")));
   EXPECT_FALSE(Exists(P("vm-Screenshot3.png")));
   SnapshotTree *t = Tree();
   EXPECT_EQ(t->numEntries, 0);
   Snapshot_FreeTree(t);
}

} // namespace
