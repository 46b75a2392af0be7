/*
 * Password change of a managed VM: a server VM's server changes it; an encrypted VM
 * without a server leaves the re-keying to its caller; a clear one gets a new challenge.
 */
#include <stdlib.h>

#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policyAuth.h"
#include "policyInt.h"
#include "policyKeys.h"
#include "policyServerAuth.h"

// Proves the old password against the stored challenge, then stores a challenge sealed under the
// new password's ring. Both rings are created and released here; the credentials stay with the
// caller.
static PolicyError
ChangeClearChallenge(PolicyState *state, const PolicyAuthData *oldCreds,
                     const PolicyAuthData *newCreds)
{
   if (oldCreds->password == NULL || newCreds->password == NULL) {
      Log("PolicyChangePasswordForClearCryptoAuth: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   KeySafeUserRing *newRing = NULL, *oldRing = NULL;
   // The new ring is built before the old password is tested, so a new password that yields no
   // ring ends the call with the stored challenge untouched.
   PolicyError err = PolicySetupPassphraseRing(NULL, newCreds, &newRing);
   if (err != 0) {
      Log("PolicyChangePasswordForClearCryptoAuth: could not create ring for new password: "
          "%d.\n", err);
      return err;
   }
   err = PolicySetupPassphraseRing(NULL, oldCreds, &oldRing);
   if (err != 0) {
      Log("PolicyChangePasswordForClearCryptoAuth: could not create ring for old password: "
          "%d.\n", err);
   } else {
      err = PolicyCheckClearCryptoAuth(state, oldRing);
      // POLICY_ERROR_AUTH_FAILED just means the old password was wrong, an ordinary outcome that
      // goes back to the caller without a log line here.
      if (err != 0 && err != POLICY_ERROR_AUTH_FAILED) {
         Log("PolicyChangePasswordForClearCryptoAuth: problem testing old password %d.\n", err);
      }
   }
   if (err == 0) {
      // This must follow the check: it overwrites the property that PolicyCheckClearCryptoAuth
      // reads, so run earlier it would have the old password tested against the new challenge.
      // FALSE selects that property instead of the portable one, and TRUE writes the policy file.
      err = PolicySetupClearCryptoAuth(state, newRing, FALSE, TRUE);
      if (err != 0) {
         Log("PolicyChangePasswordForClearCryptoAuth: could not set up challenge for new "
             "password: %d.\n", err);
      }
   }
   KeySafeUserRing_Destroy(oldRing);
   KeySafeUserRing_Destroy(newRing);
   return err;
}

// A caller may read *rekeyNeeded after a return of 0; most error returns leave it unwritten.
// *message must hold NULL or a real message on entry, because the clear path reads it before
// filling it.
extern "C" PolicyError
Policy_ChangePassword(PolicyState *state, const PolicyAuthData *oldCreds,
                      const PolicyAuthData *newCreds, Bool *rekeyNeeded, char **message)
{
   if (state == NULL || oldCreds == NULL || newCreds == NULL || rekeyNeeded == NULL ||
       message == NULL) {
      Log("Policy_ChangePassword: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (!Policy_CanChangePassword(state)) {
      Log("Policy_ChangePassword: attempt to change the password of an MVM not using AD or "
          "password authentication.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   int type = POLICY_AUTH_NONE;
   PolicyError err = PolicyGetCurrentAuthType(state, &type);
   if (err != 0) {
      Log("Policy_ChangePassword: unable to get current auth type: %d.\n", err);
      return err;
   }
   if (type != POLICY_AUTH_PASSWORD && type != POLICY_AUTH_AD) {
      Log("Policy_ChangePassword: current auth type %d has no password to change.\n", type);
      return POLICY_ERROR_INVALID_ARGS;
   }
   // The server branch comes before the refusal of directory credentials below, since those are
   // valid exactly when a server is in use.
   if (state->useServer) {
      *rekeyNeeded = FALSE;
      return PolicyServerChangePassword(state, oldCreds, newCreds, message);
   }
   if (type == POLICY_AUTH_AD) {
      /* Directory credentials need the server; Policy_CanChangePassword refused them. */
      Log("Policy_ChangePassword: directory credentials without a server.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   int level = POLICY_CRYPTO_CLEAR;
   err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   if (err != 0) {
      Log("Policy_ChangePassword: unable to get current crypto level: %d.\n", err);
      return err;
   }
   // Neither password has been tested when this returns 0 with *rekeyNeeded TRUE; the caller has
   // to prove the old one while it re-keys.
   if (level != POLICY_CRYPTO_CLEAR) {
      *rekeyNeeded = TRUE;
      return 0;
   }
   err = ChangeClearChallenge(state, oldCreds, newCreds);
   if (err != 0) {
      Log("Policy_ChangePassword: error changing password for clear crypto authentication: "
          "%d.\n", err);
      if (*message == NULL) {
         *message = Msg_GetString("@&!*@*@(msg.policy.changePassword.badPassword)The password "
                                  "you entered is incorrect.");
      }
      return err;
   }
   *rekeyNeeded = FALSE;
   return 0;
}
