// Daemon replies are outside input: any bytes on the daemon socket must be read as
// replies or refused (framing, codes, buffer limits) without reading past what came,
// and the banner and ticket parsers must take any reply text.
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cnx.h"
#include "cnxInt.h"
#include "fuzzQuiet.h"
#include "log.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzQuietLog();
   if (size > 65536) {
      return 0;
   }
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      return 0;
   }
   int sz = 1 << 18;
   setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
   setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
   fcntl(sv[1], F_SETFL, O_NONBLOCK);
   size_t off = 0;
   while (off < size) {
      ssize_t n = write(sv[1], data + off, size - off);
      if (n <= 0) {
         break;
      }
      off += (size_t)n;
   }
   close(sv[1]);
   CnxConnection *cnx = Cnx_NewConnection();
   cnx->sock = sv[0];
   // Small output buffers too, to reach the discarding path.
   size_t outSizes[] = { 1024, 64, 1 };
   for (int i = 0; i < 64 && cnx->sock != -1; i++) {
      char out[1024];
      size_t outSize = outSizes[i % 3];
      int code = CnxRivurProtoReadResponse(cnx, out, outSize);
      if (code == 0) {
         break;
      }
      if (strlen(out) >= outSize) {
         abort();
      }
      CnxRivurCheckRivurVersion(cnx, out);
      CnxRivur_ParseDisplayProtocol(out);
      if (strncmp(out, "630 Ticket ", 11) == 0) {
         CnxConnection *t = Cnx_NewConnection();
         CnxRivurProtoParseTicket(t, out);
         Cnx_FreeConnection(t);
      }
      CnxRivurProtoStripCodes(out);
   }
   Cnx_FreeConnection(cnx);
   return 0;
}
