/*
 * Inside the management-server client: the XML-RPC functions resolved at run time, the
 * session record, the invoker and the value builders and readers the methods share.
 * Only the files of lib/quvsclib include this header.
 */
#ifndef QUVSCLIB_INT_H
#define QUVSCLIB_INT_H

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include "quvsclib.h"

/*
 * The XML-RPC functions QuvSC_Init resolves. The library's own names stay declared by
 * its headers; every call of this module goes through this table.
 */
typedef struct QuvSCFunctions {
   decltype(&::xmlrpc_env_init) env_init;
   decltype(&::xmlrpc_decompose_value) decompose_value;
   decltype(&::xmlrpc_DECREF) DECREF;
   decltype(&::xmlrpc_env_clean) env_clean;
   decltype(&::xmlrpc_client_create) client_create;
   decltype(&::xmlrpc_client_destroy) client_destroy;
   decltype(&::xmlrpc_client_setup_global_const) client_setup_global_const;
   decltype(&::xmlrpc_client_teardown_global_const) client_teardown_global_const;
   decltype(&::xmlrpc_server_info_new) server_info_new;
   decltype(&::xmlrpc_server_info_free) server_info_free;
   decltype(&::xmlrpc_client_call2) client_call2;
   decltype(&::xmlrpc_array_size) array_size;
   decltype(&::xmlrpc_array_read_item) array_read_item;
   decltype(&::xmlrpc_read_int) read_int;
   decltype(&::xmlrpc_read_string) read_string;
   decltype(&::xmlrpc_struct_read_value) struct_read_value;
   decltype(&::xmlrpc_struct_set_value) struct_set_value;
   decltype(&::xmlrpc_array_new) array_new;
   decltype(&::xmlrpc_string_new) string_new;
   decltype(&::xmlrpc_array_append_item) array_append_item;
   decltype(&::xmlrpc_int_new) int_new;
   decltype(&::xmlrpc_struct_new) struct_new;
   decltype(&::xmlrpc_base64_new) base64_new;
   decltype(&::xmlrpc_read_base64) read_base64;
   decltype(&::xmlrpc_read_base64_size) read_base64_size;
} QuvSCFunctions;

extern QuvSCFunctions quvscFn;

/* The longest one method call may take, connection set-up included. */
#define QUVSC_CALL_TIMEOUT_MS 20000

struct QuvSCSession {
   char *sessionId;
   char *url;
   char *caFile;
   uint8 *caFingerprint;
   int fingerprintLen;
   char *sslCert;
   char *sslKey;
   char *sslKeyPwd;
   Bool clientReady;
   xmlrpc_client *client;
   xmlrpc_server_info *serverInfo;
   QuvSCLdapInfo ldapInfo;
   int serverProtocol;
};

#ifdef __cplusplus
extern "C" {
#endif

int QuvSCClientSetup(QuvSCSession *session);
QuvSCError QuvSCInvoke(xmlrpc_env *env, QuvSCSession *session, const char *method,
                       xmlrpc_value *params, xmlrpc_value **result);
QuvSCError QuvSCCheckCertFingerprint(const char *caFile, const uint8 *fingerprint, int length);
void QuvSCLogFingerprint(const char *label, const uint8 *fingerprint, int length);
void *QuvSCLoadLibrary(const char *libDir, const char *name);
QuvSCError QuvSCValidateCreds(const QuvSCCreds *creds);
/* free() that wipes the string first. */
void QuvSCFreeSecret(char *text);

/* Builders: a failure warns and leaves the value out. */
xmlrpc_value *QuvSCNewArray(void);
xmlrpc_value *QuvSCNewParams(const QuvSCSession *session);
void QuvSCAppendString(xmlrpc_value *array, const char *text);
void QuvSCAppendInt(xmlrpc_value *array, int n);
void QuvSCAppendInt64(xmlrpc_value *array, int64 n);
void QuvSCStructSetInt(xmlrpc_value *strct, const char *name, int n);
void QuvSCStructSetInt64(xmlrpc_value *strct, const char *name, int64 n);
void QuvSCStructSetString(xmlrpc_value *strct, const char *name, const char *text);
void QuvSCSetBoolClause(xmlrpc_value *strct, const char *name, const QuvSCBoolClause *c);
void QuvSCSetTimeClause(xmlrpc_value *strct, const char *name, const QuvSCTimeClause *c);
void QuvSCSetEnumClause(xmlrpc_value *strct, const char *name, const QuvSCEnumClause *c);
void QuvSCSetStringClause(xmlrpc_value *strct, const char *name, const QuvSCStringClause *c);
void QuvSCSetStringArrayClause(xmlrpc_value *strct, const char *name,
                               const QuvSCStringArrayClause *c);
void QuvSCAppendCreds(xmlrpc_value *array, const QuvSCCreds *creds);
void QuvSCAppendUserData(xmlrpc_value *array, const QuvSCUserData *data);
void QuvSCAppendHostInfo(xmlrpc_value *array, const QuvSCHostInfo *info);
void QuvSCAppendGuestInfo(xmlrpc_value *array, const QuvSCGuestInfo *info);
void QuvSCAppendMacPool(xmlrpc_value *array, const QuvSCMacPool *pool);
void QuvSCAppendAccess(xmlrpc_value *array, const QuvSCAccess *access);
void QuvSCAppendPackage(xmlrpc_value *array, const QuvSCPackage *package);
void QuvSCAppendQuv(xmlrpc_value *array, const QuvSCQuv *quv);
void QuvSCAppendPolicySet(xmlrpc_value *array, const QuvSCPolicySet *policySet);
void QuvSCAppendInstanceQuery(xmlrpc_value *array, const QuvSCInstanceQuery *query);

/* Readers: 0, or 2 with the fault left in env. */
QuvSCError QuvSCReadIntItem(xmlrpc_env *env, xmlrpc_value *array, int index, int *out);
QuvSCError QuvSCReadIntMember(xmlrpc_env *env, xmlrpc_value *strct, const char *name,
                              int *out);
QuvSCError QuvSCReadInt64Member(xmlrpc_env *env, xmlrpc_value *strct, const char *name,
                                int64 *out);
QuvSCError QuvSCReadInt64Item(xmlrpc_env *env, xmlrpc_value *array, int index, int64 *out);
QuvSCError QuvSCReadStringMember(xmlrpc_env *env, xmlrpc_value *strct, const char *name,
                                 char **out);
QuvSCError QuvSCReadStringItem(xmlrpc_env *env, xmlrpc_value *array, int index, char **out);
QuvSCError QuvSCReadSessionInfo(xmlrpc_env *env, xmlrpc_value *array, int index,
                                QuvSCSession *session);
QuvSCError QuvSCReadUserData(xmlrpc_env *env, xmlrpc_value *array, int index,
                             QuvSCUserData *out);
QuvSCError QuvSCReadInstanceInfo(xmlrpc_env *env, xmlrpc_value *array, int index,
                                 QuvSCInstanceInfo *out);
QuvSCError QuvSCReadMacPool(xmlrpc_env *env, xmlrpc_value *array, int index,
                            QuvSCMacPool *out);
QuvSCError QuvSCReadAccess(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCAccess *out);
QuvSCError QuvSCReadPackage(xmlrpc_env *env, xmlrpc_value *array, int index,
                            QuvSCPackage *out);
QuvSCError QuvSCReadQuv(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCQuv *out);
QuvSCError QuvSCReadPolicySet(xmlrpc_env *env, xmlrpc_value *array, int index,
                              QuvSCPolicySet **out);

#ifdef __cplusplus
}
#endif

#endif /* QUVSCLIB_INT_H */
