// The signal layer. Every case that installs handlers runs in a child process of its
// own (death tests), so that no handler outlives its case: serial delivery through the
// signal pipe one at a time per signal, immediate delivery, the crash catcher, the
// default reactions (death by SIGTERM, panic on SIGSEGV), and a core dump that leaves
// the process running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pollInterface.h"
#include "sig.h"
#include "sigHost.h"
#include "sigInt.h"

namespace {

struct Delivery {
   int count = 0;
   int lastSignal = 0;
   int lastCode = 0;
   bool onLoopThread = false;
};

void
Count(int s, siginfo_t *info, void *clientData)
{
   auto *d = static_cast<Delivery *>(clientData);
   d->count++;
   d->lastSignal = s;
   d->lastCode = info->si_code;
   sigset_t now;
   pthread_sigmask(SIG_BLOCK, nullptr, &now);
   // Inside the handler every other signal would be blocked.
   d->onLoopThread = SigKernelThreadId() == getpid() && !sigismember(&now, SIGTERM);
}

// One turn of the poll loop's main class, waiting at most timeoutMs for work.
void
DrainOnce(int timeoutMs)
{
   Bool exitFlag = FALSE;
   Poll_LoopTimeout(FALSE, &exitFlag, POLL_CLASS_MAIN, timeoutMs * 1000);
}

bool
PipeEmpty()
{
   struct pollfd p = {SigPipeReadFd(), POLLIN, 0};
   return poll(&p, 1, 0) == 0;
}

// A death-test body ends here with a status that names the first failed step.
#define CHECK_OR_EXIT(cond, code) do { if (!(cond)) _exit(code); } while (0)

TEST(SigDeathTest, SerialDeliveryOneAtATimeUntilContinue)
{
   EXPECT_EXIT({
      Delivery d;
      Poll_InitSimple();
      CHECK_OR_EXIT(Sig_Init(), 2);
      CHECK_OR_EXIT(Sig_Init(), 3);   // a second call only logs
      Sig_Callback(SIGUSR1, SIG_SERIAL, Count, &d);

      kill(getpid(), SIGUSR1);
      kill(getpid(), SIGUSR1);
      CHECK_OR_EXIT(d.count == 0, 4);          // the handler only queues
      DrainOnce(1000);
      CHECK_OR_EXIT(d.count == 1 && d.lastSignal == SIGUSR1 && d.lastCode == SI_USER, 5);
      // The second record finds the first callback still busy: it goes back in the pipe.
      for (int i = 0; i < 5; i++) {
         DrainOnce(100);
      }
      CHECK_OR_EXIT(d.count == 1, 6);
      CHECK_OR_EXIT(!PipeEmpty(), 7);
      Sig_Continue(SIGUSR1);
      DrainOnce(1000);
      CHECK_OR_EXIT(d.count == 2, 8);
      CHECK_OR_EXIT(PipeEmpty(), 9);
      SigPipeReader(nullptr);                 // nothing to read: returns quietly
      CHECK_OR_EXIT(d.count == 2, 10);
      // The callback ran on the loop's thread, outside any handler.
      CHECK_OR_EXIT(d.onLoopThread, 14);

      // Another signal is not held up by a busy one.
      Delivery other;
      Sig_Callback(SIGUSR2, SIG_SERIAL, Count, &other);
      kill(getpid(), SIGUSR1);
      kill(getpid(), SIGUSR2);
      for (int i = 0; i < 4 && other.count == 0; i++) {
         DrainOnce(1000);
      }
      CHECK_OR_EXIT(other.count == 1 && d.count == 2, 11);

      // Back to the default reaction: queued records are dropped, not delivered.
      Sig_Continue(SIGUSR1);
      Sig_Callback(SIGUSR1, SIG_DEFAULT, nullptr, nullptr);
      for (int i = 0; i < 4; i++) {
         DrainOnce(50);
      }
      CHECK_OR_EXIT(d.count == 2 && PipeEmpty(), 12);
      Sig_Exit();
      CHECK_OR_EXIT(SigPipeReadFd() == -1, 13);
      Poll_Exit();
      _exit(0);
   }, testing::ExitedWithCode(0), "");
}

TEST(SigDeathTest, ImmediateDelivery)
{
   EXPECT_EXIT({
      Delivery d;
      Sig_Init();
      // An immediate callback runs inside the handler, before kill returns.
      Sig_Callback(SIGUSR2, SIG_IMMEDIATE, Count, &d);
      kill(getpid(), SIGUSR2);
      CHECK_OR_EXIT(d.count == 1, 2);
      kill(getpid(), SIGUSR2);
      CHECK_OR_EXIT(d.count == 2, 3);   // immediate callbacks have no busy state

      // Serial signals are delivered in the handler while immediate delivery is on,
      // still one at a time: the second is dropped while the first is busy.
      Delivery s;
      Sig_Callback(SIGHUP, SIG_SERIAL, Count, &s);
      Sig_SetImmediateDelivery(TRUE);
      kill(getpid(), SIGHUP);
      CHECK_OR_EXIT(s.count == 1, 4);
      kill(getpid(), SIGHUP);
      CHECK_OR_EXIT(s.count == 1 && PipeEmpty(), 5);
      Sig_Continue(SIGHUP);
      Sig_SetImmediateDelivery(FALSE);
      kill(getpid(), SIGHUP);
      CHECK_OR_EXIT(s.count == 1 && !PipeEmpty(), 6);   // queued again

      // Ignore: nothing happens at all.
      Sig_Callback(SIGUSR2, SIG_DEFAULT, nullptr, nullptr);
      Sig_Callback(SIGUSR2, SIG_IGNORE, nullptr, nullptr);
      kill(getpid(), SIGUSR2);
      CHECK_OR_EXIT(d.count == 2, 7);
      _exit(0);
   }, testing::ExitedWithCode(0), "");
}

TEST(SigDeathTest, ChainCallsTheEarlierHandlerFirst)
{
   static int earlier;
   EXPECT_EXIT({
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_sigaction = [](int, siginfo_t *, void *) { earlier++; };
      sa.sa_flags = SA_SIGINFO;
      sigaction(SIGUSR1, &sa, nullptr);
      Sig_Init();
      Delivery d;
      Sig_Callback(SIGUSR1, SIG_IMMEDIATE | SIG_ALLOW_CHAIN, Count, &d);
      kill(getpid(), SIGUSR1);
      CHECK_OR_EXIT(earlier == 1 && d.count == 1, 2);
      _exit(0);
   }, testing::ExitedWithCode(0), "");
}

TEST(SigDeathTest, CrashCatcherReturnsToTheSavedContext)
{
   EXPECT_EXIT({
      Sig_Init();
      // A real fault, not a sent signal: a write to a page that allows none.
      void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      CHECK_OR_EXIT(page != MAP_FAILED, 2);
      SigCrashCatcherEntry *e = &SigCrashCatcher[SigCurThreadId()];
      static int rounds;
      int r = setjmp(e->context);
      if (r == 0) {
         e->armed = TRUE;
         *static_cast<volatile int *>(page) = 1;
         _exit(3);
      }
      CHECK_OR_EXIT(r == SIGSEGV, 4);
      // The signal is deliverable again: a second fault is caught the same way.
      if (++rounds < 2) {
         if (setjmp(e->context) == 0) {
            *static_cast<volatile int *>(page) = 1;
            _exit(5);
         }
      }
      e->armed = FALSE;
      _exit(0);
   }, testing::ExitedWithCode(0), "");
}

TEST(SigDeathTest, TermWithoutCallbackEndsTheProcess)
{
   EXPECT_EXIT({
      Sig_Init();
      kill(getpid(), SIGTERM);
      _exit(3);
   }, testing::KilledBySignal(SIGTERM), "");

   // After a SIGTSTP is taken by its default action (the process stops) the process
   // goes on with the library's handler back in place.
   EXPECT_EXIT({
      Sig_Init();
      pid_t self = getpid();
      if (fork() == 0) {
         // Only while the parent lives: it ends first, and its pid may then be someone
         // else's. By descriptor where the kernel has one, which cannot reach another.
         int parent = (int)syscall(SYS_pidfd_open, self, 0);
         for (int i = 0; i < 200 && getppid() == self; i++) {
            usleep(10000);
            if (parent >= 0 ? syscall(SYS_pidfd_send_signal, parent, SIGCONT, nullptr, 0) != 0
                            : getppid() != self || kill(self, SIGCONT) != 0) {
               break;
            }
         }
         _exit(0);
      }
      kill(self, SIGTSTP);
      Delivery d;
      Sig_Callback(SIGTSTP, SIG_IMMEDIATE, Count, &d);
      kill(self, SIGTSTP);
      CHECK_OR_EXIT(d.count == 1, 2);
      _exit(0);
   }, testing::ExitedWithCode(0), "");
}

TEST(SigDeathTest, UnexpectedSignalPanics)
{
   EXPECT_EXIT({
      dup2(2, 1);   // the default Panic writes to standard output
      Sig_Init();
      void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int *>(page) = 1;
      _exit(3);
   }, testing::ExitedWithCode(255), "Unexpected signal: 11\\.");
}

TEST(SigDeathTest, CallbackKindTransitionsAreChecked)
{
   EXPECT_EXIT({
      dup2(2, 1);
      Sig_Init();
      Sig_Callback(SIGUSR1, SIG_DEFAULT, nullptr, nullptr);   // already default
      _exit(3);
   }, testing::ExitedWithCode(255), "NOT_REACHED");
   EXPECT_EXIT({
      dup2(2, 1);
      Sig_Init();
      Sig_Callback(SIGUSR1, SIG_RESERVED, Count, nullptr);
      _exit(3);
   }, testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
   EXPECT_EXIT({
      dup2(2, 1);
      Sig_Init();
      Sig_Callback(SIGUSR1, SIG_SERIAL, Count, nullptr);
      Sig_Callback(SIGUSR1, SIG_IMMEDIATE, Count, nullptr);   // serial -> immediate
      _exit(3);
   }, testing::ExitedWithCode(255), "ASSERT");
   EXPECT_EXIT({
      dup2(2, 1);
      signal(SIGUSR2, [](int) {});   // an earlier handler without an information record
      Sig_Init();
      Sig_Callback(SIGUSR2, SIG_IMMEDIATE | SIG_ALLOW_CHAIN, Count, nullptr);
      _exit(3);
   }, testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
}

TEST(SigDeathTest, TrackedRegions)
{
   EXPECT_EXIT({
      // Without Sig_Init there is no table: the answer is the request.
      int x;
      CHECK_OR_EXIT(Sig_TrackMappedRegion(TRUE, TRUE, &x, 10) == TRUE, 2);
      CHECK_OR_EXIT(Sig_TrackMappedRegion(FALSE, TRUE, &x, 10) == FALSE, 3);
      Sig_Init();
      CHECK_OR_EXIT(Sig_TrackMappedRegion(TRUE, TRUE, &x, 10), 4);
      CHECK_OR_EXIT(!Sig_TrackMappedRegion(TRUE, FALSE, &x, 10), 5);   // already there
      CHECK_OR_EXIT(Sig_TrackMappedRegion(FALSE, TRUE, &x, 0), 6);
      CHECK_OR_EXIT(!Sig_TrackMappedRegion(FALSE, TRUE, &x, 0), 7);   // gone
      _exit(0);
   }, testing::ExitedWithCode(0), "");
}

TEST(SigCoreName, PatternExpansion)
{
   SigCoreNameFacts f{"/work", "box", 4242, 1000, 100, 0};
   SigCoreNameFacts pid = f;
   pid.usesPid = 1;
   SigCoreNameFacts noCwd = f;
   noCwd.cwd = "";
   SigCoreNameFacts noNode = f;
   noNode.nodeName = "";
   struct {
      std::string pattern;
      const SigCoreNameFacts &facts;
      std::string name;
   } cases[] = {
      {"core.%p", pid, "/work/core.4242"},   // no second pid suffix
      {"core", pid, "/work/core.4242"},
      {"core", f, "/work/core"},
      {"/cores/%u.%g.%s", f, "/cores/1000.100.6"},
      {"%%p%", f, "/work/%p"},
      {"c-%h-%e-%t-%z.x", f, "/work/c-box-*-*-.x"},
      {"c-%h", noNode, "/work/c-*"},
      {"core", noCwd, "core"},
      {std::string(70, 'a'), f, "/work/" + std::string(64, 'a')},
      {"/" + std::string(60, 'b') + "%p", f, "/" + std::string(60, 'b')},
   };
   for (auto &c : cases) {
      EXPECT_EQ(SigExpandCorePattern(c.pattern, c.facts), c.name) << c.pattern;
   }
}

TEST(SigCoreDump, CoreFileWrittenAndProcessGoesOn)
{
   std::string pattern;
   std::ifstream("/proc/sys/kernel/core_pattern") >> pattern;
   if (!pattern.empty() && pattern[0] == '|') {
      GTEST_SKIP() << "cores go to a program here (" << pattern << ")";
   }
   struct rlimit rl;
   getrlimit(RLIMIT_CORE, &rl);
   rl.rlim_cur = rl.rlim_max;
   if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1024 * 1024 * 1024) {
      GTEST_SKIP() << "the core size limit cannot be raised far enough here";
   }
   char tmpl[] = "/tmp/sigcoreXXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   const std::string dir = tmpl;

   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(fds[0]);
      CHECK_OR_EXIT(setrlimit(RLIMIT_CORE, &rl) == 0, 20);
      CHECK_OR_EXIT(chdir(dir.c_str()) == 0, 21);
      Sig_Init();
      static int calledInChild;
      Sig_SetCoreDumpCallback([](void *arg) { *static_cast<int *>(arg) = 1; },
                              &calledInChild);
      // A region the dump keeps privately and one it drops.
      void *keep = mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      void *drop = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      memcpy(keep, "kept-contents", 14);
      Sig_TrackMappedRegion(TRUE, FALSE, keep, 8192);
      Sig_TrackMappedRegion(TRUE, TRUE, drop, 4096);
      Sig_CoreDump();
      // Still here, with everything intact.
      CHECK_OR_EXIT(calledInChild == 0, 22);
      CHECK_OR_EXIT(memcmp(keep, "kept-contents", 14) == 0, 23);
      static_cast<char *>(drop)[0] = 1;
      std::string name = SigLastCoreFileName();
      CHECK_OR_EXIT(!name.empty(), 24);
      CHECK_OR_EXIT(write(fds[1], name.data(), name.size()) == (ssize_t)name.size(), 25);
      _exit(0);
   }
   close(fds[1]);
   char buf[4096] = {0};
   ssize_t n = read(fds[0], buf, sizeof buf - 1);
   close(fds[0]);
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   if (WEXITSTATUS(status) == 20) {
      GTEST_SKIP() << "the core size limit cannot be raised here";
   }
   ASSERT_EQ(WEXITSTATUS(status), 0);
   ASSERT_GT(n, 0);
   std::string name(buf, size_t(n));
   EXPECT_EQ(name.rfind(dir + "/core", 0), 0u) << name;

   // An ELF core file (type ET_CORE) is where the name says.
   std::ifstream core(name, std::ios::binary);
   ASSERT_TRUE(core.good()) << name;
   unsigned char hdr[18] = {0};
   core.read(reinterpret_cast<char *>(hdr), sizeof hdr);
   EXPECT_EQ(0, memcmp(hdr, "\177ELF", 4));
   EXPECT_EQ(hdr[16], 4);
   std::string cmd = "rm -rf '" + dir + "'";
   ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace
