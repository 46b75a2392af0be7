/*
 * The start of a managed VM's policies: the policy file, a server change carried by an
 * update file, the session and the server's policies, the legacy file, then a local
 * update and the new resource set it brings. The resource set is rotated through a saved
 * copy so that a failed step can put the previous set back.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "msg.h"
#include "policyAuth.h"
#include "policyGuards.h"
#include "policyServerAuth.h"
#include "policyServerInt.h"
#include "quv.h"
#include "quvsclib.h"
#include "snapshotRoaming.h"
#include "str.h"
#include "util.h"
#include "vmdb.h"
#include "vmdbvmcfg.h"

namespace {

using policyguard::Str;

using DictGuard = policyguard::OwnedDict;

// Fills the caller's message slot with a new string in which the VM noun takes the place of the %s
// in literal. A slot that already holds text is left alone, so a more exact message from a failed
// inner step outlives the general one that Policy_InitPolicies adds afterwards. A NULL slot means
// the caller wants no message.
void
SetMvmMessage(char **message, const char *literal)
{
   if (message == NULL || *message != NULL) {
      return;
   }
   char *noun = PolicyGetMVMName();
   *message = Msg_Format(literal, noun);
   free(noun);
}

/*
 * The policy file an update applies to: a roaming VM's master's, else the primed one.
 * Log lines name the caller.
 */
PolicyError
PolicyFileToUpdate(const char *fn, char **policyPath)
{
   *policyPath = NULL;
   Str config;
   if (!Quv_GetPrimedPath(QUV_PATH_CONFIG, &config) || config.empty()) {
      Log("PolicyHandleUpdate: error getting config file path.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   if (Snapshot_IsRoamingVM(config.p)) {
      RoamingVMCache *cache = NULL;
      SnapshotError serr = Snapshot_InitRoamingVMCache(config.p, TRUE, &cache);
      if (!Snapshot_IsSuccess(serr) || cache == NULL) {
         Log("%s: error getting roaming VM cache: %d.\n", fn, (int)serr.type);
         Snapshot_FreeRoamingVMCache(cache);
         return POLICY_ERROR_BAD_STATE;
      }
      // The name is a string of its own, so the cache can be released before it is used. The
      // policy file is the master's configuration name with another extension: base.vmx gives
      // base.vmpl. A cache that names no master leaves *policyPath NULL.
      char *master = Snapshot_GetMasterConfigFile(cache);
      Snapshot_FreeRoamingVMCache(cache);
      if (master != NULL) {
         *policyPath = Util_DeriveFileName(master, NULL, "vmpl");
         free(master);
      }
   } else {
      Quv_GetPrimedPath(QUV_PATH_POLICY, policyPath);
   }
   // Both branches report failure by leaving the path NULL, so this one test covers a roaming VM
   // without a master name and a VM without a primed policy path.
   if (*policyPath == NULL) {
      Log("%s: error getting policy file path.\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   return 0;
}

// Compares two optional settings, where NULL and the empty string both mean "not set". NULL
// against "" is TRUE, "" against "host" is FALSE, and "AB12" against "ab12" is TRUE because case
// is ignored, which suits both host names and hexadecimal hashes.
Bool
SameText(const char *a, const char *b)
{
   bool aEmpty = a == NULL || a[0] == '\0';
   bool bEmpty = b == NULL || b[0] == '\0';
   if (aEmpty || bEmpty) {
      return aEmpty && bEmpty;
   }
   return strcasecmp(a, b) == 0;
}

/*
 * The update's policy set into the state's policy set. An update may carry it under
 * "policySet." entries beside its header entries, or be the policy set alone, as the
 * packaging of an update writes it: without any "policySet." entry every entry is taken.
 */
PolicyError
LoadUpdatePolicySet(PolicyState *state, Dictionary *update)
{
   DictGuard set;
   set.d = Dictionary_Create();
   if (set.d == NULL) {
      return POLICY_ERROR_CREATE;
   }
   // The callbacks below capture nothing, since they are passed as plain function pointers. This
   // record carries the target dictionary and the layout found by the first pass through their
   // data argument.
   struct Copy {
      Dictionary *into;
      bool prefixed;
   } copy = {set.d, false};
   static const char prefix[] = "policySet.";
   // The first pass only settles the layout. It has to finish before anything is copied, because a
   // prefixed entry may come after header entries that must then be left out.
   Dictionary_Iterate(
      update,
      [](const char *name, const char *, int, void *data) {
         // The prefix length without its NUL is 10. An entry named exactly "policySet." has
         // nothing after the prefix and does not count as prefixed.
         if (name != NULL && strncmp(name, prefix, sizeof prefix - 1) == 0 &&
             name[sizeof prefix - 1] != '\0') {
            ((Copy *)data)->prefixed = true;
         }
      },
      &copy, FALSE);
   // The second pass copies. In the prefixed layout "policySet.a.b" is stored as "a.b" and entries
   // without the prefix are dropped; in the bare layout names are kept as they are. A missing text
   // becomes an empty string.
   Dictionary_Iterate(
      update,
      [](const char *name, const char *text, int, void *data) {
         Copy *c = (Copy *)data;
         if (name == NULL) {
            return;
         }
         if (!c->prefixed) {
            Dict_SetUntyped(c->into, text != NULL ? text : "", "%s", name);
         } else if (strncmp(name, prefix, sizeof prefix - 1) == 0 &&
                    name[sizeof prefix - 1] != '\0') {
            Dict_SetUntyped(c->into, text != NULL ? text : "", "%s",
                            name + sizeof prefix - 1);
         }
      },
      &copy, FALSE);
   // The name is appended without a separator, so rootPath has to end in one. The old set is
   // removed before the new one is read in; otherwise settings that the update no longer carries
   // would linger among the new ones. A failure here makes PolicyHandleUpdate skip its save, so
   // the half-changed set is not written by it.
   std::string root = std::string(state->rootPath) + "policySet";
   if (Vmdb_Unset(state->ctx, root.c_str()) < 0 ||
       VmdbVmCfgUtil_ReadDict(state->ctx, set.d, root.c_str(), FALSE) < 0) {
      return POLICY_ERROR_VMDB;
   }
   return 0;
}

Bool
MoveDir(const char *from, const char *to)
{
   return File_Move(from, to);
}

/* The local update: the update file's policies and the new resource set. */
PolicyError
PolicyHandleUpdate(PolicyState *state, KeyLocatorState *locator, KeySafeUserRing *ring,
                   char **message)
{
   Str current, saved, pending;
   PolicyError err = Policy_GetResourceDirs(state, &current, &saved, &pending);
   if (err != 0) {
      Log("PolicyHandleUpdate: error getting resource dirs: %d.\n", err);
      return err;
   }
   Bool passwordReset = FALSE;
   // The flag is lowered for this run and written again near the end, once it is known whether
   // something must still wait for a later update.
   err = Policy_SetProperties(state, POLICY_PROP_MD_NEEDS_POLICY_UPDATE, FALSE,
                              POLICY_PROP_END);
   if (err == 0) {
      err = Policy_GetProperties(state, POLICY_PROP_EFFECT_PASSWORD_RESET, &passwordReset,
                                 POLICY_PROP_END);
   }
   if (err != 0) {
      Log("PolicyHandleUpdate: error initializing needs update property: %d.\n", err);
      return err;
   }

   Str policyPath, updatePath;
   bool applied = false;
   bool changed = false;
   bool needsUpdate = false;
   DictGuard update;
   err = PolicyFileToUpdate("PolicyHandleUpdate", &policyPath);
   if (err == 0 && !Policy_GetUpdateFileNames(policyPath.p, &updatePath, NULL)) {
      Log("PolicyHandleUpdate: Could not construct path to policy update file.\n");
      err = POLICY_ERROR_INVALID_ARGS;
   }
   // A missing update file is not an error. The checks below still run, because a waiting resource
   // directory or a difference in authentication or recovery settings can exist without one.
   if (err == 0 && File_Exists(updatePath.p)) {
      update.d = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(update.d, updatePath.p, locator, ring, DICT_LEVEL_FILE)) {
         Log("PolicyHandleUpdate: Could not load/unlock policy update file.\n");
         Msg_Reset(FALSE);
         // The update is validated before its policies are loaded, so a refused one leaves the
         // policy set untouched. For a server-managed VM the set in the file is not loaded, as its
         // policies come from the server, yet the file still counts as applied and is deleted at
         // the end.
         err = POLICY_ERROR_BAD_STATE;
      } else if ((err = PolicyValidateUpdate(state, update.d, POLICY_UPDATE_MUST_BE_ENCRYPTED,
                                             NULL, message)) != 0) {
         Log("PolicyHandleUpdate: failed update version check: %d\n", err);
      } else if (!state->useServer && LoadUpdatePolicySet(state, update.d) != 0) {
         Log("PolicyHandleUpdate: Could not load update policy set.\n");
         err = POLICY_ERROR_VMDB;
      } else {
         applied = true;
      }
   }

   // These are read after the update has been loaded, so that the type the policies now ask for is
   // compared with the type recorded as current.
   int currentAuth = PolicyGetUpdateAuthType(state);
   int policyAuth = PolicyGetPolicyAuthType(state);
   if (err == 0 && currentAuth != policyAuth) {
      // A server-side password reset is the one mismatch settled here: the recorded type simply
      // becomes password and nothing is marked as changed. Other mismatches set changed, which
      // keeps a new resource set waiting and raises the needs-update flag.
      if (state->useServer && policyAuth == POLICY_AUTH_PASSWORD && passwordReset) {
         err = Policy_SetProperties(state, POLICY_PROP_MD_CURRENT_AUTH,
                                    PolicyAuthTypeName(POLICY_AUTH_PASSWORD), POLICY_PROP_END);
         if (err != 0) {
            Log("PolicyHandleUpdate: Could not set current auth to password.\n");
         }
         currentAuth = POLICY_AUTH_PASSWORD;
      } else {
         changed = true;
      }
   }

   // Compares the recovery settings of the policy set with those recorded in the metadata. One on
   // and the other off is a change; both off needs no look at the keys; both on requires two keys,
   // and keys that differ in more than case are a change. Both on with a key missing is an error.
   if (err == 0) {
      Bool psUse = FALSE, mdUse = FALSE;
      Str psKey, mdKey;
      err = Policy_GetProperties(state, POLICY_PROP_PS_USE_RECOVERY, &psUse,
                                 POLICY_PROP_PS_RECOVERY_KEY, &psKey,
                                 POLICY_PROP_MD_USE_RECOVERY, &mdUse,
                                 POLICY_PROP_MD_RECOVERY_KEY, &mdKey, POLICY_PROP_END);
      if (err != 0) {
         Log("PolicyHandleUpdate: Could not fetch recovery key properties.\n");
      } else if (psUse != mdUse) {
         changed = true;
      } else if (psUse && mdUse) {
         if (psKey.empty() || mdKey.empty()) {
            Log("PolicyHandleUpdate: Missing recovery keys.\n");
            err = POLICY_ERROR_BAD_STATE;
         } else if (strcasecmp(psKey.p, mdKey.p) != 0) {
            changed = true;
         }
      }
   }

   // A waiting resource set is put in place now only if no script authentication is involved and
   // nothing changed. Otherwise it stays under its pending name and the flag is raised. With no
   // set waiting, the flag follows changed alone.
   if (err == 0 && File_IsDirectory(pending.p)) {
      if (currentAuth == POLICY_AUTH_SCRIPT || policyAuth == POLICY_AUTH_SCRIPT || changed) {
         needsUpdate = true;
      } else {
         /* The saved name holds the previous set until the new one has loaded. */
         if (File_Exists(saved.p) && !File_DeleteDirectoryTree(saved.p)) {
            err = POLICY_ERROR_FILE;
         } else if (!MoveDir(current.p, saved.p) || !MoveDir(pending.p, current.p)) {
            err = POLICY_ERROR_FILE;
         } else if ((err = PolicySetComponentEncryptionForRuntime(state, 4)) != 0) {
            Log("PolicyHandleUpdate: error setting MVM signature file up with runtime "
                "encryption setting: %d.\n", err);
         } else if ((err = PolicyLoadSignatureFile(state, locator, ring)) != 0) {
            Log("PolicyHandleUpdate: Could not reload signature file.\n");
         } else if (!File_DeleteDirectoryTree(saved.p)) {
            err = POLICY_ERROR_FILE;
         }
         if (err != 0) {
            Log("PolicyHandleUpdate: the new resource set could not be put in place: %d.\n",
                err);
         }
      }
   } else {
      needsUpdate = changed;
   }

   // The flag has to be set before the save below, or the policy file would keep the old value.
   if (err == 0) {
      err = Policy_SetProperties(state, POLICY_PROP_MD_NEEDS_POLICY_UPDATE, (Bool)needsUpdate,
                                 POLICY_PROP_END);
      if (err != 0) {
         Log("PolicyHandleUpdate: Could not set needUpdate flag.\n");
      }
   }
   if (err == 0) {
      err = Policy_SavePolicyFile(state);
      if (err != 0) {
         Log("PolicyHandleUpdate: Error saving the policy file.\n");
      }
   }
   // The update file goes only after the policy file has been saved. If a step before this fails,
   // the file is still there and the next start can apply it again.
   if (err == 0 && applied && File_Unlink(updatePath.p) != 0) {
      Log("PolicyHandleUpdate: Could not delete update policy file.\n");
      err = POLICY_ERROR_FILE;
   }

   // A saved set with no pending one means that both moves took place. If reloading the signature
   // file failed, for example, current holds the new set and saved the old one: current goes back
   // to pending and saved back to current, so the names stand as they did at the start and a later
   // run can try again.
   if (err != 0 && File_Exists(saved.p) && !File_Exists(pending.p)) {
      /* Put the previous set back: the new one returns to the update name. */
      if ((File_Exists(current.p) && !MoveDir(current.p, pending.p)) ||
          !MoveDir(saved.p, current.p)) {
         Log("PolicyHandleUpdate: Could not restore resources dir structure!\n");
         err = POLICY_ERROR_FILE;
      }
   }
   return err;
}

} // namespace

/* Without component encryption the signature file keeps the form it came in. */
extern "C" __attribute__((weak)) PolicyError
PolicySetComponentEncryptionForRuntime(PolicyState *state, int)
{
   // This definition is weak, so a strong one linked into the program replaces it. Here the level
   // is ignored and a valid state simply succeeds, which lets PolicyHandleUpdate go on to the
   // signature file.
   return state != NULL ? 0 : POLICY_ERROR_INVALID_ARGS;
}

// Applies the part of an update that concerns the server: update frequency, address and
// certificate. It has to run before a session starts, so that the session goes to the new server.
// The update file is left in place because PolicyHandleUpdate reads it again and deletes it.
// Without a server or an update file it does nothing and returns 0.
extern "C" PolicyError
PolicyHandleServerUpdate(PolicyState *state, KeyLocatorState *locator, KeySafeUserRing *ring,
                         char **message)
{
   static const char fn[] = "PolicyHandleServerUpdate";
   if (state == NULL) {
      Log("%s: Invalid args.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!state->useServer) {
      return 0;
   }
   Str policyPath, updatePath;
   PolicyError err = PolicyFileToUpdate(fn, &policyPath);
   if (err != 0) {
      return err;
   }
   if (!Policy_GetUpdateFileNames(policyPath.p, &updatePath, NULL)) {
      Log("%s: Could not construct path to policy update file.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!File_Exists(updatePath.p)) {
      return 0;
   }
   DictGuard update;
   update.d = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(update.d, updatePath.p, locator, ring, DICT_LEVEL_FILE)) {
      Log("%s: Could not load/unlock policy update file.\n", fn);
      Msg_Reset(FALSE);
      return POLICY_ERROR_BAD_STATE;
   }
   Bool versionChanged = FALSE;
   err = PolicyValidateUpdate(state, update.d, POLICY_UPDATE_MUST_BE_ENCRYPTED, &versionChanged,
                              message);
   if (err != 0) {
      Log("PolicyHandleUpdate: failed update version check: %d\n", err);
      return err;
   }
   bool save = versionChanged;

   Str host, hash;
   int32 port = 0, frequency = 0;
   Bool secure = FALSE, useServer = FALSE;
   err = Policy_GetProperties(state, POLICY_PROP_HDR_SERVER_HOSTNAME, &host,
                              POLICY_PROP_HDR_SERVER_PORT, &port,
                              POLICY_PROP_HDR_SERVER_SECURE, &secure,
                              POLICY_PROP_HDR_USE_SERVER, &useServer,
                              POLICY_PROP_HDR_SERVER_CERT_HASH, &hash,
                              POLICY_PROP_PS_UPDATE_FREQUENCY, &frequency, POLICY_PROP_END);
   if (err != 0) {
      Log("%s: Could not read server information.\n", fn);
      return err;
   }
   Str newHost, newHash;
   // Absent entries get defaults that mean "no change": no host name or port 0 counts as no new
   // address, and the frequency falls back to the one already in force.
   newHost.p = Dict_GetString(update.d, NULL, "policyServer.hostname");
   int32 newPort = Dict_GetLong(update.d, 0, "policyServer.port");
   Bool newUseServer = Dict_GetBool(update.d, FALSE, "policyServer.useServer");
   Bool newSecure = Dict_GetBool(update.d, FALSE, "policyServer.secure");
   newHash.p = Dict_GetString(update.d, NULL, "policyServer.certHash");
   int32 newFrequency = Dict_GetLong(update.d, frequency, "updateFrequency");

   // Changes are taken only when both the VM and the update use a server. An update without the
   // useServer entry reads as FALSE, so its address and frequency are ignored; this function does
   // not switch server management on or off.
   if (useServer && newUseServer) {
      if (newFrequency != frequency) {
         err = Policy_SetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, newFrequency,
                                    POLICY_PROP_END);
         if (err != 0) {
            Log("%s: Could not change update interval.\n", fn);
            return err;
         }
         save = true;
      }
      if (newHost.empty() || newPort == 0) {
         /* No new address: nothing more to change. */
      } else if (newSecure && newHash.empty()) {
         Log("%s: Missing hash for the new certificate.\n", fn);
         err = POLICY_ERROR_BAD_STATE;
      } else if (!(SameText(host.p, newHost.p) && port == newPort && port != 0 &&
                   SameText(hash.p, newHash.p))) {
         // The certificate arrives with the pending resource set, which is put in place only after
         // the server has been contacted. It is copied ahead into the current directory so that
         // the new session can find it, and copied rather than moved so that the pending set stays
         // complete.
         if (newSecure) {
            Str current, pending;
            err = Policy_GetResourceDirs(state, &current, NULL, &pending);
            if (err == 0) {
               char *from = Str_SafeAsprintf(NULL, "%s/quv.crt", pending.p);
               char *to = Str_SafeAsprintf(NULL, "%s/quv.crt", current.p);
               if (!File_Exists(from)) {
                  Log("%s: Missing certificate file.\n", fn);
                  err = POLICY_ERROR_FILE;
               } else if (!File_Copy(from, to, TRUE)) {
                  Log("%s: Could not copy %s to %s.\n", fn, from, to);
                  err = POLICY_ERROR_FILE;
               }
               free(from);
               free(to);
            }
         }
         if (err == 0) {
            // The address, hash and security flag change together with the stored session, which
            // is emptied because it was made with the old server. A server that is not secure gets
            // an empty hash, so the old server's hash does not stay behind.
            err = Policy_SetProperties(state, POLICY_PROP_HDR_SERVER_HOSTNAME, newHost.p,
                                       POLICY_PROP_HDR_SERVER_PORT, newPort,
                                       POLICY_PROP_HDR_SERVER_CERT_HASH,
                                       newSecure ? newHash.p : "",
                                       POLICY_PROP_HDR_SERVER_SECURE, newSecure,
                                       POLICY_PROP_MD_SESSION, "", POLICY_PROP_END);
            if (err != 0) {
               Log("%s: Could not update server info.\n", fn);
            } else {
               save = true;
               /* The old session belongs to the old server. */
               PolicyServerCloseSession(state);
            }
         }
      }
   }
   if (save && Policy_SavePolicyFile(state) != 0) {
      Log("%s: Could not save policy file.\n", fn);
   }
   return err;
}

// Runs the start-up steps in an order they depend on: the policy file comes first because later
// steps read its properties, and the local update comes last because it compares against the
// server's and the migrated policies. A return of 0 does not mean that all steps ran, since a
// server-managed VM that is offline stops early with its cached policies.
extern "C" PolicyError
Policy_InitPolicies(PolicyState *state, const char *libDir, const char *policyPath,
                    KeyLocatorState *locator, KeySafeUserRing *ring, char **message)
{
   static const char fn[] = "Policy_InitPolicies";
   if (state == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err = Policy_ReadPolicyFile(state, policyPath, locator, ring);
   if (err != 0) {
      return err;
   }
   Bool useServer = FALSE;
   int32 frequency = 0;
   err = Policy_GetProperties(state, POLICY_PROP_HDR_USE_SERVER, &useServer,
                              POLICY_PROP_PS_UPDATE_FREQUENCY, &frequency, POLICY_PROP_END);
   if (err != 0) {
      return err;
   }
   // The server bit may go from off to on when the file is read, but not from on to off. A state
   // created as server-managed refuses a file that says otherwise.
   if (state->useServer && !useServer) {
      Log("%s: policy initialization flipping off the server bit!\n", fn);
      return POLICY_ERROR_BAD_STATE;
   }
   state->useServer = useServer;
   err = PolicyCheckVersion(state, message);
   if (err != 0) {
      Log("%s: failed version check: %d.\n", fn, err);
      return err;
   }

   if (state->useServer) {
      if (!QuvSC_Init(libDir)) {
         Log("%s: the management-server client could not be loaded.\n", fn);
         return POLICY_ERROR_SERVER;
      }
      err = PolicyHandleServerUpdate(state, locator, ring, message);
      if (err != 0) {
         Log("%s: Could not handle server change.\n", fn);
         SetMvmMessage(message, "@&!*@*@(msg.policy.updateFailure)There was an error updating "
                                "this %s's policies.");
         return err;
      }
      /* The server change may have rewritten the frequency. */
      Policy_GetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, &frequency,
                           POLICY_PROP_END);
      // With a frequency of -1 no session is started. The cached policies are used as long as they
      // have not expired, and the legacy file and local update are not looked at.
      if (frequency == -1) {
         return Policy_CheckCacheExpiration(state, NULL, NULL, NULL, NULL, NULL)
                   ? 0
                   : POLICY_ERROR_CACHE_EXPIRED;
      }
      err = PolicyServerStartSession(state, message);
      if (err != 0) {
         return err;
      }
      Bool connected = FALSE;
      if (Policy_GetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, &connected,
                               POLICY_PROP_END) != 0) {
         Log("%s: Could not get connection state.\n", fn);
         return POLICY_ERROR_VMDB;
      }
      // Being offline is not a failure: the VM goes on with its cached policies. The legacy file
      // and the local update wait for a start that reaches the server.
      if (!connected) {
         return 0;
      }
      err = PolicyServerGetAllPolicies(state, message);
      if (err != 0) {
         return err;
      }
   }

   Str legacy;
   if (policyPath == NULL) {
      Log("PolicyHandleUpgrade: Could not validate arguments.\n");
      err = POLICY_ERROR_INVALID_ARGS;
   } else if (!Policy_GetUpdateFileNames(policyPath, NULL, &legacy)) {
      err = POLICY_ERROR_CREATE;
   } else if (File_Exists(legacy.p)) {
      // The legacy file is deleted only after its fields have been taken over, so a failed
      // migration finds it again next time.
      err = PolicyLegacyMigrateFields(state, legacy.p, locator, ring);
      if (err == 0 && File_Unlink(legacy.p) != 0) {
         err = POLICY_ERROR_FILE;
      }
   }
   if (err != 0) {
      Log("%s: Error handling upgrade.\n", fn);
      SetMvmMessage(message, "@&!*@*@(msg.policy.upgradeFailure)There was an error upgrading "
                             "this %s's policies.");
      return err;
   }
   Bool needsUpgrade = FALSE;
   err = Policy_GetProperties(state, POLICY_PROP_MD_NEEDS_UPGRADE, &needsUpgrade,
                              POLICY_PROP_END);
   // A VM that needs an upgrade returns 0 here with its local update still waiting.
   if (err != 0 || needsUpgrade) {
      return err;
   }
   return PolicyHandleUpdate(state, locator, ring, message);
}
