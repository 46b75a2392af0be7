// Deploying portable packages made from the tests' templates: flat disks by qemu-img,
// the finalised policy file, the runtime keys that open the deployed VM, the target
// directory rules, the deployment-password answers, a package without its key safe, a
// full disk during the resource copy, and the implicit pass phrase's setting.
#include <gtest/gtest.h>

#include <ctype.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "file.h"
#include "keySafe.h"
#include "logCapture.h"
#include "policyPackageTestUtil.h"

namespace {

using namespace packagetest;

// The runtime ring a package seals for its deployment, opened as deployment does.
KeySafeUserRing *
SealedRuntimeRing(const std::string &packagePolicy, const char *deployPassword)
{
   KeySafeUserRing *obfus = nullptr, *deployRing = nullptr, *ring = nullptr;
   EXPECT_TRUE(Obfuskey_CreateObfusRing(packagePolicy.c_str(), &obfus));
   DictFile pol = ReadDict(packagePolicy, obfus);
   KeySafeUserRing_Destroy(obfus);
   std::string text = Entry(pol, "metadata.goofyCryptoSupport.pocketQuvDeploySafe");
   // A null password is valid here and selects the implicit pass phrase.
   EXPECT_EQ(0, PolicyGetPocketQuvPasswordRing(deployPassword, &deployRing));
   KeySafe *safe = nullptr;
   const uint8 *data = nullptr;
   size_t length = 0;
   // The && chain stops at the first failure, so KeySafe_GetData is not asked for data from a safe
   // that is still locked. The data is imported before the safe it came from is destroyed.
   if (KeySafe_Import(text.c_str(), text.size(), &safe) == 0 &&
       KeySafe_Unlock(nullptr, safe, deployRing) == 0 &&
       KeySafe_GetData(safe, &data, &length) == 0) {
      EXPECT_EQ(0, KeySafeUserRing_Import((const char *)data, length, &ring));
   }
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(deployRing);
   return ring;
}

class PolicyDeploy : public testing::Test {
protected:
   // log is a member, so it captures from before a test's first step to its end, packaging
   // included.
   mgmtpeer::TempDir tmp;
   PolicyDb db;
   LogCapture log;
   std::unique_ptr<Template> t;

   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override
   {
      // The split size is a global of the disk library. A deployment that changes it for its flat
      // disks must put it back, also when it fails, or later conversions in the process would
      // split differently.
      EXPECT_EQ(defaultDiskLibMiscOptions.flatSplitSize, diskLibMiscOptions.flatSplitSize);
      if (HasFailure()) {
         printf("%s", log.text().c_str());
      }
   }
   // A portable package of a new template in dir/pkg; its configuration's path.
   std::string MakePortable(const std::string &dir, const char *pkg, const char *runtime,
                            const char *auth, const char *deployPassword, bool compress,
                            const char *password = nullptr, const std::string &master = "")
   {
      // Replaces the template of an earlier call; t stays alive after packaging so that tests can
      // compare the deployed files with their source.
      t = std::make_unique<Template>(db, dir, TemplatePolicy(pkg, runtime, auth), master);
      std::string copy = deployPassword != nullptr ? deployPassword : "";
      // The options take a writable pointer, hence the copy, which has to outlive the call of
      // Package. A null password is passed on as null, because "no deployment password" is a case
      // of its own.
      PolicyPackageOptions o =
         PortableOptions(deployPassword != nullptr ? copy.data() : nullptr, compress);
      PackageResult r = Package(t->state, t->config, dir + "/pkg", o, password);
      EXPECT_EQ(0, r.err) << r.message;
      EXPECT_EQ(0u, r.reserve);
      return dir + "/pkg/tmpl.kyrn";
   }
   PolicyError Deploy(const std::string &config, const std::string &target, const char *pw,
                      std::string *message)
   {
      // The message is allocated by the deployment and freed here. A null one becomes an empty
      // string, so tests can compare it directly.
      char *m = nullptr;
      PolicyError err = Policy_PocketQuvDeploy(config.c_str(), target.c_str(), pw, nullptr,
                                               nullptr, &m);
      *message = m != nullptr ? m : "";
      free(m);
      return err;
   }
};

// Portable packages of every disk kind and protection deploy to flat disks, with a
// finalised policy file, the runtime keys, the package key and the resources.
TEST_F(PolicyDeploy, PortablePackagesDeployToFlatDisks)
{
   const struct {
      const char *name;
      const char *pkg, *runtime, *auth;
      const char *deployPassword;
      bool compress;
      const char *password;       // the packaging (user) password
      bool trailingSlash;
   } cases[] = {
      {"encryptedWithDeploymentPassword", "encrypted", "encrypted", "none", "dpw-1", true,
       nullptr, false},
      {"clearWithoutDeploymentPassword", "clear", "clear", "none", nullptr, false, nullptr,
       true},
      {"clearPackageEncryptedRuntime", "clear", "encrypted", "none", nullptr, true, nullptr,
       false},
      {"passwordAuthentication", "encrypted", "encrypted", "password", "dpw-2", false,
       "user-pw", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // A directory of its own for each row, since a second deployment to the same place is
      // refused.
      mgmtpeer::TempDir dir;
      std::string config = MakePortable(dir.Path(), c.pkg, c.runtime, c.auth, c.deployPassword,
                                        c.compress, c.password);
      std::string pkgDir = dir.File("pkg");
      // Starts at 2, which counts as true below, so a call that leaves it alone fails in the rows
      // without a password.
      Bool hasPassword = 2;
      uint64 space = 0, flat = 0;
      ASSERT_EQ(0, Policy_GetPocketQuvDeploymentProperties(config.c_str(), &hasPassword, &space));
      EXPECT_EQ(c.deployPassword != nullptr, hasPassword != 0);
      ASSERT_EQ(0, PolicyComputeSpaceRequirement(t->config.c_str(), POLICY_DISK_FLAT, FALSE, &flat));
      // The space reported from the package has to equal what the template's disks need when flat,
      // even where the package holds compressed disks. A caller can check for room before
      // deploying.
      EXPECT_EQ(flat, space);
      {
         KeySafeUserRing *obfus = nullptr;
         ASSERT_TRUE(Obfuskey_CreateObfusRing(config.c_str(), &obfus));
         DictFile pol = ReadDict(pkgDir + "/tmpl.vmpl", obfus);
         KeySafeUserRing_Destroy(obfus);
         EXPECT_EQ("1", Entry(pol, "header.support.pocketQuv"));
         EXPECT_EQ("0", Entry(pol, "pkgSettings.revertToInstall"));
         EXPECT_EQ(c.compress ? "1" : "0", Entry(pol, "metadata.compressed"));
         // A clear package has no encrypted configuration that could prove the password, so it
         // carries a challenge. The safe is there when the runtime needs keys. The row
         // "clearPackageEncryptedRuntime" has both, the clear one just the challenge, and the two
         // encrypted ones just the safe.
         EXPECT_EQ(std::string(c.pkg) == "clear",
                   Entry(pol, "metadata.goofyCryptoSupport.pocketQuvDeployChallenge") != "<unset>");
         EXPECT_EQ(std::string(c.runtime) != "clear",
                   Entry(pol, "metadata.goofyCryptoSupport.pocketQuvDeploySafe") != "<unset>");
         // The package's configuration runs its VM as a roaming VM once deployed.
         KeySafeUserRing *deployRing = nullptr;
         // The same call serves the rows without a deployment password, where null gives the ring
         // of the implicit pass phrase.
         ASSERT_EQ(0, PolicyGetPocketQuvPasswordRing(c.deployPassword, &deployRing));
         DictFile pkgCfg = ReadDict(config, deployRing);
         KeySafeUserRing_Destroy(deployRing);
         EXPECT_EQ("go", Entry(pkgCfg, "roamingVM.exitBehavior"));
         EXPECT_EQ(std::string(c.pkg) != "clear", pkgCfg.encrypted);
      }

      mkdir(dir.File("user").c_str(), 0700);
      // With or without the slash at its end, the target must give the same place, user/VM/.
      std::string target = dir.File("user") + (c.trailingSlash ? "/" : "");
      std::string message;
      ASSERT_EQ(0, Deploy(config, target, c.deployPassword, &message)) << message;
      std::string vm = dir.File("user/VM/");
      std::string deployedConfig = vm + "tmpl.kyrn";
      bool clear = std::string(c.runtime) == "clear";

      // Taken from the package's policy and not from the deployed one, whose safe entry is changed
      // when the policy is finalised.
      KeySafeUserRing *runtime = clear ? nullptr : SealedRuntimeRing(pkgDir + "/tmpl.vmpl",
                                                                     c.deployPassword);
      // For an encrypted runtime a null ring means that the safe did not open, and the reads below
      // would then fail for the wrong reason.
      ASSERT_EQ(clear, runtime == nullptr);
      DictFile cfg = ReadDict(deployedConfig, runtime);
      ASSERT_TRUE(cfg.loaded);
      EXPECT_EQ(!clear, cfg.encrypted);
      EXPECT_EQ("mvmt-7", Entry(cfg, "policy.vm.mvmtid"));
      EXPECT_EQ("true", Lower(Entry(cfg, "roamingVM.enabled")));
      if (!clear) {
         KeySafeUserRing *deployRing = nullptr;
         ASSERT_EQ(0, PolicyGetPocketQuvPasswordRing(c.deployPassword, &deployRing));
         // Deployment must seal the configuration anew for the runtime keys. If the deployment
         // ring still opened it, whoever holds that password could open the running VM too.
         EXPECT_FALSE(ReadDict(deployedConfig, deployRing).loaded);
         KeySafeUserRing_Destroy(deployRing);
      }
      if (c.password != nullptr) {
         // The user's own password opens the deployed VM.
         KeySafeUserRing *user = nullptr;
         ASSERT_EQ(0, KeySafeUserRing_Create(&user));
         ASSERT_EQ(0, KeySafeUserRing_AddPassphrase(user, c.password));
         EXPECT_TRUE(ReadDict(deployedConfig, user).loaded);
         KeySafeUserRing_Destroy(user);
      }
      KeySafeUserRing_Destroy(runtime);

      // Flat extents hold every sector of the disk, whatever the package's kind.
      std::string disk = vm + Entry(cfg, "scsi0:0.fileName");
      // Cuts the five characters of ".vmdk" and adds the extent's suffix, so a.vmdk gives
      // a-f001.vmdk.
      std::string extent = disk.substr(0, disk.size() - 5) + "-f001.vmdk";
      // 4 << 20 is 4194304 bytes, the full 4 MiB. A sparse or compressed extent would have another
      // size. This check also works for encrypted disks, which the qemu-img checks below leave
      // out.
      EXPECT_EQ(4 << 20, File_GetSize(extent.c_str())) << oracle::Shell("ls -l " + Q(vm));
      if (clear) {
         std::string info = oracle::Shell("qemu-img info " + Q(disk) + " 2>&1");
         EXPECT_NE(std::string::npos, info.find("create type: twoGbMaxExtentFlat")) << info;
         int status = -1;
         // qemu-img compare exits with 0 for equal content and 1 for a difference; higher values
         // are errors. The template's own disk is the reference.
         std::string cmp = oracle::Shell("qemu-img compare -f vmdk -F vmdk " + Q(t->disk) +
                                         " " + Q(disk) + " 2>&1", &status);
         EXPECT_EQ(0, status) << cmp;
      }

      KeySafeUserRing *obfus = nullptr;
      // One ring, made from the path of the deployed configuration, has to open both the policy
      // and the signature file beside it.
      ASSERT_TRUE(Obfuskey_CreateObfusRing(deployedConfig.c_str(), &obfus));
      DictFile pol = ReadDict(vm + "tmpl.vmpl", obfus);
      DictFile sig = ReadDict(vm + "Quv Resources/quv.sig", obfus);
      KeySafeUserRing_Destroy(obfus);
      ASSERT_TRUE(pol.loaded);
      EXPECT_EQ(!clear, pol.encrypted);
      // These are the entries that separate a deployed policy from the package's: the deployment
      // secrets are dealt with, the crypto set-up is no longer due, and the first-run set-up still
      // is. The VM also stays marked as portable.
      const std::pair<const char *, const char *> finalised[] = {
         {"metadata.goofyCryptoSupport.pocketQuvDeployChallenge", ""},
         {"metadata.goofyCryptoSupport.pocketQuvDeploySafe", ""},
         {"metadata.needsRuntimeCryptoSetup", "0"},
         {"metadata.currentAuthentication.hasPocketQuvDeploymentPassword", "0"},
         {"metadata.policiesFinalized", "1"},
         {"metadata.firstRunSetupPending", "1"},
         {"header.support.pocketQuv", "1"},
      };
      for (const auto &[k, v] : finalised) {
         EXPECT_EQ(v, Entry(pol, k)) << k;
      }
      ASSERT_TRUE(sig.loaded);
      EXPECT_EQ(!clear, sig.encrypted);
      EXPECT_EQ(oracle::ReadFile(t->resources + "/scripts/linux/auth.sh"),
                oracle::ReadFile(vm + "Quv Resources/scripts/linux/auth.sh"));
      EXPECT_TRUE(File_IsFile((vm + "quv.dat").c_str()));

      // A second deployment to the same place is refused and leaves the first alone.
      std::string before = oracle::ReadFile(deployedConfig);
      // Empties the log so that "already exists" has to come from the second attempt.
      log.Clear();
      EXPECT_EQ(POLICY_ERROR_FILE, Deploy(config, dir.File("user"), c.deployPassword, &message));
      EXPECT_EQ("Could not deploy Diroru Quv.", message);
      EXPECT_TRUE(log.Has("already exists"));
      // The bytes are compared because a refused deployment that cleaned up after itself could
      // otherwise damage or remove the VM that was there first.
      EXPECT_EQ(before, oracle::ReadFile(deployedConfig));
      EXPECT_TRUE(File_IsFile((vm + "tmpl.vmpl").c_str()));
   }
}

// What a deployment answers for a missing, wrong or unexpected deployment password, for a
// package proven by its challenge and one whose configuration the password opens.
TEST_F(PolicyDeploy, DeploymentPasswordAnswers)
{
   // A clear package checks the password against its challenge, an encrypted one by opening its
   // configuration, yet both must give the same answers. A password for a package that has none is
   // a wrong argument and gets the general message.
   const struct {
      const char *name;
      const char *pkg;
      const char *packagedWith, *given;
      PolicyError err;
      const char *message;
   } cases[] = {
      {"challengeMissing", "clear", "right", nullptr, POLICY_ERROR_AUTH_FAILED,
       "A deployment password must be specified."},
      {"challengeWrong", "clear", "right", "wrong", POLICY_ERROR_AUTH_FAILED,
       "The deployment password is invalid."},
      {"encryptedMissing", "encrypted", "right", nullptr, POLICY_ERROR_AUTH_FAILED,
       "A deployment password must be specified."},
      {"encryptedWrong", "encrypted", "right", "wrong", POLICY_ERROR_AUTH_FAILED,
       "The deployment password is invalid."},
      {"unexpected", "encrypted", nullptr, "any", POLICY_ERROR_INVALID_ARGS,
       "Could not deploy Diroru Quv."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      mgmtpeer::TempDir dir;
      std::string config = MakePortable(dir.Path(), c.pkg, "encrypted", "none", c.packagedWith,
                                        false);
      std::string message;
      EXPECT_EQ(c.err, Deploy(config, dir.File("user"), c.given, &message));
      EXPECT_EQ(c.message, message);
      // The password is settled before the target is touched, so a refused attempt leaves no VM
      // directory that would block the next one.
      EXPECT_FALSE(File_Exists(dir.File("user/VM").c_str()));
   }
   std::string message;
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, Deploy(tmp.File("x.kyrn"), "", nullptr, &message));
}

// A package whose runtime level is encrypted but whose policy lost its key safe.
TEST_F(PolicyDeploy, EncryptedRuntimeNeedsTheKeySafe)
{
   std::string config = MakePortable(tmp.Path(), "encrypted", "encrypted", "none", "dpw", true);
   std::string policy = tmp.File("pkg/tmpl.vmpl");
   KeySafeUserRing *obfus = nullptr;
   ASSERT_TRUE(Obfuskey_CreateObfusRing(policy.c_str(), &obfus));
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(d, policy.c_str(), nullptr, obfus, DICT_LEVEL_FILE));
   Dictionary_Unset(d, "metadata.goofyCryptoSupport.pocketQuvDeploySafe");
   ASSERT_TRUE(Dictionary_Write(d, policy.c_str()));
   Dictionary_Free(d);
   KeySafeUserRing_Destroy(obfus);
   std::string message;
   // The password is right, so the answer is a bad state and not AUTH_FAILED.
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Deploy(config, tmp.File("user"), "dpw", &message));
   EXPECT_TRUE(log.Has("we don't have keys when we should"));
   EXPECT_FALSE(File_Exists(tmp.File("user/VM").c_str()));
}

// The user's disk fills up while the resources are copied: no "VM" directory is left.
// Runs in a child with a private mount namespace and a small tmpfs as the target.
TEST_F(PolicyDeploy, FullDiskDuringTheResourceCopyLeavesNoVMDirectory)
{
   std::string config = MakePortable(tmp.Path(), "clear", "clear", "none", nullptr, false);
   // The file is added after packaging. Its 12 MiB equal the whole tmpfs below, so it cannot fit
   // beside the other deployed files, while the disk's 4 MiB alone would.
   ASSERT_TRUE(oracle::WriteFile(tmp.File("pkg/Quv Resources/big.iso"), std::string(12 << 20, 'b')));
   std::string mnt = tmp.File("small");
   mkdir(mnt.c_str(), 0700);
   // As this runs in a child, it returns its findings as text and makes no checks. The log is read
   // here too, because the child's messages do not reach the parent's copy.
   auto run = [&] {
      char *message = nullptr;
      PolicyError err = Policy_PocketQuvDeploy(config.c_str(), mnt.c_str(), nullptr, nullptr,
                                               nullptr, &message);
      // The last field tells where the deployment stopped: "copy" shows that it was in the
      // resource copy and not in an earlier step that ran out of room.
      std::string text = std::to_string(err) + "|" + (message ? message : "") + "|" +
                         (File_Exists((mnt + "/VM").c_str()) ? "left" : "gone") + "|" +
                         (log.Has("error copying resource file") ? "copy" : "?");
      free(message);
      return text;
   };
   std::string answer;
   if (!InSmallTmpfs(mnt, "size=12m", run, &answer)) {
      GTEST_SKIP() << "no private mount namespace with a tmpfs here";
   }
   EXPECT_EQ("17|Could not deploy Diroru Quv.|gone|copy", answer);
}

// The pass phrase of packages without a deployment password: a setting whose default is
// eleven lower-case letters, never empty, and never written to the log.
TEST_F(PolicyDeploy, ImplicitPassphraseIsASetting)
{
   // Asks for the ring without a password and reads the pass phrase back out of it, so the test
   // sees the value in use and not the setting.
   auto Phrase = [] {
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(0, PolicyGetPocketQuvPasswordRing(nullptr, &ring));
      char *text = nullptr;
      EXPECT_EQ(0, KeySafeUserRing_GetPassphrase(ring, &text));
      std::string s = text != nullptr ? text : "";
      free(text);
      KeySafeUserRing_Destroy(ring);
      return s;
   };
   std::string builtIn = Phrase();
   ASSERT_EQ(11u, builtIn.size());
   for (char ch : builtIn) {
      // The cast keeps a negative char away from islower, whose behaviour is undefined for it.
      EXPECT_TRUE(islower((unsigned char)ch)) << builtIn;
   }
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS, PolicyGetPocketQuvPasswordRing(nullptr, nullptr));

   // Packaged before the setting changes, so its key safe is sealed under the built-in phrase.
   std::string config = MakePortable(tmp.Path(), "clear", "encrypted", "none", nullptr, false);
   std::string message;
   // A site's own phrase, through the settings a process answers from.
   Dictionary *settings = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      settings, "policy.pocketQuv.implicitPassphrase = \"sitephrase\"\n", DICT_LEVEL_FILE, FALSE));
   // The lambdas capture nothing, which lets them convert to plain function pointers. They reach
   // the dictionary through clientData.
   ConfigProcessSource source = {};
   source.name = "test";
   source.dictionary = [](void *d) { return (Dictionary *)d; };
   source.write = [](void *) { return (Bool)TRUE; };
   source.clientData = settings;
   // The process now points at source and settings, which belong to this test. The previous source
   // is kept so that it can be put back before they go away.
   const ConfigProcessSource *previous = Config_SetProcessSource(&source);
   // The phrase has changed within one process, so it is looked up for each ring and not kept from
   // the first use.
   EXPECT_EQ("sitephrase", Phrase());
   // A package sealed under the built-in phrase does not open under another one.
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, Deploy(config, tmp.File("user"), nullptr, &message));
   EXPECT_FALSE(File_Exists(tmp.File("user/VM").c_str()));
   Dict_SetString(settings, "", "policy.pocketQuv.implicitPassphrase");
   EXPECT_EQ(builtIn, Phrase());
   // Has to come before the dictionary is freed, or the process would go on answering from
   // released memory.
   Config_SetProcessSource(previous);
   Dictionary_Free(settings);
   mkdir(tmp.File("user").c_str(), 0700);
   // The same package now deploys, which shows that the phrase was the cause of the refusal above
   // and that the failed attempt did no harm to the package.
   ASSERT_EQ(0, Deploy(config, tmp.File("user"), nullptr, &message)) << message;
   // The log has been running since the fixture was made, so this covers the packaging, the
   // refused deployment and the successful one.
   EXPECT_FALSE(log.Has(builtIn));
   EXPECT_FALSE(log.Has("sitephrase"));
}

} // namespace
