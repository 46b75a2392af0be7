// Rewriting a stopped VM's protection: between the clear and the protected states and to
// a new data-file key, with the disk content checked by qemu-img against a raw copy made
// before, and refusals that must leave every file as it was.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "../../snapshot/test/vmFixture.h"
#include "dictionary.h"
#include "diskLib.h"
#include "keySafe.h"
#include "logCapture.h"
#include "vmEncryptor.h"
#include "vmEncryptorInt.h"

using namespace vmfix;

namespace {

class VMEncryptorReencrypt : public VmTest {
protected:
   void RoundTrip(bool snapshot);

   void SetUp() override
   {
      VmTest::SetUp();
      ASSERT_EQ(KeySafeUserRing_Create(&pw_), KEYSAFE_SUCCESS);
      ASSERT_EQ(KeySafeUserRing_AddPassphrase(pw_, "right"), KEYSAFE_SUCCESS);
      ASSERT_EQ(KeySafeUserRing_Create(&wrong_), KEYSAFE_SUCCESS);
      ASSERT_EQ(KeySafeUserRing_AddPassphrase(wrong_, "wrong"), KEYSAFE_SUCCESS);
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(pw_);
      KeySafeUserRing_Destroy(wrong_);
      // What a test put beside its VM directory goes even when it stopped half-way.
      for (const char *side : {".pristine", ".clone", ".small"}) {
         Sh("rm -rf " + Q(dir_ + side));
      }
      VmTest::TearDown();
   }
   // A VM with two disks holding known data and an nvram; with a snapshot the .vmsd, the
   // snapshot's files and child disks take part as well. Small: a tenth of the data, for
   // tests that rewrite the VM many times.
   void MakeVmWithData(bool snapshot = false, bool small = false)
   {
      MakeVm({{"scsi0:0", "a.vmdk", "", small ? "2M" : ""},
              {"scsi0:1", "b.vmdk", "", small ? "1M" : "8M"}},
             "nvram = \"vm.nvram\"\n");
      WriteFile(P("vm.nvram"), std::string(4096, 'n'));
      ASSERT_TRUE(WritePattern(P("a.vmdk"), 0x5a, "0", small ? "128k" : "1M"));
      ASSERT_TRUE(WritePattern(P("b.vmdk"), 0x33, small ? "512k" : "4M", "64k"));
      if (snapshot) {
         ASSERT_TRUE(RawCopy(P("a.vmdk"), P("a0.raw")));
         uint32 uid = 0;
         ASSERT_TRUE(Snapshot_IsSuccess(
            Snapshot_Create(Cfg().c_str(), NULL, NULL, "s1", NULL, 0, &uid)));
         // Data written after the snapshot lands in the child disks.
         ASSERT_TRUE(WritePattern(CurrentDisk("a"), 0x77, small ? "1M" : "2M", "128k"));
      }
      ASSERT_TRUE(RawCopy(CurrentDisk("a"), P("a.raw")));
      ASSERT_TRUE(RawCopy(CurrentDisk("b"), P("b.raw")));
   }
   // The current disk of a base name, as the configuration names it after the snapshot.
   std::string CurrentDisk(const std::string &base)
   {
      std::string out = oracle::Shell("ls " + Q(dir_) + " | grep '^" + base +
                                      "-0.*\\.vmdk$' | sort | tail -1");
      while (!out.empty() && out.back() == '\n') {
         out.pop_back();
      }
      return out.empty() ? P(base + ".vmdk") : P(out);
   }
   std::string Leftovers()
   {
      return oracle::Shell("find " + Q(dir_) + " -name '*.tmp*' -o -name '*-converttmp*'" +
                           " -o -name '*-convertold*' -o -name '*-commit*'");
   }
   std::string Checksums()
   {
      return oracle::Shell("cd " + Q(dir_) + " && find . -type f | sort | xargs sha1sum");
   }
   KeySafeUserRing *pw_ = NULL;
   KeySafeUserRing *wrong_ = NULL;
};

// The whole chain of a disk read through our library with the VM's data-file ring (and
// its ancestors), compared with a raw image made before.
bool ReadsAs(const std::string &cfg, KeySafeUserRing *ring, const std::string &disk,
             const std::string &raw)
{
   Dictionary *d = Dictionary_Create();
   KeySafeUserRing *anc = NULL, *data = NULL;
   bool ok = Dictionary_LoadAndUnlock(d, cfg.c_str(), NULL, ring, DICT_LEVEL_FILE) &&
             VMEncryptorGetAncestorDataFileRing(d, &anc, &data) == 0;
   Dictionary_Free(d);
   DiskHandle h = NULL;
   ok = ok && DiskLib_Open(disk.c_str(), DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY,
                           data, &h) == 0;
   std::string want = ReadFile(raw);
   std::string got(want.size(), '\0');
   ok = ok && DiskLib_Read(h, 0, got.size() / 512, (uint8 *)&got[0], NULL, NULL) == 0 &&
        got == want;
   if (h != NULL) {
      DiskLib_Close(h);
   }
   KeySafeUserRing_Destroy(anc);
   KeySafeUserRing_Destroy(data);
   return ok;
}

std::string DataFileKey(const std::string &cfg, KeySafeUserRing *ring)
{
   Dictionary *d = Dictionary_Create();
   std::string key;
   if (Dictionary_LoadAndUnlock(d, cfg.c_str(), NULL, ring, DICT_LEVEL_FILE)) {
      char *k = Dict_GetString(d, "", "dataFileKey");
      key = k != NULL ? k : "";
      free(k);
   }
   Dictionary_Free(d);
   return key;
}

// Clear to each protected state, a new data-file key, and back to clear: every file
// follows the state, and the disks read back the data they held before. With a snapshot
// the child disks (converted on their own, over the parent) and the snapshot's files and
// .vmsd follow as well, and the parent's content is unchanged.
void VMEncryptorReencrypt::RoundTrip(bool snapshot)
{
   MakeVmWithData(snapshot);
   if (::testing::Test::HasFatalFailure()) {
      return;
   }
   // The snapshot VM is also suspended: its state files follow the state too.
   if (snapshot) {
      Suspend();
   }
   std::string vmss = snapshot ? ReadFile(P("vm.vmss")) : "";
   std::string cfg = Cfg();
   std::string vmsn = snapshot ? oracle::Shell("ls " + Q(dir_) + "/*.vmsn") : "";
   while (!vmsn.empty() && vmsn.back() == '\n') {
      vmsn.pop_back();
   }
   for (int32 state : {1, 2, 3}) {
      SCOPED_TRACE(state);
      LogCapture logs;
      ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg.c_str(), state, NULL, NULL, NULL, pw_,
                                             NULL, NULL),
                0) << logs.text();
      EXPECT_EQ(Leftovers(), "");
      EXPECT_TRUE(Dictionary_IsFileEncrypted(cfg.c_str()));
      EXPECT_EQ(oracle::Shell("xxd -l4 -p " + Q(P("vm.nvram"))), "9edd4389\n");
      if (snapshot) {
         EXPECT_EQ(oracle::Shell("xxd -l4 -p " + Q(vmsn)), "9edd4389\n");
         EXPECT_EQ(oracle::Shell("xxd -l4 -p " + Q(P("vm.vmss"))), "9edd4389\n");
         EXPECT_EQ(oracle::Shell("xxd -l4 -p " + Q(P("vm.vmem"))), "9edd4389\n");
         EXPECT_TRUE(Dictionary_IsFileEncrypted(P("vm.vmsd").c_str()));
      }
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), pw_, NULL), 0)
         << logs.text();
      // Sealed descriptors: the outside reader cannot open the disks any more.
      EXPECT_NE(Sh("qemu-img info -f vmdk " + Q(CurrentDisk("a"))), 0);

      std::string before = DataFileKey(cfg, pw_);
      ASSERT_FALSE(before.empty());
      ASSERT_EQ(VMEncryptor_ReencryptVM(cfg.c_str(), TRUE, NULL, NULL, pw_, NULL, NULL), 0)
         << logs.text();
      EXPECT_EQ(Leftovers(), "");
      std::string after = DataFileKey(cfg, pw_);
      EXPECT_FALSE(after.empty());
      EXPECT_NE(after, before);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), pw_, NULL), 0)
         << logs.text();

      ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg.c_str(), 0, NULL, NULL, pw_, NULL, NULL,
                                             NULL),
                0) << logs.text();
      EXPECT_EQ(Leftovers(), "");
      EXPECT_FALSE(Dictionary_IsFileEncrypted(cfg.c_str()));
      EXPECT_EQ(ReadFile(cfg).find("dataFileKey"), std::string::npos);
      EXPECT_EQ(ReadFile(P("vm.nvram")), std::string(4096, 'n'));
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), NULL, NULL), 0)
         << logs.text();
      EXPECT_TRUE(SameContent(CurrentDisk("a"), P("a.raw")));
      EXPECT_TRUE(SameContent(CurrentDisk("b"), P("b.raw")));
      if (snapshot) {
         EXPECT_FALSE(Dictionary_IsFileEncrypted(P("vm.vmsd").c_str()));
         EXPECT_NE(oracle::Shell("xxd -l4 -p " + Q(vmsn)), "9edd4389\n");
         EXPECT_TRUE(SameContent(P("a.vmdk"), P("a0.raw")));
         EXPECT_EQ(BackingOf(CurrentDisk("a")), P("a.vmdk"));
         EXPECT_EQ(ReadFile(P("vm.vmss")), vmss);
         EXPECT_EQ(ReadFile(P("vm.vmem")), std::string(8192, 'm'));
      }
   }
}

TEST_F(VMEncryptorReencrypt, ClearToProtectedAndBack)
{
   RoundTrip(false);
}

TEST_F(VMEncryptorReencrypt, WithSnapshotClearToProtectedAndBack)
{
   RoundTrip(true);
}

// Refusals change nothing: a wrong password, a protected target without a ring, an
// unknown state, and a cancel from the progress function during the first disk copy.
// (Then a change of ring with a change of state, and back.)
// The validation of a protected VM looks at the files of its snapshots too: a snapshot
// state file or a snapshot's disk left in the clear fails it, each with its own result.
TEST_F(VMEncryptorReencrypt, ValidationChecksEverySnapshotsFiles)
{
   MakeVmWithData(true, true);
   ASSERT_FALSE(::testing::Test::HasFatalFailure());
   std::string cfg = Cfg();
   LogCapture logs;
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg.c_str(), 2, NULL, NULL, NULL, pw_, NULL, NULL),
             0) << logs.text();
   ASSERT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), pw_, NULL), 0) << logs.text();
   std::string vmsn = oracle::Shell("ls " + Q(dir_) + "/*.vmsn");
   while (!vmsn.empty() && vmsn.back() == '\n') {
      vmsn.pop_back();
   }
   const struct {
      const char *what;
      std::string path;
      std::string clear;   // a shell command that puts a clear file there
      int result;
   } cases[] = {
      {"snapshot state file", vmsn, "printf clear > " + Q(vmsn), 6},
      {"snapshot's disk", P("a.vmdk"), "qemu-img create -q -f vmdk " + Q(P("a.vmdk")) + " 2M", 11},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(Sh("cp -p " + Q(c.path) + " " + Q(c.path + ".keep")), 0);
      ASSERT_EQ(Sh(c.clear), 0);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), pw_, NULL), c.result)
         << logs.text();
      ASSERT_EQ(Sh("mv " + Q(c.path + ".keep") + " " + Q(c.path)), 0);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), pw_, NULL), 0)
         << logs.text();
   }
}

TEST_F(VMEncryptorReencrypt, RefusalsLeaveEverythingAsItWas)
{
   MakeVmWithData();
   LogCapture logs;
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 1, NULL, NULL, NULL, pw_, NULL, NULL),
             0) << logs.text();
   std::string sums = Checksums();
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 0, NULL, NULL, wrong_, NULL, NULL,
                                          NULL),
             18);
   EXPECT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), TRUE, NULL, NULL, wrong_, NULL, NULL), 18);
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 2, NULL, NULL, pw_, NULL, NULL, NULL),
             9);
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 4, NULL, NULL, pw_, pw_, NULL, NULL),
             9);
   auto no = [](void *, int) -> Bool { return FALSE; };
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 0, NULL, NULL, pw_, NULL, no, NULL),
             13);
   EXPECT_EQ(Leftovers(), "");
   EXPECT_EQ(Checksums(), sums);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, NULL), 0);

   // A change of state with a change of ring: the VM then opens with the new ring only.
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 3, NULL, NULL, pw_, wrong_, NULL,
                                          NULL),
             0) << logs.text();
   EXPECT_EQ(Leftovers(), "");
   EXPECT_EQ(DataFileKey(Cfg(), pw_), "");
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), wrong_, NULL), 0)
      << logs.text();
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 1, NULL, NULL, wrong_, pw_, NULL,
                                          NULL),
             0) << logs.text();

   // The VM is still whole: the right password takes it back to clear data.
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 0, NULL, NULL, pw_, NULL, NULL, NULL),
             0);
   EXPECT_TRUE(SameContent(CurrentDisk("a"), P("a.raw")));
   EXPECT_TRUE(SameContent(CurrentDisk("b"), P("b.raw")));
}

} // namespace

namespace {

int killAtStep = -1;

void KillAt(int step)
{
   if (step == killAtStep) {
      raise(SIGKILL);
   }
}

struct KillCase {
   const char *name;
   int32 from, to;
   bool newKey; // ReencryptVM rather than a change of state
};

void PrintTo(const KillCase &c, std::ostream *os)
{
   *os << c.name;
}

class VMEncryptorKilledCommit : public VMEncryptorReencrypt,
                                public ::testing::WithParamInterface<KillCase> {};

// A re-encryption killed before each commit step in turn (the first kill comes right
// after the commit record is written): the next operation on the VM finishes the commit,
// every file then follows the new state, and the disks read back what they held.
TEST_P(VMEncryptorKilledCommit, IsFinishedByTheNextOperation)
{
   const KillCase c = GetParam();
   MakeVmWithData(true, true);
   std::string pristine = dir_ + ".pristine";
   auto op = [&](const KillCase &c) {
      return c.newKey ? VMEncryptor_ReencryptVM(Cfg().c_str(), TRUE, NULL, NULL, pw_, NULL,
                                                NULL)
                      : VMEncryptor_SetVMCryptoState(Cfg().c_str(), c.to, NULL, NULL,
                                                     c.from != 0 ? pw_ : NULL,
                                                     c.to != 0 ? pw_ : NULL, NULL, NULL);
   };
   if (c.from != 0) {
      ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), c.from, NULL, NULL, NULL, pw_,
                                             NULL, NULL),
                0);
   }
   ASSERT_EQ(Sh("rm -rf " + Q(pristine) + " && cp -a " + Q(dir_) + " " + Q(pristine)), 0);
   bool finished = false;
   for (int step = 0; step < 64 && !finished; step++) {
      SCOPED_TRACE(step);
      ASSERT_EQ(Sh("rm -rf " + Q(dir_) + " && cp -a " + Q(pristine) + " " + Q(dir_)), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         killAtStep = step;
         VMEncryptorSetCommitHook(KillAt);
         _exit(op(c));
      }
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      if (WIFEXITED(st)) {
         // Past the last step: the run went through.
         ASSERT_EQ(WEXITSTATUS(st), 0);
         ASSERT_GT(step, 0);
         finished = true;
      } else {
         ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
         EXPECT_TRUE(Exists(Cfg() + "-commit"));
      }
      LogCapture logs;
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, NULL), 0)
         << logs.text();
      EXPECT_EQ(oracle::Shell("ls " + Q(dir_) + " | grep -e -commit -e '\\.tmp' "
                              "-e -convert"),
                "");
      EXPECT_EQ(Dictionary_IsFileEncrypted(Cfg().c_str()), c.to != 0);
      // The disks read back the same under the new state (clear ones by qemu-img too).
      EXPECT_TRUE(ReadsAs(Cfg(), pw_, CurrentDisk("a"), P("a.raw")));
      EXPECT_TRUE(ReadsAs(Cfg(), pw_, CurrentDisk("b"), P("b.raw")));
      EXPECT_TRUE(ReadsAs(Cfg(), pw_, P("a.vmdk"), P("a0.raw")));
      if (c.to == 0) {
         EXPECT_TRUE(SameContent(CurrentDisk("a"), P("a.raw")));
      }
   }
   EXPECT_TRUE(finished);
   Sh("rm -rf " + Q(pristine));
}

INSTANTIATE_TEST_SUITE_P(
   States, VMEncryptorKilledCommit,
   ::testing::Values(KillCase{"ClearToEncrypted", 0, 1, false},
                     KillCase{"ObfuscatedToClear", 2, 0, false},
                     KillCase{"NewKeyEncrypted", 3, 3, true}),
   [](const ::testing::TestParamInfo<KillCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

struct DiskShape {
   bool compressed;
   int32 createType;
};

DiskShape ShapeOf(const std::string &disk, KeySafeUserRing *ring)
{
   DiskShape s = {false, -1};
   DiskHandle h = NULL;
   DiskLibInfo *info = NULL;
   if (DiskLib_Open(disk.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, ring, &h) == 0) {
      if (DiskLib_GetInfo(h, &info) == 0) {
         s.compressed = info->compression != 0;
         s.createType = info->createType;
         DiskLib_FreeInfo(info);
      }
      DiskLib_Close(h);
   }
   return s;
}

// Disk operations with or without a change of state: compress, uncompress and flat, an
// independent disk kept uncompressed (and uncompressed when it is compressed now), and
// the data the same after each, read by our library and by qemu-img.
TEST_F(VMEncryptorReencrypt, DiskOperations)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", "4M"}, {"scsi0:1", "b.vmdk", "independent-persistent", "2M"}},
          "nvram = \"vm.nvram\"\n");
   WriteFile(P("vm.nvram"), std::string(4096, 'n'));
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 0x5a, "0", "256k"));
   ASSERT_TRUE(WritePattern(P("b.vmdk"), 0x33, "1M", "64k"));
   ASSERT_TRUE(RawCopy(P("a.vmdk"), P("a.raw")));
   ASSERT_TRUE(RawCopy(P("b.vmdk"), P("b.raw")));
   const int32 sparse = 7, flat = 8;
   struct {
      int32 state, op;
      bool keep;
      DiskShape a, b;
   } const steps[] = {
      {0, 3, false, {true, sparse}, {true, sparse}},   // compress both
      {0, 0, true, {true, sparse}, {false, sparse}},   // the independent one goes back
      {1, 3, true, {true, sparse}, {false, sparse}},   // kept so while encrypting
      {1, 2, false, {false, sparse}, {false, sparse}}, // uncompress
      {0, 1, false, {false, flat}, {false, flat}},     // to flat while decrypting
   };
   for (const auto &s : steps) {
      SCOPED_TRACE(::testing::Message() << "state " << s.state << " op " << s.op);
      VMEncryptorDiskOps ops = {s.op, (Bool)s.keep};
      LogCapture logs;
      ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), s.state, &ops, NULL, pw_,
                                             s.state != 0 ? pw_ : NULL, NULL, NULL),
                0) << logs.text();
      EXPECT_EQ(Leftovers(), "");
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, NULL), 0);
      for (auto [disk, want] : {std::pair{"a", s.a}, std::pair{"b", s.b}}) {
         SCOPED_TRACE(disk);
         std::string path = P(std::string(disk) + ".vmdk");
         KeySafeUserRing *anc = NULL, *data = NULL;
         Dictionary *d = Dictionary_Create();
         ASSERT_TRUE(Dictionary_LoadAndUnlock(d, Cfg().c_str(), NULL, pw_, DICT_LEVEL_FILE));
         ASSERT_EQ(VMEncryptorGetAncestorDataFileRing(d, &anc, &data), 0);
         Dictionary_Free(d);
         DiskShape got = ShapeOf(path, data);
         EXPECT_EQ(got.compressed, want.compressed);
         EXPECT_EQ(got.createType, want.createType);
         KeySafeUserRing_Destroy(anc);
         KeySafeUserRing_Destroy(data);
         EXPECT_TRUE(ReadsAs(Cfg(), pw_, path, P(std::string(disk) + ".raw")));
         if (s.state == 0 && !want.compressed) {
            EXPECT_TRUE(SameContent(path, P(std::string(disk) + ".raw")));
         }
      }
   }
}

// Refusals before any copy: a snapshot with a linked clone (20), and a file system too
// full for the copies (21, a real small tmpfs); nothing is left behind either way.
TEST_F(VMEncryptorReencrypt, LinkedCloneAndFullFileSystem)
{
   MakeVmWithData(true, true);
   SnapshotTree *tree = NULL;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(Cfg().c_str(), NULL, NULL, &tree)));
   ASSERT_GT(tree->numEntries, 0);
   uint32 uid = tree->entries[0].uid;
   Snapshot_FreeTree(tree);
   std::string clone = dir_ + ".clone";
   ASSERT_EQ(mkdir(clone.c_str(), 0700), 0);
   SnapshotProgressFunc go = [](void *, int) -> Bool { return TRUE; };
   SnapshotError ce = Snapshot_Clone(Cfg().c_str(), NULL, NULL, uid, 1,
                                     (clone + "/c.kyrn").c_str(), "linked", NULL, go, NULL);
   ASSERT_TRUE(Snapshot_IsSuccess(ce)) << Snapshot_Err2String(ce);
   std::string sums = Checksums();
   LogCapture logs;
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 1, NULL, NULL, NULL, pw_, NULL, NULL),
             20);
   EXPECT_NE(logs.text().find("VECSRA: VM has linked clones, can't reencrypt."),
             std::string::npos);
   EXPECT_EQ(Checksums(), sums);
   char *parent = NULL;
   ASSERT_TRUE(Snapshot_IsSuccess(
      Snapshot_DeleteVM((clone + "/c.kyrn").c_str(), FALSE, NULL, NULL, &parent)));
   free(parent);
   Sh("rm -rf " + Q(clone));

   // The same VM, moved onto a tmpfs with little room left.
   std::string src = dir_;
   int rc = InMountNamespace([&]() -> int {
      std::string mnt = src + ".small";
      if (mkdir(mnt.c_str(), 0700) != 0 ||
          mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) {
         return 77;
      }
      if (Sh("cp -a " + Q(src) + "/. " + Q(mnt)) != 0 || !FillLeaving(mnt, 96 * 1024)) {
         return 10;
      }
      std::string cfg = mnt + "/vm.kyrn";
      std::string before = oracle::Shell("cd " + Q(mnt) + " && sha1sum *.vmdk *.kyrn");
      int r = VMEncryptor_SetVMCryptoState(cfg.c_str(), 1, NULL, NULL, NULL, pw_, NULL, NULL);
      if (r != 21) {
         fprintf(stderr, "result %d\n", r);
         return 11;
      }
      if (oracle::Shell("cd " + Q(mnt) + " && sha1sum *.vmdk *.kyrn") != before) {
         return 12;
      }
      return oracle::Shell("ls " + Q(mnt) + " | grep -e -commit -e '\\.tmp' -e -convert")
                   .empty()
                ? 0
                : 13;
   });
   Sh("rmdir " + Q(src + ".small"));
   if (rc == 77) {
      GTEST_SKIP() << "no private mount namespace here";
   }
   EXPECT_EQ(rc, 0);
}

} // namespace

namespace {

ino_t InodeOf(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Changes that touch no disk data rewrite no disk: a new key without re-encrypting data
// re-keys each disk where it is (and still re-keys the data files), and obfuscated to
// clear only unseals the descriptors and drops the key.
TEST_F(VMEncryptorReencrypt, NoDataChangeKeepsTheDisksInPlace)
{
   struct {
      const char *name;
      int32 from;
      bool newKey; // ReencryptVM without re-encrypting data; else to the clear state
   } const cases[] = {{"new key, encrypted", 1, true}, {"obfuscated to clear", 2, false}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Sh("rm -rf " + Q(dir_) + "/*");
      MakeVmWithData(false, true);
      ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), c.from, NULL, NULL, NULL, pw_,
                                             NULL, NULL),
                0);
      ino_t a = InodeOf(P("a.vmdk")), b = InodeOf(P("b.vmdk"));
      std::string nvram = ReadFile(P("vm.nvram")), key = DataFileKey(Cfg(), pw_);
      LogCapture logs;
      ASSERT_EQ(c.newKey ? VMEncryptor_ReencryptVM(Cfg().c_str(), FALSE, NULL, NULL, pw_, NULL,
                                                   NULL)
                         : VMEncryptor_SetVMCryptoState(Cfg().c_str(), 0, NULL, NULL, pw_,
                                                        NULL, NULL, NULL),
                0) << logs.text();
      EXPECT_EQ(InodeOf(P("a.vmdk")), a);
      EXPECT_EQ(InodeOf(P("b.vmdk")), b);
      EXPECT_NE(ReadFile(P("vm.nvram")), nvram);
      EXPECT_NE(DataFileKey(Cfg(), pw_), key);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, NULL), 0)
         << logs.text();
      EXPECT_TRUE(ReadsAs(Cfg(), pw_, P("a.vmdk"), P("a.raw")));
      EXPECT_TRUE(ReadsAs(Cfg(), pw_, P("b.vmdk"), P("b.raw")));
      if (!c.newKey) {
         EXPECT_TRUE(SameContent(P("a.vmdk"), P("a.raw")));
         EXPECT_EQ(ReadFile(P("vm.nvram")), std::string(4096, 'n'));
      }
   }
}

} // namespace
