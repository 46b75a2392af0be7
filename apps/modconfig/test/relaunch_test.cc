// Relaunch as root: the su helper's one command line (quoted paths, the minor flag,
// nothing of the compiler when every module is pre-built), the helper executed from
// the installer's bin directory with exactly that one argument, a warning without a bin
// directory, and the error box and status 2 when the helper cannot be executed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "errorBox.h"
#include "modconfRoot.h"
#include "module.h"
#include "relaunch.h"

using namespace modconfTest;

namespace {

std::vector<std::string>
SplitNul(const std::string &text)
{
   std::vector<std::string> words;
   for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
        start = end + 1) {
      words.push_back(text.substr(start, end - start));
   }
   return words;
}

class ModconfRelaunch : public Root {
protected:
   void SetUp() override
   {
      Root::SetUp();
      // The su helper's stand-in: it insists on one argument, keeps it, and keeps the
      // words its shell makes of it, as the helper's shell would run it.
      WriteFile(root_ + "/bin/zorvik-gksu",
                "#!/bin/sh\n"
                "out=\"${0%/*}/../gksu\"\n"
                "printf '%s' \"$#\" > \"$out.argc\"\n"
                "[ $# -eq 1 ] || exit 9\n"
                "printf '%s' \"$1\" > \"$out.command\"\n"
                "eval \"set -- $1\"\n"
                "for w; do printf '%s\\0' \"$w\"; done > \"$out.words\"\n"
                "exit 0\n",
                0755);
      relaunch_ = "'/opt/zv tools/launch' --icon='zv' --appname='Zorvik'";
      relaunchWords_ = {"/opt/zv tools/launch", "--icon=zv", "--appname=Zorvik"};
   }

   // Runs RelaunchAsRoot in a child, as the process it replaces; its exit status.
   int RelaunchInChild(const modconfig::ModuleList &mods, const std::string &gcc,
                       const std::string &headers, bool minor)
   {
      pid_t pid = fork();
      if (pid == 0) {
         int r = modconfig::RelaunchAsRoot(nullptr, relaunch_, gcc, headers, minor, mods);
         _exit(r == -1 ? 70 : 71);
      }
      int status = -1;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

   modconfig::ModuleList OneModuleToBuild()
   {
      std::string list = LibDir() + "/modules/modules.xml";
      WriteFile(list, "<modules><module name=\"zci\" required=\"true\" description=\"C\"/>"
                      "</modules>");
      modconfig::ModuleList mods;
      EXPECT_TRUE(modconfig::LoadModuleList(mods, list));
      return mods;
   }

   Glib::ustring relaunch_;
   std::vector<std::string> relaunchWords_;
};

TEST(ModconfRootCommand, Shape)
{
   const struct {
      bool prebuilt, minor;
      const char *expected;
   } cases[] = {
      {false, false, "R --gcc='/usr/bin/gcc' --headers='/usr/src/h/include'  "},
      {false, true, "R --gcc='/usr/bin/gcc' --headers='/usr/src/h/include' --gcc-ignore-minor "},
      {true, false, "R    "},
      {true, true, "R   --gcc-ignore-minor "},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(modconfig::RootCommand("R", "/usr/bin/gcc", "/usr/src/h/include", c.minor,
                                       c.prebuilt),
                c.expected);
   }
   // An empty path still goes, as an empty word.
   EXPECT_EQ(modconfig::RootCommand("R", "", "", false, false), "R --gcc='' --headers=''  ");
}

TEST_F(ModconfRelaunch, ExecutesTheSuHelperWithOneCommandLine)
{
   ASSERT_TRUE(Open());
   const std::string gcc = "/opt/gcc 12/bin/it's gcc";
   const std::string headers = "/usr/src/linux \"headers\"/include";
   const struct {
      bool toBuild, minor;
      std::vector<std::string> tail;  // the words after the relaunch command's
   } cases[] = {
      {true, false, {"--gcc=" + gcc, "--headers=" + headers}},
      {true, true, {"--gcc=" + gcc, "--headers=" + headers, "--gcc-ignore-minor"}},
      {false, false, {}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "toBuild " << c.toBuild << " minor " << c.minor);
      modconfig::ModuleList mods = c.toBuild ? OneModuleToBuild() : modconfig::ModuleList();
      EXPECT_EQ(RelaunchInChild(mods, gcc, headers, c.minor), 0);
      EXPECT_EQ(ReadFile(root_ + "/gksu.argc"), "1");
      EXPECT_EQ(ReadFile(root_ + "/gksu.command"),
                modconfig::RootCommand(relaunch_, gcc, headers, c.minor, !c.toBuild));
      std::vector<std::string> words = relaunchWords_;
      words.insert(words.end(), c.tail.begin(), c.tail.end());
      EXPECT_EQ(SplitNul(ReadFile(root_ + "/gksu.words")), words);
   }
   // Every module pre-built and no flag: the relaunch command and four blanks.
   EXPECT_EQ(ReadFile(root_ + "/gksu.command"), relaunch_ + "    ");
}

TEST_F(ModconfRelaunch, WithoutBinDirItWarnsAndStays)
{
   answers_["bindir"] = "";
   WriteAnswers();
   ASSERT_TRUE(Open());
   modconfig::ModuleList none;
   EXPECT_EQ(modconfig::RelaunchAsRoot(nullptr, relaunch_, "/g", "/h", false, none), -1);
   EXPECT_EQ(LogCapture::Warnings(),
             (std::vector<std::string>{"Unable to relaunch, BINDIR is not set.\n"}));
   EXPECT_FALSE(File_Exists((root_ + "/gksu.argc").c_str()));
}

TEST_F(ModconfRelaunch, MissingSuHelperShowsTheErrorAndGivesTwo)
{
   std::string why;
   if (!StartGtk(why)) {
      GTEST_SKIP() << why;
   }
   ASSERT_EQ(unlink((root_ + "/bin/zorvik-gksu").c_str()), 0);
   ASSERT_TRUE(Open());
   Gtk::Window window;
   modconfig::ModuleList none;
   ErrorBoxWatch watch;
   EXPECT_EQ(modconfig::RelaunchAsRoot(&window, relaunch_, "/g", "/h", false, none), 2);
   EXPECT_EQ(watch.Seen(), 1);
   EXPECT_EQ(watch.Text(), "Unable to relaunch program with root access.");
   EXPECT_TRUE(watch.Modal());
   EXPECT_EQ(watch.TransientFor(), &window);
   EXPECT_TRUE(Logged("Relaunching with " + root_ + "/bin/zorvik-gksu " + relaunch_ + "    "));
}

} // namespace
