// The FTP rewriter's stream engine in both variants and directions, fed whole and split
// at every point; the text buffer's FTP operations; the NetBIOS rewrites and smb.conf
// reading; the PPTP reply watcher.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "natFtp.h"
#include "natPptp.h"
#include "natd.h"

namespace {

// Protocol helpers are called directly with bytes, without running main-loop passes. The Ftp
// helper feeds control text to the rewriter from the guest's or the host's side and collects what
// is to be passed on; a listener opened on the way is found by reading the forward table's dump.
// The NetBIOS, smb.conf and PPTP tests hand whole messages, some cut short or altered, to single
// functions and check the result and the bytes written. Tests whose relays need raw sockets skip
// themselves unless run as root.
const uint32_t kGuest = inet_addr("10.0.0.5");
const uint32_t kServer = inet_addr("203.0.113.9");
const uint32_t kHost = inet_addr("198.51.100.1");

// One FTP control connection with a fresh rewriter state. The incoming flag picks the variant:
// false for a guest client of an outside server, true for an outside client of a server in the
// guest.
struct Ftp {
   FtpAlgState *s;
   Ftp(bool incoming, int active = 1)
   {
      NatGlobals_Reset();
      // This address is the one the incoming variant is later expected to write in place of
      // 127.0.0.1.
      NatGlobals_SetSubnet(inet_addr("10.0.0.2"), 24);
      s = FtpAlg_NewState(incoming, kGuest, kServer, kHost);
      FtpAlg_SetActive(s, active);
   }
   ~Ftp()
   {
      // Freeing the state comes before the reap, so that poll entries deleted with it are
      // destroyed here and not left for the next case.
      FtpAlg_FreeState(s);
      NatPoll_ReapDeleted();
   }
   /* Feeds text in pieces of at most step bytes. */
   std::string Run(bool fromGuest, const std::string &text, size_t step)
   {
      std::string out;
      // The step must not be 0, or the loop would never advance. Output is gathered over all
      // pieces, because text the rewriter holds back from one piece appears with a later one.
      for (size_t i = 0; i < text.size(); i += step) {
         size_t n = std::min(step, text.size() - i);
         const uint8_t *p = reinterpret_cast<const uint8_t *>(text.data() + i);
         if (fromGuest) {
            FtpAlg_FromGuest(s, p, n, false, &out);
         } else {
            FtpAlg_FromHost(s, p, n, false, &out);
         }
      }
      return out;
   }
};

/* The listener the rewriter opened: its port, from the forward table. */
std::string
ListenerLine()
{
   // Finds the first table line marked "261-" and returns it without its line end. An empty result
   // means that there is no such line.
   std::string t;
   NatTcpForward_DumpTable(&t);
   size_t p = t.find("261-");
   return p == std::string::npos ? "" : t.substr(p, t.find("\r\n", p) - p);
}

unsigned
ListenerPort()
{
   std::string l = ListenerLine();
   size_t p = l.find("via port ");
   // The searched text is 9 characters long, so atoi starts at the digits and stops after them. 0
   // stands for no listener.
   return p == std::string::npos ? 0 : (unsigned)atoi(l.c_str() + p + 9);
}

// Here out is the expected text, except in the listener test, where it is a printf format for a
// port known only at run time.
struct Case {
   const char *in, *out;
};

TEST(LanxNatFtp, RepliesToTheGuestNameTheServerAsItKnowsIt)
{
   // In a 227 reply the server's own address gives way to the one the guest connected to, while
   // the port bytes 7,138 (7 * 256 + 138 = 1930) stay. A 229 reply loses its protocol and address
   // but keeps its delimiter. The malformed fields have a byte of 256, five or seven numbers, or a
   // port above 65535.
   const Case cases[] = {
      { "227 Entering Passive Mode (192,168,1,5,7,138).\r\n",
        "227 Entering Passive Mode (203,0,113,9,7,138).\r\n" },
      { "229 Entering Extended Passive Mode (|||6446|)\r\n",
        "229 Entering Extended Passive Mode (|||6446|)\r\n" },
      { "229 Extended (!1!192.168.1.5!6446!)\r\n", "229 Extended (!!!6446!)\r\n" },
      // Not 227/229 at the start of a line, or not a well-formed field: unchanged.
      { "200 Fine (192,168,1,5,7,138)\r\n", "200 Fine (192,168,1,5,7,138)\r\n" },
      { "227-Multi (192,168,1,5,7,138)\r\n", "227-Multi (192,168,1,5,7,138)\r\n" },
      { "150 x\r\n227 y (192,168,1,5,7,138,9)\r\n", "150 x\r\n227 y (192,168,1,5,7,138,9)\r\n" },
      { "227 y (192,168,1,5,7,256)\r\n", "227 y (192,168,1,5,7,256)\r\n" },
      { "227 y (192,168,1,5,7)\r\n", "227 y (192,168,1,5,7)\r\n" },
      { "229 y (|||99999|)\r\n", "229 y (|||99999|)\r\n" },
   };
   for (const Case &c : cases) {
      // Small steps split the reply inside the code, the numbers and the line end, and the last
      // feeds it whole. Each gets a new state, so nothing held from one run reaches the next.
      for (size_t step : { (size_t)1, (size_t)2, (size_t)5, strlen(c.in) }) {
         Ftp f(false);
         EXPECT_EQ(f.Run(false, c.in, step), c.out) << c.in << " in pieces of " << step;
      }
   }
}

TEST(LanxNatFtp, GuestPortAndEprtGetAListenerOnTheHost)
{
   // The bytes 4,1 stand for port 4 * 256 + 1 = 1025, the same as in the EPRT row. A lower-case
   // command comes out in capitals because the rewriter writes the command anew.
   const Case cases[] = {
      { "PORT 10,0,0,5,4,1\r\n", "PORT 198,51,100,1,%u,%u\r\n" },
      { "port 10,0,0,5,4,1\r\n", "PORT 198,51,100,1,%u,%u\r\n" },
      { "EPRT |1|10.0.0.5|1025|\r\n", "EPRT |1|198.51.100.1|%u|\r\n" },
   };
   for (const Case &c : cases) {
      for (size_t step : { (size_t)1, (size_t)2, strlen(c.in) }) {
         Ftp f(false);
         std::string out = f.Run(true, c.in, step);
         unsigned port = ListenerPort();
         ASSERT_NE(port, 0u) << c.in;
         // The listener leads to the address and port the guest named and is good for one
         // connection.
         EXPECT_NE(ListenerLine().find("to 10.0.0.5:1025 (1 conns left)"), std::string::npos);
         char want[96];
         if (strstr(c.out, "EPRT") != nullptr) {
            snprintf(want, sizeof want, c.out, port);
         } else {
            // PORT carries the port as two bytes: 40000 would be written as 156,64.
            snprintf(want, sizeof want, c.out, port >> 8, port & 0xFF);
         }
         EXPECT_EQ(out, want) << c.in << " in pieces of " << step;
         // ABOR drops the listener.
         EXPECT_EQ(f.Run(true, "ABOR\r\n", 3), "ABOR\r\n");
         // The listener's entry may still await destruction after ABOR, so the reap runs before
         // the table is looked at.
         NatPoll_ReapDeleted();
         EXPECT_EQ(ListenerLine(), "");
      }
   }
}

TEST(LanxNatFtp, GuestCommandsThatPassUnchanged)
{
   // Apart from the plain commands, each row misses one condition: the address is another guest's,
   // a number is missing, the command word is longer, the protocol is not IPv4, the port exceeds
   // 65535, or PORT is not at the line's start.
   const char *const cases[] = {
      "NOOP\r\nLIST\r\n",
      "PORT 10,0,0,9,4,1\r\n",         // not the guest's own address
      "PORT 10,0,0,5,4\r\n",
      "PORTX 10,0,0,5,4,1\r\n",
      "EPRT |2|::1|1025|\r\n",
      "EPRT |1|10.0.0.5|70000|\r\n",
      "XPORT 10,0,0,5,4,1\r\n",
   };
   for (const char *c : cases) {
      Ftp f(false);
      EXPECT_EQ(f.Run(true, c, 3), c);
      EXPECT_EQ(ListenerLine(), "") << c;
   }
   // A line past the hold limit passes whole, its end not parsed either.
   Ftp f(false);
   // The first line is 4020 bytes with its line end and arrives over six pieces. It ends in what
   // would be a valid argument, so parsing the tail on its own would open a listener.
   std::string big = "PORT " + std::string(4000, '1') + ",10,0,0,5,4,1\r\nNOOP\r\n";
   EXPECT_EQ(f.Run(true, big, 700), big);
   EXPECT_EQ(ListenerLine(), "");
}

TEST(LanxNatFtp, ActiveOffAnswersTheGuestItself)
{
   Ftp f(false, 0);
   // Both commands are swallowed and only NOOP goes on to the server.
   EXPECT_EQ(f.Run(true, "PORT 10,0,0,5,4,1\r\nEPRT |1|10.0.0.5|1025|\r\nNOOP\r\n", 4),
             "NOOP\r\n");
   // The refusals meant for the guest are collected apart from the forwarded text, in the order of
   // the commands.
   EXPECT_EQ(FtpAlg_TakeMade(f.s),
             "500 Use PASV instead of PORT, incoming connections are disabled\r\n"
             "500 Use EPSV instead of EPRT, incoming connections are disabled\r\n");
   EXPECT_EQ(ListenerLine(), "");
}

// The roles are reversed: passive replies come from the guest and need a listener on the host,
// while PORT and EPRT come from the client and need at most a new address.
TEST(LanxNatFtp, IncomingVariant)
{
   {
      Ftp f(true);
      std::string out = f.Run(true, "227 Entering Passive Mode (10,0,0,5,7,138).\r\n", 3);
      unsigned port = ListenerPort();
      ASSERT_NE(port, 0u);
      // Connections are taken from the client's address alone, with any source port.
      EXPECT_NE(ListenerLine().find("from 203.0.113.9:* "), std::string::npos);
      EXPECT_NE(ListenerLine().find("to 10.0.0.5:1930"), std::string::npos);
      char want[96];
      snprintf(want, sizeof want, "227 Entering Passive Mode (198,51,100,1,%u,%u).\r\n",
               port >> 8, port & 0xFF);
      EXPECT_EQ(out, want);
   }
   {
      Ftp f(true);
      std::string out = f.Run(true, "229 Entering Extended Passive Mode (|||6446|)\r\n", 1);
      char want[96];
      // The full stop after the bracket is not in the input: the rewriter ends the line with its
      // own text.
      snprintf(want, sizeof want, "229 Entering Extended Passive Mode (|||%u|).\r\n",
               ListenerPort());
      EXPECT_EQ(out, want);
      EXPECT_NE(ListenerLine().find("to 10.0.0.5:6446"), std::string::npos);
   }
   const Case commands[] = {
      { "PORT 127,0,0,1,4,1\r\n", "PORT 10,0,0,2,4,1\r\n" },
      { "eprt\t|1|127.0.0.1|1025|\r\n", "eprt\t|1|10.0.0.2|1025|\r\n" },
      { "PORT 203,0,113,9,4,1\r\n", "PORT 203,0,113,9,4,1\r\n" },
      { "EPRT |1|203.0.113.9|1025|\r\n", "EPRT |1|203.0.113.9|1025|\r\n" },
   };
   for (const Case &c : commands) {
      Ftp f(true);
      EXPECT_EQ(f.Run(false, c.in, 2), c.out) << c.in;
   }
}

TEST(LanxNatTextBuf, CutDropPrefixAndMoveInto)
{
   NatTextBuf b;
   NatTextBuf_Init(&b);
   NatTextBuf_AppendStr(&b, "227 (1,2,3,4,5,6).\r\n");
   NatTextBuf_Cut(&b, 5);
   // Cutting beyond the current length leaves the text as it is.
   NatTextBuf_Cut(&b, 50);
   EXPECT_EQ(std::string(b.data, b.len), "227 (");
   NatTextBuf_Insert(&b, 0, ">>", 2);
   NatTextBuf_DropPrefix(&b, 2);
   EXPECT_EQ(std::string(b.data, b.len), "227 (");
   // Dropping more than there is empties the buffer without an error.
   NatTextBuf_DropPrefix(&b, 99);
   EXPECT_EQ(b.len, 0u);

   // Longer than the region: the block grows and the rest follows the copied part.
   NatTextBuf_AppendStr(&b, "ABCDEFG");
   size_t blen = 10, at = 3;
   uint8_t *block = static_cast<uint8_t *>(malloc(blen));
   // Ten of the literal's eleven characters are copied, so the block ends in "tai" and has no
   // terminator.
   memcpy(block, "xyz1234tail", 10);
   // The region is the 4 bytes "1234" at offset 3, replaced by 7 bytes: the length becomes 10 - 4
   // + 7 = 13 and the position 3 + 7 = 10. The block may move when it grows, so its pointer is
   // passed by address, and the caller frees the one it gets back.
   NatTextBuf_MoveInto(&b, &block, &blen, &at, 4);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(block), blen), "xyzABCDEFGtai");
   EXPECT_EQ(at, 10u);
   EXPECT_EQ(b.len, 0u);
   EXPECT_EQ(b.data, nullptr);
   free(block);
   NatTextBuf_Clear(&b);
}

TEST(LanxNatNetbios, RewritesAtTheirOffsetsOnlyForTheirOpcodes)
{
   uint8_t m[80];
   const uint32_t host = inet_addr("10.250.0.1"), guest = inet_addr("10.77.8.101");
   // The top bit of flags0 marks a response and the next four bits hold the opcode: 0x28 is opcode
   // 5 and 0xA8 its response. The shortest accepted lengths follow from the address offsets: 64 +
   // 4 = 68 for a request and 58 + 4 = 62 for an answer.
   struct {
      uint8_t flags0;
      size_t len;
      bool request, answer;
   } cases[] = {
      { 0x28, 68, true, false },    // registration request
      { 0x30, 68, true, false },    // release
      { 0x40, 68, true, false },    // refresh
      { 0x78, 68, true, false },    // multi-homed registration
      { 0x28, 67, false, false },   // too short for the record's address
      { 0x00, 68, false, false },   // query
      { 0xA8, 62, false, true },    // registration response
      { 0xC0, 62, false, true },    // refresh response
      { 0xF8, 68, false, false },   // multi-homed response: not rewritten
      { 0xA8, 61, false, false },
   };
   for (auto &c : cases) {
      // The filler matches neither address, so finding one at its offset proves a write, and not
      // finding it proves that a refused message was left alone there. The buffer is filled again
      // before the answer check to start from the same bytes.
      memset(m, 0x11, sizeof m);
      m[2] = c.flags0;
      EXPECT_EQ(Nbns_RewriteRequest(m, c.len, host), c.request) << (int)c.flags0 << " " << c.len;
      EXPECT_EQ(NatGetAddr(m + 64) == host, c.request);
      memset(m, 0x11, sizeof m);
      m[2] = c.flags0;
      EXPECT_EQ(Nbns_RewriteAnswer(m, c.len, guest), c.answer) << (int)c.flags0 << " " << c.len;
      EXPECT_EQ(NatGetAddr(m + 58) == guest, c.answer);
   }
}

TEST(LanxNatNetbios, SmbConfWinsServers)
{
   NatGlobals_Reset();
   NatGlobals_SetSubnet(inet_addr("10.77.8.2"), 24);
   struct {
      const char *text;
      std::vector<const char *> want;
   } cases[] = {
      { "[global]\n\twins server = 10.1.1.1 10.1.1.2\n", { "10.1.1.1", "10.1.1.2" } },
      { "WINS  Server=10.1.1.1=10.1.1.3\r\n", { "10.1.1.1", "10.1.1.3" } },
      { "wins server = 10.77.8.2 0.0.0.0 255.255.255.255 bad 10.1.1.1 10.1.1.1\n",
        { "10.1.1.1" } },
      { "wins support = yes\nwinsserver = 10.1.1.1\n# wins server = 10.1.1.9\n", {} },
      { "wins server = 1.1.1.1 2.2.2.2 3.3.3.3\nwins server = 4.4.4.4 5.5.5.5\n",
        { "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5" } },
   };
   for (auto &c : cases) {
      uint32_t list[4];
      int n = Netbios_ParseSmbConf(c.text, strlen(c.text), list, 0);
      // Asserted before the loop, since the loop indexes want by n.
      ASSERT_EQ((size_t)n, c.want.size()) << c.text;
      for (int i = 0; i < n; i++) {
         EXPECT_EQ(list[i], inet_addr(c.want[i])) << c.text;
      }
   }
   // A line longer than the reader's bound is skipped, the next one read.
   std::string text = "wins server = " + std::string(2000, ' ') + "10.9.9.9\n"
                      "wins server = 10.1.1.1\n";
   uint32_t list[4];
   ASSERT_EQ(Netbios_ParseSmbConf(text.data(), text.size(), list, 0), 1);
   EXPECT_EQ(list[0], inet_addr("10.1.1.1"));
}

TEST(LanxNatPptp, OutgoingCallReplyIsRecognisedOnlyWhole)
{
   // The fields in order are length 32, message type 1, the magic cookie, control type 8, two
   // reserved bytes, the call ID at offset 12 and the peer's call ID at 14. The rest is zero.
   uint8_t m[40] = { 0, 32, 0, 1, 0x1a, 0x2b, 0x3c, 0x4d, 0, 8, 0, 0, 0x42, 0x42, 0x11, 0x11 };
   uint16_t call, peer;
   ASSERT_TRUE(PptpAlg_ParseCallReply(m, 32, &call, &peer));
   EXPECT_EQ(ntohs(call), 0x4242);
   EXPECT_EQ(ntohs(peer), 0x1111);
   EXPECT_FALSE(PptpAlg_ParseCallReply(m, 31, &call, &peer));
   // One flipped bit must be enough for refusal in the length, the message type, the cookie's
   // first and last byte, and the control type.
   const size_t changed[] = { 1, 3, 4, 7, 9 };
   for (size_t at : changed) {
      // Each round alters a new copy, so one change does not carry over to the next.
      uint8_t x[40];
      memcpy(x, m, sizeof x);
      x[at] ^= 0x01;
      EXPECT_FALSE(PptpAlg_ParseCallReply(x, 32, &call, &peer)) << at;
   }
}

} // namespace

namespace {

// Server GRE packets as the relay's raw socket hands them over (IP header included): only
// whole headers from the server to the host's address with the guest's call ID become a
// frame to the guest.
TEST(LanxNatPptp, ServerPacketsReachTheGuestOnlyWhole)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "raw GRE sockets need root";
   }
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
   NatGlobals_Reset();
   natG.confPath = "/nonexistent/nat.conf";
   natG.devFd = sv[0];
   const uint8_t gmac[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1, LANX_OUI_GENERATED_2,
                             0, 0, 1 };
   const uint32_t guest = inet_addr("10.254.254.101"), lo = inet_addr("127.0.0.1");
   NatArp_Learn(guest, gmac);
   // The guest's call ID is 0x1111 and the server's 0x4242. Server and host address are both
   // loopback, so the cases must vary source and destination separately.
   PptpGreRelay *r = PptpGre_CreateRelay(guest, htons(0x1111), lo, htons(0x4242), lo);
   ASSERT_NE(r, nullptr);
   // A second relay for the same guest call and server is refused.
   EXPECT_EQ(PptpGre_CreateRelay(guest, htons(0x1111), lo, htons(0x4343), lo), nullptr);

   // Builds a 20-byte IP header and a GRE part with the key flag, version 1 and the PPP protocol
   // number. The call ID lies at 26, which is 6 bytes into GRE. Those fields are filled in only if
   // the part has the 8 bytes they need.
   auto packet = [&](uint8_t vihl, uint8_t proto, const char *src, const char *dst,
                     size_t greLen, uint16_t callId) {
      std::vector<uint8_t> p(20 + greLen, 0);
      p[0] = vihl;
      p[9] = proto;
      NatPutAddr(p.data() + 12, inet_addr(src));
      NatPutAddr(p.data() + 16, inet_addr(dst));
      if (greLen >= 8) {
         p[20] = 0x20;
         p[21] = 0x01;
         NatPut16(p.data() + 22, 0x880B);
         NatPut16(p.data() + 26, callId);
      }
      return p;
   };
   // The cut of 27 leaves 20 + 7 bytes, one short of the call ID's end. The header byte 0x4F
   // claims 60 bytes where the packet has 32, and 0x44 claims 16, less than an IP header can have.
   struct {
      std::vector<uint8_t> p;
      size_t cut;   // bytes handed over (0: all)
      bool reaches;
   } cases[] = {
      { packet(0x45, 47, "127.0.0.1", "127.0.0.1", 12, 0x1111), 0, true },
      { packet(0x45, 47, "127.0.0.1", "127.0.0.1", 12, 0x9999), 0, false },   // other call
      { packet(0x45, 47, "127.0.0.1", "127.0.0.1", 12, 0x1111), 27, false },  // 7 GRE bytes
      { packet(0x45, 47, "127.0.0.1", "127.0.0.1", 12, 0x1111), 19, false },
      { packet(0x4F, 47, "127.0.0.1", "127.0.0.1", 12, 0x1111), 0, false },   // IHL past end
      { packet(0x44, 47, "127.0.0.1", "127.0.0.1", 12, 0x1111), 0, false },   // IHL below 20
      { packet(0x45, 17, "127.0.0.1", "127.0.0.1", 12, 0x1111), 0, false },
      { packet(0x45, 47, "127.0.0.2", "127.0.0.1", 12, 0x1111), 0, false },   // not the server
      { packet(0x45, 47, "127.0.0.1", "127.0.0.3", 12, 0x1111), 0, false },   // not the host
   };
   for (auto &c : cases) {
      // Handing the bytes over directly lets the test use headers and lengths of its own choosing.
      PptpGre_FromServer(r, c.p.data(), c.cut != 0 ? c.cut : c.p.size());
      uint8_t f[2048];
      ssize_t n = read(sv[1], f, sizeof f);
      EXPECT_EQ(n > 0, c.reaches) << (int)c.p[0] << " " << c.p.size() << " " << c.cut;
      if (n > 0) {
         // The frame is the packet with a 14-byte link header before it; the destination becomes
         // the guest while the call ID stays as received.
         ASSERT_EQ(n, 14 + 20 + 12);
         EXPECT_EQ(f[14 + 9], 47);
         EXPECT_EQ(NatGetAddr(f + 14 + 12), lo);
         EXPECT_EQ(NatGetAddr(f + 14 + 16), guest);
         EXPECT_EQ(NatGet16(f + 14 + 20 + 6), 0x1111);
      }
   }
   NatPoll_DeleteAll();
   NatArp_Shutdown();
   close(sv[0]);
   close(sv[1]);
}

} // namespace

namespace {

// Leaves the buffer as the rewrite expects it: data at the UDP payload, nh at the IP header and h
// at the UDP header, both still in memory below data.
SkBuff *
Datagram(const std::vector<uint8_t> &payload, const char *dst)
{
   SkBuff *skb = SkBuff_Alloc(NAT_HEADROOM + 28 + (unsigned)payload.size());
   SkBuff_Reserve(skb, NAT_HEADROOM);
   uint8_t *ip = SkBuff_Put(skb, 28 + (unsigned)payload.size());
   memset(ip, 0, 28);
   ip[0] = 0x45;
   ip[9] = 17;
   NatPutAddr(ip + 12, inet_addr("10.254.254.101"));
   NatPutAddr(ip + 16, inet_addr(dst));
   memcpy(ip + 28, payload.data(), payload.size());
   skb->nh = ip;
   skb->h = ip + 20;
   SkBuff_Pull(skb, 28);
   return skb;
}

std::vector<uint8_t>
NbdsMessage(uint8_t type, char nameLetter, size_t len)
{
   std::vector<uint8_t> m(len, 'D');
   m[0] = type;
   // The source name fills bytes 14 to 47, so 48 is the shortest message that holds it whole. The
   // second bound keeps shorter test messages within their vector.
   for (size_t i = 14; i < 48 && i < len; i++) {
      m[i] = (uint8_t)nameLetter;
   }
   return m;
}

// Datagram relays: one per (source name, destination), the host's address written at 4,
// short messages dropped before the look-up, idle ones gone after nbdsTimeout.
TEST(LanxNatNetbios, DatagramRelaysShareAndExpire)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "raw UDP sockets need root";
   }
   NatGlobals_Reset();
   natG.confPath = "/nonexistent/nat.conf";
   struct timeval t0 = { 7000000, 0 };
   // The clock is set by hand, so expiry depends on the times given here and not on how long the
   // test runs.
   NatClock_Set(&t0);
   Netbios_Init();
   // The steps build on each other: the relay count is the running total after each message. A
   // different name opens a new relay, while a different message type with the same name and
   // destination does not.
   struct {
      std::vector<uint8_t> msg;
      const char *dst;
      int result;
      size_t relays;
   } steps[] = {
      { NbdsMessage(0x10, 'A', 60), "127.0.0.1", 0, 1 },
      { NbdsMessage(0x11, 'A', 90), "127.0.0.1", 0, 1 },    // same name and destination
      { NbdsMessage(0x10, 'B', 48), "127.0.0.1", 0, 2 },
      { NbdsMessage(0x10, 'C', 47), "127.0.0.1", -1, 2 },   // the name is not whole
      { NbdsMessage(0x10, 'C', 10), "127.0.0.1", -1, 2 },
      { NbdsMessage(0x10, 'C', 9), "127.0.0.1", -1, 2 },
      { NbdsMessage(0x12, 'C', 30), "127.0.0.1", 0, 2 },    // not a direct datagram: passes
   };
   for (auto &s : steps) {
      SkBuff *skb = Datagram(s.msg, s.dst);
      EXPECT_EQ(Nbds_Rewrite(skb), s.result) << s.msg.size();
      EXPECT_EQ(Nbds_RelayCount(), s.relays) << s.msg.size();
      // A message of type 0x12 passes without a relay, so its bytes at offset 4 are not checked
      // for the host's address.
      if (s.result == 0 && s.msg[0] != 0x12) {
         EXPECT_EQ(NatGetAddr(skb->data + 4), inet_addr("127.0.0.1"));
      }
      SkBuff_Free(skb);
   }
   // Three seconds without traffic are enough with the settings in force here. Moving the clock
   // removes nothing by itself; the timers have to be run.
   struct timeval t1 = { t0.tv_sec + 3, 0 };
   NatClock_Set(&t1);
   NatTimer_RunExpired();
   EXPECT_EQ(Nbds_RelayCount(), 0u);
   NatPoll_ReapDeleted();
}

} // namespace
