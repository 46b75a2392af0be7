// Typed messages: marshalling against memcpy of the same bytes, and posts and calls
// between two processes over a socket pair against raw writes and reads of the same
// packets. The peer is this program started again with --peer (the typed layer) or
// --raw (reads packets and answers each call with the reply bytes).
//
// bench-target: BM_PostsEndToEnd* ours_posts_per_s >= 1000000 -- typed-message posts a second
// bench-target: BM_PostsEndToEnd* speed_ratio report -- typed-message posts against one raw write per packet
// bench-target: BM_PostsVsBatchedWrites* speed_ratio report -- typed-message posts against raw batched writes
// bench-target: BM_CallRoundTrip* time_ratio <= 1.5 -- typed calls against raw round trips
// bench-target: BM_MarshalFBUpdate16K speed_ratio >= 0.25 -- marshalling a frame-buffer update against memcpy
// bench-target: BM_MarshalTwoInts speed_ratio report -- marshalling two words against memcpy
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "ipc.h"
#include "log.h"
#include "pollDefault.h"

namespace {

std::string gSelf;

void Quiet(const char *, va_list) {}

void
InitLayer(const char *name, uint32 role)
{
   Log_RegisterCallbacks(Quiet, Quiet);
   PollDefault_Install();
   IPC_Init(nullptr);
   IPCThreadDesc me = { name, 136, role, FALSE };
   IPC_DeclareModule(&me);
   IPC_RegisterHandlers();
   KyrnFer_Init();
}

// ---- the peer processes ----

int gPosts = 0;
Bool gExit = FALSE;

int
RunPeer(int fd)
{
   InitLayer("ServerMKS", 0x80000);
   KyrnFer_RegisterHandler(191, 136, [](uintptr_t *) { gPosts++; });
   KyrnFer_RegisterIntHandler(173, 136, [](uintptr_t *) { return (int32)(gPosts & 1); });
   IPCTransport *tr = IPC_CreateSocketTransport(IPC_TRANSPORT_SOCKET, fd, TRUE, nullptr);
   IPCThreadDesc d = { "MKS", 136, 0x100000, FALSE };
   IPCThread *t = IPC_DeclareThread(&d, tr);
   IPC_SetDisconnectHandler(t, [](IPCThread *, void *, Bool) { gExit = TRUE; }, nullptr);
   IPC_StartReading(t);
   Poll_Loop(TRUE, &gExit, 0);
   return 0;
}

int
RunRaw(int fd)
{
   std::vector<uint8_t> in;
   uint8_t buf[65536];
   for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return 0;
      in.insert(in.end(), buf, buf + n);
      size_t off = 0;
      while (in.size() - off >= 24) {
         KyrnFerHeader h;
         memcpy(&h, &in[off], 24);
         if (in.size() - off < 24 + h.length) break;
         if (h.number == 173) {
            uint8_t reply[28] = {};
            memcpy(reply, &h, 24);
            KyrnFerHeader *r = reinterpret_cast<KyrnFerHeader *>(reply);
            r->number |= KYRNFER_REPLY_BIT;
            if (write(fd, reply, sizeof reply) != sizeof reply) return 1;
         }
         off += 24 + h.length;
      }
      in.erase(in.begin(), in.begin() + off);
   }
}

pid_t
Spawn(const char *mode, int *fd)
{
   int sv[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
   pid_t pid = fork();
   if (pid == 0) {
      dup2(sv[1], 3);
      execl(gSelf.c_str(), gSelf.c_str(), mode, (char *)nullptr);
      _exit(127);
   }
   close(sv[1]);
   *fd = sv[0];
   return pid;
}

struct Peers {
   pid_t typedPid, rawPid;
   int rawFd;
   IPCThread *t;

   Peers()
   {
      int fd;
      typedPid = Spawn("--peer", &fd);
      rawPid = Spawn("--raw", &rawFd);
      IPCTransport *tr = IPC_CreateSocketTransport(IPC_TRANSPORT_SOCKET, fd, TRUE, nullptr);
      IPCThreadDesc d = { "ServerMKS", 136, 0x80000, FALSE };
      t = IPC_DeclareThread(&d, tr);
      IPC_SetDisconnectHandler(t, [](IPCThread *, void *, Bool) {}, nullptr);
      IPC_StartReading(t);
   }
   ~Peers()
   {
      IPC_DisconnectThread(t);
      KyrnFerProcessQueue();
      close(rawFd);
      waitpid(typedPid, nullptr, 0);
      waitpid(rawPid, nullptr, 0);
   }

   void Call()
   {
      uint8_t answer = 0;
      uintptr_t w[2] = { 1, reinterpret_cast<uintptr_t>(&answer) };
      KyrnFer(173, t, w);
      benchmark::DoNotOptimize(answer);
   }
   void RawCall()
   {
      uint8_t req[28] = {};
      KyrnFerHeader h = { KYRNFER_MAGIC, 4, 0, 173, 6, 0 };
      memcpy(req, &h, 24);
      req[24] = 1;
      if (write(rawFd, req, sizeof req) != sizeof req) abort();
      uint8_t reply[28];
      size_t got = 0;
      while (got < sizeof reply) {
         ssize_t n = read(rawFd, reply + got, sizeof reply - got);
         if (n <= 0) abort();
         got += (size_t)n;
      }
   }
};

// ---- benchmarks ----

void
BM_MarshalTwoInts(benchmark::State &state)
{
   IPCPacket *p = IPCAllocPacket(0);
   uintptr_t w[2] = { 1, 2 };
   uint8_t dst[8];
   uint32_t src[2] = { 1, 2 };
   RunPair(state, [&] {
      p->hdr.length = 0;
      p = KyrnFerMarshal(">d>d", p, w, nullptr);
      benchmark::DoNotOptimize(p->payload[0]);
   }, [&] {
      memcpy(dst, src, 8);
      benchmark::DoNotOptimize(dst[0]);
      benchmark::ClobberMemory();
   });
   IPCFreePacket(p);
}
BENCHMARK(BM_MarshalTwoInts);

void
BM_MarshalFBUpdate16K(benchmark::State &state)
{
   std::vector<int32> pixels(16384, 0x123456);
   std::vector<uint8_t> dst(pixels.size() * 4);
   IPCPacket *p = IPCAllocPacket(0);
   uintptr_t w[6] = { 0, 0, 128, 128, reinterpret_cast<uintptr_t>(pixels.data()),
                      pixels.size() };
   const char *sig = KyrnFer_GetMsgType(201)->argPart;
   RunPair(state, [&] {
      p->hdr.length = 0;
      p = KyrnFerMarshal(sig, p, w, nullptr);
      benchmark::DoNotOptimize(p->payload[0]);
   }, [&] {
      memcpy(dst.data(), pixels.data(), dst.size());
      benchmark::DoNotOptimize(dst[0]);
      benchmark::ClobberMemory();
   }, (double)dst.size());
   IPCFreePacket(p);
}
BENCHMARK(BM_MarshalFBUpdate16K);

constexpr int kBatch = 1000;

/*
 * kBatch posts and a call behind them, against the same packets written raw: one write
 * per packet, or (batched) all of them in writes of up to 64 KiB, the most a gathered
 * write of the typed layer sends in one pass.
 */
void
Posts(benchmark::State &state, bool batched)
{
   Peers peers;
   std::vector<uint8_t> posts(32 * kBatch);
   for (int i = 0; i < kBatch; i++) {
      KyrnFerHeader h = { KYRNFER_MAGIC, 8, (uint32)i, 191, 6, 0 };
      memcpy(&posts[32 * i], &h, 24);
      memcpy(&posts[32 * i + 24], &i, 4);
   }
   double ours = 0;
   RunPair(state, [&] {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; i++) {
         uintptr_t w[2] = { (uintptr_t)i, 0 };
         KyrnFer(191, peers.t, w);
      }
      peers.Call();   // the peer has handled every post once it answers
      ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   }, [&] {
      size_t step = batched ? 65536 : 32;
      for (size_t off = 0; off < posts.size(); off += step) {
         size_t n = std::min(step, posts.size() - off);
         if (write(peers.rawFd, &posts[off], n) != (ssize_t)n) abort();
      }
      peers.RawCall();
   });
   state.counters["ours_posts_per_s"] = ours > 0 ? kBatch * state.iterations() / ours : 0;
}

void
BM_PostsEndToEnd(benchmark::State &state)
{
   Posts(state, false);
}
BENCHMARK(BM_PostsEndToEnd)->UseRealTime();

void
BM_PostsVsBatchedWrites(benchmark::State &state)
{
   Posts(state, true);
}
BENCHMARK(BM_PostsVsBatchedWrites)->UseRealTime();

void
BM_CallRoundTrip(benchmark::State &state)
{
   Peers peers;
   RunPair(state, [&] { peers.Call(); }, [&] { peers.RawCall(); });
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

} // namespace

int
main(int argc, char **argv)
{
   signal(SIGPIPE, SIG_IGN);
   if (argc > 1 && strcmp(argv[1], "--peer") == 0) return RunPeer(3);
   if (argc > 1 && strcmp(argv[1], "--raw") == 0) return RunRaw(3);
   char self[4096];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   gSelf.assign(self, n > 0 ? (size_t)n : 0);
   InitLayer("MKS", 0x100000);
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
