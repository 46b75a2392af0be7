// UDP mappings made from guest frames, closed by the idle timer in clustered batches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "natd.h"

namespace {

std::vector<uint8_t>
GuestUdp(uint16_t sport, const char *guest)
{
   std::vector<uint8_t> f(14 + 20 + 8 + 4, 0);
   memcpy(f.data(), natG.mac, 6);
   const uint8_t src[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1, LANX_OUI_GENERATED_2,
                            0, 0, 1 };
   memcpy(f.data() + 6, src, 6);
   NatPut16(&f[12], 0x0800);
   uint8_t *ip = &f[14];
   ip[0] = 0x45;
   NatPut16(ip + 2, 20 + 8 + 4);
   ip[8] = 64;
   ip[9] = 17;
   NatPutAddr(ip + 12, inet_addr(guest));
   NatPutAddr(ip + 16, inet_addr("127.0.0.1"));
   uint8_t *udp = ip + 20;
   NatPut16(udp, sport);
   NatPut16(udp + 2, 9);
   NatPut16(udp + 4, 12);
   memcpy(udp + 8, "tick", 4);
   return f;
}

class LanxNatUdpExpiry : public ::testing::Test {
protected:
   void Start(const char *udpSection)
   {
      char tmpl[] = "/tmp/natudp-XXXXXX";
      int fd = mkstemp(tmpl);
      ASSERT_GE(fd, 0);
      close(fd);
      path = tmpl;
      std::ofstream(path) << udpSection;
      NatGlobals_Reset();
      natG.confPath = path;
      const uint8_t mac[6] = { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1, LANX_OUI_STATIC_2,
                               0x3F, 0xFF, 0x08 };
      memcpy(natG.mac, mac, 6);
      NatUdp_Init();
      t0 = { 5000000, 0 };
      NatClock_Set(&t0);
   }
   void TearDown() override
   {
      NatPoll_DeleteAll();
      NatArp_Shutdown();
      unlink(path.c_str());
   }
   void At(long sec)
   {
      struct timeval t = { t0.tv_sec + sec, 0 };
      NatClock_Set(&t);
      NatTimer_RunExpired();
      NatPoll_ReapDeleted();
   }
   void Send(uint16_t port, const char *guest = "10.254.254.101")
   {
      std::vector<uint8_t> f = GuestUdp(port, guest);
      NatFrame_Process(f.data(), f.size());
   }
   std::string path;
   struct timeval t0;
};

TEST_F(LanxNatUdpExpiry, ExpiriesWithinClusterDiffCloseTogether)
{
   Start("[udp]\ntimeout = 60\nclusterDiff = 10\n");
   Send(40001);
   At(5);
   Send(40002);
   At(12);
   Send(40003);
   Send(40003);   // the same source reuses its mapping
   EXPECT_EQ(NatUdp_Count(), 3u);
   std::string dump;
   NatUdp_DumpTable(&dump);
   EXPECT_EQ(dump.substr(0, 19), "230-UDP NAT table\r\n");
   EXPECT_NE(dump.find(", from 10.254.254.101/40003 via local port "), std::string::npos);
   EXPECT_NE(dump.find("(timeout 60 sec)\r\n"), std::string::npos);
   EXPECT_NE(dump.find("(timeout 48 sec)\r\n"), std::string::npos);
   EXPECT_EQ(dump.substr(dump.size() - 15), "239-3 entries\r\n");
   At(59);
   EXPECT_EQ(NatUdp_Count(), 3u);
   At(60);
   EXPECT_EQ(NatUdp_Count(), 2u);
   At(71);
   EXPECT_EQ(NatUdp_Count(), 2u);
   At(72);
   EXPECT_EQ(NatUdp_Count(), 0u);
}

TEST_F(LanxNatUdpExpiry, TimeoutZeroNeverCloses)
{
   Start("[udp]\ntimeout = 0\n");
   Send(40010);
   At(100000);
   EXPECT_EQ(NatUdp_Count(), 1u);
}

// One guest's sources stop at its share, a second guest still gets its own, and the two
// together fill the table, sized below the descriptor limit.
TEST_F(LanxNatUdpExpiry, DynamicMappingsAreBoundedPerGuest)
{
   for (unsigned long limit : { 1024ul, 2048ul }) {
      SCOPED_TRACE(limit);
      NatLimits_Size(limit);
      ASSERT_LT(natCaps.udpTotal + natCaps.tcpTotal, limit);
      Start("[udp]\ntimeout = 60\n");
      for (int i = 0; i < 1100; i++) {
         Send((uint16_t)(20000 + i));
         NatPoll_ReapDeleted();
      }
      EXPECT_EQ(NatUdp_Count(), natCaps.udpGuest);
      for (int i = 0; i < 1100; i++) {
         Send((uint16_t)(20000 + i), "10.254.254.102");
         NatPoll_ReapDeleted();
      }
      EXPECT_EQ(NatUdp_Count(), natCaps.udpTotal);
      std::string dump;
      NatUdp_DumpTable(&dump);
      for (const char *last : { "10.254.254.101/21099 ", "10.254.254.102/21099 " }) {
         EXPECT_NE(dump.find(last), std::string::npos) << last;
      }
      NatPoll_DeleteAll();
   }
   NatLimits_Size(1024);
}

} // namespace
