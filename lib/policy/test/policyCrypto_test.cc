// Managed-VM crypto on VMs made by the tests: hashes and signatures against sha1sum and
// openssl, the deployed format and levels of a damaged policy, the component files'
// protection, the recovery key, the validation before a start, and the crypto set-up's
// action table with the files checked by xxd and qemu-img.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base64.h"
#include "cryptoKey.h"
#include "diskLib.h"
#include "file.h"
#include "logCapture.h"
#include "policyScript.h"
#include "policyTestUtil.h"
#include "vmEncryptor.h"

namespace {

using namespace policytest;

// Builds the text of a policy file from the package and runtime crypto levels, with password
// authentication and no signature checking. The text in extra goes last and must bring its own
// line ends. Policy("clear", "encrypted") and Policy("clear", "clear") differ in the runtimeCrypto
// line alone.
std::string
Policy(const char *pkg, const char *runtime, const std::string &extra = "")
{
   return std::string("header.support.version = \"4\"\n"
                      "pkgSettings.pkgCrypto = \"") + pkg + "\"\n" +
          "pkgSettings.runtimeCrypto = \"" + runtime + "\"\n" +
          "policySet.authentication.auth = \"password\"\n"
          "metadata.currentAuthentication.auth = \"password\"\n"
          "policySet.signatureChecking = \"none\"\n" + extra;
}

KeySafeUserRing *
PassRing(const char *pw)
{
   // The caller owns the ring and has to destroy it. EXPECT is used because a failing ASSERT
   // returns without a value, which does not compile in a function that returns one.
   KeySafeUserRing *r = nullptr;
   EXPECT_EQ(0, KeySafeUserRing_Create(&r));
   EXPECT_EQ(0, KeySafeUserRing_AddPassphrase(r, pw));
   return r;
}

TEST(PolicyCryptoHash, HashesAndSignaturesMatchTheTools)
{
   mgmtpeer::TempDir tmp;
   // The sizes cover the empty file, a single byte, one block of 4 KiB, 64 KiB plus one byte, and
   // a larger file that does not end on a 4 KiB boundary.
   for (size_t size : {0, 1, 4096, 65537, 300000}) {
      SCOPED_TRACE(size);
      std::string name = "f" + std::to_string(size);
      std::string data;
      for (size_t i = 0; i < size; i++) {
         // The low byte of i * 7 + 3 runs 3, 10, 17 and so on; at i = 37 the sum is 262 and the
         // byte is 6. As 7 is odd, 256 steps give 256 different bytes. Zero is among them, so code
         // that took the data for a C string would hash too little of the larger files.
         data += (char)(i * 7 + 3);
      }
      ASSERT_TRUE(oracle::WriteFile(tmp.File(name), data));
      uint8 *digest = nullptr;
      size_t n = 0;
      ASSERT_EQ(0, Policy_SHA1HashOfFile(tmp.File(name).c_str(), &digest, &n));
      std::string hex;
      for (size_t i = 0; i < n; i++) {
         // Two hex digits and the terminating zero.
         char b[3];
         snprintf(b, sizeof b, "%02x", digest[i]);
         hex += b;
      }
      free(digest);
      // sha1sum prints 40 hex digits and then the file name, so the first 40 characters are the
      // digest.
      EXPECT_EQ(oracle::Shell("sha1sum " + Q(tmp.File(name))).substr(0, 40), hex);
      char *sig = nullptr;
      ASSERT_EQ(0, PolicyGenerateSignature(tmp.Path().c_str(), name.c_str(), &sig));
      // The signature is the base64 form of the raw 20-byte digest. That makes 28 characters, too
      // short for the base64 tool to wrap, so its output differs from sig by one final newline.
      EXPECT_EQ(oracle::Shell("openssl dgst -sha1 -binary " + Q(tmp.File(name)) + " | base64"),
                std::string(sig) + "\n");
      free(sig);
   }
   uint8 *digest = nullptr;
   size_t n = 0;
   char *sig = nullptr;
   // A missing file and a null name are told apart by their error codes. The failed signature call
   // must also leave sig null, so that a caller has nothing to free.
   EXPECT_EQ(POLICY_ERROR_FILE, Policy_SHA1HashOfFile(tmp.File("none").c_str(), &digest, &n));
   EXPECT_EQ(POLICY_ERROR_FILE, PolicyGenerateSignature(tmp.Path().c_str(), "none", &sig));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_SHA1HashOfFile(nullptr, &digest, &n));
   EXPECT_EQ(nullptr, sig);
}

// Holds one managed VM and its policy state at a time; Make fills both in. tmp is declared first
// and so is destroyed last, after the database and the VM that work inside its directory. The
// policy state is released in TearDown, while db still exists.
class PolicyCrypto : public testing::Test {
protected:
   mgmtpeer::TempDir tmp;
   PolicyDb db;
   std::unique_ptr<ManagedVM> vm;
   PolicyState *s = nullptr;
   KeyLocatorState *locator = nullptr;

   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &locator));
   }
   void TearDown() override
   {
      Policy_DestroyState(s);
      KeyLocator_FreeState(locator);
   }
   // A managed VM with a real disk; components sealed unless plain.
   void Make(const std::string &policy, bool plain = false, const std::string &name = "vm")
   {
      // Assigning vm destroys the ManagedVM of an earlier call, but s is simply overwritten
      // further down. A test that calls Make twice therefore destroys s first, and gives the
      // second VM another name so that the two do not share a directory.
      vm = std::make_unique<ManagedVM>(tmp.Path(), name, policy, plain);
      ASSERT_EQ(0, system(("qemu-img create -q -f vmdk " + Q(vm->dir + "/a.vmdk") + " 4M")
                             .c_str()));
      // Puts real data into the first 1 MiB of the 4 MiB disk, so that a conversion has sectors to
      // rewrite and a checksum has content to depend on.
      ASSERT_EQ(0, system(("qemu-io -f vmdk -c 'write -P 0x5a 0 1M' " + Q(vm->dir + "/a.vmdk") +
                           " >/dev/null").c_str()));
      // The configuration starts in the clear whatever the policy says; tests that need it
      // encrypted raise it with VMEncryptor_SetVMCryptoState. Version 8 keeps it out of the legacy
      // path, which takes versions below 8.
      ASSERT_TRUE(oracle::WriteFile(vm->config, "config.version = \"8\"\n"
                                                "displayName = \"vm\"\n"
                                                "scsi0.present = \"TRUE\"\n"
                                                "scsi0:0.present = \"TRUE\"\n"
                                                "scsi0:0.fileName = \"a.vmdk\"\n"
                                                "nvram = \"vm.nvram\"\n"));
      // In the clear this file begins with the bytes 6e6e6e6e, which Magic can tell from the
      // header of an encrypted file.
      ASSERT_TRUE(oracle::WriteFile(vm->dir + "/vm.nvram", std::string(4096, 'n')));
      if (!plain) {
         ASSERT_TRUE(WriteDict(vm->sig, "", vm->ring));
      }
      s = db.State();
      // The ring that sealed the component files also opens the policy, so the state is read back
      // from disk and not put together in memory.
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm->policy.c_str(), nullptr, vm->ring));
   }
   std::string Magic(const std::string &file)
   {
      // Returns eight hex digits followed by the newline that xxd prints, so whatever it is
      // compared with must end in a newline too.
      return oracle::Shell("xxd -l4 -p " + Q(vm->dir + "/" + file));
   }
};

TEST_F(PolicyCrypto, DeployedFormatsAndDamagedLevels)
{
   // Three steps share this test: the words for the disk format, a policy with unknown words that
   // is still set up, and a set-up that fails or is refused. The last two use the same VM, so
   // their order matters.
   Make(Policy("encrypted", "encrypted"));
   const struct {
      const char *text;
      int type;
   } cases[] = {{"sparseCompressed", 2}, {"flat", 0}, {"sparse", 1}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PKG_DEPLOYED_DISK_FORMAT, c.text,
                                        POLICY_PROP_END));
      // Starts at a value outside the table, so a call that reports success without setting the
      // type is noticed.
      int type = -1;
      EXPECT_EQ(0, PolicyGetDeployedDiskType(s, &type));
      EXPECT_EQ(c.type, type);
   }
   // A damaged policy file (values outside the schema's words) reads as the schema's
   // defaults: the set-up runs to partial protection and does not stop.
   Policy_DestroyState(s);
   // Make can return at a failed ASSERT before it assigns s. With the old pointer still in place,
   // TearDown would then destroy the same state a second time.
   s = nullptr;
   Make(Policy("encrypted", "secret", "pkgSettings.deployedDiskFormat = \"qcow2\"\n"
                                     "metadata.needsRuntimeCryptoSetup = \"1\"\n"),
        false, "damaged");
   // Neither "qcow2" nor "secret" is a word of the schema, and reading them gives no error: the
   // defaults come back in their place.
   Text fmt, rt;
   ASSERT_EQ(0, Policy_GetProperties(s, POLICY_PROP_PKG_DEPLOYED_DISK_FORMAT, &fmt.p,
                                     POLICY_PROP_PKG_RUNTIME_CRYPTO, &rt.p, POLICY_PROP_END));
   EXPECT_EQ("sparseCompressed", fmt.str());
   EXPECT_EQ("partial", rt.str());
   KeySafeUserRing *ring = PassRing("pw");
   // The VM begins fully encrypted, as its package level says, so the set-up has to bring it down
   // to what the default level "partial" asks for.
   ASSERT_EQ(0, VMEncryptor_SetVMCryptoState(vm->config.c_str(), 3, nullptr, nullptr, nullptr,
                                             ring, nullptr, nullptr));
   Text m1;
   EXPECT_EQ(0, PolicyDoMVMCrypto(s, vm->config.c_str(), locator, ring, nullptr, nullptr, &m1.p))
      << m1.str();
   EXPECT_EQ("obfuscated", ReadDict(vm->config, ring).entries["cryptoState"]);
   // A VM marked as of the first format that is not: the migration fails, and the set-up
   // stays due for the next start.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_NEEDS_UPGRADE, (Bool)TRUE,
                                     POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, (Bool)TRUE,
                                     POLICY_PROP_END));
   {
      LogCapture log;
      Text m;
      EXPECT_EQ(POLICY_ERROR_CRYPTO,
                PolicyDoMVMCrypto(s, vm->config.c_str(), locator, ring, nullptr, nullptr, &m.p));
      EXPECT_TRUE(log.Has("PolicyDoMVMCrypto: error while upgrading MVM:")) << log.text();
      EXPECT_NE(std::string::npos, m.str().find("An error occured while setting up your"));
      // Both start as FALSE, so the TRUE expected below has to come from the policy state. Were
      // the due flag cleared on a failure, the next start would run a VM whose set-up had not
      // finished.
      Bool due = FALSE, upgrade = FALSE;
      ASSERT_EQ(0, Policy_GetProperties(s, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, &due,
                                        POLICY_PROP_MD_NEEDS_UPGRADE, &upgrade,
                                        POLICY_PROP_END));
      EXPECT_TRUE(due);
      EXPECT_TRUE(upgrade);
   }
   // Nothing due: refused.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, (Bool)FALSE,
                                     POLICY_PROP_END));
   Text m3;
   // needsUpgrade is still TRUE from the step before, so it is the missing needsRuntimeCryptoSetup
   // that makes the call refuse.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             PolicyDoMVMCrypto(s, vm->config.c_str(), locator, ring, nullptr, nullptr, &m3.p));
   KeySafeUserRing_Destroy(ring);
}

TEST_F(PolicyCrypto, ComponentFilesFollowTheirLevel)
{
   Make(Policy("encrypted", "encrypted"));
   // A sealed file satisfies both level 2 and level 1, while level 0 demands a clear one. Level 3
   // is outside the range and is reported as a bad state, not as a mismatch between the file and
   // its level.
   EXPECT_EQ(0, PolicyValidateMVMComponentFileEncryption(QUV_PATH_POLICY, 2));
   EXPECT_EQ(0, PolicyValidateMVMComponentFileEncryption(QUV_PATH_RESOURCE_SIG, 1));
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicyValidateMVMComponentFileEncryption(QUV_PATH_POLICY, 0));
   EXPECT_EQ(POLICY_ERROR_BAD_STATE,
             PolicyValidateMVMComponentFileEncryption(QUV_PATH_POLICY, 3));
   // Sealed for another package's ring: not ours.
   KeySafeUserRing *other = PassRing("other");
   // The file is encrypted, as level 2 wants, but the package's ring cannot open it. Validation
   // must therefore try the key and not just look whether the file is encrypted. Converting such a
   // file fails as well, with a file error because it cannot be read.
   ASSERT_TRUE(WriteDict(vm->sig, "a = \"1\"\n", other));
   KeySafeUserRing_Destroy(other);
   EXPECT_EQ(POLICY_ERROR_CRYPTO,
             PolicyValidateMVMComponentFileEncryption(QUV_PATH_RESOURCE_SIG, 2));
   EXPECT_EQ(POLICY_ERROR_FILE, PolicyEncryptComponentToLevel(0, vm->ring, vm->sig.c_str()));
   // Back and forth between clear and obfuscated.
   ASSERT_TRUE(WriteDict(vm->sig, "a = \"1\"\n", nullptr));
   // The same file is now in the clear, which level 2 rejects until the conversion below has
   // sealed it.
   EXPECT_EQ(POLICY_ERROR_CRYPTO,
             PolicyValidateMVMComponentFileEncryption(QUV_PATH_RESOURCE_SIG, 2));
   EXPECT_EQ(0, PolicyEncryptComponentToLevel(2, vm->ring, vm->sig.c_str()));
   EXPECT_EQ(0, PolicyValidateMVMComponentFileEncryption(QUV_PATH_RESOURCE_SIG, 2));
   EXPECT_EQ(0, PolicyEncryptComponentToLevel(0, vm->ring, vm->sig.c_str()));
   EXPECT_EQ(0, PolicyValidateMVMComponentFileEncryption(QUV_PATH_RESOURCE_SIG, 0));
   // The entry was written before both conversions, so reading it back without a ring shows that
   // sealing and unsealing kept the content.
   EXPECT_EQ("1", ReadDict(vm->sig, nullptr).entries["a"]);
   // A ring is required even for level 0, where the result is not sealed.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyEncryptComponentToLevel(0, nullptr, "x"));
}

TEST_F(PolicyCrypto, RecoveryKeyJoinsTheRuntimeRing)
{
   Make(Policy("encrypted", "encrypted"));
   // The key takes the route a recovery key has in a policy: exported as text, encoded in base64
   // and stored as a property. The configuration is sealed for this key alone, so whether a ring
   // can open it tells whether the ring holds the key.
   CryptoKey *key = PolicyNewDataKey();
   ASSERT_NE(nullptr, key);
   char *text = nullptr;
   size_t n = 0;
   ASSERT_EQ(0, PolicyExportKeyString(key, &text, &n));
   char *b64 = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(text, n, &b64));
   free(text);
   KeySafeUserRing *sealer = nullptr;
   ASSERT_EQ(0, KeySafeUserRing_Create(&sealer));
   ASSERT_EQ(0, KeySafeUserRing_AddKey(sealer, key));
   CryptoKey_Free(key);
   ASSERT_TRUE(WriteDict(vm->config, "displayName = \"sealed\"\n", sealer));
   KeySafeUserRing_Destroy(sealer);
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_RECOVERY_KEY, b64, POLICY_PROP_END));
   free(b64);

   KeySafeUserRing *ring = PassRing("user");
   // The check before the call matters: without it, a configuration that the pass phrase could
   // open anyway would let the test pass.
   EXPECT_FALSE(ReadDict(vm->config, ring).loaded);
   ASSERT_EQ(0, PolicyAddRecoveryKeyToRuntimeRing(s, ring));
   EXPECT_EQ("sealed", ReadDict(vm->config, ring).entries["displayName"]);
   KeySafeUserRing_Destroy(ring);

   // A clear VM adds nothing; a damaged key text is refused.
   ring = PassRing("user");
   // The recovery key is still set in the policy, so the runtime level alone decides. The count
   // stays at 1, the pass phrase.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PKG_RUNTIME_CRYPTO, "clear", POLICY_PROP_END));
   EXPECT_EQ(0, PolicyAddRecoveryKeyToRuntimeRing(s, ring));
   EXPECT_EQ(1, KeySafeUserRing_GetCount(ring));
   // The level has to leave "clear" again, because a clear VM succeeds without adding a key and
   // the damaged text would go unnoticed.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PKG_RUNTIME_CRYPTO, "partial",
                                     POLICY_PROP_PS_RECOVERY_KEY, "!!not base64!!",
                                     POLICY_PROP_END));
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PolicyAddRecoveryKeyToRuntimeRing(s, ring));
   KeySafeUserRing_Destroy(ring);
   CryptoKey *none = nullptr;
   // A zero length is an argument error; four characters that are not an exported key are a crypto
   // error.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyImportKey("", 0, &none));
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicyImportKey("junk", 4, &none));
}

TEST_F(PolicyCrypto, ValidationBeforeAStart)
{
   // A clear VM: no keys may be given; an encrypted component fails with 9.
   {
      // plain leaves the component files unsealed, as the level "clear" requires.
      Make(Policy("clear", "clear"), true, "clear");
      Text ok, keys;
      EXPECT_EQ(0, PolicyValidateMVMEncryption(s, vm->config.c_str(), nullptr, locator, &ok.p))
         << ok.str();
      KeySafeUserRing *ring = PassRing("pw");
      // The password is not at fault here: a ring for a clear VM is a wrong argument, whatever it
      // contains.
      EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
                PolicyValidateMVMEncryption(s, vm->config.c_str(), ring, locator, &keys.p));
      EXPECT_NE(std::string::npos, keys.str().find("The config file appears")) << keys.str();
      KeySafeUserRing_Destroy(ring);
      // The configuration stays clear and no ring is given, so the sealed signature file is the
      // one thing that no longer fits.
      ASSERT_TRUE(WriteDict(vm->sig, "", vm->ring));
      Text comp;
      EXPECT_EQ(POLICY_ERROR_CRYPTO,
                PolicyValidateMVMEncryption(s, vm->config.c_str(), nullptr, locator, &comp.p));
      EXPECT_NE(std::string::npos, comp.str().find("signature file appears")) << comp.str();
      Policy_DestroyState(s);
      s = nullptr;
   }
   // An encrypted VM: the ring must open it; a wrong password gives the password message;
   // a legacy configuration (version below 8) passes the file check.
   {
      Make(Policy("encrypted", "encrypted"), false, "enc");
      KeySafeUserRing *ring = PassRing("pw");
      // The configuration is sealed for the user's pass phrase, the component files for vm->ring.
      // Validation gets the user's ring and has to cope with both.
      ASSERT_EQ(0, VMEncryptor_SetVMCryptoState(vm->config.c_str(), 3, nullptr, nullptr,
                                                nullptr, ring, nullptr, nullptr));
      Text ok;
      EXPECT_EQ(0, PolicyValidateMVMEncryption(s, vm->config.c_str(), ring, locator, &ok.p))
         << ok.str();
      KeySafeUserRing *wrong = PassRing("wrong");
      Text bad;
      // A ring that does not open the configuration gets its own error code, so a caller can ask
      // for the password again and not report a damaged VM.
      EXPECT_EQ(POLICY_ERROR_AUTH_FAILED,
                PolicyValidateMVMEncryption(s, vm->config.c_str(), wrong, locator, &bad.p));
      EXPECT_EQ("The password that you entered is invalid.", bad.str());
      KeySafeUserRing_Destroy(wrong);
      // An nvram left in the clear is found.
      ASSERT_TRUE(oracle::WriteFile(vm->dir + "/vm.nvram", std::string(4096, 'n')));
      Text files;
      // The ring is the right one this time, so the failure comes from the check of the VM's
      // files.
      EXPECT_EQ(POLICY_ERROR_CRYPTO,
                PolicyValidateMVMEncryption(s, vm->config.c_str(), ring, locator, &files.p));
      EXPECT_NE(std::string::npos, files.str().find("validating your")) << files.str();
      // The nvram is still in the clear from the step before. Version 7 alone turns the same
      // mismatch from an error into a logged legacy case.
      ASSERT_TRUE(WriteDict(vm->config, "config.version = \"7\"\nnvram = \"vm.nvram\"\n", ring));
      LogCapture log;
      Text legacy;
      EXPECT_EQ(0, PolicyValidateMVMEncryption(s, vm->config.c_str(), ring, locator, &legacy.p))
         << legacy.str();
      EXPECT_TRUE(log.Has("PolicyValidateMVMEncryption: encountered legacy VM."));
      KeySafeUserRing_Destroy(ring);
   }
}

// Receives the progress of a set-up. One callback serves two kinds of call: a text with the
// percentage -1, or a null text with a percentage. Fn is static so that it can be passed as a
// plain function pointer, and it finds its object through data.
struct Progress {
   std::vector<std::string> messages;
   int percents = 0;
   static void Fn(void *data, char *message, int percent)
   {
      Progress *p = (Progress *)data;
      if (message != nullptr) {
         EXPECT_EQ(-1, percent);
         p->messages.push_back(message);
      } else {
         p->percents++;
      }
   }
};

TEST_F(PolicyCrypto, SetUpActionTable)
{
   // One row traced: "encrypted to clear" starts in state 3, reports one "Decrypting your"
   // message, and ends in state 0 with a rewritten disk that qemu-img can read as
   // monolithicSparse. The rows with a compressed disk and a preview deployment must leave the
   // disk as it was.
   const struct {
      const char *what;
      const char *pkg, *runtime;
      int startState;           // the VM as deployed
      const char *format;
      bool compressed, preview;
      const char *message;      // the progress message, "" for none
      int endState;
      bool diskUnchanged;       // the same bytes, or for an encrypted VM the same file
      const char *createType;   // qemu-img's create type afterwards, for clear VMs
   } cases[] = {
      {"partial to encrypted", "partial", "encrypted", 2, "sparse", false, false,
       "Encrypting your", 3, false, nullptr},
      {"clear to encrypted", "clear", "encrypted", 0, "sparse", false, false, "Encrypting your",
       3, false, nullptr},
      {"encrypted to clear", "encrypted", "clear", 3, "sparse", false, false, "Decrypting your",
       0, false, "monolithicSparse"},
      {"clear to clear, flat", "clear", "clear", 0, "flat", false, false,
       "Converting your", 0, false, "Flat"},
      {"compressed stays", "encrypted", "encrypted", 3, "sparseCompressed", true, false,
       "Encrypting your", 3, true, nullptr},
      {"preview converts nothing", "clear", "clear", 0, "flat", false, true, "", 0, true,
       "monolithicSparse"},
   };
   // Numbers the VMs vm0, vm1 and so on, so that no row finds the files of an earlier one.
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // needsUpgrade is 0 to keep the migration of the first format out of the table; it has its
      // own test.
      std::string extra = std::string("metadata.needsRuntimeCryptoSetup = \"1\"\n"
                                      "metadata.needsUpgrade = \"0\"\n"
                                      "pkgSettings.deployedDiskFormat = \"") + c.format + "\"\n" +
                          "metadata.compressed = \"" + (c.compressed ? "1" : "0") +
                          "\"\nmetadata.previewDeployment = \"" +
                          (c.preview ? "1" : "0") + "\"\n";
      Policy_DestroyState(s);
      s = nullptr;
      // The component files follow the package level: they are left in the clear when that is
      // "clear" and sealed otherwise.
      Make(Policy(c.pkg, c.runtime, extra), std::string(c.pkg) == "clear",
           "vm" + std::to_string(n++));
      KeySafeUserRing *ring = PassRing("pw");
      if (c.startState != 0) {
         ASSERT_EQ(0, VMEncryptor_SetVMCryptoState(vm->config.c_str(), c.startState, nullptr,
                                                   nullptr, nullptr, ring, nullptr, nullptr));
      }
      // A disk rekeyed in place keeps its file; one whose data is rewritten gets a new one.
      std::string sum = c.endState == 3 ? "stat -c %i " : "sha1sum ";
      // The pattern a*.vmdk also takes in extent files that a conversion adds, so an extra file
      // changes the text as well. The cut reduces a sha1sum line to its digest and leaves a
      // shorter inode number whole.
      std::string diskBefore = oracle::Shell(sum + Q(vm->dir) + "/a*.vmdk | cut -c1-40");
      Progress progress;
      Text message;
      LogCapture log;
      ASSERT_EQ(0, PolicyDoMVMCrypto(s, vm->config.c_str(), locator, ring, Progress::Fn,
                                     &progress, &message.p))
         << message.str() << log.text();
      // Success must come without a message; an unset one reads as "<null>" here, which differs
      // from an empty text.
      EXPECT_EQ("<null>", message.str());
      if (*c.message == '\0') {
         EXPECT_TRUE(progress.messages.empty());
      } else {
         ASSERT_EQ(1u, progress.messages.size());
         // Position 0 means that the message begins with the expected words; the rest of its
         // wording is left open.
         EXPECT_EQ(0u, progress.messages[0].find(c.message)) << progress.messages[0];
      }
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadAndUnlock(d, vm->config.c_str(), nullptr, ring,
                                           DICT_LEVEL_FILE));
      EXPECT_EQ(c.endState, VMEncryptor_GetCryptoState(d));
      Dictionary_Free(d);
      // The encrypted-file magic on the nvram exactly when the VM's data is encrypted.
      EXPECT_EQ(c.endState == 1 || c.endState == 3, Magic("vm.nvram") == "9edd4389\n");
      std::string diskAfter = oracle::Shell(sum + Q(vm->dir) + "/a*.vmdk | cut -c1-40");
      EXPECT_EQ(c.diskUnchanged, diskBefore == diskAfter);
      if (c.createType != nullptr) {
         // "Flat" is a part of several create types, such as monolithicFlat and
         // twoGbMaxExtentFlat, so that row does not fix how the disk is split.
         EXPECT_NE(std::string::npos,
                   oracle::Shell("qemu-img info " + Q(vm->dir + "/a.vmdk")).find(c.createType))
            << oracle::Shell("qemu-img info " + Q(vm->dir + "/a.vmdk"));
      }
      // Done: both flags down, and the components in their runtime form.
      Bool due = TRUE, upgrade = TRUE;
      ASSERT_EQ(0, Policy_GetProperties(s, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, &due,
                                        POLICY_PROP_MD_NEEDS_UPGRADE, &upgrade,
                                        POLICY_PROP_END));
      EXPECT_FALSE(due);
      EXPECT_FALSE(upgrade);
      // The level comes from the runtime word, not the package word: after the set-up a file that
      // was sealed in the package may have to be clear, and the reverse.
      int level = Policy_CryptoLevelFromString(c.runtime);
      EXPECT_EQ(0, PolicyValidateMVMComponentFileEncryption(QUV_PATH_POLICY, level));
      EXPECT_EQ(0, PolicyValidateMVMComponentFileEncryption(QUV_PATH_RESOURCE_SIG, level));
      // Reads the file again from disk, which shows that the lowered flag was saved and not just
      // changed in the state. An unsaved flag would make the next start repeat the set-up.
      DictFile policy = ReadDict(vm->policy, vm->ring);
      EXPECT_EQ("0", policy.entries["metadata.needsRuntimeCryptoSetup"]);
      KeySafeUserRing_Destroy(ring);
   }
}

// A VM of the first format with an undo point: the set-up moves it to the snapshot era,
// the undo point becomes the first snapshot and its UID the reimage snapshot.
TEST_F(PolicyCrypto, FirstFormatVMGetsItsFirstSnapshot)
{
   Make(Policy("clear", "clear", "metadata.needsRuntimeCryptoSetup = \"1\"\n"
                                 "metadata.needsUpgrade = \"1\"\n"
                                 "pkgSettings.deployedDiskFormat = \"sparse\"\n"),
        true);
   const std::string legacy = "config.version = \"7\"\nvirtualHW.version = \"3\"\n"
                              "displayName = \"vm\"\n"
                              "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                              "scsi0:0.fileName = \"a.vmdk\"\nscsi0:0.mode = \"undoable\"\n"
                              "nvram = \"vm.nvram\"\n";
   // The redo log is a real child disk of a.vmdk. The configuration names it in its redo entry,
   // and the .sav copy is the same configuration without that entry, as it was at the undo point.
   ASSERT_EQ(0, system(("qemu-img create -q -f vmdk -F vmdk -b " + Q(vm->dir + "/a.vmdk") +
                        " " + Q(vm->dir + "/a.vmdk.REDO_c3")).c_str()));
   ASSERT_TRUE(oracle::WriteFile(vm->config, legacy + "scsi0:0.redo = \"a.vmdk.REDO_c3\"\n"));
   ASSERT_TRUE(oracle::WriteFile(vm->config + ".sav", legacy));
   Progress progress;
   Text message;
   LogCapture log;
   // The VM is clear, so no ring is passed.
   ASSERT_EQ(0, PolicyDoMVMCrypto(s, vm->config.c_str(), locator, nullptr, Progress::Fn,
                                  &progress, &message.p))
      << message.str() << log.text();
   // Starts at -1, so the check below holds only if a snapshot's UID was recorded.
   int32 uid = -1;
   ASSERT_EQ(0, Policy_GetProperties(s, POLICY_PROP_MD_REIMAGE_SNAPSHOT_UID, &uid,
                                     POLICY_PROP_END));
   EXPECT_NE(-1, uid);
   EXPECT_NE(std::string::npos,
             oracle::Shell("cat " + Q(vm->dir + "/vm.vmsd")).find("Snapshot 1"));
   DictFile cfg = ReadDict(vm->config, nullptr);
   // The redo log a.vmdk.REDO_c3 has become a-REDO_c3.vmdk, and the VM now runs on it directly.
   // a.vmdk stays below it as the disk of the snapshot.
   EXPECT_EQ("a-REDO_c3.vmdk", cfg.entries["scsi0:0.fileName"]);
   EXPECT_FALSE(File_Exists((vm->config + ".sav").c_str()));
}

// A file system too small for the converted disk: the low-disk-space message. Runs in a
// child with a private mount namespace and a small tmpfs.
TEST_F(PolicyCrypto, FullDiskGivesTheLowDiskSpaceMessage)
{
   std::string mnt = tmp.File("small");
   // The mount point has to exist before the child mounts the tmpfs over it.
   mkdir(mnt.c_str(), 0700);
   // This runs in a child process, where a failed EXPECT would not reach the parent's results. It
   // therefore makes no checks and packs what it saw into one string for the parent to compare.
   auto run = [&] {
      std::string text;
      {
         // The inner block ends the database and the VM before the text is returned, so their
         // clean-up still happens inside run.
         PolicyDb cdb;
         ManagedVM cvm(mnt, "full", Policy("clear", "clear",
                                           "metadata.needsRuntimeCryptoSetup = \"1\"\n"
                                           "pkgSettings.deployedDiskFormat = \"flat\"\n"),
                       true);
         std::string disk = cvm.dir + "/a.vmdk";
         // The disk has 8 MiB but no data, so its sparse file fits into the 3 MiB tmpfs. The flat
         // form that the policy asks for needs the full 8 MiB and cannot fit.
         system(("qemu-img create -q -f vmdk " + Q(disk) + " 8M").c_str());
         oracle::WriteFile(cvm.config, "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                                       "scsi0:0.present = \"TRUE\"\n"
                                       "scsi0:0.fileName = \"a.vmdk\"\n");
         PolicyState *cs = cdb.State();
         Policy_ReadPolicyFile(cs, cvm.policy.c_str(), nullptr, cvm.ring);
         char *message = nullptr;
         PolicyError e = PolicyDoMVMCrypto(cs, cvm.config.c_str(), locator, nullptr, nullptr,
                                           nullptr, &message);
         Bool due = FALSE;
         Policy_GetProperties(cs, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, &due,
                              POLICY_PROP_END);
         // The fields are the error, the flag, the message and the count of lines with
         // monolithicSparse. A count of 1 means that the original disk is still there in its old
         // form; grep's newline ends the string.
         text = std::to_string(e) + "|" + (due ? "due" : "done") + "|" +
                (message != nullptr ? message : "") + "|" +
                oracle::Shell("qemu-img info " + Q(disk) + " | grep -c monolithicSparse");
         free(message);
         Policy_DestroyState(cs);
      }
      return text;
   };
   std::string answer;
   if (!InSmallTmpfs(mnt, "size=3m", run, &answer)) {
      GTEST_SKIP() << "no private mount namespace with a tmpfs here";
   }
   // 9 is POLICY_ERROR_CRYPTO. The flag stays due, so the set-up can be tried again once there is
   // room.
   EXPECT_EQ("9|due|There is insufficient disk space to set up your Quv's encryption policy.|1\n",
             answer);
}

} // namespace
