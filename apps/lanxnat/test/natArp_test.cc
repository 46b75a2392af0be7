// The ARP table: its dump lines, expiry that guest traffic does not extend, and the
// bound on entries.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "natd.h"

namespace {

class LanxNatArp : public ::testing::Test {
protected:
   void SetUp() override
   {
      NatGlobals_Reset();
      natG.confPath = "/nonexistent/nat.conf";
      natG.arpExpire = 5;
      t0 = { 7000000, 0 };
      NatClock_Set(&t0);
   }
   void TearDown() override { NatArp_Shutdown(); }
   void At(long ms)
   {
      struct timeval t = { t0.tv_sec + ms / 1000, (ms % 1000) * 1000 };
      NatClock_Set(&t);
      NatTimer_RunExpired();
   }
   std::string Dump()
   {
      std::string s;
      NatArp_DumpTable(&s);
      return s;
   }
   struct timeval t0;
};

TEST_F(LanxNatArp, DumpAndExpiry)
{
   EXPECT_EQ(Dump(), "220-ARP table\r\n229-0 entries\r\n");
   const uint8_t mac[6] = { 0x02, 0x5A, 0x47, 0x00, 0x00, 0x01 };
   NatArp_Learn(inet_addr("10.254.254.101"), mac);
   At(10);
   EXPECT_EQ(Dump(), "220-ARP table\r\n221-10.254.254.101 => 02:5A:47:00:00:01, 4.99 sec valid"
                     "\r\n229-1 entries\r\n");
   At(4000);
   NatArp_Update(inet_addr("10.254.254.101"), mac);   // the guest answers again
   At(5000);
   EXPECT_EQ(Dump(), "220-ARP table\r\n221-10.254.254.101 => ??:??:??:??:??:??\r\n"
                     "229-1 entries\r\n");
   // Output for it now queues and starts discovery.
   SkBuff *skb = SkBuff_Alloc(200);
   SkBuff_Reserve(skb, 128);
   SkBuff_Put(skb, 20);
   NatArp_Output(NatArp_Get(inet_addr("10.254.254.101")), skb);
   EXPECT_EQ(Dump(), "220-ARP table\r\n221-10.254.254.101 => ??:??:??:??:??:??, doing "
                     "discovery, 1 attempt, queued packets\r\n229-1 entries\r\n");
   // A gratuitous answer from an unknown address creates nothing.
   EXPECT_FALSE(NatArp_Update(inet_addr("10.254.254.102"), mac));
   EXPECT_EQ(NatArp_Count(), 1u);
}

TEST_F(LanxNatArp, TableIsBounded)
{
   const uint8_t mac[6] = { 0x02, 0x5A, 0x47, 0x00, 0x00, 0x02 };
   for (uint32_t i = 0; i < 5000; i++) {
      NatArp_Learn(htonl(0x0A000000u + i), mac);
   }
   EXPECT_EQ(NatArp_Count(), 4096u);
   // The newest entries stay.
   EXPECT_NE(NatArp_Find(htonl(0x0A000000u + 4999)), nullptr);
   EXPECT_EQ(NatArp_Find(htonl(0x0A000000u)), nullptr);
}

} // namespace
