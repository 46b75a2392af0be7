/*
 * The management server's methods: one QuvSC_<Method> per method, all on one pattern
 * (argument, session and client checks, one parameter array, the invoker, the results
 * read in order, and every output released again when the call fails).
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log.h"
#include "quvscValuesInt.h"
#include "safeAlloc.h"

namespace {

typedef std::function<void(xmlrpc_value *)> QuvSCBuild;
typedef std::function<QuvSCError(xmlrpc_env *, xmlrpc_value *)> QuvSCRead;

QuvSCError
QuvSCReady(QuvSCSession *s)
{
   if (!s->clientReady && QuvSCClientSetup(s) != 0) {
      return QUVSC_ERR_INVALID_SESSION;
   }
   return QUVSC_SUCCESS;
}

/*
 * Steps shared by every method once its arguments are checked. clear sets the outputs to
 * their empty values first; read runs on status 0; release frees what read
 * produced when the call ends with another result.
 */
QuvSCError
QuvSCRun(QuvSCSession *s, const char *method, const QuvSCBuild &build,
         const std::function<void()> &clear, const QuvSCRead &read,
         const std::function<void()> &release)
{
   /* Outputs are empty on every path that does not end in 0, the early ones too. */
   if (clear) {
      clear();
   }
   if (s->sessionId == NULL || *s->sessionId == '\0') {
      return QUVSC_ERR_INVALID_SESSION;
   }
   QuvSCError err = QuvSCReady(s);
   if (err != QUVSC_SUCCESS) {
      return err;
   }
   xmlrpc_env env;
   quvscFn.env_init(&env);
   xmlrpc_value *params = QuvSCNewParams(s);
   if (params == NULL) {
      quvscFn.env_clean(&env);
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   if (build) {
      build(params);
   }
   xmlrpc_value *result = NULL;
   err = QuvSCInvoke(&env, s, method, params, &result);
   if (err == QUVSC_SUCCESS && read) {
      err = read(&env, result);
   }
   if (env.fault_occurred) {
      Log("QUVSCLIB: Error in xmlrpc operation (%d): %s\n", env.fault_code, env.fault_string);
   }
   quvscFn.DECREF(params);
   if (result != NULL) {
      quvscFn.DECREF(result);
   }
   quvscFn.env_clean(&env);
   if (err != QUVSC_SUCCESS && release) {
      release();
   }
   return err;
}

QuvSCError
QuvSCNoResult(QuvSCSession *s, const char *method, const QuvSCBuild &build)
{
   return QuvSCRun(s, method, build, nullptr, nullptr, nullptr);
}

QuvSCError
QuvSCStringResult(QuvSCSession *s, const char *method, const QuvSCBuild &build, char **out)
{
   return QuvSCRun(
      s, method, build, [out] { *out = NULL; },
      [out](xmlrpc_env *env, xmlrpc_value *r) { return QuvSCReadStringItem(env, r, 1, out); },
      [out] {
         free(*out);
         *out = NULL;
      });
}

/* One record at element 1. */
template <typename T>
QuvSCError
QuvSCRecordResult(QuvSCSession *s, const char *method, const QuvSCBuild &build,
                  const QuvSCRecordDesc *desc, T *out)
{
   return QuvSCRun(
      s, method, build, [out] { memset(out, 0, sizeof *out); },
      [desc, out](xmlrpc_env *env, xmlrpc_value *r) {
         return QuvSCReadRecord(env, r, 1, desc, out, sizeof *out);
      },
      [desc, out] {
         QuvSCFreeRecord(desc, out);
         memset(out, 0, sizeof *out);
      });
}

/* Element 1 the count, the entries from element 2. */
template <typename T>
QuvSCError
QuvSCListResult(QuvSCSession *s, const char *method, const QuvSCBuild &build,
                const QuvSCRecordDesc *desc, T **out, int *count)
{
   if (out == NULL || count == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCRun(
      s, method, build,
      [out, count] {
         *out = NULL;
         *count = 0;
      },
      [method, desc, out, count](xmlrpc_env *env, xmlrpc_value *r) -> QuvSCError {
         int n = 0;
         QuvSCError err = QuvSCReadIntItem(env, r, 1, &n);
         if (err != QUVSC_SUCCESS || n <= 0) {
            *count = err == QUVSC_SUCCESS ? n : 0;
            return err;
         }
         /*
          * The count is the server's word; the entries are what arrived. A count the
          * answer does not hold is refused before anything is allocated for it.
          */
         int size = quvscFn.array_size(env, r);
         if (env->fault_occurred || size < 2 || n > size - 2) {
            Log("QUVSCLIB: %s answer counts %d entries but holds %d.\n", method, n,
                size < 2 ? 0 : size - 2);
            return QUVSC_ERR_SERVER_INTERNAL;
         }
         T *entries = (T *)Util_SafeCalloc(n, sizeof(T));
         for (int i = 0; i < n; i++) {
            err = QuvSCReadRecord(env, r, i + 2, desc, &entries[i], sizeof(T));
            if (err != QUVSC_SUCCESS) {
               for (int j = 0; j <= i; j++) {
                  QuvSCFreeRecord(desc, &entries[j]);
               }
               free(entries);
               return err;
            }
         }
         *out = entries;
         *count = n;
         return QUVSC_SUCCESS;
      },
      [out, count] {
         *out = NULL;
         *count = 0;
      });
}

QuvSCBuild
QuvSCStrings(std::initializer_list<const char *> list)
{
   std::vector<const char *> v(list);
   return [v](xmlrpc_value *p) {
      for (const char *s : v) {
         QuvSCAppendString(p, s);
      }
   };
}

/* The policy texts and policy set at elements 1 to 3, each only when asked for. */
QuvSCError
QuvSCPolicyResult(QuvSCSession *s, const char *method, const QuvSCBuild &build, char **policy,
                  char **policy2, QuvSCPolicySet **policySet)
{
   auto clear = [policy, policy2, policySet] {
      if (policy != NULL) {
         *policy = NULL;
      }
      if (policy2 != NULL) {
         *policy2 = NULL;
      }
      if (policySet != NULL) {
         *policySet = NULL;
      }
   };
   return QuvSCRun(
      s, method, build, clear,
      [policy, policy2, policySet](xmlrpc_env *env, xmlrpc_value *r) {
         QuvSCError err = QUVSC_SUCCESS;
         if (policy != NULL) {
            err = QuvSCReadStringItem(env, r, 1, policy);
         }
         if (err == QUVSC_SUCCESS && policy2 != NULL) {
            err = QuvSCReadStringItem(env, r, 2, policy2);
         }
         if (err == QUVSC_SUCCESS && policySet != NULL) {
            err = QuvSCReadPolicySet(env, r, 3, policySet);
         }
         return err;
      },
      [policy, policy2, policySet, clear] {
         if (policy != NULL) {
            free(*policy);
         }
         if (policy2 != NULL) {
            free(*policy2);
         }
         if (policySet != NULL) {
            QuvSC_FreePolicySet(*policySet);
         }
         clear();
      });
}

} // namespace

QuvSCError
QuvSC_SessionOpen(QuvSCSession *s, int *version)
{
   if (s == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   if (QuvSCReady(s) != QUVSC_SUCCESS) {
      return QUVSC_ERR_INVALID_SESSION;
   }
   if (version == NULL) {
      free(s->sessionId);
      s->sessionId = NULL;
      return QUVSC_ERR_INVALID_PARAM;
   }
   if (s->sessionId != NULL && *s->sessionId != '\0') {
      return QUVSC_ERR_SESSION_ALREADY_OPEN;
   }
   free(s->sessionId);
   s->sessionId = NULL;

   xmlrpc_env env;
   quvscFn.env_init(&env);
   xmlrpc_value *params = QuvSCNewParams(s);
   if (params == NULL) {
      quvscFn.env_clean(&env);
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   QuvSCAppendInt(params, *version);
   xmlrpc_value *result = NULL;
   QuvSCError err = QuvSCInvoke(&env, s, "SessionOpen", params, &result);
   if (err == QUVSC_ERR_UNSUPPORTED_PROTOCOL) {
      int server = 0;
      if (QuvSCReadIntItem(&env, result, 1, &server) == QUVSC_SUCCESS) {
         *version = server;
      } else {
         err = QUVSC_ERR_SERVER_INTERNAL;
      }
   } else if (err == QUVSC_SUCCESS) {
      char *id = NULL;
      err = QuvSCReadStringItem(&env, result, 1, &id);
      s->sessionId = id;
      if (err == QUVSC_SUCCESS) {
         err = QuvSCReadSessionInfo(&env, result, 2, s);
      }
   }
   if (env.fault_occurred) {
      Log("QUVSCLIB: Error in xmlrpc operation (%d): %s\n", env.fault_code, env.fault_string);
   }
   quvscFn.DECREF(params);
   if (result != NULL) {
      quvscFn.DECREF(result);
   }
   quvscFn.env_clean(&env);
   if (err != QUVSC_SUCCESS) {
      free(s->sessionId);
      s->sessionId = NULL;
   }
   return err;
}

QuvSCError
QuvSC_SessionClose(QuvSCSession *s)
{
   if (s == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   QuvSCError err = QuvSCNoResult(s, "SessionClose", nullptr);
   if (err == QUVSC_SUCCESS) {
      free(s->sessionId);
      s->sessionId = NULL;
   }
   return err;
}

QuvSCError
QuvSC_Echo(QuvSCSession *s, const char *text, char **echo)
{
   if (s == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   if (echo == NULL) {
      return QuvSCNoResult(s, "Echo", QuvSCStrings({text}));
   }
   return QuvSCStringResult(s, "Echo", QuvSCStrings({text}), echo);
}

QuvSCError
QuvSC_MacAddressRequest(QuvSCSession *s, const char *instanceId, char **mac)
{
   if (s == NULL || instanceId == NULL || mac == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCStringResult(s, "MacAddressRequest", QuvSCStrings({instanceId}), mac);
}

QuvSCError
QuvSC_MacPoolRemove(QuvSCSession *s, const char *poolId)
{
   if (s == NULL || poolId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "MacPoolRemove", QuvSCStrings({poolId}));
}

QuvSCError
QuvSC_MacPoolAdd(QuvSCSession *s, const QuvSCMacPool *pool)
{
   if (s == NULL || pool == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "MacPoolAdd", [pool](xmlrpc_value *p) { QuvSCAppendMacPool(p, pool); });
}

QuvSCError
QuvSC_UserDataRemoveFromPackage(QuvSCSession *s, const char *packageId, const char *name,
                                const char *value)
{
   if (s == NULL || packageId == NULL || value == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "UserDataRemoveFromPackage", QuvSCStrings({packageId, name, value}));
}

QuvSCError
QuvSC_UserDataRemoveFromQuv(QuvSCSession *s, const char *quvId, const char *name,
                            const char *value)
{
   if (s == NULL || quvId == NULL || value == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "UserDataRemoveFromQuv", QuvSCStrings({quvId, name, value}));
}

QuvSCError
QuvSC_UserDataAddToPackage(QuvSCSession *s, const char *packageId, const QuvSCUserData *data)
{
   if (s == NULL || packageId == NULL || data == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "UserDataAddToPackage", [packageId, data](xmlrpc_value *p) {
      QuvSCAppendString(p, packageId);
      QuvSCAppendUserData(p, data);
   });
}

QuvSCError
QuvSC_UserDataAddToQuv(QuvSCSession *s, const char *quvId, const QuvSCUserData *data)
{
   if (s == NULL || quvId == NULL || data == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "UserDataAddToQuv", [quvId, data](xmlrpc_value *p) {
      QuvSCAppendString(p, quvId);
      QuvSCAppendUserData(p, data);
   });
}

QuvSCError
QuvSC_PolicyPublish(QuvSCSession *s, const char *id)
{
   if (s == NULL || id == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "PolicyPublish", QuvSCStrings({id}));
}

QuvSCError
QuvSC_PolicyRetrieveHostOnly(QuvSCSession *s, const char *masterId, char **policy)
{
   if (s == NULL || masterId == NULL || policy == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCStringResult(s, "PolicyRetrieveHostOnly", QuvSCStrings({masterId}), policy);
}

QuvSCError
QuvSC_PolicyRetrieve(QuvSCSession *s, const char *packageId, const char *instanceId,
                     char **policy, char **policy2, QuvSCPolicySet **policySet)
{
   if (s == NULL || packageId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCPolicyResult(s, "PolicyRetrieve",
                            [packageId, instanceId](xmlrpc_value *p) {
                               QuvSCAppendString(p, packageId);
                               QuvSCAppendString(p, instanceId);
                               QuvSCAppendInt(p, 0);
                            },
                            policy, policy2, policySet);
}

QuvSCError
QuvSC_PolicyRetrieveForInstance(QuvSCSession *s, const char *packageId, const char *instanceId,
                                char **policy, char **policy2, QuvSCPolicySet **policySet)
{
   if (s == NULL || packageId == NULL || instanceId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCPolicyResult(s, "PolicyRetrieve",
                            [packageId, instanceId](xmlrpc_value *p) {
                               QuvSCAppendString(p, packageId);
                               QuvSCAppendString(p, instanceId);
                               QuvSCAppendInt(p, 1);
                            },
                            policy, policy2, policySet);
}

QuvSCError
QuvSC_PolicyAdminRetrieve(QuvSCSession *s, const char *id, int n, char **policy,
                          char **policy2, QuvSCPolicySet **policySet)
{
   if (s == NULL || id == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCPolicyResult(s, "PolicyAdminRetrieve",
                            [id, n](xmlrpc_value *p) {
                               QuvSCAppendString(p, id);
                               QuvSCAppendInt(p, n);
                            },
                            policy, policy2, policySet);
}

QuvSCError
QuvSC_PolicyStore(QuvSCSession *s, const char *a, const char *b, const char *c,
                  const QuvSCPolicySet *policySet)
{
   if (s == NULL || a == NULL || b == NULL || c == NULL || policySet == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "PolicyStore", [a, b, c, policySet](xmlrpc_value *p) {
      QuvSCAppendString(p, a);
      QuvSCAppendString(p, b);
      QuvSCAppendString(p, c);
      QuvSCAppendPolicySet(p, policySet);
   });
}

QuvSCError
QuvSC_InstanceQueryCount(QuvSCSession *s, const QuvSCInstanceQuery *query, int *count)
{
   if (s == NULL || query == NULL || count == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCRun(
      s, "InstanceQueryCount", [query](xmlrpc_value *p) { QuvSCAppendInstanceQuery(p, query); },
      [count] { *count = 0; },
      [count](xmlrpc_env *env, xmlrpc_value *r) { return QuvSCReadIntItem(env, r, 1, count); },
      [count] { *count = 0; });
}

QuvSCError
QuvSC_InstanceGetKey(QuvSCSession *s, const QuvSCCreds *creds, const char *instanceId,
                     char **key)
{
   if (s == NULL || instanceId == NULL || key == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   QuvSCError err = QuvSCValidateCreds(creds);
   if (err != QUVSC_SUCCESS) {
      return err;
   }
   return QuvSCStringResult(s, "InstanceGetKey",
                            [creds, instanceId](xmlrpc_value *p) {
                               QuvSCAppendCreds(p, creds);
                               QuvSCAppendString(p, instanceId);
                            },
                            key);
}

QuvSCError
QuvSC_InstanceVerify(QuvSCSession *s, const char *instanceId)
{
   if (s == NULL || instanceId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceVerify", QuvSCStrings({instanceId}));
}

QuvSCError
QuvSC_InstanceSetHostInfo(QuvSCSession *s, const char *instanceId, const QuvSCHostInfo *info)
{
   if (s == NULL || instanceId == NULL || info == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceSetHostInfo", [instanceId, info](xmlrpc_value *p) {
      QuvSCAppendString(p, instanceId);
      QuvSCAppendHostInfo(p, info);
   });
}

QuvSCError
QuvSC_InstanceSetGuestInfo(QuvSCSession *s, const char *instanceId, const QuvSCGuestInfo *info)
{
   if (s == NULL || instanceId == NULL || info == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceSetGuestInfo", [instanceId, info](xmlrpc_value *p) {
      QuvSCAppendString(p, instanceId);
      QuvSCAppendGuestInfo(p, info);
   });
}

QuvSCError
QuvSC_InstanceChangePassword(QuvSCSession *s, const char *instanceId, const char *oldPwd,
                             const char *newPwd)
{
   if (s == NULL || instanceId == NULL || newPwd == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceChangePassword", QuvSCStrings({instanceId, oldPwd, newPwd}));
}

QuvSCError
QuvSC_InstanceSetPassword(QuvSCSession *s, const char *instanceId, const char *pwd)
{
   if (s == NULL || instanceId == NULL || pwd == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceSetPassword", QuvSCStrings({instanceId, pwd}));
}

QuvSCError
QuvSC_InstanceGetAllCustomFieldNames(QuvSCSession *s, char ***names)
{
   if (s == NULL || names == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCRun(
      s, "InstanceGetAllCustomFieldNames", nullptr, [names] { *names = NULL; },
      [names](xmlrpc_env *env, xmlrpc_value *r) -> QuvSCError {
         char **list = (char **)Util_SafeCalloc(9, sizeof(char *));
         for (int i = 0; i < 9; i++) {
            QuvSCError err = QuvSCReadStringItem(env, r, i + 1, &list[i]);
            if (err != QUVSC_SUCCESS) {
               QuvSC_FreeCustomFieldNames(list);
               return err;
            }
         }
         *names = list;
         return QUVSC_SUCCESS;
      },
      [names] {
         QuvSC_FreeCustomFieldNames(*names);
         *names = NULL;
      });
}

QuvSCError
QuvSC_InstanceGetCustomFieldName(QuvSCSession *s, int index, char **name)
{
   if (s == NULL || name == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCStringResult(s, "InstanceGetCustomFieldName",
                            [index](xmlrpc_value *p) { QuvSCAppendInt(p, index); }, name);
}

QuvSCError
QuvSC_InstanceSetCustomFieldName(QuvSCSession *s, int index, const char *name)
{
   if (s == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceSetCustomFieldName", [index, name](xmlrpc_value *p) {
      QuvSCAppendInt(p, index);
      QuvSCAppendString(p, name);
   });
}

QuvSCError
QuvSC_InstanceGetState(QuvSCSession *s, const char *instanceId, int *state)
{
   if (s == NULL || instanceId == NULL || state == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCRun(
      s, "InstanceGetState", QuvSCStrings({instanceId}), [state] { *state = -1; },
      [state](xmlrpc_env *env, xmlrpc_value *r) { return QuvSCReadIntItem(env, r, 1, state); },
      [state] { *state = -1; });
}

QuvSCError
QuvSC_InstanceDelete(QuvSCSession *s, const char *instanceId)
{
   if (s == NULL || instanceId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceDelete", QuvSCStrings({instanceId}));
}

QuvSCError
QuvSC_InstanceRevoke(QuvSCSession *s, const char *instanceId)
{
   if (s == NULL || instanceId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceRevoke", QuvSCStrings({instanceId}));
}

QuvSCError
QuvSC_InstanceClearCustomField(QuvSCSession *s, int index)
{
   if (s == NULL || index < 0 || index > 8) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceClearCustomField",
                        [index](xmlrpc_value *p) { QuvSCAppendInt(p, index); });
}

QuvSCError
QuvSC_InstanceSetAllCustomFields(QuvSCSession *s, const char *instanceId,
                                 const char *const custom[9])
{
   if (s == NULL || instanceId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceSetAllCustomFields", [instanceId, custom](xmlrpc_value *p) {
      QuvSCAppendString(p, instanceId);
      for (int i = 0; i < 9; i++) {
         QuvSCAppendString(p, custom != NULL ? custom[i] : NULL);
      }
   });
}

QuvSCError
QuvSC_InstanceSetCustomField(QuvSCSession *s, const char *instanceId, int index,
                             const char *value)
{
   if (s == NULL || instanceId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "InstanceSetCustomField", [instanceId, index, value](xmlrpc_value *p) {
      QuvSCAppendString(p, instanceId);
      QuvSCAppendInt(p, index);
      QuvSCAppendString(p, value);
   });
}

QuvSCError
QuvSC_InstanceInfo(QuvSCSession *s, const char *instanceId, QuvSCInstanceInfo *info)
{
   if (s == NULL || instanceId == NULL || info == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCRecordResult(s, "InstanceInfo", QuvSCStrings({instanceId}),
                            &quvscInstanceInfoDesc, info);
}

QuvSCError
QuvSC_AccessRemove(QuvSCSession *s, const char *a, const char *b)
{
   if (s == NULL || a == NULL || b == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "AccessRemove", QuvSCStrings({a, b}));
}

QuvSCError
QuvSC_AccessAdd(QuvSCSession *s, const char *id, const QuvSCAccess *access)
{
   if (s == NULL || id == NULL || access == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "AccessAdd", [id, access](xmlrpc_value *p) {
      QuvSCAppendString(p, id);
      QuvSCAppendAccess(p, access);
   });
}

QuvSCError
QuvSC_PackageInfo(QuvSCSession *s, const char *packageId, QuvSCPackage *package)
{
   if (s == NULL || packageId == NULL || package == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCRecordResult(s, "PackageInfo", QuvSCStrings({packageId}), &quvscPackageDesc,
                            package);
}

QuvSCError
QuvSC_PackageUpdate(QuvSCSession *s, const QuvSCPackage *package)
{
   if (s == NULL || package == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "PackageUpdate",
                        [package](xmlrpc_value *p) { QuvSCAppendPackage(p, package); });
}

QuvSCError
QuvSC_PackageCreate(QuvSCSession *s, const QuvSCPackage *package)
{
   if (s == NULL || package == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "PackageCreate",
                        [package](xmlrpc_value *p) { QuvSCAppendPackage(p, package); });
}

QuvSCError
QuvSC_QuvDestroyPreview(QuvSCSession *s, const char *quvId)
{
   if (s == NULL || quvId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "QuvDestroyPreview", QuvSCStrings({quvId}));
}

QuvSCError
QuvSC_QuvDestroy(QuvSCSession *s, const char *quvId)
{
   if (s == NULL || quvId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "QuvDestroy", QuvSCStrings({quvId}));
}

QuvSCError
QuvSC_QuvInfo(QuvSCSession *s, const char *quvId, QuvSCQuv *quv)
{
   if (s == NULL || quvId == NULL || quv == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCRecordResult(s, "QuvInfo", QuvSCStrings({quvId}), &quvscQuvDesc, quv);
}

QuvSCError
QuvSC_QuvUpdate(QuvSCSession *s, const QuvSCQuv *quv)
{
   if (s == NULL || quv == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "QuvUpdate", [quv](xmlrpc_value *p) { QuvSCAppendQuv(p, quv); });
}

QuvSCError
QuvSC_QuvCreate(QuvSCSession *s, const QuvSCQuv *quv)
{
   if (s == NULL || quv == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCNoResult(s, "QuvCreate", [quv](xmlrpc_value *p) { QuvSCAppendQuv(p, quv); });
}

QuvSCError
QuvSC_LdapUserChangePassword(QuvSCSession *s, const char *instanceId, const QuvSCCreds *creds,
                             const char *newPwd)
{
   if (s == NULL || instanceId == NULL || newPwd == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   QuvSCError err = QuvSCValidateCreds(creds);
   if (err != QUVSC_SUCCESS) {
      return err;
   }
   return QuvSCNoResult(s, "LdapUserChangePassword", [instanceId, creds, newPwd](xmlrpc_value *p) {
      QuvSCAppendString(p, instanceId);
      QuvSCAppendCreds(p, creds);
      QuvSCAppendString(p, newPwd);
   });
}

QuvSCError
QuvSC_AuthenticateManager(QuvSCSession *s, const QuvSCCreds *creds)
{
   if (s == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   QuvSCError err = QuvSCValidateCreds(creds);
   if (err != QUVSC_SUCCESS) {
      return err;
   }
   return QuvSCNoResult(s, "AuthenticateManager",
                        [creds](xmlrpc_value *p) { QuvSCAppendCreds(p, creds); });
}

QuvSCError
QuvSC_SslCertsRetrieve(QuvSCSession *s, char **certs)
{
   if (s == NULL || certs == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCStringResult(s, "SslCertsRetrieve", nullptr, certs);
}

/* List methods. */

QuvSCError
QuvSC_UserDataQuery(QuvSCSession *s, const char *id, QuvSCUserData **data, int *count)
{
   if (s == NULL || id == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCListResult(s, "UserDataQuery", QuvSCStrings({id}), &quvscUserDataDesc, data,
                          count);
}

QuvSCError
QuvSC_UserDataListByPackage(QuvSCSession *s, const char *packageId, QuvSCUserData **data,
                            int *count)
{
   if (s == NULL || packageId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCListResult(s, "UserDataListByPackage", QuvSCStrings({packageId}),
                          &quvscUserDataDesc, data, count);
}

QuvSCError
QuvSC_UserDataListByQuv(QuvSCSession *s, const char *quvId, QuvSCUserData **data, int *count)
{
   if (s == NULL || quvId == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCListResult(s, "UserDataListByQuv", QuvSCStrings({quvId}), &quvscUserDataDesc,
                          data, count);
}

QuvSCError
QuvSC_InstanceQueryExt(QuvSCSession *s, const QuvSCInstanceQuery *query,
                       QuvSCInstanceInfo **infos, int *count)
{
   if (s == NULL || query == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCListResult(
      s, "InstanceQueryExt", [query](xmlrpc_value *p) { QuvSCAppendInstanceQuery(p, query); },
      &quvscInstanceInfoDesc, infos, count);
}

QuvSCError
QuvSC_AccessQuery(QuvSCSession *s, const char *text, int n, QuvSCAccess **access, int *count)
{
   if (s == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCListResult(s, "AccessQuery",
                          [text, n](xmlrpc_value *p) {
                             QuvSCAppendString(p, text);
                             QuvSCAppendInt(p, n);
                          },
                          &quvscAccessDesc, access, count);
}

QuvSCError
QuvSC_PackageQuery(QuvSCSession *s, const char *text, QuvSCPackage **packages, int *count)
{
   if (s == NULL || text == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCListResult(s, "PackageQuery", QuvSCStrings({text}), &quvscPackageDesc, packages,
                          count);
}

QuvSCError
QuvSC_QuvQuery(QuvSCSession *s, QuvSCQuv **quvs, int *count)
{
   if (s == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCListResult(s, "QuvQuery", nullptr, &quvscQuvDesc, quvs, count);
}

QuvSCError
QuvSC_MacPoolQuery(QuvSCSession *s, const char *text, QuvSCMacPool **pools, int *count)
{
   if (s == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   return QuvSCListResult(s, "MacPoolQuery", QuvSCStrings({text}), &quvscMacPoolDesc, pools,
                          count);
}
