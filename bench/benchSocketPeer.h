// What the benchmarks of the GUI companion daemons share: the daemon and socat started
// as children with their output on /dev/null (ended with the benchmark even when it
// crashes), a line-at-a-time peer on a UNIX socket, and each figure's medians and 99th
// percentiles against the baseline timed in the same iteration.
#ifndef BENCH_SOCKET_PEER_H
#define BENCH_SOCKET_PEER_H

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace benchpeer {

using Clock = std::chrono::steady_clock;

inline double
Us(Clock::time_point a, Clock::time_point b)
{
   return std::chrono::duration<double, std::micro>(b - a).count();
}

// args[0] found along PATH, with the variables env set for it alone.
inline pid_t
Spawn(const std::vector<std::string> &args,
      const std::vector<std::pair<std::string, std::string>> &env)
{
   pid_t pid = fork();
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      for (const auto &[name, value] : env) {
         setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<char *> argv;
      for (const auto &a : args) {
         argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
   }
   return pid;
}

inline void
Stop(pid_t &pid)
{
   if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
   }
}

inline int
Connect(const std::string &path)
{
   sockaddr_un sun = {};
   sun.sun_family = AF_UNIX;
   snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

// Connects to the path where() names (empty: not there yet) once a listener is there,
// trying every 200 us for at most 20 s; -1 when none came.
inline int
ConnectWhenUp(const std::function<std::string()> &where)
{
   for (int i = 0; i < 100000; i++) {
      std::string path = where();
      int fd = path.empty() ? -1 : Connect(path);
      if (fd >= 0) {
         return fd;
      }
      usleep(200);
   }
   return -1;
}

struct Reader {
   int fd;
   std::string buf;
   // The next line (without '\n'); empty on end of file.
   std::string Line()
   {
      for (;;) {
         size_t nl = buf.find('\n');
         if (nl != std::string::npos) {
            std::string l = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            return l;
         }
         char tmp[4096];
         ssize_t n = read(fd, tmp, sizeof tmp);
         if (n <= 0) {
            return "";
         }
         buf.append(tmp, size_t(n));
      }
   }
   void Send(const std::string &s) { (void)!write(fd, s.data(), s.size()); }
};

// A line to socat (UNIX-LISTEN:path,fork EXEC:cat) and back: the baseline of a round trip.
inline void
EchoOnce(Reader &echo, const std::string &line)
{
   echo.Send(line);
   echo.Line();
}

inline void
Report(benchmark::State &state, std::vector<double> ours, std::vector<double> base)
{
   if (ours.empty() || base.empty()) {
      return;
   }
   std::sort(ours.begin(), ours.end());
   std::sort(base.begin(), base.end());
   double om = ours[ours.size() / 2], bm = base[base.size() / 2];
   state.counters["ours_median_us"] = om;
   state.counters["base_median_us"] = bm;
   state.counters["median_ratio"] = om / bm;
   state.counters["ours_p99_us"] = ours[std::min(ours.size() - 1, ours.size() * 99 / 100)];
   state.counters["base_p99_us"] = base[std::min(base.size() - 1, base.size() * 99 / 100)];
}

} // namespace benchpeer

#endif
