// The VM encryptor's vocabulary (states, results, data-file keys), the validation of a
// VM's files against its state, cloning through the encryptor, and recovery keys.
#include "../../snapshot/test/vmFixture.h"
#include "cryptoFile.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "vmEncryptor.h"

using namespace vmfix;

namespace {

class VMEncryptorTest : public VmTest {};

TEST(VMEncryptorNames, StatesAndResults)
{
   struct {
      const char *text;
      int32 state;
   } names[] = {{"none", 0}, {"ENCRYPTED", 1}, {"obfuscated", 2},
                {"encryptedObfuscated", 3}, {"foo", 0}, {"", 0}};
   for (auto &n : names) {
      EXPECT_EQ(VMEncryptor_CryptoStateFromString(n.text), n.state) << n.text;
   }
   EXPECT_STREQ(VMEncryptor_CryptoStateName(3), "encryptedObfuscated");
   EXPECT_STREQ(VMEncryptor_CryptoStateName(4), "unknown");
   EXPECT_STREQ(VMEncryptor_CryptoStateName(-1), "unknown");
   EXPECT_TRUE(VMEncryptor_IsEncryptedState(1));
   EXPECT_FALSE(VMEncryptor_IsEncryptedState(2));
   EXPECT_TRUE(VMEncryptor_IsEncryptedState(3));
   EXPECT_STREQ(VMEncryptor_Err2String(0), "The operation completed successfully.");
   EXPECT_STREQ(VMEncryptor_Err2String(21), "Insufficient disk space to perform the operation.");
   EXPECT_STREQ(VMEncryptor_Err2String(22), "Unknown VMEncryptor error.");
   EXPECT_STREQ(VMEncryptor_Err2String(-3), "Unknown VMEncryptor error.");

   Dictionary *d = Dictionary_Create();
   EXPECT_EQ(VMEncryptor_GetCryptoState(d), 0);
   VMEncryptorSetCryptoStateKey(d, 2);
   EXPECT_EQ(VMEncryptor_GetCryptoState(d), 2);
   Dictionary_Free(d);
}

// The data-file key round-trips through the dictionary; the ancestor ring joins it.
TEST(VMEncryptorKeys, DataFileKeyAndAncestors)
{
   Dictionary *d = Dictionary_Create();
   EXPECT_EQ(VMEncryptorGetDataFileKey(d, NULL, NULL), 9);
   CryptoKey *k = NULL;
   KeySafeUserRing *r = NULL;
   ASSERT_EQ(VMEncryptorGetDataFileKey(d, &k, &r), 0);
   EXPECT_EQ(k, nullptr);
   EXPECT_EQ(r, nullptr);
   EXPECT_EQ(VMEncryptorCreateDataFileKey(NULL, NULL), 9);
   ASSERT_EQ(VMEncryptorCreateDataFileKey(&k, NULL), 0);
   ASSERT_EQ(VMEncryptorSetDataFileKey(d, k), 0);
   CryptoKey *back = NULL;
   ASSERT_EQ(VMEncryptorGetDataFileKey(d, &back, &r), 0);
   ASSERT_NE(back, nullptr);
   const uint8 *m1, *m2;
   size_t l1, l2;
   CryptoKey_GetKeyData(k, &m1, &l1);
   CryptoKey_GetKeyData(back, &m2, &l2);
   ASSERT_EQ(l1, 16u);
   ASSERT_EQ(l1, l2);
   EXPECT_EQ(memcmp(m1, m2, l1), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(r), 1);

   // An ancestor ring of one other key: the ring with ancestors holds both.
   CryptoKey *other = NULL;
   KeySafeUserRing *otherRing = NULL;
   ASSERT_EQ(VMEncryptorCreateDataFileKey(&other, &otherRing), 0);
   char *text = NULL;
   size_t len = 0;
   ASSERT_EQ(KeySafeUserRing_Export(otherRing, FALSE, &text, &len), KEYSAFE_SUCCESS);
   Dict_SetString(d, text, "ancestorDataFileKeys");
   free(text);
   KeySafeUserRing *anc = NULL, *with = NULL;
   ASSERT_EQ(VMEncryptorGetAncestorDataFileRing(d, &anc, &with), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(anc), 1);
   EXPECT_EQ(KeySafeUserRing_GetCount(with), 2);
   KeySafeUserRing_Destroy(anc);
   KeySafeUserRing_Destroy(with);
   ASSERT_EQ(VMEncryptorSetDataFileKey(d, NULL), 0);
   EXPECT_FALSE(Dictionary_IsDefined(d, "dataFileKey"));
   ASSERT_EQ(VMEncryptorGetAncestorDataFileRing(d, &anc, &with), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(with), 1);
   KeySafeUserRing_Destroy(anc);
   KeySafeUserRing_Destroy(with);

   KeySafeUserRing_Destroy(otherRing);
   KeySafeUserRing_Destroy(r);
   CryptoKey_Free(other);
   CryptoKey_Free(back);
   CryptoKey_Free(k);
   Dictionary_Free(d);
}

// The validation table: a clear VM passes, a legacy one is 22 before any file is
// looked at, a protected VM whose nvram is missing or clear fails, an empty .vmsd passes.
TEST_F(VMEncryptorTest, Validation)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), NULL, NULL), 0);
   std::string cfg = ReadFile(Cfg());
   WriteFile(P("legacy.kyrn"), "config.version = \"7\"\nscsi0:0.fileName = \"gone.vmdk\"\n");
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(P("legacy.kyrn").c_str(), NULL, NULL), 22);

   // Claims protection with clear files: the nvram (absent here) fails the file check.
   WriteFile(Cfg(), cfg + "cryptoState = \"obfuscated\"\nnvram = \"vm.nvram\"\n");
   WriteFile(P("vm.nvram"), "clear nvram");
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), NULL, NULL), 6);
   unlink(P("vm.nvram").c_str());
   EXPECT_NE(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), NULL, NULL), 0);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(P("missing.kyrn").c_str(), NULL, NULL), 3);

   // With a snapshot, a clear .vmsd under a protected state is a dictionary mismatch.
   WriteFile(Cfg(), cfg);
   uint32 uid = 0;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Create(Cfg().c_str(), NULL, NULL, "s", NULL, 0, &uid)));
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), NULL, NULL), 0);
   WriteFile(Cfg(), ReadFile(Cfg()) + "cryptoState = \"encrypted\"\n");
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), NULL, NULL), 3);
}

Bool Progress(void *, int)
{
   return TRUE;
}

// Cloning through the encryptor: the clone carries the asked state; an unknown target
// state is refused with 9 and leaves nothing.
TEST_F(VMEncryptorTest, CloneVM)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}});
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 7, "0", "64k"));
   std::string dst = P("c.kyrn");
   char *msg = NULL;
   EXPECT_EQ(VMEncryptor_CloneVM(Cfg().c_str(), NULL, NULL, 0, FALSE, dst.c_str(), "c", 9,
                                 NULL, NULL, Progress, NULL, &msg),
             9);
   free(msg);
   msg = NULL;
   EXPECT_FALSE(Exists(dst));
   ASSERT_EQ(VMEncryptor_CloneVM(Cfg().c_str(), NULL, NULL, 0, FALSE, dst.c_str(), "c", 0,
                                 NULL, NULL, Progress, NULL, &msg),
             0);
   EXPECT_EQ(msg, nullptr);
   EXPECT_NE(ReadFile(dst).find("cryptoState = \"none\""), std::string::npos);
   EXPECT_TRUE(SameContent(P("a-cl1.vmdk"), P("a.vmdk")) ||
               Sh("qemu-img compare " + Q(P("a-cl1.vmdk")) + " " + Q(P("a.vmdk"))) == 0);
   // A second clone to the same place is refused and says why.
   EXPECT_EQ(VMEncryptor_CloneVM(Cfg().c_str(), NULL, NULL, 0, FALSE, dst.c_str(), "c", 0,
                                 NULL, NULL, Progress, NULL, &msg),
             19);
   EXPECT_NE(msg, nullptr);
   free(msg);
}

// A clear VM cloned into each protected state: the clone's nvram starts with the
// encrypted-file magic (stored little-endian), its disks carry the state's flags, its configuration opens only
// with the new password, and the validation agrees.
TEST_F(VMEncryptorTest, CloneIntoProtectedStates)
{
   MakeVm({{"scsi0:0", "a.vmdk", "", ""}}, "nvram = \"vm.nvram\"\n");
   WriteFile(P("vm.nvram"), std::string(4096, 'n'));
   ASSERT_TRUE(WritePattern(P("a.vmdk"), 9, "0", "64k"));
   ASSERT_TRUE(RawCopy(P("a.vmdk"), P("a.raw")));
   KeySafeUserRing *pw = NULL;
   ASSERT_EQ(KeySafeUserRing_Create(&pw), KEYSAFE_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(pw, "new secret"), KEYSAFE_SUCCESS);
   for (int32 state : {1, 2, 3}) {
      SCOPED_TRACE(state);
      std::string d = P("c" + std::to_string(state));
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
      std::string cfg = d + "/c.kyrn";
      char *msg = NULL;
      VMEncryptorError r = VMEncryptor_CloneVM(Cfg().c_str(), NULL, NULL, 0, FALSE, cfg.c_str(),
                                               "c", state, NULL, pw, Progress, NULL, &msg);
      ASSERT_EQ(r, 0) << (msg ? msg : "");
      EXPECT_EQ(oracle::Shell("xxd -l4 -p " + Q(d + "/c.nvram")), "9edd4389\n");
      EXPECT_TRUE(Dictionary_IsFileEncrypted(cfg.c_str()));
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), NULL, NULL), 3);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), pw, NULL), 0);
      // Every protected state seals the descriptor: qemu-img cannot read the copy.
      EXPECT_NE(Sh("qemu-img compare -f vmdk -F raw " + Q(d + "/a-cl1.vmdk") + " " +
                   Q(P("a.raw"))), 0);
   }
   KeySafeUserRing_Destroy(pw);
}

// Recovery keys from the crypto library's key files: the right password opens it, a
// wrong one is 7, a public half alone is 16.
TEST(VMEncryptorRecovery, KeyFiles)
{
   char tmpl[] = "/tmp/vmenc_rk.XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   CryptoKey *rsa = NULL, *pub = NULL;
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherRSA_1024, &rsa), 0);
   ASSERT_EQ(CryptoKey_GetPublicKey(rsa, &pub), 0);
   std::string priv = dir + "/rk.key", pubf = dir + "/pub.key";
   ASSERT_EQ(CryptoFile_ExportToFile(rsa, "sesame", priv.c_str()), 0);
   ASSERT_EQ(CryptoFile_ExportToFile(pub, NULL, pubf.c_str()), 0);

   KeySafeUserRing *ring = NULL;
   CryptoKey *key = NULL;
   EXPECT_EQ(VMEncryptor_GetRecoveryKey(NULL, "x", &key, &ring), 9);
   ASSERT_EQ(VMEncryptor_GetRecoveryKey(priv.c_str(), "sesame", &key, &ring), 0);
   EXPECT_TRUE(CryptoKey_HasPrivateKey(key));
   EXPECT_EQ(KeySafeUserRing_GetCount(ring), 1);
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Free(key);
   EXPECT_EQ(VMEncryptor_GetRecoveryKey(priv.c_str(), "wrong", NULL, &ring), 7);
   EXPECT_EQ(VMEncryptor_GetRecoveryKey(pubf.c_str(), NULL, NULL, &ring), 16);
   CryptoKey_Free(pub);
   CryptoKey_Free(rsa);
   oracle::Shell("rm -rf " + Q(dir));
}

// A password reset with the recovery key: the new password opens the configuration, the
// old one does not, the recovery key still does; a foreign recovery key is 17.
TEST_F(VMEncryptorTest, ResetPassword)
{
   CryptoKey *rsa = NULL, *other = NULL;
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherRSA_1024, &rsa), 0);
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherRSA_1024, &other), 0);
   ASSERT_EQ(CryptoFile_ExportToFile(rsa, "rk", P("rk.key").c_str()), 0);
   ASSERT_EQ(CryptoFile_ExportToFile(other, "rk", P("other.key").c_str()), 0);
   KeyLocator *role = NULL;
   ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &role), 0);
   KeySafeUserRing *ring = NULL;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "old"), KEYSAFE_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddKeyWithLocator(ring, role, rsa), KEYSAFE_SUCCESS);
   KeyLocator_Destroy(role);
   Dictionary *d = Dictionary_Create();
   Dict_SetString(d, "8", "config.version");
   Dict_SetString(d, "secret value", "displayName");
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   ASSERT_TRUE(Dictionary_Write(d, Cfg().c_str()));
   Dictionary_Free(d);
   KeySafeUserRing_Destroy(ring);

   auto opens = [&](const char *pass) {
      KeySafeUserRing *r = NULL;
      KeySafeUserRing_Create(&r);
      KeySafeUserRing_AddPassphrase(r, pass);
      Dictionary *x = Dictionary_Create();
      bool ok = Dictionary_LoadAndUnlock(x, Cfg().c_str(), NULL, r, 0);
      Dictionary_Free(x);
      KeySafeUserRing_Destroy(r);
      return ok;
   };
   ASSERT_TRUE(opens("old"));
   EXPECT_EQ(VMEncryptor_ResetPassword(Cfg().c_str(), P("other.key").c_str(), "rk", "new"), 17);
   EXPECT_EQ(VMEncryptor_ResetPassword(Cfg().c_str(), P("rk.key").c_str(), "bad", "new"), 7);
   ASSERT_EQ(VMEncryptor_ResetPassword(Cfg().c_str(), P("rk.key").c_str(), "rk", "new"), 0);
   EXPECT_TRUE(opens("new"));
   EXPECT_FALSE(opens("old"));
   EXPECT_EQ(ReadFile(Cfg()).find("secret value"), std::string::npos);
   ASSERT_EQ(VMEncryptor_ResetPassword(Cfg().c_str(), P("rk.key").c_str(), "rk", "newer"), 0);
   EXPECT_TRUE(opens("newer"));
   CryptoKey_Free(other);
   CryptoKey_Free(rsa);
}

// Obfuscating one dictionary file and back.
TEST_F(VMEncryptorTest, DictionaryObfuscation)
{
   WriteFile(P("d.dict"), "a = \"1\"\n");
   CryptoKey *k = NULL;
   ASSERT_EQ(VMEncryptorCreateDataFileKey(&k, NULL), 0);
   ASSERT_EQ(VMEncryptor_SetDictionaryObfuscation(P("d.dict").c_str(), k, TRUE), 0);
   EXPECT_EQ(ReadFile(P("d.dict")).find("a = \"1\""), std::string::npos);
   EXPECT_TRUE(Dictionary_IsFileEncrypted(P("d.dict").c_str()));
   ASSERT_EQ(VMEncryptor_SetDictionaryObfuscation(P("d.dict").c_str(), k, TRUE), 0);
   ASSERT_EQ(VMEncryptor_SetDictionaryObfuscation(P("d.dict").c_str(), k, FALSE), 0);
   EXPECT_NE(ReadFile(P("d.dict")).find("a = \"1\""), std::string::npos);
   CryptoKey_Free(k);
}

} // namespace
