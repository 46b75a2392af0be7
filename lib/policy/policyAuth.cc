/*
 * Authentication rules: type names, the credentials record, failure texts, the lockout
 * counters, password strength, whether the password may change, and the action record.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cryptoSecret.h"
#include "log.h"
#include "msg.h"
#include "policyAuth.h"
#include "policyInt.h"
#include "policyServerInt.h"
#include "str.h"
#include "strutil.h"
#include "util.h"
#include "vm_assert.h"

/* ---- The credentials record ------------------------------------------------------------ */

static char *
DupOrEmpty(const char *text)
{
   char *copy = strdup(text != NULL ? text : "");
   if (copy == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   return copy;
}

extern "C" PolicyAuthData *
PolicyAuthData_New(int32 type)
{
   PolicyAuthData *data = (PolicyAuthData *)calloc(1, sizeof *data);
   if (data == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   data->type = type;
   return data;
}

extern "C" PolicyAuthData *
PolicyAuthData_NewPassword(const char *password)
{
   PolicyAuthData *data = PolicyAuthData_New(POLICY_AUTH_PASSWORD);
   data->password = DupOrEmpty(password);
   return data;
}

extern "C" PolicyAuthData *
PolicyAuthData_NewAD(const char *userName, const char *password, const char *domain)
{
   PolicyAuthData *data = PolicyAuthData_New(POLICY_AUTH_AD);
   data->userName = DupOrEmpty(userName);
   data->password = DupOrEmpty(password);
   data->domain = DupOrEmpty(domain);
   return data;
}

extern "C" PolicyAuthData *
PolicyAuthData_Copy(const PolicyAuthData *data)
{
   if (data == NULL) {
      return NULL;
   }
   PolicyAuthData *copy = PolicyAuthData_New(data->type);
   copy->password = data->password != NULL ? DupOrEmpty(data->password) : NULL;
   copy->userName = data->userName != NULL ? DupOrEmpty(data->userName) : NULL;
   copy->domain = data->domain != NULL ? DupOrEmpty(data->domain) : NULL;
   return copy;
}

extern "C" void
PolicyAuthData_Free(PolicyAuthData *data)
{
   if (data == NULL) {
      return;
   }
   Crypto_FreeString(data->password);
   Crypto_FreeString(data->userName);
   Crypto_FreeString(data->domain);
   Crypto_Free(data, sizeof *data);
}

/* ---- Type names ------------------------------------------------------------------------ */

extern "C" int
PolicyAuthTypeFromString(const char *name)
{
   if (name == NULL || name[0] == '\0' || strcasecmp(name, "none") == 0) {
      return POLICY_AUTH_NONE;
   }
   if (strcasecmp(name, "script") == 0) {
      return POLICY_AUTH_SCRIPT;
   }
   if (strcasecmp(name, "password") == 0 || strcasecmp(name, "token") == 0 ||
       strcasecmp(name, "tokenList") == 0) {
      return POLICY_AUTH_PASSWORD;
   }
   if (strcasecmp(name, "ad") == 0) {
      return POLICY_AUTH_AD;
   }
   Log("PolicyAuthTypeFromString: unknown authentication type \"%s\".\n", name);
   return POLICY_AUTH_UNKNOWN;
}

static const char *
TableName(const char *const *table, int count, int n)
{
   return n >= 0 && n < count ? table[n] : NULL;
}

extern "C" const char *
PolicyAuthTypeName(int type)
{
   static const char *const names[] = {"none", "script", "password", "ad"};
   return TableName(names, 4, type);
}

extern "C" const char *
PolicyServerAuthTypeName(int serverType)
{
   static const char *const names[] = {"none", "ad", "password", "script"};
   return TableName(names, 4, serverType);
}

extern "C" const char *
PolicyServerTokenTypeName(int serverType)
{
   static const char *const names[] = {"none", "ad", "token"};
   return TableName(names, 3, serverType);
}

/* ---- Type readers ---------------------------------------------------------------------- */

extern "C" PolicyError
PolicyGetCurrentAuthType(PolicyState *state, int *type)
{
   if (state == NULL || type == NULL) {
      Log("PolicyGetCurrentAuthType: Invalid arguments.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *name = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_CURRENT_AUTH, &name,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyGetCurrentAuthType: unable to get current auth type: %d.\n", err);
      return err;
   }
   *type = PolicyAuthTypeFromString(name);
   free(name);
   return 0;
}

extern "C" int
PolicyCurrentAuthType(PolicyState *state)
{
   int type = POLICY_AUTH_NONE;
   return PolicyGetCurrentAuthType(state, &type) == 0 ? type : POLICY_AUTH_NONE;
}

extern "C" int
PolicyGetPolicyAuthType(PolicyState *state)
{
   char *name = NULL;
   if (state == NULL ||
       Policy_GetProperties(state, POLICY_PROP_PS_AUTH, &name, POLICY_PROP_END) != 0) {
      return POLICY_AUTH_NONE;
   }
   int type = PolicyAuthTypeFromString(name);
   free(name);
   return type;
}

extern "C" int
PolicyGetUpdateAuthType(PolicyState *state)
{
   char *name = NULL;
   Bool needsUpdate = FALSE;
   if (state == NULL ||
       Policy_GetProperties(state, POLICY_PROP_MD_CURRENT_AUTH, &name,
                            POLICY_PROP_MD_NEEDS_POLICY_UPDATE, &needsUpdate,
                            POLICY_PROP_END) != 0) {
      return POLICY_AUTH_NONE;
   }
   int type = PolicyAuthTypeFromString(name);
   free(name);
   /* A server's pending update is authenticated afresh: the old method no longer counts. */
   if (state->useServer && needsUpdate && type != POLICY_AUTH_SCRIPT) {
      return POLICY_AUTH_NONE;
   }
   return type;
}

extern "C" Bool
PolicyAuthenticationSwitchedToPassword(PolicyState *state)
{
   char *current = NULL, *policy = NULL;
   if (state == NULL ||
       Policy_GetProperties(state, POLICY_PROP_MD_CURRENT_AUTH, &current, POLICY_PROP_PS_AUTH,
                            &policy, POLICY_PROP_END) != 0) {
      Log("PolicyAuthenticationSwitchedToPassword: error getting auth types.\n");
      return FALSE;
   }
   Bool switched = current != NULL && policy != NULL &&
                   PolicyAuthTypeFromString(policy) == POLICY_AUTH_PASSWORD &&
                   PolicyAuthTypeFromString(current) != POLICY_AUTH_PASSWORD;
   free(current);
   free(policy);
   return switched;
}

/* ---- Messages -------------------------------------------------------------------------- */

static char *
Localised(const char *literal)
{
   char *text = Msg_GetString(literal);
   if (text == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   return text;
}

extern "C" char *
PolicyAuthFailureMessage(int type)
{
   switch (type) {
   case POLICY_AUTH_SCRIPT:
      return Localised("@&!*@*@(msg.policy.authenticateMVM.badScript)Access to this Quv was "
                       "denied by the authentication script. Please contact your Quv "
                       "administrator for more information.");
   case POLICY_AUTH_PASSWORD:
      return Localised("@&!*@*@(msg.policy.authenticateMVM.badPassword)The password that you "
                       "entered is invalid.");
   case POLICY_AUTH_AD:
      return Localised("@&!*@*@(msg.policy.authenticateMVM.badCredentials)The authentication "
                       "credentials that you entered are invalid.");
   default:
      return Localised("@&!*@*@(msg.policy.authenticateMVM.badKey)An internal error occured "
                       "while performing Quv authentication.");
   }
}

/* ---- Lockout --------------------------------------------------------------------------- */

extern "C" PolicyError
Policy_AuthenticationUpdateLockout(PolicyState *state, Bool succeeded, int32 *threshold,
                                   char **duration, Bool *blocked)
{
   if (state == NULL || blocked == NULL) {
      Log("Policy_AuthenticationUpdateLockout: Invalid arguments.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool enabled = FALSE, wasBlocked = FALSE;
   int32 limit = 0, attempts = 0, seconds = 0;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_LOCKOUT_ENABLED, &enabled,
                                          POLICY_PROP_PS_LOCKOUT_THRESHOLD, &limit,
                                          POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS, &attempts,
                                          POLICY_PROP_PS_LOCKOUT_DURATION, &seconds,
                                          POLICY_PROP_MD_LOCKOUT_BLOCKED, &wasBlocked,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_AuthenticationUpdateLockout: Could not get lockout properties.\n");
      return err;
   }
   Bool nowBlocked = FALSE;
   if (succeeded && !wasBlocked && attempts == 0) {
      /* Nothing to clear: the policy file is not rewritten at every successful start. */
   } else if (succeeded) {
      err = Policy_SetProperties(state, POLICY_PROP_MD_LOCKOUT_BLOCKED, (Bool)FALSE,
                                 POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS, (int32)0,
                                 POLICY_PROP_END);
      if (err != 0) {
         Log("Policy_AuthenticationUpdateLockout: Could not clear lockout fields.\n");
         return err;
      }
   } else if (!enabled) {
      return 0;
   } else {
      int32 count = attempts + 1;
      if (limit - count > 0) {
         err = Policy_SetProperties(state, POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS, count,
                                    POLICY_PROP_END);
         if (err != 0) {
            Log("Policy_AuthenticationUpdateLockout: Could not increment wrong attempts.\n");
            return err;
         }
      } else {
         err = Policy_SetProperties(state, POLICY_PROP_MD_LOCKOUT_TIME,
                                    Policy_ComputeCurrentTime(), POLICY_PROP_MD_LOCKOUT_BLOCKED,
                                    (Bool)TRUE, POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS, (int32)0,
                                    POLICY_PROP_END);
         if (err != 0) {
            Log("Policy_AuthenticationUpdateLockout: Could not set lockout fields.\n");
            return err;
         }
         nowBlocked = TRUE;
      }
   }
   if (!(succeeded && !wasBlocked && attempts == 0)) {
      err = Policy_SavePolicyFile(state);
      if (err != 0) {
         Log("Policy_AuthenticationUpdateLockout: Could not save policy file.\n");
         return err;
      }
   }
   if (duration != NULL) {
      *duration = enabled ? PolicyFormatSeconds(seconds) : NULL;
   }
   if (threshold != NULL) {
      *threshold = enabled ? limit : 0;
   }
   *blocked = nowBlocked;
   return 0;
}

/* ---- Password strength ----------------------------------------------------------------- */

extern "C" PolicyError
Policy_CheckPasswordStrength(PolicyState *state, const PolicyAuthData *creds, char **message)
{
   if (state == NULL || creds == NULL || message == NULL) {
      Log("Policy_CheckPasswordStrength: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if ((creds->type != POLICY_AUTH_PASSWORD && creds->type != POLICY_AUTH_AD) ||
       creds->password == NULL) {
      Log("Policy_CheckPasswordStrength: credentials of type %d carry no password.\n",
          creds->type);
      return POLICY_ERROR_BAD_STATE;
   }
   int32 minLength = 0;
   Bool complexity = FALSE, upper = FALSE, lower = FALSE, digit = FALSE, symbol = FALSE;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_PW_MIN_LENGTH, &minLength,
                                          POLICY_PROP_PS_PW_COMPLEXITY, &complexity,
                                          POLICY_PROP_PS_PW_REQUIRE_UPPER, &upper,
                                          POLICY_PROP_PS_PW_REQUIRE_LOWER, &lower,
                                          POLICY_PROP_PS_PW_REQUIRE_DIGIT, &digit,
                                          POLICY_PROP_PS_PW_REQUIRE_SYMBOL, &symbol,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CheckPasswordStrength: could not get password policies: %d.\n", err);
      return err;
   }
   if (!complexity) {
      return 0;
   }
   const char *pw = creds->password;
   Bool weak = FALSE;
   if (minLength > 0 && strlen(pw) < (size_t)minLength) {
      Log("Policy_CheckPasswordStrength: password not long enough.\n");
      weak = TRUE;
   } else {
      Bool sawUpper = FALSE, sawLower = FALSE, sawDigit = FALSE, sawSymbol = FALSE;
      for (const unsigned char *p = (const unsigned char *)pw; *p != '\0'; p++) {
         if (isupper(*p)) {
            sawUpper = TRUE;
         } else if (islower(*p)) {
            sawLower = TRUE;
         } else if (isdigit(*p)) {
            sawDigit = TRUE;
         } else if (ispunct(*p)) {
            sawSymbol = TRUE;
         }
      }
      if ((upper && !sawUpper) || (lower && !sawLower) || (digit && !sawDigit) ||
          (symbol && !sawSymbol)) {
         Log("Policy_CheckPasswordStrength: password missing required character.\n");
         weak = TRUE;
      }
   }
   if (!weak) {
      return 0;
   }
   char *parts[5];
   parts[0] = upper ? Localised("@&!*@*@(msg.policy.weakPassword.upperCase) An upper case "
                                "letter (A-Z) must be specified.")
                    : DupOrEmpty(NULL);
   parts[1] = lower ? Localised("@&!*@*@(msg.policy.weakPassword.lowerCase) A lower case "
                                "letter (a-z) must be specified.")
                    : DupOrEmpty(NULL);
   parts[2] = digit ? Localised("@&!*@*@(msg.policy.weakPassword.digit) A digit (0-9) must be "
                                "specified.")
                    : DupOrEmpty(NULL);
   parts[3] = symbol ? Localised("@&!*@*@(msg.policy.weakPassword.symbol) A symbol or a "
                                 "punctuation mark must be specified.")
                     : DupOrEmpty(NULL);
   if (minLength > 0) {
      char *format = Localised("@&!*@*@(msg.policy.weakPassword.length) Your password must be "
                               "at least %d characters long.");
      parts[4] = Str_Asprintf(NULL, format, minLength);
      free(format);
   } else {
      parts[4] = DupOrEmpty(NULL);
   }
   char *format = Localised("@&!*@*@(msg.policy.weakPassword)Your new password does not meet "
                            "your Quv's strength requirements: %s%s%s%s%s");
   char *text = Str_Asprintf(NULL, format, parts[0], parts[1], parts[2], parts[3],
                             parts[4] != NULL ? parts[4] : "");
   free(format);
   for (char *part : parts) {
      free(part);
   }
   if (*message == NULL) {
      *message = text;
   } else {
      free(text);
   }
   return POLICY_ERROR_AUTH_FAILED;
}

/* ---- Password change ------------------------------------------------------------------- */

extern "C" Bool
Policy_CanChangePassword(PolicyState *state)
{
   if (state == NULL) {
      Log("Policy_CanChangePassword: Invalid policy state.\n");
      return FALSE;
   }
   int32 frequency = 0;
   if (Policy_GetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, &frequency,
                            POLICY_PROP_END) != 0) {
      Log("Policy_CanChangePassword: Could not get update frequency.\n");
      return FALSE;
   }
   /* A server VM that never updates could never tell its server of the new password. */
   if (state->useServer && frequency == -1) {
      return FALSE;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == NULL) {
      Log("Policy_CanChangePassword: Could not get mvm action.\n");
      return FALSE;
   }
   Bool pending = action->policyUpdate;
   free(action);
   if (pending) {
      return PolicyGetPolicyAuthType(state) == POLICY_AUTH_PASSWORD;
   }
   int type = POLICY_AUTH_NONE;
   if (PolicyGetCurrentAuthType(state, &type) != 0) {
      Log("Policy_CanChangePassword: Could not get current auth type.\n");
      return FALSE;
   }
   if (type == POLICY_AUTH_PASSWORD) {
      return TRUE;
   }
   if (type == POLICY_AUTH_AD) {
      return PolicyServerIsPwdChangeCapable(state);
   }
   return FALSE;
}

/* ---- Lists and the action record ------------------------------------------------------- */

extern "C" char **
PolicySplitList(const char *text, int *count)
{
   if (count != NULL) {
      *count = 0;
   }
   if (text == NULL || text[0] == '\0' || count == NULL) {
      return NULL;
   }
   int n = 1;
   for (const char *p = strchr(text, ','); p != NULL; p = strchr(p + 1, ',')) {
      if (p[1] != '\0') {
         n++;
      }
   }
   char **tokens = (char **)calloc(n, sizeof *tokens);
   if (tokens == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   size_t index = 0;
   int got = 0;
   for (; got < n; got++) {
      tokens[got] = StrUtil_GetNextToken(&index, text, ",");
      if (tokens[got] == NULL) {
         break;
      }
   }
   *count = got;
   return tokens;
}

extern "C" PolicyMVMAction *
Policy_GetMVMAction(PolicyState *state)
{
   if (state == NULL) {
      return NULL;
   }
   Bool runtimeSetup = FALSE, update = FALSE, revert = FALSE, mac = FALSE, upgrade = FALSE;
   int32 snapshotUid = -1;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP,
                                          &runtimeSetup, POLICY_PROP_MD_NEEDS_POLICY_UPDATE,
                                          &update, POLICY_PROP_PKG_REVERT_TO_INSTALL, &revert,
                                          POLICY_PROP_MD_NEEDS_MAC_SETUP, &mac,
                                          POLICY_PROP_MD_NEEDS_UPGRADE, &upgrade,
                                          POLICY_PROP_MD_REIMAGE_SNAPSHOT_UID, &snapshotUid,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_GetMVMAction: error getting properties: %d.\n", err);
      return NULL;
   }
   PolicyMVMAction *action = (PolicyMVMAction *)calloc(1, sizeof *action);
   if (action == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   action->runtimeCryptoSetup = runtimeSetup;
   action->imageCustomization = PolicyImcGetRequiredFlag(state);
   action->revertToInstalledSnapshot = revert && snapshotUid == -1;
   action->any = action->runtimeCryptoSetup || action->imageCustomization ||
                 action->revertToInstalledSnapshot;
   action->policyUpdate = update;
   action->macSetup = mac;
   action->upgrade = upgrade;
   return action;
}
