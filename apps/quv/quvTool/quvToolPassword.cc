/*
 * Passwords of the package tool: the administrator-mode check, and setPassword, which
 * re-keys an encrypted VM with its recovery key or stores a new clear-crypto challenge
 * for a VM that is not encrypted.
 *
 * Every password typed here is wiped on every way out of the function that read it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base64.h"
#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "file.h"
#include "keySafe.h"
#include "msg.h"
#include "policy.h"
#include "policyKeys.h"
#include "quvTool.h"
#include "vmEncryptor.h"

namespace {

const char kInternalError[] = QUVTOOL_MSG("adminModePasswordInternalError",
                                          "An internal error was encountered while trying to "
                                          "verify the Quv administrator mode password.\n");
const char kSetPasswordInternalError[] =
   QUVTOOL_MSG("setPasswordInternalError",
               "An internal error was encountered while trying to set the Quv up with a new "
               "password.\n");

/* A password as typed, wiped when it goes. */
struct Password {
   // Owned by this object; NULL when the read failed, which callers test before use.
   char *text = nullptr;
   explicit Password(char *t) : text(t) {}
   ~Password() { QuvToolFreePassword(text); }
   // A copy would leave two owners, and the same text would be freed twice.
   Password(const Password &) = delete;
   Password &operator=(const Password &) = delete;
};

} // namespace

// Returns NULL when no password could be read. Otherwise the caller owns the text and must release
// it with QuvToolFreePassword, not with free, so that it is wiped.
char *
QuvToolReadPassword(const char *promptMsg)
{
   QuvToolPrintMessage(promptMsg);
   // The read blocks, and standard output is fully buffered when it is not a terminal, so the
   // prompt has to be pushed out first.
   fflush(stdout);
   return Crypto_GetPassword(NULL, FALSE);
}

void
QuvToolFreePassword(char *password)
{
   Crypto_FreeString(password);
}

/*
 * The package's crypto state: 0 clear, 1 encrypted ("partial" or "encrypted"), -1 missing
 * or unknown.
 */
int
QuvToolCryptoState(Dictionary *policy)
{
   // The flag decides which level describes the package now: while runtime set-up is still due it
   // is the packaging level, afterwards the runtime level. A missing flag counts as set. With the
   // flag "0" and runtimeCrypto "encrypted" the result is 1.
   const char *key = Dict_GetBool(policy, TRUE, "metadata.needsRuntimeCryptoSetup")
                        ? "pkgSettings.pkgCrypto"
                        : "pkgSettings.runtimeCrypto";
   char *state = Dict_GetString(policy, NULL, "%s", key);
   // Stays -1 for a value not listed below, so callers stop with an error and do not take an
   // unknown level for clear.
   int result = -1;
   if (state != NULL) {
      if (strcasecmp(state, "clear") == 0) {
         result = 0;
      } else if (strcasecmp(state, "partial") == 0 || strcasecmp(state, "encrypted") == 0) {
         result = 1;
      }
   }
   free(state);
   return result;
}

// Asks for the password only when administrator mode is enabled; a missing setting counts as
// disabled. Both QuvToolSetPassword and QuvToolCloneToVM pass through here before they change
// anything. Each refusal prints its own message, so callers just return.
Bool
QuvToolCheckAdminPassword(Dictionary *policy)
{
   if (!Dict_GetBool(policy, FALSE, "policySet.adminOverride.enabled")) {
      QuvToolPrintMessage(QUVTOOL_MSG("noAdminMode",
                                      "Administrator mode must be enabled to perform this "
                                      "operation.\n"));
      return FALSE;
   }
   Password typed(QuvToolReadPassword(QUVTOOL_MSG("adminModePassword",
                                                  "Please enter the Quv administrator mode "
                                                  "password:\n")));
   // The policy engine holds the one verifier the GUI's administrator mode uses too.
   PolicyError err = typed.text == NULL ? POLICY_ERROR_CRYPTO
                                        : Policy_CheckAdminPassword(policy, typed.text);
   if (err == POLICY_ERROR_SUCCESS) {
      return TRUE;
   }
   // Only a real mismatch is reported as a wrong password. A failed read was mapped to
   // POLICY_ERROR_CRYPTO above and so ends in the internal-error message, like other engine
   // errors.
   if (err == POLICY_ERROR_AUTH_FAILED) {
      QuvToolPrintMessage(QUVTOOL_MSG("badAdminModePassword",
                                      "Incorrect Quv administrator mode password.\n"));
   } else {
      QuvToolPrintMessage(kInternalError);
   }
   return FALSE;
}

// Puts the new password into a temporary key ring and exports a challenge for that ring; the
// challenge, not the password, is what goes into the policy. Only the dictionary in memory
// changes, so the caller must have the policy written afterwards. Prints nothing itself.
Bool
QuvToolSetAuthWithNoEnc(Dictionary *policy, const char *newPassword)
{
   KeySafeUserRing *ring = NULL;
   char *challenge = NULL;
   if (KeySafeUserRing_Create(&ring) == KEYSAFE_SUCCESS &&
       KeySafeUserRing_AddPassphrase(ring, newPassword) == KEYSAFE_SUCCESS) {
      challenge = Policy_GetExportedChallengeKeySafeForRing(ring);
   }
   KeySafeUserRing_Destroy(ring);
   // The old challenge is replaced only once a new one exists, so a failure leaves the policy as
   // it was.
   if (challenge == NULL) {
      return FALSE;
   }
   Dict_SetString(policy, challenge, "metadata.goofyCryptoSupport.authWithNoEnc");
   free(challenge);
   return TRUE;
}

// Everything that can be decided without typing is checked before the first prompt: authentication
// type, crypto state and, for an encrypted VM, its configuration and recovery key. Then come the
// administrator password, the new password twice and, if encrypted, the recovery password. Nothing
// is changed until all of these have been entered and the two new entries agree.
Bool
QuvToolSetPassword(Dictionary *policy, const char *configPath, const char *recoveryKeyFile,
                   QuvToolRun *run)
{
   char *auth = Dict_GetString(policy, NULL, "metadata.currentAuthentication.auth");
   bool password = auth != NULL && strcasecmp(auth, "password") == 0;
   free(auth);
   if (!password) {
      QuvToolPrintMessage(QUVTOOL_MSG("notUsingPasswordAuth",
                                      "This Quv is not using password authentication.\n"));
      return FALSE;
   }
   int state = QuvToolCryptoState(policy);
   if (state < 0) {
      QuvToolPrintMessage(kSetPasswordInternalError);
      return FALSE;
   }
   bool encrypted = state == 1;
   // A VM in the clear needs neither file: its new password is recorded in the policy alone, and a
   // recovery key given for it is not used.
   if (encrypted) {
      if (!File_Exists(configPath)) {
         QuvToolPrintMessage(QUVTOOL_MSG("noConfigFile",
                                         "The Quv config file '%s' does not exist.\n"),
                             configPath);
         return FALSE;
      }
      if (!QuvToolHasRecoveryKey(policy, QUVTOOL_CMD_SET_PASSWORD, recoveryKeyFile)) {
         return FALSE;
      }
   }
   if (!QuvToolCheckAdminPassword(policy)) {
      return FALSE;
   }
   Password fresh(QuvToolReadPassword(QUVTOOL_MSG("passwordPrompt",
                                                  "Please enter the Quv's new password:\n")));
   // Not prompted for when the first read failed; both cases are caught by the one test below.
   Password confirmation(
      fresh.text == NULL ? NULL
                         : QuvToolReadPassword(QUVTOOL_MSG("confirmationPrompt",
                                                           "Please re-enter the Quv's new "
                                                           "password to confirm it:\n")));
   if (fresh.text == NULL || confirmation.text == NULL) {
      QuvToolPrintMessage(kSetPasswordInternalError);
      return FALSE;
   }
   // Exactly: a slip of the Shift key in one entry must not set a password nobody meant.
   if (strcmp(fresh.text, confirmation.text) != 0) {
      QuvToolPrintMessage(QUVTOOL_MSG("passwordMismatch",
                                      "The new password and confirmation do not match.\n"));
      return FALSE;
   }
   if (encrypted) {
      Password recovery(QuvToolReadPassword(QUVTOOL_MSG("recoveryKeyPrompt",
                                                        "Please enter the password protecting "
                                                        "the recovery key:\n")));
      // The recovery password is passed on in mangled form, the new password as typed. The mangled
      // copy is not covered by a Password object, so it is freed by hand right after its only use,
      // before the error is examined.
      char *mangled = NULL;
      if (recovery.text == NULL ||
          Crypto_ManglePassphrase(recovery.text, strlen(recovery.text), &mangled) != 0) {
         QuvToolPrintMessage(kSetPasswordInternalError);
         return FALSE;
      }
      VMEncryptorError err =
         VMEncryptor_ResetPassword(configPath, recoveryKeyFile, mangled, fresh.text);
      Crypto_FreeString(mangled);
      if (err != 0) {
         QuvToolPrintMessage(QUVTOOL_MSG("rekeyError",
                                         "An error was encountered while setting the Quv up "
                                         "with its new password.\n"));
         return FALSE;
      }
   } else if (!QuvToolSetAuthWithNoEnc(policy, fresh.text)) {
      QuvToolPrintMessage(kSetPasswordInternalError);
      return FALSE;
   }
   // The two flags are opposites. For an encrypted VM the re-keying worked on the configuration,
   // so that is committed and the policy dictionary, untouched here, is not written. For a clear
   // VM the new challenge exists only in the dictionary, which must be written or the password
   // change is lost.
   run->writePolicy = !encrypted;
   run->commitConfig = encrypted;
   return TRUE;
}

// The policy is asked first, so a package without a recovery key is refused even when a file was
// given; a missing setting counts as no key. Usage is shown only when the argument is missing,
// since only that is a mistake in the command line. The file is not opened or looked for here:
// QuvToolCloneToVM tests its existence itself.
Bool
QuvToolHasRecoveryKey(Dictionary *policy, QuvToolCommand command, const char *recoveryKeyFile)
{
   if (!Dict_GetBool(policy, FALSE, "metadata.currentAuthentication.recovery.useRecovery")) {
      QuvToolPrintMessage(QUVTOOL_MSG("noRecoveryKey1",
                                      "The Quv is not set up with a recovery key. The %s "
                                      "operation may not be performed on this Quv.\n"),
                          QuvToolCommandName(command));
      return FALSE;
   }
   if (recoveryKeyFile == NULL) {
      QuvToolPrintMessage(QUVTOOL_MSG("noRecoveryKeyFile",
                                      "Must specify a recovery key file.\n\n"));
      QuvToolUsage();
      return FALSE;
   }
   return TRUE;
}
