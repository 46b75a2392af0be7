// What the connection tests share: a scratch directory, scenarios for the daemon
// stand-in (rivur_standin.py) written as JSON, the stand-in started on loopback TCP or
// as the daemon executable of local connections, and captured log and warning lines.
#ifndef CNX_TEST_UTIL_H
#define CNX_TEST_UTIL_H

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "logCapture.h"
#include <vector>

#include "cnx.h"
#include "cnxInt.h"
#include "log.h"
#include "oracle.h"
#include "timedIO.h"

namespace cnxtest {

using oracle::ReadFile;
using oracle::WriteFile;

inline std::string
StandInPath()
{
   return std::string(ZV_SOURCE_DIR) + "/tests/cnx/rivur_standin.py";
}

struct TempDir {
   std::string path;
   TempDir()
   {
      char t[] = "/tmp/cnxtestXXXXXX";
      path = mkdtemp(t);
   }
   ~TempDir() { oracle::Shell("rm -rf '" + path + "'"); }
   std::string File(const std::string &name) const { return path + "/" + name; }
};

// A JSON string literal; bytes above 127 and controls as \u00XX (read back as latin-1).
inline std::string
J(const std::string &s)
{
   std::string o = "\"";
   for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
         o += '\\';
         o += (char)c;
      } else if (c < 0x20 || c > 0x7e) {
         char b[8];
         snprintf(b, sizeof b, "\\u%04x", c);
         o += b;
      } else {
         o += (char)c;
      }
   }
   return o + "\"";
}

// The lines the stand-in recorded ("LINE ...", "ARGV ...", ...).
inline std::vector<std::string>
LogLines(const std::string &path)
{
   return oracle::Lines(ReadFile(path));
}

inline std::vector<std::string>
SentLines(const std::string &path)
{
   std::vector<std::string> out;
   for (auto &l : LogLines(path)) {
      if (l.compare(0, 5, "LINE ") == 0) {
         out.push_back(l.substr(5));
      }
   }
   return out;
}

// The stand-in as the daemon executable of local connections, with this scenario.
inline void
UseSpawnedStandIn(const std::string &scenarioPath)
{
   setenv("RIVUR_STANDIN_SCENARIO", scenarioPath.c_str(), 1);
   Cnx_SetRivurPath(StandInPath().c_str());
   CnxResetRivurPath();
}

// A python peer that prints "PORT <n>" once it listens on loopback; stopped (bounded) at
// the end. TcpStandIn is the daemon stand-in with a scenario, the other use the proxy.
class PortProcess {
public:
   explicit PortProcess(const std::vector<std::string> &args)
   {
      int out[2];
      if (pipe(out) != 0) {
         return;
      }
      pid = fork();
      if (pid == 0) {
         dup2(out[1], 1);
         close(out[0]);
         close(out[1]);
         std::vector<char *> av;
         static char py[] = "python3";
         av.push_back(py);
         for (auto &a : args) {
            av.push_back(const_cast<char *>(a.c_str()));
         }
         av.push_back(nullptr);
         execvp("python3", av.data());
         _exit(127);
      }
      close(out[1]);
      std::string line;
      char c;
      // The stand-in's alarm bounds this read.
      while (read(out[0], &c, 1) == 1 && c != '\n') {
         line += c;
      }
      close(out[0]);
      if (line.compare(0, 5, "PORT ") == 0) {
         port = atoi(line.c_str() + 5);
      }
   }
   // Waits for the stand-in to finish its scenario (at most ~10 s), then stops it.
   void Wait()
   {
      if (pid <= 0) {
         return;
      }
      for (int i = 0; i < 1000; i++) {
         if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
         }
         usleep(10000);
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
   }
   ~PortProcess()
   {
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }
   PortProcess(const PortProcess &) = delete;
   PortProcess &operator=(const PortProcess &) = delete;
   int port = -1;
   pid_t pid = -1;
};

class TcpStandIn : public PortProcess {
public:
   explicit TcpStandIn(const std::string &scenarioPath)
      : PortProcess({ StandInPath(), "--tcp", "--scenario", scenarioPath })
   {
   }
};

class Proxy : public PortProcess {
public:
   Proxy(const std::string &mode, const std::string &log)
      : PortProcess({ std::string(ZV_SOURCE_DIR) + "/tests/cnx/connect_proxy.py", mode, log })
   {
   }
};

// Log and warning lines of the library while a test runs: the program's capture, cleared
// (never undone, so a later case still sees its lines).
inline void
StartCapture()
{
   StartLogCapture();
}

inline bool
CapturedHas(const std::string &needle)
{
   return ProgramLogCapture().Has(needle);
}

inline int
CapturedCount(const std::string &needle)
{
   return ProgramLogCapture().Count(needle);
}

} // namespace cnxtest

#endif

#include <sched.h>
#include <sys/mount.h>

namespace cnxtest {

// Puts this process into a mount namespace of its own with an empty tmpfs on /var/run,
// so that the socket tree of the tests is never the machine's; each call (each case's
// set-up) gets a new empty one, as a case run alone would. FALSE (and why) when the
// machine refuses.
inline bool
EnterPrivateRun(std::string *why)
{
   static bool entered = false;
   static std::string run;
   if (!entered) {
      if (unshare(CLONE_NEWNS) != 0) {
         *why = std::string("unshare(CLONE_NEWNS) refused: ") + strerror(errno);
         return false;
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
         *why = std::string("making / private refused: ") + strerror(errno);
         return false;
      }
      char real[PATH_MAX];
      if (realpath("/var/run", real) == nullptr) {
         *why = "no /var/run";
         return false;
      }
      run = real;
      entered = true;
   } else if (umount2(run.c_str(), MNT_DETACH) != 0) {
      *why = std::string("removing the last case's /var/run refused: ") + strerror(errno);
      return false;
   }
   if (mount("cnxtest", run.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      *why = std::string("tmpfs on /var/run refused: ") + strerror(errno);
      return false;
   }
   return true;
}

// Runs fn in a child process and returns its exit status (fn's result), -1 when the
// child did not exit normally within 20 s.
template <typename Fn>
int
InChild(Fn fn)
{
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      _exit(fn());
   }
   // Without a child, waitpid and kill below would take -1 as "every process".
   if (pid < 0) {
      return -1;
   }
   int status = 0;
   for (int i = 0; i < 2000; i++) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
   }
   kill(pid, SIGKILL);
   waitpid(pid, &status, 0);
   return -1;
}

inline int
OpenFdCount()
{
   int n = 0;
   DIR *d = opendir("/proc/self/fd");
   if (d == nullptr) {
      return -1;
   }
   while (readdir(d) != nullptr) {
      n++;
   }
   closedir(d);
   return n;
}

} // namespace cnxtest
