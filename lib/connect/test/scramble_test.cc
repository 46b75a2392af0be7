// The "XPAS " scrambling against a python model (base64 of the zero-padded password XOR
// the key with its high bit inverted) for every length from 0 to 40 and every byte
// value, the descrambler's round trip and refusals, and argument escaping.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "cnx.h"
#include "cnxInt.h"
#include "oracle.h"

namespace {

std::string
PasswordOf(int length, int salt)
{
   std::string s;
   for (int i = 0; i < length; i++) {
      int b = (i * 37 + salt * 11 + 1) % 255 + 1;   // 1..255: no NUL inside
      s += (char)b;
   }
   return s;
}

TEST(CnxScramble, MatchesPythonModel)
{
   std::string script =
      "import base64, sys\n"
      "key = b'DuMbLoCk'\n"
      "for salt in range(8):\n"
      "    for n in range(41):\n"
      "        p = bytes(((i * 37 + salt * 11 + 1) % 255 + 1) for i in range(n))\n"
      "        m = (n + 2) // 3 * 3\n"
      "        b = bytes((x ^ ((key[i % 8] + 128) % 256)) for i, x in enumerate(p + bytes(m - n)))\n"
      "        print(base64.b64encode(b).decode())\n";
   std::string out;
   ASSERT_TRUE(oracle::Python(script, &out));
   std::vector<std::string> want = oracle::Lines(out);
   ASSERT_EQ(want.size(), 8u * 41u);
   size_t k = 0;
   for (int salt = 0; salt < 8; salt++) {
      for (int n = 0; n <= 40; n++, k++) {
         std::string pw = PasswordOf(n, salt);
         char *s = CnxRivur_ScramblePassword(pw.c_str(), CNX_RIVUR_SCRAMBLE_KEY);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s, want[k]) << "length " << n;
         EXPECT_EQ(strlen(s), (size_t)((n + 2) / 3 * 4));
         char *back = CnxRivur_DescramblePassword(s, CNX_RIVUR_SCRAMBLE_KEY);
         ASSERT_NE(back, nullptr);
         EXPECT_EQ(back, pw) << "length " << n;
         free(back);
         free(s);
      }
   }
}

TEST(CnxScramble, DescrambleRefusals)
{
   const char *bad[] = {
      "A", "AB", "ABC", "ABCDE",   // not a multiple of 4
      "AB=D", "ABC=",              // padding is not part of the scrambled text
      "AB D", "AB\nD", "ABC\x80", "ab-_",
   };
   for (const char *t : bad) {
      EXPECT_EQ(CnxRivur_DescramblePassword(t, CNX_RIVUR_SCRAMBLE_KEY), nullptr) << t;
   }
   char *empty = CnxRivur_DescramblePassword("", CNX_RIVUR_SCRAMBLE_KEY);
   ASSERT_NE(empty, nullptr);
   EXPECT_STREQ(empty, "");
   free(empty);
   EXPECT_EQ(CnxRivur_DescramblePassword("ABCD", ""), nullptr);
   EXPECT_EQ(CnxRivur_ScramblePassword("x", ""), nullptr);
}

TEST(CnxScramble, EscapeArg)
{
   struct {
      const char *in, *out;
   } cases[] = {
      { "a b%c", "a%20b%25c" },
      { "line\r\nbreak", "line%0D%0Abreak" },
      { "", "" },
      { "plain-text_/x", "plain-text_/x" },
      { "%%", "%25%25" },
   };
   for (auto &c : cases) {
      char *e = CnxEscapeArg(c.in);
      EXPECT_STREQ(e, c.out);
      free(e);
   }
}

TEST(CnxScramble, StripCodesAndDisplayProtocol)
{
   char text[] = "550-first\n    cont\n550 last\nab";
   CnxRivurProtoStripCodes(text);
   EXPECT_STREQ(text, "first\ncont\nlast\nab");

   struct {
      const char *banner;
      int bits;
   } cases[] = {
      { "220 Zorvik Authentication Daemon Version 1.10", CNX_DISPLAY_IPC },
      { "220 x MKSDisplayProtocol:VNC ", CNX_DISPLAY_VNC },
      { "220 x MKSDisplayProtocol:IPC VNC ", CNX_DISPLAY_IPC | CNX_DISPLAY_VNC },
      { "220 x MKSDisplayProtocol:IPC ", CNX_DISPLAY_IPC },
      { "220 VNC x MKSDisplayProtocol:", CNX_DISPLAY_IPC },   // only after the marker
   };
   for (auto &c : cases) {
      EXPECT_EQ(CnxRivur_ParseDisplayProtocol(c.banner), c.bits) << c.banner;
   }
   char out[64];
   EXPECT_STREQ(CnxRivur_FormatDisplayProtocol(3, out, sizeof out),
                "MKSDisplayProtocol:IPC VNC ");
   EXPECT_STREQ(CnxRivur_FormatDisplayProtocol(2, out, sizeof out), "MKSDisplayProtocol:VNC ");
   // Bounded: what does not fit is left out.
   EXPECT_STREQ(CnxRivur_FormatDisplayProtocol(3, out, 22), "MKSDisplayProtocol:");
}

} // namespace
