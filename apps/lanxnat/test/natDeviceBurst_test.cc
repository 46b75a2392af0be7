// Frames from a socket device and datagrams from a mapping's host socket, taken in bursts
// of several a receive call: every one relayed once and in order, a burst bounded, a frame
// too long for any receive area dropped without taking its neighbours along.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "natd.h"

namespace {

// Frames written to one end of a socketpair are read by NatFrame_Input from the other end, which
// stands for the device, when a test runs a main-loop pass. A loopback UDP socket plays the
// outside server: it receives what the daemon relays, and its answers go to the sender address
// kept in mapping, then come back as frames at the guest end. SetUp builds this path on freshly
// reset globals, and TearDown takes the poll entries down before closing the descriptors. The
// second fixture runs over the same path with a LanxDevFrameHeader in front of each frame.
const char kGuest[] = "10.254.254.101";

class LanxNatDeviceBurst : public ::testing::Test {
protected:
   void SetUp() override
   {
      int sv[2];
      // SOCK_SEQPACKET keeps message boundaries, so one write is one frame. Non-blocking ends let
      // the receive helpers read until the queue is empty and then stop.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
      guest = sv[0];
      dev = sv[1];
      // Tests queue a whole burst, or a frame of some 40 KB, before the daemon reads anything, so
      // a large send buffer is asked for.
      int big = 4 << 20;
      setsockopt(guest, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      setsockopt(dev, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      NatGlobals_Reset();
      natG.confPath = "/nonexistent/nat.conf";
      const uint8_t mac[6] = { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1, LANX_OUI_STATIC_2,
                               0x3F, 0xFF, 0x08 };
      memcpy(natG.mac, mac, 6);
      natG.devFd = dev;
      NatClock_Update();
      NatUdp_Init();
      // The destroy callback does nothing because the fixture owns dev and closes it in TearDown.
      NatPoll_InitEntry(&devEntry, NatFrame_Input, [](NatPollEntry *) {});
      devEntry.fd = dev;
      ASSERT_EQ(NatPoll_Add(&devEntry), 0);
      NatPoll_SetEvents(&devEntry, POLLIN);
      // The guest's address is learned beforehand, so answers can be framed to guestMac without
      // the test having to play ARP.
      NatArp_Learn(inet_addr(kGuest), guestMac);

      echo = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(echo, 0);
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the kernel pick a free port, which getsockname then reads back.
      ASSERT_EQ(bind(echo, (struct sockaddr *)&sin, sizeof sin), 0);
      socklen_t sl = sizeof sin;
      ASSERT_EQ(getsockname(echo, (struct sockaddr *)&sin, &sl), 0);
      // Kept in network byte order, which is why Frame copies it with memcpy while the other ports
      // go through NatPut16.
      echoPort = sin.sin_port;
   }
   void TearDown() override
   {
      // The entries refer to open descriptors, so they go before the sockets are closed.
      NatPoll_DeleteAll();
      NatArp_Shutdown();
      close(guest);
      close(dev);
      close(echo);
   }
   std::vector<uint8_t> Frame(const std::string &payload)
   {
      // The sizes are Ethernet, IPv4 and UDP headers. Both checksum fields stay zero, which for
      // UDP over IPv4 means that the sender computed none.
      std::vector<uint8_t> f(14 + 20 + 8 + payload.size(), 0);
      memcpy(f.data(), natG.mac, 6);
      memcpy(f.data() + 6, guestMac, 6);
      NatPut16(&f[12], 0x0800);
      uint8_t *ip = &f[14];
      ip[0] = 0x45;
      // The IP length leaves out the 14-byte link header: a 10-byte payload gives 38 here and 18
      // in the UDP header below.
      NatPut16(ip + 2, (uint16_t)(28 + payload.size()));
      ip[8] = 64;
      ip[9] = 17;
      NatPutAddr(ip + 12, inet_addr(kGuest));
      NatPutAddr(ip + 16, htonl(INADDR_LOOPBACK));
      NatPut16(ip + 20, 40000);
      memcpy(ip + 22, &echoPort, 2);
      NatPut16(ip + 24, (uint16_t)(8 + payload.size()));
      memcpy(ip + 28, payload.data(), payload.size());
      return f;
   }
   void GuestSends(const std::vector<uint8_t> &f)
   {
      ASSERT_EQ(write(guest, f.data(), f.size()), (ssize_t)f.size());
   }
   // Datagrams waiting at the echo server; their sender is kept for the answers.
   std::vector<std::string> EchoReceives()
   {
      std::vector<std::string> got;
      char buf[2048];
      for (;;) {
         // recvfrom overwrites the length, so it is set again for each call. After the loop
         // mapping holds the sender of the last datagram received.
         socklen_t fl = sizeof mapping;
         ssize_t n = recvfrom(echo, buf, sizeof buf, 0, (struct sockaddr *)&mapping, &fl);
         if (n < 0) {
            return got;
         }
         got.emplace_back(buf, (size_t)n);
      }
   }
   // Frames waiting at the guest, each checked as a UDP datagram from the gateway to the
   // guest's port with a valid checksum; their payloads.
   std::vector<std::string> GuestReceives()
   {
      std::vector<std::string> got;
      uint8_t buf[2048];
      for (;;) {
         ssize_t n = read(guest, buf, sizeof buf);
         if (n < 0) {
            return got;
         }
         // 42 is 14 + 20 + 8, the smallest frame with a whole UDP header. ASSERT macros cannot be
         // used in a function that returns a value, hence the EXPECT with an explicit return after
         // it.
         EXPECT_GE(n, 42);
         if (n < 42) {
            return got;
         }
         const uint8_t *ip = buf + 14, *udp = buf + 34;
         EXPECT_EQ(memcmp(buf, guestMac, 6), 0);
         EXPECT_EQ(NatGetAddr(ip + 12), natG.gateway);
         EXPECT_EQ(NatGetAddr(ip + 16), inet_addr(kGuest));
         EXPECT_EQ(NatGet16(udp + 2), 40000);
         unsigned ulen = NatGet16(udp + 4);
         EXPECT_EQ(ulen, (unsigned)n - 34);
         uint8_t pseudo[12];
         // The pseudo header takes both addresses in one copy, since source and destination are
         // adjacent in the IP header.
         memcpy(pseudo, ip + 12, 8);
         pseudo[8] = 0;
         pseudo[9] = 17;
         NatPut16(pseudo + 10, (uint16_t)ulen);
         // Summing the datagram together with its own checksum field folds to 0 when the checksum
         // is right.
         EXPECT_EQ(NatCsumFold(NatCsumPartial(udp, ulen, NatCsumPartial(pseudo, 12, 0))), 0);
         got.emplace_back(reinterpret_cast<const char *>(udp + 8), (size_t)n - 42);
      }
   }
   // One main-loop pass once the descriptor has something to read.
   void PassWhenReadable(int fd)
   {
      struct pollfd p = { fd, POLLIN, 0 };
      // The ten-second limit turns a frame that never arrives into a failure instead of a hang.
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      NatPoll_RunOnce();
   }

   const uint8_t guestMac[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1,
                                 LANX_OUI_GENERATED_2, 0, 0, 1 };
   int guest = -1, dev = -1, echo = -1;
   uint16_t echoPort = 0;
   struct sockaddr_in mapping = {};
   NatPollEntry devEntry;
};

std::string
Numbered(int i)
{
   return "datagram " + std::to_string(i);
}

TEST_F(LanxNatDeviceBurst, EveryFrameAndAnswerOnceInOrderAcrossReceiveCalls)
{
   const int count = 11;   // more than one receive call's worth
   for (int i = 0; i < count; i++) {
      GuestSends(Frame(Numbered(i)));
   }
   PassWhenReadable(dev);
   std::vector<std::string> out = EchoReceives();
   ASSERT_EQ(out.size(), (size_t)count);
   for (int i = 0; i < count; i++) {
      EXPECT_EQ(out[i], Numbered(i));
   }
   // All the frames share one source and destination, so they share one mapping and its one host
   // socket.
   ASSERT_EQ(NatUdp_Count(), 1u);
   // The answers all wait at the mapping's socket before its one pass.
   for (int i = 0; i < count; i++) {
      std::string a = "answer " + std::to_string(i);
      ASSERT_EQ(sendto(echo, a.data(), a.size(), 0, (struct sockaddr *)&mapping, sizeof mapping),
                (ssize_t)a.size());
   }
   struct pollfd p = { guest, POLLIN, 0 };
   // The poll does not wait, so passes go on just until the first answer reaches the guest. The
   // check for all 11 answers below therefore requires that they were relayed in that same pass.
   for (int k = 0; k < 100 && poll(&p, 1, 0) == 0; k++) {
      NatPoll_RunOnce();
   }
   std::vector<std::string> back = GuestReceives();
   ASSERT_EQ(back.size(), (size_t)count);
   for (int i = 0; i < count; i++) {
      EXPECT_EQ(back[i], "answer " + std::to_string(i));
   }
}

TEST_F(LanxNatDeviceBurst, ABurstIsBoundedAndTheRestComesNextPass)
{
   const int count = 40;   // past the 32 frames a wake-up
   for (int i = 0; i < count; i++) {
      GuestSends(Frame(Numbered(i)));
   }
   PassWhenReadable(dev);
   std::vector<std::string> first = EchoReceives();
   // The first pass takes frames 0 to 31. The 8 left over are still queued in the socket, so dev
   // is readable again at once.
   ASSERT_EQ(first.size(), 32u);
   PassWhenReadable(dev);
   std::vector<std::string> rest = EchoReceives();
   ASSERT_EQ(rest.size(), 8u);
   EXPECT_EQ(first.front(), Numbered(0));
   EXPECT_EQ(rest.front(), Numbered(32));
   EXPECT_EQ(rest.back(), Numbered(39));
}

TEST_F(LanxNatDeviceBurst, AFrameLongerThanAnyReceiveAreaIsDroppedAlone)
{
   GuestSends(Frame(Numbered(0)));
   // The frame is 40042 bytes, and its IP length of 40028 still fits the 16-bit field, so its size
   // alone sets it apart. A sequenced-packet socket discards the part of a message that did not
   // fit, so the next read starts at frame 2.
   std::vector<uint8_t> huge = Frame(std::string(40000, 'h'));
   GuestSends(huge);
   GuestSends(Frame(Numbered(2)));
   PassWhenReadable(dev);
   std::vector<std::string> out = EchoReceives();
   ASSERT_EQ(out.size(), 2u);
   EXPECT_EQ(out[0], Numbered(0));
   EXPECT_EQ(out[1], Numbered(2));
}

TEST_F(LanxNatDeviceBurst, TheDevicePeerGoneEndsTheDaemon)
{
   // The threadsafe style runs the test binary again for the child, which builds its own
   // socketpair in SetUp. With a plain fork the parent would still hold the guest end open, and
   // closing it in the child would not end the connection.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The exit may come in either pass, as long as the status is 119.
   EXPECT_EXIT(
      {
         GuestSends(Frame(Numbered(0)));
         close(guest);
         PassWhenReadable(dev);
         NatPoll_RunOnce();
      },
      ::testing::ExitedWithCode(119), "");
}

} // namespace

// The hub port's reads start with a virtio-net header. It comes from the device like the
// frame and is checked like it: segments and checksum places the daemon can take are
// relayed, every other header drops its frame alone (no neighbour lost, no read outside
// the frame).
class LanxNatDeviceHeader : public LanxNatDeviceBurst {
protected:
   void SetUp() override
   {
      LanxNatDeviceBurst::SetUp();
      // Set after the base SetUp, which resets the globals. From here on the daemon expects a
      // header before each frame it reads from dev.
      natG.frameHeader = (int)sizeof(LanxDevFrameHeader);
   }
   void TearDown() override
   {
      natG.frameHeader = 0;
      LanxNatDeviceBurst::TearDown();
   }
   void SendWithHeader(const LanxDevFrameHeader &h, const std::vector<uint8_t> &f, size_t cut = 0)
   {
      std::vector<uint8_t> b(sizeof h);
      memcpy(b.data(), &h, sizeof h);
      // Header and frame go out in one write because each message is one read for the daemon. The
      // cut must not exceed the frame's length; it shortens the frame while the IP length inside
      // still states the full size.
      b.insert(b.end(), f.begin(), f.end() - (long)cut);
      ASSERT_EQ(write(guest, b.data(), b.size()), (ssize_t)b.size());
   }
   // A guest SYN to the gateway's port (the host's loopback), its checksum field holding
   // only the pseudo header's sum, as a sender that leaves the rest to the device.
   std::vector<uint8_t> PartialSyn(uint16_t port, uint16_t sport)
   {
      // A TCP header without options: 54 bytes in all, with an IP total length of 40.
      std::vector<uint8_t> f(14 + 20 + 20, 0);
      memcpy(f.data(), natG.mac, 6);
      memcpy(f.data() + 6, guestMac, 6);
      NatPut16(&f[12], 0x0800);
      uint8_t *ip = &f[14], *th = &f[34];
      ip[0] = 0x45;
      NatPut16(ip + 2, 40);
      ip[8] = 64;
      ip[9] = 6;
      NatPutAddr(ip + 12, inet_addr(kGuest));
      NatPutAddr(ip + 16, natG.gateway);
      NatPut16(th, sport);
      NatPut16(th + 2, port);
      NatPut16(th + 4, 1);
      // The data offset is 5 words, or 20 bytes, and the flag in the next byte is SYN.
      th[12] = 0x50;
      th[13] = 0x02;
      NatPut16(th + 14, 65535);
      uint8_t pseudo[12];
      memcpy(pseudo, ip + 12, 8);
      pseudo[8] = 0;
      pseudo[9] = 6;
      NatPut16(pseudo + 10, 20);
      // NatCsumFold returns the complement, as a finished checksum needs. The inversion brings
      // back the plain sum, which whoever completes the checksum adds to the segment's own bytes.
      NatPut16(th + 16, (uint16_t)~NatCsumFold(NatCsumPartial(pseudo, 12, 0)));
      return f;
   }
};

TEST_F(LanxNatDeviceHeader, HostileHeadersDropTheirFrameOnly)
{
   // The header is cleared first, so fields without a parameter, such as hdrLen, are zero in each
   // case.
   auto H = [](uint8_t flags, uint8_t gso, uint16_t gsoSize, uint16_t start, uint16_t off) {
      LanxDevFrameHeader h;
      memset(&h, 0, sizeof h);
      h.flags = flags;
      h.gsoType = gso;
      h.gsoSize = gsoSize;
      h.csumStart = start;
      h.csumOffset = off;
      return h;
   };
   const uint8_t NEEDS = LANXDEV_FRAME_NEEDS_CSUM, VALID = LANXDEV_FRAME_DATA_VALID;
   // Checksum starts count from the Ethernet header: 34 is 14 + 20 for IPv4 and 54 is 14 + 40 for
   // IPv6. Offset 6 is the checksum field of UDP and 16 that of TCP. The cut in the last row
   // leaves 15 of its frame's 69 bytes: the link header and one byte of IP.
   struct Case {
      const char *what;
      LanxDevFrameHeader h;
      size_t cut;      // bytes cut off the frame's end
      bool relayed;
   } cases[] = {
      { "plain", H(0, 0, 0, 0, 0), 0, true },
      { "checked by the kernel", H(VALID, 0, 0, 0, 0), 0, true },
      { "UDP checksum to complete", H(NEEDS, 0, 0, 34, 6), 0, true },
      { "unknown flag", H(0x04, 0, 0, 0, 0), 0, false },
      { "all flags", H(0xFF, 0, 0, 34, 6), 0, false },
      { "UDP segment", H(NEEDS, 3, 1400, 34, 6), 0, false },
      { "IPv6 segment", H(NEEDS, 4, 1400, 54, 16), 0, false },
      { "TCP segment with ECN", H(NEEDS, 0x81, 1400, 34, 16), 0, false },
      { "TCP segment of a UDP frame", H(NEEDS, 1, 1400, 34, 16), 0, false },
      { "checksum inside the link header", H(NEEDS, 0, 0, 4, 2), 0, false },
      { "checksum past the end", H(NEEDS, 0, 0, 34, 0xFFFF), 0, false },
      { "checksum start past the end", H(NEEDS, 0, 0, 0xFFFF, 0), 0, false },
      { "checksum field across the end", H(NEEDS, 0, 0, 0xFFFE, 0), 0, false },
      { "nothing but the header", H(0, 0, 0, 0, 0), 14 + 20 + 8 + 12, false },
   };
   std::vector<std::string> want;
   for (const Case &c : cases) {
      // The payload carries the case's name, so a mismatch in the final comparison shows which
      // case it was.
      std::string payload = std::string("case ") + c.what;
      std::vector<uint8_t> f = Frame(payload);
      LanxDevFrameHeader h = c.h;
      // 0xFFFE is a marker in the table, since the frame's length depends on the payload. This
      // case's frame has 76 bytes, so the start becomes 75 and the two-byte field would cover
      // bytes 75 and 76.
      if (h.csumStart == 0xFFFE) {
         h.csumStart = (uint16_t)(f.size() - 1);   // the field's second byte is past the end
      }
      SendWithHeader(h, f, c.cut);
      if (c.relayed) {
         want.push_back(payload);
      }
   }
   // A header shorter than its size: the read is dropped too.
   ASSERT_EQ(write(guest, "\x00\x00\x00", 3), 3);
   // An ordinary frame at the end shows that reading goes on after the dropped ones.
   SendWithHeader(H(0, 0, 0, 0, 0), Frame("last"));
   want.push_back("last");
   std::vector<std::string> got;
   for (int k = 0; k < 50 && got.size() < want.size(); k++) {
      PassWhenReadable(dev);
      for (const std::string &d : EchoReceives()) {
         got.push_back(d);
      }
   }
   // Comparing whole lists also catches a datagram that is out of order or should have been
   // dropped.
   EXPECT_EQ(got, want);
}

TEST_F(LanxNatDeviceHeader, ASegmentWithItsChecksumLeftToTheDeviceIsTaken)
{
   int lst = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
   ASSERT_GE(lst, 0);
   struct sockaddr_in sin = {};
   sin.sin_family = AF_INET;
   sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(bind(lst, (struct sockaddr *)&sin, sizeof sin), 0);
   ASSERT_EQ(listen(lst, 4), 0);
   socklen_t sl = sizeof sin;
   ASSERT_EQ(getsockname(lst, (struct sockaddr *)&sin, &sl), 0);
   // Converted to host order because PartialSyn stores ports with NatPut16.
   uint16_t port = ntohs(sin.sin_port);
   LanxDevFrameHeader h;
   memset(&h, 0, sizeof h);
   // Without the header's word the pseudo header's sum is a wrong checksum: no connection.
   SendWithHeader(h, PartialSyn(port, 41000));
   PassWhenReadable(dev);
   EXPECT_EQ(TcpNat_Count(), 0u);
   h.flags = LANXDEV_FRAME_NEEDS_CSUM;
   h.gsoType = LANXDEV_FRAME_GSO_TCPV4;
   // The frame carries no TCP payload, so a segment size larger than the data present must be
   // accepted too.
   h.gsoSize = 1448;
   h.hdrLen = 54;
   h.csumStart = 34;
   h.csumOffset = 16;
   // A new source port makes this a separate connection attempt from the refused one.
   SendWithHeader(h, PartialSyn(port, 41001));
   PassWhenReadable(dev);
   EXPECT_EQ(TcpNat_Count(), 1u);
   // The listener becomes readable once the kernel has completed a connection, so no accept is
   // needed.
   struct pollfd p = { lst, POLLIN, 0 };
   EXPECT_EQ(poll(&p, 1, 10000), 1);   // the host connection was made
   // Shutdown comes first, then the reap, because poll entries are destroyed only when deleted
   // ones are reaped.
   TcpNat_Shutdown();
   NatPoll_ReapDeleted();
   close(lst);
}

TEST_F(LanxNatDeviceHeader, ASegmentForAnotherGuestLeavesWithItsChecksumCompleted)
{
   const uint32_t other = inet_addr("10.254.254.102");
   const uint8_t otherMac[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1,
                                 LANX_OUI_GENERATED_2, 0, 0, 2 };
   // The second guest's MAC must be known for the frame to be passed on to it.
   NatArp_Learn(other, otherMac);
   std::vector<uint8_t> f = PartialSyn(80, 41002);
   // To the other guest: the pseudo header's sum changes with the destination.
   uint8_t *ip = &f[14], *th = &f[34];
   NatPutAddr(ip + 16, other);
   uint8_t pseudo[12];
   memcpy(pseudo, ip + 12, 8);
   pseudo[8] = 0;
   pseudo[9] = 6;
   NatPut16(pseudo + 10, 20);
   // PartialSyn summed the gateway's address, so the field is computed again for the new
   // destination.
   NatPut16(th + 16, (uint16_t)~NatCsumFold(NatCsumPartial(pseudo, 12, 0)));
   LanxDevFrameHeader h;
   memset(&h, 0, sizeof h);
   h.flags = LANXDEV_FRAME_NEEDS_CSUM;
   h.csumStart = 34;
   h.csumOffset = 16;
   SendWithHeader(h, f);
   PassWhenReadable(dev);
   uint8_t buf[256];
   struct pollfd p = { guest, POLLIN, 0 };
   ASSERT_EQ(poll(&p, 1, 10000), 1);
   ssize_t n = read(guest, buf, sizeof buf);
   size_t hl = sizeof(LanxDevFrameHeader);
   // Frames leave with a header of the same size in front, so the offsets below start after it.
   ASSERT_EQ(n, (ssize_t)(hl + 54));
   const uint8_t *out = buf + hl;
   EXPECT_EQ(memcmp(out, otherMac, 6), 0);
   EXPECT_EQ(NatGetAddr(out + 14 + 16), other);
   EXPECT_EQ(NatGet16(out + 34 + 2), 80);
   // The pseudo header built for sending still applies, as addresses and length are unchanged. The
   // fold gives 0 only if the daemon completed the checksum, since the field as sent held just the
   // partial sum.
   EXPECT_EQ(NatCsumFold(NatCsumPartial(out + 34, 20, NatCsumPartial(pseudo, 12, 0))), 0);
}
