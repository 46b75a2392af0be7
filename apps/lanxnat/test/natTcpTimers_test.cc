// The TCP endpoint's timers on a set clock: unacknowledged data go out again every 100 ms
// (go-back-N, no back-off) and the connection is gone 30 s after the last host read.
// Frames leave through a socketpair standing in for the device; the host peer is a
// listener of the test on 127.0.0.1 (the gateway address stands for it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "natd.h"

namespace {

const char *kGuest = "10.254.254.101";
const uint8_t kGuestMac[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1, LANX_OUI_GENERATED_2,
                               0, 0, 1 };

struct Seg {
   uint8_t flags;
   uint32_t seq, ack;
   unsigned len;
};

class LanxNatTcpTimers : public ::testing::Test {
public:
   void SetUp() override
   {
      NatGlobals_Reset();
      natG.confPath = "/nonexistent/nat.conf";
      const uint8_t mac[6] = { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1, LANX_OUI_STATIC_2,
                               0x3F, 0xFF, 0x08 };
      memcpy(natG.mac, mac, 6);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, dev), 0);
      natG.devFd = dev[0];
      NatClock_Update();
      NatArp_Learn(inet_addr(kGuest), kGuestMac);
      listener = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(listener, (struct sockaddr *)&sin, sizeof sin), 0);
      ASSERT_EQ(listen(listener, 2), 0);
      socklen_t sl = sizeof sin;
      getsockname(listener, (struct sockaddr *)&sin, &sl);
      port = ntohs(sin.sin_port);
   }
   void TearDown() override
   {
      NatPoll_DeleteAll();
      NatArp_Shutdown();
      natG.devFd = -1;
      close(dev[0]);
      close(dev[1]);
      close(listener);
      if (peer >= 0) {
         close(peer);
      }
   }
   void Send(uint8_t flags, uint32_t seq, uint32_t ack)
   {
      std::vector<uint8_t> f(14 + 20 + 20, 0);
      memcpy(f.data(), natG.mac, 6);
      memcpy(f.data() + 6, kGuestMac, 6);
      NatPut16(&f[12], 0x0800);
      uint8_t *ip = &f[14];
      ip[0] = 0x45;
      NatPut16(ip + 2, 40);
      ip[8] = 64;
      ip[9] = 6;
      NatPutAddr(ip + 12, inet_addr(kGuest));
      NatPutAddr(ip + 16, natG.gateway);
      uint8_t *t = ip + 20;
      NatPut16(t, 40000);
      NatPut16(t + 2, port);
      uint32_t v = htonl(seq);
      memcpy(t + 4, &v, 4);
      v = htonl(ack);
      memcpy(t + 8, &v, 4);
      t[12] = 0x50;
      t[13] = flags;
      NatPut16(t + 14, 65535);
      uint8_t pseudo[12];
      memcpy(pseudo, ip + 12, 8);
      pseudo[8] = 0;
      pseudo[9] = 6;
      NatPut16(pseudo + 10, 20);
      NatPut16(t + 16, NatCsumFold(NatCsumPartial(t, 20, NatCsumPartial(pseudo, 12, 0))));
      NatFrame_Process(f.data(), f.size());
   }
   std::vector<Seg> Out()
   {
      std::vector<Seg> segs;
      uint8_t f[2048];
      ssize_t n;
      while ((n = recv(dev[1], f, sizeof f, MSG_DONTWAIT)) > 0) {
         if (n < 54 || f[23] != 6) {
            continue;
         }
         const uint8_t *t = f + 14 + (f[14] & 15) * 4;
         Seg s;
         s.flags = t[13];
         s.seq = ntohl(NatGetAddr(t + 4));
         s.ack = ntohl(NatGetAddr(t + 8));
         s.len = (unsigned)(n - (t - f) - (t[12] >> 4) * 4);
         segs.push_back(s);
      }
      return segs;
   }
   void At(long ms)
   {
      struct timeval t = base;
      t.tv_sec += ms / 1000;
      t.tv_usec += (ms % 1000) * 1000;
      if (t.tv_usec >= 1000000) {
         t.tv_sec++;
         t.tv_usec -= 1000000;
      }
      NatClock_Set(&t);
      NatTimer_RunExpired();
      NatPoll_ReapDeleted();
   }
   int dev[2] = { -1, -1 };
   int listener = -1, peer = -1;
   uint16_t port = 0;
   struct timeval base;
};

/* Guest SYN, host connect, SYN-ACK, guest ACK; the daemon's ISS. */
uint32_t
Handshake(LanxNatTcpTimers *t)
{
   t->Send(0x02, 1000, 0);
   std::vector<Seg> synack;
   for (int i = 0; i < 50 && synack.empty(); i++) {
      NatPoll_RunOnce();   // the host connect completes
      synack = t->Out();
   }
   EXPECT_EQ(synack.size(), 1u);
   if (synack.empty()) {
      return 0;
   }
   EXPECT_EQ(synack[0].flags, 0x12);
   EXPECT_EQ(synack[0].ack, 1001u);
   uint32_t iss = synack[0].seq;
   t->Send(0x10, 1001, iss + 1);
   t->peer = accept(t->listener, nullptr, nullptr);
   EXPECT_GE(t->peer, 0);
   return iss;
}

TEST_F(LanxNatTcpTimers, ResendEvery100msUntilTheConnectionExpires)
{
   uint32_t iss = Handshake(this);
   ASSERT_GE(peer, 0);
   ASSERT_EQ(write(peer, "0123456789", 10), 10);
   std::vector<Seg> data;
   for (int i = 0; i < 50 && data.empty(); i++) {
      NatPoll_RunOnce();
      data = Out();
   }
   ASSERT_EQ(data.size(), 1u);
   EXPECT_EQ(data[0].seq, iss + 1);
   EXPECT_EQ(data[0].len, 10u);
   base = natNow;

   // No ACK from the guest: the same segment every 100 ms, never sooner.
   for (int step = 1; step <= 10; step++) {
      At(step * 100 - 1);
      EXPECT_TRUE(Out().empty()) << "step " << step;
      At(step * 100);
      std::vector<Seg> again = Out();
      ASSERT_EQ(again.size(), 1u) << "step " << step;
      EXPECT_EQ(again[0].seq, iss + 1);
      EXPECT_EQ(again[0].len, 10u);
   }
   std::string dump;
   TcpNat_DumpTable(&dump);
   EXPECT_NE(dump.find("253-TCP retransmissions: 10\r\n"), std::string::npos) << dump;
   EXPECT_NE(dump.find(" state 1\r\n"), std::string::npos) << dump;
   At(29999);
   EXPECT_EQ(TcpNat_Count(), 1u);
   At(30000);
   EXPECT_EQ(TcpNat_Count(), 0u);
}

TEST_F(LanxNatTcpTimers, HostCloseFirstEndsInTimeWait)
{
   natG.timeWaitTimeout = 2;
   uint32_t iss = Handshake(this);
   ASSERT_GE(peer, 0);
   close(peer);
   peer = -1;
   std::vector<Seg> fin;
   for (int i = 0; i < 50 && fin.empty(); i++) {
      NatPoll_RunOnce();   // end of stream from the host
      fin = Out();
   }
   ASSERT_EQ(fin.size(), 1u);
   EXPECT_EQ(fin[0].flags & 0x01, 0x01);
   EXPECT_EQ(fin[0].seq, iss + 1);
   base = natNow;
   std::string dump;
   TcpNat_DumpTable(&dump);
   EXPECT_NE(dump.find(" state 4\r\n"), std::string::npos) << dump;
   Send(0x10, 1001, iss + 2);   // our FIN acknowledged: FIN-WAIT-2
   dump.clear();
   TcpNat_DumpTable(&dump);
   EXPECT_NE(dump.find(" state 5\r\n"), std::string::npos) << dump;
   Send(0x11, 1001, iss + 2);   // the guest's FIN: TIME-WAIT
   At(0);
   std::vector<Seg> ack = Out();
   ASSERT_EQ(ack.size(), 1u);
   EXPECT_EQ(ack[0].ack, 1002u);
   dump.clear();
   TcpNat_DumpTable(&dump);
   EXPECT_NE(dump.find(" state 6\r\n"), std::string::npos) << dump;
   At(1999);
   EXPECT_EQ(TcpNat_Count(), 1u);
   At(2000);
   EXPECT_EQ(TcpNat_Count(), 0u);
}

} // namespace
