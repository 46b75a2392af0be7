/*
 * The customisation data of a managed VM in its policy subtree: the accessors, the values
 * the management server hands out, the recorded stages of the agent, the failure report,
 * the guest information posted to the server, and the snapshot the set-up takes so that
 * an unfinished customisation can start again.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log.h"
#include "msg.h"
#include "policyAuth.h"
#include "policyImcInt.h"
#include "policyServerInt.h"
#include "safeAlloc.h"
#include "snapshot.h"
#include "vmdbArray.h"
#include "vmdbUtil.h"

using namespace policyimc;

namespace {

const char kFiles[] = POLICY_IMC_DATA "imgCustFiles";
const char kDynamic[] = "dynamicValues";
const char kStates[] = "imgCustState";

char *
DupOrNull(const char *s)
{
   return s != NULL ? Util_SafeStrdup(s) : NULL;
}

/*
 * Visits the elements of an array below the customisation data (absolute element paths
 * relative to the current path, ending in "/"); fn returns true to stop. FALSE when the
 * array could not be walked.
 */
template <typename Fn>
bool
ForEachElement(PolicyState *state, const char *array, Fn fn)
{
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%s%s%s/#", state->rootPath, POLICY_IMC_DATA, array);
   /* Bounded: each step moves to a later sibling of a finite array. */
   for (int guard = 0; guard < 100000; guard++) {
      VmdbError e = Vmdb_GetNextSibling(state->ctx, cur, cur);
      if (e == 1) {
         return true;
      }
      if (e < 0) {
         return false;
      }
      if (fn(cur)) {
         return true;
      }
   }
   return false;
}

std::string
Child(const char *element, const char *name)
{
   return std::string(element) + name;
}

/* A new element of an array below the customisation data, or "" on failure. */
std::string
NewElement(PolicyState *state, const char *array)
{
   char arrayPath[VMDB_PATH_SIZE];
   snprintf(arrayPath, sizeof arrayPath, "%s%s%s/#", state->rootPath, POLICY_IMC_DATA, array);
   char out[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(state->ctx, arrayPath, out) < 0) {
      return "";
   }
   std::string p = out;
   if (p.empty() || p.back() != '/') {
      p += '/';
   }
   return p;
}

/* Replaces the file list by the non-empty "|"-separated parts of value. */
Bool
SetFiles(PolicyState *state, const char *value)
{
   char arrayPath[VMDB_PATH_SIZE];
   snprintf(arrayPath, sizeof arrayPath, "%s/", kFiles);
   if (Vmdb_Unset(state->ctx, arrayPath) < 0) {
      return FALSE;
   }
   const char *p = value != NULL ? value : "";
   while (*p != '\0') {
      size_t n = strcspn(p, "|");
      if (n > 0) {
         std::string el = NewElement(state, "imgCustFiles");
         if (el.empty() ||
             Vmdb_Set(state->ctx, Child(el.c_str(), "fileName").c_str(),
                      std::string(p, n).c_str()) < 0) {
            return FALSE;
         }
      }
      p += n;
      if (*p == '|') {
         p++;
      }
   }
   return TRUE;
}

Bool
SetDynamicValue(PolicyState *state, const char *name, const char *value, const char *type)
{
   std::string found;
   if (!ForEachElement(state, kDynamic, [&](const char *el) {
          char *n = NULL;
          Vmdb_GetAlloc(state->ctx, NULL, Child(el, "name").c_str(), &n);
          bool match = n != NULL && strcasecmp(n, name) == 0;
          free(n);
          if (match) {
             found = el;
          }
          return match;
       })) {
      return FALSE;
   }
   if (!found.empty()) {
      return Vmdb_Set(state->ctx, Child(found.c_str(), "value").c_str(), value) >= 0;
   }
   std::string el = NewElement(state, kDynamic);
   return !el.empty() && Vmdb_Set(state->ctx, Child(el.c_str(), "name").c_str(), name) >= 0 &&
          Vmdb_Set(state->ctx, Child(el.c_str(), "value").c_str(), value) >= 0 &&
          Vmdb_Set(state->ctx, Child(el.c_str(), "type").c_str(), type) >= 0;
}

bool
StartsWith(const char *s, const char *prefix)
{
   return s != NULL && strncmp(s, prefix, strlen(prefix)) == 0;
}

/* The UID of the customisation snapshot in the VM's tree, or -1. */
SnapshotError
FindSnapshotInTree(const char *configPath, KeyLocatorState *locator, int32 *uid)
{
   *uid = -1;
   SnapshotTree *tree = NULL;
   SnapshotError e = Snapshot_GetTree(configPath, locator, NULL, &tree);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   for (int32 i = 0; i < tree->numEntries; i++) {
      const SnapshotTreeEntry &en = tree->entries[i];
      if (en.type != 3 && StartsWith(en.displayName, POLICY_IMC_SNAPSHOT_NAME) &&
          StartsWith(en.description, POLICY_IMC_SNAPSHOT_DESC)) {
         *uid = (int32)en.uid;
         break;
      }
   }
   Snapshot_FreeTree(tree);
   return e;
}

Bool
GetSnapshotUIDForSetup(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                       int32 *uid)
{
   if (PolicyImcGetSnapshotUID(state, uid) != 0) {
      return FALSE;
   }
   if (*uid != -1) {
      return TRUE;
   }
   SnapshotError e = FindSnapshotInTree(configPath, locator, uid);
   if (e.type == SNAPSHOT_ERROR_VERSION) {
      Log("PolicyImcGetSnapshotUID: Wrong cfg version, assuming upgrade.\n");
      *uid = -1;
      return TRUE;
   }
   return Snapshot_IsSuccess(e);
}

void
SetMessage(char **message, const char *literal)
{
   if (message != NULL && *message == NULL) {
      *message = Msg_GetString(literal);
   }
}

void
SetMessageWith(char **message, const char *literal, const char *arg)
{
   if (message != NULL && *message == NULL) {
      *message = Msg_Format(literal, arg);
   }
}

} // namespace

/* ---- Accessors ------------------------------------------------------------------------- */

extern "C" Bool
PolicyImcSetValue(PolicyState *state, const char *key, const char *value, int type)
{
   static const struct {
      const char *key;
      const char *path;
   } kFixed[] = {
      {"dj_username", POLICY_IMC_DATA "domainJoinData/DJCredential/username"},
      {"dj_password", POLICY_IMC_DATA "domainJoinData/DJCredential/password"},
      {"rdj_vpnclientcmd", POLICY_IMC_DATA "domainJoinData/remoteDJCmdLine"},
      {"admin_password", POLICY_IMC_DATA "adminPassword"},
   };
   if (state == NULL || key == NULL) {
      return FALSE;
   }
   const char *typeName = type == 0 ? "none" : type == 1 ? "obfuscated" : NULL;
   if (typeName == NULL) {
      Log("PolicyImcSetValue: value \"%s\" of unknown type %d not kept.\n", key, type);
      return FALSE;
   }
   if (value == NULL) {
      value = "";
   }
   for (const auto &row : kFixed) {
      if (StartsWith(key, row.key)) {
         return PolicySetString(state, value, row.path) == 0;
      }
   }
   if (StartsWith(key, "imgCustFiles/#/")) {
      return SetFiles(state, value);
   }
   return SetDynamicValue(state, key, value, typeName);
}

extern "C" PolicyError
PolicyImcGetVistaGuest(PolicyState *state, Bool *vista)
{
   if (state == NULL || vista == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   return ReadBool(state, POLICY_IMC_DATA "vistaGuest", vista) ? 0 : POLICY_ERROR_VMDB;
}

extern "C" PolicyError
PolicyImcGetSnapshotUID(PolicyState *state, int32 *uid)
{
   if (state == NULL || uid == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   int32 v = -1;
   if (Vmdb_GetInt(state->ctx, POLICY_IMC_DATA "snapshotUID", &v) < 0) {
      return POLICY_ERROR_VMDB;
   }
   *uid = v;
   return 0;
}

extern "C" PolicyError
PolicyImcSetSnapshotUID(PolicyState *state, int32 uid)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   return PolicySetInt(state, uid, POLICY_IMC_DATA "snapshotUID");
}

extern "C" PolicyError
PolicyImcSetProgress(PolicyState *state, const char *message, int32 percent)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (PolicySetString(state, message != NULL ? message : "",
                       POLICY_IMC_DATA "miniSetupState") != 0 ||
       PolicySetInt(state, percent, POLICY_IMC_DATA "miniSetupPercentageDone") != 0) {
      return POLICY_ERROR_VMDB;
   }
   return 0;
}

extern "C" PolicyError
PolicyImcSetState(PolicyState *state, const char *name, int32 status, const char *description)
{
   if (state == NULL || name == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (description == NULL) {
      description = "";
   }
   if (strlen(description) >= 224) {
      return 0;   /* not recorded: the entry stays as it was */
   }
   std::string found;
   if (!ForEachElement(state, kStates, [&](const char *el) {
          char *n = NULL;
          Vmdb_GetAlloc(state->ctx, NULL, Child(el, "name").c_str(), &n);
          bool match = n != NULL && strncmp(n, name, 31) == 0;
          free(n);
          if (match) {
             found = el;
          }
          return match;
       })) {
      return POLICY_ERROR_VMDB;
   }
   if (found.empty()) {
      found = NewElement(state, kStates);
      if (found.empty() || Vmdb_Set(state->ctx, Child(found.c_str(), "name").c_str(), name) < 0) {
         return POLICY_ERROR_VMDB;
      }
   }
   if (Vmdb_SetInt(state->ctx, Child(found.c_str(), "status").c_str(), status) < 0 ||
       Vmdb_Set(state->ctx, Child(found.c_str(), "description").c_str(), description) < 0) {
      return POLICY_ERROR_VMDB;
   }
   return 0;
}

extern "C" PolicyGuestInfo *
PolicyImcNewGuestInfo(const char *mac, const char *dnsName, const char *text, int st,
                      const char *ip)
{
   PolicyGuestInfo *info = (PolicyGuestInfo *)Util_SafeCalloc(1, sizeof *info);
   info->macAddress = DupOrNull(mac);
   info->dnsName = DupOrNull(dnsName);
   info->failureText = DupOrNull(text);
   info->state = st;
   info->ipAddress = DupOrNull(ip);
   return info;
}

extern "C" void
PolicyImcFreeGuestInfo(PolicyGuestInfo *info)
{
   Policy_FreeGuestInfo(info);
}

extern "C" PolicyError
PolicyImcGetResolvedInfo(PolicyState *state, PolicyGuestInfo **info)
{
   if (state == NULL || info == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   *info = NULL;
   char *mac = NULL, *name = NULL, *ip = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_RESOLVED_MAC_ADDRESS, &mac,
                                          POLICY_PROP_MD_RESOLVED_COMPUTER_NAME, &name,
                                          POLICY_PROP_GUEST_IP, &ip, POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyImcGetResolvedInfo: Could not get info from VMDB.\n");
   } else {
      /* An address the guest has not really got yet is not reported. */
      bool noIp = ip == NULL || ip[0] == '\0' || strcmp(ip, "0.0.0.0") == 0;
      *info = PolicyImcNewGuestInfo(mac, name, NULL, 1, noIp ? NULL : ip);
   }
   free(mac);
   free(name);
   free(ip);
   return err;
}

/* ---- Server ---------------------------------------------------------------------------- */

extern "C" PolicyError
PolicyImcPostGuestInfoToServer(PolicyState *state, PolicyGuestInfo *info)
{
   if (state == NULL || info == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!state->useServer) {
      return 0;
   }
   return PolicyServerPublishGuestInfo(state, info);
}

extern "C" PolicyError
Policy_ImcPostGuestInfo(PolicyState *state, PolicyAsyncCompletion callback,
                        void *callbackData, const PolicyGuestInfo *info)
{
   if (state == NULL || state->ctx == NULL || info == NULL) {
      Log("Policy_ImcPostGuestInfo: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyAsyncOp *op = NULL;
   PolicyError err = PolicyAsyncOpCreate(callback, POLICY_ASYNC_GUEST_INFO, callbackData,
                                         state, &op);
   if (err != 0 || op == NULL) {
      Log("Policy_ImcPostGuestInfo: Could not alloc async op state.\n");
      return err != 0 ? err : POLICY_ERROR_CREATE;
   }
   op->guestInfo = PolicyImcNewGuestInfo(info->macAddress, info->dnsName, info->failureText,
                                         info->state, info->ipAddress);
   err = PolicyAsyncOpStart(op);
   if (err != 0) {
      PolicyAsyncOpFree(op);
   }
   return err;
}

extern "C" PolicyError
PolicyImcFetchServerData(PolicyState *state, char **outMessage)
{
   if (state == NULL || state->ctx == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!state->useServer) {
      return 0;
   }
   return PolicyServerGetImgCustUserData(state, outMessage);
}

/* ---- Failures -------------------------------------------------------------------------- */

extern "C" PolicyError
PolicyImcHandleFailure(PolicyState *state, int32 reason, const char *stage,
                       const char *description)
{
   if (stage == NULL) {
      stage = "unknown";
   }
   if (description == NULL) {
      description = "";
   }
   Warning("PolicyImcHandleFailure: Instance Customization failed. Reason: %d, state: %s, "
           "description: %s\n",
           reason, stage, description);
   if (state == NULL) {
      return POLICY_IMC_HANDLER_FAILED;
   }
   if (PolicyImcSetState(state, stage, reason, description) != 0) {
      Log("PolicyImcHandleFailure: could not record the failed stage.\n");
   }
   if (state->useServer) {
      PolicyGuestInfo *info = PolicyImcNewGuestInfo(NULL, NULL, description, 2, NULL);
      if (PolicyImcPostGuestInfoToServer(state, info) != 0) {
         Log("PolicyImcHandleFailure: could not report the failure to the server.\n");
      }
      Policy_FreeGuestInfo(info);
   }
   PolicyImcSetProgress(state,
                        "@&!*@*@(msg.policy.iCustProgress.doneWithErr)Instance customization "
                        "completed unsuccessfuly.",
                        100);
   return POLICY_IMC_HANDLER_FAILED;
}

/* ---- The customisation snapshot ------------------------------------------------------- */

extern "C" PolicyError
PolicyImcManageSnapshot(PolicyState *state, const char *configPath,
                        KeyLocatorState *keyLocatorState, char **outMessage)
{
   static const char fn[] = "PolicyImcManageSnapshot";
   if (state == NULL || configPath == NULL) {
      Log("%s: invalid arguments.\n", fn);
      return POLICY_ERROR_VMDB;
   }
   int32 uid = -1;
   if (!GetSnapshotUIDForSetup(state, configPath, keyLocatorState, &uid)) {
      Log("%s: failed to get snapshot UID\n", fn);
      SetMessage(outMessage, "@&!*@*@(msg.policy.PolicyImcManageSnapshot.getReqFlag)An error "
                             "was encountered taking a snapshot for instance customization "
                             "policy: failed to get the snapshot id.");
      return POLICY_ERROR_VMDB;
   }
   Bool required = FALSE;
   if (!ReadBool(state, POLICY_IMC_DATA "requiredFlag", &required)) {
      Log("%s: failed to get snapshot UID\n", fn);
      SetMessage(outMessage, "@&!*@*@(msg.policy.PolicyImcManageSnapshot.getError)An error "
                             "was encountered taking a snapshot for instance customization "
                             "policy: failed to get the required flag.");
      return POLICY_ERROR_VMDB;
   }
   if (uid == -1 && !required) {
      return 0;
   }
   if (uid == -1) {
      uint32 newUid = 0;
      SnapshotError e = Snapshot_Create(configPath, keyLocatorState, NULL,
                                        POLICY_IMC_SNAPSHOT_NAME, POLICY_IMC_SNAPSHOT_DESC, 0,
                                        &newUid);
      if (!Snapshot_IsSuccess(e)) {
         Log("%s: failed to take snapshot: %s.\n", fn, Snapshot_Err2String(e));
         SetMessageWith(outMessage,
                        "@&!*@*@(msg.policy.PolicyImcManageSnapshot.snapError)An error was "
                        "encountered taking a snapshot for instance customization policy: %s",
                        Snapshot_Err2String(e));
         return POLICY_ERROR_VMDB;
      }
      if (PolicyImcSetSnapshotUID(state, (int32)newUid) != 0) {
         Log("%s: failed to set snapshot UID\n", fn);
         SetMessage(outMessage, "@&!*@*@(msg.policy.PolicyImcManageSnapshot.setError)An error "
                                "was encountered taking a snapshot for instance customization "
                                "policy: failed to set the snapshot id.");
         return POLICY_ERROR_VMDB;
      }
      return 0;
   }
   if (!required && PolicyImcSetRequiredFlag(state, TRUE) != 0) {
      Log("%s: failed to set snapshot UID\n", fn);
      SetMessage(outMessage, "@&!*@*@(msg.policy.PolicyImcManageSnapshot.setReqFlag)An error "
                             "was encountered taking a snapshot for instance customization "
                             "policy: failed to set the required flag.");
      return POLICY_ERROR_VMDB;
   }
   Log("%s: Reverting to iCust snapshot.\n", fn);
   int32 type = 0;
   SnapshotError e = Snapshot_Revert(configPath, keyLocatorState, NULL, (uint32)uid, &type);
   if (!Snapshot_IsSuccess(e)) {
      Log("%s: failed to revert to snapshot: %s.\n", fn, Snapshot_Err2String(e));
      SetMessageWith(outMessage,
                     "@&!*@*@(msg.policy.PolicyImcManageSnapshot.revertError)An error was "
                     "encountered reverting to a snapshot for instance customization policy: "
                     "%s",
                     Snapshot_Err2String(e));
      return POLICY_ERROR_VMDB;
   }
   return 0;
}
