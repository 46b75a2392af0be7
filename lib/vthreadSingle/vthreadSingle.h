/*
 * Thread identity for programs that run one thread (the network-detection daemon, the
 * kernel-module configuration tool): one current id and a table of names, with no locking
 * and no thread creation. VThreadSingle_Install puts the module in the thread registry's
 * place, so the core libraries' VThread_CurID, VThread_CurName, VThread_InitThread,
 * VThread_SetExiting and VThread_ExitThread answer from it.
 *
 * Names returned point into the module's table (not to be freed) and stay valid until the
 * slot is written again. Only one thread may call in.
 */
#ifndef VTHREAD_SINGLE_H
#define VTHREAD_SINGLE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTHREAD_SINGLE_DEFAULT_ID 3

int VThread_GetCurrentId(void);
const char *VThread_GetCurrentName(void);
/* id -1 stands for the default thread 3; a NULL name gives "vthread-<id>". */
void VThread_InitCurrentThread(int id, const char *name);
/* Stores the flag; nothing in the module reads it. */
void VThread_SetCurrentExiting(int id, Bool exiting);
Bool VThread_GetCurrentExiting(void);
/* Ends the process: status 0 when clean is TRUE, 1 otherwise. */
void VThread_ExitCurrentThread(Bool clean) NORETURN;

/* Installs the module in the thread registry (one hook); call before other library code. */
void VThreadSingle_Install(void);

#ifdef __cplusplus
}
#endif

#endif /* VTHREAD_SINGLE_H */
