// A whole login at zorvik-rivur over plain TCP on loopback with pam_unix (connect,
// banner, USER, PASS, 230, quit) against pamtester's login of the same user on the same
// PAM service, side by side. The target is the daemon's time within pamtester's plus
// 20 ms: see extra_ms. Runs as root in a private mount and network namespace with a
// copy of /etc holding the service and the user, so the machine is not touched.
//
// bench-target: BM_LoginVsPamtester* extra_ms <= 20 -- login at zorvik-rivur over pamtester (ms)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_ratio.h"

namespace {

const char kUser[] = "rvbench";
const char kPassword[] = "bench-Pass.1";
std::string scratch;
int listener = -1;
sockaddr_in addr;

bool
Run(const std::string &cmd)
{
   return system(cmd.c_str()) == 0;
}

bool
SetUp()
{
   if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
       mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
      return false;
   }
   char t[] = "/tmp/rivur-bench-XXXXXX";
   if (mkdtemp(t) == NULL) {
      return false;
   }
   scratch = t;
   std::string hashCmd = std::string("openssl passwd -6 '") + kPassword + "'";
   return Run("ip link set lo up") &&
          Run("cp -a /etc " + scratch + "/etc && mount --bind " + scratch + "/etc /etc") &&
          Run("printf 'auth required pam_unix.so\\naccount required pam_unix.so\\n' "
              ">/etc/pam.d/zorvik-rivur") &&
          Run(std::string("useradd -M -d /nonexistent -s /bin/false -p \"$(") + hashCmd +
              ")\" " + kUser) &&
          Run("mkdir -p /etc/zorvik && : >/etc/zorvik/config");
}

void
TearDown()
{
   if (!scratch.empty()) {
      umount2("/etc", MNT_DETACH);
      Run("rm -rf '" + scratch + "'");
   }
}

bool
ReadLine(int fd, char *buf, size_t size)
{
   size_t n = 0;
   while (n + 1 < size) {
      if (read(fd, buf + n, 1) != 1) {
         return false;
      }
      if (buf[n++] == '\n') {
         break;
      }
   }
   buf[n] = '\0';
   return true;
}

bool
DaemonLogin()
{
   int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (connect(c, (sockaddr *)&addr, sizeof addr) != 0) {
      close(c);
      return false;
   }
   int s = accept(listener, NULL, NULL);
   pid_t pid = fork();
   if (pid == 0) {
      dup2(s, 0);
      dup2(s, 1);
      execl(RIVUR_DAEMON, "zorvik-rivur", "-p", (char *)NULL);
      _exit(127);
   }
   close(s);
   char line[1100];
   std::string pass = std::string("PASS ") + kPassword + "\r\n";
   std::string user = std::string("USER ") + kUser + "\r\n";
   bool ok = ReadLine(c, line, sizeof line) && write(c, user.data(), user.size()) > 0 &&
             ReadLine(c, line, sizeof line) && write(c, pass.data(), pass.size()) > 0 &&
             ReadLine(c, line, sizeof line) && strncmp(line, "230 ", 4) == 0 &&
             write(c, "quit\r\n", 6) == 6 && ReadLine(c, line, sizeof line);
   close(c);
   int status;
   waitpid(pid, &status, 0);
   return ok;
}

bool
PamtesterLogin()
{
   int p[2];
   if (pipe(p) != 0) {
      return false;
   }
   pid_t pid = fork();
   if (pid == 0) {
      dup2(p[0], 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      close(p[1]);
      execlp("pamtester", "pamtester", "zorvik-rivur", kUser, "authenticate", "acct_mgmt",
             (char *)NULL);
      _exit(127);
   }
   close(p[0]);
   std::string pw = std::string(kPassword) + "\n";
   bool wrote = write(p[1], pw.data(), pw.size()) == (ssize_t)pw.size();
   close(p[1]);
   int status;
   waitpid(pid, &status, 0);
   return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void
BM_LoginVsPamtester(benchmark::State &state)
{
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto t0 = Clock::now();
      bool a = DaemonLogin();
      auto t1 = Clock::now();
      bool b = PamtesterLogin();
      auto t2 = Clock::now();
      if (!a || !b) {
         state.SkipWithError(!a ? "the daemon did not log the user in" : "pamtester failed");
         return;
      }
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["extra_ms"] = (tOurs - tBase) * 1000 / (double)state.iterations();
}
BENCHMARK(BM_LoginVsPamtester)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int
main(int argc, char **argv)
{
   if (!SetUp()) {
      fprintf(stderr, "bench_rivurLogin: needs root and private namespaces; skipped\n");
      TearDown();
      return 0;
   }
   listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   memset(&addr, 0, sizeof addr);
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   bind(listener, (sockaddr *)&addr, sizeof addr);
   listen(listener, 4);
   getsockname(listener, (sockaddr *)&addr, &len);
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   close(listener);
   TearDown();
   return 0;
}
