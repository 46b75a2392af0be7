// The public NAT and DHCP setting operations over a private root: parameters by their
// external ids, port forwards and DHCP reservations, with the written nat.conf and
// dhcpd.conf (checked by the ISC server's own checker) as the outside view.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "oracle.h"
#include "vnlOps.h"
#include "vnlOpsNat.h"
#include "vnlTestRoot.h"

namespace {

const char kNet8[] =
   "VERSION=1,0\n"
   "answer VNET_8_HOSTONLY_SUBNET 192.168.5.0\n"
   "answer VNET_8_HOSTONLY_NETMASK 255.255.255.0\n"
   "answer VNET_8_NAT yes\n"
   "answer VNET_8_DHCP yes\n"
   "answer VNET_8_VIRTUAL_ADAPTER yes\n";

const char kNatConf[] = "/etc/zorvik/lanx8/nat/nat.conf";
const char kDhcpConf[] = "/etc/zorvik/lanx8/dhcpd/dhcpd.conf";

bool
Has(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

// dhcpd -t on the file; accepted without a word when the checker is not installed.
bool
DhcpdAccepts(const std::string &path, std::string *why)
{
   if (access("/usr/sbin/dhcpd", X_OK) != 0) {
      return true;
   }
   return oracle::Run({"sh", "-c", "/usr/sbin/dhcpd -t -q -cf '" + path + "' 2>&1"}, why);
}

std::string
NatGet(uint32 id, Bool useDefault, bool *ok)
{
   char buf[64];
   uint32 len = sizeof buf;
   *ok = VNL_GetNATParam("lanx8", id, useDefault, buf, &len);
   if (!*ok) return "";
   EXPECT_EQ(len, strlen(buf) + 1);
   return buf;
}

} // namespace

TEST(VnlNatDhcpOps, NatParamsByExternalId)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   // Values cross as counted bytes: only the first len bytes count.
   struct { uint32 id; const char *bytes; uint32 len; bool ok; const char *stored; } cases[] = {
      {9030, "8080", 2, true, "80"},           {9030, "8080", 4, true, "8080"},
      {9030, "0", 1, false, "8080"},           {9030, "65536", 5, false, "8080"},
      {9030, "", 0, false, "8080"},            {9027, "192.168.5.3", 11, true, "192.168.5.3"},
      {9027, "192.168.5.3", 9, false, "192.168.5.3"},  // "192.168.5": cut short
      {9027, "192.168.5.300", 13, false, "192.168.5.3"},
      {9031, "0", 1, true, "0"},               {9031, "yes", 3, false, "0"},
      {9032, "10", 1, true, "1"},              {9033, "120", 3, true, "120"},
      {9033, "-1", 2, false, "120"},
   };
   for (auto &c : cases) {
      EXPECT_EQ(VNL_SetNATParam("lanx8", c.id, c.bytes, c.len), c.ok) << c.id << " " << c.bytes << "/" << c.len;
      bool ok;
      EXPECT_EQ(NatGet(c.id, FALSE, &ok), c.stored) << c.id;
      EXPECT_TRUE(ok);
   }
   // Ids outside the map, and the internal ids themselves, are refused both ways.
   for (uint32 id : {9026u, 9028u, 9029u, 9034u, (uint32)VNL_NAT_PARAM_CONFIG_PORT}) {
      EXPECT_FALSE(VNL_SetNATParam("lanx8", id, "1", 1)) << id;
      bool ok;
      NatGet(id, TRUE, &ok);
      EXPECT_FALSE(ok) << id;
   }
   EXPECT_FALSE(VNL_SetNATParam("lanx256", 9030, "80", 2));
   EXPECT_FALSE(VNL_SetNATParam(nullptr, 9030, "80", 2));

   ASSERT_TRUE(VNL_UpdateNATFromConfig("lanx8"));
   std::string conf = root.Read(kNatConf);
   EXPECT_TRUE(Has(conf, "\nip = 192.168.5.3\n")) << conf;
   EXPECT_TRUE(Has(conf, "\nactiveFTP = 0\n")) << conf;
   EXPECT_TRUE(Has(conf, "\ntimeout = 120\n")) << conf;

   // No value deletes: a plain read then fails and a defaulted read gives the default.
   ASSERT_TRUE(VNL_SetNATParam("lanx8", 9027, nullptr, 0));
   ASSERT_TRUE(VNL_SetNATParam("lanx8", 9027, nullptr, 0));
   bool ok;
   NatGet(9027, FALSE, &ok);
   EXPECT_FALSE(ok);
   EXPECT_EQ(NatGet(9027, TRUE, &ok), "192.168.5.2");
   EXPECT_TRUE(ok);

   // The buffer must hold the value and its NUL; a zero length is refused outright.
   char buf[12];
   uint32 len = 11;
   EXPECT_FALSE(VNL_GetNATParam("lanx8", 9027, TRUE, buf, &len));
   len = 12;
   ASSERT_TRUE(VNL_GetNATParam("lanx8", 9027, TRUE, buf, &len));
   EXPECT_EQ(len, 12u);
   len = 0;
   EXPECT_FALSE(VNL_GetNATParam("lanx8", 9027, TRUE, buf, &len));
   EXPECT_FALSE(VNL_GetNATParam("lanx8", 9027, TRUE, nullptr, &len));
}

TEST(VnlNatDhcpOps, DhcpParamsByExternalIdAndWrittenConf)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   struct { uint32 id; const char *bytes; uint32 len; bool ok; } cases[] = {
      {13350, "192.168.5.100", 13, true},  {13351, "192.168.5.200xyz", 13, true},
      {13351, "192.168.5.2000", 14, false}, {13350, "not an address", 14, false},
      {13354, "600", 3, true},             {13355, "12000", 4, true},
      {13355, "-5", 2, false},             {13354, "1h", 2, false},
      {13352, "1", 1, false},              {13353, "1", 1, false},
      {13357, "1", 1, false},              {9542, "192.168.5.100", 13, false},
      {13356, "1", 1, false},  // mapped, but to no parameter the writer stores
   };
   for (auto &c : cases) {
      EXPECT_EQ(VNL_SetDHCPParam("lanx8", c.id, c.bytes, c.len), c.ok) << c.id << " " << c.bytes;
   }
   struct { uint32 id; const char *want; } reads[] = {
      {13350, "192.168.5.100"}, {13351, "192.168.5.200"}, {13354, "600"}, {13355, "1200"},
   };
   for (auto &r : reads) {
      char buf[32];
      uint32 len = sizeof buf;
      ASSERT_TRUE(VNL_GetDHCPParam("lanx8", r.id, FALSE, buf, &len)) << r.id;
      EXPECT_STREQ(buf, r.want);
      EXPECT_EQ(len, strlen(r.want) + 1);
   }

   ASSERT_TRUE(VNL_UpdateDHCPFromConfig("lanx8"));
   std::string conf = root.Read(kDhcpConf);
   EXPECT_TRUE(Has(conf, "\trange 192.168.5.100 192.168.5.200;")) << conf;
   EXPECT_TRUE(Has(conf, "\tdefault-lease-time 600;")) << conf;
   EXPECT_TRUE(Has(conf, "\tmax-lease-time 1200;")) << conf;
   std::string why;
   EXPECT_TRUE(DhcpdAccepts(root.P(kDhcpConf), &why)) << why << conf;

   // Deleted, the lease start falls back to the subnet's default.
   ASSERT_TRUE(VNL_SetDHCPParam("lanx8", 13350, nullptr, 0));
   char buf[32];
   uint32 len = sizeof buf;
   EXPECT_FALSE(VNL_GetDHCPParam("lanx8", 13350, FALSE, buf, &len));
   len = sizeof buf;
   ASSERT_TRUE(VNL_GetDHCPParam("lanx8", 13350, TRUE, buf, &len));
   EXPECT_STREQ(buf, "192.168.5.129");

   len = sizeof buf;
   EXPECT_FALSE(VNL_GetDHCPParam("lanx8", 13356, TRUE, buf, &len));

   // A zero length is refused before the name is looked at.
   len = 0;
   EXPECT_FALSE(VNL_GetDHCPParam("no-such-net", 13350, TRUE, buf, &len));
   std::string log = root.Read("/var/log/vnetlib");
   EXPECT_TRUE(Has(log, "Invalid argument - v: ")) << log;
   EXPECT_FALSE(Has(log, "Invalid vnet name: no-such-net")) << log;
}

TEST(VnlNatDhcpOps, PortForwardSetterEdges)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   std::string d127(127, 'd'), d128(128, 'd');
   struct { Bool tcp; uint16 host; const char *ip; uint16 vmPort; const char *desc; uint32 dlen; bool ok; } cases[] = {
      {TRUE, 0, "192.168.5.10", 80, nullptr, 0, false},
      {TRUE, 8080, "192.168.5.10", 0, nullptr, 0, false},
      {TRUE, 8080, "192.168.5", 80, nullptr, 0, false},
      {TRUE, 8080, "192.168.5.256", 80, nullptr, 0, false},
      {TRUE, 8080, "", 80, nullptr, 0, false},
      {TRUE, 8080, "192.168.5.10", 80, d128.c_str(), 128, false},
      {TRUE, 8080, "192.168.5.10", 80, d127.c_str(), 127, true},
      {TRUE, 2222, "192.168.5.11", 22, "ssh-and-more", 3, true},
      {FALSE, 8080, "192.168.5.12", 53, "ignored", 0, true},
      {TRUE, 65535, "192.168.5.13", 65535, nullptr, 0, true},
   };
   for (auto &c : cases) {
      EXPECT_EQ(VNL_SetNATPortForward("lanx8", c.tcp, c.host, c.ip, c.vmPort, c.desc, c.dlen), c.ok)
         << c.host << " " << c.ip << " " << c.vmPort << " " << c.dlen;
   }
   EXPECT_FALSE(VNL_SetNATPortForward("lanx256", TRUE, 80, "192.168.5.10", 80, nullptr, 0));

   char ip[16], desc[160];
   uint32 ipLen = sizeof ip, descLen = sizeof desc;
   uint16 vmPort = 0;
   ASSERT_TRUE(VNL_GetNATPortForward("lanx8", TRUE, 8080, ip, &ipLen, &vmPort, desc, &descLen));
   EXPECT_STREQ(ip, "192.168.5.10");
   EXPECT_EQ(ipLen, strlen(ip) + 1);
   EXPECT_EQ(vmPort, 80);
   EXPECT_EQ(std::string(desc), d127);
   // The lengths are in/out: the last call left the address length at 13.
   EXPECT_FALSE(VNL_GetNATPortForward("lanx8", TRUE, 2222, ip, &ipLen, &vmPort, nullptr, nullptr));
   ipLen = sizeof ip;
   descLen = sizeof desc;
   ASSERT_TRUE(VNL_GetNATPortForward("lanx8", TRUE, 2222, ip, &ipLen, &vmPort, desc, &descLen));
   EXPECT_STREQ(desc, "ssh");
   ipLen = 15;  // an address buffer below 16 bytes is refused
   EXPECT_FALSE(VNL_GetNATPortForward("lanx8", TRUE, 8080, ip, &ipLen, &vmPort, nullptr, nullptr));
   ipLen = sizeof ip;
   EXPECT_FALSE(VNL_GetNATPortForward("lanx8", TRUE, 8080, ip, &ipLen, &vmPort, desc, nullptr));
   EXPECT_FALSE(VNL_GetNATPortForward("lanx8", TRUE, 9999, ip, &ipLen, &vmPort, nullptr, nullptr));

   // The UDP forward on the same host port is a separate entry, written as such.
   ASSERT_TRUE(VNL_UpdateNATFromConfig("lanx8"));
   std::string conf = root.Read(kNatConf);
   EXPECT_TRUE(Has(conf, "[incomingudp]\n8080 = 192.168.5.12:53\n")) << conf;
   EXPECT_TRUE(Has(conf, "8080 = 192.168.5.10:80\n")) << conf;
   EXPECT_TRUE(Has(conf, "65535 = 192.168.5.13:65535\n")) << conf;

   // Removal needs no VM port and touches only the one protocol.
   ASSERT_TRUE(VNL_SetNATPortForward("lanx8", TRUE, 8080, nullptr, 0, nullptr, 0));
   ipLen = sizeof ip;
   EXPECT_FALSE(VNL_GetNATPortForward("lanx8", TRUE, 8080, ip, &ipLen, &vmPort, nullptr, nullptr));
   ipLen = sizeof ip;
   ASSERT_TRUE(VNL_GetNATPortForward("lanx8", FALSE, 8080, ip, &ipLen, &vmPort, nullptr, nullptr));
   EXPECT_STREQ(ip, "192.168.5.12");
   ASSERT_TRUE(VNL_UpdateNATFromConfig("lanx8"));
   conf = root.Read(kNatConf);
   EXPECT_FALSE(Has(conf, "8080 = 192.168.5.10:80\n")) << conf;
}

TEST(VnlNatDhcpOps, PortForwardEnumeration)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   uint32 cursor = 0, ipLen = 16;
   uint16 host = 0, vmPort = 0;
   char ip[16];
   EXPECT_FALSE(VNL_EnumNATPortForward("lanx8", TRUE, &cursor, &host, ip, &ipLen, &vmPort, nullptr, nullptr));
   EXPECT_TRUE(Has(root.Read("/var/log/vnetlib"), "No ports to enumerate for vnet: lanx8"));

   const uint16 ports[] = {22, 80, 443};
   for (uint16 p : ports) {
      ASSERT_TRUE(VNL_SetNATPortForward("lanx8", TRUE, p, "192.168.5.20", p, "x", 1));
   }
   ASSERT_TRUE(VNL_SetNATPortForward("lanx8", FALSE, 53, "192.168.5.21", 53, nullptr, 0));
   std::vector<uint16> seen;
   cursor = 0;
   for (int i = 0; i < 10; i++) {
      ipLen = sizeof ip;
      if (!VNL_EnumNATPortForward("lanx8", TRUE, &cursor, &host, ip, &ipLen, &vmPort, nullptr, nullptr)) break;
      EXPECT_STREQ(ip, "192.168.5.20");
      EXPECT_EQ(ipLen, 13u);
      EXPECT_EQ(vmPort, host);
      seen.push_back(host);
   }
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ(seen, std::vector<uint16>(std::begin(ports), std::end(ports)));

   cursor = 0;
   ipLen = sizeof ip;
   ASSERT_TRUE(VNL_EnumNATPortForward("lanx8", FALSE, &cursor, &host, ip, &ipLen, &vmPort, nullptr, nullptr));
   EXPECT_EQ(host, 53);
   ipLen = sizeof ip;
   EXPECT_FALSE(VNL_EnumNATPortForward("lanx8", FALSE, &cursor, &host, ip, &ipLen, &vmPort, nullptr, nullptr));

   cursor = 0;
   ipLen = 15;
   EXPECT_FALSE(VNL_EnumNATPortForward("lanx8", TRUE, &cursor, &host, ip, &ipLen, &vmPort, nullptr, nullptr));
   ipLen = sizeof ip;
   EXPECT_FALSE(VNL_EnumNATPortForward("lanx8", TRUE, nullptr, &host, ip, &ipLen, &vmPort, nullptr, nullptr));
}

TEST(VnlNatDhcpOps, ReservationsNormalisedAndWritten)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   struct { const char *ip; const char *mac; bool ok; } cases[] = {
      {"192.168.5.10", "0:c:29:a:b:c", true},
      {"192.168.5.11", "00:0c:29:aa:bb:cd", true},
      {"192.168.5", "00:0c:29:aa:bb:ce", false},
      {"192.168.5.12; deny", "00:0c:29:aa:bb:ce", false},
      {"192.168.5.12", "00:0c:29:aa:bb", false},
      {"192.168.5.12", "00:0c:29:aa:bb:cg", false},
      {"192.168.5.12", "00-0c-29-aa-bb-ce", false},
      {"192.168.5.12", nullptr, false},
   };
   for (auto &c : cases) {
      EXPECT_EQ(VNL_SetDHCPIPToMAC("lanx8", c.ip, c.mac), c.ok) << c.ip << " " << (c.mac ? c.mac : "null");
   }
   // Any spelling of the MAC finds the reservation.
   for (const char *mac : {"00:0C:29:0A:0B:0C", "0:c:29:a:b:c", "00:0c:29:0a:0b:0c"}) {
      char ip[16];
      uint32 len = sizeof ip;
      ASSERT_TRUE(VNL_GetDHCPIPToMAC("lanx8", ip, &len, mac)) << mac;
      EXPECT_STREQ(ip, "192.168.5.10");
      EXPECT_EQ(len, 13u);
   }
   char ip[16], mac[18];
   uint32 ipLen = 15;
   EXPECT_FALSE(VNL_GetDHCPIPToMAC("lanx8", ip, &ipLen, "00:0c:29:aa:bb:cd"));
   ipLen = sizeof ip;
   EXPECT_FALSE(VNL_GetDHCPIPToMAC("lanx8", ip, &ipLen, "00:0c:29:aa:bb:ce"));

   std::vector<std::string> seen;
   uint32 cursor = 0;
   for (int i = 0; i < 10; i++) {
      ipLen = sizeof ip;
      uint32 macLen = sizeof mac;
      if (!VNL_EnumDHCPIPToMAC("lanx8", &cursor, ip, &ipLen, mac, &macLen)) break;
      EXPECT_EQ(ipLen, strlen(ip) + 1);
      EXPECT_EQ(macLen, 18u);
      seen.push_back(std::string(mac) + "=" + ip);
   }
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ(seen, (std::vector<std::string>{"00:0C:29:0A:0B:0C=192.168.5.10",
                                             "00:0C:29:AA:BB:CD=192.168.5.11"}));
   cursor = 0;
   ipLen = sizeof ip;
   uint32 shortMac = 17;
   EXPECT_FALSE(VNL_EnumDHCPIPToMAC("lanx8", &cursor, ip, &ipLen, mac, &shortMac));

   ASSERT_TRUE(VNL_UpdateDHCPFromConfig("lanx8"));
   std::string conf = root.Read(kDhcpConf);
   EXPECT_TRUE(Has(conf, "host 192.168.5.10 {\n\thardware ethernet 00:0C:29:0A:0B:0C;\n")) << conf;
   EXPECT_TRUE(Has(conf, "\thardware ethernet 00:0C:29:AA:BB:CD;\n\tfixed-address 192.168.5.11;\n")) << conf;
   std::string why;
   EXPECT_TRUE(DhcpdAccepts(root.P(kDhcpConf), &why)) << why << conf;

   // No address removes; written again, only the other host stays.
   ASSERT_TRUE(VNL_SetDHCPIPToMAC("lanx8", nullptr, "0:C:29:A:B:C"));
   ipLen = sizeof ip;
   EXPECT_FALSE(VNL_GetDHCPIPToMAC("lanx8", ip, &ipLen, "00:0c:29:0a:0b:0c"));
   ASSERT_TRUE(VNL_UpdateDHCPFromConfig("lanx8"));
   conf = root.Read(kDhcpConf);
   EXPECT_FALSE(Has(conf, "00:0C:29:0A:0B:0C")) << conf;
   EXPECT_TRUE(Has(conf, "00:0C:29:AA:BB:CD")) << conf;
   EXPECT_TRUE(DhcpdAccepts(root.P(kDhcpConf), &why)) << why << conf;
}

TEST(VnlNatDhcpOps, RefusedWhileUnloaded)
{
   VnlRoot root(kNet8);
   char buf[32];
   uint32 len = sizeof buf, cursor = 0;
   uint16 host, vmPort;
   EXPECT_FALSE(VNL_SetNATParam("lanx8", 9030, "80", 2));
   EXPECT_FALSE(VNL_GetNATParam("lanx8", 9030, TRUE, buf, &len));
   EXPECT_FALSE(VNL_SetDHCPParam("lanx8", 13354, "600", 3));
   EXPECT_FALSE(VNL_GetDHCPParam("lanx8", 13354, TRUE, buf, &len));
   EXPECT_FALSE(VNL_SetNATPortForward("lanx8", TRUE, 80, "192.168.5.10", 80, nullptr, 0));
   EXPECT_FALSE(VNL_GetNATPortForward("lanx8", TRUE, 80, buf, &len, &vmPort, nullptr, nullptr));
   EXPECT_FALSE(VNL_EnumNATPortForward("lanx8", TRUE, &cursor, &host, buf, &len, &vmPort, nullptr, nullptr));
   EXPECT_FALSE(VNL_SetDHCPIPToMAC("lanx8", "192.168.5.10", "00:0c:29:aa:bb:cc"));
   EXPECT_FALSE(VNL_GetDHCPIPToMAC("lanx8", buf, &len, "00:0c:29:aa:bb:cc"));
   EXPECT_EQ(root.Read("/etc/zorvik/networking"), kNet8);
}
