// Message-format arguments: capture, positional reformatting, and the parser's refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "msgfmt.h"

namespace {

// These tests turn printf-style arguments into MsgFmt_Arg arrays and print the arrays again with
// other format strings. Capture fills a Captured from a variadic call, and Format runs the stored
// array through MsgFmt_Asprintf, so a value is read by one format and written by another. Captured
// owns its array and frees it at scope end, so it must be passed by pointer or reference: a copy
// would free the array twice. The tests of caller-supplied buffers and deep copies manage that
// storage themselves.
struct Captured {
   MsgFmt_Arg *args = nullptr;
   int num = 0;
   std::string error;
   bool ok = false;
   ~Captured() { MsgFmt_FreeArgs(args, num); }
};

void
Capture(Captured *c, const char *fmt, ...)
{
   va_list ap;
   char *err = nullptr;
   va_start(ap, fmt);
   c->ok = MsgFmt_GetArgs(fmt, ap, &c->args, &c->num, &err);
   va_end(ap);
   // The error text comes back as heap memory owned by the caller, so it is copied into the string
   // and freed here.
   if (err != nullptr) {
      c->error = err;
      free(err);
   }
}

std::string
Format(const char *fmt, const Captured &c)
{
   char *s = MsgFmt_Asprintf(nullptr, fmt, c.args, c.num);
   // The formatter answers a refusal with NULL, from which no std::string can be built. The marker
   // text makes such a case show up as an ordinary mismatch.
   std::string r = s ? s : "<NULL>";
   free(s);
   return r;
}

} // namespace

TEST(MsgFmt, CapturesTypesAndReordersPositionally)
{
   Captured c;
   Capture(&c, "%s has %d items", "x", 3);
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.num, 2);
   EXPECT_EQ(c.args[0].type, MSGFMT_ARG_STRING8);
   EXPECT_STREQ(c.args[0].v.string8, "x");
   EXPECT_EQ(c.args[1].type, MSGFMT_ARG_INT32);
   EXPECT_EQ(c.args[1].v.signed32, 3);
   // Positions count from 1 in the captured array: %2$d takes args[1], the 3, and %1$s takes
   // args[0], the "x".
   EXPECT_EQ(Format("%2$d items in %1$s", c), "3 items in x");
   EXPECT_EQ(Format("%s has %d items", c), "x has 3 items");
}

TEST(MsgFmt, CapturesEveryKindOfValue)
{
   Captured c;
   int dummy;
   Capture(&c, "%d %lld %p %f %s %ls %c %zu %lu", -5, (long long)1 << 40, (void *)&dummy,
           2.5, nullptr, L"wide", 'q', (size_t)7, 0xFFFFFFFFFFUL);
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.num, 9);
   // Gathered into one vector so that a mismatch prints the whole list. The char 'q' is recorded
   // with type 1 like the %d, since varargs promote it to int.
   std::vector<int> types;
   for (int i = 0; i < c.num; i++) {
      types.push_back(c.args[i].type);
   }
   // long and size_t are 64 bits in this build and are read as such.
   EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 5, 6, 8, 1, 2, 2}));
   // A null string is stored as a null pointer; the text "(null)" appears only when it is
   // formatted.
   EXPECT_EQ(c.args[4].v.string8, nullptr);
   // Position 3, the address of dummy, is left out because its text varies between runs.
   // Formatting accepts such a gap, while capturing refuses one.
   EXPECT_EQ(Format("%9$lu %8$zu %1$d %2$lld %4$.1f %5$s %6$ls %7$c", c),
             "1099511627775 7 -5 1099511627776 2.5 (null) wide q");
}

TEST(MsgFmt, ParserRefusals)
{
   struct Case {
      const char *fmt;
      const char *errorPart;
   } cases[] = {
      {"%1$s %s", "error in format string"},        // mixed positional and ordered
      {"%2$d", "gap in arguments at position 1"},
      {"%1$d %1$s", "incompatible specifiers for argument 1"},
      {"%*d", "error in format string"},             // '*' is not a specification char
      {"%Lf", "%Lf not supported"},
      {"%n", "%n not supported"},
      {"%5", "error in format string"},              // ends inside a specification
      {"%0$d", "bad specifier"},
      {"%99999999999$d", "bad specifier"},
      {"%1.2.3d", "bad specifier"},
   };
   for (const Case &k : cases) {
      Captured c;
      Capture(&c, k.fmt, 1, 2);
      EXPECT_FALSE(c.ok) << k.fmt;
      // A refusal hands back no array, so ~Captured has no records to release.
      EXPECT_EQ(c.args, nullptr) << k.fmt;
      EXPECT_NE(c.error.find(k.errorPart), std::string::npos) << k.fmt << ": " << c.error;
   }
}

TEST(MsgFmt, StringPrecisionLimitsTheCopy)
{
   Captured c;
   Capture(&c, "%.2s", "abcdef");
   ASSERT_TRUE(c.ok);
   // The precision acts during capture: only "ab" of "abcdef" is stored, so the plain %s below
   // cannot bring back the rest.
   EXPECT_STREQ(c.args[0].v.string8, "ab");
   EXPECT_EQ(Format("[%s]", c), "[ab]");
}

TEST(MsgFmt, FormatterChecksTypes)
{
   Captured c;
   Capture(&c, "%lld %d %s", 5LL, 6, "s");
   ASSERT_TRUE(c.ok);
   // Each row is run against the same three records: a 64-bit 5, a 32-bit 6 and the string "s". In
   // %2$*2$d the second record is both width and value, giving five spaces and a 6.
   struct Case {
      const char *fmt;
      const char *want;   // nullptr: must fail
   } cases[] = {
      {"%1$d", nullptr},             // 64-bit record, 32-bit conversion
      {"%1$ld", "5"},
      {"%1$lld", "5"},
      {"%2$ld", "6"},                // 32-bit record widened for l
      {"%2$lld", nullptr},
      {"%3$d", nullptr},
      {"%4$d", nullptr},             // beyond the array
      {"%2$*2$d", "     6"},         // '*m$' width
      {"%2$-*2$d|", "6     |"},
      {"%3$n", nullptr},
      {"%2$x", "6"},
      {"%2$hhd", "6"},
      {"100%%", "100%"},
   };
   for (const Case &k : cases) {
      char *s = MsgFmt_Asprintf(nullptr, k.fmt, c.args, c.num);
      if (k.want == nullptr) {
         EXPECT_EQ(s, nullptr) << k.fmt;
      } else {
         ASSERT_NE(s, nullptr) << k.fmt;
         EXPECT_STREQ(s, k.want) << k.fmt;
      }
      // Also reached when a format that should fail yields text, so that text is released too.
      free(s);
   }
}

TEST(MsgFmt, MessageLiteralArgumentPrintsItsEnglishAndReplacementWins)
{
   Captured c;
   Capture(&c, "<%s>", "@&!*@*@(msg.a.b)Hello (world)");
   ASSERT_TRUE(c.ok);
   // Only the text after the parenthesised identifier is printed; the later parentheses around
   // "world" belong to the message.
   EXPECT_EQ(Format("<%s>", c), "<Hello (world)>");
   char local[] = "Bonjour";
   c.args[0].p.localString = local;
   EXPECT_EQ(Format("<%s>", c), "<Bonjour>");
   // The replacement is a stack array declared after c, so it is gone before ~Captured runs. The
   // pointer must be cleared before the records reach MsgFmt_FreeArgs.
   c.args[0].p.localString = nullptr;
}

TEST(MsgFmt, SnprintfTruncatesAndReportsFullLength)
{
   Captured c;
   Capture(&c, "%s-%d", "abc", 12345);
   ASSERT_TRUE(c.ok);
   char buf[6];
   // The full text "abc-12345" has 9 characters, while the buffer holds five and the NUL.
   EXPECT_EQ(MsgFmt_Snprintf(buf, sizeof buf, "%s-%d", c.args, c.num), 9);
   EXPECT_STREQ(buf, "abc-1");
   // Here %d meets the first record, a string, and the type mismatch gives -1 rather than a
   // length.
   EXPECT_EQ(MsgFmt_Snprintf(buf, sizeof buf, "%d", c.args, c.num), -1);
}

TEST(MsgFmt, BufferFormSwizzlesAndCopiesAsABlock)
{
   // Aligned because MsgFmt_Arg records are placed inside this plain char array.
   alignas(16) char buf[512];
   // In and out: the capacity before the call, the bytes used after it.
   size_t size = sizeof buf;
   MsgFmt_Arg *args = nullptr;
   int num = 0;
   char *err = nullptr;
   auto get = [&](const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      Bool ok = MsgFmt_GetArgsWithBuf(fmt, ap, &args, &num, &err, buf, &size);
      va_end(ap);
      return ok;
   };
   ASSERT_TRUE(get("%s %d %ls", "hello", 42, L"wide"));
   // More than three records' worth, because the string contents lie in the same block.
   EXPECT_GT(size, 3 * sizeof(MsgFmt_Arg));
   EXPECT_LE(size, sizeof buf);
   EXPECT_GE((char *)args->v.string8, buf);
   EXPECT_LT((char *)args->v.string8, buf + size);

   MsgFmt_SwizzleArgs(args, num);
   alignas(16) char moved[512];
   memcpy(moved, buf, size);
   // Wiping the source shows that the moved block no longer depends on it.
   memset(buf, 0, sizeof buf);
   // The array keeps its offset within the block, which need not be zero.
   MsgFmt_Arg *margs = (MsgFmt_Arg *)(moved + ((char *)args - buf));
   MsgFmt_UnswizzleArgs(margs, num);
   char *s = MsgFmt_Asprintf(nullptr, "%3$ls %2$d %1$s", margs, num);
   EXPECT_STREQ(s, "wide 42 hello");
   free(s);

   // Running out of buffer counts as running out of memory; the text lands in the buffer.
   char small[2 * sizeof(MsgFmt_Arg) + 30];
   // The earlier call replaced size with the bytes used, so the capacity must be set again.
   size = sizeof small;
   // Four records are needed and there is room for two, so the call must fail without reading the
   // null argument list.
   EXPECT_FALSE(MsgFmt_GetArgsWithBuf("%s %s %s %s", nullptr, &args, &num, &err, small,
                                      &size));
   ASSERT_NE(err, nullptr);
   EXPECT_GE(err, small);
   EXPECT_LT(err, small + sizeof small);
   EXPECT_EQ(std::string(err).rfind("MsgFmtGetArg1: out of memory", 0), 0u) << err;
}

TEST(MsgFmt, CopyArgsIsDeep)
{
   Captured c;
   Capture(&c, "%s %d", "abc", 1);
   ASSERT_TRUE(c.ok);
   MsgFmt_Arg *copy = MsgFmt_CopyArgs(c.args, c.num);
   ASSERT_NE(copy, nullptr);
   EXPECT_NE(copy[0].v.string8, c.args[0].v.string8);
   EXPECT_STREQ(copy[0].v.string8, "abc");
   MsgFmt_FreeArgs(copy, c.num);
}

TEST(MsgFmt, ParseBangSplitsLiteralsAndSpecifications)
{
   std::string log;
   // The void pointer carries the log, since these lambdas capture nothing.
   auto lit = [](void *d, const char *b, int n) {
      *(std::string *)d += "L[" + std::string(b, n) + "]";
      return 0;
   };
   auto spec = [](void *d, const char *p, unsigned pl, const char *t, unsigned tl) {
      *(std::string *)d += "S[" + std::string(p, pl) + ":" + std::string(t, tl) + "]";
      return 0;
   };
   EXPECT_EQ(MsgFmtParseBang(lit, spec, &log, "a %1!d! b %2 100%%"), 0);
   // A bare %2 gets the type s, and %% arrives as a literal of its own, apart from the " 100"
   // before it.
   EXPECT_EQ(log, "L[a ]S[1:d]L[ b ]S[2:s]L[ 100]L[%]");
   EXPECT_EQ(MsgFmtParseBang(lit, spec, &log, "x %1!d"), -2);
}

TEST(MsgFmt, ErrorTextsBecomeErrnoRecords)
{
   const char *text = Err_Errno2String(ENOENT);
   std::string copy = text;
   Captured c;
   // Both arguments have the same characters, but only the first is the pointer that
   // Err_Errno2String returned. Recognition therefore goes by address, not by content.
   Capture(&c, "%s / %s", text, copy.c_str());
   ASSERT_TRUE(c.ok);
   EXPECT_EQ(c.args[0].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(c.args[0].e.platform, MSGFMT_PLATFORM_ERRNO);
   EXPECT_EQ(c.args[0].e.number, ENOENT);
   EXPECT_STREQ(c.args[0].v.string8, text);
   EXPECT_EQ(c.args[1].type, MSGFMT_ARG_STRING8);   // an equal text elsewhere is no error text
   EXPECT_EQ(Format("%s", c), text);
   MsgFmt_Arg *copyArgs = MsgFmt_CopyArgs(c.args, c.num);
   EXPECT_EQ(copyArgs[0].type, MSGFMT_ARG_ERRNO);
   EXPECT_STREQ(copyArgs[0].v.string8, text);
   MsgFmt_FreeArgs(copyArgs, c.num);
}

// Decimals and strings the formatter writes itself read as printf writes them.
TEST(MsgFmt, PlainDecimalsAndStringsMatchPrintf)
{
   const char *formats[] = {"%d", "%6d", "%-6d", "%i", "%-3i", "%1d", "%u", "%12u",
                            "%-12u", "%06d", "%+d", "%.3d"};
   // The smallest int is written as a subtraction because 2147483648 does not fit in an int.
   const int values[] = {0, 7, -5, 42, 123456789, -2147483647 - 1, 2147483647};
   for (const char *f : formats) {
      for (int v : values) {
         SCOPED_TRACE(std::string(f) + " " + std::to_string(v));
         Captured c;
         Capture(&c, f, v);
         char want[64];
         snprintf(want, sizeof want, f, v);
         ASSERT_TRUE(c.ok) << c.error;
         EXPECT_EQ(Format(f, c), want);
      }
   }
   for (const char *f : {"%s", "<%s>", "%5s", "%-5s", "%.2s"}) {
      SCOPED_TRACE(f);
      Captured c;
      Capture(&c, f, "abc");
      char want[64];
      snprintf(want, sizeof want, f, "abc");
      EXPECT_EQ(Format(f, c), want);
   }
}
