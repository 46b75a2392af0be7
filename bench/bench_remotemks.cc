// The remote console's pointer path: events handed to the remote role, through the VNC
// client's message 127 and the asynchronous socket, until their bytes have left on a
// UNIX socket pair (the far end drained in the same thread). Baseline: the same 24-byte
// messages written straight to a socket pair with write(2). The events per second of
// our path are reported beside the ratio.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_ratio.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "vncClient.h"

namespace {

const int kEvents = 1000;
const size_t kBytes = size_t(kEvents) * 24;

size_t
Drain(int fd)
{
   char b[65536];
   size_t total = 0;
   ssize_t n;
   while ((n = read(fd, b, sizeof b)) > 0) {
      total += (size_t)n;
   }
   return total;
}

void
BM_PointerEventsToTheSocket(benchmark::State &state)
{
   Poll_InitDefault();
   int ours[2], base[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, ours);
   socketpair(AF_UNIX, SOCK_STREAM, 0, base);
   fcntl(ours[0], F_SETFL, O_NONBLOCK);
   fcntl(base[0], F_SETFL, O_NONBLOCK);
   MKSRemoteReconnectParams params = {};
   if (!VNCClient_Connect(ours[1], FALSE, &params, FALSE)) {
      state.SkipWithError("no session");
      return;
   }
   MKSRole_SetClient(VNCClient_RoleClient());
   uint8 msg[24] = {127, 1, 0, 24};
   double events = 0, seconds = 0;
   RunPair(
      state,
      [&] {
         auto t0 = std::chrono::steady_clock::now();
         MKSMouseEvent ev = {};
         for (int i = 0; i < kEvents; i++) {
            ev.x = i;
            ev.dx = 1;
            MKSRole_SendPointerEvent(&ev);
         }
         size_t got = 0;
         for (int pass = 0; got < kBytes && pass < 100000; pass++) {
            Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 0);
            got += Drain(ours[0]);
         }
         seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
         events += kEvents;
      },
      [&] {
         size_t got = 0;
         for (int i = 0; i < kEvents; i++) {
            msg[5] = (uint8)i;
            if (write(base[1], msg, sizeof msg) != (ssize_t)sizeof msg) {
               break;
            }
            if ((i & 63) == 63) {
               got += Drain(base[0]);
            }
         }
         for (int pass = 0; got < kBytes && pass < 100000; pass++) {
            got += Drain(base[0]);
         }
      });
   state.counters["ours_events_per_s"] = events / seconds;
   MKSRole_SetClient(nullptr);
   close(ours[0]);
   close(base[0]);
   close(base[1]);
}
BENCHMARK(BM_PointerEventsToTheSocket)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
