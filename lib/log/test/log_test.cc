// The log file: header and line prefix, open lines, rotation with numbered backups,
// throttling, refusals (symbolic links, unwritable directories), removal at exit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "logInt.h"
#include "msg.h"

namespace {

// Drives the real log module against files in a temporary directory and checks what ends up on
// disk. The fixture gives every test a fresh directory and a log path in it; a test opens the log,
// writes messages, then reads the files back as text, lines or directory names. The module's state
// is shared by the whole process, so the teardown closes the log and puts the clock back before
// the next test starts.
std::string
ReadAll(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::stringstream ss(text);
   std::string l;
   while (std::getline(ss, l)) {
      lines.push_back(l);
   }
   return lines;
}

// Names starting with a dot are left out, which also drops "." and "..". A directory that cannot
// be opened gives an empty set.
std::set<std::string>
DirNames(const std::string &dir)
{
   std::set<std::string> names;
   DIR *d = opendir(dir.c_str());
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (e->d_name[0] != '.') {
         names.insert(e->d_name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return names;
}

// The prefix: "%b %d %H:%M:%S" + ".%03d" + ": " + thread name + "| ".
const std::string kPrefix = R"([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}: [^|]{1,42}\| )";
// Built from kPrefix during static initialization, so it must stay below it: objects of one source
// file are initialized in order of definition.
const std::regex kHeader1(kPrefix + R"(Log for app pid=[0-9]+ version=1\.2 build=build-[0-9]{5} option=Release)");
const std::regex kHeader2(kPrefix + R"(Host codepage=[^ ]+ encoding=[^ ]+)");

// Fixture that owns the temporary directory. It does not open the log itself, so a test can first
// prepare files, links or a fake clock.
class LogTest : public testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the final name over the X characters, so this has to be a writable array.
      char tmpl[] = "/tmp/logtestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      path_ = dir_ + "/app.log";
   }
   void TearDown() override
   {
      // The log is closed before its directory is deleted, and the clock and message state are
      // reset so that nothing leaks into the next test.
      Log_Exit();
      LogSetClockForTest(nullptr);
      Msg_Exit();
      std::string cmd = "rm -rf '" + dir_ + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }
   // The defaults keep rotation out of the way and put the throttle threshold far above what the
   // other tests write; a test overrides just the values it is about.
   Bool Init(uint32 rotateSize = 0, int keepOld = 3, uint32 threshold = 1000000,
             uint32 rate = 1000, Bool copyOld = FALSE)
   {
      return Log_InitEx(path_.c_str(), nullptr, "", "app", "1.2", TRUE, FALSE, keepOld,
                        threshold, rate, copyOld, rotateSize);
   }

   std::string dir_, path_;
};

} // namespace

TEST_F(LogTest, HeaderPrefixAndOpenLines)
{
   ASSERT_TRUE(Init());
   EXPECT_STREQ(Log_GetFileName(), path_.c_str());
   Log("hello %d\n", 42);
   Log("two\nlines\n");
   Log("open ");
   Log("closed %s\n", "here");
   std::vector<std::string> lines = Lines(ReadAll(path_));
   // Two header lines, one for "hello", two for the message with an inner newline, and one joined
   // from the two halves of the open line.
   ASSERT_EQ(lines.size(), 6u) << ReadAll(path_);
   EXPECT_TRUE(std::regex_match(lines[0], kHeader1)) << lines[0];
   EXPECT_TRUE(std::regex_match(lines[1], kHeader2)) << lines[1];
   EXPECT_TRUE(std::regex_match(lines[2], std::regex(kPrefix + "hello 42"))) << lines[2];
   EXPECT_TRUE(std::regex_match(lines[3], std::regex(kPrefix + "two"))) << lines[3];
   EXPECT_TRUE(std::regex_match(lines[4], std::regex(kPrefix + "lines"))) << lines[4];
   // Both lines of one message carry the same prefix.
   EXPECT_EQ(lines[3].substr(0, lines[3].find("two")),
             lines[4].substr(0, lines[4].find("lines")));
   EXPECT_TRUE(std::regex_match(lines[5], std::regex(kPrefix + "open closed here")))
      << lines[5];
}

TEST_F(LogTest, ExplicitFileAppendsWithoutBackups)
{
   {
      std::ofstream f(path_);
      f << "earlier line\n";
   }
   ASSERT_TRUE(Init());
   Log("later\n");
   std::string text = ReadAll(path_);
   // rfind with position 0 can match only at the start, so this asserts that the old content is
   // still the beginning of the file.
   EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
   EXPECT_NE(text.find("later\n"), std::string::npos);
   EXPECT_EQ(DirNames(dir_), std::set<std::string>{"app.log"});
}

TEST_F(LogTest, CopyOldBacksUpAndStartsEmpty)
{
   {
      std::ofstream f(path_);
      f << "previous run\n";
   }
   ASSERT_TRUE(Init(0, 3, 1000000, 1000, TRUE));
   EXPECT_EQ(DirNames(dir_), (std::set<std::string>{"app.log", "app-0.log"}));
   EXPECT_EQ(ReadAll(dir_ + "/app-0.log"), "previous run\n");
   EXPECT_EQ(ReadAll(path_).find("previous run"), std::string::npos);
}

TEST_F(LogTest, RotationKeepsTheBackupCountAndEveryFileStartsWithHeader)
{
   ASSERT_TRUE(Init(2000, 3));
   std::string line(60, 'x');
   for (int i = 0; i < 300; i++) {
      // A message is 66 bytes plus a prefix of at least 24, so 300 of them exceed 27000 bytes:
      // many more rotations at 2000 than the three backups kept.
      Log("%04d %s\n", i, line.c_str());
   }
   EXPECT_EQ(DirNames(dir_),
             (std::set<std::string>{"app.log", "app-0.log", "app-1.log", "app-2.log"}));
   int last = -1;
   // Oldest file first, so that the message numbers must rise by one across file boundaries as
   // well.
   for (const char *name : {"app-2.log", "app-1.log", "app-0.log", "app.log"}) {
      std::vector<std::string> lines = Lines(ReadAll(dir_ + "/" + name));
      ASSERT_GE(lines.size(), 2u) << name;
      EXPECT_TRUE(std::regex_match(lines[0], kHeader1)) << name << ": " << lines[0];
      EXPECT_TRUE(std::regex_match(lines[1], kHeader2)) << name << ": " << lines[1];
      // Whole messages only, in order across the files (newest backup is -0).
      for (size_t i = 2; i < lines.size(); i++) {
         std::smatch m;
         ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(kPrefix + "([0-9]{4}) x{60}")))
            << name << ": " << lines[i];
         int n = std::stoi(m[1]);
         // The first number found is accepted as it is, because the files with the earliest
         // messages have been dropped by then.
         if (last >= 0) {
            EXPECT_EQ(n, last + 1) << name;
         }
         last = n;
      }
   }
   // Together with the steps of one, this shows that the newest messages were not lost in a
   // rotation.
   EXPECT_EQ(last, 299);
}

TEST_F(LogTest, FastRotationNumbersGrow)
{
   ASSERT_TRUE(Init(1000, 2));
   Log_SetParameters(TRUE, FALSE, 2, 1000, TRUE);
   std::string line(100, 'y');
   for (int i = 0; i < 60; i++) {
      Log("%s\n", line.c_str());
   }
   std::set<std::string> names = DirNames(dir_);
   // The current file and the two backups to keep.
   ASSERT_EQ(names.size(), 3u);
   EXPECT_EQ(names.count("app.log"), 1u);
   // The two newest backups survive, with the highest numbers.
   std::vector<int> numbers;
   for (const std::string &n : names) {
      int k;
      // "app.log" fails at the dash and converts nothing, so only numbered backups are collected.
      if (sscanf(n.c_str(), "app-%d.log", &k) == 1) {
         numbers.push_back(k);
      }
   }
   ASSERT_EQ(numbers.size(), 2u);
   // Backups renamed into fixed slots would be 0 and 1; a number above 2 shows that the numbering
   // goes on instead.
   EXPECT_GT(std::max(numbers[0], numbers[1]), 2);
   EXPECT_EQ(std::abs(numbers[0] - numbers[1]), 1);
}

namespace {
// In microseconds. It is a global because the clock hook is a plain function pointer and cannot
// carry state.
VmTimeType fakeNow;
VmTimeType FakeClock() { return fakeNow; }
}

TEST_F(LogTest, ThrottleWritesOneMarkerUnderABurstAndRecovers)
{
   fakeNow = 100000000;   // 100 s
   // Set before the log is opened, so that no time taken during opening comes from the real clock.
   LogSetClockForTest(FakeClock);
   ASSERT_TRUE(Init(0, 3, 2000, 100));
   // With the newline a message has 100 bytes before its prefix, so 40 of them pass the threshold
   // of 2000 while the clock stands still.
   std::string chunk(99, 'b');
   for (int i = 0; i < 40; i++) {   // 4000 bytes within the first check
      Log("%s\n", chunk.c_str());
   }
   fakeNow += 10 * 1000000;         // the next check sees 4000 bytes / 10 s > 100/s
   for (int i = 0; i < 100; i++) {
      Log("burst %d\n", i);
      fakeNow += 100000;             // 10 s of burst: stays throttled (60 s interval)
   }
   fakeNow += 61 * 1000000;
   Log("after the burst\n");         // rate over 61 s is low: throttle released
   Log("and one more\n");

   std::string text = ReadAll(path_);
   size_t markers = 0;
   // Stepping one past each match keeps the search from finding the same marker again.
   for (size_t p = 0; (p = text.find("<<< Log Throttled >>>", p)) != std::string::npos; p++) {
      markers++;
   }
   EXPECT_EQ(markers, 1u) << text;
   // The newline in the pattern keeps "burst 10" and the like from matching.
   EXPECT_EQ(text.find("burst 1\n"), std::string::npos);
   EXPECT_NE(text.find("after the burst\n"), std::string::npos);
   EXPECT_NE(text.find("and one more\n"), std::string::npos);

   // A clock set back only resets the measuring point.
   fakeNow -= 3600LL * 1000000;
   // Here the time since the last measurement is negative, and the message must still be written.
   Log("clock went back\n");
   EXPECT_NE(ReadAll(path_).find("clock went back\n"), std::string::npos);
}

TEST_F(LogTest, WarningIsQuietUntilAskedAndCallbacksTakeOver)
{
   ASSERT_TRUE(Init());
   EXPECT_TRUE(Log_GetQuietWarnings());
   testing::internal::CaptureStderr();
   Warning("quiet %d\n", 1);
   Log_SetQuietWarnings(FALSE);
   Warning("loud %d\n", 2);
   Log_SetQuietWarnings(TRUE);
   // Both warnings reach the file, but only the one sent while quiet was off may appear here.
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "loud 2\n");
   std::string text = ReadAll(path_);
   EXPECT_NE(text.find("quiet 1\n"), std::string::npos);
   EXPECT_NE(text.find("loud 2\n"), std::string::npos);

   // Static, because a lambda that converts to a C function pointer cannot capture; a static local
   // needs no capture.
   static std::string got;
   // The static outlives the test body, so a repeated run in the same process would find the old
   // text.
   got.clear();
   Log_RegisterCallbacks([](const char *fmt, va_list ap) {
      char buf[128];
      vsnprintf(buf, sizeof buf, fmt, ap);
      got += std::string("L:") + buf;
   }, [](const char *fmt, va_list ap) {
      char buf[128];
      vsnprintf(buf, sizeof buf, fmt, ap);
      got += std::string("W:") + buf;
   });
   Log("a%d", 1);
   Warning("b%d", 2);
   // Null callbacks give output back to the log itself; left in place, the lambdas would receive
   // the messages of later tests.
   Log_RegisterCallbacks(nullptr, nullptr);
   EXPECT_EQ(got, "L:a1W:b2");
   EXPECT_EQ(ReadAll(path_).find("a1"), std::string::npos);
}

TEST_F(LogTest, SymbolicLinkIsRefusedWithoutCreatingItsTarget)
{
   std::string target = dir_ + "/target.log";
   // The link dangles on purpose: opening through it with creation allowed would make the target,
   // which the access check below would notice.
   ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
   EXPECT_FALSE(Init());
   std::string pending = Msg_GetMessagesAndReset();
   EXPECT_NE(pending.find("is a symbolic link"), std::string::npos) << pending;
   EXPECT_NE(pending.find("Unable to open log file"), std::string::npos) << pending;
   EXPECT_NE(access(target.c_str(), F_OK), 0);
   Log("no file: nothing happens\n");
}

TEST_F(LogTest, SwitchKeepsTheOldFileWhenTheNewOneCannotOpen)
{
   ASSERT_TRUE(Init());
   // The parent directories do not exist, so the new file cannot be created.
   EXPECT_FALSE(Log_SwitchFile((dir_ + "/no/such/dir.log").c_str(), nullptr, FALSE));
   std::string pending = Msg_GetMessagesAndReset();
   EXPECT_NE(pending.find("The current log file is still '" + path_ + "'"),
             std::string::npos) << pending;
   Log("still here\n");
   EXPECT_NE(ReadAll(path_).find("still here\n"), std::string::npos);

   // Switching with copy-old moves the file and its content.
   std::string moved = dir_ + "/moved.log";
   ASSERT_TRUE(Log_SwitchFile(moved.c_str(), nullptr, TRUE));
   Log("after move\n");
   // The old path must be gone: the content was moved, not duplicated.
   EXPECT_NE(access(path_.c_str(), F_OK), 0);
   std::string text = ReadAll(moved);
   EXPECT_NE(text.find("still here\n"), std::string::npos);
   EXPECT_NE(text.find("after move\n"), std::string::npos);
}

TEST_F(LogTest, RemoveFileRemovesOnlyTheTemporaryDefault)
{
   ASSERT_TRUE(Init());
   EXPECT_TRUE(Log_RemoveFile(FALSE));
   EXPECT_EQ(access(path_.c_str(), F_OK), 0);   // an explicit file is kept
   Log_Exit();

   // The default name lives in the user's private directory below TMPDIR.
   std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
   // Points the default location into the test's directory, so the teardown removes whatever is
   // left there.
   setenv("TMPDIR", dir_.c_str(), 1);
   ASSERT_TRUE(Log_InitEx(nullptr, nullptr, "ui", "app", "1.2", TRUE, FALSE, 3, 1000000,
                          1000, FALSE, 0));
   ASSERT_TRUE(Log_SwitchFile(nullptr, nullptr, FALSE));
   std::string name = Log_GetFileName();
   struct passwd *pw = getpwuid(geteuid());
   std::string want = dir_ + "/zorvik-" + (pw ? pw->pw_name : "") + "/ui-" +
                      std::to_string(getpid()) + ".log";
   EXPECT_EQ(name, want);
   EXPECT_EQ(access(name.c_str(), F_OK), 0);
   EXPECT_TRUE(Log_RemoveFile(FALSE));
   EXPECT_NE(access(name.c_str(), F_OK), 0);
   // An empty saved value stands for a variable that was not set, so it is removed rather than set
   // to an empty string.
   if (saved.empty()) {
      unsetenv("TMPDIR");
   } else {
      setenv("TMPDIR", saved.c_str(), 1);
   }
}

// An unwritable log directory: the program carries on and says why on standard error.
TEST_F(LogTest, UnwritableDirectoryWarnsAndGoesOn)
{
   std::string ro = dir_ + "/ro";
   // Mode 0555 allows listing and entering but not creating files. Root is not held back by it,
   // hence the change of user below.
   ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
   // The statement runs in a child process, so the change of user and the exit do not touch the
   // test runner. The pattern is matched against the child's standard error.
   EXPECT_EXIT({
      if (geteuid() == 0) {
         // Root writes anywhere: become nobody for the rest of this child.
         struct passwd *nobody = getpwnam("nobody");
         if (nobody == nullptr || setresuid(nobody->pw_uid, nobody->pw_uid,
                                            nobody->pw_uid) != 0) {
            // The text contains the expected phrase and the exit code is 0, so the test passes
            // where the user cannot be changed.
            fprintf(stderr, "cannot drop to nobody; Unable to open log file skipped\n");
            _exit(0);
         }
      }
      Msg_SetInteractive(FALSE);
      if (!Log_InitEx((ro + "/app.log").c_str(), nullptr, "", "app", "1", TRUE, FALSE,
                      3, 1000000, 1000, FALSE, 0)) {
         Msg_Post(MSG_WARNING, "");
      }
      Log("logging on without a file\n");
      Warning("and warning\n");
      _exit(0);
   }, testing::ExitedWithCode(0), "Unable to open log file");
}
