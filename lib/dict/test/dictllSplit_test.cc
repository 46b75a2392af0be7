// The pair splitter reads names and quoted values many bytes at a time; on lines made of
// the bytes the grammar cares about (NUL, tab, space, "#", "=", quote, "|") and plain
// letters, at every length around the word size, it must agree with a plain byte-by-byte
// reading of the grammar; so must long lines, whose quoted values are searched a block
// at a time.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dictllInt.h"

namespace {

bool Blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool NameByte(unsigned char c) { return c != 0 && !Blank(c) && c != '#' && c != '='; }
bool UnquotedByte(unsigned char c) { return c != 0 && !Blank(c) && c != '#'; }

/* The grammar, one byte at a time. */
bool Reference(std::string_view l, DictLLPair *pair)
{
   size_t n = l.size(), i = 0;
   while (i < n && Blank(l[i])) i++;
   size_t ns = i;
   while (i < n && NameByte(l[i])) i++;
   size_t ne = i;
   while (i < n && Blank(l[i])) i++;
   if (ne == ns || i >= n || l[i] != '=') return false;
   i++;
   while (i < n && Blank(l[i])) i++;
   size_t vs, ve;
   if (i < n && l[i] == '"') {
      vs = ++i;
      size_t q = l.find('"', i);
      if (q == std::string_view::npos) return false;
      ve = q;
      if (l.substr(vs, ve - vs).find('\0') != std::string_view::npos) return false;
      i = ve + 1;
   } else {
      vs = i;
      while (i < n && UnquotedByte(l[i])) i++;
      ve = i;
   }
   while (i < n && Blank(l[i])) i++;
   if (i < n && l[i] != '#') return false;
   pair->name = l.substr(ns, ne - ns);
   pair->value = l.substr(vs, ve - vs);
   pair->escaped = pair->value.find('|') != std::string_view::npos;
   return true;
}

} // namespace

TEST(DictLLSplit, AgreesWithTheByteByByteGrammar)
{
   const char alphabet[] = { 'a', 'b', 'Z', '.', ':', '0', '\0', '\t', ' ', '#', '=', '"',
                             '|', '\xC3' };
   std::mt19937 rng(11);
   int pairs = 0;
   for (int round = 0; round < 200000; round++) {
      size_t len = rng() % 41;
      std::string line;
      // Mostly name-like text around one "=", so that many lines are pairs.
      for (size_t i = 0; i < len; i++) {
         unsigned r = rng() % 100;
         line += r < 70 ? "abcdefgh.xyz"[r % 12] : alphabet[rng() % sizeof alphabet];
      }
      if (round % 2 == 0 && len > 2) {
         line[rng() % len] = '=';
      }
      DictLLPair want{}, got{};
      bool w = Reference(line, &want);
      bool g = DictLLSplitLine(line, &got);
      ASSERT_EQ(g, w) << "round " << round;
      if (w) {
         pairs++;
         ASSERT_EQ(got.name, want.name) << "round " << round;
         ASSERT_EQ(got.value, want.value) << "round " << round;
         ASSERT_EQ(got.escaped, want.escaped) << "round " << round;
      }
   }
   EXPECT_GT(pairs, 10000);
}

TEST(DictLLSplit, LongQuotedValuesStopWhereTheGrammarDoes)
{
   // Long lines have their quoted runs searched in blocks: a closing quote, an escape byte
   // or a NUL at each place of runs on both sides of that length, and runs left open.
   for (const char *prefix : { "n=\"", "  a.b.c = \"" }) {
      for (size_t len = 0; len < 200; len++) {
         std::string base = prefix + std::string(len, 'x') + "\" # after";
         std::vector<std::string> lines = { base, prefix + std::string(len, 'x') };
         for (size_t at = 0; at <= len; at++) {
            for (char stop : { '"', '|', '\0' }) {
               std::string l = base;
               l[strlen(prefix) + at] = stop;
               lines.push_back(l);
            }
         }
         for (const std::string &l : lines) {
            DictLLPair want{}, got{};
            bool w = Reference(l, &want);
            ASSERT_EQ(DictLLSplitLine(l, &got), w) << prefix << " " << len;
            if (w) {
               ASSERT_EQ(got.value, want.value) << prefix << " " << len;
               ASSERT_EQ(got.escaped, want.escaped) << prefix << " " << len;
            }
         }
      }
   }
}
