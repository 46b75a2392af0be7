/*
 * Legacy undo points.
 *
 * VMs of earlier releases had no snapshot tree: their disks ran persistent, nonpersistent
 * or undoable, and an undoable VM kept one undo point (redo logs over its disks, ".sav"
 * copies of its configuration, NVRAM and screenshot, and an undo checkpoint of its memory
 * state); older still, a VM kept numbered undo points as full copies of its files. This
 * module reads that state out of a VM's configuration, takes, commits and reverts the undo
 * point, answers questions about it, and migrates legacy disk modes to the snapshot model.
 *
 * The configuration is read and written through one process-wide source: the process
 * configuration (the VM process's own, installed with Config_SetProcessSource) or the
 * configuration file, which Undopoint_Create loads and unlocks itself. Programs other
 * than the VM process select the file with Undopoint_SetUseConfigFile(TRUE) first; with
 * the process source and no process configuration installed, Undopoint_Create gives NULL.
 *
 * An Undopoint is a snapshot of the configuration when it was created; the operations
 * that change the configuration write it themselves. Strings handed out are the caller's
 * (free()). Nothing here locks: one thread uses a record.
 */
#ifndef UNDOPOINT_H
#define UNDOPOINT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Dictionary;
struct KeyLocatorState;
struct KeySafeUserRing;

enum {
   UNDOPOINT_DISK_PERSISTENT = 1,
   UNDOPOINT_DISK_NONPERSISTENT = 2,
   UNDOPOINT_DISK_UNDOABLE = 3,
   UNDOPOINT_DISK_INDEP_PERSISTENT = 4,
   UNDOPOINT_DISK_INDEP_NONPERSISTENT = 5,
};

enum {
   UNDOPOINT_LEGACY_NO_DISKS = 0,
   UNDOPOINT_LEGACY_NONPERSISTENT = 1,
   UNDOPOINT_LEGACY_UNDOABLE = 2,
   UNDOPOINT_LEGACY_PERSISTENT = 3,
   UNDOPOINT_LEGACY_MIXED = 4,
   UNDOPOINT_LEGACY_NOT_LEGACY = 5,
   UNDOPOINT_LEGACY_INVALID = 6,
};

#define UNDOPOINT_FLAG_AUTOREVERT 0x1
#define UNDOPOINT_FLAG_PROTECTED  0x2
#define UNDOPOINT_MAX_DISKS       100

typedef struct UndopointDisk {
   char *device;                   /* ide0:0, scsi1:3 ... */
   char *fileName;                 /* absolute */
   char *redoLog;                  /* an existing redo log, or NULL */
   struct KeySafeUserRing *keyRing;
   int mode;                       /* UNDOPOINT_DISK_* */
} UndopointDisk;

typedef struct Undopoint {
   char *configPath;
   char *configDir;
   char *redoLogDir;
   struct Dictionary *dict;        /* the configuration-file source only */
   int seqNum;
   uint8 flags;                    /* UNDOPOINT_FLAG_* */
   UndopointDisk disks[UNDOPOINT_MAX_DISKS];
   int numDisks;
   struct KeyLocatorState *keyLocator;
} Undopoint;

/* Request bits of Undopoint_GetInfo. */
#define UNDOPOINT_INFO_CHECKPOINT  0x01
#define UNDOPOINT_INFO_CHANGED     0x02
#define UNDOPOINT_INFO_REDOLOGS    0x04
#define UNDOPOINT_INFO_INDEPENDENT 0x08
#define UNDOPOINT_INFO_AUTOREVERT  0x10
#define UNDOPOINT_INFO_BACKUPTIME  0x20

typedef struct UndopointInfo {
   uint32 request;
   int checkpointState;            /* 0 none, 1 suspend file, 2 undo checkpoint to resume */
   Bool changed;
   Bool redoLogsComplete;
   Bool independentDisks;
   Bool autoRevert;
   char backupTime[256];
} UndopointInfo;

/* (progress data, percent done); without one progress goes to the console. */
typedef void (*UndopointProgressFunc)(void *data, int percent);

void Undopoint_SetUseConfigFile(Bool useConfigFile);

Undopoint *Undopoint_Create(const char *configPath, struct KeyLocatorState *keyLocator);
void Undopoint_Free(Undopoint *undopoint);

char *Undopoint_GetRedoLogDir(const Undopoint *undopoint);
Bool Undopoint_HasUndoState(const Undopoint *undopoint);
Bool Undopoint_IsProtected(const Undopoint *undopoint);
Bool Undopoint_IsCheckpointedOnline(const Undopoint *undopoint);
Bool Undopoint_IsAvailable(void);
int Undopoint_GetLegacyMode(const Undopoint *undopoint);
void Undopoint_GetInfo(const Undopoint *undopoint, UndopointInfo *info);
/* *list is a new array of *count numbers (NULL when there is none). */
Bool Undopoint_GetList(const Undopoint *undopoint, int **list, int *count);
void Undopoint_GetFileNames(const Undopoint *undopoint, char **checkpoint, char **configBackup,
                            char **nvramBackup, char **screenshotBackup);

Bool Undopoint_Take(Undopoint *undopoint, UndopointProgressFunc progress, void *progressData);
Bool Undopoint_TakeOnline(Undopoint *undopoint, UndopointProgressFunc progress,
                          void *progressData);
Bool Undopoint_Delete(Undopoint *undopoint, int number, UndopointProgressFunc progress,
                      void *progressData);
Bool Undopoint_Revert(Undopoint *undopoint, int number);
Bool Undopoint_RenameOutdatedCheckpoint(Undopoint *undopoint);
Bool Undopoint_MigrateLegacy(const char *configPath, Bool *attempted, Bool *undoable);
Bool Undopoint_CreateOffline(const char *configPath);

/* The name of file `path` in undo point n ("%s%s%2.2d_%s"); n = 0 is the file itself. */
char *Undopoint_NumberedName(const char *path, int n);

#ifdef __cplusplus
}
#endif

#endif /* UNDOPOINT_H */
