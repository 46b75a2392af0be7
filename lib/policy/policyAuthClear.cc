/*
 * The clear-crypto challenge: a VM whose files are not encrypted has nothing a wrong
 * password would fail to open, so its policy keeps a key safe sealed under the user's ring
 * holding a fixed payload, and a password is right when its ring opens that safe.
 */
#include <stdlib.h>
#include <string.h>

#include "cryptoSecret.h"
#include "keySafe.h"
#include "log.h"
#include "policyInt.h"
#include "policyKeys.h"

/* The same in every policy that stores a challenge and every check of one. */
static const uint8 kChallengePayload[8] = {'Q', 'U', 'V', 'P', 'R', 'O', 'V', '\0'};

// Returns the exported safe as heap text that the caller must free, or NULL on any failure. The
// ring is only borrowed.
extern "C" char *
Policy_GetExportedChallengeKeySafeForRing(KeySafeUserRing *ring)
{
   if (ring == NULL) {
      return NULL;
   }
   KeySafe *safe = NULL;
   // sizeof takes in all eight bytes of the payload, the closing zero included, and the check
   // compares the same eight. Changing the payload would make challenges already stored in
   // policies fail as unexpected data.
   KeySafeError err = KeySafe_Create(ring, kChallengePayload, sizeof kChallengePayload, &safe);
   if (err != 0) {
      Log("Policy_GetExportedChallengeKeySafeForRing: could not create key safe: %s\n",
          KeySafe_Err2String(err));
      return NULL;
   }
   char *text = NULL;
   size_t length = 0;
   err = KeySafe_Export(safe, &text, &length);
   // The safe is released before the export result is looked at, so the failing and the succeeding
   // path both give it up.
   KeySafe_Destroy(safe);
   if (err != 0) {
      Log("Policy_GetExportedChallengeKeySafeForRing: could not export key safe: %s\n",
          KeySafe_Err2String(err));
      return NULL;
   }
   return text;
}

// The portable flag decides which property receives the challenge. PolicyCheckClearCryptoAuth
// reads just the non-portable one, so a challenge stored with portable TRUE has to be checked
// through PolicyCheckClearCryptoAuthNoState. With save FALSE the policy file is not written here
// and saving is left to the caller.
extern "C" PolicyError
PolicySetupClearCryptoAuth(PolicyState *state, KeySafeUserRing *ring, Bool portable,
                           Bool save)
{
   if (state == NULL || ring == NULL) {
      Log("PolicySetupClearCryptoAuth: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *challenge = Policy_GetExportedChallengeKeySafeForRing(ring);
   if (challenge == NULL) {
      Log("PolicySetupClearCryptoAuth: error creating authentication safe.\n");
      return POLICY_ERROR_CRYPTO;
   }
   PolicyError err = Policy_SetProperties(state,
                                          portable ? POLICY_PROP_MD_POCKET_DEPLOY_CHALLENGE
                                                   : POLICY_PROP_MD_AUTH_WITH_NO_ENC,
                                          challenge, POLICY_PROP_END);
   free(challenge);
   if (err != 0) {
      Log("PolicySetupClearCryptoAuth: could not set challenge: %d.\n", err);
      return err;
   }
   if (save) {
      err = Policy_SavePolicyFile(state);
      if (err != 0) {
         Log("PolicySetupClearCryptoAuth: could not save policy file: %d\n", err);
      }
   }
   return err;
}

// Works on the challenge text alone, so it also serves a caller that has no policy state at hand.
// A result of 0 means that the ring opened the safe and the payload matched.
extern "C" PolicyError
PolicyCheckClearCryptoAuthNoState(const char *challenge, KeySafeUserRing *ring)
{
   if (challenge == NULL || ring == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   KeySafe *safe = NULL;
   KeySafeError err = KeySafe_Import(challenge, strlen(challenge), &safe);
   if (err != 0) {
      Log("PolicyCheckClearCryptoAuthNoState: could not import key safe: %s\n",
          KeySafe_Err2String(err));
      return POLICY_ERROR_CRYPTO;
   }
   PolicyError result = 0;
   err = KeySafe_Unlock(NULL, safe, ring);
   // This is the one result that means a wrong password. PolicyAuthenticateMVM counts only
   // POLICY_ERROR_AUTH_FAILED towards the lockout, so a damaged challenge, reported as
   // POLICY_ERROR_CRYPTO, does not use up the user's attempts.
   if (err == KEYSAFE_ERROR_NEED_KEY) {
      result = POLICY_ERROR_AUTH_FAILED;
   } else if (err != 0) {
      Log("PolicyCheckClearCryptoAuthNoState: error unlocking key safe: %s\n",
          KeySafe_Err2String(err));
      result = POLICY_ERROR_CRYPTO;
   } else {
      const uint8 *data = NULL;
      size_t length = 0;
      // Opening the safe is not enough: a safe sealed under the same ring for another purpose
      // would open too, so the content is compared as well.
      err = KeySafe_GetData(safe, &data, &length);
      if (err != 0) {
         Log("PolicyCheckClearCryptoAuthNoState: error getting key safe data: %s\n",
             KeySafe_Err2String(err));
         result = POLICY_ERROR_CRYPTO;
      } else if (data == NULL || length == 0) {
         Log("PolicyCheckClearCryptoAuthNoState: no data found in key safe.\n");
         result = POLICY_ERROR_CRYPTO;
      } else if (length != sizeof kChallengePayload ||
                 memcmp(data, kChallengePayload, length) != 0) {
         // The length is compared first, so memcmp never reads beyond the eight payload bytes; a
         // safe holding nine bytes ends here without a byte comparison.
         Log("PolicyCheckClearCryptoAuthNoState: unexpected data found in key safe.\n");
         result = POLICY_ERROR_CRYPTO;
      }
   }
   // The data pointer came from the safe and is not freed on its own, so the comparison has to be
   // finished before this call.
   KeySafe_Destroy(safe);
   return result;
}

extern "C" PolicyError
PolicyCheckClearCryptoAuth(PolicyState *state, KeySafeUserRing *ring)
{
   if (state == NULL || ring == NULL) {
      Log("PolicyCheckClearCryptoAuth: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   char *challenge = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_AUTH_WITH_NO_ENC, &challenge,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyCheckClearCryptoAuth: could not get challenge: %d.\n", err);
      return err;
   }
   // A policy without a challenge gives POLICY_ERROR_BAD_STATE, not a failed password, because no
   // password could be judged against it.
   if (challenge == NULL || challenge[0] == '\0') {
      free(challenge);
      Log("PolicyCheckClearCryptoAuth: challenge not set.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   err = PolicyCheckClearCryptoAuthNoState(challenge, ring);
   free(challenge);
   return err;
}
