/*
 * Bytes of a hostile peer after a completed handshake, through the packet reader, the
 * receive step and dispatch with the MKS handlers in place. The first byte picks the
 * interface version the peer negotiated; each input gets a fresh connection, which the
 * layer may close for protocol errors and which is always closed at the end.
 */
#include <fcntl.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>

#include "fuzzQuiet.h"
#include "ipc.h"
#include "log.h"
#include "pollDefault.h"

namespace {

bool gReady = false;

void Nothing(uintptr_t *) {}
int32 Zero(uintptr_t *) { return 0; }
void Closed(IPCThread *, void *, Bool) {}

void
Init()
{
   FuzzQuietLog();
   PollDefault_Install();
   IPC_Init(nullptr);
   IPCThreadDesc me = { "MKS", 136, 0x100000, FALSE };
   IPC_DeclareModule(&me);
   IPC_RegisterHandlers();
   KyrnFer_Init();
   for (int n = 160; n <= 219; n++) {
      const KyrnFerMsgType *r = KyrnFer_GetMsgType(n);
      if (r->name == nullptr) continue;
      if (n == 173) {
         KyrnFer_RegisterIntHandler(n, 136, Zero);
      } else if (n != 167) {   /* one number stays without handler */
         KyrnFer_RegisterHandler(n, 136, Nothing);
      }
   }
   gReady = true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (!gReady) Init();
   if (size < 1 || size > 150000) return 0;
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
   int big = 1 << 20;
   setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
   setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
   fcntl(sv[1], F_SETFL, O_NONBLOCK);
   IPCTransport *tr = IPC_CreateSocketTransport(IPC_TRANSPORT_SOCKET, sv[0], FALSE, nullptr);
   IPCThreadDesc d = { "ServerMKS", 136, 0x80000, FALSE };
   IPCThread *t = IPC_DeclareThread(&d, tr);
   if (t == nullptr) {
      close(sv[1]);
      return 0;
   }
   t->version = &kyrnferMsgTypeTable[data[0] % 7];
   IPC_SetDisconnectHandler(t, Closed, nullptr);
   IPC_SetCallTimeout(t, 1);
   size_t off = 1;
   while (off < size) {
      ssize_t n = write(sv[1], data + off, size - off);
      if (n <= 0) break;
      off += (size_t)n;
   }
   IPCThread *ref = t;
   IPC_PushThreadRef(&ref);
   IPCReadPoll(t);
   KyrnFerProcessQueue();
   if (ref != nullptr && !ref->vanished) {
      IPC_DisconnectThread(ref);
   }
   IPC_PopThreadRef();
   KyrnFerProcessQueue();   /* disposes the closed thread */
   close(sv[1]);
   return 0;
}
