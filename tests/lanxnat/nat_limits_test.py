"""lanx-natd against a guest that tries to use up its descriptors, in the namespaces of
tests/e2e/nat_topo.sh, under the descriptor limits a daemon really starts with: one guest
floods SYNs to a silent address, UDP from 1,100 source ports and NetBIOS queries and
datagrams while the other resolves a name, opens a TCP connection and uses the control
port. Then a listener whose accept runs out of descriptors, a device that goes away and the
control sockets a killed daemon leaves. Every client is bounded in count and time."""
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import natharness as h
import relayharness as rh

SUFFIX = "lm"
SILENT = "10.251.0"   # routed to lxwan, which forwards nothing: SYNs there go unanswered

# A resolver for the daemon's host side: every A question gets 192.0.2.77.
DNS_PY = r'''
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.250.0.2", 53))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(2048)
    if len(d) < 12:
        continue
    end = 12
    while end < len(d) and d[end] != 0:
        end += d[end] + 1
    q = d[12:end + 5]
    ans = b"\xc0\x0c" + struct.pack("!HHIH4s", 1, 1, 60, 4, socket.inet_aton("192.0.2.77"))
    s.sendto(d[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, 1, 0, 0) + q + ans, a)
'''

# A TCP echo server for count connections.
ECHO_PY = r'''
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(64)
print("ready", flush=True)
for _ in range(int(sys.argv[3])):
    c, _ = s.accept()
    c.settimeout(10)
    c.sendall(c.recv(100))
    c.close()
'''

# The hostile guest: every frame is built first, then sent as fast as the link takes it.
FLOOD_PY = r'''
import struct, sys
from scapy.all import *
conf.verb = 0
gw_mac, me, gw, silent = sys.argv[1:5]
name = lambda i: b"\x20" + (b"%032d" % i).translate(bytes.maketrans(b"0123456789", b"ABCDEFGHIJ")) + b"\x00"
eth = Ether(dst=gw_mac)
frames = []
for i in range(1100):
    frames.append(eth/IP(src=me, dst="%s.%d" % (silent, 1 + i % 200))/TCP(sport=20000 + i, dport=80, flags="S", seq=i))
for i in range(1100):
    frames.append(eth/IP(src=me, dst="%s.%d" % (silent, 1 + i % 200))/UDP(sport=30000 + i, dport=9)/b"x")
for i in range(300):
    q = struct.pack("!HHHHHH", i, 0x0110, 1, 0, 0, 0) + name(i) + struct.pack("!HH", 0x20, 1)
    frames.append(eth/IP(src=me, dst=gw)/UDP(sport=137, dport=137)/q)
    frames.append(eth/IP(src=me, dst="%s.%d" % (silent, 1 + i % 200))/UDP(sport=40000 + i, dport=137)/q)
    d = struct.pack("!BBH4sHHH", 0x10, 2, i, socket.inet_aton(me), 138, 60, 0) + name(i) + name(i + 1)
    frames.append(eth/IP(src=me, dst="%s.%d" % (silent, 1 + i % 200))/UDP(sport=138, dport=138)/d)
s = conf.L2socket(iface="eth0")
for f in frames:
    s.send(bytes(f))
print(len(frames))
'''

# The other guest's three errands; prints how long they took together.
ERRANDS_PY = r'''
import socket, struct, sys, time
gw, server, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = time.time()
d = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
d.settimeout(2)
q = struct.pack("!HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0) + b"\x04peer\x04test\x00\x00\x01\x00\x01"
answer = None
for _ in range(5):
    d.sendto(q, (gw, 53))
    try:
        answer = d.recv(2048)
        break
    except socket.timeout:
        pass
assert answer is not None and answer[:2] == b"\x51\x51", answer
assert answer.endswith(socket.inet_aton("192.0.2.77")), answer
c = socket.create_connection((server, port), timeout=8)
c.sendall(b"still here")
assert c.recv(100) == b"still here"
c.close()
print("%.2f" % (time.time() - t))
'''

# Control port client (run in the daemon's namespaces): the dump's last line.
CONTROL_PY = r'''
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(8)
s.connect(sys.argv[1])
s.sendall(b"S\r\n")
out = b""
while not out.endswith(b"200 OK\r\n"):
    b = s.recv(65536)
    if not b:
        break
    out += b
print(out.decode().splitlines()[-1])
'''


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.time()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.time() - t0)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def soft_limit(pid):
    for line in h.read("/proc/%d/limits" % pid).splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])
    return None


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = rh.Net(SUFFIX)
        cls.net.up(tools=("prlimit",))
        try:
            cls.tmp = tempfile.mkdtemp(prefix="natd-limits-")
            cls.resolv = os.path.join(cls.tmp, "resolv.conf")
            with open(cls.resolv, "w") as f:
                f.write("nameserver 10.250.0.2\noptions timeout:2 attempts:1\n")
            cls.net.ns(cls.net.gw, "ip", "route", "add", SILENT + ".0/24", "via", rh.SERVER)
            p = cls.net.spawn(cls.net.wan, DNS_PY, life=200)
            assert p.stdout.readline().strip() == "ready", p.stderr.read()
        except BaseException:
            cls.net.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.down()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tearDown(self):
        self.net.stop()
        # A daemon in the foreground writes its sanitizer reports to its standard error.
        log = getattr(self.net, "err_log", None)
        if log is not None and os.path.exists(log):
            text = h.read(log)
            self.assertNotIn("runtime error:", text)
            self.assertNotIn("Sanitizer", text)

    def conf(self, extra=""):
        return self.net.conf("[netbios]\nwinsServer = %s.250\nnbdsTimeout = 60\n%s"
                             % (SILENT, extra))

    def control(self):
        path = "/var/run/lanxnat.%d" % self.net.pid
        r = self.net.in_daemon(rh.PY, "-c", CONTROL_PY, path, text=True, timeout=20)
        return r.stdout.strip() + r.stderr[-300:]

    def test_a_flooding_guest_leaves_the_other_served(self):
        net = self.net
        # A login's limit of 1,024 with room above it, and a hard limit of 1,024 itself.
        for soft, hard in ((1024, 4096), (1024, 1024)):
            with self.subTest(nofile=(soft, hard)):
                pid = net.start(self.conf(), nofile=(soft, hard), resolv=self.resolv,
                                detach=False)
                self.assertEqual(soft_limit(pid), hard)
                echo = net.spawn(net.wan, ECHO_PY, rh.SERVER, 7100, 1, life=120)
                self.assertEqual(echo.stdout.readline().strip(), "ready")
                mac = h.read(os.path.join(net.state, "nat.mac")).strip()
                r = net.ns(net.g1, "timeout", "100", rh.PY, "-c", FLOOD_PY, mac, rh.G1IP,
                           rh.GW, SILENT, text=True, timeout=110)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                t = time.time()
                r = net.ns(net.g2, "timeout", "15", rh.PY, "-c", ERRANDS_PY, rh.GW, rh.SERVER,
                           "7100", text=True, timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(self.control(), "200 OK")
                self.assertLess(time.time() - t, 10)
                self.assertTrue(net.alive(), h.read(net.err_log)[-2000:])
                self.assertLess(open_fds(pid), hard - 32)
                net.stop()
                # Each cap the guest reached is logged once.
                log = h.read(net.err_log)
                self.assertEqual(log.count("Guest %s reached its limit of" % rh.G1IP), 2, log)
                for what in ("TCP connections", "UDP mappings"):
                    self.assertIn(what + "; its oldest", log)

    def test_b_listeners_pause_while_descriptors_are_out(self):
        net = self.net
        pid = net.start(self.conf("[IncomingTCP]\n7200 = %s:7201\n" % rh.G2IP),
                        nofile=(64, 64), detach=False)
        guest = net.spawn(net.g2, ECHO_PY, "0.0.0.0", 7201, 1, life=120)
        self.assertEqual(guest.stdout.readline().strip(), "ready")
        # Control connections, each one descriptor of the daemon's, until it has none.
        hold = net.spawn(net.gw, r'''
import os, socket, sys, time
path = "/proc/%s/root/run/lanxnat.%s" % (sys.argv[1], sys.argv[1])
held = []
for _ in range(200):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    try:
        s.connect(path)   # refused at once once the backlog is full
    except OSError:
        break
    held.append(s)
    n = len(os.listdir("/proc/%s/fd" % sys.argv[1]))
    if n >= 64:
        break
    time.sleep(0.005)
pending = socket.socket(socket.AF_UNIX)
pending.settimeout(5)
pending.connect(path)
fwd = socket.create_connection(("10.250.0.1", 7200), timeout=30)
print(len(held), flush=True)
sys.stdin.readline()
for s in held[:20]:
    s.close()
pending.settimeout(10)
pending.sendall(b"S\r\n")
out = b""
while not out.endswith(b"200 OK\r\n"):
    b = pending.recv(65536)
    if not b:
        break
    out += b
fwd.settimeout(10)
fwd.sendall(b"ping")
print(out.decode().splitlines()[-1], fwd.recv(10).decode(), flush=True)
''', pid, life=90)
        held = hold.stdout.readline().strip()
        self.assertTrue(held.isdigit(), hold.stderr.read() if not held else held)
        self.assertGreaterEqual(open_fds(pid), 63)
        self.assertLess(cpu_share(pid, 3), 0.2)
        hold.stdin.write("go\n")
        hold.stdin.flush()
        self.assertEqual(hold.stdout.readline().split(), ["200", "OK", "ping"],
                         hold.stderr.read())

    def test_c_device_gone(self):
        net = self.net
        for what, cmd in (("TAP port deleted", ["ip", "link", "del", "lanx8p0"]),):
            with self.subTest(what):
                pid = net.start(self.conf(), detach=False)
                r = net.ns(net.gw, *cmd, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                ready = select.select([net.pidfd], [], [], 10)[0]
                self.assertTrue(ready, "still running, CPU %.2f" % cpu_share(pid, 1))
                self.assertEqual(net.reap(), 119)
                self.assertIn("Network device `%s/lanx8' is gone" % net.state,
                              h.read(net.err_log))
                net.stop()

    def test_d_a_start_removes_stale_control_sockets(self):
        net = self.net
        run = os.path.join(self.tmp, "run")
        os.makedirs(run, exist_ok=True)
        # The daemon itself, not the wrapper that gives it a /run of its own.
        wrapper, h.NATD = h.NATD, os.environ.get("LANXNAT_REAL", h.NATD)
        try:
            first = net.start(self.conf(), run_dir=run)
            os.kill(first, signal.SIGKILL)
            select.select([net.pidfd], [], [], 10)
            net.stop()
            self.assertIn("lanxnat.%d" % first, os.listdir(run))
            second = net.start(self.conf(), run_dir=run)
        finally:
            h.NATD = wrapper
        self.assertEqual(sorted(n for n in os.listdir(run) if n.startswith("lanxnat.")),
                         ["lanxnat.%d" % second])
        self.assertEqual(self.control(), "200 OK")


class SocketDevice(unittest.TestCase):
    def test_peer_closing_ends_the_daemon(self):
        d = h.Daemon()
        try:
            d.conn.close()
            t = time.time()
            code = d.proc.wait(10)
            self.assertLess(time.time() - t, 5)
            self.assertEqual(code, 119)
            self.assertIn("is gone (end of file)", d.proc.stderr.read())
        finally:
            d.conn = socket.socket()
            d.close()


if __name__ == "__main__":
    h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
