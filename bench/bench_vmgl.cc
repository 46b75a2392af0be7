// The cost of a guarded GL call: 10^7 VMGL_glGetError on Mesa's software driver under
// an Xvfb of our own, against the same number of direct calls through the table entry.
//
// bench-target: BM_GuardedGetError* time_ratio <= 1.3 -- guarded glGetError against direct calls
#include <benchmark/benchmark.h>

#include "vmgl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench_ratio.h"
#include "preference.h"

namespace {

// Control runs from main through the benchmark to StartContext, which forks a private X server and
// makes a GL context current for the timed loops. This pid is the state they share: it stays -1 if
// the benchmark never runs, and main tests for that because kill(-1) would signal every process it
// may.
pid_t gServer = -1;

bool
StartContext()
{
   int fds[2];
   if (pipe(fds) != 0) {
      return false;
   }
   gServer = fork();
   if (gServer == 0) {
      // Survives the exec, so the server also ends when the benchmark dies before reaching main's
      // kill.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset", (char *)nullptr);
      // Reached only if exec fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
   }
   // With the parent's write end closed, a server that dies early gives end of file instead of a
   // 20 s wait.
   close(fds[1]);
   std::string num;
   struct pollfd p = {fds[0], POLLIN, 0};
   // The display number may arrive in pieces, so a newline ends it: "99\n" becomes ":99".
   while (num.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) {
         break;
      }
      num.append(buf, n);
   }
   close(fds[0]);
   if (num.find('\n') == std::string::npos) {
      return false;
   }
   Display *dpy = XOpenDisplay((":" + num.substr(0, num.find('\n'))).c_str());
   setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   if (dpy == nullptr || !VMGL_Load(nullptr)) {
      return false;
   }
   int attrs[] = {GLX_RGBA, None};
   XVisualInfo *vi = VMGL_glXChooseVisual(dpy, DefaultScreen(dpy), attrs);
   if (vi == nullptr) {
      return false;
   }
   XSetWindowAttributes swa = {};
   // The chosen visual may differ from the root's, and then a window without a matching colormap
   // fails with BadMatch.
   swa.colormap = XCreateColormap(dpy, RootWindow(dpy, vi->screen), vi->visual, AllocNone);
   Window w = XCreateWindow(dpy, RootWindow(dpy, vi->screen), 0, 0, 16, 16, 0, vi->depth,
                            InputOutput, vi->visual, CWColormap, &swa);
   GLXContext ctx = VMGL_glXCreateContext(dpy, vi, nullptr, True);
   return ctx != nullptr && VMGL_glXMakeCurrent(dpy, w, ctx);
}

void
BM_GuardedGetError(benchmark::State &state)
{
   // Runs once however often the library calls this function; a failure is remembered too.
   static bool ready = StartContext();
   if (!ready) {
      state.SkipWithError("no GLX context on Xvfb");
      return;
   }
   const int kCalls = 10000000;
   // Read after StartContext, which loads the table; volatile makes each call reload the pointer.
   GLenum (*volatile direct)(void) = VMGL_FunctionTable.glGetError;
   RunPair(
      state,
      [&] {
         for (int i = 0; i < kCalls; i++) {
            benchmark::DoNotOptimize(VMGL_glGetError());
         }
      },
      [&] {
         for (int i = 0; i < kCalls; i++) {
            benchmark::DoNotOptimize(direct());
         }
      });
}
BENCHMARK(BM_GuardedGetError)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   if (gServer > 0) {
      kill(gServer, SIGTERM);
      waitpid(gServer, nullptr, 0);
   }
   return 0;
}
