/*
 * Asynchronous sockets over the poll loop and the SSL wrapper.
 *
 * Every handler that runs from the loop holds a reference on the socket while it runs:
 * an owner may close the socket from any callback, and the object stays until the
 * handler returns. Sends are written from the next pass (a zero-delay timer, or a write
 * callback once the kernel refused); the receive loop reads the descriptor once per
 * wake-up (or until the drain time-out) and then only what the SSL layer already
 * decrypted, and bytes left there get a zero-delay timer because poll(2) would not
 * report them.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "asyncsocket.h"
#include "err.h"
#include "hostinfo.h"
#include "log.h"
#include "pollInterface.h"
#include "vm_assert.h"

namespace {

/* Marks registrations on a socket's descriptor. */
constexpr int kPollSocket = 0x10;

// One queued send. Only the pointer to the data is kept, so the caller's buffer must stay valid
// and unchanged until sendFn hands it back, either from WriteBuffers with the full length or from
// AsyncSocket_Close with the part that was written.
struct SendBuf {
   SendBuf *next;
   void *buf;
   int len;
   AsyncSocketSendFn sendFn;
   void *clientData;
};

} // namespace

// The state behind every socket kind: listening, connecting, connected stream and datagram. Create
// zero-fills it, so null pointers and FALSE flags are the starting values the rest of the code
// relies on.
struct AsyncSocket {
   int32 id;
   int state;
   // Kept apart from sslSock because closing still needs the number after the SSL socket is gone.
   int fd;
   SSLSock sslSock;
   int type;
   // Starts at 1 for the owner, and AsyncSocket_Close drops that one. It is a plain int, so code
   // touching the same socket from several threads has to be serialised from outside.
   int refCount;
   AsyncSocketErrorFn errorFn;
   void *errorClientData;
   // Zero means one descriptor read per wake-up; otherwise RecvLoop may go on reading the
   // descriptor for about this many microseconds.
   uint64 drainTimeoutUS;
   struct sockaddr_in remoteAddr;
   // Stays 0 on sockets attached from a bare descriptor, and AsyncSocket_GetRemoteIPAddress uses
   // that to tell that no peer address is known.
   socklen_t remoteAddrLen;
   // On a listening socket this is the accept callback, and it is then called with the new socket
   // and not with the listener.
   AsyncSocketConnectFn connectFn;
   AsyncSocketRecvFn recvFn;
   AsyncSocketRecvFromFn recvFromFn;
   // Shared by the connect and receive callbacks. A successful AsyncSocket_Recv replaces the value
   // given at connect time.
   void *clientData;
   AsyncSocketPollParams pollParams;
   // The posted receive.
   uint8 *recvBuf;
   // Bytes of recvBuf filled so far on a stream. It runs from 0 to recvLen, and recvFn is called
   // only when the two are equal.
   int recvPos;
   int recvLen;
   // TRUE while the read callback is registered on the descriptor. It says nothing about whether a
   // buffer is posted, which is what a non-null recvBuf means.
   Bool recvCb;
   // The send queue.
   SendBuf *sendHead;
   // Lets a send be appended without walking the list. It must go null together with sendHead, or
   // the next send would be linked onto a freed node.
   SendBuf *sendTail;
   // Bytes of the head buffer already written. It belongs to the head alone and returns to 0
   // whenever the head changes.
   int sendPos;
   // TRUE while SendCallback is registered, whether as a timer or as a write callback; it prevents
   // a second registration.
   Bool sendCb;
   // The last write met a full kernel buffer. The next registration then waits for the descriptor
   // to become writable, because a timer would only be refused again.
   Bool sendBlocked;
   // Tells AsyncSocket_Recv that it is being called from within RecvLoop, which will pick up
   // decrypted bytes itself.
   Bool inRecvLoop;
};

namespace {

// Ids are handed out by Create and are not given back when a socket closes.
int32 gNextId = 1;

// A null socket gets no prefix, and the message itself is still logged by the caller.
void
SockPrefix(AsyncSocket *a, bool warn)
{
   if (a == nullptr) {
      return;
   }
   if (warn) {
      Warning("SOCKET %d (%d) ", a->id, a->fd);
   } else {
      Log("SOCKET %d (%d) ", a->id, a->fd);
   }
}

void PRINTF_DECL(2, 3)
SockLog(AsyncSocket *a, const char *fmt, ...)
{
   SockPrefix(a, false);
   va_list ap;
   va_start(ap, fmt);
   LogV(fmt, ap);
   va_end(ap);
}

void PRINTF_DECL(2, 3)
SockWarn(AsyncSocket *a, const char *fmt, ...)
{
   SockPrefix(a, true);
   va_list ap;
   va_start(ap, fmt);
   WarningV(fmt, ap);
   va_end(ap);
}

const char *
ErrText(int err)
{
   return Err_Errno2String(err);
}

uint64
NowUS()
{
   return (uint64)Hostinfo_SystemTimerUS();
}

void
AddRef(AsyncSocket *a)
{
   a->refCount++;
}

// The last release frees only the memory. The SSL socket, the descriptor and the registrations
// have to be gone by then, which is the work of AsyncSocket_Close.
void
Release(AsyncSocket *a)
{
   if (--a->refCount == 0) {
      free(a);
   }
}

void
SetError(int *out, int err)
{
   if (out != nullptr) {
      *out = err;
   }
}

// Registers either on the descriptor, where info is the descriptor number, or as a timer, where
// info is the delay. The socket's own poll flags are added to the given ones, and PollRemove
// builds the same combination so that it matches the registration.
int
PollAdd(AsyncSocket *a, bool onSocket, int flags, PollerFunction f, intptr_t info)
{
   if (onSocket) {
      return Poll_Callback(a->pollParams.classSet,
                           flags | a->pollParams.flags | kPollSocket, f, a, POLL_DEVICE,
                           info, a->pollParams.lock);
   }
   return Poll_Callback(a->pollParams.classSet, flags | a->pollParams.flags, f, a,
                        POLL_REALTIME, info, a->pollParams.lock);
}

// The result tells whether such a registration was found. Callers that do not know if they have a
// timer or a descriptor callback use it to decide whether to try the other kind.
Bool
PollRemove(AsyncSocket *a, bool onSocket, int flags, PollerFunction f)
{
   if (onSocket) {
      return Poll_CallbackRemove(a->pollParams.classSet,
                                 flags | a->pollParams.flags | kPollSocket, f, a,
                                 POLL_DEVICE);
   }
   return Poll_CallbackRemove(a->pollParams.classSet, flags | a->pollParams.flags, f, a,
                              POLL_REALTIME);
}

void RecvCallback(void *data);
void RecvFromCallback(void *data);
void SendCallback(void *data);
void ConnectCallback(void *data);
void AcceptCallback(void *data);

// Periodic, so a read or accept callback stays registered after it has run. The write
// registrations lack this flag and have to be made again each time.
constexpr int kReadFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

// Without an error handler the socket is closed. With one, the handler may close it too, so the
// caller must hold a reference if it touches the socket afterwards.
void
HandleError(AsyncSocket *a, int code)
{
   if (a->errorFn != nullptr) {
      a->errorFn(code, a, a->errorClientData);
   } else {
      AsyncSocket_Close(a);
   }
}

AsyncSocket *
Create(SSLSock ssl, int fd, AsyncSocketPollParams *params)
{
   AsyncSocket *a = static_cast<AsyncSocket *>(calloc(1, sizeof *a));
   ASSERT_MEM_ALLOC(a);
   a->id = gNextId++;
   // An attached descriptor counts as connected from the start. ListenAddr and ConnectAddr
   // overwrite this once their own registration has succeeded.
   a->state = AsyncSocketConnected;
   a->fd = fd;
   a->sslSock = ssl;
   a->type = ASOCKET_STREAM;
   a->refCount = 1;
   if (params != nullptr) {
      a->pollParams = *params;
   } else {
      // Without parameters the socket uses the main poll class, and the zero fill leaves no extra
      // flags and no lock.
      a->pollParams.classSet = POLL_CS_MAIN;
   }
   return a;
}

bool
MakeNonBlocking(int fd)
{
   // The current flags are read first so that setting O_NONBLOCK keeps the others. A blocking
   // descriptor would stall the whole poll loop on a read or write that cannot proceed.
   int fl = fcntl(fd, F_GETFL);
   return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

/* Frees a socket that never reached a caller, closing its descriptor. */
void
Discard(AsyncSocket *a)
{
   int fd = a->fd;
   SSL_CloseSocket(a->sslSock);
   // SSL_CloseSocket may already have closed the descriptor, in which case F_GETFD fails and there
   // is nothing left to close. The memory is freed without regard to references or registrations,
   // so this is only for sockets with no poll callback registered.
   if (fcntl(fd, F_GETFD) != -1) {
      close(fd);
   }
   free(a);
}

/* Writes the queue until it is empty or the kernel refuses: 0, or 1 on an error. */
int
WriteBuffers(AsyncSocket *a)
{
   // An empty queue succeeds in any state, so a callback that fires after a flush has already
   // written everything does no harm.
   if (a->sendHead == nullptr) {
      return 0;
   }
   if (a->state != AsyncSocketConnected) {
      SockWarn(a, "write buffers on a disconnected socket (%d)!\n", a->state);
      return 1;
   }
   // The state is tested again on each turn because a sendFn may close the socket, and closing
   // hands back and frees the remaining nodes.
   while (a->sendHead != nullptr && a->state == AsyncSocketConnected) {
      SendBuf *head = a->sendHead;
      // Goes on where the last partial write stopped. With a 1000-byte buffer and 600 bytes
      // accepted, sendPos is 600 and the next call offers the last 400.
      ssize_t n = SSL_SocketWrite(a->sslSock, static_cast<uint8 *>(head->buf) + a->sendPos,
                                  head->len - a->sendPos);
      if (n == 0) {
         SockWarn(a, "socket write() should never return 0.\n");
         NOT_REACHED();
      }
      if (n < 0) {
         // A full kernel buffer is no error: the rest stays queued and the result is 0. Asking for
         // a write callback is left to SendCallback.
         if (errno == EAGAIN) {
            a->sendBlocked = TRUE;
            break;
         }
         // Saved first because the logging calls may change errno.
         int err = errno;
         SockWarn(a, "send error %d: %s\n", err, ErrText(err));
         return 1;
      }
      a->sendBlocked = FALSE;
      a->sendPos += (int)n;
      if (a->sendPos == head->len) {
         // The node is unlinked and freed before its callback runs. The callback may queue another
         // buffer or close the socket, and both must find a queue that no longer holds this one,
         // or the buffer would be handed back twice.
         a->sendHead = head->next;
         if (a->sendHead == nullptr) {
            a->sendTail = nullptr;
         }
         a->sendPos = 0;
         SendBuf done = *head;
         free(head);
         if (done.sendFn != nullptr) {
            done.sendFn(done.buf, done.len, a, done.clientData);
         }
      }
   }
   return 0;
}

void
SendCallback(void *data)
{
   AsyncSocket *a = static_cast<AsyncSocket *>(data);
   AddRef(a);
   // The registration that brought us here is used up. Clearing the flag before writing lets a
   // sendFn that queues more data on an empty queue register again.
   a->sendCb = FALSE;
   int ret = WriteBuffers(a);
   if (ret == 1) {
      // Data is left here only when the kernel refused more. The sendCb test covers a sendFn that
      // has already registered during WriteBuffers, so that the callback is not added twice.
      HandleError(a, ASOCKERR_GENERIC);
   } else if (a->state == AsyncSocketConnected && a->sendHead != nullptr && !a->sendCb) {
      if (PollAdd(a, true, POLL_FLAG_WRITE, SendCallback, a->fd) != 0) {
         NOT_IMPLEMENTED();
      }
      a->sendCb = TRUE;
   }
   Release(a);
}

/* 0 (nothing more now), 1 error, 4 peer closed, 9 closed by the owner. */
int
RecvLoop(AsyncSocket *a)
{
   if (a->recvBuf == nullptr) {
      return 0;
   }
   AddRef(a);
   a->inRecvLoop = TRUE;
   // The clock is read only when a drain time-out is set, which spares the default case a timer
   // call on each wake-up.
   uint64 start = a->drainTimeoutUS != 0 ? NowUS() : 0;
   int ret = 0;
   // The first read asks for everything the posted buffer still lacks, not just for bytes already
   // decrypted, because this is the read that takes data from the descriptor.
   int want = a->recvLen - a->recvPos;
   for (;;) {
      ssize_t n = SSL_SocketRead(a->sslSock, a->recvBuf + a->recvPos, want);
      if (n < 0) {
         if (errno == EAGAIN) {
            ret = 0;
         } else {
            int err = errno;
            SockWarn(a, "recv error %d: %s\n", err, ErrText(err));
            ret = 1;
         }
         break;
      }
      // Zero bytes is the end of the stream. Bytes of a partly filled buffer are not delivered to
      // recvFn; an owner can still get them through AsyncSocket_CancelRecv.
      if (n == 0) {
         SockLog(a, "recv detected client closed connection\n");
         ret = 4;
         break;
      }
      a->recvPos += (int)n;
      // Only a full buffer is delivered. With recvLen 100, arrivals of 60 and then 40 bytes lead
      // to one callback with 100.
      if (a->recvPos == a->recvLen) {
         uint8 *buf = a->recvBuf;
         int len = a->recvLen;
         // Cleared before the callback, so that a non-null value afterwards means the callback
         // posted a new buffer.
         a->recvBuf = nullptr;
         a->recvFn(buf, len, a, a->clientData);
         // The reference taken above keeps the memory valid for this test even when the callback
         // closed the socket. The SSL socket is gone by then, so the loop must not read again.
         if (a->state == AsyncSocketClosed) {
            SockLog(a, "owner closed connection in recv callback\n");
            ret = 9;
            break;
         }
         if (a->recvBuf == nullptr) {
            // Nothing new posted: the same request repeats.
            a->recvBuf = buf;
            a->recvLen = len;
            a->recvPos = 0;
         }
      }
      want = a->recvLen - a->recvPos;
      // From here on reads are limited to what is already decrypted. If 300 bytes are wanted and
      // 120 are pending, the next read asks for 120; with none pending the loop ends and waits for
      // the next wake-up. This keeps one busy peer from holding the poll loop.
      if (a->drainTimeoutUS == 0 || NowUS() - start > a->drainTimeoutUS) {
         int pending = SSL_SocketPending(a->sslSock);
         if (pending < want) {
            want = pending;
         }
         if (want <= 0) {
            ret = 0;
            break;
         }
      }
   }
   a->inRecvLoop = FALSE;
   Release(a);
   return ret;
}

// Runs both as the descriptor's read callback and as the zero-delay timer that AsyncSocket_Recv
// sets for decrypted bytes. Results 0 and 9 need no report: nothing went wrong, or the owner
// closed the socket itself.
void
RecvCallback(void *data)
{
   AsyncSocket *a = static_cast<AsyncSocket *>(data);
   AddRef(a);
   int ret = RecvLoop(a);
   if ((ret == 1 || ret == 4) && a->state != AsyncSocketClosed) {
      HandleError(a, ret);
   }
   Release(a);
}

void
RecvFromCallback(void *data)
{
   AsyncSocket *a = static_cast<AsyncSocket *>(data);
   // With no buffer posted the datagram is left in the kernel for a later call.
   if (a->recvBuf == nullptr) {
      return;
   }
   AddRef(a);
   struct sockaddr_in from;
   socklen_t fromLen = sizeof from;
   // Reads one datagram per call straight from the descriptor, without the SSL layer. A datagram
   // longer than recvLen is cut off, since the rest of it is discarded by the kernel.
   ssize_t n = recvfrom(a->fd, a->recvBuf, a->recvLen, 0,
                        reinterpret_cast<struct sockaddr *>(&from), &fromLen);
   if (n < 0) {
      if (errno != EAGAIN) {
         HandleError(a, ASOCKERR_GENERIC);
      }
   } else {
      // Called for each datagram whatever its length, unlike the stream path, which waits for a
      // full buffer. The buffer stays posted, so the next datagram overwrites it unless the
      // callback posts another.
      a->recvFromFn(a->recvBuf, (int)n, a, a->clientData,
                    reinterpret_cast<struct sockaddr *>(&from), (int)fromLen);
   }
   Release(a);
}

/* The connect check: TRUE when connected (the connect callback has run). */
bool
ConnectCheck(AsyncSocket *a)
{
   // A non-blocking connect leaves its outcome in SO_ERROR: being writable only means that the
   // attempt has ended, not that it succeeded.
   int soErr = 0;
   socklen_t len = sizeof soErr;
   if (getsockopt(a->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
      int err = errno;
      SockWarn(a, "SOCKET getsockopt for connect on fd %d failed with error %d : %s\n", a->fd,
               err, ErrText(err));
      HandleError(a, ASOCKERR_GENERIC);
      return false;
   }
   if (soErr != 0) {
      SockWarn(a, "SOCKET SO_ERROR for connect on fd %d: %s\n", a->fd, ErrText(soErr));
      HandleError(a, ASOCKERR_GENERIC);
      return false;
   }
   // Set before the callback because connectFn usually sends or posts a receive at once, and both
   // are refused in any other state.
   a->state = AsyncSocketConnected;
   a->connectFn(a, a->clientData);
   return true;
}

void
ConnectCallback(void *data)
{
   AsyncSocket *a = static_cast<AsyncSocket *>(data);
   AddRef(a);
   ConnectCheck(a);
   Release(a);
}

/* Accepts one connection; false when accept failed. */
bool
AcceptOne(AsyncSocket *a, bool fromLoop)
{
   struct sockaddr_in addr;
   socklen_t len = sizeof addr;
   int fd = accept(a->fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
   if (fd < 0) {
      int err = errno;
      // Neither this case nor an aborted connection says anything about the listener, so both are
      // logged without calling its error handler.
      if (err == EAGAIN) {
         SockWarn(a, "spurious accept notification\n");
      } else if (err == ECONNABORTED) {
         SockLog(a, "accept: new connection was aborted\n");
      } else {
         SockWarn(a, "accept failed on fd %d, error %d: %s\n", a->fd, err, ErrText(err));
         // Only the loop reports through the error handler. AsyncSocket_WaitForConnection sees the
         // false result and decides for itself.
         if (fromLoop) {
            HandleError(a, ASOCKERR_ACCEPT);
         }
      }
      return false;
   }
   int error;
   // The new socket takes over the listener's poll class, flags and lock, so its callbacks run
   // under the same conditions.
   AsyncSocket *n = AsyncSocket_AttachToFd(fd, &a->pollParams, &error);
   if (n == nullptr) {
      close(fd);
      if (fromLoop) {
         HandleError(a, ASOCKERR_ACCEPT);
      }
      return false;
   }
   n->remoteAddr = addr;
   n->remoteAddrLen = len;
   n->state = AsyncSocketConnected;
   // The listener's callback receives the new socket and becomes its owner, so it has to close it
   // in the end. The client data is the listener's.
   a->connectFn(n, a->clientData);
   return true;
}

void
AcceptCallback(void *data)
{
   AsyncSocket *a = static_cast<AsyncSocket *>(data);
   AddRef(a);
   AcceptOne(a, true);
   Release(a);
}

/* poll(2) on the socket alone; 0 ready, 2 time-out, 1 error. */
int
SockPoll(AsyncSocket *a, bool read, int timeoutMS)
{
   // Bytes the SSL layer has already taken from the descriptor are invisible to poll(2). Without
   // this test a blocking read could wait for its full time-out while its data lies ready.
   if (read && SSL_SocketPending(a->sslSock) > 0) {
      return 0;
   }
   struct pollfd p = { a->fd, (short)(read ? POLLIN : POLLOUT), 0 };
   int r;
   do {
      // Any negative time-out becomes -1, the value with which poll waits without limit.
      r = poll(&p, 1, timeoutMS < 0 ? -1 : timeoutMS);
   } while (r < 0 && errno == EINTR);
   if (r == 0) {
      return ASOCKERR_TIMEOUT;
   }
   if (r < 0) {
      return ASOCKERR_GENERIC;
   }
   // POLLHUP alone still counts as ready, so that a read can collect the remaining data and then
   // find the end of the stream.
   if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
      SockLog(a, "AsyncSocketPoll on fd %d failed\n", a->fd);
      // Looked up for the log only; the caller gets the generic error whatever the lookup says.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (getsockopt(a->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
         int err = errno;
         SockLog(a, "getsockopt failed with error %d: %s\n", err, ErrText(err));
      } else if (soErr != 0) {
         SockLog(a, "getsockopt error lookup returned %d: %s\n", soErr, ErrText(soErr));
      }
      return ASOCKERR_GENERIC;
   }
   return 0;
}

/* Milliseconds left of a time-out that started at startUS; negative: no limit. */
int
Remaining(int timeoutMS, uint64 startUS)
{
   if (timeoutMS < 0) {
      return -1;
   }
   // With a 500 ms limit and 200000 microseconds gone, 300 ms are left. Once the limit has passed
   // the result is 0, not a negative number, which would mean no limit at all.
   int64 left = (int64)timeoutMS - (int64)((NowUS() - startUS) / 1000);
   return left < 0 ? 0 : (int)left;
}

// A time-out of 0 has expired from the beginning, so loops that test this after an attempt try
// exactly once. A negative one does not expire.
bool
Expired(int timeoutMS, uint64 startUS)
{
   return timeoutMS == 0 || (timeoutMS > 0 && (NowUS() - startUS) / 1000 >= (uint64)timeoutMS);
}

/* Creates, binds and attaches a listening or datagram socket. */
AsyncSocket *
BindSocket(int sockType, uint32 addrNet, unsigned int port, AsyncSocketPollParams *params,
           int *outError)
{
   Log("SOCKET creating new listening socket on port %d\n", (int)port);
   int fd = socket(AF_INET, sockType, 0);
   if (fd < 0) {
      int err = errno;
      Warning("SOCKET could not create new socket, error %d: %s\n", err, ErrText(err));
      SetError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   // Reuse is wanted for a fixed port, which must be bindable again soon after a restart. For port
   // 0 the kernel picks a free port and the option stays off.
   int reuse = port != 0 ? 1 : 0;
   if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
      int err = errno;
      // Not fatal: if the address really is taken, bind fails below and reports it.
      Warning("SOCKET could not set SO_REUSEADDR, error %d: %s\n", err, ErrText(err));
   }
   if (sockType == SOCK_DGRAM) {
      // Sending to a broadcast address is refused by the kernel unless this is set on the datagram
      // socket.
      int on = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
         int err = errno;
         Warning("SOCKET could not set SO_BROADCAST, error %d: %s\n", err, ErrText(err));
      }
   }
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons((uint16)port);
   a.sin_addr.s_addr = addrNet;
   if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
      int err = errno;
      Warning("could not bind socket, error %d: %s\n", err, ErrText(err));
      close(fd);
      // An address in use has its own code, so a caller can tell it from other bind failures and,
      // for example, try another port.
      SetError(outError, err == EADDRINUSE ? ASOCKERR_BINDADDRINUSE : ASOCKERR_BIND);
      return nullptr;
   }
   AsyncSocket *s = AsyncSocket_AttachToFd(fd, params, outError);
   if (s == nullptr) {
      close(fd);
   }
   return s;
}

AsyncSocket *
ListenAddr(uint32 addrNet, unsigned int port, AsyncSocketConnectFn acceptFn, void *clientData,
           AsyncSocketPollParams *params, int *outError)
{
   // Checked before any descriptor exists, because AcceptOne calls the function without testing it
   // for null.
   if (acceptFn == nullptr) {
      Warning("SOCKET invalid arguments to listen!\n");
      SetError(outError, ASOCKERR_INVAL);
      return nullptr;
   }
   AsyncSocket *a = BindSocket(SOCK_STREAM, addrNet, port, params, outError);
   if (a == nullptr) {
      return nullptr;
   }
   /*
    * The kernel's whole queue: clients that connect together (viewers opened at once)
    * wait there for the loop to accept them. A short queue drops the requests beyond it,
    * and each such client tries again only a second or more later, several times over.
    */
   if (listen(a->fd, SOMAXCONN) != 0) {
      int err = errno;
      SockWarn(a, "SOCKET could not listen on socket, error %d: %s\n", err, ErrText(err));
      Discard(a);
      SetError(outError, ASOCKERR_LISTEN);
      return nullptr;
   }
   // Both fields are filled in before the accept callback is registered, since AcceptOne reads
   // them as soon as a client is there.
   a->connectFn = acceptFn;
   a->clientData = clientData;
   if (PollAdd(a, true, kReadFlags, AcceptCallback, a->fd) != 0) {
      SockWarn(a, "could not register accept callback!\n");
      Discard(a);
      SetError(outError, ASOCKERR_POLL);
      return nullptr;
   }
   // AsyncSocket_Close goes by this state to remove the accept callback, and
   // AsyncSocket_WaitForConnection goes by it to wait for reading and not for writing.
   a->state = AsyncSocketListening;
   SetError(outError, ASOCKERR_SUCCESS);
   return a;
}

/* Connects to an address in network order. */
AsyncSocket *
ConnectAddr(const struct sockaddr_in *addr, AsyncSocketConnectFn connectFn, void *clientData,
            AsyncSocketPollParams *params, int *outError)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   if (fd < 0) {
      int err = errno;
      Warning("SOCKET failed to create socket, error %d: %s\n", err, ErrText(err));
      SetError(outError, ASOCKERR_CONNECT);
      return nullptr;
   }
   // Attaching comes before connect because it makes the descriptor non-blocking; otherwise
   // connect would hold the caller until the peer answers.
   AsyncSocket *a = AsyncSocket_AttachToFd(fd, params, outError);
   if (a == nullptr) {
      close(fd);
      SetError(outError, ASOCKERR_CONNECT);
      return nullptr;
   }
   int r;
   do {
      r = connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr);
   } while (r != 0 && errno == EINTR);
   int res;
   if (r != 0) {
      int err = errno;
      // EINPROGRESS is the normal case: the attempt goes on in the kernel and the descriptor
      // becomes writable when it ends. Other errors are final and are reported to the caller at
      // once, without connectFn being called.
      if (err != EINPROGRESS) {
         SockWarn(a, "SOCKET connect failed, error %d: %s\n", err, ErrText(err));
         Discard(a);
         SetError(outError, ASOCKERR_CONNECT);
         return nullptr;
      }
      res = PollAdd(a, true, POLL_FLAG_WRITE, ConnectCallback, fd);
   } else {
      // Done at once: still reported from the loop, like every other outcome.
      res = PollAdd(a, false, 0, ConnectCallback, 0);
   }
   if (res != 0) {
      SockWarn(a, "failed to register callback in connect!\n");
      Discard(a);
      SetError(outError, ASOCKERR_POLL);
      return nullptr;
   }
   // In this state sends and receives are refused, and closing removes the pending connect
   // callback. ConnectCheck ends it.
   a->state = AsyncSocketConnecting;
   a->type = ASOCKET_STREAM;
   a->connectFn = connectFn;
   a->clientData = clientData;
   a->remoteAddr = *addr;
   a->remoteAddrLen = sizeof *addr;
   SetError(outError, ASOCKERR_SUCCESS);
   return a;
}

// ConnectAddr registers either a write callback or a timer and does not record which. The timer is
// tried only when no write callback was found.
void
RemoveConnectCallback(AsyncSocket *a)
{
   if (!PollRemove(a, true, POLL_FLAG_WRITE, ConnectCallback)) {
      PollRemove(a, false, 0, ConnectCallback);
   }
}

// getaddrinfo may have to ask a name server, so this can hold the calling thread for as long as
// that takes.
bool
ResolveIPv4(const char *host, unsigned int port, int sockType, struct sockaddr_in *out)
{
   char service[16];
   snprintf(service, sizeof service, "%u", port);
   struct addrinfo hints = {};
   hints.ai_family = AF_INET;
   hints.ai_socktype = sockType;
   struct addrinfo *res = nullptr;
   int r = getaddrinfo(host, service, &hints, &res);
   if (r != 0) {
      Warning("SOCKET getaddrinfo failed for host %s: %s\n", host, gai_strerror(r));
   }
   struct addrinfo *ai = res;
   // The hints ask for IPv4 only, and the family is checked again because the copy below assumes
   // an entry the size of a sockaddr_in.
   while (ai != nullptr && ai->ai_family != AF_INET) {
      ai = ai->ai_next;
   }
   if (r != 0 || ai == nullptr) {
      Warning("SOCKET Failed to resolve address '%s' and port %u\n", host, port);
      if (res != nullptr) {
         freeaddrinfo(res);
      }
      return false;
   }
   memcpy(out, ai->ai_addr, sizeof *out);
   freeaddrinfo(res);
   return true;
}

} // namespace

extern "C" int
AsyncSocket_Init(void)
{
   return 0;
}

// On success the new socket owns sslSock and closes it later. On failure the caller still owns it.
extern "C" AsyncSocket *
AsyncSocket_AttachToSSLSock(SSLSock sslSock, AsyncSocketPollParams *params, int *outError)
{
   int fd = SSL_GetFd(sslSock);
   if (!MakeNonBlocking(fd)) {
      int err = errno;
      Warning("SOCKET failed to make fd %d non-blocking!: %d, %s\n", fd, err, ErrText(err));
      SetError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   AsyncSocket *a = Create(sslSock, fd, params);
   SetError(outError, ASOCKERR_SUCCESS);
   return a;
}

// Wraps the descriptor in an SSL socket so that plain and encrypted connections share the same
// read and write paths. If the second step fails, the wrapper made here is closed here.
extern "C" AsyncSocket *
AsyncSocket_AttachToFd(int fd, AsyncSocketPollParams *params, int *outError)
{
   SSLSock ssl = SSL_NewSocket(fd, FALSE);
   if (ssl == nullptr) {
      SetError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   AsyncSocket *a = AsyncSocket_AttachToSSLSock(ssl, params, outError);
   if (a == nullptr) {
      SSL_CloseSocket(ssl);
   }
   return a;
}

extern "C" AsyncSocket *
AsyncSocket_Connect(uint32 ip, unsigned int port, AsyncSocketConnectFn connectFn,
                    void *clientData, int flags, AsyncSocketPollParams *params, int *outError)
{
   if (connectFn == nullptr) {
      Warning("SOCKET invalid arguments to connect!\n");
      SetError(outError, ASOCKERR_INVAL);
      return nullptr;
   }
   // Brought to host order first, so that the shifts in the log line pick the octets in the right
   // order whichever form the caller used; it is turned back for the socket address below.
   uint32 host = (flags & ASOCKET_ADDR_NETWORK_ORDER) != 0 ? ntohl(ip) : ip;
   Log("SOCKET creating new socket, connecting to %u.%u.%u.%u:%u\n", host >> 24,
       (host >> 16) & 0xff, (host >> 8) & 0xff, host & 0xff, port);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons((uint16)port);
   a.sin_addr.s_addr = htonl(host);
   return ConnectAddr(&a, connectFn, clientData, params, outError);
}

extern "C" AsyncSocket *
AsyncSocket_ConnectByName(const char *hostname, unsigned int port,
                          AsyncSocketConnectFn connectFn, void *clientData, int flags,
                          AsyncSocketPollParams *params, int *outError)
{
   if (hostname == nullptr || connectFn == nullptr) {
      Warning("SOCKET invalid arguments to connect!\n");
      SetError(outError, ASOCKERR_INVAL);
      return nullptr;
   }
   struct sockaddr_in addr;
   if (!ResolveIPv4(hostname, port, SOCK_STREAM, &addr)) {
      SetError(outError, ASOCKERR_CONNECT);
      return nullptr;
   }
   uint32 host = ntohl(addr.sin_addr.s_addr);
   Log("SOCKET creating new socket, connecting to %u.%u.%u.%u:%u (%s)\n", host >> 24,
       (host >> 16) & 0xff, (host >> 8) & 0xff, host & 0xff, port, hostname);
   AsyncSocket *a = ConnectAddr(&addr, connectFn, clientData, params, outError);
   if (a == nullptr) {
      Warning("SOCKET connection attempt failed\n");
      // Replaces whatever code ConnectAddr set, so a failed poll registration is also reported as
      // a connection error here.
      SetError(outError, ASOCKERR_CONNECT);
   }
   return a;
}

extern "C" AsyncSocket *
AsyncSocket_Listen(unsigned int port, AsyncSocketConnectFn acceptFn, void *clientData,
                   AsyncSocketPollParams *params, int *outError)
{
   return ListenAddr(htonl(INADDR_ANY), port, acceptFn, clientData, params, outError);
}

extern "C" AsyncSocket *
AsyncSocket_ListenIP(const char *addrStr, unsigned int port, AsyncSocketConnectFn acceptFn,
                     void *clientData, AsyncSocketPollParams *params, int *outError)
{
   // Accepts only numeric addresses, with no name lookup. The result is already in network order,
   // as ListenAddr expects.
   in_addr_t addr = addrStr != nullptr ? inet_addr(addrStr) : INADDR_NONE;
   if (addr == INADDR_NONE) {
      // -1 lies outside the error table, so AsyncSocket_MsgError answers it with the unknown-error
      // text.
      SetError(outError, -1);
      return nullptr;
   }
   return ListenAddr(addr, port, acceptFn, clientData, params, outError);
}

extern "C" AsyncSocket *
AsyncSocket_BindDatagram(unsigned int port, void *clientData, AsyncSocketPollParams *params,
                         int *outError)
{
   AsyncSocket *a = BindSocket(SOCK_DGRAM, htonl(INADDR_ANY), port, params, outError);
   if (a == nullptr) {
      return nullptr;
   }
   // The type decides which callback AsyncSocket_Recv registers and which signature it expects, so
   // it has to be set before the first receive. Nothing is registered with the poll loop until
   // then.
   a->type = ASOCKET_DATAGRAM;
   a->state = AsyncSocketConnected;
   a->clientData = clientData;
   SetError(outError, ASOCKERR_SUCCESS);
   return a;
}

extern "C" int
AsyncSocket_GetFd(AsyncSocket *asock)
{
   return asock != nullptr ? asock->fd : -1;
}

extern "C" int
AsyncSocket_GetState(AsyncSocket *asock)
{
   return asock != nullptr ? asock->state : ASOCKERR_INVAL;
}

extern "C" int
AsyncSocket_GetID(AsyncSocket *asock)
{
   return asock != nullptr ? asock->id : ASOCKERR_INVAL;
}

// A null socket counts as blocked, so a caller that asks before producing more data holds back.
extern "C" Bool
AsyncSocket_IsSendBlocked(AsyncSocket *asock)
{
   return asock != nullptr ? asock->sendBlocked : TRUE;
}

extern "C" int
AsyncSocket_GetRemoteIPAddress(AsyncSocket *asock, uint32 *ip, char **ipStr)
{
   // Needs a connected socket with a recorded IPv4 peer; 16 is the size of a sockaddr_in. Sockets
   // attached from a descriptor have length 0 and are refused.
   if (asock == nullptr || (ip == nullptr && ipStr == nullptr) ||
       asock->state != AsyncSocketConnected || asock->remoteAddrLen != 16) {
      return ASOCKERR_GENERIC;
   }
   if (ip != nullptr) {
      *ip = ntohl(asock->remoteAddr.sin_addr.s_addr);
   }
   // inet_ntoa returns a static buffer, so the text is copied. The copy belongs to the caller, who
   // has to free it.
   if (ipStr != nullptr) {
      *ipStr = strdup(inet_ntoa(asock->remoteAddr.sin_addr));
      ASSERT_MEM_ALLOC(*ipStr);
   }
   return ASOCKERR_SUCCESS;
}

// A handler is required before AsyncSocket_Recv. Setting null goes back to closing the socket when
// an error occurs.
extern "C" int
AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData)
{
   if (asock == nullptr) {
      Warning("SOCKET SetErrorFn called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   asock->errorFn = errorFn;
   asock->errorClientData = clientData;
   return ASOCKERR_SUCCESS;
}

extern "C" int
AsyncSocket_SetDrainTimeout(AsyncSocket *asock, uint64 timeoutUS)
{
   if (asock == nullptr) {
      Warning("SOCKET SetDrainTimeout called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   asock->drainTimeoutUS = timeoutUS;
   return ASOCKERR_SUCCESS;
}

// TRUE means that setting the option failed.
extern "C" Bool
AsyncSocket_UseNodelay(AsyncSocket *asock, Bool nodelay)
{
   int on = nodelay ? 1 : 0;
   return setsockopt(asock->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0;
}

// Only queues the buffer and makes sure SendCallback will run; nothing is written and sendFn is
// not called before this returns. The data is not copied.
extern "C" int
AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                 void *clientData)
{
   if (asock == nullptr || buf == nullptr || len <= 0) {
      Warning("SOCKET Send called with invalid arguments! asynchSock: %p buffer: %p "
              "length: %d\n", static_cast<void *>(asock), buf, len);
      return ASOCKERR_INVAL;
   }
   if (asock->state != AsyncSocketConnected) {
      SockWarn(asock, "send called but state is not connected!\n");
      return ASOCKERR_NOTCONNECTED;
   }
   // A queue that already holds something has a callback on its way, or is being written by
   // SendCallback, which registers again itself if data is left.
   if (asock->sendHead == nullptr && !asock->sendCb) {
      int res = asock->sendBlocked
                   ? PollAdd(asock, true, POLL_FLAG_WRITE, SendCallback, asock->fd)
                   : PollAdd(asock, false, 0, SendCallback, 0);
      if (res != 0) {
         // Nothing has been queued yet, so after this failure the buffer is still the caller's and
         // sendFn will not be called.
         return ASOCKERR_POLL;
      }
      asock->sendCb = TRUE;
   }
   SendBuf *b = static_cast<SendBuf *>(calloc(1, sizeof *b));
   ASSERT_MEM_ALLOC(b);
   b->buf = buf;
   b->len = len;
   b->sendFn = sendFn;
   b->clientData = clientData;
   if (asock->sendTail != nullptr) {
      asock->sendTail->next = b;
   } else {
      asock->sendHead = b;
   }
   asock->sendTail = b;
   return ASOCKERR_SUCCESS;
}

// The callback is passed as void * because its signature depends on the socket type: stream
// receivers and datagram receivers take different arguments.
extern "C" int
AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, void *cb, void *clientData)
{
   if (asock == nullptr) {
      Warning("SOCKET Recv called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   // Read errors and the peer's closing arrive only through the error handler, so a receive
   // without one is refused.
   if (asock->errorFn == nullptr) {
      SockWarn(asock, "%s: no registered error handler!\n", "AsyncSocket_Recv");
      return ASOCKERR_INVAL;
   }
   if (asock->type == ASOCKET_STREAM) {
      asock->recvFn = reinterpret_cast<AsyncSocketRecvFn>(cb);
   } else if (asock->type == ASOCKET_DATAGRAM) {
      asock->recvFromFn = reinterpret_cast<AsyncSocketRecvFromFn>(cb);
   } else {
      return ASOCKERR_INVAL;
   }
   if (buf == nullptr || cb == nullptr || len <= 0) {
      Warning("SOCKET Recv called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   if (asock->state != AsyncSocketConnected) {
      SockWarn(asock, "recv called but state is not connected!\n");
      return ASOCKERR_NOTCONNECTED;
   }
   // Only the first receive registers. The registration is periodic, so later calls merely swap
   // the buffer.
   if (asock->recvBuf == nullptr && !asock->recvCb) {
      PollerFunction f = asock->type == ASOCKET_STREAM ? RecvCallback : RecvFromCallback;
      if (PollAdd(asock, true, kReadFlags, f, asock->fd) != 0) {
         SockWarn(asock, "failed to install recv callback!\n");
         return ASOCKERR_POLL;
      }
      asock->recvCb = TRUE;
   }
   // Decrypted bytes wait in the SSL layer and may never cause a wake-up if the peer sends nothing
   // more, so a timer fetches them. Within RecvLoop that is not needed, since the loop looks at
   // the pending count after the callback returns.
   if (asock->type == ASOCKET_STREAM && SSL_SocketPending(asock->sslSock) > 0 &&
       !asock->inRecvLoop) {
      SockLog(asock, "installing recv RTime poll callback\n");
      if (Poll_CallbackTimer(RecvCallback, asock, 0, FALSE, asock->pollParams.lock) != 0) {
         return ASOCKERR_POLL;
      }
   }
   // Posting replaces the earlier request and starts filling from 0, so bytes already in a
   // previous, partly filled buffer are no longer counted.
   asock->recvBuf = static_cast<uint8 *>(buf);
   asock->recvLen = len;
   asock->recvPos = 0;
   asock->clientData = clientData;
   return ASOCKERR_SUCCESS;
}

// Withdraws the posted receive and returns the buffer, the bytes already in it and the callback,
// so that the caller can hand the stream to other code without losing data.
extern "C" int
AsyncSocket_CancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn)
{
   if (asock == nullptr) {
      Warning("SOCKET Invalid socket while cancelling recv request!\n");
      return ASOCKERR_INVAL;
   }
   if (asock->state != AsyncSocketConnected) {
      SockWarn(asock, "SOCKET Failed to cancel request on disconnected socket!\n");
      return ASOCKERR_INVAL;
   }
   // A stream with unsent data is refused; AsyncSocket_Flush empties the queue beforehand.
   // Datagram sockets are exempt from the test.
   if (asock->type == ASOCKET_STREAM && (asock->sendHead != nullptr || asock->sendCb)) {
      SockWarn(asock, "SOCKET Can't cancel request as socket has send operation pending.\n");
      return ASOCKERR_INVAL;
   }
   // Nothing was ever registered, so there is nothing to undo. The output arguments are left
   // untouched in this case.
   if (!asock->recvCb) {
      return ASOCKERR_SUCCESS;
   }
   PollerFunction f = asock->type == ASOCKET_STREAM ? RecvCallback : RecvFromCallback;
   if (!PollRemove(asock, true, kReadFlags, f)) {
      NOT_IMPLEMENTED();
   }
   // The timer exists only if decrypted bytes were waiting when the receive was posted, so the
   // result is ignored.
   Poll_CallbackRemoveTimer(RecvCallback, asock, FALSE);
   asock->recvCb = FALSE;
   if (partialRecvd != nullptr && asock->type == ASOCKET_STREAM) {
      *partialRecvd = asock->recvBuf != nullptr ? asock->recvPos : 0;
   }
   if (recvFn != nullptr) {
      *recvFn = asock->type == ASOCKET_STREAM ? reinterpret_cast<void *>(asock->recvFn)
                                              : reinterpret_cast<void *>(asock->recvFromFn);
   }
   if (recvBuf != nullptr) {
      *recvBuf = asock->recvBuf;
   }
   // From here on the buffer is the caller's again. With the position and length cleared as well,
   // a later receive starts afresh and registers again.
   asock->recvBuf = nullptr;
   asock->recvFn = nullptr;
   asock->recvFromFn = nullptr;
   asock->recvPos = 0;
   asock->recvLen = 0;
   return ASOCKERR_SUCCESS;
}

// Sends one datagram at once, past the send queue and the SSL layer. TRUE means failure. The
// arguments after addrKind depend on it: a host name and port, an address in host order and port,
// or a sockaddr pointer and its length.
extern "C" Bool
AsyncSocket_SendTo(AsyncSocket *asock, void *buf, int len, int addrKind, ...)
{
   struct sockaddr_in sin = {};
   const struct sockaddr *to = reinterpret_cast<struct sockaddr *>(&sin);
   socklen_t toLen = sizeof sin;
   va_list ap;
   va_start(ap, addrKind);
   bool ok = true;
   switch (addrKind) {
   case ASOCKADDR_HOSTNAME: {
      const char *host = va_arg(ap, const char *);
      unsigned int port = va_arg(ap, unsigned int);
      // Resolving happens on each call and may block; callers that send often to one peer can pass
      // the resolved address.
      ok = host != nullptr &&
           ResolveIPv4(host, port, asock->type == ASOCKET_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM,
                       &sin);
      break;
   }
   case ASOCKADDR_IPADDRESS: {
      uint32 ip = va_arg(ap, uint32);
      unsigned int port = va_arg(ap, unsigned int);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(ip);
      sin.sin_port = htons((uint16)port);
      break;
   }
   case ASOCKADDR_SOCKADDR:
      to = va_arg(ap, const struct sockaddr *);
      // The length has to be passed as a socklen_t, because a variadic call does no conversion to
      // the type read here.
      toLen = va_arg(ap, socklen_t);
      break;
   default:
      va_end(ap);
      NOT_REACHED();
   }
   va_end(ap);
   if (!ok) {
      return TRUE;
   }
   if (sendto(asock->fd, buf, len, 0, to, toLen) < 0) {
      int err = errno;
      SockWarn(asock, "SOCKET sendto() failed on socket with error %d: %s\n", err,
               ErrText(err));
      return TRUE;
   }
   return FALSE;
}

namespace {

// Works directly on the SSL socket and ignores the send queue, so bytes sent this way can overtake
// buffers queued with AsyncSocket_Send. Calling AsyncSocket_Flush first keeps the order.
int
Blocking(AsyncSocket *asock, void *buf, int len, int *done, int timeoutMS, bool read)
{
   if (asock == nullptr || buf == nullptr || len <= 0) {
      if (read) {
         Warning("SOCKET Recv called with invalid arguments!\n");
      }
      return ASOCKERR_INVAL;
   }
   if (asock->state != AsyncSocketConnected) {
      if (read) {
         SockWarn(asock, "recv called but state is not connected!\n");
      }
      return ASOCKERR_NOTCONNECTED;
   }
   int count = 0;
   // Kept up to date after each transfer as well, so after a time-out or error the caller knows
   // how much got through.
   if (done != nullptr) {
      *done = 0;
   }
   uint64 start = NowUS();
   for (;;) {
      // Each wait gets only what is left of the time-out, so many small transfers cannot stretch
      // the total.
      int res = SockPoll(asock, read, Remaining(timeoutMS, start));
      if (res != 0) {
         return res;
      }
      uint8 *p = static_cast<uint8 *>(buf) + count;
      ssize_t n = read ? SSL_SocketRead(asock->sslSock, p, len - count)
                       : SSL_SocketWrite(asock->sslSock, p, len - count);
      if (n == 0) {
         SockLog(asock, "blocking %s detected peer closed connection\n", read ? "recv" : "send");
         return ASOCKERR_REMOTE_DISCONNECT;
      }
      if (n < 0) {
         int err = errno;
         // A descriptor that is ready need not give a result at once, for instance when only part
         // of an SSL record has come in. The loop then waits again.
         if (err != EAGAIN) {
            SockWarn(asock, "blocking %s error %d: %s\n", read ? "recv" : "send", err,
                     ErrText(err));
            return ASOCKERR_GENERIC;
         }
      } else {
         count += (int)n;
         if (done != nullptr) {
            *done = count;
         }
         if (count == len) {
            return ASOCKERR_SUCCESS;
         }
      }
      // Tested after an attempt, so a time-out of 0 still moves what is available. If 40 of 100
      // bytes are there, done becomes 40 and the result is a time-out.
      if (Expired(timeoutMS, start)) {
         return ASOCKERR_TIMEOUT;
      }
   }
}

} // namespace

extern "C" int
AsyncSocket_SendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS)
{
   return Blocking(asock, buf, len, sent, timeoutMS, false);
}

extern "C" int
AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS)
{
   return Blocking(asock, buf, len, received, timeoutMS, true);
}

// Writes the queue out on the calling thread. An already registered SendCallback is left in place
// and later finds an empty queue. Errors are returned and do not go to the error handler.
extern "C" int
AsyncSocket_Flush(AsyncSocket *asock, int timeoutMS)
{
   if (asock == nullptr) {
      Warning("SOCKET Flush called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   if (asock->state != AsyncSocketConnected) {
      SockWarn(asock, "flush called but state is not connected!\n");
      return ASOCKERR_INVAL;
   }
   uint64 start = NowUS();
   AddRef(asock);
   int ret = ASOCKERR_SUCCESS;
   // A sendFn that closes the socket also ends this loop, since closing empties the queue; the
   // reference taken above keeps the object readable for the test.
   while (asock->sendHead != nullptr) {
      ret = SockPoll(asock, false, Remaining(timeoutMS, start));
      if (ret != 0) {
         SockWarn(asock, "flush failed\n");
         break;
      }
      ret = WriteBuffers(asock);
      if (ret != 0) {
         break;
      }
      // Only a time-out with data left counts. A queue that was emptied late is still a success.
      if (timeoutMS >= 0 && asock->sendHead != nullptr && Expired(timeoutMS, start)) {
         SockWarn(asock, "flush timed out\n");
         ret = ASOCKERR_TIMEOUT;
         break;
      }
   }
   Release(asock);
   return ret;
}

// Does one round of reading or writing without the poll loop, for callers that must make progress
// while the loop is not running.
extern "C" int
AsyncSocket_DoOneMsg(AsyncSocket *asock, Bool read, int timeoutMS)
{
   if (asock == nullptr || asock->state != AsyncSocketConnected) {
      return asock == nullptr ? ASOCKERR_INVAL : ASOCKERR_NOTCONNECTED;
   }
   if (!read) {
      int ret = SockPoll(asock, false, timeoutMS);
      if (ret != 0) {
         if (ret == ASOCKERR_GENERIC) {
            SockWarn(asock, "DoOneMsg: failed to poll on the socket during write.\n");
         }
         return ret;
      }
      // WriteBuffers may run a sendFn that closes the socket and goes on to look at its state, so
      // a reference is needed around the call.
      AddRef(asock);
      ret = WriteBuffers(asock);
      Release(asock);
      return ret;
   }
   AddRef(asock);
   // Remembers whether the read callback was registered, so that a socket without one does not
   // gain it here.
   bool hadCb = asock->recvCb;
   if (hadCb) {
      PollerFunction f = asock->type == ASOCKET_STREAM ? RecvCallback : RecvFromCallback;
      PollRemove(asock, true, kReadFlags, f);
      asock->recvCb = FALSE;
   }
   int ret = SockPoll(asock, true, timeoutMS);
   if (ret == 0) {
      // Read results such as 1 for an error or 4 for a closed peer go back to the caller here;
      // RecvCallback would have passed them to the error handler.
      ret = asock->type == ASOCKET_STREAM ? RecvLoop(asock) : 0;
      if (asock->type == ASOCKET_DATAGRAM) {
         RecvFromCallback(asock);
      }
   } else if (ret == ASOCKERR_GENERIC) {
      SockWarn(asock, "DoOneMsg: failed to poll on the socket during read.\n");
   }
   // A receive callback may have closed the socket. Registering again would then leave the poll
   // loop with a callback for a descriptor that is gone.
   if (asock->state != AsyncSocketClosed && hadCb) {
      PollerFunction f = asock->type == ASOCKET_STREAM ? RecvCallback : RecvFromCallback;
      if (PollAdd(asock, true, kReadFlags, f, asock->fd) != 0) {
         SockWarn(asock, "failed to install recv callback!\n");
         ret = ASOCKERR_POLL;
      } else {
         asock->recvCb = TRUE;
      }
   }
   Release(asock);
   return ret;
}

// Waits on the calling thread until a connecting socket is connected or a listener has accepted
// one client. The connect or accept callback runs from within this call.
extern "C" int
AsyncSocket_WaitForConnection(AsyncSocket *asock, int timeoutMS)
{
   if (asock->state == AsyncSocketConnected) {
      return ASOCKERR_SUCCESS;
   }
   if (asock->state == AsyncSocketClosed) {
      return ASOCKERR_GENERIC;
   }
   uint64 start = NowUS();
   AddRef(asock);
   int ret;
   for (;;) {
      // A listener becomes readable when a client is waiting, while a pending connect becomes
      // writable when it ends.
      bool listening = asock->state == AsyncSocketListening;
      ret = SockPoll(asock, listening, Remaining(timeoutMS, start));
      if (ret != 0) {
         SockWarn(asock, "wait for connection failed\n");
         break;
      }
      if (!listening) {
         // Removed before the check, because ConnectCheck calls connectFn itself and the poll loop
         // would otherwise call it a second time.
         RemoveConnectCallback(asock);
         ret = ConnectCheck(asock) ? ASOCKERR_SUCCESS : ASOCKERR_GENERIC;
         break;
      }
      if (AcceptOne(asock, false)) {
         ret = ASOCKERR_SUCCESS;
         break;
      }
      SockWarn(asock, "wait for connection: accept failed\n");
      // A failed accept, such as a client that gave up, does not end the wait while time is left.
      if (Expired(timeoutMS, start)) {
         ret = ASOCKERR_TIMEOUT;
         break;
      }
   }
   Release(asock);
   return ret;
}

// Undoes the registrations that belong to the state the socket was in, returns queued send
// buffers, closes the descriptor and drops the owner's reference. It may be called from within the
// socket's own callbacks.
extern "C" int
AsyncSocket_Close(AsyncSocket *asock)
{
   if (asock == nullptr) {
      return ASOCKERR_INVAL;
   }
   if (asock->state == AsyncSocketClosed) {
      SockWarn(asock, "AsyncSocket_Close() called on already closed asock!\n");
      return ASOCKERR_CLOSED;
   }
   int old = asock->state;
   // Changed before anything else, so that a sendFn called below finds the socket closed: its
   // sends are refused and a nested close returns at once.
   asock->state = AsyncSocketClosed;
   switch (old) {
   case AsyncSocketConnecting:
      RemoveConnectCallback(asock);
      break;
   case AsyncSocketListening:
      PollRemove(asock, true, kReadFlags, AcceptCallback);
      break;
   case AsyncSocketConnected:
      if (asock->recvCb) {
         PollerFunction f = asock->type == ASOCKET_STREAM ? RecvCallback : RecvFromCallback;
         PollRemove(asock, true, kReadFlags, f);
         // Goes with the read callback: a timer left behind would call RecvCallback with a pointer
         // to freed memory.
         Poll_CallbackRemoveTimer(RecvCallback, asock, FALSE);
         asock->recvCb = FALSE;
      }
      if (asock->sendCb) {
         // SendCallback waits either for the descriptor or on a timer, and sendCb does not say
         // which, so the second is tried when the first is not found.
         if (!PollRemove(asock, true, POLL_FLAG_WRITE, SendCallback)) {
            PollRemove(asock, false, 0, SendCallback);
         }
         asock->sendCb = FALSE;
      }
      // Every queued buffer goes back to its owner with what was written of it.
      while (asock->sendHead != nullptr) {
         SendBuf *b = asock->sendHead;
         asock->sendHead = b->next;
         // Only the head can be partly written. With 600 of its 1000 bytes sent and two more
         // buffers queued, the callbacks get 600, 0 and 0.
         int written = asock->sendPos;
         asock->sendPos = 0;
         SendBuf done = *b;
         free(b);
         if (done.sendFn != nullptr) {
            done.sendFn(done.buf, written, asock, done.clientData);
         }
      }
      asock->sendTail = nullptr;
      break;
   default:
      break;
   }
   int fd = asock->fd;
   SSL_CloseSocket(asock->sslSock);
   // Handlers still holding a reference see a null pointer here instead of one to a closed SSL
   // socket.
   asock->sslSock = nullptr;
   // The SSL socket may have owned the descriptor; close it only if it is still ours.
   if (fcntl(fd, F_GETFD) != -1) {
      close(fd);
   }
   // Frees the object unless a running handler still holds a reference, so the caller must not use
   // the pointer after this.
   Release(asock);
   return ASOCKERR_SUCCESS;
}

namespace {

// Indexed by error code, so the order is fixed and a new code needs its text at the matching
// position. The null entry keeps later texts in place and is answered with the unknown-error text.
const char *const kLiterals[] = {
   "@&!*@*@(msg.asyncsocket.success)Success",
   "@&!*@*@(msg.asyncsocket.generic)Generic asyncsocket error",
   "@&!*@*@(msg.asyncsocket.timeout)Time-out error",
   "@&!*@*@(msg.asyncsocket.notconnected)Local socket not connected",
   "@&!*@*@(msg.asyncsocket.remotedisconnect)Remote disconnection",
   "@&!*@*@(msg.asyncsocket.invalid)Invalid parameters",
   "@&!*@*@(msg.asyncsocket.connect)Connection error",
   nullptr,   // accept failed has no text of its own
   "@&!*@*@(msg.asyncsocket.poll)Poll registration error",
   "@&!*@*@(msg.asyncsocket.closed)Closed socket",
   "@&!*@*@(msg.asyncsocket.bind)Socket bind error",
   "@&!*@*@(msg.asyncsocket.bindaddrinuse)Socket bind address already in use",
   "@&!*@*@(msg.asyncsocket.listen)Socket listen error",
};
const char kUnknown[] = "@&!*@*@(msg.asyncsocket.unknown)Unknown error";
// Marks a text that carries a message id; the id runs up to the next closing parenthesis and the
// readable part follows.
const char kMsgPrefix[] = "@&!*@*@(";

} // namespace

// Returns the text with its message id. Codes that are negative, past the table or without a text
// are logged and get the unknown-error text, so the result is not null.
extern "C" const char *
AsyncSocket_MsgError(int err)
{
   if (err >= 0 && err < (int)(sizeof kLiterals / sizeof kLiterals[0]) &&
       kLiterals[err] != nullptr) {
      return kLiterals[err];
   }
   Warning("AsyncSocket_MsgError was passed bad code %d\n", err);
   return kUnknown;
}

extern "C" const char *
AsyncSocket_Err2String(int err)
{
   const char *lit = AsyncSocket_MsgError(err);
   if (strncmp(lit, kMsgPrefix, sizeof kMsgPrefix - 1) == 0) {
      const char *close = strchr(lit, ')');
      if (close != nullptr) {
         // Points into the constant text itself, so there is nothing to free. For the time-out
         // code the result begins right after the parenthesis and reads "Time-out error".
         return close + 1;
      }
   }
   return lit;
}
