// The printf dialect: its own cases (where it differs from C) by their expected texts,
// and the parts it shares with C against coreutils printf and python.
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bsd_output_int.h"
#include "bsd_vsnprintf.h"
#include "oracle.h"

namespace {

// Formats in allocation mode and, into a roomy buffer, in fixed mode; both must agree.
std::string
Fmt(const char *fmt, ...)
{
   va_list ap, aq;
   va_start(ap, fmt);
   // The first engine call uses up ap, and reading a va_list again after a callee has walked it is
   // undefined, so the second pass needs its own copy, taken before either call.
   va_copy(aq, ap);
   char *out = nullptr;
   // The null pointer asks for allocation, not the size of 0: FixedV passes size 0 with a real
   // buffer and expects nothing to be stored.
   int n = bsd_vsnprintf(&out, 0, fmt, ap);
   va_end(ap);
   // The 4096 spare bytes leave room for the terminator, so the fixed pass cannot truncate and
   // must give the whole text. On failure n is -1 and adds nothing.
   std::vector<char> fixed(4096 + (n > 0 ? n : 0));
   char *fb = fixed.data();
   int m = bsd_vsnprintf(&fb, fixed.size(), fmt, aq);
   va_end(aq);
   // Compared before the failure return, so that a format that fails in one mode only is also
   // caught.
   EXPECT_EQ(n, m) << fmt;
   if (n < 0) {
      // A failed call must leave no buffer behind, so there is nothing to free. The marker text
      // lets a caller expect a failure in the same way as any other result.
      EXPECT_EQ(out, nullptr);
      return "<fail>";
   }
   std::string s(out, n);
   EXPECT_EQ(strlen(out), static_cast<size_t>(n)) << fmt;  // tests avoid embedded NULs
   EXPECT_EQ(std::string(fb, m), s) << fmt;
   free(out);
   return s;
}

// Makes one fixed-mode call with exactly the size given and returns the raw count. The truncation
// tests need this, because Fmt always supplies enough room.
int
FixedV(char *buf, size_t size, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *b = buf;
   int n = bsd_vsnprintf(&b, size, fmt, ap);
   va_end(ap);
   return n;
}

// The text is held by value because Fmt returns a temporary string. A table of these has run all
// its conversions before the first comparison.
struct Case {
   const char *expect;
   std::string got;
};

} // namespace

TEST(BsdVsnprintf, DialectCasesThatDifferFromC)
{
   // In UTF-8 this takes 1 + 3 = 4 bytes. A precision of 3 therefore yields only the H, and a
   // precision of 4 yields both characters.
   const wchar_t euro[] = {0x48, 0x20AC, 0};
   // Precision counts bytes but never splits a character: 1 gives nothing, 2 gives the accented
   // letter, 3 adds the x. Padding is worked out after the cut, so %5.1s is five blanks.
   const char e2[] = "\xC3\xA9xyz";  // U+00E9 then ASCII
   // Short conversions keep the low bits of the promoted int: %hd of 0x1FFFE sees 0xFFFE, which is
   // -2, and %hhd of 0x180 sees 0x80, which is -128. Letters that are no conversion here, such as
   // k or a, print themselves, and a lone % at the end prints nothing.
   Case cases[] = {
      {"1.500000e+000", Fmt("%e", 1.5)},
      {"5e+000", Fmt("%.0e", 5.0)},
      {"1.000000E+100", Fmt("%E", 1e100)},
      {"0.0001", Fmt("%g", 0.0001)},
      {"1e-005", Fmt("%g", 0.00001)},
      {"1.23457e+008", Fmt("%g", 123456789.0)},
      {"1.7976931348623157e+308", Fmt("%.16e", 1.7976931348623157e308)},
      {"4.9e-324", Fmt("%.1e", 5e-324)},
      {"0.000000e+000", Fmt("%e", 0.0)},
      {"1A2B", Fmt("%p", reinterpret_cast<void *>(0x1a2b))},
      {"0", Fmt("%p", nullptr)},
      {"   FF", Fmt("%5p", reinterpret_cast<void *>(0xff))},
      {"FF", Fmt("%#p", reinterpret_cast<void *>(0xff))},
      {"-1 -1 -1 -1", Fmt("%Ld %lld %qd %I64d", -1LL, -1LL, -1LL, -1LL)},
      {"18446744073709551615", Fmt("%I64u", -1LL)},
      {"-5 7", Fmt("%I32d %I32u", -5, 7u)},
      {"18446744073709551615", Fmt("%Id", static_cast<size_t>(-1))},
      {"18446744073709551615", Fmt("%zd", static_cast<size_t>(-1))},
      {"4294967295", Fmt("%Zu", static_cast<size_t>(0xFFFFFFFFu))},
      {"-3", Fmt("%td", static_cast<ptrdiff_t>(-3))},
      {"-9223372036854775808", Fmt("%jd", INTMAX_MIN)},
      {"-2 65535 -128 255", Fmt("%hd %hu %hhd %hhu", 0x1FFFE, 0xFFFF, 0x180, 0x1FF)},
      {"-7 9 11", Fmt("%D %U %O", -7L, 9UL, 9UL)},
      {"a", Fmt("%a", 1.0)},
      {"A|", Fmt("%A|")},
      {"%", Fmt("%%")},
      {"    %", Fmt("%5%")},
      {"k", Fmt("%k")},
      {"abc", Fmt("abc%")},
      {"(null)", Fmt("%S", static_cast<wchar_t *>(nullptr))},
      {"(null)", Fmt("%ls", static_cast<wchar_t *>(nullptr))},
      {"(nu", Fmt("%.3s", static_cast<char *>(nullptr))},
      {"H\xE2\x82\xAC", Fmt("%ls", euro)},
      {"H\xE2\x82\xAC", Fmt("%S", euro)},
      {"H", Fmt("%.3ls", euro)},  // the euro sign needs 3 more bytes
      {"H\xE2\x82\xAC", Fmt("%.4ls", euro)},
      {"", Fmt("%.1s", e2)},
      {"\xC3\xA9", Fmt("%.2s", e2)},
      {"     ", Fmt("%5.1s", e2)},
      {"\xC3\xA9x", Fmt("%.3s", e2)},
      {"0", Fmt("%#x", 0)},
      {"010", Fmt("%#o", 8)},
      {"0", Fmt("%#.0o", 0)},
      {"", Fmt("%.0d", 0)},
      {"5", Fmt("%+u", 5u)},
      {"b a", Fmt("%2$s %1$s", "a", "b")},
      {"  7", Fmt("%1$*2$d", 7, 3)},
      {"inf -inf INF nan NAN", Fmt("%f %e %G %g %F", INFINITY, -INFINITY, INFINITY, NAN, -NAN)},
      {"       inf|-inf     |", Fmt("%010f|%-9e|", INFINITY, -INFINITY)},
      {"000ab", Fmt("%05s", "ab")},
      {"   x|x   |", Fmt("%*c|%*c|", 4, 'x', -4, 'x')},
      {"12|1.50", Fmt("%.*d|%.*f", -1, 12, 2, 1.5)},
      {"1.500000e+000", Fmt("%Le", 1.5L)},
      {"1.5 2.5", Fmt("%Lg %I64g", 1.5L, 2.5L)},
   };
   for (auto &c : cases) {
      EXPECT_EQ(c.got, c.expect);
   }
}

TEST(BsdVsnprintf, NumberStoresTheCountInTheArgumentsWidth)
{
   // The starting values are ones the format cannot produce, so a count that was never stored
   // shows up.
   int i = -1;
   signed char c = -1;
   short h = -1;
   long l = -1;
   long long ll = -1;
   size_t z = 99;
   // The counts are 2 after ab, 4 after cd and 6 after ef. The last three conversions follow with
   // no output between them, so they store 6 as well.
   EXPECT_EQ(Fmt("ab%ncd%hhnef%hn%ln%lln%zn|", &i, &c, &h, &l, &ll, &z), "abcdef|");
   EXPECT_EQ(i, 2);
   EXPECT_EQ(c, 4);
   EXPECT_EQ(h, 6);
   EXPECT_EQ(l, 6);
   EXPECT_EQ(ll, 6);
   EXPECT_EQ(z, 6u);
}

TEST(BsdVsnprintf, PositionalArgumentsOfEveryWidth)
{
   // More than the 8 in-place table entries, of mixed widths, used out of order.
   const wchar_t w[] = {0x263A, 0};
   // Argument 10 is wanted first, but a va_list can only be walked in order. The types of all ten
   // must be known before any is fetched, since reading one at the wrong width could misplace
   // those after it.
   EXPECT_EQ(Fmt("%10$s %9$ls %8$Lg %7$lld %6$g %5$c %4$zu %3$p %2$hd %1$d", 1, 2,
                 reinterpret_cast<void *>(0xABC), static_cast<size_t>(4), 'e', 6.5,
                 -7LL, 8.25L, w, "ten"),
             "ten \xE2\x98\xBA 8.25 -7 6.5 e 4 ABC 2 1");
   // An argument number nothing uses is read as one 32-bit word.
   EXPECT_EQ(Fmt("%3$s", 1, 2, "three"), "three");
   // Width and precision by position leave the running number alone.
   EXPECT_EQ(Fmt("%1$*3$.*2$f|", 3.14159, 2, 8), "    3.14|");
   // Unlike a positional width, a positional conversion does move the running number: after %1$s
   // the plain %s takes argument 2. Otherwise this would print "a a".
   EXPECT_EQ(Fmt("%1$s %s", "a", "b"), "a b");
   int n = 0;
   EXPECT_EQ(Fmt("%2$s%1$n", &n, "xyz"), "xyz");
   EXPECT_EQ(n, 3);
   // Positions beyond what any format may name fail cleanly.
   EXPECT_EQ(Fmt("%99999$d", 1), "<fail>");
}

TEST(BsdVsnprintf, FixedModeTruncatesAndCountsEverything)
{
   char buf[8];
   // The fill holds no NUL, so the string comparisons below depend on the terminator written by
   // the call itself.
   memset(buf, 'Z', sizeof buf);
   EXPECT_EQ(FixedV(buf, 0, "%s", "abcdef"), 6);
   EXPECT_EQ(buf[0], 'Z');  // size 0 stores nothing, not even a NUL
   // The full output is 6 + 5 = 11 characters, and that is the result, while only three of them
   // and the NUL fit.
   EXPECT_EQ(FixedV(buf, 4, "%s%d", "abcdef", 12345), 11);
   EXPECT_STREQ(buf, "abc");
   EXPECT_EQ(FixedV(buf, 1, "xyz"), 3);
   EXPECT_STREQ(buf, "");
   EXPECT_EQ(FixedV(buf, sizeof buf, "%40d|", 1), 41);
   EXPECT_STREQ(buf, "       ");

   // The count may reach INT_MAX but not pass it; the padding is counted, not stored.
   EXPECT_EQ(FixedV(buf, sizeof buf, "%2147483647d", 1), INT32_MAX);
   // The first conversion already brings the count to INT_MAX, so the single digit of the second
   // would overflow it.
   EXPECT_EQ(FixedV(buf, sizeof buf, "%2147483647d%d", 1, 2), -1);
   // Here the number in the format is itself one past INT_MAX. If it wrapped to a negative
   // precision, printf rules would treat it as absent and the call would succeed.
   EXPECT_EQ(FixedV(buf, sizeof buf, "%.2147483648d", 1), -1);
}

TEST(BsdVsnprintf, AllocationModeGrowsToAnyLength)
{
   std::string big(100000, 'q');
   EXPECT_EQ(Fmt("<%s|%s>", big.c_str(), big.c_str()), "<" + big + "|" + big + ">");
   EXPECT_EQ(Fmt(""), "");
   EXPECT_EQ(Fmt("%5000d", 1), std::string(4999, ' ') + "1");
   // A double has far fewer digits than the precision asks for, so the rest must be filled with
   // zeros. The next case does the same with an exponent still to come after the 2000 zeros.
   EXPECT_EQ(Fmt("%.400f", 1.0), "1." + std::string(400, '0'));
   EXPECT_EQ(Fmt("%.2000e", 1.0), "1." + std::string(2000, '0') + "e+000");
}

TEST(BsdVsnprintf, UnconvertibleWideCharacterFailsTheCall)
{
   // Setlocale with a null name only asks for the current locale. The failures below depend on it,
   // since the C locale has no multibyte form for 0x20AC; a test that changes the locale must put
   // C back.
   ASSERT_STREQ(setlocale(LC_ALL, nullptr), "C");
   EXPECT_EQ(Fmt("%lc", static_cast<wint_t>('A')), "A");
   EXPECT_EQ(Fmt("abc%lc", static_cast<wint_t>(0x20AC)), "<fail>");
   EXPECT_EQ(Fmt("abc%C", static_cast<wint_t>(0x20AC)), "<fail>");
   char buf[16];
   memset(buf, 'Z', sizeof buf);
   EXPECT_EQ(FixedV(buf, sizeof buf, "abc%lcdef", static_cast<wint_t>(0x20AC)), -1);
   EXPECT_STREQ(buf, "abc");  // what was stored stays terminated

   EXPECT_EQ(BsdFmtByteToWide('A'), 'A');
   // A result of -1 also stands for a byte that is no character, as the 0xC3 check below shows.
   EXPECT_EQ(BsdFmtByteToWide(-1), -1);
   // The machine may lack this locale, in which case these checks are passed over and the test
   // still succeeds.
   if (setlocale(LC_ALL, "C.UTF-8") != nullptr) {
      EXPECT_EQ(Fmt("%lc|%3C", static_cast<wint_t>(0x20AC), static_cast<wint_t>('x')),
                "\xE2\x82\xAC|  x");
      EXPECT_EQ(BsdFmtByteToWide(0xC3), -1);  // a lead byte alone is no character
      // The locale belongs to the whole process and would otherwise leak into the tests that
      // follow.
      setlocale(LC_ALL, "C");
   }
}

TEST(BsdVsnprintf, WideStringsAreLenientUTF8InEveryLocale)
{
   // The surrogate 0xD800 is encoded as it stands in three bytes. 0x110000 and -1 lie outside the
   // Unicode range and become U+FFFD, also three bytes; 0x1F600 takes four.
   const wchar_t odd[] = {0xD800, 0x110000, 0x1F600, static_cast<wchar_t>(-1), 0};
   EXPECT_EQ(Fmt("%ls", odd),
             "\xED\xA0\x80" "\xEF\xBF\xBD" "\xF0\x9F\x98\x80" "\xEF\xBF\xBD");
   // The first two characters fill exactly 3 + 3 = 6 bytes. With a limit of 5 the second no longer
   // fits and is dropped whole.
   EXPECT_EQ(Fmt("%.6ls|", odd), "\xED\xA0\x80\xEF\xBF\xBD|");
   EXPECT_EQ(Fmt("%.5ls|", odd), "\xED\xA0\x80|");
   EXPECT_EQ(Fmt("%8ls|%-5.4ls|", L"ab", L"abcdef"), "      ab|abcd |");
}

TEST(BsdVsnprintf, UTF8CutKeepsWholeCharacters)
{
   struct {
      const char *s;
      // The first number is how many bytes may be looked at, the second how many of them to keep.
      // With "ab\xC3\xA9" and 3, the lead byte stands without its second byte, so 2 are kept.
      size_t len, expect;
   } cases[] = {
      {"abc", 3, 3},
      {"ab\xC3\xA9", 3, 2},
      {"ab\xC3\xA9", 4, 4},
      {"\xE2\x82\xAC", 2, 0},
      {"\xE2\x82\xAC", 3, 3},
      {"\xF0\x9F\x98\x80", 3, 0},
      {"a\x80\x80\x80\x80\x80\x80\x80\x80", 9, 9},  // stray continuations after ASCII
      {"\xC3\x80\x80\x80\x80\x80\x80\x80\x80", 9, 0},
      {"", 0, 0},
   };
   // The two nine-byte rows differ only in their first byte. Stray continuation bytes after an
   // ASCII letter are all kept, but after a lead byte that announces only one of them the whole
   // run goes.
   for (auto &c : cases) {
      EXPECT_EQ(BsdFmtUTF8Cut(c.s, c.len), c.expect) << c.s;
   }
}

TEST(BsdVsnprintf, ExponentHasAtLeastThreeDigits)
{
   char b[16];
   struct {
      int e;
      const char *s;
   } cases[] = {{0, "e+000"}, {5, "e+005"}, {-12, "e-012"}, {308, "e+308"},
                {-324, "e-324"}, {12345, "e+12345"}};
   for (auto &c : cases) {
      // The text is taken by the returned length, so nothing here relies on a terminator.
      int n = BsdFmtExponent(b, c.e, 'e');
      EXPECT_EQ(std::string(b, n), c.s);
   }
}

// Integer conversions agree with C: coreutils printf is the oracle.
TEST(BsdVsnprintf, IntegersMatchCoreutilsPrintf)
{
   const char *flagsets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+-", "'"};
   const char *widths[] = {"", "1", "6", "22"};
   // A bare dot means precision 0. The 21 exceeds the 19 digits of INT64_MAX, yet is below the 22
   // octal digits of -1, so both zero filling and a precision that adds nothing are covered.
   const char *precs[] = {"", ".", ".0", ".1", ".5", ".21"};
   const char convs[] = "diuoxX";
   // The values sit at the edges of the integer widths. INT64_MIN has no positive counterpart, so
   // a sign handled by plain negation would overflow.
   const long long values[] = {0, 1, -1, 7, 8, 255, -255, 65535, 2147483647, -2147483648LL,
                               4294967296LL, 1234567890123LL, INT64_MAX, INT64_MIN};
   struct Item {
      std::string fmt;  // for us, with "ll"
      long long v;
   };
   std::vector<Item> items;
   for (auto f : flagsets) {
      for (auto w : widths) {
         for (auto p : precs) {
            for (const char *c = convs; *c; c++) {
               // printf(1) refuses the flags that C ignores there ('#' with d, ...).
               if ((strchr(f, '#') && !strchr("oxX", *c)) || (strchr(f, '\'') && !strchr("diu", *c))) {
                  continue;
               }
               for (long long v : values) {
                  items.push_back({std::string("%") + f + w + p + "ll" + *c, v});
               }
            }
         }
      }
   }
   // Each chunk is one printf process, which keeps the joined format and the argument list within
   // what the system accepts for a command. The 22176 items take nine runs.
   const size_t chunk = 2500;
   size_t mismatches = 0;
   for (size_t start = 0; start < items.size(); start += chunk) {
      std::string cfmt;
      std::vector<std::string> argv = {"/usr/bin/printf", ""};
      size_t end = std::min(items.size(), start + chunk);
      for (size_t i = start; i < end; i++) {
         std::string f = items[i].fmt;
         // The length letters are the two before the conversion: "%+6lld" becomes "%+6d".
         f.erase(f.size() - 3, 2);  // coreutils takes every integer as intmax
         // Each conversion consumes one argument and ends its own line, so output line i - start
         // belongs to item i.
         cfmt += f + "\n";
         argv.push_back(std::to_string(items[i].v));
      }
      argv[1] = cfmt;
      std::string out;
      // The C locale has no thousands separator, so the apostrophe flag changes nothing on either
      // side.
      ASSERT_TRUE(oracle::Run(argv, &out, {"LC_ALL=C"}));
      auto lines = oracle::Lines(out);
      // The loop below indexes lines by item, so the counts must agree before it starts.
      ASSERT_EQ(lines.size(), end - start);
      for (size_t i = start; i < end; i++) {
         std::string got = Fmt(items[i].fmt.c_str(), items[i].v);
         // The counter moves only when the texts differ. The first 20 differences are printed, and
         // the check after the loop still fails on the full count.
         if (got != lines[i - start] && mismatches++ < 20) {
            ADD_FAILURE() << items[i].fmt << " of " << items[i].v << ": got '" << got
                          << "', printf gives '" << lines[i - start] << "'";
         }
      }
   }
   EXPECT_EQ(mismatches, 0u);
}

TEST(BsdVsnprintf, StringsMatchCoreutilsPrintf)
{
   const char *specs[] = {"%s", "%8s", "%-8s", "%.0s", "%.3s", "%-6.2s", "%12.30s", "%1s"};
   const char *strs[] = {"", "a", "hello", "hello world, long enough"};
   std::string cfmt;
   std::vector<std::string> argv = {"/usr/bin/printf", ""};
   std::vector<std::pair<const char *, const char *>> items;
   for (auto sp : specs) {
      for (auto s : strs) {
         // The bar makes trailing padding visible, as with %-8s.
         cfmt += std::string(sp) + "|\n";
         argv.push_back(s);
         items.push_back({sp, s});
      }
   }
   argv[1] = cfmt;
   std::string out;
   ASSERT_TRUE(oracle::Run(argv, &out, {"LC_ALL=C"}));
   auto lines = oracle::Lines(out);
   ASSERT_EQ(lines.size(), items.size());
   for (size_t i = 0; i < items.size(); i++) {
      EXPECT_EQ(Fmt((std::string(items[i].first) + "|").c_str(), items[i].second), lines[i])
         << items[i].first << " of '" << items[i].second << "'";
   }
}

/*
 * Floating conversions agree with C apart from the exponent's width, which is one
 * digit wider and so changes the padding: python formats without the width, the script
 * widens the exponent and pads as C would.
 */
TEST(BsdVsnprintf, FloatsMatchPythonWithThreeDigitExponents)
{
   // The fixed seed makes each run use the same values. Zero padding goes after a sign or blank,
   // and a minus flag overrides it: %012.1e of 1.5 first gives 1.5e+00, then 1.5e+000, and four
   // zeros make 00001.5e+000.
   static const char script[] = R"PY(
import random, re, struct, math
random.seed(20240611)
vals = [0.0, -0.0, 0.5, 1.5, 2.5, 0.125, 0.375, 1e-300, 5e-324, 2.2250738585072014e-308,
        1.7976931348623157e308, 1e22, 123456789.0, 0.1, 9.9999995, 999999.5, 0.00001,
        0.0001, 1e15, 1e16, 1e17, 0.05, 0.15, 0.25, 1234.5, 99.5, 9.5, 1e100, -1e-5]
for _ in range(1500):
    vals.append(random.uniform(-1, 1) * 10.0 ** random.randint(-40, 40))
for _ in range(500):
    x = struct.unpack('<d', random.getrandbits(64).to_bytes(8, 'little'))[0]
    if math.isfinite(x):
        vals.append(x)
for _ in range(200):
    vals.append(random.randint(-10**6, 10**6) / 8.0)   # exact ties for rounding
flags = ['', '-', '+', ' ', '#', '0', '+0', '-#', "'", ' #0']
widths = ['', '12', '30']
precs = ['', '.0', '.1', '.3', '.10', '.17', '.25']
convs = 'eEfFgG'
def pad(s, fl, w):
    if not w or len(s) >= int(w):
        return s
    n = int(w) - len(s)
    if '-' in fl:
        return s + ' ' * n
    if '0' in fl:
        k = 1 if s[0] in '+- ' else 0
        return s[:k] + '0' * n + s[k:]
    return ' ' * n + s
for v in vals:
    for _ in range(4):
        fl, w, p, c = random.choice(flags), random.choice(widths), random.choice(precs), random.choice(convs)
        if c in 'fF' and abs(v) > 1e200 and p in ('.17', '.25'):
            p = '.3'
        s = ('%' + fl.replace("'", '') + p + c) % v
        s = re.sub(r'([eE][+-])(\d+)', lambda m: m.group(1) + m.group(2).rjust(3, '0'), s)
        print('%' + fl + w + p + c + '\t' + v.hex() + '\t' + pad(s, fl, w))
)PY";
   std::string out;
   ASSERT_TRUE(oracle::Python(script, &out));
   auto lines = oracle::Lines(out);
   // The script has 1729 values plus up to 500 finite random bit patterns, at four lines each. The
   // floor catches output that stopped early, which would otherwise pass with little compared.
   ASSERT_GT(lines.size(), 8000u);
   size_t mismatches = 0;
   for (auto &line : lines) {
      // Tabs part the fields because both the format and the expected text may contain blanks.
      size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      std::string fmt = line.substr(0, t1);
      // The value travels as a hexadecimal float, so strtod gets back the exact double and no
      // rounding is added on the way.
      double v = strtod(line.substr(t1 + 1, t2 - t1 - 1).c_str(), nullptr);
      std::string expect = line.substr(t2 + 1);
      std::string got = Fmt(fmt.c_str(), v);
      if (got != expect && mismatches++ < 20) {
         ADD_FAILURE() << fmt << " of " << line.substr(t1 + 1, t2 - t1 - 1) << ": got '"
                       << got << "', expected '" << expect << "'";
      }
   }
   EXPECT_EQ(mismatches, 0u);
}

// The engine keeps no state between calls: threads formatting at once do not interfere.
TEST(BsdVsnprintf, ConcurrentFloatFormattingIsIndependent)
{
   std::vector<std::thread> threads;
   // Each thread touches only its own element and the vector never grows, so no lock is needed.
   // The main thread reads the counts after the joins.
   std::vector<int> bad(8, 0);
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([t, &bad] {
         for (int i = 0; i < 3000; i++) {
            // Multiples of 1/64 are exact and end within six decimals, so %f shows them in full.
            // Three decimals bring ties: 4/64 is 0.0625 and rounds to 0.062.
            double v = (t * 100000 + i) / 64.0;
            char expect[64];
            snprintf(expect, sizeof expect, "%.6f|%.3f", v, -v);
            char got[64];
            int n = FixedV(got, sizeof got, "%f|%.3f", v, -v);
            if (n < 0 || strcmp(got, expect) != 0) {
               bad[t]++;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   for (int t = 0; t < 8; t++) {
      EXPECT_EQ(bad[t], 0) << "thread " << t;
   }
}

namespace {

// A locale with grouping, built into a private directory (the machine may have none).
class GroupingLocale : public ::testing::Test {
protected:
   // Stays empty unless both locales were built, and an empty value makes each test of the fixture
   // skip.
   static std::string dir_;

   static void SetUpTestSuite()
   {
      // A writable array, because mkdtemp replaces the X characters in place.
      char tmpl[] = "/tmp/zv-locale-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return;
      }
      std::string out;
      std::string d = tmpl;
      if (oracle::Run({"localedef", "-i", "en_IN", "-f", "UTF-8", d + "/en_IN.utf8"}, &out) &&
          oracle::Run({"localedef", "-i", "de_DE", "-f", "UTF-8", d + "/de_DE.utf8"}, &out)) {
         dir_ = d;
      } else {
         oracle::Run({"rm", "-rf", d}, &out);
      }
   }
   static void TearDownTestSuite()
   {
      if (!dir_.empty()) {
         std::string out;
         oracle::Run({"rm", "-rf", dir_}, &out);
      }
   }
   void SetUp() override
   {
      if (dir_.empty()) {
         GTEST_SKIP() << "localedef could not build test locales";
      }
      // The C library searches this directory for locales, so it must be set before the test calls
      // setlocale.
      setenv("LOCPATH", dir_.c_str(), 1);
   }
   void TearDown() override
   {
      // Runs even when an assertion ended the test early, so a grouping locale does not reach
      // later tests.
      setlocale(LC_ALL, "C");
      unsetenv("LOCPATH");
   }
};
std::string GroupingLocale::dir_;

} // namespace

TEST_F(GroupingLocale, ApostropheGroupsByTheLocalesRules)
{
   // en_IN groups 3 then 2 repeatedly; de_DE uses '.' and a decimal comma.
   for (const char *loc : {"en_IN.UTF-8", "de_DE.UTF-8"}) {
      // The C library normalises the codeset name, so "UTF-8" finds the directory built as "utf8".
      ASSERT_NE(setlocale(LC_ALL, loc), nullptr) << loc;
      const char *specs[] = {"%'d", "%'lld", "%'u", "%'15d", "%'-15d|", "%'015d", "%'.8d",
                             "%'.2f", "%'f", "%'.0f", "%'g", "%'.10g", "%.3f",
                             "%e"};
      // Matched to specs by index, so the two lists must stay equally long and in step. For the
      // first pair, 1234567 becomes 12,34,567 in en_IN and 1.234.567 in de_DE.
      const char *args[] = {"1234567", "-9223372036854775807", "4294967295", "-1234567",
                            "1234567", "1234567", "1234",
                            "1234567.891", "-12.5", "999999999", "123456", "123456789.5",
                            "2.5", "12345.678"};
      std::string cfmt;
      std::vector<std::string> argv = {"/usr/bin/printf", ""};
      for (size_t i = 0; i < ARRAYSIZE(specs); i++) {
         std::string f = specs[i];
         size_t ll = f.find("ll");
         if (ll != std::string::npos) {
            f.erase(ll, 2);
         }
         cfmt += f + "\n";
         argv.push_back(args[i]);
      }
      argv[1] = cfmt;
      std::string out;
      // The child does not inherit a locale chosen by setlocale, so it is named again in its
      // environment.
      ASSERT_TRUE(oracle::Run(argv, &out, {"LOCPATH=" + dir_, std::string("LC_ALL=") + loc}));
      auto lines = oracle::Lines(out);
      ASSERT_EQ(lines.size(), ARRAYSIZE(specs));
      for (size_t i = 0; i < ARRAYSIZE(specs); i++) {
         std::string got;
         std::string s = specs[i];
         // The argument's C type must match the conversion, since a variadic call does not convert
         // it. The spec's letters decide which of the three calls is made.
         if (s.find_first_of("fge") != std::string::npos) {
            double d = 0;
            // Under de_DE, strtod would stop at the point in "2.5" and give 2.
            std::from_chars(args[i], args[i] + strlen(args[i]), d);  // not by the locale
            got = Fmt(specs[i], d);
         } else if (s.find("ll") != std::string::npos) {
            got = Fmt(specs[i], strtoll(args[i], nullptr, 10));
         } else {
            // For %'u, 4294967295 becomes -1 as an int, and the conversion reads those bits back
            // as 4294967295.
            got = Fmt(specs[i], static_cast<int>(strtoll(args[i], nullptr, 10)));
         }
         if (s == "%e") {
            // C writes two exponent digits; the dialect three.
            EXPECT_EQ(got, lines[i].substr(0, lines[i].size() - 2) + "0" +
                              lines[i].substr(lines[i].size() - 2)) << loc;
         } else {
            EXPECT_EQ(got, lines[i]) << loc << " " << specs[i] << " of " << args[i];
         }
      }
      // Grouping never applies to octal, hexadecimal or pointers; '#' not to decimal.
      EXPECT_EQ(Fmt("%'x %'o %'p %#d", 1234567, 1234567, reinterpret_cast<void *>(0x1234567), 5),
                "12d687 4553207 1234567 5");
   }
}

namespace {

// A source that holds one int and refuses everything else, as a type-checking caller.
class OneInt : public BsdFmtArgSource {
public:
   // Argument numbers start at 1. Returning false makes the whole format call fail, and v is
   // filled only when the request is accepted.
   bool Fetch(int n, BsdFmtArgType t, BsdFmtArgValue *v) override
   {
      if (n != 1 || t != BSDFMT_T_INT) {
         return false;
      }
      v->intarg = 42;
      return true;
   }
};

} // namespace

TEST(BsdVsnprintf, FormatsAgainstACallersArgumentSource)
{
   OneInt src;
   char *out = nullptr;
   EXPECT_EQ(BsdFmt_Format(&out, 0, "[%5d]", &src), 7);
   ASSERT_NE(out, nullptr);
   EXPECT_STREQ(out, "[   42]");
   free(out);
   out = nullptr;
   // The second %d asks for argument 2, which is refused. The text already produced for the first
   // is dropped and the pointer stays null.
   EXPECT_EQ(BsdFmt_Format(&out, 0, "%d %d", &src), -1);
   EXPECT_EQ(out, nullptr);
   // Here the number is right but a string is asked for, so the type alone causes the refusal.
   EXPECT_EQ(BsdFmt_Format(&out, 0, "%s", &src), -1);
}
