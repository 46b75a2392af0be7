// Preference layers, each run in a child process with a private mount namespace in
// which /etc is an overlay and HOME a temporary directory, so the machine's own
// /etc/zorvik and home directory are never touched.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "logCapture.h"
#include "msg.h"
#include "pollInterface.h"
#include "preference.h"
#include "sandboxTestUtil.h"
#include "preferenceInt.h"

namespace {

void Put(const std::string &path, const std::string &text)
{
   std::ofstream f(path, std::ios::trunc);
   f << text;
}

/* Gives a file a modification time of its own, seconds away from any other. */
void Touch(const std::string &path, time_t when)
{
   struct utimbuf t = { when, when };
   utime(path.c_str(), &t);
}

using usertest::Sandbox;

/*
 * Runs body in a child: private mounts, /etc overlaid so that /etc/zorvik can be made,
 * HOME (with its settings directory) and the library directory under a temporary root.
 * The child's exit status is the result: 0 pass, kSkip the machine refused.
 */
int InSandbox(const std::function<int(const Sandbox &)> &body)
{
   return usertest::InEtcSandbox("pref", [&](const Sandbox &sb) {
      mkdir((sb.home + "/.zorvik").c_str(), 0755);
      MsgCallback cb = {};
      cb.post = [](int, const char *id, const char *) { fprintf(stderr, "POSTED %s\n", id); };
      Msg_SetCallback(&cb);
      return body(sb);
   });
}

std::string S(char *s)
{
   std::string r = s ? s : "<null>";
   free(s);
   return r;
}

/* Every layer file, each defining the keys named after the layers that hold them. */
void WriteLayers(const Sandbox &sb, bool withUserPrefs = true)
{
   Put("/etc/zorvik/config", "libdir = \"" + sb.libdir + "\"\n"
                             "a = \"host\"\nb = \"host\"\nc = \"host\"\nd = \"host\"\n"
                             "h = \"host\"\n");
   Put(sb.libdir + "/settings", "a = \"global\"\n");
   Put(sb.libdir + "/config", "a = \"site\"\nb = \"site\"\nc = \"site\"\nd = \"site\"\n"
                              "e = \"site\"\n");
   Put(sb.home + "/.zorvik/config", "a = \"userdefaults\"\nb = \"userdefaults\"\n"
                                    "c = \"userdefaults\"\nu = \"userdefaults\"\n");
   if (withUserPrefs) {
      Put(sb.home + "/.zorvik/preferences", "a = \"prefs\"\nb = \"prefs\"\np = \"prefs\"\n"
                                            "n = \"17\"\n");
   }
}

TEST(Preference, EachLayerOverridesTheNext)
{
   EXPECT_SANDBOX([](const Sandbox &sb) {
      WriteLayers(sb);
      Preference_IDontWantPoll();
      CHECK(1, Preference_SetFromString("b=memory", TRUE));
      CHECK(2, Preference_SetFromString("m=memory", FALSE));
      CHECK(3, !Preference_SetFromString("M=again", FALSE));
      CHECK(4, Preference_Init());
      const struct { const char *key, *want; } cases[] = {
         { "a", "global" },       // global settings beat every layer
         { "b", "memory" },       // the in-memory layer beats the files below it
         { "c", "userdefaults" }, // user defaults beat host and site defaults
         { "d", "host" },         // host defaults beat site defaults
         { "e", "site" },
         { "p", "prefs" },
         { "u", "userdefaults" },
         { "m", "memory" },
         { "H", "host" },         // names without case
         { "missing", "dflt" },
      };
      int n = 10;
      for (const auto &c : cases) {
         CHECK(n++, S(Config_GetString("dflt", "%s", c.key)) == c.want);
      }
      CHECK(30, Config_GetLong(0, "n") == 17);
      CHECK(31, Config_NotSet("missing"));
      CHECK(32, !Config_NotSet("e"));
      CHECK(33, S(Config_GetPathName("~/x", "nope")) == sb.home + "/x");
      CHECK(34, S(Config_GetPathName(NULL, "libdir")) == sb.libdir);
      Preference_Exit();
      // After the teardown everything answers with its default again.
      CHECK(35, S(Config_GetString("dflt", "a")) == "dflt");
      CHECK(36, Config_NotSet("a"));
      return 0;
   });
}

TEST(Preference, DefaultsBeforeInitAndMissingFiles)
{
   EXPECT_SANDBOX([](const Sandbox &sb) {
      CHECK(1, Config_GetLong(5, "a.b") == 5);
      CHECK(2, Config_GetBool(TRUE, "a.c"));
      CHECK(3, Config_GetTriState(-1, "a.d") == -1);
      CHECK(4, Preference_NotSet("a.b"));
      // No file anywhere: initialisation still succeeds and defaults apply.
      Preference_IDontWantPoll();
      {
         LogCapture log;
         CHECK(5, Preference_Init());
         // An optional file that is not there is no error: nothing is reported of it.
         CHECK(10, !Msg_Present() && !log.Has("Msg_Reset") && !log.Has("statFailed"));
      }
      CHECK(6, Config_GetDouble(2.5, "x") == 2.5);
      CHECK(7, Config_GetInt64(1LL << 40, "y") == 1LL << 40);
      Preference_Exit();

      // A layer that does not parse stays empty; the others still answer.
      Put("/etc/zorvik/config", "libdir = \"" + sb.libdir + "\"\nk = \"host\"\n");
      Put(sb.home + "/.zorvik/config", "k = \"user\"\nbroken line\n");
      Preference_IDontWantPoll();
      CHECK(8, Preference_Init());
      CHECK(9, S(Config_GetString(NULL, "k")) == "host");
      Preference_Exit();
      return 0;
   });
}

TEST(Preference, DisableUserPreferences)
{
   EXPECT_SANDBOX([](const Sandbox &sb) {
      WriteLayers(sb);
      Put("/etc/zorvik/config", "libdir = \"" + sb.libdir + "\"\n"
                                "disableUserPreferences = \"TRUE\"\n");
      Preference_IDontWantPoll();
      CHECK(1, Preference_Init());
      CHECK(2, S(Config_GetString("dflt", "p")) == "dflt");
      CHECK(3, S(Config_GetString("dflt", "u")) == "userdefaults");
      Preference_Exit();

      Put("/etc/zorvik/config", "libdir = \"" + sb.libdir + "\"\n");
      Preference_DisableUserPreferences();
      CHECK(4, Preference_Init());
      CHECK(5, S(Config_GetString("dflt", "p")) == "dflt");
      Preference_Exit();
      return 0;
   });
}

TEST(Preference, UserFilesIgnoredWhenRealAndEffectiveUsersDiffer)
{
   if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs root and setpriv to run with a different real user id";
   }
   EXPECT_SANDBOX([](const Sandbox &sb) {
      WriteLayers(sb);
      // The same program, run with real user nobody and effective user root.
      std::string cmd = "ZV_PREF_SETUID_CHILD=1 setpriv --ruid=65534 --euid=0 "
                        "/proc/" + std::to_string(getpid()) + "/exe "
                        "--gtest_filter=PreferenceChild.DISABLED_SetUid "
                        "--gtest_also_run_disabled_tests 2>&1";
      FILE *p = popen(cmd.c_str(), "r");
      std::string out;
      char buf[512];
      size_t n;
      while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
         out.append(buf, n);
      }
      int status = p ? pclose(p) : -1;
      fputs(out.c_str(), stderr);
      CHECK(1, WIFEXITED(status) && WEXITSTATUS(status) == 0);
      CHECK(2, out.find("[  PASSED  ] 1 test.") != std::string::npos);
      return 0;
   });
}

TEST(PreferenceChild, DISABLED_SetUid)
{
   if (getenv("ZV_PREF_SETUID_CHILD") == nullptr) {
      GTEST_SKIP();
   }
   uid_t r, e, s;
   ASSERT_EQ(getresuid(&r, &e, &s), 0);
   ASSERT_NE(r, e);
   Preference_IDontWantPoll();
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(S(Config_GetString("dflt", "p")), "dflt");  // user preferences
   EXPECT_EQ(S(Config_GetString("dflt", "u")), "dflt");  // user defaults
   EXPECT_EQ(S(Config_GetString("dflt", "c")), "host");
   EXPECT_EQ(S(Config_GetString("dflt", "a")), "global");
   Preference_Exit();
}

TEST(Preference, ChangedUserPreferencesAreSeenAfterTheReRead)
{
   EXPECT_SANDBOX([](const Sandbox &sb) {
      WriteLayers(sb);
      std::string prefs = sb.home + "/.zorvik/preferences";
      Touch(prefs, 1000000000);
      Poll_InitSimple();
      CHECK(1, Preference_Init());
      CHECK(2, S(Config_GetString(NULL, "p")) == "prefs");
      CHECK(3, Config_GetLong(0, "n") == 17);
      Put(prefs, "p = \"changed\"\nn = \"18\"\n");
      Touch(prefs, 1000000100);
      // The first check comes a second after initialisation; wait at most ten.
      for (int i = 0; i < 100 && Config_GetLong(0, "n") != 18; i++) {
         Poll_LoopTimeout(FALSE, NULL, POLL_CLASS_MAIN, 100000);
      }
      CHECK(4, Config_GetLong(0, "n") == 18);
      CHECK(5, S(Config_GetString(NULL, "p")) == "changed");
      Preference_Exit();
      Poll_Exit();
      return 0;
   });
}

TEST(Preference, AnUnreadableFileIsReportedOnceAfterSixtyChecks)
{
   EXPECT_SANDBOX([](const Sandbox &sb) {
      WriteLayers(sb);
      std::string prefs = sb.home + "/.zorvik/preferences";
      Touch(prefs, 1000000000);
      Preference_IDontWantPoll();
      CHECK(1, Preference_Init());
      Put(prefs, "p = \"bad\"\nthis is no pair\n");
      Touch(prefs, 1000000100);

      // Redirect what is posted so the count can be read back.
      static int posted;
      MsgCallback cb = {};
      cb.post = [](int severity, const char *id, const char *) {
         if (severity == MSG_ERROR && strcmp(id, "msg.preference.readFailed") == 0) {
            posted++;
         }
      };
      Msg_SetCallback(&cb);
      for (int i = 0; i < 59; i++) {
         PreferencePollCallback(NULL);
      }
      CHECK(2, posted == 0);
      PreferencePollCallback(NULL);
      CHECK(3, posted == 1);
      for (int i = 0; i < 100; i++) {
         PreferencePollCallback(NULL);
      }
      CHECK(4, posted == 1);  // this version of the file is not tried again
      CHECK(5, S(Config_GetString(NULL, "p")) == "prefs");

      // Mended but with the same time stamp: still not read. A new one: read.
      Put(prefs, "p = \"good\"\n");
      Touch(prefs, 1000000100);
      PreferencePollCallback(NULL);
      CHECK(6, S(Config_GetString(NULL, "p")) == "prefs");
      Touch(prefs, 1000000200);
      PreferencePollCallback(NULL);
      CHECK(7, S(Config_GetString(NULL, "p")) == "good");
      Preference_Exit();
      return 0;
   });
}

} // namespace
