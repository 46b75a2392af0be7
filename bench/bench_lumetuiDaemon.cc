// lumetui-daemon as a GUI sees it, on an Xvfb of the benchmark's own with a private TMPDIR
// and HOME: a BC_GetNumVMsOpened round trip and a BC_Switch until the other GUI has its
// KCC_Topmost, each against the same line echoed by socat (UNIX-LISTEN:...,fork
// EXEC:cat) in the same iteration; and the time from spawning the daemon to its socket
// answering, beside the start of a minimal gtkmm program that opens the same display.
//
// bench-target: BM_GetNumVMsOpenedVsSocatEcho* median_ratio <= 2 -- daemon round trip against a socat echo
// bench-target: BM_GetNumVMsOpenedVsSocatEcho* ours_p99_us <= 999 -- daemon round trip, 99th percentile
// bench-target: BM_SwitchToTopmostVsSocatEcho* median_ratio <= 2 -- switch to the other GUI's KCC_Topmost against a socat echo
// bench-target: BM_SwitchToTopmostVsSocatEcho* ours_p99_us <= 999 -- switch, 99th percentile
// bench-target: BM_SpawnToListening* ours_ms <= 100 -- spawn to listening, beside a gtkmm program opening its display
// bench-target: BM_IdleOnceListening* ours_syscalls <= 0 -- system calls of a listening daemon over 10 s (strace -c), beside an idle sleep
#include <benchmark/benchmark.h>
#include <cstdio>

#ifdef LUMETUI_DAEMON
#include <gtkmm/main.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <dirent.h>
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

const char *gSelf;
std::string gRoot, gDisplay;
XvfbServer gX;
pid_t gDaemon = -1, gSocat = -1;

// The daemon's socket in its private directory below tmp, once that exists.
std::string
DaemonPath(const std::string &tmp)
{
   DIR *d = opendir(tmp.c_str());
   std::string path;
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (e->d_name[0] != '.') {
         path = tmp + "/" + e->d_name + "/lumetui-daemon-" + gDisplay;
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return path;
}

// Connects to the daemon under tmp once it listens, trying every 200 us for at most 20 s.
int
ConnectDaemon(const std::string &tmp)
{
   return ConnectWhenUp([&] { return DaemonPath(tmp); });
}

pid_t
Spawn(const std::vector<std::string> &args, const std::string &tmp)
{
   return benchpeer::Spawn(args, {{"TMPDIR", tmp}, {"HOME", gRoot}, {"DISPLAY", gDisplay}});
}

bool
SetUp()
{
   char tmpl[] = "/tmp/bench_lumetuiDaemon.XXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      return false;
   }
   gRoot = tmpl;
   if (!gX.Start("640x480x24")) {
      return false;
   }
   gDisplay = gX.Display();
   return true;
}

void
TearDown()
{
   Stop(gDaemon);
   Stop(gSocat);
   gX.Stop();
   if (!gRoot.empty()) {
      std::string cmd = "rm -rf '" + gRoot + "'";
      (void)!system(cmd.c_str());
   }
}

void
StartDaemon(const std::string &tmp)
{
   mkdir(tmp.c_str(), 0700);
   gDaemon = Spawn({LUMETUI_DAEMON}, tmp);
}

int
EchoFd()
{
   static int fd = -1;
   if (fd < 0) {
      std::string path = gRoot + "/echo";
      gSocat = Spawn({SOCAT_PATH, "UNIX-LISTEN:" + path + ",fork", "EXEC:cat"}, gRoot);
      fd = ConnectWhenUp([&] { return path; });
   }
   return fd;
}

struct Served {
   Reader a{-1, {}}, b{-1, {}};
};

Served &
Daemon()
{
   static Served s;
   if (s.a.fd < 0) {
      StartDaemon(gRoot + "/tmp");
      s.a.fd = ConnectDaemon(gRoot + "/tmp");
      s.b.fd = Connect(DaemonPath(gRoot + "/tmp"));
      // Two registered GUIs, so that switching has somewhere to go.
      s.a.Send("Q1\tBC_RegisterVM\t/vm/a.kyrn\n");
      while (s.a.Line() != "A1") {
      }
      s.b.Send("Q1\tBC_RegisterVM\t/vm/b.kyrn\n");
      while (s.b.Line() != "A1") {
      }
      while (s.a.Line() != "C\tKCC_SwitchingEnabled") {
      }
   }
   return s;
}

void
BM_GetNumVMsOpenedVsSocatEcho(benchmark::State &state)
{
   Served &d = Daemon();
   Reader echo{EchoFd(), {}};
   const std::string q = "Q7\tBC_GetNumVMsOpened\n";
   std::vector<double> ours, base;
   for (auto _ : state) {
      auto t0 = Clock::now();
      d.a.Send(q);
      std::string reply = d.a.Line();
      auto t1 = Clock::now();
      EchoOnce(echo, q);
      auto t2 = Clock::now();
      if (reply != "A7\t2") {
         state.SkipWithError("unexpected reply");
         break;
      }
      ours.push_back(Us(t0, t1));
      base.push_back(Us(t1, t2));
   }
   Report(state, ours, base);
}
BENCHMARK(BM_GetNumVMsOpenedVsSocatEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void
BM_SwitchToTopmostVsSocatEcho(benchmark::State &state)
{
   Served &d = Daemon();
   Reader echo{EchoFd(), {}};
   const std::string sw = "C\tBC_Switch\tBC_Arg_Forward\tBC_Arg_Window\n";
   std::vector<double> ours, base;
   int turn = 0;
   for (auto _ : state) {
      Reader &from = turn % 2 == 0 ? d.a : d.b;
      Reader &to = turn % 2 == 0 ? d.b : d.a;
      turn++;
      auto t0 = Clock::now();
      from.Send(sw);
      std::string got = to.Line();
      auto t1 = Clock::now();
      EchoOnce(echo, sw);
      auto t2 = Clock::now();
      if (got != "C\tKCC_Topmost\tKCC_Arg_Window") {
         state.SkipWithError("unexpected command");
         break;
      }
      ours.push_back(Us(t0, t1));
      base.push_back(Us(t1, t2));
   }
   Report(state, ours, base);
}
BENCHMARK(BM_SwitchToTopmostVsSocatEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void
BM_SpawnToListening(benchmark::State &state)
{
   double ours = 0, base = 0;
   int n = 0;
   for (auto _ : state) {
      std::string tmp = gRoot + "/spawn" + std::to_string(n++);
      auto t0 = Clock::now();
      pid_t pid = -1;
      std::swap(pid, gDaemon);
      StartDaemon(tmp);
      int fd = ConnectDaemon(tmp);
      auto t1 = Clock::now();
      pid_t gui = Spawn({gSelf, "--open-display"}, tmp);
      waitpid(gui, nullptr, 0);
      auto t2 = Clock::now();
      if (fd < 0) {
         state.SkipWithError("daemon does not listen");
         break;
      }
      close(fd);
      Stop(gDaemon);
      std::swap(pid, gDaemon);
      ours += Us(t0, t1) / 1000;
      base += Us(t1, t2) / 1000;
   }
   state.counters["ours_ms"] = ours / n;
   state.counters["base_ms"] = base / n;
   state.counters["time_ratio"] = ours / base;
}
BENCHMARK(BM_SpawnToListening)->Iterations(20)->Unit(benchmark::kMillisecond);

// System calls that strace counts in pid over 10 s (-1 when strace cannot attach).
long
SyscallsOver10s(pid_t pid)
{
   std::string out = gRoot + "/strace.out";
   std::string cmd = "timeout -s INT 10 strace -f -c -o '" + out + "' -p " +
                     std::to_string(pid) + " 2>'" + out + ".err'";
   (void)!system(cmd.c_str());
   // strace says on its standard error that it attached; with no call its summary is empty.
   bool attached = false;
   char line[512];
   if (FILE *e = fopen((out + ".err").c_str(), "r")) {
      while (fgets(line, sizeof line, e) != nullptr) {
         attached |= strstr(line, " attached") != nullptr;
      }
      fclose(e);
   }
   FILE *f = fopen(out.c_str(), "r");
   if (f == nullptr) {
      return -1;
   }
   long total = 0;
   while (fgets(line, sizeof line, f) != nullptr) {
      long calls;
      char name[64];
      // The summary's last line: "100.00 seconds usecs calls [errors] total".
      if (strstr(line, " total") != nullptr &&
          sscanf(line, "%*f %*f %*d %ld %*s %63s", &calls, name) >= 1) {
         total = calls;
      }
   }
   fclose(f);
   return attached ? total : -1;
}

void
BM_IdleOnceListening(benchmark::State &state)
{
   if (system("command -v strace >/dev/null") != 0) {
      state.SkipWithError("strace is not installed");
      return;
   }
   for (auto _ : state) {
      std::string tmp = gRoot + "/idle";
      pid_t served = -1;
      std::swap(served, gDaemon);
      StartDaemon(tmp);
      int fd = ConnectDaemon(tmp);
      close(fd);   // one GUI that came and went without registering
      pid_t sleeper = Spawn({"sleep", "30"}, tmp);
      long ours = SyscallsOver10s(gDaemon);
      long base = SyscallsOver10s(sleeper);
      Stop(sleeper);
      Stop(gDaemon);
      std::swap(served, gDaemon);
      if (ours < 0 || base < 0) {
         state.SkipWithError("strace cannot attach");
         return;
      }
      state.counters["ours_syscalls"] = double(ours);
      state.counters["base_syscalls"] = double(base);
   }
}
BENCHMARK(BM_IdleOnceListening)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int
main(int argc, char **argv)
{
   if (argc == 2 && strcmp(argv[1], "--open-display") == 0) {
      // The baseline: a minimal gtkmm program that opens its display and ends.
      Gtk::Main kit(argc, argv);
      return 0;
   }
   gSelf = argv[0];
   signal(SIGPIPE, SIG_IGN);
   if (access(SOCAT_PATH, X_OK) != 0 || !SetUp()) {
      fprintf(stderr, "bench_lumetuiDaemon: needs Xvfb and socat; nothing measured\n");
      TearDown();
      return 0;
   }
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   TearDown();
   return 0;
}

#else

// Built where the daemon is not (no gtkmm): nothing to measure.
int
main()
{
   fprintf(stderr, "bench_lumetuiDaemon: lumetui-daemon is not built here\n");
   return 0;
}

#endif
