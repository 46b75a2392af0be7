// Rewriting a stopped VM's protection: between the clear and the protected states and to
// a new data-file key, with the disk content checked by qemu-img against a raw copy made
// before, and refusals that must leave every file as it was.
#include "../../snapshot/test/vmFixture.h"
#include "dictionary.h"
#include "keySafe.h"
#include "logCapture.h"
#include "vmEncryptor.h"

using namespace vmfix;

namespace {

class VMEncryptorReencrypt : public VmTest {
protected:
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
      VmTest::TearDown();
   }
   // A VM with two disks holding known data and an nvram; with a snapshot the .vmsd, the
   // snapshot's files and child disks take part as well.
   void MakeVmWithData(bool snapshot = false)
   {
      MakeVm({{"scsi0:0", "a.vmdk", "", ""}, {"scsi0:1", "b.vmdk", "", "8M"}},
             "nvram = \"vm.nvram\"\n");
      WriteFile(P("vm.nvram"), std::string(4096, 'n'));
      ASSERT_TRUE(WritePattern(P("a.vmdk"), 0x5a, "0", "1M"));
      ASSERT_TRUE(WritePattern(P("b.vmdk"), 0x33, "4M", "64k"));
      if (snapshot) {
         uint32 uid = 0;
         ASSERT_TRUE(Snapshot_IsSuccess(
            Snapshot_Create(Cfg().c_str(), NULL, NULL, "s1", NULL, 0, &uid)));
         // Data written after the snapshot lands in the child disks.
         ASSERT_TRUE(WritePattern(CurrentDisk("a"), 0x77, "2M", "128k"));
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
                           " -o -name '*-convertold*'");
   }
   std::string Checksums()
   {
      return oracle::Shell("cd " + Q(dir_) + " && find . -type f | sort | xargs sha1sum");
   }
   KeySafeUserRing *pw_ = NULL;
   KeySafeUserRing *wrong_ = NULL;
};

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
// follows the state, and the disks read back the data they held before.
TEST_F(VMEncryptorReencrypt, ClearToProtectedAndBack)
{
   MakeVmWithData();
   for (int32 state : {1, 2, 3}) {
      SCOPED_TRACE(state);
      ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), state, NULL, NULL, NULL, pw_,
                                             NULL, NULL),
                0);
      EXPECT_EQ(Leftovers(), "");
      EXPECT_TRUE(Dictionary_IsFileEncrypted(Cfg().c_str()));
      EXPECT_EQ(oracle::Shell("xxd -l4 -p " + Q(P("vm.nvram"))), "9edd4389\n");
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, NULL), 0);
      // Sealed descriptors: the outside reader cannot open the disks any more.
      EXPECT_NE(Sh("qemu-img info " + Q(CurrentDisk("a"))), 0);

      std::string before = DataFileKey(Cfg(), pw_);
      ASSERT_FALSE(before.empty());
      ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), TRUE, NULL, NULL, pw_, NULL, NULL), 0);
      EXPECT_EQ(Leftovers(), "");
      std::string after = DataFileKey(Cfg(), pw_);
      EXPECT_FALSE(after.empty());
      EXPECT_NE(after, before);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, NULL), 0);

      ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 0, NULL, NULL, pw_, NULL, NULL,
                                             NULL),
                0);
      EXPECT_EQ(Leftovers(), "");
      EXPECT_FALSE(Dictionary_IsFileEncrypted(Cfg().c_str()));
      EXPECT_EQ(ReadFile(Cfg()).find("dataFileKey"), std::string::npos);
      EXPECT_EQ(ReadFile(P("vm.nvram")), std::string(4096, 'n'));
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), NULL, NULL), 0);
      EXPECT_TRUE(SameContent(CurrentDisk("a"), P("a.raw")));
      EXPECT_TRUE(SameContent(CurrentDisk("b"), P("b.raw")));
   }
}

// Refusals change nothing: a wrong password, a protected target without a ring, an
// unknown state, and a cancel from the progress function during the first disk copy.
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

   // The VM is still whole: the right password takes it back to clear data.
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(Cfg().c_str(), 0, NULL, NULL, pw_, NULL, NULL, NULL),
             0);
   EXPECT_TRUE(SameContent(CurrentDisk("a"), P("a.raw")));
   EXPECT_TRUE(SameContent(CurrentDisk("b"), P("b.raw")));
}

} // namespace
