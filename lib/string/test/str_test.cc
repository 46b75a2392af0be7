// Bounded and allocating string functions: the UTF-8-boundary cut, the "Buffer too
// small" panics and the wide forms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "str.h"

#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

// The default Panic (the standard panic sequence) writes the message to standard error
// and exits with 255.
#define EXPECT_PANIC(stmt, pattern) \
   EXPECT_EXIT({ dup2(2, 1); stmt; }, testing::ExitedWithCode(255), pattern)

// The line number and the size are matched loosely, so moving code in str.c or changing a buffer
// does not break the pattern.
const char kTooSmall[] = ".*str\\.c:[0-9]+ Buffer too small 0x[0-9a-f]+";

} // namespace

TEST(StrSnprintf, CutsAtUTF8CharacterBoundaries)
{
   struct {
      // The size includes the terminator. With 6 there is room for five bytes, which would end on
      // the lone 0xC3, so the result shrinks to the four letters.
      size_t size;
      const char *text;
      int ret;
      const char *stored;
   } cases[] = {
      {6, "abcd\xC3\xA9", -1, "abcd"},      // the half character is dropped
      {7, "abcd\xC3\xA9", 6, "abcd\xC3\xA9"},
      {5, "abcd\xC3\xA9", -1, "abcd"},
      {4, "ab\xE2\x82\xAC", -1, "ab"},
      {5, "ab\xE2\x82\xAC", -1, "ab"},
      {6, "ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},
      {6, "ab\xE2\x82\xAC" "cd", -1, "ab\xE2\x82\xAC"},
      {4, "\xF0\x9F\x98\x80", -1, ""},
      {2, "\xC3\xA9", -1, ""},
      {1, "x", -1, ""},
      {1, "", 0, ""},
      {4, "abc\x80\x80", -1, "abc"},         // invalid bytes pass until the cut
   };
   for (auto &c : cases) {
      char buf[16];
      // No NUL in the fill means that the comparison below only works if the call terminated its
      // output.
      memset(buf, 'Z', sizeof buf);
      EXPECT_EQ(Str_Snprintf(buf, c.size, "%s", c.text), c.ret) << c.size << " " << c.text;
      EXPECT_STREQ(buf, c.stored) << c.size << " " << c.text;
   }
   char buf[4] = "xyz";
   EXPECT_EQ(Str_Snprintf(buf, 0, "abc"), -1);
   EXPECT_STREQ(buf, "xyz");  // size 0 writes nothing
}

TEST(StrSnprintf, EngineFailureLeavesOnlyWhatWasProduced)
{
   char buf[32];
   memset(buf, 'Z', sizeof buf);
   // The buffer is large enough, so -1 comes from the wide character that the C locale cannot
   // convert, not from a cut.
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "ab\xC3\xA9%lcmore", static_cast<wint_t>(0x20AC)), -1);
   EXPECT_STREQ(buf, "ab\xC3\xA9");
}

TEST(StrSprintf, PanicsWhenTheOutputDoesNotFit)
{
   char buf[8];
   // Seven characters and the NUL fill the buffer exactly, so one more letter in the next call is
   // enough to panic.
   EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%d-%s", 42, "abcd"), 7u);
   EXPECT_STREQ(buf, "42-abcd");
   EXPECT_PANIC(Str_Sprintf(buf, sizeof buf, "%d-%s", 42, "abcde"), kTooSmall);
}

TEST(StrAsprintf, AllocatesAndReportsLength)
{
   size_t len = 99;
   // Empty output is still an allocated string, which keeps NULL free to mean failure.
   char *s = Str_Asprintf(&len, "");
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(len, 0u);
   EXPECT_EQ(s[0], '\0');
   free(s);

   std::string big(70000, 'x');
   s = Str_Asprintf(&len, "%s%d%s", big.c_str(), 7, "\xC3\xA9");
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(len, big.size() + 3);
   EXPECT_EQ(std::string(s), big + "7\xC3\xA9");
   free(s);

   s = Str_Asprintf(nullptr, "%s", "no length wanted");
   EXPECT_STREQ(s, "no length wanted");
   free(s);

   // A failure is NULL and leaves the length alone; the safe form ends the process.
   len = 99;
   EXPECT_EQ(Str_Asprintf(&len, "%lc", static_cast<wint_t>(0x20AC)), nullptr);
   EXPECT_EQ(len, 99u);
   EXPECT_PANIC(Str_SafeAsprintf(&len, "%lc", static_cast<wint_t>(0x20AC)),
                "NOT_IMPLEMENTED .*str\\.c:[0-9]+");
   // 2.25 is an exact tie and rounds to the even digit, 2.2; the width of 5 then adds two zeros.
   s = Str_SafeAsprintf(&len, "%05.1f", 2.25);
   EXPECT_STREQ(s, "002.2");
   EXPECT_EQ(len, 5u);
   free(s);
}

TEST(StrCopy, StrcpyStrcatStrncatCheckTheRoom)
{
   char buf[16];
   EXPECT_EQ(Str_Strcpy(buf, "123456789", 10), buf);
   EXPECT_STREQ(buf, "123456789");
   // The panicking statement runs in a child process, so the parent's buffer is unchanged and the
   // test goes on.
   EXPECT_PANIC(Str_Strcpy(buf, "123456789", 9), kTooSmall);

   strcpy(buf, "de");
   // The size is that of the whole destination, not the room left: 2 + 3 + 1 = 6 fits, and 5 does
   // not.
   EXPECT_STREQ(Str_Strcat(buf, "abc", 6), "deabc");
   strcpy(buf, "de");
   EXPECT_PANIC(Str_Strcat(buf, "abc", 5), kTooSmall);

   // Either the bound or the source's length may fit.
   strcpy(buf, "ab");
   // Two characters present, three taken and the NUL make exactly 6. Note that the size comes
   // before the source here, unlike in Str_Strcat.
   EXPECT_STREQ(Str_Strncat(buf, 6, "cdefghij", 3), "abcde");
   strcpy(buf, "ab");
   EXPECT_STREQ(Str_Strncat(buf, 6, "cd", 100), "abcd");
   strcpy(buf, "ab");
   EXPECT_STREQ(Str_Strncat(buf, 6, "cd", SIZE_MAX), "abcd");  // no wrap-around
   strcpy(buf, "ab");
   EXPECT_PANIC(Str_Strncat(buf, 6, "cdefgh", 4), kTooSmall);
   strcpy(buf, "ab");
   // Adding 2 to SIZE_MAX would wrap to 1 and seem to fit. The source's own length, 6, does not
   // fit either, so this must panic.
   EXPECT_PANIC(Str_Strncat(buf, 6, "cdefgh", SIZE_MAX), kTooSmall);
}

TEST(StrSearch, StrlenStrnstrAndCase)
{
   EXPECT_EQ(Str_Strlen("abc", 10), 3u);
   EXPECT_EQ(Str_Strlen("abcdef", 4), 4u);
   EXPECT_EQ(Str_Strlen("", 0), 0u);

   // The only "abcd" starts at index 3 and ends at 7, so a maximum of 7 finds it and 6 does not.
   const char *hay = "abcabcd";
   struct {
      const char *sub;
      size_t max;
      const char *expect;
   } cases[] = {
      {"", 7, hay},
      {"", 0, hay},
      {"abcd", 7, hay + 3},
      {"abcd", 6, nullptr},      // would run past the end
      {"abcd", 3, nullptr},      // maximum shorter than the substring
      {"c", 7, hay + 2},
      {"bca", 100, hay + 1},
      {"x", 7, nullptr},
      {"abcabcde", 100, nullptr},
   };
   for (auto &c : cases) {
      // These are plain char pointers, so addresses are compared, which tells the first match from
      // a later one with the same text.
      EXPECT_EQ(Str_Strnstr(hay, c.sub, c.max), c.expect) << c.sub << " " << c.max;
   }
   EXPECT_EQ(Str_Strnstr("ab\0cd", "cd", 5), nullptr);  // the NUL ends the buffer

   // The literal is split because B is a hex digit and would be read as part of the \x80 escape.
   // The two high bytes must pass through both case changes untouched.
   char s[] = "\xC3\x80" "Bz-9";
   EXPECT_STREQ(Str_ToLower(s), "\xC3\x80" "bz-9");
   EXPECT_STREQ(Str_ToUpper(s), "\xC3\x80" "BZ-9");
}

TEST(StrWide, CopyCatAndFormat)
{
   wchar_t buf[8];
   EXPECT_STREQ(Str_WideCopy(buf, L"abc", 4), L"abc");
   // Sizes count wide characters, not bytes: "abc" and its terminator use up all 4.
   EXPECT_PANIC(Str_WideCopy(buf, L"abcd", 4), kTooSmall);
   EXPECT_STREQ(Str_WideCat(buf, L"de", 6), L"abcde");
   EXPECT_PANIC(Str_WideCat(buf, L"xy", 7), kTooSmall);
   Str_WideCopy(buf, L"ab", 8);
   // Only two characters of the source are taken, so 2 + 2 + 1 fills the 5 exactly.
   EXPECT_STREQ(Str_WideNCat(buf, 5, L"cdefg", 2), L"abcd");

   EXPECT_EQ(Str_WideSnprintf(buf, 8, L"%d-%ls", 12, L"ab"), 5);
   EXPECT_STREQ(buf, L"12-ab");
   // Five characters need a size of 6. The sized form reports the cut with -1, where
   // Str_WideSprintf below panics.
   EXPECT_EQ(Str_WideSnprintf(buf, 5, L"%d-%ls", 12, L"ab"), -1);
   EXPECT_EQ(Str_WideSprintf(buf, 8, L"%d", 1234567), 7);
   EXPECT_PANIC(Str_WideSprintf(buf, 8, L"%d", 12345678), kTooSmall);

   size_t len = 0;
   wchar_t *w = Str_WideAsprintf(&len, L"%ls=%d", L"key", 123456789);
   ASSERT_NE(w, nullptr);
   EXPECT_STREQ(w, L"key=123456789");
   EXPECT_EQ(len, 13u);
   free(w);
   w = Str_WideAsprintf(&len, L"");
   ASSERT_NE(w, nullptr);
   EXPECT_EQ(len, 0u);
   free(w);
   // The C library's vswprintf does not tell how much room a cut result needs, so a long result
   // checks that the buffer grows far enough.
   std::wstring big(5000, L'w');
   w = Str_WideSafeAsprintf(&len, L"<%ls>", big.c_str());
   EXPECT_EQ(std::wstring(w), L"<" + big + L">");
   free(w);

   // A narrow string the C locale cannot decode is a failure, not an endless growth.
   EXPECT_EQ(Str_WideAsprintf(&len, L"%s", "\xC3\xA9"), nullptr);
}
