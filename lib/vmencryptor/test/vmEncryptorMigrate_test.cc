// The first managed-VM format made with our own tools (disks sealed under keys of their
// own, the nvram under the ancillary-files key, configuration version 7) and migrated to
// a data-file key: the data reads back the same under the new keys, and only under them.
#include "../../snapshot/test/vmFixture.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "diskCrypt.h"
#include "diskLib.h"
#include "diskLibConvert.h"
#include "encFile.h"
#include "keySafe.h"
#include "logCapture.h"
#include "vmEncryptor.h"

using namespace vmfix;

namespace {

std::string Export(CryptoKey *key)
{
   char *text = NULL;
   size_t len = 0;
   if (CryptoKey_Export(key, NULL, &text, &len) != CRYPTO_ERROR_SUCCESS) {
      return "";
   }
   std::string out(text, len);
   Crypto_Free(text, len);
   return out;
}

KeySafeUserRing *RingOf(CryptoKey *key)
{
   KeySafeUserRing *r = NULL;
   EXPECT_EQ(KeySafeUserRing_Create(&r), KEYSAFE_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_AddKey(r, key), KEYSAFE_SUCCESS);
   return r;
}

class VMEncryptorMigrate : public VmTest {
protected:
   void SetUp() override
   {
      VmTest::SetUp();
      ASSERT_EQ(KeySafeUserRing_Create(&pw_), KEYSAFE_SUCCESS);
      ASSERT_EQ(KeySafeUserRing_AddPassphrase(pw_, "right"), KEYSAFE_SUCCESS);
      for (CryptoKey **k : {&k0_, &k1_, &ka_}) {
         ASSERT_EQ(VMEncryptorCreateDataFileKey(k, NULL), 0);
      }
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(pw_);
      for (CryptoKey *k : {k0_, k1_, ka_}) {
         CryptoKey_Free(k);
      }
      VmTest::TearDown();
   }

   // A disk with known data, then sealed under a ring of its own key.
   void MakeLegacyDisk(const std::string &name, int pattern, CryptoKey *key)
   {
      ASSERT_EQ(Sh("qemu-img create -q -f vmdk " + Q(P(name)) + " 2M"), 0);
      ASSERT_TRUE(WritePattern(P(name), pattern, "64k", "128k"));
      ASSERT_TRUE(RawCopy(P(name), P(name + ".raw")));
      KeySafeUserRing *ring = RingOf(key);
      DiskLibEncryptionParams *ep = DiskLib_AllocEncryptionParams(1);
      DiskLib_SetEncryptionParamsRing(ep, ring);
      DiskLibConversion *c = NULL;
      ASSERT_EQ(DiskLib_ReencryptStart(P(name).c_str(), NULL, ep, NULL, NULL, NULL, &c), 0u);
      DiskLib_FreeEncryptionParams(ep);
      ASSERT_EQ(DiskLib_ReencryptCommit(c), 0u);
      KeySafeUserRing_Destroy(ring);
   }

   // Version 7 / hardware 3, two SCSI disks with "%s.key", an nvram and a backup
   // configuration; extra lines go at the end.
   void MakeLegacyVm(const std::string &extra = "", const std::string &version = "7")
   {
      MakeLegacyDisk("a.vmdk", 0x41, k0_);
      MakeLegacyDisk("b.vmdk", 0x42, k1_);
      WriteFile(P("nvram.clear"), std::string(5000, 'v'));
      ASSERT_EQ(EncFile_CopyWithNewKey(P("nvram.clear").c_str(), NULL, P("nvram").c_str(),
                                       ka_, FALSE),
                FILEIO_SUCCESS);
      std::string cfg = "config.version = \"" + version +
                        "\"\nvirtualHW.version = \"3\"\n"
                        "scsi0.present = \"TRUE\"\n"
                        "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.vmdk\"\n"
                        "scsi0:0.key = \"" + Export(k0_) + "\"\n"
                        "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"b.vmdk\"\n"
                        "scsi0:1.key = \"" + Export(k1_) + "\"\n"
                        "ancillaryFiles.key = \"" + Export(ka_) + "\"\n" + extra;
      WriteFile(Cfg(), cfg);
      WriteFile(Cfg() + ".sav", cfg);
   }

   // The configuration's data-file key and its ring (NULL when it has none).
   CryptoKey *DataKey(const std::string &path, KeySafeUserRing *ring)
   {
      Dictionary *d = Dictionary_Create();
      CryptoKey *key = NULL;
      if (Dictionary_LoadAndUnlock(d, path.c_str(), NULL, ring, DICT_LEVEL_FILE)) {
         VMEncryptorGetDataFileKey(d, &key, NULL);
      }
      Dictionary_Free(d);
      return key;
   }

   bool Reads(const std::string &disk, KeySafeUserRing *ring)
   {
      DiskHandle h = NULL;
      if (DiskLib_Open(P(disk).c_str(), DISKLIB_OPEN_RDONLY, ring, &h) != 0) {
         return false;
      }
      std::string want = ReadFile(P(disk + ".raw"));
      std::string got(want.size(), '\0');
      bool ok = DiskLib_Read(h, 0, got.size() / 512, (uint8 *)&got[0], NULL, NULL) == 0;
      DiskLib_Close(h);
      return ok && got == want;
   }

   std::string Value(const std::string &path, KeySafeUserRing *ring, const char *name)
   {
      Dictionary *d = Dictionary_Create();
      std::string v = "(unreadable)";
      if (Dictionary_LoadAndUnlock(d, path.c_str(), NULL, ring, DICT_LEVEL_FILE)) {
         char *t = Dict_GetString(d, "(none)", "%s", name);
         v = t;
         free(t);
      }
      Dictionary_Free(d);
      return v;
   }

   KeySafeUserRing *pw_ = NULL;
   CryptoKey *k0_ = NULL, *k1_ = NULL, *ka_ = NULL;
};

// From the first format to an encrypted state: the disks are converted under the new
// data-file key (their own keys no longer open them), the nvram is re-keyed from the
// ancillary-files key, and both configurations name the state, sealed for the new ring.
TEST_F(VMEncryptorMigrate, FirstFormatToEncrypted)
{
   MakeLegacyVm();
   LogCapture logs;
   ASSERT_EQ(VMEncryptor_MigrateVM(Cfg().c_str(), 3, NULL, NULL, pw_, NULL, NULL), 0)
      << logs.text();
   EXPECT_EQ(oracle::Shell("ls " + Q(dir_) + " | grep -e -commit -e '\\.tmp' -e -convert"), "");
   EXPECT_TRUE(Dictionary_IsFileEncrypted(Cfg().c_str()));
   EXPECT_TRUE(Dictionary_IsFileEncrypted((Cfg() + ".sav").c_str()));
   EXPECT_EQ(Value(Cfg(), pw_, "cryptoState"), "encryptedObfuscated");
   EXPECT_EQ(Value(Cfg() + ".sav", pw_, "cryptoState"), "encryptedObfuscated");
   CryptoKey *key = DataKey(Cfg(), pw_);
   ASSERT_NE(key, nullptr);
   KeySafeUserRing *data = RingOf(key);
   for (auto [disk, own] : {std::pair{"a.vmdk", k0_}, std::pair{"b.vmdk", k1_}}) {
      SCOPED_TRACE(disk);
      EXPECT_TRUE(Reads(disk, data)) << logs.text();
      KeySafeUserRing *old = RingOf(own);
      EXPECT_FALSE(Reads(disk, old));
      KeySafeUserRing_Destroy(old);
   }
   EXPECT_EQ(oracle::Shell("xxd -l4 -p " + Q(P("nvram"))), "9edd4389\n");
   ASSERT_EQ(EncFile_CopyWithNewKey(P("nvram").c_str(), key, P("nvram.out").c_str(), NULL,
                                    FALSE),
             FILEIO_SUCCESS);
   EXPECT_EQ(ReadFile(P("nvram.out")), ReadFile(P("nvram.clear")));
   KeySafeUserRing_Destroy(data);
   CryptoKey_Free(key);
}

// Between alike states the first disk with a key of its own is left as it was and its
// key becomes the VM's data-file key; the other disk is re-keyed to it without a copy,
// and the keys the VM no longer needs leave the configuration.
TEST_F(VMEncryptorMigrate, AlikeStatesTakeTheFirstDiskKey)
{
   MakeLegacyVm("cryptoState = \"encrypted\"\n");
   std::string aBefore = oracle::Shell("sha1sum < " + Q(P("a.vmdk")));
   LogCapture logs;
   ASSERT_EQ(VMEncryptor_MigrateVM(Cfg().c_str(), 1, NULL, NULL, pw_, NULL, NULL), 0)
      << logs.text();
   EXPECT_EQ(oracle::Shell("sha1sum < " + Q(P("a.vmdk"))), aBefore);
   EXPECT_EQ(oracle::Shell("ls " + Q(dir_) + " | grep -e -convert"), "");
   KeySafeUserRing *k0 = RingOf(k0_);
   EXPECT_TRUE(Reads("a.vmdk", k0));
   EXPECT_TRUE(Reads("b.vmdk", k0)) << logs.text();
   KeySafeUserRing *k1 = RingOf(k1_);
   EXPECT_FALSE(Reads("b.vmdk", k1));
   KeySafeUserRing_Destroy(k0);
   KeySafeUserRing_Destroy(k1);
   EXPECT_EQ(Value(Cfg(), pw_, "scsi0:1.key"), "(none)");
   EXPECT_EQ(Value(Cfg(), pw_, "ancillaryFiles.key"), "(none)");
   EXPECT_EQ(Value(Cfg(), pw_, "cryptoState"), "encrypted");
}

// Only the first format migrates: any other version is refused before a file changes.
TEST_F(VMEncryptorMigrate, OtherVersionsAreRefused)
{
   MakeLegacyVm("", "8");
   std::string before = oracle::Shell("cd " + Q(dir_) + " && sha1sum * | sort");
   LogCapture logs;
   EXPECT_EQ(VMEncryptor_MigrateVM(Cfg().c_str(), 3, NULL, NULL, pw_, NULL, NULL), 9);
   EXPECT_NE(logs.text().find("VE_MV: Called on non Quv 1 VM!"), std::string::npos);
   EXPECT_EQ(VMEncryptor_MigrateVM(Cfg().c_str(), 3, NULL, NULL, NULL, NULL, NULL), 9);
   EXPECT_EQ(oracle::Shell("cd " + Q(dir_) + " && sha1sum * | sort"), before);
}

} // namespace
