/*
 * Management-server client: the XML-RPC conversation between the policy engine and the
 * central management server.
 *
 * QuvSC_Init opens the XML-RPC library and libcurl at run time (by file name) once per
 * process. A QuvSCSession (SessionCreate, or QuvSC_SessionImport of a stored text) holds
 * the endpoint, the pinned certificate file and its SHA-1 fingerprint, the client
 * certificate files and, once QuvSC_SessionOpen has run, the server's session id. Every
 * method of the server is one QuvSC_<Method> call: it blocks its thread for the round
 * trip and answers a QuvSCError (0 for success; the server's status numbers and the
 * client's own codes share one numbering, see errorStrTable).
 *
 * Ownership: a session belongs to its creator and to one thread at a time
 * (QuvSC_SessionFree; QuvSC_SessionClone gives another thread its own). Every string,
 * record and array handed out by a call is the caller's: strings are freed with free(),
 * records and arrays with the QuvSC_Free / QuvSC_Destroy operations below. Out
 * parameters are NULL (records cleared) whenever the result is not 0. Passwords, tokens
 * and the client key password are wiped before they are freed.
 */
#ifndef QUVSCLIB_H
#define QUVSCLIB_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int QuvSCError;

enum {
   QUVSC_SUCCESS = 0,
   QUVSC_ERR_SERVER_INTERNAL = 2,     /* a value could not be built or read, or no client */
   QUVSC_ERR_UNSUPPORTED_PROTOCOL = 4,
   QUVSC_ERR_INVALID_PARAM = 5,
   QUVSC_ERR_INVALID_SESSION = 6,
   QUVSC_ERR_SESSION_ALREADY_OPEN = 7,
   QUVSC_ERR_AUTH_FAILED = 10,
   QUVSC_ERR_CONNECT = 38,
   QUVSC_ERR_CERT_FILE = 39,
   QUVSC_ERR_CERT_VERIFY = 41,
   QUVSC_ERR_REPLY_TOO_LARGE = 42,
   QUVSC_ERR_LAST = 46,
};

/* The protocol version this client speaks. */
#define QUVSC_PROTOCOL_VERSION 10

/* Entries of errorStrTable (codes 0 to QUVSC_ERR_LAST; NULL where a code has no text). */
extern const char *const errorStrTable[QUVSC_ERR_LAST + 1];

typedef struct QuvSCSession QuvSCSession;

typedef struct QuvSCLdapInfo {
   int pwdChangeCapable;   /* non-zero: directory accounts can change their password */
   int enabled;
   int secure;
   char *baseDN;
} QuvSCLdapInfo;

/* Credentials sent to the server. */
enum {
   QUVSC_CREDS_NONE = 0,
   QUVSC_CREDS_LDAP = 1,
   QUVSC_CREDS_PASSWORD = 2,
   QUVSC_CREDS_TOKEN = 3,
};

typedef struct QuvSCCreds {
   int type;
   union {
      struct {
         char *name;
         char *pwd;
         char *domain;   /* optional */
      } ldap;
      struct {
         char *pwd;
      } pwd;
      struct {
         char *token;
      } token;
   } u;
} QuvSCCreds;

typedef struct QuvSCUserData {
   char *name;
   char *value;
   int type;
} QuvSCUserData;

typedef struct QuvSCHostInfo {
   char *hostname;
   char *ip;
} QuvSCHostInfo;

typedef struct QuvSCGuestInfo {
   char *ip;
   char *macAddress;
   char *configMsg;
   char *machineName;
   int status;
} QuvSCGuestInfo;

typedef struct QuvSCMacPool {
   char *uuid;
   char *quvUuid;
   char *name;
   char *description;
   char *rangeStart;
   char *rangeEnd;
   char *lastAssigned;
} QuvSCMacPool;

typedef struct QuvSCAccess {
   char *data;
   char *name;
   int type;
} QuvSCAccess;

typedef struct QuvSCPackage {
   char *quvUuid;   /* the managed VM the package belongs to */
   char *uuid;      /* the package's own id */
   char *name;
   char *key;
   int disabled;
   int preview;
} QuvSCPackage;

typedef struct QuvSCQuv {
   char *uuid;
   char *name;
} QuvSCQuv;

typedef struct QuvSCPolicySet {
   int authType;
   int64 sessionLifetime;
} QuvSCPolicySet;

/* Bits of QuvSCInstanceInfo.state. */
#define QUVSC_INSTANCE_REVOKED        (1 << 0)
#define QUVSC_INSTANCE_REPLACED       (1 << 2)
#define QUVSC_INSTANCE_PASSWORD_RESET (1 << 16)

typedef struct QuvSCInstanceInfo {
   char *uuid;
   char *packageUuid;
   char *packageName;
   char *quvUuid;
   char *quvName;
   char *creatorName;
   char *creatorData;
   int creatorType;
   int64 lastPolicyCheck;
   int64 revocationDate;
   int64 replacementDate;
   int state;
   QuvSCHostInfo hostInfo;
   QuvSCGuestInfo guestInfo;
   int preview;
   char *custom[9];
} QuvSCInstanceInfo;

/* Query clauses: "type" is the server's (passed unchanged). */
typedef struct QuvSCBoolClause {
   int type;
   int val0;
} QuvSCBoolClause;

typedef struct QuvSCTimeClause {
   int type;
   int64 val0;
   int64 val1;
} QuvSCTimeClause;

typedef struct QuvSCEnumClause {
   int type;
   int val0;
   int val1;
} QuvSCEnumClause;

typedef struct QuvSCStringClause {
   int type;
   char *val0;
   char *val1;
} QuvSCStringClause;

typedef struct QuvSCStringArrayClause {
   int type;
   char **val0;   /* NULL-terminated; NULL sends an empty array */
} QuvSCStringArrayClause;

typedef struct QuvSCInstanceQuery {
   QuvSCStringArrayClause uuidClause;
   QuvSCStringClause packageUuidClause;
   QuvSCStringClause quvUuidClause;
   QuvSCStringClause packageNameClause;
   QuvSCStringClause quvNameClause;
   QuvSCStringClause creatorNameClause;
   QuvSCStringClause creatorDataClause;
   QuvSCEnumClause creatorTypeClause;
   QuvSCTimeClause lastPolicyCheckClause;
   QuvSCTimeClause revocationDateClause;
   QuvSCTimeClause replacementDateClause;
   QuvSCBoolClause previewClause;
   QuvSCStringClause hostNameClause;
   QuvSCStringClause hostIpClause;
   QuvSCStringClause guestMacAddressClause;
   QuvSCStringClause guestMachineNameClause;
   QuvSCEnumClause guestConfigStatusClause;
   QuvSCStringClause guestConfigMsgClause;
   QuvSCStringClause guestIPClause;
   QuvSCTimeClause tsCreatedClause;
   QuvSCTimeClause tsLastModifiedClause;
   QuvSCStringClause customClause[9];
   int limit;
   int offset;
   int sortOrder1;
   int sortDescending1;
   int sortOrder2;
   int sortDescending2;
   int sortOrder3;
   int sortDescending3;
} QuvSCInstanceQuery;

/* Libraries, once per process; libDir (the program's library directory) may be NULL. */
Bool QuvSC_Init(const char *libDir);

/* Sessions. */
QuvSCError SessionCreate(const char *caFile, const uint8 *caFingerprint, int fingerprintLen,
                         const char *sslCert, const char *sslKey, const char *sslKeyPwd,
                         const char *host, int port, Bool secure, QuvSCSession **session);
QuvSCError SessionCreateInt(const char *caFile, const uint8 *caFingerprint,
                            int fingerprintLen, const char *sslCert, const char *sslKey,
                            const char *sslKeyPwd, const char *url, QuvSCSession **session);
void QuvSC_SessionFree(QuvSCSession *session);
char *QuvSC_SessionExport(const QuvSCSession *session);
QuvSCSession *QuvSC_SessionImport(const char *text);
QuvSCSession *QuvSC_SessionClone(const QuvSCSession *session);
QuvSCLdapInfo *QuvSC_GetLdapInfo(QuvSCSession *session);

/* Views of a session (its own strings; NULL when absent). */
const char *QuvSC_GetSessionId(const QuvSCSession *session);
const char *QuvSC_GetURL(const QuvSCSession *session);
int QuvSC_GetServerProtocol(const QuvSCSession *session);
Bool QuvSC_IsClientReady(const QuvSCSession *session);

/* Texts of a code: the message literal / its English part; NULL for a code without one. */
const char *QuvSC_Err2MsgString(QuvSCError code);
const char *QuvSC_Err2String(QuvSCError code);

/* Credentials (NULL when a required string is NULL). */
QuvSCCreds *QuvSC_NewDirectoryCreds(const char *user, const char *pwd, const char *domain);
QuvSCCreds *QuvSC_NewPasswordCreds(const char *pwd);
QuvSCCreds *QuvSC_NewTokenCreds(const char *token);
void QuvSC_FreeCreds(QuvSCCreds *creds);

/* Free operations (NULL accepted). */
void QuvSC_FreeMacPools(QuvSCMacPool *pools, int count);
void QuvSC_FreeUserData(QuvSCUserData *data, int count);
void QuvSC_FreeInstanceInfos(QuvSCInstanceInfo *infos, int count);
void QuvSC_FreeAccess(QuvSCAccess *access, int count);
void QuvSC_FreePackages(QuvSCPackage *packages, int count);
void QuvSC_FreeQuvs(QuvSCQuv *quvs, int count);
void QuvSC_DestroyInstanceInfo(QuvSCInstanceInfo *info);
void QuvSC_DestroyPackage(QuvSCPackage *package);
void QuvSC_DestroyQuv(QuvSCQuv *quv);
void QuvSC_FreePolicySet(QuvSCPolicySet *policySet);
void QuvSC_FreeCustomFieldNames(char **names);

/* The methods of the server. */
QuvSCError QuvSC_SessionOpen(QuvSCSession *s, int *version);
QuvSCError QuvSC_SessionClose(QuvSCSession *s);
QuvSCError QuvSC_Echo(QuvSCSession *s, const char *text, char **echo);
QuvSCError QuvSC_MacAddressRequest(QuvSCSession *s, const char *instanceId, char **mac);
QuvSCError QuvSC_MacPoolRemove(QuvSCSession *s, const char *poolId);
QuvSCError QuvSC_MacPoolAdd(QuvSCSession *s, const QuvSCMacPool *pool);
QuvSCError QuvSC_UserDataRemoveFromPackage(QuvSCSession *s, const char *packageId,
                                           const char *name, const char *value);
QuvSCError QuvSC_UserDataRemoveFromQuv(QuvSCSession *s, const char *quvId, const char *name,
                                       const char *value);
QuvSCError QuvSC_UserDataAddToPackage(QuvSCSession *s, const char *packageId,
                                      const QuvSCUserData *data);
QuvSCError QuvSC_UserDataAddToQuv(QuvSCSession *s, const char *quvId,
                                  const QuvSCUserData *data);
QuvSCError QuvSC_PolicyPublish(QuvSCSession *s, const char *id);
QuvSCError QuvSC_PolicyRetrieveHostOnly(QuvSCSession *s, const char *masterId,
                                        char **policy);
QuvSCError QuvSC_PolicyRetrieve(QuvSCSession *s, const char *packageId,
                                const char *instanceId, char **policy, char **policy2,
                                QuvSCPolicySet **policySet);
QuvSCError QuvSC_PolicyRetrieveForInstance(QuvSCSession *s, const char *packageId,
                                           const char *instanceId, char **policy,
                                           char **policy2, QuvSCPolicySet **policySet);
QuvSCError QuvSC_PolicyAdminRetrieve(QuvSCSession *s, const char *id, int n, char **policy,
                                     char **policy2, QuvSCPolicySet **policySet);
QuvSCError QuvSC_PolicyStore(QuvSCSession *s, const char *a, const char *b, const char *c,
                             const QuvSCPolicySet *policySet);
QuvSCError QuvSC_InstanceQueryCount(QuvSCSession *s, const QuvSCInstanceQuery *query,
                                    int *count);
QuvSCError QuvSC_InstanceGetKey(QuvSCSession *s, const QuvSCCreds *creds,
                                const char *instanceId, char **key);
QuvSCError QuvSC_InstanceVerify(QuvSCSession *s, const char *instanceId);
QuvSCError QuvSC_InstanceSetHostInfo(QuvSCSession *s, const char *instanceId,
                                     const QuvSCHostInfo *info);
QuvSCError QuvSC_InstanceSetGuestInfo(QuvSCSession *s, const char *instanceId,
                                      const QuvSCGuestInfo *info);
QuvSCError QuvSC_InstanceChangePassword(QuvSCSession *s, const char *instanceId,
                                        const char *oldPwd, const char *newPwd);
QuvSCError QuvSC_InstanceSetPassword(QuvSCSession *s, const char *instanceId,
                                     const char *pwd);
QuvSCError QuvSC_InstanceGetAllCustomFieldNames(QuvSCSession *s, char ***names);
QuvSCError QuvSC_InstanceGetCustomFieldName(QuvSCSession *s, int index, char **name);
QuvSCError QuvSC_InstanceSetCustomFieldName(QuvSCSession *s, int index, const char *name);
QuvSCError QuvSC_InstanceGetState(QuvSCSession *s, const char *instanceId, int *state);
QuvSCError QuvSC_InstanceDelete(QuvSCSession *s, const char *instanceId);
QuvSCError QuvSC_InstanceRevoke(QuvSCSession *s, const char *instanceId);
QuvSCError QuvSC_InstanceClearCustomField(QuvSCSession *s, int index);
QuvSCError QuvSC_InstanceSetAllCustomFields(QuvSCSession *s, const char *instanceId,
                                            const char *const custom[9]);
QuvSCError QuvSC_InstanceSetCustomField(QuvSCSession *s, const char *instanceId, int index,
                                        const char *value);
QuvSCError QuvSC_InstanceInfo(QuvSCSession *s, const char *instanceId,
                              QuvSCInstanceInfo *info);
QuvSCError QuvSC_AccessRemove(QuvSCSession *s, const char *a, const char *b);
QuvSCError QuvSC_AccessAdd(QuvSCSession *s, const char *id, const QuvSCAccess *access);
QuvSCError QuvSC_PackageInfo(QuvSCSession *s, const char *packageId, QuvSCPackage *package);
QuvSCError QuvSC_PackageUpdate(QuvSCSession *s, const QuvSCPackage *package);
QuvSCError QuvSC_PackageCreate(QuvSCSession *s, const QuvSCPackage *package);
QuvSCError QuvSC_QuvDestroyPreview(QuvSCSession *s, const char *quvId);
QuvSCError QuvSC_QuvDestroy(QuvSCSession *s, const char *quvId);
QuvSCError QuvSC_QuvInfo(QuvSCSession *s, const char *quvId, QuvSCQuv *quv);
QuvSCError QuvSC_QuvUpdate(QuvSCSession *s, const QuvSCQuv *quv);
QuvSCError QuvSC_QuvCreate(QuvSCSession *s, const QuvSCQuv *quv);
QuvSCError QuvSC_LdapUserChangePassword(QuvSCSession *s, const char *instanceId,
                                        const QuvSCCreds *creds, const char *newPwd);
QuvSCError QuvSC_AuthenticateManager(QuvSCSession *s, const QuvSCCreds *creds);
QuvSCError QuvSC_SslCertsRetrieve(QuvSCSession *s, char **certs);

/* List methods: the entries (NULL for none) and their count. */
QuvSCError QuvSC_UserDataQuery(QuvSCSession *s, const char *id, QuvSCUserData **data,
                               int *count);
QuvSCError QuvSC_UserDataListByPackage(QuvSCSession *s, const char *packageId,
                                       QuvSCUserData **data, int *count);
QuvSCError QuvSC_UserDataListByQuv(QuvSCSession *s, const char *quvId, QuvSCUserData **data,
                                   int *count);
QuvSCError QuvSC_InstanceQueryExt(QuvSCSession *s, const QuvSCInstanceQuery *query,
                                  QuvSCInstanceInfo **infos, int *count);
QuvSCError QuvSC_AccessQuery(QuvSCSession *s, const char *text, int n,
                             QuvSCAccess **access, int *count);
QuvSCError QuvSC_PackageQuery(QuvSCSession *s, const char *text, QuvSCPackage **packages,
                              int *count);
QuvSCError QuvSC_QuvQuery(QuvSCSession *s, QuvSCQuv **quvs, int *count);
QuvSCError QuvSC_MacPoolQuery(QuvSCSession *s, const char *text, QuvSCMacPool **pools,
                              int *count);

#ifdef __cplusplus
}
#endif

#endif /* QUVSCLIB_H */
