// Service control against stand-in daemons that honour the start contract: the argument
// vectors as /proc shows them, pid files, stale pids, and failed or hung starts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "vnlTestRoot.h"

namespace {

const char kStandin[] = ZV_BINARY_DIR "/tests/vnetlib/vnl_service_standin";

std::vector<std::string>
Cmdline(pid_t pid)
{
   std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
   std::vector<std::string> v;
   std::string s;
   while (std::getline(f, s, '\0')) v.push_back(s);
   return v;
}

// Pids of processes whose argument vector mentions the text.
std::vector<pid_t>
ProcessesMentioning(const std::string &text)
{
   std::vector<pid_t> out;
   DIR *d = opendir("/proc");
   while (struct dirent *e = readdir(d)) {
      pid_t p = atoi(e->d_name);
      if (p <= 0) continue;
      for (auto &a : Cmdline(p)) {
         if (a.find(text) != std::string::npos) {
            out.push_back(p);
            break;
         }
      }
   }
   closedir(d);
   return out;
}

// A killed process leaves /proc a moment after the kill returns (later still on a loaded
// machine): wait for that, within a bound.
bool
NoneMentioningWithin(const std::string &text, int ms)
{
   for (int i = 0; i < ms / 10; i++) {
      if (ProcessesMentioning(text).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return ProcessesMentioning(text).empty();
}

bool
GoneWithin(pid_t pid, int ms)
{
   for (int i = 0; i < ms / 10; i++) {
      waitpid(pid, NULL, WNOHANG);
      if (kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

struct ServiceRoot : VnlRoot {
   explicit ServiceRoot(const std::string &db) : VnlRoot(db)
   {
      // Daemons that leave their starter are reparented here and reaped by the stop.
      prctl(PR_SET_CHILD_SUBREAPER, 1);
      for (const char *p : {"lanx-bridge", "lanx-netifup", "lanx-dhcpd", "lanx-natd", "lanx-detect"}) {
         EXPECT_EQ(symlink(kStandin, P(std::string("/usr/bin/") + p).c_str()), 0);
      }
      unsetenv("VNL_STANDIN_MODE");
   }
};

} // namespace

TEST(VnlService, VectorsPidFilesStatusAndStop)
{
   std::string db = "VERSION=1,0\nanswer NAT_PROGRAM natd2\n";
   for (int i = 0; i < 20; i++) db += "add_bridge_mapping eth" + std::to_string(i) + " 1\n";
   ServiceRoot root(db);
   ASSERT_TRUE(VNL_Load());
   std::string bin = root.P("/usr/bin/"), run = root.P("/var/run/"), cfg = root.P("/etc/zorvik/");
   struct Case {
      int vnet;
      uint32 svc;
      std::string pidFile;
      std::vector<std::string> rest;  // after program, -s and the descriptor
   } cases[] = {
      {1, VNL_SVC_DHCP, run + "lanx-dhcpd-lanx1.pid",
       {"-cf", cfg + "lanx1/dhcpd/dhcpd.conf", "-lf", cfg + "lanx1/dhcpd/dhcpd.leases", "-pf",
        run + "lanx-dhcpd-lanx1.pid", "lanx1"}},
      {8, VNL_SVC_NAT, run + "natd2-8.pid",
       {"-d", run + "natd2-8.pid", "-m", run + "lanx-natd-8.mac", "-c", cfg + "lanx8/nat/nat.conf"}},
      {8, VNL_SVC_NETIFUP, run + "lanx-netifup-lanx8.pid",
       {"-d", run + "lanx-netifup-lanx8.pid", root.P("/dev/lanx8"), "lanx8"}},
      {-1, VNL_SVC_NETDETECT, run + "lanx-detect.pid", {"-d", run + "lanx-detect.pid"}},
      {1, VNL_SVC_BRIDGE, run + "lanx-bridge-1.pid", {"-d", run + "lanx-bridge-1.pid", "-n", "1"}},
   };
   const char *progs[] = {"", "lanx-bridge", "lanx-netifup", "lanx-dhcpd", "lanx-natd", "lanx-detect"};
   for (auto &c : cases) {
      SCOPED_TRACE(VNLServiceName(c.svc));
      EXPECT_EQ(VNLServiceStatus(c.vnet, c.svc), (uint32)VNL_SERVICE_STOPPED);
      ASSERT_TRUE(VNLServiceStart(c.vnet, c.svc));
      pid_t pid = VNLExtractPidFromFile(c.pidFile.c_str(), NULL);
      ASSERT_GT(pid, 0);
      auto cmd = Cmdline(pid);
      std::vector<std::string> want = {bin + progs[c.svc], "-s"};
      ASSERT_GE(cmd.size(), 3u);
      want.push_back(cmd[2]);
      EXPECT_GT(atoi(cmd[2].c_str()), 2);
      want.insert(want.end(), c.rest.begin(), c.rest.end());
      if (c.svc == VNL_SVC_BRIDGE) {
         std::vector<std::string> ifs;
         for (int i = 0; i < 20; i++) ifs.push_back("-ieth" + std::to_string(i));
         std::sort(ifs.begin(), ifs.end());
         std::vector<std::string> got(cmd.begin() + std::min<size_t>(cmd.size(), 7), cmd.end());
         std::sort(got.begin(), got.end());
         EXPECT_EQ(got, ifs);
         EXPECT_EQ(cmd.size(), 27u);
         cmd.resize(std::min<size_t>(cmd.size(), 7));
      }
      EXPECT_EQ(cmd, want);
      EXPECT_EQ(VNLServiceStatus(c.vnet, c.svc), (uint32)VNL_SERVICE_RUNNING);
      ASSERT_TRUE(VNLServiceStop(c.vnet, c.svc));
      EXPECT_TRUE(GoneWithin(pid, 5000));
      EXPECT_FALSE(root.Exists(c.pidFile.substr(root.dir.size())));
      EXPECT_EQ(VNLServiceStatus(c.vnet, c.svc), (uint32)VNL_SERVICE_STOPPED);
   }
   EXPECT_TRUE(NoneMentioningWithin(root.dir, 10000));
}

TEST(VnlService, StaleMissingAndEmptyPidFiles)
{
   ServiceRoot root("VERSION=1,0\n");
   ASSERT_TRUE(VNL_Load());
   const std::string pidRel = "/var/run/lanx-natd-8.pid";
   // Missing: stopped, and stopping is a success.
   EXPECT_EQ(VNLServiceStatus(8, VNL_SVC_NAT), (uint32)VNL_SERVICE_STOPPED);
   EXPECT_TRUE(VNLServiceStop(8, VNL_SVC_NAT));
   // Empty: unknown, and stopping fails.
   root.Write(pidRel, "");
   EXPECT_EQ(VNLServiceStatus(8, VNL_SVC_NAT), (uint32)VNL_SERVICE_STATUS_UNKNOWN);
   EXPECT_FALSE(VNLServiceStop(8, VNL_SVC_NAT));
   // A live process that is not the daemon: never reported running, never killed.
   pid_t other = fork();
   ASSERT_GE(other, 0);
   if (other == 0) {
      execlp("sleep", "sleep", "30", (char *)NULL);
      _exit(1);
   }
   root.Write(pidRel, std::to_string(other) + "\n");
   EXPECT_EQ(VNLServiceStatus(8, VNL_SVC_NAT), (uint32)VNL_SERVICE_STOPPED);
   EXPECT_TRUE(VNLServiceStop(8, VNL_SVC_NAT));
   EXPECT_EQ(kill(other, 0), 0);
   EXPECT_FALSE(root.Exists(pidRel));
   kill(other, SIGKILL);
   waitpid(other, NULL, 0);
   // A pid that no longer exists: stopped, and the status already clears the file, so a
   // stop that is skipped for a stopped service leaves nothing behind.
   root.Write(pidRel, std::to_string(other) + "\n");
   EXPECT_EQ(VNLServiceStatus(8, VNL_SVC_NAT), (uint32)VNL_SERVICE_STOPPED);
   EXPECT_FALSE(root.Exists(pidRel));
   root.Write(pidRel, std::to_string(other) + "\n");
   EXPECT_TRUE(VNLServiceStop(8, VNL_SVC_NAT));
   EXPECT_FALSE(root.Exists(pidRel));
   // Restarting a stopped service without start-if-stopped starts nothing.
   Bool was = TRUE, started = TRUE;
   EXPECT_TRUE(VNLRestartService(8, VNL_SVC_NAT, &was, &started, FALSE));
   EXPECT_FALSE(was);
   EXPECT_FALSE(started);
   EXPECT_FALSE(root.Exists(pidRel));
   EXPECT_FALSE(VNLRestartService(8, VNL_SVC_NETDETECT, NULL, NULL, TRUE));
   // A program answer that is a path does not move the pid file out of the run directory.
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("DHCP_PROGRAM", "../../etc/x"));
   char *pf = NULL;
   ASSERT_TRUE(VNLGetPidFilename(8, VNL_SVC_DHCP, &pf, NULL));
   EXPECT_EQ(std::string(pf), root.P("/var/run/lanx-dhcpd-lanx8.pid"));
   free(pf);
}

// A pid is trusted only when one whole argument is the pid file, wherever it stands: after
// more than one read's worth of other arguments, or not at all when an argument only
// begins with the file's path.
TEST(VnlService, PidTrustTakesWholeArgumentsAnywhereInTheVector)
{
   ServiceRoot root("VERSION=1,0\n");
   ASSERT_TRUE(VNL_Load());
   const std::string pidRel = "/var/run/lanx-natd-8.pid", pidFile = root.P(pidRel);
   const std::string filler(6000, 'x');
   struct Case {
      std::vector<std::string> tail;
      uint32 want;
   } cases[] = {
      {{filler, pidFile}, VNL_SERVICE_RUNNING},
      {{pidFile}, VNL_SERVICE_RUNNING},
      {{filler, pidFile + ".old"}, VNL_SERVICE_STOPPED},
      {{pidFile.substr(0, pidFile.size() - 1)}, VNL_SERVICE_STOPPED},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.tail.back());
      pid_t p = fork();
      ASSERT_GE(p, 0);
      if (p == 0) {
         setpgid(0, 0);   // the shell and its sleep go together
         std::vector<const char *> argv = {"sh", "-c", "sleep 30; :", "sh"};
         for (auto &a : c.tail) argv.push_back(a.c_str());
         argv.push_back(nullptr);
         execv("/bin/sh", const_cast<char **>(argv.data()));
         _exit(1);
      }
      // The child is ours once its argument vector is the one given.
      for (int i = 0; i < 500 && Cmdline(p).size() != 4 + c.tail.size(); i++) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(Cmdline(p).size(), 4 + c.tail.size());
      root.Write(pidRel, std::to_string(p) + "\n");
      EXPECT_EQ(VNLServiceStatus(8, VNL_SVC_NAT), c.want);
      EXPECT_EQ(root.Exists(pidRel), c.want == VNL_SERVICE_RUNNING);
      kill(-p, SIGKILL);
      waitpid(p, NULL, 0);
   }
}

TEST(VnlService, StartStatusProtocol)
{
   ServiceRoot root("VERSION=1,0\nanswer VNET_8_NAT yes\n");
   ASSERT_TRUE(VNL_Load());
   struct { const char *mode; bool starts; } cases[] = {
      {"silent", false}, {"onebyte", true}, {"foreground", true}, {"hang", false}, {"", true},
   };
   VNLServiceSetStatusTimeout(2);
   for (auto &c : cases) {
      SCOPED_TRACE(c.mode);
      setenv("VNL_STANDIN_MODE", c.mode, 1);
      EXPECT_EQ(VNLServiceStart(8, VNL_SVC_NAT), c.starts);
      if (c.starts) {
         EXPECT_EQ(VNLServiceStatus(8, VNL_SVC_NAT), (uint32)VNL_SERVICE_RUNNING);
         ASSERT_TRUE(VNLServiceStop(8, VNL_SVC_NAT));
      }
      EXPECT_TRUE(NoneMentioningWithin(root.dir, 10000));
   }
   // A restart of a running service stops it and starts it again.
   unsetenv("VNL_STANDIN_MODE");
   ASSERT_TRUE(VNLServiceStart(8, VNL_SVC_NAT));
   pid_t first = VNLExtractPidFromFile(root.P("/var/run/lanx-natd-8.pid").c_str(), NULL);
   Bool was = FALSE, started = FALSE;
   ASSERT_TRUE(VNLRestartService(8, VNL_SVC_NAT, &was, &started, FALSE));
   EXPECT_TRUE(was);
   EXPECT_TRUE(started);
   EXPECT_NE(VNLExtractPidFromFile(root.P("/var/run/lanx-natd-8.pid").c_str(), NULL), first);
   ASSERT_TRUE(VNLServiceStop(8, VNL_SVC_NAT));
   VNLServiceSetStatusTimeout(60);
   EXPECT_TRUE(NoneMentioningWithin(root.dir, 10000));
}

// The detection daemon must tear its filter down, so it is asked with SIGUSR1 and only
// killed when it does not end; every other daemon is killed at once.
TEST(VnlService, DetectionStopsOnUsr1ThenKill)
{
   ServiceRoot root("VERSION=1,0\n");
   ASSERT_TRUE(VNL_Load());
   const std::string log = root.P("/usr1.log"), pidFile = root.P("/var/run/lanx-detect.pid");
   setenv("VNL_STANDIN_USR1_LOG", log.c_str(), 1);
   auto usr1s = [&] {
      std::ifstream f(log);
      std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return all;
   };
   ASSERT_TRUE(VNLServiceStart(-1, VNL_SVC_NETDETECT));
   pid_t pid = VNLExtractPidFromFile(pidFile.c_str(), NULL);
   ASSERT_GT(pid, 0);
   ASSERT_TRUE(VNLServiceStop(-1, VNL_SVC_NETDETECT));
   EXPECT_TRUE(GoneWithin(pid, 5000));
   EXPECT_EQ(usr1s(), "usr1\n");
   EXPECT_FALSE(root.Exists("/var/run/lanx-detect.pid"));

   ASSERT_TRUE(VNLServiceStart(8, VNL_SVC_NAT));
   ASSERT_TRUE(VNLServiceStop(8, VNL_SVC_NAT));
   EXPECT_EQ(usr1s(), "usr1\n");

   // One that ignores SIGUSR1 is killed after the bounded wait.
   setenv("VNL_STANDIN_MODE", "ignoreusr1", 1);
   ASSERT_TRUE(VNLServiceStart(-1, VNL_SVC_NETDETECT));
   pid = VNLExtractPidFromFile(pidFile.c_str(), NULL);
   ASSERT_GT(pid, 0);
   ASSERT_TRUE(VNLServiceStop(-1, VNL_SVC_NETDETECT));
   EXPECT_TRUE(GoneWithin(pid, 5000));
   EXPECT_FALSE(root.Exists("/var/run/lanx-detect.pid"));
   EXPECT_EQ(VNLServiceStatus(-1, VNL_SVC_NETDETECT), (uint32)VNL_SERVICE_STOPPED);

   // One that ended on its own: reported stopped, and its pid file goes with that report.
   unsetenv("VNL_STANDIN_MODE");
   ASSERT_TRUE(VNLServiceStart(-1, VNL_SVC_NETDETECT));
   pid = VNLExtractPidFromFile(pidFile.c_str(), NULL);
   ASSERT_GT(pid, 0);
   kill(pid, SIGKILL);
   ASSERT_TRUE(GoneWithin(pid, 5000));
   EXPECT_TRUE(root.Exists("/var/run/lanx-detect.pid"));
   EXPECT_EQ(VNLServiceStatus(-1, VNL_SVC_NETDETECT), (uint32)VNL_SERVICE_STOPPED);
   EXPECT_FALSE(root.Exists("/var/run/lanx-detect.pid"));
   unsetenv("VNL_STANDIN_USR1_LOG");
   EXPECT_TRUE(NoneMentioningWithin(root.dir, 10000));
}
