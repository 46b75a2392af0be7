/*
 * A small VM-process side of the typed protocol for the tests: it speaks as "ServerMKS"
 * on an inherited socket, answers the handshake as one interface version (13.1 unless
 * --version says otherwise, refusing the others), answers each update request with an
 * update start, a frame buffer update of a 4x2 test pattern and an update end, answers a
 * mouse request with a cursor position, and exits when the connection ends.
 *
 *   ipc_testPeer --fd N [--version MAJOR.MINOR] [--tls CERT KEY]
 *
 * With --tls the connection is the server end of a TLS session with that certificate.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdarg>
#include <initializer_list>
#include <iterator>

#include "ipc.h"
#include "log.h"
#include "pollDefault.h"
#include "ssl.h"

namespace {

Bool gExit = FALSE;
IPCThread *gMks = nullptr;

void
Print(const char *fmt, va_list ap)
{
   fputs("peer: ", stdout);
   vfprintf(stdout, fmt, ap);
   fflush(stdout);
}

void
Post(int number, std::initializer_list<uintptr_t> words)
{
   KyrnFer(number, gMks, std::data(words));
}

void
RequestUpdate(uintptr_t *w)
{
   static int32 pattern[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
   Log("update request %d %d\n", (int32)w[0], (int32)w[1]);
   Post(210, { 1, 0 });
   Post(201, { 0, 0, 4, 2, reinterpret_cast<uintptr_t>(pattern), 8 });
   Post(211, { 1, 0 });
}

void
RequestMouse(uintptr_t *w)
{
   Log("mouse %d %d %d\n", (int32)w[0], (int32)w[1], (int32)w[2]);
   Post(208, { w[0], w[1], 16, 16 });
}

void
Disconnected(IPCThread *t, void *, Bool unexpected)
{
   Log("connection with %s ended%s\n", IPC_GetThreadName(t), unexpected ? " unexpectedly" : "");
   gMks = nullptr;
   gExit = TRUE;
}

} // namespace

int
main(int argc, char **argv)
{
   int fd = -1, major = 13, minor = 1;
   const char *cert = nullptr, *key = nullptr;
   for (int i = 1; i + 1 < argc; i += 2) {
      if (strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
         cert = argv[i + 1];
         key = argv[i + 2];
         i++;
      } else if (strcmp(argv[i], "--fd") == 0) {
         fd = atoi(argv[i + 1]);
      } else if (strcmp(argv[i], "--version") == 0) {
         sscanf(argv[i + 1], "%d.%d", &major, &minor);
      }
   }
   if (fd < 0) {
      fprintf(stderr, "usage: ipc_testPeer --fd N [--version MAJOR.MINOR]\n");
      return 2;
   }
   Log_RegisterCallbacks(Print, Print);
   PollDefault_Install();
   IPC_Init(nullptr);
   IPCThreadDesc me = { "ServerMKS", 136, 0x80000, FALSE };
   IPC_DeclareModule(&me);
   IPC_RegisterHandlers();
   IPC_SetAcceptedVersion(major, minor);
   KyrnFer_RegisterHandler(191, 136, RequestUpdate);
   KyrnFer_RegisterHandler(193, 136, RequestMouse);
   KyrnFer_Init();

   if (cert != nullptr) {
      SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
      SSL_SetServerCertPaths(cert, key);
   }
   IPCTransport *tr = IPC_CreateSocketTransport(
      cert != nullptr ? IPC_TRANSPORT_SSL_SERVER : IPC_TRANSPORT_SOCKET, fd, FALSE, nullptr);
   if (tr == nullptr) {
      Log("TLS handshake failed\n");
      return 1;
   }
   IPCThreadDesc mks = { "MKS", 136, 0x100000, TRUE };
   gMks = IPC_DeclareThread(&mks, tr);
   if (gMks == nullptr || IPC_StartReading(gMks) != 0) {
      return 1;
   }
   IPC_SetDisconnectHandler(gMks, Disconnected, nullptr);
   Log("ready as %d.%d\n", major, minor);
   Poll_Loop(TRUE, &gExit, 0);
   KyrnFer_Exit();
   IPC_Shutdown();
   Poll_Exit();
   return 0;
}
