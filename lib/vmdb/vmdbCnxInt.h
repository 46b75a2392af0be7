/*
 * Connections between VM databases (private): the connection record and the wire
 * protocol that the connection code drives.
 *
 * The record lives in the database's memory pool, so that other handles of a shared
 * database can post requests to it; what only the owner touches (the transport, the
 * poll interface, the context, the queue of asynchronous commits, the sets kept while a
 * message is written) is held by address and used by the owner alone.
 */
#ifndef VMDB_CNX_INT_H
#define VMDB_CNX_INT_H

#include <map>
#include <string>
#include <vector>

#include "vmdbInt.h"
#include "vmdbPipe.h"
#include "vmdbCnx.h"
#include "wqPool.h"

/* Accept bits of the sections. */
#define VMDB_SEC_PUBLISH   0x01
#define VMDB_SEC_SUBSCRIBE 0x02
#define VMDB_SEC_SCHEMA    0x04
#define VMDB_SEC_TUPLES    0x08
#define VMDB_SEC_STATUS    0x10
#define VMDB_SEC_END       0x20
#define VMDB_SEC_VERSION   0x80

#define VMDB_MASK_HANDSHAKE 0x90
#define VMDB_MASK_SUBSCRIBE 0x3D
#define VMDB_MASK_SUB       0x3C
#define VMDB_MASK_PUB       0xAE

#define VMDB_CNX_WAIT_MS 180000u

/* A path set in key order; the values are the publisher's paths on a subscriber. */
typedef std::map<std::string, std::string> VmdbPathSet;

struct VmdbCnxTxn {
   VmdbCnxTxn *prev;
   VmdbCnxTxn *next;
   char *mountPath;       /* pool string */
   VmdbCtxState *committer;
   uint32 ops;            /* pool offset of the first operation record */
};

struct VmdbCnx {
   int32 key;
   int32 ownerId;
   SyncMutex stateLock;
   uint32 cnxPath;
   std::vector<std::string> *pendingSchema;   /* owner's: schema paths not yet sent */
   uint32 user;
   int32 flags;
   int32 registered;
   int32 mode;
   SyncMutex reqLock;
   SyncMutex reqSerial;
   WqPoolItem *workItem;
   int32 reqType;
   uintptr_t reqArgs[3];
   int32 reqResult;
   int32 refCount;                            /* atomic */
   uint8 destroyPending;
   uint32 tag;
   uint32 typePath;
   VmdbPipe2 *pipe;
   IVmdbPoll *poll;
   uint32 remotePaths;                        /* pool array of pool strings */
   uint32 localPaths;
   int32 subCount;
   VmdbCtx *ctx;
   int32 timerTicks;
   MemPool pool;
   int32 peerVersion[2];
   VmdbCnxTxn queue;                          /* circular list head, oldest first */
   uint8 inFlight;
   uint8 delivering;
   VmdbDb *db;                                /* the owner's handle */
};

static inline const char *
VmdbCnxStr(const VmdbCnx *cnx, uint32 off)
{
   return (const char *)MemPool_Ptr(&cnx->pool, off);
}

static inline uint32 *
VmdbCnxArray(const VmdbCnx *cnx, uint32 off)
{
   return (uint32 *)MemPool_Ptr(&cnx->pool, off);
}

/* ---- Wire protocol ------------------------------------------------------------------- */

int VmdbCnxSendVersion(VmdbCnx *cnx);
int VmdbCnxSendStatus(VmdbCnx *cnx, int code);
/* linked: the list's pointer forms are filled in (a callback's list); else offsets. */
int VmdbCnxSendTuples(VmdbCnx *cnx, const char *base, VmdbOp *ops, bool linked);
int VmdbCnxSendAllTuples(VmdbCnx *cnx, const VmdbPathSet &paths);
int VmdbCnxSendSchema(VmdbCnx *cnx, const std::vector<std::string> &paths);
int VmdbCnxWritePath(VmdbCnx *cnx, char *prev, const char *path);
int VmdbCnxWriteSection(VmdbCnx *cnx, const char *keyword,
                        const std::vector<std::string> &records);
int VmdbCnxRecvStatus(VmdbCnx *cnx, int mask, int *bit);
int VmdbCnxRecvEndOfSection(VmdbCnx *cnx);
int VmdbCnxSkipToEnd(VmdbCnx *cnx);
int VmdbCnxReadPath(VmdbCnx *cnx, char *prev, char *out, size_t size);
/* Direction 1: local to remote, 0: remote to local; false without a match. */
bool VmdbCnxMapPath(VmdbCnx *cnx, const char *path, int direction, char *out);
/* False when an ordered-array index lacks this connection's tag. */
bool VmdbCnxStripTag(VmdbCnx *cnx, const char *path, char *out);
/* False when the tagged path would not fit (the path is then refused). */
bool VmdbCnxAddTag(VmdbCnx *cnx, char *path);

/* ---- What the protocol asks of the connection ---------------------------------------- */

void VmdbCnxDropPipe(VmdbCnx *cnx, int code);
int VmdbCnxRecvSubscribe(VmdbCnx *cnx);
/* Reads and checks the paths of a SUBSCRIBE section. */
int VmdbCnxRecvSubscribePaths(VmdbCnx *cnx, VmdbPathSet *set);
/* SendInitiate with the connection's completion function: 0 or negative. */
int VmdbCnxStartSend(VmdbCnx *cnx);
int VmdbCnxRecvEnd(VmdbCnx *cnx, const VmdbPathSet &paths);
int VmdbCnxCompleteAsync(VmdbCnx *cnx, int code, bool *had);
VmdbError VmdbCnxUpdateMountStateVal(VmdbCnx *cnx);
int VmdbCnxApplyReceived(VmdbCnx *cnx, VmdbOp *ops, bool mapped);
void VmdbCnxFreeOps(VmdbDb *db, VmdbOp *ops);

#endif /* VMDB_CNX_INT_H */
