// The DHCP and NAT configuration writers: nat.conf's template, dhcpd.conf's owned block
// and its digest, checked against python's hashlib and the ISC DHCP server's checker.
#include <gtest/gtest.h>

#include "oracle.h"
#include "vnlTestRoot.h"

namespace {

const char kNet8[] =
   "VERSION=1,0\n"
   "answer VNET_8_HOSTONLY_SUBNET 192.168.5.0\n"
   "answer VNET_8_HOSTONLY_NETMASK 255.255.255.0\n"
   "answer VNET_8_NAT yes\n"
   "answer VNET_8_DHCP yes\n"
   "answer VNET_8_VIRTUAL_ADAPTER yes\n";

// Both markers have to match the library's text byte for byte, newline included. The runs of #
// differ in length between the two, so evening them out would make Block find nothing.
const char kStart[] = "###### LANX DHCP Configuration. Start of \"DO NOT MODIFY SECTION\" #####\n";
const char kEnd[] = "####### LANX DHCP Configuration. End of \"DO NOT MODIFY SECTION\" #######\n";

// Cuts out the owned part with both marker lines and the final newline, which is the exact range
// the digest covers. A missing marker gives an empty string.
std::string
Block(const std::string &conf)
{
   size_t s = conf.find(kStart), e = conf.find(kEnd);
   if (s == std::string::npos || e == std::string::npos) return "";
   return conf.substr(s, e + strlen(kEnd) - s);
}

// dhcpd -t on the file; skipped (empty reason) when the checker is not installed.
bool
DhcpdAccepts(const std::string &path, std::string *why)
{
   // Without the server the answer is true, so the text and digest checks still count on such a
   // host.
   if (access("/usr/sbin/dhcpd", X_OK) != 0) {
      return true;
   }
   std::string out;
   // The error stream is folded into the output so that the checker's complaint ends up in the
   // failure message. The -t option tests the configuration without serving.
   bool ok = oracle::Run({"sh", "-c", "/usr/sbin/dhcpd -t -q -cf '" + path + "' 2>&1"}, &out);
   *why = out;
   return ok;
}

} // namespace

TEST(VnlNat, DefaultTemplateOfNetwork8)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNLNATSetParameter(8, VNL_NAT_PARAM_CONFIG_PORT, "65535"));  // never written
   ASSERT_TRUE(VNLNATUpdateFromConfig(8));
   // The comparison is exact, so a changed comment or blank line in the template fails too. The
   // gateway is host 2 of the subnet, and the device path carries the private root.
   std::string want =
      "# Linux NAT configuration file\n[host]\n# NAT gateway address\nip = 192.168.5.2\n"
      "netmask = 255.255.255.0\n# Lanx device if not specified on command line\n"
      "device = " + root.P("/dev/lanx8") + "\n"
      "# Allow PORT/EPRT FTP commands (they need incoming TCP stream ...)\nactiveFTP = 1\n"
      "# Allows the source to have any OUI.  Turn this one if you change the OUI\n"
      "# in the MAC address of your virtual machines.\nallowAnyOUI = 1\n[udp]\n"
      "# Timeout in seconds, 0 = no timeout, default = 60; real value might\n"
      "# be up to 100% longer\ntimeout = 60\n[incomingudp]\n\n[incomingtcp]\n\n";
   EXPECT_EQ(root.Read("/etc/zorvik/lanx8/nat/nat.conf"), want);

   // TRUE stands for TCP, FALSE for UDP. The description "web" is stored with the forward but has
   // no place in the text expected below.
   ASSERT_TRUE(VNLNATSetPortFwd(8, TRUE, 8080, "192.168.5.10", 80, "web"));
   ASSERT_TRUE(VNLNATSetPortFwd(8, FALSE, 5353, "192.168.5.11", 53, NULL));
   ASSERT_TRUE(VNLNATUpdateFromConfig(8));
   std::string conf = root.Read("/etc/zorvik/lanx8/nat/nat.conf");
   // The searched text spans both sections, which also fixes their order and the blank line that
   // closes each.
   EXPECT_NE(conf.find("[incomingudp]\n5353 = 192.168.5.11:53\n\n[incomingtcp]\n8080 = 192.168.5.10:80\n\n"),
             std::string::npos);
   // The backup holds the file as it was before the latest write, here the plain template.
   EXPECT_EQ(root.Read("/etc/zorvik/lanx8/nat/nat.conf.bak"), want);

   ASSERT_TRUE(VNLSetVnetUseNAT(8, FALSE, FALSE));
   // With NAT switched off the same update call removes the directory, backup included.
   ASSERT_TRUE(VNLNATUpdateFromConfig(8));
   EXPECT_FALSE(root.Exists("/etc/zorvik/lanx8/nat"));
}

TEST(VnlNat, ParameterChecks)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   // Flags take a single 0 or 1, so "01" fails. A port runs from 1 to 65535, while a timeout may
   // be 0, which the template describes as no timeout. A well-formed mask is still refused for the
   // gateway netmask, and a path for the device.
   struct { uint32 id; const char *v; bool ok; } cases[] = {
      {VNL_NAT_PARAM_ACTIVE_FTP, "01", false}, {VNL_NAT_PARAM_ACTIVE_FTP, "yes", false},
      {VNL_NAT_PARAM_ACTIVE_FTP, "", false}, {VNL_NAT_PARAM_ACTIVE_FTP, "0", true},
      {VNL_NAT_PARAM_ALLOW_ANY_OUI, "1", true}, {VNL_NAT_PARAM_CONFIG_PORT, "0", false},
      {VNL_NAT_PARAM_CONFIG_PORT, "65536", false}, {VNL_NAT_PARAM_CONFIG_PORT, "65535", true},
      {VNL_NAT_PARAM_UDP_TIMEOUT, "0", true}, {VNL_NAT_PARAM_UDP_TIMEOUT, "-5", false},
      {VNL_NAT_PARAM_GATEWAY_IP, "192.168.5.3", true}, {VNL_NAT_PARAM_GATEWAY_IP, "192.168.5", false},
      {VNL_NAT_PARAM_GATEWAY_NETMASK, "255.0.0.0", false}, {VNL_NAT_PARAM_DEVICE, "/dev/x", false},
   };
   for (auto &c : cases) EXPECT_EQ(VNLNATSetParameter(8, c.id, c.v), c.ok) << c.id << " " << c.v;
   EXPECT_EQ(VNLNATMapIntParamID(9028), (uint32)VNL_NAT_PARAM_NONE);
   EXPECT_EQ(VNLNATMapIntParamID(9033), (uint32)VNL_NAT_PARAM_UDP_TIMEOUT);
   EXPECT_TRUE(VNLNATRemoveParam(8, VNL_NAT_PARAM_ALLOW_ANY_OUI));
   EXPECT_TRUE(VNLNATRemoveParam(8, VNL_NAT_PARAM_ALLOW_ANY_OUI));  // not stored: removed
   ASSERT_TRUE(VNLNATSetPortFwd(8, TRUE, 22, "192.168.5.9", 22, NULL));
   EXPECT_TRUE(VNLNATRemoveConfig(8));
   char ip[16];
   EXPECT_FALSE(VNLNATGetPortFwd(8, TRUE, 22, ip, sizeof ip, NULL, NULL, NULL));
   EXPECT_EQ(VNLGetVnetCfg(8, "NAT_PARAM_GATEWAY_IP"), nullptr);
}

TEST(VnlDhcp, DefaultsAndParameterChecks)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   // The lease range is the upper half of the subnet: 256 addresses, half is 128, so it starts at
   // 129 and ends at 254, just below the broadcast address. DNS and router are the NAT gateway,
   // .2.
   struct { uint32 id; const char *v; } defs[] = {
      {VNL_DHCP_PARAM_LEASE_BEGIN_IP, "192.168.5.129"}, {VNL_DHCP_PARAM_LEASE_END_IP, "192.168.5.254"},
      {VNL_DHCP_PARAM_BROADCAST_ADDR, "192.168.5.255"}, {VNL_DHCP_PARAM_DNS_ADDR, "192.168.5.2"},
      {VNL_DHCP_PARAM_ROUTERS, "192.168.5.2"}, {VNL_DHCP_PARAM_DOMAIN_NAME, "localdomain"},
      {VNL_DHCP_PARAM_DEFAULT_LEASE_DURATION_SEC, "1800"}, {VNL_DHCP_PARAM_MAX_LEASE_DURATION_SEC, "7200"},
   };
   for (auto &d : defs) {
      char buf[64];
      ASSERT_TRUE(VNLDHCPGetParameter(8, d.id, TRUE, buf, sizeof buf)) << d.id;
      EXPECT_STREQ(buf, d.v);
      // The shortest defaults, "1800" and "7200", need 5 bytes with the terminator, so each
      // default must be refused rather than cut short.
      char tiny[4];
      EXPECT_FALSE(VNLDHCPGetParameterDefault(8, d.id, tiny, sizeof tiny)) << d.id;
   }
   char buf[64];
   // FALSE asks for a stored value without falling back to the default, and none is stored.
   EXPECT_FALSE(VNLDHCPGetParameter(8, VNL_DHCP_PARAM_ROUTERS, FALSE, buf, sizeof buf));
   ASSERT_TRUE(VNLSetVnetUseNAT(8, FALSE, FALSE));
   ASSERT_TRUE(VNLDHCPGetParameter(8, VNL_DHCP_PARAM_DNS_ADDR, TRUE, buf, sizeof buf));
   // Without NAT there is no gateway at .2, so DNS moves to .1.
   EXPECT_STREQ(buf, "192.168.5.1");

   std::string d63(63, 'a'), d64(64, 'a');
   // The domain name is written between quotes in dhcpd.conf, so a quote or a semicolon could end
   // the statement early and is refused. Durations are plain digits: no sign and no unit.
   struct { uint32 id; std::string v; bool ok; } sets[] = {
      {VNL_DHCP_PARAM_DOMAIN_NAME, d63, true}, {VNL_DHCP_PARAM_DOMAIN_NAME, d64, false},
      {VNL_DHCP_PARAM_DOMAIN_NAME, "x; option routers 1.2.3.4", false},
      {VNL_DHCP_PARAM_DOMAIN_NAME, "x\"y", false}, {VNL_DHCP_PARAM_DOMAIN_NAME, "my-lab.example", true},
      {VNL_DHCP_PARAM_MAX_LEASE_DURATION_SEC, "-1", false},
      {VNL_DHCP_PARAM_MAX_LEASE_DURATION_SEC, "30s", false},
      {VNL_DHCP_PARAM_MAX_LEASE_DURATION_SEC, "0", true},
      {VNL_DHCP_PARAM_LEASE_END_IP, "192.168.5.2000", false}, {9544, "1", false},
   };
   for (auto &s : sets) EXPECT_EQ(VNLDHCPSetParameter(8, s.id, s.v.c_str()), s.ok) << s.v;
   EXPECT_EQ(VNLDHCPMapIntParamID(13352), (uint32)VNL_DHCP_PARAM_NONE);
   uint32 odd = VNLDHCPMapIntParamID(13356);
   // Reading fails even with defaults allowed, so this number has neither a stored value nor a
   // default.
   EXPECT_FALSE(VNLDHCPGetParameter(8, odd, TRUE, buf, sizeof buf));
   EXPECT_FALSE(VNLDHCPSetParameter(8, odd, "1"));
   EXPECT_FALSE(VNLDHCPRemoveParameter(8, odd));

   // The raw answer call stores a mask that the mask check refuses. The lease range cannot be
   // derived from it, and the writer has to stop before it creates the file.
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("VNET_8_HOSTONLY_NETMASK", "255.255.255.252"));
   EXPECT_FALSE(VNLDHCPGetParameterDefault(8, VNL_DHCP_PARAM_LEASE_BEGIN_IP, buf, sizeof buf));
   EXPECT_FALSE(VNLDHCPWriteDHCPCfg(8));
   EXPECT_FALSE(root.Exists("/etc/zorvik/lanx8/dhcpd/dhcpd.conf"));
}

TEST(VnlDhcp, OwnedBlockDigestAndRewrites)
{
   VnlRoot root(kNet8);
   ASSERT_TRUE(VNL_Load());
   const std::string conf = "/etc/zorvik/lanx8/dhcpd/dhcpd.conf";
   // Given with one-digit groups on purpose: the host entry below must show the padded, upper-case
   // form.
   ASSERT_TRUE(VNLDHCPSetIPToMAC(8, "192.168.5.10", "0:c:29:a:b:c"));
   ASSERT_TRUE(VNLDHCPSetIPToMAC(8, "192.168.5.11", "00:0c:29:aa:bb:cd"));
   EXPECT_FALSE(VNLDHCPSetIPToMAC(8, "192.168.5", "00:0c:29:aa:bb:ce"));
   ASSERT_TRUE(VNLDHCPWriteDHCPCfg(8));
   std::string first = root.Read(conf);
   // A search from the end limited to position 0 is a prefix test.
   EXPECT_EQ(first.rfind("# Configuration file for ISC 2.0 lanx-dhcpd operating on lanx8.\n", 0), 0u);
   EXPECT_TRUE(root.Exists("/etc/zorvik/lanx8/dhcpd/dhcpd.leases"));
   EXPECT_NE(first.find("\toption domain-name \"localdomain\";\n"), std::string::npos);
   EXPECT_NE(first.find("host 192.168.5.10 {\n\thardware ethernet 00:0C:29:0A:0B:0C;\n"
                        "\tfixed-address 192.168.5.10;\n\toption domain-name-servers 192.168.5.2;\n"
                        "\toption domain-name \"localdomain\";\n\toption routers 192.168.5.2;\n}\n"),
             std::string::npos);
   // This pointer leads into the library's cache and goes stale with the next change, so it is
   // compared before the next parameter is set.
   const char *hash;
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("VNET_8_DHCP_CFG_HASH", &hash));
   std::string digest;
   // Python reads the block as raw bytes and prints no newline, so its output can be compared
   // directly with the stored upper-case SHA-1.
   ASSERT_TRUE(oracle::Run({"python3", "-c",
                            "import hashlib,sys;d=sys.stdin.buffer.read();"
                            "print(hashlib.sha1(d).hexdigest().upper(),end='')"},
                           &digest, {}, Block(first)));
   EXPECT_EQ(std::string(hash), digest);
   std::string why;
   EXPECT_TRUE(DhcpdAccepts(root.P(conf), &why)) << why;

   // Unchanged block with user text around it: the text stays byte for byte.
   std::string head = "# mine\nddns-update-style none;\n", tail = "# after\n";
   root.Write(conf, head + Block(first) + tail);
   // The new domain name makes the block differ, which proves that it was replaced and not merely
   // left alone.
   ASSERT_TRUE(VNLDHCPSetParameter(8, VNL_DHCP_PARAM_DOMAIN_NAME, "lab.example"));
   ASSERT_TRUE(VNLDHCPWriteDHCPCfg(8));
   std::string second = root.Read(conf);
   // The start marker follows the user's text at once: a block with text in front of it gets no
   // library header.
   EXPECT_EQ(second.rfind(head + kStart, 0), 0u);
   EXPECT_EQ(second.substr(second.size() - tail.size()), tail);
   EXPECT_NE(second.find("\"lab.example\""), std::string::npos);
   EXPECT_EQ(root.Read("/etc/zorvik/lanx8/dhcpd/dhcpd.conf.bak"), head + Block(first) + tail);
   EXPECT_TRUE(DhcpdAccepts(root.P(conf), &why)) << why;

   // One character edited inside the block: header plus block only; the edit in .bak.
   std::string edited = second;
   // The letters change case and the length stays the same, so the edit shows up in the digest
   // alone.
   edited.replace(edited.find("allow unknown-clients"), 5, "ALLOW");
   root.Write(conf, edited);
   ASSERT_TRUE(VNLDHCPWriteDHCPCfg(8));
   std::string third = root.Read(conf);
   EXPECT_EQ(third.rfind("# Configuration file for ISC 2.0", 0), 0u);
   EXPECT_EQ(third.find("# mine"), std::string::npos);
   EXPECT_EQ(root.Read("/etc/zorvik/lanx8/dhcpd/dhcpd.conf.bak"), edited);

   // A removed digest does the same.
   root.Write(conf, head + Block(third) + tail);
   // The block is intact here. With no digest to hold it against, it counts as edited and the
   // surrounding text is dropped; the write stores a fresh digest for the next step.
   ASSERT_TRUE(VNL_VnetCfgRemoveAnswer("VNET_8_DHCP_CFG_HASH"));
   ASSERT_TRUE(VNLDHCPWriteDHCPCfg(8));
   EXPECT_EQ(root.Read(conf).find("# mine"), std::string::npos);

   // A block at offset 0 of an unchanged file gets the header in front of it.
   std::string now = root.Read(conf);
   root.Write(conf, Block(now) + tail);
   ASSERT_TRUE(VNLDHCPWriteDHCPCfg(8));
   std::string fourth = root.Read(conf);
   EXPECT_EQ(fourth.rfind("# Configuration file for ISC 2.0", 0), 0u);
   EXPECT_EQ(fourth.substr(fourth.size() - tail.size()), tail);

   // An end marker without a start marker is no block.
   root.Write(conf, std::string("# x\n") + kEnd + tail);
   ASSERT_TRUE(VNLDHCPWriteDHCPCfg(8));
   // The digest from the last write is still stored, but there is no block to compare, so the file
   // is built anew.
   EXPECT_EQ(root.Read(conf).find("# x\n"), std::string::npos);

   // Host-only (no NAT): no routers anywhere, DNS is .1; still accepted by the server.
   ASSERT_TRUE(VNLSetVnetUseNAT(8, FALSE, FALSE));
   ASSERT_TRUE(VNLDHCPWriteDHCPCfg(8));
   std::string hostOnly = root.Read(conf);
   // The word must be missing from the two host entries as well as from the subnet part.
   EXPECT_EQ(hostOnly.find("routers"), std::string::npos);
   EXPECT_NE(hostOnly.find("domain-name-servers 192.168.5.1;"), std::string::npos);
   EXPECT_TRUE(DhcpdAccepts(root.P(conf), &why)) << why;

   // A ten-digit lease time is stored but does not fit the writer.
   ASSERT_TRUE(VNLDHCPSetParameter(8, VNL_DHCP_PARAM_MAX_LEASE_DURATION_SEC, "1000000000"));
   EXPECT_FALSE(VNLDHCPWriteDHCPCfg(8));
   // The failed write must not have truncated or replaced the file.
   EXPECT_EQ(root.Read(conf), hostOnly);  // the old file is whole

   ASSERT_TRUE(VNLSetVnetUseDHCP(8, FALSE, TRUE));
   ASSERT_TRUE(VNLDHCPUpdateFromConfig(8));
   EXPECT_FALSE(root.Exists("/etc/zorvik/lanx8/dhcpd"));
   // The digest goes with the file it describes, and so do the address reservations checked below.
   EXPECT_FALSE(VNL_VnetCfgGetAnswer("VNET_8_DHCP_CFG_HASH", &hash));
   char ip[16];
   // The lookup uses the standard form of the address that was stored as 0:c:29:a:b:c.
   EXPECT_FALSE(VNLDHCPGetIPToMAC(8, ip, sizeof ip, "00:0C:29:0A:0B:0C"));
}
