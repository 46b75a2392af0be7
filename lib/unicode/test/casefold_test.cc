// Case-insensitive comparison against python's str.casefold, over the characters the
// folding table covers (Unicode 5.0, BMP, one unit to one unit).
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "codeset.h"
#include "unicode.h"

namespace {

bool InUnicode50(UChar32 c)
{
   UVersionInfo v;
   u_charAge(c, v);
   return v[0] != 0 && (v[0] < 5 || (v[0] == 5 && v[1] == 0));
}

std::string Utf8(uint32 cp)
{
   uint8 buf[4];
   const uint32 *s = &cp;
   uint8 *d = buf;
   Utf_Convert32To8(&s, s + 1, &d, buf + 4, UTF_STRICT);
   return std::string((char *)buf, d - buf);
}

// Python's single-character case foldings of the BMP (full folding that happens to be
// one character, which is then also the simple folding).
struct Folding {
   uint32 c, first, length;
};

std::vector<Folding> PythonFoldings()
{
   FILE *p = popen("python3 -c \"\n"
                   "for c in range(0x10000):\n"
                   "    if 0xD800 <= c <= 0xDFFF: continue\n"
                   "    f = chr(c).casefold()\n"
                   "    if f != chr(c): print(c, ord(f[0]), len(f))\n"
                   "\"", "r");
   std::vector<Folding> pairs;
   unsigned a, b, n;
   while (fscanf(p, "%u %u %u", &a, &b, &n) == 3) {
      pairs.push_back({ a, b, n });
   }
   pclose(p);
   return pairs;
}

} // namespace

TEST(CaseFold, TableAgreesWithPython)
{
   auto pairs = PythonFoldings();
   ASSERT_GT(pairs.size(), 1000u);

   int changed = 0;
   for (uint32 c = 0; c < 0x10000; c++) {
      changed += UnicodeSimpleCaseFold((utf16_t)c) != c;
   }
   EXPECT_EQ(changed, 894);

   int covered = 0;
   int multi = 0;
   for (auto [c, f, len] : pairs) {
      if (len != 1 || f >= 0x10000) {
         // Full folding to several characters; the table may hold the simple one.
         multi += UnicodeSimpleCaseFold((utf16_t)c) != c;
         continue;
      }
      utf16_t ours = UnicodeSimpleCaseFold((utf16_t)c);
      if (InUnicode50(c) && InUnicode50(f)) {
         EXPECT_EQ(ours, f) << std::hex << "U+" << c;
         covered++;
         std::string a = Utf8(c), b = Utf8(f);
         EXPECT_EQ(Unicode_CompareRange(a.c_str(), 0, -1, b.c_str(), 0, -1, TRUE), 0)
            << std::hex << "U+" << c;
         std::string wa = "x" + a + "y", wb = "x" + b + "y";
         EXPECT_EQ(Unicode_CompareIgnoreCase(wa.c_str(), wb.c_str()), 0);
      } else {
         EXPECT_EQ(ours, (utf16_t)c) << "folds a character newer than 5.0: U+" << std::hex << c;
      }
   }
   // Every changed unit is explained by python: a single-character folding or a
   // character whose full folding has several characters.
   EXPECT_EQ(covered + multi, 894);
}

TEST(CaseFold, FoldedOrderIsCodePointOrderOfTheFoldings)
{
   // Two characters whose python foldings differ never compare equal, and the order is
   // that of the folded values.
   struct { uint32 a, b; } cases[] = {
      { 'A', 'b' }, { 0x00C9, 0x00E8 }, { 0x0391, 0x03B2 }, { 0x212A, 'j' }, { 0x0130, 'i' },
      { 0x1E9E, 0x00DF },   // capital sharp s is newer than 5.0: not folded here
   };
   for (auto &c : cases) {
      std::string a = Utf8(c.a), b = Utf8(c.b);
      int want = UnicodeSimpleCaseFold((utf16_t)c.a) < UnicodeSimpleCaseFold((utf16_t)c.b) ? -1 : 1;
      EXPECT_EQ(Unicode_CompareIgnoreCase(a.c_str(), b.c_str()), want) << std::hex << c.a;
   }
   EXPECT_EQ(UnicodeSimpleCaseFold(0x0130), 0x0130);
   EXPECT_EQ(UnicodeSimpleCaseFold(0x03C2), 0x03C3);
}
