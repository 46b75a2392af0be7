// A private root for the kernel-module library's tests: /proc and /lib/modules below a
// temporary directory (the library's test seam), a private HOME whose ~/.zorvik/config
// holds the installer answers, a private TMPDIR, the stand-ins of tests/support/modconfig
// first in PATH and the installer program in ZORVIK_INSTALLER. The log is captured.
#ifndef ZV_TEST_MODCONF_ROOT_H
#define ZV_TEST_MODCONF_ROOT_H

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "file.h"
#include "installerdb.h"
#include "log.h"
#include "logCapture.h"
#include "modconfInt.h"
#include "preference.h"

namespace modconfTest {

inline bool
Logged(const std::string &text)
{
   return ProgramLogCapture().Has(text);
}

inline void
WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << text;
   f.close();
   chmod(path.c_str(), mode);
}

inline std::string
ReadFile(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

inline bool
Sh(const std::string &cmd)
{
   return system(cmd.c_str()) == 0;
}

inline std::string
Quote(const std::string &s)
{
   std::string q = "'";
   for (char c : s) {
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return q + "'";
}

class Root : public testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/modconfXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root_ = tmpl;
      struct utsname u;
      ASSERT_EQ(uname(&u), 0);
      release_ = u.release;
      version_ = u.version;
      smp_ = std::string(u.version).find(" SMP ") != std::string::npos;
      standins_ = std::string(ZV_SOURCE_DIR) + "/tests/support/modconfig";

      for (const char *d : {"/home/.zorvik", "/tmp", "/bin", "/installer", "/init.d",
                            "/proc", "/lib", "/libdir/modules/source",
                            "/libdir/modules/binary"}) {
         ASSERT_TRUE(Sh("mkdir -p " + Quote(root_ + d)));
      }
      ASSERT_TRUE(Sh("mkdir -p " + Quote(ModulesDir())));
      for (const char *s : {"insmod", "rmmod", "modinfo", "depmod"}) {
         ASSERT_EQ(symlink((standins_ + "/" + s).c_str(), (root_ + "/bin/" + s).c_str()), 0);
      }
      ASSERT_TRUE(Sh("cp " + Quote(standins_ + "/zorvik-installer") + " " +
                     Quote(root_ + "/installer/")));
      for (const char *s : {"zorvik", "network"}) {
         ASSERT_TRUE(Sh("cp " + Quote(standins_ + "/initscript") + " " +
                        Quote(root_ + "/init.d/" + s)));
      }
      WriteFile(root_ + "/proc/modules", "");
      WriteFile(root_ + "/proc/kallsyms", "ffffffff81000000 T _text\nffffffff810a0000 T printk\n");
      WriteFile(root_ + "/proc/version", "Linux version " + release_ +
                " (builder@host) (gcc version 4.1.2 20070626 (Red Hat 4.1.2-14)) #1 SMP\n");
      answers_ = {{"libdir", root_ + "/libdir"},
                  {"bindir", root_ + "/bin"},
                  {"initscriptdir", root_ + "/init.d"}};
      WriteAnswers();

      Save("HOME", root_ + "/home");
      Save("TMPDIR", root_ + "/tmp");
      Save("ZORVIK_INSTALLER", root_ + "/installer");
      Save("ZV_STANDIN_ROOT", root_);
      const char *path = getenv("PATH");
      Save("PATH", root_ + "/bin:" + std::string(path != NULL ? path : "/usr/bin:/bin"));
      Save("CC", "");
      unsetenv("CC");
      Save("ZORVIK_SKIP_SERVICES", "");
      unsetenv("ZORVIK_SKIP_SERVICES");

      StartLogCapture();
      ModConfSetTestRoot(root_.c_str());
   }

   void TearDown() override
   {
      ModConf_Exit();
      InstallerDB_Exit();
      Preference_Exit();
      ModConfSetTestRoot(NULL);
      modConfState = ModConfState();
      // The program's log capture stays: the next case's SetUp only clears it.
      for (auto &e : saved_) {
         if (e.second.first) {
            setenv(e.first.c_str(), e.second.second.c_str(), 1);
         } else {
            unsetenv(e.first.c_str());
         }
      }
      Sh("chmod -R u+w " + Quote(root_) + " 2>/dev/null; rm -rf " + Quote(root_));
   }

   void Save(const std::string &name, const std::string &value)
   {
      if (saved_.find(name) == saved_.end()) {
         const char *old = getenv(name.c_str());
         saved_[name] = {old != NULL, old != NULL ? old : ""};
      }
      setenv(name.c_str(), value.c_str(), 1);
   }

   void WriteAnswers()
   {
      std::string text;
      for (auto &a : answers_) {
         text += a.first + " = \"" + a.second + "\"\n";
      }
      WriteFile(root_ + "/home/.zorvik/config", text);
   }

   // Preferences, the installer database and the library, as the tool starts them.
   bool Open()
   {
      Preference_Exit();
      Preference_IDontWantPoll();
      Preference_Init();
      return InstallerDB_Init() && ModConf_Init();
   }

   std::string ModulesDir() const { return root_ + "/lib/modules/" + release_; }
   std::string MiscDir() const { return ModulesDir() + "/misc"; }
   std::string LibDir() const { return root_ + "/libdir"; }
   std::string Events() const { return ReadFile(root_ + "/events"); }
   std::string Register() const { return ReadFile(root_ + "/installer/register"); }
   std::string ProcModules() const { return ReadFile(root_ + "/proc/modules"); }

   std::string root_;
   std::string release_;
   std::string version_;
   bool smp_ = false;
   std::string standins_;
   std::map<std::string, std::string> answers_;
   std::map<std::string, std::pair<bool, std::string>> saved_;
};

} // namespace modconfTest

#endif // ZV_TEST_MODCONF_ROOT_H
