// The disk tree of a VM (owners, parents written elsewhere, sentinels, one look per
// file, roaming caches), the disks a deletion frees, and the VM file lists.
#include "logCapture.h"
#include "vmFixture.h"

using namespace vmfix;

namespace {

// Builds the disk tree of small VMs made for each test and checks its shape, owners, log lines and
// error results. A test makes the VM, takes snapshots, may edit the metadata file or a disk's
// descriptor, and only then loads a SnapshotConfigInfo and builds the tree from it, because the
// build works on what was loaded. Tree nodes and the loaded info point at each other, so the tree
// is freed first and the info last. The last test needs no tree: it checks the file lists that the
// public Snapshot_Get calls return, freeing each non-empty list before its variable is reused.
class SnapshotDiskTreeTest : public VmTest {
protected:
   uint32 Take()
   {
      uint32 uid = 0;
      SnapshotError e = Snapshot_Create(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
      return uid;
   }
   // Rewrites the parent name recorded in a sparse disk's embedded descriptor.
   void SetParentHint(const std::string &disk, const std::string &hint)
   {
      // The descriptor is the text from byte 512 to the first NUL, and it is edited in place so
      // that the file keeps its size. A shorter text has its old tail zeroed; a longer one runs
      // over the bytes after the old NUL, so it needs zero padding there. The replacement is a
      // lambda because re.sub would read the backslashes of a hint such as C:\vms\old\a.vmdk as
      // escapes.
      std::string py =
         "import re,sys\n"
         "p,h=sys.argv[1],sys.argv[2].encode()\n"
         "d=bytearray(open(p,'rb').read())\n"
         "s=512; e=d.index(b'\\0',s)\n"
         "t=re.sub(rb'parentFileNameHint=\"[^\"]*\"', lambda m: b'parentFileNameHint=\"'+h+b'\"', bytes(d[s:e]))\n"
         "d[s:s+len(t)]=t; d[s+len(t):max(e,s+len(t))]=b'\\0'*(max(e,s+len(t))-s-len(t))\n"
         "open(p,'wb').write(d)\n";
      std::string out;
      ASSERT_TRUE(oracle::Run({"python3", "-c", py, disk, hint}, &out));
   }
   // Hands the error back instead of asserting success, since some callers expect the build to
   // fail. The options are a copy, but failedFile in them still points at the caller's struct,
   // which is where the failing name arrives.
   SnapshotDiskTreeNode *Build(SnapshotConfigInfo *info, SnapshotDiskTreeOptions o,
                               SnapshotError *e)
   {
      SnapshotDiskTreeNode *root = nullptr;
      *e = SnapshotDiskTreeBuild(info, &o, &root);
      return root;
   }
};

SnapshotDiskTreeOptions Defaults()
{
   // Zeroing first leaves keepGoing off and failedFile null, so a test sets only what it needs.
   // The sentinel and web parent cases below depend on the two stopAt options being on.
   SnapshotDiskTreeOptions o;
   memset(&o, 0, sizeof o);
   o.skipIndependent = o.stopAtSentinels = o.stopAtHttp = TRUE;
   return o;
}

const std::vector<Disk> kOne = {{"scsi0:0", "a.vmdk", "", ""}};

TEST_F(SnapshotDiskTreeTest, ChainOwnersAndOneLookPerFile)
{
   MakeVm(kOne);
   uint32 one = Take();
   Take();
   std::vector<uint32> del = {one};
   ASSERT_TRUE(Snapshot_IsSuccess(
      Snapshot_Delete(Cfg().c_str(), NULL, NULL, del.data(), 1, FALSE, FALSE)));
   SnapshotConfigInfo *info = Load();
   ASSERT_NE(info, nullptr);
   // The counter runs on across builds, so only the difference counts. Looking again for each
   // record would give 2 opens for the snapshot's chain and 3 for the current one, 5 in all,
   // instead of 3.
   uint64 opens = snapshotDiskTreeOpens;
   SnapshotError e;
   SnapshotDiskTreeNode *root = Build(info, Defaults(), &e);
   ASSERT_TRUE(Snapshot_IsSuccess(e));
   // Three files, each opened once although two records reach the deeper ones.
   EXPECT_EQ(snapshotDiskTreeOpens - opens, 3u);
   SnapshotDiskTreeNode *base = root->firstChild;
   ASSERT_NE(base, nullptr);
   EXPECT_EQ(base->nextSibling, nullptr);
   EXPECT_STREQ(base->fileName, P("a.vmdk").c_str());
   // Deleting the first snapshot removed its record but not its disk, which is still the parent of
   // the delta; the node stays, without an owner.
   EXPECT_EQ(base->owner, nullptr);
   SnapshotDiskTreeNode *snap = base->firstChild;
   ASSERT_NE(snap, nullptr);
   EXPECT_STREQ(snap->fileName, P("a-000001.vmdk").c_str());
   EXPECT_EQ(snap->owner, SnapshotFindNode(info->root, 2));
   SnapshotDiskTreeNode *cur = snap->firstChild;
   ASSERT_NE(cur, nullptr);
   EXPECT_EQ(cur->owner, info->currentState);
   EXPECT_EQ(info->currentState->disks[0].diskTreeNode, cur);
   // Found under another name for the same file.
   symlink(P("a-000001.vmdk").c_str(), P("alias.vmdk").c_str());
   EXPECT_EQ(SnapshotDiskTreeFind(root, P("alias.vmdk").c_str()), snap);
   LogCapture log;
   SnapshotDiskTreePrint(root);
   EXPECT_TRUE(log.Has("Filename                      \tSnapshot            \tchild"));
   // A snapshot whose delta has a child frees no disk.
   SnapshotStringList *gone = SnapshotGetDeletableDisks(info, SnapshotFindNode(info->root, 2));
   EXPECT_EQ(gone, nullptr);
   SnapshotListFree(gone);
   // Freeing the tree also clears the pointers to its nodes held in info, so info must still be
   // alive here and is freed afterwards.
   SnapshotDiskTreeFree(root);
   EXPECT_EQ(info->currentState->disks[0].diskTreeNode, nullptr);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotDiskTreeTest, DuplicateDisk)
{
   MakeVm(kOne);
   Take();
   Take();
   // The second snapshot claims the first one's file too.
   std::string vmsd = ReadFile(P("vm.vmsd"));
   // Only the first mention is changed. That is enough for two snapshot records to name a.vmdk,
   // and a file can have only one owner.
   size_t at = vmsd.find("a-000001.vmdk");
   ASSERT_NE(at, std::string::npos);
   vmsd.replace(at, strlen("a-000001.vmdk"), "a.vmdk");
   WriteFile(P("vm.vmsd"), vmsd);
   SnapshotConfigInfo *info = Load();
   ASSERT_NE(info, nullptr);
   SnapshotFailedFile failed = {nullptr, -1};
   SnapshotDiskTreeOptions o = Defaults();
   o.failedFile = &failed;
   LogCapture log;
   SnapshotError e;
   SnapshotDiskTreeNode *root = Build(info, o, &e);
   EXPECT_EQ(root, nullptr);
   EXPECT_EQ(e.type, SNAPSHOT_ERROR_DUPLICATEDISK);
   // The numbers of the two snapshots are left out of the expected text, so the test does not fix
   // which record is added first.
   EXPECT_TRUE(log.Has("SNAPSHOT:Trying to add snapshot vm-Snapshot"));
   EXPECT_TRUE(log.Has("which already has snapshot vm-Snapshot"));
   EXPECT_NE(failed.fileName, nullptr);
   free(failed.fileName);
   SnapshotConfigInfoFree(info);
}

// Parents recorded on another host, missing parents and sentinels.
TEST_F(SnapshotDiskTreeTest, ParentsFoundCutOrStopped)
{
   // The first two rows give a parent path that does not exist here, but its last part, a.vmdk,
   // lies beside the child and is used. A parent found nowhere fails the build, or with keepGoing
   // only cuts the chain; either way the name reported is the stripped one. A sentinel or a web
   // parent ends the chain without an error.
   struct Case {
      const char *what;
      std::string hint;      // recorded parent of a-000001.vmdk ("": as made)
      bool keepGoing;
      std::string sentinel;  // sentinel list entry
      int32 type;
      bool chained;          // a-000001 below a.vmdk
      const char *failed;
   } cases[] = {
      {"drive-letter parent beside the child", "C:\\vms\\old\\a.vmdk", false, "",
       SNAPSHOT_ERROR_SUCCESS, true, nullptr},
      {"other host's absolute parent", "/gone/host/a.vmdk", false, "",
       SNAPSHOT_ERROR_SUCCESS, true, nullptr},
      {"parent missing", "C:\\vms\\missing.vmdk", false, "", SNAPSHOT_ERROR_NOTFOUND, false,
       "missing.vmdk"},
      {"parent missing, keep going", "C:\\vms\\missing.vmdk", true, "",
       SNAPSHOT_ERROR_SUCCESS, false, "missing.vmdk"},
      {"sentinel", "", false, "a-000001.vmdk", SNAPSHOT_ERROR_SUCCESS, false, nullptr},
      {"web parent", "http://host/a.vmdk", false, "", SNAPSHOT_ERROR_SUCCESS, false, nullptr},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Each row needs a fresh VM, because the hint is written into the disk and the build may
      // rewrite it.
      TearDown();
      SetUp();
      MakeVm(kOne);
      Take();
      if (!c.hint.empty()) {
         // The delta exists only after the take, and the edit must come before the build reads the
         // parent name.
         SetParentHint(P("a-000001.vmdk"), c.hint);
      }
      if (!c.sentinel.empty()) {
         WriteFile(P("vm.vmsd"), ReadFile(P("vm.vmsd")) + "numSentinels = \"1\"\nsentinel0 = \"" +
                                    c.sentinel + "\"\n");
      }
      SnapshotConfigInfo *info = Load();
      ASSERT_NE(info, nullptr);
      SnapshotFailedFile failed = {nullptr, -1};
      SnapshotDiskTreeOptions o = Defaults();
      o.keepGoing = c.keepGoing;
      o.failedFile = &failed;
      LogCapture log;
      SnapshotError e;
      SnapshotDiskTreeNode *root = Build(info, o, &e);
      ASSERT_EQ(e.type, c.type) << Snapshot_Err2String(e);
      if (c.failed != nullptr) {
         ASSERT_NE(failed.fileName, nullptr);
         EXPECT_STREQ(failed.fileName, c.failed);
      }
      free(failed.fileName);
      if (root != nullptr) {
         SnapshotDiskTreeNode *child = SnapshotDiskTreeFind(root, P("a-000001.vmdk").c_str());
         ASSERT_NE(child, nullptr);
         // The root stands for no file and has a null name, so a child whose chain was cut or
         // stopped hangs directly under it.
         EXPECT_EQ(child->parent->fileName != nullptr, c.chained);
         if (c.chained && !c.hint.empty()) {
            EXPECT_TRUE(log.Has("stripped to 'a.vmdk'"));
            // Repaired: the child now names the parent that was found.
            EXPECT_EQ(BackingOf(P("a-000001.vmdk")), P("a.vmdk"));
         }
      }
      SnapshotDiskTreeFree(root);
      SnapshotConfigInfoFree(info);
   }
}

// A roaming VM's current disk carries its read and write caches below it.
TEST_F(SnapshotDiskTreeTest, RoamingCaches)
{
   MakeVm(kOne, "scsi0:0.rcFileName = \"a-rc.vmdk\"\nscsi0:0.wcFileName = \"a-wc.vmdk\"\n");
   SnapshotConfigInfo *info = Load();
   ASSERT_NE(info, nullptr);
   SnapshotError e;
   SnapshotDiskTreeNode *root = Build(info, Defaults(), &e);
   ASSERT_TRUE(Snapshot_IsSuccess(e));
   SnapshotDiskTreeNode *disk = root->firstChild;
   ASSERT_NE(disk, nullptr);
   ASSERT_NE(disk->firstChild, nullptr);
   EXPECT_TRUE(disk->firstChild->isCache);
   // The cache node keeps the name as the configuration gives it, not the full path that ordinary
   // disk nodes carry.
   EXPECT_STREQ(disk->firstChild->fileName, "a-rc.vmdk");
   ASSERT_NE(disk->firstChild->firstChild, nullptr);
   EXPECT_TRUE(disk->firstChild->firstChild->isCache);
   // The caches form a chain under the disk, and the current state's record points at the lowest
   // node, not at the disk itself.
   EXPECT_EQ(info->currentState->disks[0].diskTreeNode, disk->firstChild->firstChild);
   SnapshotDiskTreeFree(root);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotDiskTreeTest, FileLists)
{
   MakeVm(kOne, "log.filename = \"vm.log\"\nlog.keepold = \"2\"\nnvram = \"vm.nvram\"\n");
   WriteFile(P("vm.nvram"), "n");
   // With log.keepold at 2 the old logs looked for are numbers 0 and 1. vm-2.log is therefore not
   // listed although it exists, and vm-1.log, which does not exist, is left out without an error.
   for (const char *f : {"vm.log", "vm-0.log", "vm-2.log"}) {
      WriteFile(P(f), "log");
   }
   SnapshotStringList *list = nullptr;
   int32 count = -1;
   // A set ignores order and hides duplicates, so several checks below compare the count as well.
   auto names = [](SnapshotStringList *l) {
      std::set<std::string> s;
      for (; l != nullptr; l = l->next) {
         s.insert(l->text);
      }
      return s;
   };
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetLogFiles(Cfg().c_str(), NULL, NULL, &list, &count)));
   EXPECT_EQ(count, 2);
   EXPECT_EQ(names(list), (std::set<std::string>{P("vm.log"), P("vm-0.log")}));
   Snapshot_FreeStringList(list);

   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetMetaDataFiles(Cfg().c_str(), NULL, NULL, &list, &count)));
   EXPECT_EQ(names(list), (std::set<std::string>{P("vm.nvram"), P("vm.vmsd")}));
   Snapshot_FreeStringList(list);

   uint32 uid = Take();
   ASSERT_TRUE(Snapshot_IsSuccess(
      Snapshot_GetSnapshotFiles(Cfg().c_str(), NULL, NULL, uid, &list, &count)));
   // The snapshot's disk is the frozen a.vmdk; the delta made by the same take belongs to the
   // current state.
   EXPECT_EQ(names(list), (std::set<std::string>{P("vm-Snapshot1.vmsn"), P("a.vmdk")}));
   EXPECT_EQ(count, 2);
   Snapshot_FreeStringList(list);
   // UID 0 is refused as an argument, while 9 is a valid number that no snapshot has.
   EXPECT_EQ(Snapshot_GetSnapshotFiles(Cfg().c_str(), NULL, NULL, 0, &list, &count).type,
             SNAPSHOT_ERROR_INVAL);
   EXPECT_EQ(Snapshot_GetSnapshotFiles(Cfg().c_str(), NULL, NULL, 9, &list, &count).type,
             SNAPSHOT_ERROR_NOTFOUND);

   SnapshotStringList *devices = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      Snapshot_GetCurrentDisks(Cfg().c_str(), NULL, NULL, &devices, &list, &count)));
   EXPECT_EQ(count, 1);
   EXPECT_EQ(names(devices), (std::set<std::string>{"scsi0:0"}));
   EXPECT_EQ(names(list), (std::set<std::string>{P("a-000001.vmdk")}));
   Snapshot_FreeStringList(devices);
   Snapshot_FreeStringList(list);

   // Suspend files: none, both, or a missing memory file.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetSuspendFiles(Cfg().c_str(), NULL, NULL, &list, &count)));
   EXPECT_EQ(count, 0);
   Suspend(true);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetSuspendFiles(Cfg().c_str(), NULL, NULL, &list, &count)));
   EXPECT_EQ(names(list), (std::set<std::string>{P("vm.vmss"), P("vm.vmem")}));
   Snapshot_FreeStringList(list);
   // A missing memory file makes the whole call fail rather than return a shorter list.
   unlink(P("vm.vmem").c_str());
   EXPECT_EQ(Snapshot_GetSuspendFiles(Cfg().c_str(), NULL, NULL, &list, &count).type,
             SNAPSHOT_ERROR_NOTFOUND);
   EXPECT_EQ(Snapshot_GetLogFiles(NULL, NULL, NULL, &list, &count).type, SNAPSHOT_ERROR_INVAL);
}

} // namespace
