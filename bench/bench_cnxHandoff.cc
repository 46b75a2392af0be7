// The connection library's hand-off and timed reads.
// - Hand-off: a whole hand-off of one descriptor through a registered listener
//   (connect, process id, descriptor, connection data, accept) against a bare socket
//   pair sendmsg/recvmsg of one descriptor (time_ratio, reported). It runs in a private
//   mount namespace with a tmpfs on /var/run, so it needs root; without it the benchmark
//   says why and skips.
// - Hand-off floor: the same exchange in bare system calls, between the same two threads
//   woken the same way (connect, the listener's process id back, descriptor, connection
//   data, the close): what any hand-off of this shape costs on the machine. Checked, it also
//   makes the calls no hand-off may leave out, which is the limit of the target below.
// - In turn: the hand-off, the floor and the checked floor one after the other in each
//   iteration (target <= 1.2 for the hand-off against the floor), so that the machine's load
//   weighs on the three alike; run one after the other, they disagree by more than the
//   target's margin on a shared machine.
// - TimedIO_ReadAll of 256 KiB from a pipe against a plain read() loop on the same pipe
//   (speed_ratio: target >= 0.9); only the reads are timed, the pipe is filled before.
//
// bench-target: BM_Handoff/* time_ratio report -- descriptor hand-off against a bare sendmsg/recvmsg
// bench-target: BM_HandoffInTurn/real_time over_floor <= 1.2 -- descriptor hand-off against its exchange in bare calls, woken the same way, in turn
// bench-target: BM_HandoffInTurn/real_time checked_over_floor report -- the exchange with the checks no hand-off may leave out, against the bare exchange, in turn
// bench-target: BM_HandoffInTurn/real_time over_checked report -- descriptor hand-off against the checked exchange in bare calls, in turn
// bench-target: BM_Handoff/real_time time/BM_HandoffFloor/real_time report -- descriptor hand-off against its exchange in bare calls, run apart
// bench-target: BM_HandoffFloor/* time_ratio report -- the hand-off's exchange in bare calls against a bare sendmsg/recvmsg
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
#include <memory>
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

// A thread that runs one side of an exchange each time it reads 'g' on its pipe and
// answers 'd' when done; 'q' ends it.
class Connector {
public:
   template <typename Work>
   explicit Connector(Work work)
   {
      if (pipe(go_) != 0 || pipe(done_) != 0) {
         abort();
      }
      thread_ = std::thread([this, work] {
         char c;
         while (read(go_[0], &c, 1) == 1 && c == 'g') {
            work();
            (void)!write(done_[1], "d", 1);
         }
      });
   }
   ~Connector()
   {
      (void)!write(go_[1], "q", 1);
      thread_.join();
      for (int fd : { go_[0], go_[1], done_[0], done_[1] }) {
         close(fd);
      }
   }
   void Go() { (void)!write(go_[1], "g", 1); }
   void Done()
   {
      char c;
      (void)!read(done_[0], &c, 1);
   }

private:
   int go_[2], done_[2];
   std::thread thread_;
};

// The library's hand-off of one descriptor through a registered listener.
class LibHandoff {
public:
   explicit LibHandoff(int passed) : passed_(passed)
   {
      char cfgTemplate[] = "/tmp/bench_cnxXXXXXX";
      int cfgFd = mkstemp(cfgTemplate);
      close(cfgFd);
      cfg_ = cfgTemplate;
      params_ = CnxUtil_AllocAuthParams();
      CnxUtil_SetLocal(params_, "mks", nullptr, nullptr, 1);
      listener_ = Cnx_NewConnection();
      ok_ = Cnx_CreateSocketDir(0) && Cnx_Listen(params_, listener_) &&
            Cnx_UseConfigFile(cfg_.c_str(), TRUE, "mks");
      connector_ = std::make_unique<Connector>([this] {
         int s = CnxUnix_ConnectToPath(cfg_.c_str(), "mks-fd", 5);
         if (s >= 0) {
            CnxUnix_PassFd(s, passed_, nullptr, FALSE, FALSE, nullptr);
            close(s);
         }
      });
   }
   ~LibHandoff()
   {
      connector_.reset();
      Cnx_UseConfigFile(cfg_.c_str(), FALSE, "mks");
      Cnx_FreeConnection(listener_);
      Cnx_RemoveListener(params_);
      CnxUtil_FreeAuthParams(params_);
      Cnx_RemoveSocketDir();
      unlink(cfg_.c_str());
   }
   bool Ready() const { return ok_; }
   bool Once()
   {
      connector_->Go();
      CnxConnection *cnx = Cnx_NewConnection();
      bool ok = TimedIO_WaitReadable(listener_->sock, 5000) && Cnx_Continue(listener_, cnx);
      Cnx_FreeConnection(cnx);
      connector_->Done();
      return ok;
   }

private:
   int passed_;
   std::string cfg_;
   CnxAuthParams *params_ = nullptr;
   CnxConnection *listener_ = nullptr;
   bool ok_ = false;
   std::unique_ptr<Connector> connector_;
};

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

// The exchange of a hand-off in bare calls: the floor under the library's. Checked, it also
// makes the calls no hand-off may leave out: the configuration's real path and its link
// read, a bounded wait before each read of an answer (the data after the descriptor is read
// first, waited for only when missing), both peers' credentials, the owner of the
// listener's directory, the received descriptor's mode and keep-alive, and the end of the
// data read.
class BareHandoff {
public:
   BareHandoff(int passed, bool checked) : passed_(passed), checked_(checked)
   {
      char dir[] = "/tmp/bench_cnxfloorXXXXXX";
      ok_ = mkdtemp(dir) != nullptr;
      dir_ = dir;
      addr_.sun_family = AF_UNIX;
      snprintf(addr_.sun_path, sizeof addr_.sun_path, "%s/fd", dir);
      listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok_ = ok_ && listener_ >= 0 &&
            bind(listener_, (struct sockaddr *)&addr_, sizeof addr_) == 0 &&
            listen(listener_, 5) == 0;
      link_ = dir_ + "/link";
      (void)!symlink(dir_.c_str(), link_.c_str());
      connector_ = std::make_unique<Connector>([this] { Connect(); });
   }
   ~BareHandoff()
   {
      connector_.reset();
      close(listener_);
      unlink(addr_.sun_path);
      unlink(link_.c_str());
      rmdir(dir_.c_str());
   }
   bool Ready() const { return ok_; }
   bool Once()
   {
      connector_->Go();
      int s = TimedIO_WaitReadable(listener_, 5000)
                 ? accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)
                 : -1;
      if (checked_ && s >= 0) {
         struct ucred cred;
         socklen_t len = sizeof cred;
         (void)!getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len);
      }
      int pid = (int)getpid();
      int fd = -1;
      if (s >= 0 && write(s, &pid, sizeof pid) == (ssize_t)sizeof pid) {
         if (checked_) {
            WaitIn(s);
         }
         fd = RecvOneFd(s);
         char buf[64];
         while ((checked_ ? ReadBounded(s, buf, sizeof buf) : read(s, buf, sizeof buf)) > 0) {
         }
         if (checked_ && fd >= 0) {
            int on = 1;
            (void)!fcntl(fd, F_GETFL);
            (void)!setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
         }
      }
      bool ok = fd >= 0;
      if (fd >= 0) {
         close(fd);
      }
      if (s >= 0) {
         close(s);
      }
      connector_->Done();
      return ok;
   }

private:
   void Connect()
   {
      if (checked_) {
         char real[PATH_MAX], target[PATH_MAX];
         (void)!realpath(dir_.c_str(), real);
         (void)!readlink(link_.c_str(), target, sizeof target);
      }
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int pid = 0;
      bool connected = s >= 0 && connect(s, (struct sockaddr *)&addr_, sizeof addr_) == 0;
      if (checked_ && connected) {
         // The listener's credentials and the directory's owner, while it answers.
         struct ucred cred;
         socklen_t len = sizeof cred;
         struct stat st;
         (void)!getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len);
         (void)!stat(dir_.c_str(), &st);
      }
      if (connected &&
          (checked_ ? WaitIn(s) : (void)0, read(s, &pid, sizeof pid) == (ssize_t)sizeof pid)) {
         if (checked_) {
            (void)!getuid();
         }
         SendOneFd(s, passed_);
         static const char data[] = "root\0local\0\0\0\0";
         (void)!write(s, data, sizeof data - 1);
      }
      if (s >= 0) {
         close(s);
      }
   }

   int passed_;
   bool checked_;
   bool ok_ = false;
   std::string dir_, link_;
   struct sockaddr_un addr_ = {};
   int listener_ = -1;
   std::unique_ptr<Connector> connector_;
};

// The socket pair whose end every exchange hands over.
struct PassedPair {
   int fd[2];
   PassedPair()
   {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) {
         abort();
      }
   }
   ~PassedPair()
   {
      close(fd[0]);
      close(fd[1]);
   }
   int Passed() const { return fd[1]; }
};

// The bare pass of one descriptor over a socket pair, the unit every row is counted in.
class BarePass {
public:
   BarePass()
   {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) != 0) {
         abort();
      }
   }
   ~BarePass()
   {
      close(pair_[0]);
      close(pair_[1]);
   }
   void Once(int passed)
   {
      SendOneFd(pair_[0], passed);
      close(RecvOneFd(pair_[1]));
   }

private:
   int pair_[2];
};

double
Seconds(Clock::time_point a, Clock::time_point b)
{
   return std::chrono::duration<double>(b - a).count();
}

bool
Root(benchmark::State &state)
{
   static std::string why;
   static bool ready = [] {
      Log_RegisterCallbacks(Quiet, Quiet);
      return PrivateRun(&why);
   }();
   if (!ready) {
      state.SkipWithError(why.c_str());
   }
   return ready;
}

// One kind of exchange per benchmark, each iteration also timing a bare pass.
template <typename Exchange>
void
RunAgainstBarePass(benchmark::State &state, Exchange &x, int passed)
{
   if (!x.Ready()) {
      state.SkipWithError("could not set up the listener");
      return;
   }
   BarePass bare;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto t0 = Clock::now();
      bool ok = x.Once();
      auto t1 = Clock::now();
      bare.Once(passed);
      auto t2 = Clock::now();
      if (!ok) {
         state.SkipWithError("a hand-off failed");
         break;
      }
      tOurs += Seconds(t0, t1);
      tBase += Seconds(t1, t2);
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
}

void
BM_Handoff(benchmark::State &state)
{
   if (!Root(state)) {
      return;
   }
   PassedPair passed;
   LibHandoff x(passed.Passed());
   RunAgainstBarePass(state, x, passed.Passed());
}
BENCHMARK(BM_Handoff)->UseRealTime();

template <bool checked>
void
HandoffFloor(benchmark::State &state)
{
   PassedPair passed;
   BareHandoff x(passed.Passed(), checked);
   RunAgainstBarePass(state, x, passed.Passed());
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

// The three exchanges in turn within each iteration, each first every third time, so that
// their ratios compare them under the same machine load.
void
BM_HandoffInTurn(benchmark::State &state)
{
   if (!Root(state)) {
      return;
   }
   PassedPair passed;
   LibHandoff lib(passed.Passed());
   BareHandoff floor(passed.Passed(), false), checked(passed.Passed(), true);
   if (!lib.Ready() || !floor.Ready() || !checked.Ready()) {
      state.SkipWithError("could not set up the listeners");
      return;
   }
   double t[3] = {};
   int first = 0;
   for (auto _ : state) {
      bool ok = true;
      for (int k = 0; k < 3; k++) {
         int which = (first + k) % 3;
         auto t0 = Clock::now();
         ok = (which == 0 ? lib.Once() : which == 1 ? floor.Once() : checked.Once()) && ok;
         t[which] += Seconds(t0, Clock::now());
      }
      first = (first + 1) % 3;
      if (!ok) {
         state.SkipWithError("a hand-off failed");
         break;
      }
   }
   state.counters["over_floor"] = t[0] / t[1];
   state.counters["checked_over_floor"] = t[2] / t[1];
   state.counters["over_checked"] = t[0] / t[2];
}
BENCHMARK(BM_HandoffInTurn)->UseRealTime();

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
