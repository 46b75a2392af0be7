/*
 * Management-server values: records to XML-RPC values and back. Absent strings travel as
 * "", 64-bit numbers as base64 of their 8 bytes, least significant first. Every record is
 * described once by its member table, which the builder, the reader and the free
 * operations share, so the member order on the wire is the table's.
 */
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "quvscValuesInt.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

#define QM(rec, field, name, kind) {name, kind, offsetof(rec, field)}

const QuvSCMember userDataMembers[] = {
   QM(QuvSCUserData, name, "name", QUVSC_M_STRING),
   QM(QuvSCUserData, value, "value", QUVSC_M_STRING),
   QM(QuvSCUserData, type, "type", QUVSC_M_INT),
};
const QuvSCMember hostInfoMembers[] = {
   QM(QuvSCHostInfo, hostname, "hostname", QUVSC_M_STRING),
   QM(QuvSCHostInfo, ip, "ip", QUVSC_M_STRING),
};
const QuvSCMember guestInfoMembers[] = {
   QM(QuvSCGuestInfo, ip, "ip", QUVSC_M_STRING),
   QM(QuvSCGuestInfo, macAddress, "macAddress", QUVSC_M_STRING),
   QM(QuvSCGuestInfo, configMsg, "configMsg", QUVSC_M_STRING),
   QM(QuvSCGuestInfo, machineName, "machineName", QUVSC_M_STRING),
   QM(QuvSCGuestInfo, status, "status", QUVSC_M_INT),
};
const QuvSCMember macPoolMembers[] = {
   QM(QuvSCMacPool, uuid, "uuid", QUVSC_M_STRING),
   QM(QuvSCMacPool, quvUuid, "quv_uuid", QUVSC_M_STRING),
   QM(QuvSCMacPool, name, "name", QUVSC_M_STRING),
   QM(QuvSCMacPool, description, "description", QUVSC_M_STRING),
   QM(QuvSCMacPool, rangeStart, "rangeStart", QUVSC_M_STRING),
   QM(QuvSCMacPool, rangeEnd, "rangeEnd", QUVSC_M_STRING),
   QM(QuvSCMacPool, lastAssigned, "lastAssigned", QUVSC_M_STRING),
};
const QuvSCMember accessMembers[] = {
   QM(QuvSCAccess, data, "data", QUVSC_M_STRING),
   QM(QuvSCAccess, name, "name", QUVSC_M_STRING),
   QM(QuvSCAccess, type, "type", QUVSC_M_INT),
};
const QuvSCMember packageMembers[] = {
   QM(QuvSCPackage, uuid, "uuid", QUVSC_M_STRING),
   QM(QuvSCPackage, quvUuid, "quv_uuid", QUVSC_M_STRING),
   QM(QuvSCPackage, name, "name", QUVSC_M_STRING),
   QM(QuvSCPackage, key, "key", QUVSC_M_STRING),
   QM(QuvSCPackage, disabled, "disabled", QUVSC_M_INT),
   QM(QuvSCPackage, preview, "preview", QUVSC_M_INT),
};
const QuvSCMember quvMembers[] = {
   QM(QuvSCQuv, uuid, "uuid", QUVSC_M_STRING),
   QM(QuvSCQuv, name, "name", QUVSC_M_STRING),
};
const QuvSCMember policySetMembers[] = {
   QM(QuvSCPolicySet, authType, "authType", QUVSC_M_INT),
   QM(QuvSCPolicySet, sessionLifetime, "sessionLifetime", QUVSC_M_INT64),
};
const QuvSCMember instanceInfoMembers[] = {
   QM(QuvSCInstanceInfo, uuid, "uuid", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, packageUuid, "package_uuid", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, packageName, "package_name", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, quvUuid, "quv_uuid", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, quvName, "quv_name", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, creatorName, "creatorName", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, creatorData, "creatorData", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, creatorType, "creatorType", QUVSC_M_INT),
   QM(QuvSCInstanceInfo, lastPolicyCheck, "lastPolicyCheck", QUVSC_M_INT64),
   QM(QuvSCInstanceInfo, revocationDate, "revocationDate", QUVSC_M_INT64),
   QM(QuvSCInstanceInfo, replacementDate, "replacementDate", QUVSC_M_INT64),
   QM(QuvSCInstanceInfo, state, "state", QUVSC_M_INT),
   QM(QuvSCInstanceInfo, hostInfo.hostname, "hostInfo.hostname", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, hostInfo.ip, "hostInfo.ip", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, guestInfo.ip, "guestInfo.ip", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, guestInfo.macAddress, "guestInfo.macAddress", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, guestInfo.configMsg, "guestInfo.configMsg", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, guestInfo.machineName, "guestInfo.machineName", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, guestInfo.status, "guestInfo.status", QUVSC_M_INT),
   QM(QuvSCInstanceInfo, preview, "preview", QUVSC_M_INT),
   QM(QuvSCInstanceInfo, custom[0], "custom1", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, custom[1], "custom2", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, custom[2], "custom3", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, custom[3], "custom4", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, custom[4], "custom5", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, custom[5], "custom6", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, custom[6], "custom7", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, custom[7], "custom8", QUVSC_M_STRING),
   QM(QuvSCInstanceInfo, custom[8], "custom9", QUVSC_M_STRING),
};

#define QUVSC_RECORD(members) {members, sizeof members / sizeof members[0]}

} // namespace

const QuvSCRecordDesc quvscUserDataDesc = QUVSC_RECORD(userDataMembers);
const QuvSCRecordDesc quvscHostInfoDesc = QUVSC_RECORD(hostInfoMembers);
const QuvSCRecordDesc quvscGuestInfoDesc = QUVSC_RECORD(guestInfoMembers);
const QuvSCRecordDesc quvscMacPoolDesc = QUVSC_RECORD(macPoolMembers);
const QuvSCRecordDesc quvscAccessDesc = QUVSC_RECORD(accessMembers);
const QuvSCRecordDesc quvscPackageDesc = QUVSC_RECORD(packageMembers);
const QuvSCRecordDesc quvscQuvDesc = QUVSC_RECORD(quvMembers);
const QuvSCRecordDesc quvscPolicySetDesc = QUVSC_RECORD(policySetMembers);
const QuvSCRecordDesc quvscInstanceInfoDesc = QUVSC_RECORD(instanceInfoMembers);

namespace {

/* Makes a value with its own environment, hands it to the container and drops our reference. */
template <typename Make, typename Put>
void
QuvSCPut(const char *warning, Make make, Put put)
{
   xmlrpc_env env;
   quvscFn.env_init(&env);
   xmlrpc_value *v = make(&env);
   if (!env.fault_occurred && v != NULL) {
      put(&env, v);
   }
   if (v != NULL) {
      quvscFn.DECREF(v);
   }
   if (env.fault_occurred) {
      Warning(warning, env.fault_string);
   }
   quvscFn.env_clean(&env);
}

void
QuvSCAppendValue(xmlrpc_value *array, const char *warning,
                 const std::function<xmlrpc_value *(xmlrpc_env *)> &make)
{
   if (array == NULL) {
      return;
   }
   QuvSCPut(warning, make, [array](xmlrpc_env *env, xmlrpc_value *v) {
      quvscFn.array_append_item(env, array, v);
   });
}

void
QuvSCSetMember(xmlrpc_value *strct, const char *name, const char *warning,
               const std::function<xmlrpc_value *(xmlrpc_env *)> &make)
{
   if (strct == NULL) {
      return;
   }
   QuvSCPut(warning, make, [strct, name](xmlrpc_env *env, xmlrpc_value *v) {
      quvscFn.struct_set_value(env, strct, name, v);
   });
}

xmlrpc_value *
QuvSCNewInt64(xmlrpc_env *env, int64 n)
{
   unsigned char bytes[8];
   uint64 u = (uint64)n;
   for (int i = 0; i < 8; i++) {
      bytes[i] = (unsigned char)(u >> (8 * i));
   }
   return quvscFn.base64_new(env, sizeof bytes, bytes);
}

/* A struct item built by fill, appended to the array (left out, with the warning, on failure). */
void
QuvSCAppendStruct(xmlrpc_value *array, const char *warning,
                  const std::function<void(xmlrpc_value *)> &fill)
{
   QuvSCAppendValue(array, warning, [&fill](xmlrpc_env *env) -> xmlrpc_value * {
      xmlrpc_value *s = quvscFn.struct_new(env);
      if (!env->fault_occurred) {
         fill(s);
         return s;
      }
      return NULL;
   });
}

void
QuvSCSetStructMember(xmlrpc_value *strct, const char *name, const char *warning,
                     const std::function<void(xmlrpc_value *)> &fill)
{
   QuvSCSetMember(strct, name, warning, [&fill](xmlrpc_env *env) -> xmlrpc_value * {
      xmlrpc_value *s = quvscFn.struct_new(env);
      if (!env->fault_occurred) {
         fill(s);
         return s;
      }
      return NULL;
   });
}

} // namespace

xmlrpc_value *
QuvSCNewArray(void)
{
   xmlrpc_env env;
   quvscFn.env_init(&env);
   xmlrpc_value *v = quvscFn.array_new(&env);
   if (env.fault_occurred) {
      Warning("QUVSC: Error creating rpc array: %s\n", env.fault_string);
      v = NULL;
   }
   quvscFn.env_clean(&env);
   return v;
}

xmlrpc_value *
QuvSCNewParams(const QuvSCSession *session)
{
   xmlrpc_value *array = QuvSCNewArray();
   if (array != NULL && session->sessionId != NULL) {
      QuvSCAppendString(array, session->sessionId);
   }
   return array;
}

void
QuvSCAppendString(xmlrpc_value *array, const char *text)
{
   QuvSCAppendValue(array, "QUVSC: Error putting string into result rpc msg: %s",
                    [text](xmlrpc_env *env) {
                       return quvscFn.string_new(env, text != NULL ? text : "");
                    });
}

void
QuvSCAppendInt(xmlrpc_value *array, int n)
{
   QuvSCAppendValue(array, "QUVSC: Error putting int into rpc array msg: %s",
                    [n](xmlrpc_env *env) { return quvscFn.int_new(env, n); });
}

void
QuvSCAppendInt64(xmlrpc_value *array, int64 n)
{
   QuvSCAppendValue(array, "QUVSC: Error putting int into rpc array msg: %s",
                    [n](xmlrpc_env *env) { return QuvSCNewInt64(env, n); });
}

void
QuvSCStructSetInt(xmlrpc_value *strct, const char *name, int n)
{
   QuvSCSetMember(strct, name, "QUVSC: Error putting int into struct msg: %s",
                  [n](xmlrpc_env *env) { return quvscFn.int_new(env, n); });
}

void
QuvSCStructSetInt64(xmlrpc_value *strct, const char *name, int64 n)
{
   QuvSCSetMember(strct, name, "QUVSC: Error putting int into struct msg: %s",
                  [n](xmlrpc_env *env) { return QuvSCNewInt64(env, n); });
}

void
QuvSCStructSetString(xmlrpc_value *strct, const char *name, const char *text)
{
   QuvSCSetMember(strct, name, "QUVSC: Error putting string into struct rpc msg: %s",
                  [text](xmlrpc_env *env) {
                     return quvscFn.string_new(env, text != NULL ? text : "");
                  });
}

void
QuvSCStructSetRecord(xmlrpc_value *strct, const QuvSCRecordDesc *desc, const void *record)
{
   const char *base = (const char *)record;
   for (size_t i = 0; i < desc->count; i++) {
      const QuvSCMember &m = desc->members[i];
      switch (m.kind) {
      case QUVSC_M_STRING:
         QuvSCStructSetString(strct, m.name, *(char *const *)(base + m.offset));
         break;
      case QUVSC_M_INT:
         QuvSCStructSetInt(strct, m.name, *(const int *)(base + m.offset));
         break;
      case QUVSC_M_INT64:
         QuvSCStructSetInt64(strct, m.name, *(const int64 *)(base + m.offset));
         break;
      }
   }
}

void
QuvSCSetBoolClause(xmlrpc_value *strct, const char *name, const QuvSCBoolClause *c)
{
   QuvSCSetStructMember(strct, name, "QUVSC: Error putting a bool clause into rpc msg: %s",
                        [c](xmlrpc_value *s) {
                           QuvSCStructSetInt(s, "type", c->type);
                           QuvSCStructSetInt(s, "val0", c->val0);
                        });
}

void
QuvSCSetTimeClause(xmlrpc_value *strct, const char *name, const QuvSCTimeClause *c)
{
   QuvSCSetStructMember(strct, name, "QUVSC: Error putting a time clause into rpc msg: %s",
                        [c](xmlrpc_value *s) {
                           QuvSCStructSetInt(s, "type", c->type);
                           QuvSCStructSetInt64(s, "val0", c->val0);
                           QuvSCStructSetInt64(s, "val1", c->val1);
                        });
}

void
QuvSCSetEnumClause(xmlrpc_value *strct, const char *name, const QuvSCEnumClause *c)
{
   QuvSCSetStructMember(strct, name, "QUVSC: Error putting an enum clause into rpc msg: %s",
                        [c](xmlrpc_value *s) {
                           QuvSCStructSetInt(s, "type", c->type);
                           QuvSCStructSetInt(s, "val0", c->val0);
                           QuvSCStructSetInt(s, "val1", c->val1);
                        });
}

void
QuvSCSetStringClause(xmlrpc_value *strct, const char *name, const QuvSCStringClause *c)
{
   QuvSCSetStructMember(strct, name, "QUVSC: Error putting a string clause into rpc msg: %s",
                        [c](xmlrpc_value *s) {
                           QuvSCStructSetInt(s, "type", c->type);
                           QuvSCStructSetString(s, "val0", c->val0);
                           QuvSCStructSetString(s, "val1", c->val1);
                        });
}

void
QuvSCSetStringArrayClause(xmlrpc_value *strct, const char *name,
                          const QuvSCStringArrayClause *c)
{
   QuvSCSetStructMember(
      strct, name, "QUVSC: Error putting a string array clause into rpc msg: %s",
      [c](xmlrpc_value *s) {
         QuvSCStructSetInt(s, "type", c->type);
         QuvSCSetMember(s, "val0", "QUVSC: Error putting a string array clause into rpc msg: %s",
                        [c](xmlrpc_env *env) -> xmlrpc_value * {
                           xmlrpc_value *a = quvscFn.array_new(env);
                           if (env->fault_occurred) {
                              return NULL;
                           }
                           for (char **p = c->val0; p != NULL && *p != NULL; p++) {
                              QuvSCAppendString(a, *p);
                           }
                           return a;
                        });
      });
}

void
QuvSCAppendCreds(xmlrpc_value *array, const QuvSCCreds *creds)
{
   QuvSCAppendStruct(
      array, "QUVSC: Error putting a creds structure into result rpc msg: %s",
      [creds](xmlrpc_value *s) {
         const char *warn = "QUVSC: Error putting a creds structure into result rpc msg: %s";
         QuvSCStructSetInt(s, "type", creds != NULL ? creds->type : QUVSC_CREDS_NONE);
         if (creds == NULL) {
            return;
         }
         switch (creds->type) {
         case QUVSC_CREDS_LDAP:
            QuvSCSetStructMember(s, "ldap", warn, [creds](xmlrpc_value *l) {
               QuvSCStructSetString(l, "name", creds->u.ldap.name);
               QuvSCStructSetString(l, "pwd", creds->u.ldap.pwd);
               QuvSCStructSetString(l, "domain", creds->u.ldap.domain);
            });
            break;
         case QUVSC_CREDS_PASSWORD:
            QuvSCSetStructMember(s, "pwd", warn, [creds](xmlrpc_value *p) {
               QuvSCStructSetString(p, "pwd", creds->u.pwd.pwd);
            });
            break;
         case QUVSC_CREDS_TOKEN:
            QuvSCSetStructMember(s, "token", warn, [creds](xmlrpc_value *t) {
               QuvSCStructSetString(t, "token", creds->u.token.token);
            });
            break;
         default:
            break;
         }
      });
}

namespace {

void
QuvSCAppendRecord(xmlrpc_value *array, const char *warning, const QuvSCRecordDesc *desc,
                  const void *record)
{
   QuvSCAppendStruct(array, warning,
                     [desc, record](xmlrpc_value *s) { QuvSCStructSetRecord(s, desc, record); });
}

} // namespace

void
QuvSCAppendUserData(xmlrpc_value *array, const QuvSCUserData *data)
{
   QuvSCAppendRecord(array, "QUVSC: Error putting a user_data into result rpc msg: %s",
                     &quvscUserDataDesc, data);
}

void
QuvSCAppendHostInfo(xmlrpc_value *array, const QuvSCHostInfo *info)
{
   QuvSCAppendRecord(array, "QUVSC: Error putting a hostInfo into result rpc msg: %s",
                     &quvscHostInfoDesc, info);
}

void
QuvSCAppendGuestInfo(xmlrpc_value *array, const QuvSCGuestInfo *info)
{
   QuvSCAppendRecord(array, "QUVSC: Error putting a guestInfo into result rpc msg: %s",
                     &quvscGuestInfoDesc, info);
}

void
QuvSCAppendMacPool(xmlrpc_value *array, const QuvSCMacPool *pool)
{
   QuvSCAppendRecord(array, "QUVSC: Error putting a mac pool object into result rpc msg: %s",
                     &quvscMacPoolDesc, pool);
}

void
QuvSCAppendAccess(xmlrpc_value *array, const QuvSCAccess *access)
{
   QuvSCAppendRecord(array, "QUVSC: Error putting a access into result rpc msg: %s",
                     &quvscAccessDesc, access);
}

void
QuvSCAppendPackage(xmlrpc_value *array, const QuvSCPackage *package)
{
   QuvSCAppendRecord(array, "QUVSC: Error putting a package into result rpc msg: %s",
                     &quvscPackageDesc, package);
}

void
QuvSCAppendQuv(xmlrpc_value *array, const QuvSCQuv *quv)
{
   QuvSCAppendRecord(array, "QUVSC: Error putting an quv into result rpc msg: %s",
                     &quvscQuvDesc, quv);
}

void
QuvSCAppendPolicySet(xmlrpc_value *array, const QuvSCPolicySet *policySet)
{
   QuvSCAppendRecord(array, "QUVSC: Error putting a policy set into result rpc msg: %s",
                     &quvscPolicySetDesc, policySet);
}

void
QuvSCAppendInstanceQuery(xmlrpc_value *array, const QuvSCInstanceQuery *q)
{
   QuvSCAppendStruct(array, "QUVSC: Error putting a instance query into rpc msg: %s",
                     [q](xmlrpc_value *s) {
                        QuvSCSetStringArrayClause(s, "uuidClause", &q->uuidClause);
                        QuvSCSetStringClause(s, "packageUuidClause", &q->packageUuidClause);
                        QuvSCSetStringClause(s, "quvUuidClause", &q->quvUuidClause);
                        QuvSCSetStringClause(s, "packageNameClause", &q->packageNameClause);
                        QuvSCSetStringClause(s, "quvNameClause", &q->quvNameClause);
                        QuvSCSetStringClause(s, "creatorNameClause", &q->creatorNameClause);
                        QuvSCSetStringClause(s, "creatorDataClause", &q->creatorDataClause);
                        QuvSCSetEnumClause(s, "creatorTypeClause", &q->creatorTypeClause);
                        QuvSCSetTimeClause(s, "lastPolicyCheckClause",
                                           &q->lastPolicyCheckClause);
                        QuvSCSetTimeClause(s, "revocationDateClause", &q->revocationDateClause);
                        QuvSCSetTimeClause(s, "replacementDateClause",
                                           &q->replacementDateClause);
                        QuvSCSetBoolClause(s, "previewClause", &q->previewClause);
                        QuvSCSetStringClause(s, "hostNameClause", &q->hostNameClause);
                        QuvSCSetStringClause(s, "hostIpClause", &q->hostIpClause);
                        QuvSCSetStringClause(s, "guestMacAddressClause",
                                             &q->guestMacAddressClause);
                        QuvSCSetStringClause(s, "guestMachineNameClause",
                                             &q->guestMachineNameClause);
                        QuvSCSetEnumClause(s, "guestConfigStatusClause",
                                           &q->guestConfigStatusClause);
                        QuvSCSetStringClause(s, "guestConfigMsgClause", &q->guestConfigMsgClause);
                        QuvSCSetStringClause(s, "guestIPClause", &q->guestIPClause);
                        QuvSCSetTimeClause(s, "tsCreatedClause", &q->tsCreatedClause);
                        QuvSCSetTimeClause(s, "tsLastModifiedClause", &q->tsLastModifiedClause);
                        for (int i = 0; i < 9; i++) {
                           char name[32];
                           snprintf(name, sizeof name, "custom%dClause", i + 1);
                           QuvSCSetStringClause(s, name, &q->customClause[i]);
                        }
                        QuvSCStructSetInt(s, "limit", q->limit);
                        QuvSCStructSetInt(s, "offset", q->offset);
                        QuvSCStructSetInt(s, "sortOrder1", q->sortOrder1);
                        QuvSCStructSetInt(s, "sortDescending1", q->sortDescending1);
                        QuvSCStructSetInt(s, "sortOrder2", q->sortOrder2);
                        QuvSCStructSetInt(s, "sortDescending2", q->sortDescending2);
                        QuvSCStructSetInt(s, "sortOrder3", q->sortOrder3);
                        QuvSCStructSetInt(s, "sortDescending3", q->sortDescending3);
                     });
}

/* Readers. */

namespace {

QuvSCError
QuvSCReadInt64Value(xmlrpc_env *env, xmlrpc_value *v, int64 *out)
{
   size_t size = 0;
   quvscFn.read_base64_size(env, v, &size);
   if (env->fault_occurred || size != 8) {
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   const unsigned char *data = NULL;
   quvscFn.read_base64(env, v, &size, &data);
   if (env->fault_occurred || data == NULL || size != 8) {
      free((void *)data);
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   uint64 u = 0;
   for (int i = 7; i >= 0; i--) {
      u = u << 8 | data[i];
   }
   free((void *)data);
   *out = (int64)u;
   return QUVSC_SUCCESS;
}

QuvSCError
QuvSCReadStringValue(xmlrpc_env *env, xmlrpc_value *v, char **out)
{
   const char *s = NULL;
   quvscFn.read_string(env, v, &s);
   if (env->fault_occurred) {
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   *out = s != NULL ? Util_SafeStrdup(s) : NULL;
   free((void *)s);
   return QUVSC_SUCCESS;
}

template <typename Read>
QuvSCError
QuvSCReadItem(xmlrpc_env *env, xmlrpc_value *array, int index, Read read)
{
   if (array == NULL || index < 0) {
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   xmlrpc_value *v = NULL;
   quvscFn.array_read_item(env, array, (unsigned)index, &v);
   if (env->fault_occurred) {
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   QuvSCError err = read(v);
   quvscFn.DECREF(v);
   return err;
}

template <typename Read>
QuvSCError
QuvSCReadMember(xmlrpc_env *env, xmlrpc_value *strct, const char *name, Read read)
{
   xmlrpc_value *v = NULL;
   quvscFn.struct_read_value(env, strct, name, &v);
   if (env->fault_occurred) {
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   QuvSCError err = read(v);
   quvscFn.DECREF(v);
   return err;
}

QuvSCError
QuvSCReadIntValue(xmlrpc_env *env, xmlrpc_value *v, int *out)
{
   quvscFn.read_int(env, v, out);
   return env->fault_occurred ? QUVSC_ERR_SERVER_INTERNAL : QUVSC_SUCCESS;
}

} // namespace

QuvSCError
QuvSCReadIntItem(xmlrpc_env *env, xmlrpc_value *array, int index, int *out)
{
   return QuvSCReadItem(env, array, index,
                        [env, out](xmlrpc_value *v) { return QuvSCReadIntValue(env, v, out); });
}

QuvSCError
QuvSCReadIntMember(xmlrpc_env *env, xmlrpc_value *strct, const char *name, int *out)
{
   return QuvSCReadMember(env, strct, name,
                          [env, out](xmlrpc_value *v) { return QuvSCReadIntValue(env, v, out); });
}

QuvSCError
QuvSCReadInt64Member(xmlrpc_env *env, xmlrpc_value *strct, const char *name, int64 *out)
{
   return QuvSCReadMember(env, strct, name, [env, out](xmlrpc_value *v) {
      return QuvSCReadInt64Value(env, v, out);
   });
}

QuvSCError
QuvSCReadInt64Item(xmlrpc_env *env, xmlrpc_value *array, int index, int64 *out)
{
   return QuvSCReadItem(env, array, index, [env, out](xmlrpc_value *v) {
      return QuvSCReadInt64Value(env, v, out);
   });
}

QuvSCError
QuvSCReadStringMember(xmlrpc_env *env, xmlrpc_value *strct, const char *name, char **out)
{
   return QuvSCReadMember(env, strct, name, [env, out](xmlrpc_value *v) {
      return QuvSCReadStringValue(env, v, out);
   });
}

QuvSCError
QuvSCReadStringItem(xmlrpc_env *env, xmlrpc_value *array, int index, char **out)
{
   return QuvSCReadItem(env, array, index, [env, out](xmlrpc_value *v) {
      return QuvSCReadStringValue(env, v, out);
   });
}

QuvSCError
QuvSCReadStructRecord(xmlrpc_env *env, xmlrpc_value *strct, const QuvSCRecordDesc *desc,
                      void *record)
{
   char *base = (char *)record;
   for (size_t i = 0; i < desc->count; i++) {
      const QuvSCMember &m = desc->members[i];
      QuvSCError err = QUVSC_SUCCESS;
      switch (m.kind) {
      case QUVSC_M_STRING:
         err = QuvSCReadStringMember(env, strct, m.name, (char **)(base + m.offset));
         break;
      case QUVSC_M_INT:
         err = QuvSCReadIntMember(env, strct, m.name, (int *)(base + m.offset));
         break;
      case QUVSC_M_INT64:
         err = QuvSCReadInt64Member(env, strct, m.name, (int64 *)(base + m.offset));
         break;
      }
      if (err != QUVSC_SUCCESS) {
         return err;
      }
   }
   return QUVSC_SUCCESS;
}

QuvSCError
QuvSCReadRecord(xmlrpc_env *env, xmlrpc_value *array, int index, const QuvSCRecordDesc *desc,
                void *record, size_t size)
{
   memset(record, 0, size);
   return QuvSCReadItem(env, array, index, [env, desc, record](xmlrpc_value *v) {
      return QuvSCReadStructRecord(env, v, desc, record);
   });
}

void
QuvSCFreeRecord(const QuvSCRecordDesc *desc, void *record)
{
   if (record == NULL) {
      return;
   }
   char *base = (char *)record;
   for (size_t i = 0; i < desc->count; i++) {
      if (desc->members[i].kind == QUVSC_M_STRING) {
         char **p = (char **)(base + desc->members[i].offset);
         free(*p);
         *p = NULL;
      }
   }
}

QuvSCError
QuvSCReadSessionInfo(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCSession *session)
{
   free(session->ldapInfo.baseDN);
   memset(&session->ldapInfo, 0, sizeof session->ldapInfo);
   session->serverProtocol = 0;
   return QuvSCReadItem(env, array, index, [env, session](xmlrpc_value *info) {
      QuvSCLdapInfo *l = &session->ldapInfo;
      QuvSCError err = QuvSCReadMember(env, info, "ldap", [env, l](xmlrpc_value *ldap) {
         QuvSCError e = QuvSCReadIntMember(env, ldap, "pwdChangeCapable", &l->pwdChangeCapable);
         if (e == 0) {
            e = QuvSCReadIntMember(env, ldap, "enabled", &l->enabled);
         }
         if (e == 0) {
            e = QuvSCReadIntMember(env, ldap, "secure", &l->secure);
         }
         if (e == 0) {
            e = QuvSCReadStringMember(env, ldap, "base_dn", &l->baseDN);
         }
         return e;
      });
      if (err == 0) {
         err = QuvSCReadIntMember(env, info, "protocol", &session->serverProtocol);
      }
      return err;
   });
}

QuvSCError
QuvSCReadUserData(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCUserData *out)
{
   return QuvSCReadRecord(env, array, index, &quvscUserDataDesc, out, sizeof *out);
}

QuvSCError
QuvSCReadInstanceInfo(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCInstanceInfo *out)
{
   return QuvSCReadRecord(env, array, index, &quvscInstanceInfoDesc, out, sizeof *out);
}

QuvSCError
QuvSCReadMacPool(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCMacPool *out)
{
   return QuvSCReadRecord(env, array, index, &quvscMacPoolDesc, out, sizeof *out);
}

QuvSCError
QuvSCReadAccess(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCAccess *out)
{
   return QuvSCReadRecord(env, array, index, &quvscAccessDesc, out, sizeof *out);
}

QuvSCError
QuvSCReadPackage(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCPackage *out)
{
   return QuvSCReadRecord(env, array, index, &quvscPackageDesc, out, sizeof *out);
}

QuvSCError
QuvSCReadQuv(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCQuv *out)
{
   return QuvSCReadRecord(env, array, index, &quvscQuvDesc, out, sizeof *out);
}

QuvSCError
QuvSCReadPolicySet(xmlrpc_env *env, xmlrpc_value *array, int index, QuvSCPolicySet **out)
{
   QuvSCPolicySet *p = (QuvSCPolicySet *)Util_SafeCalloc(1, sizeof *p);
   QuvSCError err = QuvSCReadRecord(env, array, index, &quvscPolicySetDesc, p, sizeof *p);
   if (err != QUVSC_SUCCESS) {
      free(p);
      p = NULL;
   }
   *out = p;
   return err;
}

/* Free operations. */

namespace {

template <typename T>
void
QuvSCFreeArray(const QuvSCRecordDesc *desc, T *records, int count)
{
   if (records == NULL) {
      return;
   }
   for (int i = 0; i < count; i++) {
      QuvSCFreeRecord(desc, &records[i]);
   }
   free(records);
}

} // namespace

void
QuvSC_FreeMacPools(QuvSCMacPool *pools, int count)
{
   QuvSCFreeArray(&quvscMacPoolDesc, pools, count);
}

void
QuvSC_FreeUserData(QuvSCUserData *data, int count)
{
   QuvSCFreeArray(&quvscUserDataDesc, data, count);
}

void
QuvSC_FreeInstanceInfos(QuvSCInstanceInfo *infos, int count)
{
   QuvSCFreeArray(&quvscInstanceInfoDesc, infos, count);
}

void
QuvSC_FreeAccess(QuvSCAccess *access, int count)
{
   QuvSCFreeArray(&quvscAccessDesc, access, count);
}

void
QuvSC_FreePackages(QuvSCPackage *packages, int count)
{
   QuvSCFreeArray(&quvscPackageDesc, packages, count);
}

void
QuvSC_FreeQuvs(QuvSCQuv *quvs, int count)
{
   QuvSCFreeArray(&quvscQuvDesc, quvs, count);
}

void
QuvSC_DestroyInstanceInfo(QuvSCInstanceInfo *info)
{
   QuvSCFreeRecord(&quvscInstanceInfoDesc, info);
}

void
QuvSC_DestroyPackage(QuvSCPackage *package)
{
   QuvSCFreeRecord(&quvscPackageDesc, package);
}

void
QuvSC_DestroyQuv(QuvSCQuv *quv)
{
   QuvSCFreeRecord(&quvscQuvDesc, quv);
}

void
QuvSC_FreePolicySet(QuvSCPolicySet *policySet)
{
   free(policySet);
}

void
QuvSC_FreeCustomFieldNames(char **names)
{
   if (names == NULL) {
      return;
   }
   for (int i = 0; i < 9; i++) {
      free(names[i]);
   }
   free(names);
}
