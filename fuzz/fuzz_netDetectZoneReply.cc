// The -g client's reader of a GET_ZONE_INFO reply: arbitrary bytes from the "daemon", then
// the end of the stream. Any announced name length is taken only up to the client's cap.
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netDetectDaemon.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 65536) {
      return 0;   /* more than one socket buffer would block the writer */
   }
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      return 0;
   }
   int buf = 262144;
   setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
   if (size > 0 && send(sv[1], data, size, MSG_DONTWAIT) != (ssize_t)size) {
      close(sv[0]);
      close(sv[1]);
      return 0;
   }
   shutdown(sv[1], SHUT_WR);
   NetDetectZoneInfoReply reply;
   char *name = nullptr;
   if (NetDetectClientReadZoneInfo(sv[0], &reply, &name)) {
      if (name == nullptr || reply.nameLength > NETDETECT_MAX_ZONE_NAME) {
         abort();
      }
   }
   free(name);
   close(sv[0]);
   close(sv[1]);
   return 0;
}
