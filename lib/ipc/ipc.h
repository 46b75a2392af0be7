/*
 * The IPC layer of the typed message protocol: endpoints (IPCThread: this process's own
 * thread and one per connected peer process), their socket transports, packets in
 * recycled size classes, and the version handshake with the renumbering tables that let
 * this side talk to peers of older interface versions.
 *
 * Ownership: the layer owns every thread record, transport and packet. A thread pointer
 * kept across a nested poll must be registered with IPC_PushThreadRef, which clears the
 * variable when the thread is freed. Single-threaded: the loop thread only.
 */
#ifndef IPC_H
#define IPC_H

#include "kyrnfer.h"
#include "sslSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_POOL_SIZE      128
#define IPC_SIZE_CLASSES   7
#define IPC_PACKET_FREE_MAGIC 0xed6ee889u
#define IPC_REF_STACK      1024

#define IPC_TRANSPORT_SOCKET     999
#define IPC_TRANSPORT_SSL_SERVER 1001
#define IPC_TRANSPORT_SSL_CLIENT 1002

typedef struct KyrnFerVersion {
   int major, minor;
   const int *outbound; int outboundLen;
   const int *inbound;  int inboundLen;
} KyrnFerVersion;

/* Newest first, ended by a zero row: 13.1, 10.34, 9.11, 8.10, 6.20, 4.2, 2.0. */
extern const KyrnFerVersion kyrnferMsgTypeTable[];

typedef struct IPCPacket {
   struct IPCPacket *next;
   struct IPCThread *thread;
   int sizeClass;
   uint32 capacity;      /* payload room */
   uint32 transferred;   /* header and payload bytes already read or written */
   KyrnFerHeader hdr;
   uint8 payload[];
} IPCPacket;

struct IPCTransport;
typedef struct IPCTransportOps {
   /* Unused slot; reaching it is fatal. */
   void (*unused)(void);
   /* The descriptor the transport polls on. */
   int (*getFd)(struct IPCThread *t);
   /* A complete packet, or (IPCPacket *)0 end, -1 error, -2 nothing complete yet. */
   IPCPacket *(*read)(struct IPCThread *t);
   /* Writes the queue: -3 empty, -2 socket full, 0 end, -1 error. */
   int (*write)(struct IPCThread *t);
   /* Removes the callbacks and closes the socket. */
   void (*close)(struct IPCThread *t);
   /* Frees the private record. */
   void (*free)(struct IPCThread *t);
   int type;
} IPCTransportOps;

typedef struct IPCSocketPriv {
   struct IPCThread *thread;
   const IPCTransportOps *ops;
   SSLSock ssl;
   int fd;
   Bool plain;   /* no TLS session: queued packets may go out in one gathered write */
   uint8 *rxBuf;            /* bytes read ahead of the packet being completed */
   uint32 rxStart, rxEnd;   /* the unconsumed part of rxBuf */
} IPCSocketPriv;

typedef struct IPCTransport {
   const IPCTransportOps *ops;
   IPCSocketPriv *priv;
   char *peerUserName;
   char *secondString;
   int64 receiveTime;
   Bool versionKnown;
} IPCTransport;

typedef void (*IPCDisconnectFn)(struct IPCThread *t, void *data, Bool unexpected);
typedef void (*IPCDisposeFn)(struct IPCThread *t, void *data);

typedef struct IPCThread {
   char *name;
   uint32 classMask;
   uint32 roleSet;
   int classId;
   int id;
   int servingId;
   Bool vanished;
   Bool disposed;
   IPCTransport *transport;
   IPCPacket *inProgress;
   IPCPacket *partial;
   IPCPacket *writeHead, *writeTail;
   Bool writeRegistered;   /* the write callback is armed: a flush is due or the socket is full */
   Bool writeFull;         /* the last write stopped on a full socket */
   uint32 queuedPackets, queuedBytes;
   IPCDisconnectFn disconnect; void *disconnectData;
   IPCDisposeFn dispose; void *disposeData;
   Bool inUse;
   Bool saidGoodbye;
   int queuedIncoming;
   int references;
   int32 priority;
   int64 replyTimeout;
   char *interfaceName;
   const KyrnFerVersion *version;
   Bool readingRegistered;
   Bool needsNegotiation;
   Bool yieldAfterWrite;
   uint32 generation;
} IPCThread;

typedef struct IPCThreadDesc {
   const char *name;
   uint32 classMask;
   uint32 roleSet;
   Bool needsNegotiation;
} IPCThreadDesc;

typedef struct IPCOptions {
   IPCPacket **sharedFreeLists;   /* IPC_SIZE_CLASSES heads, or NULL */
   Bool mustSpecifyDestination;
} IPCOptions;

typedef struct IPCState {
   Bool initialised;
   IPCThread *myThread;
   uint32 sendSeq;
   int threadCount;
   IPCThread pool[IPC_POOL_SIZE];
   Bool ownsFreeLists;
   IPCPacket **freeLists;
   IPCThread *threads[IPC_POOL_SIZE - 1];
   IPCThread *currentThread;
   int32 currentPriority;
   int vanishedCount;
   uint8 readingSuspended;
   int refCount;
   IPCThread **refs[IPC_REF_STACK];
   Bool mustSpecifyDestination;
   uint32 writeLimitPackets;
   uint32 writeLimitBytes;
   uint32 roleUnion;
   int64 negotiationTimeout;
} IPCState;

extern IPCState *ipcState;

Bool IPC_Init(const IPCOptions *options);
IPCThread *IPC_DeclareThread(const IPCThreadDesc *desc, IPCTransport *transport);
void IPC_DeclareModule(const IPCThreadDesc *desc);
/* verifyParams: the record a 1002 client verifies its peer against (never NULL there). */
IPCTransport *IPC_CreateSocketTransport(int type, int fd, Bool versionKnown,
                                        SSLVerifyParam *verifyParams);
int IPC_StartReading(IPCThread *t);
void IPC_SetDisconnectHandler(IPCThread *t, IPCDisconnectFn fn, void *data);
void IPC_SetDisposeHandler(IPCThread *t, IPCDisposeFn fn, void *data);
void IPC_SetYieldAfterWrite(IPCThread *t, Bool flag);
void IPC_SetCallTimeout(IPCThread *t, int64 us);
void IPC_SetThreadPriority(IPCThread *t, int32 value);
void IPC_SetWriteLimits(uint32 packets, uint32 bytes);
void IPC_SetNegotiationTimeout(int64 us);
int64 IPC_GetNegotiationTimeout(void);
void IPC_SuspendReading(Bool raise);
void IPC_exit(void);
void IPC_Shutdown(void);
void IPC_RemoveThread(IPCThread *t);

IPCThread *IPC_GetMyThread(void);
const char *IPC_GetMyName(void);
IPCThread *IPC_GetCurrentThread(void);
const char *IPC_GetThreadName(IPCThread *t);
int IPC_GetThreadVersion(IPCThread *t, int *minor);
IPCThread *IPC_FindThreadById(int id);
IPCThread *IPC_FindThreadByClass(uint32 mask);
int IPC_CountThreadsByClass(uint32 mask);
int IPC_CountThreadsByRole(uint32 mask);
uint32 IPC_GetRoleUnion(void);
int IPC_CompareVersions(int major1, int minor1, int major2, int minor2);
Bool ThreadCheck(IPCThread *t);
Bool IPC_IsThreadVanished(IPCThread *t);

void IPC_PushThreadRef(IPCThread **variable);
void IPC_PopThreadRef(void);

IPCPacket *IPCAllocPacket(uint32 size);
IPCPacket *IPCGrowPacket(IPCPacket *packet, uint32 size, uint32 usedPayload);
void IPCFreePacket(IPCPacket *packet);
IPCPacket *IPCRead(IPCThread *t);
Bool IPCQueuePacket(IPCPacket *packet);
void IPCWrite(IPCThread *t);
/* Writes the queue now instead of at the next pass: for calls and replies, which a
 * peer waits for. */
void IPCFlush(IPCThread *t);
void IPCReadPoll(void *thread);
void IPCDisconnect(IPCThread *t);
void IPC_DisconnectThread(IPCThread *t);
void IPCDefaultDisconnectHandler(IPCThread *t, void *data, Bool unexpected);
void IPCDisposeThread(IPCThread *t);
void IPCDump(IPCThread *t, IPCPacket *packet, int size);

Bool IPC_CheckInitial(IPCThread *t);
Bool IPC_VersionNegotiateThread(IPCThread *t, const char *interfaceName, int *major,
                                int *minor);
void IPC_SetMyIdFromPeer(IPCThread *t);
/* Registers the handlers of the IPC layer's own messages (1, 2, 3, 140, 150 to 153). */
void IPC_RegisterHandlers(void);
/* The version this process accepts when a peer queries the interface (13.1 by default);
 * a stand-in of an older peer sets its own. */
void IPC_SetAcceptedVersion(int major, int minor);

#define IPC_READ_END   ((IPCPacket *)0)
#define IPC_READ_ERROR ((IPCPacket *)(intptr_t)-1)
#define IPC_READ_AGAIN ((IPCPacket *)(intptr_t)-2)

#ifdef __cplusplus
}
#endif

#endif /* IPC_H */
