// nat.conf look-ups against a file with the syntax's edge cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "natd.h"

namespace {

// Look-ups are checked against a real temporary file: SetUp creates it and points natG.confPath at
// it, Write replaces its text, and the NatConf functions then read it back. A test may call Write
// several times, and each look-up is expected to see the latest text. Get copies a looked-up value
// into a std::string and frees it, so the table-driven tests own nothing.
class LanxNatConf : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkstemp writes the chosen name over the X's, so the template has to be a writable array.
      char tmpl[] = "/tmp/natconf-XXXXXX";
      int fd = mkstemp(tmpl);
      ASSERT_GE(fd, 0);
      close(fd);
      path = tmpl;
      // The reset precedes the assignment so that the path set below is the one that stays.
      NatGlobals_Reset();
      natG.confPath = path;
   }
   void TearDown() override { unlink(path.c_str()); }
   void Write(const std::string &text)
   {
      // The temporary stream truncates the file and is closed at the end of this statement, so the
      // text is on file before the next look-up.
      std::ofstream(path) << text;
   }
   std::string Get(const char *section, const char *key)
   {
      char *v = NatConf_GetString(section, key);
      // A null result becomes a marker, which keeps a missing key apart from a key with an empty
      // value.
      std::string s = v != nullptr ? v : "<none>";
      free(v);
      return s;
   }
   std::string path;
};

TEST_F(LanxNatConf, Lookups)
{
   Write("# a comment\n"
         "  [HOST]\n"
         "ipx = 1\n"
         "IP = 192.168.5.2\n"
         "quoted = \"a b\" trailing\n"
         "single : 'it''s'\n"
         "plain = a b\n"
         "escaped = x\\ty\\\\z\\\"q\\\n"
         "empty =\n"
         "[udp]\n"
         "timeout = 030\n"
         "clusterDiff = 30s\n"
         "zero = \n"
         "negative = -5\n"
         "[host]\n"
         "device = /dev/lanx8\n"
         "ip = 10.9.9.9\n"
         "[hostx]\n"
         "secret = 1\n");
   struct { const char *section, *key, *want; } cases[] = {
      { "host", "ip", "192.168.5.2" },         // [HOST] and IP match; ipx does not
      { "host", "quoted", "a b" },
      { "host", "single", "it" },
      { "host", "plain", "a" },
      { "host", "escaped", "x\ty\\z\"q" },
      { "host", "empty", "" },
      { "host", "device", "/dev/lanx8" },       // from the second [host]
      { "host", "secret", "<none>" },           // [hostx] is another section
      { "udp", "ip", "<none>" },
      { "nosuch", "ip", "<none>" },
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Get(c.section, c.key), c.want) << c.section << "." << c.key;
   }
   // The leading zero does not select octal, which would give 24. Next, "30s" is no number and
   // yields the default, while a present but empty value yields 0.
   EXPECT_EQ(NatConf_GetInt("udp", "timeout", 60), 30);
   EXPECT_EQ(NatConf_GetInt("udp", "clusterDiff", 10), 10);
   EXPECT_EQ(NatConf_GetInt("udp", "zero", 7), 0);
   EXPECT_EQ(NatConf_GetInt("udp", "negative", 7), -5);
   EXPECT_EQ(NatConf_GetInt("udp", "absent", 7), 7);
}

TEST_F(LanxNatConf, LongLinesAreReadInPieces)
{
   // A 20000-byte line is read as two lines: the key at its start sees a value cut at
   // the 16382nd byte, and text after the cut can look like a line of its own.
   Write("[host]\nlong = " + std::string(16382 - 7, 'v') + "device = cut\n");
   // The key and separator take 7 bytes, so 16375 v's fill the first piece exactly and "device"
   // starts the second.
   std::string v = Get("host", "long");
   EXPECT_EQ(v, std::string(16382 - 7, 'v'));
   EXPECT_EQ(Get("host", "device"), "cut");
}

TEST_F(LanxNatConf, SectionIteration)
{
   Write("[IncomingUDP]\n# comment\n=skipped\n:skipped\n\n6000 = 10.0.0.5:6001\n"
         "no separator\n  7000 :  \"10.0.0.6:7001\"\n[next]\n8000 = x\n");
   // Lines without a key or a separator are passed over, and [next] ends the iteration before
   // 8000.
   NatConfIter *it = NatConf_OpenSection("incomingudp");
   ASSERT_NE(it, nullptr);
   std::vector<std::pair<std::string, std::string>> got;
   char *k, *v;
   while ((k = NatConf_NextEntry(it, &v)) != nullptr) {
      got.emplace_back(k, v);
      free(k);
      free(v);
   }
   NatConf_CloseSection(it);
   EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     { "6000", "10.0.0.5:6001" }, { "7000", "10.0.0.6:7001" } }));
   EXPECT_EQ(NatConf_OpenSection("missing"), nullptr);
}

TEST_F(LanxNatConf, PrivilegedListKeeps514AndFirst63)
{
   std::string text = "[PrivilegedTCP]\nautodetect = 1\n";
   for (int i = 0; i < 70; i++) {
      text += "Port = " + std::to_string(2000 + i) + "\n";
   }
   Write(text + "[PrivilegedUDP]\nport = 53\n");
   NatConf_LoadPrivileged();
   ASSERT_EQ(natPriv[0].count, 64);
   EXPECT_EQ(natPriv[0].ports[0], 514);
   EXPECT_EQ(natPriv[0].ports[1], 2000);
   // 514 holds slot 0, so 63 of the 70 ports fit: 2000 to 2062.
   EXPECT_EQ(natPriv[0].ports[63], 2062);
   EXPECT_EQ(natPriv[0].autodetect, 1);
   ASSERT_EQ(natPriv[1].count, 1);
   EXPECT_EQ(natPriv[1].ports[0], 53);
   EXPECT_EQ(natPriv[1].autodetect, 0);
}

TEST_F(LanxNatConf, AddressWithDottedPrefix)
{
   Write("[host]\nip = 192.168.5.2/255.255.255.0\nnetmask = 16\n");
   uint32_t a = 0;
   int prefix = 0;
   NatConf_ReadAddress("ip", &a, &prefix);
   // The mask written after the address wins over the netmask key's 16.
   EXPECT_EQ(prefix, 24);
   EXPECT_EQ(a, inet_addr("192.168.5.2"));
   Write("[host]\nip = 192.168.5.2\nnetmask = 255.255.240.0\n");
   NatConf_ReadAddress("ip", &a, &prefix);
   EXPECT_EQ(prefix, 20);
   Write("[host]\n");
   NatConf_ReadAddress("ip", &a, &prefix);
   // With neither key present the prefix goes from the 20 read above to 24.
   EXPECT_EQ(prefix, 24);
}

} // namespace
