"""lanx-natd end to end in network namespaces made by tests/e2e/nat_topo.sh: real clients
(arping, ping, socat, tcpdump, python sockets, scapy) in the guests lxg1 and lxg2, servers
in lxwan, the daemon on the hub of lxgw. Skips with a reason where namespaces cannot be
made; every client is bounded by count and time-out; the namespaces go at the end."""
import os
import random
import re
import shutil
import subprocess
import sys
import time
import unittest

import natharness as h

# The process id keeps the namespaces and /tmp/lxtopo* apart from any other run.
SUFFIX = "e2%d" % os.getpid()
WAN, GWNS, G1, G2 = ("lx%s%s" % (n, SUFFIX) for n in ("wan", "gw", "g1", "g2"))
STATE = "/tmp/lxtopo" + SUFFIX
TOPO = os.path.join(os.environ.get("ZV_SOURCE_DIR", ""), "tests/e2e/nat_topo.sh")
PY = "/usr/bin/python3"
GW, G1IP, G2IP, SERVER = "10.77.8.2", "10.77.8.101", "10.77.8.102", "10.250.0.2"
SILENT = "10.251.0"
NOFILE = (1024, 4096)


def ns(name, *cmd, timeout=20, check=False, **kw):
    return subprocess.run(["ip", "netns", "exec", name, *cmd], capture_output=True, text=True,
                          timeout=timeout, check=check, **kw)


def topo(action):
    env = dict(os.environ, LXTOPO=SUFFIX)
    return subprocess.run([TOPO, action], env=env, capture_output=True, text=True, timeout=60)


# A UDP server in lxwan: echoes each datagram and reports its sender, for count datagrams.
SERVER_PY = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.250.0.2", int(sys.argv[1])))
s.settimeout(15)
print("ready", flush=True)
for _ in range(int(sys.argv[2])):
    d, a = s.recvfrom(65536)
    print("%s:%d %d" % (a[0], a[1], len(d)), flush=True)
    s.sendto(d, a)
'''

# A guest client: sends from a source port and waits for the echo.
CLIENT_PY = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.settimeout(5)
n = int(sys.argv[3])
data = bytes(i % 251 for i in range(n))
s.sendto(data, ("10.250.0.2", int(sys.argv[2])))
back, a = s.recvfrom(65536)
print("intact" if back == data else "differs", a[0], a[1])
'''


class Server:
    def __init__(self, port, count):
        self.p = subprocess.Popen(["ip", "netns", "exec", WAN, "timeout", "30", PY, "-c",
                                   SERVER_PY, str(port), str(count)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"

    def peers(self, n):
        out = [self.p.stdout.readline().split() for _ in range(n)]
        return [(a.split(":")[0], int(a.split(":")[1]), int(ln)) for a, ln in out]

    def close(self):
        self.p.kill()
        self.p.wait()
        self.p.stdout.close()
        self.p.stderr.close()


def client(guest, sport, dport, size):
    r = ns(guest, PY, "-c", CLIENT_PY, str(sport), str(dport), str(size))
    return r.stdout.split()


def lanx_udp_ports(pid):
    r = ns(GWNS, "ss", "-uanp")
    ports = []
    for line in r.stdout.splitlines():
        if "pid=%d," % pid in line:
            ports.append(int(line.split()[3].rsplit(":", 1)[1]))
    return ports


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make network namespaces")
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            raise unittest.SkipTest("no /dev/net/tun for the hub's TAP port")
        for tool in ("ip", "ping", "arping", "socat", "tcpdump", "ss", "prlimit"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        r = topo("up")
        if r.returncode != 0:
            topo("down")
            raise unittest.SkipTest("the machine refuses the test network: " + r.stderr)
        with open(os.path.join(STATE, "nat.conf"), "w") as f:
            f.write("[host]\nip = %s/24\ndevice = %s/lanx8\n[udp]\ntimeout = 5\n"
                    "clusterDiff = 1\n[PrivilegedUDP]\nautodetect = 1\n"
                    "[netbios]\nwinsServer = %s.250\n" % (GW, STATE, SILENT))
        # Routed to lxwan, which forwards nothing: connections there stay half-open.
        ns(GWNS, "ip", "route", "add", SILENT + ".0/24", "via", SERVER, check=True)
        # The descriptor limit a process gets from the kernel, not the test's own.
        cls.proc = subprocess.Popen(["ip", "netns", "exec", GWNS, "prlimit",
                                     "--nofile=%d:%d" % NOFILE, h.NATD, "-c",
                                     os.path.join(STATE, "nat.conf"), "-m",
                                     os.path.join(STATE, "nat.mac")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cls.mac = None
        for _ in range(20):
            line = cls.proc.stdout.readline()
            if line.startswith("MAC address: "):
                cls.mac = line.split()[2].rstrip(".")
                break
        if cls.mac is None:
            cls.tearDownClass()
            raise AssertionError("lanx-natd did not start")
        cls.pid = cls.proc.pid

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "proc", None) is not None:
            cls.proc.terminate()
            try:
                cls.proc.wait(10)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
            cls.proc.stdout.close()
            cls.proc.stderr.close()
        topo("down")

    def test_arp(self):
        r = ns(G1, "arping", "-c", "2", "-w", "4", "-I", "eth0", GW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("[%s]" % self.mac.upper(), r.stdout.upper())
        # Duplicate address detection probes come from 0.0.0.0: no answer (exit 0).
        r = ns(G1, "arping", "-D", "-c", "2", "-w", "3", "-I", "eth0", GW)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Received 0 response", r.stdout)

    def test_ping(self):
        for name, args in [("gateway", [GW]), ("subnet broadcast", ["-b", "10.77.8.255"]),
                           ("outside server", [SERVER])]:
            with self.subTest(name):
                r = ns(G1, "ping", "-c", "2", "-i", "0.2", "-W", "2", *args)
                self.assertIn("2 received", r.stdout, r.stdout + r.stderr)
                if name != "outside server":
                    self.assertIn("from %s:" % GW, r.stdout)
        r = ns(G1, "ping", "-c", "1", "-W", "2", "-t", "1", SERVER)
        self.assertIn("From %s icmp_seq=1 Time to live exceeded" % GW, r.stdout)

    def test_bad_checksum_echo_gets_nothing(self):
        code = ("from scapy.all import *\n"
                "conf.verb = 0\n"
                "p = Ether(dst='%s')/IP(src='%s', dst='%s')/ICMP(chksum=0x1234)/b'x'\n"
                "print(srp1(p, iface='eth0', timeout=1.5) is None)\n"
                "del p[ICMP].chksum\n"
                "print(srp1(p, iface='eth0', timeout=1.5) is not None)\n") % (self.mac, G1IP, GW)
        r = ns(G1, PY, "-c", code, timeout=30)
        self.assertEqual(r.stdout.split(), ["True", "True"], r.stderr)

    def test_socat_echo_keeps_datagrams_intact(self):
        srv = subprocess.Popen(["ip", "netns", "exec", WAN, "timeout", "20", "socat",
                                "UDP4-RECVFROM:7001,fork", "EXEC:cat"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(50):
                if "10.250.0.2:7001" in ns(WAN, "ss", "-uln").stdout or \
                   "*:7001" in ns(WAN, "ss", "-uln").stdout:
                    break
                time.sleep(0.1)
            for size in (1, 3000):
                with self.subTest(size=size):
                    self.assertEqual(client(G1, 0, 7001, size)[:2], ["intact", SERVER])
        finally:
            srv.kill()
            srv.wait()

    def test_unreachable_quotes_the_guests_own_datagram(self):
        pcap = os.path.join(STATE, "g1.pcap")
        dump = subprocess.Popen(["ip", "netns", "exec", G1, "timeout", "15", "tcpdump", "-U",
                                 "-n", "-i", "eth0", "-c", "2", "-w", pcap,
                                 "udp port 7999 or icmp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("listening on", dump.stderr.readline())
            ns(G1, PY, "-c", "import socket; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
               "s.bind(('0.0.0.0', 4321)); s.sendto(b'closed?', ('10.250.0.2', 7999))")
            dump.wait(15)
        finally:
            if dump.poll() is None:
                dump.kill()
                dump.wait()
            dump.stderr.close()
        code = ("from scapy.all import *\n"
                "sent, err = rdpcap('%s')[:2]\n"
                "s = IP(bytes(sent[IP]))\n"
                "del s[UDP].chksum\n"
                "# the capture shows the offloaded partial sum; scapy computes the real one\n"
                "print(IP(bytes(s))[UDP].chksum, sent[UDP].sport, err[ICMP].type, err[ICMP].code,"
                " err[IP].src, err[IPerror].src, err[IPerror].dst, err[UDPerror].sport,"
                " err[UDPerror].dport, err[UDPerror].chksum)\n") % pcap
        r = subprocess.run([PY, "-c", code], capture_output=True, text=True, timeout=30)
        f = r.stdout.split()
        self.assertEqual(len(f), 10, r.stderr)
        self.assertEqual(f[1:], ["4321", "3", "3", SERVER, G1IP, SERVER, "4321", "7999", f[0]])

    def test_loopback_server_answers_as_the_gateway(self):
        srv = subprocess.Popen(["ip", "netns", "exec", GWNS, "timeout", "15", PY, "-c",
                                "import socket; s=socket.socket(socket.AF_INET,"
                                "socket.SOCK_DGRAM); s.bind(('127.0.0.1', 7002));"
                                "print('ready', flush=True); d,a=s.recvfrom(100);"
                                "s.sendto(d.upper(), a)"],
                               stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(srv.stdout.readline().strip(), "ready")
            code = ("from scapy.all import *\n"
                    "conf.verb = 0\n"
                    "p = Ether(src='02:5a:47:00:08:01', dst='%s')/IP(src='%s', dst='127.0.0.1')/UDP(sport=4600,"
                    " dport=7002)/b'hello'\n"
                    "r = sniff(iface='eth0', filter='udp dst port 4600', count=1, timeout=3,"
                    " started_callback=lambda: sendp(p, iface='eth0'))[0]\n"
                    "print(r[IP].src, r[UDP].sport, r[Raw].load.decode())\n") % (self.mac, G1IP)
            r = ns(G1, PY, "-c", code, timeout=30)
            self.assertEqual(r.stdout.split(), [GW, "7002", "HELLO"], r.stderr)
        finally:
            srv.kill()
            srv.wait()
            srv.stdout.close()

    def test_mappings_per_guest_privileged_ports_and_expiry(self):
        srv = Server(7003, 4)
        try:
            self.assertEqual(client(G1, 5555, 7003, 10)[0], "intact")
            self.assertEqual(client(G2, 5555, 7003, 10)[0], "intact")
            self.assertEqual(client(G1, 700, 7003, 10)[0], "intact")
            self.assertEqual(client(G2, 701, 7003, 10)[0], "intact")
            peers = srv.peers(4)
        finally:
            srv.close()
        started = time.time()
        self.assertNotEqual(peers[0][1], peers[1][1], "two guests share one host port")
        self.assertEqual([p[1] for p in peers[2:]], [1023, 1022])
        ports = lanx_udp_ports(self.pid)
        self.assertTrue({p[1] for p in peers} <= set(ports), (peers, ports))
        # timeout 5: each mapping closes between 5 and 10 s after its last use.
        gone = None
        while time.time() - started < 12:
            if not {p[1] for p in peers} & set(lanx_udp_ports(self.pid)):
                gone = time.time() - started
                break
            time.sleep(0.2)
        self.assertIsNotNone(gone, "the mappings never closed")
        self.assertGreaterEqual(gone, 4.0)   # the last mapping was used ~1 s before `started`
        self.assertLessEqual(gone, 10.5)

    def test_zz_hostile_guest(self):
        def status():
            fields = dict(l.split(":", 1) for l in h.read("/proc/%d/status" % self.pid)
                          .splitlines() if ":" in l)
            return int(fields["VmRSS"].split()[0]), len(os.listdir("/proc/%d/fd" % self.pid))
        rss0, fds0 = status()
        code = r'''
import random, struct, time
from scapy.all import *
conf.verb = 0
random.seed(34)
gw_mac, me, gw, silent = "%s", "%s", "%s", "%s"
s = conf.L2socket(iface="eth0")
frames = []
nbname = lambda: b"\x20" + bytes(random.choice(b"ABCDEFGHIJKLMNOP") for _ in range(32)) + b"\x00"
for i in range(3000):
    k = i %% 9
    src = "02:5a:47:%%02x:%%02x:%%02x" %% (random.randrange(256), random.randrange(256), random.randrange(256))
    if k == 0:    # random bytes, any length
        frames.append(bytes(Ether(src=src, dst=gw_mac)) + os.urandom(random.randrange(0, 1500)))
    elif k == 1:  # truncated IP
        b = bytes(Ether(src=src, dst=gw_mac)/IP(src=me, dst="10.250.0.2")/UDP(dport=9)/(b"t" * 100))
        frames.append(b[:random.randrange(14, len(b))])
    elif k == 2:  # lying header lengths
        p = Ether(src=src, dst=gw_mac)/IP(src=me, dst=gw, ihl=random.randrange(16), len=random.randrange(65536))/ICMP()/(b"l" * 40)
        frames.append(bytes(p))
    elif k == 3:  # overlapping fragments
        p = Ether(src=src, dst=gw_mac)/IP(src=me, dst=gw, id=random.randrange(65536), flags=random.choice([0, 1]), frag=random.randrange(8192), proto=random.choice([1, 17]))/(b"f" * random.randrange(8, 1400))
        frames.append(bytes(p))
    elif k == 4:  # ARP with random senders inside the subnet (never the real guests)
        frames.append(bytes(Ether(src=src, dst="ff:ff:ff:ff:ff:ff")/ARP(op=random.choice([1, 2]), hwsrc=src, psrc="10.77.8.%%d" %% random.randrange(110, 250), pdst=gw)))
    elif k == 5:  # lying UDP lengths to the outside
        p = Ether(src=src, dst=gw_mac)/IP(src=me, dst="10.250.0.2")/UDP(sport=random.randrange(1024, 65535), dport=9, len=random.randrange(65536))/(b"u" * 30)
        frames.append(bytes(p))
    elif k == 6:  # SYNs to addresses that never answer
        p = Ether(src=src, dst=gw_mac)/IP(src=me, dst="%%s.%%d" %% (silent, random.randrange(1, 250)))/TCP(sport=random.randrange(1024, 65535), dport=random.randrange(1, 65535), flags="S")
        frames.append(bytes(p))
    elif k == 7:  # name queries to the gateway (WINS) and to the outside
        q = struct.pack("!HHHHHH", random.randrange(65536), 0x0110, 1, 0, 0, 0) + nbname() + b"\x00\x20\x00\x01"
        dst = random.choice([gw, "%%s.%%d" %% (silent, random.randrange(1, 250))])
        frames.append(bytes(Ether(src=src, dst=gw_mac)/IP(src=me, dst=dst)/UDP(sport=137, dport=137)/q))
    else:         # datagram-service messages, each from a new name
        d = struct.pack("!BBH4sHHH", 0x10, 2, random.randrange(65536), b"\x0a\x4d\x08\x65", 138, 82, 0) + nbname() + nbname()
        frames.append(bytes(Ether(src=src, dst=gw_mac)/IP(src=me, dst="%%s.%%d" %% (silent, random.randrange(1, 250)))/UDP(sport=138, dport=138)/d))
end = time.time() + 20
sent = 0
while time.time() < end and sent < 2000000:
    s.send(frames[sent %% len(frames)])
    sent += 1
print(sent)
''' % (self.mac, G1IP, GW, SILENT)
        r = ns(G1, PY, "-c", code, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertGreater(int(r.stdout.split()[-1]), 1000)
        self.assertIsNone(self.proc.poll(), "lanx-natd died")
        r = ns(G1, "ping", "-c", "2", "-i", "0.2", "-W", "2", GW)
        self.assertIn("2 received", r.stdout)
        rss1, fds1 = status()
        # Bounded: the daemon keeps its freed 64 KiB frame buffers for reuse, and ASan
        # holds freed memory in quarantine, on top of the flows the flood makes.
        self.assertLess(rss1 - rss0, 256 * 1024, (rss0, rss1))   # kB
        # The half-open connections stay below the raised limit, and the daemon gives
        # them up within 30 s.
        self.assertLess(fds1, NOFILE[1] - 128, (fds0, fds1))
        end = time.time() + 45
        while time.time() < end and fds1 >= fds0 + 32:
            time.sleep(0.5)
            fds1 = status()[1]
        self.assertLess(fds1, fds0 + 32, (fds0, fds1))


if __name__ == "__main__":
    h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
