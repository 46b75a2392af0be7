/*
 * Policy files: reading a policy file into a state's subtree and writing the subtree
 * back, the names of a policy file's update, legacy and resource companions, the header
 * version rules of a load and of an update, and the host policy file with the settings
 * the graphical front end reads from it.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dictionary.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyGuards.h"
#include "policyInt.h"
#include "productState.h"
#include "quv.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"
#include "vm_assert.h"
#include "vmdbArray.h"
#include "vmdbvmcfg.h"

namespace {

const char kHostPolicyFile[] = "/etc/zorvik/zorvik-quv/host.vmpl";
const char kHostPolicyRoot[] = "/hostPolicies/";

/*
 * What never leaves the database for a VM's policy file: signatures are loaded from
 * their own file, credentials and per-run customisation state must not rest on disk.
 * The values the server resolves are left out only while a server is in use.
 */
const char *const kNeverWritten[] = {
   "resourceSignatures/",
   "tmpResourceSignatures/",
   "metadata/imgCustData/domainJoinData/DJCredential/username",
   "metadata/imgCustData/domainJoinData/DJCredential/password",
   "metadata/imgCustData/domainJoinData/remoteDJCmdLine",
   "metadata/imgCustData/adminPassword",
   "metadata/imgCustData/imgCustState/",
   "metadata/imgCustData/gosLoginData/gosCredential/username",
   "metadata/imgCustData/gosLoginData/gosCredential/password",
   NULL,
};

const char *const kServerResolved[] = {
   "metadata/imgCustData/dynamicValues/",
   "metadata/imgCustData/resolvedComputerName",
   "metadata/imgCustData/resolvedOwnerName",
   "metadata/imgCustData/resolvedMACAddress",
   NULL,
};

/* Fills *message from a literal with the managed-VM, product and administrator names. */
void
SetVersionMessage(char **message, const char *literal)
{
   if (message == NULL || *message != NULL) {
      return;
   }
   char *mvm = PolicyGetMVMName();
   char *admin = PolicyGetAdminName();
   *message = Msg_Format(literal, mvm, ProductState_GetName(), admin);
   free(mvm);
   free(admin);
}

using RingGuard = policyguard::Ring;
using DictGuard = policyguard::OwnedDict;

/*
 * Whether the file at path is a dictionary in the plain form. A VM's policy file whose
 * policies say its components are sealed must be sealed itself: a plain one in its place
 * was put there by someone who does not hold the package's keys. (Packaging templates are
 * plain by design until packaging seals them; they are read, never saved, here.)
 */
bool
IsPlainDictionary(const char *path)
{
   DictGuard d;
   bool plain = (d.d = Dictionary_Create()) != NULL &&
                Dictionary_Load(d.d, path, DICT_LEVEL_FILE) && !Dictionary_IsEncrypted(d.d);
   Msg_Reset(FALSE);
   return plain;
}

/* The commit of a roaming VM's policy files, with the caller's lines. */
PolicyError
CommitPolicyFiles(const char *configPath, const char *failureLine)
{
   SnapshotError serr = PolicyCommitRoamingPolicyFiles(configPath);
   if (serr.type != SNAPSHOT_ERROR_SUCCESS) {
      Log("%s", failureLine);
      return serr.type == SNAPSHOT_ERROR_FILEIO ? POLICY_ERROR_FILE : POLICY_ERROR_CRYPTO;
   }
   return 0;
}

} // namespace

extern "C" {

/* ---- Reading and writing ---------------------------------------------------------------- */

PolicyError
PolicyLoadSignatureFile(PolicyState *state, KeyLocatorState *locator, KeySafeUserRing *ring)
{
   if (PolicyIsMvdi(state)) {
      return 0;
   }
   char *sigPath = NULL;
   if (!Quv_GetPrimedPath(QUV_PATH_RESOURCE_SIG, &sigPath)) {
      Log("PolicyLoadSignatureFile: could not get signature file.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   std::string root = std::string(state->rootPath) + "resourceSignatures";
   VmdbError verr = VmdbVmCfgUtil_ReadFile(state->ctx, root.c_str(), sigPath, locator, ring,
                                           TRUE);
   free(sigPath);
   if (verr < 0) {
      Log("PolicyLoadSignatureFile: failed to read in signature file: %d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   return 0;
}

PolicyError
Policy_ReadPolicyFile(PolicyState *state, const char *path, KeyLocatorState *locator,
                      KeySafeUserRing *ring)
{
   if (state == NULL || path == NULL) {
      Log("Policy_ReadPolicyFile: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   VmdbError verr = VmdbVmCfgUtil_ReadFile(state->ctx, state->rootPath, path, locator, ring,
                                           TRUE);
   if (verr < 0) {
      Log("Policy_ReadPolicyFile: failed to read in policy file: %d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   PolicyError err = PolicyLoadSignatureFile(state, locator, ring);
   if (err != 0) {
      Log("Policy_ReadPolicyFile: Could not load signature file.\n");
   }
   return err;
}

PolicyError
Policy_WritePolicyFile(PolicyState *state, const char *path, KeySafeUserRing *obfusRing)
{
   if (state == NULL || state->rootPath == NULL || path == NULL) {
      Log("Policy_WritePolicyFile: invalid arguments passed to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   int stored = 0;
   PolicyError err = PolicyGetCurrentCryptoLevels(state, NULL, &stored);
   if (err != 0) {
      Log("Policy_WritePolicyFile: unable to get current crypto level: %d.\n", err);
      return POLICY_ERROR_BAD_STATE;
   }
   const char *skip[sizeof kNeverWritten / sizeof kNeverWritten[0] +
                    sizeof kServerResolved / sizeof kServerResolved[0]];
   size_t n = 0;
   for (const char *const *p = kNeverWritten; *p != NULL; p++) {
      skip[n++] = *p;
   }
   if (state->useServer) {
      for (const char *const *p = kServerResolved; *p != NULL; p++) {
         skip[n++] = *p;
      }
   }
   skip[n] = NULL;
   /* Sealed policies are never written into a file in the clear. */
   if (stored != POLICY_CRYPTO_CLEAR && IsPlainDictionary(path)) {
      Log("Policy_WritePolicyFile: policy file '%s' is in the clear where its policies are "
          "sealed.\n", path);
      return POLICY_ERROR_BAD_STATE;
   }
   VmdbError verr = VmdbVmCfgUtil_WriteFile(state->ctx, state->rootPath, path, TRUE, NULL,
                                            stored != POLICY_CRYPTO_CLEAR ? obfusRing : NULL,
                                            TRUE, skip);
   if (verr < 0) {
      Log("Policy_WritePolicyFile: call to VmdbVmCfgUtil_WriteFile failed: %s.\n",
          Vmdb_GetErrorText(verr));
      return POLICY_ERROR_VMDB;
   }
   return 0;
}

PolicyError
Policy_SavePolicyFile(PolicyState *state)
{
   if (state == NULL || !Quv_IsManagedVM(NULL)) {
      Log("Policy_SavePolicyFile: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *policyPath = NULL, *configPath = NULL;
   RingGuard ring;
   if (!Quv_GetPrimedPath(QUV_PATH_POLICY, &policyPath) ||
       !Quv_GetPrimedPath(QUV_PATH_CONFIG, &configPath) ||
       !Obfuskey_CreateObfusRing(policyPath, &ring.r)) {
      Log("Policy_SavePolicyFile: failed to create obfuscation ring.\n");
      free(policyPath);
      free(configPath);
      return POLICY_ERROR_CRYPTO;
   }
   PolicyError err = Policy_WritePolicyFile(state, policyPath, ring.r);
   if (err != 0) {
      Log("Policy_SavePolicyFile: failed to write policy file: %d\n", err);
   } else {
      err = CommitPolicyFiles(configPath, "Policy_SavePolicyFile: failed commit of policy file.\n");
   }
   free(policyPath);
   free(configPath);
   return err;
}

PolicyError
Policy_SaveMvdiPolicyFile(PolicyState *state, const char *configPath)
{
   if (configPath == NULL) {
      return Policy_SavePolicyFile(state);
   }
   if (state == NULL || !Quv_IsManagedVM(NULL)) {
      Log("Policy_SaveMvdiPolicyFile: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *canonical = Util_GetCanonicalPath(configPath);
   char *policyPath = canonical != NULL ? Util_DeriveFileName(canonical, NULL, "vmpl") : NULL;
   RingGuard ring;
   if (policyPath == NULL || !Obfuskey_CreateObfusRing(policyPath, &ring.r)) {
      Log("Policy_SaveMvdiPolicyFile: failed to create obfuscation ring.\n");
      free(canonical);
      free(policyPath);
      return POLICY_ERROR_CRYPTO;
   }
   PolicyError err = Policy_WritePolicyFile(state, policyPath, ring.r);
   if (err != 0) {
      Log("Policy_SavePolicyFile: failed to write policy file: %d\n", err);
   } else {
      err = CommitPolicyFiles(canonical,
                              "Policy_SaveMvdiPolicyFile: failed commit of policy file.\n");
   }
   free(canonical);
   free(policyPath);
   return err;
}

PolicyError
Policy_SetAllUsbDevicesAccess(PolicyState *state, Bool allowed)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (Vmdb_Unset(state->ctx, "policySet/usbDevices/") < 0) {
      return POLICY_ERROR_VMDB;
   }
   char elem[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(state->ctx, "policySet/usbDevices/#", elem) < 0) {
      return POLICY_ERROR_VMDB;
   }
   std::string e = elem;
   if (e.empty() || e.back() != '/') {
      e += '/';
   }
   PolicyError err;
   if ((err = PolicySetBool(state, allowed, (e + "allow").c_str())) != 0) {
      Log("Policy_SetAllUsbDevicesAccess: failed to set usb allowed field: %d\n", err);
   } else if ((err = PolicySetInt(state, -1, (e + "family").c_str())) != 0) {
      Log("Policy_SetAllUsbDevicesAccess: failed to set usb family field: %d\n", err);
   } else if ((err = PolicySetInt(state, 0, (e + "productID").c_str())) != 0) {
      Log("Policy_SetAllUsbDevicesAccess: failed to set usb productID field: %d\n", err);
   } else if ((err = PolicySetInt(state, 0, (e + "vendorID").c_str())) != 0) {
      Log("Policy_SetAllUsbDevicesAccess: failed to set usb vendorID field: %d\n", err);
   }
   return err;
}

PolicyError
Policy_WriteMvdiPolicies(PolicyState *state, const char *configPath, Bool revoked,
                         int32 cacheLifetime, Bool usbAllowed)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err;
   if ((err = Policy_SetProperties(state, POLICY_PROP_MD_REVOKED, revoked,
                                   POLICY_PROP_END)) != 0) {
      Log("Policy_WriteMvdiPolicies: unable to set revoked bit: %d.\n", err);
   } else if ((err = Policy_SetProperties(state, POLICY_PROP_PS_CACHE_LIFETIME, cacheLifetime,
                                          POLICY_PROP_END)) != 0) {
      Log("Policy_WriteMvdiPolicies: unable to set cache lifetime: %d.\n", err);
   } else if ((err = Policy_SetProperties(state, POLICY_PROP_PS_CACHE_WARNING_PERIOD, 0,
                                          POLICY_PROP_END)) != 0) {
      Log("Policy_WriteMvdiPolicies: unable to set cache warning time: %d.\n", err);
   } else if ((err = PolicyUpdateCacheExpiration(state)) != 0) {
      Log("Policy_WriteMvdiPolicies: failed to update cache expiration time: %d.\n", err);
   } else if ((err = Policy_SetAllUsbDevicesAccess(state, usbAllowed)) != 0) {
      Log("Policy_WriteMvdiPolicies: failed to usb policy for all usb devices: %d.\n", err);
   } else if ((err = Policy_SaveMvdiPolicyFile(state, configPath)) != 0) {
      Log("Policy_WriteMvdiPolicies: error writing out policies: %d.\n", err);
   }
   return err;
}

PolicyError
Policy_RecordSnapshotUID(PolicyState *state, int type, int32 uid)
{
   if (state == NULL) {
      Log("Policy_RecordSnapshotUID: invalid arguments.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   int index;
   switch (type) {
   case POLICY_SNAPSHOT_LUMET:
      index = POLICY_PROP_MD_LUMET_SNAPSHOT_UID;
      break;
   case POLICY_SNAPSHOT_REIMAGE:
      index = POLICY_PROP_MD_REIMAGE_SNAPSHOT_UID;
      break;
   case POLICY_SNAPSHOT_CRYPTO:
      index = POLICY_PROP_MD_CRYPTO_SNAPSHOT_UID;
      break;
   default:
      Log("Policy_RecordSnapshotUID: unknown snapshot type: %d.\n", type);
      NOT_REACHED();
   }
   PolicyError err = Policy_SetProperties(state, index, uid, POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_RecordSnapshotUID: unable to set snapshot property: %d.\n", err);
      return err;
   }
   err = Policy_SavePolicyFile(state);
   if (err != 0) {
      Log("Policy_RecordSnapshotUID: error writing out policies: %d.\n", err);
   }
   return err;
}

/* ---- Names ---------------------------------------------------------------------------- */

Bool
Policy_GetUpdateFileNames(const char *policyPath, char **updatePath, char **legacyPath)
{
   if (updatePath != NULL) {
      *updatePath = NULL;
   }
   if (legacyPath != NULL) {
      *legacyPath = NULL;
   }
   if (policyPath == NULL) {
      return FALSE;
   }
   const char *dot = strrchr(policyPath, '.');
   if (dot == NULL) {
      return FALSE;
   }
   std::string stem(policyPath, dot - policyPath);
   if (updatePath != NULL) {
      *updatePath = Str_SafeAsprintf(NULL, "%s-update.vmpl", stem.c_str());
   }
   if (legacyPath != NULL) {
      *legacyPath = Str_SafeAsprintf(NULL, "%s-legacy.vmpl", stem.c_str());
   }
   return TRUE;
}

PolicyError
Policy_GetResourceDirs(PolicyState *state, char **resourcesDir, char **savedDir,
                       char **updateDir)
{
   char *res = NULL;
   char *upd = NULL, *sav = NULL;
   if (Quv_GetPrimedPath(QUV_PATH_RESOURCES, &res)) {
      upd = Util_DeriveFileName(res, "Quv Resources-update", NULL);
      sav = Util_DeriveFileName(res, "Quv Resources-sav", NULL);
   }
   if (res == NULL || upd == NULL || sav == NULL) {
      free(res);
      free(upd);
      free(sav);
      return POLICY_ERROR_CREATE;
   }
   if (resourcesDir != NULL) {
      *resourcesDir = res;
   } else {
      free(res);
   }
   if (savedDir != NULL) {
      *savedDir = sav;
   } else {
      free(sav);
   }
   if (updateDir != NULL) {
      *updateDir = upd;
   } else {
      free(upd);
   }
   return 0;
}

/* ---- Versions --------------------------------------------------------------------------- */

PolicyError
PolicyCheckVersion(PolicyState *state, char **message)
{
   if (state == NULL) {
      Log("PolicyCheckVersion: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   int32 version = 0;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_HDR_VERSION, &version,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyCheckVersion: error getting header version property: %d.\n", err);
      return err;
   }
   if (version <= 1) {
      Log("PolicyCheckVersion: these policies are too old to be loaded. Aborting.\n");
      SetVersionMessage(message, "@&!*@*@(msg.policy.policiesTooOld)This %s's policies are "
                                 "too old to be run by this version of %s. Consult your %s "
                                 "administrator.");
      return POLICY_ERROR_BAD_STATE;
   }
   if (version >= 5) {
      Log("PolicyCheckVersion: these policies are too new to be loaded. Aborting.\n");
      SetVersionMessage(message, "@&!*@*@(msg.policy.policiesTooNew)This %s's policies are "
                                 "too new to be run by this version of %s. Consult your %s "
                                 "administrator.");
      return POLICY_ERROR_BAD_STATE;
   }
   return 0;
}

PolicyError
PolicyValidateUpdate(PolicyState *state, Dictionary *update, int flags, Bool *versionChanged,
                     char **message)
{
   if (state == NULL || update == NULL) {
      Log("PolicyCheckUpdateFileVersion: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if ((flags & POLICY_UPDATE_MUST_BE_ENCRYPTED) && !Dictionary_IsEncrypted(update)) {
      if (message != NULL && *message == NULL) {
         char *mvm = PolicyGetMVMName();
         char *admin = PolicyGetAdminName();
         *message = Msg_Format("@&!*@*@(msg.policy.updateUnencrypted)There is a policy "
                               "update for this %s but it appears to have been tampered "
                               "with. Consult your %s administrator.", mvm, admin);
         free(mvm);
         free(admin);
      }
      Log("PolicyValidateUpdate: update file is not encrypted.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   const char *entry = (flags & POLICY_UPDATE_HOST_VERSION) ? "policySet.version" : "version";
   int32 updateVersion = 4;
   if (flags & POLICY_UPDATE_VERSION_AS_TEXT) {
      char *text = Dict_GetString(update, NULL, "%s", entry);
      if (text != NULL && text[0] != '\0') {
         /* Text that is no decimal number is no version this build can run. */
         char *end = NULL;
         errno = 0;
         long v = strtol(text, &end, 10);
         if (errno != 0 || end == text || *end != '\0' || v < MIN_INT32 || v > MAX_INT32) {
            updateVersion = MAX_INT32;
         } else {
            updateVersion = (int32)v;
         }
      }
      free(text);
   } else {
      updateVersion = Dict_GetLong(update, 4, "%s", entry);
   }
   int32 header = 0;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_HDR_VERSION, &header,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyValidateUpdate: error getting header version property: %d.\n", err);
      return err;
   }
   if (updateVersion < header || updateVersion >= 5) {
      SetVersionMessage(message, updateVersion >= 5
                        ? "@&!*@*@(msg.policy.updateTooNew)There is a policy update for this "
                          "%s that is too new to be run by this version of %s. Consult your "
                          "%s administrator."
                        : "@&!*@*@(msg.policy.updateTooOld)There is a policy update for this "
                          "%s that is too old to be run by this version of %s. Consult your "
                          "%s administrator.");
      Log("PolicyValidateUpdate: invalid update version: header version: %d update version: "
          "%d.\n", header, updateVersion);
      return POLICY_ERROR_BAD_STATE;
   }
   if (updateVersion == header) {
      return 0;
   }
   err = Policy_SetProperties(state, POLICY_PROP_HDR_VERSION, updateVersion, POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyValidateUpdate: error setting header version property: %d.\n", err);
      return POLICY_ERROR_VMDB;
   }
   if (versionChanged != NULL) {
      *versionChanged = TRUE;
   }
   return 0;
}

/* ---- The host policy file ----------------------------------------------------------------- */

char *
Policy_GetHostPolicyFilePath(void)
{
   return Util_SafeStrdup(kHostPolicyFile);
}

PolicyError
PolicyWriteHostPolicyFile(PolicyState *state)
{
   if (state == NULL) {
      Log("PolicyWriteHostPolicyFile: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *path = Policy_GetHostPolicyFilePath();
   RingGuard ring;
   if (!Obfuskey_CreateObfusRing(path, &ring.r)) {
      Log("PolicyWriteHostPolicyFile: could not create obfuscation key ring.\n");
      free(path);
      return POLICY_ERROR_CRYPTO;
   }
   VmdbError verr = VmdbVmCfgUtil_WriteFile(state->ctx, kHostPolicyRoot, path, TRUE, NULL,
                                            ring.r, TRUE, NULL);
   free(path);
   if (verr < 0) {
      Log("PolicyWriteHostPolicyFile: error writing out host policy file: %d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   return 0;
}

Dictionary *
PolicyLoadHostPolicyDict(PolicyHostFileProblem *problem)
{
   char *path = Policy_GetHostPolicyFilePath();
   RingGuard ring;
   DictGuard dict;
   if (!File_Exists(path)) {
      *problem = POLICY_HOST_FILE_MISSING;
   } else if (!Obfuskey_CreateObfusRing(path, &ring.r)) {
      *problem = POLICY_HOST_FILE_NO_RING;
   } else if ((dict.d = Dictionary_Create()) == NULL ||
              !Dictionary_LoadAndUnlock(dict.d, path, NULL, ring.r, DICT_LEVEL_FILE)) {
      *problem = POLICY_HOST_FILE_NO_LOAD;
   } else if (!Dictionary_IsEncrypted(dict.d)) {
      *problem = POLICY_HOST_FILE_PLAIN;
   } else {
      *problem = POLICY_HOST_FILE_OK;
   }
   free(path);
   /* A failed load leaves its texts pending: nobody is to see them. */
   Msg_Reset(FALSE);
   if (*problem != POLICY_HOST_FILE_OK) {
      return NULL;
   }
   Dictionary *d = dict.d;
   dict.d = NULL;
   return d;
}

/*
 * A host policy file that is there but cannot be used (no ring, damaged, locked to other
 * keys, swapped for a plain one) keeps VMs from running: otherwise replacing the file
 * would lift the administrator's ban.
 */
Bool
Policy_AllowVMsToRun(void)
{
   PolicyHostFileProblem problem;
   Dictionary *dict = PolicyLoadHostPolicyDict(&problem);
   if (dict == NULL) {
      if (problem != POLICY_HOST_FILE_MISSING) {
         Log("Policy_AllowVMsToRun: the host policy file cannot be used (%d); VMs may not "
             "run.\n", problem);
      }
      return problem == POLICY_HOST_FILE_MISSING;
   }
   Bool allow = Dict_GetLong(dict, 1, "policySet.allowVMs") == 1;
   Dictionary_Free(dict);
   return allow;
}

Bool
Policy_ShowApplianceControls(Bool managedStyle)
{
   PolicyHostFileProblem problem;
   Dictionary *dict = PolicyLoadHostPolicyDict(&problem);
   if (dict == NULL) {
      return !managedStyle;
   }
   Bool show = Dict_GetLong(dict, 0, "policySet.showApplianceControls") == 1;
   Dictionary_Free(dict);
   return show;
}

/* ---- Small file operations ---------------------------------------------------------------- */

void
Policy_UnsetPolicyEntries(Dictionary *dict)
{
   Dictionary_Unset(dict, "policy.vm.managedVMTemplate");
   // Packaging marks its VM as managed: a plain copy of a package must not stay one.
   Dictionary_Unset(dict, "policy.vm.managedVM");
   Dictionary_Unset(dict, "policy.vm.mvmtid");
   Dictionary_Unset(dict, "deploymentPlatform");
}

Bool
Policy_RemovePolicyEntries(const char *configPath)
{
   if (configPath == NULL) {
      return FALSE;
   }
   DictGuard dict;
   dict.d = Dictionary_Create();
   if (!Dictionary_Load(dict.d, configPath, DICT_LEVEL_FILE) ||
       Dictionary_IsEncrypted(dict.d)) {
      Msg_Reset(FALSE);
      return FALSE;
   }
   Policy_UnsetPolicyEntries(dict.d);
   Bool ok = Dictionary_Write(dict.d, configPath);
   Msg_Reset(FALSE);
   return ok;
}

Bool
Policy_NeedToWarnAboutDiskSpace(const char *path, uint64 *bytesNeeded)
{
   if (path == NULL || bytesNeeded == NULL) {
      Log("Policy_NeedToWarnAboutDiskSpace: invalid arguments to function.\n");
      return FALSE;
   }
   char *policyPath = NULL;
   if (!Quv_IsManagedVM(NULL) || !Quv_GetPrimedPath(QUV_PATH_POLICY, &policyPath)) {
      Log("Policy_NeedToWarnAboutDiskSpace: could not determine policy file.\n");
      return FALSE;
   }
   RingGuard ring;
   if (!Obfuskey_CreateObfusRing(policyPath, &ring.r)) {
      Log("Policy_NeedToWarnAboutDiskSpace: could not create obfuscation ring.\n");
      free(policyPath);
      return FALSE;
   }
   DictGuard dict;
   dict.d = Dictionary_Create();
   Bool loaded = Dictionary_LoadAndUnlock(dict.d, policyPath, NULL, ring.r,
                                          DICT_LEVEL_FILE);
   free(policyPath);
   Msg_Reset(FALSE);
   if (!loaded) {
      Log("Policy_NeedToWarnAboutDiskSpace: could not load policy dictionary.\n");
      return FALSE;
   }
   if (!Dict_GetBool(dict.d, FALSE, "metadata.needsRuntimeCryptoSetup")) {
      return FALSE;
   }
   char *text = Dict_GetString(dict.d, "0", "metadata.spaceNeededToDeploy");
   const char *t = text != NULL ? text : "";
   char *end = NULL;
   errno = 0;
   unsigned long long need = strtoull(t, &end, 10);
   if (t[0] == '\0' || t[0] == '-' || t[0] == '+' || errno != 0 || *end != '\0') {
      Log("Policy_NeedToWarnAboutDiskSpace: error converting  '%s' into an unsigned 64-bit "
          "int.\n", t);
      free(text);
      return FALSE;
   }
   free(text);
   int64 free64 = File_GetFreeSpace(path);
   if (free64 == -1) {
      Log("Policy_CheckDiskSpaceForSetup: couldn't determine free space on filesystem "
          "containing: '%s'.\n", path);
      return FALSE;
   }
   if ((uint64)free64 <= (uint64)need) {
      *bytesNeeded = need;
      return TRUE;
   }
   return FALSE;
}

} // extern "C"
