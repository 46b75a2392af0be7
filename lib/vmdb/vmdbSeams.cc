/*
 * Where the database core meets connections.
 *
 * Connections are not part of this tree yet. Without them no connection can exist, so a
 * database's mount and connection tables stay empty, and the functions below are all
 * the behaviour there is. The module that adds connections replaces this file.
 */
#include "vmdbInt.h"
#include "vm_assert.h"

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

VmdbError
VmdbCnxGetMountConnection(VmdbDb *db, const char *path, char *cnxPath)
{
   cnxPath[0] = '\0';
   return 0;
}

VmdbCnx *
VmdbCnxFind(VmdbDb *db, const char *cnxPath)
{
   return NULL;
}

VmdbError
VmdbCnxSetUser(VmdbDb *db, VmdbCnx *cnx, const char *user)
{
   NOT_REACHED();
}

const char *
VmdbCnxGetUser(VmdbDb *db, VmdbCnx *cnx)
{
   NOT_REACHED();
}
