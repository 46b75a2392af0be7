// The daemon's line reader and login dialogue over a socketpair: whatever a client
// sends, the login ends in a decision or an exit, within the line and name limits, and
// a user comes back only from an authenticator that admitted one.
#include <setjmp.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzzQuiet.h"
#include "log.h"
#include "rivur.h"

namespace {

const char kTicket[] = "0123abcd-0000-4000-8000-00000000cafe";
jmp_buf exitJump;

void
ExitHere(int status)
{
   longjmp(exitJump, status + 1);
}

Bool
Sweep(void)
{
   return TRUE;
}

Bool
CheckTicket(const char *text, char *vmPath, size_t size)
{
   if (strcmp(text, kTicket) != 0) {
      return FALSE;
   }
   snprintf(vmPath, size, "/vm/a.kyrn");
   return TRUE;
}

Bool
Pam(const char *user, const char *password, RivurUser *out)
{
   memset(out, 0, sizeof *out);
   if (strcmp(user, "good") != 0 || strcmp(password, "pw") != 0) {
      return FALSE;
   }
   snprintf(out->name, sizeof out->name, "good");
   out->uid = 1000;
   out->valid = TRUE;
   return TRUE;
}

const RivurAuthenticator kTestAuth = {"fuzz", Sweep, CheckTicket, Pam};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool once = [] {
      FuzzQuietLog();
      ZorRivurSetAuthenticator(&kTestAuth);
      ZorRivurSetExitFn(ExitHere);
      ZorRivurConfigSetPath("/nonexistent/zorvik-fuzz-config");
      return true;
   }();
   (void)once;
   if (size > 8192) {
      return 0;
   }
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      return 0;
   }
   int big = 1 << 20;
   setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
   setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
   if (size > 0 && write(sv[1], data, size) != (ssize_t)size) {
      close(sv[0]);
      close(sv[1]);
      return 0;
   }
   shutdown(sv[1], SHUT_WR);

   rivurCnx.peerAddress = strdup("127.0.0.1");
   rivurCnx.remote = size > 0 && (data[0] & 1);
   rivurCnx.readFd = rivurCnx.writeFd = sv[0];
   rivurCnx.sslSocket = SSL_NewSocket(sv[0], TRUE);
   rivurCnx.session[0] = '\0';
   rivurCnx.multiLineCode = -1;
   rivurCnx.trusted = FALSE;
   rivurCnx.useAlarms = FALSE;
   rivurCnx.failDelayMs = 0;

   static char ticketVM[RIVUR_TICKET_VM_SIZE];
   static char proxy[RIVUR_LOGIN_LINE];
   static RivurUser user;
   if (setjmp(exitJump) == 0) {
      Bool ok = ZorRivurLogin(ticketVM, sizeof ticketVM, proxy, sizeof proxy, &user);
      if (ok) {
         if (!user.valid || user.name[0] == '\0') {
            __builtin_trap();
         }
      } else if (strncasecmp(proxy, "PROXY ", 6) != 0 || strlen(proxy) >= sizeof proxy) {
         __builtin_trap();
      }
      if (strlen(rivurCnx.session) >= sizeof rivurCnx.session) {
         __builtin_trap();
      }
      ZorRivurExit(0);
   }
   // ZorRivurExit closed the daemon's end and freed the peer address.
   if (rivurCnx.sslSocket != NULL || rivurCnx.peerAddress != NULL) {
      __builtin_trap();
   }
   char sink[4096];
   while (read(sv[1], sink, sizeof sink) > 0) {
   }
   close(sv[1]);
   return 0;
}
