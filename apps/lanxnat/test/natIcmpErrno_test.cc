// ICMP errors the daemon makes about a guest datagram: the errno table and when nothing
// may be sent. Frames come out of a socketpair standing in for the device.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "natd.h"

namespace {

class LanxNatIcmpErrors : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
      NatGlobals_Reset();
      natG.confPath = "/nonexistent/nat.conf";
      natG.devFd = sv[0];
      struct timeval t = { 9000000, 0 };
      NatClock_Set(&t);
      const uint8_t gmac[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1,
                                LANX_OUI_GENERATED_2, 0, 0, 1 };
      NatArp_Learn(inet_addr("10.254.254.101"), gmac);
   }
   void TearDown() override
   {
      NatArp_Shutdown();
      close(sv[0]);
      close(sv[1]);
   }
   // A guest UDP datagram as the IP layer hands it on: data at the UDP header.
   SkBuff *Datagram(const char *src, const char *dst, int pktType, uint16_t frag)
   {
      SkBuff *skb = SkBuff_Alloc(256);
      SkBuff_Reserve(skb, 128);
      uint8_t *ip = SkBuff_Put(skb, 20 + 8 + 4);
      memset(ip, 0, 32);
      ip[0] = 0x45;
      NatPut16(ip + 2, 32);
      NatPut16(ip + 6, frag);
      ip[8] = 63;
      ip[9] = 17;
      NatPutAddr(ip + 12, inet_addr(src));
      NatPutAddr(ip + 16, inet_addr(dst));
      SkBuff_Pull(skb, 20);
      skb->nh = ip;
      skb->pktType = pktType;
      return skb;
   }
   // The ICMP type and code of the frame written, or -1 when none was.
   int Sent()
   {
      uint8_t f[2048];
      ssize_t n = read(sv[1], f, sizeof f);
      if (n < 14 + 20 + 8) {
         return -1;
      }
      EXPECT_EQ(f[14 + 9], 1);
      EXPECT_EQ(NatCsum(f + 34, (size_t)n - 34), 0);   // a valid ICMP checksum
      EXPECT_EQ(memcmp(f + 34 + 8 + 12, f + 14 + 16, 4), 0);   // quotes the datagram
      return f[34] << 8 | f[35];
   }
   int sv[2];
};

TEST_F(LanxNatIcmpErrors, ErrnoTable)
{
   struct { int err, code; } cases[] = {
      { ENETUNREACH, 0 }, { EHOSTUNREACH, 1 }, { ENOPROTOOPT, 2 }, { ECONNREFUSED, 3 },
      { EMSGSIZE, 4 }, { EOPNOTSUPP, 5 }, { ENETDOWN, 6 }, { EHOSTDOWN, 7 }, { ENONET, 8 },
      { ENOBUFS, -1 }, { EACCES, -1 },
   };
   for (const auto &c : cases) {
      SkBuff *skb = Datagram("10.254.254.101", "192.0.2.9", 0, 0);
      NatIcmp_SendErrno(skb, c.err);
      SkBuff_Free(skb);
      EXPECT_EQ(Sent(), c.code < 0 ? -1 : (3 << 8 | c.code)) << strerror(c.err);
   }
}

TEST_F(LanxNatIcmpErrors, NothingAboutBroadcastsFragmentsOrOddSources)
{
   struct { const char *src, *dst; int pktType; uint16_t frag; bool sent; } cases[] = {
      { "10.254.254.101", "192.0.2.9", 0, 0, true },
      { "10.254.254.101", "192.0.2.9", 0, 0x2000, true },   // a first fragment
      { "10.254.254.101", "192.0.2.9", 0, 0x0010, false },  // a later fragment
      { "10.254.254.101", "192.0.2.9", 1, 0, false },       // a broadcast frame
      { "10.254.254.101", "192.0.2.9", 3, 0, false },
      { "10.254.254.101", "224.0.0.9", 0, 0, false },
      { "10.254.254.101", "240.0.0.9", 0, 0, false },
      { "127.0.0.1", "192.0.2.9", 0, 0, false },
      { "0.1.2.3", "192.0.2.9", 0, 0, false },
      { "224.1.2.3", "192.0.2.9", 0, 0, false },
   };
   for (const auto &c : cases) {
      SkBuff *skb = Datagram(c.src, c.dst, c.pktType, c.frag);
      NatIcmp_SendError(skb, 11, 0, 0);
      SkBuff_Free(skb);
      EXPECT_EQ(Sent() == (11 << 8), c.sent) << c.src << " -> " << c.dst;
   }
}

} // namespace
