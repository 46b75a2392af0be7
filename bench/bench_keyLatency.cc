// Key latency of the console: from XTestFakeKeyEvent on the host's display until the
// key's message has left the console's VNC session (a socket pair whose far end, the
// VM's side, is read in the same thread), with the console grabbed in a UI window on
// Xvfb. Baseline: the bare X round trip, XTestFakeKeyEvent + XSync, on a second Xvfb
// that no console listens to. Each iteration is one press and one release. Beside the
// ratio: both times per key event and the excess in milliseconds, which is to stay
// within one tick (10 ms).
//
// bench-target: BM_KeyToTheVM* excess_ms <= 2 -- key latency the console adds over a bare X round trip (ms)
#include "mksXlib.h"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "bench_ratio.h"
#include "mks.h"
#include "mksGrab.h"
#include "mksKeyboard.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "preference.h"
#include "vncClient.h"
#include "vthread.h"
#include "../tests/support/xvfb.h"

namespace {

/* The console's pointer grab is not what is measured: a driver that only takes it. */
MKSMouseDriver gPointer = {
   "bench", nullptr, nullptr, nullptr,
   [](MKSMouseDriver *) { return (Bool)TRUE; },
   nullptr, nullptr, nullptr, nullptr,
};

size_t
Drain(int fd)
{
   char b[4096];
   size_t total = 0;
   ssize_t n;
   while ((n = read(fd, b, sizeof b)) > 0) {
      total += (size_t)n;
   }
   return total;
}

/* Runs the console's loop until the VM's side has received something; FALSE after 1 s. */
bool
PumpUntilReceived(int fd)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
   while (std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(FALSE, nullptr, 0, 500);
      if (Drain(fd) > 0) {
         return true;
      }
   }
   return false;
}

void
BM_KeyToTheVM(benchmark::State &state)
{
   XvfbServer consoleX, bareX;
   if (!consoleX.Start("640x480x24", {"-noreset"}) || !bareX.Start("640x480x24")) {
      state.SkipWithError("Xvfb did not start");
      return;
   }
   setenv("DISPLAY", consoleX.Display().c_str(), 1);
   static char home[] = "/tmp/benchKeyLatencyXXXXXX";
   if (mkdtemp(home) != nullptr) {
      setenv("HOME", home, 1);
   }
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   Preference_SetFromString("gui.fullScreenResize=FALSE", TRUE);
   VThread_Init(1, "mks");
   PollDefault_Install();
   MKS_SetRemote(TRUE);

   int vm[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, vm);
   fcntl(vm[0], F_SETFL, O_NONBLOCK);
   MKSRemoteReconnectParams params = {};
   MKSMouse_SetDriver(&gPointer);
   MKSKB_SetSendHook([](uint16 code, Bool down) { MKSRole_SendKeyEvent(code, down); });
   if (!MKS_Init() || !VNCClient_Connect(vm[1], FALSE, &params, FALSE) || !VNCClient_Init()) {
      state.SkipWithError("no session");
      return;
   }
   Display *ui = XOpenDisplay(consoleX.Display().c_str());
   Display *bare = XOpenDisplay(bareX.Display().c_str());
   if (ui == nullptr || bare == nullptr) {
      state.SkipWithError("no display");
      return;
   }
   Window viewport = XCreateSimpleWindow(ui, DefaultRootWindow(ui), 0, 0, 640, 480, 0, 0, 0);
   Window console = XCreateSimpleWindow(ui, viewport, 0, 0, 640, 480, 0, 0, 0);
   XMapWindow(ui, console);
   XMapWindow(ui, viewport);
   XSync(ui, False);
   MKS_SetUIWindow((uint32)console);
   MKS_Grab(FALSE, 0, 0);
   if (!MKS_IsGrabbed()) {
      state.SkipWithError("no grab");
      return;
   }
   for (int i = 0; i < 20; i++) {   // the session's start
      Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
   }
   Drain(vm[0]);

   const KeyCode key = XKeysymToKeycode(ui, XK_a);
   bool lost = false;
   using Clock = std::chrono::steady_clock;
   double tOurs = 0;
   RunPair(
      state,
      [&] {
         for (Bool down : {True, False}) {
            auto t0 = Clock::now();
            XTestFakeKeyEvent(ui, key, down, 0);
            XFlush(ui);
            lost |= !PumpUntilReceived(vm[0]);
            tOurs += std::chrono::duration<double>(Clock::now() - t0).count();
         }
      },
      [&] {
         for (Bool down : {True, False}) {
            XTestFakeKeyEvent(bare, key, down, 0);
            XSync(bare, False);
         }
      });
   if (lost) {
      state.SkipWithError("a key did not reach the VM's side");
   }
   double events = 2.0 * (double)state.iterations();
   double ratio = state.counters["time_ratio"];
   double oursMs = tOurs / events * 1e3;
   state.counters["ours_ms_per_key"] = oursMs;
   state.counters["base_ms_per_key"] = oursMs / ratio;
   state.counters["excess_ms"] = oursMs - oursMs / ratio;

   MKS_Ungrab(TRUE);
   MKS_DropLocalConsole();
   VNCClient_Shutdown();
   MKS_Exit();
   XCloseDisplay(ui);
   XCloseDisplay(bare);
   close(vm[0]);
   rmdir(home);
}
BENCHMARK(BM_KeyToTheVM)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
