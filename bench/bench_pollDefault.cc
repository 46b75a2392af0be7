// The default poll loop against the plainest code doing the same work: one pass over
// 256 ready descriptors against a bare poll(2) loop calling the same functions, and
// timer registration and firing against std::multimap insert and erase.
//
// bench-target: BM_Dispatch256Ready time_ratio <= 1.3 -- 256 ready descriptors against a bare poll loop
// bench-target: BM_TimerAddAndFire time_ratio <= 2 -- timers against std::multimap
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "bench_ratio.h"
#include "pollDefault.h"

namespace {

volatile long gCalls;

void
Count(void *)
{
   gCalls = gCalls + 1;
}

void
BM_Dispatch256Ready(benchmark::State &state)
{
   constexpr int kFds = 256;
   PollDefault_Install();
   std::vector<int> fds;
   for (int i = 0; i < kFds; i++) {
      int sp[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
      (void)!write(sp[1], "x", 1);   // stays readable: nobody reads it
      fds.push_back(sp[0]);
      fds.push_back(sp[1]);
      Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Count, nullptr,
                    POLL_DEVICE, sp[0], nullptr);
   }
   std::vector<struct pollfd> pfds(kFds);
   RunPair(
      state, [] { Poll_LoopTimeout(FALSE, nullptr, 0, 0); },
      [&] {
         for (int i = 0; i < kFds; i++) {
            pfds[i] = { fds[2 * i], POLLIN, 0 };
         }
         int n = poll(pfds.data(), kFds, 0);
         for (int i = 0; i < kFds && n > 0; i++) {
            if (pfds[i].revents & POLLIN) {
               Count(nullptr);
               n--;
            }
         }
      });
   Poll_Exit();
   for (int fd : fds) {
      close(fd);
   }
}
BENCHMARK(BM_Dispatch256Ready);

void
BM_TimerAddAndFire(benchmark::State &state)
{
   constexpr int kTimers = 64;
   PollDefault_Install();
   std::multimap<long, void *> ref;
   long stamp = 0;
   RunPair(
      state,
      [] {
         for (int i = 0; i < kTimers; i++) {
            Poll_CallbackTimer(Count, nullptr, 0, FALSE, nullptr);
         }
         Poll_LoopTimeout(FALSE, nullptr, 0, 0);
      },
      [&] {
         for (int i = 0; i < kTimers; i++) {
            ref.emplace(stamp++, nullptr);
         }
         while (!ref.empty()) {
            Count(ref.begin()->second);
            ref.erase(ref.begin());
         }
      });
   Poll_Exit();
}
BENCHMARK(BM_TimerAddAndFire);

} // namespace

BENCHMARK_MAIN();
