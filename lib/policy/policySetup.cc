/*
 * The start of a managed VM: the first-run set-up of the instance's keys, the crypto and
 * MAC set-up still owed, the snapshots that let a later start go back to the deployed
 * disks, the final check with the server; the upgrade of a first-format VM; and the
 * record of the authentication in the policy's metadata.
 *
 * The flags that drive each step are cleared only where that step completes, so a start
 * that fails part-way does the rest at the next start.
 */
#include <stdlib.h>

#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policyGuards.h"
#include "policyKeys.h"
#include "policyScript.h"
#include "policyServerAuth.h"
#include "policyServerInt.h"
#include "policySetup.h"
#include "snapshot.h"
#include "snapshotRoaming.h"
#include "str.h"
#include "vmEncryptor.h"

namespace {

using policyguard::Ring;
using policyguard::Str;

// Owns the block Policy_GetMVMAction returns and frees it on every return path. An Action must not
// be copied, because both copies would free the same block. The pointer may be NULL, so test the
// object with ! before using ->.
struct Action {
   PolicyMVMAction *a;
   explicit Action(PolicyMVMAction *action) : a(action) {}
   ~Action() { free(a); }
   PolicyMVMAction *operator->() const { return a; }
   explicit operator bool() const { return a != nullptr; }
};

/* A message literal with the VM noun as its only argument. */
char *
NounMessage(const char *literal)
{
   // The noun is freed only once Msg_Format has built the text from it. The result belongs to the
   // caller; Policy_SetupMVM hands it on through *message.
   char *noun = PolicyGetMVMName();
   char *text = Msg_Format(literal, noun);
   free(noun);
   return text;
}

void
Progress(PolicySetupProgressFunc fn, void *data, const char *literal)
{
   // A NULL callback means nobody is listening, and then no text is fetched. The text is freed as
   // soon as the callback returns, so a callback that wants to keep it has to make its own copy.
   if (fn != NULL) {
      char *text = Msg_GetString(literal);
      fn(data, text, -1);
      free(text);
   }
}

/*
 * The ring of what the package was protected with, at the level the configuration has
 * while the first-run set-up is pending. A clear VM has no ring: its package password is
 * checked against the clear-crypto challenge instead.
 */
PolicyError
GetLocalPackageKeys(PolicyState *state, KeyLocatorState *locator,
                    const PolicyAuthData *packageCreds, KeySafeUserRing **ring, char **message)
{
   // A NULL ring together with a return of 0 is a normal result: it stands for a clear VM. The
   // caller must go by the error code and not by the ring to tell failure from success.
   static const char fn[] = "PolicyGetLocalPackageKeys";
   *ring = NULL;
   Str pkg, runtime;
   Bool portable = FALSE;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkg,
                                          POLICY_PROP_PKG_RUNTIME_CRYPTO, &runtime,
                                          POLICY_PROP_HDR_POCKET, &portable, POLICY_PROP_END);
   // A portable VM is judged by its runtime level, any other by its package level. With portable
   // set, the package string is read but has no influence. The level counts only if the properties
   // could be read: a negative level turns into POLICY_ERROR_BAD_STATE only while err is 0, so an
   // earlier error code is kept.
   int level = Policy_CryptoLevelFromString(portable ? runtime.p : pkg.p);
   if (err == 0 && level < 0) {
      err = POLICY_ERROR_BAD_STATE;
   }
   if (err != 0) {
      Log("%s: error getting current crypto settings: %d.\n", fn, err);
      return err;
   }
   switch (packageCreds->type) {
   case POLICY_AUTH_PASSWORD:
      if (level != POLICY_CRYPTO_CLEAR) {
         err = PolicySetupPassphraseRing(locator, packageCreds, ring);
         if (err != 0) {
            Log("%s: could not set up password ring: %d.\n", fn, err);
         }
      } else {
         // The ring made here serves only the challenge check and goes away with its guard. *ring
         // stays NULL, so the caller gets no ring for a clear VM even when the password is right.
         Ring check;
         err = PolicySetupPassphraseRing(NULL, packageCreds, &check);
         if (err != 0) {
            Log("%s: could not set up ring for clear crypto auth: %d.\n", fn, err);
            break;
         }
         err = PolicyCheckClearCryptoAuth(state, check.r);
         // A wrong password is the user's to correct, so it gets a message for the user instead of
         // a log line. The error code is returned in both cases.
         if (err == POLICY_ERROR_AUTH_FAILED) {
            PolicySetMessage(message,
                             Msg_GetString("@&!*@*@(msg.policy.changePassword.badPackagePassword)"
                                           "The package password you entered is incorrect."));
         } else if (err != 0) {
            Log("%s: error checking clear crypto authentication challenge: %d.\n", fn, err);
         }
      }
      break;
   case POLICY_AUTH_NONE:
      if (level != POLICY_CRYPTO_CLEAR) {
         err = PolicyRetrieveImplicitAuthKey(state, locator, ring);
         if (err != 0) {
            Log("%s: failed to get implicit authentication key: %d.\n", fn, err);
         }
      }
      break;
   default:
      /* The type comes from the user's input: refused, not a stop. */
      Log("%s: package credentials of type %d cannot protect a package.\n", fn,
          packageCreds->type);
      err = POLICY_ERROR_INVALID_ARGS;
      break;
   }
   if (err != 0) {
      // All failing cases of the switch leave through here, so a ring that a helper had already
      // filled in is not handed out along with an error.
      KeySafeUserRing_Destroy(*ring);
      *ring = NULL;
   }
   return err;
}

/*
 * The runtime ring of the first run. A server-managed instance gets its key from the
 * server with the user's credentials (script credentials make their ring locally and
 * have the instance verified); any other instance builds it from the credentials.
 */
PolicyError
GetFirstRunRuntimeRing(PolicyState *state, KeyLocatorState *locator,
                       const PolicyAuthData *creds, KeySafeUserRing **ring, char **message)
{
   static const char fn[] = "PolicySetupInstanceKeys";
   PolicyError err;
   // Three cases follow. Without a server the ring is built locally and the second block is
   // skipped. With a server and, say, a password, only the server call fills the ring. With a
   // server and script credentials both blocks run: the first builds the ring, the second only has
   // the instance verified.
   if (!state->useServer || creds->type == POLICY_AUTH_SCRIPT) {
      err = PolicySetupLocalRuntimeAuthInfo(state, creds, 1, locator, ring, message);
      if (err != 0) {
         Log("%s: could not set up runtime authentication: %d.\n", fn, err);
         return err;
      }
   }
   if (state->useServer) {
      // For script credentials the ring argument is NULL so that the call cannot replace the ring
      // just built from the script, and the credentials are NULL too. The FALSE disallows the
      // offline cache, so a first run needs the server to answer.
      err = PolicyServerVerifyInstance(state, creds->type == POLICY_AUTH_SCRIPT ? NULL : ring,
                                       locator,
                                       creds->type == POLICY_AUTH_SCRIPT ? NULL : creds, FALSE,
                                       message);
      if (err != 0) {
         Log("%s: could not get the instance key from the server: %d.\n", fn, err);
         // With script credentials the local ring exists already when the verification fails. It
         // is destroyed here so that an unverified instance yields no runtime ring.
         KeySafeUserRing_Destroy(*ring);
         *ring = NULL;
         return err;
      }
   }
   return 0;
}

/* Pushes the files a set-up step changed to a roaming VM's master. */
PolicyError
CommitRoamingVM(const char *configPath, const char *fn)
{
   // A successful init that leaves the cache NULL means there is nothing to commit, and the
   // function returns 0. Snapshot errors are logged in detail here, since the caller sees only
   // POLICY_ERROR_CRYPTO for both the init and the commit. The cache is freed whether or not the
   // commit worked.
   RoamingVMCache *cache = NULL;
   SnapshotError serr = Snapshot_InitRoamingVMCache(configPath, FALSE, &cache);
   if (!Snapshot_IsSuccess(serr)) {
      Log("%s: failed to init roaming VM cache: %s\n", fn, Snapshot_Err2String(serr));
      return POLICY_ERROR_CRYPTO;
   }
   PolicyError err = 0;
   if (cache != NULL) {
      serr = Snapshot_SessionCommitPartial(cache, FALSE, NULL, NULL);
      if (!Snapshot_IsSuccess(serr)) {
         Log("%s: failed to commit roaming VM: %s\n", fn, Snapshot_Err2String(serr));
         err = POLICY_ERROR_CRYPTO;
      }
      Snapshot_FreeRoamingVMCache(cache);
   }
   return err;
}

/*
 * The snapshot that keeps the VM as deployed: before the first start rewrites a
 * compressed VM's disks, or for a policy that reverts to the installed state. Its UID is
 * recorded; a snapshot that cannot be recorded would be unknown to every later start, so
 * it is deleted again. The snapshot operations get the runtime ring as well as the
 * key-locator state, whose key cache the caller may have left disabled.
 */
PolicyError
DealWithSetupSnapshots(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                       KeySafeUserRing *ring, char **message)
{
   Action action(Policy_GetMVMAction(state));
   if (!action) {
      Log("PolicyDealWithSetupSnapshots: could not get mvm action.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   int format = 2;
   PolicyError err = PolicyGetDeployedDiskType(state, &format);
   if (err != 0) {
      Log("PoliceyDealWithSetupSnapshots: error getting disk format: %d.\n", err);
      return err;
   }
   Bool portable = FALSE;
   // In this function -1 means that no snapshot is recorded. Both values are also kept as the
   // state to go back to if recording a new UID fails.
   int32 cryptoUID = -1, reimageUID = -1;
   err = Policy_GetProperties(state, POLICY_PROP_HDR_POCKET, &portable,
                              POLICY_PROP_MD_CRYPTO_SNAPSHOT_UID, &cryptoUID,
                              POLICY_PROP_MD_REIMAGE_SNAPSHOT_UID, &reimageUID,
                              POLICY_PROP_END);
   if (err != 0) {
      Log("PoliceyDealWithSetupSnapshots: error getting properties: %d.\n", err);
      return err;
   }
   // A portable VM leaves before any snapshot is taken, and PolicyImcManageSnapshot at the end is
   // skipped for it as well.
   if (portable) {
      return 0;
   }
   // One snapshot can serve both purposes. With format 2, cryptoUID -1, the revert policy on and
   // no customisation due, both flags are true, a single snapshot is taken and its UID is recorded
   // twice. With cryptoUID already 7, crypto is false, so a repeated start does not take a second
   // crypto snapshot. A pending customisation turns reimage off.
   Bool reimage = action->revertToInstalledSnapshot && !action->imageCustomization;
   Bool crypto = format == 2 && cryptoUID == -1;
   if (reimage || crypto) {
      uint32 uid = 0;
      // This comes before any recording, so a failure here leaves no UID to take back and the
      // function can return at once with a message for the user.
      SnapshotError serr = Snapshot_Create(configPath, locator, ring, "Quv Setup Snapshot",
                                           "Taken Automatically During Quv Setup", 0, &uid);
      if (!Snapshot_IsSuccess(serr)) {
         Log("PolicyDealWithSetupSnapshots: failed to take snapshot: %s.\n",
             Snapshot_Err2String(serr));
         char *noun = PolicyGetMVMName();
         char *why = Msg_GetString(Snapshot_Err2MsgString(serr));
         PolicySetMessage(message,
                          Msg_Format("@&!*@*@(msg.policy.setupSnapshotFailure)An error was "
                                     "encountered attempting to snapshot your %s: %s",
                                     noun, why));
         free(why);
         free(noun);
         return POLICY_ERROR_FILE;
      }
      if (crypto) {
         err = Policy_RecordSnapshotUID(state, POLICY_SNAPSHOT_CRYPTO, (int32)uid);
         if (err != 0) {
            Log("PoliceyDealWithSetupSnapshots: error recording crypto snapshot: %d.\n", err);
         }
      }
      // This runs only if the crypto UID was recorded or was not wanted. After a failure there the
      // snapshot is about to be deleted, and naming it here would be pointless.
      if (err == 0 && reimage) {
         err = Policy_RecordSnapshotUID(state, POLICY_SNAPSHOT_REIMAGE, (int32)uid);
         if (err != 0) {
            Log("PoliceyDealWithSetupSnapshots: error recording reimage snapshot: %d.\n", err);
         }
      }
      // Undoes a half-finished recording. Say both UIDs were -1, snapshot 5 was recorded for
      // crypto and recording it for reimage failed: both go back to -1 and snapshot 5 is deleted.
      // Errors during this clean-up are only logged, so the caller still gets the recording error
      // that started it.
      if (err != 0) {
         /* The policy in memory must not name the snapshot about to go. */
         if (Policy_SetProperties(state, POLICY_PROP_MD_CRYPTO_SNAPSHOT_UID, cryptoUID,
                                  POLICY_PROP_MD_REIMAGE_SNAPSHOT_UID, reimageUID,
                                  POLICY_PROP_END) != 0) {
            Log("PolicyDealWithSetupSnapshots: could not forget the snapshot's UID.\n");
         }
         serr = Snapshot_Delete(configPath, locator, ring, &uid, 1, FALSE, FALSE);
         if (!Snapshot_IsSuccess(serr)) {
            Log("PolicyDealWithSetupSnapshots: leaked snapshot because of snapshot error: %s.\n",
                Snapshot_Err2String(serr));
         } else {
            // Consolidation follows only a successful delete. If it fails, the snapshot is already
            // gone, so this is logged as a clean-up problem and nothing more.
            serr = Snapshot_Consolidate(configPath, locator, ring, NULL, NULL);
            if (!Snapshot_IsSuccess(serr)) {
               Log("PolicyDealWithSetupSnapshots: cleanup call to consolidate failed with "
                   "error: %s.\n", Snapshot_Err2String(serr));
            }
         }
         return err;
      }
   }
   // Reached whether or not a snapshot was taken above, provided that nothing failed; its result
   // becomes the result of the whole function.
   err = PolicyImcManageSnapshot(state, configPath, locator, message);
   if (err != 0) {
      Log("PolicyDealWithSetupSnapshots: PolicyImcManageSnapshot failed: %d.\n", err);
   }
   return err;
}

/* A customisation cut short leaves a fully cached roaming VM behind; it starts again from the master. */
PolicyError
PrepareImageCustomization(PolicyState *state, const char *configPath, char **message)
{
   // The server data is fetched before the roaming caches are touched, so a failed fetch returns
   // with those caches as they were.
   PolicyError err = PolicyImcFetchServerData(state, message);
   if (err != 0) {
      Log("Policy_SetupMVM: could not load image cust data: %d.\n", err);
      return err;
   }
   RoamingVMCache *cache = NULL;
   SnapshotError serr = Snapshot_InitRoamingVMCache(configPath, FALSE, &cache);
   if (!Snapshot_IsSuccess(serr)) {
      Log("Policy_SetupMVM: failed to init roaming VM cache: %s\n", Snapshot_Err2String(serr));
      return POLICY_ERROR_CRYPTO;
   }
   // Only a cache at shadow level 4 is discarded. At any other level, or with no cache at all, the
   // customisation goes on with what is there and err stays 0.
   if (cache != NULL && Snapshot_GetShadowLevel(cache) == 4) {
      serr = Snapshot_ResetRoamingVMCaches(cache);
      if (!Snapshot_IsSuccess(serr)) {
         Log("Policy_SetupMVM: failed to discard old roaming VM caches: %s\n",
             Snapshot_Err2String(serr));
         err = POLICY_ERROR_CRYPTO;
      } else {
         Log("Policy_SetupMVM: successfully discarded roaming VM cache from previous failed "
             "run of instance customization.\n");
      }
   }
   Snapshot_FreeRoamingVMCache(cache);
   return err;
}

} // namespace

extern "C" {

// Copies the authentication settings of the policy set (the PS properties) into the VM's metadata
// (the MD properties), which from then on describe how the VM is really protected.
// PolicySetupInstanceKeys therefore calls it only after the new keys are in place. The explicit
// save comes last, after all the properties have been set.
PolicyError
PolicyRecordMVMMetadata(PolicyState *state)
{
   static const char fn[] = "PolicyRecordMVMMetadata";
   if (state == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Str auth, recoveryKey;
   Bool useRecovery = FALSE, cryptoDue = FALSE, upgrade = FALSE;
   // The list pairs each property name with the address of a variable of the matching type, and
   // POLICY_PROP_END closes it. Keep both rules when adding a property.
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_AUTH, &auth,
                                          POLICY_PROP_PS_USE_RECOVERY, &useRecovery,
                                          POLICY_PROP_PS_RECOVERY_KEY, &recoveryKey,
                                          POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, &cryptoDue,
                                          POLICY_PROP_MD_NEEDS_UPGRADE, &upgrade,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("%s: unable to get runtime auth or recovery key properties: %d.\n", fn, err);
      return err;
   }
   /* A first-format VM stays marked until its crypto set-up has migrated it. */
   Bool keepUpgrade = upgrade && (PolicyFirstRunSetupPending(state) || cryptoDue);
   err = Policy_SetProperties(state, POLICY_PROP_MD_NEEDS_POLICY_UPDATE, FALSE,
                              POLICY_PROP_MD_CURRENT_AUTH, auth.p != NULL ? auth.p : "",
                              POLICY_PROP_MD_USE_RECOVERY, useRecovery,
                              POLICY_PROP_MD_NEEDS_UPGRADE, keepUpgrade, POLICY_PROP_END);
   if (err == 0) {
      // This must come after keepUpgrade was worked out, because that reads the same pending flag.
      // For a first-format VM on its first run, upgrade and pending are both TRUE, so the upgrade
      // mark stays even though pending is cleared here. Policy_UpgradeMVM removes the mark once
      // the crypto work is done.
      err = PolicySetFirstRunSetupPending(state, FALSE);
   }
   if (err != 0) {
      Log("%s: unable to record the current authentication: %d.\n", fn, err);
      return err;
   }
   // A missing or empty key does not overwrite the recovery key already in the metadata, although
   // the use-recovery setting has been copied by then.
   if (useRecovery && recoveryKey.p != NULL && *recoveryKey.p != '\0') {
      err = Policy_SetProperties(state, POLICY_PROP_MD_RECOVERY_KEY, recoveryKey.p,
                                 POLICY_PROP_END);
      if (err != 0) {
         Log("%s: unable to set the recovery key.\n", fn);
         return err;
      }
   }
   // The script fields are copied only when the policy authenticates by script; for other types
   // the metadata keeps whatever script fields it had. In the arrays, index 0 is Linux and index 1
   // is Windows, and the calls below must keep to that order.
   if (PolicyAuthTypeFromString(auth.p) == POLICY_AUTH_SCRIPT) {
      Str prefix[2], path[2], suffix[2];
      int32 timeout[2] = {0, 0};
      err = Policy_GetProperties(state, POLICY_PROP_PS_AUTH_SCRIPT_LINUX_PREFIX, &prefix[0],
                                 POLICY_PROP_PS_AUTH_SCRIPT_WINDOWS_PREFIX, &prefix[1],
                                 POLICY_PROP_PS_AUTH_SCRIPT_LINUX_PATH, &path[0],
                                 POLICY_PROP_PS_AUTH_SCRIPT_WINDOWS_PATH, &path[1],
                                 POLICY_PROP_PS_AUTH_SCRIPT_LINUX_SUFFIX, &suffix[0],
                                 POLICY_PROP_PS_AUTH_SCRIPT_WINDOWS_SUFFIX, &suffix[1],
                                 POLICY_PROP_PS_AUTH_SCRIPT_LINUX_TIMEOUT, &timeout[0],
                                 POLICY_PROP_PS_AUTH_SCRIPT_WINDOWS_TIMEOUT, &timeout[1],
                                 POLICY_PROP_END);
      if (err != 0) {
         Log("%s: unable to get script properties: %d.\n", fn, err);
         return err;
      }
      // A script part that is not set is stored as an empty string, so no NULL is passed as a
      // string value.
      auto text = [](const Str &s) { return s.p != NULL ? s.p : ""; };
      err = Policy_SetProperties(state, POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PREFIX, text(prefix[0]),
                                 POLICY_PROP_MD_AUTH_SCRIPT_WINDOWS_PREFIX, text(prefix[1]),
                                 POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PATH, text(path[0]),
                                 POLICY_PROP_MD_AUTH_SCRIPT_WINDOWS_PATH, text(path[1]),
                                 POLICY_PROP_MD_AUTH_SCRIPT_LINUX_SUFFIX, text(suffix[0]),
                                 POLICY_PROP_MD_AUTH_SCRIPT_WINDOWS_SUFFIX, text(suffix[1]),
                                 POLICY_PROP_MD_AUTH_SCRIPT_LINUX_TIMEOUT, timeout[0],
                                 POLICY_PROP_MD_AUTH_SCRIPT_WINDOWS_TIMEOUT, timeout[1],
                                 POLICY_PROP_END);
      if (err != 0) {
         Log("%s: unable to set script properties: %d.\n", fn, err);
         return err;
      }
   }
   err = Policy_SavePolicyFile(state);
   if (err != 0) {
      Log("%s: could not save policies: %d.\n", fn, err);
   }
   return err;
}

// Moves the VM from the package's protection to the user's: get the package ring, get the runtime
// ring, validate the files, switch the keys, then record and commit. On success the caller owns
// *ringOut, which can be NULL for a clear VM. On any error *ringOut stays NULL and the guards
// destroy both rings.
PolicyError
PolicySetupInstanceKeys(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                        const PolicyAuthData *packageCreds, const PolicyAuthData *creds,
                        PolicySetupProgressFunc progressFn, void *progressData,
                        KeySafeUserRing **ringOut, char **message)
{
   static const char fn[] = "PolicySetupInstanceKeys";
   if (ringOut != NULL) {
      *ringOut = NULL;
   }
   if (state == NULL || configPath == NULL || locator == NULL || packageCreds == NULL ||
       creds == NULL || progressFn == NULL || ringOut == NULL || message == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   // The metadata will record the policy's authentication type, not that of the credentials.
   // Letting a mismatch through would seal the VM with one kind of credentials while later starts
   // ask for another.
   if (creds->type != PolicyGetPolicyAuthType(state)) {
      Log("%s: credentials of type %d for a policy of type %d.\n", fn, creds->type,
          PolicyGetPolicyAuthType(state));
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool upgrade = FALSE;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_NEEDS_UPGRADE, &upgrade,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("%s: could not get upgrade property: %d.\n", fn, err);
      return err;
   }
   Ring package, runtime;
   // For a VM marked for upgrade the package keys are not fetched, so the package credentials go
   // unchecked here and err keeps its 0 from the property read.
   if (!upgrade && (err = GetLocalPackageKeys(state, locator, packageCreds, &package,
                                              message)) != 0) {
      Log("%s: could not get package keys: %d.\n", fn, err);
      return err;
   }
   if (creds->type == POLICY_AUTH_SCRIPT) {
      Progress(progressFn, progressData,
               "@&!*@*@(msg.policy.runningAuthScript)Running authentication script...");
   }
   if ((err = GetFirstRunRuntimeRing(state, locator, creds, &runtime, message)) != 0) {
      return err;
   }
   // The check comes before the first change to the VM's keys, so a package that fails validation
   // is left with the keys it had.
   if ((err = PolicyValidateMVMEncryption(state, configPath, package.r, locator,
                                          message)) != 0) {
      Log("%s: could not validate the package's encryption: %d.\n", fn, err);
      return err;
   }
   // The recovery key has to join the ring before VMEncryptor_SetAuthKeys uses it; added later, it
   // would be missing from what the VM's keys are set with. Without a runtime ring there is
   // nothing to add it to.
   if (runtime.r != NULL && (err = PolicyAddRecoveryKeyToRuntimeRing(state, runtime.r)) != 0) {
      Log("%s: could not add the recovery key: %d.\n", fn, err);
      return err;
   }
   VMEncryptorError verr = VMEncryptor_SetAuthKeys(configPath, locator, package.r, runtime.r);
   if (verr != 0) {
      Log("%s: could not set the runtime keys: %s.\n", fn, VMEncryptor_Err2String(verr));
      return POLICY_ERROR_CRYPTO;
   }
   // Keys first, record second. Recording clears the first-run mark, so doing it earlier would let
   // a failed key change pass for a finished one, and the next start would try to authenticate
   // with keys that were never set.
   if ((err = PolicyRecordMVMMetadata(state)) != 0) {
      Log("%s: could not record the authentication: %d.\n", fn, err);
      return err;
   }
   // Committing comes last so that the push includes both the new keys and the policy file just
   // saved.
   if ((err = CommitRoamingVM(configPath, fn)) != 0) {
      return err;
   }
   *ringOut = runtime.r;
   // Ownership has passed to the caller; without this the guard's destructor would destroy the
   // ring that was just handed out.
   runtime.r = NULL;
   return 0;
}

// Does only the authentication and crypto part of a start: no MAC address, snapshots or final
// server check. The package credentials and the progress function are not checked here, since they
// may go unused; PolicySetupInstanceKeys refuses them if NULL when the first run is pending.
PolicyError
Policy_UpgradeMVM(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                  const PolicyAuthData *packageCreds, const PolicyAuthData *creds,
                  PolicySetupProgressFunc progressFn, void *progressData, char **message)
{
   if (state == NULL || configPath == NULL || locator == NULL || creds == NULL ||
       message == NULL) {
      Log("Policy_UpgradeMVM: Could not validate arguments.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   // The action is read before the keys are set up, because that step rewrites the metadata. The
   // decision on crypto work below thus rests on the state the VM had at the start of this call.
   Action action(Policy_GetMVMAction(state));
   if (!action) {
      Log("Policy_UpgradeMVM: could not get mvm action.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   Ring ring;
   PolicyError err;
   if (PolicyFirstRunSetupPending(state)) {
      err = PolicySetupInstanceKeys(state, configPath, locator, packageCreds, creds,
                                    progressFn, progressData, &ring, message);
   } else {
      err = PolicyAuthenticateMVM(state, configPath, locator, creds, 3, progressFn,
                                  progressData, &ring, message);
   }
   if (err != 0) {
      Log("Policy_UpgradeMVM: could not authenticate: %d.\n", err);
      return err;
   }
   if (action->runtimeCryptoSetup &&
       (err = PolicyDoMVMCrypto(state, configPath, locator, ring.r, progressFn, progressData,
                                message)) != 0) {
      Log("Policy_UpgradeMVM: could not do mvm crypto: %d.\n", err);
      return err;
   }
   // The upgrade mark is cleared and saved only after the crypto work has succeeded. If that work
   // fails, the function returns above and the mark is left for the next attempt.
   err = Policy_SetProperties(state, POLICY_PROP_MD_NEEDS_UPGRADE, FALSE, POLICY_PROP_END);
   if (err == 0) {
      err = Policy_SavePolicyFile(state);
   }
   if (err != 0) {
      Log("Policy_UpgradeMVM: could not record the upgrade: %d.\n", err);
   }
   return err;
}

// The steps form a chain in which each runs only while err is 0, so the first failure skips the
// rest and ends in the shared message at the bottom. The order matters: the ring obtained first is
// what the crypto, MAC and snapshot steps work with.
PolicyError
Policy_SetupMVM(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                const PolicyAuthData *packageCreds, const PolicyAuthData *creds,
                PolicySetupProgressFunc progressFn, void *progressData, char **message)
{
   static const char fn[] = "Policy_SetupMVM";
   if (state == NULL || configPath == NULL || locator == NULL || progressFn == NULL ||
       packageCreds == NULL || creds == NULL || message == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   Action action(Policy_GetMVMAction(state));
   if (!action) {
      Log("%s: could not get mvm action.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   Ring ring;
   PolicyError err;
   // The package credentials matter only while the first-run set-up is pending. Later starts
   // authenticate with the user's credentials alone, and both branches deliver the ring through
   // the same guard.
   if (PolicyFirstRunSetupPending(state)) {
      err = PolicySetupInstanceKeys(state, configPath, locator, packageCreds, creds,
                                    progressFn, progressData, &ring, message);
      if (err != 0) {
         Log("%s: could not set up instance keys: %d.\n", fn, err);
      }
   } else {
      err = PolicyAuthenticateMVM(state, configPath, locator, creds, 3, progressFn,
                                  progressData, &ring, message);
      if (err != 0) {
         Log("%s: could not authenticate mvm: %d.\n", fn, err);
      }
   }
   if (err == 0 && action->runtimeCryptoSetup) {
      err = PolicyDoMVMCrypto(state, configPath, locator, ring.r, progressFn, progressData,
                              message);
      if (err != 0) {
         Log("%s: could not do mvm crypto: %d.\n", fn, err);
      }
   }
   if (err == 0 && action->macSetup) {
      // The address comes back as text that nothing here uses; the variable only receives it for
      // the call.
      Str mac;
      err = PolicySetMACAddress(state, configPath, NULL, ring.r, NULL, &mac, message);
      if (err != 0) {
         Log("%s: could not set MAC address: %d. \n", fn, err);
      }
   }
   // Runs before the snapshot step, so a stale roaming cache is discarded before any set-up
   // snapshot is taken.
   if (err == 0 && action->imageCustomization) {
      err = PrepareImageCustomization(state, configPath, message);
   }
   if (err == 0) {
      err = DealWithSetupSnapshots(state, configPath, locator, ring.r, message);
      if (err != 0) {
         Log("%s: PolicyDealWithSetupSnapshots failed: %d.\n", fn, err);
      }
   }
   if (err == 0 && state->useServer) {
      /*
       * The server hands out nothing to a request without the user's credentials (script
       * output is none the server knows): the check goes with them.
       */
      const PolicyAuthData *check = creds->type == POLICY_AUTH_SCRIPT ? NULL : creds;
      // The ring is NULL because only the server's verdict is wanted; the VM's key is already in
      // hand. The offline cache is not allowed, and a refusal fails the whole set-up even though
      // all the local steps have succeeded.
      err = PolicyServerVerifyInstance(state, NULL, NULL, check, FALSE, message);
      if (err != 0) {
         Log("%s: could not verify the instance: %d.\n", fn, err);
      }
   }
   // The general text is a fallback: a more precise message from an earlier step, such as the one
   // for a wrong package password, is kept. Callers must pass *message as NULL, since nothing here
   // clears it and an old value would suppress this text.
   if (err != 0 && *message == NULL) {
      *message = NounMessage("@&!*@*@(msg.policy.setupMVM.failure)An internal error occurred "
                             "while setting up your %s.");
   }
   return err;
}

} // extern "C"
