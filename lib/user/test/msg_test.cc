// Messages: pending lists, delivery through the hooks, catalogs and their refusals,
// the console hooks on a real pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "err.h"
#include "log.h"
#include "msg.h"

namespace {

// Tests append bare file names such as de.vmsg, so the trailing slash has to stay.
const std::string kCatalogs = std::string(ZV_TEST_DIR) + "/test/catalogs/";

struct Seen {
   std::vector<std::string> events;
   // What the question hook returns; 1 is the index of No in Msg_YesNoButtons.
   int questionAnswer = 1;
   // Starts outside the range of percentages, so a value still at -1000 shows that the progress
   // hook was not called.
   int lastPercent = -1000;
};
// The hooks are plain functions with no context argument, so they find the running test's record
// through this pointer. SetUp aims it at the fixture's own seen_, which gives each test an empty
// event list.
Seen *seen;

void
Post(int severity, const char *id, const char *text)
{
   seen->events.push_back("post " + std::to_string(severity) + " " + id + " " + text);
}

// Records only the ids, in link order. The texts are checked through Post, which receives them
// joined into one string.
void
PostList(int severity, MsgList *list)
{
   std::string ids;
   for (MsgList *m = list; m; m = m->next) {
      ids += std::string("[") + m->id + "]";
   }
   seen->events.push_back("postList " + ids);
}

// The choices array ends with a null pointer, not a count. Joining leaves a comma after each
// entry, so Yes and No are recorded as "_Yes,_No,".
int
Question(char const * const *choices, int def, const char *id, const char *text)
{
   std::string c;
   for (int i = 0; choices[i]; i++) {
      c += std::string(choices[i]) + ",";
   }
   seen->events.push_back(std::string("question ") + id + " " + c + " " + text);
   return seen->questionAnswer;
}

// A progress update can come without a message id; the dash stands in for it, because building a
// std::string from a null pointer is undefined.
int
Progress(const char *id, const char *text, int percent, Bool cancel)
{
   seen->lastPercent = percent;
   seen->events.push_back(std::string("progress ") + (id ? id : "-") + " " + text);
   return 0;
}

// Returns a fixed answer that the hint test can recognise as having come through this hook.
int
HintList(int type, MsgList *list)
{
   seen->events.push_back("hintList " + std::to_string(type));
   return HINT_CANCEL;
}

class MsgTest : public testing::Test {
protected:
   void SetUp() override
   {
      seen = &seen_;
      MsgCallback cb = {};
      cb.post = Post;
      cb.postList = PostList;
      cb.question = Question;
      cb.progress = Progress;
      cb.hintList = HintList;
      Msg_SetCallback(&cb);
   }
   void TearDown() override { Msg_Exit(); }

   Seen seen_;
};

} // namespace

// A post takes the pending list with it. The post hook runs first and gets the joined text under
// the id of the newest message, then postList gets the separate entries. Msg_GetMessages only
// looks: the first message is still pending when the post is made.
TEST_F(MsgTest, PostDeliversPendingListThroughBothHookForms)
{
   Msg_Append(MSGID(test.first) "First %s.\n", "one");
   EXPECT_TRUE(Msg_Present());
   EXPECT_STREQ(Msg_GetMessages(), "First one.\n");
   Msg_PostFormat(MSG_WARNING, MSGID(test.second) "Second %d.\n", 2);
   EXPECT_FALSE(Msg_Present());
   ASSERT_EQ(seen_.events.size(), 2u);
   EXPECT_EQ(seen_.events[0], "post 2 msg.test.second First one.\nSecond 2.\n");
   EXPECT_EQ(seen_.events[1], "postList [msg.test.first][msg.test.second]");
}

// The messages are appended before the catalog is loaded and still come out in German, so
// translation happens when the text is fetched. An id the catalog lacks keeps its English literal,
// and a translation may use the arguments in another order: "/tmp", 7 becomes "7 Dateien in /tmp".
TEST_F(MsgTest, CatalogTranslatesAndLateLocaleStillApplies)
{
   Msg_Append(MSGID(test.hello) "Hello %s, you have %d messages.\n", "Ann", 3);
   Msg_Append(MSGID(test.missing) "Only English %s.\n", "here");
   Msg_Append(MSGID(test.order) "In %s: %d files\n", "/tmp", 7);
   ASSERT_TRUE(Msg_LoadMessageFile("de", (kCatalogs + "de.vmsg").c_str()));
   EXPECT_STREQ(Msg_GetLocale(), "de");
   EXPECT_STREQ(Msg_GetMessagesAndReset(),
                "Hallo Ann, du hast 3 Nachrichten.\nOnly English here.\n"
                "7 Dateien in /tmp");
   EXPECT_FALSE(Msg_Present());

   // A literal as argument is localised inside the outer message; ids ignore case.
   Msg_Append(MSGID(test.wrap) "<%s|%s>", MSGID(test.inner) "inner",
              "@&!*@*@(msg.test.case)Case");
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "<innen|Gross>");

   char *plain = Msg_GetString(MSGID(test.plain) "No arguments");
   EXPECT_STREQ(plain, "Keine Argumente");
   free(plain);

   Msg_PostFormat(MSG_ERROR, MSGID(test.plain) "No arguments");
   ASSERT_FALSE(seen_.events.empty());
   EXPECT_EQ(seen_.events[0], "post 3 msg.test.plain Keine Argumente");
}

TEST_F(MsgTest, TranslationWithOtherArgumentsIsRefused)
{
   static std::string warned;
   warned.clear();
   // The lambda must convert to a plain function pointer, so it can capture nothing and writes to
   // a static string instead.
   Log_RegisterCallbacks(nullptr, [](const char *fmt, va_list ap) {
      char buf[512];
      vsnprintf(buf, sizeof buf, fmt, ap);
      warned += buf;
   });
   ASSERT_TRUE(Msg_LoadMessageFile("de", (kCatalogs + "de.vmsg").c_str()));
   struct Case {
      const char *literal;
      const char *want;
   } cases[] = {
      {MSGID(test.evil) "Just %s.", "Just x."},          // more arguments and %n
      {MSGID(test.wrongType) "%s files", "x files"},     // %d for a string
   };
   // Each literal goes through both routes, the pending list and direct formatting. A translation
   // whose conversions don't fit the arguments is dropped for the English literal, so the result
   // is still a usable text.
   for (const Case &c : cases) {
      Msg_Append(c.literal, "x");
      EXPECT_STREQ(Msg_GetMessagesAndReset(), c.want) << c.literal;
      // The same check protects formatting straight from the caller's arguments.
      char *s = Msg_Format(c.literal, "x");
      EXPECT_STREQ(s, c.want);
      free(s);
   }
   Log_RegisterCallbacks(nullptr, nullptr);
   // One warning per refused id, naming it.
   EXPECT_NE(warned.find("'msg.test.evil' does not take the arguments"), std::string::npos)
      << warned;
   EXPECT_NE(warned.find("'msg.test.wrongType'"), std::string::npos) << warned;
   // The first and last occurrence coincide only if the id was named once, although the loop
   // formatted it twice.
   EXPECT_EQ(warned.find("msg.test.evil"), warned.rfind("msg.test.evil"));
}

TEST_F(MsgTest, BrokenCatalogsAreRefusedAndTheOldOneStays)
{
   ASSERT_TRUE(Msg_LoadMessageFile("de", (kCatalogs + "de.vmsg").c_str()));
   for (const char *bad : {"broken.vmsg", "duplicate.vmsg", "badutf8.vmsg",
                           "does-not-exist.vmsg"}) {
      EXPECT_FALSE(Msg_LoadMessageFile("de", (kCatalogs + bad).c_str())) << bad;
      EXPECT_FALSE(Msg_Present()) << bad;   // the loader's reasons were dropped
   }
   // Msg_GetString returns the translated format with its conversions unfilled, which shows that
   // the first catalog survived four failed loads for the same locale.
   char *s = Msg_GetString(MSGID(test.hello) "Hello %s, you have %d messages.\n");
   EXPECT_STREQ(s, "Hallo %s, du hast %d Nachrichten.\n");
   free(s);
}

// The lookup must give Grüße whatever encoding the catalog file is stored in; the escapes keep
// this source plain ASCII.
TEST_F(MsgTest, CatalogInAnotherEncodingIsConverted)
{
   ASSERT_TRUE(Msg_LoadMessageFile("de", (kCatalogs + "latin1.vmsg").c_str()));
   char *s = Msg_GetString(MSGID(test.plain) "No arguments");
   EXPECT_STREQ(s, "Gr\u00fc\u00dfe");
   free(s);
}

// The two names become a directory and a file name, as in messages/de/tool.vmsg. A ".." in either
// one has to leave the locale unset.
TEST_F(MsgTest, LocaleNamesMustBePlainPathComponents)
{
   Msg_SetLocale("../../etc", "zorvik");
   EXPECT_EQ(Msg_GetLocale(), nullptr);
   Msg_SetLocale("de", "../x");
   EXPECT_EQ(Msg_GetLocale(), nullptr);
}

// Pending text is put in front of the question and used up by it. Only one event is recorded, so
// the earlier message is not posted separately.
TEST_F(MsgTest, QuestionGoesToHooksWithPendingMessages)
{
   Msg_Append(MSGID(test.before) "Before.\n");
   int r = Msg_Question(Msg_YesNoButtons, 1, MSGID(test.ask) "Go on?");
   EXPECT_EQ(r, 1);
   ASSERT_EQ(seen_.events.size(), 1u);
   EXPECT_EQ(seen_.events[0], "question msg.test.ask _Yes,_No, Before.\nGo on?");
   EXPECT_FALSE(Msg_Present());
}

TEST_F(MsgTest, ProgressAndHints)
{
   // Step s of n maps a step's own percentage onto the whole as (100 * s + p) / n, rounded down:
   // 50 in step 1 of 4 gives 150 / 4 = 37. With zero steps there is nothing to divide by and the
   // value passes through, as 42 does.
   struct Case {
      int p, step, steps, want;
   } cases[] = {
      {50, 1, 4, 37}, {0, 0, 4, 0}, {100, 3, 4, 100}, {42, 0, 0, 42},
   };
   for (const Case &c : cases) {
      seen_.lastPercent = -1000;
      Msg_ProgressScaled(c.p, c.step, c.steps, FALSE);
      EXPECT_EQ(seen_.lastPercent, c.want) << c.p << " " << c.step << "/" << c.steps;
   }
   // Reset so that the check below proves the out-of-range values 101 and -1 never reached the
   // hook. Their return value of 0 alone would not, since the hook returns 0 as well.
   seen_.lastPercent = -1000;
   EXPECT_EQ(Msg_ProgressScaled(101, 1, 4, FALSE), 0);
   EXPECT_EQ(Msg_ProgressScaled(-1, 1, 4, FALSE), 0);
   EXPECT_EQ(seen_.lastPercent, -1000);

   Msg_Progress(10, FALSE, MSGID(test.copy) "Copying %s", "a");
   EXPECT_EQ(seen_.events.back(), "progress msg.test.copy Copying a");

   EXPECT_EQ(Msg_HintFormat(TRUE, HINT_OKCANCEL_BUTTONS, MSGID(test.hint) "Hint"),
             HINT_CANCEL);
   EXPECT_EQ(seen_.events.back(), "hintList 1");
   EXPECT_EQ(Msg_LazyProgressStart(MSGID(test.lazy) "Lazy"), nullptr);
}

TEST_F(MsgTest, SizesForPeople)
{
   // Units change at powers of 1024, with one decimal that is dropped when it is zero. The last
   // case is exactly 1.25 TB and prints as 1.2. The casts come before the shifts because 3 << 30
   // does not fit a 32-bit int.
   struct Case {
      uint64 n;
      const char *want;
   } cases[] = {
      {0, "0 bytes"}, {1, "1 byte"}, {2, "2 bytes"}, {1023, "1023 bytes"},
      {1024, "1 KB"}, {1536, "1.5 KB"}, {1048576, "1 MB"}, {1572864, "1.5 MB"},
      {(uint64)3 << 30, "3 GB"}, {((uint64)1 << 40) * 5 / 4, "1.2 TB"},
   };
   for (const Case &c : cases) {
      char *s = Msg_FormatSizeInBytes(c.n);
      EXPECT_STREQ(s, c.want) << c.n;
      free(s);
   }
}

// The plain form loses both the message id and the underscore that marks the shortcut letter. The
// safe getter also takes strings that carry no id, and gives null for null.
TEST_F(MsgTest, PlainStringAndLiteralsWithoutId)
{
   char *s = Msg_GetPlainString(Msg_YesNoButtons[0]);
   EXPECT_STREQ(s, "Yes");
   free(s);
   s = Msg_GetStringSafe("not a literal");
   EXPECT_STREQ(s, "not a literal");
   free(s);
   EXPECT_EQ(Msg_GetStringSafe(nullptr), nullptr);
}

// The console hooks read standard input; feed them through a pipe.
class MsgConsoleTest : public testing::Test {
protected:
   // Writes everything before anyone reads, so the input has to fit in the pipe's buffer. Closing
   // the write end makes the reader see end of input after the last byte. Descriptor 0 is
   // duplicated before it is replaced, so that TearDown can put it back.
   void Feed(const std::string &input)
   {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
      close(fds[1]);
      fflush(stdin);
      savedIn_ = dup(0);
      dup2(fds[0], 0);
      close(fds[0]);
      // An end-of-file mark left on stdin by an earlier read would otherwise outlive the change of
      // descriptor.
      clearerr(stdin);
   }
   void TearDown() override
   {
      if (savedIn_ >= 0) {
         dup2(savedIn_, 0);
         close(savedIn_);
         clearerr(stdin);
      }
      Msg_Exit();
   }
   // Stays -1 until Feed has replaced standard input; TearDown restores nothing in that case.
   int savedIn_ = -1;
};

TEST_F(MsgConsoleTest, QuestionRepeatsUntilAValidNumber)
{
   // Three lines make three prompts: "yes" is no number, 7 lies outside 0-1, and the last is
   // accepted despite the blanks and the carriage return around the 1.
   Feed("yes\n7\n  1 \r\n");
   testing::internal::CaptureStdout();
   int r = Msg_Question(Msg_YesNoButtons, 0, MSGID(test.ask) "Go on?");
   std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(r, 1);
   EXPECT_NE(out.find("Go on?\n0) Yes\n1) No\n\n"), std::string::npos) << out;
   size_t prompts = 0;
   for (size_t p = 0; (p = out.find("Please choose a number [0-1]: ", p)) !=
                      std::string::npos; p++) {
      prompts++;
   }
   EXPECT_EQ(prompts, 3u);
}

TEST_F(MsgConsoleTest, EndOfInputAnswersTheDefaultAndHintCancels)
{
   // An empty pipe with its write end closed is at end of input at once, so neither call can wait
   // or repeat its prompt forever.
   Feed("");
   testing::internal::CaptureStdout();
   EXPECT_EQ(Msg_Question(Msg_YesNoButtons, 1, MSGID(test.ask) "Go on?"), 1);
   EXPECT_EQ(Msg_HintFormat(TRUE, HINT_OKCANCEL_BUTTONS, MSGID(test.h) "Hint"),
             HINT_CANCEL);
   testing::internal::GetCapturedStdout();
}

TEST_F(MsgConsoleTest, PostWaitsForEnterUnlessNotInteractive)
{
   // The empty line answers the first post. The second line must survive both posts, because a
   // post that is not interactive reads nothing.
   Feed("\nleft over\n");
   testing::internal::CaptureStderr();
   Msg_PostFormat(MSG_ERROR, MSGID(test.bad) "Bad thing %d.", 5);
   std::string err = testing::internal::GetCapturedStderr();
   EXPECT_EQ(err, "\n\nZorvik Dovrane Error:\nBad thing 5.\n"
                  "Press \"Enter\" to continue...\n");
   Msg_SetInteractive(FALSE);
   testing::internal::CaptureStderr();
   Msg_PostFormat(MSG_INFO, MSGID(test.ok) "Fine.");
   err = testing::internal::GetCapturedStderr();
   EXPECT_EQ(err, "\n\nZorvik Dovrane Information:\nFine.\n\n");
   char line[64];
   // Reads through stdin, not descriptor 0, since stdio may already have buffered this line along
   // with the first.
   ASSERT_NE(fgets(line, sizeof line, stdin), nullptr);
   EXPECT_STREQ(line, "left over\n");   // the first post read exactly one line
}

// The same text pointer gives the bare system text without a locale and the "Error number [text]"
// form once the German catalog is loaded. The sentence around it stays English, so an argument is
// localised on its own, independently of the outer message.
TEST_F(MsgTest, ErrorTextArgumentsFollowTheLocale)
{
   const char *text = Err_Errno2String(EACCES);
   Msg_Append(MSGID(test.open) "Cannot open: %s\n", text);
   EXPECT_EQ(std::string(Msg_GetMessagesAndReset()), std::string("Cannot open: ") + text + "\n");
   char *safe = Msg_GetStringSafe(text);
   EXPECT_STREQ(safe, text);
   free(safe);

   ASSERT_TRUE(Msg_LoadMessageFile("de", (kCatalogs + "de.vmsg").c_str()));
   Msg_Append(MSGID(test.open) "Cannot open: %s\n", text);
   EXPECT_EQ(std::string(Msg_GetMessagesAndReset()),
             "Cannot open: Error " + std::to_string(EACCES) + " [" + text + "]\n");
   safe = Msg_GetStringSafe(text);
   EXPECT_EQ(std::string(safe), "Error " + std::to_string(EACCES) + " [" + text + "]");
   free(safe);
}
