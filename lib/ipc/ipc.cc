/*
 * IPC threads, packets and socket transports of the typed message protocol, and the
 * version handshake. The bytes of a peer are hostile: a header is checked for what it
 * announces before anything is sized by it, and a peer's protocol error closes only
 * that peer.
 */
#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ipc.h"
#include "logHelpers.h"
#include "kyrnferInt.h"
#include "log.h"
#include "pollInterface.h"
#include "util.h"
#include "vm_assert.h"
#include "vthread.h"

// All state of the IPC layer hangs off this pointer. It is null until IPC_Init and again after
// IPC_Shutdown; after IPC_exit it still exists but with initialised FALSE. Many functions here
// dereference it without a check, so IPC_Init has to run before threads are declared or packets
// allocated.
IPCState *ipcState = nullptr;

namespace {

// Ids start at 1 and the counter is not reset by IPC_Init or IPC_Shutdown, so a thread declared
// after a restart does not get the id of an earlier one.
int gNextThreadId = 1;

constexpr uint32 kClassCapacity0 = 16384;
constexpr uint32 kReadFlags = 0x15;
constexpr uint32 kWriteFlags = 0x18;
/*
 * Posts wait for the next pass of the poll loop and leave together; a queue that grows
 * past this many bytes in one pass goes out at once, so a burst holds bounded memory.
 */
constexpr uint32 kFlushBytes = 65536;
constexpr uint32 kReadAhead = 32768;

#ifndef POLL_MAIN_LOOP
#define POLL_MAIN_LOOP 3
#endif

// Payload bytes a packet of size class c can hold, doubling with each class: class 0 holds 16384,
// class 1 holds 32768, class 2 holds 65536. The header is not counted.
uint32
Capacity(int c)
{
   return kClassCapacity0 << c;
}

void SocketUnused(void) { NOT_REACHED(); }
int SocketGetFd(IPCThread *t);
IPCPacket *SocketRead(IPCThread *t) { return IPCRead(t); }
int SocketWrite(IPCThread *t);
void SocketClose(IPCThread *t);
void SocketFree(IPCThread *t);

// Plain and SSL sockets share this one table, so its type is IPC_TRANSPORT_SOCKET for both; what
// tells them apart is the plain flag in the private data. The first slot panics if it is ever
// called.
const IPCTransportOps sharedSocketTransport = {
   SocketUnused, SocketGetFd, SocketRead, SocketWrite, SocketClose, SocketFree,
   IPC_TRANSPORT_SOCKET,
};

int
SocketGetFd(IPCThread *t)
{
   return t->transport->priv->fd;
}

void IPCWritePoll(void *thread);

// Takes both callbacks out of the poll loop before the socket goes, so the loop does not wait on a
// closed descriptor. The private record stays allocated with fd -1 and ssl null: SocketFree then
// skips the second close, and a later read or write stops at the fd test.
void
SocketClose(IPCThread *t)
{
   IPCSocketPriv *p = t->transport->priv;
   if (t->readingRegistered) {
      Poll_CallbackRemove(POLL_CS_SIGNAL, kReadFlags, IPCReadPoll, t, POLL_DEVICE);
      t->readingRegistered = FALSE;
   }
   if (t->writeRegistered) {
      Bool removed = Poll_CallbackRemove(POLL_CS_SIGNAL, kWriteFlags, IPCWritePoll, t,
                                         POLL_DEVICE);
      // writeRegistered has to match the loop exactly; a flag left set after the callback has gone
      // would end the process here.
      ASSERT(removed);
      t->writeRegistered = FALSE;
   }
   if (p->ssl != nullptr) {
      SSL_CloseSocket(p->ssl);
      p->ssl = nullptr;
   }
   p->thread = nullptr;
   p->fd = -1;
}

// Releases what SocketClose leaves behind, including the read-ahead buffer. It also copes with a
// transport that was never closed, whose SSL socket is still open.
void
SocketFree(IPCThread *t)
{
   IPCSocketPriv *p = t->transport->priv;
   if (p != nullptr && p->ssl != nullptr) {
      SSL_CloseSocket(p->ssl);
   }
   if (p != nullptr) {
      free(p->rxBuf);
   }
   free(p);
   t->transport->priv = nullptr;
}

/*
 * Several queued packets on a plain socket in one writev; 1 when bytes went out, else
 * the result SocketWrite returns.
 */
int
GatheredWrite(IPCThread *t)
{
   constexpr int kMax = 1024;   /* IOV_MAX */
   struct iovec iov[kMax];
   int n = 0;
   for (IPCPacket *pk = t->writeHead; pk != nullptr && n < kMax; pk = pk->next, n++) {
      // Header and payload lie together in memory, so one piece per packet covers both.
      // transferred counts from the start of the header, and for a packet that was partly sent it
      // skips what has already gone.
      iov[n].iov_base = reinterpret_cast<uint8 *>(&pk->hdr) + pk->transferred;
      iov[n].iov_len = 24 + pk->hdr.length - pk->transferred;
   }
   ssize_t w;
   do {
      w = writev(t->transport->priv->fd, iov, n);
   } while (w < 0 && errno == EINTR);
   if (w < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
   }
   if (w == 0) {
      return 0;
   }
   // Shares the written bytes out over the queue. With packets of 40 and 80 bytes and w = 100, the
   // first is unlinked and freed, leaving 60; that is less than 80, so the second stays at the
   // head with transferred = 60 and resumes there next time.
   size_t left = (size_t)w;
   t->queuedBytes -= (uint32)w;
   while (left > 0) {
      IPCPacket *pk = t->writeHead;
      size_t rest = 24 + pk->hdr.length - pk->transferred;
      if (left < rest) {
         pk->transferred += (uint32)left;
         break;
      }
      left -= rest;
      t->writeHead = pk->next;
      if (t->writeHead == nullptr) {
         t->writeTail = nullptr;
      }
      t->queuedPackets--;
      IPCFreePacket(pk);
   }
   if (t->yieldAfterWrite) {
      sched_yield();
   }
   return 1;
}

// Sends until the queue is empty or the socket stops it. The result is -3 for an empty queue, -2
// when the socket is full, 0 when a write took nothing and -1 on another error; IPCWrite acts on
// these. A partly sent packet stays at the head with its progress in transferred.
int
SocketWrite(IPCThread *t)
{
   IPCSocketPriv *p = t->transport->priv;
   if (p->fd < 0) {
      NOT_IMPLEMENTED();
   }
   if (t->writeHead == nullptr) {
      return -3;
   }
   while (t->writeHead != nullptr) {
      // writev goes straight to the descriptor and bypasses the SSL layer, so it is kept to plain
      // sockets. A single queued packet takes the ordinary path below, on a plain socket too.
      if (p->plain && t->writeHead->next != nullptr) {
         int r = GatheredWrite(t);
         if (r != 1) {
            return r;
         }
         continue;
      }
      IPCPacket *pk = t->writeHead;
      uint32 total = 24 + pk->hdr.length;
      const uint8 *base = reinterpret_cast<const uint8 *>(&pk->hdr);
      ssize_t n = SSL_SocketWrite(p->ssl, base + pk->transferred, total - pk->transferred);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
      }
      if (n == 0) {
         return 0;
      }
      pk->transferred += (uint32)n;
      t->queuedBytes -= (uint32)n;
      if (pk->transferred == total) {
         t->writeHead = pk->next;
         if (t->writeHead == nullptr) {
            t->writeTail = nullptr;
         }
         t->queuedPackets--;
         IPCFreePacket(pk);
      }
      if (t->yieldAfterWrite) {
         sched_yield();
      }
   }
   return -3;
}

void
IPCWritePoll(void *thread)
{
   IPCThread *t = static_cast<IPCThread *>(thread);
   // The callback counts as used up once it fires. The flag is cleared before the write so that
   // IPCWrite can arm it again if the socket fills up, and so that SocketClose does not try to
   // remove it.
   t->writeRegistered = FALSE;
   t->writeFull = FALSE;
   IPCWrite(t);
}

/* Arms the write callback; FALSE when the loop refuses it. */
bool
ArmWrite(IPCThread *t)
{
   if (t->writeRegistered) {
      return true;
   }
   if (Poll_Callback(POLL_CS_SIGNAL, kWriteFlags, IPCWritePoll, t, POLL_DEVICE,
                     t->transport->ops->getFd(t), nullptr) != 0) {
      return false;
   }
   t->writeRegistered = TRUE;
   return true;
}

bool
HasReadAhead(const IPCThread *t)
{
   const IPCSocketPriv *p = t->transport != nullptr ? t->transport->priv : nullptr;
   return p != nullptr && p->rxStart < p->rxEnd;
}

/*
 * Packets read ahead while reading was suspended are in no socket the loop waits on:
 * once reading resumes they are handled from the loop.
 */
void
ResumeReadAhead(void *)
{
   // The state may have been freed by IPC_Shutdown, or reading suspended again, between the
   // scheduling of this callback and its run.
   if (ipcState == nullptr || ipcState->readingSuspended != 0) {
      return;
   }
   for (int i = 0; i < IPC_POOL_SIZE - 1; i++) {
      IPCThread *t = ipcState->threads[i];
      if (t != nullptr && !t->vanished && t->readingRegistered && HasReadAhead(t)) {
         IPCReadPoll(t);
      }
   }
}

void
FreePacketList(IPCPacket *p)
{
   while (p != nullptr) {
      IPCPacket *next = p->next;
      IPCFreePacket(p);
      p = next;
   }
}

// Releases everything a thread owns and returns its record to the pool; clearing inUse through the
// memset is what makes the slot free. It does not touch the threads list or threadCount, which
// IPC_RemoveThread handles first.
void
FreeThread(IPCThread *t)
{
   if (t->transport != nullptr) {
      if (t->transport->ops != nullptr && t->transport->priv != nullptr) {
         t->transport->ops->free(t);
      }
      free(t->transport->peerUserName);
      free(t->transport->secondString);
      free(t->transport);
   }
   FreePacketList(t->inProgress);
   FreePacketList(t->partial);
   FreePacketList(t->writeHead);
   free(t->name);
   free(t->interfaceName);
   // The generation outlives the wipe and grows by one with each release, so two uses of the same
   // slot differ in it.
   uint32 gen = t->generation + 1;
   bool wasOwn = ipcState->myThread == t;
   memset(t, 0, sizeof *t);
   t->generation = gen;
   if (wasOwn) {
      Warning("%s:%d destroying myThread -- bug 5775?\n", ZV_SOURCE_FILE, __LINE__);
      Util_Backtrace(0);
      ipcState->myThread = nullptr;
   }
   // Nulls every variable registered through IPC_PushThreadRef that points at this record. Callers
   // up the stack, such as IPCReadPoll, learn this way that their thread was freed under them.
   for (int i = 0; i < ipcState->refCount; i++) {
      if (*ipcState->refs[i] == t) {
         *ipcState->refs[i] = nullptr;
      }
   }
}

// Gives the thread its id and enters it in the shared state. The process's own thread goes to
// myThread and has no transport; a peer is made non-blocking and put in the first empty slot of
// threads. On FALSE the record is not listed and the caller has to free it.
bool
AddThread(IPCThread *t, bool isOwn)
{
   if (ipcState->threadCount >= IPC_POOL_SIZE) {
      return false;
   }
   t->id = t->servingId = gNextThreadId++;
   t->classId = IPC_ModuleClassId(t->name);
   if (isOwn) {
      ipcState->myThread = t;
   } else {
      int fd = t->transport->ops->getFd(t);
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0) {
         Util_Backtrace(0);
         Warning("Bug 5646: fd=%d retval=%d errno=%d (%s)\n", fd, fl, errno, strerror(errno));
         Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", ZV_SOURCE_FILE, __LINE__, 5646);
      }
      // IPCRead and SocketWrite loop until the socket reports EAGAIN; on a blocking descriptor
      // they would hang the poll loop instead of returning.
      if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
         NOT_IMPLEMENTED();
      }
      int listed = 0;
      while (listed < IPC_POOL_SIZE - 1 && ipcState->threads[listed] != nullptr) {
         listed++;
      }
      if (listed >= IPC_POOL_SIZE - 1) {
         return false;
      }
      ipcState->threads[listed] = t;
   }
   ipcState->threadCount++;
   ipcState->roleUnion |= t->roleSet;
   return true;
}

void
DefaultDispose(IPCThread *t, void *)
{
   IPC_RemoveThread(t);
}

} // namespace

/* ---- set-up ---- */

extern "C" Bool
IPC_Init(const IPCOptions *options)
{
   if (ipcState == nullptr) {
      ipcState = static_cast<IPCState *>(calloc(1, sizeof *ipcState));
      ASSERT_MEM_ALLOC(ipcState);
   }
   KyrnFerAllocTable();
   // Packets can come from lists supplied by the caller. ownsFreeLists records whose they are, so
   // that IPC_Shutdown frees the lists just when they were allocated here.
   if (options != nullptr && options->sharedFreeLists != nullptr) {
      ipcState->freeLists = options->sharedFreeLists;
      ipcState->ownsFreeLists = FALSE;
   } else if (ipcState->freeLists == nullptr) {
      ipcState->freeLists =
         static_cast<IPCPacket **>(calloc(IPC_SIZE_CLASSES, sizeof(IPCPacket *)));
      ASSERT_MEM_ALLOC(ipcState->freeLists);
      ipcState->ownsFreeLists = TRUE;
   }
   ipcState->mustSpecifyDestination = options != nullptr && options->mustSpecifyDestination;
   ipcState->currentPriority = 7;
   // In microseconds, so 15 seconds. Each call of IPC_Init sets it back, so
   // IPC_SetNegotiationTimeout has to come afterwards.
   ipcState->negotiationTimeout = 15000000;
   ipcState->initialised = TRUE;
   return TRUE;
}

// Takes a free record from the pool, fills it from the description and registers it. A null
// transport declares the process's own thread. The result is null when the pool or the list is
// full, and the transport then still belongs to the caller; on success it is freed together with
// the thread.
extern "C" IPCThread *
IPC_DeclareThread(const IPCThreadDesc *desc, IPCTransport *transport)
{
   IPCThread *t = nullptr;
   for (auto &rec : ipcState->pool) {
      if (!rec.inUse) {
         t = &rec;
         break;
      }
   }
   if (t == nullptr) {
      Warning("Not enough IPCThread objects in the pool.\n");
      Warning("IPC_DeclareThread failed (null) (was bug 5615)\n");
      return nullptr;
   }
   t->inUse = TRUE;
   t->name = strdup(desc->name);
   ASSERT_MEM_ALLOC(t->name);
   t->classMask = desc->classMask;
   t->roleSet = desc->roleSet;
   t->needsNegotiation = desc->needsNegotiation;
   t->priority = 0;
   t->transport = transport;
   t->disconnect = IPCDefaultDisconnectHandler;
   t->disconnectData = nullptr;
   t->dispose = DefaultDispose;
   t->disposeData = nullptr;
   t->saidGoodbye = FALSE;
   t->yieldAfterWrite = FALSE;
   t->interfaceName = strdup("trusted");
   ASSERT_MEM_ALLOC(t->interfaceName);
   // A thread that must negotiate stays without a version unless its transport already knows it,
   // and IPC_GetThreadVersion reports 0.0 meanwhile. Other threads start at the first table entry.
   t->version = nullptr;
   if (!(t->needsNegotiation && (transport == nullptr || !transport->versionKnown))) {
      t->version = &kyrnferMsgTypeTable[0];
   }
   if (transport != nullptr && transport->priv != nullptr) {
      transport->priv->thread = t;
   }
   if (!AddThread(t, transport == nullptr)) {
      // Detached before FreeThread, which would otherwise free the transport that the caller still
      // holds.
      t->transport = nullptr;
      if (transport != nullptr && transport->priv != nullptr) {
         transport->priv->thread = nullptr;
      }
      FreeThread(t);
      return nullptr;
   }
   return t;
}

extern "C" void
IPC_DeclareModule(const IPCThreadDesc *desc)
{
   if (IPC_DeclareThread(desc, nullptr) == nullptr) {
      NOT_IMPLEMENTED();
   }
   KyrnFer_DeclareMessages();
}

// Wraps a connected descriptor and, for the SSL types, runs the handshake right here, before
// AddThread makes the descriptor non-blocking. A client without verifyParams fails. On failure
// everything allocated is released and null comes back.
extern "C" IPCTransport *
IPC_CreateSocketTransport(int type, int fd, Bool versionKnown, SSLVerifyParam *verifyParams)
{
   if (type != IPC_TRANSPORT_SOCKET && type != IPC_TRANSPORT_SSL_SERVER &&
       type != IPC_TRANSPORT_SSL_CLIENT) {
      NOT_IMPLEMENTED();
   }
   auto *tr = static_cast<IPCTransport *>(calloc(1, sizeof(IPCTransport)));
   auto *priv = static_cast<IPCSocketPriv *>(calloc(1, sizeof(IPCSocketPriv)));
   if (tr == nullptr || priv == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n",
            ZV_SOURCE_FILE, __LINE__, 0);
   }
   tr->ops = &sharedSocketTransport;
   tr->priv = priv;
   tr->versionKnown = versionKnown;
   priv->ops = &sharedSocketTransport;
   priv->fd = fd;
   priv->plain = type == IPC_TRANSPORT_SOCKET;
   priv->ssl = SSL_NewSocket(fd, TRUE);
   Bool ok = priv->ssl != nullptr;
   if (ok && type == IPC_TRANSPORT_SSL_CLIENT) {
      /* The peer is always verified; there is no record that means "skip". */
      ok = verifyParams != nullptr && SSL_ConnectAndVerify(priv->ssl, verifyParams);
   } else if (ok && type == IPC_TRANSPORT_SSL_SERVER) {
      ok = SSL_SocketAccept(priv->ssl);
   }
   if (!ok) {
      if (priv->ssl != nullptr) {
         SSL_CloseSocket(priv->ssl);
      } else {
         close(fd);
      }
      free(priv);
      free(tr);
      return nullptr;
   }
   return tr;
}

extern "C" int
IPC_StartReading(IPCThread *t)
{
   t->transport->priv->thread = t;
   int r = Poll_Callback(POLL_CS_SIGNAL, kReadFlags, IPCReadPoll, t, POLL_DEVICE,
                         t->transport->ops->getFd(t), nullptr);
   if (r == 0) {
      t->readingRegistered = TRUE;
   }
   return r;
}

// A null handler restores the default, and the data pointer is then dropped too, so the default is
// not handed a stranger's data.
extern "C" void
IPC_SetDisconnectHandler(IPCThread *t, IPCDisconnectFn fn, void *data)
{
   t->disconnect = fn != nullptr ? fn : IPCDefaultDisconnectHandler;
   t->disconnectData = fn != nullptr ? data : nullptr;
}

extern "C" void
IPC_SetDisposeHandler(IPCThread *t, IPCDisposeFn fn, void *data)
{
   t->dispose = fn != nullptr ? fn : DefaultDispose;
   t->disposeData = fn != nullptr ? data : nullptr;
}

extern "C" void IPC_SetYieldAfterWrite(IPCThread *t, Bool flag) { t->yieldAfterWrite = flag; }
extern "C" void IPC_SetCallTimeout(IPCThread *t, int64 us) { t->replyTimeout = us; }
extern "C" void IPC_SetThreadPriority(IPCThread *t, int32 v) { t->priority = v; }

extern "C" void
IPC_SetWriteLimits(uint32 packets, uint32 bytes)
{
   ipcState->writeLimitPackets = packets;
   ipcState->writeLimitBytes = bytes;
}

extern "C" void IPC_SetNegotiationTimeout(int64 us) { ipcState->negotiationTimeout = us; }
extern "C" int64 IPC_GetNegotiationTimeout(void) { return ipcState->negotiationTimeout; }

// Suspensions nest: two calls with TRUE need two with FALSE before reading resumes. When the count
// returns to zero and some live thread holds read-ahead bytes, ResumeReadAhead is scheduled; if
// the main-loop callback is refused, a timer with zero delay takes its place.
extern "C" void
IPC_SuspendReading(Bool raise)
{
   if (raise) {
      ipcState->readingSuspended++;
   } else {
      ASSERT(ipcState->readingSuspended > 0);
      ipcState->readingSuspended--;
      bool pending = false;
      for (auto *t : ipcState->threads) {
         pending = pending || (t != nullptr && !t->vanished && HasReadAhead(t));
      }
      if (ipcState->readingSuspended == 0 && pending &&
          Poll_Callback(POLL_CS_SIGNAL, 0, ResumeReadAhead, nullptr, POLL_MAIN_LOOP, 0,
                        nullptr) != 0) {
         Poll_Callback(POLL_CS_MAIN, 0, ResumeReadAhead, nullptr, POLL_REALTIME, 0, nullptr);
      }
   }
}

// Closes all live connections but frees no thread records; IPC_Shutdown does that.
extern "C" void
IPC_exit(void)
{
   if (ipcState == nullptr || !ipcState->initialised) {
      return;
   }
   Log("IPC_exit: disconnecting all threads\n");
   for (auto *t : ipcState->threads) {
      if (t != nullptr && !t->vanished) {
         // Marking the close as deliberate and putting the default handler back means each
         // disconnect is merely logged. Without the mark the default handler would end the calling
         // thread at the first peer.
         t->saidGoodbye = TRUE;
         t->disconnect = IPCDefaultDisconnectHandler;
         t->disconnectData = nullptr;
         IPCDisconnect(t);
      }
   }
   ipcState->myThread = nullptr;
   ipcState->initialised = FALSE;
   ipcState->roleUnion = 0;
}

extern "C" void
IPC_Shutdown(void)
{
   if (ipcState == nullptr) {
      return;
   }
   IPC_exit();
   // Runs from the end because IPC_RemoveThread moves later entries down; going backwards, the
   // slots still to be visited keep their places.
   for (int i = IPC_POOL_SIZE - 2; i >= 0; i--) {
      IPCThread *t = ipcState->threads[i];
      if (t == nullptr) {
         continue;
      }
      if (!t->vanished) {
         IPC_DisconnectThread(t);
      }
      IPC_RemoveThread(t);
   }
   // Catches records that are in the pool but not in threads, above all the process's own.
   // myThread is cleared first so that FreeThread does not warn about destroying it.
   for (auto &rec : ipcState->pool) {
      if (rec.inUse) {
         ipcState->myThread = nullptr;
         FreeThread(&rec);
      }
   }
   // Comes after the threads are freed, since FreeThread puts their queued packets back on these
   // lists.
   if (ipcState->ownsFreeLists) {
      for (int c = 0; c < IPC_SIZE_CLASSES; c++) {
         IPCPacket *p = ipcState->freeLists[c];
         while (p != nullptr) {
            IPCPacket *next = p->next;
            free(p);
            p = next;
         }
      }
      free(ipcState->freeLists);
   }
   free(ipcState);
   ipcState = nullptr;
}

// Unlists the thread and frees its record, so t is invalid afterwards. The entries behind it move
// down one: with four slots and the thread in slot 1, slots 2 and 3 move to 1 and 2, and slot 3
// becomes null.
extern "C" void
IPC_RemoveThread(IPCThread *t)
{
   if (ipcState->myThread == t) {
      ipcState->myThread = nullptr;
   } else {
      int n = IPC_POOL_SIZE - 1;
      for (int i = 0; i < n; i++) {
         if (ipcState->threads[i] == t) {
            memmove(&ipcState->threads[i], &ipcState->threads[i + 1],
                    (n - i - 1) * sizeof(IPCThread *));
            ipcState->threads[n - 1] = nullptr;
            break;
         }
      }
   }
   ipcState->threadCount--;
   FreeThread(t);
}

/* ---- queries ---- */

extern "C" IPCThread *
IPC_GetMyThread(void)
{
   if (ipcState == nullptr || ipcState->myThread == nullptr) {
      Warning("%s:%d no thread\n", ZV_SOURCE_FILE, __LINE__);
      Util_Backtrace(0);
      return nullptr;
   }
   return ipcState->myThread;
}

extern "C" const char *
IPC_GetMyName(void)
{
   return ipcState != nullptr && ipcState->myThread != nullptr ? ipcState->myThread->name : "";
}

extern "C" IPCThread *IPC_GetCurrentThread(void) { return ipcState->currentThread; }

extern "C" const char *
IPC_GetThreadName(IPCThread *t)
{
   return t != nullptr && t->name != nullptr ? t->name : "(null)";
}

extern "C" int
IPC_GetThreadVersion(IPCThread *t, int *minor)
{
   if (t->version == nullptr) {
      if (minor != nullptr) {
         *minor = 0;
      }
      return 0;
   }
   if (minor != nullptr) {
      *minor = t->version->minor;
   }
   return t->version->major;
}

extern "C" IPCThread *
IPC_FindThreadById(int id)
{
   if (ipcState->myThread != nullptr && ipcState->myThread->id == id) {
      return ipcState->myThread;
   }
   for (auto *t : ipcState->threads) {
      if (t != nullptr && t->id == id) {
         return t;
      }
   }
   return nullptr;
}

// Needs all bits of the mask, whereas IPC_CountThreadsByClass accepts a single common one: a
// classMask of 0x1 is not found with mask 0x3 but is counted with it. The process's own thread is
// tried first, and vanished threads still in the list can be returned.
extern "C" IPCThread *
IPC_FindThreadByClass(uint32 mask)
{
   IPCThread *me = ipcState->myThread;
   if (me != nullptr && (me->classMask & mask) == mask) {
      return me;
   }
   for (auto *t : ipcState->threads) {
      if (t != nullptr && (t->classMask & mask) == mask) {
         return t;
      }
   }
   return nullptr;
}

extern "C" int
IPC_CountThreadsByClass(uint32 mask)
{
   int n = 0;
   for (auto &rec : ipcState->pool) {
      n += rec.inUse && (rec.classMask & mask) != 0;
   }
   return n;
}

extern "C" int
IPC_CountThreadsByRole(uint32 mask)
{
   int n = 0;
   for (auto &rec : ipcState->pool) {
      n += rec.inUse && (rec.roleSet & mask) != 0;
   }
   return n;
}

// Roles are added by AddThread and not taken out when a thread is removed; IPC_exit resets the
// union.
extern "C" uint32 IPC_GetRoleUnion(void) { return ipcState->roleUnion; }

extern "C" int
IPC_CompareVersions(int major1, int minor1, int major2, int minor2)
{
   return major1 == major2 ? minor1 - minor2 : major1 - major2;
}

extern "C" Bool
ThreadCheck(IPCThread *t)
{
   if (ipcState != nullptr && t != nullptr) {
      uintptr_t base = reinterpret_cast<uintptr_t>(ipcState->pool);
      uintptr_t p = reinterpret_cast<uintptr_t>(t);
      // The address has to lie inside the pool and on a record boundary before inUse is read, so a
      // stray pointer is not dereferenced by this test.
      if (p >= base && p < base + sizeof ipcState->pool && (p - base) % sizeof(IPCThread) == 0 &&
          t->inUse) {
         return TRUE;
      }
   }
   Warning("ThreadCheck failed!\n");
   if (t == nullptr) {
      Warning("  thread = NULL\n");
   } else {
      Warning("  thread = {threadName=%s, id=%d, vanished=%s, disposed=%s, inUse=%s}\n",
              IPC_GetThreadName(t), t->id, t->vanished ? "TRUE" : "FALSE",
              t->disposed ? "TRUE" : "FALSE", t->inUse ? "TRUE" : "FALSE");
   }
   Warning("  offset = %d\n  pool size = %zu\n",
           ipcState == nullptr ? 0
                               : (int)(reinterpret_cast<intptr_t>(t) -
                                       reinterpret_cast<intptr_t>(ipcState->pool)),
           sizeof(IPCThread));
   Util_Backtrace(0);
   return FALSE;
}

extern "C" Bool
IPC_IsThreadVanished(IPCThread *t)
{
   ASSERT_BUG(0, ThreadCheck(t));
   return t->vanished;
}

// Registers the address of a caller's variable, which FreeThread sets to null if that thread is
// freed. The references form a stack, so each push needs its IPC_PopThreadRef before the variable
// goes out of scope.
extern "C" void
IPC_PushThreadRef(IPCThread **variable)
{
   ASSERT(ipcState->refCount < IPC_REF_STACK);
   ipcState->refs[ipcState->refCount++] = variable;
}

extern "C" void
IPC_PopThreadRef(void)
{
   ASSERT(ipcState->refCount > 0);
   ipcState->refCount--;
}

/* ---- packets ---- */

extern "C" IPCPacket *
IPCAllocPacket(uint32 size)
{
   int c = 0;
   while (c < IPC_SIZE_CLASSES && Capacity(c) < size) {
      c++;
   }
   // A size beyond the largest class ends the process, so a length announced by a peer has to be
   // checked before it gets here, as IPCRead does.
   ASSERT(c < IPC_SIZE_CLASSES);
   IPCPacket *p = ipcState->freeLists[c];
   if (p != nullptr) {
      ipcState->freeLists[c] = p->next;
   } else {
      p = static_cast<IPCPacket *>(malloc(sizeof(IPCPacket) + Capacity(c)));
      if (p == nullptr) {
         Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", ZV_SOURCE_FILE, __LINE__, 0);
      }
   }
   memset(p, 0, sizeof *p);
   p->hdr.magic = IPC_PACKET_FREE_MAGIC;
   p->sizeClass = c;
   p->capacity = Capacity(c);
   return p;
}

// Makes room for size payload bytes, keeping the first usedPayload of them. When the packet is too
// small it is replaced and goes back to its free list, so callers must go on with the returned
// pointer.
extern "C" IPCPacket *
IPCGrowPacket(IPCPacket *packet, uint32 size, uint32 usedPayload)
{
   if (packet->capacity >= size) {
      return packet;
   }
   IPCPacket *n = IPCAllocPacket(size);
   n->next = packet->next;
   n->thread = packet->thread;
   n->transferred = packet->transferred;
   n->hdr = packet->hdr;
   memcpy(n->payload, packet->payload, usedPayload);
   packet->hdr.magic = KYRNFER_MAGIC;
   IPCFreePacket(packet);
   return n;
}

// Puts the packet on the list of its size class instead of returning the memory to the system. It
// must already be unlinked from any queue, because next is overwritten here.
extern "C" void
IPCFreePacket(IPCPacket *packet)
{
   packet->hdr.magic = IPC_PACKET_FREE_MAGIC;
   packet->thread = nullptr;
   packet->next = ipcState->freeLists[packet->sizeClass];
   ipcState->freeLists[packet->sizeClass] = packet;
}

// Assembles one packet from the byte stream and returns it when complete; it then belongs to the
// caller. An unfinished packet stays in t->partial, so a later call continues where this one ran
// dry. The other results are IPC_READ_AGAIN, IPC_READ_END and IPC_READ_ERROR.
extern "C" IPCPacket *
IPCRead(IPCThread *t)
{
   IPCSocketPriv *priv = t->transport->priv;
   if (priv->fd < 0) {
      NOT_IMPLEMENTED();
   }
   if (t->vanished) {
      Warning("%s IPCRead: Ignoring read from vanished thread '%s'\n", IPC_GetMyName(),
              IPC_GetThreadName(t));
      return IPC_READ_AGAIN;
   }
   if (t->partial == nullptr) {
      t->partial = IPCAllocPacket(0);
      t->partial->hdr.magic = 0;
   }
   for (;;) {
      IPCPacket *p = t->partial;
      // Signed on purpose: it turns negative once payload bytes have arrived. With length 100 and
      // transferred 84 it is -60, and adding the length below gives the 40 bytes still missing.
      // With transferred 10 it is the 14 header bytes outstanding.
      int64 want = 24 - (int64)p->transferred;
      if (want <= 0) {
         uint32 len = p->hdr.length;
         if (len > KYRNFER_MAX_PAYLOAD) {
            /* No packet can hold it: the peer is broken or hostile. */
            p->thread = t;
            KyrnFerDumpMessage("Oversized packet", p);
            Warning("IPC: packet of %u bytes from thread %s exceeds %u -- disconnecting.\n",
                    len, IPC_GetThreadName(t), KYRNFER_MAX_PAYLOAD);
            // Closing it as deliberate makes the disconnect handler see an expected end, so the
            // default handler logs it and does not end this process.
            IPC_DisconnectThread(t);
            // Not IPC_READ_ERROR: IPCReadPoll would then disconnect the thread a second time,
            // which fails the assertion in IPCDisconnect.
            return IPC_READ_AGAIN;
         }
         if (len > p->capacity) {
            p = t->partial = IPCGrowPacket(p, len, p->transferred - 24);
         }
         want += len;
         if (want == 0) {
            t->partial = nullptr;
            p->next = nullptr;
            return p;
         }
      }
      uint8 *dst = reinterpret_cast<uint8 *>(&p->hdr) + p->transferred;
      // Buffered bytes are used up before the socket is read again. This keeps the stream in order
      // and means the buffer is empty whenever it is refilled or bypassed below.
      if (priv->rxStart < priv->rxEnd) {
         uint32 n = std::min<uint32>(priv->rxEnd - priv->rxStart, (uint32)want);
         memcpy(dst, priv->rxBuf + priv->rxStart, n);
         priv->rxStart += n;
         p->transferred += n;
         continue;
      }
      /* Small packets come many to a read; a large payload goes straight to its packet. */
      bool ahead = want < (int64)kReadAhead;
      if (ahead && priv->rxBuf == nullptr) {
         priv->rxBuf = static_cast<uint8 *>(malloc(kReadAhead));
         ASSERT_MEM_ALLOC(priv->rxBuf);
      }
      ssize_t n = ahead ? SSL_SocketRead(priv->ssl, priv->rxBuf, kReadAhead)
                        : SSL_SocketRead(priv->ssl, dst, (size_t)want);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return errno == EAGAIN || errno == EWOULDBLOCK ? IPC_READ_AGAIN : IPC_READ_ERROR;
      }
      if (n == 0) {
         return IPC_READ_END;
      }
      if (ahead) {
         priv->rxStart = 0;
         priv->rxEnd = (uint32)n;
      } else {
         p->transferred += (uint32)n;
      }
   }
}

// Takes over the packet and appends it to its thread's queue; it usually leaves on a later pass of
// the poll loop. FALSE means that the thread was disconnected for exceeding the write limits, and
// its queue is gone.
extern "C" Bool
IPCQueuePacket(IPCPacket *packet)
{
   IPCThread *t = packet->thread;
   packet->next = nullptr;
   packet->transferred = 0;
   if (t->writeTail != nullptr) {
      t->writeTail->next = packet;
   } else {
      t->writeHead = packet;
   }
   t->writeTail = packet;
   t->queuedPackets++;
   t->queuedBytes += 24 + packet->hdr.length;
   // A limit of 0 is no limit, and reaching a limit is still allowed: with 10 packets permitted,
   // the eleventh in the queue is the one that exceeds it.
   auto overLimit = [t] {
      return (ipcState->writeLimitPackets != 0 || ipcState->writeLimitBytes != 0) &&
             ((ipcState->writeLimitPackets != 0 &&
               ipcState->writeLimitPackets < t->queuedPackets) ||
              (ipcState->writeLimitBytes != 0 && ipcState->writeLimitBytes < t->queuedBytes));
   };
   if (!t->vanished && !t->writeFull && overLimit()) {
      /* The limit is for a peer that stops reading: what the socket takes is not held. */
      IPCWrite(t);
   }
   if (!t->vanished && overLimit()) {
      Warning("IPC: IPCThread (%s) exceeded write buffer limit: %d packets, %d bytes.\n",
              IPC_GetThreadName(t), (int)t->queuedPackets, (int)t->queuedBytes);
      IPC_DisconnectThread(t);
      return FALSE;
   }
   // For a vanished thread IPCWrite throws the queue away, this packet included, yet the result is
   // TRUE.
   if (t->vanished) {
      IPCWrite(t);
   } else if (t->writeFull) {
      /* The armed callback flushes the queue once the socket drains. */
   } else if (t->queuedBytes >= kFlushBytes || !ArmWrite(t)) {
      IPCWrite(t);
   }
   return TRUE;
}

extern "C" void
IPCWrite(IPCThread *t)
{
   if (t->vanished) {
      Warning("%s IPCWrite: Ignoring write to vanished thread '%s'\n", IPC_GetMyName(),
              IPC_GetThreadName(t));
      /* Nothing can go out any more; the packets would only wait for the free. */
      FreePacketList(t->writeHead);
      t->writeHead = t->writeTail = nullptr;
      t->queuedPackets = t->queuedBytes = 0;
      return;
   }
   // -2 leaves the rest queued and waits for the socket to drain, 0 and -1 end the connection, and
   // -3 needs nothing more because the queue is empty.
   int r = t->transport->ops->write(t);
   if (r == -2) {
      t->writeFull = TRUE;
      if (!t->writeRegistered) {
         Poll_Callback(POLL_CS_SIGNAL, kWriteFlags, IPCWritePoll, t, POLL_DEVICE,
                       t->transport->ops->getFd(t), nullptr);
         t->writeRegistered = TRUE;
      }
   } else if (r == 0 || r == -1) {
      IPCDisconnect(t);
   }
}

// Sends waiting packets now instead of on the next pass. A full socket is left to its armed
// callback.
extern "C" void
IPCFlush(IPCThread *t)
{
   if (!t->vanished && !t->writeFull && t->writeHead != nullptr) {
      IPCWrite(t);
   }
}

extern "C" void
IPCReadPoll(void *thread)
{
   IPCThread *t = static_cast<IPCThread *>(thread);
   // Handling a message may free this thread; the registered reference then turns t into null,
   // which the loop tests before going on.
   IPC_PushThreadRef(&t);
   /* Bounded: each pass consumes bytes or ends. */
   for (;;) {
      IPCPacket *p = IPCRead(t);
      if (p == IPC_READ_AGAIN) {
         break;
      }
      if (p == IPC_READ_END || p == IPC_READ_ERROR) {
         IPCDisconnect(t);
         break;
      }
      p->thread = t;
      KyrnFerReceiveMessage(p);
      // Reading can be suspended by the message just handled. Packets already read ahead then stay
      // in the buffer until ResumeReadAhead.
      if (ipcState->readingSuspended != 0 || t == nullptr || t->vanished) {
         break;
      }
   }
   IPC_PopThreadRef();
}

/* ---- closing ---- */

extern "C" void
IPCDisconnect(IPCThread *t)
{
   ASSERT_BUG(0, ThreadCheck(t));
   ASSERT(!t->vanished);
   if (t->saidGoodbye && t->writeHead != nullptr && !t->writeFull) {
      /* What was sent before a deliberate close still waits for its pass: send it now. */
      t->transport->ops->write(t);
   }
   t->vanished = TRUE;
   ipcState->vanishedCount++;
   t->transport->ops->close(t);
   Log("%s IPC closed the connection with thread %s (%p)\n", IPC_GetMyName(),
       IPC_GetThreadName(t), static_cast<void *>(t));
   FreePacketList(t->partial);
   t->partial = nullptr;
   FreePacketList(t->writeHead);
   t->writeHead = t->writeTail = nullptr;
   t->queuedPackets = t->queuedBytes = 0;
   ASSERT(t->disconnect != nullptr);
   t->disconnect(t, t->disconnectData, !t->saidGoodbye);
}

extern "C" void
IPC_DisconnectThread(IPCThread *t)
{
   t->saidGoodbye = TRUE;
   IPCDisconnect(t);
}

// An expected end is just logged. An unexpected one closes the other live connections without
// calling their handlers, marks the layer as uninitialised and ends the calling thread.
extern "C" void
IPCDefaultDisconnectHandler(IPCThread *t, void *data, Bool unexpected)
{
   (void)data;
   if (!unexpected) {
      Log("%s IPC The \"%s\" thread exited cleanly.\n", IPC_GetMyName(), IPC_GetThreadName(t));
      return;
   }
   Log("%s IPC Exiting because the \"%s\" thread is unexpectedly gone.\n", IPC_GetMyName(),
       IPC_GetThreadName(t));
   if (ipcState->initialised) {
      for (auto *&o : ipcState->threads) {
         if (o != nullptr && o != t && !o->vanished) {
            o->transport->ops->close(o);
            o = nullptr;
         }
      }
      ipcState->myThread = nullptr;
      ipcState->initialised = FALSE;
   }
   VThread_ExitThread(FALSE);
}

extern "C" void
IPCDisposeThread(IPCThread *t)
{
   // Kept aside because the handler normally frees the record, after which t is null through the
   // registered reference. If t is still set, the handler did not release the thread, and that is
   // logged.
   IPCDisposeFn fn = t->dispose;
   t->disposed = TRUE;
   ipcState->vanishedCount--;
   IPC_PushThreadRef(&t);
   fn(t, t->disposeData);
   IPC_PopThreadRef();
   if (t != nullptr) {
      Warning("%s:%d Thread %s not deallocated canDisp=%p\n", ZV_SOURCE_FILE, __LINE__,
              IPC_GetThreadName(t), reinterpret_cast<void *>(fn));
   }
}

// Logs a packet's first size bytes, counted from its header, and whatever more the connection can
// supply, up to 16384 bytes in all. The bytes it fetches are consumed, so ordinary reading cannot
// continue from the same place afterwards.
extern "C" void
IPCDump(IPCThread *t, IPCPacket *packet, int size)
{
   static uint8 buf[16384];
   Log("IPCDUMP input from thread %p %s:\n", static_cast<void *>(t), IPC_GetThreadName(t));
   Log("IPCDUMP already read %d bytes\n", size);
   // size is clamped twice, to the buffer and to what the packet can hold: -5 becomes 0 and 20000
   // becomes 16384.
   int have = size < 0 ? 0 : size > (int)sizeof buf ? (int)sizeof buf : size;
   uint32 avail = 24 + packet->capacity;
   if ((uint32)have > avail) {
      have = (int)avail;
   }
   memcpy(buf, &packet->hdr, have);
   if (t != nullptr && t->transport != nullptr && t->transport->ops->type == IPC_TRANSPORT_SOCKET &&
       t->transport->priv != nullptr && t->transport->priv->ssl != nullptr) {
      IPCSocketPriv *priv = t->transport->priv;
      // Read-ahead bytes arrived before anything still in the socket, so they come first in the
      // dump.
      if (priv->rxStart < priv->rxEnd && have < (int)sizeof buf) {
         int n = (int)std::min<uint32>(priv->rxEnd - priv->rxStart, sizeof buf - (uint32)have);
         memcpy(buf + have, priv->rxBuf + priv->rxStart, (size_t)n);
         priv->rxStart += (uint32)n;
         Log("IPCDUMP read %d bytes\n", n);
         have += n;
      }
      while (have < (int)sizeof buf) {
         Log("IPCDUMP trying to read %d bytes\n", (int)sizeof buf - have);
         ssize_t n = SSL_SocketRead(t->transport->priv->ssl, buf + have, sizeof buf - have);
         if (n < 0) {
            if (errno == EINTR) {
               continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
               Log("IPCDUMP done\n");
            } else {
               Log("IPCDUMP read failed: %s\n", strerror(errno));
            }
            break;
         }
         if (n == 0) {
            Log("IPCDUMP eof\n");
            break;
         }
         Log("IPCDUMP read %d bytes\n", (int)n);
         have += (int)n;
      }
      Log("IPCDUMP read %d bytes total\n", have);
   } else {
      Log("IPCDUMP not socket\n");
   }
   Util_LogHexDump("IPCDUMP   ", buf, have);
}
