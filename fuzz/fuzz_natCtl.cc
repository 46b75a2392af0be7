// Control-port input: the bytes arrive over a socket pair in pieces (each record a length
// byte and that many bytes) while the daemon's loop runs, so line ends, the 99-byte bursts,
// the line cap and replies pending under POLLOUT all take part. The replies are drained.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzzNat.h"

namespace {

NatTimer wake;

void
Wake(NatTimer *, void *)
{
}

void
Pass(void)
{
   NatTimer_AddIn(&wake, 0);
   NatPoll_RunOnce();
}

void
Drain(int fd)
{
   char buf[4096];
   for (int i = 0; i < 64 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; i++) {
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init;
   if (!init) {
      init = true;
      FuzzNat_Setup();
      NatTimer_Init(&wake, Wake, nullptr);
   }
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
      return 0;
   }
   int small = 2048;
   setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   if (!NatControl_Adopt(sv[0], false)) {
      close(sv[1]);
      return 0;
   }
   size_t off = 0;
   for (int k = 0; k < 64 && off < size; k++) {
      size_t n = data[off++];
      if (n > size - off) {
         n = size - off;
      }
      if (n > 0 && send(sv[1], data + off, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
         Drain(sv[1]);
      }
      off += n;
      Pass();
      if (k % 3 == 2) {
         Drain(sv[1]);
      }
      Pass();
   }
   Drain(sv[1]);
   close(sv[1]);
   for (int i = 0; i < 4; i++) {
      Pass();
   }
   NatPoll_ReapDeleted();
   return 0;
}
