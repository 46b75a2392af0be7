// Copying sectors between open disks and renaming disks with all their files, judged by
// qemu-img: the renamed disk reads what the old one did, nothing is left under the old
// names, and a rename that cannot finish leaves the disk whole under its old name.
#include <errno.h>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "chain.h"
#include "cloneTestUtil.h"
#include "devCreate.h"
#include "diskLibBlockTrack.h"
#include "devTestUtil.h"
#include "diskTestUtil.h"
#include "diskLibInt.h"
#include "diskLibCreateInt.h"
#include "file.h"
#include "util.h"

namespace {

using clonetest::DiskFixture;
using clonetest::HaveQemu;

class RenameTest : public DiskFixture {};

struct ProgressLog {
   std::vector<uint64> chunks;
   uint64 total = 0;
   size_t cancelAfter = SIZE_MAX;
};

Bool
Record(void *data, uint64 chunk, uint64 total)
{
   ProgressLog *log = static_cast<ProgressLog *>(data);
   log->chunks.push_back(chunk);
   log->total = total;
   return log->chunks.size() < log->cancelAfter;
}

TEST_F(RenameTest, CopyDataCopiesTheRegionInChunks)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   std::string src = P("src.vmdk"), dst = P("dst.vmdk");
   Qemu("create -f vmdk -o subformat=monolithicFlat '" + src + "' 1M");
   QemuWrite(src, "vmdk", 0, 1 << 20, 0x5a);
   Qemu("create -f vmdk '" + dst + "' 1M");

   DiskHandle s = Open(src), d = Open(dst);
   ASSERT_NE(s, nullptr);
   ASSERT_NE(d, nullptr);
   // 300 sectors from sector 10: two whole chunks of 128 reported, the last 44 silently.
   ProgressLog log;
   EXPECT_EQ(DiskLib_CopyData(s, d, 10, 300, Record, &log), DISKLIBERR_SUCCESS);
   EXPECT_EQ(log.chunks, (std::vector<uint64>{128 * 512, 128 * 512}));
   EXPECT_EQ(log.total, 300u * 512);

   // Past either end, before anything is copied.
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_CopyData(s, d, 2000, 49, nullptr, nullptr)),
             DISKLIBERR_INVAL);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_CopyData(s, d, ~0ull - 5, 10, nullptr, nullptr)),
             DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_CopyData(s, d, 0, 0, nullptr, nullptr), DISKLIBERR_SUCCESS);

   // A cancel from the callback stops after that chunk.
   log = ProgressLog();
   log.cancelAfter = 1;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_CopyData(s, d, 1000, 512, Record, &log)),
             DISKLIBERR_CANCELLED);
   EXPECT_EQ(log.chunks.size(), 1u);
   DiskLib_Close(s);
   DiskLib_Close(d);

   std::string out = Sh("qemu-io -f vmdk -c 'read -P 0x5a 5120 153600' -c 'read -P 0 0 5120' "
                        "-c 'read -P 0 158720 353280' -c 'read -P 0x5a 512000 65536' "
                        "-c 'read -P 0 577536 65536' '" + dst + "'");
   EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
   out = Qemu("check '" + dst + "'");
   EXPECT_EQ(rc, 0) << out;
}

TEST_F(RenameTest, EachLayoutMovesAllItsFiles)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   struct Case {
      const char *subformat;
      std::vector<std::string> before, after;
   } cases[] = {
      {"monolithicSparse", {"a.vmdk"}, {"b.vmdk"}},
      {"streamOptimized", {"a.vmdk"}, {"b.vmdk"}},
      {"monolithicFlat", {"a-flat.vmdk", "a.vmdk"}, {"b-flat.vmdk", "b.vmdk"}},
      {"twoGbMaxExtentSparse", {"a-s001.vmdk", "a-s002.vmdk", "a.vmdk"},
       {"b-s001.vmdk", "b-s002.vmdk", "b.vmdk"}},
      {"twoGbMaxExtentFlat", {"a-f001.vmdk", "a-f002.vmdk", "a.vmdk"},
       {"b-f001.vmdk", "b-f002.vmdk", "b.vmdk"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.subformat);
      std::string a = P("a.vmdk"), b = P("b.vmdk"), ref = P("ref.raw");
      // Just over 2 GiB so that the split layouts have two extents; only a little data.
      std::string out = Qemu("create -f vmdk -o subformat=" + std::string(c.subformat) + " '" +
                             a + "' 2049M");
      ASSERT_EQ(rc, 0) << out;
      if (std::string(c.subformat) != "streamOptimized") {
         QemuWrite(a, "vmdk", 0, 65536, 0x11);
         QemuWrite(a, "vmdk", 2048ull << 20, 65536, 0x22);
      }
      Qemu("convert -O raw '" + a + "' '" + ref + "'");
      ASSERT_EQ(rc, 0);
      std::vector<std::string> files = Files();
      files.erase(std::find(files.begin(), files.end(), "ref.raw"));
      EXPECT_EQ(files, c.before);

      ASSERT_EQ(DiskLib_Rename(a.c_str(), b.c_str(), nullptr), DISKLIBERR_SUCCESS);
      files = Files();
      files.erase(std::find(files.begin(), files.end(), "ref.raw"));
      EXPECT_EQ(files, c.after);
      ExpectSameData(ref, b);
      out = Qemu("check '" + b + "'");
      EXPECT_EQ(rc, 0) << out;
      DiskHandle h = Open(b);
      if (h != nullptr) {
         DiskLib_Close(h);
      }
      Sh("rm -f '" + dir + "'/*");
   }
}

TEST_F(RenameTest, ExistingTargetsStopItBeforeAnythingMoves)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   std::string a = P("a.vmdk");
   Qemu("create -f vmdk -o subformat=monolithicFlat '" + a + "' 1M");
   // The descriptor's new name exists; then only one extent's new name.
   for (const char *taken : {"b.vmdk", "b-flat.vmdk"}) {
      SCOPED_TRACE(taken);
      Sh("touch '" + P(taken) + "'");
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Rename(a.c_str(), P("b.vmdk").c_str(), nullptr)),
                DISKLIBERR_FILEEXISTS);
      EXPECT_EQ(Files(), (std::vector<std::string>{"a-flat.vmdk", "a.vmdk", taken}));
      Sh("rm -f '" + P(taken) + "'");
   }
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Rename(nullptr, a.c_str(), nullptr)), DISKLIBERR_INVAL);
}

TEST_F(RenameTest, FailedMoveRestoresTheDiskAndReportsWhy)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   // A target directory on a file system too small for the second extent: the first
   // extent is copied over, the second cannot be.
   if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make a private mount namespace: " << strerror(errno);
   }
   std::string small = P("small");
   ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
   if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1200k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
   }
   std::string a = P("a.vmdk"), ref = P("ref.raw");
   diskLibMiscOptions.allowOutsideExtents = TRUE;
   Qemu("create -f vmdk -o subformat=twoGbMaxExtentFlat '" + a + "' 2049M");
   QemuWrite(a, "vmdk", 0, 1 << 20, 0x33);
   QemuWrite(a, "vmdk", 2048ull << 20, 1 << 20, 0x44);
   Qemu("convert -O raw '" + a + "' '" + ref + "'");
   std::vector<std::string> before = Files();

   DiskLibError err = DiskLib_Rename(a.c_str(), (small + "/b.vmdk").c_str(), nullptr);
   EXPECT_TRUE(DiskLib_IsFailure(err));
   EXPECT_NE(DISKLIB_ERROR_CLASS(err), DISKLIBERR_FILEEXISTS) << DiskLib_Err2String(err);
   EXPECT_EQ(Files(), before);
   EXPECT_TRUE(Files("small").empty());
   ExpectSameData(ref, a);
   umount(small.c_str());
}

uint32 killAt = 0;

void
KillHere(uint32 step)
{
   if (step == killAt) {
      raise(SIGKILL);
   }
}

// A rename killed at any step (before each file move, before the descriptor is told the
// new names, before its record goes) is finished or rolled back by the next open: the
// disk then opens under exactly one of the names, with all its files there, the same
// data, and no record left.
TEST_F(RenameTest, KilledAtEveryStepTheNextOpenFinishesOrRollsBack)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   diskLibMiscOptions.fileLocking = 0;   // a killed owner's lock would wait out its age
   struct Case {
      const char *subformat;
      std::vector<std::string> before, after;
   } cases[] = {
      {"twoGbMaxExtentSparse", {"a-s001.vmdk", "a-s002.vmdk", "a.vmdk"},
       {"b-s001.vmdk", "b-s002.vmdk", "b.vmdk"}},
      {"twoGbMaxExtentFlat", {"a-f001.vmdk", "a-f002.vmdk", "a.vmdk"},
       {"b-f001.vmdk", "b-f002.vmdk", "b.vmdk"}},
      {"monolithicSparse", {"a.vmdk"}, {"b.vmdk"}},
   };
   for (const Case &c : cases) {
      bool completed = false;
      for (killAt = 0; !completed && killAt < 16; killAt++) {
         SCOPED_TRACE(std::string(c.subformat) + " killed at step " + std::to_string(killAt));
         Sh("rm -f '" + dir + "'/*");
         std::string a = P("a.vmdk"), b = P("b.vmdk"), ref = P("ref.raw");
         std::string out = Qemu("create -f vmdk -o subformat=" + std::string(c.subformat) +
                                " '" + a + "' 2049M");
         ASSERT_EQ(rc, 0) << out;
         QemuWrite(a, "vmdk", 0, 65536, 0x5a);
         QemuWrite(a, "vmdk", 2048ull << 20, 65536, 0xa5);
         Qemu("convert -O raw '" + a + "' '" + ref + "'");
         ASSERT_EQ(rc, 0);

         fflush(nullptr);
         pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
            diskLibRenameStepHook = KillHere;
            _exit(DiskLib_Rename(a.c_str(), b.c_str(), nullptr) == DISKLIBERR_SUCCESS ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(waitpid(pid, &status, 0), pid);
         if (WIFEXITED(status)) {
            // No step was left to kill at: the rename ran to its end.
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ASSERT_GT(killAt, 0u);
            completed = true;
         } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
         }

         DiskHandle h = nullptr;
         std::string at = a;
         if (DiskLib_IsFailure(DiskLib_Open(a.c_str(), 0, nullptr, &h))) {
            at = b;
            ASSERT_EQ(DiskLib_Open(b.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS)
               << "neither name opens: " << testing::PrintToString(Files());
         }
         DiskLib_Close(h);
         std::vector<std::string> files = Files();
         files.erase(std::find(files.begin(), files.end(), "ref.raw"));
         EXPECT_EQ(files, at == a ? c.before : c.after);
         ExpectSameData(ref, at);
         out = Qemu("check '" + at + "'");
         EXPECT_EQ(rc, 0) << out;
         if (completed) {
            EXPECT_EQ(at, b);
         }
      }
      EXPECT_TRUE(completed);
   }
}

// A record beside a disk that this user did not write alone, or that moves files from
// outside the two descriptors' directories, is not acted on: opening the disk moves
// nothing.
TEST_F(RenameTest, ForeignRenameRecordsMoveNothing)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   std::string a = P("a.vmdk"), b = P("b.vmdk");
   ASSERT_EQ(mkdir(P("else").c_str(), 0700), 0);
   struct Case {
      const char *what;
      std::string from, to;   // the second move; the first is the descriptor's, undone
      mode_t mode;
   } cases[] = {
      {"a move from another directory", P("a-s009.vmdk"), P("else/secret"), 0600},
      {"a record others may write", P("x.vmdk"), P("y.vmdk"), 0666},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Sh("rm -f '" + dir + "'/*.vmdk* && printf keep > '" + c.to + "'");
      std::string out = Qemu("create -f vmdk -o subformat=monolithicSparse '" + a + "' 1M");
      ASSERT_EQ(rc, 0) << out;
      std::vector<std::string> f = {"disk rename 1", "0", "0", "0", a, b, "", "", "2",
                                    a, b, c.from, c.to, "0", "0"};
      std::vector<char *> ptrs;
      for (std::string &x : f) {
         ptrs.push_back(&x[0]);
      }
      char *line = Util_CombineStrings(ptrs.data(), (int)ptrs.size());
      std::string record = a + ".rename";
      std::ofstream(record) << line << "\n";
      free(line);
      ASSERT_EQ(chmod(record.c_str(), c.mode), 0);
      DiskHandle h = Open(a);
      DiskLib_Close(h);
      EXPECT_EQ(Sh("cat '" + c.to + "'"), "keep");
      EXPECT_FALSE(File_Exists(c.from.c_str()));
   }
}

TEST_F(RenameTest, TrackingFileFollowsTheDisk)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   std::string a = P("a.vmdk"), b = P("b.vmdk");
   Qemu("create -f vmdk -o subformat=monolithicFlat '" + a + "' 1M");
   // A descriptor that names a tracking file, as a tracked disk has.
   Sh("sed -i 's/^ddb.adapterType/changeTrackPath=\"a-ctk.vmdk\"\\nddb.adapterType/' '" + a + "'");
   Sh("printf x > '" + P("a-ctk.vmdk") + "'");
   ASSERT_EQ(DiskLib_Rename(a.c_str(), b.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"b-ctk.vmdk", "b-flat.vmdk", "b.vmdk"}));
   std::string desc = Sh("cat '" + b + "'");
   EXPECT_NE(desc.find("changeTrackPath=\"b-ctk.vmdk\""), std::string::npos) << desc;
   EXPECT_NE(desc.find("\"b-flat.vmdk\""), std::string::npos) << desc;
}

void
CollectName(void *data, const char *fileName, uint32 count, uint32 index)
{
   auto *names = (std::vector<std::string> *)data;
   EXPECT_EQ(index, names->size());
   names->push_back(std::string(fileName) + "/" + std::to_string(count));
}

// A generation disk (tracked, too) renamed into another directory keeps its generation
// and tracking files under the new name; the renamed disk opens and reads its data, lists
// its extents there, and unlinking it removes every one of its files.
TEST_F(RenameTest, GenerationAndTrackingFilesFollowAndUnlinkAgrees)
{
   struct Case {
      DiskLibCreateType type;
      bool track;
      std::vector<std::string> files;   /* after the rename, in sub/ */
      std::vector<std::string> extents;
   } cases[] = {
      {CREATETYPE_MONOLITHIC_SPARSE, false, {"n-gen.vmdk", "n.vmdk"}, {"n.vmdk/1"}},
      {CREATETYPE_MONOLITHIC_SPARSE, true, {"n-ctk.vmdk", "n-gen.vmdk", "n.vmdk"},
       {"n.vmdk/1"}},
      {CREATETYPE_TWOGBMAX_SPARSE, true, {"n-ctk.vmdk", "n-gen.vmdk", "n-s001.vmdk", "n.vmdk"},
       {"n-s001.vmdk/1"}},
      {CREATETYPE_TWOGBMAX_FLAT, false, {"n-f001.vmdk", "n-gen.vmdk", "n.vmdk"},
       {"n-f001.vmdk/1"}},
   };
   std::vector<uint8_t> data(64 * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8_t)(i * 13 + 1);
   }
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.type) + (c.track ? " tracked" : ""));
      ASSERT_EQ(Sh("rm -rf '" + dir + "'/* && mkdir '" + P("sub") + "'"), "");
      DiskLibCreateParams p = Params(c.type, "o.vmdk", 4096);
      p.genLink = TRUE;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskHandle h = Open(P("o.vmdk"));
      ASSERT_NE(h, nullptr);
      if (c.track) {
         ASSERT_EQ(DiskLib_BlockTrackEnable(h, 0, TRUE), DISKLIBERR_SUCCESS);
      }
      ASSERT_EQ(DiskLib_Write(h, 300, 64, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      std::string n = P("sub/n.vmdk");
      ASSERT_EQ(DiskLib_Rename(P("o.vmdk").c_str(), n.c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(Files(), std::vector<std::string>{"sub"});
      EXPECT_EQ(Files("sub"), c.files);
      std::string desc = Sh(c.type == CREATETYPE_MONOLITHIC_SPARSE
                               ? "strings '" + n + "' | head -40" : "cat '" + n + "'");
      EXPECT_NE(desc.find("genFilePath=\"n-gen.vmdk\""), std::string::npos) << desc;

      h = Open(n, DISKLIB_OPEN_RDONLY);
      ASSERT_NE(h, nullptr);
      std::vector<uint8_t> got(data.size());
      EXPECT_EQ(DiskLib_Read(h, 300, 64, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(got, data);
      DiskChainInfo *ci = nullptr;
      ASSERT_EQ(h->chain->ops->getInfo(h->chain, &ci), DISKLIBERR_SUCCESS);
      ASSERT_NE(ci->linkInfo[0]->genFileName, nullptr);
      EXPECT_EQ(std::string(ci->linkInfo[0]->genFileName), P("sub/n-gen.vmdk"));
      h->chain->ops->freeInfo(ci);
      DiskLib_Close(h);

      std::vector<std::string> listed;
      ASSERT_EQ(DiskLib_EnumerateFiles(n.c_str(), nullptr, CollectName, &listed),
                DISKLIBERR_SUCCESS);
      std::vector<std::string> want;
      for (const std::string &e : c.extents) {
         want.push_back(P("sub/" + e));
      }
      EXPECT_EQ(listed, want);

      ASSERT_EQ(DiskLib_Unlink(n.c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(Files("sub"), std::vector<std::string>{});
   }
}

// A tracked generation disk renamed into another directory, killed at each step: the
// tracking and generation files move too and the descriptor (embedded or not) is told
// their names, so the next open of either name finds the disk whole on one side.
TEST_F(RenameTest, KilledTrackedGenerationDiskIsWholeOnOneSide)
{
   diskLibMiscOptions.fileLocking = 0;   // a killed owner's lock would wait out its age
   struct Case {
      DiskLibCreateType type;
      std::vector<std::string> after;   // in sub/
   } cases[] = {
      {CREATETYPE_MONOLITHIC_SPARSE, {"n-ctk.vmdk", "n-gen.vmdk", "n.vmdk"}},
      {CREATETYPE_TWOGBMAX_SPARSE, {"n-ctk.vmdk", "n-gen.vmdk", "n-s001.vmdk", "n.vmdk"}},
   };
   std::vector<uint8_t> data(64 * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8_t)(i * 7 + 3);
   }
   for (const Case &c : cases) {
      bool completed = false;
      for (killAt = 0; !completed && killAt < 16; killAt++) {
         SCOPED_TRACE(std::to_string(c.type) + " killed at step " + std::to_string(killAt));
         ASSERT_EQ(Sh("rm -rf '" + dir + "'/* && mkdir '" + P("sub") + "'"), "");
         DiskLibCreateParams p = Params(c.type, "o.vmdk", 4096);
         p.genLink = TRUE;
         ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
         DiskHandle h = Open(P("o.vmdk"));
         ASSERT_NE(h, nullptr);
         ASSERT_EQ(DiskLib_BlockTrackEnable(h, 0, TRUE), DISKLIBERR_SUCCESS);
         ASSERT_EQ(DiskLib_Write(h, 300, 64, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
         ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
         const std::vector<std::string> before = Files();
         std::string o = P("o.vmdk"), n = P("sub/n.vmdk");

         fflush(nullptr);
         pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
            diskLibRenameStepHook = KillHere;
            _exit(DiskLib_Rename(o.c_str(), n.c_str(), nullptr) == DISKLIBERR_SUCCESS ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(waitpid(pid, &status, 0), pid);
         completed = WIFEXITED(status);
         if (completed) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
         }

         h = nullptr;
         std::string at = o;
         if (DiskLib_IsFailure(DiskLib_Open(o.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h))) {
            at = n;
            ASSERT_EQ(DiskLib_Open(n.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h),
                      DISKLIBERR_SUCCESS)
               << testing::PrintToString(Files()) << testing::PrintToString(Files("sub"));
         }
         std::vector<uint8_t> got(data.size());
         EXPECT_EQ(DiskLib_Read(h, 300, 64, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
         EXPECT_EQ(got, data);
         DiskLib_Close(h);
         if (at == o) {
            EXPECT_EQ(Files(), before);
            EXPECT_EQ(Files("sub"), std::vector<std::string>{});
         } else {
            EXPECT_EQ(Files(), std::vector<std::string>{"sub"});
            EXPECT_EQ(Files("sub"), c.after);
         }
         if (completed) {
            EXPECT_EQ(at, n);
         }
      }
      EXPECT_TRUE(completed);
   }
}

// An extent without a file (ZERO) is no file of the disk: listing reports the flat file
// alone, rename moves it with the descriptor, and unlinking removes exactly those two.
TEST_F(RenameTest, ExtentsWithoutFilesAreNotListed)
{
   std::string z = P("z.vmdk");
   std::string text =
             "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
             "createType=\"monolithicFlat\"\n\n# Extent description\n"
             "RW 2048 FLAT \"z-flat.vmdk\" 0\nRW 2048 ZERO\n\n"
             "ddb.adapterType = \"ide\"\n";
   disktest::WriteFile(z, text.data(), text.size());
   Sh("truncate -s 1M '" + P("z-flat.vmdk") + "'");
   DiskHandle h = Open(z, DISKLIB_OPEN_NOIO);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->capacity, 4096u);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);

   std::vector<std::string> listed;
   ASSERT_EQ(DiskLib_EnumerateFiles(z.c_str(), nullptr, CollectName, &listed),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(listed, std::vector<std::string>{P("z-flat.vmdk") + "/1"});

   std::string y = P("y.vmdk");
   ASSERT_EQ(DiskLib_Rename(z.c_str(), y.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"y-flat.vmdk", "y.vmdk"}));
   listed.clear();
   ASSERT_EQ(DiskLib_EnumerateFiles(y.c_str(), nullptr, CollectName, &listed),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(listed, std::vector<std::string>{P("y-flat.vmdk") + "/1"});
   ASSERT_EQ(DiskLib_Unlink(y.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(RenameTest, PartitionedDeviceTakesItsTableFileAlong)
{
   // An image with one partition, presented to the library as a SCSI disk.
   disktest::FakeDevices devices;
   std::string dev = P("dev.img");
   std::vector<uint8_t> img(8192 * 512);
   for (size_t i = 0; i < img.size(); i++) {
      img[i] = (uint8_t)(i / 512 * 7 + i);
   }
   uint8_t *entry = &img[446];
   memset(entry, 0, 64);
   entry[4] = 0x83;
   uint32 start = 63, size = 4000;
   memcpy(entry + 8, &start, 4);
   memcpy(entry + 12, &size, 4);
   img[510] = 0x55;
   img[511] = 0xAA;
   disktest::WriteFile(dev, img.data(), img.size());
   disktest::FakeDevice fake;
   fake.scsi = true;
   fake.geoErr = 0;
   fake.geo[0] = 1, fake.geo[1] = 255, fake.geo[2] = 63;
   devices.Add(dev, fake);

   DevPartitionList *parts = nullptr;
   ASSERT_EQ(GetPartitionList(dev.c_str(), &parts), DISKLIBERR_SUCCESS);
   ASSERT_EQ(parts->numPartitions, 1u);
   parts->partitions[0].selected = TRUE;
   DiskLibCreateParams p = Params(CREATETYPE_PARTITIONED_DEVICE, "a.vmdk", 0);
   p.size.partitions = parts;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DevCreate_FreePartitionList(parts);

   auto readAll = [&](const std::string &path) {
      std::vector<uint8_t> out(8192 * 512);
      DiskHandle h = Open(path);
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_Read(h, 0, 8192, out.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
         DiskLib_Close(h);
      }
      return out;
   };
   std::vector<uint8_t> before = readAll(P("a.vmdk"));
   ASSERT_EQ(DiskLib_Rename(P("a.vmdk").c_str(), P("b.vmdk").c_str(), nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"b-pt.vmdk", "b.vmdk", "dev.img"}));
   std::string desc = Sh("cat '" + P("b.vmdk") + "'");
   EXPECT_NE(desc.find("\"b-pt.vmdk\""), std::string::npos) << desc;
   EXPECT_EQ(desc.find("a-pt.vmdk"), std::string::npos) << desc;
   EXPECT_TRUE(readAll(P("b.vmdk")) == before);
}

}  // namespace
