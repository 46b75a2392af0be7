// The remote console's VNC session, two paths:
//  - pointer events handed to the remote role, through the VNC client's message 127 and
//    the asynchronous socket, until their bytes have left on a UNIX socket pair (the far
//    end drained in the same thread). Baseline: the same 24-byte messages written
//    straight to a socket pair with write(2). Events per second beside the ratio
//    (target: 100,000 a second).
//  - frames: a captured stream of 1280 x 1024 x 32 frames that change everywhere (the
//    VM's encoder, hextile), fed over a socket pair to the whole session (socket, decoder,
//    front end, update requests) until every frame is applied. Baseline: the decoder
//    alone on the same stream from memory. speed_ratio is frames applied per second
//    against the decoder's (target >= 0.8); ours_frames_per_s beside it (the VM sends 30).
//
// bench-target: BM_PointerEventsToTheSocket ours_events_per_s >= 100000 -- pointer events per second to the socket
// bench-target: BM_FramesAppliedVsTheDecoderAlone* speed_ratio >= 0.8 -- frames applied against the decoder alone
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "mks.h"
#include "mksHostOps.h"
#include "preference.h"
#include "vncDecode.h"
#include "vncEncode.h"
#include "vthread.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "vncClient.h"
#include "vncEncoderStart.h"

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

constexpr uint32 kFW = 1280, kFH = 1024, kFrames = 30, kRepeat = 4;

struct Captured {
   std::string init;     // ServerInit
   std::string updates;  // kFrames FramebufferUpdates
};

// The VM's side: its encoder drawing frames that differ in every pixel from the last.
const Captured &
Capture()
{
   static Captured c;
   if (!c.updates.empty()) {
      return c;
   }
   std::vector<uint8> fb(size_t(kFW) * kFH * 4);
   std::string *sink = &c.init;
   VNCEncoder *e;
   VNCEncode_Create(&e, "bench", [](void *d, void *b, size_t n) {
      static_cast<std::string *>(*static_cast<std::string **>(d))->append(
         static_cast<char *>(b), n);
      free(b);
   }, &sink);
   StartTrueColor32Encoder(e, kFW, kFH, fb);
   int32 list[] = {VNC_ENC_HEXTILE, VNC_ENC_RAW};
   VNCEncode_SetEncodings(e, list, 2);
   sink = &c.updates;
   for (uint32 f = 0; f < kFrames; f++) {
      for (uint32 y = 0; y < kFH; y++) {
         uint32 *row = reinterpret_cast<uint32 *>(&fb[size_t(y) * kFW * 4]);
         for (uint32 x = 0; x < kFW; x++) {
            // Bands of flat colour (a desktop that scrolls), every pixel new each frame.
            row[x] = ((x + f * 37) / 16 % 7) * 0x203040u + ((y + f * 11) / 8 % 5) * 0x101010u + f;
         }
      }
      VNCEncode_UpdateRect(e, VNC_XY(0, 0), VNC_XY(kFW, kFH));
      VNCEncode_PumpUpdates(e, VNC_XY(0, 0), VNC_XY(kFW, kFH), VNC_PUMP_INCREMENTAL, nullptr,
                            nullptr);
   }
   VNCEncode_Destroy(e);
   return c;
}

struct MemoryFeed {
   const std::string *s;
   size_t pos;
   uint8 *want;
   uint32 n;
   uint32 frames;
};

void
BM_FramesAppliedVsTheDecoderAlone(benchmark::State &state)
{
   const Captured &c = Capture();
   if (c.updates.empty()) {
      state.SkipWithError("no stream");
      return;
   }
   static bool once;
   if (!once) {
      once = true;
      Preference_DisableUserPreferences();
      Preference_Init();
      VThread_Init(1, "mks");
      MKS_SetRemote(TRUE);
   }
   Poll_InitDefault();
   // The decoder alone, from memory, into a buffer of its own.
   std::vector<uint8> fb(size_t(kFW) * kFH * 4);
   // Several passes over the captured frames an iteration, so that the start of a pass
   // (the console's next tick) weighs little.
   std::string repeated;
   for (uint32 i = 0; i < kRepeat; i++) {
      repeated += c.updates;
   }
   MemoryFeed feed = {&repeated, 0, nullptr, 0, 0};
   VNCDecoder *d;
   VNCDecode_Create(&d);
   VNCDecodeCallbacks cb = {};
   cb.read = [](void *u, uint8 *buf, uint32 n) {
      static_cast<MemoryFeed *>(u)->want = buf;
      static_cast<MemoryFeed *>(u)->n = n;
   };
   cb.error = [](void *, VNCError) {};
   cb.updateComplete = [](VNCDecoder *, void *u) { static_cast<MemoryFeed *>(u)->frames++; };
   VNCDecode_SetCallbacks(d, &cb);
   VNCDecode_SetFrameBuffer(d, fb.data(), fb.size());
   MKSModeInfo m = TrueColor32Mode(kFW, kFH);
   VNCDecode_SetMode(d, &m);

   // One session for the run: connected, initialised and past the VM's ServerInit.
   int sv[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
   MKS_Init();
   MKS_PowerOn();
   // A VM's TCP connection grows its window to megabytes; a socket pair keeps what it
   // is given (SO_SNDBUFFORCE where allowed), else the system's default.
   int big = 8 << 20;
   if (setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
      setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
   }
   MKSRemoteReconnectParams params = {};
   bool failed = !VNCClient_Connect(sv[1], FALSE, &params, FALSE) || !VNCClient_Init() ||
                 write(sv[0], c.init.data(), c.init.size()) != (ssize_t)c.init.size();
   MKSRole_SetClient(VNCClient_RoleClient());   // the tick's receive hook reads the socket
   // The VM writes its stream as fast as the console takes it; what the console sends
   // back (encodings, update requests) is read here so that nothing blocks.
   auto run = [&](const std::string &bytes, uint32 want) {
      uint32 before = VNCClient_UpdatesApplied();
      std::thread vm([&] {
         size_t off = 0;
         while (off < bytes.size()) {
            ssize_t w = send(sv[0], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (w <= 0) {
               break;
            }
            off += size_t(w);
         }
      });
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (VNCClient_UpdatesApplied() - before < want && std::chrono::steady_clock::now() < end) {
         Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000);
         char b[4096];
         while (recv(sv[0], b, sizeof b, MSG_DONTWAIT) > 0) {
         }
      }
      if (VNCClient_UpdatesApplied() - before < want) {
         shutdown(sv[0], SHUT_WR);   // a session that stopped reading: unblock the VM
      }
      vm.join();
      return VNCClient_UpdatesApplied() - before;
   };
   double frames = 0, seconds = 0;
   RunPair(
      state,
      [&] {
         if (failed) {
            return;
         }
         auto t0 = std::chrono::steady_clock::now();
         uint32 got = run(repeated, kFrames * kRepeat);
         frames += got;
         failed = got < kFrames * kRepeat;
         seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      },
      [&] {
         feed.pos = 0;
         feed.frames = 0;
         VNCDecode_Start(d, &feed, VNC_DECODE_START_MESSAGE);
         while (feed.want && feed.pos + feed.n <= repeated.size()) {
            uint8 *dst = feed.want;
            feed.want = nullptr;
            memcpy(dst, repeated.data() + feed.pos, feed.n);
            feed.pos += feed.n;
            VNCDecode_DataReady(d);
            if (feed.pos == repeated.size()) {
               break;
            }
         }
      });
   if (failed) {
      state.SkipWithError("the session did not apply every frame");
   }
   MKSRole_SetClient(nullptr);
   VNCClient_Shutdown();
   MKS_PowerOff();
   MKS_Exit();
   close(sv[0]);
   close(sv[1]);
   state.counters["ours_frames_per_s"] = seconds > 0 ? frames / seconds : 0;
   state.counters["decoder_frames"] = feed.frames;
   VNCDecode_Destroy(d);
}
BENCHMARK(BM_FramesAppliedVsTheDecoderAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
