// The host runner of policy scripts against the real /bin/sh: results and outputs, the
// time-out in whole seconds with nothing left running, both pipes drained while a script
// writes more than they hold, standard error in the log, the environment added, and the
// shell's own command line as strace sees it.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "logCapture.h"
#include "mgmtPeer.h"
#include "policyScript.h"

namespace {

struct Result {
   PolicyError err;
   std::string out;
   bool handedOut;
};

Result
RunScript(const std::string &command, int timeoutMs, const PolicyScriptEnvVar *env = nullptr,
    int count = 0)
{
   char *out = nullptr;
   Result r;
   r.err = PolicyScriptHostRun(command.c_str(), timeoutMs, env, count, &out);
   r.handedOut = out != nullptr;
   r.out = out != nullptr ? out : "";
   free(out);
   return r;
}

int64_t
NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

TEST(PolicyScriptHost, ResultsAndOutputs)
{
   const struct {
      const char *command;
      int timeout;
      PolicyError err;
      const char *out;
   } cases[] = {
      {"echo TRUE", 5000, 0, "TRUE\n"},
      {"printf 'no newline'", 5000, 0, "no newline"},
      {"exit 1", 5000, POLICY_ERROR_SCRIPT, nullptr},
      {"echo partial; kill -9 $$", 5000, POLICY_ERROR_SCRIPT, nullptr},
      {"sleep 0.2; echo late", -1, 0, "late\n"},       // no deadline
      {"echo quick", 300, 0, "quick\n"},    // below a second: one whole second
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.command);
      Result r = RunScript(c.command, c.timeout);
      EXPECT_EQ(c.err, r.err);
      EXPECT_EQ(c.out != nullptr, r.handedOut);
      if (c.out != nullptr) {
         EXPECT_EQ(c.out, r.out);
      }
   }
}

TEST(PolicyScriptHost, StandardErrorGoesToTheLogOnSuccessOnly)
{
   LogCapture log;
   EXPECT_EQ(0, RunScript("echo to-log >&2; echo out", 5000).err);
   EXPECT_TRUE(log.Has("PolicyScriptHostRun: stderr from script: to-log\n")) << log.text();
   log.Clear();
   EXPECT_EQ(POLICY_ERROR_SCRIPT, RunScript("echo hidden >&2; exit 3", 5000).err);
   EXPECT_FALSE(log.Has("hidden")) << log.text();
}

TEST(PolicyScriptHost, TimeOutKillsTheScriptAfterWholeSeconds)
{
   mgmtpeer::TempDir tmp;
   std::string pidFile = tmp.File("pid");
   int64_t start = NowMs();
   Result r = RunScript("echo $$ > '" + pidFile + "'; sleep 10 & wait", 2500);
   int64_t took = NowMs() - start;
   EXPECT_EQ(POLICY_ERROR_TIMEOUT, r.err);
   EXPECT_FALSE(r.handedOut);
   // The deadline is the whole seconds of 2500 ms, never less.
   EXPECT_GE(took, 2000);
   std::string pid = oracle::ReadFile(pidFile);
   ASSERT_FALSE(pid.empty());
   EXPECT_NE(0, kill(atoi(pid.c_str()), 0));
   EXPECT_EQ(ESRCH, errno);
   // Its background sleep went with it (same process group).
   std::string left = "?";
   for (int i = 0; i < 200 && !left.empty(); i++) {
      left = oracle::Shell("pgrep -g " + std::to_string(atoi(pid.c_str())) + " -r RSD || true");
      if (!left.empty()) {
         usleep(10000);
      }
   }
   EXPECT_EQ("", left);
}

TEST(PolicyScriptHost, LargeOutputsOnBothPipesComeBackWhole)
{
   LogCapture log;
   Result r = RunScript("head -c 1048576 /dev/zero | tr '\\000' a; "
                  "head -c 300000 /dev/zero | tr '\\000' e >&2", 20000);
   ASSERT_EQ(0, r.err);
   EXPECT_EQ(std::string(1048576, 'a'), r.out);
   EXPECT_TRUE(log.Has(std::string(100, 'e')));
}

// Standard output is capped at 1 MiB (the test above fills it exactly): one byte more
// fails the run with no output, and a script that never stops printing is killed at the
// cap even without a deadline. Standard error past its own cap is left out of the log.
TEST(PolicyScriptHost, OutputPastItsCapFailsTheRun)
{
   const struct {
      const char *what;
      std::string command;
   } cases[] = {
      {"one byte past the cap", "head -c 1048577 /dev/zero | tr '\\000' a"},
      {"printing for ever", "yes"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      LogCapture log;
      Result r = RunScript(c.command, -1);
      EXPECT_EQ(POLICY_ERROR_SCRIPT, r.err);
      EXPECT_FALSE(r.handedOut);
      EXPECT_TRUE(log.Has("script output is larger than 1048576 bytes")) << log.text();
   }
   LogCapture log;
   EXPECT_EQ(0, RunScript("head -c 1000000 /dev/zero | tr '\\000' e >&2; echo ok", 20000).err);
   EXPECT_TRUE(log.Has("stderr from script is larger than 65536 bytes; the rest is left out"));
   EXPECT_LT(log.text().size(), 200000u);
}

TEST(PolicyScriptHost, EnvironmentIsAddedToTheProcesses)
{
   setenv("ZV_SCRIPT_INHERITED", "inherited", 1);
   setenv("ZV_SCRIPT_REPLACED", "old", 1);
   PolicyScriptEnvVar env[] = {{(char *)"ZV_SCRIPT_REPLACED", (char *)"new"},
                               {(char *)"ZV_SCRIPT_EMPTY", (char *)""}};
   Result r = RunScript("echo \"$ZV_SCRIPT_INHERITED:$ZV_SCRIPT_REPLACED:${ZV_SCRIPT_EMPTY+set}\"",
                  5000, env, 2);
   EXPECT_EQ(0, r.err);
   EXPECT_EQ("inherited:new:set\n", r.out);
   unsetenv("ZV_SCRIPT_INHERITED");
   unsetenv("ZV_SCRIPT_REPLACED");
}

// strace attached to this process sees the shell started as "/bin/sh", "sh", "-c".
TEST(PolicyScriptHost, RunsTheSystemShellWithDashC)
{
   mgmtpeer::TempDir tmp;
   std::string trace = tmp.File("trace");
   pid_t tracer = fork();
   ASSERT_GE(tracer, 0);
   if (tracer == 0) {
      std::string self = std::to_string(getppid());
      execlp("strace", "strace", "-f", "-qq", "-e", "trace=execve", "-o", trace.c_str(), "-p",
             self.c_str(), (char *)nullptr);
      _exit(127);
   }
   // Wait (bounded) until the tracer has attached.
   bool attached = false, reaped = false;
   for (int i = 0; i < 500 && !attached; i++) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
         if (line.rfind("TracerPid:", 0) == 0) {
            attached = atoi(line.c_str() + 10) == tracer;
         }
      }
      if (!attached) {
         int st = 0;
         reaped = waitpid(tracer, &st, WNOHANG) == tracer;
         if (reaped) {
            break;
         }
         usleep(10000);
      }
   }
   if (!attached) {
      // Once reaped, its pid may already be someone else's.
      if (!reaped) {
         kill(tracer, SIGKILL);
         waitpid(tracer, nullptr, 0);
      }
      GTEST_SKIP() << "strace could not attach to the test process";
   }
   Result r = RunScript("echo traced", 5000);
   kill(tracer, SIGINT);
   waitpid(tracer, nullptr, 0);
   EXPECT_EQ(0, r.err);
   std::string text = oracle::ReadFile(trace);
   EXPECT_NE(std::string::npos, text.find("execve(\"/bin/sh\", [\"sh\", \"-c\", \"echo traced\"]"))
      << text;
}

} // namespace
