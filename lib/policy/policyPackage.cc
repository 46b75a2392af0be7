/*
 * Making a managed-VM package from a template: the protection of the package (server
 * keys, the implicit key, the packaging password, the deployment safe of a portable
 * package), the clone of the VM at the package's crypto state, the patched configuration,
 * the package-type properties, and the files the package carries beside the clone.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "diskLib.h"
#include "dictionary.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyAuth.h"
#include "policyGuards.h"
#include "policyKeys.h"
#include "policyPackageInt.h"
#include "policyScript.h"
#include "snapshotInt.h"
#include "str.h"
#include "vmEncryptor.h"

namespace {

/* Split sparse extents of a package hold 256/297 of their usual sectors. */
const double kSparseExtentFactor = 0.8619528619528619;

using policyguard::Dict;
using policyguard::Str;

/* The split-sparse extent size changed for one packaging call and put back on every path. */
struct SparseExtentOption {
   uint64 saved = diskLibMiscOptions.sparseSplitSize;
   ~SparseExtentOption() { diskLibMiscOptions.sparseSplitSize = saved; }
};

/* What the protection set-up leaves for the clone and the caller. */
struct Protection {
   KeySafeUserRing *ring = NULL;       /* the ring the VM is protected with */
   CryptoKey *key = NULL;              /* a server-managed package's protection key */
   bool implicitKeyMade = false;
   bool clearChallengeMade = false;
   ~Protection()
   {
      KeySafeUserRing_Destroy(ring);
      CryptoKey_Free(key);
   }
};

PolicyError
SetupServerMVMPackageProtection(PolicyState *state, Protection *p)
{
   static const char fn[] = "PolicySetupServerMVMPackageProtection";
   int level = 0;
   PolicyError err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   if (err != 0) {
      Log("%s: unable to get current crypto level: %d.\n", fn, err);
      return err;
   }
   if (level == POLICY_CRYPTO_CLEAR) {
      return 0;
   }
   p->key = PolicyNewDataKey();
   if (p->key == NULL) {
      Log("%s: unable to create protection key.\n", fn);
      return POLICY_ERROR_CRYPTO;
   }
   KeySafeError kerr = KeySafeUserRing_Create(&p->ring);
   if (kerr != 0) {
      p->ring = NULL;
      Log("%s: error creating user ring: %s.\n", fn, KeySafe_Err2String(kerr));
      return POLICY_ERROR_CRYPTO;
   }
   kerr = KeySafeUserRing_AddServerRoleKey(p->ring, p->key, NULL);
   if (kerr != 0) {
      Log("%s: error adding key to ring: %s.\n", fn, KeySafe_Err2String(kerr));
      return POLICY_ERROR_CRYPTO;
   }
   return 0;
}

PolicyError
SetupNonServerMVMPackageProtection(PolicyState *state, int authType, const char *password,
                                   Protection *p)
{
   static const char fn[] = "PolicySetupNonServerMVMPackageProtection";
   int level = 0;
   PolicyError err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   if (err != 0) {
      Log("%s: unable to get current crypto level: %d.\n", fn, err);
      return err;
   }
   switch (authType) {
   case POLICY_AUTH_NONE:
      if (level == POLICY_CRYPTO_CLEAR) {
         return 0;
      }
      err = PolicySetupImplicitAuthKey(state, NULL, &p->ring);
      if (err != 0) {
         Log("%s: could not set up implicit authentication key: %d.\n", fn, err);
         return err;
      }
      p->implicitKeyMade = true;
      return 0;
   case POLICY_AUTH_PASSWORD: {
      if (password == NULL) {
         Log("%s: password not specified for password authentication.\n", fn);
         return POLICY_ERROR_INVALID_ARGS;
      }
      KeySafeError kerr = KeySafeUserRing_Create(&p->ring);
      if (kerr != 0) {
         p->ring = NULL;
         Log("%s: failed to create key ring: %s.\n", fn, KeySafe_Err2String(kerr));
         return POLICY_ERROR_CRYPTO;
      }
      kerr = KeySafeUserRing_AddPassphrase(p->ring, password);
      if (kerr != 0) {
         Log("%s: failed add password to key ring: %s.\n", fn, KeySafe_Err2String(kerr));
         return POLICY_ERROR_CRYPTO;
      }
      if (level == POLICY_CRYPTO_CLEAR) {
         err = PolicySetupClearCryptoAuth(state, p->ring, FALSE, FALSE);
         if (err != 0) {
            Log("%s: could not set up clear crypto password based authentication "
                "challenge: %d.\n", fn, err);
            return err;
         }
         p->clearChallengeMade = true;
      }
      return 0;
   }
   default:
      /*
       * Script and directory authentication need the management server to hand out
       * their keys; without one there is nothing the package could be protected with.
       */
      Log("%s: authentication type %d needs a management server.\n", fn, authType);
      return POLICY_ERROR_INVALID_ARGS;
   }
}

PolicyError
SetupForPocketQuvDeployment(PolicyState *state, const char *deploymentPassword,
                            Protection *p)
{
   static const char fn[] = "PolicySetupForPocketQuvDeployment";
   char *pkgText = NULL, *runtimeText = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkgText,
                                          POLICY_PROP_PKG_RUNTIME_CRYPTO, &runtimeText,
                                          POLICY_PROP_END);
   int pkg = Policy_CryptoLevelFromString(pkgText);
   int runtime = Policy_CryptoLevelFromString(runtimeText);
   free(pkgText);
   free(runtimeText);
   if (err == 0 && (pkg < 0 || runtime < 0)) {
      err = POLICY_ERROR_BAD_STATE;
   }
   if (err != 0) {
      Log("%s: error getting crypto levels: %d.\n", fn, err);
      return err;
   }
   if (deploymentPassword == NULL && !p->implicitKeyMade && pkg != POLICY_CRYPTO_CLEAR) {
      Log("%s: pocketQuvPassword is NULL when it shouldn't be.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   KeySafeUserRing *deployRing = NULL;
   err = PolicyGetPocketQuvPasswordRing(deploymentPassword, &deployRing);
   if (err != 0) {
      Log("%s: error getting pocket Quv password ring: %d.\n", fn, err);
      return err;
   }
   if (runtime == POLICY_CRYPTO_CLEAR) {
      if (!p->clearChallengeMade && !state->useServer && p->ring != NULL) {
         err = PolicySetupClearCryptoAuth(state, p->ring, FALSE, FALSE);
         if (err != 0) {
            Log("%s: could not set up clear crypto password based auth challenge: %d.\n", fn,
                err);
         }
      }
   } else {
      if (p->ring == NULL) {
         err = PolicySetupImplicitAuthKey(state, NULL, &p->ring);
         if (err != 0) {
            Log("%s: could not set up implicit authentication key: %d.\n", fn, err);
         }
      }
      char *exported = NULL;
      size_t exportedLength = 0;
      KeySafe *safe = NULL;
      KeySafeError kerr = 0;
      if (err == 0 &&
          (kerr = KeySafeUserRing_Export(p->ring, TRUE, &exported, &exportedLength)) != 0) {
         Log("%s: failed to export original protection keys: %s.\n", fn,
             KeySafe_Err2String(kerr));
         err = POLICY_ERROR_CRYPTO;
      }
      if (err == 0 && (kerr = KeySafe_Create(deployRing, (const uint8 *)exported,
                                             exportedLength, &safe)) != 0) {
         Log("%s: failed to create key safe for protection keys: %s.\n", fn,
             KeySafe_Err2String(kerr));
         err = POLICY_ERROR_CRYPTO;
      }
      char *safeText = NULL;
      size_t safeLength = 0;
      if (err == 0 && (kerr = KeySafe_Export(safe, &safeText, &safeLength)) != 0) {
         Log("%s: failed to export key safe for protection keys: %s.\n", fn,
             KeySafe_Err2String(kerr));
         err = POLICY_ERROR_CRYPTO;
      }
      if (err == 0) {
         err = Policy_SetProperties(state, POLICY_PROP_MD_POCKET_DEPLOY_SAFE, safeText,
                                    POLICY_PROP_MD_AUTH_WITH_NO_ENC, "", POLICY_PROP_END);
         if (err != 0) {
            Log("%s: error clearing old auth challenge: %d.\n", fn, err);
         }
      }
      if (exported != NULL) {
         Crypto_Free(exported, exportedLength);
      }
      free(safeText);
      KeySafe_Destroy(safe);
   }
   KeySafeUserRing_Destroy(p->ring);
   p->ring = NULL;
   if (err == 0) {
      if (pkg != POLICY_CRYPTO_CLEAR) {
         p->ring = deployRing;
         deployRing = NULL;
      } else {
         err = PolicySetupClearCryptoAuth(state, deployRing, TRUE, FALSE);
         if (err != 0) {
            Log("%s: error setting up deployment clear crypto challenge: %d.\n", fn, err);
         }
      }
      if (runtime == POLICY_CRYPTO_CLEAR) {
         CryptoKey_Free(p->key);
         p->key = NULL;
      }
   }
   KeySafeUserRing_Destroy(deployRing);
   return err;
}

PolicyError
SetupPackageProtection(PolicyState *state, const PolicyPackageOptions *options,
                       const char *password, Protection *p)
{
   int authType = PolicyGetPolicyAuthType(state);
   PolicyError err = state->useServer
                        ? SetupServerMVMPackageProtection(state, p)
                        : SetupNonServerMVMPackageProtection(state, authType, password, p);
   if (err != 0) {
      return err;
   }
   err = Policy_SetProperties(state, POLICY_PROP_MD_CURRENT_AUTH, PolicyAuthTypeName(authType),
                              POLICY_PROP_END);
   if (err != 0) {
      Log("PolicySetupPackageProtection: unable to set current authentication property: %d.\n",
          err);
      return err;
   }
   if (options->type == POLICY_PACKAGE_PORTABLE) {
      err = SetupForPocketQuvDeployment(state, options->u.portable.deploymentPassword, p);
      if (err != 0) {
         Log("PolicySetupPackageProtection: error while setting up for a pocket Quv "
             "deployment: %d.\n", err);
      }
   } else if (p->clearChallengeMade) {
      /* The challenge proves the password: the clone itself stays in the clear. */
      KeySafeUserRing_Destroy(p->ring);
      p->ring = NULL;
   }
   return err;
}

PolicyError
StorePackageTypeInformation(PolicyState *state, const PolicyPackageOptions *options,
                            const char *templateConfigPath, const char *displayName)
{
   static const char fn[] = "PolicyStorePackageTypeInformation";
   if (options->type > POLICY_PACKAGE_PREVIEW) {
      Log("%s: invalid package type: %d.\n", fn, (int)options->type);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool preview = options->type == POLICY_PACKAGE_PREVIEW;
   Bool portable = options->type == POLICY_PACKAGE_PORTABLE;
   Bool compressed = PolicyPackageIsCompressed(options);
   Bool hasPassword = portable && options->u.portable.deploymentPassword != NULL;
   int deployed = POLICY_DISK_COMPRESSED;
   Bool revert = FALSE;
   if (!portable) {
      Dictionary *master = PolicyLoadMasterData(templateConfigPath);
      if (options->type == POLICY_PACKAGE_FULL) {
         deployed = PolicyPackagingGetDeployedDiskType(master);
      }
      revert = master == NULL || Dict_GetLong(master, 0, "skipTakingInitialReimage") != 1;
      Dictionary_Free(master);
   }
   static const char *const formats[] = {"flat", "sparse", "sparseCompressed"};
   PolicyError err = Policy_SetProperties(
      state, POLICY_PROP_MD_PREVIEW_DEPLOYMENT, preview, POLICY_PROP_MD_POLICIES_FINALIZED,
      preview, POLICY_PROP_MD_COMPRESSED, compressed, POLICY_PROP_HDR_POCKET, portable,
      POLICY_PROP_MD_HAS_POCKET_DEPLOY_PASSWORD, hasPassword, POLICY_PROP_HDR_MASTER_NAME,
      displayName != NULL ? displayName : "", POLICY_PROP_PKG_DEPLOYED_DISK_FORMAT,
      formats[deployed], POLICY_PROP_PKG_REVERT_TO_INSTALL, revert, POLICY_PROP_END);
   if (err != 0) {
      Log("%s: unable to set package type properties: %d.\n", fn, err);
   }
   return err;
}

void
FixupEthernetAddresses(Dictionary *config)
{
   for (int n = 0; n < 10; n++) {
      if (!Dict_GetBool(config, FALSE, "ethernet%d.present", n)) {
         continue;
      }
      char *type = Dict_GetString(config, NULL, "ethernet%d.addressType", n);
      bool keep = type != NULL && type[0] != '\0' &&
                  strncasecmp(type, "static", strlen(type)) == 0;
      free(type);
      if (!keep) {
         Dictionary_UnsetFormat(config, "ethernet%d.address", n);
         Dictionary_UnsetFormat(config, "ethernet%d.addressType", n);
      }
   }
}

} // namespace

extern "C" PolicyError
PolicyPatchPackagedVMConfigFile(const char *templateConfigPath, const char *targetConfigPath,
                                KeySafeUserRing *ring, Bool portable, Bool serverManaged,
                                Bool syncTime)
{
   static const char fn[] = "PolicyPatchPackagedVMConfigFile";
   if (templateConfigPath == NULL || targetConfigPath == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Dict tmpl, target;
   if (!Dictionary_Load(tmpl.d, templateConfigPath, DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("%s: unable to load template config file '%s'.\n", fn, templateConfigPath);
      return POLICY_ERROR_FILE;
   }
   if (!Dictionary_LoadAndUnlock(target.d, targetConfigPath, NULL, ring, DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("%s: unable to load and unlock '%s'.\n", fn, targetConfigPath);
      return POLICY_ERROR_FILE;
   }
   Str mvmtid;
   mvmtid.p = Dict_GetString(tmpl.d, NULL, "policy.vm.mvmtid");
   if (mvmtid.p != NULL) {
      Dict_SetString(target.d, mvmtid.p, "policy.vm.mvmtid");
   } else {
      Dictionary_Unset(target.d, "policy.vm.mvmtid");
   }
   Dict_SetBool(target.d, FALSE, "policy.vm.managedVMTemplate");
   Dict_SetString(target.d, "TRUE", "policy.vm.managedVM");
   FixupEthernetAddresses(target.d);
   Dict_SetString(target.d, serverManaged ? "keep" : "create", "uuid.action");
   if (portable) {
      KeySafeUserRing *obfus = NULL;
      Dict policy;
      Str policyPath;
      policyPath.p = File_ReplaceExtension(templateConfigPath, ".vmpl", 0);
      if (!Obfuskey_CreateObfusRing(templateConfigPath, &obfus)) {
         Log("%s: error getting obfuscation key.\n", fn);
         return POLICY_ERROR_CRYPTO;
      }
      Bool loaded = Dictionary_LoadAndUnlock(policy.d, policyPath.p, NULL, obfus,
                                             DICT_LEVEL_FILE);
      Msg_Reset(FALSE);
      KeySafeUserRing_Destroy(obfus);
      if (!loaded) {
         Log("%s: unable to load policy file '%s'.\n", fn, policyPath.p);
         return POLICY_ERROR_FILE;
      }
      Bool cache = Dict_GetBool(policy.d, TRUE, "policySet.runtimePreferences.usePocketQuvCache");
      Dict_SetBoolPlain(target.d, cache, "roamingVM.enabled");
      Dict_SetBoolPlain(target.d, cache, "roamingVM.useBackgroundSync");
      Dict_SetStringPlain(target.d, "go", "roamingVM.exitBehavior");
   }
   Dict_SetBool(target.d, syncTime, "tools.syncTime");
   if (syncTime) {
      Dict_SetLong(target.d, 1, "time.synchronize.tools.enable");
      Dict_SetLong(target.d, 1, "time.synchronize.tools.startup");
   }
   Dictionary_Unset(target.d, "guest.commands.anonGuestCommandsRunAsRoot");
   Str nvram;
   nvram.p = Dict_GetString(target.d, NULL, "nvram");
   if (nvram.p != NULL) {
      Str base;
      File_GetPathName(nvram.p, NULL, &base.p);
      std::string file = PolicyDirName(targetConfigPath) + "/" + base.p;
      if (base.p[0] != '\0' && File_Exists(file.c_str())) {
         Dict_SetBool(target.d, TRUE, "nvramFileExists");
      } else {
         Dictionary_Unset(target.d, "nvram");
      }
   }
   Bool written = Dictionary_Write(target.d, targetConfigPath);
   Msg_Reset(FALSE);
   if (!written) {
      Log("%s: unable to write '%s'.\n", fn, targetConfigPath);
      return POLICY_ERROR_FILE;
   }
   return 0;
}

extern "C" PolicyError
PolicyPackageFullPackageInternal(PolicyState *state, const char *templateConfigPath,
                                 const char *outputDir, const char *password,
                                 const PolicyPackageOptions *options,
                                 PolicyPackageProgressFn progressFn, void *progressData,
                                 char **outProtectionKey, char **outPackageId,
                                 uint64 *outReserve, char **outMessage)
{
   static const char fn[] = "PolicyPackageFullPackageInternal";
   if (state == NULL || templateConfigPath == NULL || outputDir == NULL || options == NULL ||
       outProtectionKey == NULL || outPackageId == NULL || outReserve == NULL ||
       outMessage == NULL) {
      Log("PolicyPackageFullPackage: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *outProtectionKey = NULL;
   *outPackageId = NULL;
   *outReserve = 0;

   PolicyPackageOptions *opts = NULL;
   PolicyError err = PolicyAdjustPackagingOptions(templateConfigPath, options, &opts);
   if (err != 0) {
      Log("%s: error adjusting package options: %d.\n", fn, err);
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
      return err;
   }
   struct OptionsGuard {
      PolicyPackageOptions *o;
      ~OptionsGuard() { PolicyFreePackagingOptions(o); }
   } optionsGuard = {opts};

   SparseExtentOption extentOption;
   uint64 extent = (uint64)((double)defaultDiskLibMiscOptions.sparseSplitSize *
                            kSparseExtentFactor);
   if (opts->type == POLICY_PACKAGE_FULL && opts->u.full.mediaSize != 0) {
      uint64 m = opts->u.full.mediaSize >> 9;
      if (m < defaultDiskLibMiscOptions.sparseSplitSize) {
         uint64 f = defaultDiskLibMiscOptions.flatSplitSize -
                    defaultDiskLibMiscOptions.sparseSplitSize;
         if (m < f) {
            Log("%s: media size too small, under our fudge size.\n", fn);
            PolicyPackageMessage(outMessage, "@&!*@*@(msg.policy.tooSmallPackageSize)Specified "
                                             "media size is too small.");
            return POLICY_ERROR_INVALID_ARGS;
         }
         extent = (uint64)((double)(m - f) * kSparseExtentFactor);
      }
   }
   diskLibMiscOptions.sparseSplitSize = extent;

   std::string outDir = PolicyStripTrailingSlashes(outputDir);
   if (!File_IsDirectory(outDir.c_str()) && !File_CreateDirectory(outDir.c_str())) {
      Log("%s: could not create target directory '%s'.\n", fn, outDir.c_str());
      PolicyPackageMessage(outMessage, "@&!*@*@(msg.policy.unableToCreateOutputDir)Unable to "
                                       "create directory '%s'.", outDir.c_str());
      return POLICY_ERROR_FILE;
   }

   Protection protection;
   err = SetupPackageProtection(state, opts, password, &protection);
   if (err != 0) {
      Log("%s: error setting up for package protection: %d.\n", fn, err);
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
      return err;
   }

   Str base;
   File_GetPathName(templateConfigPath, NULL, &base.p);
   std::string stem = base.p;
   size_t dot = stem.find_last_of('.');
   if (dot != std::string::npos && dot != 0) {
      stem.resize(dot);
   }
   std::string target = outDir + "/" + stem + ".kyrn";

   bool preview = opts->type == POLICY_PACKAGE_PREVIEW;
   SnapshotCloneParams params = {};
   params.flags[0] = TRUE;
   params.cloneDiskType = preview ? 0 : PolicyPackageIsCompressed(opts) ? 3 : 2;

   char *pkgText = NULL;
   err = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkgText, POLICY_PROP_END);
   int cryptoState = PolicyCryptoStateFromLevel(Policy_CryptoLevelFromString(pkgText));
   free(pkgText);
   if (err == 0 && cryptoState < 0) {
      err = POLICY_ERROR_BAD_STATE;
   }
   if (err != 0) {
      Log("%s: unable to get crypto level: %d.\n", fn, err);
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
      return err;
   }

   Dict config;
   if (!Dictionary_Load(config.d, templateConfigPath, DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("%s: unable to load config file '%s' into dictionary.\n", fn, templateConfigPath);
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
      return POLICY_ERROR_FILE;
   }
   Str displayName;
   displayName.p = Dict_GetString(config.d, "", "displayName");

   PolicyProgress progress = {progressFn, progressData};
   VMEncryptorError verr = VMEncryptor_CloneVM(
      templateConfigPath, NULL, NULL, preview ? opts->u.preview.snapshot : 0, preview,
      target.c_str(), displayName.p, cryptoState, &params, protection.ring,
      PolicyNumericalProgressFunc, &progress, outMessage);
   if (verr != VMENCRYPTOR_SUCCESS) {
      Log("%s: failed to clone VM: %s\n", fn, VMEncryptor_Err2String(verr));
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
      return POLICY_ERROR_CRYPTO;
   }

   Bool syncTime = FALSE;
   if (PolicyImcGetUseHostTimeZone(state, &syncTime) != 0) {
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
      return POLICY_ERROR_VMDB;
   }
   err = PolicyPatchPackagedVMConfigFile(templateConfigPath, target.c_str(), protection.ring,
                                         opts->type == POLICY_PACKAGE_PORTABLE,
                                         state->useServer, syncTime);
   if (err != 0) {
      Log("%s: error patching cloned config file: %d.\n", fn, err);
   }
   if (err == 0 &&
       (err = StorePackageTypeInformation(state, opts, templateConfigPath, displayName.p)) != 0) {
      Log("%s: error computing deployment space requirement: %d.\n", fn, err);
   }
   std::string templateDir = PolicyDirName(templateConfigPath);
   if (err == 0 && (err = PolicyPackageResourcesInternal(state, TRUE, templateDir.c_str(),
                                                         outDir.c_str(), outMessage)) != 0) {
      Log("%s: could not package resources: %d.\n", fn, err);
   }
   uint64 reserve = 0;
   if (err == 0 && (err = PolicyComputeReserveCost(state, templateConfigPath, opts,
                                                   outDir.c_str(), &reserve)) != 0) {
      Log("%s: error computing deployment space requirement: %d.\n", fn, err);
   }
   if (err == 0 && (err = PolicyPackageComponentInternal(state, TRUE, 0, templateConfigPath,
                                                         outDir.c_str(), outMessage)) != 0) {
      Log("%s: could not package policy file: %d.\n", fn, err);
   }
   if (err == 0 && opts->type == POLICY_PACKAGE_FULL && opts->u.full.hostPolicies &&
       (err = PolicyPackageComponentInternal(state, TRUE, 1, templateConfigPath,
                                             outDir.c_str(), outMessage)) != 0) {
      Log("%s: could not package host policy file: %d.\n", fn, err);
   }
   if (err == 0 &&
       (err = PolicyPackageObfuscationKey(templateConfigPath, target.c_str(), outMessage)) != 0) {
      Log("%s: error packaging obfuscation key: %d.\n", fn, err);
   }
   Str packageId;
   if (err == 0 && (err = Policy_GetProperties(state, POLICY_PROP_MD_PACKAGEID, &packageId.p,
                                               POLICY_PROP_END)) != 0) {
      Log("%s: unable to get package ID: %d.\n", fn, err);
   }
   char *keyText = NULL;
   size_t keyLength = 0;
   if (err == 0 && protection.key != NULL &&
       (err = PolicyExportKeyString(protection.key, &keyText, &keyLength)) != 0) {
      Log("%s: unable to export protection key: %d.\n", fn, err);
   }
   if (err != 0) {
      PolicyPackageMessage(outMessage, POLICY_MSG_PACKAGING_INTERNAL);
      return err;
   }
   *outPackageId = packageId.p;
   packageId.p = NULL;
   *outProtectionKey = keyText;
   *outReserve = reserve;
   return 0;
}
