"""lanx-natd's DHCP server and DNS proxy with real clients, in network namespaces made by
tests/e2e/nat_topo.sh: busybox udhcpc and isc dhclient take leases in the guests, dig and
python sockets ask the proxy, and dnsmasq in lxwan is the resolver the daemon's host side
uses (the daemon runs in a private mount namespace whose /etc/resolv.conf is the test's).
Every client is bounded by count and time-out; everything goes at the end."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import natharness as h

# The process id keeps the namespaces and /tmp/lxtopo* apart from any other run.
SUFFIX = "sv%d" % os.getpid()
WAN, GWNS, G1, G2 = ("lx%s%s" % (n, SUFFIX) for n in ("wan", "gw", "g1", "g2"))
STATE = "/tmp/lxtopo" + SUFFIX
TOPO = os.path.join(os.environ.get("ZV_SOURCE_DIR", ""), "tests/e2e/nat_topo.sh")
PY = "/usr/bin/python3"
GW, NET_BCAST, SERVER = "192.168.77.2", "192.168.77.255", "10.250.0.2"
ARP_EXPIRE = 4


def ns(name, *cmd, timeout=30, **kw):
    return subprocess.run(["ip", "netns", "exec", name, *cmd], capture_output=True, text=True,
                          timeout=timeout, **kw)


def topo(action):
    env = dict(os.environ, LXTOPO=SUFFIX)
    return subprocess.run([TOPO, action], env=env, capture_output=True, text=True, timeout=60)


UDHCPC_SCRIPT = '#!/bin/sh\n[ "$1" = bound ] && env > "$OUT"\nexit 0\n'
# dhclient gives its script an environment of its own: the output path is written in.
DHCLIENT_SCRIPT = '#!/bin/sh\n[ "$reason" = BOUND ] && env > "%s"\nexit 0\n'

# Sends a DNS query to the subnet broadcast and reports the IP source of the answer, seen
# on the guest's link (the kernel drops datagrams from a broadcast source as martians).
BCAST_PY = r'''
import socket, struct, sys, time
raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
raw.bind(("eth0", 0))
raw.settimeout(1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 40053))
q = bytes.fromhex("abcd01000001000000000000") + b"\x07printer\x0blocaldomain\x00" + b"\x00\x01\x00\x01"
s.sendto(q, (sys.argv[1], 53))
end = time.time() + 8
while time.time() < end:
    try:
        f = raw.recv(65536)
    except socket.timeout:
        continue
    ip = f[14:]
    if ip[9] == 17 and struct.unpack("!HH", ip[20:24]) == (53, 40053):
        print(socket.inet_ntoa(ip[12:16]), ip[28:30].hex())
        break
'''


# A resolver that prints each query it gets and answers it with itself, QR set.
ECHO_DNS_PY = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(65536)
    print(d.hex(), flush=True)
    s.sendto(d[:2] + bytes([d[2] | 0x80, 0x80]) + d[4:], a)
'''


# A hostile resolver: each query gets a malformed answer chosen by its first label; every
# answer is printed (hex) as sent. "slow" queries get no answer at all.
HOSTILE_PY = r'''
import socket, struct, sys
def question_end(q):
    i = 12
    while q[i]:
        i += 1 + q[i]
    return i + 5
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    q, a = s.recvfrom(65536)
    kind = q[13:13 + q[12]].decode()
    if kind == "slow":
        continue
    head = q[:2] + b"\x81\x80" + q[4:6]
    body = q[12:question_end(q)]
    rr = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x0a\x00\x00\x01"
    if kind == "trunc":
        ans = head + b"\x00\x01\x00\x00\x00\x00" + body + rr[:7]
    elif kind == "lastptr":
        ans = head + b"\x00\x01\x00\x00\x00\x00" + body + b"\xc0"
    elif kind == "counts":
        ans = head + b"\x00\x05\x00\x03\x00\x07" + body + rr
    else:
        ans = head + b"\x00\x01\x00\x00\x00\x00" + body + b"\x50abc" + rr[2:]
    s.sendto(ans, a)
    print(ans.hex(), flush=True)
'''

# Sends one query per name from its own socket and prints each answer (hex) or "none".
ASK_PY = r'''
import socket, struct, sys
for n, name in enumerate(sys.argv[2:]):
    q = struct.pack("!HHHHHH", 0x4000 + n, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00\x00\x01\x00\x01"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(q, (sys.argv[1], 53))
    try:
        print(s.recv(65536).hex(), flush=True)
    except socket.timeout:
        print("none", flush=True)
'''

# Sends count queries for slow.test at once, from one socket, without waiting.
FLOOD_PY = r'''
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for n in range(int(sys.argv[2])):
    q = struct.pack("!HHHHHH", n, 0x0100, 1, 0, 0, 0) + b"\x04slow\x04test\x00\x00\x01\x00\x01"
    s.sendto(q, (sys.argv[1], 53))
'''


class Services(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make network namespaces")
        for tool in ("ip", "udhcpc", "dhclient", "dig", "dnsmasq", "unshare"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        r = topo("up")
        if r.returncode != 0:
            topo("down")
            raise unittest.SkipTest("the machine refuses the test network: " + r.stderr)
        cls.proc = cls.dnsmasq = None
        cls.tmp = tempfile.mkdtemp(prefix="natd-svc-")
        for g in (G1, G2):
            ns(g, "ip", "addr", "flush", "dev", "eth0")
        cls.resolv = os.path.join(cls.tmp, "resolv.conf")
        cls.set_resolver(SERVER)
        dhclient = DHCLIENT_SCRIPT % os.path.join(cls.tmp, "lease.dhclient")
        for name, text in (("udhcpc.sh", UDHCPC_SCRIPT), ("dhclient.sh", dhclient)):
            p = os.path.join(cls.tmp, name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, 0o755)

    @classmethod
    def set_resolver(cls, addr):
        # Rewritten in place: the daemon's mount namespace sees this very file.
        with open(cls.resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:1\n" % addr)

    @classmethod
    def start(cls, dhcp):
        conf = os.path.join(STATE, "nat.conf")
        with open(conf, "w") as f:
            f.write("[host]\nip = %s/24\ndevice = %s/lanx8\nenableNatDhcp = %d\n"
                    "[arp]\nexpireTimeout = %d\n" % (GW, STATE, dhcp, ARP_EXPIRE))
        cmd = ("mount --bind %s /etc/resolv.conf && exec %s -c %s -m %s"
               % (cls.resolv, h.NATD, conf, os.path.join(STATE, "nat.mac")))
        cls.proc = subprocess.Popen(["ip", "netns", "exec", GWNS, "unshare", "-m", "sh", "-c",
                                     cmd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        for _ in range(20):
            line = cls.proc.stdout.readline()
            if line.startswith("MAC address: ") or not line:
                break
        assert cls.proc.poll() is None, "lanx-natd did not start: " + cls.proc.stderr.read()

    @classmethod
    def stop(cls):
        if cls.proc is not None:
            cls.proc.terminate()
            try:
                cls.proc.wait(10)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
            cls.proc.stdout.close()
            cls.proc.stderr.close()
            cls.proc = None

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        if cls.dnsmasq is not None:
            cls.dnsmasq.kill()
            cls.dnsmasq.wait()
        topo("down")
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def udhcpc(self, guest, tries=3):
        out = os.path.join(self.tmp, "lease.%s" % guest)
        if os.path.exists(out):
            os.unlink(out)
        r = ns(guest, "env", "OUT=" + out, "udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t",
               str(tries), "-T", "1", "-s", os.path.join(self.tmp, "udhcpc.sh"))
        return r, self.read_env(out)

    @staticmethod
    def read_env(path):
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)

    def test_1_dhcp(self):
        self.start(0)
        r, env = self.udhcpc(G1, tries=2)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(env, {}, "a lease with the DHCP server off")
        self.stop()

        self.start(1)
        first = time.time()
        r, env = self.udhcpc(G1)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        want = {"ip": "192.168.77.128", "router": GW, "dns": GW, "hostname": "vhC0A84D80",
                "domain": "virtual.localhost", "broadcast": NET_BCAST,
                "subnet": "255.255.255.0", "serverid": GW, "lease": str(ARP_EXPIRE)}
        self.assertEqual({k: env.get(k) for k in want}, want)

        # isc dhclient on the second guest: the next address, and it takes the lease too.
        out = os.path.join(self.tmp, "lease.dhclient")
        pidf = os.path.join(self.tmp, "dhclient.pid")
        r = ns(G2, "timeout", "25", "dhclient", "-1", "-4", "-lf",
               os.path.join(self.tmp, "dhclient.leases"), "-pf", pidf, "-sf",
               os.path.join(self.tmp, "dhclient.sh"), "eth0")
        if os.path.exists(pidf):
            with open(pidf) as f:
                pid = f.read().strip()
            # A dhclient that ended leaves its pid behind, which may by now be someone
            # else's: only a process that names this pid file is signalled.
            if pid.isdigit():
                h.signal_if_named(int(pid), pidf, signal.SIGTERM)
        env = self.read_env(out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual((env.get("new_ip_address"), env.get("new_host_name"),
                          env.get("new_dhcp_lease_time")),
                         ("192.168.77.129", "vhC0A84D81", str(ARP_EXPIRE)))

        # Once the ARP entry has expired the same client keeps its address.
        time.sleep(max(0, first + ARP_EXPIRE + 1 - time.time()))
        r, env = self.udhcpc(G1)
        self.assertEqual(env.get("ip"), "192.168.77.128", r.stdout + r.stderr)

    def test_2_dns(self):
        if self.proc is None:
            self.start(1)
        ns(G1, "ip", "addr", "replace", "192.168.77.128/24", "dev", "eth0")
        self.__class__.dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", WAN, "dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
             "--no-hosts", "--listen-address=" + SERVER, "--bind-interfaces", "-u", "root",
             "--pid-file=", "--local-ttl=3600", "--host-record=printer,10.250.0.7",
             "--host-record=xlocaldomain,10.250.0.8", "--host-record=two,10.250.0.9"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(50):
            r = ns(WAN, "dig", "+short", "+tries=1", "+time=1", "@" + SERVER, "printer")
            if r.stdout.strip() == "10.250.0.7":
                break
            time.sleep(0.1)
        dig = ["dig", "+tries=1", "+time=5", "+noall", "+answer", "@" + GW]
        for name, want in (("printer.localdomain", "10.250.0.7"), ("xlocaldomain", "10.250.0.8"),
                           ("printer", "10.250.0.7")):
            with self.subTest(name):
                r = ns(G1, *dig, name, "A")
                fields = r.stdout.split()
                self.assertEqual(fields[1:] if fields else fields, ["5", "IN", "A", want],
                                 r.stdout + r.stderr)

        # Two questions go to the resolver unchanged: a server of the test's own records
        # what arrives and answers it as it came.
        ns(WAN, "ip", "addr", "add", "10.250.0.3/24", "dev", "wan0")
        echo = subprocess.Popen(["ip", "netns", "exec", WAN, "timeout", "20", PY, "-c",
                                 ECHO_DNS_PY, "10.250.0.3"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(echo.stdout.readline().strip(), "ready")
            self.set_resolver("10.250.0.3")
            code = ("import dns.message, dns.query, dns.rrset, dns.name\n"
                    "q = dns.message.make_query('printer', 'A')\n"
                    "q.question.append(dns.rrset.RRset(dns.name.from_text('two'), 1, 1))\n"
                    "print(q.to_wire().hex())\n"
                    "r = dns.query.udp(q, '%s', timeout=5)\n"
                    "print(r.id == q.id, len(r.question))\n" % GW)
            r = ns(G1, PY, "-c", code)
            lines = r.stdout.split("\n")
            self.assertEqual(lines[1:2], ["True 2"], r.stdout + r.stderr)
            self.assertEqual(echo.stdout.readline().strip(), lines[0])
        finally:
            self.set_resolver(SERVER)
            echo.kill()
            echo.wait()
            echo.stdout.close()

        r = ns(G1, PY, "-c", BCAST_PY, NET_BCAST)
        self.assertEqual(r.stdout.split(), [NET_BCAST, "abcd"], r.stderr)

        # A hostile resolver: its answers reach the guest as sent (only the TTL the rewrite
        # could reach is cut) and the daemon lives.
        ns(WAN, "ip", "addr", "replace", "10.250.0.4/24", "dev", "wan0")
        bad = subprocess.Popen(["ip", "netns", "exec", WAN, "timeout", "40", PY, "-c",
                                HOSTILE_PY, "10.250.0.4"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(bad.stdout.readline().strip(), "ready")
            self.set_resolver("10.250.0.4")
            names = ["trunc.test", "lastptr.test", "counts.test", "label.test"]
            r = ns(G1, PY, "-c", ASK_PY, GW, *names, timeout=60)
            got = r.stdout.split()
            sent = [bad.stdout.readline().strip() for _ in names]
            self.assertEqual(len(got), len(names), r.stderr)
            for name, g, want in zip(names, got, sent):
                with self.subTest(name):
                    if name == "counts.test":
                        # The one whole record has its TTL cut; the rest stays.
                        w = bytes.fromhex(want)
                        at = len(w) - 16 + 6
                        want = (w[:at] + b"\x00\x00\x00\x05" + w[at + 4:]).hex()
                    self.assertEqual(g[4:], want[4:])
            # Many queries to a resolver that never answers: at most 32 children wait.
            subprocess.run(["ip", "netns", "exec", G1, PY, "-c", FLOOD_PY, GW, "200"],
                           timeout=20)
            most = 0
            for _ in range(15):
                r = subprocess.run(["ps", "--ppid", str(self.proc.pid), "-o", "pid="],
                                   capture_output=True, text=True)
                most = max(most, len(r.stdout.split()))
                time.sleep(0.1)
            self.assertGreater(most, 0)
            self.assertLessEqual(most + 1, 33)
        finally:
            self.set_resolver(SERVER)
            bad.terminate()
            bad.communicate(timeout=10)
        # Once those children gave up, queries are answered again.
        for _ in range(50):
            r = ns(G1, "dig", "+tries=1", "+time=2", "+short", "@" + GW, "printer")
            if r.stdout.strip() == "10.250.0.7":
                break
        self.assertEqual(r.stdout.strip(), "10.250.0.7")
        self.assertIsNone(self.proc.poll())

        # No resolver listening: the guest hears the port unreachable.
        self.set_resolver("127.0.0.1")
        try:
            r = ns(G1, "dig", "+tries=1", "+time=5", "@" + GW, "printer")
            self.assertIn("connection refused", (r.stdout + r.stderr).lower())
        finally:
            self.set_resolver(SERVER)
        self.assertIsNone(self.proc.poll())


if __name__ == "__main__":
    h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
