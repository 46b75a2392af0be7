/*
 * Authentication rules of managed VMs: the vocabulary of authentication types and their
 * names, the credentials record the user's input travels in, the user-facing failure
 * texts, the lockout counters that failed password attempts drive, the password-strength
 * rules a new password must meet, whether the password may change, and the record of
 * set-up actions a VM still needs.
 *
 * Ownership: a PolicyAuthData belongs to its caller and is released with
 * PolicyAuthData_Free, which overwrites every secret with zeros first. Strings and
 * records handed out are the caller's (free()). An authentication-type name outside the
 * vocabulary, or a server number outside its table, reads as POLICY_AUTH_UNKNOWN (-1);
 * the operations that need a known type fail with POLICY_ERROR_BAD_STATE on it.
 */
#ifndef POLICY_AUTH_H
#define POLICY_AUTH_H

#include "policy.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Beside the types of policy.h: a name or number outside the vocabulary. */
enum {
   POLICY_AUTH_UNKNOWN = -1,
};

typedef struct PolicyAuthData {
   int32 type;
   char *password;    /* type 2 and 3 */
   char *userName;    /* type 3 */
   char *domain;      /* type 3 */
} PolicyAuthData;

PolicyAuthData *PolicyAuthData_New(int32 type);
PolicyAuthData *PolicyAuthData_NewPassword(const char *password);
PolicyAuthData *PolicyAuthData_NewAD(const char *userName, const char *password,
                                     const char *domain);
PolicyAuthData *PolicyAuthData_Copy(const PolicyAuthData *data);
void PolicyAuthData_Free(PolicyAuthData *data);

int PolicyAuthTypeFromString(const char *name);
/* Names of the type tables; NULL for a number outside the table. */
const char *PolicyAuthTypeName(int type);
const char *PolicyServerAuthTypeName(int serverType);
const char *PolicyServerTokenTypeName(int serverType);

PolicyError PolicyGetCurrentAuthType(PolicyState *state, int *type);
int PolicyCurrentAuthType(PolicyState *state);
int PolicyGetPolicyAuthType(PolicyState *state);
int PolicyGetUpdateAuthType(PolicyState *state);
Bool PolicyAuthenticationSwitchedToPassword(PolicyState *state);

char *PolicyAuthFailureMessage(int type);

PolicyError Policy_AuthenticationUpdateLockout(PolicyState *state, Bool succeeded,
                                               int32 *threshold, char **duration,
                                               Bool *blocked);
/* 0 when the new password is strong enough, POLICY_ERROR_AUTH_FAILED and a message when not. */
PolicyError Policy_CheckPasswordStrength(PolicyState *state, const PolicyAuthData *creds,
                                         char **message);
Bool Policy_CanChangePassword(PolicyState *state);
/*
 * Changes the user's password. A server VM's server changes it; an encrypted VM without a
 * server answers *rekeyNeeded TRUE and changes nothing (its caller re-seals the keys); a
 * clear one checks the old password against its challenge and stores a new one.
 */
PolicyError Policy_ChangePassword(PolicyState *state, const PolicyAuthData *oldCreds,
                                  const PolicyAuthData *newCreds, Bool *rekeyNeeded,
                                  char **message);

/* The comma-separated tokens of text (NULL and 0 for the empty text); free each and the array. */
char **PolicySplitList(const char *text, int *count);

/*
 * Authenticates the user by the VM's method: flags 1 contact the management server, 2
 * validate the VM's encryption with the ring. The ring is handed out through ringOut when
 * given. A locked VM gives POLICY_ERROR_LOCKED_OUT without trying the credentials.
 */
PolicyError PolicyAuthenticateMVM(PolicyState *state, const char *configPath,
                                  KeyLocatorState *locator, const PolicyAuthData *creds,
                                  int flags,
                                  void (*progress)(void *data, char *message, int percent),
                                  void *progressData, KeySafeUserRing **ringOut,
                                  char **message);

/* The launcher's entry: both flags, no ring out, then the MAC set-up a VM still needs. */
PolicyError Policy_AuthenticateMVM(PolicyState *state, const char *configPath,
                                   KeyLocatorState *locator, const PolicyAuthData *creds,
                                   void (*progress)(void *data, char *message, int percent),
                                   void *progressData, char **message);

typedef struct PolicyMVMAction {
   Bool runtimeCryptoSetup;
   Bool imageCustomization;
   Bool revertToInstalledSnapshot;
   Bool any;
   Bool policyUpdate;
   Bool macSetup;
   Bool upgrade;
} PolicyMVMAction;

PolicyMVMAction *Policy_GetMVMAction(PolicyState *state);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_AUTH_H */
