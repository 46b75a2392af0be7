/*
 * The network-block-device client: the entry points through which a disk on a block
 * server would be opened, read and written, with the client's result codes and their
 * messages. This system carries no working client: every operation answers
 * NBD_ERR_NOT_IMPLEMENTED and leaves its outputs untouched, so an NBD disk never opens.
 *
 * Message texts are static strings.
 */
#ifndef NBD_CLIENT_H
#define NBD_CLIENT_H

#include <sys/uio.h>

#include "diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NbdClientError {
   NBD_ERR_SUCCESS = 0,
   NBD_ERR_GENERIC = 1,
   NBD_ERR_INVALID_INPUT = 2,
   NBD_ERR_INSUFFICIENT_RESOURCES = 3,
   NBD_ERR_SYSTEM_CALL = 4,
   NBD_ERR_MALFORMED_NAME = 5,
   NBD_ERR_HANDSHAKE = 6,
   NBD_ERR_SOCKET_CREATION = 7,
   NBD_ERR_HOSTNAME_LOOKUP = 8,
   NBD_ERR_NETWORK_CONNECT = 9,
   NBD_ERR_SOCKET_IO = 10,
   NBD_ERR_DEVICE_SERVER = 11,
   NBD_ERR_LOST_CONNECTION = 12,
   NBD_ERR_HASHFILE_VOLUME = 13,
   NBD_ERR_HASHFILE_CREATION = 14,
   NBD_ERR_HASHFILE_INIT = 15,
   NBD_ERR_HASHFILE_IO = 16,
   NBD_ERR_WRITE_FAILED = 17,
   NBD_ERR_NOT_IMPLEMENTED = 18,
   NBD_ERR_DISKLIB = 19,        /* the real error is the DiskLibError handed back beside it */
} NbdClientError;

/* What a server reports about its disk (seven 32-bit words). */
typedef struct NbdClientInfo {
   uint64 sizeBytes;
   uint32 capacity;             /* sectors, as get-info reports them */
   uint32 descCapacity;         /* sectors, as descriptor parameters report them */
   uint32 cylinders;
   uint32 heads;
   uint32 sectors;
} NbdClientInfo;

struct NbdClientConnection;

uint32 NbdClient_Open(const char *name, uint32 reserved, uint32 openFlags,
                      struct NbdClientConnection **conn, NbdClientInfo *info,
                      DiskLibError *err);
uint32 NbdClient_Close(struct NbdClientConnection *conn, DiskLibError *err);
uint32 NbdClient_Read(struct NbdClientConnection *conn, SectorType start, uint32 numEntries,
                      struct iovec *entries, DiskLibError *err);
uint32 NbdClient_Write(struct NbdClientConnection *conn, SectorType start, uint32 numEntries,
                       struct iovec *entries, DiskLibError *err);
uint32 NbdClient_DBGet(struct NbdClientConnection *conn, const char *key, char **value);
uint32 NbdClient_DBSet(struct NbdClientConnection *conn, const char *key, const char *value);
uint32 NbdClient_DBGetAll(struct NbdClientConnection *conn, char ***keys);
/* The message literal of a code (with its message id), and the bare English text. */
const char *NbdClient_Err2MsgString(uint32 code);
const char *NbdClient_Err2String(uint32 code);

#ifdef __cplusplus
}
#endif

#endif /* NBD_CLIENT_H */
