/*
 * Where the database core meets the callback tree, the work-queue pool and connections.
 *
 * Those modules are not part of this tree yet. Without them no callback registration,
 * poll registration, work item or connection can exist, so a database has no callback
 * tree or work-queue pool, its mount and connection tables stay empty, and the functions
 * below are all the behaviour there is. The modules that add them replace this file.
 */
#include "vmdbInt.h"
#include "vm_assert.h"

VmdbError
VmdbCbInitTree(VmdbDb *db, uint32 *tree)
{
   *tree = 0;
   return 0;
}

void
VmdbCbDestroyTree(VmdbDb *db, uint32 tree)
{
}

VmdbError
VmdbCbDispatch(VmdbDb *db, VmdbOp *op, VmdbCtxState *committer)
{
   return 0;
}

void
VmdbCbRemoveAll(VmdbCtx *ctx)
{
}

void
VmdbCbFreeRegistrations(VmdbDb *db, VmdbCtxState *state)
{
   ASSERT(state->registrations == 0);
}

VmdbError
VmdbWqPoolCreate(VmdbDb *db, const char *name, uint32 *pool)
{
   *pool = 0;
   return 0;
}

void
VmdbWqPoolDestroy(VmdbDb *db, uint32 pool)
{
}

void
VmdbWqPoolSignal(VmdbDb *db, uint32 item)
{
   NOT_REACHED();   // no context can hold a poll registration yet
}

void
VmdbCtxPollUnregister(VmdbCtx *ctx)
{
}

VmdbError
VmdbCtxPollClone(VmdbCtx *src, VmdbCtx *clone)
{
   return 0;
}

/* Connections: the tables are empty, so nothing below can be reached with a connection. */

Bool
VmdbCnxIsRegistered(VmdbDb *db, VmdbCnx *cnx)
{
   NOT_REACHED();
}

int
VmdbCnxMode(VmdbDb *db, VmdbCnx *cnx)
{
   NOT_REACHED();
}

uint32
VmdbCnxFlags(VmdbDb *db, VmdbCnx *cnx)
{
   NOT_REACHED();
}

void
VmdbCnxAddRef(VmdbDb *db, VmdbCnx *cnx)
{
   NOT_REACHED();
}

void
VmdbCnxRelease(VmdbDb *db, VmdbCnx *cnx)
{
   NOT_REACHED();
}

VmdbError
VmdbCnxCommit(VmdbDb *db, VmdbCnx *cnx, char *mountPath, VmdbOp *ops, VmdbCtxState *state,
              Bool queued)
{
   NOT_REACHED();
}

VmdbError
VmdbCnxDisconnect(VmdbDb *db, VmdbCnx *cnx)
{
   return 0;
}

void
VmdbCnxNoteSchema(VmdbDb *db, const char *path)
{
}
