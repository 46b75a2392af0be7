// The daemon's line reader and reply format over a socketpair, and its configuration
// tokenizer, driven directly (the end-to-end tests in tests/rivur speak to the program).
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "rivur.h"

namespace {

struct Pair {
   int peer = -1;
   Pair()
   {
      int sv[2];
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
      peer = sv[1];
      rivurCnx.readFd = rivurCnx.writeFd = sv[0];
      rivurCnx.sslSocket = SSL_NewSocket(sv[0], TRUE);
      rivurCnx.multiLineCode = -1;
      rivurCnx.useAlarms = FALSE;
   }
   ~Pair()
   {
      ZorRivurCloseSocket(TRUE, TRUE);
      close(peer);
   }
   void Send(const std::string &s) { ASSERT_EQ((ssize_t)s.size(), write(peer, s.data(), s.size())); }
   std::string Received()
   {
      shutdown(rivurCnx.writeFd, SHUT_WR);
      std::string out;
      char buf[4096];
      ssize_t n;
      while ((n = read(peer, buf, sizeof buf)) > 0) {
         out.append(buf, (size_t)n);
      }
      return out;
   }
};

TEST(ZorauthdLine, MultiLineReplies)
{
   Pair p;
   ZorRivurReply(230, TRUE, "first %d", 1);
   ZorRivurReply(230, TRUE, "second");
   ZorRivurReply(230, FALSE, "last");
   ZorRivurReply(500, TRUE, "again");   // a new reply after the final line
   ZorRivurReply(500, FALSE, "end");
   EXPECT_EQ("230-first 1\r\n    second\r\n230 last\r\n500-again\r\n500 end\r\n", p.Received());
}

TEST(ZorauthdLine, ReadLimitsAndLineErrors)
{
   struct Row {
      const char *name;
      std::string input;
      size_t size;
      int result;
      const char *line;
   } rows[] = {
      {"CRLF line", "USER a\r\nrest", 4224, 0, "USER a"},
      {"exactly the limit", std::string(4222, 'x') + "\r\n", 4224, 0, nullptr},
      {"limit without LF", std::string(4224, 'x'), 4224, -1, ""},
      {"bare LF", "\n", 4224, -1, ""},
      {"LF without CR", "PASS s\n", 4224, -1, ""},
      {"end of stream", "USER", 4224, -1, ""},
      {"empty CRLF line", "\r\n", 4224, 0, ""},
   };
   for (const Row &r : rows) {
      Pair p;
      p.Send(r.input);
      shutdown(p.peer, SHUT_WR);   // the client sends nothing more
      static char buf[4224];
      EXPECT_EQ(r.result, ZorRivurSocketRead(60, buf, r.size)) << r.name;
      if (r.line != nullptr) {
         EXPECT_STREQ(r.line, buf) << r.name;
      }
      if (r.result != 0) {
         // A failed read closes the connection; later reads fail at once.
         EXPECT_EQ(-1, rivurCnx.readFd) << r.name;
         EXPECT_EQ(-1, ZorRivurSocketRead(60, buf, r.size)) << r.name;
      }
   }
}

TEST(ZorauthdConfig, Tokenizer)
{
   struct Row {
      const char *line;
      const char *key;
      int result;
      const char *value;
   } rows[] = {
      {"libdir = /usr/lib/zorvik\n", "libdir", 1, "/usr/lib/zorvik"},
      {"LIBDIR=\"/a b\"#c\n", "libdir", 1, "/a b"},
      {"  libdir\t=\t'x=y'\r\n", "libdir", 1, "x=y"},
      {"libdirx = 1\n", "libdir", 0, nullptr},
      {"\"libdir\" = 1\n", "libdir", 0, nullptr},
      {"# libdir = 1\n", "libdir", 0, nullptr},
      {"\n", "libdir", 0, nullptr},
      {"other = \"open\n", "libdir", -1, nullptr},
      {"libdir\n", "libdir", -1, nullptr},
      {"libdir =\n", "libdir", -1, nullptr},
      {"libdir /x\n", "libdir", -1, nullptr},
      {"libdir = \"\"\n", "libdir", 1, ""},
   };
   for (const Row &r : rows) {
      char value[64] = "unset";
      EXPECT_EQ(r.result, ZorRivurConfigMatchLine(r.line, r.key, value, sizeof value)) << r.line;
      if (r.value != nullptr) {
         EXPECT_STREQ(r.value, value) << r.line;
      }
   }
}

TEST(ZorauthdConfig, FileLookupsAndConversions)
{
   char path[] = "/tmp/rivurcfgXXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   const char text[] = "a.hex = 0x10\na.oct = 010\na.bad = 12z\na.yes = YES\n"
                       "a.first = 1\na.first = 2\nbroken = 'x\na.hidden = 1\n";
   ASSERT_EQ((ssize_t)strlen(text), write(fd, text, strlen(text)));
   close(fd);
   ZorRivurConfigSetPath(path);
   EXPECT_EQ(16, ZorRivurConfigGetLong("A.HEX", 0));
   EXPECT_EQ(8, ZorRivurConfigGetLong("a.oct", 0));
   EXPECT_EQ(7, ZorRivurConfigGetLong("a.bad", 7));
   EXPECT_TRUE(ZorRivurConfigGetBool("a.yes", FALSE));
   EXPECT_STREQ("1", ZorRivurConfigGet("a.first"));
   EXPECT_EQ(nullptr, ZorRivurConfigGet("a.hidden"));
   EXPECT_TRUE(ZorRivurConfigGetBool("a.hidden", TRUE));
   ZorRivurConfigSetPath(NULL);
   unlink(path);
}

TEST(ZorauthdLog, PrintableEscapesAndLimits)
{
   char out[600];
   EXPECT_STREQ("a\\x01b\\x1b[\\x5c\\xc3\\xa9", ZorRivurPrintable("a\x01" "b\x1b[\\\xc3\xa9", out, sizeof out));
   std::string longText(300, 'n');
   ZorRivurPrintable(longText.c_str(), out, sizeof out);
   EXPECT_EQ(std::string(128, 'n') + "...", out);
   EXPECT_TRUE(ZorRivurEqualSecret("s3cret", "s3cret"));
   EXPECT_FALSE(ZorRivurEqualSecret("s3cret", "s3cre"));
   EXPECT_FALSE(ZorRivurEqualSecret("", "x"));
   EXPECT_FALSE(ZorRivurEqualSecret("x", ""));
   EXPECT_TRUE(ZorRivurEqualSecret("", ""));
}

} // namespace
