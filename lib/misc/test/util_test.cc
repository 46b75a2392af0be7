// Utilities: name expansion, derived names, dotted versions, string lists on one line,
// line reading, descriptor limits, primes, the kernel thread id and backtraces.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "log.h"
#include "memoryScan.h"
#include "msg.h"
#include "util.h"

namespace {

std::string
Take(char *s)
{
   std::string r = s != nullptr ? s : "(null)";
   free(s);
   return r;
}

class EnvGuard {
public:
   explicit EnvGuard(const char *name) : name_(name)
   {
      const char *v = getenv(name);
      had_ = v != nullptr;
      if (had_) value_ = v;
   }
   ~EnvGuard()
   {
      if (had_) setenv(name_, value_.c_str(), 1); else unsetenv(name_);
   }

private:
   const char *name_;
   bool had_;
   std::string value_;
};

} // namespace

TEST(UtilExpandString, TildeAndVariables)
{
   EnvGuard home("HOME");
   setenv("HOME", "/h", 1);
   unsetenv("pid");
   unsetenv("NOPE");
   setenv("ZV_EMPTY", "", 1);
   setenv("ZV_A", "alpha", 1);
   std::string pid = std::to_string(getpid());
   struct passwd *root = getpwuid(0);
   ASSERT_NE(root, nullptr);
   std::string rootName = root->pw_name, rootHome = root->pw_dir;

   struct {
      std::string in, out;
   } cases[] = {
      {"~/x", "/h/x"},
      {"~", "/h"},
      {"a~b", "a~b"},
      {"$HOME/x", "/h/x"},
      {"$", "$"},
      {"a$", "a$"},
      {"$pid", pid},
      {"x$PID.y", "x" + pid + ".y"},
      {"$NOPE/x", "/x"},
      {"$ZV_EMPTY/x", "/x"},
      {"$ZV_A$ZV_A-$ZV_A_", "alphaalpha-"},
      {"~" + rootName + "/v", rootHome + "/v"},
      {"~zv-no-such-user/v", "~zv-no-such-user/v"},
      {"plain", "plain"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Take(Util_ExpandString(c.in.c_str())), c.out) << c.in;
   }

   unsetenv("HOME");
   EXPECT_EQ(Take(Util_ExpandString("~/x")), "~/x");

   // 100 chunks are fine, 101 are refused.
   std::string many;
   for (int i = 0; i < 50; i++) many += "/$ZV_A";
   EXPECT_EQ(Take(Util_ExpandString(many.c_str())).size(), 50u * 6);
   EXPECT_EQ(Util_ExpandString((many + "/$ZV_A").c_str()), nullptr);
}

TEST(UtilEnsureDirectory, CreatesChecksAndReports)
{
   char tmpl[] = "/tmp/zvensureXXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   EnvGuard home("HOME");
   setenv("HOME", dir.c_str(), 1);

   EXPECT_TRUE(Util_EnsureDirectory("~/made", 0700));
   struct stat st;
   ASSERT_EQ(stat((dir + "/made").c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   EXPECT_TRUE(Util_EnsureDirectory("~/made", 0700));  // already there

   FILE *f = fopen((dir + "/file").c_str(), "w");
   fclose(f);
   Msg_Reset(FALSE);
   EXPECT_FALSE(Util_EnsureDirectory("~/file", 0700));
   const char *m = Msg_GetMessagesAndReset();
   std::string msgs = m ? m : "";
   EXPECT_NE(msgs.find("The path \"" + dir + "/file\" exists, but it is not a directory."),
             std::string::npos) << msgs;
   EXPECT_FALSE(Util_EnsureDirectory("~/no/such/parent", 0700));
   m = Msg_GetMessagesAndReset();
   msgs = m ? m : "";
   EXPECT_NE(msgs.find("Cannot create directory \"" + dir + "/no/such/parent\": No such file"),
             std::string::npos) << msgs;
   (void)!system(("rm -rf '" + dir + "'").c_str());
}

TEST(UtilNames, DeriveFileNameAndCanonicalPath)
{
   struct {
      const char *path, *name, *ext, *out;
   } cases[] = {
      {"/a/b.cfg", nullptr, "log", "/a/b.log"},
      {"b.cfg", "c", nullptr, "c"},
      {"/a/b.cfg", "c", "log", "/a/c.log"},
      {"/a/b.cfg", "/z/c", "log", "/z/c.log"},
      {"./b.cfg", "c", nullptr, "c"},
      {"b", nullptr, "log", "b.log"},
      {"/a/b.c.d", nullptr, "e", "/a/b.c.e"},
      // A configuration in the root directory: the derived name stays absolute.
      {"/a.kyrn", nullptr, "vmpl", "/a.vmpl"},
      {"/a.kyrn", "nvram", nullptr, "/nvram"},
      {"/a.kyrn", "c", "log", "/c.log"},
      {"//a.kyrn", nullptr, "vmpl", "/a.vmpl"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Take(Util_DeriveFileName(c.path, c.name, c.ext)), c.out) << c.path;
   }
   EXPECT_EQ(Util_DeriveFileName(nullptr, "c", "d"), nullptr);
   EXPECT_EQ(Util_DeriveFileName("/a/b", nullptr, nullptr), nullptr);

   EXPECT_EQ(Take(Util_GetCanonicalPath("/tmp/../tmp/./")), Take(realpath("/tmp", nullptr)));
   EXPECT_TRUE(Util_IsAbsolutePath("/x"));
   EXPECT_FALSE(Util_IsAbsolutePath("x"));
   EXPECT_FALSE(Util_IsAbsolutePath(nullptr));
}

TEST(UtilStrings, CompareDottedRoundNumbersPrimesHex)
{
   struct {
      const char *a, *b;
      int r;
   } dotted[] = {
      {"1.2", "1.10", -1}, {"2", "2.0.0", 0}, {"", "1", 0}, {"x", "1.0.0.0.0", 0},
      {"1.2.3.4.5", "1.2.3.4.6", -1}, {"10", "9.9", 1}, {"1.2.3.4.5.6", "1.2.3.4.5.7", 0},
   };
   for (const auto &c : dotted) {
      EXPECT_EQ(Util_CompareDotted(c.a, c.b), c.r) << c.a << " vs " << c.b;
   }

   for (uint32 n : {0u, 99u, 200u, 30000u, 5000000u}) EXPECT_TRUE(Util_IsRoundNumber(n)) << n;
   for (uint32 n : {150u, 10100u, 1010000u}) EXPECT_FALSE(Util_IsRoundNumber(n)) << n;

   struct {
      uint32 n, p;
   } primes[] = {{24, 29}, {2, 2}, {0, 2}, {97, 97}, {3, 3}, {4294967290u, 4294967291u},
                 {65522, 65537}};
   for (const auto &c : primes) EXPECT_EQ(Util_NextPrime(c.n), c.p) << c.n;

   const uint8 data[] = {0x00, 0xAB, 0x7F};
   char buf[16];
   EXPECT_TRUE(Util_BufferToHex(buf, sizeof buf, data, 3));
   EXPECT_STREQ(buf, " 00 AB 7F");
   char small[7];  // room for two bytes
   Util_BufferToHex(small, sizeof small, data, 3);
   EXPECT_STREQ(small, " 00 AB");

   EXPECT_TRUE(Util_StrEqual("a", "a"));
   EXPECT_FALSE(Util_StrEqual("a", "b"));
}

TEST(UtilStrings, CombineAndSeparateRoundTrip)
{
   std::vector<std::vector<std::string>> lists = {
      {"a#b", ""},
      {},
      {"", "", ""},
      {"x#00y", "##", "plain text"},
   };
   for (const auto &list : lists) {
      std::vector<char *> ptrs;
      for (const std::string &s : list) ptrs.push_back(const_cast<char *>(s.c_str()));
      char *line = Util_CombineStrings(ptrs.data(), (int)ptrs.size());
      EXPECT_EQ(strchr(line, '\n'), nullptr);
      int count = -1;
      char **back = Util_SeparateStrings(line, &count);
      ASSERT_EQ(count, (int)list.size()) << line;
      for (int i = 0; i < count; i++) {
         EXPECT_EQ(back[i], list[i]);
         free(back[i]);
      }
      free(back);
      free(line);
   }
   char *line = Util_CombineStrings(nullptr, 0);
   EXPECT_STREQ(line, "");
   free(line);
   char text[] = "a#23b#00c#00";
   int count = 0;
   char **two = Util_SeparateStrings(text, &count);
   ASSERT_EQ(count, 2);
   EXPECT_STREQ(two[0], "a#b");
   EXPECT_STREQ(two[1], "c");
   free(two[0]);
   free(two[1]);
   free(two);
}

// Joining and splitting a session text that carries a client key password leaves no copy
// of the password once the caller has wiped the results it got.
TEST(UtilCombineStrings, NoCopyOfASecretOutlivesTheCall)
{
   std::string shifted = memoryscan::ShiftedSecret(48);
   char *secret = (char *)malloc(shifted.size() + 1);
   for (size_t i = 0; i < shifted.size(); i++) {
      secret[i] = (char)(shifted[i] - 1);
   }
   secret[shifted.size()] = '\0';
   char a[] = "Version 6", b[] = "client#key";
   char *sources[] = {a, secret, b};
   char *line = Util_CombineStrings(sources, 3);
   explicit_bzero(secret, shifted.size());
   free(secret);
   int count = 0;
   char **parts = Util_SeparateStrings(line, &count);
   ASSERT_EQ(count, 3);
   EXPECT_EQ(strlen(parts[1]), shifted.size());
   for (int i = 0; i < count; i++) {
      explicit_bzero(parts[i], strlen(parts[i]));
      free(parts[i]);
   }
   free(parts);
   explicit_bzero(line, strlen(line));
   free(line);

   int held = memoryscan::Holds(shifted.substr(12, 24));
   if (held < 0) {
      GTEST_SKIP() << "this process's memory cannot be read through /proc/self/mem";
   }
   EXPECT_EQ(held, 0);
}

TEST(UtilReadLine, LineEndsAndLimits)
{
   struct {
      std::string bytes;
      std::vector<std::string> lines;
   } cases[] = {
      {"a\r\nb", {"a", "b"}},
      {"a\rb\n", {"a", "b"}},
      {"\n\nc", {"", "", "c"}},
      {"", {}},
      {"x\r", {"x"}},
      {std::string("nul\0in", 6) + "\n", {std::string("nul\0in", 6)}},
   };
   for (const auto &c : cases) {
      FILE *f = fmemopen(const_cast<char *>(c.bytes.data()), c.bytes.size(), "r");
      if (c.bytes.empty()) f = fopen("/dev/null", "r");
      ASSERT_NE(f, nullptr);
      for (const std::string &want : c.lines) {
         char *line = nullptr;
         size_t len = 0;
         ASSERT_EQ(Util_ReadLine(f, &line, 0, &len), UTIL_READLINE_LINE);
         EXPECT_EQ(std::string(line, len), want);
         free(line);
      }
      char *line = nullptr;
      EXPECT_EQ(Util_ReadLine(f, &line, 0, nullptr), UTIL_READLINE_EOF);
      EXPECT_EQ(line, nullptr);
      fclose(f);
   }

   std::string longLine(100, 'l');
   FILE *f = fmemopen(longLine.data(), longLine.size(), "r");
   char *line = nullptr;
   errno = 0;
   EXPECT_EQ(Util_ReadLine(f, &line, 99, nullptr), UTIL_READLINE_ERROR);
   EXPECT_EQ(errno, E2BIG);
   fclose(f);
   f = fmemopen(longLine.data(), longLine.size(), "r");
   EXPECT_EQ(Util_ReadLine(f, &line, 100, nullptr), UTIL_READLINE_LINE);
   free(line);
   fclose(f);
}

TEST(UtilProcess, ThreadIdProcessNameAndFdLimit)
{
   EXPECT_EQ(Util_GetThreadId(), (pid_t)syscall(SYS_gettid));
   pid_t other = 0;
   std::thread t([&] { other = Util_GetThreadId(); });
   t.join();
   EXPECT_NE(other, Util_GetThreadId());
   EXPECT_GT(other, 0);

   char name[64];
   ASSERT_TRUE(Util_GetProcessName(getpid(), name, sizeof name));
   char comm[64] = {};
   FILE *f = fopen("/proc/self/comm", "r");
   ASSERT_NE(f, nullptr);
   ASSERT_NE(fgets(comm, sizeof comm, f), nullptr);
   fclose(f);
   comm[strcspn(comm, "\n")] = '\0';
   EXPECT_STREQ(name, comm);
   char tiny[2];
   EXPECT_FALSE(Util_GetProcessName(getpid(), tiny, sizeof tiny));
   EXPECT_FALSE(Util_GetProcessName(999999999, name, sizeof name));

   struct rlimit saved;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
   struct rlimit low = {256, saved.rlim_max};
   ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
   int cur = 0, wanted = 0;
   EXPECT_EQ(Util_EnsureFdLimit(&cur, &wanted), 0);
   EXPECT_EQ(cur, 256);
   EXPECT_EQ(wanted, 2048);
   struct rlimit now;
   getrlimit(RLIMIT_NOFILE, &now);
   EXPECT_EQ(now.rlim_cur, saved.rlim_max >= 2048 ? 2048u : saved.rlim_max);
   setrlimit(RLIMIT_NOFILE, &saved);

   EXPECT_EQ(Util_IsEffectiveRoot(), geteuid() == 0);
   void *h = Util_Dlopen("libz.so.1", RTLD_NOW);
   EXPECT_NE(h, nullptr);
   if (h) dlclose(h);
   EXPECT_EQ(Util_Dlopen("/no/such/lib.so", RTLD_NOW), nullptr);
}

// ---------------------------------------------------------------------------------------
// Backtraces

namespace {

std::vector<std::string> captured;

void
Capture(void *data, const char *fmt, ...)
{
   char buf[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   captured.push_back(buf);
}

__attribute__((noinline)) void
Level3(int bug)
{
   Util_BacktraceWithFunc(bug, Capture, nullptr);
   asm volatile("" ::: "memory");
}

__attribute__((noinline)) void
Level2(int bug)
{
   Level3(bug);
   asm volatile("" ::: "memory");
}

} // namespace

TEST(UtilBacktrace, HeaderAndFramesOfTheCallChain)
{
   captured.clear();
   Level2(0);
   ASSERT_GE(captured.size(), 3u);
   EXPECT_EQ(captured[0], "Backtrace:\n");
   EXPECT_EQ(captured[1].rfind("Backtrace[0] 0x", 0), 0u) << captured[1];
   size_t raw = 0, sym = 0;
   for (const std::string &l : captured) {
      raw += l.rfind("Backtrace[", 0) == 0;
      sym += l.rfind("SymBacktrace[", 0) == 0;
   }
   EXPECT_EQ(raw, sym);
   EXPECT_GE(raw, 2u);  // at least the walker and its caller
   // The symbol pass names the object our frames are in.
   bool sawTestObject = false;
   for (const std::string &l : captured) {
      sawTestObject = sawTestObject || l.find("util_test") != std::string::npos;
   }
   EXPECT_TRUE(sawTestObject);

   captured.clear();
   Level2(1234);
   EXPECT_EQ(captured[0], "Backtrace for bugNr=1234\n");
}

// A saved frame pointer that points down the stack or too far up ends the walk.
TEST(UtilBacktrace, CorruptFramePointersEndTheWalk)
{
   alignas(16) uintptr_t stack[0x3000];
   uintptr_t *f0 = &stack[0x100];
   uintptr_t *f1 = &stack[0x180];
   f0[0] = (uintptr_t)f1;
   f0[1] = 0x1111;
   f1[1] = 0x2222;
   struct {
      uintptr_t next;
      int frames;
   } cases[] = {
      {(uintptr_t)&stack[0x10], 2},          // below the start frame
      {(uintptr_t)f0 + 0x8000 + 16, 2},      // more than 32 KiB above it
      {(uintptr_t)&stack[0x200], 3},         // a plausible frame: followed
   };
   for (const auto &c : cases) {
      f1[0] = c.next;
      stack[0x200] = (uintptr_t)&stack[0x50];  // ends there
      stack[0x201] = 0x3333;
      uintptr_t out[8] = {};
      EXPECT_EQ(Util_BacktraceToBuffer(f0, out, 8), c.frames);
      EXPECT_EQ(out[0], 0x1111u);
      EXPECT_EQ(out[1], 0x2222u);
   }
   f1[0] = (uintptr_t)&stack[0x200];
   uintptr_t one[1];
   EXPECT_EQ(Util_BacktraceToBuffer(f0, one, 1), 1);

   captured.clear();
   Util_BacktraceFromFrameWithFunc(f0, Capture, nullptr);
   ASSERT_EQ(captured.size(), 6u);  // three raw lines, three symbol lines
   EXPECT_EQ(captured[0], "Backtrace[0] " + std::string(captured[0].substr(13)));
   EXPECT_NE(captured[0].find("eip 0x001111"), std::string::npos) << captured[0];
   EXPECT_EQ(captured[3].rfind("SymBacktrace[0]", 0), 0u);
}

TEST(UtilBacktrace, LogWrapperCutsLongLinesTo253)
{
   // Through the log: the wrapper's own buffer bounds the line.
   static std::string err;
   err.clear();
   std::string longText(400, 'w');
   Log_RegisterCallbacks([](const char *fmt, va_list args) {
      char buf[4096];
      vsnprintf(buf, sizeof buf, fmt, args);
      err += buf;
   }, nullptr);
   Util_LogWrapper(nullptr, "%s", longText.c_str());
   Log_RegisterCallbacks(nullptr, nullptr);
   ASSERT_FALSE(err.empty());
   EXPECT_NE(err.find(std::string(253, 'w')), std::string::npos);
   EXPECT_EQ(err.find(std::string(254, 'w')), std::string::npos);
}
