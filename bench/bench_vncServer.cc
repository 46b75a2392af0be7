// The VNC server serving a 1920 x 1080 guest to libvncclient viewers over loopback, frame
// by frame (the whole screen changed, or one band of it), against libvncserver serving
// the same frames with the same encoding to the same kind of viewer in the same run.
// Counters: time_ratio (ours / libvncserver per frame), bytes_ratio (bytes the viewer
// received), and for 16 viewers the per-viewer cost against one viewer (viewer_ratio).
// The manager's daemon listener needs /var/run/zorvik: the program runs in a private
// mount namespace with a tmpfs there (root only).
//
// bench-target: BM_ServeFrames/* time_ratio <= 1.0 -- serving frames against libvncserver
// bench-target: BM_ServeFrames/* bytes_ratio <= 1.1 -- bytes sent against libvncserver's
// bench-target: BM_SixteenViewers/* viewer_ratio report -- 16 viewers' per-viewer cost against one
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <rfb/rfb.h>
#include <rfb/rfbclient.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksRemoteMgr.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "preference.h"
#include "vthread.h"

namespace {

constexpr int kW = 1920, kH = 1080;
using Clock = std::chrono::steady_clock;

void
Quiet(const char *, va_list)
{
}
void
QuietClient(const char *, ...)
{
}

// A viewer in a thread of its own: it counts finished updates and received bytes.
struct Sink {
   rfbClient *cl = nullptr;
   std::thread t;
   std::atomic<int> frames{0};
   std::atomic<bool> stop{false}, up{false}, failed{false}, done{false};

   static void Finished(rfbClient *c)
   {
      static_cast<Sink *>(rfbClientGetClientData(c, nullptr))->frames++;
   }

   void Start(int port, const char *encoding)
   {
      t = std::thread([this, port, encoding] {
         cl = rfbGetClient(8, 3, 4);
         cl->format.redShift = 16;
         cl->format.blueShift = 0;
         cl->appData.encodingsString = encoding;
         cl->appData.useRemoteCursor = FALSE;
         cl->serverHost = strdup("127.0.0.1");
         cl->serverPort = port;
         cl->FinishedFrameBufferUpdate = Finished;
         // A server that never finishes the hand-shake must fail the run, not hang it.
         cl->connectTimeout = 10;
         cl->readTimeout = 10;
         rfbClientSetClientData(cl, nullptr, this);
         if (!rfbInitClient(cl, nullptr, nullptr)) {
            cl = nullptr;
            failed = true;
            done = true;
            return;
         }
         up = true;
         while (!stop) {
            int n = WaitForMessage(cl, 20000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl))) {
               failed = true;
               break;
            }
         }
         done = true;
      });
   }

   uint64 Bytes() const
   {
      struct tcp_info info = {};
      socklen_t len = sizeof info;
      if (cl == nullptr || getsockopt(cl->sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
         return 0;
      }
      return info.tcpi_bytes_received;
   }

   // The server's loop keeps running (pump) until the viewer's thread has ended: one
   // still in its hand-shake needs the server to answer before it can see the stop.
   template <class Pump>
   void Stop(Pump pump)
   {
      stop = true;
      for (int i = 0; i < 30000 && !done && t.joinable(); i++) {
         pump();
      }
      if (t.joinable()) {
         t.join();
      }
      if (cl != nullptr) {
         rfbClientCleanup(cl);
         cl = nullptr;
      }
   }
};

// Changes the frame: every pixel (full) or a band of 64 rows (incremental).
void
Paint(uint32 *fb, uint32 pitch, int frame, bool full, int *y0, int *rows)
{
   *y0 = full ? 0 : (frame * 64) % (kH - 64);
   *rows = full ? kH : 64;
   for (int y = *y0; y < *y0 + *rows; y++) {
      uint32 *row = fb + size_t(y) * pitch;
      for (int x = 0; x < kW; x++) {
         row[x] = uint32((x >> 3) * 0x10101 + (y >> 2) * 0x100 + frame * 0x30507) & 0xffffff;
      }
   }
}

bool gReady;

bool
Setup()
{
   if (gReady) {
      return true;
   }
   if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
   }
   char real[PATH_MAX];
   if (realpath("/var/run", real) == nullptr || mount("benchvnc", real, "tmpfs", 0, "mode=0755") != 0) {
      return false;
   }
   if (getenv("BENCH_VNC_VERBOSE") == nullptr) {
      logState.logFunc = Quiet;
      logState.warningFunc = Quiet;
      rfbLog = QuietClient;
      rfbErr = QuietClient;
      rfbClientLog = QuietClient;
      rfbClientErr = QuietClient;
   }
   VThread_Init(1, "mks");
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   PollDefault_Install();
   MKS_SetRemote(TRUE);
   Preference_SetFromString("RemoteDisplay.vnc.enabled=TRUE", TRUE);
   Preference_SetFromString("RemoteDisplay.vnc.port=0", TRUE);
   if (!MKS_Init() || !MKS_PowerOn()) {
      return false;
   }
   MKSModeInfo m = {};
   m.width = kW;
   m.height = kH;
   m.bpp = 32;
   MKS_FillInMode(&m, MKS_MODE_BPP_GIVEN);
   MKSHostOps_SetMode(&m);
   if (!MKSRemoteMgr_Init() || !MKSRemoteMgr_PowerOn() || MKSRemoteMgr_GetListenPort() == 0) {
      return false;
   }
   gReady = true;
   return true;
}

// Waits for every sink to finish a frame after `before`, running our loop meanwhile.
template <class Pump>
bool
WaitFrames(std::vector<std::unique_ptr<Sink>> &sinks, const std::vector<int> &before, Pump pump)
{
   auto end = Clock::now() + std::chrono::seconds(20);
   for (;;) {
      bool all = true;
      for (size_t i = 0; i < sinks.size(); i++) {
         all = all && sinks[i]->frames > before[i];
         if (sinks[i]->failed) {
            return false;
         }
      }
      if (all) {
         return true;
      }
      if (Clock::now() > end) {
         return false;
      }
      pump();
   }
}

struct Run {
   double seconds = 0;
   uint64 bytes = 0;
   bool ok = true;
};

// Our server: frames through the core and the primary to every viewer.
Run
Ours(const char *encoding, bool full, int viewers, int frames)
{
   Run r;
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   MKSModeInfo m;
   MKSHostOps_GetMode(&m);
   uint32 *fb = reinterpret_cast<uint32 *>(s.base + m.fbOffset);
   std::vector<std::unique_ptr<Sink>> sinks;
   auto pump = [] { Poll_LoopTimeout(FALSE, nullptr, 0, 1000); };
   for (int i = 0; i < viewers; i++) {
      sinks.push_back(std::make_unique<Sink>());
      sinks.back()->Start(MKSRemoteMgr_GetListenPort(), encoding);
   }
   std::vector<int> before(viewers, 0);
   if (!WaitFrames(sinks, before, pump)) {
      r.ok = false;
   }
   uint64 b0 = 0;
   for (auto &k : sinks) {
      b0 += k->Bytes();
   }
   auto t0 = Clock::now();
   for (int f = 0; f < frames && r.ok; f++) {
      for (int i = 0; i < viewers; i++) {
         before[i] = sinks[i]->frames;
      }
      int y0, rows;
      Paint(fb, m.bytesPerLine / 4, f, full, &y0, &rows);
      MKSHostOps_UpdateRect(0, y0, kW, y0 + rows);
      MKSHostOps_FlushUpdates();
      r.ok = WaitFrames(sinks, before, pump);
   }
   r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
   for (auto &k : sinks) {
      r.bytes += k->Bytes();
   }
   r.bytes -= b0;
   for (auto &k : sinks) {
      k->Stop(pump);
   }
   for (int i = 0; i < 200 && MKSRemoteMgr_GetNumConsoles() > 0; i++) {
      pump();
   }
   return r;
}

// A port nobody listens on now (the kernel's pick, released again).
int
FreePort()
{
   int s = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   int port = 0;
   if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0) {
      port = ntohs(a.sin_port);
   }
   close(s);
   return port;
}

// libvncserver serving the same frames.
Run
Base(const char *encoding, bool full, int frames)
{
   Run r;
   rfbScreenInfoPtr screen = rfbGetScreen(nullptr, nullptr, kW, kH, 8, 3, 4);
   std::vector<uint32> fb(size_t(kW) * kH);
   screen->frameBuffer = reinterpret_cast<char *>(fb.data());
   screen->port = FreePort();
   screen->ipv6port = 0;
   screen->listenInterface = htonl(INADDR_LOOPBACK);
   screen->serverFormat.redShift = 16;
   screen->serverFormat.blueShift = 0;
   rfbInitServer(screen);
   std::vector<std::unique_ptr<Sink>> sinks;
   sinks.push_back(std::make_unique<Sink>());
   sinks.back()->Start(screen->port, encoding);
   auto pump = [screen] { rfbProcessEvents(screen, 1000); };
   std::vector<int> before(1, 0);
   r.ok = WaitFrames(sinks, before, pump);
   uint64 b0 = sinks[0]->Bytes();
   auto t0 = Clock::now();
   for (int f = 0; f < frames && r.ok; f++) {
      before[0] = sinks[0]->frames;
      int y0, rows;
      Paint(fb.data(), kW, f, full, &y0, &rows);
      rfbMarkRectAsModified(screen, 0, y0, kW, y0 + rows);
      r.ok = WaitFrames(sinks, before, pump);
   }
   r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
   r.bytes = sinks[0]->Bytes() - b0;
   sinks[0]->Stop(pump);
   rfbShutdownServer(screen, TRUE);
   rfbScreenCleanup(screen);
   return r;
}

const char *kEncodings[] = {"raw", "hextile", "zrle"};

void
BM_ServeFrames(benchmark::State &state)
{
   if (!Setup()) {
      state.SkipWithError("no private /var/run or the server did not start");
      return;
   }
   const char *enc = kEncodings[state.range(0)];
   bool full = state.range(1) != 0;
   const int frames = full ? 6 : 20;
   double tOurs = 0, tBase = 0, bOurs = 0, bBase = 0;
   for (auto _ : state) {
      Run o = Ours(enc, full, 1, frames);
      Run b = Base(enc, full, frames);
      if (!o.ok || !b.ok) {
         state.SkipWithError(!o.ok ? "our viewer did not get its frames"
                                   : "libvncserver's viewer did not get its frames");
         return;
      }
      tOurs += o.seconds;
      tBase += b.seconds;
      bOurs += double(o.bytes);
      bBase += double(b.bytes);
   }
   state.SetLabel(std::string(enc) + (full ? " full" : " incremental"));
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["bytes_ratio"] = bOurs / bBase;
   state.counters["ours_ms_per_frame"] = tOurs * 1e3 / (frames * double(state.iterations()));
   state.counters["base_ms_per_frame"] = tBase * 1e3 / (frames * double(state.iterations()));
}
BENCHMARK(BM_ServeFrames)
   ->ArgsProduct({{0, 1, 2}, {1, 0}})
   ->Iterations(2)
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

void
BM_SixteenViewers(benchmark::State &state)
{
   if (!Setup()) {
      state.SkipWithError("no private /var/run or the server did not start");
      return;
   }
   const char *enc = kEncodings[state.range(0)];
   const int frames = 10;
   double t1 = 0, t16 = 0;
   for (auto _ : state) {
      Run one = Ours(enc, false, 1, frames);
      Run many = Ours(enc, false, 16, frames);
      if (!one.ok || !many.ok) {
         state.SkipWithError("a viewer did not get its frames");
         return;
      }
      t1 += one.seconds;
      t16 += many.seconds / 16;
   }
   state.SetLabel(enc);
   state.counters["viewer_ratio"] = t16 / t1;
}
BENCHMARK(BM_SixteenViewers)->DenseRange(0, 2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
