/*
 * The VNC client session of the remote console: the received descriptor wrapped in an
 * SSL socket and an asynchronous socket, the incoming bytes fed to the VNC decoder, the
 * decoder's events turned into host operations and MKS core calls, and the client's
 * messages (update requests, encodings, cut text, keys and pointer events in message
 * 127). While the peer is gone messages wait in a bounded queue (500 messages, 5 MiB)
 * until a reconnect gives a new descriptor.
 *
 * One session per process, main thread only; buffers handed to the senders stay the
 * caller's.
 */
#ifndef VNC_CLIENT_H
#define VNC_CLIENT_H

#include "vm_basic_types.h"
#include "vnc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MKSMouseEvent;

/* Where the secure connection's peer is checked against. */
typedef struct MKSRemoteReconnectParams {
   char hostName[512];
   char thumbprint[61];
   Bool sslRequired;
} MKSRemoteReconnectParams;

#define VNC_CLIENT_QUEUE_MAX_MESSAGES 500
#define VNC_CLIENT_QUEUE_MAX_BYTES 0x500000u
/* Video streams the session keeps a record of (ids 0 to 31). */
#define VNC_CLIENT_VIDEO_STREAMS 32

Bool VNCClient_Connect(int fd, Bool secure, const MKSRemoteReconnectParams *params,
                       Bool reconnect);
Bool VNCClient_Init(void);
void VNCClient_Shutdown(void);
void VNCClient_Receive(void);
/* Frame-buffer updates applied since the session began (for traces and benchmarks). */
uint32 VNCClient_UpdatesApplied(void);
void VNCClient_SocketError(int code);

void VNCClient_SendKey(uint16 scanCode, Bool down);
void VNCClient_SendPointer(const struct MKSMouseEvent *event);
void VNCClient_SendGrab(int32 x, int32 y);
void VNCClient_SendUngrab(void);
void VNCClient_SendCutText(const char *text, uint32 length);
/* Queues or sends one message of the caller's bytes (copied); FALSE once the session
 * failed because the queue is full. */
Bool VNCClient_SendRaw(const void *bytes, uint32 length);
/* Messages waiting for a reconnect. */
uint32 VNCClient_QueuedMessages(void);

/* The session's client record for the remote role. */
const struct MKSRoleClient *VNCClient_RoleClient(void);

#ifdef __cplusplus
}
#endif

#endif /* VNC_CLIENT_H */
