// Hex escaping and its undoing, shell quoting checked by a real shell, CR stripping and
// C-style unescaping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "escape.h"
#include "oracle.h"

namespace {

// Takes ownership of a malloc'ed result: copies len bytes into a string, then frees the block, so
// callers have nothing to release. The order in which arguments are evaluated is unspecified, so a
// len passed by value could be copied before the nested call wrote it.
std::string
Take(void *p, const size_t &len)  // by reference: read after the call that sets it
{
   EXPECT_NE(p, nullptr);
   if (p == nullptr) {
      return "<null>";
   }
   // Results carry a terminator one past len, even when the data itself holds NUL bytes.
   EXPECT_EQ(static_cast<char *>(p)[len], '\0');
   std::string s(static_cast<char *>(p), len);
   free(p);
   return s;
}

} // namespace

TEST(Escape, DoAndUndoWithAnEscapeByte)
{
   // Indexed by byte value; a non-zero entry marks a byte to escape. The bar is marked too, since
   // a literal bar left bare could be read as the start of an escape.
   int table[256] = {};
   table['|'] = 1;
   table['"'] = 1;
   const char in[] = "a|b\"c";
   size_t len = 0;
   std::string esc = Take(Escape_Do('|', table, in, 5, &len), len);
   EXPECT_EQ(esc, "a|7Cb|22c");
   EXPECT_EQ(Take(Escape_Undo('|', esc.data(), esc.size(), &len), len), in);

   // A malformed or cut-off escape is copied through unchanged, while hex digits of either case
   // are accepted.
   struct {
      const char *in;
      const char *out;
   } undo[] = {
      {"a|7", "a|7"}, {"a|zz", "a|zz"}, {"|", "|"}, {"|4", "|4"}, {"|4g", "|4g"},
      {"|7c|7C", "||"}, {"||7C", "||7C"},  // the second bar ends an escape, starts none
      {"|4|41", "|4|41"}, {"x|0a|FF", "x\n\xFF"},
   };
   for (auto &c : undo) {
      EXPECT_EQ(Take(Escape_Undo('|', c.in, strlen(c.in), &len), len), c.out) << c.in;
   }

   // Escape strings longer than one byte, and NUL bytes inside the data.
   table[0] = 1;
   const char bin[] = {'x', 0, '|', 'y'};
   EXPECT_EQ(Take(Escape_DoString("%%", table, bin, 4, &len), len), "x%%00%%7Cy");
   // The length pointer may be null, so nothing sets a length here and Take gets a constant zero.
   // Empty input still yields an allocated, terminated block.
   const size_t zero = 0;
   EXPECT_EQ(Take(Escape_Do('|', table, "", 0, nullptr), zero), "");
}

TEST(Escape, UndoInvertsDoOnRandomBytes)
{
   std::mt19937 rng(3);
   for (int round = 0; round < 200; round++) {
      int table[256] = {};
      for (int i = 0; i < 256; i++) {
         table[i] = rng() % 4 == 0;
      }
      // Any of the 256 values can come up, including NUL and the hex digits themselves.
      char escByte = static_cast<char>(rng());
      // Without this, an escape byte in the data followed by two hex digits would be decoded by
      // the undo.
      table[static_cast<unsigned char>(escByte)] = 1;  // the escape byte itself is escaped
      std::string in(rng() % 200, '\0');
      for (auto &c : in) {
         c = static_cast<char>(rng());
      }
      size_t len = 0;
      std::string esc = Take(Escape_Do(escByte, table, in.data(), in.size(), &len), len);
      EXPECT_EQ(Take(Escape_Undo(escByte, esc.data(), esc.size(), &len), len), in)
         << "escape byte " << int(static_cast<unsigned char>(escByte)) << " escaped " << esc;
   }
}

TEST(Escape, ShellQuotingSurvivesEvalByteForByte)
{
   size_t len = 0;
   std::string q = Take(Escape_Sh("it's", 4, &len), len);
   // The single quote closes the quoted part, is added inside double quotes, and a new part opens:
   // 4 + 3 + 3 = 10 bytes.
   EXPECT_EQ(q, "'it'\"'\"'s'");
   EXPECT_EQ(q.size(), 10u);
   EXPECT_EQ(Take(Escape_Sh("", 0, &len), len), "''");

   std::mt19937 rng(5);
   std::vector<std::string> samples = {"'", "''", "a b\tc\nd", "$HOME `id` $(id) \\ \" *?[]",
                                       "\n\n", "-n", "trailing\n", "'\"'\"'"};
   for (int i = 0; i < 30; i++) {
      std::string s(1 + rng() % 60, ' ');
      for (auto &c : s) {
         // Program arguments end at the first NUL, so such a byte could not reach the shell.
         c = static_cast<char>(1 + rng() % 255);  // anything but NUL
      }
      samples.push_back(s);
   }
   for (auto &s : samples) {
      std::string quoted = Take(Escape_Sh(s.data(), s.size(), &len), len);
      std::string out;
      // The outer shell puts the quoted text into the eval string, and eval parses it again. No
      // command substitution is involved, as that would drop trailing newlines.
      ASSERT_TRUE(oracle::Run({"/bin/sh", "-c", "eval \"v=$1\"; printf %s \"$v\"", "sh", quoted},
                              &out));
      EXPECT_EQ(out, s) << quoted;
      // Here the text is a plain command argument, where unquoted blanks would split it and
      // wildcards would expand; an assignment does neither.
      ASSERT_TRUE(oracle::Run({"/bin/sh", "-c", "eval \"printf %s $1\"", "sh", quoted}, &out));
      EXPECT_EQ(out, s) << quoted;
   }
}

TEST(Escape, StripCROnlyBeforeLineFeeds)
{
   struct {
      std::string in, out;
   } cases[] = {
      {"a\r\nb\rc", "a\nb\rc"}, {"\r\r\n", "\r\n"}, {"\r", "\r"}, {"", ""}, {"x\r\n\r\n", "x\n\n"},
   };
   // Only the CR directly before a line feed goes and the result is not scanned again, so "\r\r\n"
   // keeps one CR.
   for (auto &c : cases) {
      size_t len = 0;
      EXPECT_EQ(Take(Escape_StripCR(c.in.data(), c.in.size(), &len), len), c.out);
   }
}

TEST(Escape, UnescapeCStringInPlace)
{
   // An octal escape takes exactly three digits: "\0400" gives a space and a '0', and "\04" stays
   // as it is. A doubled backslash is consumed as a pair, so the 040 after it remains text.
   struct {
      const char *in, *out;
   } cases[] = {
      {"a\\040b", "a b"}, {"x\\\\y", "x\\y"}, {"l1\\nl2", "l1\nl2"}, {"\\t", "\\t"},
      {"end\\", "end\\"}, {"\\04", "\\04"}, {"\\0400", " 0"}, {"\\\\040", "\\040"},
      {"\\101\\102", "AB"}, {"\\8", "\\8"},
   };
   for (auto &c : cases) {
      char buf[32];
      strcpy(buf, c.in);
      Escape_UnescapeCString(buf);
      EXPECT_STREQ(buf, c.out) << c.in;
   }
}
