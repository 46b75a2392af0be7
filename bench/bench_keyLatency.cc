// Key latency of the console: from XTestFakeKeyEvent on the host's display until the
// key's message has left the console's VNC session (a socket pair whose far end, the
// VM's side, is read in the same thread), with the console grabbed in a UI window on
// Xvfb. Baseline: the bare X round trip, XTestFakeKeyEvent + XSync, on a second Xvfb
// that no console listens to. Each iteration is one press and one release. Beside the
// ratio: both times per key event and the excess in milliseconds, which is to stay
// within one tick (10 ms).
//
// BM_XdotoolKeyToTheVM: the same console, a key typed with `xdotool key a` (a process of
// its own, as a person's tool) until its KeyEvent has left the session, beside the same
// xdotool into a plain X client of ours on the second Xvfb until its KeyPress arrives
// (the limit). Median and 99th percentile of each, and the console's excess at the
// median (target: at most 2 ms).
//
// bench-target: BM_KeyToTheVM* excess_ms <= 2 -- key latency the console adds over a bare X round trip (ms)
// bench-target: BM_XdotoolKeyToTheVM* excess_median_ms <= 2 -- xdotool key to the VM over a plain X client, median (ms)
#include "mksXlib.h"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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
#include "vncEncode.h"
#include "vthread.h"
#include "../tests/support/xvfb.h"
#include "vncEncoderStart.h"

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

char gHome[] = "/tmp/benchKeyLatencyXXXXXX";

/*
 * The VM's ServerInit for a 640 x 480 true-colour guest, written to the VM's end: the
 * console's window then has the guest's size under the X pointer, as a person sees it.
 */
void
SendServerInit(int fd)
{
   static std::vector<uint8> fb(640 * 480 * 4);
   std::string bytes;
   VNCEncoder *e;
   if (VNCEncode_Create(&e, "bench", [](void *d, void *b, size_t n) {
          static_cast<std::string *>(d)->append(static_cast<char *>(b), n);
          free(b);
       }, &bytes) != VNC_SUCCESS) {
      return;
   }
   StartTrueColor32Encoder(e, 640, 480, fb);
   VNCEncode_Destroy(e);
   if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
      fprintf(stderr, "the ServerInit did not go\n");
   }
}

/* The process's settings, threads and poll loop: once for every benchmark here. */
void
OnceSetUp()
{
   static bool done;
   if (done) {
      return;
   }
   done = true;
   if (mkdtemp(gHome) != nullptr) {
      setenv("HOME", gHome, 1);
      atexit([] { rmdir(gHome); });
   }
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   Preference_SetFromString("gui.fullScreenResize=FALSE", TRUE);
   VThread_Init(1, "mks");
   PollDefault_Install();
   MKS_SetRemote(TRUE);
}

void
BM_KeyToTheVM(benchmark::State &state)
{
   XvfbServer consoleX, bareX;
   if (!consoleX.Start("640x480x24", {"-noreset"}) || !bareX.Start("640x480x24", {"-noreset"})) {
      state.SkipWithError("Xvfb did not start");
      return;
   }
   setenv("DISPLAY", consoleX.Display().c_str(), 1);
   OnceSetUp();

   int vm[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, vm);
   fcntl(vm[0], F_SETFL, O_NONBLOCK);
   MKSRemoteReconnectParams params = {};
   MKSMouse_SetDriver(&gPointer);
   if (!MKS_Init() || !VNCClient_Connect(vm[1], FALSE, &params, FALSE) || !VNCClient_Init()) {
      state.SkipWithError("no session");
      return;
   }
   SendServerInit(vm[0]);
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
   // The session's start and the console's window settling, then the grab, as a person
   // clicks once the guest shows.
   for (int i = 0; i < 20; i++) {
      Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
   }
   MKS_Grab(FALSE, 0, 0);
   for (int i = 0; i < 20; i++) {
      Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
   }
   if (!MKS_IsGrabbed()) {
      state.SkipWithError("no grab");
      return;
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
}
BENCHMARK(BM_KeyToTheVM)->Iterations(200)->UseRealTime();

/* Runs xdotool on the display; the time it was started. */
pid_t
Xdotool(const std::string &display, const char *key)
{
   pid_t pid = fork();
   if (pid == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      execlp("xdotool", "xdotool", "key", key, (char *)nullptr);
      _exit(127);
   }
   return pid;
}

double
Percentile(std::vector<double> v, double p)
{
   if (v.empty()) {
      return 0;
   }
   std::sort(v.begin(), v.end());
   size_t i = std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5));
   return v[i];
}

void
BM_XdotoolKeyToTheVM(benchmark::State &state)
{
   if (system("command -v xdotool >/dev/null 2>&1") != 0) {
      state.SkipWithError("no xdotool");
      return;
   }
   XvfbServer consoleX, bareX;
   if (!consoleX.Start("640x480x24", {"-noreset"}) || !bareX.Start("640x480x24", {"-noreset"})) {
      state.SkipWithError("Xvfb did not start");
      return;
   }
   setenv("DISPLAY", consoleX.Display().c_str(), 1);
   OnceSetUp();
   int vm[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, vm);
   fcntl(vm[0], F_SETFL, O_NONBLOCK);
   MKSRemoteReconnectParams params = {};
   MKSMouse_SetDriver(&gPointer);
   if (!MKS_Init() || !VNCClient_Connect(vm[1], FALSE, &params, FALSE) || !VNCClient_Init()) {
      state.SkipWithError("no session");
      return;
   }
   SendServerInit(vm[0]);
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
   for (int i = 0; i < 20; i++) {
      Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
   }
   MKS_Grab(FALSE, 0, 0);
   // The plain client: a window with the keyboard focus that takes KeyPress.
   Window plain = XCreateSimpleWindow(bare, DefaultRootWindow(bare), 0, 0, 640, 480, 0, 0, 0);
   XSelectInput(bare, plain, KeyPressMask | ExposureMask);
   XMapWindow(bare, plain);
   XSync(bare, False);
   XSetInputFocus(bare, plain, RevertToParent, CurrentTime);
   XSync(bare, False);
   if (!MKS_IsGrabbed()) {
      state.SkipWithError("no grab");
      return;
   }
   for (int i = 0; i < 20; i++) {   // the session's start
      Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
   }
   Drain(vm[0]);
   using Clock = std::chrono::steady_clock;
   std::vector<double> ours, base;
   bool lost = false;
   auto waitChild = [](pid_t pid) {
      int st = 0;
      waitpid(pid, &st, 0);
   };
   RunPair(
      state,
      [&] {
         auto t0 = Clock::now();
         pid_t pid = Xdotool(consoleX.Display(), "a");
         bool got = false;
         for (int i = 0; i < 4000 && !got; i++) {
            Poll_LoopTimeout(FALSE, nullptr, 0, 500);
            got = Drain(vm[0]) > 0;   // the key-down message (its release may follow)
         }
         ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e3);
         lost |= !got;
         waitChild(pid);
         for (int i = 0; i < 20; i++) {   // the release too, before the next key
            Poll_LoopTimeout(FALSE, nullptr, 0, 500);
         }
         Drain(vm[0]);
      },
      [&] {
         auto t0 = Clock::now();
         pid_t pid = Xdotool(bareX.Display(), "a");
         bool got = false;
         auto end = t0 + std::chrono::seconds(2);
         while (!got && Clock::now() < end) {
            while (XPending(bare) > 0) {
               XEvent ev;
               XNextEvent(bare, &ev);
               got |= ev.type == KeyPress;
            }
            if (!got) {
               struct pollfd p = {ConnectionNumber(bare), POLLIN, 0};
               poll(&p, 1, 2);
            }
         }
         base.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e3);
         lost |= !got;
         waitChild(pid);
         while (XPending(bare) > 0) {
            XEvent ev;
            XNextEvent(bare, &ev);
         }
      });
   if (lost) {
      state.SkipWithError("a key did not arrive");
   }
   state.counters["ours_median_ms"] = Percentile(ours, 0.5);
   state.counters["ours_p99_ms"] = Percentile(ours, 0.99);
   state.counters["base_median_ms"] = Percentile(base, 0.5);
   state.counters["base_p99_ms"] = Percentile(base, 0.99);
   state.counters["excess_median_ms"] = Percentile(ours, 0.5) - Percentile(base, 0.5);
   MKS_Ungrab(TRUE);
   MKS_DropLocalConsole();
   VNCClient_Shutdown();
   MKS_Exit();
   XCloseDisplay(ui);
   XCloseDisplay(bare);
   close(vm[0]);
}
BENCHMARK(BM_XdotoolKeyToTheVM)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
