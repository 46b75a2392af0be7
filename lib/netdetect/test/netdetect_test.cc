// Zone descriptions, address lists and zone detection against a private network
// namespace; host information checked against `ip -j`; lease readers; the filter's
// request records and drop lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>
#include <net/if.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "netdetect.h"
#include "preference.h"
#include "vmdb.h"
#include "vmdbDecl.h"
#include "vnetlib.h"

namespace {

// Lines logged through Collect, in order, for the whole process. A test clears it right before the
// call it looks at, because lines from setup or from an earlier test would otherwise count in
// Logged and in the size checks.
std::vector<std::string> gLines;
// Copies the text into a string of its own, so a line stays readable after the logging call has
// returned.
void Collect(const char *line) { gLines.push_back(line); }

// Searches by substring, so a caller may give a fragment such as "Adapter" or a whole line with
// its newline; the position in the log plays no part.
bool Logged(const std::string &s)
{
   for (const auto &l : gLines) {
      if (l.find(s) != std::string::npos) return true;
   }
   return false;
}

// Reads until fread returns 0, which is the end of the stream or an error, so a short result is
// not reported. The stream stays open: Shell ends it with pclose and ReadText with fclose.
std::string ReadStream(FILE *f)
{
   std::string out;
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
   return out;
}

// Returns what the command wrote to standard output, trailing newline included; its exit status is
// dropped, so a command that failed silently looks like one with nothing to say. A command put in
// the background must have its output redirected, as the callers do, or the read waits until that
// process closes the pipe.
std::string Shell(const std::string &cmd)
{
   FILE *f = popen(cmd.c_str(), "r");
   if (f == nullptr) return "";
   std::string out = ReadStream(f);
   pclose(f);
   return out;
}

// A missing file gives an empty string. For a pid file that is harmless: atoi turns it into 0, and
// SignalIfInNet then does nothing.
std::string ReadText(const std::string &path)
{
   FILE *f = fopen(path.c_str(), "r");
   if (f == nullptr) return "";
   std::string out = ReadStream(f);
   fclose(f);
   return out;
}

// The link text of a process's network namespace ("net:[N]"); empty once it is gone.
std::string NetOf(const std::string &pid)
{
   char link[64];
   // readlink writes no terminating zero, so the string is built from the returned length.
   ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), link, sizeof link);
   return n > 0 ? std::string(link, (size_t)n) : "";
}

// Signals a process a shell or a pid file named, only while it is in the network namespace
// net: these are no children of this process's, and once one has ended its pid may be
// someone else's. It is held by a descriptor while its namespace is looked at.
void SignalIfInNet(const std::string &pidText, const std::string &net, int sig)
{
   // atoi stops at the first character that is no digit, so the newline at the end of a pid file
   // does not matter.
   pid_t pid = atoi(pidText.c_str());
   int fd = pid > 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1;
   if (fd < 0) return;
   // Both tests are needed: NetOf gives an empty string for a process that is gone, and an empty
   // net would compare equal to that.
   if (!net.empty() && NetOf(std::to_string(pid)) == net) {
      // The signal goes through the descriptor and not the pid, so if the process ends after the
      // comparison, a newcomer with the same number is not hit.
      syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
   }
   close(fd);
}

// Takes the address in network byte order, the way inet_ntop expects it and inet_addr returns it.
std::string Ip(uint32_t a)
{
   char b[INET_ADDRSTRLEN];
   inet_ntop(AF_INET, &a, b, sizeof b);
   return b;
}

// Returns a set, so comparisons with it ignore the order in the vector and do not see repeated
// addresses.
std::set<std::string> Vec(const NetDetectAddrVec &v)
{
   std::set<std::string> s;
   for (uint32_t i = 0; i < v.count; i++) s.insert(Ip(v.addrs[i]));
   return s;
}

// Truncates and rewrites an existing file, keeping its inode. The function has to return void
// because ASSERT_NE leaves it with a bare return; a failure there is recorded for the running
// test, but the caller goes on.
void WriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(f, nullptr) << path;
   fputs(text.c_str(), f);
   fclose(f);
}

std::string gDir;        // private scratch directory, also the private root
std::string gSkip;       // why the namespace could not be made

// A private network and mount namespace: two veth pairs, a link without IPv4,
// default routes with and without a gateway, and bind-mounted resolv.conf and hosts.
bool EnterPrivateHost()
{
   // 0 means not tried yet, 1 ready, -1 failed. The namespaces belong to the whole process and
   // cannot be made twice in a useful way, so the first outcome is kept and later calls just
   // repeat it.
   static int state = 0;
   if (state != 0) return state > 0;
   // Set to failed before the first step, so that each early return below leaves the right answer
   // for the next caller.
   state = -1;
   char tmpl[] = "/tmp/netdetect-XXXXXX";
   if (mkdtemp(tmpl) == nullptr) { gSkip = "mkdtemp failed"; return false; }
   gDir = tmpl;
   // The scratch directory is on the machine's /tmp: it goes when the test program ends.
   atexit([] {
      // The filter traffic test may leave a tmpfs mounted here when it stops early. It is detached
      // first, so that the rm below works on a plain directory and not on a busy mount point.
      umount2((gDir + "/dev").c_str(), MNT_DETACH);
      system(("rm -rf " + gDir).c_str());
   });
   // Needs privileges that an ordinary user or a container often lacks; the reason goes to gSkip
   // and the tests that need the host are skipped, not failed.
   if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      gSkip = std::string("unshare refused: ") + strerror(errno);
      return false;
   }
   // A new mount namespace starts with the propagation of the old one. Without this step, on a
   // machine whose root is shared, the bind mounts over /etc below would show up outside the test
   // program too.
   if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      gSkip = "cannot make / private";
      return false;
   }
   WriteFile(gDir + "/resolv.conf",
             "domain corp.example.test\nnameserver 10.2.3.53\nnameserver 10.2.3.54\n"
             "options timeout:1 attempts:1\n");
   // Names come from the hosts file only: the name servers above do not exist.
   WriteFile(gDir + "/nsswitch.conf", "hosts: files\n");
   // netnine gives a subnet written as a name something to resolve to. Another test rewrites this
   // file for a while and puts back the same text.
   WriteFile(gDir + "/hosts", "127.0.0.1 localhost\n10.9.0.0 netnine\n");
   // The files are bound one by one over those in /etc, so the C library's resolver reads the
   // private versions while the rest of /etc stays as it is.
   if (mount((gDir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
             nullptr) != 0 ||
       mount((gDir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
       mount((gDir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
             nullptr) != 0) {
      gSkip = std::string("bind mount refused: ") + strerror(errno);
      return false;
   }
   // The peers decide what counts as running: v1 is up, so v0 has a carrier, while v3 is left
   // down, so v2 is up but not running. d0 runs but has no IPv4 address. The second default route
   // has a metric of its own because the kernel refuses a second route with the same destination
   // and metric.
   const char *cmds =
      "ip link set lo up && "
      "ip link add v0 type veth peer name v1 && ip link set v1 up && "
      "ip addr add 10.2.3.4/24 dev v0 && ip addr add 10.2.3.5/24 dev v0 && "
      "ip link set v0 up && ip route add default via 10.2.3.1 dev v0 && "
      "ip link add v2 type veth peer name v3 && "
      "ip addr add 192.168.77.2/24 dev v2 && ip link set v2 up && "
      "ip route add default dev v2 scope global metric 50 && "
      "ip link add d0 type veth peer name d1 && ip link set d0 up && ip link set d1 up";
   // The commands are chained with &&, so the first one that fails ends the chain and gives a
   // nonzero status here.
   if (system(cmds) != 0) { gSkip = "ip could not set up the namespace"; return false; }
   // Comes last, so the library's root is moved only once the whole private host stands; after a
   // failure the library keeps the root it had.
   VNL_SetRoot(gDir.c_str());
   state = 1;
   return true;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and that
// has to be the test body. Once it has succeeded, the process stays in the private namespaces, so
// tests that run later are in them as well, whether they use the macro or not.
#define NEED_HOST()                                   \
   do {                                               \
      if (!EnterPrivateHost()) GTEST_SKIP() << gSkip; \
   } while (0)

// ---- Address lists ------------------------------------------------------------------

TEST(NetDetectAddrList, ParsesMasksOrderAndBadEntries)
{
   gLines.clear();
   NetDetect_SetLogFunction(Collect);
   NetDetect_SetLogErrors(TRUE);
   // One entry per rule of the parser: blanks around the address and the slash, an empty entry, a
   // length above 32, no length at all, length 0, and a length with a leading zero.
   NetDetectAddrList *l =
      NetDetectParseAddrListText(" 10.0.0.0 / 8 , ,10.1.0.0/33,192.168.1.7,10.4.0.0/0,1.2.0.0/016");
   ASSERT_NE(l, nullptr);
   std::vector<std::pair<std::string, uint32_t>> got;
   // Masks are kept in network byte order, so ntohl makes them comparable with plain constants: a
   // length of 8 reads as 0xFF000000.
   for (NetDetectAddrEntry *e = l->entries; e; e = e->next) got.push_back({e->name, ntohl(e->mask)});
   std::vector<std::pair<std::string, uint32_t>> want = {
      {"1.2.0.0", 0xFFFFFFFFu}, {"10.4.0.0", 0}, {"192.168.1.7", 0xFFFFFFFFu},
      {"10.1.0.0", 0xFFFFFFFFu}, {"10.0.0.0", 0xFF000000u}};
   EXPECT_EQ(got, want);
   EXPECT_TRUE(Logged("NETDETECT: Invalid netmask specified (33), using 32.\n"));
   EXPECT_TRUE(Logged("NETDETECT: Invalid netmask specified (016), using 32.\n"));
   EXPECT_TRUE(Logged("NETDETECT: Was given an empty hostname, skipping.\n"));
   NetDetectFreeAddrList(l);
   // With nothing but blank entries there is no list at all; the result is null and not an empty
   // list.
   EXPECT_EQ(NetDetectParseAddrListText(" , "), nullptr);
   NetDetect_SetLogFunction(nullptr);
}

TEST(NetDetectAddrList, CombinedSubnetsDropDuplicates)
{
   NetDetectAddrList *l = NetDetectNewAddrList("10.1.2.3/16,10.1.9.9/16,10.1.2.3");
   ASSERT_NE(l, nullptr);
   const NetDetectSubnetVec *v = NetDetectAddrListSubnets(l);
   ASSERT_EQ(v->count, 2u);
   std::set<std::pair<std::string, std::string>> s;
   for (uint32_t i = 0; i < v->count; i++) s.insert({Ip(v->nets[i].addr), Ip(v->nets[i].mask)});
   EXPECT_EQ(s, (std::set<std::pair<std::string, std::string>>{
                   {"10.1.0.0", "255.255.0.0"}, {"10.1.2.3", "255.255.255.255"}}));
   EXPECT_TRUE(l->allResolved);
   // The clone is a list of its own: it gives the same subnets and is freed separately from the
   // list it was made from.
   NetDetectAddrList *c = NetDetectCloneAddrList(l);
   EXPECT_EQ(NetDetectAddrListSubnets(c)->count, 2u);
   NetDetectFreeAddrList(c);
   NetDetectFreeAddrList(l);
}

// ---- Zones --------------------------------------------------------------------------

// Writes zone-description keys to the preferences or to a VM-database subtree.
class ConfigWriter {
public:
   // RunZoneCases deletes writers through this base type, so the destructor has to be virtual;
   // VmdbWriter relies on it to give back its context and database.
   virtual ~ConfigWriter() = default;
   virtual void Elem(int i) = 0;
   virtual void Str(int i, const char *field, const std::string &v) = 0;
   virtual void Int(int i, const char *field, int v) = 0;
   // Opens what was written so far for the zone loader. The caller releases the result with
   // NetDetect_FreeVmdbContext, and does so before the writer goes away.
   virtual NetDetectConfig *Open() = 0;
};

class PrefWriter : public ConfigWriter {
public:
   PrefWriter()
   {
      // The preference layers are process-wide and are set up by the first writer only. User
      // preferences are turned off before the initialisation, so that settings of whoever runs the
      // tests cannot leak into the results.
      static bool init = false;
      if (!init) {
         Preference_DisableUserPreferences();
         Preference_Init();
         init = true;
      }
      // Preferences outlive the writer, so each new one first blanks what an earlier case may have
      // left. The zone cases write indexes up to 10, and twelve elements cover that; a case using
      // index 12 or above would need a larger bound.
      for (int i = 0; i < 12; i++) {
         Set("zoneDescription" + std::to_string(i) + ".present=FALSE");
         Set("zoneDescription" + std::to_string(i) + ".key=-1");
         for (const char *f : {"name", "subnets", "domainName", "dnsServers", "winsServers",
                               "gateways", "dhcpServers"})
            Set("zoneDescription" + std::to_string(i) + "." + f + "=");
         for (const char *f : {"domainNameExactMatch", "minDnsServersToMatch",
                               "minWinsServersToMatch"})
            Set("zoneDescription" + std::to_string(i) + "." + f + "=0");
      }
   }
   void Set(const std::string &s) { Preference_SetFromString(s.c_str(), TRUE); }
   void Elem(int i) override
   {
      // An element needs its present flag as well as its key here, because the constructor has set
      // the flag to FALSE and the key to -1.
      Set("zoneDescription" + std::to_string(i) + ".present=TRUE");
      Set("zoneDescription" + std::to_string(i) + ".key=" + std::to_string(i));
   }
   void Str(int i, const char *f, const std::string &v) override
   {
      Set("zoneDescription" + std::to_string(i) + "." + f + "=" + v);
   }
   // Preference settings are handed over as text, so a number takes the same path as a string.
   void Int(int i, const char *f, int v) override { Str(i, f, std::to_string(v)); }
   NetDetectConfig *Open() override { return NetDetect_LoadUsingPreferences(); }
};

class VmdbWriter : public ConfigWriter {
public:
   VmdbWriter()
   {
      Vmdb_AllocDb(&db_);
      // The schema has to be declared before values can be set through the context. It mirrors the
      // paths that P builds: cfg, then zoneDescription, then a "#" node standing for the numbered
      // elements, then the fields.
      VmdbSchemaDeclState st;
      VmdbSchemaDeclState *s = &st;
      VmdbDeclState_Init(s, db_, "/", VMDB_ACCESS_READ);
      VmdbDeclState_Node(s, "t", 1, "cfg", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, "t", 1);
      VmdbDeclState_Node(s, "t", 1, "zoneDescription", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, "t", 1);
      VmdbDeclState_Node(s, "t", 1, "#", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, "t", 1);
      VmdbDeclState_Node(s, "t", 1, "key", VMDB_TYPE_INT, nullptr);
      for (const char *f : {"name", "subnets", "domainName", "dnsServers", "winsServers",
                            "gateways", "dhcpServers"})
         VmdbDeclState_Node(s, "t", 1, f, VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Node(s, "t", 1, "domainNameExactMatch", VMDB_TYPE_BOOL, nullptr);
      VmdbDeclState_Node(s, "t", 1, "minDnsServersToMatch", VMDB_TYPE_INT, nullptr);
      VmdbDeclState_Node(s, "t", 1, "minWinsServersToMatch", VMDB_TYPE_INT, nullptr);
      // Three ascents undo the three descents above, so the declaration finishes at the level
      // where it began.
      VmdbDeclState_Ascend(s, "t", 1);
      VmdbDeclState_Ascend(s, "t", 1);
      VmdbDeclState_Ascend(s, "t", 1);
      // The constructor cannot return a result, so a refused schema or context shows up as a
      // failed expectation of the test that is running.
      EXPECT_EQ(VmdbDeclState_Finish(s, "t", 1), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
   }
   ~VmdbWriter() override
   {
      // The context was allocated from the database, so it goes first.
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }
   // Builds the path of a field with element names that run against the keys: index 0 is "#50",
   // index 1 is "#49" and index 10 is "#40". A loader that took names or their order for the index
   // would pick the wrong zone.
   std::string P(int i, const char *f)
   {
      // Element names are not the indexes: the "key" child says which element it is.
      return "/cfg/zoneDescription/#" + std::to_string(50 - i) + "/" + f;
   }
   // Unlike the preferences, this tree is new for each writer, so the key alone is enough to bring
   // an element into being.
   void Elem(int i) override { EXPECT_EQ(Vmdb_SetInt(ctx_, P(i, "key").c_str(), i), 0); }
   void Str(int i, const char *f, const std::string &v) override
   {
      EXPECT_EQ(Vmdb_Set(ctx_, P(i, f).c_str(), v.c_str()), 0) << f;
   }
   void Int(int i, const char *f, int v) override
   {
      EXPECT_EQ(Vmdb_SetInt(ctx_, P(i, f).c_str(), v), 0) << f;
   }
   // The path ends in a slash and names the parent of zoneDescription, which the loader then finds
   // below it.
   NetDetectConfig *Open() override { return NetDetect_LoadUsingVmdb(ctx_, "/cfg/"); }

private:
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

struct ZoneCase {
   const char *what;
   // Writes the zones through the abstract writer, so the same case runs against the preferences
   // and the VM database.
   std::function<void(ConfigWriter &)> write;
   size_t loaded;  // descriptions loaded
   int expect;     // zone index detected, -1 the default
};

// Adapters in the namespace: lo 127.0.0.1; v0 10.2.3.4 and 10.2.3.5 with gateway 10.2.3.1
// (running); v2 192.168.77.2 (not running). DNS 10.2.3.53 and .54, domain
// corp.example.test.
const std::vector<ZoneCase> &ZoneCases()
{
   // Built on the first call and kept, so both zone tests run the same table. Each entry starts
   // from an empty configuration and lists just the fields it cares about.
   static const std::vector<ZoneCase> cases = {
      {"subnet zone 0 beats domain zone 1",
       [](ConfigWriter &w) {
          w.Elem(0); w.Str(0, "name", "office"); w.Str(0, "subnets", "10.0.0.0/8");
          w.Elem(1); w.Str(1, "name", "home"); w.Str(1, "domainName", "example");
       }, 2, 0},
      {"domain zone alone matches",
       [](ConfigWriter &w) {
          w.Elem(0); w.Str(0, "name", "away"); w.Str(0, "subnets", "172.16.0.0/12");
          // Without the exact flag a domain matches as a part of the host's domain and without
          // regard to case, so EXAMPLE.test fits corp.example.test.
          w.Elem(1); w.Str(1, "name", "home"); w.Str(1, "domainName", "EXAMPLE.test");
       }, 2, 1},
      {"WINS-only zone never matches",
       [](ConfigWriter &w) {
          // The address is one the host does have, as a name server, which shows that WINS servers
          // are not compared with that list.
          w.Elem(0); w.Str(0, "name", "wins"); w.Str(0, "winsServers", "10.2.3.53");
       }, 1, -1},
      {"two DNS servers required, one matches",
       [](ConfigWriter &w) {
          w.Elem(0); w.Str(0, "name", "dns"); w.Str(0, "dnsServers", "10.2.3.53,10.7.7.7");
          w.Int(0, "minDnsServersToMatch", 2);
       }, 1, -1},
      {"one DNS server required",
       [](ConfigWriter &w) {
          w.Elem(0); w.Str(0, "name", "dns"); w.Str(0, "dnsServers", "10.2.3.53,10.7.7.7");
          w.Int(0, "minDnsServersToMatch", 1);
       }, 1, 0},
      {"no DNS minimum",
       [](ConfigWriter &w) {
          // The first server listed is unknown to the host and the second is known. With no
          // minimum written, one hit anywhere in the list is enough.
          w.Elem(0); w.Str(0, "name", "dns"); w.Str(0, "dnsServers", "10.7.7.7,10.2.3.54");
       }, 1, 0},
      {"gateway and exact domain",
       [](ConfigWriter &w) {
          // Two criteria in one zone, and the host meets both: the gateway is the one of v0's
          // default route, and the domain is equal in full.
          w.Elem(0); w.Str(0, "name", "gw"); w.Str(0, "gateways", "10.2.3.1");
          w.Str(0, "domainName", "corp.example.test");
          w.Int(0, "domainNameExactMatch", 1);
       }, 1, 0},
      {"exact domain that only contains",
       [](ConfigWriter &w) {
          // example.test is only the tail of corp.example.test, so this zone would match as a
          // substring but not once the exact flag is set.
          w.Elem(0); w.Str(0, "name", "gw"); w.Str(0, "domainName", "example.test");
          w.Int(0, "domainNameExactMatch", 1);
       }, 1, -1},
      {"a not-running adapter is skipped",
       [](ConfigWriter &w) {
          w.Elem(0); w.Str(0, "name", "down"); w.Str(0, "subnets", "192.168.77.0/24");
       }, 1, -1},
      {"nameless element ends loading",
       [](ConfigWriter &w) {
          // Zone 0 does not fit the host, while elements 1 and 2 both would. The default result
          // therefore shows that loading stopped at element 1 and did not step over it to element
          // 2.
          w.Elem(0); w.Str(0, "name", "a"); w.Str(0, "subnets", "172.16.0.0/12");
          w.Elem(1); w.Str(1, "subnets", "10.0.0.0/8");
          w.Elem(2); w.Str(2, "name", "c"); w.Str(2, "subnets", "10.0.0.0/8");
       }, 1, -1},
      {"eleven zones load ten",
       [](ConfigWriter &w) {
          for (int i = 0; i < 11; i++) {
             w.Elem(i); w.Str(i, "name", "z" + std::to_string(i));
             // Only the eleventh zone, index 10, fits the host. With a limit of ten it is never
             // loaded, so the count is 10 and the result is the default.
             w.Str(i, "subnets", i == 10 ? "10.0.0.0/8" : "172.16.0.0/12");
          }
       }, 10, -1},
      {"names from the hosts file",
       [](ConfigWriter &w) {
          w.Elem(0); w.Str(0, "name", "nine"); w.Str(0, "subnets", "netnine/8");
       }, 1, 0},
   };
   return cases;
}

// Runs the whole table, with a new writer from make for each case. The ASSERT checks leave this
// helper at once, so a fatal failure also drops the remaining cases.
void RunZoneCases(ConfigWriter *(*make)())
{
   for (const ZoneCase &c : ZoneCases()) {
      SCOPED_TRACE(c.what);
      ConfigWriter *w = make();
      c.write(*w);
      NetDetectConfig *cfg = w->Open();
      ASSERT_NE(cfg, nullptr);
      NetDetectZoneDescription *zones = LoadZoneDescription(cfg);
      size_t n = 0;
      // The map is made with its default mapping first, then the zones are added in loading order.
      // No rule sets are needed, since only the choice of the zone is looked at here.
      NetDetectZoneMap *map = SetDefaultFilter(nullptr);
      for (NetDetectZoneDescription *z = zones; z; z = z->next, n++) {
         ASSERT_TRUE(AddZonedFilter(map, nullptr, z));
      }
      EXPECT_EQ(n, c.loaded);
      // Drops the messages of the loading phase, so the order check below sees those of the
      // detection alone.
      gLines.clear();
      NetDetectZoneMapping *m = nullptr;
      EXPECT_EQ(NetDetect_GetMappingForCurrentZone(FALSE, map, &m), 0);
      ASSERT_NE(m, nullptr);
      // -2 is neither a zone nor the default's -1, so an index that was never written cannot pass
      // for a result.
      int idx = -2;
      NetDetect_GetMappingZoneIndex(m, &idx);
      EXPECT_EQ(idx, c.expect);
      // Holds for the first case only, the one with two loaded zones where the lower one wins.
      // There the log tells whether the search really stopped early.
      if (c.expect == 0 && c.loaded == 2) {
         // Once zone 0 matched, no adapter is tested against zone 1 any more.
         auto at = std::find_if(gLines.begin(), gLines.end(), [](const std::string &l) {
            return l == "GetMappingForCurrentZone: Matched zone 0.\n";
         });
         ASSERT_NE(at, gLines.end());
         for (auto it = at; it != gLines.end(); ++it) {
            EXPECT_EQ(it->find("against zone 1"), std::string::npos) << *it;
         }
      }
      // Mappings keep a pointer to the zone description they were added with, so the map goes
      // before the descriptions. The configuration goes before its writer, whose destructor may
      // free the context it was opened on.
      NetDetect_FreeZoneMappings(map);
      NetDetect_FreeZoneDescriptions(zones);
      NetDetect_FreeVmdbContext(cfg);
      delete w;
   }
}

class NetDetectZones : public testing::Test {
protected:
   // Details are switched on because the zone tests read the detection messages as well as the
   // results. TearDown undoes all of it, even after a failed assertion, so other tests start with
   // logging off.
   void SetUp() override
   {
      NetDetect_SetLogFunction(Collect);
      NetDetect_SetLogDetails(TRUE);
      NetDetect_SetLogErrors(TRUE);
      NetDetect_SetLogInitial(TRUE);
   }
   void TearDown() override
   {
      NetDetect_SetLogFunction(nullptr);
      NetDetect_SetLogDetails(FALSE);
      NetDetect_SetLogErrors(FALSE);
      NetDetect_SetLogInitial(FALSE);
   }
};

TEST_F(NetDetectZones, FromPreferences)
{
   NEED_HOST();
   // A lambda without captures converts to the plain function pointer that RunZoneCases takes.
   RunZoneCases([]() -> ConfigWriter * { return new PrefWriter(); });
}

TEST_F(NetDetectZones, FromVmdbSubtree)
{
   NEED_HOST();
   RunZoneCases([]() -> ConfigWriter * { return new VmdbWriter(); });
}

// Needs no private host: with no zones in the map the answer is the default mapping, and the
// absence of adapter lines in the log shows that the machine's network was not consulted.
TEST_F(NetDetectZones, NoMappingsGivesDefaultWithoutReadingAdapters)
{
   NetDetectZoneMap *map = SetDefaultFilter(nullptr);
   gLines.clear();
   NetDetectZoneMapping *m = nullptr;
   EXPECT_EQ(NetDetect_GetMappingForCurrentZone(FALSE, map, &m), 0);
   EXPECT_EQ(m, map->defaultMapping);
   EXPECT_FALSE(Logged("Adapter"));
   // Starts as a non-null pointer, so the null found afterwards must have been written by the
   // call.
   char *name = (char *)"x";
   NetDetect_GetMappingZoneName(m, &name);
   EXPECT_EQ(name, nullptr);
   NetDetect_FreeZoneMappings(map);
}

TEST_F(NetDetectZones, UnresolvedSubnetIsRetriedAtNextDetection)
{
   NEED_HOST();
   PrefWriter w;
   // latenet is not in the hosts file yet, and nsswitch.conf allows no other source, so the name
   // is certain not to resolve now.
   w.Elem(0); w.Str(0, "name", "late"); w.Str(0, "subnets", "latenet/24");
   NetDetectConfig *cfg = w.Open();
   NetDetectZoneDescription *zones = LoadZoneDescription(cfg);
   ASSERT_NE(zones, nullptr);
   // Loading keeps a zone whose subnet is unresolved and marks the list, which is what allows a
   // later detection to try again.
   EXPECT_FALSE(zones->subnets->allResolved);
   NetDetectZoneMap *map = SetDefaultFilter(nullptr);
   AddZonedFilter(map, nullptr, zones);
   NetDetectZoneMapping *m = nullptr;
   EXPECT_EQ(NetDetect_GetMappingForCurrentZone(FALSE, map, &m), 0);
   EXPECT_EQ(m, map->defaultMapping);
   // Written in place: the bind mount keeps showing the same file.
   WriteFile(gDir + "/hosts", "127.0.0.1 localhost\n10.9.0.0 netnine\n10.2.3.0 latenet\n");
   EXPECT_EQ(NetDetect_GetMappingForCurrentZone(FALSE, map, &m), 0);
   EXPECT_EQ(m->zoneIndex, 0);
   // The hosts file is shared by the tests that run in this namespace, so the extra name is taken
   // out again.
   WriteFile(gDir + "/hosts", "127.0.0.1 localhost\n10.9.0.0 netnine\n");
   NetDetect_FreeZoneMappings(map);
   NetDetect_FreeZoneDescriptions(zones);
   NetDetect_FreeVmdbContext(cfg);
}

// ---- Host information ---------------------------------------------------------------

TEST(NetDetectLinux, AdaptersMatchIpOracle)
{
   NEED_HOST();
   // ifindex label address, from ip's JSON.
   std::string addrs = Shell(
      "ip -j -4 addr | python3 -c 'import json,sys\n"
      "for i in json.load(sys.stdin):\n"
      " for a in i.get(\"addr_info\",[]):\n"
      "  print(i[\"ifindex\"], a[\"local\"])'");
   // Turns the default routes of the main table into lines of ifindex and gateway. Routes name the
   // device, so its index is looked up in a second call of ip, and a route without a gateway is
   // written as 0.0.0.0.
   std::string routes = Shell(
      "ip -j route show table main default | python3 -c 'import json,sys,subprocess\n"
      "idx={l[\"ifname\"]:l[\"ifindex\"] for l in json.loads(subprocess.check_output([\"ip\",\"-j\",\"link\"]))}\n"
      "for r in json.load(sys.stdin):\n"
      " print(idx[r[\"dev\"]], r.get(\"gateway\",\"0.0.0.0\"))'");
   std::string running = Shell(
      "ip -j link | python3 -c 'import json,sys\n"
      "for l in json.load(sys.stdin):\n"
      " print(l[\"ifindex\"], int(\"RUNNING\" in l.get(\"flags\",[]) or l.get(\"operstate\")==\"UP\" or (l[\"ifname\"]==\"lo\")))'");
   // Guards against an empty comparison: if ip or python3 did not work, both sides might otherwise
   // agree on nothing.
   ASSERT_FALSE(addrs.empty());
   NetDetectLinuxAdapterSet *set = nullptr;
   uint32_t n = 0;
   ASSERT_TRUE(NetDetectLinuxInit(&set, &n));
   std::set<std::string> gotAddrs, gotRoutes;
   std::set<int> indexes;
   for (uint32_t i = 0; i < n; i++) {
      NetDetectAddrVec v;
      ASSERT_TRUE(NetDetectLinux_GetAdapterAddrs(set, i, &v));
      // The index in front ties an address to its adapter, so an address reported for the wrong
      // adapter makes the sets differ.
      for (auto &a : Vec(v)) gotAddrs.insert(std::to_string(set->adapters[i].index) + " " + a);
      // v is filled by one getter after another, so it is emptied before the next one takes it
      // over.
      NetDetectAddrVecFree(&v);
      ASSERT_TRUE(NetDetectLinux_GetAdapterGateways(set, i, &v));
      for (auto &a : Vec(v)) gotRoutes.insert(std::to_string(set->adapters[i].index) + " " + a);
      NetDetectAddrVecFree(&v);
      // v0 has two addresses, yet it must be one adapter with both and not two entries with the
      // same index.
      EXPECT_TRUE(indexes.insert(set->adapters[i].index).second) << "listed twice";
      ASSERT_TRUE(NetDetectLinux_GetAdapterDNSServers(set, i, &v));
      // The name servers and the domain come from resolv.conf, which belongs to the host as a
      // whole, so the same values are expected for whichever adapter is asked.
      EXPECT_EQ(Vec(v), (std::set<std::string>{"10.2.3.53", "10.2.3.54"}));
      NetDetectAddrVecFree(&v);
      char *dom = nullptr;
      NetDetectLinux_GetDomainName(set, i, &dom);
      EXPECT_STREQ(dom, "corp.example.test");
      // The domain name is handed out as a malloc'ed string that the caller frees.
      free(dom);
      if (strcmp(set->adapters[i].name, "v0") == 0) {
         EXPECT_TRUE(NetDetectLinux_IsAdapterConnected(set, i));
      }
      if (strcmp(set->adapters[i].name, "v2") == 0) {
         EXPECT_FALSE(NetDetectLinux_IsAdapterConnected(set, i));  // peer v3 is down
      }
      // d0 is up and running but has no IPv4 address, and such links are not to be listed.
      EXPECT_STRNE(set->adapters[i].name, "d0");
   }
   std::set<std::string> wantAddrs, wantRoutes;
   // Splits both outputs at their newlines; the comparison with &addrs decides which set a line
   // goes to. Text after the last newline would be ignored, and print always ends its line.
   for (std::string *src : {&addrs, &routes}) {
      size_t p = 0, e;
      while ((e = src->find('\n', p)) != std::string::npos) {
         (src == &addrs ? wantAddrs : wantRoutes).insert(src->substr(p, e - p));
         p = e + 1;
      }
   }
   EXPECT_EQ(gotAddrs, wantAddrs);
   EXPECT_EQ(gotRoutes, wantRoutes);
   // Names the v2 case outright, so it stays covered even if both sets were to lose that route in
   // the same way.
   EXPECT_TRUE(gotRoutes.count(std::to_string(if_nametoindex("v2")) + " 0.0.0.0"));
   (void)running;
   NetDetectLinux_FreeAdapters(set);
}

// ---- Lease files --------------------------------------------------------------------

NetDetectLinuxAdapter OneAdapter(const char *addr)
{
   NetDetectLinuxAdapter a;
   // Clears the whole structure first, so the address vectors start empty and NetDetectAddrVecAdd
   // can grow them from nothing.
   memset(&a, 0, sizeof a);
   NetDetectAddrVecAdd(&a.addrs, inet_addr(addr));
   return a;
}

// The adapter was returned by value and owns its vectors, so it is freed once per OneAdapter call.
// dhcpServers is included because the lease parsers fill it.
void FreeAdapter(NetDetectLinuxAdapter &a)
{
   NetDetectAddrVecFree(&a.addrs);
   NetDetectAddrVecFree(&a.dhcpServers);
}

TEST(NetDetectLeases, IscLastLeaseOnly)
{
   struct {
      const char *what, *text;
      std::set<std::string> want;
   } cases[] = {
      {"last lease is ours",
       "lease {\n  fixed-address 10.0.0.9;\n  option dhcp-server-identifier 10.0.0.99;\n}\n"
       "lease {\n  interface \"v0\";\n  fixed-address 10.2.3.4;\n"
       "  option dhcp-server-identifier 10.2.3.200;\n  option domain-name \"corp\";\n}\n",
       {"10.2.3.200"}},
      {"last lease for another address",
       "lease {\n  fixed-address 10.2.3.4;\n  option dhcp-server-identifier 10.2.3.200;\n}\n"
       "lease {\n  fixed-address 10.0.0.9;\n  option dhcp-server-identifier 10.0.0.99;\n}\n",
       {}},
      {"loopback server identifier",
       "lease {\n  fixed-address 10.2.3.4;\n  option dhcp-server-identifier 127.0.0.1;\n}\n",
       {}},
      {"no lease block", "fixed-address 10.2.3.4;\noption dhcp-server-identifier 10.1.1.1;\n",
       {"10.1.1.1"}},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      NetDetectLinuxAdapter a = OneAdapter("10.2.3.4");
      // Takes the text with its length and adds what it finds to the adapter's dhcpServers, so
      // each case starts with a new adapter.
      NetDetectLinuxParseISCLeases(c.text, strlen(c.text), &a);
      EXPECT_EQ(Vec(a.dhcpServers), c.want);
      FreeAdapter(a);
   }
}

TEST(NetDetectLeases, DhcpcdInfo)
{
   const char *ours = "IPADDR='10.2.3.4'\nNETMASK='255.255.255.0'\nDHCPSID='10.2.3.201'\n"
                      "DOMAIN='corp'\n";
   // Same server, other address: the file describes a lease this adapter does not hold, so its
   // server must not be taken.
   const char *other = "IPADDR='10.0.0.9'\nDHCPSID='10.2.3.201'\n";
   NetDetectLinuxAdapter a = OneAdapter("10.2.3.4");
   NetDetectLinuxParseDhcpcdInfo(ours, strlen(ours), &a);
   EXPECT_EQ(Vec(a.dhcpServers), (std::set<std::string>{"10.2.3.201"}));
   FreeAdapter(a);
   a = OneAdapter("10.2.3.4");
   NetDetectLinuxParseDhcpcdInfo(other, strlen(other), &a);
   EXPECT_TRUE(a.dhcpServers.count == 0);
   FreeAdapter(a);
}

// The client type is looked for below the private root until a lease directory appears.
TEST(NetDetectLeases, TypeFoundOnceLeaseDirectoryAppears)
{
   NEED_HOST();
   // The detected client type is remembered between initialisations; without the reset a type
   // found by an earlier test would still stand.
   NetDetectLinuxResetDHCPType();
   NetDetectLinuxAdapterSet *set = nullptr;
   uint32_t n;
   ASSERT_TRUE(NetDetectLinuxInit(&set, &n));
   // Nothing below the private root hints at a client yet. The unknown state must not be final, or
   // the second initialisation below would not look again.
   EXPECT_EQ(NetDetectLinuxGetDHCPType(), NETDETECT_DHCP_UNKNOWN);
   NetDetectLinux_FreeAdapters(set);
   ASSERT_EQ(system(("mkdir -p " + gDir + "/var/lib/dhcpcd").c_str()), 0);
   WriteFile(gDir + "/var/lib/dhcpcd/dhcpcd-v0.info",
             "IPADDR='10.2.3.5'\nDHCPSID='10.2.3.202'\n");
   ASSERT_TRUE(NetDetectLinuxInit(&set, &n));
   EXPECT_EQ(NetDetectLinuxGetDHCPType(), NETDETECT_DHCP_DHCPCD);
   bool seen = false;
   // The set may hold the adapters in any order, so v0 is searched by name, and seen makes sure
   // that the check inside the loop did run.
   for (uint32_t i = 0; i < n; i++) {
      if (strcmp(set->adapters[i].name, "v0") != 0) continue;
      NetDetectAddrVec v;
      NetDetectLinux_GetAdapterDHCPServers(set, i, &v);
      EXPECT_EQ(Vec(v), (std::set<std::string>{"10.2.3.202"}));
      NetDetectAddrVecFree(&v);
      seen = true;
   }
   EXPECT_TRUE(seen);
   NetDetectLinux_FreeAdapters(set);
   // The directory and the remembered type both go, since either would steer the dhclient test
   // towards dhcpcd.
   system(("rm -rf " + gDir + "/var").c_str());
   NetDetectLinuxResetDHCPType();
}

TEST(NetDetectLeases, AddressTexts)
{
   NetDetectAddrVec v = {0, 0, nullptr};
   for (const char *t : {"", "1.2.3", "0.0.0.0", "127.0.0.5", "255.255.255.255", "bogus.text",
                         "10.1.2.3", "10.1.2.3", "10.1.2.4xxxxxxxxxxxxxxxx"})
      AddIPV4AddrStringIfValid(t, &v);
   // A null text is allowed and adds nothing.
   AddIPV4AddrStringIfValid(nullptr, &v);
   EXPECT_EQ(Vec(v), (std::set<std::string>{"10.1.2.3"}));
   EXPECT_TRUE(CheckIfAddrPresent("10.1.2.3", &v));
   EXPECT_FALSE(CheckIfAddrPresent("10.1.2.9", &v));
   EXPECT_FALSE(CheckIfAddrPresent(nullptr, &v));
   NetDetectAddrVecFree(&v);
}

// ---- Filter requests ----------------------------------------------------------------

std::vector<uint32_t> Words(uint8_t *r, size_t len)
{
   std::vector<uint32_t> w(len / 4);
   memcpy(w.data(), r, len);
   free(r);
   return w;
}

std::vector<uint32_t> AddRule(uint32_t id, const NetFilterRule *rule)
{
   size_t len = 0;
   uint8_t *r = NetFilterBuildAddRule(id, rule, &len);
   return Words(r, len);
}

// In these records the third word is the length of the whole record in bytes: five words make 20,
// four make 16 and six make 24. Create, delete and state carry the filter id in the fourth word.
TEST(NetFilterRequests, FixedRecords)
{
   size_t len;
   uint8_t *r = NetFilterBuildCreate(2, FALSE, &len);
   EXPECT_EQ(Words(r, len), (std::vector<uint32_t>{0x1000, 1, 20, 2, 0x2001}));
   r = NetFilterBuildCreate(1, TRUE, &len);
   EXPECT_EQ(Words(r, len), (std::vector<uint32_t>{0x1000, 1, 20, 1, 0x2002}));
   r = NetFilterBuildDelete(1, &len);
   EXPECT_EQ(Words(r, len), (std::vector<uint32_t>{0x1001, 1, 16, 1}));
   r = NetFilterBuildState(2, TRUE, &len);
   EXPECT_EQ(Words(r, len), (std::vector<uint32_t>{0x1004, 1, 24, 2, 0x2000, 0x4001}));
   r = NetFilterBuildState(1, FALSE, &len);
   EXPECT_EQ(Words(r, len), (std::vector<uint32_t>{0x1004, 1, 24, 1, 0x2000, 0x4002}));
   r = NetFilterBuildLog(TRUE, &len);
   EXPECT_EQ(Words(r, len), (std::vector<uint32_t>{0x1005, 1, 16, 3}));
   r = NetFilterBuildLog(FALSE, &len);
   EXPECT_EQ(Words(r, len), (std::vector<uint32_t>{0x1005, 1, 16, 0}));
}

TEST(NetFilterRequests, AddRulePortsAndAddresses)
{
   const uint32_t ANY = 0xFFFFFFFFu;
   NetFilterRule rule;
   memset(&rule, 0, sizeof rule);
   // The allow flag and the direction each become a code of their own in the record: allow gives
   // 0x2002 and deny 0x2001, outbound gives 0x3002 and both directions 0x3003.
   rule.allow = 1;
   rule.direction = NETFILTER_DIR_OUT;
   rule.proto = 6;
   rule.addrs = NetDetectNewAddrList("10.5.0.0/16");
   rule.localPorts = NetFilterParsePortRanges("80,443");
   rule.remotePorts = NetFilterParsePortRanges("1024-65535");
   size_t len;
   // Each local range is paired with each remote one: two local and one remote give two groups of
   // four words. The length is nine fixed words or 36 bytes, plus 8 for the address and its mask,
   // plus 2 times 16 for the ports, together 76.
   EXPECT_EQ(AddRule(1, &rule),
             (std::vector<uint32_t>{0x1002, 1, 36 + 8 + 32, 1, 0x2002, 0x3002, 1, 6, 2,
                                    inet_addr("10.5.0.0"), inet_addr("255.255.0.0"),
                                    80, 80, 1024, 65535, 443, 443, 1024, 65535}));
   NetFilterFreePortRanges(rule.remotePorts);
   // A range that spans all ports is not sent as 0 and 65535 but as the all-ones value on both
   // ends, the same that stands for ports that do not apply.
   rule.remotePorts = NetFilterParsePortRanges("0-65535");
   EXPECT_EQ(AddRule(1, &rule),
             (std::vector<uint32_t>{0x1002, 1, 76, 1, 0x2002, 0x3002, 1, 6, 2,
                                    inet_addr("10.5.0.0"), inet_addr("255.255.0.0"),
                                    80, 80, ANY, ANY, 443, 443, ANY, ANY}));
   // ICMP ignores the ports; no address list means any address.
   rule.proto = 1;
   rule.allow = 0;
   rule.direction = NETFILTER_DIR_BOTH;
   NetDetectFreeAddrList(rule.addrs);
   // The list has just been freed and the rule is used again below, so the pointer must not be
   // left behind. Null gives one address entry with address and mask 0.
   rule.addrs = nullptr;
   // The local ports are still set, yet a single wildcard group is sent, because protocol 1 has no
   // ports. The length is 36 + 8 + 16 = 60.
   EXPECT_EQ(AddRule(2, &rule),
             (std::vector<uint32_t>{0x1002, 1, 60, 2, 0x2001, 0x3003, 1, 1, 1, 0, 0,
                                    ANY, ANY, ANY, ANY}));
   NetFilterFreePortRanges(rule.localPorts);
   NetFilterFreePortRanges(rule.remotePorts);
}

TEST(NetFilterRuleSets, PortTextAndBlocking)
{
   // The parser drops no entry: a word that is no number counts as port 0, and a number beyond 16
   // bits keeps its low part, so 70000 is stored as 70000 - 65536 = 4464.
   NetFilterPortList *p = NetFilterParsePortRanges("22,8000-8080,http,70000");
   ASSERT_NE(p, nullptr);
   ASSERT_EQ(p->count, 4u);
   EXPECT_EQ(p->ranges[0].low, 22); EXPECT_EQ(p->ranges[0].high, 22);
   EXPECT_EQ(p->ranges[1].low, 8000); EXPECT_EQ(p->ranges[1].high, 8080);
   EXPECT_EQ(p->ranges[2].low, 0);
   EXPECT_EQ(p->ranges[3].low, (uint16_t)70000);
   NetFilterFreePortRanges(p);

   NetFilterRule rules[2];
   memset(rules, 0, sizeof rules);
   rules[0].allow = 1;
   rules[1].allow = 0;
   // Names below .invalid are reserved and never resolve, so this deny rule has no address to act
   // on.
   rules[1].addrs = NetDetectNewAddrList("no-such-host.invalid");
   NetFilterRuleSet set = {TRUE, 2, rules};
   EXPECT_FALSE(NetFilter_BlocksTraffic(&set));  // deny rule resolved to nothing
   // When the default is to deny, traffic is blocked whatever the rules resolve to.
   set.defaultAllow = FALSE;
   EXPECT_TRUE(NetFilter_BlocksTraffic(&set));
   NetDetectFreeAddrList(rules[1].addrs);
   rules[1].addrs = NetDetectNewAddrList("10.0.0.1");
   set.defaultAllow = TRUE;
   // With a default of allow, one deny rule that has an address is enough to count as blocking.
   EXPECT_TRUE(NetFilter_BlocksTraffic(&set));
   NetDetectFreeAddrList(rules[1].addrs);
}

// ---- Drop lines ---------------------------------------------------------------------

TEST(NetFilterDropLines, Texts)
{
   NetDetect_SetLogFunction(Collect);
   NetDetect_SetLogDetails(FALSE);
   gLines.clear();
   // With details off a drop must leave no line at all.
   NetDetect_LogDropIPv6(80);
   EXPECT_TRUE(gLines.empty());
   NetDetect_SetLogDetails(TRUE);

   // An ARP reply of 28 bytes: four fixed fields and the operation in the first 8, then sender
   // hardware and IP address, then the target's. That is why 7, 27 and 28 available bytes give
   // three different lines below.
   const uint8_t arp[28] = {0, 1, 8, 0, 6, 4, 0, 2, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01,
                            10, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 10, 0, 0, 2};
   // An IPv4 header of 20 bytes followed by a UDP header. 0x45 is version 4 with five header
   // words, 0x40 0x05 holds flags 2 and offset 5, and the ports are 0x04d2, which is 1234, and 53.
   const uint8_t udp[28] = {0x45, 0x10, 0, 28, 0x12, 0x34, 0x40, 0x05, 64, 17, 0, 0,
                            192, 168, 1, 2, 10, 0, 0, 3, 0x04, 0xd2, 0, 53, 0, 8, 0, 0};
   uint8_t opt[24];
   memcpy(opt, udp, 24);
   // 0x46 declares six header words, so the header has options and fills all 24 bytes; the line
   // then gives the protocol number in place of the ports.
   opt[0] = 0x46;
   uint8_t icmp[24];
   memcpy(icmp, udp, 24);
   // Byte 9 of an IPv4 header is the protocol; 1 is ICMP.
   icmp[9] = 1;
   uint8_t v6[20];
   memcpy(v6, udp, 20);
   // The upper half of the first byte is the version. A 6 there makes the IPv4 logger report the
   // packet as IPv6, whatever the rest holds.
   v6[0] = 0x65;
   // The calls are wrapped in functions, so that each runs inside the loop after the log was
   // cleared, and the last one can switch packet headers on for itself alone. Numbers are padded
   // to a fixed width, so the blanks in the texts count.
   struct {
      std::function<void()> call;
      std::string want;
   } cases[] = {
      {[] { NetDetect_LogDropOther(0x88cc, 60); }, "DROP EtherType 0x88cc length   60\n"},
      {[] { NetDetect_LogDropIPv6(1500); }, "DROP IPv6 length 1500\n"},
      {[&] { NetDetect_LogDropArp(arp, 7, 42); }, "DROP ARP length   42\n"},
      {[&] { NetDetect_LogDropArp(arp, 28, 42); },
       "DROP ARP ArpReply srcIP  10.  0.  0.  1 targetIP  10.  0.  0.  2 sourceHw "
       "aa:bb:cc:dd:ee:01 targetHw 11:22:33:44:55:66\n"},
      {[&] { NetDetect_LogDropArp(arp, 27, 42); },
       "DROP ARP length   42 hwAddr 0x0001 protoAddr 0x0800 hwLen   6 protoLen   4\n"},
      {[&] { NetDetect_LogDropIPv4(udp, 19, 60); }, "DROP unknown length   60\n"},
      {[&] { NetDetect_LogDropIPv4(v6, 20, 60); }, "DROP IPv6 length   60\n"},
      {[&] { NetDetect_LogDropIPv4(opt, 24, 60); },
       "DROP IPv4 length   60 src 192.168.  1.  2 dst  10.  0.  0.  3 proto 17\n"},
      {[&] { NetDetect_LogDropIPv4(icmp, 24, 60); },
       "DROP IPv4 length   60 src 192.168.  1.  2 dst  10.  0.  0.  3 ICMP\n"},
      {[&] { NetDetect_LogDropIPv4(udp, 28, 60); },
       "DROP IPv4 length   60 src 192.168.  1.  2 dst  10.  0.  0.  3 UDP srcPort  1234 "
       "dstPort    53\n"},
      {[&] {
          NetDetect_SetLogPacketHeaders(TRUE);
          NetDetect_LogDropIPv4(udp, 28, 60);
          NetDetect_SetLogPacketHeaders(FALSE);
       },
       "DROP IPv4 length   60 src 192.168.  1.  2 dst  10.  0.  0.  3 UDP srcPort  1234 "
       "dstPort    53 ipLen    28 tos  16 id 0x1234 flags 0x0002 offset     5 ttl  64\n"},
   };
   for (auto &c : cases) {
      gLines.clear();
      c.call();
      // A drop is one line in one logging call; the assertion also keeps gLines[0] from being read
      // when nothing was logged.
      ASSERT_EQ(gLines.size(), 1u) << c.want;
      EXPECT_EQ(gLines[0], c.want);
   }
   NetDetect_SetLogDetails(FALSE);
   NetDetect_SetLogFunction(nullptr);
}

}  // namespace

// ---- Filter on real traffic ---------------------------------------------------------

namespace {

// True only for a complete answer with status 200. A connection whose packets are dropped is given
// up after one second, so a false result can take that long.
bool Connects(int port)
{
   return Shell("curl -s -o /dev/null --max-time 1 -w '%{http_code}' http://127.0.0.1:" +
                std::to_string(port) + "/") == "200";
}

NetFilterRule TcpRule(const char *local, const char *remote)
{
   NetFilterRule r;
   memset(&r, 0, sizeof r);
   r.allow = 1;
   r.direction = NETFILTER_DIR_BOTH;
   r.proto = 6;
   r.addrs = NetDetectNewAddrList("127.0.0.1");
   r.localPorts = NetFilterParsePortRanges(local);
   r.remotePorts = NetFilterParsePortRanges(remote);
   return r;
}

void FreeRules(NetFilterRule *r, int n)
{
   for (int i = 0; i < n; i++) {
      NetDetectFreeAddrList(r[i].addrs);
      NetFilterFreePortRanges(r[i].localPorts);
      NetFilterFreePortRanges(r[i].remotePorts);
   }
}

}  // namespace

// Goes through the life of a host filter against real connections: install, reinstall, logging,
// lifting, closing, and clearing up after a process that died. The steps build on each other,
// since the ids and the table contents depend on what was installed before.
TEST(NetFilterTraffic, DefaultDenyWithAllowRuleAndGaplessReinstall)
{
   NEED_HOST();
   // Having the private host does not mean that nf_tables can be reached, so that is probed on its
   // own.
   if (system("nft list tables >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "nft cannot reach nf_tables here";
   }
   std::string dev = gDir + "/dev";
   mkdir(dev.c_str(), 0755);
   // The filter's device node is placed in dev below the private root, on a tmpfs of its own.
   // Making device nodes can be refused even to root inside a container, hence the skip.
   if (mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=755") != 0 ||
       mknod((dev + "/lanx0").c_str(), S_IFCHR | 0600, makedev(119, 0)) != 0) {
      GTEST_SKIP() << "cannot make the filter device node: " << strerror(errno);
   }
   // Two web servers on loopback, one allowed, one not.
   std::string www = gDir + "/www";
   mkdir(www.c_str(), 0755);
   WriteFile(www + "/index.html", "ok\n");
   // Each server's pid goes to a file in the scratch directory, from which the end of the test
   // reads it to stop the server.
   ASSERT_EQ(system(("cd " + www + " && (python3 -m http.server 80 --bind 127.0.0.1 "
                     ">/dev/null 2>&1 & echo $! > ../srv80; python3 -m http.server 8080 "
                     "--bind 127.0.0.1 >/dev/null 2>&1 & echo $! > ../srv8080)").c_str()),
             0);
   bool up = false;
   // The servers need a moment to start listening. Both are waited for, because a refused
   // connection to 8080 later has to be the work of the filter and not of a late server.
   for (int i = 0; i < 100 && !up; i++) {
      up = Connects(80) && Connects(8080);
      if (!up) usleep(50000);
   }
   ASSERT_TRUE(up);

   NetFilterHandle *h = NetFilter_OpenHostFilter();
   ASSERT_NE(h, nullptr);
   // On loopback both ends of a connection are this host. A packet to the server has 80 as the
   // remote port when it leaves and as the local port when it arrives, and the answer the other
   // way round, so both rules are needed.
   NetFilterRule rules[2] = {TcpRule("80", nullptr), TcpRule(nullptr, "80")};
   NetFilterRuleSet deny = {FALSE, 2, rules};
   NetFilter_SetHostTrafficFilter(h, &deny);
   // The installed id alternates: 1, then 2, then 1 again. A reinstall takes the id that the
   // current filter does not have.
   EXPECT_EQ(NetFilter_InstalledId(h), 1);
   EXPECT_NE(Shell("nft list table ip lanx_hostfilter 2>/dev/null").find("dport 80"),
             std::string::npos);
   EXPECT_TRUE(Connects(80));
   EXPECT_FALSE(Connects(8080));
   // The rules cover TCP only, so a ping falls to the default and is dropped.
   EXPECT_NE(system("ping -c1 -W1 127.0.0.1 >/dev/null 2>&1"), 0);
   NetFilter_SetHostTrafficFilter(h, &deny);
   EXPECT_EQ(NetFilter_InstalledId(h), 2);
   NetFilter_SetHostTrafficFilter(h, &deny);
   EXPECT_EQ(NetFilter_InstalledId(h), 1);
   EXPECT_TRUE(NetFilter_SetHostTrafficFilterLog(h, TRUE));
   // Logging shows up as a log statement in the table of the filter that is already installed; no
   // reinstall is needed.
   EXPECT_NE(Shell("nft list table ip lanx_hostfilter 2>/dev/null").find("log prefix"),
             std::string::npos);
   EXPECT_TRUE(NetFilter_SetHostTrafficFilterLog(h, FALSE));

   // Reinstalling while a client keeps connecting to the allowed port loses nothing.
   std::string loop = Shell("(for i in $(seq 1 200); do curl -s -o /dev/null --max-time 2 "
                            "-w '%{http_code}\\n' http://127.0.0.1:80/ || echo fail; done) "
                            "> " + gDir + "/loop.out 2>&1 & echo $!");
   while (!loop.empty() && loop.back() == '\n') loop.pop_back();
   // Fifty reinstalls while the client is busy; a moment without any filter would let traffic
   // through, and one with the deny default but no rules would break a connection.
   for (int i = 0; i < 50; i++) NetFilter_SetHostTrafficFilter(h, &deny);
   // The client loop ends by itself: at most 200 tries of at most 2 s each.
   ASSERT_EQ(system(("for i in $(seq 1 2000); do kill -0 " + loop +
                     " 2>/dev/null || break; sleep 0.05; done").c_str()), 0);
   // Counts equal result lines, so a failure message shows how many tries went wrong and not 200
   // single lines.
   std::string out = Shell("sort " + gDir + "/loop.out | uniq -c");
   // The loop prints fail when curl ends with an error, and curl itself prints 000 when it got no
   // HTTP answer, so either text means a lost connection.
   EXPECT_EQ(out.find("fail"), std::string::npos) << out;
   EXPECT_EQ(out.find("000"), std::string::npos) << out;

   // Default allow with only allow rules unblocks instead.
   NetFilterRuleSet allow = {TRUE, 2, rules};
   // This rule set blocks nothing, so in place of an empty filter the table is removed altogether.
   NetFilter_SetHostTrafficFilter(h, &allow);
   EXPECT_EQ(Shell("nft list table ip lanx_hostfilter 2>/dev/null"), "");
   EXPECT_TRUE(Connects(8080));
   // A filter is installed once more so that closing the handle has something to remove.
   NetFilter_SetHostTrafficFilter(h, &deny);
   NetFilter_CloseHostFilter(h);
   EXPECT_EQ(Shell("nft list table ip lanx_hostfilter 2>/dev/null"), "");
   EXPECT_TRUE(Connects(8080));

   // A process that dies without closing leaves its filter; the next handle clears it.
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      NetFilterHandle *c = NetFilter_OpenHostFilter();
      if (c != nullptr) NetFilter_SetHostTrafficFilter(c, &deny);
      // _exit skips the exit handlers; a normal exit in the child would run the one that deletes
      // the scratch directory the parent still uses. The handle is left open on purpose and the
      // status says whether the filter was in place.
      _exit(c != nullptr && NetFilter_InstalledId(c) == 1 ? 0 : 1);
   }
   int st = 0;
   ASSERT_EQ(waitpid(child, &st, 0), child);
   ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
   // The child is gone and its filter still blocks, which is the state that the next open has to
   // deal with.
   EXPECT_FALSE(Connects(8080));
   // Opening alone is enough to remove the old table; no rule set has been given to this handle
   // yet.
   h = NetFilter_OpenHostFilter();
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Shell("nft list table ip lanx_hostfilter 2>/dev/null"), "");
   EXPECT_TRUE(Connects(8080));
   NetFilter_CloseHostFilter(h);
   FreeRules(rules, 2);
   for (const char *srv : {"/srv80", "/srv8080"}) {
      // The servers run in this process's own network namespace, so its link is the one to compare
      // with.
      SignalIfInNet(ReadText(gDir + srv), NetOf("self"), SIGTERM);
   }
   umount(dev.c_str());
}

// A real dhclient leases from dnsmasq in a peer namespace; the lease file it writes in
// the ISC layout names dnsmasq as the adapter's DHCP server.
TEST(NetDetectLeases, DhclientLeaseFromDnsmasq)
{
   NEED_HOST();
   if (system("command -v dhclient >/dev/null && command -v dnsmasq >/dev/null") != 0) {
      GTEST_SKIP() << "dhclient or dnsmasq missing";
   }
   // unshare replaces itself with sleep, so the printed pid is that of the process which keeps the
   // namespace alive. The 60 seconds limit how long it can linger if this program is killed.
   std::string peer = Shell("unshare -n sleep 60 >/dev/null 2>&1 & echo $!");
   while (!peer.empty() && peer.back() == '\n') peer.pop_back();
   std::string ns = "nsenter -t " + peer + " -n ";
   bool ready = false;
   std::string peerNet;
   for (int i = 0; i < 100 && !ready; i++) {
      peerNet = NetOf(peer);
      // Until unshare has done its work the process still shows this program's own namespace.
      // Going on then would put both ends of the link into the same namespace.
      ready = !peerNet.empty() && peerNet != NetOf("self");
      if (!ready) usleep(20000);
   }
   ASSERT_TRUE(ready);
   // Names of this run's own, so that runs side by side on one host do not meet.
   const std::string dh0 = "dh" + std::to_string(getpid() % 100000), dh1 = dh0 + "p";
   ASSERT_EQ(system(("ip link add " + dh0 + " type veth peer name " + dh1 + " && ip link set " + dh1 +
                     " netns " + peer + " && ip link set " + dh0 + " up && " + ns +
                     "ip addr add 10.66.0.1/24 dev " + dh1 + " && " + ns + "ip link set " + dh1 +
                     " up && " + ns + "ip link set lo up").c_str()), 0);
   std::string dir = gDir + "/var/lib/dhcp";
   ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
   // Port 0 switches off the DNS part, so only DHCP is served, and with an empty configuration
   // file the host's own settings stay out. dnsmasq puts itself in the background, so the command
   // returns and its pid is left in the file.
   ASSERT_EQ(system((ns + "dnsmasq --conf-file=/dev/null --port=0 --interface=" + dh1 + " "
                     "--bind-interfaces --dhcp-range=10.66.0.50,10.66.0.60,1h "
                     "--dhcp-leasefile=" + gDir + "/dnsmasq.leases --pid-file=" + gDir +
                     "/dnsmasq.pid").c_str()), 0);
   std::string lf = dir + "/dhclient-" + dh0 + ".leases";
   // The result is only kept here and tested further down, so that dhclient and dnsmasq are
   // stopped and the guard for the peer is in place even when no lease was obtained.
   int rc = system(("timeout 20 dhclient -1 -lf " + lf + " -pf " + gDir +
                    "/dhclient.pid -sf /bin/true " + dh0 + " >/dev/null 2>&1").c_str());
   // The peer namespace lives until the end: its going takes the veth pair, dh0 too.
   system(("dhclient -x -pf " + gDir + "/dhclient.pid >/dev/null 2>&1").c_str());
   SignalIfInNet(ReadText(gDir + "/dnsmasq.pid"), peerNet, SIGTERM);
   // Its sleep ends by itself after 60 s, so by then its pid may be someone else's.
   struct PeerGuard {
      std::string pid, net;
      // Runs on each way out of the test, failed assertions included.
      ~PeerGuard() { SignalIfInNet(pid, net, SIGTERM); }
   } peerGuard{peer, peerNet};
   ASSERT_EQ(rc, 0) << "dhclient got no lease";
   // -sf /bin/true leaves the address to us: put the leased one on the adapter.
   std::string addr = Shell("sed -n 's/.*fixed-address \\([0-9.]*\\);.*/\\1/p' " + lf + " | tail -1");
   while (!addr.empty() && addr.back() == '\n') addr.pop_back();
   ASSERT_FALSE(addr.empty());
   // A lease counts only for an adapter that has the leased address, so without this dh0 would
   // show no DHCP server.
   ASSERT_EQ(system(("ip addr add " + addr + "/24 dev " + dh0).c_str()), 0);

   // The type may have been settled by an earlier initialisation, before the dhcp directory
   // existed.
   NetDetectLinuxResetDHCPType();
   NetDetectLinuxAdapterSet *set = nullptr;
   uint32_t n = 0;
   ASSERT_TRUE(NetDetectLinuxInit(&set, &n));
   EXPECT_EQ(NetDetectLinuxGetDHCPType(), NETDETECT_DHCP_ISC);
   bool seen = false;
   for (uint32_t i = 0; i < n; i++) {
      if (strcmp(set->adapters[i].name, dh0.c_str()) != 0) continue;
      NetDetectAddrVec v;
      NetDetectLinux_GetAdapterDHCPServers(set, i, &v);
      EXPECT_EQ(Vec(v), (std::set<std::string>{"10.66.0.1"}));
      NetDetectAddrVecFree(&v);
      seen = true;
   }
   EXPECT_TRUE(seen);
   NetDetectLinux_FreeAdapters(set);
   // Deleting one end of a veth pair removes the other, so the link in the peer namespace goes as
   // well.
   system(("rm -rf " + gDir + "/var; ip link del " + dh0).c_str());
   NetDetectLinuxResetDHCPType();
}

// Rule sets of a host policy from the preferences, as the policy engine loads them.
TEST(NetFilterRuleSets, LoadHostFilterRulesFromPreferences)
{
   PrefWriter w;  // sets the preference layers up
   // Settings go through the writer, but they land in the process-wide preferences, so the
   // configuration opened later sees them.
   auto set = [&](const std::string &s) { w.Set(s); };
   for (const char *s :
        {"defaultZone.filterRuleSet.defaultAllow=FALSE",
         "defaultZone.filterRuleSet.filterRule0.present=TRUE",
         "defaultZone.filterRuleSet.filterRule0.key=0",
         "defaultZone.filterRuleSet.filterRule0.allow=TRUE",
         "defaultZone.filterRuleSet.filterRule0.direction=out",
         "defaultZone.filterRuleSet.filterRule0.IPproto=6",
         "defaultZone.filterRuleSet.filterRule0.remotePorts=80,443",
         "zone0.present=TRUE", "zone0.key=0", "zone0.descriptionName=OFFICE",
         "zone0.filterRuleSet.defaultAllow=TRUE"})
      set(s);
   NetDetectZoneDescription office;
   memset(&office, 0, sizeof office);
   // Only the name is filled in; the rest stays zero, so the list of descriptions has this one
   // element. The setting says OFFICE, which shows that names are compared without regard to case.
   office.name = (char *)"office";
   NetDetectConfig *cfg = NetDetect_LoadUsingPreferences();
   PolicyFilterSet fs = {nullptr};
   // The loader returns 1 on success and -1 on bad settings, and hands the result over in the zone
   // map of the filter set.
   EXPECT_EQ(LoadHostFilterRules(cfg, "", &office, &fs), 1);
   ASSERT_NE(fs.zoneMap, nullptr);
   NetFilterRuleSet *def = fs.zoneMap->defaultMapping->ruleSet;
   ASSERT_NE(def, nullptr);
   EXPECT_FALSE(def->defaultAllow);
   ASSERT_EQ(def->numRules, 1u);
   EXPECT_EQ(def->rules[0].direction, NETFILTER_DIR_OUT);
   EXPECT_EQ(def->rules[0].proto, 6);
   ASSERT_NE(def->rules[0].remotePorts, nullptr);
   EXPECT_EQ(def->rules[0].remotePorts->count, 2u);
   // No local ports were set, and that is kept as null and not as an empty list.
   EXPECT_EQ(def->rules[0].localPorts, nullptr);
   ASSERT_NE(def->rules[0].addrs, nullptr);  // "0.0.0.0/0" by default
   EXPECT_EQ(def->rules[0].addrs->subnets.count, 1u);
   NetDetectZoneMapping *m = nullptr;
   ASSERT_TRUE(NetDetect_FindZoneMapping(fs.zoneMap, 0, &m));
   // The mapping points at the description passed in and not at a copy, so office must live as
   // long as the map.
   EXPECT_EQ(m->zone, &office);
   EXPECT_TRUE(m->ruleSet->defaultAllow);
   NetFilterRuleSet *clone = NetFilterCloneRuleSet(def);
   // The second range of "80,443" must have come along, so the clone holds the contents of the
   // port lists.
   EXPECT_EQ(clone->rules[0].remotePorts->ranges[1].low, 443);
   NetFilterFreeRuleSet(clone);
   NetDetect_FreeZoneMappings(fs.zoneMap);

   // Four settings that each make the policy unusable. The loop restores the good direction and
   // name before applying one, so a failure is due to that setting alone.
   struct {
      const char *setting;
      const char *why;
   } bad[] = {
      {"defaultZone.filterRuleSet.filterRule0.direction=sideways", "unknown direction"},
      {"defaultZone.filterRuleSet.filterRule0.direction=", "missing direction"},
      {"zone0.descriptionName=hotel", "no such zone description"},
      {"zone0.descriptionName=", "zone without a description name"},
   };
   for (auto &b : bad) {
      SCOPED_TRACE(b.why);
      set("defaultZone.filterRuleSet.filterRule0.direction=out");
      set("zone0.descriptionName=OFFICE");
      set(b.setting);
      PolicyFilterSet f2 = {nullptr};
      EXPECT_EQ(LoadHostFilterRules(cfg, "", &office, &f2), -1);
      // After an error the map must still be null: there is nothing for the caller to free and no
      // half-loaded policy to use.
      EXPECT_EQ(f2.zoneMap, nullptr);
   }
   PolicyFilterSet f3 = {nullptr};
   set("zone0.descriptionName=OFFICE");
   // The settings are valid again, but there are no descriptions to look the name up in, which is
   // an error as well.
   EXPECT_EQ(LoadHostFilterRules(cfg, "", nullptr, &f3), -1);
   NetDetect_FreeVmdbContext(cfg);
}

// Frames built by scapy: each line of its output is "<hex of the whole frame>".
TEST(NetFilterDropLines, ScapyFrames)
{
   // Uses the system's interpreter by its full path here and below, so the probe and the real run
   // see the same installed packages.
   if (system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-scapy missing";
   }
   std::string out = Shell(
      "/usr/bin/python3 -c 'from scapy.all import *\n"
      "fs=[Ether()/ARP(op=1,hwsrc=\"02:00:00:00:00:01\",psrc=\"10.1.2.3\",pdst=\"10.1.2.9\"),\n"
      " Ether()/ARP(op=2,hwsrc=\"02:00:00:00:00:02\",hwdst=\"02:00:00:00:00:01\",psrc=\"10.1.2.9\",pdst=\"10.1.2.3\"),\n"
      " Ether()/IPv6()/UDP(),\n"
      " Ether()/IP(src=\"10.1.2.3\",dst=\"10.4.5.6\",ttl=33,id=0x777,flags=\"DF\")/TCP(sport=40000,dport=80),\n"
      " Ether()/IP(src=\"10.1.2.3\",dst=\"10.4.5.6\",options=[IPOption_NOP()]*4)/UDP(sport=5,dport=53),\n"
      " Ether()/IP(src=\"10.1.2.3\",dst=\"10.4.5.6\")/ICMP(),\n"
      " Ether()/IP(src=\"10.1.2.3\",dst=\"10.4.5.6\",tos=8,ttl=7,id=1,frag=3)/UDP(sport=1111,dport=2222)]\n"
      "for f in fs: print(bytes(f).hex())'");
   std::vector<std::vector<uint8_t>> frames;
   size_t p = 0, e;
   // One frame per line. Each pair of hex digits gives a byte, so "0806" becomes 0x08 and 0x06.
   while ((e = out.find('\n', p)) != std::string::npos) {
      std::vector<uint8_t> f;
      for (size_t i = p; i + 1 < e; i += 2) f.push_back((uint8_t)strtoul(out.substr(i, 2).c_str(), nullptr, 16));
      frames.push_back(f);
      p = e + 1;
   }
   // If scapy printed fewer frames, the table below would index past the end; the output is shown
   // to tell why.
   ASSERT_EQ(frames.size(), 7u) << out;
   NetDetect_SetLogFunction(Collect);
   NetDetect_SetLogDetails(TRUE);
   // Picks the logger by the EtherType, big-endian in bytes 12 and 13 of the Ethernet header, and
   // passes the payload from byte 14 on. avail counts payload bytes, while the reported length is
   // that of the whole frame: an ARP frame has 28 of the one and 42 of the other.
   auto drop = [](const std::vector<uint8_t> &f, uint32_t avail) {
      uint16_t type = (uint16_t)((f[12] << 8) | f[13]);
      uint32_t len = (uint32_t)f.size();
      if (type == 0x0806) NetDetect_LogDropArp(f.data() + 14, avail, len);
      else if (type == 0x0800) NetDetect_LogDropIPv4(f.data() + 14, avail, len);
      else if (type == 0x86dd) NetDetect_LogDropIPv6(len);
      else NetDetect_LogDropOther(type, len);
   };
   // The lengths follow from the headers: 14 + 40 + 8 = 62 for IPv6 with UDP, 14 + 20 + 20 = 54
   // for TCP, and 14 + 24 + 8 = 46 with four option bytes. That last frame carries a full UDP
   // header, yet the options alone make the line end with the protocol number.
   struct {
      int frame;
      int avail;  // payload bytes at hand, -1 all
      bool headers;
      std::string want;
   } cases[] = {
      {0, 6, false, "DROP ARP length   42\n"},
      {0, -1, false, "DROP ARP ArpRequest srcIP  10.  1.  2.  3 targetIP  10.  1.  2.  9 "
                     "sourceHw 02:00:00:00:00:01 targetHw 00:00:00:00:00:00\n"},
      {1, -1, false, "DROP ARP ArpReply srcIP  10.  1.  2.  9 targetIP  10.  1.  2.  3 "
                     "sourceHw 02:00:00:00:00:02 targetHw 02:00:00:00:00:01\n"},
      {2, -1, false, "DROP IPv6 length   62\n"},
      {3, 12, false, "DROP unknown length   54\n"},
      {3, -1, false, "DROP IPv4 length   54 src  10.  1.  2.  3 dst  10.  4.  5.  6 TCP "
                     "srcPort 40000 dstPort    80\n"},
      {3, -1, true, "DROP IPv4 length   54 src  10.  1.  2.  3 dst  10.  4.  5.  6 TCP "
                    "srcPort 40000 dstPort    80 ipLen    40 tos   0 id 0x0777 flags 0x0002 "
                    "offset     0 ttl  33\n"},
      {4, -1, false, "DROP IPv4 length   46 src  10.  1.  2.  3 dst  10.  4.  5.  6 proto 17\n"},
      {5, -1, false, "DROP IPv4 length   42 src  10.  1.  2.  3 dst  10.  4.  5.  6 ICMP\n"},
      {6, -1, false, "DROP IPv4 length   42 src  10.  1.  2.  3 dst  10.  4.  5.  6 UDP "
                     "srcPort  1111 dstPort  2222\n"},
      {6, -1, true, "DROP IPv4 length   42 src  10.  1.  2.  3 dst  10.  4.  5.  6 UDP "
                    "srcPort  1111 dstPort  2222 ipLen    28 tos   8 id 0x0001 flags 0x0000 "
                    "offset     3 ttl   7\n"},
   };
   for (auto &c : cases) {
      gLines.clear();
      NetDetect_SetLogPacketHeaders(c.headers);
      const auto &f = frames[c.frame];
      // -1 stands for the whole payload, so the 14 bytes of the Ethernet header are taken off;
      // other values cut the payload short, as 12 does for an IPv4 header that needs 20.
      drop(f, c.avail < 0 ? (uint32_t)(f.size() - 14) : (uint32_t)c.avail);
      ASSERT_EQ(gLines.size(), 1u) << c.want;
      EXPECT_EQ(gLines[0], c.want);
   }
   NetDetect_SetLogDetails(FALSE);
   gLines.clear();
   // Packet headers are still on from the last case, so this also shows that they print nothing by
   // themselves once details are off.
   drop(frames[3], (uint32_t)(frames[3].size() - 14));
   EXPECT_TRUE(gLines.empty());
   NetDetect_SetLogPacketHeaders(FALSE);
   NetDetect_SetLogFunction(nullptr);
}
