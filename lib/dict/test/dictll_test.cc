// The line grammar of dictionary files: which lines are pairs, what their names and
// values are, and how pairs are written back.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dictll.h"
#include "escape.h"
#include "growBuf.h"

namespace {

// Drives the line grammar through its C interface in both directions: splitting lines from buffers
// and streams, and writing pairs back. Unmarshal and Written turn heap strings and stream output
// into std::string copies, so their callers compare plain values and free nothing. A raw line and
// an empty value both flatten to "" there, so a separate flag records whether a name came back.
// The last tests join both directions, checked by the escape module and a round trip.
struct Split {
   std::string line;
   std::string name;
   std::string value;
   bool pair;
};

// Splits text followed by a line feed; the whole buffer must be consumed.
Split Unmarshal(const std::string &text)
{
   // text must hold no line feed, which would end the line early and fail the check on next; a CR
   // at its end would be dropped from the line.
   std::string buf = text + "\n";
   char *line, *name, *value;
   const char *next = DictLL_UnmarshalLine(buf.data(), buf.size(), &line, &name, &value);
   EXPECT_EQ(next, buf.data() + buf.size());
   Split s{ line ? line : "", name ? name : "", value ? value : "", name != nullptr };
   // A pair with an empty value, as in "a =", still gets a non-null value string; null appears in
   // both outputs or in neither.
   EXPECT_EQ(name == nullptr, value == nullptr);
   free(line);
   free(name);
   free(value);
   return s;
}

struct LineCase {
   const char *text;
   bool pair;
   const char *name;
   const char *value;
};

TEST(DictLLUnmarshal, ClassifiesLines)
{
   // A quote is an ordinary name byte, so a"b is a name. After a closing quote just blanks and #
   // may follow: in "b""c" the run closes after b, the next quote is neither, and the whole line
   // is raw.
   const LineCase cases[] = {
      { "a = \"b\"", true, "a", "b" },
      { "a=b", true, "a", "b" },
      { "  \ta\t=\t  b  ", true, "a", "b" },
      { "a =", true, "a", "" },
      { "a = \"\"", true, "a", "" },
      { "a = \"b c\"  # note", true, "a", "b c" },
      { "a = b # note", true, "a", "b" },
      { "a = b#note", true, "a", "b" },
      { "a = \"x # y\"", true, "a", "x # y" },
      { "a = \"x\"#", true, "a", "x" },
      { "scsi0:0.file\xc3\xa9 = \"\xe2\x82\xac\"", true, "scsi0:0.file\xc3\xa9",
        "\xe2\x82\xac" },
      { "a\"b = c", true, "a\"b", "c" },
      { "a = \"b|22c\"", true, "a", "b\"c" },
      { "a = b|0Ac", true, "a", "b\nc" },
      { "a = \"|7c|7C|zz|4\"", true, "a", "||" "|zz|4" },
      { "a = \"x\ty\"", true, "a", "x\ty" },
      // Not pairs: the caller decides what they mean.
      { "", false, nullptr, nullptr },
      { "   ", false, nullptr, nullptr },
      { "  # comment = \"x\"", false, nullptr, nullptr },
      { "a", false, nullptr, nullptr },
      { "a b = c", false, nullptr, nullptr },
      { "= c", false, nullptr, nullptr },
      { "a = \"unterminated", false, nullptr, nullptr },
      { "a = \"b\" c", false, nullptr, nullptr },
      { "a = b c", false, nullptr, nullptr },
      { "a = \"b\"\"c\"", false, nullptr, nullptr },
   };
   for (const LineCase &c : cases) {
      SCOPED_TRACE(c.text);
      Split s = Unmarshal(c.text);
      EXPECT_EQ(s.line, c.text);
      EXPECT_EQ(s.pair, c.pair);
      if (c.pair) {
         EXPECT_EQ(s.name, c.name);
         EXPECT_EQ(s.value, c.value);
      }
   }
}

// In |A|41 the A is a digit but the second bar is not, so three bytes are copied as they are and
// 41 follows as plain text. In ||41 the break comes one byte sooner and two bytes are copied.
TEST(DictLLUnmarshal, UnescapesEachEscapeOnce)
{
   // An escape broken off by a non-digit does not start again at the breaking byte.
   const struct { const char *in, *out; } cases[] = {
      { "|41|42", "AB" },
      { "||41", "||41" },
      { "|A|41", "|A|41" },
      { "|4", "|4" },
      { "|", "|" },
      { "a|7", "a|7" },
      { "a|zz", "a|zz" },
      { "|ff|FF", "\xff\xff" },
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.in);
      EXPECT_EQ(Unmarshal(std::string("a = ") + c.in).value, c.out);
   }
}

TEST(DictLLUnmarshal, WalksABufferLineByLine)
{
   std::string buf = "a = 1\r\nb = 2\nc = \"x\ry\"\n\nlast = 3";
   std::vector<Split> lines;
   const char *p = buf.data();
   const char *end = p + buf.size();
   // The last line has no line feed, so the returned position equals end and stops the loop; null
   // would come only from a size of 0.
   while (p != nullptr && p < end) {
      char *line, *name, *value;
      p = DictLL_UnmarshalLine(p, end - p, &line, &name, &value);
      lines.push_back({ line, name ? name : "", value ? value : "", name != nullptr });
      free(line);
      free(name);
      free(value);
   }
   ASSERT_EQ(lines.size(), 5u);
   EXPECT_EQ(lines[0].line, "a = 1");  // the CR before the LF is not part of the line
   EXPECT_EQ(lines[0].value, "1");
   EXPECT_EQ(lines[1].value, "2");
   EXPECT_EQ(lines[2].value, "x\ry");  // a lone CR stays inside a buffer line
   EXPECT_EQ(lines[3].line, "");
   EXPECT_FALSE(lines[3].pair);
   EXPECT_EQ(lines[4].value, "3");

   char *line, *name, *value;
   EXPECT_EQ(DictLL_UnmarshalLine(buf.data(), 0, &line, &name, &value), nullptr);
   EXPECT_EQ(line, nullptr);
}

FILE *StreamOf(const std::string &bytes)
{
   FILE *f = tmpfile();
   fwrite(bytes.data(), 1, bytes.size(), f);
   rewind(f);
   return f;
}

TEST(DictLLReadLine, EndsLinesAtLfCrLfAndLoneCr)
{
   // The lone CR after 2 separates b from c here, while a buffer line would keep it inside.
   FILE *f = StreamOf("a = 1\r\nb = 2\rc = 3\n\nd = \"4\"");
   std::vector<std::string> names, raws;
   char *line, *name, *value;
   int r;
   while ((r = DictLL_ReadLine(f, &line, &name, &value)) == 2) {
      raws.push_back(line);
      names.push_back(name ? name : "-");
      free(line);
      free(name);
      free(value);
   }
   EXPECT_EQ(r, 1);
   EXPECT_EQ(line, nullptr);
   EXPECT_EQ(raws, (std::vector<std::string>{ "a = 1", "b = 2", "c = 3", "", "d = \"4\"" }));
   EXPECT_EQ(names, (std::vector<std::string>{ "a", "b", "c", "-", "d" }));
   fclose(f);
}

TEST(DictLLReadLine, ReportsAReadError)
{
   FILE *f = fopen("/dev/null", "w");  // reading a write-only stream fails
   ASSERT_NE(f, nullptr);
   char *line, *name, *value;
   EXPECT_EQ(DictLL_ReadLine(f, &line, &name, &value), 0);
   EXPECT_EQ(line, nullptr);
   fclose(f);
}

TEST(DictLLReadLine, SkipsOnlyARealByteOrderMark)
{
   // The literal is split because a is a hexadecimal digit and would otherwise extend \xBF.
   FILE *f = StreamOf("\xEF\xBB\xBF" "a = 1\n");
   EXPECT_TRUE(DictLL_ReadUTF8BOM(f));
   EXPECT_EQ(ftell(f), 3);
   fclose(f);

   f = StreamOf("\xEF\xBBx = 1\n");
   EXPECT_FALSE(DictLL_ReadUTF8BOM(f));
   EXPECT_EQ(ftell(f), 0);
   fclose(f);

   // A stream shorter than three bytes reaches its end during the probe, which must be undone for
   // the byte to be readable again.
   f = StreamOf("a");
   EXPECT_FALSE(DictLL_ReadUTF8BOM(f));
   EXPECT_EQ(fgetc(f), 'a');
   fclose(f);
}

std::string Written(const char *name, const char *value)
{
   FILE *f = tmpfile();
   EXPECT_TRUE(DictLL_WriteLine(f, name, value));
   std::string out;
   rewind(f);
   // An int keeps a byte 0xFF apart from EOF.
   int c;
   while ((c = fgetc(f)) != EOF) {
      out.push_back((char)c);
   }
   fclose(f);
   return out;
}

TEST(DictLLWriteLine, EscapesWhatCannotStandInAQuotedValue)
{
   EXPECT_EQ(Written("a", "b\"c"), "a = \"b|22c\"\n");
   EXPECT_EQ(Written("a", "x\ty \xc3\xa9"), "a = \"x\ty \xc3\xa9\"\n");
   // The line feed, 0x0A, becomes |0A; # is escaped too, although a quoted value may hold it when
   // read.
   EXPECT_EQ(Written("a", "1\n2\r#|\x7f\x01"), "a = \"1|0A2|0D|23|7C|7F|01\"\n");
   EXPECT_EQ(Written("a", ""), "a = \"\"\n");
   EXPECT_EQ(Written(nullptr, "  # raw \"line\""), "  # raw \"line\"\n");
}

TEST(DictLLMarshalLine, AppendsToAGrowableBuffer)
{
   GrowBuf b;
   GrowBuf_Init(&b);
   ASSERT_TRUE(DictLL_MarshalLine(&b, "a", "x\"y"));
   ASSERT_TRUE(DictLL_MarshalLine(&b, NULL, "# c"));
   EXPECT_EQ(std::string((char *)GrowBuf_Get(&b), GrowBuf_GetSize(&b)), "a = \"x|22y\"\n# c\n");
   GrowBuf_Destroy(&b);
}

TEST(DictLLWriteLine, EscapingAgreesWithTheEscapeModule)
{
   // The escape module is the oracle: the bytes it is told to escape, and its undo.
   int table[256] = {};
   for (int i = 0; i < 256; i++) {
      table[i] = (i <= 0x1F && i != '\t') || i == '"' || i == '#' || i == '|' || i == 0x7F;
   }
   srand(6);
   for (int round = 0; round < 500; round++) {
      std::string v;
      size_t n = rand() % 40;
      for (size_t i = 0; i < n; i++) {
         const char pick[] = "|0aF7c\"#\t\n x\x7f\xe9";
         // Two picks in three come from a set rich in bars, digits and escaped bytes; the rest
         // span 1 to 255, since a NUL would cut v.c_str() short.
         v.push_back(rand() % 3 ? pick[rand() % (sizeof pick - 1)] : (char)(1 + rand() % 255));
      }
      SCOPED_TRACE(testing::PrintToString(v));
      size_t outSize;
      char *esc = (char *)Escape_Do('|', table, v.data(), v.size(), &outSize);
      EXPECT_EQ(Written("k", v.c_str()), "k = \"" + std::string(esc, outSize) + "\"\n");
      free(esc);
      // The undo runs on v itself, not on esc, so random bars and digits give broken escapes as
      // well as whole ones.
      char *undo = (char *)Escape_Undo('|', v.data(), v.size(), &outSize);
      // A quote would close the value early, and a line feed would end the line.
      if (v.find_first_of("\"\n") == std::string::npos) {  // a plain quoted value
         EXPECT_EQ(Unmarshal("k = \"" + v + "\"").value, std::string(undo, outSize));
      }
      free(undo);
   }
}

TEST(DictLLWriteLine, EveryByteSurvivesARoundTrip)
{
   std::string all;
   // NUL is left out because the value is passed as a C string.
   for (int i = 1; i < 256; i++) {
      all.push_back((char)i);
   }
   std::string line = Written("k", all.c_str());
   ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
   // Unmarshal adds its own line feed; keeping this one would leave an empty second line
   // unconsumed.
   line.pop_back();
   Split s = Unmarshal(line);
   EXPECT_TRUE(s.pair);
   EXPECT_EQ(s.value, all);
}

} // namespace
