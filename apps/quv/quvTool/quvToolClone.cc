/*
 * cloneToVM: a plain VM, without policy and without encryption, made from the managed
 * VM; the target check that runs while the arguments are read; the progress line.
 *
 * A clone that cannot be finished is deleted, so no half-converted VM is left.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policy.h"
#include "quvTool.h"
#include "snapshot.h"
#include "snapshotRoaming.h"
#include "vmEncryptor.h"

namespace {

const char kExtension[] = ".kyrn";
const char kCloneInternalError[] =
   QUVTOOL_MSG("cloneToVMInternalError",
               "An internal error was encountered while trying to clone your Quv into a "
               "non-Quv virtual machine.\n");

// Process-wide state shared by QuvToolProgress and QuvToolResetProgress. The value -1 equals no
// real percentage, so the first report of a clone is printed even when it is 0.
int lastPercent = -1;

// The comparison ignores case and is strict on length: a name that is nothing but the extension
// does not count. "a.KYRN" has 6 characters against 5 and passes, while ".kyrn" has 5 against 5
// and fails.
bool
EndsWithExtension(const char *name)
{
   size_t n = strlen(name), e = sizeof kExtension - 1;
   return n > e && strcasecmp(name + n - e, kExtension) == 0;
}

Bool
RemoveCloneEntries(const char *newConfigPath)
{
   // One rewrite of the clone's configuration drops both kinds of entries.
   return Snapshot_RemoveRoamingVMEntriesAnd(newConfigPath, Policy_UnsetPolicyEntries);
}

// Best effort: a failed delete goes to the log only, because both callers are already on a path
// that returns FALSE. The ring must still be alive here, so callers destroy it afterwards.
void
DeleteClone(const char *newConfigPath, KeySafeUserRing *ring)
{
   char *parent = NULL;
   SnapshotError e = Snapshot_DeleteVM(newConfigPath, FALSE, NULL, ring, &parent);
   if (!Snapshot_IsSuccess(e)) {
      Log("QuvToolCloneToVM: could not delete the unfinished clone '%s': %s\n", newConfigPath,
          Snapshot_Err2String(e));
   }
   free(parent);
}

} // namespace

Bool (*QuvToolCleanClone)(const char *newConfigPath) = RemoveCloneEntries;

// Runs the cheap tests on the name first, then the tests that touch the disk, and stops at the
// first failure with one message. It accepts a target only when the name has the right extension,
// nothing exists at the path, and its directory can be listed and holds no other VM configuration.
// The directory has to exist already; nothing is created here.
Bool
QuvToolCheckCloneTarget(const char *newConfigPath)
{
   if (newConfigPath == NULL) {
      QuvToolPrintMessage(QUVTOOL_MSG("newConfigFileNeeded",
                                      "Must specify a new config file name.\n\n"));
      QuvToolUsage();
      return FALSE;
   }
   // The extension is tested on the last path component alone. For "vms/.kyrn" the whole path is
   // longer than the extension and would pass, but the component ".kyrn" is rejected.
   const char *base = strrchr(newConfigPath, '/');
   if (!EndsWithExtension(base != NULL ? base + 1 : newConfigPath)) {
      QuvToolPrintMessage(QUVTOOL_MSG("cloneTargetExtension",
                                      "New config file name must end in '%s'.\n"),
                          kExtension);
      return FALSE;
   }
   if (File_Exists(newConfigPath)) {
      QuvToolPrintMessage(QUVTOOL_MSG("cloneTargetExists",
                                      "The target config file '%s' already exists.\n"),
                          newConfigPath);
      return FALSE;
   }
   char *dir = NULL;
   File_GetPathName(newConfigPath, &dir, NULL);
   // A path without a directory part gives an empty string, which cannot be listed or shown in a
   // message. "new.kyrn" is therefore looked up in "." and "/new.kyrn" in "/".
   if (dir != NULL && dir[0] == '\0') {
      free(dir);
      dir = strdup(newConfigPath[0] == '/' ? "/" : ".");
   }
   char **names = NULL;
   // A directory name that could not be obtained is folded into the same -1 as a failed listing,
   // so both end in the badCloneTarget message. With a negative count the clean-up loop below does
   // not run and names is freed without its entries being touched.
   int count = dir != NULL ? File_ListDirectory(dir, &names) : -1;
   Bool ok = TRUE;
   if (count < 0) {
      QuvToolPrintMessage(QUVTOOL_MSG("badCloneTarget",
                                      "The target config file specified is invalid.\n"));
      ok = FALSE;
   }
   for (int i = 0; ok && i < count; i++) {
      if (!EndsWithExtension(names[i])) {
         continue;
      }
      // A directory whose name ends in the extension is no configuration file and does not block
      // the clone. If the path cannot be built for lack of memory, the entry is treated as a VM,
      // so the doubt leads to a refusal. asprintf leaves the pointer undefined on failure, hence
      // the explicit NULL.
      char *entry = NULL;
      if (asprintf(&entry, "%s/%s", dir, names[i]) < 0) {
         entry = NULL;
      }
      if (entry == NULL || !File_IsDirectory(entry)) {
         QuvToolPrintMessage(QUVTOOL_MSG("directoryContainsVM",
                                         "Invalid clone target. The directory '%s' already "
                                         "contains a virtual machine.\n"),
                             dir);
         ok = FALSE;
      }
      free(entry);
   }
   for (int i = 0; i < count; i++) {
      free(names[i]);
   }
   free(names);
   free(dir);
   return ok;
}

// Serves as the unlock test as well: it succeeds only when the configuration loads with this ring,
// so QuvToolCloneToVM learns of a wrong key before any copying starts. TRUE with *name still NULL
// is possible, when the configuration has no displayName. The caller frees the name.
Bool
QuvToolGetDisplayName(const char *configPath, KeySafeUserRing *ring, char **name)
{
   *name = NULL;
   Dictionary *dict = Dictionary_Create();
   Bool ok = Dictionary_LoadAndUnlock(dict, configPath, NULL, ring, DICT_LEVEL_FILE);
   if (ok) {
      *name = Dict_GetString(dict, NULL, "displayName");
   } else {
      // The caller prints its own text for this failure, so the messages left by the load are
      // dropped.
      Msg_Reset(TRUE);
   }
   Dictionary_Free(dict);
   return ok;
}

void
QuvToolResetProgress(void)
{
   lastPercent = -1;
}

// Callback for VMEncryptor_CloneVM; label is the localised word that the caller keeps alive during
// the clone. Repeated percentages are skipped: reports of 0, 0, 1 print two lines' worth of text,
// each written over the last by the carriage return. Only 100 ends the line.
Bool
QuvToolProgress(void *label, int percent)
{
   if (percent != lastPercent) {
      QuvToolPrintMessage(QUVTOOL_MSG("progressDone", "\r%s: %d%% done.%s"),
                          (const char *)label, percent, percent == 100 ? "\n" : "");
      // Below 100 the text has no newline, so a line-buffered terminal would hold it back without
      // this flush.
      fflush(stdout);
      lastPercent = percent;
   }
   return TRUE;
}

// Expects QuvToolCheckCloneTarget to have accepted newConfigPath beforehand. This function does
// not repeat that check, and on failure it deletes whatever VM is at that path. The checks run
// from cheap to costly: configuration present, administrator password, crypto state, recovery key,
// then the copy. The policy is only read.
Bool
QuvToolCloneToVM(Dictionary *policy, const char *configPath, const char *newConfigPath,
                 const char *recoveryKeyFile)
{
   if (!File_Exists(configPath)) {
      QuvToolPrintMessage(QUVTOOL_MSG("noConfigFile",
                                      "The Quv config file '%s' does not exist.\n"),
                          configPath);
      return FALSE;
   }
   if (!QuvToolCheckAdminPassword(policy)) {
      return FALSE;
   }
   int state = QuvToolCryptoState(policy);
   if (state < 0) {
      QuvToolPrintMessage(kCloneInternalError);
      return FALSE;
   }
   // Stays NULL for a package in the clear; the later calls then work without a key.
   KeySafeUserRing *ring = NULL;
   if (state == 1) {
      if (!QuvToolHasRecoveryKey(policy, QUVTOOL_CMD_CLONE_TO_VM, recoveryKeyFile)) {
         return FALSE;
      }
      if (!File_Exists(recoveryKeyFile)) {
         QuvToolPrintMessage(QUVTOOL_MSG("nonExistantRecoveryKeyFile",
                                         "The specified recovery key file '%s' does not "
                                         "exist.\n"),
                             recoveryKeyFile);
         return FALSE;
      }
      char *typed = QuvToolReadPassword(QUVTOOL_MSG("recoveryKeyPrompt",
                                                    "Please enter the password protecting the "
                                                    "recovery key:\n"));
      // The recovery key file is opened with the mangled form of the password, not with the typed
      // text. The typed text is wiped before the result is examined, so success and failure both
      // leave no copy behind.
      char *mangled = NULL;
      bool mangledOk =
         typed != NULL && Crypto_ManglePassphrase(typed, strlen(typed), &mangled) == 0;
      QuvToolFreePassword(typed);
      if (!mangledOk) {
         QuvToolPrintMessage(kCloneInternalError);
         return FALSE;
      }
      VMEncryptorError err = VMEncryptor_GetRecoveryKey(recoveryKeyFile, mangled, NULL, &ring);
      Crypto_FreeString(mangled);
      if (err != 0) {
         QuvToolPrintMessage(QUVTOOL_MSG("badRecKey",
                                         "The input recovery key file could not be unlocked "
                                         "with the password provided.\n"));
         return FALSE;
      }
   }

   char *displayName = NULL;
   if (!QuvToolGetDisplayName(configPath, ring, &displayName)) {
      KeySafeUserRing_Destroy(ring);
      QuvToolPrintMessage(QUVTOOL_MSG("unlockFailure", "Failed to unlock Quv with recovery key.\n"));
      return FALSE;
   }
   // Both strings are handed to the clone call, label as the callback's data, and so are freed
   // only after it returns.
   char *label = Msg_GetString(QUVTOOL_MSG("cloneProgress", "Cloning"));
   char *message = NULL;
   QuvToolResetProgress();
   VMEncryptorError err =
      VMEncryptor_CloneVM(configPath, NULL, ring, 0, FALSE, newConfigPath, displayName,
                          VMENCRYPTOR_STATE_NONE, NULL, NULL, QuvToolProgress, label, &message);
   free(label);
   free(displayName);
   Bool ok = TRUE;
   if (err != 0) {
      // Prefers the encryptor's detailed message and falls back to the text of the error code. The
      // fallback is duplicated so that either branch gives a string that can be freed.
      char *text = message != NULL ? Msg_GetStringSafe(message)
                                   : strdup(VMEncryptor_Err2String(err));
      QuvToolPrintMessage(QUVTOOL_MSG("cloneFailed",
                                      "Failed to clone Quv to non-Quv virtual machine: %s.\n"),
                          text != NULL ? text : "");
      free(text);
      // The encryptor leaves a clone that failed after its copy: it is not a usable VM.
      if (File_Exists(newConfigPath)) {
         DeleteClone(newConfigPath, ring);
      }
      ok = FALSE;
   } else if (!QuvToolCleanClone(newConfigPath)) {
      DeleteClone(newConfigPath, ring);
      ok = FALSE;
   }
   free(message);
   // Released last, because DeleteClone above still needs it.
   KeySafeUserRing_Destroy(ring);
   return ok;
}
