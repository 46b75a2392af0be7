// zorvik-modconfig as it starts: the option statuses and messages, nothing to do when
// every module is installed (status 0, the log in the private temporary directory,
// stale logs removed but not the current one, a locked one or other names), status 2
// without a module list, and a failed start-up step on standard error, in an error box
// and as status 1. The tests' build of the program reaches /proc and /lib/modules
// below the fixture's root; an Xvfb of the test's own is its display.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileLock.h"
#include "modconfRoot.h"
#include "utilSafeTmp.h"
#include "xvfb.h"

using namespace modconfTest;

namespace {

struct Result {
   int status = -1;
   pid_t pid = -1;
   std::string out, err;
};

class ModconfProgram : public Root {
protected:
   void SetUp() override
   {
      Root::SetUp();
      if (!xvfb_.Start("640x480x24", {"-noreset"})) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      Save("DISPLAY", xvfb_.Display());
      char *dir = Util_GetSafeTmpDir(FALSE);
      ASSERT_NE(dir, nullptr);
      safeDir_ = dir;
      free(dir);
   }

   // Runs the program (after wrapper's words, when given); answer, when given, runs
   // while it does (for its error box).
   Result Run(const std::vector<std::string> &args, const std::string &answer = "",
              const std::vector<std::string> &wrapper = {})
   {
      std::string out = root_ + "/out", err = root_ + "/err";
      Result r;
      r.pid = fork();
      if (r.pid == 0) {
         dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
         dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
         std::string prog = std::string(ZV_BINARY_DIR) + "/apps/modconfig/zorvik-modconfig-seam";
         std::vector<const char *> argv;
         for (const auto &w : wrapper) {
            argv.push_back(w.c_str());
         }
         argv.push_back(wrapper.empty() ? "zorvik-modconfig" : prog.c_str());
         for (const auto &a : args) {
            argv.push_back(a.c_str());
         }
         argv.push_back(nullptr);
         execv(wrapper.empty() ? prog.c_str() : wrapper[0].c_str(),
               const_cast<char *const *>(argv.data()));
         _exit(127);
      }
      // Without a child, waitpid and kill below would take -1 as "every process".
      if (r.pid < 0) {
         ADD_FAILURE() << "fork failed";
         return r;
      }
      if (!answer.empty()) {
         EXPECT_TRUE(Sh(answer));
      }
      int status = 0;
      pid_t done = 0;
      for (int i = 0; i < 6000 && (done = waitpid(r.pid, &status, WNOHANG)) == 0; i++) {
         struct timespec ts = {0, 10 * 1000 * 1000};
         nanosleep(&ts, nullptr);
      }
      if (done == 0) {
         kill(r.pid, SIGKILL);
         waitpid(r.pid, &status, 0);
         ADD_FAILURE() << "the program did not end";
      }
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      r.out = ReadFile(out);
      r.err = ReadFile(err);
      return r;
   }

   std::string LogOf(const Result &r) const
   {
      return safeDir_ + "/setup-" + std::to_string(r.pid) + ".log";
   }

   void AllInstalled()
   {
      WriteFile(LibDir() + "/modules/modules.xml",
                "<modules><module name=\"zci\" required=\"true\" description=\"C\"/>"
                "</modules>");
      ASSERT_TRUE(Sh("mkdir -p " + Quote(MiscDir())));
      WriteFile(MiscDir() + "/zci.o", "object");
   }

   const std::vector<std::string> caller_ = {"--launcher", "/opt/l", "--icon", "zv",
                                             "--appname", "Zorvik"};
   XvfbServer xvfb_;
   std::string safeDir_;
};

TEST_F(ModconfProgram, OptionStatuses)
{
   AllInstalled();
   const struct {
      std::vector<std::string> args;
      int status;
      const char *err;  // on standard error, after "Logging to"
      const char *out;
   } cases[] = {
      {{}, 2, "Path to launcher is required.\n", ""},
      {{"--launcher", "/opt/l", "--icon", "", "--appname", "Zorvik"}, 2,
       "Icon name must be set.\n", ""},
      {{"--launcher", "/opt/l", "--icon", "zv"}, 2, "Application name must be set.\n", ""},
      {{"--foo", "--launcher", "/opt/l"}, 2, "Failed to parse options.\nUnknown option --foo\n",
       ""},
      {{"--help"}, 0, "", "--launcher=LAUNCHER"},
      {caller_, 0, "", ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      Result r = Run(c.args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err, "Logging to " + LogOf(r) + "\n" + c.err);
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
   }
}

TEST_F(ModconfProgram, NothingMissingEndsAtOnceAndCleansOldLogs)
{
   AllInstalled();
   for (const char *name : {"setup-1.log", "setup.log", "setup.txt", "xsetup.log", "setup",
                            "setup-7.log"}) {
      WriteFile(safeDir_ + "/" + name, "old");
   }
   // Another process holds the lock of one log for longer than the tool waits.
   int held[2], release[2];
   ASSERT_EQ(pipe(held), 0);
   ASSERT_EQ(pipe(release), 0);
   pid_t holder = fork();
   if (holder == 0) {
      close(release[1]);
      int e = 0;
      FileLockToken *t = FileLock_Lock((safeDir_ + "/setup-7.log").c_str(), FALSE, 0, &e);
      char c = t != nullptr ? 'y' : 'n';
      (void)!write(held[1], &c, 1);
      (void)!read(release[0], &c, 1);
      _exit(0);
   }
   close(held[1]);
   close(release[0]);
   char c = 0;
   ASSERT_EQ(read(held[0], &c, 1), 1);
   ASSERT_EQ(c, 'y');

   Result r = Run(caller_);
   close(release[1]);
   waitpid(holder, nullptr, 0);
   close(held[0]);

   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "Logging to " + LogOf(r) + "\n");
   EXPECT_TRUE(File_Exists(LogOf(r).c_str()));
   for (const char *gone : {"setup-1.log", "setup.log"}) {
      EXPECT_FALSE(File_Exists((safeDir_ + "/" + gone).c_str())) << gone;
   }
   for (const char *kept : {"setup.txt", "xsetup.log", "setup", "setup-7.log"}) {
      EXPECT_EQ(ReadFile(safeDir_ + "/" + kept), "old") << kept;
   }

   // The next run removes this run's log, which nobody holds now.
   Result next = Run(caller_);
   EXPECT_EQ(next.status, 0);
   EXPECT_FALSE(File_Exists(LogOf(r).c_str()));
   EXPECT_FALSE(File_Exists((safeDir_ + "/setup-7.log").c_str()));
}

TEST_F(ModconfProgram, NoModuleListGivesTwo)
{
   Result r = Run(caller_);
   EXPECT_EQ(r.status, 2) << r.err;
   EXPECT_EQ(r.err, "Logging to " + LogOf(r) + "\n");
   EXPECT_NE(ReadFile(LogOf(r)).find("Unable to load kernel module list from " + LibDir() +
                                     "/modules/modules.xml"),
             std::string::npos);
}

TEST_F(ModconfProgram, FailedStepShowsItsTextAndGivesOne)
{
   if (!Sh("command -v xdotool >/dev/null")) {
      GTEST_SKIP() << "no xdotool";
   }
   AllInstalled();
   // The box appears once the program has failed; Return answers it.
   const std::string answer =
      "id=$(timeout 30 xdotool search --sync --onlyvisible --name '^Error$' | head -n 1) && "
      "[ -n \"$id\" ] && xdotool key --window \"$id\" Return";

   Save("ZORVIK_INSTALLER", "");
   unsetenv("ZORVIK_INSTALLER");
   Result r = Run(caller_, answer);
   EXPECT_EQ(r.status, 1) << r.err;
   EXPECT_EQ(r.err, "Logging to " + LogOf(r) + "\nUnable to initialize installer database\n");
   setenv("ZORVIK_INSTALLER", (root_ + "/installer").c_str(), 1);

   // A mount over the module library's build directory, in a mount namespace of the
   // program's own, keeps the library from making it afresh.
   ASSERT_TRUE(Sh("mkdir -p " + Quote(safeDir_ + "/modules")));
   if (!Sh("unshare -m --propagation private mount -t tmpfs none " +
           Quote(safeDir_ + "/modules") + " 2>/dev/null")) {
      GTEST_SKIP() << "no private mount namespace here";
   }
   r = Run(caller_, answer,
           {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            "mount -t tmpfs none \"$1\" && shift && exec \"$@\"", "sh",
            safeDir_ + "/modules"});
   EXPECT_EQ(r.status, 1) << r.err;
   EXPECT_EQ(r.err,
             "Logging to " + LogOf(r) + "\nUnable to initialize module building library\n");
}

} // namespace
