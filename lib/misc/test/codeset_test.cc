// Code-set conversion in both layers, checked against the command-line converters of the
// same libraries (uconv for ICU, iconv for the C library) and python's codecs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codeset.h"
#include "codesetInt.h"
#include "codesetOld.h"
#include "growBuf.h"

namespace {

// Converts text through the library's two layers and compares the results with those of outside
// tools or with fixed tables. For the tool comparisons, Cases() supplies the inputs, RunTool()
// gets the expected bytes from a shell command and Ours() gets the library's, both as a Result.
// The active layer is state shared by the whole process: CodeSet_Init and CodeSet_ForceLegacyLayer
// switch it, so a test has to pick its layer before converting. The later tests cover ASCII, the
// environment, the Utf_Convert functions and the GrowBuf forms.
struct Result {
   bool ok;
   std::string out;
};

// Returns the path of a new file holding the bytes; the caller has to unlink it. mkstemp writes
// the chosen name over the X's, so path must be a writable array and not a pointer to a literal.
std::string TempFile(const std::string &bytes)
{
   char path[] = "/tmp/zv-codeset-XXXXXX";
   int fd = mkstemp(path);
   EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
   close(fd);
   return path;
}

// Runs a shell pipeline with the bytes on standard input.
Result RunTool(const std::string &cmd, const std::string &input)
{
   std::string in = TempFile(input);
   // The parentheses give the file to the pipeline as a whole. Without them the redirection would
   // bind to the last command, and in "python3 ... | iconv ..." python would not see the input.
   std::string full = "(" + cmd + ") < " + in + " 2>/dev/null";
   FILE *p = popen(full.c_str(), "r");
   std::string out;
   char buf[4096];
   size_t n;
   // Reading to the end before pclose lets the tool finish writing. Appending by count keeps zero
   // bytes, which UTF-16 output is full of.
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   int status = pclose(p);
   unlink(in.c_str());
   // The status is that of the last command in a pipeline, so a failure earlier in the pipe does
   // not show up in ok.
   return { WIFEXITED(status) && WEXITSTATUS(status) == 0, out };
}

// Runs one conversion and takes ownership of its buffer. The mode is 0 to stop at bad input, 1 to
// substitute and 2 to skip. On success it also checks for four zero bytes after the result, enough
// to end a string even in UTF-32; len does not count them.
Result Ours(const char *from, const std::string &in, const char *to, unsigned mode)
{
   // Starts as NULL because the free below also runs after a failed conversion.
   char *out = NULL;
   size_t len = 0;
   bool ok = CodeSet_GenericToGeneric(from, in.data(), in.size(), to, mode, &out, &len);
   Result r{ ok, ok ? std::string(out, len) : "" };
   if (ok) {
      EXPECT_EQ(memcmp(out + len, "\0\0\0\0", 4), 0) << "no four zero bytes";
   }
   free(out);
   return r;
}

// Spells bytes out so that a failed comparison is readable. The loop variable is unsigned because
// a negative char would be sign-extended, and 0xE9 could print as ffffffe9.
std::string Hex(const std::string &s)
{
   std::string h;
   char b[4];
   for (unsigned char c : s) {
      snprintf(b, sizeof b, "%02x ", c);
      h += b;
   }
   return h;
}

// One input with its code-set names. from and to go to the library, uconv and iconv; python is the
// codec name and unit the code unit size in bytes, both handed to the replacement script.
struct Case {
   const char *from, *to, *python;
   int unit;
   std::string bytes;
};

const std::vector<Case> &Cases()
{
   // Some literals are split because a hex escape swallows following hex digits: "\x28b" would be
   // read as one escape. The UTF-16 inputs contain zero bytes, so they pass their length
   // explicitly.
   static const std::vector<Case> cases = {
      { "UTF-8", "ISO-8859-1", "utf-8", 1, std::string("a\xc3\x28" "b\xe2\x82z\xffq\xe2\x82\xac") },
      { "UTF-8", "ISO-8859-1", "utf-8", 1, std::string("caf\xc3\xa9 na\xc3\xafve") },
      { "UTF-8", "UTF-16LE", "utf-8", 1, std::string("h\xc3\xa9llo \xf0\x9f\x98\x80") },
      { "UTF-8", "UTF-16BE", "utf-8", 1, std::string("a\xffz\xed\xa0\x80" "b") },
      { "UTF-8", "US-ASCII", "utf-8", 1, std::string("a\xc3\xa9" "b") },
      { "UTF-8", "UTF-8", "utf-8", 1, std::string("ok\xf4\x90\x80\x80!\xc0\xaf") },
      { "UTF-16LE", "UTF-8", "utf-16-le", 2, std::string("a\0\0\xd8" "b\0", 6) },
      { "UTF-16LE", "UTF-8", "utf-16-le", 2, std::string("\x3d\xd8\x00\xde" "a\0", 6) },
      { "windows-1252", "UTF-8", "cp1252", 1, std::string("\x80\x93quoted\x94\x81") },
      { "Shift_JIS", "UTF-8", "shift_jis", 1, std::string("\x93\xfa\x96\x7b\x8c\xea") },
   };
   static bool filled = false;
   if (!filled) {
      std::string latin1;
      // Covers the 224 bytes from 0x20 to 0xFF; in ISO-8859-1 each one decodes to the code point
      // of the same value.
      for (int c = 0x20; c < 0x100; c++) {
         latin1 += (char)c;
      }
      const_cast<std::vector<Case> &>(cases).push_back({ "ISO-8859-1", "UTF-8", "latin-1", 1,
                                                         latin1 });
      filled = true;
   }
   return cases;
}

class CodeSetLayer : public testing::Test {
protected:
   // gtest calls this even when an ASSERT ends the test early, so a forced legacy layer does not
   // leak into the next test.
   void TearDown() override { CodeSet_Init(); }
};

} // namespace

TEST_F(CodeSetLayer, IcuLayerAgreesWithUconvInEveryMode)
{
   CodeSet_Init();
   // The comparison is only meaningful in the ICU layer, since uconv is ICU's own converter.
   ASSERT_FALSE(CodeSet_IsLegacyLayer());
   // The index is the mode number given to Ours(), so the order matters.
   const char *callbacks[] = { "stop", "substitute", "skip" };
   for (const Case &c : Cases()) {
      for (unsigned mode = 0; mode < 3; mode++) {
         Result want = RunTool(std::string("uconv -f ") + c.from + " -t " + c.to + " --callback " +
                           callbacks[mode], c.bytes);
         Result got = Ours(c.from, c.bytes, c.to, mode);
         EXPECT_EQ(got.ok, want.ok) << c.from << "->" << c.to << " mode " << mode;
         // In stop mode malformed input should fail on both sides, and then there is no output to
         // compare.
         if (got.ok && want.ok) {
            EXPECT_EQ(Hex(got.out), Hex(want.out)) << c.from << "->" << c.to << " mode " << mode
                                                   << " input " << Hex(c.bytes);
         }
      }
   }
}

TEST_F(CodeSetLayer, IconvLayerAgreesWithIconvAndPython)
{
   CodeSet_ForceLegacyLayer();
   ASSERT_TRUE(CodeSet_IsLegacyLayer());
   std::string script = std::string(ZV_TEST_DIR) + "/test/codeset/replace_units.py";
   for (const Case &c : Cases()) {
      std::string to = c.to;
      // Stop: plain iconv, which fails at the first bad sequence.
      Result want = RunTool("LC_ALL=C iconv -f " + std::string(c.from) + " -t " + to, c.bytes);
      Result got = Ours(c.from, c.bytes, c.to, CSGTG_NORMAL);
      EXPECT_EQ(got.ok, want.ok) << c.from << "->" << to << " stop";
      if (got.ok && want.ok) {
         EXPECT_EQ(Hex(got.out), Hex(want.out)) << c.from << "->" << to << " stop";
      }
      // Substitute and skip: each bad unit replaced by U+FFFD (or dropped) before the
      // target conversion with transliteration.
      const char *modes[] = { nullptr, "replace", "drop" };
      // Mode 0 was compared above; the null entry only keeps the index equal to the mode. The
      // script decodes the source and emits UTF-8, so iconv sees clean UTF-8 here whatever c.from
      // is.
      for (unsigned mode = 1; mode < 3; mode++) {
         // LC_ALL=C is fixed because the C library's transliteration depends on the locale.
         want = RunTool("python3 " + script + " " + c.python + " " + std::to_string(c.unit) + " " +
                    modes[mode] + " | LC_ALL=C iconv -f UTF-8 -t " + to + "//TRANSLIT", c.bytes);
         got = Ours(c.from, c.bytes, c.to, mode);
         // If python failed, iconv would still succeed on empty input. Empty output for a
         // non-empty case is therefore treated as a failure of the oracle and not as an expected
         // result.
         ASSERT_TRUE(want.ok && (c.bytes.empty() || !want.out.empty())) << "oracle failed for " << c.from << "->" << to;
         // Unlike stop mode, these two modes have to succeed for every case, malformed input
         // included.
         EXPECT_TRUE(got.ok) << c.from << "->" << to << " mode " << mode;
         EXPECT_EQ(Hex(got.out), Hex(want.out)) << c.from << "->" << to << " mode " << mode
                                                << " input " << Hex(c.bytes);
      }
   }
}

TEST_F(CodeSetLayer, RandomTextRoundTripsThroughUtf16AndUtf32)
{
   std::mt19937 rng(12345);
   // Picks one of the four upper limits below, which are the largest code points of one, two,
   // three and four UTF-8 bytes. A single draw up to 0x10FFFF would give four-byte characters
   // about 94% of the time.
   std::uniform_int_distribution<uint32> plane(0, 3);
   for (bool legacy : { false, true }) {
      CodeSet_Init();
      if (legacy) {
         CodeSet_ForceLegacyLayer();
      }
      for (int round = 0; round < 40; round++) {
         std::vector<uint32> cps;
         for (int i = 0; i < 200; i++) {
            uint32 limit[] = { 0x7F, 0x7FF, 0xFFFF, 0x10FFFF };
            uint32 cp;
            // Surrogates are drawn again, because the strict conversion below refuses them. The
            // range starts at 1, so the text holds no zero character and can later be compared as
            // a C string.
            do {
               cp = std::uniform_int_distribution<uint32>(1, limit[plane(rng)])(rng);
            } while (cp >= 0xD800 && cp <= 0xDFFF);
            cps.push_back(cp);
         }
         // Four bytes is the longest UTF-8 form, so 200 characters cannot overflow this buffer.
         uint8 utf8[200 * 4];
         const uint32 *s = cps.data();
         uint8 *d = utf8;
         ASSERT_EQ(Utf_Convert32To8(&s, s + cps.size(), &d, utf8 + sizeof utf8, UTF_STRICT),
                   UTF_CONV_OK);
         std::string text((char *)utf8, d - utf8);
         ASSERT_TRUE(CodeSet_IsValidUtf8(text.data(), text.size()));
         for (const char *via : { "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE" }) {
            Result there = Ours("UTF-8", text, via, CSGTG_NORMAL);
            ASSERT_TRUE(there.ok) << via;
            Result back = Ours(via, there.out, "UTF-8", CSGTG_NORMAL);
            ASSERT_TRUE(back.ok) << via;
            EXPECT_EQ(back.out, text) << via << " legacy=" << legacy;
            // Compares with the raw memory of cps, which matches on a little-endian machine. It
            // also shows that no byte-order mark is put in front.
            if (strcmp(via, "UTF-32LE") == 0) {
               EXPECT_EQ(there.out, std::string((char *)cps.data(), cps.size() * 4));
            }
         }
         char *u16;
         size_t len;
         ASSERT_TRUE(CodeSet_Utf8ToUtf16le(text.data(), text.size(), &u16, &len));
         char *u8;
         size_t len8;
         ASSERT_TRUE(CodeSet_Utf16leToUtf8(u16, len, &u8, &len8));
         EXPECT_EQ(std::string(u8, len8), text);
         if (legacy) {
            std::string be(u16, len);
            // Swapping the bytes of each unit turns the little-endian text into big-endian: 'h'
            // goes from 68 00 to 00 68.
            for (size_t i = 0; i + 1 < len; i += 2) {
               std::swap(be[i], be[i + 1]);
            }
            char *u8b;
            // The length pointer may be null here, so the result is checked through its
            // terminator.
            ASSERT_TRUE(CodeSetOld_Utf16beToUtf8(be.data(), be.size(), &u8b, NULL));
            EXPECT_STREQ(u8b, text.c_str());
            free(u8b);
         }
         free(u16);
         free(u8);
      }
   }
}

TEST_F(CodeSetLayer, EdgeCasesInBothLayers)
{
   for (bool legacy : { false, true }) {
      CodeSet_Init();
      if (legacy) {
         CodeSet_ForceLegacyLayer();
      }
      // Junk start values show that the call sets both outputs even for empty input, and that the
      // buffer is then a real one the caller has to free.
      char *out = (char *)1;
      size_t len = 99;
      ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8", "", 0, "UTF-16LE", 0, &out, &len));
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(memcmp(out, "\0\0\0\0", 4), 0);
      free(out);

      // C3 opens a two-byte sequence and needs a continuation byte from 80 to BF. 28 is not one;
      // A9 in the next check is.
      EXPECT_FALSE(CodeSet_Validate("\xC3\x28", 2, "UTF-8"));
      EXPECT_TRUE(CodeSet_Validate("\xC3\xA9", 2, "UTF-8"));
      EXPECT_TRUE(CodeSet_Validate("", 0, "UTF-8"));
      EXPECT_TRUE(CodeSet_Validate("\xE9", 1, "ISO-8859-1"));
      // 81 is a lead byte in Shift_JIS, and its trail byte is absent.
      EXPECT_FALSE(CodeSet_Validate("\x81", 1, "Shift_JIS"));
      EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", "a", 1, "no-such-code", 0, &out, &len));
      EXPECT_TRUE(CodeSet_IsEncodingSupported("ISO-8859-2"));
      EXPECT_FALSE(CodeSet_IsEncodingSupported("no-such-code"));
      EXPECT_FALSE(CodeSet_Utf8ToUtf16le("\xF8\x90\x80\x80", 4, &out, &len));
   }
   CodeSet_ForceLegacyLayer();
   char *out;
   // Three bytes are not a whole number of 16-bit units.
   EXPECT_FALSE(CodeSet_Utf16leToUtf8("abc", 3, &out, NULL));
   EXPECT_FALSE(CodeSet_Utf16leToUtf8("\x00\xDC", 2, &out, NULL));   // lone low surrogate
   EXPECT_FALSE(CodeSet_Utf16leToUtf8("\x00\xD8", 2, &out, NULL));   // high at the end
   EXPECT_EQ(CodeSet_NoConversion(), nullptr);
   // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
   // gtest matches the pattern against standard error only, hence the dup2 that sends standard
   // output there too.
   EXPECT_EXIT({ dup2(2, 1); CodeSet_Validate("a", -1, "UTF-8"); }, testing::ExitedWithCode(255),
               "NOT_IMPLEMENTED");
   CodeSet_Init();
   // Mode 3 is one past the last valid mode. CodeSet_Init comes first so that this runs outside
   // the forced legacy layer.
   EXPECT_EXIT({ dup2(2, 1); CodeSet_GenericToGeneric("UTF-8", "a", 1, "UTF-8", 3, &out, NULL); },
               testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
}

TEST(CodeSet, AsciiConversions)
{
   // Flag 0 refuses non-ASCII input, 1 puts 0x1A in its place and 2 drops it. A valid character
   // yields one 0x1A however long it is, so the four-byte F0 9F 98 80 gives one, while the cut-off
   // E2 82 gives one per byte. In C3 28 the parenthesis survives, because it does not belong to
   // the broken sequence.
   struct { std::string in; unsigned flags; bool ok; std::string want; } toAscii[] = {
      { "a\xC3\xA9", 1, true, "a\x1A" }, { "a\xC3\xA9", 2, true, "a" },
      { "a\xC3\xA9", 0, false, "" }, { "\xF0\x9F\x98\x80", 1, true, "\x1A" },
      { "\xC3(", 1, true, "\x1A(" }, { "\xE2\x82", 1, true, "\x1A\x1A" },
      { "\xC0\x80", 1, true, "\x1A\x1A" },   // overlong: one per byte
   };
   for (auto &c : toAscii) {
      char *out = NULL;
      size_t len;
      EXPECT_EQ(CodeSet_Utf8ToAscii(c.in.data(), c.in.size(), c.flags, &out, &len), c.ok)
         << Hex(c.in);
      if (c.ok) {
         EXPECT_EQ(std::string(out, len), c.want) << Hex(c.in) << " flags " << c.flags;
      }
      free(out);
   }
   char *out;
   size_t len;
   // FF is not ASCII. In this direction the substitute is U+FFFD, written as EF BF BD, since the
   // target can hold it.
   ASSERT_TRUE(CodeSet_AsciiToUtf8("a\xFF", 2, 1, &out, &len));
   EXPECT_EQ(std::string(out, len), "a\xEF\xBF\xBD");
   free(out);
   ASSERT_TRUE(CodeSet_AsciiToUtf8("a\xFF", 2, 2, &out, &len));
   EXPECT_EQ(std::string(out, len), "a");
   free(out);
   EXPECT_FALSE(CodeSet_AsciiToUtf8("a\xFF", 2, 0, &out, &len));
}

TEST(CodeSet, CurrentCodeSetFollowsTheEnvironment)
{
   // With neither variable set the answer is UTF-8. The first name in G_FILENAME_ENCODING wins,
   // and "@locale" stands for the locale's own code set, which the C library calls ANSI_X3.4-1968
   // for "C". An empty G_FILENAME_ENCODING does not count, but an empty G_BROKEN_FILENAMES does.
   struct { const char *fileEnc, *broken, *lcAll, *want; } cases[] = {
      { nullptr, nullptr, "C", "UTF-8" },
      { "ISO-8859-15,UTF-8", nullptr, "C", "ISO-8859-15" },
      { "@locale", nullptr, "C", "ANSI_X3.4-1968" },
      { "@locale,UTF-8", nullptr, "C", "ANSI_X3.4-1968" },
      { "", "1", "C", "ANSI_X3.4-1968" },
      { nullptr, "", "C", "ANSI_X3.4-1968" },
      { nullptr, "1", "C.UTF-8", "UTF-8" },
   };
   for (auto &c : cases) {
      // Null removes the variable, which the table keeps apart from an empty value. It also clears
      // whatever the previous row left behind.
      auto set = [](const char *name, const char *v) {
         if (v) {
            setenv(name, v, 1);
         } else {
            unsetenv(name);
         }
      };
      set("G_FILENAME_ENCODING", c.fileEnc);
      set("G_BROKEN_FILENAMES", c.broken);
      set("LC_ALL", c.lcAll);
      char *cs = CodeSetComputeCurrentCodeSet();
      EXPECT_STREQ(cs, c.want) << (c.fileEnc ? c.fileEnc : "-") << " " << (c.broken ? "B" : "-");
      free(cs);
   }
   // The environment belongs to the process, so it is cleared for the tests that follow.
   unsetenv("G_FILENAME_ENCODING");
   unsetenv("G_BROKEN_FILENAMES");
   unsetenv("LC_ALL");
   EXPECT_STREQ(CodeSet_GetCurrentCodeSet(), CodeSet_GetCurrentCodeSet());
}

TEST(CodeSet, ReferenceConversions)
{
   {  // Out-of-range UTF-32 becomes U+FFFD and the conversion goes on.
      uint32 src[] = { 0x110000, 'a' };
      uint8 dst[8];
      const uint32 *s = src;
      uint8 *d = dst;
      // The status reports the bad value even though all input was consumed: three bytes for
      // U+FFFD, then 'a'.
      EXPECT_EQ(Utf_Convert32To8(&s, src + 2, &d, dst + 8, UTF_LENIENT), UTF_CONV_SRC_ILLEGAL);
      EXPECT_EQ(std::string((char *)dst, d - dst), "\xEF\xBF\xBD" "a");
   }
   {  // Surrogates: strict stops on them, lenient encodes them as three bytes.
      uint32 src[] = { 'a', 0xD800 };
      uint8 dst[8];
      const uint32 *s = src;
      uint8 *d = dst;
      EXPECT_EQ(Utf_Convert32To8(&s, src + 2, &d, dst + 8, UTF_STRICT), UTF_CONV_SRC_ILLEGAL);
      EXPECT_EQ(s, src + 1);
      EXPECT_EQ(d - dst, 1);
      // Neither cursor is reset, so this call resumes on the surrogate and appends to the 'a'
      // already written.
      EXPECT_EQ(Utf_Convert32To8(&s, src + 2, &d, dst + 8, UTF_LENIENT), UTF_CONV_OK);
      EXPECT_EQ(std::string((char *)dst, d - dst), "a\xED\xA0\x80");
   }
   {  // A full target leaves the source on the character that did not fit.
      uint32 src[] = { 'a', 0x20AC };
      uint8 dst[3];
      const uint32 *s = src;
      uint8 *d = dst;
      // 'a' takes one byte and U+20AC needs three, but two are left. No part of it is written.
      EXPECT_EQ(Utf_Convert32To8(&s, src + 2, &d, dst + 3, UTF_STRICT), UTF_CONV_DST_FULL);
      EXPECT_EQ(s, src + 1);
      EXPECT_EQ(d, dst + 1);
   }
   {  // UTF-16: a high surrogate at the end is a short source; a lone low one passes
      // through only in lenient mode.
      uint16 hi[] = { 'a', 0xD83D };
      uint16 lo[] = { 0xDC00, 'b' };
      uint8 dst[8];
      const uint16 *s = hi;
      uint8 *d = dst;
      EXPECT_EQ(Utf_Convert16To8(&s, hi + 2, &d, dst + 8, UTF_STRICT), UTF_CONV_SRC_SHORT);
      EXPECT_EQ(s, hi + 1);
      // Both cursors start over, because the call above already wrote an 'a'. The strict call
      // below moves neither, so the lenient one can follow it directly.
      s = lo;
      d = dst;
      EXPECT_EQ(Utf_Convert16To8(&s, lo + 2, &d, dst + 8, UTF_STRICT), UTF_CONV_SRC_ILLEGAL);
      EXPECT_EQ(s, lo);
      EXPECT_EQ(Utf_Convert16To8(&s, lo + 2, &d, dst + 8, UTF_LENIENT), UTF_CONV_OK);
      EXPECT_EQ(std::string((char *)dst, d - dst), "\xED\xB0\x80" "b");
      uint32 d32[4];
      uint32 *p32 = d32;
      s = lo;
      EXPECT_EQ(Utf_Convert16To32(&s, lo + 2, &p32, d32 + 4, UTF_LENIENT), UTF_CONV_OK);
      EXPECT_EQ(d32[0], 0xDC00u);
   }
   {  // UTF-8 ill-formed forms stop with the cursor on their first byte.
      // In order: an overlong two-byte form, an overlong three-byte form, an encoded surrogate, a
      // value above 0x10FFFF, a lead byte that is never legal, and a continuation byte on its own.
      // Lenient mode does not relax these.
      const char *bad[] = { "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xF5\x80\x80\x80", "\x80" };
      for (const char *b : bad) {
         const uint8 *s = (const uint8 *)b;
         const uint8 *end = s + strlen(b);
         uint16 d16[8];
         uint16 *d = d16;
         EXPECT_EQ(Utf_Convert8To16(&s, end, &d, d16 + 8, UTF_LENIENT), UTF_CONV_SRC_ILLEGAL)
            << Hex(b);
         EXPECT_EQ((const char *)s, b);
         EXPECT_FALSE(Utf_IsLegalUtf8Sequence((const uint8 *)b, end));
      }
      // E2 82 is a correct start of a three-byte character, so the result is a short source and
      // not an illegal one. The cursor waits on E2.
      const uint8 cut[] = { 'a', 0xE2, 0x82 };
      const uint8 *s = cut;
      uint32 d32[4];
      uint32 *d = d32;
      EXPECT_EQ(Utf_Convert8To32(&s, cut + 3, &d, d32 + 4, UTF_STRICT), UTF_CONV_SRC_SHORT);
      EXPECT_EQ(s, cut + 1);
      EXPECT_TRUE(Utf_IsLegalUtf8((const uint8 *)"\xF0\x9F\x98\x80", 4));
   }
   {  // UTF-32 to UTF-16: out-of-range values dropped (strict) or replaced (lenient).
      uint32 src[] = { 0x110000, 0x1F600, 0xDFFF };
      uint16 dst[8];
      const uint32 *s = src;
      uint16 *d = dst;
      // 0x110000 yields no output, yet the conversion goes on to 0x1F600. Less 0x10000 that is
      // 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00, hence two
      // units.
      EXPECT_EQ(Utf_Convert32To16(&s, src + 2, &d, dst + 8, UTF_STRICT), UTF_CONV_SRC_ILLEGAL);
      EXPECT_EQ(d - dst, 2);
      EXPECT_EQ(dst[0], 0xD83D);
      s = src;
      d = dst;
      // The output is FFFD, D83D, DE00, FFFD, so index 3 is the replacement for DFFF. Here the
      // lenient status is OK, unlike UTF-32 to UTF-8, which reports the out-of-range value.
      EXPECT_EQ(Utf_Convert32To16(&s, src + 3, &d, dst + 8, UTF_LENIENT), UTF_CONV_OK);
      EXPECT_EQ(dst[0], 0xFFFD);
      EXPECT_EQ(dst[3], 0xFFFD);
      s = src + 1;
      d = dst;
      // The pair needs two units and there is room for one, so the source stays on the character.
      EXPECT_EQ(Utf_Convert32To16(&s, src + 2, &d, dst + 1, UTF_STRICT), UTF_CONV_DST_FULL);
      EXPECT_EQ(s, src + 1);
   }
}

TEST_F(CodeSetLayer, GrowBufFormsAppendOrLeaveTheBufferAlone)
{
   for (bool legacy : { false, true }) {
      CodeSet_Init();
      if (legacy) {
         CodeSet_ForceLegacyLayer();
      }
      GrowBuf b;
      GrowBuf_Init(&b);
      // Bytes already in the buffer show that the conversions append and do not overwrite.
      GrowBuf_Append(&b, "x:", 2);
      EXPECT_TRUE(CodeSet_GenericToGenericDb("ISO-8859-1", "caf\xE9", 4, "UTF-8", 0, &b));
      EXPECT_TRUE(CodeSet_Utf16leToUtf8Db("h\0i\0", 4, &b));
      // Both refused inputs start with a convertible 'a'. If a failed call left partial output
      // behind, an extra 'a' would appear in the final string.
      EXPECT_FALSE(CodeSet_GenericToGenericDb("UTF-8", "a\xFF", 2, "UTF-16LE", 0, &b));
      EXPECT_FALSE(CodeSet_Utf8ToAsciiDb("a\xC3\xA9", 3, 0, &b));
      EXPECT_TRUE(CodeSet_Utf8ToAsciiDb("a\xC3\xA9", 3, 1, &b));
      EXPECT_TRUE(CodeSet_AsciiToUtf8Db("\xFF", 1, 1, &b));
      // The pieces in order: "x:", "caf" with C3 A9, "hi", "a" with 1A, and EF BF BD for the FF
      // byte.
      EXPECT_EQ(std::string((char *)GrowBuf_Get(&b), GrowBuf_GetSize(&b)),
                "x:caf\xC3\xA9hia\x1A\xEF\xBF\xBD");
      GrowBuf_Destroy(&b);
   }
   GrowBuf b;
   GrowBuf_Init(&b);
   EXPECT_TRUE(CodeSetOld_Utf16beToUtf8Db("\0h\0i", 4, &b));
   EXPECT_EQ(std::string((char *)GrowBuf_Get(&b), GrowBuf_GetSize(&b)), "hi");
   GrowBuf_Destroy(&b);
}
