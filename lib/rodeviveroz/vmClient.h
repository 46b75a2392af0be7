/*
 * The VM client of the base library as the GUI uses it: one per process, made over the
 * process's VM-database context and poll object, holding the host-services handle that
 * the automation host is connected with. The caller owns the client (VMClient_FreeVMClient)
 * and, on failure, the error text it receives (free).
 */
#ifndef RODEVIVEROZ_VM_CLIENT_H
#define RODEVIVEROZ_VM_CLIENT_H

#include "vmdb.h"
#include "vmdbPoll.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VMC VMC;
typedef struct VMClientHS VMClientHS;

/* 0 on success with *client set; negative with *errorText (heap) on failure. */
int VMClient_AllocVMClient(VmdbCtx *ctx, IVmdbPoll *poll, int flags, char **errorText,
                           VMC **client);
VMClientHS *VMClient_GetVMHS(VMC *client);
void VMClient_FreeVMClient(VMC *client);

#ifdef __cplusplus
}
#endif

#endif
