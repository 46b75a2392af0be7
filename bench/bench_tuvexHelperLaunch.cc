// The helper daemon as its peers see it, on an Xvfb of the benchmark's own with a private
// TMPDIR and HOME: a COMMAND_ID_GHI_LAUNCH from a client until the GUI that holds the VM
// has it, against the same line echoed by socat (UNIX-LISTEN:...,fork EXEC:cat) in the
// same iteration.
//
// bench-target: BM_GHILaunchToHeldVMVsSocatEcho* median_ratio <= 2 -- a launch forwarded to the VM's GUI against a socat echo
// bench-target: BM_GHILaunchToHeldVMVsSocatEcho* ours_p99_us <= 999 -- forwarded launch, 99th percentile
#include <benchmark/benchmark.h>
#include <cstdio>

#ifdef TUVEX_HELPER
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/xvfb.h"
#include "benchGuiScript.h"
#include "benchSocketPeer.h"

using namespace benchpeer;

namespace {

XvfbServer gX;
std::string gRoot;
pid_t gDaemon = -1, gSocat = -1;

std::vector<std::pair<std::string, std::string>>
Env()
{
   return {{"TMPDIR", gRoot + "/tmp"}, {"HOME", gRoot}, {"DISPLAY", gX.Display()}};
}

// The daemon's socket in the user's private directory below TMPDIR, once that exists.
std::string
DaemonPath()
{
   std::string tmp = gRoot + "/tmp", path;
   DIR *d = opendir(tmp.c_str());
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (strncmp(e->d_name, "zorvik-", 7) == 0) {
         path = tmp + "/" + e->d_name + "/tuvex-helper-" + gX.Display();
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return path;
}

const char kLaunch[] = "C\tCOMMAND_ID_GHI_LAUNCH\t/vms/a.kyrn\tls -l \n";
const char kForwarded[] = "C\tCOMMAND_ID_GHI_LAUNCH\tls -l ";

void
BM_GHILaunchToHeldVMVsSocatEcho(benchmark::State &state)
{
   // One daemon and one echo serve every repetition: a daemon per repetition would
   // leave the earlier ones holding the display's socket name.
   std::string echoPath = gRoot + "/echo";
   if (gDaemon < 0) {
      mkdir((gRoot + "/tmp").c_str(), 0700);
      gDaemon = Spawn({TUVEX_HELPER, "--daemon"}, Env());
      gSocat = Spawn({SOCAT_PATH, "UNIX-LISTEN:" + echoPath + ",fork", "EXEC:cat"}, Env());
   }
   // Each repetition the same iterations and figures, or an error (the statistics over
   // the repetitions abort on a difference).
   benchgui::SameFigures &same = benchgui::FiguresOf("BM_GHILaunchToHeldVMVsSocatEcho");
   if (same.SkipAfterAFailure(state)) {
      return;
   }
   Reader gui{ConnectWhenUp(DaemonPath), {}};
   Reader client{Connect(DaemonPath()), {}};
   Reader echo{ConnectWhenUp([&] { return echoPath; }), {}};
   const char *unready = nullptr;
   if (gui.fd < 0 || client.fd < 0 || echo.fd < 0) {
      unready = "the daemon or socat does not listen";
   } else {
      // The GUI holds the VM once its first launch reaches it.
      gui.Send("C\tCOMMAND_ID_ADD_VM\ta\t/vms/a.kyrn\t\t\t#cc0000\n");
      client.Send(kLaunch);
      if (gui.Line() != kForwarded) {
         unready = "the GUI did not get its launch";
      }
   }
   if (unready != nullptr) {
      benchgui::SkipThroughTheLoop(state, unready);
      same.Keep(state);
      for (int fd : {client.fd, gui.fd, echo.fd}) {
         if (fd >= 0) {
            close(fd);
         }
      }
      return;
   }
   std::vector<double> ours, base;
   for (auto _ : state) {
      auto t0 = Clock::now();
      client.Send(kLaunch);
      std::string got = gui.Line();
      auto t1 = Clock::now();
      EchoOnce(echo, kLaunch);
      auto t2 = Clock::now();
      if (got != kForwarded) {
         state.SkipWithError("unexpected command at the GUI");
         break;
      }
      ours.push_back(Us(t0, t1));
      base.push_back(Us(t1, t2));
   }
   Report(state, ours, base);
   same.Keep(state);
   close(client.fd);
   close(gui.fd);
   close(echo.fd);
}
BENCHMARK(BM_GHILaunchToHeldVMVsSocatEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace

int
main(int argc, char **argv)
{
   signal(SIGPIPE, SIG_IGN);
   char tmpl[] = "/tmp/bench_tuvexHelperLaunch.XXXXXX";
   if (access(SOCAT_PATH, X_OK) != 0 || !gX.Start("640x480x24") || mkdtemp(tmpl) == nullptr) {
      fprintf(stderr, "bench_tuvexHelperLaunch: needs Xvfb and socat; nothing measured\n");
      return 0;
   }
   gRoot = tmpl;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   Stop(gDaemon);
   Stop(gSocat);
   std::string cmd = "rm -rf '" + gRoot + "'";
   (void)!system(cmd.c_str());
   return 0;
}

#else

// Built where the helper is not (no gtkmm or Xlib): nothing to measure.
int
main()
{
   fprintf(stderr, "bench_tuvexHelperLaunch: zorvik-tuvex-helper is not built here\n");
   return 0;
}

#endif
