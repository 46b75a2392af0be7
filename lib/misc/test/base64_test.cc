// Base-64 against python's base64 module, the encoder's room rule, and bad texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base64.h"
#include "oracle.h"

namespace {

std::string
Enc(const std::string &s)
{
   char *out = nullptr;
   EXPECT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8 *>(s.data()), s.size(), &out));
   std::string r = out != nullptr ? out : "<null>";
   free(out);
   return r;
}

bool
Dec(const char *text, std::string *out)
{
   uint8 *buf = nullptr;
   size_t len = 99;
   if (!Base64_EasyDecode(text, &buf, &len)) {
      EXPECT_EQ(buf, nullptr);
      EXPECT_EQ(len, 0u);
      return false;
   }
   out->assign(reinterpret_cast<char *>(buf), len);
   free(buf);
   return true;
}

} // namespace

TEST(Base64, KnownTextsAndTheRoomRule)
{
   EXPECT_EQ(Enc("abc"), "YWJj");
   EXPECT_EQ(Enc("ab"), "YWI=");
   EXPECT_EQ(Enc("a"), "YQ==");
   EXPECT_EQ(Enc(""), "");
   EXPECT_EQ(Base64_EncodedLength(nullptr, 0), 1u);
   EXPECT_EQ(Base64_EncodedLength(nullptr, 3), 5u);
   EXPECT_EQ(Base64_EncodedLength(nullptr, 4), 9u);

   char buf[8];
   size_t written = 7;
   const uint8 abc[] = {'a', 'b', 'c'};
   EXPECT_FALSE(Base64_Encode(abc, 3, buf, 4, &written));
   EXPECT_EQ(written, 0u);
   EXPECT_TRUE(Base64_Encode(abc, 3, buf, 5, &written));
   EXPECT_EQ(written, 4u);
   EXPECT_STREQ(buf, "YWJj");
   EXPECT_FALSE(Base64_Encode(abc, 0, buf, 0, &written));  // even empty needs the NUL
   EXPECT_TRUE(Base64_Encode(abc, 0, buf, 1, &written));
   EXPECT_STREQ(buf, "");

   EXPECT_EQ(Base64_DecodedLength("YQ==", 4), 1u);
   EXPECT_EQ(Base64_DecodedLength("YWI=", 4), 2u);
   EXPECT_EQ(Base64_DecodedLength("YWJj", 4), 3u);
   EXPECT_EQ(Base64_DecodedLength("==", 2), 0u);
}

TEST(Base64, DecodingSkipsWhiteSpaceAndRejectsBadTexts)
{
   std::string out;
   EXPECT_TRUE(Dec("YW Jj\n", &out));
   EXPECT_EQ(out, "abc");
   EXPECT_TRUE(Dec("\tY\rW\fI\v=", &out));
   EXPECT_EQ(out, "ab");
   EXPECT_TRUE(Dec("YQ==trailing*ignored", &out));  // "=" ends the text
   EXPECT_EQ(out, "a");
   EXPECT_TRUE(Dec("", &out));
   EXPECT_EQ(out, "");
   EXPECT_FALSE(Dec("YW*j", &out));
   EXPECT_FALSE(Dec("YWJj\x80", &out));
   EXPECT_FALSE(Dec("YWJ-", &out));  // the URL alphabet is not this one

   uint8 small[2];
   size_t len = 0;
   EXPECT_FALSE(Base64_Decode("YWJj", small, 2, &len));
   uint8 three[3];
   EXPECT_TRUE(Base64_Decode("YWJj", three, 3, &len));
   EXPECT_EQ(len, 3u);
   EXPECT_TRUE(Base64_Decode("YQ==", small, 1, &len));
   EXPECT_EQ(len, 1u);

   EXPECT_TRUE(Base64_IsValidEncoding("YWJj+/==", 8));
   EXPECT_TRUE(Base64_IsValidEncoding("", 0));
   EXPECT_FALSE(Base64_IsValidEncoding("YW Jj", 5));
   EXPECT_FALSE(Base64_IsValidEncoding("YW*j", 4));
   EXPECT_TRUE(Base64_IsValidEncoding("YW*j", 2));  // only the given bytes count
}

TEST(Base64, MatchesPythonOnRandomInputs)
{
   std::mt19937 rng(139);
   std::vector<std::string> inputs;
   for (size_t n = 0; n < 70; n++) {
      inputs.emplace_back(n, '\0');
   }
   for (size_t n : {1000, 4095, 65536, 99998, 100000}) {
      inputs.emplace_back(n, '\0');
   }
   for (int i = 0; i < 30; i++) {
      inputs.emplace_back(rng() % 100001, '\0');
   }
   std::string framed;
   for (auto &s : inputs) {
      for (auto &c : s) {
         c = static_cast<char>(rng());
      }
      uint32 n = s.size();
      framed.append(reinterpret_cast<const char *>(&n), 4);
      framed += s;
   }
   static const char script[] = R"PY(
import sys, base64, struct
data = sys.stdin.buffer.read()
off = 0
while off < len(data):
    (n,) = struct.unpack_from('<I', data, off)
    print(base64.b64encode(data[off + 4: off + 4 + n]).decode())
    off += 4 + n
)PY";
   std::string out;
   ASSERT_TRUE(oracle::Python(script, &out, framed));
   auto lines = oracle::Lines(out);
   ASSERT_EQ(lines.size(), inputs.size());
   for (size_t i = 0; i < inputs.size(); i++) {
      const std::string &expect = lines[i];
      ASSERT_EQ(Enc(inputs[i]), expect) << "length " << inputs[i].size();
      std::string back;
      ASSERT_TRUE(Dec(expect.c_str(), &back));
      EXPECT_EQ(back, inputs[i]);
      // Line breaks every 76 characters (as MIME writes them) decode the same.
      std::string wrapped;
      for (size_t k = 0; k < expect.size(); k += 76) {
         wrapped += expect.substr(k, 76) + "\r\n";
      }
      uint8 *buf = nullptr;
      size_t len = 0;
      ASSERT_TRUE(Base64_EasyDecode(wrapped.c_str(), &buf, &len));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), inputs[i]);
      free(buf);
   }
}

// Decoding takes several groups at a time: a byte that stops them (white space, "=", a NUL,
// a bad byte) at any place of a long text, and a buffer that ends at any byte, give the
// answer of the byte-at-a-time rule, and nothing past the decoded bytes is written.
TEST(Base64, EveryStopAndRoomInALongText)
{
   const std::string text = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";  // "ABCDEFGHIJKLMNOPQRSTUVWX"
   const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWX";
   for (char stop : {' ', '=', '\0', '*'}) {
      for (size_t at = 0; at <= text.size(); at++) {
         std::string t = text.substr(0, at) + stop + text.substr(at);
         // What the rule gives: up to "=" or NUL, white space skipped, "*" refused.
         bool ok = stop != '*';
         size_t want = (stop == '=' || stop == '\0') ? at * 3 / 4 : plain.size();
         for (size_t room = 0; room <= plain.size() + 1; room++) {
            SCOPED_TRACE(testing::Message() << "stop " << int(stop) << " at " << at << " room "
                                            << room);
            std::vector<uint8> buf(room + 4, 0xA5);
            size_t len = 12345;
            bool got = Base64_Decode(t.c_str(), buf.data(), room, &len);
            // A character that finds the buffer full is refused: the last one comes after
            // (n - 1) * 6 / 8 bytes.
            size_t n = (stop == '=' || stop == '\0') ? at : text.size();
            bool fits = n == 0 || (n - 1) * 6 / 8 < room;
            if (!ok || !fits) {
               EXPECT_FALSE(got);
            } else {
               ASSERT_TRUE(got);
               EXPECT_EQ(len, want);
               EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), plain.substr(0, want));
            }
            for (size_t i = got ? len : room; i < buf.size(); i++) {
               ASSERT_EQ(buf[i], 0xA5) << "written past the decoded bytes at " << i;
            }
         }
      }
   }
}

// Runs of sixteen characters decode through vector look-ups: every byte value at places
// across the runs of a long text must give what the byte-at-a-time path gives, which a
// space after each character forces.
TEST(Base64, EveryByteInsideTheSixteenCharacterRuns)
{
   const std::string text = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w";
   for (int b = 1; b < 256; b++) {
      for (size_t at : {0, 1, 7, 15, 16, 17, 30, 31, 32, 40, 47, 55}) {
         std::string t = text;
         t[at] = static_cast<char>(b);
         std::string spaced;
         for (char c : t) {
            spaced += c;
            spaced += ' ';
         }
         std::string want, got;
         bool w = Dec(spaced.c_str(), &want);
         ASSERT_EQ(Dec(t.c_str(), &got), w) << "byte " << b << " at " << at;
         ASSERT_EQ(got, want) << "byte " << b << " at " << at;
      }
   }
}
