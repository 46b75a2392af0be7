// The nat.conf the library writes, read back by the NAT daemon's own configuration
// reader: every setting and port forward reaches the daemon as it was set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "natd.h"
#include "vnlOps.h"
#include "vnlOpsNat.h"
#include "vnlTestRoot.h"

namespace {

std::string
Get(const char *section, const char *key)
{
   char *v = NatConf_GetString(section, key);
   std::string s = v != nullptr ? v : "<none>";
   free(v);
   return s;
}

std::set<std::string>
Section(const char *name)
{
   std::set<std::string> out;
   NatConfIter *it = NatConf_OpenSection(name);
   char *key, *value;
   for (int i = 0; it != nullptr && i < 1000 && (key = NatConf_NextEntry(it, &value)) != nullptr; i++) {
      out.insert(std::string(key) + "=" + value);
      free(key);
      free(value);
   }
   NatConf_CloseSection(it);
   return out;
}

} // namespace

TEST(VnlNatDhcpOps, WrittenNatConfReadsBackThroughTheDaemonsReader)
{
   VnlRoot root("VERSION=1,0\n"
                "answer VNET_8_HOSTONLY_SUBNET 192.168.5.0\n"
                "answer VNET_8_HOSTONLY_NETMASK 255.255.255.0\n"
                "answer VNET_8_NAT yes\n");
   ASSERT_TRUE(VNL_Load());
   struct { uint32 id; const char *value; } params[] = {
      {9027, "192.168.5.3"}, {9031, "0"}, {9032, "1"}, {9033, "120"},
   };
   for (auto &p : params) ASSERT_TRUE(VNL_SetNATParam("lanx8", p.id, p.value, (uint32)strlen(p.value))) << p.id;
   struct { Bool tcp; uint16 host; const char *ip; uint16 vm; const char *desc; } fwds[] = {
      {TRUE, 8080, "192.168.5.10", 80, "web server # not a comment"},
      {TRUE, 1, "192.168.5.11", 65535, nullptr},
      {FALSE, 8080, "192.168.5.12", 53, "dns"},
      {FALSE, 65535, "192.168.5.13", 1, "x = y"},
   };
   for (auto &f : fwds) {
      ASSERT_TRUE(VNL_SetNATPortForward("lanx8", f.tcp, f.host, f.ip, f.vm, f.desc,
                                        f.desc ? (uint32)strlen(f.desc) : 0)) << f.host;
   }
   ASSERT_TRUE(VNL_UpdateNATFromConfig("lanx8"));

   NatGlobals_Reset();
   natG.confPath = root.P("/etc/zorvik/lanx8/nat/nat.conf");
   uint32_t addr = 0;
   int prefix = 0;
   NatConf_ReadAddress("ip", &addr, &prefix);
   EXPECT_EQ(addr, inet_addr("192.168.5.3"));
   EXPECT_EQ(prefix, 24);
   EXPECT_EQ(Get("host", "device"), root.P("/dev/lanx8"));
   EXPECT_EQ(NatConf_GetInt("host", "activeFTP", -1), 0);
   EXPECT_EQ(NatConf_GetInt("host", "allowAnyOUI", -1), 1);
   EXPECT_EQ(NatConf_GetInt("udp", "timeout", -1), 120);
   EXPECT_EQ(Section("IncomingTCP"), (std::set<std::string>{"8080=192.168.5.10:80", "1=192.168.5.11:65535"}));
   EXPECT_EQ(Section("IncomingUDP"), (std::set<std::string>{"8080=192.168.5.12:53", "65535=192.168.5.13:1"}));
}
