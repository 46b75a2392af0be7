/*
 * Connections between VM databases in different processes.
 *
 * A connection joins a local database to a peer over a byte pipe (vmdbPipe.h). The
 * publisher (mode 1) answers subscriptions to its paths, sends their schema and values
 * and keeps them current; the subscriber (mode 0) mounts publisher paths at local paths
 * and sends its commits below a mount to the publisher, which applies them and answers
 * with a status. A connection appears as a record under "/db/connection/#" of the
 * database: local clients ask for mounts through its "mountState/new" entries and read
 * "lastError" and the current mounts there.
 *
 * Only the process that made a connection drives its pipe, from the poll loop of the
 * poll interface it gave. The connection path is written into the caller's buffer of
 * VMDB_PATH_SIZE bytes. Results are VmdbError codes.
 */
#ifndef VMDB_CNX_H
#define VMDB_CNX_H

#include "vmdb.h"
#include "vmdbPipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMDB_CNX_SUBSCRIBER 0
#define VMDB_CNX_PUBLISHER  1

/* Flag bits of VmdbCnxConnectOnPipe. */
#define VMDB_CNX_TOLERANT 1   /* received schema is verified, unknown paths are skipped */

VmdbError Vmdb_ConnectOnPipe(VmdbDb *db, int mode, VmdbPipe *pipe, IVmdbPoll *poll,
                             char *cnxPath);
VmdbError Vmdb_ConnectOnPipe_Secure(VmdbDb *db, int mode, VmdbPipe *pipe,
                                    IVmdbPoll *poll, const char *user, char *cnxPath);
VmdbError VmdbCnxConnectOnPipe(VmdbDb *db, int mode, VmdbPipe *pipe, IVmdbPoll *poll,
                               const char *user, int32 flags, char *cnxPath);
/* Takes one connection (NULL: every one) out of the database. */
VmdbError Vmdb_Disconnect(VmdbDb *db, const char *cnxPath);
/* Publisher: waits until what was sent is written and handles what arrived; 1 when the
 * path names no publisher connection. NULL: every connection. */
VmdbError Vmdb_FlushConnection(VmdbDb *db, const char *cnxPath);
/* Publisher: a process whose VM could not be opened answers every later subscription
 * of its connections with code (a VmdbError below 0), so that a subscriber's mount
 * fails with the reason; 0 serves them again. */
void Vmdb_SetMountRefusal(VmdbDb *db, VmdbError code);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_CNX_H */
