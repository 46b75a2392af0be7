// A client's way to a running VM's console through zorvik-rivur (spawned on a socket
// pair with -n as a local client's connection layer does: banner, "connect ... mks",
// the access check, the lock, the connection to the VM's socket, "200 Connect", the
// descriptor passed) against socat spawned on a socket pair that connects to the same
// VM socket and relays the VM's first bytes, side by side. The target is the daemon's
// time within socat's plus 10 ms: see extra_ms. The VM's side is a listener of this
// process that speaks the hand-off (pid, descriptor, five strings). Runs as root in a
// private mount and network namespace with a tmpfs /run and a copy of /etc.
//
// The second benchmark starts a stopped VM through its control socket: the VM program is
// this executable under the VM program's name; it notes the moment its link appears,
// and detect_ms is the time from then to the client's "200 Connect". The baseline is a
// client that starts the same program itself and tries its socket every millisecond.
//
// bench-target: BM_ConnectVsSocat* extra_ms <= 10 -- connection through zorvik-rivur over socat (ms)
// bench-target: BM_StartDetectVsDirect* time_ratio report -- starting a stopped VM against a direct start
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "cryptoMD5.h"

namespace {

const char kConfig[] = "/run/vm/a.kyrn";
const char kStopped[] = "/run/vm/stopped.kyrn";
const char kAppeared[] = "/run/vm/appeared";
const char kVmProgram[] = "/run/zlib/bin/zorvik-kyrn";
const char kSockDir[] = "/run/zorvik/root_0/bench_1";
std::string scratch;
std::string sockPath;
int vmListener = -1;
std::atomic<bool> stopping{false};
std::thread vmThread;

bool
Run(const std::string &cmd)
{
   return system(cmd.c_str()) == 0;
}

std::string
Md5Hex(const std::string &text)
{
   uint8 d[CRYPTO_MD5_SIZE];
   CryptoMD5_Compute(text.data(), text.size(), d);
   std::string out;
   char b[3];
   for (uint8 c : d) {
      snprintf(b, sizeof b, "%02x", c);
      out += b;
   }
   return out;
}

// The VM's side: the pid to whoever connects, then whatever descriptor and data follow.
void
ServeVm()
{
   for (int n = 0; n < 1000000 && !stopping; n++) {
      int s = accept4(vmListener, NULL, NULL, SOCK_CLOEXEC);
      if (s < 0) {
         continue;
      }
      int32_t pid = (int32_t)getpid();
      if (write(s, &pid, sizeof pid) == (ssize_t)sizeof pid) {
         char data[1024];
         union {
            char buf[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
         } control;
         struct iovec iov = { data, sizeof data };
         struct msghdr msg = {};
         msg.msg_iov = &iov;
         msg.msg_iovlen = 1;
         msg.msg_control = control.buf;
         msg.msg_controllen = sizeof control.buf;
         // The daemon sends the descriptor and its data; socat's client just hangs up.
         for (int i = 0; i < 16 && recvmsg(s, &msg, MSG_CMSG_CLOEXEC) > 0; i++) {
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c)) {
               if (c->cmsg_type == SCM_RIGHTS) {
                  int fd;
                  memcpy(&fd, CMSG_DATA(c), sizeof fd);
                  (void)!write(fd, "VM\r\n", 4);
                  close(fd);
               }
            }
            msg.msg_controllen = sizeof control.buf;
         }
      }
      close(s);
   }
}

double
NowSeconds()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string
VmDir()
{
   return "/run/zorvik/root_0/vm_" + std::to_string(getpid());
}

// This executable as the VM program: publishes control-fd, serves one client, leaves.
int
VmMain(const char *cfg)
{
   std::string dir = VmDir();
   std::string sock = dir + "/control-fd";
   std::string link = "/run/zorvik/" + Md5Hex(cfg);
   mkdir(dir.c_str(), 0755);
   int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
   if (bind(l, (sockaddr *)&sa, sizeof sa) != 0 || listen(l, 4) != 0 ||
       symlink(dir.c_str(), link.c_str()) != 0) {
      return 1;
   }
   char stamp[64];
   int n = snprintf(stamp, sizeof stamp, "%.9f\n", NowSeconds());
   int f = open(kAppeared, O_WRONLY | O_CREAT | O_TRUNC, 0644);
   (void)!write(f, stamp, (size_t)n);
   close(f);
   int s = accept4(l, NULL, NULL, SOCK_CLOEXEC);
   int32_t pid = (int32_t)getpid();
   if (s >= 0 && write(s, &pid, sizeof pid) == (ssize_t)sizeof pid) {
      char data[1024];
      union {
         char buf[CMSG_SPACE(sizeof(int))];
         struct cmsghdr align;
      } control;
      struct iovec iov = { data, sizeof data };
      struct msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.buf;
      msg.msg_controllen = sizeof control.buf;
      if (recvmsg(s, &msg, MSG_CMSG_CLOEXEC) > 0) {
         for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_type == SCM_RIGHTS) {
               int fd;
               memcpy(&fd, CMSG_DATA(c), sizeof fd);
               (void)!write(fd, "VM\r\n", 4);
               close(fd);
            }
         }
      }
   }
   unlink(link.c_str());
   unlink(sock.c_str());
   rmdir(dir.c_str());
   return 0;
}

double
Appeared()
{
   char buf[64] = "";
   int f = open(kAppeared, O_RDONLY);
   ssize_t n = f >= 0 ? read(f, buf, sizeof buf - 1) : -1;
   if (f >= 0) {
      close(f);
   }
   unlink(kAppeared);
   return n > 0 ? atof(buf) : -1;
}

bool
SetUp()
{
   if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
       mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
      return false;
   }
   char t[] = "/tmp/rivur-cbench-XXXXXX";
   if (mkdtemp(t) == NULL) {
      return false;
   }
   scratch = t;
   if (!Run("ip link set lo up") ||
       !Run("cp -a /etc " + scratch + "/etc && mount --bind " + scratch + "/etc /etc") ||
       !Run("mkdir -p /etc/zorvik") ||
       !Run("mount -t tmpfs -o mode=0755 tmpfs /run") ||
       !Run(std::string("mkdir -p -m 0755 /run/zorvik /run/vm ") + kSockDir) ||
       !Run(std::string("printf 'config.version = \"8\"\\n' >") + kConfig) ||
       !Run(std::string("printf 'config.version = \"8\"\\n' >") + kStopped) ||
       !Run("mkdir -p -m 0755 /run/zlib/bin") ||
       !Run("printf 'libdir = \"/run/zlib\"\\n' >/etc/zorvik/config")) {
      return false;
   }
   char self[4096];
   ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
   if (len <= 0) {
      return false;
   }
   self[len] = '\0';
   if (symlink(self, kVmProgram) != 0) {
      return false;
   }
   sockPath = std::string(kSockDir) + "/mks-fd";
   if (symlink(kSockDir, ("/run/zorvik/" + Md5Hex(kConfig)).c_str()) != 0) {
      return false;
   }
   vmListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sockPath.c_str());
   if (bind(vmListener, (sockaddr *)&sa, sizeof sa) != 0 || listen(vmListener, 16) != 0) {
      return false;
   }
   vmThread = std::thread(ServeVm);
   return true;
}

void
TearDown()
{
   if (vmThread.joinable()) {
      stopping = true;
      shutdown(vmListener, SHUT_RDWR);
      int c = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa = {};
      sa.sun_family = AF_UNIX;
      snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sockPath.c_str());
      connect(c, (sockaddr *)&sa, sizeof sa);
      close(c);
      vmThread.join();
   }
   if (!scratch.empty()) {
      umount2("/etc", MNT_DETACH);
      umount2("/run", MNT_DETACH);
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

pid_t
Spawn(int fd, const char *path, char *const argv[])
{
   pid_t pid = fork();
   if (pid == 0) {
      dup2(fd, 0);
      dup2(fd, 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execv(path, argv);
      _exit(127);
   }
   return pid;
}

bool
DaemonConnect()
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return false;
   }
   char *argv[] = { (char *)"zorvik-rivur", (char *)"-n", (char *)"-p", NULL };
   pid_t pid = Spawn(sv[1], RIVUR_DAEMON, argv);
   close(sv[1]);
   char line[1100];
   std::string cmd = std::string("connect ") + kConfig + " mks\r\n";
   bool ok = ReadLine(sv[0], line, sizeof line) &&
             write(sv[0], cmd.data(), cmd.size()) == (ssize_t)cmd.size() &&
             ReadLine(sv[0], line, sizeof line) && strncmp(line, "200 Connect", 11) == 0 &&
             ReadLine(sv[0], line, sizeof line) && strcmp(line, "VM\r\n") == 0;
   close(sv[0]);
   int status;
   waitpid(pid, &status, 0);
   return ok;
}

bool
SocatConnect()
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return false;
   }
   std::string target = "UNIX-CONNECT:" + sockPath;
   char *argv[] = { (char *)"socat", (char *)"STDIO", &target[0], NULL };
   pid_t pid = Spawn(sv[1], SOCAT_PATH, argv);
   close(sv[1]);
   int32_t got = 0;
   bool ok = read(sv[0], &got, sizeof got) == (ssize_t)sizeof got && got == (int32_t)getpid();
   close(sv[0]);
   int status;
   waitpid(pid, &status, 0);
   return ok;
}

// The daemon starts the stopped VM; seconds from its link's appearance to "200 Connect".
double
DaemonStart()
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return -1;
   }
   char *argv[] = { (char *)"zorvik-rivur", (char *)"-n", (char *)"-p", NULL };
   pid_t pid = Spawn(sv[1], RIVUR_DAEMON, argv);
   close(sv[1]);
   char line[1100];
   std::string cmd = std::string("connect ") + kStopped + " control\r\n";
   bool ok = ReadLine(sv[0], line, sizeof line) &&
             write(sv[0], cmd.data(), cmd.size()) == (ssize_t)cmd.size() &&
             ReadLine(sv[0], line, sizeof line) && strncmp(line, "200 Connect", 11) == 0;
   double t1 = NowSeconds();
   ok = ok && ReadLine(sv[0], line, sizeof line) && strcmp(line, "VM\r\n") == 0;
   close(sv[0]);
   int status;
   waitpid(pid, &status, 0);
   double t0 = Appeared();
   // The VM ends after its one client; the next pass finds it stopped again.
   for (int i = 0; i < 2000 && access(("/run/zorvik/" + Md5Hex(kStopped)).c_str(), F_OK) == 0;
        i++) {
      usleep(1000);
   }
   return ok && t0 > 0 ? t1 - t0 : -1;
}

// A client that starts the same program itself and tries its socket every millisecond.
double
DirectStart()
{
   pid_t pid = fork();
   if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(kVmProgram, kVmProgram, kStopped, "-@", "\"\"", (char *)NULL);
      _exit(127);
   }
   double t1 = -1;
   std::string sock = "/run/zorvik/root_0/vm_" + std::to_string(pid) + "/control-fd";
   for (int i = 0; i < 10000; i++) {
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa = {};
      sa.sun_family = AF_UNIX;
      snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
      if (connect(s, (sockaddr *)&sa, sizeof sa) == 0) {
         int32_t got = 0;
         if (read(s, &got, sizeof got) == (ssize_t)sizeof got) {
            t1 = NowSeconds();
         }
         close(s);
         break;
      }
      close(s);
      usleep(1000);
   }
   int status;
   waitpid(pid, &status, 0);
   double t0 = Appeared();
   return t1 > 0 && t0 > 0 ? t1 - t0 : -1;
}

void
BM_StartDetectVsDirect(benchmark::State &state)
{
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      double a = DaemonStart();
      double b = DirectStart();
      if (a < 0 || b < 0) {
         state.SkipWithError(a < 0 ? "the daemon did not start the VM" : "the VM did not start");
         return;
      }
      tOurs += a;
      tBase += b;
   }
   state.counters["detect_ms"] = tOurs * 1000 / (double)state.iterations();
   state.counters["direct_ms"] = tBase * 1000 / (double)state.iterations();
   state.counters["time_ratio"] = tBase > 0 ? tOurs / tBase : 0;
}
BENCHMARK(BM_StartDetectVsDirect)->Unit(benchmark::kMillisecond)->Iterations(10);

void
BM_ConnectVsSocat(benchmark::State &state)
{
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto t0 = Clock::now();
      bool a = DaemonConnect();
      auto t1 = Clock::now();
      bool b = SocatConnect();
      auto t2 = Clock::now();
      if (!a || !b) {
         state.SkipWithError(!a ? "the daemon did not hand the connection over"
                                : "socat did not reach the VM socket");
         return;
      }
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["extra_ms"] = (tOurs - tBase) * 1000 / (double)state.iterations();
}
BENCHMARK(BM_ConnectVsSocat)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int
main(int argc, char **argv)
{
   const char *slash = strrchr(argv[0], '/');
   if (strcmp(slash != NULL ? slash + 1 : argv[0], "zorvik-kyrn") == 0 && argc >= 2) {
      return VmMain(argv[1]);
   }
   if (access(SOCAT_PATH, X_OK) != 0 || !SetUp()) {
      fprintf(stderr, "bench_rivurConnect: needs root, socat and private namespaces; "
                      "skipped\n");
      TearDown();
      return 0;
   }
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   TearDown();
   return 0;
}
