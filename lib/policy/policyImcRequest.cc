/*
 * The requests of the guest customisation agent: each arrives as a byte buffer through
 * the VM process and is checked against its layout before anything is read from it. The
 * status queries walk a small state machine that lives for the process, so one process
 * serves the customisation of one VM.
 *
 * Every byte of a request comes from the guest: lengths are checked before a field is
 * read, and texts are read only within their fields.
 */
#include <stdlib.h>
#include <string.h>

#include "codeset.h"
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

const char kUnknown[] = "unknown";
const char kResolving[] = "resolving_placeholders";
const char kFinalization[] = "finalization";
const char kDomainJoin[] = "domain_join";
const char kWrongSize[] = "Invalid guest request - wrong size.";
const char kVmdbFailed[] = "Vmdb operation failed.";
const char kPocket[] = "Could not get pocket Quv property";
const char kNoAction[] = "Failed to get policy action.";

const uint32 kHeader = 12;
const uint32 kStateReportLength = 272;
const uint32 kNameField = 32;
const uint32 kDescriptionField = 224;

/* The status machine; one VM per process. */
int gGuestState = 0;

struct Reply {
   void *data = NULL;
   uint32 length = 0;
};

uint32
ReadU32(const uint8 *p)
{
   return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

void
WriteU32(uint8 *p, uint32 v)
{
   p[0] = (uint8)v;
   p[1] = (uint8)(v >> 8);
   p[2] = (uint8)(v >> 16);
   p[3] = (uint8)(v >> 24);
}

/* A text field read up to its NUL, or to the end of the field when it fills it. */
std::string
FieldText(const uint8 *req, uint32 reqLength, uint32 offset, uint32 width)
{
   if (offset >= reqLength) {
      return "";
   }
   uint32 avail = reqLength - offset < width ? reqLength - offset : width;
   const char *p = (const char *)req + offset;
   return std::string(p, strnlen(p, avail));
}

PolicyError
Fail(PolicyState *state, int32 reason, const char *stage, const char *description)
{
   return PolicyImcHandleFailure(state, reason, stage, description);
}

Bool
PortableVM(PolicyState *state, Bool *portable)
{
   return Policy_GetProperties(state, POLICY_PROP_HDR_POCKET, portable, POLICY_PROP_END) == 0;
}

/* The revert-to-installed-snapshot flag of the policy's action record. */
Bool
RevertToInstalled(PolicyState *state, Bool *revert)
{
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == NULL) {
      return FALSE;
   }
   *revert = action->revertToInstalledSnapshot;
   free(action);
   return TRUE;
}

PolicyError
HandleStateReport(PolicyState *state, const uint8 *req, uint32 len)
{
   std::string name = FieldText(req, len, 12, kNameField);
   if (len != kStateReportLength) {
      return Fail(state, POLICY_IMC_REASON_INVALID, name.c_str(), kWrongSize);
   }
   uint32 status = ReadU32(req + 44);
   std::string description = FieldText(req, len, 48, kDescriptionField);
   if (PolicyImcSetState(state, name.c_str(), (int32)status, description.c_str()) != 0) {
      return Fail(state, POLICY_IMC_REASON_VMDB, name.c_str(),
                  "Vmdb operation failed. Failed to set state.");
   }
   if (status == 0 || status == 4) {
      return 0;
   }
   return Fail(state, (int32)status, name.c_str(), description.c_str());
}

PolicyError
HandleFileList(PolicyState *state, uint32 len, Reply *reply)
{
   if (len != kHeader) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kResolving, kWrongSize);
   }
   std::string list;
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%s%simgCustFiles/#", state->rootPath, POLICY_IMC_DATA);
   bool ok = false;
   /* Bounded: each step moves to a later sibling of a finite array. */
   for (int guard = 0; guard < 100000; guard++) {
      VmdbError e = Vmdb_GetNextSibling(state->ctx, cur, cur);
      if (e == 1) {
         ok = true;
         break;
      }
      if (e < 0) {
         break;
      }
      char *name = NULL;
      std::string path = std::string(cur) + "fileName";
      if (Vmdb_GetAlloc(state->ctx, NULL, path.c_str(), &name) < 0) {
         free(name);
         break;
      }
      list += name != NULL ? name : "";
      list += '|';
      free(name);
   }
   if (!ok) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kResolving,
                  "Vmdb operation failed. failed to get files' list.");
   }
   if (!list.empty()) {
      char *text = (char *)Util_SafeMalloc(list.size() + 1);
      memcpy(text, list.c_str(), list.size() + 1);
      reply->data = text;
      reply->length = (uint32)list.size();
   }
   return 0;
}

PolicyError
HandleResolve(PolicyState *state, const uint8 *req, uint32 len, Reply *reply)
{
   if (len < 18) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kResolving, kWrongSize);
   }
   uint32 tmplLength = ReadU32(req + 12);
   if (tmplLength == 0) {
      return Fail(state, POLICY_IMC_REASON_MISSING_PARAM, kResolving,
                  "Invalid guest request - missing param.");
   }
   if (tmplLength > len - 16) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kResolving, kWrongSize);
   }
   std::string out;
   int reason = 0;
   if (!ResolveTemplate(state, (const char *)req + 16, tmplLength, &out, &reason)) {
      return Fail(state, reason, kResolving, "Failed to resolve placeholders.");
   }
   void *data = Util_SafeMalloc(out.size() + 1);
   memcpy(data, out.data(), out.size());
   reply->data = data;
   reply->length = (uint32)out.size();
   return 0;
}

/* A UTF-16LE text of at most units code units at offset, up to its NUL, as UTF-8. */
bool
Utf16Field(const uint8 *req, uint32 len, uint32 offset, uint32 units, std::string *out)
{
   out->clear();
   if (offset >= len) {
      return true;
   }
   uint32 avail = (len - offset) / 2;
   if (units == 0 || units > avail) {
      units = avail;
   }
   uint32 n = 0;
   while (n < units && (req[offset + 2 * n] != 0 || req[offset + 2 * n + 1] != 0)) {
      n++;
   }
   if (n == 0) {
      return true;
   }
   char *text = NULL;
   size_t textLen = 0;
   if (!CodeSet_Utf16leToUtf8((const char *)req + offset, 2 * n, &text, &textLen)) {
      free(text);
      return false;
   }
   out->assign(text, textLen);
   free(text);
   return true;
}

PolicyError
HandleResolvedNames(PolicyState *state, const uint8 *req, uint32 len)
{
   if (len < 115) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kFinalization, kWrongSize);
   }
   std::string computer, mac, owner;
   bool ok = Utf16Field(req, len, 12, 32, &computer) && Utf16Field(req, len, 76, 18, &mac) &&
             Utf16Field(req, len, 112, 0, &owner);
   const char *fail = "Vmdb operation failed. Could not set resolved info.";
   if (!ok) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kFinalization, fail);
   }
   if ((!computer.empty() && PolicySetString(state, computer.c_str(),
                                             POLICY_IMC_DATA "resolvedComputerName") != 0) ||
       (!owner.empty() &&
        PolicySetString(state, owner.c_str(), POLICY_IMC_DATA "resolvedOwnerName") != 0) ||
       (!mac.empty() &&
        PolicySetString(state, mac.c_str(), POLICY_IMC_DATA "resolvedMACAddress") != 0)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kFinalization, fail);
   }
   return 0;
}

PolicyError
CommandReply(uint32 command, Reply *reply)
{
   uint8 *data = (uint8 *)Util_SafeMalloc(4);
   WriteU32(data, command);
   reply->data = data;
   reply->length = 4;
   return 0;
}

PolicyError
HandleStatusQuery(PolicyState *state, uint32 len, Reply *reply)
{
   if (len != kHeader) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kResolving, kWrongSize);
   }
   Bool required = FALSE, newer = FALSE;
   if (!ReadBool(state, POLICY_IMC_DATA "requiredFlag", &required) ||
       !ReadBool(state, POLICY_IMC_DATA "vistaGuest", &newer)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kUnknown, kVmdbFailed);
   }
   switch (gGuestState) {
   case 0:
      if (!required) {
         return CommandReply(0, reply);
      }
      gGuestState = newer ? 6 : 2;
      PolicyImcSetProgress(state,
                           "@&!*@*@(msg.policy.iCustProgress.minisetup)Running Mini-Setup... "
                           "(This may take several minutes.)",
                           20);
      return CommandReply((uint32)gGuestState, reply);
   case 6:
      if (!newer) {
         return Fail(state, POLICY_IMC_REASON_SEQUENCE, kFinalization,
                     "Failed to prepare instance customization.");
      }
      gGuestState = 2;
      return CommandReply(2, reply);
   case 2:
      gGuestState = newer ? 5 : 3;
      return CommandReply(newer ? 0 : 3, reply);
   case 5:
      if (!newer) {
         return Fail(state, POLICY_IMC_REASON_SEQUENCE, kFinalization,
                     "Failed to finalize instance customization.");
      }
      gGuestState = 3;
      return CommandReply(4, reply);
   case 3: {
      if (required) {
         return Fail(state, POLICY_IMC_REASON_SEQUENCE, kFinalization,
                     "Failed to finalize instance customization. imgCustPrep failed.");
      }
      Bool revert = FALSE, portable = FALSE;
      if (!RevertToInstalled(state, &revert)) {
         return Fail(state, POLICY_IMC_REASON_SEQUENCE, kFinalization, kNoAction);
      }
      if (!PortableVM(state, &portable)) {
         return Fail(state, POLICY_IMC_REASON_SEQUENCE, kFinalization, kPocket);
      }
      gGuestState = revert || portable ? 1 : 0;
      return CommandReply((uint32)gGuestState, reply);
   }
   case 1:
      /*
       * Customisation required again after the reboot command: nothing to run until the
       * VM starts over from its customisation snapshot.
       */
      if (!required) {
         gGuestState = 0;
      }
      return CommandReply(0, reply);
   default:
      return Fail(state, POLICY_IMC_REASON_SEQUENCE, kUnknown, "Wrong request type.");
   }
}

PolicyError
HandleDone(PolicyState *state, const uint8 *req, uint32 len, const char *configPath,
           KeyLocatorState *locator)
{
   if (len != kStateReportLength) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kFinalization, kWrongSize);
   }
   std::string name = FieldText(req, len, 12, kNameField);
   uint32 status = ReadU32(req + 44);
   std::string description = FieldText(req, len, 48, kDescriptionField);
   if (status != 0) {
      Log("Instance customization is done with errors. Failed in state: %s. Status "
          "returned: %d. Description of failure: %s\n",
          name.c_str(), (int)status, description.c_str());
      return Fail(state, (int32)status, name.c_str(), description.c_str());
   }
   Bool newer = FALSE;
   if (!ReadBool(state, POLICY_IMC_DATA "vistaGuest", &newer)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kUnknown, kVmdbFailed);
   }
   PolicyGuestInfo *info = NULL;
   if (PolicyImcGetResolvedInfo(state, &info) != 0) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kFinalization,
                  "Vmdb operation failed. Could not get resolved info.");
   }
   PolicyError posted = state->useServer ? PolicyImcPostGuestInfoToServer(state, info) : 0;
   Policy_FreeGuestInfo(info);
   if (posted != 0) {
      return Fail(state, POLICY_IMC_REASON_SEQUENCE, kFinalization, "Could not post guest info.");
   }
   Bool portable = FALSE;
   if (!PortableVM(state, &portable)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kFinalization, kPocket);
   }
   int32 uid = -1;
   if (!portable && PolicyImcGetSnapshotUID(state, &uid) != 0) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kFinalization, "Could not get snapshot id");
   }
   if (PolicyImcSetRequiredFlag(state, FALSE) != 0) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kFinalization,
                  "Vmdb operation failed. Could not set required flag.");
   }
   if (uid != -1) {
      uint32 one = (uint32)uid;
      SnapshotError e = Snapshot_Delete(configPath, locator, NULL, &one, 1, FALSE, TRUE);
      if (!Snapshot_IsSuccess(e)) {
         return Fail(state, POLICY_IMC_REASON_SEQUENCE, kFinalization, Snapshot_Err2String(e));
      }
      if (PolicyImcSetSnapshotUID(state, -1) != 0) {
         return Fail(state, POLICY_IMC_REASON_VMDB, kFinalization, "Could not set snapshot id");
      }
   }
   Log("Instance customization is done successfully\n");
   Bool reboot = portable;
   if (!reboot && newer) {
      Bool revert = FALSE;
      if (!RevertToInstalled(state, &revert)) {
         return Fail(state, POLICY_IMC_REASON_SEQUENCE, kFinalization, kNoAction);
      }
      reboot = revert;
   }
   PolicyImcSetProgress(state,
                        reboot ? "@&!*@*@(msg.policy.iCustProgress.doneReboot)Instance "
                                 "customization done. The system will reboot shortly."
                               : "@&!*@*@(msg.policy.iCustProgress.done)Instance "
                                 "customization completed successfully.",
                        100);
   return POLICY_ERROR_IMGCUST_DONE;
}

/* A string that must fit a field of width bytes with its NUL. */
bool
ReadField(PolicyState *state, const char *path, size_t width, std::string *out)
{
   char *text = NULL;
   if (!ReadString(state, path, &text)) {
      return false;
   }
   out->assign(text != NULL ? text : "");
   free(text);
   return out->size() < width;
}

PolicyError
HandleDomainJoin(PolicyState *state, uint32 len, Reply *reply)
{
   if (len != kHeader) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kDomainJoin, kWrongSize);
   }
   const char base[] = POLICY_IMC_DATA "domainJoinData/";
   std::string ou, domain;
   char *ouText = NULL;
   if (!ReadString(state, POLICY_IMC_DATA "domainJoinData/DJCredential/ouFullPath", &ouText)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kDomainJoin, kVmdbFailed);
   }
   ou.assign(ouText != NULL ? ouText : "");
   free(ouText);
   if (!ReadField(state, (std::string(base) + "DJCredential/domainName").c_str(), 221,
                  &domain)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kDomainJoin, kVmdbFailed);
   }
   /* The OU path is the record's tail: its length is bounded by what a value can hold. */
   uint32 total = POLICY_IMC_DOMAIN_JOIN_FIXED + (uint32)ou.size();
   uint8 *rec = (uint8 *)Util_SafeCalloc(1, total);
   uint32 mode = 0;
   if (!domain.empty()) {
      memcpy(rec + 16, domain.data(), domain.size());
      memcpy(rec + 1360, ou.data(), ou.size());
      mode = 1;
      if (state->useServer) {
         std::string user, password, command;
         if (!ReadField(state, (std::string(base) + "DJCredential/username").c_str(), 33,
                        &user) ||
             !ReadField(state, (std::string(base) + "DJCredential/password").c_str(), 65,
                        &password) ||
             !ReadField(state, (std::string(base) + "remoteDJCmdLine").c_str(), 1025,
                        &command)) {
            free(rec);
            return Fail(state, POLICY_IMC_REASON_VMDB, kDomainJoin, kVmdbFailed);
         }
         if (user.empty() || password.empty()) {
            free(rec);
            return Fail(state, POLICY_IMC_REASON_MISSING_DATA, kDomainJoin,
                        "Missing some data for domain join.");
         }
         memcpy(rec + 237, user.data(), user.size());
         memcpy(rec + 270, password.data(), password.size());
         memcpy(rec + 335, command.data(), command.size());
         mode = 2;
         /* The account's password goes no further than the reply. */
         memset(&password[0], 0, password.size());
      }
   }
   WriteU32(rec + 12, mode);
   PolicyImcSetProgress(state,
                        "@&!*@*@(msg.policy.iCustProgress.finalization)Finalizing instance "
                        "customization... (This may take several minutes.)",
                        70);
   reply->data = rec;
   reply->length = total;
   return 0;
}

PolicyError
HandleFinalization(PolicyState *state, uint32 len, Reply *reply)
{
   if (len != kHeader) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kDomainJoin, kWrongSize);
   }
   Bool newer = FALSE;
   if (!ReadBool(state, POLICY_IMC_DATA "vistaGuest", &newer)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kUnknown, kVmdbFailed);
   }
   if (!newer) {
      return Fail(state, POLICY_IMC_REASON_SEQUENCE, kUnknown,
                  "Request for finalizatoin file arrived for a non-vista guest.");
   }
   std::string name;
   if (!ReadField(state, POLICY_IMC_DATA "finalizationExe", POLICY_IMC_FINALIZATION_LEN,
                  &name)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kDomainJoin, kVmdbFailed);
   }
   if (name.empty()) {
      return Fail(state, POLICY_IMC_REASON_SEQUENCE, kResolving,
                  "Retrieve empty finalization file name.");
   }
   char *buf = (char *)Util_SafeCalloc(1, POLICY_IMC_FINALIZATION_LEN);
   memcpy(buf, name.data(), name.size());
   reply->data = buf;
   reply->length = POLICY_IMC_FINALIZATION_LEN;
   return 0;
}

PolicyError
Dispatch(PolicyState *state, const uint8 *req, uint32 len, const char *configPath,
         KeyLocatorState *locator, Reply *reply)
{
   uint32 major = ReadU32(req + 4);
   if (major != POLICY_IMC_PROTOCOL_MAJOR) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kUnknown, "Protocol major version wrong.");
   }
   Bool required = FALSE;
   if (!ReadBool(state, POLICY_IMC_DATA "requiredFlag", &required)) {
      return Fail(state, POLICY_IMC_REASON_VMDB, kUnknown,
                  "Vmdb operation failed. Could not get required flag.");
   }
   uint32 type = ReadU32(req);
   if (!required && type != POLICY_IMC_REQ_STATUS_QUERY) {
      return Fail(state, POLICY_IMC_REASON_INVALID, kUnknown,
                  "Request from guest received when no instance customization is needed.");
   }
   switch (type) {
   case POLICY_IMC_REQ_STATE_REPORT:
      return HandleStateReport(state, req, len);
   case POLICY_IMC_REQ_FILE_LIST:
      return HandleFileList(state, len, reply);
   case POLICY_IMC_REQ_RESOLVE:
      return HandleResolve(state, req, len, reply);
   case POLICY_IMC_REQ_RESOLVED_NAMES:
      return HandleResolvedNames(state, req, len);
   case POLICY_IMC_REQ_STATUS_QUERY:
      return HandleStatusQuery(state, len, reply);
   case POLICY_IMC_REQ_DONE:
      return HandleDone(state, req, len, configPath, locator);
   case POLICY_IMC_REQ_DOMAIN_JOIN:
      return HandleDomainJoin(state, len, reply);
   case POLICY_IMC_REQ_FINALIZATION:
      return HandleFinalization(state, len, reply);
   default:
      return Fail(state, POLICY_IMC_REASON_INVALID, kUnknown, "Wrong request type.");
   }
}

} // namespace

extern "C" PolicyError
PolicyImcTranslateError(PolicyState *state, const void *request, uint32 requestLength,
                        const char *configPath, KeyLocatorState *keyLocatorState,
                        void **outReply, uint32 *outReplyLength, char **outMessage)
{
   if (outReply != NULL) {
      *outReply = NULL;
   }
   if (outReplyLength != NULL) {
      *outReplyLength = 0;
   }
   Reply reply;
   PolicyError err;
   if (state == NULL || request == NULL || outReply == NULL || outReplyLength == NULL ||
       requestLength < kHeader) {
      err = Fail(state, POLICY_IMC_REASON_INVALID, kUnknown, kWrongSize);
   } else {
      err = Dispatch(state, (const uint8 *)request, requestLength, configPath,
                     keyLocatorState, &reply);
   }
   if (err == 0) {
      *outReply = reply.data;
      *outReplyLength = reply.length;
      return 0;
   }
   free(reply.data);
   if (err == POLICY_ERROR_IMGCUST_DONE) {
      return err;
   }
   if (err != POLICY_IMC_HANDLER_FAILED) {
      Log("PolicyImcTranslateError - Got an unexpected error message 0x%08X from one of the "
          "request handlers.\n",
          (unsigned)err);
   }
   if (outMessage != NULL && *outMessage == NULL) {
      *outMessage = Msg_GetString("@&!*@*@(msg.policyImgCust.TranslateError)Instance "
                                  "customization failed. Please contact your administrator or "
                                  "retry instance customization by powering on the Quv.");
   }
   return POLICY_ERROR_IMGCUST_FAILED;
}

extern "C" int
PolicyImcGetGuestState(void)
{
   return gGuestState;
}

extern "C" void
PolicyImcResetGuestState(void)
{
   gGuestState = 0;
}
