// Asynchronous sockets on the default poll loop against a blocking send/recv pair:
// 16 MiB over loopback TCP in 64 KiB sends.
//
// bench-target: BM_LoopbackThroughput64K/real_time speed_ratio >= 0.8 -- 16 MiB over loopback TCP against blocking send/recv
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "asyncsocket.h"
#include "bench_ratio.h"
#include "pollDefault.h"

namespace {

// Both sides of the comparison use these two constants, so they move the same 65536 * 256 =
// 16777216 bytes a run.
constexpr int kChunk = 64 * 1024;
constexpr int kChunks = 256;

// Makes both ends of one connection on a single thread: connect() completes against the listen
// backlog, before accept() is called. The caller closes both descriptors.
void
TcpPair(int fds[2])
{
   int l = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
   // The port was left 0, so bind() picked a free one; this reads it back for connect().
   getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
   listen(l, 1);
   fds[0] = socket(AF_INET, SOCK_STREAM, 0);
   connect(fds[0], reinterpret_cast<sockaddr *>(&a), sizeof a);
   fds[1] = accept(l, nullptr, nullptr);
   close(l);
}

struct Run {
   // Never reset between runs, so it counts the bytes of the whole benchmark.
   long received = 0;
   std::vector<char> in = std::vector<char>(kChunk);
};

void
OnRecv(void *, int len, AsyncSocket *, void *cd)
{
   static_cast<Run *>(cd)->received += len;
}

void
OnError(int, AsyncSocket *, void *)
{
}

void
BM_LoopbackThroughput64K(benchmark::State &state)
{
   signal(SIGPIPE, SIG_IGN);
   PollDefault_Install();
   std::vector<char> out(kChunk, 'z'), in(kChunk);
   int a[2], b[2];
   TcpPair(a);
   TcpPair(b);
   AsyncSocket *tx = AsyncSocket_AttachToFd(a[0], nullptr, nullptr);
   AsyncSocket *rx = AsyncSocket_AttachToFd(a[1], nullptr, nullptr);
   AsyncSocket_SetErrorFn(rx, OnError, nullptr);
   Run run;
   // The cast hides OnRecv's signature from the compiler, so a change to it must be matched by
   // hand. This is called once, and the same callback counts for every run.
   AsyncSocket_Recv(rx, run.in.data(), kChunk, reinterpret_cast<void *>(OnRecv), &run);
   RunPair(
      state,
      [&] {
         // Relative to the running count: after a first run of 16777216 bytes, the second waits
         // for 33554432.
         long target = run.received + (long)kChunk * kChunks;
         for (int i = 0; i < kChunks; i++) {
            AsyncSocket_Send(tx, out.data(), kChunk, nullptr, nullptr);
         }
         // No send has a completion callback, so the bytes received alone end the run.
         while (run.received < target) {
            Poll_LoopTimeout(FALSE, nullptr, 0, 1000000);
         }
      },
      [&] {
         // Blocking calls need a second thread: with nobody reading, send() would stall once the
         // socket buffers were full.
         std::thread writer([&] {
            for (int i = 0; i < kChunks; i++) {
               size_t off = 0;
               while (off < (size_t)kChunk) {
                  off += send(b[0], out.data() + off, kChunk - off, 0);
               }
            }
         });
         long got = 0;
         while (got < (long)kChunk * kChunks) {
            ssize_t n = recv(b[1], in.data(), kChunk, 0);
            if (n <= 0) {
               break;
            }
            got += n;
         }
         writer.join();
      },
      (double)kChunk * kChunks);
   AsyncSocket_Close(tx);
   AsyncSocket_Close(rx);
   close(b[0]);
   close(b[1]);
   Poll_Exit();
}
// Wall time, because the CPU time of the baseline's writer thread is not the main thread's.
BENCHMARK(BM_LoopbackThroughput64K)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
