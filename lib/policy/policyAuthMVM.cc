/*
 * Authentication of a managed VM's user for a VM without a management server: the
 * lockout first, then the ring for the policy's method, checked against the clear-crypto
 * challenge or the VM's encrypted configuration; failed passwords drive the lockout.
 */
#include <stdlib.h>
#include <string.h>

#include "dictionary.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policyAuth.h"
#include "policyInt.h"
#include "policyKeys.h"
#include "policyServerAuth.h"
#include "policySetup.h"
#include "str.h"

// Declared by hand, so this must be kept in step with the definition: with C linkage the parameter
// types are not part of the symbol, and the linker would not notice a difference.
extern "C" PolicyError PolicyValidateMVMEncryption(PolicyState *state, const char *configPath,
                                                   KeySafeUserRing *ring,
                                                   KeyLocatorState *locator, char **message);

// Returns heap text for the caller to free. A translated format has to keep the conversions in the
// order text, text, number, because the arguments are passed by position.
static char *
LockoutText(const char *remaining, int32 threshold)
{
   char *noun = PolicyGetMVMName();
   char *format = Msg_GetString("@&!*@*@(msg.policy.authenticateMVM.lockout)This %s will be "
                                "locked for %s because of %d or more failed authentication "
                                "attempts.");
   char *text = Str_Asprintf(NULL, format, noun, remaining != NULL ? remaining : "", threshold);
   free(format);
   free(noun);
   return text;
}


// *message must be NULL or a heap pointer on entry, since it is freed and tested further down.
// *ringOut can stay NULL on success: a clear VM checked here by script or password hands out no
// ring.
extern "C" PolicyError
PolicyAuthenticateMVM(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                      const PolicyAuthData *creds, int flags,
                      void (*progress)(void *data, char *message, int percent),
                      void *progressData, KeySafeUserRing **ringOut, char **message)
{
   static const char fn[] = "PolicyAuthenticateMVM";
   if (state == NULL || configPath == NULL || locator == NULL || creds == NULL ||
       message == NULL) {
      Log("%s: invalid arguments to function.\n", fn);
      return POLICY_ERROR_INVALID_ARGS;
   }
   if (ringOut != NULL) {
      *ringOut = NULL;
   }
   Bool password = creds->type == POLICY_AUTH_PASSWORD;
   if (password) {
      int32 threshold = 0;
      char *remaining = NULL;
      Bool locked = FALSE;
      // The lockout is consulted before any ring is built, so during a lockout even the right
      // password is refused. A lockout state that cannot be read refuses as well.
      PolicyError err = Policy_CheckAuthenticationLockout(state, &threshold, &remaining, &locked);
      if (err != 0) {
         Log("Policy_AuthenticateMVM: Could not check authentication lockout.\n");
         return err;
      }
      if (locked) {
         PolicySetMessage(message, LockoutText(remaining, threshold));
         free(remaining);
         return POLICY_ERROR_LOCKED_OUT;
      }
      free(remaining);
   }
   int level = POLICY_CRYPTO_CLEAR;
   PolicyError err = PolicyGetCurrentCryptoLevels(state, &level, NULL);
   if (err != 0) {
      Log("%s: could not get runtime crypto property: %d.\n", fn, err);
      return err;
   }
   KeySafeUserRing *ring = NULL;
   // With a server the credential type is not examined here; directory credentials, which the last
   // branch below refuses, therefore pass through this call.
   if (state->useServer) {
      err = PolicyAuthenticateServerMVM(state, locator, creds, flags, level, progress,
                                        progressData, &ring, message);
   } else if (creds->type == POLICY_AUTH_SCRIPT) {
      if (progress != NULL) {
         char *text = Msg_GetString("@&!*@*@(msg.policy.runningAuthScript)Running "
                                    "authentication script...");
         // The text is freed right after the callback returns, so a callback that wants to keep it
         // has to make its own copy.
         progress(progressData, text, -1);
         free(text);
      }
      // For a clear VM the ring serves only to open the challenge and is destroyed at once, so
      // ring stays NULL. For an encrypted VM the ring is built but not tried; a wrong key shows up
      // in the validation below.
      if (level == POLICY_CRYPTO_CLEAR) {
         KeySafeUserRing *check = NULL;
         err = PolicySetupScriptRing(state, locator, 0, &check, message);
         if (err == 0) {
            err = PolicyCheckClearCryptoAuth(state, check);
         }
         KeySafeUserRing_Destroy(check);
      } else {
         err = PolicySetupScriptRing(state, locator, 0, &ring, message);
      }
   } else if (creds->type == POLICY_AUTH_NONE) {
      // With no credentials, a clear VM or one for which PolicyIsMvdi holds passes with err 0 and
      // no ring; other encrypted VMs need the implicit key.
      if (level != POLICY_CRYPTO_CLEAR && !PolicyIsMvdi(state)) {
         err = PolicyRetrieveImplicitAuthKey(state, locator, &ring);
         if (err != 0) {
            Log("%s: failed to get implicit authentication key: %d.\n", fn, err);
         }
      }
   } else if (password) {
      if (level == POLICY_CRYPTO_CLEAR) {
         KeySafeUserRing *check = NULL;
         err = PolicySetupPassphraseRing(NULL, creds, &check);
         if (err == 0) {
            err = PolicyCheckClearCryptoAuth(state, check);
            if (err != 0) {
               Log("%s: failed password check for clear crypto authentication: %d.\n", fn, err);
            }
         }
         KeySafeUserRing_Destroy(check);
      } else {
         err = PolicySetupPassphraseRing(locator, creds, &ring);
         if (err != 0) {
            Log("%s: failed to set up passphrase ring: %d.\n", fn, err);
         }
      }
   } else {
      /* Directory credentials need the server, and the type comes from outside. */
      Log("%s: credentials of type %d need a server.\n", fn, creds->type);
      err = POLICY_ERROR_INVALID_ARGS;
   }
   if (ring != NULL) {
      /*
       * The validation opens the configuration more than once with this ring; the key
       * derived from the password for its salt is kept for this authentication only.
       */
      KeySafeUserRing_KeepDerivedKeys(ring, TRUE);
   }
   // Bit 2 of flags asks for the configuration to be opened. For an encrypted VM without a server
   // this is the step that tries the ring, so without the bit a wrong password is not noticed
   // here.
   if (err == 0 && (flags & 2) != 0) {
      err = PolicyValidateMVMEncryption(state, configPath, ring, locator, message);
      if (err != 0) {
         Log("%s: error validating MVM encryption level: %d.\n", fn, err);
      }
   }
   // This has to come after the validation, which is where a wrong password for an encrypted VM
   // comes to light. Failing to clear the lockout fields is logged but does not spoil the
   // successful authentication.
   if (err == 0 && password) {
      Bool blocked = FALSE;
      if (Policy_AuthenticationUpdateLockout(state, TRUE, NULL, NULL, &blocked) != 0) {
         Log("%s: Could not clear lockout fields.\n", fn);
      }
   }
   // The setting is undone before the ring is handed over, because ring is NULL afterwards and the
   // caller would receive a ring that still keeps its derived keys.
   if (ring != NULL) {
      KeySafeUserRing_KeepDerivedKeys(ring, FALSE);
   }
   if (err == 0 && ringOut != NULL) {
      *ringOut = ring;
      // Ownership moves to the caller; clearing the local pointer keeps the destroy below from
      // releasing the ring under it.
      ring = NULL;
   }
   KeySafeUserRing_Destroy(ring);

   if (err == POLICY_ERROR_AUTH_FAILED) {
      Bool locked = FALSE;
      int32 threshold = 0;
      char *remaining = NULL;
      if (password) {
         // Only failed passwords are counted. If the count cannot be stored, its error replaces
         // the authentication failure, and the general message at the end is used when nothing
         // else has set one.
         PolicyError lockErr =
            Policy_AuthenticationUpdateLockout(state, FALSE, &threshold, &remaining, &locked);
         if (lockErr != 0) {
            Log("%s: Could not update lockout fields.\n", fn);
            err = lockErr;
         }
      }
      if (err == POLICY_ERROR_AUTH_FAILED) {
         char *failure = PolicyAuthFailureMessage(creds->type);
         free(*message);
         // When this very attempt triggers the lockout, the user gets both texts joined, the
         // failure first, and the result changes to POLICY_ERROR_LOCKED_OUT.
         if (locked) {
            char *lockText = LockoutText(remaining, threshold);
            *message = Str_Asprintf(NULL, "%s%s", failure, lockText);
            free(lockText);
            free(failure);
            err = POLICY_ERROR_LOCKED_OUT;
         } else {
            *message = failure;
         }
      }
      free(remaining);
      // The property becomes TRUE for a failed password and FALSE for another kind of failed
      // credentials; it is also set when the attempt has just caused a lockout.
      Policy_SetProperties(state, POLICY_PROP_EFFECT_FAILED_PASSWORD_AUTH, password,
                           POLICY_PROP_END);
   }
   if (err != 0 && *message == NULL) {
      char *noun = PolicyGetMVMName();
      char *format = Msg_GetString("@&!*@*@(msg.policy.authenticateMVM.failure)An internal "
                                   "error occured while performing %s authentication.");
      *message = Str_Asprintf(NULL, format, noun);
      free(format);
      free(noun);
   }
   return err;
}

// Authenticates with validation switched on, then sets up the MAC address if the policy still asks
// for it. A failing MAC set-up fails the whole call, although the credentials were accepted and
// the lockout fields already handled.
extern "C" PolicyError
Policy_AuthenticateMVM(PolicyState *state, const char *configPath, KeyLocatorState *locator,
                       const PolicyAuthData *creds,
                       void (*progress)(void *data, char *message, int percent),
                       void *progressData, char **message)
{
   if (state == NULL || configPath == NULL) {
      Log("Policy_AuthenticateMVM: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *ignored = NULL;
   // A caller that passes no message pointer gets a local one instead, so the code below can use
   // msg without testing it; that text is freed at the end.
   char **msg = message != NULL ? message : &ignored;
   /* The ring lives on for the MAC set-up, which may have to open the configuration. */
   KeySafeUserRing *ring = NULL;
   // The flags value 3 contains bit 2, so PolicyAuthenticateMVM validates the configuration before
   // it reports success.
   PolicyError err = PolicyAuthenticateMVM(state, configPath, locator, creds, 3, progress,
                                           progressData, &ring, msg);
   if (err == 0) {
      Bool needsMac = FALSE;
      err = Policy_GetProperties(state, POLICY_PROP_MD_NEEDS_MAC_SETUP, &needsMac,
                                 POLICY_PROP_END);
      if (err != 0) {
         Log("Policy_AuthenticateMVM: Could not get mac setup needed property.\n");
      } else if (needsMac) {
         char *mac = NULL;
         err = PolicySetMACAddress(state, configPath, NULL, ring, locator, &mac, msg);
         free(mac);
         if (err != 0) {
            Log("Policy_AuthenticateMVM: Could not setup MAC address.\n");
         }
      }
   }
   KeySafeUserRing_Destroy(ring);
   // Covers the early returns of PolicyAuthenticateMVM, such as a lockout check that failed, which
   // come back before its own general message is built.
   if (err != 0 && *msg == NULL) {
      char *noun = PolicyGetMVMName();
      char *format = Msg_GetString("@&!*@*@(msg.policy.authenticateMVM.failure)An internal "
                                   "error occured while performing %s authentication.");
      *msg = Str_Asprintf(NULL, format, noun);
      free(format);
      free(noun);
   }
   free(ignored);
   return err;
}
