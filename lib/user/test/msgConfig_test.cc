// Messages under settings: questions answered from answer.<id> and msg.autoAnswer,
// posts quietened by msg.noOK, and catalogs found under the library directory. Each case
// runs in a child with a private mount namespace (an overlay on /etc so /etc/zorvik can
// be made) and HOME in a temporary directory, so the machine's own files stay untouched.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "log.h"
#include "msg.h"
#include "preference.h"
#include "sandboxTestUtil.h"

namespace {

struct Seen {
   int posts = 0;
   int questions = 0;
   std::string lastPost;
};
Seen seen;

int
InSandbox(const std::vector<std::string> &settings,
          const std::function<int(const std::string &libdir)> &body)
{
   return usertest::InEtcSandbox("msgcfg", [&](const usertest::Sandbox &sb) {
      {
         std::ofstream cfg("/etc/zorvik/config");
         cfg << "libdir = \"" << sb.libdir << "\"\n";
      }
      Preference_IDontWantPoll();
      for (const std::string &s : settings) {
         Preference_SetFromString(s.c_str(), TRUE);
      }
      if (!Preference_Init()) {
         return 99;
      }
      MsgCallback cb = {};
      cb.post = [](int, const char *, const char *text) {
         seen.posts++;
         seen.lastPost = text;
      };
      cb.question = [](char const * const *, int, const char *, const char *) {
         seen.questions++;
         return 1;
      };
      Msg_SetCallback(&cb);
      return body(sb.libdir);
   });
}

} // namespace

TEST(MsgSettings, AnswerSettingPicksTheChoiceWhateverItsCase)
{
   EXPECT_SANDBOX((std::vector<std::string>{"answer.msg.test.ask=yES",
                                            "answer.msg.test.other=maybe"}),
                  [](const std::string &) {
      CHECK(1, Msg_Question(Msg_YesNoButtons, 1, MSGID(test.ask) "Go on?") == 0);
      CHECK(2, seen.questions == 0);
      // A value that names no choice falls through to the hooks.
      CHECK(3, Msg_Question(Msg_YesNoButtons, 0, MSGID(test.other) "And?") == 1);
      CHECK(4, seen.questions == 1);
      return 0;
   });
}

TEST(MsgSettings, AutoAnswerTakesDefaultsAndShowsNothing)
{
   EXPECT_SANDBOX((std::vector<std::string>{"msg.autoAnswer=TRUE"}),
                  [](const std::string &) {
      CHECK(1, Msg_Question(Msg_YesNoButtons, 1, MSGID(test.ask) "Go on?") == 1);
      CHECK(2, seen.questions == 0);
      Msg_PostFormat(MSG_ERROR, MSGID(test.err) "Even errors.");
      CHECK(3, seen.posts == 0);
      CHECK(4, Msg_HintFormat(TRUE, HINT_OK_BUTTON, MSGID(test.h) "Hint") ==
                  HINT_NOT_SHOWN);
      CHECK(5, !Msg_Present());
      return 0;
   });
}

TEST(MsgSettings, NoOKTurnsWarningsIntoWarningLinesButErrorsStillPost)
{
   EXPECT_SANDBOX((std::vector<std::string>{"msg.noOK=TRUE"}), [](const std::string &) {
      static std::string warned;
      Log_RegisterCallbacks(nullptr, [](const char *fmt, va_list ap) {
         char buf[256];
         vsnprintf(buf, sizeof buf, fmt, ap);
         warned += buf;
      });
      Msg_PostFormat(MSG_WARNING, MSGID(test.warn) "Careful %d.", 3);
      CHECK(1, seen.posts == 0);
      CHECK(2, warned == "MSG: Careful 3.\n");
      Msg_PostFormat(MSG_ERROR, MSGID(test.err) "Broken.");
      CHECK(3, seen.posts == 1 && seen.lastPost == "Broken.");
      return 0;
   });
}

TEST(MsgSettings, CatalogUnderTheLibraryDirectory)
{
   EXPECT_SANDBOX(std::vector<std::string>{}, [](const std::string &libdir) {
      std::string dir = libdir + "/messages/de";
      CHECK(1, system(("mkdir -p '" + dir + "'").c_str()) == 0);
      {
         std::ofstream cat(dir + "/tool.vmsg");
         cat << "msg.test.hello = \"Hallo %s\"\n";
      }
      Msg_Append(MSGID(test.hello) "Hello %s", "Welt");
      Msg_SetLocale("de", "tool");
      CHECK(2, Msg_GetLocale() != nullptr && std::string(Msg_GetLocale()) == "de");
      CHECK(3, std::string(Msg_GetMessagesAndReset()) == "Hallo Welt");
      // A locale without a catalog keeps the old one and says so.
      Msg_SetLocale("fr", "tool");
      CHECK(4, std::string(Msg_GetLocale()) == "de");
      Msg_SetLocale(nullptr, "tool");
      CHECK(5, Msg_GetLocale() == nullptr);
      return 0;
   });
}
