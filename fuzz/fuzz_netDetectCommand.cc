// The daemon's handling of one command connection: arbitrary bytes arrive over a socket
// pair in arbitrary pieces (each record a length byte and that many bytes), the slot is
// advanced after each piece as the loop would, and a freed slot takes the next connection.
// The first byte picks what the fake policy answers. Replies are drained.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netDetectDaemon.h"

namespace {

uint8_t gMode;
int gLevel;

PolicyError
Enabled(PolicyState *, Bool *enabled, Bool *zoned)
{
   if (gMode & 1) {
      return 15;
   }
   *enabled = (gMode & 2) != 0;
   *zoned = TRUE;
   return 0;
}

PolicyError
Zone(PolicyState *, char **name, Bool *, Bool *blocking)
{
   if (gMode & 4) {
      return 16;
   }
   *name = strdup((gMode & 8) ? "" : "Lab");
   *blocking = (gMode & 16) != 0;
   return 0;
}

int
GetLevel(PolicyState *)
{
   return gLevel;
}

PolicyError
SetLevel(PolicyState *, int level)
{
   if (level < 0 || level > 4) {
      return 15;
   }
   gLevel = level;
   return 0;
}

const NetDetectPolicyOps kOps = {Enabled, Zone, GetLevel, SetLevel};

void
Drop(const char *)
{
}

void
Drain(int fd)
{
   char buf[256];
   for (int i = 0; i < 16 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; i++) {
   }
}

bool
Open(NetDetectDaemonCommand *cmd, int *peer)
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) {
      return false;
   }
   memset(cmd, 0, sizeof *cmd);
   cmd->fd = sv[0];
   *peer = sv[1];
   return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init;
   if (!init) {
      init = true;
      signal(SIGPIPE, SIG_IGN);
      NetDetectDaemonSetPolicyOps(&kOps);
      NetDetect_SetLogFunction(Drop);
      NetDetect_SetLogErrors(TRUE);
   }
   if (size == 0) {
      return 0;
   }
   gMode = data[0];
   gLevel = data[0] % 6;
   NetDetectDaemonCommand cmd;
   int peer = -1;
   if (!Open(&cmd, &peer)) {
      return 0;
   }
   size_t off = 1;
   for (int pieces = 0; off < size && pieces < 256; pieces++) {
      size_t n = data[off++];
      if (n > size - off) {
         n = size - off;
      }
      if (n > 0 && send(peer, data + off, n, MSG_DONTWAIT) < 0) {
         break;
      }
      off += n;
      if (n == 0 && (gMode & 32)) {
         shutdown(peer, SHUT_WR);   /* the peer goes before its request is whole */
      }
      NetDetectDaemonProcessCommand(nullptr, &cmd);
      Drain(peer);
      if (cmd.fd == -1) {
         close(peer);
         if (!Open(&cmd, &peer)) {
            return 0;
         }
      }
   }
   NetDetectDaemonFreeCommand(&cmd);
   close(peer);
   return 0;
}
