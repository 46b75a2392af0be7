/*
 * Asynchronous sockets: non-blocking IPv4 sockets whose I/O completes through callbacks
 * on the poll loop (pollInterface.h). Every socket sits on an SSL socket of the SSL
 * wrapper (sslSocket.h), encrypted or plain, so one code path carries clear and TLS
 * connections; handshaking is the caller's business before it attaches.
 *
 * A socket offers a send queue (one completion per buffer; nothing is written inside
 * AsyncSocket_Send, the next pass of the loop writes until the kernel refuses), one
 * posted receive at a time that completes when the whole requested length has arrived
 * and repeats until replaced or cancelled, blocking variants for start-up handshakes, and
 * an error callback for failures found inside the loop. Everything runs on the poll
 * loop's thread.
 *
 * Ownership: the creator's reference ends with AsyncSocket_Close (also inside a
 * callback); the object itself lives until no running callback holds it. Buffers handed
 * to Send and Recv stay the caller's; a send buffer must stay valid until its completion
 * ran (Close runs the completions of what is still queued, with the bytes written).
 * Results are AsyncSocketError codes unless said otherwise.
 */
#ifndef ASYNC_SOCKET_H
#define ASYNC_SOCKET_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "sslSocket.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum AsyncSocketError {
   ASOCKERR_SUCCESS = 0,
   ASOCKERR_GENERIC = 1,
   ASOCKERR_TIMEOUT = 2,
   ASOCKERR_NOTCONNECTED = 3,
   ASOCKERR_REMOTE_DISCONNECT = 4,
   ASOCKERR_INVAL = 5,
   ASOCKERR_CONNECT = 6,
   ASOCKERR_ACCEPT = 7,
   ASOCKERR_POLL = 8,
   ASOCKERR_CLOSED = 9,
   ASOCKERR_BIND = 10,
   ASOCKERR_BINDADDRINUSE = 11,
   ASOCKERR_LISTEN = 12,
} AsyncSocketError;

typedef enum AsyncSocketState {
   AsyncSocketListening = 0,
   AsyncSocketConnecting = 1,
   AsyncSocketConnected = 2,
   AsyncSocketClosed = 3,
} AsyncSocketState;

#define ASOCKET_STREAM   1
#define ASOCKET_DATAGRAM 2

/* AsyncSocket_Connect flag: the address is already in network byte order. */
#define ASOCKET_ADDR_NETWORK_ORDER 0x4

/* Address kinds of AsyncSocket_SendTo. */
#define ASOCKADDR_HOSTNAME 0   /* (const char *host, unsigned port) */
#define ASOCKADDR_IPADDRESS 1  /* (uint32 address in host order, unsigned port) */
#define ASOCKADDR_SOCKADDR 2   /* (const struct sockaddr *, socklen_t length) */

typedef struct AsyncSocket AsyncSocket;

typedef void (*AsyncSocketConnectFn)(AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvFromFn)(void *buf, int len, AsyncSocket *asock,
                                      void *clientData, struct sockaddr *addr, int addrLen);
typedef void (*AsyncSocketSendFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketErrorFn)(int error, AsyncSocket *asock, void *clientData);

/* What every poll registration of a socket uses. */
typedef struct AsyncSocketPollParams {
   int flags;          /* ORed into the registration flags */
   void *lock;         /* handed to the poll implementation */
   uint32 classSet;    /* default POLL_CS_MAIN */
} AsyncSocketPollParams;

int AsyncSocket_Init(void);

/* Creation: the socket or NULL; *outError (optional) gets the code. */
AsyncSocket *AsyncSocket_AttachToSSLSock(SSLSock sslSock, AsyncSocketPollParams *params,
                                         int *outError);
AsyncSocket *AsyncSocket_AttachToFd(int fd, AsyncSocketPollParams *params, int *outError);
AsyncSocket *AsyncSocket_Connect(uint32 ip, unsigned int port, AsyncSocketConnectFn connectFn,
                                 void *clientData, int flags, AsyncSocketPollParams *params,
                                 int *outError);
AsyncSocket *AsyncSocket_ConnectByName(const char *hostname, unsigned int port,
                                       AsyncSocketConnectFn connectFn, void *clientData,
                                       int flags, AsyncSocketPollParams *params,
                                       int *outError);
AsyncSocket *AsyncSocket_Listen(unsigned int port, AsyncSocketConnectFn acceptFn,
                                void *clientData, AsyncSocketPollParams *params,
                                int *outError);
/* An address that does not parse gives -1 and no socket. */
AsyncSocket *AsyncSocket_ListenIP(const char *addrStr, unsigned int port,
                                  AsyncSocketConnectFn acceptFn, void *clientData,
                                  AsyncSocketPollParams *params, int *outError);
AsyncSocket *AsyncSocket_BindDatagram(unsigned int port, void *clientData,
                                      AsyncSocketPollParams *params, int *outError);

int AsyncSocket_GetFd(AsyncSocket *asock);
int AsyncSocket_GetState(AsyncSocket *asock);
int AsyncSocket_GetID(AsyncSocket *asock);
Bool AsyncSocket_IsSendBlocked(AsyncSocket *asock);
/* *ipStr is a new string the caller frees. */
int AsyncSocket_GetRemoteIPAddress(AsyncSocket *asock, uint32 *ip, char **ipStr);

int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData);
int AsyncSocket_SetDrainTimeout(AsyncSocket *asock, uint64 timeoutUS);
/* TRUE when setsockopt failed. */
Bool AsyncSocket_UseNodelay(AsyncSocket *asock, Bool nodelay);

int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                     void *clientData);
/* cb is an AsyncSocketRecvFn for a stream socket, an AsyncSocketRecvFromFn for a
 * datagram socket. An error callback must be set first. */
int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, void *cb, void *clientData);
int AsyncSocket_CancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf,
                           void **recvFn);
/* Datagram send; TRUE on failure. */
Bool AsyncSocket_SendTo(AsyncSocket *asock, void *buf, int len, int addrKind, ...);

/* Blocking transfers; a negative time-out never expires. */
int AsyncSocket_SendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS);
int AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received,
                             int timeoutMS);
int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMS);
int AsyncSocket_DoOneMsg(AsyncSocket *asock, Bool read, int timeoutMS);
int AsyncSocket_WaitForConnection(AsyncSocket *asock, int timeoutMS);

int AsyncSocket_Close(AsyncSocket *asock);

/* The message literal of a code, and its English text. */
const char *AsyncSocket_MsgError(int asyncSockError);
const char *AsyncSocket_Err2String(int err);

#ifdef __cplusplus
}
#endif

#endif /* ASYNC_SOCKET_H */
