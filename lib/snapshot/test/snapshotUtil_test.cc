// Snapshot utilities: file names, typed dictionary access, whole files, checkpoint items
// (checked with the independent checkpoint reader) and the per-disk rules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "dictionary.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "dumper.h"
#include "file.h"
#include "oracle.h"
#include "snapshotInt.h"

namespace {

using oracle::ReadFile;
using oracle::WriteFile;

// Exercises the snapshot helper functions against real files in a temporary directory that is made
// afresh for every fixture test. SetUp writes a one-line configuration and loads it into info_,
// which the naming helpers take as their VM. The disk tests get their input from qemu-img and call
// DiskLib_Init themselves, since SetUp does not. Most strings handed back by the helpers belong to
// the test, which frees them with free. The rules for encryption and progress need no files and
// run as a plain TEST without the fixture.
class SnapshotUtilTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
      // array and dir_ is set only after the call.
      char tmpl[] = "/tmp/snapshot_util.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the next line reads it.
      std::ofstream(dir_ + "/win.kyrn") << "config.version = \"8\"\n";
      ASSERT_TRUE(Snapshot_IsSuccess(SnapshotConfigInfoRead(
         (dir_ + "/win.kyrn").c_str(), NULL, NULL, FALSE, SNAPSHOT_LOCK_NONE, &info_)));
   }
   void TearDown() override
   {
      SnapshotConfigInfoFree(info_);
      oracle::Shell("rm -rf '" + dir_ + "'");
   }
   // Runs in the test directory, so args can use bare file names, also for a backing file after
   // -b. A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes
   // on.
   void Qemu(const std::string &args)
   {
      int st;
      oracle::Shell("cd '" + dir_ + "' && qemu-img create -q -f vmdk " + args, &st);
      ASSERT_EQ(st, 0) << args;
   }
   // Gives the path as File_FullPath spells it, copied so that the allocated buffer can be freed
   // here. Expected names are built with it because joining dir_ and name by hand need not give
   // the same text.
   std::string Full(const std::string &name)
   {
      char *p = File_FullPath((dir_ + "/" + name).c_str());
      std::string s = p;
      free(p);
      return s;
   }
   std::string dir_;
   SnapshotConfigInfo *info_ = nullptr;
};

TEST_F(SnapshotUtilTest, Names)
{
   // The VM name is the configuration's file name without directory and extension: win.kyrn gives
   // "win".
   EXPECT_STREQ(info_->vmName, "win");
   char *state, *shot, *log;
   // The three names come back without a directory, each in its own allocation.
   SnapshotMakeFileNames(info_, 12, &state, &shot, &log);
   EXPECT_STREQ(state, "win-Snapshot12.vmsn");
   EXPECT_STREQ(shot, "win-Screenshot12.png");
   EXPECT_STREQ(log, "win-state12.vmlog");
   free(state);
   free(shot);
   free(log);

   // Only a final, lower-case extension is cut: "a.kyrn.bak" and "a.KYRN" stay whole, while the
   // longer "a.kyrna" is cut as well.
   struct Strip {
      const char *in, *out;
   } strips[] = {{"a.kyrn", "a"}, {"a.cfg", "a"}, {"a.vmtx", "a"}, {"a.kyrna", "a"},
                 {"a.kyrn.bak", "a.kyrn.bak"}, {"a.KYRN", "a.KYRN"}, {"noext", "noext"}};
   for (const Strip &s : strips) {
      char buf[64];
      // The helper shortens its argument in place, so the literal is copied to a writable buffer
      // first. The longest entry, "a.kyrn.bak", needs 11 of the 64 bytes.
      strcpy(buf, s.in);
      SnapshotStripConfigExtension(buf);
      EXPECT_STREQ(buf, s.out) << s.in;
   }
   char name[] = "disk.x.vmdk", bare[] = "disk";
   // Cuts the name at its last dot in place and returns the extension separately, so "disk.x.vmdk"
   // leaves "disk.x" and not "disk".
   char *ext = SnapshotSplitExtension(name);
   EXPECT_STREQ(name, "disk.x");
   EXPECT_STREQ(ext, "vmdk");
   free(ext);
   // Without a dot the name is unchanged and "vmdk" comes back as the default, again as a string
   // to free.
   ext = SnapshotSplitExtension(bare);
   EXPECT_STREQ(bare, "disk");
   EXPECT_STREQ(ext, "vmdk");
   free(ext);
   // Only the extension is exchanged; directory and snapshot number stay. Both .vmsn and .vmss
   // lead to .vmem.
   char *mem = SnapshotGetMainMemFileName("/v/vm-Snapshot3.vmsn");
   EXPECT_STREQ(mem, "/v/vm-Snapshot3.vmem");
   free(mem);
   mem = SnapshotGetMainMemFileName("/v/vm.vmss");
   EXPECT_STREQ(mem, "/v/vm.vmem");
   free(mem);

   // The first argument is the directory to use, seen from the second. "." and NULL both mean the
   // second one itself, and a relative "snaps" is placed below it.
   char *p = Snapshot_MakeFullPath(".", dir_.c_str(), "x.vmdk");
   EXPECT_EQ(std::string(p), Full("x.vmdk"));
   free(p);
   p = Snapshot_MakeFullPath(NULL, dir_.c_str(), "x.vmdk");
   EXPECT_EQ(std::string(p), Full("x.vmdk"));
   free(p);
   p = Snapshot_MakeFullPath("snaps", dir_.c_str(), "x.vmdk");
   EXPECT_EQ(std::string(p), Full("snaps/x.vmdk"));
   free(p);
   // An absolute directory replaces dir_ altogether, so the result can be compared with a literal.
   p = Snapshot_MakeFullPath("/w", dir_.c_str(), "x.vmdk");
   EXPECT_STREQ(p, "/w/x.vmdk");
   free(p);

   // The pattern is a list of pieces closed by one of two end marks. D needs at least one digit,
   // so "vm-.vmss" fails; E demands the end of the name, while A accepts whatever follows, such as
   // ".bak".
   const char *D = SNAPSHOT_MATCH_DIGITS, *E = SNAPSHOT_MATCH_END, *A = SNAPSHOT_MATCH_ANY;
   EXPECT_TRUE(SnapshotMatchName("vm-12.vmss", "vm-", D, ".vmss", E));
   EXPECT_FALSE(SnapshotMatchName("vm-.vmss", "vm-", D, ".vmss", E));
   EXPECT_FALSE(SnapshotMatchName("vm-12.vmss.bak", "vm-", D, ".vmss", E));
   EXPECT_TRUE(SnapshotMatchName("vm-12.vmss.bak", "vm-", D, ".vmss", A));
   EXPECT_FALSE(SnapshotMatchName("vx-12.vmss", "vm-", D, A));

   // Entries are separated by semicolons and compared whole: "/b/cd" must not count as a hit for
   // "/b/c".
   EXPECT_TRUE(SnapshotPathListContains("a;/b/c;.", "/b/c"));
   EXPECT_FALSE(SnapshotPathListContains("a;/b/cd;.", "/b/c"));
   EXPECT_TRUE(SnapshotPathListContains(".", "."));
}

// Opens each parent disk and checks the name picked for its child. The files already in the
// directory are part of the input, because numbers in use are passed over.
TEST_F(SnapshotUtilTest, ChildDiskNames)
{
   ASSERT_TRUE(DiskLib_Init());
   Qemu("disk.vmdk 1M");
   Qemu("a-123456.vmdk 1M");
   // This is the one disk with a backing file, so its trailing number is taken as a snapshot
   // number and dropped from the stem. The similar digits of a-123456 stay because that disk has
   // no parent.
   Qemu("-b disk.vmdk -F vmdk disk-000002.vmdk");
   Qemu("vm-cl2.vmdk 1M");
   Qemu("vm-clx.vmdk 1M");
   // With clonePattern the number after "-cl" is counted up, 2 to 3. "vm-clx" has no number there,
   // so it is treated as a plain name and gets "-cl1" appended.
   struct Case {
      const char *disk;
      Bool clonePattern;
      const char *child;
   } cases[] = {
      {"disk.vmdk", FALSE, "disk-000001.vmdk"},
      {"disk-000002.vmdk", FALSE, "disk-000001.vmdk"},  // numbered from the stem disk
      {"a-123456.vmdk", FALSE, "a-123456-000001.vmdk"},  // a base disk keeps its digits
      {"vm-cl2.vmdk", TRUE, "vm-cl3.vmdk"},
      {"vm-clx.vmdk", TRUE, "vm-clx-cl1.vmdk"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.disk);
      DiskHandle h = NULL;
      // Only the low byte of the DiskLib result is compared; zero there means success.
      ASSERT_EQ(DiskLib_Open(Full(c.disk).c_str(), DISKLIB_OPEN_RDONLY, NULL, &h) & 0xff, 0u);
      SnapshotDisk disk = {};
      std::string full = Full(c.disk);
      // disk borrows the buffer of full, which therefore has to outlive both naming calls. Nothing
      // is freed through disk.
      disk.fileName = const_cast<char *>(full.c_str());
      char *child = NULL;
      SnapshotError e = SnapshotMakeChildDiskName(info_, &disk, h, 0, c.clonePattern, &child);
      ASSERT_TRUE(Snapshot_IsSuccess(e));
      EXPECT_EQ(std::string(child), Full(c.child));
      free(child);
      if (strcmp(c.disk, "disk.vmdk") == 0) {
         // A taken name moves on to the next number.
         std::ofstream(dir_ + "/disk-000001.vmdk") << "x";
         // The file just written holds "x" and is no disk at all, so a name counts as taken by its
         // mere existence.
         ASSERT_TRUE(Snapshot_IsSuccess(
            SnapshotMakeChildDiskName(info_, &disk, h, 0, FALSE, &child)));
         EXPECT_EQ(std::string(child), Full("disk-000003.vmdk"));  // 2 exists as well
         free(child);
         // The next case expects disk-000001.vmdk again, so the placeholder has to go.
         unlink((dir_ + "/disk-000001.vmdk").c_str());
      }
      DiskLib_Close(h);
   }
}

// The setters take the default as well as the value and leave the dictionary alone when the two
// agree. The second half stores a string list as a count and numbered entries and reads it back.
TEST_F(SnapshotUtilTest, DictionaryAccessWritesOnlyChanges)
{
   // The handle joins a dictionary with a dirty flag that starts FALSE, so the check below shows
   // whether any setter wrote something.
   SnapshotDictHandle h = {Dictionary_Create(), FALSE};
   SnapshotDictSetString("dflt", &h, "dflt", "a.b");  // equal to the default: nothing
   SnapshotDictSetLong(4, &h, 4, "n");
   SnapshotDictSetBool(FALSE, &h, FALSE, "f");
   SnapshotDictSetInt64(0, &h, 0, "i");
   SnapshotDictSetString(NULL, &h, NULL, "none");
   // An empty string set against no default is no change either: empty and absent are treated
   // alike.
   SnapshotDictSetString("", &h, NULL, "empty");
   EXPECT_FALSE(h.dirty);
   EXPECT_TRUE(Dictionary_NotSet(h.dict, "a.b"));
   char *v = SnapshotDictGetString(&h, "", "a.b");
   EXPECT_EQ(v, nullptr);  // an empty default reads as none
   // The key is a printf format whose arguments come last, so "k%d.name" with 3 writes "k3.name".
   // This is the first value that differs from its default, and it raises dirty.
   SnapshotDictSetString("x", &h, NULL, "k%d.name", 3);
   EXPECT_TRUE(h.dirty);
   v = SnapshotDictGetString(&h, NULL, "k3.name");
   EXPECT_STREQ(v, "x");
   free(v);

   SnapshotStringList *list = NULL;
   // Prepending reverses the order of the calls: "two" goes in first so that the list reads one,
   // two.
   SnapshotListPrepend(&list, "two");
   SnapshotListPrepend(&list, "one");
   SnapshotStringList *copy = NULL;
   // Appending twice makes the copy one, two, one, two, which gives the removal below a duplicate
   // to deal with.
   SnapshotListAppendCopy(list, &copy);
   SnapshotListAppendCopy(list, &copy);
   // Only the first match is removed, leaving one, one, two. The check of the second entry would
   // see "two" if the later match had gone instead.
   EXPECT_TRUE(SnapshotListRemove(&copy, "two"));
   EXPECT_STREQ(copy->next->text, "one");
   // Both key formats take the trailing 5, so the count of 3 lands under "snapshot5.numClones".
   SnapshotDictSetStringList(copy, &h, "snapshot%d.numClones", "snapshot%d.clone", 5);
   EXPECT_EQ(Dict_GetLong(h.dict, -1, "snapshot5.numClones"), 3);
   SnapshotStringList *back = SnapshotDictGetStringList(&h, "snapshot%d.numClones",
                                                        "snapshot%d.clone", 5);
   ASSERT_NE(back, nullptr);
   EXPECT_STREQ(back->text, "one");
   EXPECT_STREQ(back->next->next->text, "two");
   EXPECT_TRUE(SnapshotListContains(back, "two"));
   EXPECT_FALSE(SnapshotListContains(back, "three"));
   // A list whose count key is missing reads as NULL, the same as an empty list.
   EXPECT_EQ(SnapshotDictGetStringList(&h, "none", "none"), nullptr);
   SnapshotListFree(back);
   SnapshotListFree(copy);
   SnapshotListFree(list);
   Dictionary_Free(h.dict);
}

// Runs one round trip twice, without and with a key: write, read back, delete, and read the
// missing file. The key is then left out on purpose, and last the variant for dictionary text is
// tried.
TEST_F(SnapshotUtilTest, WholeFiles)
{
   CryptoKey *key = NULL;
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &key), 0);
   // The content is 15 + 10000 = 10015 bytes long.
   const std::string data = "nvram contents\n" + std::string(10000, 'z');
   for (CryptoKey *k : {(CryptoKey *)NULL, key}) {
      SCOPED_TRACE(k != NULL);
      std::string path = dir_ + "/nvram";
      ASSERT_TRUE(Snapshot_IsSuccess(
         SnapshotSetFileData(path.c_str(), k, data.data(), (int64)data.size())));
      // Checks both directions: without a key the file holds the bytes as given, with a key it
      // must differ from them.
      EXPECT_EQ(ReadFile(path) == data, k == NULL);
      void *back = NULL;
      int64 len = 0;
      ASSERT_TRUE(Snapshot_IsSuccess(SnapshotGetFileData(path.c_str(), k, &back, &len)));
      // The buffer is taken with its length, since file data need not end in a zero byte.
      EXPECT_EQ(std::string(static_cast<char *>(back), len), data);
      free(back);
      // NULL data with length -1 removes the file. A read of a missing file reports the same -1,
      // so absence has one form on both sides.
      ASSERT_TRUE(Snapshot_IsSuccess(SnapshotSetFileData(path.c_str(), k, NULL, -1)));
      EXPECT_EQ(access(path.c_str(), F_OK), -1);
      EXPECT_EQ(SnapshotGetFileData(path.c_str(), k, &back, &len).type,
                SNAPSHOT_ERROR_NOTFOUND);
      EXPECT_EQ(len, -1);
   }
   // An encrypted file read without its key is an encrypted-file failure.
   std::string path = dir_ + "/keyed";
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotSetFileData(path.c_str(), key, "abc", 3)));
   // Starts at NULL so that the check after the failed read shows that no buffer was handed out.
   void *back = NULL;
   int64 len = 0;
   EXPECT_EQ(SnapshotGetFileData(path.c_str(), NULL, &back, &len).type,
             SNAPSHOT_ERROR_ENCFILE);
   EXPECT_EQ(back, nullptr);

   std::string ext = dir_ + "/ext.kyrn";
   const char text[] = "a = \"1\"\nb = \"two\"\n";
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotSetDictData(ext.c_str(), NULL, text,
                                                      (int64)strlen(text), 0)));
   char *t = NULL;
   ASSERT_TRUE(Snapshot_IsSuccess(SnapshotGetDictData(ext.c_str(), NULL, NULL, &t, &len)));
   // Looks for a single entry and not for identical text, which leaves the layout of the rest
   // open.
   EXPECT_NE(strstr(t, "b = \"two\""), nullptr);
   free(t);
   EXPECT_EQ(SnapshotGetDictData((dir_ + "/none").c_str(), NULL, NULL, &t, &len).type,
             SNAPSHOT_ERROR_NOTFOUND);
   CryptoKey_Free(key);
}

// Checkpoint items of the snapshot code, checked with the independent reader.
TEST_F(SnapshotUtilTest, CheckpointItems)
{
   std::string path = dir_ + "/win-Snapshot1.vmsn";
   // One Dumper makes three passes over the file: a save, a restore that overwrites in place, and
   // a plain restore. The outside reader runs between the last two, so the result does not rest on
   // the dumper's own reading alone.
   Dumper *d = Dumper_Create();
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), TRUE, 0, NULL));
   ASSERT_TRUE(Dumper_BeginGroup(d, "Snapshot"));
   int32 version = 3;
   // The second argument gives the direction: TRUE saves the value, FALSE fills it from the file,
   // as in the last pass below.
   EXPECT_TRUE(SnapshotDumperInt(d, TRUE, "version", &version));
   std::string cfg(100, 'c');
   void *p = cfg.data();
   int64 len = (int64)cfg.size();
   // The last argument is spare room added behind the data: 100 + 8092 makes a stored item of 8192
   // bytes, so a longer text can replace it later.
   EXPECT_TRUE(SnapshotDumperBlock(d, TRUE, "cfgFile", &p, &len, 8092));
   std::string small(50, 's');
   p = small.data();
   len = 50;
   // With no spare room the item is stored at exactly 50 bytes, which is what makes the later
   // 100-byte overwrite fail.
   EXPECT_TRUE(SnapshotDumperBlock(d, TRUE, "small", &p, &len, 0));
   // 1LL << 33 is 8 GiB, more than 32 bits can count. p still points at 50 bytes, so the size has
   // to be refused before any data is read.
   int64 huge = 1LL << 33;
   EXPECT_FALSE(SnapshotDumperBlock(d, TRUE, "huge", &p, &huge, 0));
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));

   // Overwrite in place: the stored size stays, the rest becomes zeros.
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), TRUE, NULL), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
   std::string text(100, 'N');
   EXPECT_TRUE(SnapshotDumperOverwriteBlock(d, "cfgFile", text.data(), 100));
   // A refused overwrite must leave the item alone; the reader still finds its first bytes as
   // 73737373, which is "ssss".
   EXPECT_FALSE(SnapshotDumperOverwriteBlock(d, "small", text.data(), 100));
   Dumper_EndRestoreGroup(d, "Snapshot");
   ASSERT_TRUE(Dumper_EndRestore(d, FALSE));

   std::string out;
   // Prints name, size, the first eight hex digits and the integer value of each item, with "-"
   // where the reader gives none.
   ASSERT_TRUE(oracle::Run({"python3", "-c",
                            "import sys; sys.path.insert(0, sys.argv[1]); import ckptfile, json\n"
                            "ck = ckptfile.read_file(sys.argv[2])\n"
                            "for it in ck['groups'][0]['items']:\n"
                            "  print(it['name'], it['size'], it.get('hex', '-')[:8],"
                            " it.get('value', '-'))\n",
                            std::string(ZV_SOURCE_DIR) + "/tests/support", path},
                           &out));
   std::vector<std::string> lines = oracle::Lines(out);
   // Three items and not four: the refused "huge" left nothing in the group.
   ASSERT_EQ(lines.size(), 3u) << out;
   EXPECT_EQ(lines[0], "version 4 - 3");
   EXPECT_EQ(lines[1], "cfgFile 8192 - -");
   EXPECT_EQ(lines[2], "small 50 73737373 -");

   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
   void *back = NULL;
   int64 backLen = 0;
   // On restore the buffer is allocated by the call and freed here. The length is the stored size
   // of 8192, not the 100 bytes written last.
   ASSERT_TRUE(SnapshotDumperBlock(d, FALSE, "cfgFile", &back, &backLen, 0));
   ASSERT_EQ(backLen, 8192);
   std::string got(static_cast<char *>(back), backLen);
   EXPECT_EQ(got.substr(0, 100), text);
   EXPECT_EQ(got.substr(100), std::string(8092, '\0'));
   free(back);
   int32 v = 0;
   // "version" was saved before "cfgFile" but is read after it, so items are found by name and not
   // by position.
   EXPECT_TRUE(SnapshotDumperInt(d, FALSE, "version", &v));
   EXPECT_EQ(v, 3);
   Dumper_EndRestoreGroup(d, "Snapshot");
   EXPECT_TRUE(Dumper_EndRestore(d, FALSE));
   Dumper_Free(d);
}

TEST(SnapshotUtilRules, ChildEncryptionAndProgress)
{
   // The parent has only its descriptor encrypted, so an inherited pair differs from both all-off
   // and all-on. No parameters and choice 0 keep the parent's pair, 1 turns the descriptor off and
   // 3 turns the data on; 2 gives the same pair as 0 for this parent.
   DiskLibInfo parent = {};
   parent.descriptorEncrypted = TRUE;
   parent.diskEncrypted = FALSE;
   struct Case {
      int choice;  // -1: no parameters
      Bool descriptor, data;
   } cases[] = {{-1, TRUE, FALSE}, {0, TRUE, FALSE}, {1, FALSE, FALSE}, {2, TRUE, FALSE},
                {3, TRUE, TRUE}};
   for (const Case &c : cases) {
      SnapshotCloneParams p = {};
      p.cryptoChoice = c.choice < 0 ? 0 : (uint32)c.choice;
      const SnapshotCloneParams *pp = c.choice < 0 ? NULL : &p;
      EXPECT_EQ(SnapshotChildDescriptorEncrypted(&parent, pp), c.descriptor) << c.choice;
      EXPECT_EQ(SnapshotChildDataEncrypted(&parent, pp), c.data) << c.choice;
   }

   // Static, because a lambda can become a plain function pointer only without captures, and a
   // static variable needs none.
   static std::vector<int> seen;
   SnapshotProgressData pd = {[](void *, int pct) -> Bool {
                                 seen.push_back(pct);
                                 return TRUE;
                              },
                              NULL, 4, 0};
   // The result covers all four disks: half of the first is (0 + 0.5) / 4 = 12.5 percent, reported
   // as 12.
   EXPECT_TRUE(SnapshotDiskProgress(&pd, 50, 100));
   pd.diskIndex = 3;
   // The last disk when complete gives (3 + 1) / 4 = 100 percent. Sizes of 2^40 show that the sum
   // is not done in 32 bits.
   EXPECT_TRUE(SnapshotDiskProgress(&pd, 1ULL << 40, 1ULL << 40));
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], 12);
   EXPECT_EQ(seen[1], 100);
}

}  // namespace

namespace {

// Checks how the clone disk type shapes the creation parameters that SnapshotClone fills in. Type
// 0 and missing parameters must agree with a baseline call; the other types force a create type,
// and 3 adds compression to the 7 it shares with type 2.
TEST_F(SnapshotUtilTest, CloneParametersFollowTheCloneDiskType)
{
   ASSERT_TRUE(DiskLib_Init());
   Qemu("src.vmdk 1M");
   DiskHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(Full("src.vmdk").c_str(), DISKLIB_OPEN_RDONLY, NULL, &h) & 0xff, 0u);
   std::string target = Full("copy.vmdk");
   struct Case {
      int type;  // -1: no parameters
      int createType;
      bool compressed;
   } cases[] = {{-1, -1, false}, {0, -1, false}, {1, 8, false}, {2, 7, false}, {3, 7, true}};
   DiskLibCreateParams plain = {};
   ASSERT_EQ(SnapshotClone(h, target.c_str(), NULL, &plain) & 0xff, 0u);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      SnapshotCloneParams p = {};
      // Set beforehand so that clearing it can be seen: the caller's parameters are changed by the
      // call, not just read.
      p.flags[0] = TRUE;
      p.cloneDiskType = c.type < 0 ? 0 : (uint32)c.type;
      DiskLibCreateParams out = {};
      ASSERT_EQ(SnapshotClone(h, target.c_str(), c.type < 0 ? NULL : &p, &out) & 0xff, 0u);
      EXPECT_EQ((int)out.createType, c.createType < 0 ? (int)plain.createType : c.createType);
      EXPECT_STREQ(out.fileName, target.c_str());
      // The sparse member of u is looked at only for create type 7.
      if (c.createType == 7) {
         EXPECT_EQ(out.u.sparse.compression != 0, c.compressed);
      }
      EXPECT_EQ(p.flags[0], c.type != 1);  // a preallocated copy clears the first flag
   }
   DiskLib_Close(h);
}

}  // namespace
