/*
 * zorvik-quvtool, the administrator's command-line tool for a managed-VM package: the
 * state of one run and the steps the program, its tests and its fuzz targets share.
 *
 * Every text goes to standard output as a localised message. Strings in a run are its
 * own and are freed by QuvToolFreeRun; passwords never outlive the function that read
 * them and are wiped before they are freed.
 */
#ifndef QUV_TOOL_H
#define QUV_TOOL_H

#include "vm_basic_types.h"

struct Dictionary;
struct KeySafeUserRing;
struct RoamingVMCache;

#define QUVTOOL_MSG(id, text) "@&!*@*@(msg.quvTool." id ")" text

enum QuvToolCommand {
   QUVTOOL_CMD_NONE = -1,
   QUVTOOL_CMD_SET_PASSWORD = 0,
   QUVTOOL_CMD_CLONE_TO_VM,
   QUVTOOL_CMD_CHECK_MASTER_ID,
   QUVTOOL_CMD_CONFIGURE_NAT_SUBNET,
   QUVTOOL_CMD_CONFIGURE_AUTO_BRIDGING,
};

/* What the words of a command line ask for, before any file is looked at. */
enum QuvToolWordsOutcome {
   QUVTOOL_WORDS_OK = 0,
   QUVTOOL_WORDS_HELP,          /* no word, or a help word: usage, no final line */
   QUVTOOL_WORDS_UNRECOGNIZED,  /* usage, no final line */
   QUVTOOL_WORDS_NO_CONFIG,     /* usage, then the run fails */
};

struct QuvToolWords {
   QuvToolWordsOutcome outcome = QUVTOOL_WORDS_HELP;
   QuvToolCommand command = QUVTOOL_CMD_NONE;
   const char *commandWord = nullptr;  /* argv's own strings */
   const char *config = nullptr;
   const char *param = nullptr;        /* recovery key file, ID or new configuration */
   const char *param2 = nullptr;       /* cloneToVM's recovery key file */
   Bool idMissing = FALSE;             /* checkMasterID without an ID */
   Bool tooMany = FALSE;               /* a word left over */
};

/* The argument rules by position: pure, prints nothing, touches no file. */
QuvToolWords QuvToolParseWords(int argc, char *const *argv);
/* The command of a word (any case), or QUVTOOL_CMD_NONE. */
QuvToolCommand QuvToolLookupCommand(const char *word);
const char *QuvToolCommandName(QuvToolCommand command);

struct QuvToolRun {
   QuvToolCommand command = QUVTOOL_CMD_NONE;
   char *configPath = nullptr;
   struct RoamingVMCache *cache = nullptr;
   char *masterPath = nullptr;
   char *policyPath = nullptr;
   char *masterID = nullptr;
   char *newConfigPath = nullptr;
   char *recoveryKeyFile = nullptr;
   struct KeySafeUserRing *ring = nullptr;
   struct Dictionary *policy = nullptr;
   Bool writePolicy = TRUE;      /* cleared by every command that changed nothing */
   Bool commitConfig = FALSE;
};

void QuvToolFreeRun(QuvToolRun *run);

/* The whole run after start-up: the exit status (0 or 255). */
int QuvToolRunCommand(int argc, char **argv);
/* The final line of a run of result 0 or -1, and its exit status. */
int QuvToolEndRun(int result);
/* Start-up in its fixed order; FALSE when the disk library did not start (printed). */
Bool QuvToolStartup(int *argc, char ***argv);
/* Whatever is still needed for the rest of the process: core dumps off. */
void QuvToolDisableCoreDumps(void);

/* Output. */
void QuvToolPrintMessage(const char *idFmt, ...);
void QuvToolUsage(void);

/* The commands; each prints its own message when it fails. */
Bool QuvToolCheckMasterID(struct Dictionary *policy, const char *id);
/* The stored ID in the braced registry form, or NULL (printed) when it does not convert. */
char *QuvToolMasterIDToRegistry(const char *stored, Bool print);
Bool QuvToolConfigureNATSubnet(struct Dictionary *policy, QuvToolRun *run);
Bool QuvToolConfigureAutoBridging(struct Dictionary *policy);

/* 0 clear, 1 encrypted ("partial" or "encrypted"), -1 missing or unknown. */
int QuvToolCryptoState(struct Dictionary *policy);
Bool QuvToolCheckAdminPassword(struct Dictionary *policy);
/* A recovery-key command's precondition: the package has a recovery key and one was given. */
Bool QuvToolHasRecoveryKey(struct Dictionary *policy, QuvToolCommand command,
                           const char *recoveryKeyFile);
Bool QuvToolSetPassword(struct Dictionary *policy, const char *configPath,
                        const char *recoveryKeyFile, QuvToolRun *run);
Bool QuvToolSetAuthWithNoEnc(struct Dictionary *policy, const char *newPassword);
Bool QuvToolCheckCloneTarget(const char *newConfigPath);
Bool QuvToolGetDisplayName(const char *configPath, struct KeySafeUserRing *ring, char **name);
Bool QuvToolCloneToVM(struct Dictionary *policy, const char *configPath,
                      const char *newConfigPath, const char *recoveryKeyFile);
Bool QuvToolProgress(void *label, int percent);
/* Forgets the last percentage printed (a new clone starts at -1). */
void QuvToolResetProgress(void);

/*
 * The clean-up step of a clone, a seam for the tests: removes the roaming-VM and policy
 * entries of the new configuration. TRUE when both went.
 */
extern Bool (*QuvToolCleanClone)(const char *newConfigPath);

/* Passwords from the console, echo off; the prompt is printed to standard output. */
char *QuvToolReadPassword(const char *promptMsg);
/* Wipes and frees; NULL allowed. */
void QuvToolFreePassword(char *password);

#endif /* QUV_TOOL_H */
