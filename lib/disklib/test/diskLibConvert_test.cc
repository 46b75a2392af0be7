// Conversion and re-encryption through a temporary copy: the data survives a round trip
// plain -> phrase A -> phrase B -> plain (judged by qemu-img against a raw copy made
// before), nothing temporary is left, abort and the refusals leave the source as it was,
// and a commit killed at any moment leaves one complete disk that the next start puts
// back under the disk's name.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cloneTestUtil.h"
#include "devTestUtil.h"
#include "diskLib.h"
#include "diskLibConvert.h"
#include "diskLibCreate.h"
#include "diskLibCreateInt.h"
#include "diskLibDB.h"
#include "extent.h"
#include "keySafe.h"

namespace {

using disktest::PassRing;

const SectorType kCapacity = 4096;

class ConvertTest : public clonetest::DiskFixture {
protected:
   void SetUp() override
   {
      clonetest::DiskFixture::SetUp();
      alpha = PassRing("alpha phrase");
      beta = PassRing("beta phrase");
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(alpha);
      KeySafeUserRing_Destroy(beta);
      clonetest::DiskFixture::TearDown();
   }

   /* A plain sparse disk with data in a few places and its raw image made by qemu-img. */
   void MakeSource(const std::string &name,
                   DiskLibCreateType type = CREATETYPE_MONOLITHIC_SPARSE)
   {
      DiskLibCreateParams p = Params(type, name, kCapacity);
      ASSERT_EQ(0u, DiskLib_Create(&p, NULL, NULL));
      DiskHandle h = Open(P(name));
      std::mt19937 rng(7);
      for (SectorType at : {(SectorType)0, (SectorType)300, (SectorType)2049, kCapacity - 9}) {
         std::vector<uint8_t> buf(9 * 512);
         for (auto &b : buf) {
            b = (uint8_t)rng();
         }
         ASSERT_EQ(0u, DiskLib_Write(h, at, 9, buf.data(), NULL, NULL));
      }
      ASSERT_EQ(0u, DiskLib_Close(h));
      std::string out = Qemu("convert -f vmdk -O raw '" + P(name) + "' '" + P("raw.img") + "'");
      ASSERT_EQ(0, rc) << out;
   }

   /* The whole virtual disk through the library, or empty when it does not open. */
   std::vector<uint8_t> Contents(const std::string &path, KeySafeUserRing *ring)
   {
      DiskHandle h = NULL;
      if (DiskLib_Open(path.c_str(), DISKLIB_OPEN_RDONLY, ring, &h) != 0) {
         return {};
      }
      std::vector<uint8_t> data(kCapacity * 512);
      DiskLibError err = DiskLib_Read(h, 0, kCapacity, data.data(), NULL, NULL);
      DiskLib_Close(h);
      return err == 0 ? data : std::vector<uint8_t>();
   }
   std::vector<uint8_t> Raw() { return ReadAll(P("raw.img")); }
   static std::vector<uint8_t> ReadAll(const std::string &path)
   {
      FILE *f = fopen(path.c_str(), "rb");
      std::vector<uint8_t> v;
      if (f != nullptr) {
         uint8_t buf[65536];
         size_t n;
         while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            v.insert(v.end(), buf, buf + n);
         }
         fclose(f);
      }
      return v;
   }

   DiskLibError Start(const std::string &name, KeySafeUserRing *oldRing,
                      KeySafeUserRing *newRing, DiskLibConversion **c,
                      DiskLibProgressFunc pf = NULL, void *pd = NULL)
   {
      DiskLibEncryptionParams enc;
      memset(&enc, 0, sizeof enc);
      enc.mode = newRing != NULL ? 1 : 0;
      enc.userRing = newRing;
      return DiskLib_ReencryptStart(P(name).c_str(), oldRing, &enc, NULL, pf, pd, c);
   }

   KeySafeUserRing *alpha = nullptr;
   KeySafeUserRing *beta = nullptr;
};

Bool
CountCalls(void *data, uint64 done, uint64 total)
{
   auto *last = static_cast<std::pair<uint64, uint64> *>(data);
   *last = {done, total};
   return TRUE;
}

Bool
Cancel(void *, uint64, uint64)
{
   return FALSE;
}

TEST_F(ConvertTest, RoundTripThroughTwoPhrasesKeepsTheData)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   MakeSource("d.vmdk");
   const std::vector<uint8_t> raw = Raw();
   ASSERT_EQ(kCapacity * 512, raw.size());

   struct Step {
      KeySafeUserRing *from, *to;
   } steps[] = {{NULL, alpha}, {alpha, beta}, {beta, NULL}};
   for (const Step &s : steps) {
      SCOPED_TRACE(s.to == alpha ? "to alpha" : s.to == beta ? "to beta" : "to plain");
      DiskLibConversion *c = NULL;
      std::pair<uint64, uint64> last{0, 0};
      ASSERT_EQ(0u, Start("d.vmdk", s.from, s.to, &c, CountCalls, &last));
      ASSERT_NE(nullptr, c);
      // The clone's progress runs to its total (of its two phases).
      EXPECT_NE(0u, last.second);
      EXPECT_EQ(last.second, last.first);
      EXPECT_EQ(P("d.vmdk-converttmp"), c->tmpPath);

      // The copy is a single-file sparse disk with grain 128 under the new key.
      DiskHandle h = NULL;
      ASSERT_EQ(0u, DiskLib_Open(c->tmpPath, DISKLIB_OPEN_NOIO, s.to, &h));
      DiskLibInfo *info = NULL;
      ASSERT_EQ(0u, DiskLib_GetInfo(h, &info));
      EXPECT_EQ((uint32)CREATETYPE_MONOLITHIC_SPARSE, info->createType);
      EXPECT_EQ(128u, info->firstExtentGrainSize);
      EXPECT_EQ(s.to != NULL, (bool)info->diskEncrypted);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      EXPECT_EQ(raw, Contents(c->tmpPath, s.to));

      ASSERT_EQ(0u, DiskLib_ReencryptCommit(c));
      EXPECT_EQ((std::vector<std::string>{"d.vmdk", "raw.img"}), Files());
      EXPECT_EQ(raw, Contents(P("d.vmdk"), s.to));
      if (s.to != NULL) {
         DiskHandle wrong = NULL;
         KeySafeUserRing *other = s.to == alpha ? beta : alpha;
         EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY,
                   DISKLIB_ERROR_CLASS(DiskLib_Open(P("d.vmdk").c_str(), 0, other, &wrong)));
      }
   }
   // Back in the clear: qemu-img reads the converted disk as the original.
   ExpectSameData(P("d.vmdk"), P("raw.img"));
   EXPECT_EQ(0, rc);
}

// Create parameters choose the copy's layout: single or split, sparse or preallocated;
// each converted disk reads in qemu-img as the original did.
TEST_F(ConvertTest, CreateParamsChooseTheLayout)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   struct Case {
      DiskLibCreateType type;
      std::vector<std::string> files;
   } cases[] = {{CREATETYPE_TWOGBMAX_FLAT, {"d-f001.vmdk", "d.vmdk", "raw.img"}},
                {CREATETYPE_MONOLITHIC_FLAT, {"d-flat.vmdk", "d.vmdk", "raw.img"}},
                {CREATETYPE_TWOGBMAX_SPARSE, {"d-s001.vmdk", "d.vmdk", "raw.img"}}};
   for (const Case &k : cases) {
      SCOPED_TRACE(k.type);
      MakeSource("d.vmdk");
      DiskLibCreateParams cp;
      memset(&cp, 0, sizeof cp);
      cp.createType = k.type;
      DiskLibEncryptionParams enc;
      memset(&enc, 0, sizeof enc);
      DiskLibConversion *c = NULL;
      ASSERT_EQ(0u, DiskLib_ReencryptStart(P("d.vmdk").c_str(), NULL, &enc, &cp, NULL, NULL,
                                           &c));
      ASSERT_EQ(0u, DiskLib_ConvertCommit(c));
      EXPECT_EQ(k.files, Files());
      DiskHandle h = Open(P("d.vmdk"), DISKLIB_OPEN_NOIO);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(0u, DiskLib_GetInfo(h, &info));
      EXPECT_EQ(k.type, info->createType);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      ExpectSameData(P("d.vmdk"), P("raw.img"));
      Sh("rm -f '" + dir + "'/*");
   }
}

TEST_F(ConvertTest, AbortRefusalsAndLeftoversLeaveTheSourceAsItWas)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   MakeSource("d.vmdk");
   const std::vector<uint8_t> before = ReadAll(P("d.vmdk"));

   DiskLibConversion *c = NULL;
   ASSERT_EQ(0u, Start("d.vmdk", NULL, alpha, &c));
   DiskLib_ReencryptAbort(c);
   EXPECT_EQ((std::vector<std::string>{"d.vmdk", "raw.img"}), Files());
   EXPECT_EQ(before, ReadAll(P("d.vmdk")));

   // A leftover copy from a crash is removed and made again.
   DiskLibCreateParams junk = Params(CREATETYPE_MONOLITHIC_SPARSE, "d.vmdk-converttmp", 2048);
   ASSERT_EQ(0u, DiskLib_Create(&junk, NULL, NULL));
   ASSERT_EQ(0u, Start("d.vmdk", NULL, alpha, &c));
   EXPECT_EQ(Raw(), Contents(c->tmpPath, alpha));
   DiskLib_ReencryptAbort(c);

   // Not enough room, a cancelled copy, a wrong old phrase: nothing is written or kept.
   diskLibMiscOptions.freeSpaceReserve = 1ull << 50;
   EXPECT_EQ((uint32)DISKLIBERR_NOSPACE, DISKLIB_ERROR_CLASS(Start("d.vmdk", NULL, alpha, &c)));
   EXPECT_EQ(nullptr, c);
   diskLibMiscOptions.freeSpaceReserve = saved.freeSpaceReserve;
   EXPECT_EQ((uint32)DISKLIBERR_CANCELLED,
             DISKLIB_ERROR_CLASS(Start("d.vmdk", NULL, alpha, &c, Cancel, NULL)));
   EXPECT_EQ(nullptr, c);
   EXPECT_EQ((std::vector<std::string>{"d.vmdk", "raw.img"}), Files());
   EXPECT_EQ(before, ReadAll(P("d.vmdk")));

   ASSERT_EQ(0u, Start("d.vmdk", NULL, alpha, &c));
   ASSERT_EQ(0u, DiskLib_ReencryptCommit(c));
   EXPECT_EQ((uint32)DISKLIBERR_NEEDKEY, DISKLIB_ERROR_CLASS(Start("d.vmdk", beta, NULL, &c)));
   EXPECT_EQ((std::vector<std::string>{"d.vmdk", "raw.img"}), Files());

   // Disks of current types need no migration and are left alone.
   const std::vector<uint8_t> now = ReadAll(P("d.vmdk"));
   EXPECT_EQ(0u, DiskLib_Migrate(P("d.vmdk").c_str(), TRUE, alpha, NULL, NULL));
   EXPECT_EQ(now, ReadAll(P("d.vmdk")));
}

// Legacy sparse disks: DiskLib_Create makes one of whole cylinders that reads as zeros; a
// clone of a current disk into one matches its source; DiskLib_Migrate turns one into a
// current single-file or split sparse disk with the same data (judged by qemu-img against
// a raw copy) and leaves none of the legacy files behind.
TEST_F(ConvertTest, LegacySparseCreateCloneAndMigrate)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   const SectorType cap = 4 * 16 * 63;   /* four whole cylinders of the legacy IDE layout */
   auto contents = [&](const std::string &path) {
      DiskHandle h = NULL;
      std::vector<uint8_t> data(cap * 512);
      if (DiskLib_Open(path.c_str(), DISKLIB_OPEN_RDONLY, NULL, &h) != 0) {
         return std::vector<uint8_t>();
      }
      DiskLibError err = DiskLib_Read(h, 0, cap, data.data(), NULL, NULL);
      DiskLib_Close(h);
      return err == 0 ? data : std::vector<uint8_t>();
   };

   DiskLibCreateParams lp = Params(CREATETYPE_LEGACY_SPARSE, "made.dsk", cap + 100);
   lp.adapterType = ADAPTER_IDE;
   ASSERT_EQ(0u, DiskLib_Create(&lp, NULL, NULL));
   EXPECT_EQ(std::vector<uint8_t>(cap * 512, 0), contents(P("made.dsk")));
   DiskHandle h = Open(P("made.dsk"), DISKLIB_OPEN_NOIO);
   ASSERT_NE(nullptr, h);
   DiskLibInfo *li = NULL;
   ASSERT_EQ(0u, DiskLib_GetInfo(h, &li));
   EXPECT_EQ(cap, li->capacity);
   EXPECT_EQ((uint32)CREATETYPE_LEGACY_SPARSE, (uint32)li->createType);
   DiskLib_FreeInfo(li);
   DiskLib_Close(h);

   /* A legacy disk is "ide" or "buslogic", and a clone takes its source's adapter. */
   DiskLibCreateParams sp = Params(CREATETYPE_MONOLITHIC_SPARSE, "src.vmdk", cap);
   sp.adapterType = ADAPTER_IDE;
   ASSERT_EQ(0u, DiskLib_Create(&sp, NULL, NULL));
   h = Open(P("src.vmdk"));
   std::mt19937 rng(11);
   for (SectorType at : {(SectorType)0, (SectorType)700, cap - 5}) {
      std::vector<uint8_t> buf(5 * 512);
      for (auto &b : buf) {
         b = (uint8_t)rng();
      }
      ASSERT_EQ(0u, DiskLib_Write(h, at, 5, buf.data(), NULL, NULL));
   }
   ASSERT_EQ(0u, DiskLib_Close(h));
   std::string out = Qemu("convert -f vmdk -O raw '" + P("src.vmdk") + "' '" + P("raw.img") + "'");
   ASSERT_EQ(0, rc) << out;
   const std::vector<uint8_t> raw = ReadAll(P("raw.img"));
   ASSERT_EQ(cap * 512, raw.size());

   for (Bool single : {TRUE, FALSE}) {
      SCOPED_TRACE(single ? "single file" : "split");
      Sh("rm -f '" + dir + "'/l*.dsk*");
      DiskHandle src = Open(P("src.vmdk"), DISKLIB_OPEN_RDONLY);
      ASSERT_NE(nullptr, src);
      DiskLibCreateParams cp = Params(CREATETYPE_LEGACY_SPARSE, "l.dsk", cap);
      ASSERT_EQ(0u, DiskLib_Clone(src, &cp, NULL, NULL));
      DiskLib_Close(src);
      EXPECT_EQ(raw, contents(P("l.dsk")));

      ASSERT_EQ(0u, DiskLib_Migrate(P("l.dsk").c_str(), single, NULL, NULL, NULL));
      h = Open(P("l.dsk"), DISKLIB_OPEN_NOIO);
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(0u, DiskLib_GetInfo(h, &li));
      EXPECT_EQ((uint32)(single ? CREATETYPE_MONOLITHIC_SPARSE : CREATETYPE_TWOGBMAX_SPARSE),
                (uint32)li->createType);
      EXPECT_EQ(cap, li->capacity);
      DiskLib_FreeInfo(li);
      DiskLib_Close(h);
      EXPECT_EQ(raw, contents(P("l.dsk")));
      ExpectSameData(P("l.dsk"), P("raw.img"));
      std::vector<std::string> want = {"l.dsk", "made.dsk", "raw.img", "src.vmdk"};
      if (!single) {
         want.push_back("l-s001.dsk");
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(want, Files());
   }
}

// A commit killed with SIGKILL at any moment leaves a complete disk under one of the two
// keys; the next start moves an aside copy back, so the disk's name holds it again.
TEST_F(ConvertTest, KilledCommitLeavesOneCompleteDisk)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   // Lock directories of killed processes wait out their owners; this test is about the
   // order of the renames, so it runs without them.
   diskLibMiscOptions.fileLocking = 0;
   MakeSource("d.vmdk");
   const std::vector<uint8_t> raw = Raw();
   // One whole commit tells how long one takes here, so that the kills fall all over it
   // (the length only places the kills; nothing is judged by it).
   DiskLibConversion *first = NULL;
   ASSERT_EQ(0u, Start("d.vmdk", NULL, alpha, &first));
   struct timespec t0, t1;
   clock_gettime(CLOCK_MONOTONIC, &t0);
   ASSERT_EQ(0u, DiskLib_ConvertCommit(first));
   clock_gettime(CLOCK_MONOTONIC, &t1);
   long span = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000 + 1;
   const int rounds = 12;
   KeySafeUserRing *current = alpha;
   for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE(round);
      KeySafeUserRing *next = current == alpha ? beta : alpha;
      DiskLibConversion *c = NULL;
      ASSERT_EQ(0u, Start("d.vmdk", current, next, &c));
      fflush(NULL);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         DiskLib_ConvertCommit(c);
         _exit(0);
      }
      usleep((useconds_t)(span * round / (rounds - 1)));
      kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      free(c->sourcePath);
      free(c->tmpPath);
      KeySafeUserRing_Destroy(c->newRing);
      KeySafeUserRing_Destroy(c->oldRing);
      free(c);

      // Whatever the moment, some name holds the whole data under one key.
      bool whole = false;
      for (const char *name : {"d.vmdk", "d.vmdk-convertold", "d.vmdk-converttmp"}) {
         for (KeySafeUserRing *r : {current, next}) {
            whole = whole || Contents(P(name), r) == raw;
         }
      }
      EXPECT_TRUE(whole);

      // A start (abandoned at once) sorts the names out; find which key the disk has now.
      DiskLibConversion *probe = NULL;
      KeySafeUserRing *holder = NULL;
      bool found = false;
      for (KeySafeUserRing *r : {current, next}) {
         if (!found && Start("d.vmdk", r, r, &probe) == 0) {
            found = true;
            holder = r;
            DiskLib_ReencryptAbort(probe);
         }
      }
      ASSERT_TRUE(found);
      EXPECT_EQ(raw, Contents(P("d.vmdk"), holder));
      // A lock directory of the killed process may stay; later locks see it is stale.
      std::vector<std::string> files = Files();
      files.erase(std::remove_if(files.begin(), files.end(),
                                 [](const std::string &f) {
                                    return f.size() > 4 && f.compare(f.size() - 4, 4, ".lck") == 0;
                                 }),
                  files.end());
      EXPECT_EQ((std::vector<std::string>{"d.vmdk", "raw.img"}), files);
      current = holder;
   }
}

uint32 renameSteps = 0, killAtStep = 0;

void
KillAtStep(uint32)
{
   if (renameSteps++ == killAtStep) {
      raise(SIGKILL);
   }
}

// A commit of a split disk (a sealed descriptor and its extent) killed at each step of
// either of its renames (the disk moved aside, the new copy moved in): the next start
// finishes or rolls back the cut rename and sorts the names out, so the disk's name
// holds the whole data under one of the keys and no other file is left.
TEST_F(ConvertTest, CommitKilledAtEachRenameStepLeavesOneCompleteDisk)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   diskLibMiscOptions.fileLocking = 0;   // a killed owner's lock would wait out its age
   MakeSource("d.vmdk", CREATETYPE_TWOGBMAX_SPARSE);
   const std::vector<uint8_t> raw = Raw();
   const std::vector<std::string> whole = Files();
   KeySafeUserRing *current = NULL;
   bool completed = false;
   for (killAtStep = 0; !completed && killAtStep < 32; killAtStep++) {
      SCOPED_TRACE("killed at step " + std::to_string(killAtStep));
      KeySafeUserRing *next = current == alpha ? beta : alpha;
      DiskLibConversion *c = NULL;
      ASSERT_EQ(0u, Start("d.vmdk", current, next, &c));
      fflush(NULL);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         renameSteps = 0;
         diskLibRenameStepHook = KillAtStep;
         _exit(DiskLib_ConvertCommit(c) == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      completed = WIFEXITED(status);
      if (completed) {
         EXPECT_EQ(WEXITSTATUS(status), 0);
      }
      free(c->sourcePath);
      free(c->tmpPath);
      KeySafeUserRing_Destroy(c->newRing);
      KeySafeUserRing_Destroy(c->oldRing);
      free(c);

      DiskLibConversion *probe = NULL;
      KeySafeUserRing *holder = NULL;
      bool found = false;
      for (KeySafeUserRing *r : {current, next}) {
         if (!found && Start("d.vmdk", r, r, &probe) == 0) {
            found = true;
            holder = r;
            DiskLib_ReencryptAbort(probe);
         }
      }
      ASSERT_TRUE(found) << testing::PrintToString(Files());
      EXPECT_EQ(raw, Contents(P("d.vmdk"), holder));
      EXPECT_EQ(whole, Files());
      current = holder;
   }
   EXPECT_TRUE(completed);
}

// A child disk is converted alone: the new child keeps the old one's parent (its hint
// and content ID), reads as the old chain did (explicit zeros over parent data included),
// the parent is untouched and no temporary parent is left.
TEST_F(ConvertTest, ChildIsConvertedOverItsOwnParent)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   std::string base = P("base.vmdk"), child = P("child.vmdk"), ref = P("ref.raw");
   Qemu("create -f vmdk '" + base + "' 2M");
   QemuWrite(base, "vmdk", 0, 1 << 20, 0x61);
   std::string baseBefore = Sh("md5sum < '" + base + "'");
   DiskHandle parent = Open(base, DISKLIB_OPEN_RDONLY);
   ASSERT_NE(nullptr, parent);
   DiskLibCreateParams p = Params(CREATETYPE_MONOLITHIC_SPARSE, "child.vmdk", 0);
   p.changeTracking = DISKLIB_CTK_NONE;
   ASSERT_EQ(0u, DiskLib_CreateChild(parent, &p, NULL, NULL));
   DiskLib_Close(parent);
   DiskHandle h = Open(child, DISKLIB_OPEN_FOLLOW_PARENT);
   std::vector<uint8_t> ones(64 * 512, 0x72), zeros(16 * 512, 0);
   ASSERT_EQ(0u, DiskLib_Write(h, 1024, 64, ones.data(), NULL, NULL));
   ASSERT_EQ(0u, DiskLib_Write(h, 8, 16, zeros.data(), NULL, NULL));
   DiskLib_Close(h);
   Qemu("convert -f vmdk -O raw '" + child + "' '" + ref + "'");
   ASSERT_EQ(0, rc);
   std::vector<uint8_t> want = ReadAll(ref);

   DiskLibConversion *c = NULL;
   ASSERT_EQ(0u, Start("child.vmdk", NULL, alpha, &c));
   ASSERT_EQ(0u, DiskLib_ReencryptCommit(c));
   EXPECT_EQ((std::vector<std::string>{"base.vmdk", "child-s001.vmdk", "child.vmdk", "ref.raw"}),
             Files());
   EXPECT_EQ(baseBefore, Sh("md5sum < '" + base + "'"));

   h = NULL;
   ASSERT_EQ(0u, DiskLib_Open(child.c_str(), DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY,
                              alpha, &h));
   DiskLibInfo *info = NULL;
   ASSERT_EQ(0u, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(2u, info->numLinks);
   std::vector<uint8_t> got(info->capacity * 512);
   DiskLib_FreeInfo(info);
   ASSERT_EQ(0u, DiskLib_Read(h, 0, got.size() / 512, got.data(), NULL, NULL));
   DiskLib_Close(h);
   EXPECT_TRUE(want == got);
   std::string desc = Sh("cat '" + child + "'");
   EXPECT_NE(std::string::npos, desc.find("parentFileNameHint=\"base.vmdk\"")) << desc;
}

// A legacy plain disk keeps its extent files untouched: a current flat descriptor naming
// them replaces the old one (one extent: monolithicFlat, more: twoGbMaxExtentFlat), a
// leftover "-migratetmp" goes, and qemu-img reads the result as the raw concatenation.
TEST_F(ConvertTest, LegacyPlainMigratesOverItsOwnExtents)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   struct Case {
      std::vector<SectorType> lengths;
      DiskLibCreateType want;
   } cases[] = {{{96}, CREATETYPE_MONOLITHIC_FLAT},
                {{64, 128, 32}, CREATETYPE_TWOGBMAX_FLAT}};
   std::mt19937 rng(5);
   for (const Case &k : cases) {
      SCOPED_TRACE(k.want);
      Sh("rm -f '" + dir + "'/*");
      std::string text = "#vm|VERSION 3\nDRIVETYPE scsi\nCYLINDERS 1\n";
      std::vector<uint8_t> raw;
      std::vector<std::string> want = {"l.dsk", "raw.img"};
      SectorType at = 0;
      for (size_t i = 0; i < k.lengths.size(); i++) {
         std::vector<uint8_t> data(k.lengths[i] * 512);
         for (auto &b : data) {
            b = (uint8_t)rng();
         }
         std::string name = "p" + std::to_string(i + 1) + ".dat";
         FILE *f = fopen(P(name).c_str(), "wb");
         ASSERT_NE(nullptr, f);
         fwrite(data.data(), 1, data.size(), f);
         fclose(f);
         raw.insert(raw.end(), data.begin(), data.end());
         text += "ACCESS \"" + name + "\" " + std::to_string(at) + " " +
                 std::to_string(k.lengths[i]) + "\n";
         at += k.lengths[i];
         want.push_back(name);
      }
      std::sort(want.begin(), want.end());
      FILE *f = fopen(P("raw.img").c_str(), "wb");
      fwrite(raw.data(), 1, raw.size(), f);
      fclose(f);
      f = fopen(P("l.dsk").c_str(), "wb");
      fputs(text.c_str(), f);
      fclose(f);
      f = fopen(P("l.dsk-migratetmp").c_str(), "wb");
      fputs("left by a crash\n", f);
      fclose(f);
      std::vector<std::vector<uint8_t>> extentsBefore;
      for (const std::string &n : want) {
         extentsBefore.push_back(ReadAll(P(n)));
      }

      DiskHandle h = Open(P("l.dsk"), DISKLIB_OPEN_NOIO);
      ASSERT_NE(nullptr, h);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(0u, DiskLib_GetInfo(h, &info));
      ASSERT_EQ((uint32)CREATETYPE_LEGACY_PLAIN, (uint32)info->createType);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);

      ASSERT_EQ(0u, DiskLib_Migrate(P("l.dsk").c_str(), TRUE, NULL, NULL, NULL));
      EXPECT_EQ(want, Files());
      // Only the descriptor changed.
      for (size_t i = 0; i < want.size(); i++) {
         if (want[i] != "l.dsk") {
            EXPECT_EQ(extentsBefore[i], ReadAll(P(want[i]))) << want[i];
         }
      }
      h = Open(P("l.dsk"), DISKLIB_OPEN_RDONLY);
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(0u, DiskLib_GetInfo(h, &info));
      EXPECT_EQ((uint32)k.want, (uint32)info->createType);
      EXPECT_EQ(raw.size() / 512, info->capacity);
      DiskLib_FreeInfo(info);
      uint32 adapter = 0;
      EXPECT_EQ(0u, DiskLib_GetAdapterType(h, &adapter));
      EXPECT_EQ((uint32)ADAPTER_BUSLOGIC, adapter);
      std::vector<uint8_t> got(raw.size());
      ASSERT_EQ(0u, DiskLib_Read(h, 0, got.size() / 512, got.data(), NULL, NULL));
      DiskLib_Close(h);
      EXPECT_TRUE(raw == got);
      ExpectSameData(P("l.dsk"), P("raw.img"));
      // A second migration finds nothing to do.
      std::vector<uint8_t> desc = ReadAll(P("l.dsk"));
      DiskLib_Migrate(P("l.dsk").c_str(), TRUE, NULL, NULL, NULL);
      EXPECT_EQ(desc, ReadAll(P("l.dsk")));
   }

   // An extent on a host device is refused and the disk is left as it was.
   disktest::FakeDevices devices;
   disktest::FakeDevice dev;   // a SCSI disk of one cylinder: 16 heads, 8 sectors
   dev.scsi = true;
   dev.geoErr = 0;
   dev.geo[0] = 1, dev.geo[1] = 16, dev.geo[2] = 8;
   devices.Add(P("p2.dat"), dev);
   std::string text = "#vm|VERSION 3\nDRIVETYPE ide\nACCESS \"p1.dat\" 0 64\n"
                      "ACCESS \"p2.dat\" 64 128\n";
   FILE *f = fopen(P("l.dsk").c_str(), "wb");
   fputs(text.c_str(), f);
   fclose(f);
   const std::vector<std::string> before = Files();
   EXPECT_EQ((uint32)DISKLIBERR_INVAL,
             DISKLIB_ERROR_CLASS(DiskLib_Migrate(P("l.dsk").c_str(), TRUE, NULL, NULL, NULL)));
   EXPECT_EQ(before, Files());
   const std::vector<uint8_t> desc = ReadAll(P("l.dsk"));
   EXPECT_EQ(text, std::string(desc.begin(), desc.end()));
}

TEST(ConvertNames, CustomExtentNames)
{
   struct {
      const char *path;
      uint32 n;
      const char *want;
   } cases[] = {{"/d/disk.vmdk-converttmp", 1, "/d/disk-c001.vmdk-converttmp"},
                {"/d/disk.vmdk", 12, "/d/disk-c012.vmdk"},
                {"/d.x/disk", 3, "/d.x/disk-c003"},
                {"disk.a.b", 999, "disk.a-c999.b"}};
   for (const auto &k : cases) {
      char *got = DiskLibConvertExtentName(k.path, k.n);
      EXPECT_STREQ(k.want, got);
      free(got);
   }
}

// Conversion into a caller's custom extent list: the copy's extents are named from the
// temporary path, commit renames every file to the disk's name, and the reopened disk
// reads as the raw copy qemu-img made of the source; abort leaves no file.
TEST_F(ConvertTest, CustomExtentListConvertAndReencrypt)
{
   if (!clonetest::HaveQemu()) {
      GTEST_SKIP() << "qemu-img is not installed";
   }
   auto flat = [](SectorType length) {
      DiskLibExtentCreateParam e;
      memset(&e, 0, sizeof e);
      e.perm = EXTENT_ACCESS_RW;
      e.length = length;
      e.type = EXTENT_FLAT;
      e.u.flat.create = TRUE;
      e.u.flat.allocate = FLAT_ZERO_PRE_ALLOCATE;
      return e;
   };
   auto sparse = [](SectorType length) {
      DiskLibExtentCreateParam e;
      memset(&e, 0, sizeof e);
      e.perm = EXTENT_ACCESS_RW;
      e.length = length;
      e.type = EXTENT_SPARSE;
      e.u.sparse.grainSize = 128;
      e.u.sparse.sparseLegacyType = 1;
      return e;
   };
   struct Case {
      KeySafeUserRing *to;
      std::vector<DiskLibExtentCreateParam> extents;
   } cases[] = {{NULL, {flat(1024), flat(3072)}},
                {alpha, {flat(1000), sparse(2048), flat(1048)}}};
   for (const Case &k : cases) {
      SCOPED_TRACE(k.to != NULL ? "encrypted" : "plain");
      Sh("rm -f '" + dir + "'/*");
      MakeSource("d.vmdk");
      const std::vector<uint8_t> raw = Raw();
      std::vector<DiskLibExtentCreateParam> ext = k.extents;
      DiskLibEncryptionParams enc;
      memset(&enc, 0, sizeof enc);
      enc.mode = k.to != NULL ? 1 : 0;
      enc.userRing = k.to;
      DiskLibCreateParams cp;
      memset(&cp, 0, sizeof cp);
      cp.adapterType = ADAPTER_LSILOGIC;
      cp.createType = CREATETYPE_CUSTOM;
      cp.changeTracking = DISKLIB_CTK_NONE;
      cp.encParams = &enc;
      cp.size.numExtents = (uint32)ext.size();
      cp.u.custom.extents = ext.data();

      std::vector<std::string> tmpFiles = {"d.vmdk", "d.vmdk-converttmp", "raw.img"};
      std::vector<std::string> final = {"d.vmdk", "raw.img"};
      for (size_t i = 1; i <= ext.size(); i++) {
         char n[32];
         snprintf(n, sizeof n, "d-c%03zu", i);
         tmpFiles.push_back(std::string(n) + ".vmdk-converttmp");
         final.push_back(std::string(n) + ".vmdk");
      }
      std::sort(tmpFiles.begin(), tmpFiles.end());
      std::sort(final.begin(), final.end());

      DiskLibConversion *c = NULL;
      ASSERT_EQ(0u, DiskLibReencryptStartInt(P("d.vmdk").c_str(), NULL, &cp, NULL, NULL, &c));
      EXPECT_EQ(ext.data(), cp.u.custom.extents);
      EXPECT_EQ(nullptr, ext[0].backingFile);   // the caller's array is not kept
      EXPECT_EQ(tmpFiles, Files());
      DiskLib_ConvertAbort(c);
      EXPECT_EQ((std::vector<std::string>{"d.vmdk", "raw.img"}), Files());

      ASSERT_EQ(0u, DiskLibReencryptStartInt(P("d.vmdk").c_str(), NULL, &cp, NULL, NULL, &c));
      EXPECT_EQ(raw, Contents(c->tmpPath, k.to));
      ASSERT_EQ(0u, DiskLib_ConvertCommit(c));
      EXPECT_EQ(final, Files());
      DiskHandle h = NULL;
      ASSERT_EQ(0u, DiskLib_Open(P("d.vmdk").c_str(), DISKLIB_OPEN_NOIO, k.to, &h));
      DiskLibInfo *info = NULL;
      ASSERT_EQ(0u, DiskLib_GetInfo(h, &info));
      EXPECT_EQ((uint32)CREATETYPE_CUSTOM, (uint32)info->createType);
      EXPECT_EQ(k.to != NULL, (bool)info->diskEncrypted);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      EXPECT_EQ(raw, Contents(P("d.vmdk"), k.to));

      // Converting the custom disk again (a custom list is split and sparse) moves its
      // numbered extents aside with it and removes them on commit.
      ASSERT_EQ(0u, Start("d.vmdk", k.to, NULL, &c));
      ASSERT_EQ(0u, DiskLib_ConvertCommit(c));
      EXPECT_EQ((std::vector<std::string>{"d-s001.vmdk", "d.vmdk", "raw.img"}), Files());
      EXPECT_EQ(raw, Contents(P("d.vmdk"), NULL));
   }
}

} // namespace
