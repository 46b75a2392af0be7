/*
 * A pending policy update of a managed VM: the user's runtime ring after the update (a
 * new authentication, or a new authentication script in the update's resources), the
 * new resource set put in place, the configuration resealed for the new ring, and the
 * MAC address. A failed update puts the old resource set back, so that the next start
 * tries the same update again.
 */
#include <stdlib.h>

#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policyGuards.h"
#include "policyKeys.h"
#include "policyScript.h"
#include "policyServerAuth.h"
#include "policyServerInt.h"
#include "policySetup.h"
#include "quv.h"
#include "str.h"
#include "vmEncryptor.h"

namespace {

using policyguard::Ring;
using policyguard::Str;

/* A script in the update's resources is the update's; otherwise the policy set's. */
int
ScriptMode(Bool resourcesUpdated)
{
   // The result is passed on to PolicySetupLocalRuntimeAuthInfo. Policy_UpdateMVM runs the
   // variants before it moves any directory, so at that moment a new script is still in the
   // pending set: resourcesUpdated TRUE gives 2 for that set, FALSE gives 1.
   return resourcesUpdated ? 2 : 1;
}

/* The server's password for the instance, changed from whatever it held. */
PolicyError
ChangeServerPassword(PolicyState *state, const PolicyAuthData *newCreds, char **message)
{
   PolicyAuthData *old = PolicyAuthData_NewPassword("");
   PolicyError err = PolicyServerChangePassword(state, old, newCreds, message);
   // Only the temporary old credentials are released; newCreds stays the caller's.
   PolicyAuthData_Free(old);
   return err;
}

/* The ring that opens the configuration now, for resealing it for the new one. */
void
KeepPrevious(Ring &current, KeySafeUserRing **previous)
{
   // With previous NULL the ring stays in current and ends with that guard. Otherwise ownership
   // moves out, and current.r must be cleared so that the ring is not destroyed twice.
   if (previous != nullptr) {
      *previous = current.r;
      current.r = nullptr;
   }
}

// Checks the out-arguments and gives them their failure values. Nothing is written unless all
// three pointers are there, and afterwards an early error return leaves *ring NULL and
// *authChanged FALSE.
bool
Outputs(Bool *authChanged, KeySafeUserRing **ring, char **message)
{
   if (authChanged == NULL || ring == NULL || message == NULL) {
      return false;
   }
   *authChanged = FALSE;
   *ring = NULL;
   return true;
}

} // namespace

extern "C" {

// The variant for a VM without a server. The current credentials are checked first in every case,
// so a new authentication can't be set up by someone who does not hold the old one.
static PolicyError
PolicySetupLocalUpdateImpl(PolicyState *state, const char *configPath,
                           KeyLocatorState *locator, const PolicyAuthData *creds,
                           Bool resourcesUpdated, const PolicyAuthData *newCreds,
                           PolicySetupProgressFunc progressFn, void *progressData,
                           Bool *authChanged, KeySafeUserRing **ring, char **message,
                           KeySafeUserRing **previous)
{
   if (!Outputs(authChanged, ring, message)) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   Ring current;
   PolicyError err = PolicyAuthenticateMVM(state, configPath, locator, creds, 2, progressFn,
                                           progressData, &current, message);
   if (err != 0) {
      Log("PolicySetupLocalUpdate: Current authentication failed.\n");
      return err;
   }
   // With no new credentials, the ring just authenticated is the runtime ring. It is handed out
   // and *authChanged stays FALSE.
   if (newCreds == NULL) {
      *ring = current.r;
      current.r = NULL;
      return 0;
   }
   *authChanged = TRUE;
   // The old ring goes out before the new one is made, because the configuration is still sealed
   // for the old one and VMEncryptor_SetAuthKeys is given both.
   KeepPrevious(current, previous);
   err = PolicySetupLocalRuntimeAuthInfo(state, newCreds, ScriptMode(resourcesUpdated), locator,
                                         ring, message);
   if (err != 0) {
      Log("PolicySetupLocalUpdate: Setting new auth failed.\n");
   }
   return err;
}

// The variant for a server-managed VM where the old or the new authentication is a script. It
// proves the current authentication, then goes one of two ways: a new script builds its ring
// locally and has the server verify the instance, while other credentials get their ring by
// authenticating again.
static PolicyError
PolicySetupServerScriptUpdateImpl(PolicyState *state, const char *configPath,
                                  KeyLocatorState *locator, const PolicyAuthData *creds,
                                  Bool resourcesUpdated, const PolicyAuthData *newCreds,
                                  PolicySetupProgressFunc progressFn, void *progressData,
                                  Bool *authChanged, KeySafeUserRing **ring, char **message,
                                  KeySafeUserRing **previous)
{
   if (!Outputs(authChanged, ring, message) || creds == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   int flags;
   // The current credentials are looked at first. Script to password gives 2, script to script
   // also gives 2, and password to script gives 3. If neither side is a script, the call is
   // refused, since this variant was the wrong one to choose.
   if (creds->type == POLICY_AUTH_SCRIPT) {
      flags = 2;
   } else if (newCreds != NULL && newCreds->type == POLICY_AUTH_SCRIPT) {
      flags = 3;
   } else {
      Log("PolicySetupServerScriptUpdate: no script credentials.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Ring current;
   PolicyError err = PolicyAuthenticateMVM(state, configPath, locator, creds, flags,
                                           progressFn, progressData, &current, message);
   if (err != 0) {
      Log("PolicySetupServerScriptUpdate: Current authentication failed.\n");
      return err;
   }
   if (newCreds == NULL) {
      *ring = current.r;
      current.r = NULL;
      return 0;
   }
   *authChanged = TRUE;
   KeepPrevious(current, previous);
   if (newCreds->type == POLICY_AUTH_SCRIPT) {
      err = PolicySetupLocalRuntimeAuthInfo(state, newCreds, ScriptMode(resourcesUpdated),
                                            locator, ring, message);
      if (err != 0) {
         Log("PolicySetupServerScriptUpdate: Setting up new script auth failed.\n");
         return err;
      }
      /* Script output is no credential the server or the key cache knows. */
      err = PolicyServerVerifyInstance(state, NULL, locator, NULL, TRUE, message);
      if (err != 0) {
         Log("PolicySetupScriptUpdate: Could not verify instance with server.\n");
         // The new ring already exists when the server refuses the instance. It is destroyed and
         // cleared so that a failed call hands out no ring.
         KeySafeUserRing_Destroy(*ring);
         *ring = NULL;
      }
      return err;
   }
   // The server must know the new password before the authentication below uses it; in the other
   // order that call would present a password not yet in force. Credentials of another type skip
   // the change.
   if (newCreds->type == POLICY_AUTH_PASSWORD &&
       (err = ChangeServerPassword(state, newCreds, message)) != 0) {
      Log("PolicySetupServerScriptUpdate: Setting up new password failed.\n");
      return err;
   }
   err = PolicyAuthenticateMVM(state, configPath, locator, newCreds, 1, progressFn,
                               progressData, ring, message);
   if (err != 0) {
      Log("PolicySetupServerScriptUpdate: Could not get instance key.\n");
   }
   return err;
}

// The variant for a server-managed VM with no script on either side. It has one authentication
// step instead of two, and it leaves *authChanged FALSE even for a new password. The last
// parameter goes unused, so the caller's previous ring stays NULL.
static PolicyError
PolicySetupServerNonScriptUpdateImpl(PolicyState *state, const char *configPath,
                                     KeyLocatorState *locator, const PolicyAuthData *creds,
                                     Bool, const PolicyAuthData *newCreds,
                                     PolicySetupProgressFunc progressFn, void *progressData,
                                     Bool *authChanged, KeySafeUserRing **ring,
                                     char **message, KeySafeUserRing **)
{
   if (!Outputs(authChanged, ring, message)) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err;
   // As in the script variant, the password is changed first, because the authentication below
   // already uses newCreds.
   if (newCreds != NULL && newCreds->type == POLICY_AUTH_PASSWORD &&
       (err = ChangeServerPassword(state, newCreds, message)) != 0) {
      Log("PolicySetupServerNonScriptUpdate: Setting up new password failed.\n");
      return err;
   }
   err = PolicyAuthenticateMVM(state, configPath, locator, newCreds != NULL ? newCreds : creds,
                               3, progressFn, progressData, ring, message);
   if (err != 0) {
      Log(newCreds != NULL ? "PolicySetupServerScriptUpdate: Could not get instance key.\n"
                           : "PolicySetupServerNonScriptUpdate: Current authentication "
                             "failed.\n");
   }
   return err;
}

PolicyError
PolicySetupLocalUpdate(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                       const PolicyAuthData *creds, Bool resourcesUpdated,
                       const PolicyAuthData *newCreds, PolicySetupProgressFunc progressFn,
                       void *progressData, Bool *authChanged, KeySafeUserRing **ring,
                       char **message)
{
   // Passing NULL for previous means the old ring is not handed out, so a caller of this entry
   // point gets only the new runtime ring. The other two public variants do the same.
   return PolicySetupLocalUpdateImpl(state, configPath, locator, creds, resourcesUpdated,
                                     newCreds, progressFn, progressData, authChanged, ring,
                                     message, NULL);
}

PolicyError
PolicySetupServerScriptUpdate(PolicyState *state, const char *configPath,
                              KeyLocatorState *locator, const PolicyAuthData *creds,
                              Bool resourcesUpdated, const PolicyAuthData *newCreds,
                              PolicySetupProgressFunc progressFn, void *progressData,
                              Bool *authChanged, KeySafeUserRing **ring, char **message)
{
   return PolicySetupServerScriptUpdateImpl(state, configPath, locator, creds,
                                            resourcesUpdated, newCreds, progressFn,
                                            progressData, authChanged, ring, message, NULL);
}

PolicyError
PolicySetupServerNonScriptUpdate(PolicyState *state, const char *configPath,
                                 KeyLocatorState *locator, const PolicyAuthData *creds,
                                 Bool resourcesUpdated, const PolicyAuthData *newCreds,
                                 PolicySetupProgressFunc progressFn, void *progressData,
                                 Bool *authChanged, KeySafeUserRing **ring, char **message)
{
   return PolicySetupServerNonScriptUpdateImpl(state, configPath, locator, creds,
                                               resourcesUpdated, newCreds, progressFn,
                                               progressData, authChanged, ring, message, NULL);
}

// Carries a pending update through in a fixed order: runtime ring, resource directories,
// signatures, recovery key, metadata, resealing, MAC address, and last the deletion of the old
// resources. Each step runs only while err is 0, so the first failure falls through to the
// roll-back near the end. The caller must set *message to NULL or a valid string beforehand,
// because it is read on failure.
PolicyError
Policy_UpdateMVM(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                 const PolicyAuthData *creds, const PolicyAuthData *newCreds,
                 PolicySetupProgressFunc progressFn, void *progressData, char **message)
{
   static const char fn[] = "Policy_UpdateMVM";
   if (state == NULL || configPath == NULL || locator == NULL || creds == NULL ||
       message == NULL) {
      Log("%s: Failed arguments validation.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == NULL) {
      Log("%s: could not get mvm action.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   // The flag is copied because action is freed at once, while the MAC step comes much later.
   Bool macSetup = action->macSetup;
   free(action);
   Str current, saved, pending;
   PolicyError err = Policy_GetResourceDirs(state, &current, &saved, &pending);
   if (err != 0) {
      Log("%s: could not get the resource directories: %d.\n", fn, err);
      return err;
   }
   // An existing pending directory is the only sign that the update brings resources. Without one,
   // the directory moves and the signature reload are skipped, and only keys, metadata and the MAC
   // address are handled.
   Bool resourcesUpdated = File_IsDirectory(pending.p);
   /* A new script in the update's resources is a change of authentication. */
   PolicyAuthData *madeCreds = NULL;
   // The credentials made here cause the variant to build a new ring and report authChanged. For
   // example, script credentials with newCreds NULL and a pending directory are treated as script
   // to script. madeCreds remembers the allocation, as newCreds may also be the caller's.
   if (resourcesUpdated && creds->type == POLICY_AUTH_SCRIPT && newCreds == NULL) {
      newCreds = madeCreds = PolicyAuthData_New(POLICY_AUTH_SCRIPT);
   }
   typedef PolicyError (*Variant)(PolicyState *, const char *, KeyLocatorState *,
                                  const PolicyAuthData *, Bool, const PolicyAuthData *,
                                  PolicySetupProgressFunc, void *, Bool *, KeySafeUserRing **,
                                  char **, KeySafeUserRing **);
   Variant variant;
   // One script on either side is enough for the script variant: a server VM going from password
   // to script takes it, and one going from password to password does not. Without a server the
   // type makes no difference.
   if (!state->useServer) {
      variant = PolicySetupLocalUpdateImpl;
   } else if (creds->type == POLICY_AUTH_SCRIPT ||
              (newCreds != NULL && newCreds->type == POLICY_AUTH_SCRIPT)) {
      variant = PolicySetupServerScriptUpdateImpl;
   } else {
      variant = PolicySetupServerNonScriptUpdateImpl;
   }
   Bool authChanged = FALSE;
   Bool recorded = FALSE;
   // previous.r is filled only when a variant replaces the authentication and keeps the old ring.
   // Otherwise it is NULL, and the resealing below has just the locator to open the configuration
   // with.
   Ring ring, previous;
   err = variant(state, configPath, locator, creds, resourcesUpdated, newCreds, progressFn,
                 progressData, &authChanged, &ring, message, &previous);
   if (err != 0) {
      Log("%s: could not set up the runtime keys: %d.\n", fn, err);
   }
   if (err == 0 && resourcesUpdated) {
      // The current set is moved aside before the pending one takes its place. At no point are the
      // old resources gone, which is what the roll-back depends on.
      if (!File_Move(current.p, saved.p)) {
         Log("%s: Could not rename current resdir to old.\n", fn);
         err = POLICY_ERROR_FILE;
      } else if (!File_Move(pending.p, current.p)) {
         Log("%s: Could not rename update resdir to current.\n", fn);
         // The signature file arrived with the new resources, so it is converted to the runtime
         // encryption setting first and then reloaded. Without the reload, later script checks
         // would compare the new files with the old signatures.
         err = POLICY_ERROR_FILE;
      } else if ((err = PolicySetComponentEncryptionForRuntime(state, QUV_PATH_RESOURCE_SIG)) !=
                 0) {
         Log("%s: error setting MVM signature file up with runtime encryption setting: %d.\n",
             fn, err);
      } else {
         /* The signature file is obfuscated; the key-locator state does not hold that key. */
         Ring obfuscation;
         err = PolicyCreateObfuscationRing(&obfuscation);
         if (err == 0) {
            err = PolicyLoadSignatureFile(state, locator, obfuscation.r);
         }
         if (err != 0) {
            Log("%s: Could not reload signature file.\n", fn);
         }
      }
   }
   Bool useRecovery = FALSE;
   if (err == 0 && (err = Policy_GetProperties(state, POLICY_PROP_PS_USE_RECOVERY, &useRecovery,
                                               POLICY_PROP_END)) != 0) {
      Log("%s: Could not determine recovery key policy.\n", fn);
   }
   // The recovery key must be in the ring before the resealing below, or the configuration would
   // be sealed for a ring without it. ring.r is NULL for a VM that runs in the clear, which has no
   // ring to extend.
   if (err == 0 && useRecovery && ring.r != NULL &&
       (err = PolicyAddRecoveryKeyToRuntimeRing(state, ring.r)) != 0) {
      Log("%s: Could not add recovery key to keyring.\n", fn);
   }
   if (err == 0) {
      err = PolicyRecordMVMMetadata(state);
      if (err != 0) {
         Log("%s: Could not record new auth info\n", fn);
      }
      // The failure path uses this to tell whether the metadata was already recorded and the
      // pending mark has to be set again.
      recorded = err == 0;
   }
   // Resealing is due when the authentication changed, and also when a recovery key is in use,
   // since that key was just added to the ring. With neither, or with no ring, the configuration
   // keeps its present seal.
   if (err == 0 && ring.r != NULL && (authChanged || useRecovery) &&
       VMEncryptor_SetAuthKeys(configPath, locator, previous.r, ring.r) != 0) {
      Log("%s: Could not setup new authentication keys.\n", fn);
      err = POLICY_ERROR_CRYPTO;
   }
   if (err == 0 && macSetup) {
      Str mac;
      // This has to follow the resealing: with NULL for the dictionary, the call loads the
      // configuration from disk and unlocks it with the new ring or the locator. The address
      // itself is not needed here.
      err = PolicySetMACAddress(state, configPath, NULL, ring.r, locator, &mac, message);
      if (err != 0) {
         Log("%s: Could not setup the MAC address.\n", fn);
      }
   }
   /*
    * The old resource set is deleted only once the update is through: until then a
    * failure can put it back, and the update stays pending for the next start.
    */
   if (err == 0 && resourcesUpdated && !File_DeleteDirectoryTree(saved.p)) {
      Log("%s: Could not delete old resdir.\n", fn);
      err = POLICY_ERROR_FILE;
   }
   if (err != 0) {
      // A saved directory means the swap had begun. If the second rename failed, current is
      // missing, so the first test is false and saved simply moves back. If a later step failed,
      // current holds the new set, which returns to pending before saved takes its place. Should
      // that first move fail, saved stays where it is rather than being moved onto an occupied
      // path.
      if (File_Exists(saved.p)) {
         if (File_Exists(current.p) && !File_Move(current.p, pending.p)) {
            Log("%s: could not move the new resources back.\n", fn);
         } else if (!File_Move(saved.p, current.p)) {
            Log("%s: could not put the old resources back.\n", fn);
         } else {
            /* The signatures in force are those of the resources in place again. */
            Ring obfuscation;
            if (PolicyCreateObfuscationRing(&obfuscation) != 0 ||
                PolicyLoadSignatureFile(state, locator, obfuscation.r) != 0) {
               Log("%s: could not reload the old signature file.\n", fn);
            }
         }
      }
      // Before the metadata is recorded there is nothing to set again. Afterwards the pending mark
      // must be set and saved, or the next start would not know that the update is still due.
      if (recorded &&
          (Policy_SetProperties(state, POLICY_PROP_MD_NEEDS_POLICY_UPDATE, TRUE,
                                POLICY_PROP_END) != 0 ||
           Policy_SavePolicyFile(state) != 0)) {
         Log("%s: could not mark the update as still pending.\n", fn);
      }
      if (*message == NULL) {
         char *noun = PolicyGetMVMName();
         *message = Msg_Format("@&!*@*@(msg.policy.updateMVM.failure)An internal error occured "
                               "while updating your %s.", noun);
         free(noun);
      }
   }
   // Frees only the credentials made above; madeCreds is NULL when the caller's own were used.
   PolicyAuthData_Free(madeCreds);
   return err;
}

} // extern "C"
