// The GUI's side of the daemon protocol as the daemon sees it: a real lumetui (on an Xvfb
// of the benchmark's own, private HOME and TMPDIR, its start page shown) connected to a
// listener the benchmark holds where the GUI looks for its daemon; a
// Q KCC_SwitchingEnabled until the GUI's empty reply, against the same line echoed by
// socat (UNIX-LISTEN:...,fork EXEC:cat) from the same peer in the same iteration.
//
// bench-target: BM_SwitchingEnabledVsSocatEcho* median_ratio <= 2 -- GUI's reply to a daemon request against a socat echo
// bench-target: BM_SwitchingEnabledVsSocatEcho* ours_p99_us <= 999 -- GUI's reply, 99th percentile
#include <benchmark/benchmark.h>
#include <cstdio>

#if defined(LUMETUI_PATH) && defined(SOCAT_PATH)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../tests/support/xvfb.h"
#include "benchSocketPeer.h"

using namespace benchpeer;

namespace {

std::string gRoot, gDisplay;
XvfbServer gX;
pid_t gGui = -1, gSocat = -1;
int gListen = -1;

bool
WriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   fputs(text.c_str(), f);
   return fclose(f) == 0;
}

bool
SetUp()
{
   char tmpl[] = "/tmp/bench_lumetuiClient.XXXXXX";
   if (mkdtemp(tmpl) == nullptr || !gX.Start("800x600x24")) {
      return false;
   }
   gRoot = tmpl;
   gDisplay = gX.Display();
   struct passwd *pw = getpwuid(geteuid());
   std::string safe = gRoot + "/tmp/zorvik-" + (pw != nullptr ? pw->pw_name : "user");
   mkdir((gRoot + "/tmp").c_str(), 0700);
   mkdir(safe.c_str(), 0700);
   mkdir((gRoot + "/.zorvik").c_str(), 0700);
   // The agreement accepted and the start page's fetch sent to a closed port.
   if (!WriteFile(gRoot + "/.zorvik/preferences", "pref.eula.Zorvik_Lumet = \"TRUE\"\n") ||
       !WriteFile(gRoot + "/.zorvik/config", "url.infoHost = \"127.0.0.1:1\"\n")) {
      return false;
   }
   std::string path = safe + "/lumetui-daemon-" + gDisplay;
   gListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_un sun = {};
   sun.sun_family = AF_UNIX;
   snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
   return bind(gListen, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0 &&
          listen(gListen, 4) == 0;
}

void
TearDown()
{
   Stop(gGui);
   Stop(gSocat);
   if (gListen >= 0) {
      close(gListen);
   }
   gX.Stop();
   if (!gRoot.empty()) {
      std::string cmd = "rm -rf '" + gRoot + "'";
      (void)!system(cmd.c_str());
   }
}

// An accepted connection within 60 s, else -1.
int
AcceptWithin60s()
{
   struct pollfd p = {gListen, POLLIN, 0};
   if (poll(&p, 1, 60000) != 1) {
      return -1;
   }
   return accept4(gListen, nullptr, nullptr, SOCK_CLOEXEC);
}

// The GUI's connection: its probe of the socket comes first and closes, then the client.
int
GuiFd()
{
   static int fd = -1;
   if (fd < 0) {
      gGui = Spawn({LUMETUI_PATH},
                   {{"TMPDIR", gRoot + "/tmp"}, {"HOME", gRoot}, {"DISPLAY", gDisplay}});
      int probe = AcceptWithin60s();
      if (probe >= 0) {
         close(probe);
         fd = AcceptWithin60s();
      }
   }
   return fd;
}

int
EchoFd()
{
   static int fd = -1;
   if (fd < 0) {
      std::string path = gRoot + "/echo";
      gSocat = Spawn({SOCAT_PATH, "UNIX-LISTEN:" + path + ",fork", "EXEC:cat"},
                     {{"HOME", gRoot}});
      fd = ConnectWhenUp([&] { return path; });
   }
   return fd;
}

void
BM_SwitchingEnabledVsSocatEcho(benchmark::State &state)
{
   Reader gui{GuiFd(), {}};
   Reader echo{EchoFd(), {}};
   if (gui.fd < 0 || echo.fd < 0) {
      state.SkipWithError("no GUI connection or no socat");
      return;
   }
   std::vector<double> ours, base;
   unsigned int q = 1;
   for (auto _ : state) {
      std::string line = "Q" + std::to_string(q) + "\tKCC_SwitchingEnabled\n";
      auto t0 = Clock::now();
      gui.Send(line);
      std::string reply = gui.Line();
      auto t1 = Clock::now();
      EchoOnce(echo, line);
      auto t2 = Clock::now();
      if (reply != "A" + std::to_string(q++)) {
         state.SkipWithError("unexpected reply");
         break;
      }
      ours.push_back(Us(t0, t1));
      base.push_back(Us(t1, t2));
   }
   Report(state, ours, base);
}
BENCHMARK(BM_SwitchingEnabledVsSocatEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace

int
main(int argc, char **argv)
{
   signal(SIGPIPE, SIG_IGN);
   benchmark::Initialize(&argc, argv);
   if (!SetUp()) {
      fprintf(stderr, "bench_lumetuiClient: no Xvfb or no private directory\n");
      TearDown();
      return 1;
   }
   benchmark::RunSpecifiedBenchmarks();
   TearDown();
   return 0;
}
#else
int
main()
{
   printf("bench_lumetuiClient: built without lumetui or socat\n");
   return 0;
}
#endif
