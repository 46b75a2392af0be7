// The TCP endpoint's timers on a set clock: unacknowledged data go out again every 100 ms
// (go-back-N, no back-off) and the connection is gone 30 s after the last host read.
// Frames leave through a socketpair standing in for the device; the host peer is a
// listener of the test on 127.0.0.1 (the gateway address stands for it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
   unsigned hl, win;
   int wscale;   /* the window-scale option's shift, -1 without one */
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
   void Send(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t win = 65535,
             const std::vector<uint8_t> &opts = {})
   {
      unsigned hl = 20 + (unsigned)opts.size();
      std::vector<uint8_t> f(14 + 20 + hl, 0);
      memcpy(f.data(), natG.mac, 6);
      memcpy(f.data() + 6, kGuestMac, 6);
      NatPut16(&f[12], 0x0800);
      uint8_t *ip = &f[14];
      ip[0] = 0x45;
      NatPut16(ip + 2, (uint16_t)(20 + hl));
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
      t[12] = (uint8_t)((hl / 4) << 4);
      t[13] = flags;
      NatPut16(t + 14, win);
      if (!opts.empty()) {
         memcpy(t + 20, opts.data(), opts.size());
      }
      uint8_t pseudo[12];
      memcpy(pseudo, ip + 12, 8);
      pseudo[8] = 0;
      pseudo[9] = 6;
      NatPut16(pseudo + 10, (uint16_t)hl);
      NatPut16(t + 16, NatCsumFold(NatCsumPartial(t, hl, NatCsumPartial(pseudo, 12, 0))));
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
         s.hl = (t[12] >> 4) * 4u;
         s.len = (unsigned)(n - (t - f) - s.hl);
         s.win = NatGet16(t + 14);
         s.wscale = -1;
         for (unsigned i = 20; i + 2 < s.hl && t[i] != 0;) {
            if (t[i] == 1) {
               i++;
               continue;
            }
            if (t[i] == 3 && t[i + 1] == 3) {
               s.wscale = t[i + 2];
            }
            i += t[i + 1] < 2 ? s.hl : t[i + 1];
         }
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

/* Guest SYN (with these options), host connect, SYN-ACK, guest ACK; the daemon's ISS. */
uint32_t
Handshake(LanxNatTcpTimers *t, const std::vector<uint8_t> &opts = {}, Seg *synAck = nullptr,
          uint16_t ackWin = 65535)
{
   t->Send(0x02, 1000, 0, 65535, opts);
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
   if (synAck != nullptr) {
      *synAck = synack[0];
   }
   t->Send(0x10, 1001, iss + 1, ackWin);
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

// Window scaling holds only where the guest's SYN asks for it: then the daemon answers with
// its own shift, takes the guest's windows scaled (more than 64 KB in flight) and offers a
// scaled window of its own; without it every window is the plain 16-bit one.
TEST_F(LanxNatTcpTimers, WindowScalingOnlyWhenTheGuestOffersIt)
{
   const std::vector<uint8_t> ws7 = { 1, 3, 3, 7 };   // NOP, window scale 7
   struct Case {
      const char *name;
      std::vector<uint8_t> opts;
      int ourShift;
      unsigned inFlight;   // the guest's window of 1024 units
   } cases[] = {
      { "scaled", ws7, 3, 1024u << 7 },
      { "plain", {}, -1, 1024 },
   };
   // A whole window leaves in one pass: the stand-in device must take it without blocking.
   int big = 4 << 20;
   if (setsockopt(dev[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0) {
      setsockopt(dev[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
   }
   ASSERT_EQ(fcntl(dev[0], F_SETFL, O_NONBLOCK), 0);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Seg synAck;
      uint32_t iss = Handshake(this, c.opts, &synAck, 1024);
      ASSERT_GE(peer, 0);
      EXPECT_EQ(synAck.wscale, c.ourShift);
      EXPECT_EQ(synAck.hl, c.ourShift >= 0 ? 28u : 24u);
      std::vector<uint8_t> block(300000, 'd');
      size_t put = 0;
      for (int i = 0; i < 400 && put < block.size(); i++) {
         ssize_t n = send(peer, block.data() + put, block.size() - put, MSG_DONTWAIT);
         if (n > 0) {
            put += (size_t)n;
         }
         NatPoll_RunOnce();
      }
      // The highest byte sent (resends every 100 ms repeat what is in flight); a few
      // passes more once the window is full show that it stays there.
      unsigned sent = 0, win = 0;
      for (int i = 0, after = 0; i < 200 && after < 3; i++) {
         NatPoll_RunOnce();
         for (const Seg &s : Out()) {
            sent = std::max(sent, s.seq + s.len - (iss + 1));
            win = s.win;
         }
         after += sent >= c.inFlight;
      }
      EXPECT_EQ(sent, c.inFlight);
      // What the daemon holds for the host is empty: its whole window, in its units.
      EXPECT_EQ(win, c.ourShift >= 0 ? (256u * 1024) >> 3 : 64240u);
      close(peer);
      peer = -1;
      NatPoll_DeleteAll();
   }
}

} // namespace
