/*
 * zorvik-quvtool's run: start-up, the argument rules, the portable VM's shadow copy, the
 * policy file (its path, ring, load and version), the command, the write back and the
 * shadow commits, and the final line.
 *
 * The policy file is written only when the command changed it and succeeded, so a
 * failure, or a command that only reads, leaves the file exactly as it was.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cryptoFipsHooks.h"
#include "dictionary.h"
#include "diskLib.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "posix.h"
#include "preference.h"
#include "productState.h"
#include "quvTool.h"
#include "snapshotRoaming.h"
#include "unicodeTypes.h"
#include "userLocale.h"
#include "util.h"
#include "vm_assert.h"

namespace {

const char kProductName[] = "zorvik-quvtool";

struct CommandEntry {
   QuvToolCommand command;
   const char *word;
};

const CommandEntry kCommands[] = {
   {QUVTOOL_CMD_SET_PASSWORD, "setPassword"},
   {QUVTOOL_CMD_CLONE_TO_VM, "cloneToVM"},
   {QUVTOOL_CMD_CHECK_MASTER_ID, "checkMasterID"},
   {QUVTOOL_CMD_CONFIGURE_NAT_SUBNET, "configureNATSubnet"},
   {QUVTOOL_CMD_CONFIGURE_AUTO_BRIDGING, "configureAutoBridging"},
};

bool
IsHelpWord(const char *word)
{
   static const char *const help[] = {"-h", "-help", "--help", "/?"};
   for (const char *h : help) {
      if (strcasecmp(word, h) == 0) {
         return true;
      }
   }
   return false;
}

char *
Copy(const char *text)
{
   char *copy = strdup(text);
   ASSERT_MEM_ALLOC(copy);
   return copy;
}

/* The given path names the master when it, or its absolute form, is the master's path. */
bool
IsMasterPath(const char *given, const char *master)
{
   if (strcasecmp(given, master) == 0) {
      return true;
   }
   char *full = File_FullPath(given);
   bool same = full != NULL && strcasecmp(full, master) == 0;
   free(full);
   return same;
}

bool
BaseNameIs(const char *path, const char *name)
{
   char *base = NULL;
   File_GetPathName(path, NULL, &base);
   bool same = base != NULL && strcasecmp(base, name) == 0;
   free(base);
   return same;
}

enum Outcome { GO_ON, FAILED, USAGE_ONLY };

/* Steps 4 to 6 of the argument rules: the shadow copy, the parameters, leftovers. */
Outcome
PrepareRun(const QuvToolWords &w, QuvToolRun *run)
{
   run->configPath = Copy(w.config);
   SnapshotError se = Snapshot_InitRoamingVMCache(run->configPath, FALSE, &run->cache);
   if (!Snapshot_IsSuccess(se)) {
      run->cache = NULL;
      QuvToolPrintMessage(QUVTOOL_MSG("pocketQuvInitError",
                                      "An error was encountered checking if this is a "
                                      "pocket Quv.\n"));
      return FAILED;
   }
   if (run->cache != NULL) {
      run->masterPath = Snapshot_GetMasterConfigFile(run->cache);
      if (run->masterPath == NULL) {
         QuvToolPrintMessage(QUVTOOL_MSG("pocketQuvInitError2",
                                         "An error was encountered preparing to operate on "
                                         "this Diroru Quv.\n"));
         return FAILED;
      }
      if (IsMasterPath(run->configPath, run->masterPath) &&
          Snapshot_GetShadowLevel(run->cache) != 0) {
         char *shadow = Snapshot_GetShadowConfigFile(run->cache);
         if (shadow == NULL) {
            QuvToolPrintMessage(QUVTOOL_MSG("pocketQuvInitError3",
                                            "An error was encountered preparing to operate "
                                            "on this Diroru Quv.\n"));
            return FAILED;
         }
         free(run->configPath);
         run->configPath = shadow;
      }
   }

   switch (w.command) {
   case QUVTOOL_CMD_SET_PASSWORD:
      if (w.param != NULL) {
         run->recoveryKeyFile = Copy(w.param);
      }
      break;
   case QUVTOOL_CMD_CHECK_MASTER_ID:
      if (w.idMissing) {
         QuvToolPrintMessage(QUVTOOL_MSG("masterIDNeeded", "Must specify an ID to test.\n\n"));
         QuvToolUsage();
         return FAILED;
      }
      run->masterID = Copy(w.param);
      if (BaseNameIs(run->configPath, "host.vmpl")) {
         run->policyPath = Copy(run->configPath);
      }
      break;
   case QUVTOOL_CMD_CLONE_TO_VM:
      if (w.param != NULL) {
         run->newConfigPath = File_FullPath(w.param);
         if (run->newConfigPath == NULL) {
            QuvToolPrintMessage(QUVTOOL_MSG("badCloneTarget",
                                            "The target config file specified is invalid.\n"));
            return FAILED;
         }
      }
      if (!QuvToolCheckCloneTarget(run->newConfigPath)) {
         return FAILED;
      }
      if (w.param2 != NULL) {
         run->recoveryKeyFile = File_FullPath(w.param2);
         if (run->recoveryKeyFile == NULL) {
            run->recoveryKeyFile = Copy(w.param2);
         }
      }
      break;
   default:
      break;
   }
   if (w.tooMany) {
      QuvToolPrintMessage(QUVTOOL_MSG("tooManyOptions", "Too many options specified.\n\n"));
      QuvToolUsage();
      return USAGE_ONLY;
   }
   return GO_ON;
}

/* Path, existence, ring, load, version and the managed-VM refusal. */
bool
OpenPolicy(QuvToolRun *run)
{
   if (run->policyPath == NULL) {
      run->policyPath = Util_DeriveFileName(run->configPath, NULL, "vmpl");
      if (run->policyPath == NULL) {
         QuvToolPrintMessage(QUVTOOL_MSG("couldNotComputePolicyFilePath",
                                         "Could not compute policy file path.\n"));
         return false;
      }
   }
   if (!File_Exists(run->policyPath)) {
      QuvToolPrintMessage(QUVTOOL_MSG("policyFileDoesNotExist",
                                      "The policy file '%s' does not appear to exist.\n"),
                          run->policyPath);
      return false;
   }
   if (!Obfuskey_CreateObfusRing(run->policyPath, &run->ring)) {
      run->ring = NULL;
      QuvToolPrintMessage(QUVTOOL_MSG("couldNotComputeKeyForPolicyFile",
                                      "Could not compute key for policy file.\n"));
      return false;
   }
   run->policy = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(run->policy, run->policyPath, NULL, run->ring,
                                 DICT_LEVEL_FILE)) {
      Msg_Reset(TRUE);
      QuvToolPrintMessage(QUVTOOL_MSG("failedToLoadPolicyFile", "Failed to load policy file.\n"));
      return false;
   }
   int32 version = Dict_GetLong(run->policy, 1, "header.support.version");
   if (version < 2 || version > 4) {
      QuvToolPrintMessage(QUVTOOL_MSG("incompatibleVersion",
                                      "This version of %s is not compatible with this Quv.\n"),
                          ProductState_GetName());
      return false;
   }
   if (run->command == QUVTOOL_CMD_SET_PASSWORD &&
       Dict_GetLong(run->policy, 0, "header.policyServer.useServer") == 1) {
      QuvToolPrintMessage(QUVTOOL_MSG("illegalOperation",
                                      "This operation is not allowed on a managed Quv.\n"));
      return false;
   }
   return true;
}

bool
RunTheCommand(QuvToolRun *run)
{
   switch (run->command) {
   case QUVTOOL_CMD_SET_PASSWORD:
      return QuvToolSetPassword(run->policy, run->configPath, run->recoveryKeyFile, run);
   case QUVTOOL_CMD_CLONE_TO_VM:
      run->writePolicy = FALSE;
      return QuvToolCloneToVM(run->policy, run->configPath, run->newConfigPath,
                              run->recoveryKeyFile);
   case QUVTOOL_CMD_CHECK_MASTER_ID:
      // Only reads: rewriting host.vmpl here would race with the detection daemon.
      run->writePolicy = FALSE;
      return QuvToolCheckMasterID(run->policy, run->masterID);
   case QUVTOOL_CMD_CONFIGURE_NAT_SUBNET:
      return QuvToolConfigureNATSubnet(run->policy, run);
   case QUVTOOL_CMD_CONFIGURE_AUTO_BRIDGING:
      run->writePolicy = FALSE;
      return QuvToolConfigureAutoBridging(run->policy);
   default:
      return false;
   }
}

/* The write back and, for a shadow copy, the commits to the master. */
bool
WriteBack(QuvToolRun *run)
{
   bool written = false;
   if (run->writePolicy) {
      if (!Dictionary_Write(run->policy, run->policyPath)) {
         Msg_Reset(TRUE);
         QuvToolPrintMessage(QUVTOOL_MSG("policyWriteFailed",
                                         "Could not write out updated policy file. "
                                         "Aborting.\n"));
         return false;
      }
      written = true;
   }
   if (run->cache == NULL || Snapshot_GetShadowLevel(run->cache) == 0) {
      return true;
   }
   if (written &&
       !Snapshot_IsSuccess(Snapshot_SessionCommitPolicyFiles(run->masterPath))) {
      QuvToolPrintMessage(QUVTOOL_MSG("failedToCommitPolicyFileChanges",
                                      "Failed to commit changes to the Diroru Quv's policy "
                                      "file.\n"));
      return false;
   }
   if (run->commitConfig &&
       !Snapshot_IsSuccess(Snapshot_SessionCommitPartial(run->cache, FALSE, NULL, NULL))) {
      QuvToolPrintMessage(QUVTOOL_MSG("failedToCommitConfigFileChanges",
                                      "Failed to commit changes to the Diroru Quv's config "
                                      "file.\n"));
      return false;
   }
   return true;
}

int
Finish(QuvToolRun *run, int result)
{
   bool quiet = result == 0 && run->command == QUVTOOL_CMD_CONFIGURE_NAT_SUBNET;
   QuvToolFreeRun(run);
   if (quiet) {
      fflush(stdout);
      return 0;
   }
   return QuvToolEndRun(result);
}

} // namespace

QuvToolCommand
QuvToolLookupCommand(const char *word)
{
   for (const CommandEntry &c : kCommands) {
      if (word != NULL && strcasecmp(word, c.word) == 0) {
         return c.command;
      }
   }
   return QUVTOOL_CMD_NONE;
}

const char *
QuvToolCommandName(QuvToolCommand command)
{
   for (const CommandEntry &c : kCommands) {
      if (c.command == command) {
         return c.word;
      }
   }
   return NULL;
}

QuvToolWords
QuvToolParseWords(int argc, char *const *argv)
{
   QuvToolWords w;
   if (argc < 2 || argv[1] == NULL || IsHelpWord(argv[1])) {
      w.outcome = QUVTOOL_WORDS_HELP;
      return w;
   }
   w.commandWord = argv[1];
   w.command = QuvToolLookupCommand(argv[1]);
   if (w.command == QUVTOOL_CMD_NONE) {
      w.outcome = QUVTOOL_WORDS_UNRECOGNIZED;
      return w;
   }
   if (argc < 3 || argv[2] == NULL) {
      w.outcome = QUVTOOL_WORDS_NO_CONFIG;
      return w;
   }
   w.config = argv[2];
   int next = 3;
   switch (w.command) {
   case QUVTOOL_CMD_SET_PASSWORD:
      if (next < argc) {
         w.param = argv[next++];
      }
      break;
   case QUVTOOL_CMD_CHECK_MASTER_ID:
      if (next < argc) {
         w.param = argv[next++];
      } else {
         w.idMissing = TRUE;
      }
      break;
   case QUVTOOL_CMD_CLONE_TO_VM:
      if (next < argc) {
         w.param = argv[next++];
      }
      if (next < argc) {
         w.param2 = argv[next++];
      }
      break;
   default:
      break;
   }
   w.tooMany = next < argc;
   w.outcome = QUVTOOL_WORDS_OK;
   return w;
}

int
QuvToolEndRun(int result)
{
   if (result != 0) {
      QuvToolPrintMessage(QUVTOOL_MSG("failure", "Operation failed.\n"));
   } else {
      QuvToolPrintMessage(QUVTOOL_MSG("success", "Operation succeeded.\n"));
   }
   fflush(stdout);
   return result == 0 ? 0 : 255;
}

void
QuvToolFreeRun(QuvToolRun *run)
{
   free(run->configPath);
   free(run->masterPath);
   free(run->policyPath);
   free(run->masterID);
   free(run->newConfigPath);
   free(run->recoveryKeyFile);
   if (run->policy != NULL) {
      Dictionary_Free(run->policy);
   }
   KeySafeUserRing_Destroy(run->ring);
   Snapshot_FreeRoamingVMCache(run->cache);
   *run = QuvToolRun();
}

void
QuvToolPrintMessage(const char *idFmt, ...)
{
   va_list ap;
   va_start(ap, idFmt);
   char *text = Msg_VFormat(idFmt, ap);
   va_end(ap);
   if (text != NULL) {
      Posix_Printf("%s", text);
      free(text);
   }
}

void
QuvToolUsage(void)
{
   const char *name = ProductState_GetName();
   const char *setPassword = QuvToolCommandName(QUVTOOL_CMD_SET_PASSWORD);
   QuvToolPrintMessage(QUVTOOL_MSG("usage1", "%s version %s\n\n"), name,
                       ProductState_GetFullVersion());
   QuvToolPrintMessage(QUVTOOL_MSG("usage2",
                                   "Usage: %s COMMAND <Quv config file> [PARAMETERS]\n\n"
                                   "COMMAND            PARAMETERS                 "
                                   "DESCRIPTION\n"),
                       name);
   QuvToolPrintMessage(QUVTOOL_MSG("usage3",
                                   "%s        Path to recovery key file  Resets the Quv's "
                                   "password\n"
                                   "%s          New clone config file      Clones a non-Quv "
                                   "virtual\n"
                                   "                   Path to recovery key file  machine "
                                   "from the Quv\n"
                                   "\nPassword Prompts:\n"
                                   "All commands will prompt for the Quv administrator mode "
                                   "password. The\n"
                                   "%s command will also prompt for the recovery key "
                                   "password and the\n"
                                   "new Quv password.\n"),
                       setPassword, QuvToolCommandName(QUVTOOL_CMD_CLONE_TO_VM), setPassword);
   QuvToolPrintMessage(QUVTOOL_MSG("usage4",
                                   "\nExamples:\n"
                                   "  %s setPassword myQuv.kyrn recKey.priv\n"
                                   "  %s cloneToVM myQuv.kyrn clone.kyrn recKey.priv\n"),
                       name, name);
}

void
QuvToolDisableCoreDumps(void)
{
   // Typed passwords live in this process: no core file, and no other process of the
   // user reads its memory.
   struct rlimit none = {0, 0};
   setrlimit(RLIMIT_CORE, &none);
   prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

Bool
QuvToolStartup(int *argc, char ***argv)
{
   QuvToolDisableCoreDumps();
   Unicode_Init(*argc, argv, NULL);
   char *language = Locale_GetUserLanguage();
   Msg_SetLocale(language, "zorvik");
   free(language);
   CryptoFips_SetVmcryptolibCallbacksEx(Log, Warning, Panic);
   Preference_IDontWantPoll();
   Preference_Init();
   Bool diskLib = DiskLib_Init();
   char *version = Copy(ProductState_GetVersion());
   ProductState_Set(PRODUCT_LUMET, kProductName, version, ProductState_GetBuildNumber(), 0);
   free(version);
   if (!diskLib) {
      QuvToolPrintMessage(QUVTOOL_MSG("failedDiskLib", "Failed to initialize the disk library.\n"));
      return FALSE;
   }
   return TRUE;
}

int
QuvToolRunCommand(int argc, char **argv)
{
   QuvToolWords w = QuvToolParseWords(argc, argv);
   QuvToolRun run;
   switch (w.outcome) {
   case QUVTOOL_WORDS_HELP:
      QuvToolUsage();
      fflush(stdout);
      return 255;
   case QUVTOOL_WORDS_UNRECOGNIZED:
      QuvToolPrintMessage(QUVTOOL_MSG("unrecognizedCommand", "Unrecognized command '%s'.\n\n"),
                          w.commandWord);
      QuvToolUsage();
      fflush(stdout);
      return 255;
   case QUVTOOL_WORDS_NO_CONFIG:
      QuvToolPrintMessage(QUVTOOL_MSG("configFileNeeded", "A config file must be specified.\n\n"));
      QuvToolUsage();
      return Finish(&run, -1);
   case QUVTOOL_WORDS_OK:
      break;
   }
   run.command = w.command;
   switch (PrepareRun(w, &run)) {
   case FAILED:
      return Finish(&run, -1);
   case USAGE_ONLY:
      QuvToolFreeRun(&run);
      fflush(stdout);
      return 255;
   case GO_ON:
      break;
   }
   if (!OpenPolicy(&run) || !RunTheCommand(&run) || !WriteBack(&run)) {
      return Finish(&run, -1);
   }
   return Finish(&run, 0);
}

/*
 * The fatal hook the libraries call. No core file: the process may hold passwords that
 * were typed at its prompts.
 */
extern "C" void
Panic(const char *fmt, ...)
{
   static int panicking;
   char text[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   if (panicking++ == 0) {
      Warning("Panic: %s\n", text);
      Util_Backtrace(0);
   }
   fflush(stdout);
   _exit(255);
}
