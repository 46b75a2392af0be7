// Set-up, update and upgrade of managed VMs made by the tests (real disks by qemu-img, the
// VM encryptor's files checked by xxd, snapshots in the .vmsd), and the MAC address and
// first run of server-managed VMs against the python stand-in server.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "diskLib.h"
#include "file.h"
#include "fileLock.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "logCapture.h"
#include "policyAuth.h"
#include "policyKeys.h"
#include "policyLegacy.h"
#include "policyScript.h"
#include "policyServerInt.h"
#include "policySetup.h"
#include "policyTestUtil.h"
#include "quvsclib.h"
#include "snapshot.h"
#include "vmEncryptor.h"

namespace {

using namespace policytest;

struct Creds {
   PolicyAuthData *d;
   explicit Creds(PolicyAuthData *data) : d(data) {}
   ~Creds() { PolicyAuthData_Free(d); }
   operator PolicyAuthData *() const { return d; }
};

struct Ring {
   KeySafeUserRing *r = nullptr;
   ~Ring() { KeySafeUserRing_Destroy(r); }
   KeySafeUserRing **operator&() { return &r; }
};

KeySafeUserRing *
PassRing(const char *pw)
{
   KeySafeUserRing *r = nullptr;
   EXPECT_EQ(0, KeySafeUserRing_Create(&r));
   EXPECT_EQ(0, KeySafeUserRing_AddPassphrase(r, pw));
   return r;
}

std::vector<std::string> gProgress;

void
RecordProgress(void *, char *message, int percent)
{
   if (message != nullptr) {
      EXPECT_EQ(-1, percent);
      gProgress.push_back(message);
   }
}

// The policy of a VM without a server; extra lines are appended (a later line wins).
std::string
LocalPolicy(const char *pkg, const char *runtime, const char *auth, const std::string &extra)
{
   return std::string("header.support.version = \"4\"\n"
                      "pkgSettings.pkgCrypto = \"") + pkg + "\"\n" +
          "pkgSettings.runtimeCrypto = \"" + runtime + "\"\n" +
          "policySet.authentication.auth = \"" + auth + "\"\n" +
          "metadata.currentAuthentication.auth = \"" + auth + "\"\n" +
          "policySet.signatureChecking = \"none\"\n"
          "pkgSettings.deployedDiskFormat = \"sparseCompressed\"\n"
          "metadata.compressed = \"1\"\n" + extra;
}

// The same text with a later line of a key replacing the earlier one.
std::string
Merged(const std::string &text)
{
   std::vector<std::string> order;
   std::map<std::string, std::string> lines;
   size_t at = 0;
   while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      std::string key = line.substr(0, line.find(' '));
      if (lines.count(key) == 0) {
         order.push_back(key);
      }
      lines[key] = line;
      at = end == std::string::npos ? text.size() : end + 1;
   }
   std::string out;
   for (const std::string &k : order) {
      out += lines[k] + "\n";
   }
   return out;
}

const char kConfig[] = "config.version = \"8\"\n"
                       "displayName = \"vm\"\n"
                       "scsi0.present = \"TRUE\"\n"
                       "scsi0:0.present = \"TRUE\"\n"
                       "scsi0:0.fileName = \"a.vmdk\"\n"
                       "nvram = \"vm.nvram\"\n";

class PolicySetup : public testing::Test {
protected:
   mgmtpeer::TempDir tmp;
   std::unique_ptr<PolicyDb> db;
   std::unique_ptr<ManagedVM> vm;
   PolicyState *s = nullptr;
   KeyLocatorState *locator = nullptr;

   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      // As the launcher's: keys found once are kept for the operations that follow.
      ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &locator));
      KeyLocator_EnableKeyCache(locator);
      gProgress.clear();
   }
   void TearDown() override
   {
      Policy_DestroyState(s);
      KeyLocator_FreeState(locator);
   }

   // A VM with a 4 MB disk and an nvram; its files put in crypto state `state` for
   // `sealer` (state 0: clear); the state loaded from its policy file.
   void Make(const std::string &name, const std::string &policy, int state,
             KeySafeUserRing *sealer, const std::string &config = kConfig, int plainness = -1)
   {
      Policy_DestroyState(s);
      s = nullptr;
      // A clear package keeps its policy and signature files in the clear.
      bool plain = plainness >= 0 ? plainness == 1
                                  : policy.find("pkgCrypto = \"clear\"") != std::string::npos;
      vm = std::make_unique<ManagedVM>(tmp.Path(), name, Merged(policy), plain);
      ASSERT_EQ(0, system(("qemu-img create -q -f vmdk " + Q(vm->dir + "/a.vmdk") + " 4M")
                             .c_str()));
      ASSERT_TRUE(oracle::WriteFile(vm->config, config));
      ASSERT_TRUE(oracle::WriteFile(vm->dir + "/vm.nvram", std::string(4096, 'n')));
      if (state != 0) {
         ASSERT_EQ(0, VMEncryptor_SetVMCryptoState(vm->config.c_str(), state, nullptr, nullptr,
                                                   nullptr, sealer, nullptr, nullptr));
      }
      Load();
   }
   void Load()
   {
      Policy_DestroyState(s);
      db = std::make_unique<PolicyDb>();
      PolicyState *reader = db->State();
      ASSERT_EQ(0, Policy_ReadPolicyFile(reader, vm->policy.c_str(), nullptr, vm->ring));
      Policy_DestroyState(reader);
      s = db->State();
   }

   PolicyError Setup(PolicyAuthData *package, PolicyAuthData *creds, Text &message)
   {
      return Policy_SetupMVM(s, vm->config.c_str(), locator, package, creds, RecordProgress,
                             nullptr, &message.p);
   }

   std::string Prop(int index)
   {
      Text t;
      Policy_GetProperties(s, index, &t.p, POLICY_PROP_END);
      return t.str();
   }
   Bool Flag(int index)
   {
      Bool b = 2;
      EXPECT_EQ(0, Policy_GetProperties(s, index, &b, POLICY_PROP_END));
      return b;
   }
   int32 Int(int index)
   {
      int32 v = -7;
      EXPECT_EQ(0, Policy_GetProperties(s, index, &v, POLICY_PROP_END));
      return v;
   }
   std::string Magic(const std::string &file)
   {
      return oracle::Shell("xxd -l4 -p " + Q(vm->dir + "/" + file));
   }
   // The set-up snapshots in the VM's tree: their UIDs.
   std::vector<uint32> SetupSnapshots(KeySafeUserRing *ring)
   {
      std::vector<uint32> out;
      SnapshotTree *tree = nullptr;
      SnapshotError e = Snapshot_GetTree(vm->config.c_str(), locator, ring, &tree);
      EXPECT_TRUE(Snapshot_IsSuccess(e)) << Snapshot_Err2String(e);
      for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
         if (std::string(tree->entries[i].displayName) == "Quv Setup Snapshot") {
            out.push_back(tree->entries[i].uid);
         }
      }
      Snapshot_FreeTree(tree);
      return out;
   }
};

// The first start of a password package: the package's keys give way to the user's, the
// crypto set-up brings the files to the runtime level, the set-up snapshot is taken and
// recorded, and the marker is gone. The next start authenticates as usual.
TEST_F(PolicySetup, FirstStartWithoutServer)
{
   KeySafeUserRing *pkgRing = PassRing("package pw");
   Make("first", LocalPolicy("partial", "encrypted", "password",
                             "metadata.needsRuntimeCryptoSetup = \"1\"\n"
                             "metadata.firstRunSetupPending = \"1\"\n"),
        VMENCRYPTOR_STATE_OBFUSCATED, pkgRing);
   ASSERT_TRUE(PolicyFirstRunSetupPending(s));
   Creds package(PolicyAuthData_NewPassword("package pw"));
   Creds user(PolicyAuthData_NewPassword("user pw"));
   Text message;
   LogCapture log;
   ASSERT_EQ(0, Setup(package, user, message)) << message.str() << log.text();
   EXPECT_EQ("<null>", message.str());
   ASSERT_FALSE(gProgress.empty());
   EXPECT_EQ(0u, gProgress[0].find("Encrypting your")) << gProgress[0];

   // The marker is cleared in the file as well; the authentication is recorded.
   EXPECT_FALSE(PolicyFirstRunSetupPending(s));
   DictFile policy = ReadDict(vm->policy, vm->ring);
   EXPECT_EQ("0", policy.entries["metadata.firstRunSetupPending"]);
   EXPECT_EQ("password", policy.entries["metadata.currentAuthentication.auth"]);
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP));
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_MAC_SETUP));

   // The user's password opens the VM, the package's no longer does.
   KeySafeUserRing *userRing = PassRing("user pw");
   DictFile cfg = ReadDict(vm->config, userRing);
   EXPECT_TRUE(cfg.loaded);
   EXPECT_EQ("encryptedObfuscated", cfg.entries["cryptoState"]);
   EXPECT_FALSE(ReadDict(vm->config, pkgRing).loaded);
   EXPECT_EQ("9edd4389\n", Magic("vm.nvram"));
   EXPECT_EQ(0, PolicyValidateMVMComponentFileEncryption(QUV_PATH_POLICY, 2));

   // One set-up snapshot, its UID recorded as the crypto snapshot.
   std::vector<uint32> snaps = SetupSnapshots(userRing);
   ASSERT_EQ(1u, snaps.size());
   EXPECT_EQ((int32)snaps[0], Int(POLICY_PROP_MD_CRYPTO_SNAPSHOT_UID));

   // The next start: the user's password, no new snapshot; a wrong one fails.
   Load();
   Text again;
   EXPECT_EQ(0, Setup(package, user, again)) << again.str();
   EXPECT_EQ(1u, SetupSnapshots(userRing).size());
   Creds wrong(PolicyAuthData_NewPassword("package pw"));
   Text bad;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Setup(package, wrong, bad));
   EXPECT_EQ("The password that you entered is invalid.", bad.str());
   KeySafeUserRing_Destroy(userRing);
   KeySafeUserRing_Destroy(pkgRing);
}

// What the first run refuses: every refusal leaves the marker for the next start.
TEST_F(PolicySetup, FirstRunRefusals)
{
   KeySafeUserRing *pkgRing = PassRing("package pw");
   Make("refused", LocalPolicy("partial", "encrypted", "password",
                               "metadata.needsRuntimeCryptoSetup = \"1\"\n"
                               "metadata.firstRunSetupPending = \"1\"\n"),
        VMENCRYPTOR_STATE_OBFUSCATED, pkgRing);
   Creds pw(PolicyAuthData_NewPassword("user pw"));
   Creds none(PolicyAuthData_New(POLICY_AUTH_NONE));
   Creds script(PolicyAuthData_New(POLICY_AUTH_SCRIPT));
   Creds ad(PolicyAuthData_NewAD("u", "p", "d"));
   Creds odd(PolicyAuthData_New(7));
   Creds wrongPkg(PolicyAuthData_NewPassword("not it"));
   Creds pkg(PolicyAuthData_NewPassword("package pw"));
   const struct {
      const char *what;
      PolicyAuthData *package, *user;
      PolicyError result;
      const char *message;   // the beginning of the message
   } cases[] = {
      // The types come from the user's input: refused with 15, never a stop.
      {"package credentials of directory type", ad, pw, POLICY_ERROR_INVALID_ARGS,
       "An internal error occurred while setting up your"},
      {"package credentials of script type", script, pw, POLICY_ERROR_INVALID_ARGS,
       "An internal error occurred while setting up your"},
      {"user credentials of another type than the policy's", pkg, none,
       POLICY_ERROR_INVALID_ARGS, "An internal error occurred"},
      {"user credentials of an unknown type", pkg, odd, POLICY_ERROR_INVALID_ARGS,
       "An internal error occurred"},
      {"a wrong package password", wrongPkg, pw, POLICY_ERROR_AUTH_FAILED,
       "The password that you entered is invalid."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Text message;
      EXPECT_EQ(c.result, Setup(c.package, c.user, message));
      EXPECT_EQ(0u, message.str().find(c.message)) << message.str();
      EXPECT_TRUE(PolicyFirstRunSetupPending(s));
      EXPECT_TRUE(ReadDict(vm->config, pkgRing).loaded);
   }
   Text message;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_SetupMVM(s, vm->config.c_str(), locator, pkg, pw,
                                                        nullptr, nullptr, &message.p));
   KeySafeUserRing_Destroy(pkgRing);

   // A clear package checks its password against the challenge in its policy.
   Make("clearpkg", LocalPolicy("clear", "clear", "password",
                                "metadata.firstRunSetupPending = \"1\"\n"), 0, nullptr);
   KeySafeUserRing *challenge = PassRing("package pw");
   ASSERT_EQ(0, PolicySetupClearCryptoAuth(s, challenge, FALSE, TRUE));
   KeySafeUserRing_Destroy(challenge);
   Text clearBad;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Setup(wrongPkg, pw, clearBad));
   EXPECT_EQ("The package password you entered is incorrect.", clearBad.str());
   // The right one: the user's password becomes the challenge.
   Text clearOk;
   ASSERT_EQ(0, Setup(pkg, pw, clearOk)) << clearOk.str();
   KeySafeUserRing *userCheck = PassRing("user pw");
   EXPECT_EQ(0, PolicyCheckClearCryptoAuth(s, userCheck));
   KeySafeUserRing_Destroy(userCheck);
   EXPECT_FALSE(PolicyFirstRunSetupPending(s));
}

// The set-up snapshot is taken for a compressed deployment, never for a portable VM.
TEST_F(PolicySetup, PortableVMTakesNoSetupSnapshot)
{
   Creds none(PolicyAuthData_New(POLICY_AUTH_NONE));
   for (bool portable : {false, true}) {
      SCOPED_TRACE(portable);
      Make(portable ? "portable" : "installed",
           LocalPolicy("clear", "clear", "none",
                       std::string("header.support.pocketQuv = \"") + (portable ? "1" : "0") +
                          "\"\n"),
           0, nullptr);
      Text message;
      ASSERT_EQ(0, Setup(none, none, message)) << message.str();
      EXPECT_EQ(portable ? 0u : 1u, SetupSnapshots(nullptr).size());
      std::string vmsd = oracle::Shell("cat " + Q(vm->dir) + "/*.vmsd 2>/dev/null || true");
      EXPECT_EQ(!portable, vmsd.find("\"Quv Setup Snapshot\"") != std::string::npos) << vmsd;
      EXPECT_EQ(portable ? -1 : (int32)SetupSnapshots(nullptr).front(),
                Int(POLICY_PROP_MD_CRYPTO_SNAPSHOT_UID));
   }
}

// Another process holds the policy file's lock: the UID cannot be recorded, so the new
// snapshot is deleted again and its disk consolidated into the base.
TEST_F(PolicySetup, UnrecordedSnapshotIsDeletedAgain)
{
   Make("locked", LocalPolicy("clear", "clear", "none",
                              "metadata.needsMACSetup = \"0\"\n"
                              "metadata.needsRuntimeCryptoSetup = \"0\"\n"), 0,
        nullptr);
   int ready[2], release[2];
   ASSERT_EQ(0, pipe(ready));
   ASSERT_EQ(0, pipe(release));
   fflush(nullptr);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      alarm(30);
      int err = 0;
      FileLockToken *t = FileLock_Lock(vm->policy.c_str(), FALSE, 2500, &err);
      char c = t != nullptr ? 'L' : 'F';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      if (t != nullptr) {
         FileLock_Unlock(vm->policy.c_str(), t);
      }
      _exit(0);
   }
   char c = 0;
   ASSERT_EQ(1, read(ready[0], &c, 1));
   ASSERT_EQ('L', c);
   Creds none(PolicyAuthData_New(POLICY_AUTH_NONE));
   Text message;
   LogCapture log;
   EXPECT_EQ(POLICY_ERROR_VMDB, Setup(none, none, message));
   (void)!write(release[1], "x", 1);
   waitpid(pid, nullptr, 0);
   for (int fd : {ready[0], ready[1], release[0], release[1]}) {
      close(fd);
   }
   EXPECT_TRUE(log.Has("PoliceyDealWithSetupSnapshots: error recording crypto snapshot:"))
      << log.text();
   EXPECT_FALSE(log.Has("leaked snapshot")) << log.text();
   EXPECT_FALSE(log.Has("cleanup call to consolidate failed")) << log.text();
   EXPECT_EQ(0, message.str().find("An internal error occurred while setting up your"))
      << message.str();
   EXPECT_TRUE(SetupSnapshots(nullptr).empty());
   EXPECT_EQ("a.vmdk", ReadDict(vm->config, nullptr).entries["scsi0:0.fileName"]);
   EXPECT_EQ("", oracle::Shell("ls " + Q(vm->dir) + " | grep -- '-0000' || true"));
   // With the lock free the next start takes and records it.
   Text next;
   EXPECT_EQ(0, Setup(none, none, next)) << next.str();
   EXPECT_EQ(1u, SetupSnapshots(nullptr).size());
}

// The metadata record: the policy's authentication becomes the current one, the recovery
// key and the script settings are copied, the pending update and the marker are cleared.
TEST_F(PolicySetup, MetadataRecord)
{
   Make("record", LocalPolicy("clear", "clear", "script",
                              "metadata.currentAuthentication.auth = \"password\"\n"
                              "metadata.needsPolicyUpdate = \"1\"\n"
                              "metadata.needsUpgrade = \"1\"\n"
                              "metadata.needsRuntimeCryptoSetup = \"0\"\n"
                              "metadata.firstRunSetupPending = \"1\"\n"
                              "policySet.authentication.recovery.useRecovery = \"1\"\n"
                              "policySet.authentication.recovery.recoveryKey = \"a2V5\"\n"
                              "policySet.authentication.auth.script.linux.path = \"a.sh\"\n"
                              "policySet.authentication.auth.script.linux.prefix = \"sh\"\n"
                              "policySet.authentication.auth.script.linux.timeout = \"12\"\n"),
        0, nullptr);
   ASSERT_EQ(0, PolicyRecordMVMMetadata(s));
   EXPECT_EQ("script", Prop(POLICY_PROP_MD_CURRENT_AUTH));
   EXPECT_TRUE(Flag(POLICY_PROP_MD_USE_RECOVERY));
   EXPECT_EQ("a2V5", Prop(POLICY_PROP_MD_RECOVERY_KEY));
   EXPECT_EQ("a.sh", Prop(POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PATH));
   EXPECT_EQ("sh", Prop(POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PREFIX));
   EXPECT_EQ(12, Int(POLICY_PROP_MD_AUTH_SCRIPT_LINUX_TIMEOUT));
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_POLICY_UPDATE));
   // A first-format VM stays marked while its first run is pending.
   EXPECT_TRUE(Flag(POLICY_PROP_MD_NEEDS_UPGRADE));
   EXPECT_FALSE(PolicyFirstRunSetupPending(s));
   DictFile policy = ReadDict(vm->policy, vm->ring);
   EXPECT_EQ("script", policy.entries["metadata.currentAuthentication.auth"]);
   EXPECT_EQ("0", policy.entries["metadata.needsPolicyUpdate"]);
   // Recorded again without the marker: the upgrade mark goes.
   ASSERT_EQ(0, PolicyRecordMVMMetadata(s));
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_UPGRADE));
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyRecordMVMMetadata(nullptr));
}

// A first-format VM with an undo point: the upgrade authenticates, migrates it (its undo
// point becomes the reimage snapshot) and clears the upgrade mark.
TEST_F(PolicySetup, UpgradeOfAFirstFormatVM)
{
   const std::string legacy = "config.version = \"7\"\nvirtualHW.version = \"3\"\n"
                              "displayName = \"vm\"\n"
                              "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                              "scsi0:0.fileName = \"a.vmdk\"\nscsi0:0.mode = \"undoable\"\n"
                              "nvram = \"vm.nvram\"\n";
   Make("legacy", LocalPolicy("clear", "clear", "none",
                              "metadata.needsRuntimeCryptoSetup = \"1\"\n"
                              "metadata.needsUpgrade = \"1\"\n"
                              "pkgSettings.deployedDiskFormat = \"sparse\"\n"),
        0, nullptr, legacy, 0);
   ASSERT_EQ(0, system(("qemu-img create -q -f vmdk -F vmdk -b " + Q(vm->dir + "/a.vmdk") +
                        " " + Q(vm->dir + "/a.vmdk.REDO_c3")).c_str()));
   ASSERT_TRUE(oracle::WriteFile(vm->config, legacy + "scsi0:0.redo = \"a.vmdk.REDO_c3\"\n"));
   ASSERT_TRUE(oracle::WriteFile(vm->config + ".sav", legacy));
   Creds none(PolicyAuthData_New(POLICY_AUTH_NONE));
   Text message;
   LogCapture log;
   ASSERT_EQ(0, Policy_UpgradeMVM(s, vm->config.c_str(), locator, none, none, RecordProgress,
                                  nullptr, &message.p))
      << message.str() << log.text();
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_UPGRADE));
   EXPECT_EQ("0", ReadDict(vm->policy, nullptr).entries["metadata.needsUpgrade"]);
   EXPECT_NE(-1, Int(POLICY_PROP_MD_REIMAGE_SNAPSHOT_UID));
   ASSERT_FALSE(gProgress.empty());
   EXPECT_EQ(0u, gProgress.back().find("Upgrading your")) << gProgress.back();
   EXPECT_EQ("a-REDO_c3.vmdk", ReadDict(vm->config, nullptr).entries["scsi0:0.fileName"]);
   Text bad;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Policy_UpgradeMVM(s, vm->config.c_str(), locator, none,
                                                          nullptr, nullptr, nullptr, &bad.p));
}

// A clear first-format VM whose undo point's configuration is sealed under the first-time
// password, taken over as the VM process does it for the first-time password step: the
// legacy unlock with the current and the first-time password, then the upgrade with the
// current one, whose migration opens the re-keyed backup with the key locator alone.
// Afterwards, in a fresh state, the current password opens the VM and the first-time one
// is refused; the effects that asked for the first-time password are gone.
TEST_F(PolicySetup, FirstTimePasswordUpgradeOfAClearFirstFormatVM)
{
   const std::string legacy = "config.version = \"7\"\nvirtualHW.version = \"3\"\n"
                              "displayName = \"vm\"\n"
                              "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                              "scsi0:0.fileName = \"a.vmdk\"\nscsi0:0.mode = \"undoable\"\n"
                              "nvram = \"vm.nvram\"\n";
   KeySafeUserRing *challengeRing = PassRing("Current-pw1");
   char *challenge = Policy_GetExportedChallengeKeySafeForRing(challengeRing);
   KeySafeUserRing_Destroy(challengeRing);
   ASSERT_NE(challenge, nullptr);
   Make("legacy",
        LocalPolicy("clear", "clear", "password",
                    "metadata.needsRuntimeCryptoSetup = \"1\"\n"
                    "metadata.needsUpgrade = \"1\"\n"
                    "header.support.mvmtid = \"{11111111-2222-3333-4444-555555555555}\"\n"
                    "pkgSettings.deployedDiskFormat = \"sparse\"\n"
                    "metadata.goofyCryptoSupport.authWithNoEnc = \"" +
                       std::string(challenge) + "\"\n"),
        0, nullptr, legacy, 0);
   free(challenge);
   Ring first;
   ASSERT_EQ(0, PolicyLegacyGetPassphraseRing("F1rst-time", nullptr, &first));
   ASSERT_TRUE(WriteDict(vm->config + ".sav", legacy + "backup = \"1\"\n", first.r));

   Creds cur(PolicyAuthData_NewPassword("Current-pw1"));
   Creds ftp(PolicyAuthData_NewPassword("F1rst-time"));
   Creds none(PolicyAuthData_New(POLICY_AUTH_NONE));
   Text message;
   LogCapture log;
   // Without the first-time password the backup stays closed and the effects say why.
   {
      KeyLocatorState *other = nullptr;
      ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &other));
      KeyLocator_EnableKeyCache(other);
      Text refused;
      EXPECT_EQ(POLICY_ERROR_NO_UNLOCK_KEY,
                Policy_UnlockLegacyMVM(s, vm->config.c_str(), other, cur, nullptr, &refused.p));
      KeyLocator_FreeState(other);
      EXPECT_TRUE(Flag(POLICY_PROP_EFFECT_NEEDS_FIRST_TIME_PW));
   }
   ASSERT_EQ(0, Policy_UnlockLegacyMVM(s, vm->config.c_str(), locator, cur, ftp, &message.p))
      << message.str() << log.text();
   EXPECT_FALSE(Flag(POLICY_PROP_EFFECT_NEEDS_FIRST_TIME_PW));
   EXPECT_FALSE(Flag(POLICY_PROP_EFFECT_LEGACY_PASSWORD));
   ASSERT_EQ(0, Policy_UpgradeMVM(s, vm->config.c_str(), locator, none, cur, RecordProgress,
                                  nullptr, &message.p))
      << message.str() << log.text();
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_UPGRADE));
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP));

   // The next start, in a fresh state and key locator.
   Load();
   KeyLocatorState *next = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &next));
   KeyLocator_EnableKeyCache(next);
   Text ok, bad;
   EXPECT_EQ(0, Policy_AuthenticateMVM(s, vm->config.c_str(), next, cur, nullptr, nullptr, &ok.p))
      << ok.str();
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED,
             Policy_AuthenticateMVM(s, vm->config.c_str(), next, ftp, nullptr, nullptr, &bad.p));
   KeyLocator_FreeState(next);
}

// A pending update of a VM with script authentication. The update's resources bring a new
// script: it runs from the update's directory (mode 2) and its key reseals the VM. A
// failed resealing fails the update although a MAC set-up is due, puts the old resources
// back and leaves the update pending, so the next start does it.
TEST_F(PolicySetup, ScriptUpdateAndItsRollBack)
{
   const std::string script = "policySet.authentication.auth.script.linux.path = \"auth.sh\"\n"
                              "policySet.authentication.auth.script.linux.timeout = \"10\"\n"
                              "policySet.authentication.auth.script.linux.prefix = "
                              "\"/bin/sh \"\n"
                              "metadata.currentAuthentication.auth.script.linux.prefix = "
                              "\"/bin/sh \"\n"
                              "metadata.currentAuthentication.auth.script.linux.path = "
                              "\"auth.sh\"\n"
                              "metadata.currentAuthentication.auth.script.linux.timeout = "
                              "\"10\"\n"
                              "metadata.needsPolicyUpdate = \"1\"\n"
                              "metadata.needsRuntimeCryptoSetup = \"0\"\n"
                              "metadata.needsMACSetup = \"1\"\n";
   for (bool fail : {false, true}) {
      SCOPED_TRACE(fail ? "failing" : "passing");
      std::string name = fail ? "rolled" : "updated";
      Make(name, LocalPolicy("encrypted", "encrypted", "script", script), 0, nullptr);
      std::string res = vm->dir + "/Quv Resources", upd = vm->dir + "/Quv Resources-update";
      std::string marker = tmp.File(name + "-mode2"), sabotage = tmp.File(name + "-sabotage");
      ASSERT_TRUE(oracle::WriteFile(res + "/auth.sh", "printf 'old secret'\n"));
      mkdir(upd.c_str(), 0700);
      // The sabotage: a commit record nothing opens makes the VM encryptor refuse to work.
      ASSERT_TRUE(oracle::WriteFile(
         upd + "/auth.sh", "printf x > " + Q(marker) + "\n[ -e " + Q(sabotage) +
                              " ] && printf junk > " + Q(vm->config + "-commit") +
                              "\nprintf 'new secret'\n"));
      ASSERT_TRUE(WriteDict(upd + "/quv.sig", "", vm->ring));
      Ring old;
      Text m0;
      ASSERT_EQ(0, PolicySetupScriptRing(s, locator, 0, &old, &m0.p)) << m0.str();
      ASSERT_TRUE(WriteDict(vm->config, kConfig, old.r));
      if (fail) {
         ASSERT_TRUE(oracle::WriteFile(sabotage, ""));
      }
      Creds creds(PolicyAuthData_New(POLICY_AUTH_SCRIPT));
      Text message;
      LogCapture log;
      PolicyError err = Policy_UpdateMVM(s, vm->config.c_str(), locator, creds, nullptr,
                                         RecordProgress, nullptr, &message.p);
      EXPECT_TRUE(File_Exists(marker.c_str()));
      if (!fail) {
         ASSERT_EQ(0, err) << message.str() << log.text();
         EXPECT_EQ("printf 'new secret'\n",
                   oracle::ReadFile(res + "/auth.sh").substr(oracle::ReadFile(res + "/auth.sh")
                                                                .rfind("printf 'new")));
         EXPECT_FALSE(File_Exists(upd.c_str()));
         EXPECT_FALSE(File_Exists((res + "-sav").c_str()));
         EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_POLICY_UPDATE));
         EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_MAC_SETUP));
         Ring fresh;
         Text m1;
         ASSERT_EQ(0, PolicySetupScriptRing(s, locator, 0, &fresh, &m1.p)) << m1.str();
         EXPECT_TRUE(ReadDict(vm->config, fresh.r).loaded);
         EXPECT_FALSE(ReadDict(vm->config, old.r).loaded);
         continue;
      }
      EXPECT_EQ(POLICY_ERROR_CRYPTO, err);
      EXPECT_TRUE(log.Has("Policy_UpdateMVM: Could not setup new authentication keys."))
         << log.text();
      EXPECT_EQ(0u, message.str().find("An internal error occured while updating your"))
         << message.str();
      EXPECT_EQ("printf 'old secret'\n", oracle::ReadFile(res + "/auth.sh"));
      EXPECT_TRUE(File_Exists((upd + "/auth.sh").c_str()));
      EXPECT_FALSE(File_Exists((res + "-sav").c_str()));
      EXPECT_TRUE(Flag(POLICY_PROP_MD_NEEDS_MAC_SETUP));
      EXPECT_TRUE(Flag(POLICY_PROP_MD_NEEDS_POLICY_UPDATE));
      EXPECT_EQ("1", ReadDict(vm->policy, vm->ring).entries["metadata.needsPolicyUpdate"]);
      EXPECT_TRUE(ReadDict(vm->config, old.r).loaded);
      // The cause gone, the next try goes through.
      unlink(sabotage.c_str());
      unlink((vm->config + "-commit").c_str());
      Text again;
      EXPECT_EQ(0, Policy_UpdateMVM(s, vm->config.c_str(), locator, creds, nullptr,
                                    RecordProgress, nullptr, &again.p))
         << again.str();
      EXPECT_FALSE(File_Exists(upd.c_str()));
      EXPECT_FALSE(ReadDict(vm->config, old.r).loaded);
   }
}

// Server-managed VMs: the first run takes its key from the server with the user's
// password; the MAC address comes from the server's pool.
class PolicySetupServer : public PolicySetup {
protected:
   std::unique_ptr<mgmtpeer::Peer> peer;
   CryptoKey *key = nullptr;
   KeySafeUserRing *instanceRing = nullptr;

   void SetUp() override
   {
      PolicySetup::SetUp();
      ASSERT_TRUE(QuvSC_Init(nullptr));
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(0, CryptoCipher_FromString("AES-128", &cipher));
      ASSERT_EQ(0, CryptoKey_Generate(cipher, &key));
      char *text = nullptr;
      size_t len = 0;
      ASSERT_EQ(0, CryptoKey_Export(key, nullptr, &text, &len));
      std::string keyText(text, len);
      Crypto_Free(text, len);
      ASSERT_EQ(0, KeySafeUserRing_Create(&instanceRing));
      ASSERT_EQ(0, KeySafeUserRing_AddServerRoleKey(instanceRing, key, locator));
      std::string seed = R"({"instances": {"inst-1": {"uuid": "inst-1", "package_uuid": "pkg-1"}},
         "policies": {"pkg-1": ["updateFrequency = \"30\"\n", "", {"authType": 2, "sessionLifetime": 0}]},
         "instance_passwords": {"inst-1": "pw"},
         "instance_keys": {"inst-1": ")" + keyText + R"("},
         "macpools": {"pool-1": {"uuid": "pool-1", "quv_uuid": "", "name": "pool",
                                 "description": "", "rangeStart": "00:50:56:3f:00:10",
                                 "rangeEnd": "00:50:56:3f:00:1f", "lastAssigned": ""}}})";
      peer.reset(new mgmtpeer::Peer(tmp.Path(), "", "", seed));
      ASSERT_GT(peer->Port(), 0);
   }
   void TearDown() override
   {
      Policy_DestroyState(s);
      s = nullptr;
      peer.reset();
      KeySafeUserRing_Destroy(instanceRing);
      CryptoKey_Free(key);
      PolicySetup::TearDown();
   }

   std::string ServerPolicy(const std::string &extra)
   {
      return LocalPolicy("encrypted", "encrypted", "password",
                         "header.policyServer.useServer = \"1\"\n"
                         "header.policyServer.hostname = \"127.0.0.1\"\n"
                         "header.policyServer.port = \"" + std::to_string(peer->Port()) +
                            "\"\nheader.policyServer.secure = \"0\"\n"
                            "metadata.packageid = \"pkg-1\"\n"
                            "metadata.instanceid = \"inst-1\"\n"
                            "policySet.updateFrequency = \"30\"\n"
                            "metadata.needsRuntimeCryptoSetup = \"0\"\n"
                            "pkgSettings.deployedDiskFormat = \"sparse\"\n" + extra);
   }
   // A server VM whose configuration is sealed for sealer; the state connected.
   void MakeServerVM(const std::string &name, const std::string &extra,
                     const std::string &config, KeySafeUserRing *sealer)
   {
      Make(name, ServerPolicy(extra), 0, nullptr);
      ASSERT_TRUE(WriteDict(vm->config, config, sealer));
      ASSERT_TRUE(s->useServer);
      Text msg;
      ASSERT_EQ(0, PolicyServerStartSession(s, &msg.p)) << msg.str();
      peer->ClearCalls();
   }
   size_t Calls(const std::string &method)
   {
      size_t n = 0;
      for (const std::string &l : peer->Calls()) {
         n += l.find("\"QuvSC." + method + "\"") != std::string::npos;
      }
      return n;
   }
};

TEST_F(PolicySetupServer, FirstRunTakesTheInstanceKeyFromTheServer)
{
   KeySafeUserRing *pkgRing = PassRing("package pw");
   MakeServerVM("first", "metadata.firstRunSetupPending = \"1\"\n",
                "displayName = \"vm\"\nethernet0.present = \"TRUE\"\n", pkgRing);
   Creds package(PolicyAuthData_NewPassword("package pw"));
   Creds wrong(PolicyAuthData_NewPassword("pW"));
   Text refused;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Setup(package, wrong, refused));
   EXPECT_TRUE(PolicyFirstRunSetupPending(s));
   EXPECT_TRUE(ReadDict(vm->config, pkgRing).loaded);

   Creds user(PolicyAuthData_NewPassword("pw"));
   Text message;
   LogCapture log;
   ASSERT_EQ(0, Setup(package, user, message)) << message.str() << log.text();
   EXPECT_FALSE(PolicyFirstRunSetupPending(s));
   EXPECT_GE(Calls("InstanceGetKey"), 1u);
   DictFile cfg = ReadDict(vm->config, instanceRing);
   EXPECT_TRUE(cfg.loaded);
   EXPECT_FALSE(ReadDict(vm->config, pkgRing).loaded);
   // The first pooled address, static.
   EXPECT_EQ("00:50:56:3f:00:10", cfg.entries["ethernet0.address"]);
   EXPECT_EQ("static", cfg.entries["ethernet0.addressType"]);
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_MAC_SETUP));
   KeySafeUserRing_Destroy(pkgRing);
}

// A pending update of a server-managed password VM: the server authenticates the user
// again, the update is recorded, the MAC set-up it still owes is done, the keys stay.
TEST_F(PolicySetupServer, UpdateWithTheSameAuthentication)
{
   MakeServerVM("upd", "metadata.needsPolicyUpdate = \"1\"\n",
                "displayName = \"vm\"\nethernet0.present = \"TRUE\"\n", instanceRing);
   Creds user(PolicyAuthData_NewPassword("pw"));
   Text message;
   LogCapture log;
   ASSERT_EQ(0, Policy_UpdateMVM(s, vm->config.c_str(), locator, user, nullptr, RecordProgress,
                                 nullptr, &message.p))
      << message.str() << log.text();
   EXPECT_GE(Calls("InstanceGetKey"), 1u);
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_POLICY_UPDATE));
   EXPECT_FALSE(Flag(POLICY_PROP_MD_NEEDS_MAC_SETUP));
   DictFile cfg = ReadDict(vm->config, instanceRing);
   EXPECT_TRUE(cfg.loaded);
   EXPECT_EQ("00:50:56:3f:00:10", cfg.entries["ethernet0.address"]);
   // A wrong password fails the update and leaves it pending.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_NEEDS_POLICY_UPDATE, TRUE,
                                     POLICY_PROP_END));
   Creds wrong(PolicyAuthData_NewPassword("pW"));
   Text bad;
   EXPECT_EQ(POLICY_ERROR_AUTH_FAILED, Policy_UpdateMVM(s, vm->config.c_str(), locator, wrong,
                                                        nullptr, RecordProgress, nullptr,
                                                        &bad.p));
   EXPECT_EQ("The password that you entered is invalid.", bad.str());
   EXPECT_TRUE(Flag(POLICY_PROP_MD_NEEDS_POLICY_UPDATE));
}

TEST_F(PolicySetupServer, MacAddressCases)
{
   const struct {
      const char *what;
      const char *config;      // adapter lines
      const char *modes;       // the peer's failure modes
      PolicyError result;
      const char *mac;         // handed out, "" for none
      const char *adapter;     // the adapter that must hold it
      size_t requests;         // MacAddressRequest calls
   } cases[] = {
      {"an adapter with an address keeps it",
       "ethernet0.present = \"TRUE\"\nethernet0.address = \"00:50:56:00:00:99\"\n", "{}", 0,
       "00:50:56:00:00:99", "ethernet0", 0},
      {"the first present adapter decides",
       "ethernet0.present = \"FALSE\"\nethernet1.present = \"TRUE\"\n", "{}", 0,
       "00:50:56:3f:00:10", "ethernet1", 1},
      {"no pool for this instance", "ethernet0.present = \"TRUE\"\n",
       R"({"MacAddressRequest": {"status": 24}})", 0, "", "ethernet0", 1},
      {"an empty address from the server",
       "ethernet0.present = \"TRUE\"\n",
       R"({"MacAddressRequest": {"status": 0, "results": [""]}})", POLICY_ERROR_SERVER, "",
       "ethernet0", 1},
      {"no adapter at all", "", "{}", 0, "", "ethernet0", 0},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      MakeServerVM("mac" + std::to_string(n++), "",
                   std::string("displayName = \"vm\"\n") + c.config, instanceRing);
      peer->SetModes(c.modes);
      char *mac = nullptr;
      Text message;
      EXPECT_EQ(c.result, PolicySetMACAddress(s, vm->config.c_str(), nullptr, instanceRing,
                                              nullptr, &mac, &message.p))
         << message.str();
      EXPECT_EQ(c.mac, std::string(mac != nullptr ? mac : ""));
      free(mac);
      EXPECT_EQ(c.requests, Calls("MacAddressRequest"));
      DictFile cfg = ReadDict(vm->config, instanceRing);
      std::string adapter = c.adapter;
      EXPECT_EQ(c.mac, cfg.entries[adapter + ".address"]);
      bool pooled = c.requests > 0 && *c.mac != '\0';
      EXPECT_EQ(pooled ? "static" : "", cfg.entries[adapter + ".addressType"]);
      EXPECT_EQ(c.result != 0, Flag(POLICY_PROP_MD_NEEDS_MAC_SETUP));
   }
   Text message;
   char *mac = nullptr;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             PolicySetMACAddress(s, vm->config.c_str(), nullptr, nullptr, nullptr, &mac, nullptr));
   // Sealed for other keys: the configuration cannot be read, nothing changes.
   MakeServerVM("sealed", "", "ethernet0.present = \"TRUE\"\n", instanceRing);
   KeySafeUserRing *other = PassRing("other");
   EXPECT_EQ(POLICY_ERROR_CRYPTO, PolicySetMACAddress(s, vm->config.c_str(), nullptr, other,
                                                      nullptr, &mac, &message.p));
   EXPECT_EQ(nullptr, mac);
   EXPECT_TRUE(Flag(POLICY_PROP_MD_NEEDS_MAC_SETUP));
   KeySafeUserRing_Destroy(other);
}

// A VM still to be customised: its first set-up takes the customisation snapshot; a later
// set-up while customisation is unfinished goes back to it.
TEST_F(PolicySetup, CustomisationSnapshotAcrossSetUps)
{
   Make("custom", LocalPolicy("clear", "clear", "none",
                              "metadata.needsRuntimeCryptoSetup = \"0\"\n"
                              "metadata.needsMACSetup = \"0\"\n"
                              "pkgSettings.deployedDiskFormat = \"sparse\"\n"
                              "metadata.imgCustData.requiredFlag = \"1\"\n"),
        0, nullptr);
   Creds none(PolicyAuthData_New(POLICY_AUTH_NONE));
   Text first;
   LogCapture log;
   ASSERT_EQ(0, Setup(none, none, first)) << first.str() << log.text();
   auto customisation = [&] {
      std::vector<uint32> out;
      SnapshotTree *tree = nullptr;
      EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(vm->config.c_str(), locator, nullptr,
                                                      &tree)));
      for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
         if (std::string(tree->entries[i].displayName)
                .rfind("Quv Instance Customization Snapshot", 0) == 0) {
            out.push_back(tree->entries[i].uid);
         }
      }
      Snapshot_FreeTree(tree);
      return out;
   };
   ASSERT_EQ(1u, customisation().size());
   EXPECT_TRUE(SetupSnapshots(nullptr).empty());
   // Customisation got under way and changed the VM, then the VM stopped.
   ASSERT_TRUE(WriteDict(vm->config, oracle::ReadFile(vm->config) + "guestChanged = \"TRUE\"\n",
                         nullptr));
   Load();
   Text second;
   ASSERT_EQ(0, Setup(none, none, second)) << second.str() << log.text();
   ASSERT_EQ(1u, customisation().size());
   // The configuration is the snapshot's again.
   char *stored = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetConfig(vm->config.c_str(), locator, nullptr,
                                                     customisation()[0], &stored)));
   ASSERT_TRUE(oracle::WriteFile(tmp.File("stored.kyrn"), stored));
   free(stored);
   // The disk runs on from the snapshot's in a new delta; everything else is the same.
   DictFile cfg = ReadDict(vm->config, nullptr), snap = ReadDict(tmp.File("stored.kyrn"), nullptr);
   EXPECT_EQ(0u, cfg.entries.count("guestChanged"));
   EXPECT_NE("a.vmdk", cfg.entries["scsi0:0.fileName"]);
   cfg.entries.erase("scsi0:0.fileName");
   snap.entries.erase("scsi0:0.fileName");
   EXPECT_EQ(snap.entries, cfg.entries);
}

} // namespace
