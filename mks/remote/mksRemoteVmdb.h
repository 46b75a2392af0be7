/*
 * The remote console's binding to the VM database of the UI that started it: the "-@"
 * argument string, a local database with the VM schema connected to the UI over the
 * inherited pipe, the remote/ flags under the VM's mks node, the reconnect commands,
 * and the loss of the UI's connection (which ends the process).
 *
 * One binding per process, main thread only. Contexts handed out by MrVmdbGetCtx are
 * the caller's (Vmdb_FreeCtx).
 */
#ifndef MKS_REMOTE_VMDB_H
#define MKS_REMOTE_VMDB_H

#include "vm_basic_types.h"
#include "vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The parsed "-@" fields; vm and gui are required. */
typedef struct MrVmdbArgs {
   char vm[64];
   Bool gui;
   int64 memMapHandle;  /* -1 when absent */
   int64 memMapSize;    /* 0 when absent */
   int64 pipeHandle;    /* -1 when absent */
} MrVmdbArgs;

/* Parses only; FALSE (with the log line) when a field is missing or malformed. */
Bool MrVmdb_ParseArgString(const char *args, MrVmdbArgs *out);

/* The "MKSVmdb" module: parse, build, connect, watch. */
Bool MrVmdbParseVmdbArgs(const char *args);
void MrVmdb_Exit(void);

void MrVmdb_Connected(Bool connected);
void MrVmdb_SetCanReconnect(Bool canReconnect);
Bool MrVmdb_GetBool(const char *name);
Bool MrVmdb_IsConnected(void);
Bool MrVmdb_CanReconnect(void);
Bool MrVmdb_AttemptReconnect(void);
/*
 * The message hooks: each raises an event under the VM's mks/msg/event/ for the UI and
 * waits (running the poll loop) for its input/choice. The hint and question return the
 * choice, -1 when none could be had.
 */
void MrVmdb_Post(int severity, const char *id, const char *text);
int MrVmdb_Hint(Bool question, const char *id, const char *text);
int MrVmdb_Question(const char *const *choices, const char *id, const char *text);

/* A new context on the VM path; callback (or none) delivered from the poll loop. */
VmdbCtx *MrVmdbGetCtx(void *callback, void *data);
/* The wait function of every context: one blocking step of the message layer. */
void MrVmdbWait(void **waitArg);
/* The VM and MKS paths ("" before the binding). */
const char *MrVmdb_VmPath(void);
const char *MrVmdb_MksPath(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_REMOTE_VMDB_H */
