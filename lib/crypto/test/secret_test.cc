// Crypto dictionaries (escaping, import rules, numbers and base-64), wiping frees,
// passwords held encrypted in memory, and console pass-phrase entry on a real
// pseudo-terminal (echo off while reading, restored after, a clear failure without one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cryptoDict.h"
#include "cryptoSecret.h"

namespace {

std::string
Export(CryptoDict *d, Bool newlines = FALSE)
{
   char *t = nullptr;
   size_t n = 0;
   EXPECT_EQ(CryptoDict_Export(d, newlines, &t, &n), 0);
   std::string s(t, n);
   EXPECT_EQ(strlen(t), n);
   free(t);
   return s;
}

CryptoDict *
Import(const std::string &text)
{
   CryptoDict *d = nullptr;
   EXPECT_EQ(CryptoDict_Import(text.data(), text.size(), &d), 0);
   return d;
}

} // namespace

TEST(CryptoDict, EscapingRoundTrips)
{
   struct Case {
      std::string name;
      std::string value;
      std::string text;
   } cases[] = {
      { "a", "b:c=d", "a=b%3Ac%3Dd" },
      { "pct", "100%", "pct=100%25" },
      { "ctl", "\x01\x1f\x7f\x80\xff", "ctl=%01%1F%7F%80%FF" },
      { "nl", "x\ny\rz", "nl=x%0Ay%0Dz" },
      { "sp ace", "~!@#$^&*()/", "sp ace=~!@#$^&*()/" },
      { "b64", "YQ==", "b64=YQ%3D%3D" },
      { "empty", "", "empty=" },
      { "n=m:e", "v", "n%3Dm%3Ae=v" },
   };
   for (const Case &c : cases) {
      CryptoDict *d;
      ASSERT_EQ(CryptoDict_Create(&d), 0);
      ASSERT_EQ(CryptoDict_Set(d, c.name.c_str(), c.value.c_str()), 0);
      EXPECT_EQ(Export(d), c.text);
      CryptoDict *back = Import(c.text);
      EXPECT_STREQ(CryptoDict_Get(back, c.name.c_str()), c.value.c_str()) << c.text;
      CryptoDict_Free(back);
      CryptoDict_Free(d);
   }
}

TEST(CryptoDict, ImportRules)
{
   // A repeated name keeps its first position with the last value; a piece without '='
   // is a name with an empty value; empty pieces and line ends are separators.
   CryptoDict *d = Import("a=1:b:a=2");
   EXPECT_EQ(Export(d), "a=2:b=");
   CryptoDict_Free(d);

   d = Import("::x=1\r\ny=2\n\n:z=3=4:");
   EXPECT_EQ(Export(d, TRUE), "x=1\ny=2\nz=3%3D4\n");
   CryptoDict_Free(d);

   // '%' not followed by two hexadecimal digits stays literal; either case is read.
   d = Import("a=50%:b=%4:c=%zz:d=%4a%4A:e=%");
   EXPECT_STREQ(CryptoDict_Get(d, "a"), "50%");
   EXPECT_STREQ(CryptoDict_Get(d, "b"), "%4");
   EXPECT_STREQ(CryptoDict_Get(d, "c"), "%zz");
   EXPECT_STREQ(CryptoDict_Get(d, "d"), "JJ");
   EXPECT_STREQ(CryptoDict_Get(d, "e"), "%");
   EXPECT_EQ(CryptoDict_Get(d, "missing"), CryptoDict_NotFound);
   EXPECT_EQ(CryptoDict_Get(d, "A"), CryptoDict_NotFound);  // names keep their case
   CryptoDict_Free(d);

   // The length given is the text: a NUL inside it or bytes after it do not count.
   std::string t("p=1:q=2", 7);
   CryptoDict_Import(t.data(), 3, &d);
   EXPECT_EQ(Export(d), "p=1");
   CryptoDict_Free(d);

   d = Import("");
   EXPECT_EQ(Export(d), "");
   EXPECT_EQ(Export(d, TRUE), "");
   EXPECT_FALSE(CryptoDict_HadFailure(d));
   CryptoDict_Free(d);
   CryptoDict_Free(nullptr);
}

TEST(CryptoDict, NumbersAndBase64)
{
   CryptoDict *d = Import("dec=1000:hex=0x3e8:oct=01750:sci=1e3:neg=-:empty=:b64=YWJj:bad=*");
   struct Case {
      const char *name;
      int rc;
      unsigned long value;
   } nums[] = {
      { "dec", 0, 1000 }, { "hex", 0, 1000 }, { "oct", 0, 1000 }, { "sci", 1, 0 },
      { "neg", 1, 0 },    { "empty", 1, 0 },  { "missing", 10, 0 },
   };
   for (const Case &c : nums) {
      unsigned long v = 77;
      EXPECT_EQ(CryptoDict_GetUint(d, c.name, &v), c.rc) << c.name;
      EXPECT_EQ(v, c.value) << c.name;
   }
   uint8 *bytes;
   size_t n;
   ASSERT_EQ(CryptoDict_GetBase64(d, "b64", &bytes, &n), 0);
   EXPECT_EQ(std::string((char *)bytes, n), "abc");
   free(bytes);
   EXPECT_EQ(CryptoDict_GetBase64(d, "bad", &bytes, &n), 1);
   EXPECT_EQ(bytes, nullptr);
   EXPECT_EQ(CryptoDict_GetBase64(d, "missing", &bytes, &n), 10);

   const uint8 bin[] = { 0, 0xff, 0x10, 'a' };
   ASSERT_EQ(CryptoDict_SetBase64(d, "bin", bin, sizeof bin), 0);
   ASSERT_EQ(CryptoDict_SetUint(d, "dec", 4294967295ul), 0);
   std::string text = Export(d);
   EXPECT_EQ(text.rfind("dec=4294967295:", 0), 0u) << text;
   EXPECT_NE(text.find(":bin=AP8QYQ%3D%3D"), std::string::npos) << text;
   CryptoDict *back = Import(text);
   ASSERT_EQ(CryptoDict_GetBase64(back, "bin", &bytes, &n), 0);
   EXPECT_EQ(n, sizeof bin);
   EXPECT_EQ(memcmp(bytes, bin, n), 0);
   free(bytes);
   CryptoDict_Free(back);
   CryptoDict_Free(d);
}

TEST(EncryptedPassword, RoundTripAndClear)
{
   CryptoEncryptedPassword rec;
   Crypto_InitializeEncryptedPassword(&rec);
   size_t n = 5;
   EXPECT_EQ(Crypto_DecryptPassword(&rec, &n), nullptr);
   EXPECT_EQ(n, 0u);

   const char pw[] = "s3cr3t pass";
   ASSERT_TRUE(Crypto_EncryptPassword(pw, sizeof pw, &rec));
   ASSERT_NE(rec.buffer, nullptr);
   EXPECT_EQ(memmem(rec.buffer, rec.length, "s3cr3t", 6), nullptr);
   char *back = static_cast<char *>(Crypto_DecryptPassword(&rec, &n));
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(n, sizeof pw);
   EXPECT_STREQ(back, pw);
   Crypto_Free(back, n);

   rec.buffer[rec.length - 1] ^= 1;  // damaged: no plaintext comes back
   EXPECT_EQ(Crypto_DecryptPassword(&rec, &n), nullptr);
   Crypto_ClearEncryptedPassword(&rec);
   EXPECT_EQ(rec.buffer, nullptr);
   EXPECT_EQ(rec.key, nullptr);
   EXPECT_EQ(rec.length, 0u);
   Crypto_FreeString(nullptr);
   Crypto_Free(nullptr, 10);
}

namespace {

struct ConsoleRun {
   std::string result;   // "<NULL>" for no result
   std::string stderrText;
   std::string echoed;   // what the terminal showed
   bool echoRestored = false;
};

/*
 * Runs Crypto_GetPassword in a child whose standard input is a new pseudo-terminal and
 * whose standard error is a pipe. A feeder thread answers each expected prompt (once it
 * shows on standard error, echo is already off) with a line typed into the terminal.
 */
ConsoleRun
RunOnTerminal(const char *prompt, Bool confirm,
              const std::vector<std::pair<std::string, std::string>> &script, bool noTty = false)
{
   int report[2];
   EXPECT_EQ(pipe(report), 0);
   pid_t pid = fork();
   if (pid == 0) {
      close(report[0]);
      int master = posix_openpt(O_RDWR | O_NOCTTY);
      grantpt(master);
      unlockpt(master);
      int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
      int errPipe[2];
      if (master < 0 || slave < 0 || pipe(errPipe) != 0) {
         _exit(3);
      }
      if (noTty) {
         int p[2];
         if (pipe(p) != 0) {
            _exit(3);
         }
         (void)!write(p[1], "typed\n", 6);
         close(p[1]);
         dup2(p[0], 0);
      } else {
         dup2(slave, 0);
      }
      dup2(errPipe[1], 2);
      close(errPipe[1]);
      std::string err;
      std::thread feeder([&] {
         size_t pos = 0;
         char buf[256];
         for (const auto &step : script) {
            while (err.find(step.first, pos) == std::string::npos) {
               ssize_t r = read(errPipe[0], buf, sizeof buf);
               if (r <= 0) {
                  return;
               }
               err.append(buf, (size_t)r);
            }
            pos = err.find(step.first, pos) + step.first.size();
            std::string line = step.second + "\n";
            (void)!write(master, line.data(), line.size());
         }
      });
      char *pw = Crypto_GetPassword(prompt, confirm);
      fflush(stderr);
      dup2(report[1], 2);  // closes the pipe's last write end: the feeder sees the end
      feeder.join();
      char buf[256];
      ssize_t r;
      while ((r = read(errPipe[0], buf, sizeof buf)) > 0) {
         err.append(buf, (size_t)r);
      }
      struct termios t;
      bool echoOn = tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
      fcntl(master, F_SETFL, O_NONBLOCK);
      std::string echoed;
      while ((r = read(master, buf, sizeof buf)) > 0) {
         echoed.append(buf, (size_t)r);
      }
      std::string out = std::string(pw ? pw : "<NULL>") + '\x01' + err + '\x01' + echoed +
                        '\x01' + (echoOn ? "1" : "0");
      (void)!write(report[1], out.data(), out.size());
      _exit(0);
   }
   close(report[1]);
   std::string all;
   char buf[256];
   ssize_t r;
   while ((r = read(report[0], buf, sizeof buf)) > 0) {
      all.append(buf, (size_t)r);
   }
   close(report[0]);
   int st;
   waitpid(pid, &st, 0);
   EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
   ConsoleRun run;
   std::vector<std::string> parts;
   size_t start = 0, sep;
   while ((sep = all.find('\x01', start)) != std::string::npos) {
      parts.push_back(all.substr(start, sep - start));
      start = sep + 1;
   }
   parts.push_back(all.substr(start));
   if (parts.size() == 4) {
      run.result = parts[0];
      run.stderrText = parts[1];
      run.echoed = parts[2];
      run.echoRestored = parts[3] == "1";
   }
   return run;
}

} // namespace

TEST(ConsolePassword, EchoOffAndConfirmation)
{
   ConsoleRun one = RunOnTerminal("Pass phrase: ", FALSE, { { "Pass phrase: ", "open sesame" } });
   EXPECT_EQ(one.result, "open sesame");
   EXPECT_EQ(one.stderrText, "Pass phrase: \n");
   EXPECT_EQ(one.echoed.find("sesame"), std::string::npos) << one.echoed;
   EXPECT_TRUE(one.echoRestored);

   ConsoleRun twice = RunOnTerminal("pw: ", TRUE,
                                    { { "pw: ", "abc" }, { "again: ", "abd" },
                                      { "pw: ", "xyz" }, { "again: ", "xyz" } });
   EXPECT_EQ(twice.result, "xyz");
   EXPECT_EQ(twice.stderrText, "pw: \nagain: \nno match\npw: \nagain: \n");
   EXPECT_EQ(twice.echoed.find("xyz"), std::string::npos);
   EXPECT_TRUE(twice.echoRestored);

   // An empty first entry needs no confirmation.
   ConsoleRun empty = RunOnTerminal("pw: ", TRUE, { { "pw: ", "" } });
   EXPECT_EQ(empty.result, "");
   EXPECT_EQ(empty.stderrText, "pw: \n");
}

TEST(ConsolePassword, NoTerminalFailsClearly)
{
   ConsoleRun run = RunOnTerminal("pw: ", FALSE, {}, true);
   EXPECT_EQ(run.result, "<NULL>");
   EXPECT_EQ(run.stderrText.find("pw: "), std::string::npos);  // never prompted
}
