// The help browser: the saved loader and GTK variables come back in the browser's
// processes only, the browser is chosen by the KDE rule, the preference or the first
// candidate in PATH, -remote is tried first where it should be and a failing one falls
// back to one launch, and without any browser an error box says how to name one. The
// browsers are stand-in scripts on a private PATH that record their arguments and the
// eight variables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "browser.h"
#include "errorBox.h"
#include "freshProcess.h"
#include "modconfRoot.h"
#include "productState.h"

using namespace modconfTest;

namespace {

const char *const kSaved[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "PANGO_RC_FILE",
                              "GDK_PIXBUF_MODULE_FILE", "GTK_IM_MODULE_FILE",
                              "FONTCONFIG_PATH", "GTK2_RC_FILES", "GTK_PATH"};

struct Call {
   std::vector<std::string> words;  // the program's name, then its arguments
   std::vector<std::string> env;    // "NAME=value" or "NAME unset", in kSaved order
};

class ModconfBrowser : public Root {
protected:
   void SetUp() override
   {
      Root::SetUp();
      bin_ = root_ + "/browsers";
      calls_ = root_ + "/calls";
      ASSERT_TRUE(Sh("mkdir -p " + Quote(bin_)));
      Save("LD_LIBRARY_PATH", "/tool/lib");
      for (const char *v : {"KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
         Save(v, "");
         unsetenv(v);
      }
      for (const char *v : kSaved) {
         Save(std::string("ZORVIK_") + v, "");
         unsetenv((std::string("ZORVIK_") + v).c_str());
      }
   }

   // A browser stand-in at path: it appends its record to the calls file and answers
   // -remote with the status in remote-status (1 when there is none).
   void Browser(const std::string &path)
   {
      std::string vars;
      for (const char *v : kSaved) {
         vars += std::string(" ") + v;
      }
      WriteFile(path,
                "#!/bin/sh\n"
                "rec=\"call ${0##*/}\n\"\n"
                "for a; do rec=\"${rec}arg $a\n\"; done\n"
                "for v in" + vars + "; do\n"
                "  if eval \"[ \\\"\\${$v+set}\\\" = set ]\"; then eval \"val=\\$$v\";"
                " rec=\"${rec}env $v=$val\n\"; else rec=\"${rec}env $v unset\n\"; fi\n"
                "done\n"
                "printf '%send\\n' \"$rec\" >> " + Quote(calls_) + "\n"
                "if [ \"$1\" = -remote ]; then\n"
                "  st=1; [ -r " + Quote(root_ + "/remote-status") + " ] && read st < " +
                Quote(root_ + "/remote-status") + "\n"
                "  exit \"$st\"\n"
                "fi\n",
                0755);
   }

   // The preference layers and the installer database, with the private PATH.
   void Start(const std::string &webBrowserPref = "")
   {
      if (webBrowserPref.empty()) {
         unlink((root_ + "/home/.zorvik/preferences").c_str());
      } else {
         WriteFile(root_ + "/home/.zorvik/preferences",
                   "pref.webBrowser = \"" + webBrowserPref + "\"\n");
      }
      Preference_Exit();
      Preference_IDontWantPoll();
      Preference_Init();
      ASSERT_TRUE(InstallerDB_Init());
      Save("PATH", bin_);
   }

   static std::string Env(const char *name)
   {
      const char *v = getenv(name);
      return v != nullptr ? std::string(name) + "=" + v : std::string(name) + " unset";
   }

   std::vector<Call> Calls() const
   {
      std::vector<Call> calls;
      std::istringstream in(ReadFile(calls_));
      std::string line;
      Call c;
      while (std::getline(in, line)) {
         if (line.rfind("call ", 0) == 0 || line.rfind("arg ", 0) == 0) {
            c.words.push_back(line.substr(line.find(' ') + 1));
         } else if (line.rfind("env ", 0) == 0) {
            c.env.push_back(line.substr(4));
         } else if (line == "end") {
            calls.push_back(c);
            c = Call();
         }
      }
      return calls;
   }

   // The calls once there are n of them (the launch does not wait for the browser).
   std::vector<Call> WaitForCalls(size_t n) const
   {
      for (int i = 0; i < 1000 && Calls().size() < n; i++) {
         struct timespec ts = {0, 10 * 1000 * 1000};
         nanosleep(&ts, nullptr);
      }
      return Calls();
   }

   std::string bin_;
   std::string calls_;
};

TEST_F(ModconfBrowser, SavedVariablesComeBackInTheBrowserOnly)
{
   // The browser is chosen once per process: each case is a first use.
   freshprocess::Run([&] {
      Browser(bin_ + "/galeon");
      Start();
      Save("GTK_PATH", "/tool/gtk");
      Save("FONTCONFIG_PATH", "/tool/fc");
      Save("ZORVIK_GTK_PATH", "1/caller/gtk");
      Save("ZORVIK_FONTCONFIG_PATH", "0");

      const struct {
         const char *saved;     // ZORVIK_LD_LIBRARY_PATH, or none
         const char *expected;  // LD_LIBRARY_PATH in the browser
      } cases[] = {
         {"1/usr/lib", "LD_LIBRARY_PATH=/usr/lib"},
         {"0", "LD_LIBRARY_PATH unset"},
         {nullptr, "LD_LIBRARY_PATH=/tool/lib"},
         {"", "LD_LIBRARY_PATH=/tool/lib"},
         {"1", "LD_LIBRARY_PATH="},
         {"2/other", "LD_LIBRARY_PATH=/tool/lib"},
      };
      size_t n = 0;
      for (const auto &c : cases) {
         SCOPED_TRACE(c.saved != nullptr ? c.saved : "(unset)");
         if (c.saved != nullptr) {
            setenv("ZORVIK_LD_LIBRARY_PATH", c.saved, 1);
         } else {
            unsetenv("ZORVIK_LD_LIBRARY_PATH");
         }
         std::string url = "file:///guide/" + std::to_string(n) + ".html";
         modconfig::OpenURL(url);
         std::vector<Call> calls = WaitForCalls(++n);
         ASSERT_EQ(calls.size(), n);
         EXPECT_EQ(calls.back().words, (std::vector<std::string>{"galeon", url}));
         std::vector<std::string> env;
         for (const char *v : kSaved) {
            env.push_back(std::string(v) == "LD_LIBRARY_PATH" ? c.expected
                          : std::string(v) == "GTK_PATH"      ? "GTK_PATH=/caller/gtk"
                          : std::string(v) == "FONTCONFIG_PATH" ? "FONTCONFIG_PATH unset"
                                                                : Env(v));
         }
         EXPECT_EQ(calls.back().env, env);
      }
      // The tool itself keeps its own values.
      EXPECT_EQ(Env("LD_LIBRARY_PATH"), "LD_LIBRARY_PATH=/tool/lib");
      EXPECT_EQ(Env("FONTCONFIG_PATH"), "FONTCONFIG_PATH=/tool/fc");
   }, [&] { TearDown(); });
}

TEST_F(ModconfBrowser, ChoiceRemoteAndLaunch)
{
   // The browser is chosen once per process: each case is a first use.
   freshprocess::Run([&] {
      const std::string blankDir = root_ + "/with blank";
      const std::string help = "file:" + LibDir() + "/doc/guide page.html";
      const std::string remoteArg = "openURL(" + help + ", new-window)";
      const std::string probeArg = "openURL(file:///dev/null/foo, new-window)";
      const std::string tool = "LD_LIBRARY_PATH=/tool/lib";
      const std::string caller = "LD_LIBRARY_PATH=/usr/lib";
      const struct {
         const char *what;
         std::vector<std::string> browsers;  // stand-ins in PATH
         std::string pref;                   // pref.webBrowser
         bool kde, gnome;
         int remoteStatus;
         // Each call: the words, then the LD_LIBRARY_PATH it ran with.
         std::vector<std::vector<std::string>> calls;
      } cases[] = {
         {"firefox, -remote fails", {"firefox", "mozilla", "galeon"}, "", false, false, 1,
          {{"firefox", "-remote", remoteArg, caller}, {"firefox", help, caller}}},
         {"firefox, -remote answers", {"mozilla-firefox", "firefox"}, "", false, false, 0,
          {{"mozilla-firefox", "-remote", remoteArg, caller}}},
         {"galeon takes no -remote", {"galeon"}, "", false, false, 0, {{"galeon", help, caller}}},
         {"placeholder in the preference", {"opera", "firefox"}, "opera %s", false, false, 0,
          {{"opera", help, caller}}},
         {"path with a blank", {"firefox"}, blankDir + "/my browser", false, false, 0,
          {{"my browser", help, caller}}},
         {"KDE", {"konqueror", "firefox", "opera"}, "opera %s", true, false, 0,
          {{"konqueror", help, caller}}},
         {"KDE inside GNOME", {"konqueror", "opera"}, "opera %s", true, true, 0,
          {{"opera", help, caller}}},
         {"KDE without konqueror", {"firefox"}, "", true, false, 1,
          {{"firefox", "-remote", remoteArg, caller}, {"firefox", help, caller}}},
         // The probe runs with the tool's own variables; a netscape that is not running
         // is asked with -remote first.
         {"netscape not running", {"netscape"}, "", false, false, 1,
          {{"netscape", "-remote", probeArg, tool},
           {"netscape", "-remote", remoteArg, caller},
           {"netscape", help, caller}}},
         {"netscape running", {"netscape"}, "", false, false, 0,
          {{"netscape", "-remote", probeArg, tool}, {"netscape", help, caller}}},
      };
      ASSERT_TRUE(Sh("mkdir -p " + Quote(blankDir)));
      Browser(blankDir + "/my browser");
      for (const auto &c : cases) {
         SCOPED_TRACE(c.what);
         // The private PATH has no rm or mkdir.
         ASSERT_TRUE(Sh("/bin/rm -rf " + Quote(bin_) + " && /bin/mkdir " + Quote(bin_)));
         unlink(calls_.c_str());
         for (const auto &b : c.browsers) {
            Browser(bin_ + "/" + b);
         }
         WriteFile(root_ + "/remote-status", std::to_string(c.remoteStatus) + "\n");
         Start(c.pref);
         setenv("ZORVIK_LD_LIBRARY_PATH", "1/usr/lib", 1);
         if (c.kde) {
            setenv("KDE_FULL_SESSION", "true", 1);
         } else {
            unsetenv("KDE_FULL_SESSION");
         }
         if (c.gnome) {
            setenv("GNOME_DESKTOP_SESSION_ID", "this-is-deprecated", 1);
         } else {
            unsetenv("GNOME_DESKTOP_SESSION_ID");
         }

         // A process of its own, as the browser choice lasts for the process.
         pid_t pid = fork();
         if (pid == 0) {
            modconfig::OpenHelp("doc/guide page.html");
            _exit(0);
         }
         int status = -1;
         ASSERT_EQ(waitpid(pid, &status, 0), pid);
         EXPECT_EQ(status, 0);

         std::vector<Call> calls = WaitForCalls(c.calls.size());
         ASSERT_EQ(calls.size(), c.calls.size());
         for (size_t i = 0; i < calls.size(); i++) {
            std::vector<std::string> got = calls[i].words;
            got.push_back(calls[i].env.at(0));
            EXPECT_EQ(got, c.calls[i]) << "call " << i;
         }
      }
   }, [&] { TearDown(); });
}

TEST_F(ModconfBrowser, WithoutABrowserTheBoxSaysHowToNameOne)
{
   // The browser is chosen once per process: each case is a first use.
   freshprocess::Run([&] {
      std::string why;
      if (!StartGtk(why)) {
         GTEST_SKIP() << why;
      }
      Start();
      {
         ErrorBoxWatch watch;
         modconfig::OpenURL("file:///guide.html");
         EXPECT_EQ(watch.Seen(), 1);
         EXPECT_EQ(watch.Text(),
                   std::string(ProductState_GetName()) +
                      " could not find a suitable default browser and is therefore unable to "
                      "provide the information you requested. Please install FireFox, Mozilla "
                      "or Netscape. If you wish to use a different web browser, please place "
                      "the following in your ~/.zorvik/preferences file:\n\n"
                      "pref.webBrowser = \"/path/to/browser\"");
      }
      EXPECT_FALSE(File_Exists(calls_.c_str()));

      // The next request looks again.
      Browser(bin_ + "/galeon");
      modconfig::OpenURL("file:///guide.html");
      std::vector<Call> calls = WaitForCalls(1);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].words, (std::vector<std::string>{"galeon", "file:///guide.html"}));
   }, [&] { TearDown(); });
}

} // namespace
