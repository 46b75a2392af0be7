// The connection library's hand-off and timed reads.
// - Hand-off: a whole hand-off of one descriptor through a registered listener
//   (connect, process id, descriptor, connection data, accept) against a bare socket
//   pair sendmsg/recvmsg of one descriptor (time_ratio, reported), and against the floor
//   below (target <= 1.2: each iteration of both also times the same bare pair). It runs in a
//   private mount namespace with a tmpfs on /var/run, so it needs root; without it the
//   benchmark says why and skips.
// - TimedIO_ReadAll of 256 KiB from a pipe against a plain read() loop on the same pipe
//   (speed_ratio: target >= 0.9); only the reads are timed, the pipe is filled before.
//
// - Hand-off floor: the same exchange in bare system calls, between the same two threads
//   woken the same way (connect, the listener's process id back, descriptor, connection
//   data, the close), against the same bare sendmsg/recvmsg: what any hand-off of this
//   shape costs on the machine, the limit of the first ratio.
//
// bench-target: BM_Handoff/* time_ratio report -- descriptor hand-off against a bare sendmsg/recvmsg
// bench-target: BM_Handoff/real_time time/BM_HandoffFloor/real_time <= 1.2 -- descriptor hand-off against its exchange in bare calls, woken the same way
// bench-target: BM_HandoffFloor/* time_ratio report -- the hand-off's exchange in bare calls against a bare sendmsg/recvmsg
// bench-target: BM_HandoffFloorChecked/real_time time/BM_HandoffFloor/real_time report -- the exchange with the checks no hand-off may leave out, against the bare exchange
// bench-target: BM_Handoff/real_time time/BM_HandoffFloorChecked/real_time report -- descriptor hand-off against the checked exchange in bare calls
// bench-target: BM_TimedReadAll* speed_ratio >= 0.9 -- TimedIO_ReadAll against a read() loop
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cnx.h"
#include "cnxInt.h"
#include "log.h"
#include "timedIO.h"

namespace {

using Clock = std::chrono::steady_clock;

void
Quiet(const char *, va_list)
{
}

bool
PrivateRun(std::string *why)
{
   char real[PATH_MAX];
   if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
       realpath("/var/run", real) == nullptr || mount("bench", real, "tmpfs", 0, "mode=0755")) {
      *why = std::string("no private /var/run: ") + strerror(errno);
      return false;
   }
   return true;
}

void
SendOneFd(int sock, int fd)
{
   char byte = 0;
   struct iovec iov = { &byte, 1 };
   union {
      char buf[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control = {};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(c), &fd, sizeof fd);
   sendmsg(sock, &msg, 0);
}

int
RecvOneFd(int sock)
{
   char byte;
   struct iovec iov = { &byte, 1 };
   union {
      char buf[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control = {};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   if (recvmsg(sock, &msg, 0) <= 0) {
      return -1;
   }
   int fd = -1;
   memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
   return fd;
}

void
BM_Handoff(benchmark::State &state)
{
   static std::string why;
   static bool ready = [] {
      Log_RegisterCallbacks(Quiet, Quiet);
      return PrivateRun(&why);
   }();
   if (!ready) {
      state.SkipWithError(why.c_str());
      return;
   }
   char cfgTemplate[] = "/tmp/bench_cnxXXXXXX";
   int cfgFd = mkstemp(cfgTemplate);
   close(cfgFd);
   std::string cfg = cfgTemplate;
   CnxAuthParams *params = CnxUtil_AllocAuthParams();
   CnxUtil_SetLocal(params, "mks", nullptr, nullptr, 1);
   CnxConnection *listener = Cnx_NewConnection();
   if (!Cnx_CreateSocketDir(0) || !Cnx_Listen(params, listener) ||
       !Cnx_UseConfigFile(cfg.c_str(), TRUE, "mks")) {
      state.SkipWithError("could not set up the listener");
      return;
   }
   int passed[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, passed);

   // The connector: one hand-off per byte on go, one byte on done afterwards.
   int go[2], done[2];
   if (pipe(go) != 0 || pipe(done) != 0) {
      state.SkipWithError("pipe");
      return;
   }
   std::thread connector([&] {
      char c;
      while (read(go[0], &c, 1) == 1 && c == 'g') {
         int s = CnxUnix_ConnectToPath(cfg.c_str(), "mks-fd", 5);
         if (s >= 0) {
            CnxUnix_PassFd(s, passed[1], nullptr, FALSE, FALSE, nullptr);
            close(s);
         }
         (void)!write(done[1], "d", 1);
      }
   });

   int pair[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto t0 = Clock::now();
      (void)!write(go[1], "g", 1);
      CnxConnection *cnx = Cnx_NewConnection();
      bool ok = TimedIO_WaitReadable(listener->sock, 5000) && Cnx_Continue(listener, cnx);
      Cnx_FreeConnection(cnx);
      char c;
      (void)!read(done[0], &c, 1);
      auto t1 = Clock::now();
      SendOneFd(pair[0], passed[1]);
      int fd = RecvOneFd(pair[1]);
      close(fd);
      auto t2 = Clock::now();
      if (!ok) {
         state.SkipWithError("a hand-off failed");
         break;
      }
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   (void)!write(go[1], "q", 1);
   connector.join();
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   Cnx_UseConfigFile(cfg.c_str(), FALSE, "mks");
   Cnx_FreeConnection(listener);
   Cnx_RemoveListener(params);
   CnxUtil_FreeAuthParams(params);
   Cnx_RemoveSocketDir();
   for (int fd : { pair[0], pair[1], passed[0], passed[1], go[0], go[1], done[0], done[1] }) {
      close(fd);
   }
   unlink(cfg.c_str());
}
BENCHMARK(BM_Handoff)->UseRealTime();

// A bounded wait before a read, as a hand-off that must not hang on a silent peer makes.
void
WaitIn(int fd)
{
   struct pollfd p = { fd, POLLIN, 0 };
   (void)!poll(&p, 1, 5000);
}

// A bounded read of what follows the descriptor: tried at once, as it is nearly always
// there already, with the wait only when it is not.
ssize_t
ReadBounded(int fd, char *buf, size_t size)
{
   ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
   if (n < 0 && errno == EAGAIN) {
      WaitIn(fd);
      n = read(fd, buf, size);
   }
   return n;
}

// The exchange of a hand-off in bare calls: the floor under BM_Handoff. With "checked"
// (BM_HandoffFloorChecked) it also makes the calls no hand-off may leave out: the
// configuration's real path and its link read, a bounded wait before each read of an
// answer (the data after the descriptor is read first, waited for only when missing),
// both peers' credentials, the owner of the listener's directory, the received
// descriptor's mode and keep-alive, and the end of the data read.
template <bool checked>
void
HandoffFloor(benchmark::State &state)
{
   char dir[] = "/tmp/bench_cnxfloorXXXXXX";
   if (mkdtemp(dir) == nullptr) {
      state.SkipWithError("mkdtemp");
      return;
   }
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   snprintf(addr.sun_path, sizeof addr.sun_path, "%s/fd", dir);
   int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
       listen(listener, 5) != 0) {
      state.SkipWithError("listener");
      return;
   }
   int passed[2], go[2], done[2], pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, passed) != 0 || pipe(go) != 0 || pipe(done) != 0 ||
       socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("pipes");
      return;
   }
   std::string link = std::string(dir) + "/link";
   (void)!symlink(dir, link.c_str());
   std::thread connector([&] {
      char c;
      while (read(go[0], &c, 1) == 1 && c == 'g') {
         if (checked) {
            char real[PATH_MAX], target[PATH_MAX];
            (void)!realpath(dir, real);
            (void)!readlink(link.c_str(), target, sizeof target);
         }
         int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         int pid = 0;
         bool connected = s >= 0 && connect(s, (struct sockaddr *)&addr, sizeof addr) == 0;
         if (checked && connected) {
            // The listener's credentials and the directory's owner, while it answers.
            struct ucred cred;
            socklen_t len = sizeof cred;
            struct stat st;
            (void)!getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            (void)!stat(dir, &st);
         }
         if (connected &&
             (checked ? WaitIn(s) : (void)0, read(s, &pid, sizeof pid) == (ssize_t)sizeof pid)) {
            if (checked) {
               (void)!getuid();
            }
            SendOneFd(s, passed[1]);
            static const char data[] = "root\0local\0\0\0\0";
            (void)!write(s, data, sizeof data - 1);
         }
         if (s >= 0) {
            close(s);
         }
         (void)!write(done[1], "d", 1);
      }
   });
   double tOurs = 0, tBase = 0;
   bool ok = true;
   for (auto _ : state) {
      auto t0 = Clock::now();
      (void)!write(go[1], "g", 1);
      int s = TimedIO_WaitReadable(listener, 5000) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
      if (checked && s >= 0) {
         struct ucred cred;
         socklen_t len = sizeof cred;
         (void)!getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len);
      }
      int pid = (int)getpid();
      int fd = -1;
      if (s >= 0 && write(s, &pid, sizeof pid) == (ssize_t)sizeof pid) {
         if (checked) {
            WaitIn(s);
         }
         fd = RecvOneFd(s);
         char buf[64];
         while ((checked ? ReadBounded(s, buf, sizeof buf) : read(s, buf, sizeof buf)) > 0) {
         }
         if (checked && fd >= 0) {
            int on = 1;
            (void)!fcntl(fd, F_GETFL);
            (void)!setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
         }
      }
      ok = ok && fd >= 0;
      if (fd >= 0) {
         close(fd);
      }
      if (s >= 0) {
         close(s);
      }
      char c;
      (void)!read(done[0], &c, 1);
      auto t1 = Clock::now();
      SendOneFd(pair[0], passed[1]);
      int got = RecvOneFd(pair[1]);
      close(got);
      auto t2 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   (void)!write(go[1], "q", 1);
   connector.join();
   if (!ok) {
      state.SkipWithError("a bare hand-off failed");
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   for (int fd : { listener, pair[0], pair[1], passed[0], passed[1], go[0], go[1], done[0], done[1] }) {
      close(fd);
   }
   unlink(addr.sun_path);
   unlink(link.c_str());
   rmdir(dir);
}

void
BM_HandoffFloor(benchmark::State &state)
{
   HandoffFloor<false>(state);
}
BENCHMARK(BM_HandoffFloor)->UseRealTime();

void
BM_HandoffFloorChecked(benchmark::State &state)
{
   HandoffFloor<true>(state);
}
BENCHMARK(BM_HandoffFloorChecked)->UseRealTime();

void
BM_TimedReadAll(benchmark::State &state)
{
   const int kBytes = 256 * 1024;
   int p[2];
   if (pipe(p) != 0) {
      state.SkipWithError("pipe");
      return;
   }
   fcntl(p[0], F_SETPIPE_SZ, kBytes);
   std::string src(kBytes, 'x'), dst(kBytes, '\0');
   auto fill = [&] {
      for (int off = 0; off < kBytes;) {
         ssize_t n = write(p[1], src.data() + off, kBytes - off);
         if (n <= 0) {
            break;
         }
         off += (int)n;
      }
   };
   if (fcntl(p[0], F_GETPIPE_SZ) < kBytes) {
      state.SkipWithError("the pipe cannot hold 256 KiB");
      return;
   }
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      fill();
      auto t0 = Clock::now();
      int total = 0;
      TimedIO_ReadAll(p[0], &dst[0], kBytes, &total, 5000);
      auto t1 = Clock::now();
      fill();
      auto t2 = Clock::now();
      for (int off = 0; off < kBytes;) {
         ssize_t n = read(p[0], &dst[off], kBytes - off);
         if (n <= 0) {
            break;
         }
         off += (int)n;
      }
      auto t3 = Clock::now();
      benchmark::DoNotOptimize(total);
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t3 - t2).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   close(p[0]);
   close(p[1]);
}
BENCHMARK(BM_TimedReadAll);

} // namespace

BENCHMARK_MAIN();
