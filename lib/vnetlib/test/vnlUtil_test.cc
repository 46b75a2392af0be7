// Library utilities and frame: address, mask and MAC texts, network ids and names, the
// typed files of a network, the load count and the log settings.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "vnlTestRoot.h"

// Runs the text converters on tables of good and bad input, then drives the file helpers and the
// load count against a private root. A VnlRoot has to exist before VNL_Load, since the database
// and the log are looked up below its prefix, and its destructor unloads what a test left loaded
// before it deletes the directory. Results are judged by reading files and the log back as well as
// by return values. The load-count test is one sequence: the log mask of a session comes from the
// answers on disk when it loads.
TEST(VnlUtil, AddressMaskAndMacTexts)
{
   struct { const char *t; bool ok; uint32 v; } ips[] = {
      {"192.168.1.1", true, 0xC0A80101}, {"0.0.0.0", true, 0}, {"255.255.255.255", true, 0xFFFFFFFF},
      {"192.168.1.1 ", false, 0}, {"192.168.1", false, 0}, {"1922.168.1.1", false, 0},
      {"192.168.1.256", false, 0}, {" 192.168.1.1", false, 0}, {"192.168.1.+1", false, 0},
      {"192.168.1.1.", false, 0}, {"", false, 0}, {"a.b.c.d", false, 0},
   };
   for (auto &c : ips) {
      uint32 v = 0;
      EXPECT_EQ(VNLIPStr2Int(c.t, &v), c.ok) << c.t;
      // The output is compared on success alone; what a refusal leaves in v is not part of the
      // check.
      if (c.ok) {
         EXPECT_EQ(v, c.v) << c.t;
      }
   }
   char buf[16];
   VNLIPInt2Str(0xC0A80501, buf);
   EXPECT_STREQ(buf, "192.168.5.1");

   struct { const char *t; bool ok; } masks[] = {
      {"255.255.255.248", true}, {"255.0.0.0", true}, {"255.255.255.0", true},
      {"255.255.255.252", false}, {"0.0.0.0", false}, {"255.255.0.255", false}, {"x", false},
   };
   for (auto &c : masks) EXPECT_EQ(VNLIsValidSubnetMask(c.t), c.ok) << c.t;

   // A null second column marks a text that must be refused. One-digit groups are padded to two,
   // but 021:a:2b:3c:4d:5e fails although it has six groups, because the first has three digits.
   struct { const char *t; const char *std; } macs[] = {
      {"0:1b:2c:a:b:c", "00:1B:2C:0A:0B:0C"}, {"02:1a:2b:3c:4d:5e", "02:1A:2B:3C:4D:5E"},
      {"02:1a:2b:3c:4d", nullptr}, {"02:1a:2b:3c:4d:5e:6f", nullptr}, {"02:1a:2b:3c:4d:5e ", nullptr},
      {"021:a:2b:3c:4d:5e", nullptr}, {"g2:1a:2b:3c:4d:5e", nullptr}, {"", nullptr},
   };
   for (auto &c : macs) {
      char out[18];
      EXPECT_EQ(VNLMACStandardizeFormat(c.t, out) != 0, c.std != nullptr) << c.t;
      if (c.std) {
         EXPECT_STREQ(out, c.std);
      }
   }
}

TEST(VnlUtil, NetIdsAndNames)
{
   VNL_NetId ok[] = {{1, 1, -1}, {1, 1, 0}, {1, 1, 255}};
   // Each entry breaks one rule: number above 255, number below -1, version, kind. The -1 in the
   // list above passes because it stands for no network.
   VNL_NetId bad[] = {{1, 1, 256}, {1, 1, -2}, {2, 1, 0}, {1, 2, 0}};
   for (auto &i : ok) EXPECT_TRUE(VNLValidateNetIDStruct(&i));
   for (auto &i : bad) EXPECT_FALSE(VNLValidateNetIDStruct(&i));
   char n[16];
   EXPECT_FALSE(VNLFormatVnetName(256, n, sizeof n));
   ASSERT_TRUE(VNLFormatVnetName(8, n, sizeof n));
   EXPECT_STREQ(n, "lanx8");
   EXPECT_EQ(VNLParseVnetName("LANX7"), 7);
   EXPECT_EQ(VNLParseVnetName("lanx255"), 255);
   // The failure value is -1, which cannot be confused with network 0. The number has to run to
   // the end of the text.
   for (const char *b : {"lanx256", "lanx", "lanx7a", "vnet1", ""}) EXPECT_EQ(VNLParseVnetName(b), -1) << b;
}

TEST(VnlUtil, NetworkFilesAndLinks)
{
   VnlRoot root;
   ASSERT_TRUE(VNL_Load());
   char p[1024];
   ASSERT_TRUE(VNLGetFileName(8, VNL_FILE_DHCP_CONF, p, sizeof p));
   EXPECT_EQ(std::string(p), root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf"));
   EXPECT_FALSE(VNLGetFileName(8, 3, p, sizeof p));
   EXPECT_FALSE(VNLCreateFile(8, VNL_FILE_DHCP_CONF, NULL));  // no directory yet
   // Creating a file does not create its directory, so the network's directory comes first, then
   // dhcpd, then the file.
   ASSERT_TRUE(VNLCreateFile(8, VNL_FILE_VNET_DIR, NULL));
   ASSERT_TRUE(VNLCreateFile(8, VNL_FILE_DHCP_DIR, NULL));
   ASSERT_TRUE(VNLCreateFile(8, VNL_FILE_DHCP_CONF, NULL));
   EXPECT_TRUE(VNLFileExists(8, VNL_FILE_DHCP_CONF, NULL));
   EXPECT_FALSE(VNLFileExists(8, VNL_FILE_DHCP_DIR + 1, NULL));  // nat dir absent
   EXPECT_FALSE(VNLFileExists(8, VNL_FILE_VNET_DIR, "/x"));       // custom path with a type
   struct stat st;
   ASSERT_EQ(stat(root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0644u);
   root.Write("/etc/zorvik/lanx8/dhcpd/dhcpd.conf", "keep me\n");
   ASSERT_TRUE(VNLCreateFile(8, VNL_FILE_DHCP_CONF, NULL));  // existing: untouched
   EXPECT_EQ(root.Read("/etc/zorvik/lanx8/dhcpd/dhcpd.conf"), "keep me\n");

   // A link planted where the library creates or copies to is refused; its target stays.
   root.Write("/target", "secret\n");
   // Had the copy or the atomic write below followed this link, /target would read "keep me" or
   // "x" afterwards.
   ASSERT_EQ(symlink(root.P("/target").c_str(), root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf.bak").c_str()), 0);
   EXPECT_FALSE(VNLCreateFile(8, VNL_FILE_DHCP_CONF_BAK, NULL));
   EXPECT_FALSE(VNLCopyFile(root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf").c_str(),
                            root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf.bak").c_str()));
   EXPECT_FALSE(VNLWriteFileAtomic(root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf.bak").c_str(), "x", 1));
   EXPECT_EQ(root.Read("/target"), "secret\n");
   // The link has to go before the same copy can succeed.
   ASSERT_EQ(unlink(root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf.bak").c_str()), 0);

   ASSERT_TRUE(VNLCopyFile(root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf").c_str(),
                           root.P("/etc/zorvik/lanx8/dhcpd/dhcpd.conf.bak").c_str()));
   EXPECT_EQ(root.Read("/etc/zorvik/lanx8/dhcpd/dhcpd.conf.bak"), "keep me\n");
   EXPECT_TRUE(VNLRemoveFile(8, VNL_FILE_DHCP_LEASES, NULL));  // missing counts as removed
   // Removal is not recursive: the directory goes once both files in it are gone.
   EXPECT_FALSE(VNLRemoveFile(8, VNL_FILE_DHCP_DIR, NULL));    // not empty
   EXPECT_TRUE(VNLRemoveFile(8, VNL_FILE_DHCP_CONF, NULL));
   EXPECT_TRUE(VNLRemoveFile(8, VNL_FILE_DHCP_CONF_BAK, NULL));
   EXPECT_TRUE(VNLRemoveFile(8, VNL_FILE_DHCP_DIR, NULL));
   EXPECT_FALSE(VNLRemoveFile(8, VNL_FILE_HOST_CONFIG, NULL));
   // Making a device node takes root rights, so an ordinary user skips this part. The minor number
   // is the network number, here 8.
   if (geteuid() == 0) {
      ASSERT_TRUE(VNLCreateFile(8, VNL_FILE_DEVICE, NULL));
      ASSERT_EQ(stat(root.P("/dev/lanx8").c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      EXPECT_EQ(st.st_rdev, makedev(119, 8));
      EXPECT_TRUE(VNLFileExists(8, VNL_FILE_DEVICE, NULL));
   }
}

TEST(VnlFrame, LoadCountLogLevelAndLogFile)
{
   VnlRoot root;
   EXPECT_FALSE(VNL_VnetCfgAddAnswer("a", "b"));  // not loaded
   VNL_Unload();                                  // logs nothing, changes nothing
   ASSERT_TRUE(VNL_Load());
   // The second load raises the count to 2, so the next unload brings it to 1 and the library
   // stays usable.
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("a", "b"));
   VNL_Unload();
   // Still loaded: the journal line is there, the file not rewritten yet.
   EXPECT_EQ(root.Read("/etc/zorvik/networking"), "VERSION=1,0\nanswer a b\n");
   EXPECT_EQ(VNLLoadCount(), 1);
   // The mask has seven bits: 0x7f (127) is the largest value and 128 the first one refused.
   EXPECT_FALSE(VNL_SetDefaultLogLevel(128));
   ASSERT_TRUE(VNL_SetDefaultLogLevel(0x7f));
   EXPECT_EQ(VNL_GetDefaultLogLevel(), 0x7fu);
   VNL_Unload();
   EXPECT_EQ(VNLLoadCount(), 0);
   EXPECT_NE(root.Read("/etc/zorvik/networking").find("answer VNL_LOGLEVEL 0x7f\n"), std::string::npos);
   std::string log = root.Read("/var/log/vnetlib");
   // 25 is 0x01 + 0x08 + 0x10: errors, warnings and OK. The 0x20 bit was off when the load wrote
   // its lines, and the later switch to 0x7f does not add them.
   EXPECT_EQ(log.find("LOG_INFO2 logged"), std::string::npos);  // mask 25 at that load

   // The saved 0x7f applies to this session, so argument and exit lines appear. The second load
   // provokes the already-loaded line.
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNL_Load());
   VNL_Unload();
   VNL_Unload();
   log = root.Read("/var/log/vnetlib");
   EXPECT_NE(log.find("VNL_Load - LOG_ARGS logged"), std::string::npos);
   EXPECT_NE(log.find("Exiting API Function, VNL_Load:"), std::string::npos);
   EXPECT_NE(log.find("VNL_Load - vnetlib is already loaded"), std::string::npos);

   // -1 and text give 25; a log file in a missing directory keeps the default log.
   root.Write("/etc/zorvik/networking",
              "VERSION=1,0\nanswer VNL_LOGLEVEL -1\nanswer VNL_LOG_FILE /nonexistent/dir/log\n");
   ASSERT_TRUE(VNL_Load());
   // Taken as an unsigned mask, -1 would set all 32 bits; the default is used instead.
   EXPECT_EQ(VNL_GetDefaultLogLevel(), 25u);
   VNL_Unload();
   log = root.Read("/var/log/vnetlib");
   EXPECT_NE(log.find("fopen: opening log file: /nonexistent/dir/log failed"), std::string::npos);

   root.Write("/etc/zorvik/networking",
              "VERSION=1,0\nanswer VNL_LOGLEVEL junk\nanswer VNL_LOG_FILE " + root.P("/var/log/other") + "\n");
   ASSERT_TRUE(VNL_Load());
   EXPECT_EQ(VNL_GetDefaultLogLevel(), 25u);
   // Zero is a real mask and is saved as 0x0. The OK line looked for below was written during the
   // load, while the mask was still 25.
   ASSERT_TRUE(VNL_SetDefaultLogLevel(0));
   VNL_Unload();
   EXPECT_NE(root.Read("/var/log/other").find("LOG_OK logged"), std::string::npos);
   EXPECT_NE(root.Read("/etc/zorvik/networking").find("answer VNL_LOGLEVEL 0x0\n"), std::string::npos);

   // A database that is missing fails the load.
   unlink(root.P("/etc/zorvik/networking").c_str());
   EXPECT_FALSE(VNL_Load());
   // A failed load leaves no count behind, so there is no unload to pair with it.
   EXPECT_EQ(VNLLoadCount(), 0);
}
