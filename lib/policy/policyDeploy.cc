/*
 * Deploying a portable package onto the user's own disk: the deployment password opens
 * the package (its encrypted configuration or its challenge) and the safe holding the
 * runtime keys, the VM is cloned to flat disks under those keys, and the deployed VM gets
 * a finalised policy file without the deployment secrets, the package key, the resources
 * and their signature file. Nothing is written into the package; a failure after the
 * target "VM" directory was made removes it again.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cryptoSecret.h"
#include "diskLib.h"
#include "dictionary.h"
#include "file.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyGuards.h"
#include "policyKeys.h"
#include "policyPackageInt.h"
#include "policyScript.h"
#include "snapshotInt.h"
#include "vmEncryptor.h"

namespace {

using policyguard::Dict;
using policyguard::Str;
using policyguard::Ring;

/* The flat-extent size at its default for the clone, put back on every path. */
struct FlatExtentOption {
   uint64 saved = diskLibMiscOptions.flatSplitSize;
   FlatExtentOption() { diskLibMiscOptions.flatSplitSize = defaultDiskLibMiscOptions.flatSplitSize; }
   ~FlatExtentOption() { diskLibMiscOptions.flatSplitSize = saved; }
};

/* Removes the target VM directory again unless the deployment went through. */
struct TargetCleanup {
   std::string dir;
   bool armed = false;
   ~TargetCleanup()
   {
      if (armed && File_Exists(dir.c_str()) && !File_DeleteDirectoryTree(dir.c_str())) {
         Log("Policy_PocketQuvDeploy: error cleaning up after directory '%s'.\n", dir.c_str());
      }
      Msg_Reset(FALSE);
   }
};

/* Opens the package with the deployment password and unseals the runtime keys. */
PolicyError
GetKeysForPocketQuvDeployment(KeyLocatorState *locator, const char *configPath,
                              const char *password, Dictionary *policy,
                              KeySafeUserRing **deployRing, KeySafeUserRing **runtimeRing)
{
   static const char fn[] = "PolicyGetKeysForPocketQuvDeployment";
   PolicyError err = PolicyGetPocketQuvPasswordRing(password, deployRing);
   if (err != 0) {
      Log("%s: error getting pocket Quv password ring: %d.\n", fn, err);
      return err;
   }
   Dict config;
   if (!Dictionary_Load(config.d, configPath, DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("%s: couldn't load KYRN file.\n", fn);
      return POLICY_ERROR_FILE;
   }
   Str challenge, safeText;
   challenge.p = Dict_GetString(policy, "", "metadata.goofyCryptoSupport.pocketQuvDeployChallenge");
   safeText.p = Dict_GetString(policy, "", "metadata.goofyCryptoSupport.pocketQuvDeploySafe");
   bool encrypted = Dictionary_IsEncrypted(config.d);
   if (challenge.p != NULL && challenge.p[0] != '\0') {
      if (encrypted) {
         Log("%s: KYRN file is encrypted but we have an clear crypto challenge.\n", fn);
         return POLICY_ERROR_BAD_STATE;
      }
      err = PolicyCheckClearCryptoAuthNoState(challenge.p, *deployRing);
      if (err == POLICY_ERROR_AUTH_FAILED && password != NULL) {
         return err;
      }
      if (err != 0) {
         Log("%s: failed no crypto challenge even with implicit password: %d\n", fn, err);
         return POLICY_ERROR_BAD_STATE;
      }
   } else {
      if (!encrypted) {
         Log("%s: KYRN file is not encrypted but we don't have an clear crypto challenge.\n",
             fn);
         return POLICY_ERROR_BAD_STATE;
      }
      Bool unlocked = Dictionary_Unlock(config.d, NULL, *deployRing, DICT_LEVEL_FILE);
      Msg_Reset(FALSE);
      if (!unlocked) {
         if (password != NULL) {
            return POLICY_ERROR_AUTH_FAILED;
         }
         Log("%s: could not unlock encrypted KYRN file with implicit deployment password.\n",
             fn);
         return POLICY_ERROR_BAD_STATE;
      }
   }
   if (safeText.p == NULL || safeText.p[0] == '\0') {
      return 0;
   }
   KeySafe *safe = NULL;
   KeySafeError kerr = KeySafe_Import(safeText.p, strlen(safeText.p), &safe);
   if (kerr != 0) {
      Log("%s: failed to import key safe for protection keys: %s.\n", fn,
          KeySafe_Err2String(kerr));
      return POLICY_ERROR_CRYPTO;
   }
   const uint8 *data = NULL;
   size_t length = 0;
   if ((kerr = KeySafe_Unlock(locator, safe, *deployRing)) != 0) {
      Log("%s: failed to unlock key safe for protection keys: %s.\n", fn,
          KeySafe_Err2String(kerr));
      err = POLICY_ERROR_CRYPTO;
   } else if ((kerr = KeySafe_GetData(safe, &data, &length)) != 0) {
      Log("%s: failed to get date from key safe for protection keys: %s.\n", fn,
          KeySafe_Err2String(kerr));
      err = POLICY_ERROR_CRYPTO;
   } else if ((kerr = KeySafeUserRing_Import((const char *)data, length, runtimeRing)) != 0) {
      *runtimeRing = NULL;
      Log("%s: failed to import ring from safe for protection keys: %s.\n", fn,
          KeySafe_Err2String(kerr));
      err = POLICY_ERROR_CRYPTO;
   }
   KeySafe_Destroy(safe);
   return err;
}

PolicyError
CopyResources(const std::string &packageDir, const std::string &vmDir)
{
   static const char fn[] = "Policy_PocketQuvDeploy";
   std::string source = PolicyGetResourcesDir(packageDir.c_str(), TRUE);
   std::string target = vmDir + "Quv Resources/";
   PolicyFileList *list = NULL;
   if (!Policy_EnumerateFilesInDirectory(source.c_str(), &list)) {
      Log("%s: error enumrating Quv Resources.\n", fn);
      return POLICY_ERROR_FILE;
   }
   PolicyError err = 0;
   for (PolicyFileList *e = list; e != NULL && err == 0; e = e->next) {
      std::string from = source + e->fsPath;
      std::string to = target + e->fsPath;
      std::string parent = PolicyDirName(to.c_str());
      if (!File_IsDirectory(parent.c_str()) && !File_CreateDirectoryHierarchy(parent.c_str())) {
         Log("%s: error creating directory '%s'.\n", fn, parent.c_str());
         err = POLICY_ERROR_FILE;
      } else if (!File_Copy(from.c_str(), to.c_str(), FALSE)) {
         Log("%s: error copying resource file.\n", fn);
         err = POLICY_ERROR_FILE;
      }
      Msg_Reset(FALSE);
   }
   PolicyFreeFileList(list);
   return err;
}

PolicyError
Deploy(const char *configPath, const char *targetDir, const char *password,
       PolicyPackageProgressFn progressFn, void *progressData, char **message)
{
   static const char fn[] = "Policy_PocketQuvDeploy";
   Bool hasPassword = FALSE;
   PolicyError err = Policy_GetPocketQuvDeploymentProperties(configPath, &hasPassword, NULL);
   if (err != 0) {
      Log("%s: error getting deployment properties: %d.\n", fn, err);
      return err;
   }
   if (hasPassword && password == NULL) {
      return POLICY_ERROR_AUTH_FAILED;
   }
   if (!hasPassword && password != NULL) {
      Log("%s: a password should not have been passed to this function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }

   struct Locator {
      KeyLocatorState *s = NULL;
      ~Locator() { KeyLocator_FreeState(s); }
   } locator;
   if (!KeyLocator_AllocState(NULL, NULL, &locator.s)) {
      locator.s = NULL;
      Log("%s: error allocating KeyLocator state.\n", fn);
      return POLICY_ERROR_CRYPTO;
   }
   KeyLocator_EnableKeyCache(locator.s);

   Str policyPath;
   policyPath.p = File_ReplaceExtension(configPath, ".vmpl", 0);
   if (policyPath.p == NULL) {
      Log("%s: unable to derive policy file path.\n", fn);
      return POLICY_ERROR_CREATE;
   }
   Ring obfus;
   if (!Obfuskey_CreateObfusRing(configPath, &obfus.r)) {
      obfus.r = NULL;
      Log("%s: error getting obfuscation key.\n", fn);
      return POLICY_ERROR_CRYPTO;
   }
   Dict policy;
   Bool loaded = Dictionary_LoadAndUnlock(policy.d, policyPath.p, locator.s, obfus.r,
                                          DICT_LEVEL_FILE);
   Msg_Reset(FALSE);
   if (!loaded) {
      Log("%s: couldn't load policy file.\n", fn);
      return POLICY_ERROR_FILE;
   }
   Str runtimeText;
   runtimeText.p = Dict_GetString(policy.d, NULL, "pkgSettings.runtimeCrypto");
   int runtime = Policy_CryptoLevelFromString(runtimeText.p);
   if (runtimeText.p == NULL || runtimeText.p[0] == '\0' || runtime < 0) {
      Log("%s: couldn't get runtime crypto level.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   int cryptoState = PolicyCryptoStateFromLevel(runtime);

   Ring deployRing, runtimeRing;
   err = GetKeysForPocketQuvDeployment(locator.s, configPath, password, policy.d, &deployRing.r,
                                       &runtimeRing.r);
   if (err != 0) {
      if (err != POLICY_ERROR_AUTH_FAILED) {
         Log("%s: error getting current and future keys: %d.\n", fn, err);
      }
      return err;
   }
   if (runtime != POLICY_CRYPTO_CLEAR && runtimeRing.r == NULL) {
      Log("%s: we don't have keys when we should.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }

   Dict config;
   loaded = Dictionary_LoadAndUnlock(config.d, configPath, locator.s, deployRing.r,
                                     DICT_LEVEL_FILE);
   Msg_Reset(FALSE);
   if (!loaded) {
      Log("%s: couldn't load config file: '%s'.\n", fn, configPath);
      return POLICY_ERROR_FILE;
   }
   Str displayName, mvmtid;
   displayName.p = Dict_GetString(config.d, "", "displayName");
   mvmtid.p = Dict_GetString(config.d, NULL, "policy.vm.mvmtid");

   size_t targetLength = strlen(targetDir);
   std::string vmDir = std::string(targetDir) +
                       (targetDir[targetLength - 1] == '/' ? "VM/" : "/VM/");
   std::string vmDirName = PolicyStripTrailingSlashes(vmDir.c_str());
   if (File_Exists(vmDirName.c_str())) {
      Log("%s: directory '%s' already exists.\n", fn, vmDir.c_str());
      return POLICY_ERROR_FILE;
   }
   if (!File_CreateDirectory(vmDirName.c_str())) {
      Msg_Reset(FALSE);
      Log("%s: could not create directory '%s'.\n", fn, vmDir.c_str());
      return POLICY_ERROR_FILE;
   }
   TargetCleanup cleanup;
   cleanup.dir = vmDirName;
   cleanup.armed = true;

   Str base;
   File_GetPathName(configPath, NULL, &base.p);
   std::string targetConfig = vmDir + base.p;
   {
      FlatExtentOption flat;
      SnapshotCloneParams params = {};
      params.flags[1] = TRUE;
      params.cloneDiskType = 1;
      PolicyProgress progress = {progressFn, progressData};
      VMEncryptorError verr = VMEncryptor_CloneVM(
         configPath, locator.s, deployRing.r, 0, FALSE, targetConfig.c_str(), displayName.p,
         cryptoState, &params, runtimeRing.r, PolicyNumericalProgressFunc, &progress, message);
      if (verr != VMENCRYPTOR_SUCCESS) {
         Log("%s: failed to clone VM: %s\n", fn, VMEncryptor_Err2String(verr));
         return POLICY_ERROR_CRYPTO;
      }
   }

   Dict finalPolicy;
   loaded = Dictionary_LoadAndUnlock(finalPolicy.d, policyPath.p, locator.s, obfus.r,
                                     DICT_LEVEL_FILE);
   Msg_Reset(FALSE);
   if (!loaded) {
      Log("%s: couldn't load policy file.\n", fn);
      return POLICY_ERROR_FILE;
   }
   Dict_SetLong(finalPolicy.d, 0, "metadata.currentAuthentication.hasPocketQuvDeploymentPassword");
   Dict_SetLong(finalPolicy.d, 1, "metadata.policiesFinalized");

   Dict deployed;
   loaded = Dictionary_LoadAndUnlock(deployed.d, targetConfig.c_str(), NULL, runtimeRing.r,
                                     DICT_LEVEL_FILE);
   Msg_Reset(FALSE);
   if (!loaded) {
      Log("%s: could not load cloned config file %s.\n", fn, targetConfig.c_str());
      return POLICY_ERROR_BAD_STATE;
   }
   if (mvmtid.p != NULL) {
      Dict_SetString(deployed.d, mvmtid.p, "policy.vm.mvmtid");
   }
   if (Dict_GetBool(finalPolicy.d, FALSE, "header.support.pocketQuv")) {
      Bool cache = Dict_GetBool(finalPolicy.d, TRUE,
                                "policySet.runtimePreferences.usePocketQuvCache");
      Dict_SetBoolPlain(deployed.d, cache, "roamingVM.enabled");
      Dict_SetBoolPlain(deployed.d, cache, "roamingVM.useBackgroundSync");
   }
   Bool written = Dictionary_Write(deployed.d, targetConfig.c_str());
   Msg_Reset(FALSE);
   if (!written) {
      Log("%s: could not write cloned config file %s.\n", fn, targetConfig.c_str());
      return POLICY_ERROR_BAD_STATE;
   }

   Dict_SetLong(finalPolicy.d, 0, "metadata.needsRuntimeCryptoSetup");
   Dict_SetLong(finalPolicy.d, 0, "metadata.currentAuthentication.hasPocketQuvDeploymentPassword");
   Dict_SetString(finalPolicy.d, "", "metadata.goofyCryptoSupport.pocketQuvDeployChallenge");
   Dict_SetString(finalPolicy.d, "", "metadata.goofyCryptoSupport.pocketQuvDeploySafe");
   /* The deployed instance still has its keys to set up on its first run. */
   Dict_SetLong(finalPolicy.d, 1, "metadata.firstRunSetupPending");
   Str targetPolicy;
   targetPolicy.p = File_ReplaceExtension(targetConfig.c_str(), ".vmpl", 0);
   if (targetPolicy.p == NULL) {
      Log("%s: unable to derive target policy file path.\n", fn);
      return POLICY_ERROR_CREATE;
   }
   written = Dictionary_Write(finalPolicy.d, targetPolicy.p);
   Msg_Reset(FALSE);
   if (!written) {
      Log("%s: error writing policy file.\n", fn);
      return POLICY_ERROR_FILE;
   }
   err = PolicyEncryptComponentToLevel(runtime, obfus.r, targetPolicy.p);
   if (err != 0) {
      Log("%s: error setting file '%s' up with correct encryption setting.\n", fn,
          targetPolicy.p);
      return err;
   }
   err = PolicyPackageObfuscationKey(configPath, targetConfig.c_str(), message);
   if (err != 0) {
      Log("%s: error packaging obfuscation key: %d.\n", fn, err);
      return err;
   }
   err = CopyResources(PolicyDirName(configPath), vmDir);
   if (err != 0) {
      return err;
   }
   std::string sig = vmDir + "Quv Resources/quv.sig";
   err = PolicyEncryptComponentToLevel(runtime, obfus.r, sig.c_str());
   if (err != 0) {
      Log("%s: error setting file '%s' up with correct encryption setting.\n", fn, sig.c_str());
      return err;
   }
   cleanup.armed = false;
   return 0;
}

} // namespace

extern "C" PolicyError
Policy_PocketQuvDeploy(const char *packageConfigPath, const char *targetDir,
                       const char *deploymentPassword, PolicyPackageProgressFn progressFn,
                       void *progressData, char **outMessage)
{
   if (packageConfigPath == NULL || targetDir == NULL || targetDir[0] == '\0' ||
       outMessage == NULL) {
      Log("Policy_PocketQuvDeploy: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err = Deploy(packageConfigPath, targetDir, deploymentPassword, progressFn,
                            progressData, outMessage);
   if (err == POLICY_ERROR_AUTH_FAILED) {
      PolicyPackageMessage(outMessage, deploymentPassword != NULL
                                          ? "@&!*@*@(msg.policy.badDeployPassword)The "
                                            "deployment password is invalid."
                                          : "@&!*@*@(msg.policy.needDeployPassword)A "
                                            "deployment password must be specified.");
   } else if (err != 0) {
      PolicyPackageMessage(outMessage, "@&!*@*@(msg.policy.deployInternalError)Could not "
                                       "deploy Diroru Quv.");
   }
   return err;
}
