/*
 * The network-block-device client entry points. No client is part of this system; a
 * working one must keep these codes and the NBD_ERR_DISKLIB convention.
 */
#define ZV_SOURCE_FILE "lib/disklib/nbdClient"

#include "nbdClient.h"

namespace {

// The # operator spells the argument into both strings, so NBD_ROW(NBD_ERR_GENERIC) gives a
// message whose id ends in NBD_ERR_GENERIC and a text that is the enum name itself.
#define NBD_ROW(name) {"@&!*@*@(msg.nbd." #name ")" #name, #name}

// The result code is the index, so the rows must stay in the order of NbdClientError with no gaps.
// The twenty rows cover 0 (NBD_ERR_SUCCESS) to 19 (NBD_ERR_DISKLIB); a new code needs its row at
// the matching position, or every later code gets its neighbour's message.
const struct {
   const char *msg;
   const char *text;
} nbdMessages[] = {
   NBD_ROW(NBD_ERR_SUCCESS), NBD_ROW(NBD_ERR_GENERIC), NBD_ROW(NBD_ERR_INVALID_INPUT),
   NBD_ROW(NBD_ERR_INSUFFICIENT_RESOURCES), NBD_ROW(NBD_ERR_SYSTEM_CALL),
   NBD_ROW(NBD_ERR_MALFORMED_NAME), NBD_ROW(NBD_ERR_HANDSHAKE),
   NBD_ROW(NBD_ERR_SOCKET_CREATION), NBD_ROW(NBD_ERR_HOSTNAME_LOOKUP),
   NBD_ROW(NBD_ERR_NETWORK_CONNECT), NBD_ROW(NBD_ERR_SOCKET_IO),
   NBD_ROW(NBD_ERR_DEVICE_SERVER), NBD_ROW(NBD_ERR_LOST_CONNECTION),
   NBD_ROW(NBD_ERR_HASHFILE_VOLUME), NBD_ROW(NBD_ERR_HASHFILE_CREATION),
   NBD_ROW(NBD_ERR_HASHFILE_INIT), NBD_ROW(NBD_ERR_HASHFILE_IO),
   NBD_ROW(NBD_ERR_WRITE_FAILED), NBD_ROW(NBD_ERR_NOT_IMPLEMENTED), NBD_ROW(NBD_ERR_DISKLIB),
};

// Stands in for codes past the table, so callers get a printable string and never NULL.
const char kInvalidMsg[] = "@&!*@*@(msg.nbd.invalid)invalid NBD error code";
const char kInvalidText[] = "invalid NBD error code";

} // namespace

extern "C" {

uint32
NbdClient_Open(const char *name, uint32 reserved, uint32 openFlags, NbdClientConnection **conn,
               NbdClientInfo *info, DiskLibError *err)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32
NbdClient_Close(NbdClientConnection *conn, DiskLibError *err)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32
NbdClient_Read(NbdClientConnection *conn, SectorType start, uint32 numEntries,
               struct iovec *entries, DiskLibError *err)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32
NbdClient_Write(NbdClientConnection *conn, SectorType start, uint32 numEntries,
                struct iovec *entries, DiskLibError *err)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32
NbdClient_DBGet(NbdClientConnection *conn, const char *key, char **value)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32
NbdClient_DBSet(NbdClientConnection *conn, const char *key, const char *value)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32
NbdClient_DBGetAll(NbdClientConnection *conn, char ***keys)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

const char *
NbdClient_Err2MsgString(uint32 code)
{
   // The code is unsigned, so this one comparison bounds it: 18 picks the NBD_ERR_NOT_IMPLEMENTED
   // row, while 20 falls to kInvalidMsg.
   return code < ARRAYSIZE(nbdMessages) ? nbdMessages[code].msg : kInvalidMsg;
}

const char *
NbdClient_Err2String(uint32 code)
{
   return code < ARRAYSIZE(nbdMessages) ? nbdMessages[code].text : kInvalidText;
}

/* The link's remote-database seam and the error text of the NBD class. */
uint32
RemoteDBGet(void *db, const char *name, char **value)
{
   *value = NULL;
   // The client leaves the output untouched when it fails, so the NULL stored above is what the
   // caller then sees. db must be a connection obtained from NbdExtentGetRemoteDB, since the cast
   // checks nothing.
   return NbdClient_DBGet((NbdClientConnection *)db, name, value);
}

uint32
RemoteDBSet(void *db, const char *name, const char *value)
{
   return NbdClient_DBSet((NbdClientConnection *)db, name, value);
}

uint32
RemoteDBGetNames(void *db, char ***names)
{
   *names = NULL;
   return NbdClient_DBGetAll((NbdClientConnection *)db, names);
}

/* The disk library's message for its NBD class: the client's literal, id included. */
const char *
Nbd_Err2String(uint32 detail)
{
   // The detail is the client code that the extent packed beside DISKLIBERR_NBD, so it indexes the
   // same table.
   return NbdClient_Err2MsgString(detail);
}

} // extern "C"
