// The snapshot record of a VM: reading the configuration and metadata files, writing them
// back, locks between processes, encrypted metadata and the VM process's own record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "file.h"
#include "diskLib.h"
#include "keySafe.h"
#include "logCapture.h"
#include "oracle.h"
#include "vmFixture.h"
#include "snapshotInt.h"

namespace {

using oracle::ReadFile;
using oracle::WriteFile;

// Writes small configuration and metadata files into a temporary directory, reads them through the
// snapshot code, changes or writes back the record, and then compares the resulting tree, the log
// and the file texts. A record is read under a lock mode, altered in memory, written and freed;
// the tests then look at the files or read them again. Later tests fork a process to compete for
// the lock, use encryption keys, or install a process configuration so that the record lives in a
// process-wide slot. That slot and its flag are global, so those tests must reset them before they
// end.
class SnapshotConfigTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp fills in the X characters in place, so the template has to be a writable array and
      // not a pointer to a literal.
      char tmpl[] = "/tmp/snapshot_config.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      cfg_ = dir_ + "/vm.kyrn";
      vmsd_ = dir_ + "/vm.vmsd";
   }
   void TearDown() override { oracle::Shell("rm -rf '" + dir_ + "'"); }
   // A null vmsdText means that there is no metadata file, while a pointer to an empty string
   // means that the file exists with no bytes. The reader treats the two differently when it
   // locks.
   void Vm(const std::string &cfgText, const std::string *vmsdText)
   {
      WriteFile(cfg_, cfgText);
      if (vmsdText != nullptr) {
         WriteFile(vmsd_, *vmsdText);
      } else {
         // Needed because some tests call this several times in one directory, and an earlier
         // round may have left the file behind.
         unlink(vmsd_.c_str());
      }
   }
   std::string dir_, cfg_, vmsd_;
};

// Version 8 passes the reader's version test. The fixtures with version 7 are refused unless
// snapshot.version is 2.
const std::string kCfg = "config.version = \"8\"\ndisplayName = \"win\"\n";

// Snapshots 1 (children 2 and 3), current 3.
const std::string kTree =
   "snapshot.lastUID = \"3\"\n"
   "snapshot.current = \"3\"\n"
   "snapshot.numSnapshots = \"3\"\n"
   "snapshot0.uid = \"1\"\nsnapshot0.filename = \"vm-Snapshot1.vmsn\"\n"
   "snapshot0.displayName = \"one\"\nsnapshot0.createTimeHigh = \"1\"\n"
   "snapshot0.createTimeLow = \"2\"\n"
   "snapshot1.uid = \"2\"\nsnapshot1.parent = \"1\"\nsnapshot1.filename = \"vm-Snapshot2.vmsn\"\n"
   "snapshot2.uid = \"3\"\nsnapshot2.parent = \"1\"\nsnapshot2.filename = \"vm-Snapshot3.vmsn\"\n";

std::string WithCurrent(const std::string &uid)
{
   std::string t = kTree;
   size_t at = t.find("snapshot.current = \"3\"");
   // 22 is the length of the old entry: 16 for the name, 3 for the equals sign with its blanks and
   // 3 for the quoted digit. The new UID may have another length, and the line break after the
   // entry stays.
   return t.replace(at, 22, "snapshot.current = \"" + uid + "\"");
}

// Reads of small fixtures: the tree as callers see it, and the failures with their lines.
TEST_F(SnapshotConfigTest, ReadsFixtures)
{
   const std::string tiers =
      "snapshot.numRollingTiers = \"2\"\n"
      "rollingTier0.uid = \"3\"\nrollingTier0.interval = \"60\"\n"
      "rollingTier1.uid = \"7\"\nrollingTier1.interval = \"30\"\n";
   // One fixture with its expected outcome. The two texts become the files, and the same texts are
   // later given to the buffer reader.
   struct Case {
      const char *what;
      std::string cfg, vmsd;
      int32 type;
      // Null when the case expects no particular line.
      const char *logLine;
      // Runs on a successful tree, once for each of the two readers. A case that gives nullptr
      // here leaves the function empty, which the loop tests before calling it.
      std::function<void(SnapshotTree *)> check;
   } cases[] = {
      {"tree 1 (2, 3)", kCfg, kTree, SNAPSHOT_ERROR_SUCCESS, nullptr,
       [](SnapshotTree *t) {
          ASSERT_EQ(t->numEntries, 3);
          EXPECT_EQ(t->entries[0].uid, 1u);
          EXPECT_EQ(t->entries[1].uid, 2u);
          EXPECT_EQ(t->entries[2].uid, 3u);
          // Entries are linked by their position in the array and not by UID, and -1 stands for no
          // entry.
          EXPECT_EQ(t->entries[0].parentIndex, -1);
          EXPECT_EQ(t->entries[1].parentIndex, 0);
          EXPECT_EQ(t->entries[2].parentIndex, 0);
          // The children of snapshot 1 are found by starting at index 1 and following
          // nextSiblingIndex to 2, where -1 ends the list.
          EXPECT_EQ(t->entries[0].firstChildIndex, 1);
          EXPECT_EQ(t->entries[1].nextSiblingIndex, 2);
          EXPECT_EQ(t->entries[2].nextSiblingIndex, -1);
          // The current snapshot has UID 3 and sits at index 2.
          EXPECT_EQ(t->currentIndex, 2);
          // The file stores the time as two halves, here high 1 and low 2.
          EXPECT_EQ(t->entries[0].createTime, (1ULL << 32) | 2);
          EXPECT_STREQ(t->entries[0].displayName, "one");
       }},
      {"vmsd version 2", kCfg, "snapshot.version = \"2\"\n", SNAPSHOT_ERROR_VERSION,
       "SNAPSHOT: Cannot support vmsd version: 2\n", nullptr},
      {"vmsd version 0.5", kCfg, "snapshot.version = \"0.5\"\n", SNAPSHOT_ERROR_SUCCESS,
       nullptr, [](SnapshotTree *t) { EXPECT_EQ(t->numEntries, 0); }},
      {"no vmsd version", kCfg, "", SNAPSHOT_ERROR_SUCCESS, nullptr,
       [](SnapshotTree *t) { EXPECT_EQ(t->currentIndex, -1); }},
      {"config.version 7", "config.version = \"7\"\n", "", SNAPSHOT_ERROR_VERSION,
       "SNAPSHOT: Snapshot failed due to version error: 7\n", nullptr},
      {"config.version 7, snapshot.version 2",
       "config.version = \"7\"\nsnapshot.version = \"2\"\n", "", SNAPSHOT_ERROR_SUCCESS,
       nullptr, nullptr},
      {"parent after child", kCfg,
       "snapshot.numSnapshots = \"2\"\n"
       "snapshot0.uid = \"2\"\nsnapshot0.parent = \"1\"\nsnapshot0.filename = \"b\"\n"
       "snapshot1.uid = \"1\"\nsnapshot1.filename = \"a\"\n",
       SNAPSHOT_ERROR_CONFIG, nullptr, nullptr},
      {"current names no node", kCfg, WithCurrent("9"),
       SNAPSHOT_ERROR_INVAL, "SNAPSHOT: VM's current snapshot 9 does not exist.\n", nullptr},
      {"current 0", kCfg, WithCurrent("0"), SNAPSHOT_ERROR_SUCCESS,
       nullptr, [](SnapshotTree *t) { EXPECT_EQ(t->currentIndex, -1); }},
      {"tier lists follow the tier table", kCfg + tiers,
       kTree + "snapshot0.numTiers = \"3\"\nsnapshot0.tiers0 = \"7\"\n"
               "snapshot0.tiers1 = \"5\"\nsnapshot0.tiers2 = \"3\"\n",
       SNAPSHOT_ERROR_SUCCESS, nullptr,
       [](SnapshotTree *t) {
          ASSERT_NE(t->entries[0].tiers, nullptr);
          // The snapshot lists 7, 5, 3 and the tier table holds 3, then 7. The result takes the
          // table's order, drops 5 because no tier has that UID, and ends with 0.
          EXPECT_EQ(t->entries[0].tiers[0], 3u);
          EXPECT_EQ(t->entries[0].tiers[1], 7u);
          EXPECT_EQ(t->entries[0].tiers[2], 0u);
          // A snapshot without tiers still has the array, and its first element is the ending 0.
          EXPECT_EQ(t->entries[1].tiers[0], 0u);
       }},
      {"tier interval 0",
       kCfg + "snapshot.numRollingTiers = \"2\"\n"
              "rollingTier0.uid = \"3\"\nrollingTier0.interval = \"60\"\n"
              "rollingTier1.uid = \"7\"\nrollingTier1.interval = \"0\"\n",
       kTree,
       SNAPSHOT_ERROR_CONFIG, "SNAPSHOT: Didn't find rolling tier data, expected 2 tiers.\n",
       nullptr},
      {"undoable disk", kCfg + "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                               "scsi0:0.fileName = \"d.vmdk\"\nscsi0:0.mode = \"undoable\"\n",
       kTree, SNAPSHOT_ERROR_CONFIG, "SNAPSHOT: Illegal mode for 'scsi0:0': undoable.\n",
       nullptr},
      {"screenshot with UID 0", kCfg,
       kTree + "screenshot.numScreenshots = \"1\"\nscreenshot0.snapshot = \"1\"\n"
               "screenshot0.filename = \"s.png\"\n",
       SNAPSHOT_ERROR_CONFIG, nullptr, nullptr},
      {"screenshot under snapshot 2", kCfg,
       kTree + "screenshot.numScreenshots = \"1\"\nscreenshot0.snapshot = \"2\"\n"
               "screenshot0.uid = \"8\"\nscreenshot0.filename = \"s.png\"\n",
       SNAPSHOT_ERROR_SUCCESS, nullptr,
       [](SnapshotTree *t) {
          // Three snapshots and one screenshot, which gets an entry of its own.
          ASSERT_EQ(t->numEntries, 4);
          // Children directly follow their parent, so the screenshot under snapshot 2 lands at
          // index 2 and pushes snapshot 3 to index 3. The sibling link of snapshot 2 has to move
          // along with it.
          EXPECT_EQ(t->entries[2].uid, 8u);
          EXPECT_EQ(t->entries[2].type, 3);
          EXPECT_EQ(t->entries[2].parentIndex, 1);
          EXPECT_EQ(t->entries[1].firstChildIndex, 2);
          EXPECT_EQ(t->entries[1].nextSiblingIndex, 3);
       }},
      {"UIDs far beyond the count", kCfg,
       "snapshot.numSnapshots = \"3\"\nsnapshot.current = \"4000000000\"\n"
       "snapshot0.uid = \"3000000\"\nsnapshot0.filename = \"a\"\n"
       "snapshot1.uid = \"4000000000\"\nsnapshot1.parent = \"3000000\"\n"
       "snapshot1.filename = \"b\"\n"
       "snapshot2.uid = \"7\"\nsnapshot2.parent = \"4000000000\"\nsnapshot2.filename = \"c\"\n",
       SNAPSHOT_ERROR_SUCCESS, nullptr,
       [](SnapshotTree *t) {
          ASSERT_EQ(t->numEntries, 3);
          // 4000000000 is above 2147483647, the largest signed 32-bit value, so the UID must
          // survive as an unsigned number.
          EXPECT_EQ(t->entries[1].uid, 4000000000u);
          // The parents form a chain, 3000000 to 4000000000 to 7, which becomes the indices 0, 1,
          // 2. The size of the UIDs has no bearing on the size of the tree.
          EXPECT_EQ(t->entries[1].parentIndex, 0);
          EXPECT_EQ(t->entries[2].parentIndex, 1);
          EXPECT_EQ(t->currentIndex, 1);
       }},
      {"a count beyond the file's entries", kCfg,
       "snapshot.numSnapshots = \"1000000000\"\n", SNAPSHOT_ERROR_CONFIG, nullptr, nullptr},
      {"mru drops vanished UIDs", kCfg,
       kTree + "snapshot.mru.maxNum = \"3\"\nsnapshot.mru0.uid = \"9\"\n"
               "snapshot.mru1.uid = \"2\"\nsnapshot.mru2.uid = \"1\"\n",
       SNAPSHOT_ERROR_SUCCESS, nullptr,
       [](SnapshotTree *t) {
          // The count stays at the configured 3 although UID 9 names no snapshot. The remaining 2
          // and 1 move up and 0 fills the free place.
          ASSERT_EQ(t->mruCount, 3);
          EXPECT_EQ(t->mru[0], 2u);
          EXPECT_EQ(t->mru[1], 1u);
          EXPECT_EQ(t->mru[2], 0u);
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Vm(c.cfg, &c.vmsd);
      // Created anew in each round, so that a line logged by an earlier case cannot satisfy this
      // one.
      LogCapture log;
      SnapshotTree *tree = nullptr;
      SnapshotError e = Snapshot_GetTree(cfg_.c_str(), NULL, NULL, &tree);
      EXPECT_EQ(e.type, c.type);
      if (c.logLine != nullptr) {
         EXPECT_TRUE(log.Has(c.logLine)) << log.text();
      }
      if (c.type == SNAPSHOT_ERROR_SUCCESS) {
         ASSERT_NE(tree, nullptr);
         if (c.check) {
            c.check(tree);
         }
      } else {
         EXPECT_EQ(tree, nullptr);
      }
      // The failing cases arrive here with a null tree, so freeing null has to be accepted.
      Snapshot_FreeTree(tree);

      // The same texts through the buffer reader give the same tree (no version test of
      // the configuration there).
      if (c.type == SNAPSHOT_ERROR_SUCCESS) {
         SnapshotTree *t2 = nullptr;
         ASSERT_TRUE(Snapshot_IsSuccess(
            Snapshot_GetTreeFromBuffers(c.cfg.c_str(), c.vmsd.c_str(), &t2)));
         if (c.check) {
            c.check(t2);
         }
         Snapshot_FreeTree(t2);
      }
   }
}

TEST_F(SnapshotConfigTest, OldConfigurationVersionIsRaisedOnWrite)
{
   // The old version is readable here because snapshot.version is 2. No field of the record is
   // changed below, so the new version number comes from the write itself.
   Vm("config.version = \"7\"\nsnapshot.version = \"2\"\n", &kTree);
   SnapshotConfigInfo *info = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE, SNAPSHOT_LOCK_EXCLUSIVE, &info)));
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(info)));
   SnapshotConfigInfoFree(info);
   EXPECT_NE(ReadFile(cfg_).find("config.version = \"8\""), std::string::npos);
}

// A record read and written unchanged writes nothing: neither file's bytes nor its time.
TEST_F(SnapshotConfigTest, UnchangedRecordWritesNothing)
{
   // The fixture has disks, rolling tiers and a tier list, which the reader turns into structures.
   // Writing must turn them back into the same values, or the dictionaries would count as changed.
   const std::string cfg = kCfg + "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                  "scsi0:0.fileName = \"d.vmdk\"\n"
                                  "snapshot.numRollingTiers = \"1\"\n"
                                  "rollingTier0.uid = \"3\"\nrollingTier0.interval = \"60\"\n";
   const std::string vmsd = kTree + "snapshot0.numTiers = \"1\"\nsnapshot0.tiers0 = \"3\"\n"
                                    "snapshot0.numDisks = \"1\"\n"
                                    "snapshot0.disk0.fileName = \"d.vmdk\"\n"
                                    "snapshot0.disk0.node = \"scsi0:0\"\n";
   Vm(cfg, &vmsd);
   struct stat before[2], after[2];
   ASSERT_EQ(stat(cfg_.c_str(), &before[0]), 0);
   ASSERT_EQ(stat(vmsd_.c_str(), &before[1]), 0);
   usleep(20000);  // a write would show in the nanosecond time stamps
   SnapshotConfigInfo *info = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE, SNAPSHOT_LOCK_EXCLUSIVE, &info)));
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(info)));
   EXPECT_FALSE(info->cfgDict.dirty);
   EXPECT_FALSE(info->vmsdDict.dirty);
   SnapshotConfigInfoFree(info);
   ASSERT_EQ(stat(cfg_.c_str(), &after[0]), 0);
   ASSERT_EQ(stat(vmsd_.c_str(), &after[1]), 0);
   for (int i = 0; i < 2; i++) {
      EXPECT_EQ(before[i].st_mtim.tv_sec, after[i].st_mtim.tv_sec) << i;
      EXPECT_EQ(before[i].st_mtim.tv_nsec, after[i].st_mtim.tv_nsec) << i;
      // A file replaced by a new one of the same name would show a different inode, even if its
      // contents were equal.
      EXPECT_EQ(before[i].st_ino, after[i].st_ino) << i;
   }
   EXPECT_EQ(ReadFile(cfg_), cfg);
   EXPECT_EQ(ReadFile(vmsd_), vmsd);
}

TEST_F(SnapshotConfigTest, SearchPathIsWrittenOnlyWithAWorkingDirectory)
{
   for (bool withDir : {false, true}) {
      SCOPED_TRACE(withDir);
      // The displayName change below makes sure that the configuration is written in both rounds,
      // so a missing fileSearchPath is the writer's choice and not the result of a skipped write.
      Vm(kCfg + (withDir ? "workingDir = \"/w\"\n" : ""), &kTree);
      SnapshotConfigInfo *info = nullptr;
      ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE,
                                                            SNAPSHOT_LOCK_EXCLUSIVE, &info)));
      // The record owns its strings and frees them, so a replacement must come from the heap.
      free(info->displayName);
      info->displayName = strdup("renamed");  // so the configuration is written
      ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(info)));
      SnapshotConfigInfoFree(info);
      std::string text = ReadFile(cfg_);
      EXPECT_NE(text.find("displayName = \"renamed\""), std::string::npos);
      if (withDir) {
         // The working directory comes first, followed by a dot.
         EXPECT_NE(text.find("fileSearchPath = \"/w;.\""), std::string::npos) << text;
      } else {
         EXPECT_EQ(text.find("fileSearchPath"), std::string::npos) << text;
      }
   }
}

// Deleting the last of three snapshots: the stale entries stay in the file, the count
// says two, and a new read ignores what lies beyond it.
TEST_F(SnapshotConfigTest, StaleEntriesBeyondTheCountAreIgnored)
{
   Vm(kCfg, &kTree);
   SnapshotConfigInfo *info = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE, SNAPSHOT_LOCK_EXCLUSIVE, &info)));
   SnapshotTreeNode *three = SnapshotFindNode(info->root, 3);
   ASSERT_NE(three, nullptr);
   // Snapshot 3 is the current one, so the pointer moves to its parent before the node leaves the
   // tree. Otherwise the record would still name a snapshot that it no longer holds.
   info->current = three->parent;
   SnapshotTreeNodeRemove(three);
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(info)));
   SnapshotConfigInfoFree(info);
   std::string text = ReadFile(vmsd_);
   EXPECT_NE(text.find("snapshot.numSnapshots = \"2\""), std::string::npos);
   // The entries keep their old position, so snapshot2 is the third one and lies beyond the new
   // count of 2.
   EXPECT_NE(text.find("snapshot2.uid = \"3\""), std::string::npos);
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg_.c_str(), NULL, NULL, &tree)));
   EXPECT_EQ(tree->numEntries, 2);
   // The parent of the removed snapshot is UID 1, at index 0.
   EXPECT_EQ(tree->currentIndex, 0);
   Snapshot_FreeTree(tree);
}

// The tree reader gathers each snapshot's entries in one pass over the metadata file; what
// it finds must be what the dictionary's own getters find under the names "%d" spells:
// names in any case, numbers by the dictionary's rules (octal, hex, blanks), an empty
// value as none, and an index with a leading zero naming nothing.
TEST_F(SnapshotConfigTest, PerSnapshotEntriesReadAsTheDictionaryGettersReadThem)
{
   // Each odd spelling tests one rule: 010 is octal 8, 0x10 is 16, and a blank before 7 is
   // skipped. clone02, snapshot01 and Description2 look like real names but must not be picked up,
   // and snapshot3 lies beyond the count of 3. The ecx value 12345678901 does not fit in 32 bits.
   const std::string vmsd =
      "snapshot.lastUID = \"3\"\nsnapshot.current = \"3\"\nsnapshot.numSnapshots = \"3\"\n"
      "SNAPSHOT0.UID = \"1\"\nsnapshot0.FileName = \"a.vmsn\"\n"
      "snapshot0.displayname = \"zero\"\nsnapshot0.createTimeLow = \"010\"\n"
      "snapshot0.createTimeHigh = \"0x10\"\nsnapshot0.clientFlags = \" 7\"\n"
      "snapshot0.numClones = \"3\"\nsnapshot0.CLONE0 = \"c0\"\nsnapshot0.clone1 = \"\"\n"
      "snapshot0.clone02 = \"never\"\nsnapshot0.clone2 = \"c2\"\n"
      "snapshot1.uid = \"2\"\nsnapshot1.parent = \"1\"\nsnapshot1.filename = \"b.vmsn\"\n"
      "snapshot01.displayName = \"never\"\nsnapshot1.description = \"\"\n"
      "snapshot1.type = \"-1\"\nsnapshot1.Description2 = \"never\"\n"
      "snapshot2.uid = \"3\"\nsnapshot2.parent = \"0\"\nsnapshot2.filename = \"c.vmsn\"\n"
      "snapshot2.numReplos = \"2\"\nsnapshot2.replo0.fileName = \"r0.log\"\n"
      "snapshot2.Replo0.ElapsedTime = \"0x100\"\nsnapshot2.replo0.eip = \"-5\"\n"
      "snapshot2.replo1.sessionName = \"s1\"\nsnapshot2.replo1.brCnt = \"017\"\n"
      "snapshot2.replo1.ecx = \"12345678901\"\nsnapshot3.uid = \"9\"\n";
   Vm(kCfg, &vmsd);
   // This dictionary is the reference: it loads the same file, and its getters give the expected
   // values for both trees below.
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(d, vmsd_.c_str(), 0));
   // A missing entry and an empty one both become an empty string here, as they do in the helper
   // below, so the comparison treats them alike. The getter's string is the caller's to free.
   auto str = [&](const std::string &name) {
      char *s = Dict_GetString(d, NULL, "%s", name.c_str());
      std::string r = s != nullptr ? s : "";
      free(s);
      return r;
   };
   auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };

   SnapshotTree *trees[2] = {nullptr, nullptr};
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg_.c_str(), NULL, NULL, &trees[0])));
   ASSERT_TRUE(
      Snapshot_IsSuccess(Snapshot_GetTreeFromBuffers(kCfg.c_str(), vmsd.c_str(), &trees[1])));
   // The first tree comes from the files and the second from the buffers, and both must agree with
   // the getters.
   for (SnapshotTree *t : trees) {
      ASSERT_EQ(t->numEntries, 3);
      for (int i = 0; i < 3; i++) {
         SCOPED_TRACE("snapshot" + std::to_string(i));
         const std::string p = "snapshot" + std::to_string(i) + ".";
         uint32 uid = (uint32)Dict_GetLong(d, 0, "%suid", p.c_str());
         const SnapshotTreeEntry *e = nullptr;
         // Looked up by UID, because the position of an entry follows the tree while the number in
         // its name follows the file.
         for (int k = 0; k < t->numEntries; k++) {
            if (t->entries[k].uid == uid) {
               e = &t->entries[k];
            }
         }
         ASSERT_NE(e, nullptr) << uid;
         EXPECT_EQ(text(e->fileName), str(p + "filename"));
         EXPECT_EQ(text(e->displayName), str(p + "displayName"));
         EXPECT_EQ(text(e->description), str(p + "description"));
         EXPECT_EQ(e->type, Dict_GetLong(d, 0, "%stype", p.c_str()));
         EXPECT_EQ(e->clientFlags, (uint32)Dict_GetLong(d, 0, "%sclientFlags", p.c_str()));
         // Both halves are cut to unsigned 32 bits before they are joined. Without that, a
         // negative low half would spread its sign over the high half. With 0x10 and 010 the
         // result is 16 in the high half and 8 in the low one.
         EXPECT_EQ(e->createTime,
                   ((uint64)(uint32)Dict_GetLong(d, 0, "%screateTimeHigh", p.c_str()) << 32) |
                      (uint32)Dict_GetLong(d, 0, "%screateTimeLow", p.c_str()));
         int k = 0;
         for (SnapshotStringList *c = e->clones; c != nullptr; c = c->next, k++) {
            // The list position must equal the number in the name. The empty clone1 therefore
            // keeps its place as an empty text, and c2 stays third.
            EXPECT_EQ(text(c->text), str(p + "clone" + std::to_string(k))) << k;
         }
         // Three clones are counted, the empty one included.
         EXPECT_EQ(k, Dict_GetLong(d, 0, "%snumClones", p.c_str()));
         k = 0;
         for (SnapshotTreeReplo *r = e->replo; r != nullptr; r = r->next, k++) {
            const std::string q = p + "replo" + std::to_string(k) + ".";
            EXPECT_EQ(text(r->fileName), str(q + "fileName")) << k;
            EXPECT_EQ(text(r->sessionName), str(q + "sessionName")) << k;
            // The replo numbers are read as 64-bit values. 0x100 gives 256, 017 gives 15, and the
            // eip of -5 keeps its sign.
            EXPECT_EQ(r->elapsedTime, Dict_GetInt64(d, 0, "%selapsedTime", q.c_str())) << k;
            EXPECT_EQ(r->brCnt, Dict_GetInt64(d, 0, "%sbrCnt", q.c_str())) << k;
            EXPECT_EQ(r->eip, Dict_GetInt64(d, 0, "%seip", q.c_str())) << k;
            EXPECT_EQ(r->ecx, Dict_GetInt64(d, 0, "%secx", q.c_str())) << k;
         }
         EXPECT_EQ(k, Dict_GetLong(d, 0, "%snumReplos", p.c_str()));
      }
      // The spellings that matter, as the getters gave them.
      EXPECT_EQ(t->entries[0].createTime, (16ULL << 32) | 8);
      EXPECT_EQ(t->entries[0].clientFlags, 7u);
      Snapshot_FreeTree(t);
   }
   Dictionary_Free(d);
}

// Adds real disks to the fixture, for the tests in which the record's disk names are resolved
// against files.
class SnapshotDiskTest : public SnapshotConfigTest {
protected:
   void SetUp() override
   {
      // The base part comes first, since it makes the directory in which the disks are created.
      SnapshotConfigTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void MakeDisk(const std::string &path)
   {
      int st;
      oracle::Shell("qemu-img create -q -f vmdk '" + path + "' 1M", &st);
      // A failed ASSERT leaves only this helper. The test itself goes on, but it is marked as
      // failed.
      ASSERT_EQ(st, 0) << path;
   }
   // Gives the names consecutive device numbers: the first becomes scsi0:0, the second scsi0:1. A
   // name is placed between the quotes as it is, so it must not contain a quote itself.
   std::string Scsi(const std::vector<std::string> &names)
   {
      std::string s = kCfg + "scsi0.present = \"TRUE\"\n";
      for (size_t i = 0; i < names.size(); i++) {
         std::string dev = "scsi0:" + std::to_string(i);
         s += dev + ".present = \"TRUE\"\n" + dev + ".fileName = \"" + names[i] + "\"\n";
      }
      return s;
   }
};

// A disk in the VM directory is stored by its base name, one elsewhere by its full path.
TEST_F(SnapshotDiskTest, DiskNamesAreStoredRelativeToTheVm)
{
   // This directory lies below the VM's own, and its disk is still stored by the full path.
   // Shortening applies to a disk directly beside the configuration, not to one further down.
   std::string other = dir_ + "/elsewhere";
   ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
   MakeDisk(dir_ + "/inside.vmdk");
   MakeDisk(other + "/outside.vmdk");
   std::string empty;
   // Both disks are given by full path, so the short name found later was made by the code and not
   // copied from the fixture.
   Vm(Scsi({dir_ + "/inside.vmdk", other + "/outside.vmdk"}), &empty);
   SnapshotConfigInfo *info = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoLoad(cfg_.c_str(), NULL, NULL, SNAPSHOT_LOCK_EXCLUSIVE, &info)));
   ASSERT_EQ(info->currentState->numDisks, 2);
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(info)));
   SnapshotConfigInfoFree(info);
   std::string text = ReadFile(cfg_);
   EXPECT_NE(text.find("scsi0:0.fileName = \"inside.vmdk\""), std::string::npos) << text;
   EXPECT_NE(text.find("scsi0:1.fileName = \"" + other + "/outside.vmdk\""),
             std::string::npos) << text;
}

TEST_F(SnapshotDiskTest, ExpansionStopsAtAMissingDiskOnlyWhenAllowed)
{
   MakeDisk(dir_ + "/a.vmdk");
   MakeDisk(dir_ + "/c.vmdk");
   std::string empty;
   // b.vmdk is named but was never created, and it stands between two disks that exist.
   Vm(Scsi({"a.vmdk", "b.vmdk", "c.vmdk"}), &empty);
   SnapshotConfigInfo *info = nullptr;
   // The fifth argument, TRUE here and FALSE in the second call, decides whether a missing disk is
   // accepted.
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoReadExpanded(
      cfg_.c_str(), NULL, NULL, FALSE, TRUE, SNAPSHOT_LOCK_NONE, &info)));
   ASSERT_EQ(info->currentState->numDisks, 3);
   char *full = File_FullPath((dir_ + "/a.vmdk").c_str());
   EXPECT_STREQ(info->currentState->disks[0].fileName, full);
   free(full);
   EXPECT_STREQ(info->currentState->disks[1].fileName, "b.vmdk");
   // c.vmdk exists, yet it keeps its short name because the expansion ended at b.vmdk. With this
   // option a caller must expect a mix of full and unexpanded names.
   EXPECT_STREQ(info->currentState->disks[2].fileName, "c.vmdk");
   SnapshotConfigInfoFree(info);

   SnapshotError e = SnapshotConfigInfoReadExpanded(cfg_.c_str(), NULL, NULL, FALSE, FALSE,
                                                    SNAPSHOT_LOCK_NONE, &info);
   EXPECT_EQ(e.type, SNAPSHOT_ERROR_NOTFOUND);
   // info still held the address of the freed record, so null here proves that the failed call
   // cleared it.
   EXPECT_EQ(info, nullptr);
}

using vmfix::Holder;

// Body of a forked child. It returns 0 when the read, and with it the lock, succeeded.
int ReadAndHold(const std::string &cfg, int mode)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError e = SnapshotConfigInfoRead(cfg.c_str(), NULL, NULL, FALSE, mode, &info);
   // The record (and its lock) stays with the child until it exits.
   return Snapshot_IsSuccess(e) ? 0 : 1;
}

TEST_F(SnapshotConfigTest, MetadataLockAcrossProcesses)
{
   Vm(kCfg, &kTree);
   {
      Holder child([&] { return ReadAndHold(cfg_, SNAPSHOT_LOCK_EXCLUSIVE); });
      // Checked before the parent tries its own read. Without it the parent could get there first,
      // and the refusal would depend on timing.
      ASSERT_TRUE(child.Held());
      SnapshotConfigInfo *info = nullptr;
      SnapshotError e = SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE,
                                               SNAPSHOT_LOCK_EXCLUSIVE, &info);
      EXPECT_EQ(e.type, SNAPSHOT_ERROR_FILEIO);
      // The error type says that a file operation failed, and the detail says that it was the
      // lock. Callers need both to tell a busy VM from a broken file.
      EXPECT_EQ(e.detail, (uint32)FILEIO_LOCK_FAILED);
      EXPECT_EQ(info, nullptr);
      // Lock mode 0 takes no lock and still reads.
      ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE,
                                                            SNAPSHOT_LOCK_NONE, &info)));
      SnapshotConfigInfoFree(info);
   }
   {
      Holder child([&] { return ReadAndHold(cfg_, SNAPSHOT_LOCK_SHARED); });
      ASSERT_TRUE(child.Held());
      SnapshotTree *tree = nullptr;
      // A reader gets through beside another process that holds the shared lock.
      EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg_.c_str(), NULL, NULL, &tree)));
      Snapshot_FreeTree(tree);
   }
}

TEST_F(SnapshotConfigTest, MissingMetadataFileIsCreatedOnlyWhenLocked)
{
   for (int mode : {SNAPSHOT_LOCK_NONE, SNAPSHOT_LOCK_SHARED, SNAPSHOT_LOCK_EXCLUSIVE}) {
      SCOPED_TRACE(mode);
      // The file is removed again in each round, because a round that takes a lock leaves one
      // behind.
      Vm(kCfg, nullptr);
      SnapshotConfigInfo *info = nullptr;
      ASSERT_TRUE(Snapshot_IsSuccess(
         SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE, mode, &info)));
      EXPECT_EQ(SnapshotCountFileNodes(info->root), 0);
      SnapshotConfigInfoFree(info);
      struct stat st;
      bool exists = stat(vmsd_.c_str(), &st) == 0;
      // The lock modes create the file, even the shared one that is meant for reading. A read
      // without a lock leaves the directory as it was.
      EXPECT_EQ(exists, mode != SNAPSHOT_LOCK_NONE);
      if (exists) {
         EXPECT_EQ(st.st_size, 0);
      }
   }
}

// Turns a key into text, so that it can be stored in a configuration or compared with another key.
// The text is built from the returned length, and the exported buffer is freed here.
std::string ExportKey(CryptoKey *key)
{
   char *text = nullptr;
   size_t len = 0;
   EXPECT_EQ(CryptoKey_Export(key, NULL, &text, &len), 0);
   std::string s(text, len);
   free(text);
   return s;
}

// An encrypted VM: the metadata file is written under the data key and reads back; the
// ancestors' keys join the ring the disks are opened with.
TEST_F(SnapshotConfigTest, EncryptedMetadata)
{
   CryptoKey *dataKey = nullptr, *oldKey = nullptr;
   // Two keys are needed: one encrypts the metadata now, the other plays the key of an earlier
   // state and reaches the record through the ancestor ring.
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &dataKey), 0);
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &oldKey), 0);
   KeySafeUserRing *ancestors = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ancestors), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(ancestors, oldKey), 0);
   char *ringText = nullptr;
   size_t ringLen = 0;
   ASSERT_EQ(KeySafeUserRing_Export(ancestors, FALSE, &ringText, &ringLen), 0);
   Dictionary *d = Dictionary_Create();
   // The value comes before the name in this call. Both are strings, so swapping them would still
   // compile.
   Dict_SetString(d, "8", "config.version");
   Dict_SetString(d, ExportKey(dataKey).c_str(), "dataFileKey");
   Dict_SetString(d, ringText, "ancestorDataFileKeys");
   ASSERT_TRUE(Dictionary_Write(d, cfg_.c_str()));
   Dictionary_Free(d);
   free(ringText);
   // The metadata starts as plain text although the configuration has a key. The reader accepts
   // that, and the next write encrypts it.
   WriteFile(vmsd_, kTree);

   SnapshotConfigInfo *info = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE, SNAPSHOT_LOCK_EXCLUSIVE, &info)));
   ASSERT_NE(info->dataFileKey, nullptr);
   // The first ring holds the data key alone. The second also has the one ancestor key, which
   // makes two.
   EXPECT_EQ(KeySafeUserRing_GetCount(info->dataKeyRing), 1);
   EXPECT_EQ(KeySafeUserRing_GetCount(info->allDataKeysRing), 2);
   // The file says 3, so this is a real change. A record that equals its files would not be
   // written.
   info->lastUID = 4;
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(info)));
   SnapshotConfigInfoFree(info);

   std::string text = ReadFile(vmsd_);
   EXPECT_NE(text.find("encryption.keySafe"), std::string::npos);
   EXPECT_NE(text.find("encryption.data"), std::string::npos);
   EXPECT_EQ(text.find("vm-Snapshot1.vmsn"), std::string::npos);  // not in the clear
   SnapshotTree *tree = nullptr;
   // No key is passed in: the reader takes it from the configuration and unlocks the metadata with
   // it.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg_.c_str(), NULL, NULL, &tree)));
   ASSERT_EQ(tree->numEntries, 3);
   EXPECT_STREQ(tree->entries[0].fileName, "vm-Snapshot1.vmsn");
   Snapshot_FreeTree(tree);
   // Without the configuration's key the metadata file does not open.
   Dictionary *plain = Dictionary_Create();
   EXPECT_FALSE(Dictionary_LoadAndUnlock(plain, vmsd_.c_str(), NULL, NULL, 0));
   Dictionary_Free(plain);

   // The ring and the two keys were made by the test and are released here, apart from the record,
   // which was freed earlier.
   KeySafeUserRing_Destroy(ancestors);
   CryptoKey_Free(dataKey);
   CryptoKey_Free(oldKey);
}

TEST_F(SnapshotConfigTest, NewDataKeysKeepTheOldKeyAsAncestor)
{
   Vm(kCfg, &kTree);
   SnapshotConfigInfo *info = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE, SNAPSHOT_LOCK_EXCLUSIVE, &info)));
   // The VM starts without encryption, so the first call below has no older key to keep.
   ASSERT_EQ(info->dataFileKey, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(ConfigGenNewDataKeys(info)));
   ASSERT_NE(info->dataFileKey, nullptr);
   // No ancestor ring exists yet, which is shown by null and not by an empty ring.
   EXPECT_EQ(info->parentDataKeys, nullptr);
   EXPECT_EQ(KeySafeUserRing_GetCount(info->allDataKeysRing), 1);
   std::string first = ExportKey(info->dataFileKey);
   ASSERT_TRUE(Snapshot_IsSuccess(ConfigGenNewDataKeys(info)));
   EXPECT_NE(ExportKey(info->dataFileKey), first);
   // The second call turns the first key into an ancestor. One parent key and the new data key
   // make the two in the combined ring.
   EXPECT_EQ(KeySafeUserRing_GetCount(info->parentDataKeys), 1);
   EXPECT_EQ(KeySafeUserRing_GetCount(info->allDataKeysRing), 2);
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(info)));
   SnapshotConfigInfoFree(info);
   std::string text = ReadFile(cfg_);
   EXPECT_NE(text.find("dataFileKey"), std::string::npos);
   EXPECT_NE(text.find("ancestorDataFileKeys"), std::string::npos);
   // The metadata file follows the new key, so the VM still reads.
   EXPECT_NE(ReadFile(vmsd_).find("encryption.data"), std::string::npos);
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg_.c_str(), NULL, NULL, &tree)));
   EXPECT_EQ(tree->numEntries, 3);
   Snapshot_FreeTree(tree);
}

// A process configuration over a dictionary loaded from the VM's file, as a VM process
// installs one.
struct TestProcessConfig {
   Dictionary *dict = nullptr;
   std::string path;
   // Counts the calls of the writer, so a test can tell one write from several.
   int writes = 0;
   // Registered by its address, so it must live until the destructor takes it back.
   ConfigProcessSource source;

   explicit TestProcessConfig(const std::string &p) : path(p)
   {
      dict = Dictionary_Create();
      Dictionary_Load(dict, p.c_str(), 0);
      // The lambdas capture nothing, as plain function pointers require, and reach the object
      // through the last member. That member is this object's address, so the object must not be
      // copied or moved while it is installed.
      source = {"test", [](void *d) { return static_cast<TestProcessConfig *>(d)->dict; },
                [](void *d) {
                   auto *self = static_cast<TestProcessConfig *>(d);
                   self->writes++;
                   return Dictionary_Write(self->dict, self->path.c_str());
                },
                this};
      Config_SetProcessSource(&source);
   }
   ~TestProcessConfig()
   {
      // Unregistered before the dictionary is freed, so that nobody can be handed a dictionary
      // that is gone.
      Config_SetProcessSource(nullptr);
      Dictionary_Free(dict);
   }
};

TEST_F(SnapshotConfigTest, ProcessWideRecordInsideTheVmProcess)
{
   Vm(kCfg, &kTree);
   // Installed before the record is read, since inside the VM process the configuration comes from
   // here.
   TestProcessConfig pc(cfg_);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_KyrnInit(cfg_.c_str(), NULL, NULL, TRUE)));
   EXPECT_TRUE(isKYRN);
   ASSERT_NE(snapshotConfigInfo, nullptr);
   // The record keeps no configuration dictionary of its own. The process configuration is the
   // single copy, so the two cannot drift apart.
   EXPECT_EQ(snapshotConfigInfo->cfgDict.dict, nullptr);
   EXPECT_EQ(snapshotConfigInfo->lockMode, SNAPSHOT_LOCK_EXCLUSIVE);

   // Every read answers the slot, whatever the path; freeing it frees nothing.
   SnapshotConfigInfo *info = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoRead("/nonexistent/x.kyrn", NULL, NULL,
                                                         TRUE, SNAPSHOT_LOCK_SHARED, &info)));
   // The same pointer and not a copy: a change made through one is seen through the other.
   EXPECT_EQ(info, snapshotConfigInfo);
   SnapshotConfigInfoFree(info);
   SnapshotTree *tree = nullptr;
   // Freeing the record above had no effect, so this call can still build a tree from it.
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree("/elsewhere.kyrn", NULL, NULL, &tree)));
   EXPECT_EQ(tree->numEntries, 3);
   Snapshot_FreeTree(tree);
   EXPECT_STREQ(snapshotConfigInfo->displayName, "win");
   // The slot's record outlives the tree made from it: its nodes keep their names, and
   // the next tree is the same.
   SnapshotTreeNode *one = SnapshotFindNode(snapshotConfigInfo->root, 1);
   ASSERT_NE(one, nullptr);
   EXPECT_STREQ(one->fileName, "vm-Snapshot1.vmsn");
   EXPECT_STREQ(one->displayName, "one");
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree("/elsewhere.kyrn", NULL, NULL, &tree)));
   ASSERT_EQ(tree->numEntries, 3);
   EXPECT_STREQ(tree->entries[0].fileName, "vm-Snapshot1.vmsn");
   EXPECT_STREQ(tree->entries[0].displayName, "one");
   Snapshot_FreeTree(tree);

   // The exclusive lock is held for another process.
   {
      Holder other([&] {
         SnapshotConfigInfo *i = nullptr;
         // The forked child inherits the flag and the slot. Both are cleared, or its read would be
         // answered from the slot and never reach the lock.
         isKYRN = FALSE;
         SnapshotConfigInfo *saved = snapshotConfigInfo;
         snapshotConfigInfo = nullptr;  // a separate program has no slot
         SnapshotError e = SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE,
                                                  SNAPSHOT_LOCK_EXCLUSIVE, &i);
         // The record goes back into the child's slot before the child returns.
         snapshotConfigInfo = saved;
         // The result is 0 when the lock was refused, so Held() being true below means that the
         // refusal happened as expected.
         return e.type == SNAPSHOT_ERROR_FILEIO && e.detail == FILEIO_LOCK_FAILED ? 0 : 1;
      });
      EXPECT_TRUE(other.Held());
   }

   // Configuration keys go to the process configuration and its writer.
   free(snapshotConfigInfo->displayName);
   snapshotConfigInfo->displayName = strdup("renamed");
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(snapshotConfigInfo)));
   // A single write of the record calls the writer once, even though the record has several
   // configuration keys.
   EXPECT_EQ(pc.writes, 1);
   char *v = Dict_GetString(pc.dict, NULL, "displayName");
   EXPECT_STREQ(v, "renamed");
   free(v);
   EXPECT_NE(ReadFile(cfg_).find("displayName = \"renamed\""), std::string::npos);

   // A revert while the record is held would replace the record with itself: refused,
   // nothing written.
   std::string cfgBefore = ReadFile(cfg_);
   // Starts at a value that the test can recognise, so that the check after the refusal shows it
   // was left alone.
   int32 type = -1;
   EXPECT_EQ(Snapshot_Revert(cfg_.c_str(), NULL, NULL, 1, &type).type, SNAPSHOT_ERROR_LOCKED);
   EXPECT_EQ(ReadFile(cfg_), cfgBefore);
   EXPECT_EQ(type, -1);

   Snapshot_KyrnExit();
   EXPECT_EQ(snapshotConfigInfo, nullptr);
   // The flag is global as well. Left on, it would make later tests in this program behave as if
   // they ran inside the VM process.
   Snapshot_SetInKyrnProcess(FALSE);
}

// Inside the VM process a tree is made from the record the process keeps: the clone
// lists it hands out are copies, so the next write of the record still has them.
TEST_F(SnapshotConfigTest, TreesInsideTheVmProcessLeaveItsRecordWhole)
{
   // Covers both directions of the link: the VM this one was cloned from, and a clone made from
   // its first snapshot.
   const std::string vmsd = kTree + "numCloneOf = \"1\"\ncloneOf0 = \"/vms/base.kyrn\"\n"
                                    "snapshot0.numClones = \"1\"\n"
                                    "snapshot0.clone0 = \"/vms/linked.kyrn\"\n";
   Vm(kCfg, &vmsd);
   TestProcessConfig pc(cfg_);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_KyrnInit(cfg_.c_str(), NULL, NULL, TRUE)));
   // The second round is the real test. If the first tree had taken the lists from the record,
   // freeing it would have left nothing valid to show here.
   for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      SnapshotTree *tree = nullptr;
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg_.c_str(), NULL, NULL, &tree)));
      ASSERT_NE(tree->cloneOf, nullptr);
      EXPECT_STREQ(tree->cloneOf->text, "/vms/base.kyrn");
      ASSERT_NE(tree->entries[0].clones, nullptr);
      EXPECT_STREQ(tree->entries[0].clones->text, "/vms/linked.kyrn");
      Snapshot_FreeTree(tree);
   }
   snapshotConfigInfo->lastUID = 9;  // a change, so that the metadata file is written
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoWrite(snapshotConfigInfo)));
   Snapshot_KyrnExit();
   Snapshot_SetInKyrnProcess(FALSE);
   // Read after the record has been closed, so the text is what the write left on disk. Both clone
   // entries must still be there beside the new lastUID.
   std::string text = ReadFile(vmsd_);
   EXPECT_NE(text.find("snapshot.lastUID = \"9\""), std::string::npos) << text;
   EXPECT_NE(text.find("cloneOf0 = \"/vms/base.kyrn\""), std::string::npos) << text;
   EXPECT_NE(text.find("snapshot0.clone0 = \"/vms/linked.kyrn\""), std::string::npos) << text;
}

// The tree walks and node removal keep the order callers rely on.
TEST_F(SnapshotConfigTest, TreeOperations)
{
   // 1 (2 (4), 3)
   SnapshotTreeNode *root = SnapshotTreeNodeNew();
   // The root is an unnamed node with UID 0 and is no snapshot itself. Snapshot 1 hangs below it.
   SnapshotTreeNode *n1 = SnapshotTreeNodeAddChild(root);
   n1->uid = 1;
   SnapshotTreeNode *n2 = SnapshotTreeNodeAddChild(n1);
   n2->uid = 2;
   SnapshotTreeNode *n3 = SnapshotTreeNodeAddChild(n1);
   n3->uid = 3;
   SnapshotTreeNodeAddChild(n2)->uid = 4;
   // Static, because the visitor is passed as a plain function pointer and so cannot capture a
   // local variable.
   static std::vector<uint32> order;
   // A static list survives the test, so it would keep old values if the test ran again in the
   // same process.
   order.clear();
   auto visit = [](SnapshotTreeNode *n, void *) {
      order.push_back(n->uid);
      return SnapshotError_Make(n->uid == 4 ? SNAPSHOT_ERROR_NOTFOUND : SNAPSHOT_ERROR_SUCCESS);
   };
   SnapshotError e = SnapshotTreeIterate(root, visit, NULL);
   EXPECT_EQ(e.type, SNAPSHOT_ERROR_NOTFOUND);  // stops at the first failure
   // The walk goes level by level: 3 comes before 4, although 4 lies below 2. The entries of a
   // SnapshotTree are ordered differently, with children directly after their parent.
   EXPECT_EQ(order, (std::vector<uint32>{0, 1, 2, 3, 4}));
   // UID 0 finds the root, so asking for 0 does not give null. A caller that wants a real snapshot
   // has to rule out 0 itself.
   EXPECT_EQ(SnapshotFindNode(root, 0), root);
   EXPECT_EQ(SnapshotFindNode(root, 3), n3);
   EXPECT_EQ(SnapshotFindNode(root, 9), nullptr);
   // Removing 2 puts 4 in its place, before 3.
   SnapshotTreeNodeRemove(n2);
   ASSERT_NE(n1->firstChild, nullptr);
   // A removed node's child moves up to the node's parent and takes its place in the sibling list,
   // so 1 (2 (4), 3) becomes 1 (4, 3).
   EXPECT_EQ(n1->firstChild->uid, 4u);
   EXPECT_EQ(n1->firstChild->parent, n1);
   EXPECT_EQ(n1->firstChild->nextSibling, n3);
   SnapshotTreeNodeFree(root);
}

// The record as two texts: defaults and keys stay out, the paths go in.
TEST_F(SnapshotConfigTest, RecordAsBuffers)
{
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &key), 0);
   Dictionary *d = Dictionary_Create();
   Dict_SetString(d, "8", "config.version");
   // The key is put into the configuration so that its absence from the buffer below means
   // something.
   Dict_SetString(d, ExportKey(key).c_str(), "dataFileKey");
   ASSERT_TRUE(Dictionary_Write(d, cfg_.c_str()));
   Dictionary_Free(d);
   WriteFile(vmsd_, kTree);
   SnapshotConfigInfo *info = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE, SNAPSHOT_LOCK_NONE, &info)));
   char *cfgText = nullptr, *vmsdText = nullptr;
   size_t cfgLen = 0, vmsdLen = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoWriteToBuffers(info, &cfgText, &cfgLen, &vmsdText, &vmsdLen)));
   // The lengths are not used here: the buffers are read as strings, which relies on their ending
   // in a zero byte.
   std::string c(cfgText), v(vmsdText);
   EXPECT_EQ(c.find("dataFileKey"), std::string::npos);
   EXPECT_EQ(c.find("nvram"), std::string::npos);
   EXPECT_EQ(c.find("fileSearchPath"), std::string::npos);
   // The configuration has no such entry. The name is that of the file, vm.kyrn, without its
   // extension.
   EXPECT_NE(c.find("vmName = \"vm\""), std::string::npos) << c;
   EXPECT_NE(c.find("cfgFilename"), std::string::npos);
   EXPECT_EQ(v.find("snapshot.mru.maxNum"), std::string::npos);
   EXPECT_NE(v.find("snapshot2.parent = \"1\""), std::string::npos) << v;
   // The texts read back as the same tree.
   SnapshotTree *tree = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTreeFromBuffers(cfgText, vmsdText, &tree)));
   EXPECT_EQ(tree->numEntries, 3);
   EXPECT_EQ(tree->currentIndex, 2);
   // A reader of buffers has no file to ask, so the path of the metadata file has to travel inside
   // the text.
   EXPECT_NE(std::string(tree->vmsdFilename).find("vm.vmsd"), std::string::npos);
   Snapshot_FreeTree(tree);
   // Both buffers belong to the caller and do not depend on the record, which is freed after them.
   free(cfgText);
   free(vmsdText);
   SnapshotConfigInfoFree(info);
   CryptoKey_Free(key);
}

TEST_F(SnapshotConfigTest, CopySettingsWritesOnlyDifferences)
{
   std::string other = dir_ + "/b.kyrn";
   // Holds one value of each kind: two settings that differ from their defaults, one that equals
   // its default, and a tier whose displayName is not part of what gets copied.
   WriteFile(cfg_, kCfg + "priority.grabbed = \"high\"\nmainMem.ioWait = \"30\"\n"
                          "mainMem.traceSave = \"TRUE\"\nsnapshot.numRollingTiers = \"1\"\n"
                          "rollingTier0.uid = \"3\"\nrollingTier0.interval = \"60\"\n"
                          "rollingTier0.displayName = \"kept out\"\n");
   WriteFile(other, kCfg);
   SnapshotConfigInfo *src = nullptr, *dst = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(
      SnapshotConfigInfoRead(cfg_.c_str(), NULL, NULL, FALSE, SNAPSHOT_LOCK_NONE, &src)));
   // The target is opened with the exclusive lock because it is changed, while the source is only
   // read and needs no lock.
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoRead(other.c_str(), NULL, NULL, FALSE,
                                                         SNAPSHOT_LOCK_EXCLUSIVE, &dst)));
   // The copy also writes the target's file: no separate write follows, and the text below is read
   // from disk.
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigCopySettings(src, dst)));
   SnapshotConfigInfoFree(src);
   SnapshotConfigInfoFree(dst);
   std::string text = ReadFile(other);
   EXPECT_NE(text.find("priority.grabbed = \"high\""), std::string::npos) << text;
   EXPECT_NE(text.find("mainMem.ioWait = \"30\""), std::string::npos);
   EXPECT_NE(text.find("rollingTier0.interval = \"60\""), std::string::npos);
   EXPECT_EQ(text.find("mainMem.traceSave"), std::string::npos);  // equal to its default
   EXPECT_EQ(text.find("policy.vm.managedVM"), std::string::npos);
   EXPECT_EQ(text.find("kept out"), std::string::npos);
}

// Without a process configuration the setters and the writer stop the process.
TEST(SnapshotConfigDeathTest, ConfigSettersStopWithoutAProcessConfiguration)
{
   // A process configuration left installed by another test would let the calls below succeed, so
   // its absence is checked first.
   ASSERT_EQ(Config_GetProcessSource(), nullptr);
   // The call runs in a child process that is expected to stop, so the test program itself
   // survives. The second argument has to match what the child prints on its error output.
   EXPECT_DEATH(Config_SetString("x", "a.b"), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Config_Write(), "NOT_REACHED");
}

}  // namespace
