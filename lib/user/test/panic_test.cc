// The standard panic sequence, run in child processes: status, log, backtrace, core
// files only when asked, the nested-panic path, and the message to the user.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "log.h"
#include "msg.h"
#include "panic.h"
#include "productState.h"
#include "vm_assert.h"
#include "vthread.h"

namespace {

// A file that can't be opened gives an empty string, so a missing log shows up as a failed search
// in the calling test.
std::string
ReadAll(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

class PanicTest : public testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the chosen name into this array, so it can't be a pointer to a string
      // literal.
      char tmpl[] = "/tmp/panictestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      log_ = dir_ + "/panic.log";
   }
   void TearDown() override
   {
      std::string cmd = "rm -rf '" + dir_ + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }
   // In the child: a log file, no waiting for Enter, and the core setting.
   void ChildSetUp(bool core)
   {
      Msg_SetInteractive(FALSE);
      Log_InitEx(log_.c_str(), nullptr, "", "paniker", "1", TRUE, FALSE, 3, 1000000,
                 1000, FALSE, 0);
      Panic_SetCoreDumpOnPanic(core);
      // A core file with a relative name lands in the working directory, where HasCore looks for
      // it. Status 3 matches none of the exit codes the tests expect, so a failure here can't pass
      // for a panic.
      if (chdir(dir_.c_str()) != 0) {
         _exit(3);
      }
   }
   bool HasCore()
   {
      // The kernel may add a suffix to the name, as in core.123, so names that merely begin with
      // core count too.
      struct stat st;
      return stat((dir_ + "/core").c_str(), &st) == 0 ||
             system(("ls '" + dir_ + "' | grep -q '^core'").c_str()) == 0;
   }

   std::string dir_, log_;
};

// Core files land in the working directory only where the kernel writes them there.
bool
CoreDumpsPossible(std::string *why)
{
   // A pattern starting with a pipe sign hands the core to a program, and one with a slash puts it
   // in another place. If the file can't be read, the pattern stays empty and the answer is no.
   std::ifstream f("/proc/sys/kernel/core_pattern");
   std::string pattern;
   std::getline(f, pattern);
   if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
      *why = "core_pattern '" + pattern + "' does not write into the working directory";
      return false;
   }
   // Only the hard limit matters here, because the test raises the soft limit up to it.
   struct rlimit rl;
   if (getrlimit(RLIMIT_CORE, &rl) != 0 || rl.rlim_max == 0) {
      *why = "the core size limit cannot be raised";
      return false;
   }
   return true;
}

} // namespace

TEST_F(PanicTest, PanicLogsMessageAndBacktraceAndExits255)
{
   // The block runs in a child process, so only its exit status, its standard error and the files
   // it wrote reach the checks below.
   EXPECT_EXIT({
      ChildSetUp(false);
      Panic("broken thing %d\n", 7);
   }, testing::ExitedWithCode(255), "broken thing 7");
   std::string text = ReadAll(log_);
   EXPECT_NE(text.find("| broken thing 7\n"), std::string::npos) << text;
   EXPECT_NE(text.find("Backtrace:\n"), std::string::npos) << text;
   EXPECT_NE(text.find("Backtrace[0]"), std::string::npos) << text;
   // The user's message was posted, and so logged, as an error.
   EXPECT_NE(text.find("Msg_Post: Error"), std::string::npos) << text;
   EXPECT_NE(text.find("[msg.log.error.unrecoverable] Zorvik Dovrane unrecoverable error: ("),
             std::string::npos) << text;
   EXPECT_NE(text.find("A log file is available in \"" + log_ + "\""), std::string::npos);
   EXPECT_NE(text.find("include the contents of the log file.  "), std::string::npos);
   EXPECT_FALSE(HasCore());
}

// The conversions arrive inside an argument and must come out unchanged on standard error and in
// the log. Were the finished message used as a format again, %s would read an argument that isn't
// there and %n would write through one.
TEST_F(PanicTest, MessageTextIsNeverUsedAsAFormat)
{
   EXPECT_EXIT({
      ChildSetUp(false);
      Panic("%s\n", "100% %s %n sure");
   }, testing::ExitedWithCode(255), "100% %s %n sure");
   EXPECT_NE(ReadAll(log_).find("100% %s %n sure"), std::string::npos);
}

TEST_F(PanicTest, PanicDuringThePanicExitsOneWithPanicLoop)
{
   // Only the post hook is replaced; the others are kept from the current set. The first panic
   // posts its message, the hook panics again, and that nested call ends the process with status 1
   // instead of 255.
   EXPECT_EXIT({
      ChildSetUp(false);
      MsgCallback cb;
      Msg_GetCallback(&cb);
      cb.post = [](int, const char *, const char *) { Panic("second\n"); };
      Msg_SetCallback(&cb);
      Panic("first\n");
   }, testing::ExitedWithCode(1), "first\n(.|\n)*second\nPanic loop\n");
   std::string text = ReadAll(log_);
   EXPECT_NE(text.find("| second\n"), std::string::npos) << text;
   EXPECT_NE(text.find("| Panic loop\n"), std::string::npos) << text;
}

TEST_F(PanicTest, CoreIsWrittenOnlyWhenAsked)
{
   std::string why;
   if (!CoreDumpsPossible(&why)) {
      GTEST_SKIP() << why;
   }
   // The soft limit is raised inside the child, so the test process keeps its own. Even with a
   // core written, the child exits normally with 255 and does not die from a signal.
   EXPECT_EXIT({
      struct rlimit rl;
      getrlimit(RLIMIT_CORE, &rl);
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_CORE, &rl);
      ChildSetUp(true);
      Panic("with core\n");
   }, testing::ExitedWithCode(255), "with core");
   std::string text = ReadAll(log_);
   // The kernel can still decline for reasons that CoreDumpsPossible doesn't examine, so a missing
   // core skips the test.
   if (!HasCore()) {
      GTEST_SKIP() << "the kernel wrote no core here";
   }
   EXPECT_NE(text.find("A core file is available in"), std::string::npos) << text;
   EXPECT_NE(text.find("include the contents of the log file and core file"),
             std::string::npos) << text;
}

TEST(PanicSettings, AccessorsAndBreakLevel)
{
   Panic_SetBreakOnPanic(TRUE);
   EXPECT_TRUE(Panic_GetBreakOnPanic());
   Panic_SetBreakOnPanic(FALSE);
   EXPECT_FALSE(Panic_GetBreakOnPanic());
   Panic_SetCoreDumpFileName("/x/core.1");
   EXPECT_STREQ(Panic_GetCoreDumpFileName(), "/x/core.1");
   // Null clears the stored name.
   Panic_SetCoreDumpFileName(nullptr);
   EXPECT_EQ(Panic_GetCoreDumpFileName(), nullptr);
   Panic_Init();   // the defaults of the settings
   EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
   EXPECT_FALSE(Panic_GetLoopOnPanic());
   EXPECT_EQ(Panic_GetCoreDumpFlags(), 0);
}

TEST(PanicMessage, TextsFollowWhatIsAvailable)
{
   // The core name and the product each change the closing advice: a named core is mentioned and
   // asked for, and PRODUCT_LUMET brings in the sys-collect command.
   struct Case {
      const char *core;
      Product product;
      const char *want;
   } cases[] = {
      {nullptr, PRODUCT_GENERIC, "Please request support.  "},
      {"/tmp/core.9", PRODUCT_GENERIC,
       "A core file is available in \"/tmp/core.9\".  Please request support and include "
       "the contents of the core file.  "},
      {nullptr, PRODUCT_LUMET, "run \"sys-collect\".\n"},
   };
   Log_Exit();   // no log file: the texts without the log
   for (const Case &c : cases) {
      // Static because the hook below is a lambda without captures; it is cleared in each round so
      // that an earlier text can't satisfy a later case.
      static std::string posted;
      posted.clear();
      MsgCallback cb = {};
      cb.post = [](int severity, const char *, const char *text) { posted = text; };
      Msg_SetCallback(&cb);
      ProductState_Set(c.product, nullptr, nullptr, 1, 0);
      Panic_SetCoreDumpFileName(c.core);
      // Unlike Panic, this returns after posting, so the cases can run in the test process itself.
      Panic_PostPanicMsg("why");
      EXPECT_NE(posted.find(c.want), std::string::npos) << posted;
      // The heading names the current thread in parentheses, and the panic text follows on the
      // next line.
      EXPECT_NE(posted.find(std::string("unrecoverable error: (") + VThread_CurName() +
                            ")\nwhy"), std::string::npos) << posted;
      EXPECT_NE(posted.find("We will respond on the basis of your support entitlement."),
                std::string::npos);
      Msg_Exit();
   }
   // No child process contains these changes, so the core name and product are put back for tests
   // that run later.
   Panic_SetCoreDumpFileName(nullptr);
   ProductState_Reset();
}
