// Unicode strings: ranges, search, comparison, encoding in and out, in both conversion
// layers where the layer matters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "codeset.h"
#include "unicode.h"

namespace {

// Checks the string module on literal inputs, with every expected value written out in the tables
// or beside the call. Results that are Unicode strings mostly go into a small owner that frees
// them when the test leaves scope, while byte strings and lists are freed by hand. Tests that
// convert between encodings run twice through a parameterized fixture, once for each conversion
// layer. Inputs that end the process, and start-up itself, run in child processes that are judged
// by exit code and output.
struct Str {
   Unicode s;
   explicit Str(Unicode p) : s(p) {}
   ~Str() { Unicode_Free(s); }
   // NULL becomes a visible marker, so a failed call shows up as a mismatch instead of building a
   // std::string from a null pointer.
   std::string str() const { return s ? std::string(s) : std::string("<NULL>"); }
};

// The parameter picks the conversion layer: false keeps what CodeSet_Init sets up, true forces the
// legacy one. The instantiation below names the two runs Icu and Iconv.
class Layers : public testing::TestWithParam<bool> {
protected:
   void SetUp() override
   {
      // Initialization comes first and the legacy layer is forced on top of it. TearDown
      // initializes again, so the choice is not meant to outlast the test.
      CodeSet_Init();
      if (GetParam()) {
         CodeSet_ForceLegacyLayer();
      }
   }
   void TearDown() override { CodeSet_Init(); }
};

INSTANTIATE_TEST_SUITE_P(Unicode, Layers, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                            return i.param ? std::string("Iconv") : std::string("Icu");
                         });

} // namespace

TEST(Unicode, RangesArePinnedToTheString)
{
   // A start past the end is pulled back to the end, and a start of -1 also gives the empty
   // string. A negative length means the rest of the string, and a length that is too large is
   // cut: start 1 with length 99 leaves "ello".
   struct { const char *s; ssize_t start, len; const char *want; } cases[] = {
      { "hello", 3, -1, "lo" }, { "hello", 9, -1, "" }, { "hello", -1, -1, "" },
      { "hello", 1, 2, "el" }, { "hello", 1, 99, "ello" }, { "hello", 0, -5, "hello" },
   };
   for (auto &c : cases) {
      Str r(Unicode_Substr(c.s, c.start, c.len));
      EXPECT_EQ(r.str(), c.want) << c.s << " " << c.start << " " << c.len;
   }
   // Two units from index 1, "bc", give way to the whole of "XYZ", so the result may be longer
   // than the source.
   Str rep(Unicode_ReplaceRange("abcdef", 1, 2, "XYZ", 0, -1));
   EXPECT_EQ(rep.str(), "aXYZdef");
   Str app(Unicode_Append("ab", "cd"));
   EXPECT_EQ(app.str(), "abcd");
   // The argument list ends at the first NULL after the first string. An empty piece adds nothing,
   // and a NULL first string gives NULL without looking at "x".
   Str joined(Unicode_Join("a", "bc", "", "d", NULL));
   EXPECT_EQ(joined.str(), "abcd");
   EXPECT_EQ(Unicode_Join(NULL, "x", NULL), nullptr);
}

TEST(Unicode, FindHonoursTheRange)
{
   // A match has to lie wholly inside the range. Units 0 to 2 are "abc", so "cd" at index 2 would
   // run over the end and is not found.
   EXPECT_EQ(Unicode_Find("abcdef", 0, 3, "cd", 0, -1), -1);
   EXPECT_EQ(Unicode_Find("abcdef", 0, -1, "cd", 0, -1), 2);
   EXPECT_EQ(Unicode_Find("abcdef", 3, -1, "cd", 0, -1), -1);
   // An empty search string matches at the start of the range, here 2. FindLast below likewise
   // returns its start, not the end.
   EXPECT_EQ(Unicode_Find("abcdef", 2, -1, "", 0, -1), 2);
   EXPECT_EQ(Unicode_Find("ab", 0, -1, "abc", 0, -1), -1);
   EXPECT_EQ(Unicode_FindLast("abca", 0, -1, "a", 0, -1), 3);
   EXPECT_EQ(Unicode_FindLast("abca", 0, 3, "a", 0, -1), 0);
   // The range holds units 1 to 4, "bcab". The later "bc" at index 4 needs unit 5, so the earlier
   // one wins, and the index returned counts from the start of the string, not of the range.
   EXPECT_EQ(Unicode_FindLast("abcabc", 1, 4, "bc", 0, -1), 1);
   EXPECT_EQ(Unicode_FindLast("abc", 1, -1, "", 0, -1), 1);
}

TEST(Unicode, CompareRangeOrdersByCodePoint)
{
   // The comparison is expected to return exactly -1, 0 or 1, not just a sign. Case is ignored
   // only where ic is TRUE, and a proper prefix sorts before the longer string.
   struct { const char *a, *b; Bool ic; int want; } cases[] = {
      { "ABC", "abc", FALSE, -1 }, { "ABC", "abc", TRUE, 0 }, { "ab", "abc", FALSE, -1 },
      { "abc", "ab", FALSE, 1 }, { "", "", FALSE, 0 },
      { "\xC3\xA9", "\xC3\x89", TRUE, 0 },                  // é / É
      { "\xCF\x82", "\xCF\x83", TRUE, 0 },                  // final sigma folds to sigma
      { "\xE2\x84\xAA", "k", TRUE, 0 },                     // Kelvin sign
      { "\xC4\xB0", "i", TRUE, 1 },                         // dotted capital I stays
      // U+FFFF sorts below U+10000 by code point, though its UTF-16 unit is larger.
      { "\xEF\xBF\xBF", "\xF0\x90\x80\x80", FALSE, -1 },
      { "\xF0\x90\x80\x80", "\xEF\xBF\xBF", FALSE, 1 },
   };
   for (auto &c : cases) {
      EXPECT_EQ(Unicode_CompareRange(c.a, 0, -1, c.b, 0, -1, c.ic), c.want)
         << c.a << " vs " << c.b << " ic=" << (int)c.ic;
   }
   // Start 2 and length 3 select "ABC" from the left string only; the right one is used whole.
   EXPECT_EQ(Unicode_CompareRange("xxABCyy", 2, 3, "abc", 0, -1, TRUE), 0);
}

TEST_P(Layers, EncodeAndDecode)
{
   // é is not ASCII but is Latin-1.
   EXPECT_EQ(Unicode_Encode("\xC3\xA9", STRING_ENCODING_US_ASCII), nullptr);
   char *latin1 = Unicode_Encode("\xC3\xA9", STRING_ENCODING_ISO_8859_1);
   ASSERT_NE(latin1, nullptr);
   EXPECT_STREQ(latin1, "\xE9");
   free(latin1);
   // The euro sign has no place in Latin-1 but has one in Windows-1252, so the answer depends on
   // the encoding and not on the character being non-ASCII.
   EXPECT_FALSE(Unicode_CanGetBytesWithEncoding("\xE2\x82\xAC", STRING_ENCODING_ISO_8859_1));
   EXPECT_TRUE(Unicode_CanGetBytesWithEncoding("\xE2\x82\xAC", STRING_ENCODING_WINDOWS_1252));
   EXPECT_TRUE(Unicode_CanGetBytesWithEncoding(NULL, STRING_ENCODING_US_ASCII));

   // With length -1 the end must be found as a zero 16-bit unit. A bytewise strlen would stop
   // after the "h", whose second byte is already zero.
   static const char hiLE[] = { 'h', 0, 'i', 0, 0, 0 };
   Str hi(Unicode_AllocWithLength(hiLE, -1, STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(hi.str(), "hi");
   Str fromLatin1(Unicode_AllocWithLength("caf\xE9", -1, STRING_ENCODING_ISO_8859_1));
   EXPECT_EQ(fromLatin1.str(), "caf\xC3\xA9");
   // A NULL buffer gives NULL even though a length of 3 is passed.
   EXPECT_EQ(Unicode_AllocWithLength(NULL, 3, STRING_ENCODING_UTF8), nullptr);

   // UTF-16LE out, with a supplementary character.
   char *u16 = Unicode_Encode("a\xF0\x9F\x98\x80", STRING_ENCODING_UTF16_LE);
   ASSERT_NE(u16, nullptr);
   // U+1F600 less 0x10000 is 0xF600. Its upper ten bits give D83D and its lower ten DE00, stored
   // low byte first. The explicit length of 8 is needed because the data holds zero bytes, and it
   // covers the terminator too.
   EXPECT_EQ(std::string(u16, 8), std::string("a\0\x3D\xD8\x00\xDE\0\0", 8));
   EXPECT_EQ(Unicode_UTF16Strlen((utf16_t *)u16), 3);
   utf16_t *dup = Unicode_UTF16Duplicate((utf16_t *)u16);
   EXPECT_EQ(memcmp(dup, u16, 8), 0);
   free(dup);
   free(u16);

   // The length limits how much of the source is encoded: three bytes of "abcdef" give "abc".
   char *part = Unicode_GetAllocBytesWithLength("abcdef", STRING_ENCODING_UTF8, 3);
   EXPECT_STREQ(part, "abc");
   free(part);
}

TEST_P(Layers, InvalidInputNeverYieldsInvalidUtf8)
{
   // In order: a lead byte without its continuation, a byte that never occurs in UTF-8, an encoded
   // surrogate, a cut-off sequence, a five-byte form, an overlong slash and a value above
   // U+10FFFF. The second literal is split because "b" would otherwise be read as another hex
   // digit of the escape.
   const char *inputs[] = { "\xC3\x28", "a\xFF" "b", "\xED\xA0\x80", "\xE2\x82", "\xF8\x88\x80\x80\x80",
                            "\xC0\xAF", "ok\xF4\x90\x80\x80" };
   for (const char *in : inputs) {
      Str u(Unicode_AllocWithLength(in, -1, STRING_ENCODING_UTF8));
      ASSERT_NE(u.s, nullptr);
      EXPECT_TRUE(CodeSet_IsValidUtf8(u.s, strlen(u.s))) << u.str();
      EXPECT_NE(strstr(u.s, "\xEF\xBF\xBD"), nullptr) << "no U+FFFD for " << in;
      // Validation reports the very input that allocation repairs, so a caller who must reject bad
      // bytes has to ask before converting.
      EXPECT_FALSE(Unicode_IsBufferValid(in, -1, STRING_ENCODING_UTF8));
   }
   Str ok(Unicode_AllocWithLength("caf\xC3\xA9", -1, STRING_ENCODING_UTF8));
   EXPECT_EQ(ok.str(), "caf\xC3\xA9");
}

TEST_P(Layers, CopyBytesCutsOnCharacterBoundaries)
{
   char buf[16];
   // A value no call here should produce, which shows that the length is written on failure too.
   size_t len = 99;

   memset(buf, 'x', sizeof buf);
   // The size includes the terminator, so three bytes of text need a buffer of 4. With 3 the whole
   // character is dropped and an empty string is left.
   EXPECT_FALSE(Unicode_CopyBytes(buf, "\xE2\x82\xAC", 3, &len, STRING_ENCODING_UTF8));
   EXPECT_EQ(len, 0u);
   EXPECT_EQ(buf[0], '\0');
   EXPECT_TRUE(Unicode_CopyBytes(buf, "\xE2\x82\xAC", 4, &len, STRING_ENCODING_UTF8));
   EXPECT_EQ(len, 3u);
   EXPECT_STREQ(buf, "\xE2\x82\xAC");

   memset(buf, 'x', sizeof buf);
   // Text that cannot be represented differs from text that is too long: the call also fails with
   // length 0, but the buffer keeps its old contents.
   EXPECT_FALSE(Unicode_CopyBytes(buf, "\xC3\xA9", sizeof buf, &len, STRING_ENCODING_US_ASCII));
   EXPECT_EQ(len, 0u);
   EXPECT_EQ(buf[0], 'x');   // nothing written

   // UTF-16LE: a surrogate pair never gets split; the terminator is a zero unit.
   memset(buf, 'x', sizeof buf);
   // Of 6 bytes, 2 go to the terminator and 2 to "a". The remaining 2 cannot hold the 4-byte pair,
   // so only "a" is copied; 8 bytes fit everything.
   EXPECT_FALSE(Unicode_CopyBytes(buf, "a\xF0\x9F\x98\x80", 6, &len, STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(len, 2u);
   EXPECT_EQ(std::string(buf, 4), std::string("a\0\0\0", 4));
   EXPECT_TRUE(Unicode_CopyBytes(buf, "a\xF0\x9F\x98\x80", 8, &len, STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(len, 6u);

   EXPECT_TRUE(Unicode_CopyBytes(buf, "caf\xC3\xA9", 5, &len, STRING_ENCODING_ISO_8859_1));
   EXPECT_EQ(std::string(buf, 5), std::string("caf\xE9\0", 5));
   EXPECT_FALSE(Unicode_CopyBytes(buf, "\xE2\x82\xAC", 5, &len, STRING_ENCODING_ISO_8859_1));
   EXPECT_EQ(len, 0u);
}

TEST(Unicode, IanaLookup)
{
   // Case and punctuation do not matter, so "UTF-8", "utf8" and "Utf_8" all give 0. A windows-
   // prefix takes a code page number, and one that is absent or unknown gives -2, as any
   // unrecognized name does.
   struct { const char *name; UnicodeEncoding want; } cases[] = {
      { "windows-1252", 36 }, { "latin1", 8 }, { "utf8", 0 }, { "UTF-8", 0 }, { "Utf_8", 0 },
      { "ANSI_X3.4-1968", 7 }, { "US-ASCII", 7 }, { "ascii", 7 }, { "windows-65001", 0 },
      { "EUC-JP", -2 }, { "nonsense", -2 }, { "ISO_8859-15", 20 }, { "l2", 9 },
      { "UTF16_LittleEndian", 1 }, { "utf-16be", 2 }, { "UTF-32", 6 }, { "ucs-4", 135 },
      { "ASMO-708", 13 }, { "Shift_JIS", 27 }, { "cp932", 27 }, { "windows-932", 27 }, { "csWindows31J", 171 },
      { "windows-874", 20 }, { "csISOLatin2", 9 }, { "KOI8-R", -2 }, { "HZ-GB-2312", 232 },
      { "GB18030", -2 }, { "Windows-57002", 306 }, { "windows-57011", 315 },
      { "windows-", -2 }, { "windows-99999", -2 }, { "ISO-8859-6-I", 105 },
      { "Big5", 22 }, { "TIS-620", 254 }, { "", -2 },
   };
   for (auto &c : cases) {
      EXPECT_EQ(UnicodeIANALookup(c.name), c.want) << c.name;
   }
   EXPECT_STREQ(Unicode_EncodingEnumToName(7), "ASCII");
   EXPECT_STREQ(Unicode_EncodingEnumToName(8), "ISO-8859-1");
   EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");
   // Lookup is not the inverse of this function: value 28 has the name "EUC-JP", yet looking that
   // name up above gives -2.
   EXPECT_STREQ(Unicode_EncodingEnumToName(28), "EUC-JP");
   EXPECT_STREQ(Unicode_EncodingEnumToName(315), "Windows-57011");
   char *norm = UnicodeNormalizeEncodingName("ISO_8859-1:1987");
   EXPECT_STREQ(norm, "iso885911987");
   free(norm);
   EXPECT_TRUE(Unicode_IsEncodingValid(0));
   EXPECT_TRUE(Unicode_IsEncodingValid(315));
   // 315 is the last valid value. The -2 of a failed lookup must be invalid as well, because
   // Unicode_Init tests its lookup result this way.
   EXPECT_FALSE(Unicode_IsEncodingValid(316));
   EXPECT_FALSE(Unicode_IsEncodingValid(-1));
   EXPECT_FALSE(Unicode_IsEncodingValid(-2));
}

TEST(UnicodeDeathTest, UnknownEncodingValueEndsTheProcess)
{
   // EXPECT_EXIT matches only the child's stderr, so stdout is redirected there first and the
   // message is seen on either stream.
   EXPECT_EXIT({ dup2(2, 1); Unicode_EncodingEnumToName(316); }, testing::ExitedWithCode(255),
               "NOT_REACHED");
}

TEST(Unicode, LiteralsAndLists)
{
   Str lit(Unicode_AllocLiteral("a\\u00e9\\U0001F600\\\\\\q\\", TRUE));
   EXPECT_EQ(lit.str(), "a\xC3\xA9\xF0\x9F\x98\x80\\q");
   Str plain(Unicode_AllocLiteral("a\\u00e9", FALSE));
   EXPECT_EQ(plain.str(), "a\\u00e9");
   EXPECT_EXIT({ dup2(2, 1); Unicode_AllocLiteral("\\u12G4", TRUE); },
               testing::ExitedWithCode(255), "NOT_IMPLEMENTED");

   char *src[] = { (char *)"one", (char *)"caf\xC3\xA9", NULL };
   // Length -1 counts entries up to the NULL, and the new list is NULL-terminated as well.
   Unicode *list = Unicode_AllocList(src, -1, STRING_ENCODING_UTF8);
   EXPECT_STREQ(list[1], "caf\xC3\xA9");
   EXPECT_EQ(list[2], nullptr);
   char **back = Unicode_GetAllocList(list, -1, STRING_ENCODING_ISO_8859_1);
   ASSERT_NE(back, nullptr);
   EXPECT_STREQ(back[1], "caf\xE9");
   Unicode_FreeList((Unicode *)back, -1);
   Unicode euro[] = { (Unicode)"a", (Unicode)"\xE2\x82\xAC", NULL };
   // One entry that cannot be encoded fails the whole list, although "a" alone would convert.
   EXPECT_EQ(Unicode_GetAllocList(euro, -1, STRING_ENCODING_ISO_8859_1), nullptr);
   Unicode_FreeList(list, -1);
}

TEST(Unicode, LengthsEscapesAndEstimates)
{
   static const char u32[] = { 'a', 0, 0, 0, 0, 0, 0, 0 };
   // The second unit is 0x0100, so bytes 1 and 2 are both zero without being a terminator. Only a
   // scan that steps by whole units reaches the right length, 4.
   static const char u16[] = { 'a', 0, 0, 1, 0, 0 };
   EXPECT_EQ(Unicode_LengthInBytes(u32, STRING_ENCODING_UTF32_LE), 4);
   EXPECT_EQ(Unicode_LengthInBytes(u16, STRING_ENCODING_UTF16_LE), 4);
   EXPECT_EQ(Unicode_LengthInBytes("abc", STRING_ENCODING_ISO_8859_1), 3);
   char *esc = Unicode_EscapeBuffer("a\\\n\xFF" "b", -1, STRING_ENCODING_UTF8);
   EXPECT_STREQ(esc, "a\\x5C\\x0A\\xFFb");
   free(esc);
   EXPECT_EQ(Unicode_BytesRequired("abc", STRING_ENCODING_UTF8), 4u);
   // Outside UTF-8 the result is a generous estimate, not the exact size: this text with its
   // terminator takes 8 bytes, but 26 are asked for.
   EXPECT_EQ(Unicode_BytesRequired("a\xF0\x9F\x98\x80", STRING_ENCODING_UTF16_LE), 2u + 4 + 20);
   EXPECT_EQ(Unicode_BytesRequired("\xC3\xA9", STRING_ENCODING_ISO_8859_1), 1u + 10);
   EXPECT_EQ(Unicode_BytesRequired("ab", 9), 14u + 70);
   EXPECT_TRUE(Unicode_IsBufferValid(NULL, 4, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_IsBufferValid("\x80", -1, STRING_ENCODING_US_ASCII));
}

namespace {
// Runs inside a death-test child and reports through the exit code, since expectations failing
// there would not reach the parent.
void InitInLatin1Child()
{
   setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
   char *argvIn[] = { (char *)"prog", (char *)"caf\xE9", NULL };
   char *envIn[] = { (char *)"A=\xE9", NULL };
   char **argv = argvIn;
   char **envp = envIn;
   // Init replaces the two pointers with newly allocated vectors, which is why copies of the array
   // addresses are passed and then read back.
   Unicode_Init(2, &argv, &envp);
   bool ok = Unicode_GetCurrentEncoding() == STRING_ENCODING_ISO_8859_1 &&
             strcmp(argv[1], "caf\xC3\xA9") == 0 && argv[2] == NULL &&
             strcmp(envp[0], "A=\xC3\xA9") == 0 && envp[1] == NULL &&
             // A name the host encoding cannot represent does not convert.
             Unicode_Encode("\xE2\x82\xAC", STRING_ENCODING_DEFAULT) == NULL &&
             !Unicode_CanGetBytesWithEncoding("\xE2\x82\xAC", STRING_ENCODING_DEFAULT);
   _exit(ok ? 0 : 2);
}
} // namespace

TEST(UnicodeDeathTest, InitConvertsVectorsInTheCurrentEncoding)
{
   // The current encoding is fixed at first use, so each setting runs in its own child.
   EXPECT_EXIT(InitInLatin1Child(), testing::ExitedWithCode(0), "");
   // The bad name must stop Init before it touches the vectors, so NULL is enough for both.
   EXPECT_EXIT({
      dup2(2, 1);
      setenv("G_FILENAME_ENCODING", "no-such-code", 1);
      Unicode_Init(0, NULL, NULL);
   }, testing::ExitedWithCode(255), "Unsupported local character encoding \"no-such-code\"");
}
