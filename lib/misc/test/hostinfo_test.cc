// Host facts against the host's own tools and files (nproc, /proc/meminfo, uname,
// /sys/class/net), the monotonic timer, child processes and process ids.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "hostinfo.h"
#include "hostinfoInt.h"
#include "procId.h"

namespace {

// Runs a command and returns its standard output without trailing newlines and spaces. The result
// is empty both when the command cannot be started and when it prints nothing, so callers treat
// empty as "no answer".
std::string
Shell(const char *cmd)
{
   std::string out;
   FILE *p = popen(cmd, "r");
   if (p == nullptr) {
      return out;
   }
   char buf[256];
   while (fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   pclose(p);
   while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
      out.pop_back();
   }
   return out;
}

// Returns the number after a key in /proc/meminfo, or 0 if the key is absent. The key must include
// the colon, and it matches only at the start of a line, so "Cached:" does not pick up
// "SwapCached:". The conversion skips the padding and stops before the unit.
uint64
MemInfoKB(const char *key)
{
   std::ifstream f("/proc/meminfo");
   std::string line;
   while (std::getline(f, line)) {
      if (line.rfind(key, 0) == 0) {
         return std::stoull(line.substr(strlen(key)));
      }
   }
   return 0;
}

} // namespace

TEST(Hostinfo, KernelVersionMatchesUname)
{
   std::string release = Shell("uname -r");
   EXPECT_EQ(release, Hostinfo_OSVersionString());
   int v[3];
   ASSERT_TRUE(HostinfoParseOSRelease(release.c_str(), v));
   EXPECT_EQ(Hostinfo_OSVersion(0), v[0]);
   EXPECT_EQ(Hostinfo_OSVersion(1), v[1]);
   EXPECT_EQ(Hostinfo_OSVersion(2), v[2]);
   // Indexes outside the three parsed parts give 0 rather than an error.
   EXPECT_EQ(Hostinfo_OSVersion(3), 0);
   EXPECT_EQ(Hostinfo_OSVersion(-1), 0);

   struct Case {
      const char *release;
      bool ok;
      int major, minor, micro;
   } cases[] = {
      {"2.6.18-8.el5", true, 2, 6, 18}, {"5.10", true, 5, 10, 0}, {"7", true, 7, 0, 0},
      {"abc", false, 0, 0, 0},
   };
   // Missing parts count as 0, so "7" gives 7, 0, 0, and text after the third number is ignored.
   // When parsing fails, v is not examined.
   for (const Case &c : cases) {
      EXPECT_EQ(HostinfoParseOSRelease(c.release, v) != FALSE, c.ok) << c.release;
      if (c.ok) {
         EXPECT_EQ(v[0], c.major) << c.release;
         EXPECT_EQ(v[1], c.minor) << c.release;
         EXPECT_EQ(v[2], c.micro) << c.release;
      }
   }
}

TEST(Hostinfo, ProcessorsMatchNproc)
{
   // With --all, nproc counts installed processors, not just those this process may run on.
   int n = std::stoi(Shell("nproc --all"));
   EXPECT_EQ(Hostinfo_NumCPUs(), n);
   EXPECT_EQ(Hostinfo_HasMultipleCPUs() != FALSE, n >= 2);

   // Some architectures have no "model name" line; the name must then be null.
   std::string model = Shell("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'");
   char *got = Hostinfo_GetCpuModelName(0);
   if (model.empty()) {
      EXPECT_EQ(got, nullptr);
   } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(model, got);
      // Past the last processor the last answer stands.
      char *past = Hostinfo_GetCpuModelName(n + 5);
      std::string last = Shell("grep '^model name' /proc/cpuinfo | tail -1 | "
                             "sed 's/^[^:]*: *//'");
      ASSERT_NE(past, nullptr);
      EXPECT_EQ(last, past);
      free(past);
   }
   free(got);
   EXPECT_EQ(Hostinfo_GetCpuModelName(-1), nullptr);
}

TEST(Hostinfo, MemoryMatchesProcMeminfo)
{
   uint32 minPages = 0, total = 0, freePages = 0;
   ASSERT_TRUE(HostinfoGetMemInfo(&minPages, &total, &freePages));
   EXPECT_EQ(minPages, 128u);
   // The unit in /proc/meminfo is 1024 bytes.
   uint64 totalBytes = MemInfoKB("MemTotal:") * 1024;
   EXPECT_EQ(total, HostinfoRoundMemPages(totalBytes));
   // Widened before multiplying: 1048576 pages of 4096 bytes are already too many for 32 bits. The
   // rounding must not report less than the kernel does.
   EXPECT_GE((uint64)total * 4096, totalBytes);
   // Free changes while we look: compare with a generous margin.
   uint64 estimate = (MemInfoKB("Cached:") + MemInfoKB("MemFree:")) / 4;
   // The estimate is kilobytes divided by 4, that is 4 KB pages. The margin is a fifth of it plus
   // 4096 pages, or 16 MB.
   EXPECT_NEAR((double)freePages, (double)estimate, estimate * 0.2 + 4096);

   struct Case {
      uint64 bytes;
      uint32 pages;
   } cases[] = {
      {CONST64U(4) << 30, 1048576}, {CONST64U(100) << 20, 26624},
      {(CONST64U(128) << 20) - 1, 32768}, {(CONST64U(128) << 20) + 1, 40960},
   };
   // Up to 128 MB the size rounds up to a multiple of 8 MB: 100 MB becomes 104 MB, or 26624 pages.
   // One byte above 128 MB the step is 32 MB, giving 160 MB, or 40960 pages.
   for (const Case &c : cases) {
      EXPECT_EQ(HostinfoRoundMemPages(c.bytes), c.pages) << c.bytes;
   }
}

TEST(Hostinfo, HostNameHashAndHardwareId)
{
   // The hash starts at 5381, then multiplies by 33 and adds each byte: 5381 * 33 + 97 = 177670.
   EXPECT_EQ(HostinfoHashName("a"), 177670u);
   EXPECT_EQ(HostinfoHashName(""), 5381u);

   char *name = Hostinfo_HostName();
   ASSERT_NE(name, nullptr);
   // The second field is the canonical name from the resolver. If the resolver does not know the
   // host, the plain node name is expected.
   std::string canonical = Shell("getent hosts \"$(uname -n)\" | awk '{print $2; exit}'");
   if (canonical.empty()) {
      canonical = Shell("uname -n");
   }
   EXPECT_EQ(canonical, name);
   EXPECT_STREQ(Hostinfo_NameGet(), name);

   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   EXPECT_EQ(hash, HostinfoHashName(name));
   free(name);

   // The hardware id is the first of eth0..eth7, read as little-endian bytes.
   uint64 want = 0;
   // Interfaces without an address file are skipped, and the search stops at the first non-zero
   // address. If there is none, the expected id is 0.
   for (int i = 0; i < 8 && want == 0; i++) {
      std::ifstream f("/sys/class/net/eth" + std::to_string(i) + "/address");
      std::string mac;
      if (!(f >> mac)) {
         continue;
      }
      unsigned b[6];
      ASSERT_EQ(sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3],
                       &b[4], &b[5]), 6);
      // Going from the last byte to the first leaves b[0] in the lowest bits: 01:02:03:04:05:06
      // becomes 0x060504030201.
      for (int k = 5; k >= 0; k--) {
         want = want << 8 | b[k];
      }
   }
   EXPECT_EQ(hw, want);
}

TEST(Hostinfo, UptimeLoadUserAndModulePath)
{
   std::ifstream f("/proc/uptime");
   double secs;
   ASSERT_TRUE(f >> secs);
   // Read after /proc/uptime, so it cannot be smaller. Seconds are scaled to microseconds, and the
   // upper bound allows ten minutes of slack.
   uint64 up = Hostinfo_GetUptime();
   EXPECT_GE(up, (uint64)(secs * 1e6));
   EXPECT_LT(up, (uint64)(secs * 1e6) + 600ull * 1000000);

   float a, b, c;
   EXPECT_TRUE(Hostinfo_GetLoadAverage(&a, &b, &c));
   EXPECT_GE(a, 0.0f);
   uint32 pct;
   EXPECT_TRUE(Hostinfo_GetLoadPercent(&pct));

   char *user = Hostinfo_GetUser();
   ASSERT_NE(user, nullptr);
   EXPECT_EQ(Shell("id -un"), user);
   free(user);

   char *path = Hostinfo_GetModulePath(HGMP_NO_PRIVILEGE);
   ASSERT_NE(path, nullptr);
   char buf[4096];
   // readlink adds no terminator, so one byte of the buffer is held back for it.
   ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
   ASSERT_GT(n, 0);
   buf[n] = '\0';
   EXPECT_STREQ(path, buf);
   free(path);
   EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);

   EXPECT_FALSE(Hostinfo_InVirtualMachine());
}

TEST(Hostinfo, TimerNeverGoesBack)
{
   // The step function takes made-up clock readings and remembers the previous one, so the order
   // of these calls matters and only differences between results are compared.
   VmTimeType t0 = HostinfoTimerStep(1000000000);
   VmTimeType t1 = HostinfoTimerStep(1000000500);
   EXPECT_EQ(t1 - t0, 500);
   // The clock goes back an hour: one microsecond more, then follow the clock.
   VmTimeType t2 = HostinfoTimerStep(1000000500 - 3600LL * 1000000);
   EXPECT_EQ(t2, t1 + 1);
   // After the jump, progress is measured from the new, lower reading, so 250 more on the clock is
   // 250 more on the timer.
   VmTimeType t3 = HostinfoTimerStep(1000000500 - 3600LL * 1000000 + 250);
   EXPECT_EQ(t3, t2 + 250);

   VmTimeType a = HostinfoSystemTimerUS();
   VmTimeType b = Hostinfo_SystemTimerUS();
   EXPECT_GE(b, a);
}

TEST(Hostinfo, RunProgramResetsTheChild)
{
   EXPECT_EQ(Hostinfo_RunProgram(nullptr, nullptr, TRUE), 1);

   // A descriptor of ours must not reach the program; its exit status comes back.
   int fd = open("/dev/null", O_RDONLY);
   // Below 3 it would be one of the standard streams and say nothing about leaked descriptors.
   ASSERT_GE(fd, 3);
   // The shell reaches exit 7 only if the descriptor does not exist there; otherwise the failed
   // test gives status 1.
   std::string script = "test ! -e /proc/self/fd/" + std::to_string(fd) + " && exit 7";
   char *argv[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
   int status = Hostinfo_RunProgram("sh", argv, TRUE);
   close(fd);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 7);

   char *missing[] = {(char *)"no-such-program-here", nullptr};
   // A program that cannot be found still yields a normal exit, with 127, the shell's code for
   // "command not found".
   status = Hostinfo_RunProgram("no-such-program-here", missing, TRUE);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(Hostinfo, ResetProcessStateKeepsWhatIsAsked)
{
   // Runs in a child because the reset closes descriptors and restores signal handling, which
   // would disturb the test runner. Afterwards the listed descriptor must be open, the other
   // closed, and the ignored signal back to its default.
   EXPECT_EXIT({
      int keep = open("/dev/null", O_RDONLY);
      int drop = open("/dev/null", O_RDONLY);
      signal(SIGUSR1, SIG_IGN);
      Hostinfo_ResetProcessState(&keep, 1);
      struct sigaction sa;
      sigaction(SIGUSR1, nullptr, &sa);
      bool ok = fcntl(keep, F_GETFD) >= 0 && fcntl(drop, F_GETFD) < 0 &&
                sa.sa_handler == SIG_DFL;
      _exit(ok ? 0 : 1);
   }, testing::ExitedWithCode(0), "");
}

TEST(ProcId, BracketRaisesAndRestores)
{
   uid_t ruid, euid, suid;
   ASSERT_EQ(getresuid(&ruid, &euid, &suid), 0);
   // An ordinary user may not raise the effective id to root. An argument of -1 leaves that id
   // unchanged.
   if (euid != 0) {
      EXPECT_EQ(ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1), -1);
      EXPECT_EQ(errno, EPERM);
      return;
   }
   // As root: drop the effective id to nobody and back, in a child.
   EXPECT_EXIT({
      if (ProcId_SetResUid((uid_t)-1, 65534, (uid_t)-1) != 0 || geteuid() != 65534) {
         // Each step exits with its own code, so a failure shows which change went wrong.
         _exit(1);
      }
      if (ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1) != 0 || geteuid() != 0) {
         // Getting back to 0 works because the first call left the real and saved ids at root.
         _exit(2);
      }
      if (ProcId_SetResGid((gid_t)-1, 65534, (gid_t)-1) != 0 || getegid() != 65534) {
         // Changing the group needs the root id regained just before.
         _exit(3);
      }
      if (ProcId_SetReUid((uid_t)-1, 65534) != 0 || geteuid() != 65534) {
         // Comes last, since the effective id is not restored after it.
         _exit(4);
      }
      _exit(0);
   }, testing::ExitedWithCode(0), "");
}
