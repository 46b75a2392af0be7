// The module tool's command line: the three options that name the caller are required
// (each with its own warning), an unknown option reports GLib's text, --help ends the
// process with 0, and the relaunch command gives sh each value back as one word.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "errorBox.h"
#include "logCapture.h"
#include "modconfRoot.h"
#include "options.h"

using namespace modconfTest;

namespace {

struct Parsed {
   bool ok = false;
   Glib::ustring launcher, gcc, headers, icon, appName;
   bool minor = false;
};

Parsed
Parse(const std::vector<std::string> &args)
{
   std::vector<std::string> words = {"zorvik-modconfig"};
   words.insert(words.end(), args.begin(), args.end());
   std::vector<char *> argv;
   for (auto &w : words) {
      argv.push_back(const_cast<char *>(w.c_str()));
   }
   argv.push_back(nullptr);
   Parsed p;
   p.ok = modconfig::ParseOptions(static_cast<int>(words.size()), argv.data(), p.launcher,
                                  p.gcc, p.headers, p.icon, p.appName, p.minor);
   return p;
}

std::string
AllWarnings()
{
   std::string all;
   for (const auto &w : LogCapture::Warnings()) {
      all += w;
   }
   return all;
}

// The words sh makes of the command with eval, as the su helper's shell would.
std::vector<std::string>
ShellWords(const std::string &command)
{
   int fds[2];
   EXPECT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl("/bin/sh", "sh", "-c", "eval \"set -- $1\"; for w; do printf '%s\\0' \"$w\"; done",
            "sh", command.c_str(), (char *)nullptr);
      _exit(127);
   }
   close(fds[1]);
   std::string out;
   char buf[256];
   ssize_t n;
   while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      out.append(buf, n);
   }
   close(fds[0]);
   int status = 0;
   waitpid(pid, &status, 0);
   EXPECT_EQ(status, 0) << command;
   std::vector<std::string> words;
   for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos;
        start = end + 1) {
      words.push_back(out.substr(start, end - start));
   }
   return words;
}

class ModconfOptions : public testing::Test {
protected:
   void SetUp() override
   {
      std::string why;
      if (!StartGtk(why)) {
         GTEST_SKIP() << why;
      }
   }
   LogCapture log_;
};

TEST_F(ModconfOptions, RequiredOptionsAndUnknownOnes)
{
   const struct {
      std::vector<std::string> args;
      const char *warning;  // the one warning, or none when accepted
   } cases[] = {
      {{}, "Path to launcher is required.\n"},
      {{"--launcher", ""}, "Path to launcher is required.\n"},
      {{"--launcher", "/l", "--appname", "A"}, "Icon name must be set.\n"},
      {{"--launcher", "/l", "--icon", "", "--appname", "A"}, "Icon name must be set.\n"},
      {{"--launcher=/l", "--icon=i"}, "Application name must be set.\n"},
      // GLib names the option it does not know; the required checks do not run.
      {{"--foo"}, "Failed to parse options.\nUnknown option --foo\n"},
      {{"--launcher", "/l", "--icon", "i", "--appname"}, "Failed to parse options.\n"},
      {{"--launcher", "/l", "--icon", "i", "--appname", "A"}, nullptr},
   };
   for (const auto &c : cases) {
      log_.Clear();
      Parsed p = Parse(c.args);
      std::string warnings = AllWarnings();
      SCOPED_TRACE(testing::PrintToString(c.args));
      if (c.warning == nullptr) {
         EXPECT_TRUE(p.ok);
         EXPECT_EQ(warnings, "");
      } else {
         EXPECT_FALSE(p.ok);
         EXPECT_EQ(warnings.rfind(c.warning, 0), 0u) << warnings;
         EXPECT_EQ(LogCapture::Warnings().size(), 1u) << warnings;
      }
   }
}

TEST_F(ModconfOptions, ValuesReachTheirVariables)
{
   Parsed p = Parse({"--gcc-ignore-minor", "--launcher", "/opt/a b/launch", "--icon=zv-icon",
                     "--appname", "Zorvik App", "--gcc", "/usr/bin/gcc-12",
                     "--headers=/usr/src/linux headers/include"});
   ASSERT_TRUE(p.ok) << AllWarnings();
   EXPECT_EQ(p.launcher, "/opt/a b/launch");
   EXPECT_EQ(p.icon, "zv-icon");
   EXPECT_EQ(p.appName, "Zorvik App");
   EXPECT_EQ(p.gcc, "/usr/bin/gcc-12");
   EXPECT_EQ(p.headers, "/usr/src/linux headers/include");
   EXPECT_TRUE(p.minor);

   Parsed plain = Parse({"--launcher", "l", "--icon", "i", "--appname", "a"});
   ASSERT_TRUE(plain.ok);
   EXPECT_FALSE(plain.minor);
   EXPECT_EQ(plain.gcc, "");
   EXPECT_EQ(plain.headers, "");
}

TEST_F(ModconfOptions, HelpPrintsTheOptionsAndEndsWithZero)
{
   char out[] = "/tmp/modconfHelpXXXXXX";
   int fd = mkstemp(out);
   ASSERT_GE(fd, 0);
   pid_t pid = fork();
   if (pid == 0) {
      dup2(fd, 1);
      Parse({"--help"});
      _exit(99);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   close(fd);
   std::string help = ReadFile(out);
   unlink(out);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   for (const char *line : {"--launcher=LAUNCHER", "Path to launcher script", "--icon=PATH",
                            "--appname=NAME", "Application name to use", "--gcc=GCC",
                            "--headers=HEADERS", "Path to kernel headers",
                            "--gcc-ignore-minor", "Accept minor incompatibilities with gcc",
                            "--display"}) {
      EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
   }
}

TEST(ModconfRelaunchCommand, EachValueIsOneShellWord)
{
   const struct {
      const char *launcher, *icon, *appName;
   } cases[] = {
      {"/usr/bin/zorvik-modules", "zorvik", "Zorvik"},
      {"/opt/my tools/launch me", "icon name", "Zorvik Work Station"},
      {"/opt/it's/launcher", "a'b\"c", "$HOME `id` ; rm -rf x"},
      {"/l\nnext", "\\", "*"},
   };
   for (const auto &c : cases) {
      std::string command = modconfig::RelaunchCommand(c.launcher, c.icon, c.appName);
      EXPECT_EQ(ShellWords(command),
                (std::vector<std::string>{c.launcher, std::string("--icon=") + c.icon,
                                          std::string("--appname=") + c.appName}))
         << command;
   }
   EXPECT_EQ(modconfig::RelaunchCommand("/l", "i", "A"), "'/l' --icon='i' --appname='A'");
}

} // namespace
