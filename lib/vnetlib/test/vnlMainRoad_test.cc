// The main road in a network namespace of the test's own, behind which a "wan"
// namespace holds a server: from a fixture of network 8 (subnet, adapter, DHCP, NAT) the
// library writes dhcpd.conf and nat.conf, makes the device node, starts the host-only
// adapter's daemon, enables the adapter, starts the ISC DHCP server and the NAT daemon;
// a guest on the network's hub gets a lease from udhcpc and pings the wan server through
// the NAT daemon; stopping leaves no process and no pid file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "oracle.h"
#include "vnlTestRoot.h"

namespace {

const char kSupport[] = ZV_SOURCE_DIR "/tests/support/vnetlib/";

bool
Sh(const std::string &cmd, std::string *out = nullptr)
{
   std::string o;
   return oracle::Run({"sh", "-c", cmd}, out ? out : &o);
}

std::string
NatdPath()
{
   const char *e = getenv("VNL_LANX_NATD");
   std::string cands[] = {e ? e : "", ZV_BINARY_DIR "/apps/lanxnat/lanx-natd"};
   for (auto &c : cands) {
      if (!c.empty() && access(c.c_str(), X_OK) == 0) return c;
   }
   return "";
}

// A shell in a new network namespace; returns its pid once it wrote it.
pid_t
SpawnNs(const std::string &script, const std::string &pidFile)
{
   pid_t p = fork();
   if (p == 0) {
      execlp("unshare", "unshare", "-n", "sh", "-c", ("echo $$ > " + pidFile + "; " + script).c_str(),
             (char *)NULL);
      _exit(127);
   }
   for (int i = 0; i < 200; i++) {
      std::ifstream f(pidFile);
      int v = 0;
      if (f >> v && v > 0) return v;
      usleep(20000);
   }
   return -1;
}

// A process's command line, empty once it has gone: a process can end between the scan
// of /proc and the read, and a stream's read error there would throw.
std::string ProcCmdline(pid_t pid)
{
   std::string out;
   int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return out;
   }
   char buf[4096];
   for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      out.append(buf, (size_t)n);
   }
   close(fd);
   return out;
}

} // namespace

TEST(VnlMainRoad, LeaseAndPingThroughTheNatDaemon)
{
   std::string natd = NatdPath();
   if (natd.empty()) GTEST_SKIP() << "no lanx-natd built here (set VNL_LANX_NATD)";
   if (access("/usr/sbin/dhcpd", X_OK) != 0 || access("/usr/sbin/udhcpc", X_OK) != 0) {
      GTEST_SKIP() << "needs isc-dhcp-server and udhcpc";
   }
   if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
   if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace";
   prctl(PR_SET_CHILD_SUBREAPER, 1);
   ASSERT_TRUE(Sh("ip link set lo up"));

   VnlRoot root("VERSION=1,0\n"
                "answer VNET_8_HOSTONLY_SUBNET 192.168.5.0\n"
                "answer VNET_8_HOSTONLY_NETMASK 255.255.255.0\n"
                "answer VNET_8_VIRTUAL_ADAPTER yes\n"
                "answer VNET_8_DHCP yes\n"
                "answer VNET_8_NAT yes\n");
   for (const char *p : {"lanx-netifup", "lanx-dhcpd", "lanx-bridge"}) {
      ASSERT_EQ(symlink((std::string(kSupport) + p).c_str(), root.P(std::string("/usr/bin/") + p).c_str()), 0);
   }
   ASSERT_EQ(symlink(natd.c_str(), root.P("/usr/bin/lanx-natd").c_str()), 0);
   ASSERT_TRUE(VNL_Load());

   // The wan side: 10.77.0.2 in a namespace of its own, reached from here over a veth.
   pid_t wan = SpawnNs("for i in $(seq 1 100); do ip link show w1 >/dev/null 2>&1 && break; sleep 0.05; done;"
                       "ip link set lo up; ip addr add 10.77.0.2/24 dev w1; ip link set w1 up; sleep 60",
                       root.P("/wan.pid"));
   ASSERT_GT(wan, 0);
   ASSERT_TRUE(Sh("ip link add w0 type veth peer name w1 && ip link set w1 netns " + std::to_string(wan) +
                  " && ip addr add 10.77.0.1/24 dev w0 && ip link set w0 up"));

   ASSERT_TRUE(VNLDHCPUpdateFromConfig(8));
   ASSERT_TRUE(VNLNATUpdateFromConfig(8));
   ASSERT_TRUE(VNLCreateFile(8, VNL_FILE_DEVICE, NULL));
   ASSERT_TRUE(VNLServiceStart(8, VNL_SVC_NETIFUP));
   ASSERT_TRUE(VNLVirtAdapterEnable(8));
   ASSERT_TRUE(VNLServiceStart(8, VNL_SVC_DHCP)) << root.Read("/var/log/vnetlib");
   ASSERT_TRUE(VNLServiceStart(8, VNL_SVC_NAT)) << root.Read("/var/log/vnetlib");
   for (uint32 s : {VNL_SVC_NETIFUP, VNL_SVC_DHCP, VNL_SVC_NAT}) {
      EXPECT_EQ(VNLServiceStatus(8, s), (uint32)VNL_SERVICE_RUNNING) << s;
   }

   // The guest: udhcpc on a port of the hub, then a ping to the wan server.
   root.Write("/udhcpc.sh",
              "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\n"
              "echo \"$ip $router $dns\" > " + root.P("/lease") + "\n"
              "ip addr add $ip/$mask dev $interface\nip route add default via $router\n", 0755);
   pid_t guest = SpawnNs("for i in $(seq 1 100); do ip link show g1 >/dev/null 2>&1 && break; sleep 0.05; done;"
                         "ip link set lo up; ip link set g1 up;"
                         "udhcpc -i g1 -n -q -f -t 10 -T 1 -s " + root.P("/udhcpc.sh") + " >/dev/null 2>&1 &&"
                         "ping -c 1 -W 3 10.77.0.2 > " + root.P("/ping") + " 2>&1; echo $? > " + root.P("/guest.rc"),
                         root.P("/guest.pid"));
   ASSERT_GT(guest, 0);
   ASSERT_TRUE(Sh("ip link add g0 type veth peer name g1 && ip link set g1 netns " + std::to_string(guest) +
                  " && ip link set g0 master lanxhub8 up"));
   int st;
   ASSERT_EQ(waitpid(guest, &st, 0), guest);
   std::string lease = root.Read("/lease");
   ASSERT_FALSE(lease.empty()) << root.Read("/var/log/vnetlib");
   unsigned a, b, c, d;
   ASSERT_EQ(sscanf(lease.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
   EXPECT_EQ(a << 16 | b << 8 | c, 192u << 16 | 168u << 8 | 5u);
   EXPECT_GE(d, 129u);
   EXPECT_LE(d, 254u);
   EXPECT_NE(lease.find(" 192.168.5.2 192.168.5.2"), std::string::npos) << lease;
   EXPECT_EQ(root.Read("/guest.rc"), "0\n") << root.Read("/ping");
   if (getenv("VNL_E2E_SHOW")) printf("lease: %s%s\nnat.conf:\n%s", lease.c_str(), root.Read("/ping").c_str(), root.Read("/etc/zorvik/lanx8/nat/nat.conf").c_str());

   for (uint32 s : {VNL_SVC_NAT, VNL_SVC_DHCP, VNL_SVC_NETIFUP}) {
      EXPECT_TRUE(VNLServiceStop(8, s)) << s;
   }
   EXPECT_TRUE(VNLVirtAdapterDisable(8));
   kill(wan, SIGKILL);
   waitpid(wan, NULL, 0);
   for (const char *p : {"/var/run/lanx-natd-8.pid", "/var/run/lanx-dhcpd-lanx8.pid",
                         "/var/run/lanx-netifup-lanx8.pid"}) {
      EXPECT_FALSE(root.Exists(p)) << p;
   }
   // No process of the run is left (sleeps of the stand-ins end on their own).
   bool left = true;
   for (int i = 0; i < 300 && left; i++) {
      left = false;
      DIR *dd = opendir("/proc");
      while (struct dirent *e = readdir(dd)) {
         pid_t p = atoi(e->d_name);
         if (p <= 0 || p == getpid()) continue;
         if (ProcCmdline(p).find(root.dir) != std::string::npos) left = true;
      }
      closedir(dd);
      while (waitpid(-1, NULL, WNOHANG) > 0) {
      }
      if (left) usleep(10000);
   }
   EXPECT_FALSE(left);
}

// The library at its fixed paths, run by tests/e2e/vnet_root.sh, which makes them the
// private mounts of a namespace of the test's own; skipped anywhere else.
TEST(VnlFixedRoot, FixedPathsInAPrivateMountNamespace)
{
   // Only where /etc/zorvik and /var/log are mount points of their own.
   const char *priv = getenv("VNL_PRIVATE_ROOT");
   std::ifstream mi("/proc/self/mountinfo");
   std::string line;
   int mounts = 0;
   while (std::getline(mi, line)) {
      std::istringstream ls(line);
      std::string id, parent, dev, rootField, point;
      ls >> id >> parent >> dev >> rootField >> point;
      if (point == "/etc/zorvik" || point == "/var/log") mounts++;
   }
   if (priv == NULL || mounts < 2) {
      GTEST_SKIP() << "runs only under tests/e2e/vnet_root.sh";
   }
   std::string bin = std::string(priv) + "/bin/";
   prctl(PR_SET_CHILD_SUBREAPER, 1);
   VNL_SetRoot(NULL);
   std::ofstream("/etc/zorvik/networking")
      << "VERSION=1,0\nanswer VNET_8_HOSTONLY_SUBNET 192.168.5.0\n"
         "answer VNET_8_HOSTONLY_NETMASK 255.255.255.0\nanswer VNET_8_NAT yes\nanswer VNET_8_DHCP yes\n";
   ASSERT_EQ(symlink(ZV_BINARY_DIR "/tests/vnetlib/vnl_service_standin", (bin + "lanx-natd").c_str()), 0);
   ASSERT_TRUE(VNL_Load());
   const char *v;
   ASSERT_TRUE(VNL_VnetCfgGetAnswer("BINDIR", &v));
   EXPECT_EQ(std::string(v) + "/", bin);
   ASSERT_TRUE(VNLDHCPUpdateFromConfig(8));
   ASSERT_TRUE(VNLNATUpdateFromConfig(8));
   ASSERT_TRUE(VNLCreateFile(8, VNL_FILE_DEVICE, NULL));
   EXPECT_EQ(access("/etc/zorvik/lanx8/dhcpd/dhcpd.conf", R_OK), 0);
   std::ifstream nat("/etc/zorvik/lanx8/nat/nat.conf");
   std::string conf((std::istreambuf_iterator<char>(nat)), {});
   EXPECT_NE(conf.find("device = /dev/lanx8\n"), std::string::npos);
   ASSERT_TRUE(VNLServiceStart(8, VNL_SVC_NAT));
   pid_t pid = VNLExtractPidFromFile("/var/run/lanx-natd-8.pid", NULL);
   ASSERT_GT(pid, 0);
   std::string cmd = ProcCmdline(pid);
   EXPECT_NE(cmd.find(std::string("-m") + '\0' + "/var/run/lanx-natd-8.mac" + '\0' + "-c" + '\0' +
                      "/etc/zorvik/lanx8/nat/nat.conf"),
             std::string::npos);
   EXPECT_EQ(VNLServiceStatus(8, VNL_SVC_NAT), (uint32)VNL_SERVICE_RUNNING);
   ASSERT_TRUE(VNLServiceStop(8, VNL_SVC_NAT));
   VNL_Unload();
   std::ifstream log("/var/log/vnetlib");
   std::string l((std::istreambuf_iterator<char>(log)), {});
   EXPECT_NE(l.find("VNL_Load - Successfully initialized Vnetlib"), std::string::npos);
}
