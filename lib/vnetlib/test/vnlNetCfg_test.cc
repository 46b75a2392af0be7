// The networking database: record parsing, the sorted rewrite, the journal, version
// lines, and two processes changing one database at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <random>

#include "oracle.h"
#include "vnlTestRoot.h"

namespace {

const char kFixture[] =
   "VERSION=1,0\n"
   "answer zeta 1\n"
   "ANSWER Alpha two words\n"
   "answer BINDIR /never/written\n"
   "answer lonely\n"
   "remove_answer nothere\n"
   "add_bridge_mapping eth1 0x10\n"
   "add_bridge_mapping eth0 -1\n"
   "add_bridge_mapping eth2 256\n"
   "add_nat_portfwd 8 TCP 8080 192.168.5.10 80 web server\n"
   "add_nat_portfwd 8 udp 53 192.168.5.11 53\n"
   "add_nat_portfwd 8 tcp 0 192.168.5.10 80\n"
   "add_nat_portfwd 8 tcp 65536 192.168.5.10 80\n"
   "add_dhcp_mac_to_ip 8 02:1a:2b:3c:4d:5e 192.168.5.10\r\n"
   "add_dhcp_mac_to_ip 256 02:1a:2b:3c:4d:5e 192.168.5.10\n"
   "add_dhcp_mac_to_ip 8 02:1a:2b:3c:4d:5f 192.168.5.256\r"
   "bogus_keyword whatever\n"
   "answer A 1\n"
   "answer a 2\n";

const char kGolden[] =
   "VERSION=1,0\n"
   "answer Alpha two words\n"
   "answer a 2\n"
   "answer zeta 1\n"
   "add_nat_portfwd 8 tcp 8080 192.168.5.10 80 web server\n"
   "add_nat_portfwd 8 udp 53 192.168.5.11 53\n"
   "add_dhcp_mac_to_ip 8 02:1A:2B:3C:4D:5E 192.168.5.10\n"
   "add_bridge_mapping eth0 -1\n"
   "add_bridge_mapping eth1 16\n";

} // namespace

TEST(VnlNetCfg, FixtureLoadsQueriesAndRewritesSorted)
{
   VnlRoot root(kFixture);
   ASSERT_TRUE(VNL_Load());
   const char *v;
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("alpha", &v));
   EXPECT_STREQ(v, "two words");
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("A", &v));
   EXPECT_STREQ(v, "2");
   EXPECT_FALSE(VNL_VnetCfgGetAnswer("lonely", &v));
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("BINDIR", &v));
   EXPECT_EQ(std::string(v), root.P("/usr/bin"));  // from the host configuration

   int32 net;
   ASSERT_TRUE(VNLNetCfgLookupVnetForHostAdapter(NULL, "ETH1", &net));
   EXPECT_EQ(net, 16);
   EXPECT_FALSE(VNLNetCfgLookupVnetForHostAdapter(NULL, "eth2", &net));

   char ip[16], desc[128];
   uint16 port;
   size_t dsz = sizeof desc;
   ASSERT_TRUE(VNLNetCfgLookupNATPortFwd(NULL, 8, TRUE, 8080, ip, sizeof ip, &port, desc, &dsz));
   EXPECT_STREQ(ip, "192.168.5.10");
   EXPECT_EQ(port, 80);
   EXPECT_STREQ(desc, "web server");
   EXPECT_EQ(dsz, strlen("web server") + 2);
   dsz = sizeof desc;
   ASSERT_TRUE(VNLNetCfgLookupNATPortFwd(NULL, 8, FALSE, 53, ip, sizeof ip, &port, desc, &dsz));
   EXPECT_EQ(dsz, 0u);
   char small[8];
   EXPECT_FALSE(VNLNetCfgLookupNATPortFwd(NULL, 8, TRUE, 8080, small, sizeof small, &port, NULL, NULL));

   ASSERT_TRUE(VNLNetCfgLookupDHCPMACToIP(NULL, 8, "02:1A:2B:3C:4D:5E", ip, sizeof ip));
   EXPECT_STREQ(ip, "192.168.5.10");
   EXPECT_FALSE(VNLNetCfgLookupDHCPMACToIP(NULL, 8, "02:1a:2b:3c:4d:5f", ip, sizeof ip));

   uint32 cursor = 0, n = 0;
   char mac[18];
   while (VNLNetCfgEnumDHCPMACToIP(NULL, 8, &cursor, mac, sizeof mac, ip, sizeof ip)) n++;
   EXPECT_EQ(n, 1u);

   VNL_Unload();
   EXPECT_EQ(root.Read("/etc/zorvik/networking"), kGolden);
   struct stat st;
   ASSERT_EQ(stat(root.P("/etc/zorvik/networking").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(VnlNetCfg, JournalOrderAndCompaction)
{
   VnlRoot root;
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("K", "1"));
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("K", "2"));
   ASSERT_TRUE(VNL_VnetCfgRemoveAnswer("K"));
   ASSERT_TRUE(VNL_VnetCfgRemoveAnswer("absent"));
   ASSERT_TRUE(VNLNetCfgSetAnswerBool(NULL, "FLAG", FALSE));  // absent reads false: nothing
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("keep", "x"));
   ASSERT_TRUE(VNLNetCfgAddNATPortFwd(NULL, 3, TRUE, 22, "10.0.0.2", 22, NULL, FALSE));
   EXPECT_EQ(root.Read("/etc/zorvik/networking"),
             "VERSION=1,0\nanswer K 1\nremove_answer K\nanswer K 2\nremove_answer K\n"
             "answer keep x\nadd_nat_portfwd 3 tcp 22 10.0.0.2 22\n");
   VNL_Unload();
   EXPECT_EQ(root.Read("/etc/zorvik/networking"),
             "VERSION=1,0\nanswer keep x\nadd_nat_portfwd 3 tcp 22 10.0.0.2 22\n");
}

TEST(VnlNetCfg, ChangesThatWouldBreakTheFileAreRefused)
{
   VnlRoot root;
   ASSERT_TRUE(VNL_Load());
   EXPECT_FALSE(VNL_VnetCfgAddAnswer("X", "a\nanswer BINDIR /tmp"));
   EXPECT_FALSE(VNL_VnetCfgAddAnswer("two words", "v"));
   EXPECT_FALSE(VNL_VnetCfgAddAnswer("X", ""));
   EXPECT_FALSE(VNL_VnetCfgAddAnswer("X", std::string(1100, 'v').c_str()));
   EXPECT_EQ(root.Read("/etc/zorvik/networking"), "VERSION=1,0\n");
}

TEST(VnlNetCfg, VersionLinesAndLineLength)
{
   struct Case {
      std::string text;
      bool loads;
      uint32 major, minor;
   } cases[] = {
      {"", false, 0, 0},
      {"VERSION=2,0\n", false, 0, 0},
      {"VERSION=1,7\n", true, 1, 7},
      {"VERSION=1,0 \n", false, 0, 0},
      {"VERSION=01,0\n", true, 1, 0},
      {"VERSION=-1,0\n", false, 0, 0},
      {"version=1,0\n", false, 0, 0},
      {"answer a b\n", false, 0, 0},
      {"VERSION=1,0\nanswer k " + std::string(1024 - 9, 'v') + "\n", true, 1, 0},
      {"VERSION=1,0\nanswer k " + std::string(1025 - 9, 'v') + "\n", false, 0, 0},
   };
   for (auto &c : cases) {
      VnlRoot root(c.text);
      EXPECT_EQ(VNL_Load(), c.loads) << c.text.substr(0, 40);
      if (c.loads) {
         uint32 ma, mi;
         VNLNetCfgVersion(NULL, &ma, &mi);
         EXPECT_EQ(ma, c.major);
         EXPECT_EQ(mi, c.minor);
         VNL_Unload();
      }
   }
}

TEST(VnlNetCfg, BackupWithoutVersionLineIsLegacy)
{
   std::string t = "answer VNET_1_NAT yes\n";
   VNLNetworkConfigurationDB *c = VNLNetCfgLoadFromBuffer(t.data(), t.size(), TRUE);
   ASSERT_NE(c, nullptr);
   const char *v;
   ASSERT_TRUE(VNLNetCfgGetAnswerString(c, "VNET_1_NAT", &v));
   EXPECT_STREQ(v, "yes");
   VNLNetCfgUnload(&c, FALSE);
}

namespace {

// Replays a journal the way the file format says and prints the canonical rewrite.
const char kReplayer[] = R"PY(
import sys
ans, nat, dhcp, br = {}, {}, {}, {}
lines = open(sys.argv[1], 'rb').read().decode().replace('\r\n', '\n').replace('\r', '\n').split('\n')
out = [lines[0]]
def num(t): return int(t, 0) if not (t.startswith('0') and len(t) > 1 and t[1] not in 'xX') else int(t, 8)
for l in lines[1:]:
    if not l: continue
    kw, _, rest = l.partition(' ')
    kw = kw.lower()
    if kw == 'answer':
        k, _, v = rest.partition(' ')
        ans.pop(next((x for x in ans if x.lower() == k.lower()), None), None); ans[k] = v
    elif kw == 'remove_answer':
        ans.pop(next((x for x in ans if x.lower() == rest.lower()), None), None)
    elif kw == 'add_nat_portfwd':
        f = rest.split(' ', 5)
        nat[(num(f[0]), f[1].lower() != 'tcp', num(f[2]))] = (f[3], num(f[4]), f[5] if len(f) > 5 else None)
    elif kw == 'remove_nat_portfwd':
        f = rest.split(' ')
        nat.pop((num(f[0]), f[1].lower() != 'tcp', num(f[2])), None)
    elif kw == 'add_dhcp_mac_to_ip':
        f = rest.split(' ', 2); dhcp[(num(f[0]), f[1].upper())] = f[2]
    elif kw == 'remove_dhcp_mac_to_ip':
        f = rest.split(' '); dhcp.pop((num(f[0]), f[1].upper()), None)
    elif kw == 'add_bridge_mapping':
        f = rest.split(' ')
        br.pop(next((x for x in br if x.lower() == f[0].lower()), None), None); br[f[0]] = num(f[1])
    elif kw == 'remove_bridge_mapping':
        br.pop(next((x for x in br if x.lower() == rest.lower()), None), None)
for k in sorted(ans, key=lambda s: s.encode()):
    if k != 'BINDIR': out.append('answer %s %s' % (k, ans[k]))
for (n, udp, p) in sorted(nat):
    ip, vp, d = nat[(n, udp, p)]
    out.append('add_nat_portfwd %d %s %d %s %d%s' % (n, 'udp' if udp else 'tcp', p, ip, vp, ' ' + d if d else ''))
for (n, m) in sorted(dhcp): out.append('add_dhcp_mac_to_ip %d %s %s' % (n, m, dhcp[(n, m)]))
for a, n in sorted(br.items(), key=lambda x: (x[1], x[0].encode())): out.append('add_bridge_mapping %s %d' % (a, n))
sys.stdout.write('\n'.join(out) + '\n')
)PY";

// One process's share of random changes over its own keys; writes the final state.
void
Worker(const std::string &dir, int id, const std::string &expectPath)
{
   VNL_SetRoot(dir.c_str());
   if (!VNL_Load()) _exit(2);
   std::mt19937 rng(1234 + id);
   std::map<std::string, std::string> want;
   bool rewrote = false;
   // Changes in short runs under the lock, as the library's operations take it.
   for (int i = 0; i < 200;) {
      if (i >= 100 && !rewrote) {  // a rewrite by this process in the middle of the other's run
         VNL_Unload();
         if (!VNL_Load()) _exit(3);
         rewrote = true;
      }
      if (!VNLNetCfgLockConfig()) _exit(6);
      for (int run = 1 + (int)(rng() % 6); run > 0 && i < 200; run--, i++) {
         std::string k = "P" + std::to_string(id) + "_" + std::to_string(rng() % 20);
         if (rng() % 4 == 0) {
            if (!VNL_VnetCfgRemoveAnswer(k.c_str())) _exit(4);
            want.erase(k);
         } else {
            std::string v = "v" + std::to_string(i);
            if (!VNL_VnetCfgAddAnswer(k.c_str(), v.c_str())) _exit(5);
            want[k] = v;
         }
      }
      VNLNetCfgUnlockConfig();
   }
   VNL_Unload();
   std::ofstream f(expectPath);
   for (auto &e : want) f << "answer " << e.first << " " << e.second << "\n";
   _exit(0);
}

} // namespace

TEST(VnlNetCfg, TwoProcessesLoseNoChangeAndReplayAgrees)
{
   VnlRoot root;
   pid_t kids[2];
   for (int i = 0; i < 2; i++) {
      kids[i] = fork();
      ASSERT_GE(kids[i], 0);
      if (kids[i] == 0) {
         Worker(root.dir, i, root.P("/expect" + std::to_string(i)));
      }
   }
   for (pid_t k : kids) {
      int st;
      ASSERT_EQ(waitpid(k, &st, 0), k);
      ASSERT_TRUE(WIFEXITED(st));
      ASSERT_EQ(WEXITSTATUS(st), 0);
   }
   std::string db = root.Read("/etc/zorvik/networking");
   for (int i = 0; i < 2; i++) {
      std::istringstream want(root.Read("/expect" + std::to_string(i)));
      std::string line;
      while (std::getline(want, line)) {
         EXPECT_NE(db.find(line + "\n"), std::string::npos) << line;
      }
   }
   // A journal on top of the merged file, replayed by python, equals the rewrite.
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("P0_1", "changed"));
   ASSERT_TRUE(VNL_VnetCfgRemoveAnswer("P1_2"));
   ASSERT_TRUE(VNLNetCfgAddHostAdapterMapping(NULL, "eth5", 3, FALSE));
   ASSERT_TRUE(VNLNetCfgAddHostAdapterMapping(NULL, "ETH5", 4, FALSE));
   ASSERT_TRUE(VNLNetCfgAddDHCPMACToIP(NULL, 2, "0:1:2:3:4:5", "10.1.1.1", FALSE));
   ASSERT_TRUE(VNLNetCfgAddNATPortFwd(NULL, 2, FALSE, 99, "10.1.1.1", 98, "dns fwd", FALSE));
   ASSERT_TRUE(VNLNetCfgRemoveAllNATPortFwd(NULL, 2, TRUE, TRUE, TRUE));
   ASSERT_TRUE(VNLNetCfgAddNATPortFwd(NULL, 2, TRUE, 80, "10.1.1.1", 8080, NULL, FALSE));
   // Keys that agree past their first 16 and 32 bytes, or are prefixes of one another,
   // in a scrambled order, and enough of them that the rewrite is written in pieces.
   for (int i = 0; i < 700; i++) {
      int j = (i * 7919) % 700;
      std::string k = "VNET_1_A_KEY_SHARED_BY_MANY_NAMES_" + std::to_string(j);
      ASSERT_TRUE(VNL_VnetCfgAddAnswer(j % 3 ? k.c_str() : k.substr(0, 16 + j % 20).c_str(),
                                       ("value-" + std::to_string(i) + std::string(60, 'v')).c_str()));
   }
   std::string journal = root.Read("/etc/zorvik/networking");
   root.Write("/journal", journal);
   VNL_Unload();
   std::string replayed;
   ASSERT_TRUE(oracle::Run({"python3", "-c", kReplayer, root.P("/journal")}, &replayed));
   EXPECT_EQ(replayed, root.Read("/etc/zorvik/networking"));
}

TEST(VnlNetCfg, ChangeAfterAnotherProcessRewroteTheFileReloadsFirst)
{
   VnlRoot root("VERSION=1,0\nanswer OLD 1\n");
   ASSERT_TRUE(VNL_Load());
   pid_t other = fork();
   ASSERT_GE(other, 0);
   if (other == 0) {
      // Another process: one change appended, one change and a rewrite.
      VNLNetCfgUnload(NULL, FALSE);
      VNLSettingsReset();
      if (!VNLNetCfgLoad(root.P("/etc/zorvik/networking").c_str(), NULL, FALSE)) _exit(2);
      if (!VNLNetCfgSetAnswerString(NULL, "FROM_OTHER", "x")) _exit(3);
      VNLNetCfgUnload(NULL, TRUE);
      _exit(0);
   }
   int st;
   ASSERT_EQ(waitpid(other, &st, 0), other);
   ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
   const char *v;
   EXPECT_FALSE(VNL_VnetCfgGetAnswer("FROM_OTHER", &v));  // not seen until the next change
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("MINE", "y"));
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("FROM_OTHER", &v));   // the change reloaded first
   EXPECT_STREQ(v, "x");
   // The line went to the file now at the path, not to the one renamed away.
   EXPECT_EQ(root.Read("/etc/zorvik/networking"),
             "VERSION=1,0\nanswer FROM_OTHER x\nanswer OLD 1\nanswer MINE y\n");
   VNL_Unload();
   EXPECT_EQ(root.Read("/etc/zorvik/networking"),
             "VERSION=1,0\nanswer FROM_OTHER x\nanswer MINE y\nanswer OLD 1\n");
}

// The rewrite keeps its order across every kind of change: keys arriving in and out of
// order, removed from the sorted part and from a long unsorted one, spelt again with
// other case, set again with the same spelling, in one load and the next (python oracle).
TEST(VnlNetCfg, RewriteOrderSurvivesEveryKindOfChange)
{
   auto key = [](const char *k, int n) {
      char b[16];
      snprintf(b, sizeof b, "%s%04d", k, n);
      return std::string(b);
   };
   std::string text = "VERSION=1,0\n";
   for (int i = 0; i < 300; i++) {   // the canonical part: even numbers, in order
      text += "answer " + key("K", i * 2) + " run" + std::to_string(i) + "\n";
   }
   for (int i = 0; i < 200; i++) {   // odd numbers out of order: a tail longer than is searched
      text += "answer " + key("K", (i * 7919) % 300 * 2 + 1) + " tail" + std::to_string(i) + "\n";
   }
   for (int i = 0; i < 40; i++) {
      text += "remove_answer " + key("K", i * 13 % 600) + "\n";           // from the run or the tail
      text += "answer " + key("k", i * 31 % 600) + " respelt" + std::to_string(i) + "\n";
      text += "answer " + key("K", 100 + i) + " same" + std::to_string(i) + "\n";  // spelt as before
   }
   VnlRoot root(text);
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("k0002", "respelt"));
   ASSERT_TRUE(VNL_VnetCfgRemoveAnswer("K0010"));
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("A_FIRST", "x"));
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("ZZ_LAST", "y"));
   std::string journal = root.Read("/etc/zorvik/networking");
   VNL_Unload();
   std::string replayed;
   root.Write("/journal", journal);
   ASSERT_TRUE(oracle::Run({"python3", "-c", kReplayer, root.P("/journal")}, &replayed));
   EXPECT_EQ(replayed, root.Read("/etc/zorvik/networking"));

   // The next load replays the canonical file; its changes land in order too.
   ASSERT_TRUE(VNL_Load());
   ASSERT_TRUE(VNL_VnetCfgRemoveAnswer("K0004"));
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("K0005", "between"));
   ASSERT_TRUE(VNL_VnetCfgAddAnswer("k0006", "respelt"));
   journal = root.Read("/etc/zorvik/networking");
   VNL_Unload();
   root.Write("/journal", journal);
   ASSERT_TRUE(oracle::Run({"python3", "-c", kReplayer, root.P("/journal")}, &replayed));
   EXPECT_EQ(replayed, root.Read("/etc/zorvik/networking"));
}
