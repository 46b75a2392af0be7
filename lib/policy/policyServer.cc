/*
 * The policy engine's side of the management server: every client or server status is
 * translated here into a PolicyError and a user message while property 56 follows
 * whether the server could be used; sessions are created, started (falling back to the
 * last exported session while the offline cache is valid) and closed; the policy set and
 * the instance information are fetched inside one VM-database transaction that is
 * committed only while the server is reachable; and host information is reported.
 */
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "dictionary.h"
#include "hostinfo.h"
#include "log.h"
#include "msg.h"
#include "policyGuards.h"
#include "policyServerInt.h"
#include "productState.h"
#include "quv.h"
#include "quvsclib.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"
#include "vmdb.h"
#include "vmdbvmcfg.h"

namespace {

struct Translation {
   int status;
   PolicyError result;
   const char *message;   /* NULL: the status text */
};

const Translation kTable[] = {
   {6, POLICY_ERROR_INVALID_SESSION, NULL},
   {10, POLICY_ERROR_AUTH_FAILED,
    "@&!*@*@(msg.policy.authenticationFailed)The credentials that you entered are invalid."},
   {11, POLICY_ERROR_SERVER,
    "@&!*@*@(msg.policy.userAccountDisabled)Your user account is disabled. Please contact "
    "your Quv administrator."},
   {12, POLICY_ERROR_SERVER,
    "@&!*@*@(msg.policy.userAccountLockout)Your user account has been locked out. Please "
    "contact your Quv administrator."},
   {13, POLICY_ERROR_SERVER,
    "@&!*@*@(msg.policy.userAccountExpired)Your user account has expired. Please contact "
    "your Quv administrator."},
   {14, POLICY_ERROR_NEEDS_PW_CHANGE,
    "@&!*@*@(msg.policy.mustChangePassword)You must change your password before using this "
    "Quv instance."},
   {15, POLICY_ERROR_NEEDS_PW_CHANGE,
    "@&!*@*@(msg.policy.passwordExpired)Your password is expired. You must change it before "
    "using this Quv instance."},
   {18, POLICY_ERROR_SERVER,
    "@&!*@*@(msg.policy.masterDoesNotExist)The Quv virtual machine for this Quv instance no "
    "longer exists on the Quv Management Server. Please contact your Quv administrator."},
   {19, POLICY_ERROR_SERVER,
    "@&!*@*@(msg.policy.packageDoesNotExist)The package for this Quv instance no longer "
    "exists on the Quv Management Server. Please contact your Quv administrator."},
   {20, POLICY_ERROR_AUTH_FAILED, NULL},
   {32, POLICY_ERROR_AUTH_FAILED, NULL},
   {21, POLICY_ERROR_SERVER,
    "@&!*@*@(msg.policy.instanceDoesNotExist)This Quv instance no longer exists on the Quv "
    "Management Server. Please contact your Quv administrator."},
   {37, POLICY_ERROR_SERVER,
    "@&!*@*@(msg.policy.quvScMacPoolExhausted)The MAC pool for this Quv has been exhausted. "
    "Please contact your Quv administrator."},
   {38, POLICY_ERROR_SERVER_UNREACHABLE,
    "@&!*@*@(msg.policy.unavailableServerMsg)This Quv has been unable to contact its Quv "
    "Management Server. Check your network connection and try again, or contact your Quv "
    "administrator."},
   {39, POLICY_ERROR_CERTIFICATE,
    "@&!*@*@(msg.policy.quvScCertHash)The certificate for the Quv Management Server appears "
    "to have been tampered with."},
};

const char kProtocolMsg[] =
   "@&!*@*@(msg.policy.quvScProtocol)The Quv Management Server used for this Quv instance is "
   "incompatible with this version of %s. Please contact your Quv administrator.";
const char kRevokedMsg[] =
   "@&!*@*@(msg.policy.instanceRevoked)This Quv has been revoked by the Quv administrator.";
const char kCacheExpiredExMsg[] =
   "@&!*@*@(msg.policy.cacheExpiredEx)This Quv has been unable to contact its Quv Management "
   "Server for %s. Check your network connection and try again, or contact your Quv "
   "administrator. %s";
const char kUnavailableMsg[] =
   "@&!*@*@(msg.policy.unavailableServer)This Quv has been unable to contact its Quv "
   "Management Server. Check your network connection and try again, or contact your Quv "
   "administrator. %s";
const char kCertErrorMsg[] =
   "@&!*@*@(msg.policy.certError)The Quv Management Server certificate for this Quv is "
   "missing or has been tampered with.";
const char kPolicySetErrorMsg[] =
   "@&!*@*@(msg.policy.policySetError)An internal error occured while retrieving the "
   "policies for this Quv from its Quv Management Server.";

void
PutMessage(char **message, char *text)
{
   if (message != NULL && *message == NULL) {
      *message = text;
   } else {
      free(text);
   }
}

void
ReplaceMessage(char **message, char *text)
{
   if (message == NULL) {
      free(text);
      return;
   }
   free(*message);
   *message = text;
}

/* The status text as a new string, NULL for a status without one. */
char *
StatusText(int status)
{
   const char *text = QuvSC_Err2MsgString(status);
   return text != NULL && text[0] != '\0' ? Msg_GetString(text) : NULL;
}

const char *
AuthTypeName(int authType)
{
   switch (authType) {
   case 0:
      return "none";
   case 1:
      return "ad";
   case 2:
      return "password";
   case 3:
      return "script";
   }
   return NULL;
}

using policyguard::Str;

} // namespace

extern "C" Bool
PolicyQuvScErrorIsOffline(int status)
{
   return status == 1 || (status >= 3 && status <= 6) || status == 38 || status > 39;
}

extern "C" PolicyError
PolicyHandleQuvScError(PolicyState *state, int status, Bool offlineCacheAllowed,
                       int instanceState, char **message)
{
   PolicyError result = POLICY_ERROR_SERVER;
   const char *literal = NULL;
   bool useStatusText = true;
   char *produced = NULL;   /* the status-4 message, made at once */

   if (status == 0) {
      result = 0;
      useStatusText = false;
   } else if (status == 4) {
      result = POLICY_ERROR_SERVER;
      useStatusText = false;
      produced = Msg_Format(kProtocolMsg, ProductState_GetName());
   } else if (status == 30) {
      useStatusText = false;
      if (instanceState & QUVSC_INSTANCE_REVOKED) {
         result = POLICY_ERROR_REVOKED;
         literal = kRevokedMsg;
      } else if (instanceState & QUVSC_INSTANCE_REPLACED) {
         result = POLICY_ERROR_NOT_ALLOWED;
      } else {
         result = 0;
      }
   } else {
      for (const Translation &t : kTable) {
         if (t.status == status) {
            result = t.result;
            literal = t.message;
            useStatusText = t.message == NULL;
            break;
         }
      }
   }
   if (status == 14 || status == 15) {
      if (state != NULL) {
         Policy_SetProperties(state, POLICY_PROP_EFFECT_NEEDS_PW_CHANGE, TRUE,
                              POLICY_PROP_END);
      }
   }
   if (produced != NULL) {
      ReplaceMessage(message, produced);
      produced = NULL;
   }

   Bool offline = PolicyQuvScErrorIsOffline(status);
   if (state == NULL ||
       Policy_SetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, (Bool)!offline,
                            POLICY_PROP_END) != 0) {
      Log("PolicyHandleQuvScError: Could not set the connection status.\n");
   }

   if (offline && offlineCacheAllowed && state != NULL) {
      char *expireText = NULL;
      char *warningText = NULL;
      int32 lifetime = 0;
      int32 minutesLeft = 0;
      int64 expireTime = 0;
      Bool valid = Policy_CheckCacheExpiration(state, &expireText, &warningText, &lifetime,
                                               &minutesLeft, &expireTime);
      free(warningText);
      if (valid) {
         Log("PolicyHandleQuvScError: Suppressed quvsc error %d because cache is still "
             "valid.\n", status);
         if (status == 4 && message != NULL) {
            free(*message);
            *message = NULL;
         }
         free(expireText);
         return 0;
      }
      if (message != NULL) {
         const char *expire = expireText != NULL ? expireText : "";
         char *text = NULL;
         if (status == 4) {
            text = Msg_Format(kProtocolMsg, ProductState_GetName());
         } else if (status != 38 && (literal != NULL || useStatusText)) {
            text = literal != NULL ? Msg_GetString(literal) : StatusText(status);
         }
         if (text == NULL) {
            char *life = lifetime > 0 ? PolicyFormatMinutes(lifetime) : NULL;
            text = life != NULL ? Msg_Format(kCacheExpiredExMsg, life, expire)
                                : Msg_Format(kUnavailableMsg, expire);
            free(life);
         }
         ReplaceMessage(message, text);
      }
      free(expireText);
      return result;
   }

   if (status != 0 && message != NULL && *message == NULL) {
      if (literal != NULL) {
         *message = Msg_GetString(literal);
      } else if (useStatusText) {
         *message = StatusText(status);
      }
   }
   return result;
}

/* ---- Sessions -------------------------------------------------------------------------- */

extern "C" PolicyError
PolicyServerCreateSession(PolicyState *state, const char *resourcesDir)
{
   if (state == NULL) {
      Log("PolicyServerCreateSession: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Str host;
   Str certHash;
   int32 port = 0;
   Bool secure = FALSE;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_HDR_SERVER_HOSTNAME, &host,
                                          POLICY_PROP_HDR_SERVER_PORT, &port,
                                          POLICY_PROP_HDR_SERVER_SECURE, &secure,
                                          POLICY_PROP_HDR_SERVER_CERT_HASH, &certHash,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyServerCreateSession: error getting server properties: %d.\n", err);
      return err;
   }
   if (host.empty() || port == 0) {
      Log("PolicyServerCreateSession: missing host or port specification.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   Str caFile;
   uint8 *fingerprint = NULL;
   size_t fingerprintLen = 0;
   if (secure) {
      if (resourcesDir != NULL && resourcesDir[0] != '\0') {
         caFile.p = Str_SafeAsprintf(NULL, "%s/quv.crt", resourcesDir);
      }
      if (caFile.empty() || certHash.empty()) {
         Log("PolicyServerCreateSession: missing certificate hash or filename.\n");
         return POLICY_ERROR_CERTIFICATE;
      }
      if (!Base64_EasyDecode(certHash.p, &fingerprint, &fingerprintLen)) {
         Log("PolicyServerCreateSession: could not decode the certificate hash.\n");
         return POLICY_ERROR_CERTIFICATE;
      }
   }
   if (state->session != NULL) {
      QuvSC_SessionFree(state->session);
      state->session = NULL;
   }
   QuvSCError status = SessionCreate(caFile.p, fingerprint, (int)fingerprintLen, NULL, NULL,
                                     NULL, host.p, port, secure, &state->session);
   free(fingerprint);
   return PolicyHandleQuvScError(state, status, FALSE, 0, NULL);
}

extern "C" PolicyError
PolicyServerStartSession(PolicyState *state, char **message)
{
   if (state == NULL) {
      Log("PolicyServerStartSession: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (state->session != NULL) {
      return 0;
   }
   Str resources;
   if (!Quv_GetPrimedPath(QUV_PATH_RESOURCES, &resources) || resources.p == NULL) {
      Log("PolicyServerStartSession: unable to get resources dir.\n");
      return POLICY_ERROR_CREATE;
   }
   PolicyError err = PolicyServerCreateSession(state, resources.p);
   if (err != 0) {
      Log("PolicyServerStartSession: error creating session: %d.\n", err);
   }
   int version = QUVSC_PROTOCOL_VERSION;
   QuvSCError status =
      state->session == NULL ? 6 : QuvSC_SessionOpen(state->session, &version);
   PolicyError result = PolicyHandleQuvScError(state, status, TRUE, 0, message);
   if (result == 0 && status != 0) {
      /* Offline with a valid cache: the last session id and its directory information. */
      Str stored;
      if (Policy_GetProperties(state, POLICY_PROP_MD_SESSION, &stored, POLICY_PROP_END) != 0 ||
          stored.empty()) {
         Log("PolicyServerStartSession: failed to retrieve cached session string.\n");
         result = POLICY_ERROR_SERVER;
      } else {
         if (state->session != NULL) {
            QuvSC_SessionFree(state->session);
         }
         state->session = QuvSC_SessionImport(stored.p);
         Util_Zero(stored.p, strlen(stored.p));
         if (state->session == NULL) {
            Log("PolicyServerStartSession: failed to import session.\n");
            result = POLICY_ERROR_SERVER;
         }
      }
   } else if (result == 0) {
      char *exported = QuvSC_SessionExport(state->session);
      if (exported == NULL) {
         Log("Policy PSSS: Could not export session\n");
         result = POLICY_ERROR_SERVER;
      } else {
         result = Policy_SetProperties(state, POLICY_PROP_MD_SESSION, exported,
                                       POLICY_PROP_END);
         if (result != 0) {
            Log("Policy PSSS: Could not store exported session\n");
         }
         Util_Zero(exported, strlen(exported));
         free(exported);
      }
   }
   if (result == POLICY_ERROR_CERTIFICATE) {
      PutMessage(message, Msg_GetString(kCertErrorMsg));
   }
   /* A session that could not be opened is not kept: the next start tries again. */
   if (result != 0 && state->session != NULL) {
      QuvSC_SessionFree(state->session);
      state->session = NULL;
   }
   return result;
}

extern "C" PolicyError
PolicyServerCloseSession(PolicyState *state)
{
   if (state == NULL || state->session == NULL) {
      return 0;
   }
   QuvSC_SessionClose(state->session);
   QuvSC_SessionFree(state->session);
   state->session = NULL;
   return PolicyHandleQuvScError(state, 0, FALSE, 0, NULL);
}

extern "C" PolicyError
PolicyServerStartSessionAsync(PolicyState *state, PolicyAsyncCompletion completion,
                              void *userData)
{
   PolicyAsyncOp *op = NULL;
   PolicyError err =
      PolicyAsyncOpCreate(completion, POLICY_ASYNC_START_SESSION, userData, state, &op);
   if (err == 0) {
      err = PolicyAsyncOpStart(op);
      if (err != 0) {
         PolicyAsyncOpFree(op);
      }
   }
   return err;
}

extern "C" PolicyError
Policy_ServerStartRefreshPolicies(PolicyState *state, PolicyAsyncCompletion completion)
{
   PolicyAsyncOp *op = NULL;
   PolicyError err = PolicyAsyncOpCreate(completion, POLICY_ASYNC_REFRESH, NULL, state, &op);
   if (err == 0) {
      err = PolicyAsyncOpStart(op);
      if (err != 0) {
         PolicyAsyncOpFree(op);
      }
   }
   return err;
}

extern "C" Bool
PolicyServerIsPwdChangeCapable(PolicyState *state)
{
   if (state == NULL || !state->useServer || state->session == NULL) {
      return FALSE;
   }
   QuvSCLdapInfo *ldap = QuvSC_GetLdapInfo(state->session);
   return ldap != NULL && ldap->pwdChangeCapable != 0;
}

/* ---- Policies and instance information ------------------------------------------------- */

extern "C" PolicyError
PolicyServerGetPolicySet(PolicyState *state, char **message)
{
   if (state == NULL) {
      Log("PolicyServerGetPolicySet: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Str packageId;
   Str instanceId;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_PACKAGEID, &packageId,
                                          POLICY_PROP_MD_INSTANCEID, &instanceId,
                                          POLICY_PROP_END);
   if (err != 0) {
      return err;
   }
   if (Vmdb_NotInTransaction(state->ctx)) {
      Log("PolicyServerGetPolicySet: context not in a VMDB transaction.\n");
      err = POLICY_ERROR_VMDB;
   } else if (packageId.empty()) {
      Log("PolicyServerGetPolicySet: no package ID specified.\n");
      err = POLICY_ERROR_VMDB;
   } else {
      Str text;
      Str text2;
      QuvSCPolicySet *policySet = NULL;
      QuvSCError status = state->session == NULL
                             ? 6
                             : QuvSC_PolicyRetrieve(state->session, packageId.p,
                                                    instanceId.p, &text, &text2, &policySet);
      err = PolicyHandleQuvScError(state, status, TRUE, 0, message);
      if (err == 0 && status == 0) {
         Dictionary *dict = NULL;
         const char *authName = policySet != NULL ? AuthTypeName(policySet->authType) : NULL;
         if (text.empty() || policySet == NULL) {
            Log("PolicyServerGetPolicySet: Could not retrieve policy set from server.\n");
            err = POLICY_ERROR_BAD_STATE;
         } else if (authName == NULL) {
            /* No name exists for it: nothing of this policy set is stored. */
            Log("PolicyServerGetPolicySet: unknown authentication type %d.\n",
                policySet->authType);
            err = POLICY_ERROR_BAD_STATE;
         } else if ((dict = Dictionary_Create()) == NULL) {
            err = POLICY_ERROR_CREATE;
         } else {
            Dictionary_SetEncodingField(dict, (UnicodeEncoding)0);
            if (!Dictionary_LoadFromBuffer(dict, text.p, DICT_LEVEL_FILE, FALSE)) {
               err = POLICY_ERROR_BAD_STATE;
            }
         }
         char path[255];
         if (err == 0 &&
             snprintf(path, sizeof path, "%spolicySet", state->rootPath) >= (int)sizeof path) {
            err = POLICY_ERROR_INVALID_ARGS;
         }
         VmdbError verr;
         if (err == 0 && (verr = Vmdb_Unset(state->ctx, path)) < 0) {
            Log("PolicyServerGetPolicySet: error unsetting policies: %d.\n", verr);
            err = POLICY_ERROR_VMDB;
         }
         if (err == 0 && (verr = VmdbVmCfgUtil_ReadDict(state->ctx, dict, path, FALSE)) < 0) {
            Log("PolicyServerGetPolicySet: error loading new: %d.\n", verr);
            err = POLICY_ERROR_VMDB;
         }
         if (err == 0) {
            err = Policy_SetProperties(state, POLICY_PROP_PS_AUTH, authName, POLICY_PROP_END);
            if (err != 0) {
               Log("PolicyServerGetPolicySet: error setting the authentication type: %d.\n",
                   err);
            }
         }
         if (err == 0 && (err = PolicyUpdateCacheExpiration(state)) != 0) {
            Log("PolicyServerGetPolicySet: failed to update cache expiration time: %d.\n",
                err);
         }
         if (dict != NULL) {
            Dictionary_Free(dict);
         }
      }
      if (text.p != NULL) {
         Util_Zero(text.p, strlen(text.p));
      }
      QuvSC_FreePolicySet(policySet);
   }
   if (err != 0) {
      PutMessage(message, Msg_GetString(kPolicySetErrorMsg));
   }
   return err;
}

extern "C" PolicyError
PolicyServerGetInstanceInfo(PolicyState *state, char **message)
{
   if (state == NULL) {
      Log("PolicyServerGetInstanceInfo: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Str instanceId;
   PolicyError err =
      Policy_GetProperties(state, POLICY_PROP_MD_INSTANCEID, &instanceId, POLICY_PROP_END);
   if (err != 0 || instanceId.empty()) {
      return err;
   }
   QuvSCInstanceInfo info;
   memset(&info, 0, sizeof info);
   QuvSCError status = state->session == NULL
                          ? 6
                          : QuvSC_InstanceInfo(state->session, instanceId.p, &info);
   int word = status == 0 || status == 30 ? info.state : 0;
   err = PolicyHandleQuvScError(state, status, TRUE, word, message);
   if (err == 0 && status == 0) {
      err = Policy_SetProperties(state, POLICY_PROP_MD_REVOKED,
                                 (Bool)((word & QUVSC_INSTANCE_REVOKED) != 0),
                                 POLICY_PROP_EFFECT_PASSWORD_RESET,
                                 (Bool)((word & QUVSC_INSTANCE_PASSWORD_RESET) != 0),
                                 POLICY_PROP_END);
   }
   QuvSC_DestroyInstanceInfo(&info);
   return err;
}

extern "C" PolicyError
PolicyServerHandleCommit(PolicyState *state, PolicyError errSoFar, Bool savePolicyFile)
{
   Bool connected = FALSE;
   if (Policy_GetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, &connected,
                            POLICY_PROP_END) != 0) {
      connected = FALSE;
   }
   if (Vmdb_NotInTransaction(state->ctx)) {
      Log("PolicyServerHandleCommit: unexpectedly not in a transaction.\n");
      return POLICY_ERROR_VMDB;
   }
   Bool commit = connected && errSoFar == 0;
   VmdbError verr = Vmdb_EndTransaction(state->ctx, commit);
   if (verr < 0) {
      Log("PolicyServerHandleCommit: error ending transaction: %d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   if (connected) {
      if (commit && savePolicyFile) {
         PolicyError err = Policy_SavePolicyFile(state);
         if (err != 0) {
            Log("PolicyServerHandleCommit: Could not save policy file.\n");
            return err;
         }
      }
      return errSoFar;
   }
   /* Everything the refresh wrote is dropped: the server turned out to be unreachable. */
   PolicyError err = Policy_SetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, FALSE,
                                          POLICY_PROP_END);
   return err != 0 ? err : errSoFar;
}

extern "C" PolicyError
PolicyServerGetAllPolicies(PolicyState *state, char **message)
{
   if (state == NULL) {
      Log("PolicyServerGetAllPolicies: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err = 0;
   VmdbError verr = Vmdb_BeginTransaction(state->ctx);
   if (verr < 0) {
      Log("PolicyServerGetAllPolicies: error starting transaction: %d.\n", verr);
      /* Nothing to end: a commit step would find no transaction. */
      return POLICY_ERROR_VMDB;
   }
   err = PolicyServerGetPolicySet(state, message);
   if (err != 0) {
      Log("PolicyServerGetAllPolicies: failed to get policy set: %d.\n", err);
   } else {
      Bool connected = FALSE;
      if (Policy_GetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, &connected,
                               POLICY_PROP_END) != 0) {
         Log("PolicyServerGetAllPolicies: Could not get connection status.\n");
      } else if (connected) {
         err = PolicyServerGetInstanceInfo(state, message);
         if (err != 0) {
            Log("PolicyServerGetAllPolicies: failed to get instance info: %d.\n", err);
         }
      }
   }
   return PolicyServerHandleCommit(state, err, TRUE);
}

extern "C" PolicyError
PolicyServerRefreshPolicies(PolicyState *state)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   VmdbError verr = Vmdb_BeginTransaction(state->ctx);
   if (verr < 0) {
      Log("PolicyServerRefreshPolicies: error starting transaction: %d.\n", verr);
      return POLICY_ERROR_VMDB;
   }
   PolicyError err = 0;
   int32 interval = 0;
   if (Policy_GetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, &interval,
                            POLICY_PROP_END) != 0) {
      Log("PolicyServerRefreshPolicies: Could not get update interval.\n");
   }
   if (interval > 0) {
      err = PolicyServerGetPolicySet(state, NULL);
      Bool connected = FALSE;
      if (err == 0 && Policy_GetProperties(state, POLICY_PROP_MD_SERVER_CONNECTED, &connected,
                                           POLICY_PROP_END) != 0) {
         Log("PolicyServerRefreshPolicies: Could not get connection status.\n");
      }
      if (err == 0 && connected) {
         err = PolicyServerGetInstanceInfo(state, NULL);
         if (err == 0) {
            PolicyError verify = PolicyServerVerifyInstance(state, NULL, NULL, NULL, TRUE, NULL);
            if (verify == 0 || verify == POLICY_ERROR_REVOKED ||
                verify == POLICY_ERROR_NOT_ALLOWED ||
                (verify == POLICY_ERROR_AUTH_FAILED &&
                 PolicyAuthenticationSwitchedToPassword(state))) {
               Policy_ServerRefreshHostInfo(state);
               Policy_ServerRefreshGuestInfo(state);
            } else {
               err = verify;
            }
         }
      }
   }
   return PolicyServerHandleCommit(state, err, FALSE);
}

/* ---- Host and guest information -------------------------------------------------------- */

extern "C" PolicyError
PolicyServerSetHostInfo(PolicyState *state, const char *instanceId)
{
   const char *host = Hostinfo_NameGet();
   if (host == NULL || host[0] == '\0') {
      Log("PolicyServerSetHostInfo: Could not get host name.\n");
      return 0;
   }
   char ip[INET_ADDRSTRLEN] = "";
   struct addrinfo *res = NULL;
   int gai = getaddrinfo(host, NULL, NULL, &res);
   if (gai != 0) {
      Log("PolicyServerSetHostInfo: %s.\n", gai_strerror(gai));
   } else {
      for (struct addrinfo *a = res; a != NULL; a = a->ai_next) {
         if (a->ai_family != AF_INET) {
            continue;
         }
         char text[INET_ADDRSTRLEN];
         const struct sockaddr_in *sin = (const struct sockaddr_in *)a->ai_addr;
         if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != NULL &&
             text[0] != '\0' && strcmp(text, "127.0.0.1") != 0) {
            memcpy(ip, text, sizeof ip);
            break;
         }
      }
      freeaddrinfo(res);
   }
   if (ip[0] == '\0') {
      Log("PolicyServerSetHostInfo: Could not get host IP.\n");
   }
   QuvSCHostInfo info = {const_cast<char *>(host), ip};
   QuvSCError status = state->session == NULL
                          ? 6
                          : QuvSC_InstanceSetHostInfo(state->session, instanceId, &info);
   PolicyError err = PolicyHandleQuvScError(state, status, FALSE, 0, NULL);
   if (err != 0) {
      Log("PolicyServerSetHostInfo: Could not set host info on server.\n");
   }
   return err;
}

extern "C" PolicyError
Policy_ServerRefreshHostInfo(PolicyState *state)
{
   if (state == NULL) {
      Log("Policy_ServerRefreshHostInfo: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!state->useServer) {
      return 0;
   }
   Str instanceId;
   if (Policy_GetProperties(state, POLICY_PROP_MD_INSTANCEID, &instanceId, POLICY_PROP_END) !=
          0 ||
       instanceId.empty()) {
      Log("Policy_ServerRefreshHostInfo: No instance uuid found.\n");
      return POLICY_ERROR_VMDB;
   }
   PolicyError err = PolicyServerSetHostInfo(state, instanceId.p);
   if (err != 0) {
      Log("Policy_ServerRefreshHostInfo: Could not publish hostinfo for this instance.\n");
   }
   return err;
}

extern "C" PolicyError
PolicyServerPublishGuestInfo(PolicyState *state, const PolicyGuestInfo *guest)
{
   Str instanceId;
   if (Policy_GetProperties(state, POLICY_PROP_MD_INSTANCEID, &instanceId, POLICY_PROP_END) !=
          0 ||
       instanceId.empty()) {
      Log("Policy PSRGI: Could not retrieve instance id.\n");
      return POLICY_ERROR_VMDB;
   }
   QuvSCGuestInfo info = {guest->ipAddress, guest->macAddress, guest->failureText,
                          guest->dnsName, guest->state};
   QuvSCError status = state->session == NULL
                          ? 6
                          : QuvSC_InstanceSetGuestInfo(state->session, instanceId.p, &info);
   PolicyError err = PolicyHandleQuvScError(state, status, FALSE, 0, NULL);
   if (err == 0) {
      err = Policy_SetProperties(
         state, POLICY_PROP_MD_REPORTED_GUEST_IP, guest->ipAddress ? guest->ipAddress : "",
         POLICY_PROP_MD_REPORTED_NAME, guest->dnsName ? guest->dnsName : "",
         POLICY_PROP_MD_REPORTED_MAC, guest->macAddress ? guest->macAddress : "",
         POLICY_PROP_END);
   }
   return err;
}

namespace {

bool
Differs(const char *current, const char *reported)
{
   return current != NULL && current[0] != '\0' &&
          (reported == NULL || reported[0] == '\0' || strcasecmp(current, reported) != 0);
}

/* Replaces *field by a copy of the reported value (NULL when there is none). */
void
TakeReported(char **field, const char *reported)
{
   free(*field);
   *field = reported != NULL && reported[0] != '\0' ? Util_SafeStrdup(reported) : NULL;
}

} // namespace

extern "C" PolicyError
Policy_ServerRefreshGuestInfo(PolicyState *state)
{
   if (state == NULL) {
      Log("Policy_RefreshGuestInfo: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!state->useServer || PolicyImcGetRequiredFlag(state)) {
      return 0;
   }
   Str lastIp;
   Str lastName;
   Str lastMac;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_REPORTED_GUEST_IP, &lastIp,
                                          POLICY_PROP_MD_REPORTED_NAME, &lastName,
                                          POLICY_PROP_MD_REPORTED_MAC, &lastMac,
                                          POLICY_PROP_END);
   if (err != 0) {
      return err;
   }
   PolicyGuestInfo *info = NULL;
   err = PolicyGetGuestInfo(state, &info);
   if (err != 0 || info == NULL) {
      Log("Policy_ServerRefreshGuestInfo: Could not gather guest info.\n");
      return err != 0 ? err : POLICY_ERROR_VMDB;
   }
   bool changed = Differs(info->ipAddress, lastIp.p) || Differs(info->dnsName, lastName.p) ||
                  Differs(info->macAddress, lastMac.p);
   if (changed) {
      if (info->ipAddress == NULL || strcmp(info->ipAddress, "0.0.0.0") == 0) {
         TakeReported(&info->ipAddress, lastIp.p);
      }
      if (info->macAddress == NULL) {
         TakeReported(&info->macAddress, lastMac.p);
      }
      if (info->dnsName == NULL) {
         TakeReported(&info->dnsName, lastName.p);
      }
      err = PolicyImcPostGuestInfoToServer(state, info);
      if (err != 0) {
         Log("Policy_ServerRefreshGuestInfo: Could not publish guest info.\n");
      }
   }
   Policy_FreeGuestInfo(info);
   return err;
}

/* ---- MAC pool and user data ------------------------------------------------------------ */

extern "C" PolicyError
PolicyGetMACAddressFromPool(PolicyState *state, char **mac, char **message)
{
   if (state == NULL || mac == NULL || message == NULL) {
      Log("PolicyServerGetMACAddressFromPool: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *mac = NULL;
   Str instanceId;
   PolicyError err = 0;
   if (Policy_GetProperties(state, POLICY_PROP_MD_INSTANCEID, &instanceId, POLICY_PROP_END) !=
          0 ||
       instanceId.empty()) {
      Log("PolicyGetMACAddressFromPool: could not get instance ID.\n");
      err = POLICY_ERROR_VMDB;
   } else {
      char *address = NULL;
      QuvSCError status = state->session == NULL
                             ? 6
                             : QuvSC_MacAddressRequest(state->session, instanceId.p, &address);
      if (status == 0 && (address == NULL || address[0] == '\0')) {
         Log("PolicyGetMACAddressFromPool: bad MAC address.\n");
         err = POLICY_ERROR_SERVER;
      } else if (status == 24) {
         err = 0;   /* no pool for this instance */
      } else if (status != 0) {
         err = PolicyHandleQuvScError(state, status, FALSE, 0, message);
         if (err != 0) {
            Log("PolicyGetMACAddressFromPool: server error: %d.\n", err);
         }
      } else {
         *mac = address;
         address = NULL;
      }
      free(address);
   }
   if (err != 0) {
      char *text = *message != NULL
                      ? Msg_Format("@&!*@*@(msg.policy.getMACError)There was an error setting "
                                   "up this Quv's MAC address: %s",
                                   *message)
                      : Msg_GetString("@&!*@*@(msg.policy.getMACInternalError)There was an "
                                      "internal error setting up this Quv's MAC address.");
      ReplaceMessage(message, text);
   }
   return err;
}

extern "C" PolicyError
PolicyServerGetImgCustUserData(PolicyState *state, char **message)
{
   Str packageId;
   if (state == NULL ||
       Policy_GetProperties(state, POLICY_PROP_MD_PACKAGEID, &packageId, POLICY_PROP_END) !=
          0 ||
       packageId.empty()) {
      Log("Policy: Could not get pkgid for img cust.\n");
      return POLICY_ERROR_VMDB;
   }
   QuvSCUserData *data = NULL;
   int count = 0;
   QuvSCError status = state->session == NULL
                          ? 6
                          : QuvSC_UserDataQuery(state->session, packageId.p, &data, &count);
   PolicyError err = PolicyHandleQuvScError(state, status, FALSE, 0, message);
   if (err == 0) {
      for (int i = 0; i < count; i++) {
         if (!PolicyImcSetValue(state, data[i].name, data[i].value, data[i].type)) {
            err = POLICY_ERROR_VMDB;
            break;
         }
      }
   }
   QuvSC_FreeUserData(data, count);
   return err;
}
