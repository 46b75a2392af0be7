/*
 * VM database callbacks: functions registered by a context on paths of its database are
 * told of every committed change at (or, with the subtree flag, below) the path.
 *
 * A commit marks the matching registrations; later the context's delivery calls the
 * context's callback function once per fired registration, or once per array element
 * with the collected changes, or, for list registrations, its completion function with
 * the commit's data and error. Registrations on array placeholders (/vm/#/status/) apply
 * to every element. A context registered with a poll interface gets its deliveries from
 * that poll loop; otherwise some code calls VmdbCtxDeliver.
 *
 * Operation lists handed to a callback belong to the delivery and are freed when the
 * callback returns. Vmdb_GetPoll returns the poll interface with a reference added that
 * the caller releases.
 */
#ifndef VMDB_CALLBACK_H
#define VMDB_CALLBACK_H

#include "vmdb.h"
#include "vmdbPoll.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registration flags. */
#define VMDB_CB_SUBTREE  1   /* also fire for changes below the path */
#define VMDB_CB_COLLECT  2   /* hand over the changed paths with their values */
#define VMDB_CB_HOLDABLE 4   /* not delivered while the context holds its callbacks */

VmdbError Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, uint32 flags,
                                VmdbGenericFn fn);
VmdbError Vmdb_RegisterListCallback(VmdbCtx *ctx, const char *path, uint32 flags,
                                    VmdbGenericFn fn);
/* 0 removed, 1 no such registration. */
VmdbError Vmdb_UnregisterCallback(VmdbCtx *ctx, const char *path, VmdbGenericFn fn);
VmdbError Vmdb_UnregisterListCallback(VmdbCtx *ctx, const char *path, VmdbGenericFn fn);

VmdbError Vmdb_PollRegister(VmdbCtx *ctx, IVmdbPoll *poll);
VmdbError Vmdb_PollRegisterFn(VmdbCtx *ctx, IVmdbPoll *poll, void (*fn)(void *data),
                              void *data);
void Vmdb_PollUnregister(VmdbCtx *ctx);
IVmdbPoll *Vmdb_GetPoll(VmdbCtx *ctx);
void Vmdb_SetCallbacksHeld(VmdbCtx *ctx, Bool hold);

/*
 * The delivery function of a context: 1 after a delivery (or when one running on another
 * thread will pick the changes up), 0 when it finished freeing the context.
 */
VmdbError VmdbCtxDeliver(VmdbCtx *ctx);
/* Prints the database's callback tree through Warning. */
void VmdbCbPrintTree(VmdbDb *db);

/*
 * The id registry: a process-wide table from small non-zero ids to objects, so that
 * poll registrations carry an id instead of an address. Add, Lookup and Remove run with
 * the registry's lock held by the caller.
 */
typedef struct VmdbIdRegistry VmdbIdRegistry;
VmdbIdRegistry *VmdbIdRegistry_Create(void);
void VmdbIdRegistry_Destroy(VmdbIdRegistry *reg);
void VmdbIdRegistry_Lock(VmdbIdRegistry *reg);
void VmdbIdRegistry_Unlock(VmdbIdRegistry *reg);
Bool VmdbIdRegistry_Add(VmdbIdRegistry *reg, void *object, int32 *id);
void *VmdbIdRegistry_Lookup(VmdbIdRegistry *reg, int32 id);
Bool VmdbIdRegistry_Remove(VmdbIdRegistry *reg, int32 id);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_CALLBACK_H */
