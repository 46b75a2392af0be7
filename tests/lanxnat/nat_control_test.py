"""lanx-natd's control port against real clients: a python client on the UNIX socket (in the
daemon's mount namespace) and on configport over the outside network, the table dump checked
line by line against ss, /proc, nat.conf and the guests' own addresses."""
import base64
import json
import os
import re
import sys
import unittest

import relayharness as rh

SUFFIX = "ct"
PORT = 33445

# One control session: steps are ["send", text], ["sendeach", text] (one byte per send),
# ["read", terminator, count] (until count terminators arrived) and ["eof"] (until the
# daemon closes). Prints the socket's own name and everything read.
CLIENT_PY = r'''
import base64, json, select, socket, sys, time
spec = json.loads(sys.argv[1])
if "unix" in spec:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if spec.get("bind"):
        s.bind(spec["bind"])
    s.connect(spec["unix"])
    me = s.getsockname()
else:
    s = socket.socket()
    if spec.get("rcvbuf"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, spec["rcvbuf"])
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.connect((spec["host"], spec["port"]))
    me = "%s/%d" % s.getsockname()
got, eof = b"", False
def more(deadline):
    global got, eof
    r, _, _ = select.select([s], [], [], max(0, deadline - time.time()))
    if not r:
        return False
    try:
        b = s.recv(65536)
    except ConnectionResetError:
        b = b""
    if not b:
        eof = True
        return False
    got += b
    return True
for step in spec["steps"]:
    deadline = time.time() + 20
    if step[0] == "send":
        s.sendall(step[1].encode("latin-1"))
    elif step[0] == "sendeach":
        for ch in step[1]:
            s.send(ch.encode("latin-1"))
    elif step[0] == "sendbig":
        s.sendall(b"x" * step[1])
    elif step[0] == "read":
        while got.count(step[1].encode()) < step[2] and more(deadline):
            pass
    elif step[0] == "eof":
        while not eof and time.time() < deadline:
            more(deadline)
print(json.dumps({"me": me, "got": base64.b64encode(got).decode(), "eof": eof}))
'''

UDP_LOOP_PY = r'''
import socket, sys
n = int(sys.argv[2])
socks = []
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"x", (sys.argv[1], 5300))
    s.close()
print("sent", n, flush=True)
'''

HOLD_TCP_PY = r'''
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
print("%d" % c.getsockname()[1], flush=True)
sys.stdin.readline()
'''

LISTEN_PY = r'''
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
print("ready", flush=True)
conns = []
while True:
    c, _ = s.accept()
    conns.append(c)
'''


class Control(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = rh.Net(SUFFIX)
        cls.net.up()
        try:
            cls.conf = cls.net.conf("configport = %d\n[IncomingTCP]\n8080 = %s:80\n"
                                    "8081 = %s:22\n" % (PORT, rh.G1IP, rh.G2IP))
            cls.net.start(cls.conf)
        except BaseException:
            cls.net.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def session(self, steps, via="unix", bind=None, rcvbuf=None):
        if via == "unix":
            spec = {"unix": "/var/run/lanxnat.%d" % self.net.pid, "steps": steps}
            if bind:
                spec["bind"] = bind
            r = self.net.in_daemon(rh.PY, "-c", CLIENT_PY, json.dumps(spec), text=True)
        else:
            spec = {"host": rh.HOSTWAN, "port": PORT, "steps": steps, "rcvbuf": rcvbuf}
            r = self.net.ns(self.net.wan, rh.PY, "-c", CLIENT_PY, json.dumps(spec), text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        out["got"] = base64.b64decode(out["got"]).decode("latin-1")
        return out

    def ss(self, proto):
        r = self.net.in_daemon("ss", "-%sanp" % proto, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        byfd = {}
        for line in r.stdout.splitlines()[1:]:
            m = re.search(r"pid=%d,fd=(\d+)" % self.net.pid, line)
            if m:
                f = line.split()
                byfd[int(m.group(1))] = (f[0], f[3], f[4])   # state, local, peer
        return byfd

    def test_dump_matches_independent_views(self):
        net = self.net
        sink = net.spawn(net.wan, LISTEN_PY, rh.SERVER, 7000)
        self.assertEqual(sink.stdout.readline().strip(), "ready")
        held = net.spawn(net.g1, HOLD_TCP_PY, rh.SERVER, 7000)
        guest_port = int(held.stdout.readline())
        for g, n in ((net.g1, 3), (net.g2, 2)):
            r = net.ns(g, rh.PY, "-c", UDP_LOOP_PY, rh.SERVER, str(n), text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
        wan_client = self.session([["send", "s\r\n"], ["read", "200 OK\r\n", 1]], via="tcp")
        sock_path = "/tmp/ctl%%s%%n%%d-%d" % os.getpid()
        out = self.session([["send", "s\r\n"], ["read", "200 OK\r\n", 1]], bind=sock_path)
        dump = out["got"]
        lines = dump.split("\r\n")
        self.assertEqual(lines[-1], "")
        lines = lines[:-1]
        self.assertEqual(lines[-1], "200 OK")
        codes = [int(l[:3]) for l in lines]
        self.assertEqual(codes[:-1], sorted(codes[:-1]), "tables out of order")
        for first in (210, 219, 220, 229, 230, 239, 240, 249, 250, 252, 253, 259, 260, 269):
            self.assertIn(first, codes)
        self.assertTrue(all(l[3] == "-" for l in lines[:-1]))

        # Control connections: this client first (newest), its path unchanged.
        ctl = [l for l in lines if l.startswith("211-")]
        self.assertEqual(len(ctl), 1, ctl)
        self.assertTrue(ctl[0].endswith(", from " + sock_path), ctl[0])
        self.assertIn("219-1 entries", lines)
        wan_lines = wan_client["got"].split("\r\n")
        self.assertIn("211-fd %s, from %s" % (re.search(r"211-fd (\d+)", wan_client["got"])
                                               .group(1), wan_client["me"]), wan_lines)

        # ARP: both guests with their own MACs.
        arp = {m.group(1): m.group(2) for m in
               (re.match(r"221-([\d.]+) => ([0-9A-F:]+)", l) for l in lines) if m}
        self.assertEqual(arp.get(rh.G1IP), rh.G1MAC)
        self.assertEqual(arp.get(rh.G2IP), rh.G2MAC)

        # UDP: every mapping's descriptor is the daemon's UDP socket on that local port.
        udp_ss = self.ss("u")
        udp = [re.match(r"231-fd (\d+), from ([\d.]+)/(\d+) via local port (\d+)", l)
               for l in lines if l.startswith("231-")]
        self.assertTrue(all(udp))
        per_guest = {}
        for m in udp:
            fd, guest, lport = int(m.group(1)), m.group(2), m.group(4)
            per_guest[guest] = per_guest.get(guest, 0) + 1
            self.assertIn(fd, udp_ss)
            self.assertTrue(udp_ss[fd][1].endswith(":" + lport), (m.group(0), udp_ss[fd]))
            self.assertTrue(os.readlink("/proc/%d/fd/%d" % (net.pid, fd)).startswith("socket:"))
        self.assertGreaterEqual(per_guest.get(rh.G1IP, 0), 3)
        self.assertGreaterEqual(per_guest.get(rh.G2IP, 0), 2)
        self.assertIn("239-%d entries" % len(udp), lines)

        # TCP: the held connection, its host socket connected to the server.
        tcp_ss = self.ss("t")
        tcp = [re.match(r"251-fd (\d+), from ([\d.]+)/(\d+) to ([\d.]+)/(\d+) state (\d+)$", l)
               for l in lines if l.startswith("251-")]
        self.assertTrue(all(tcp))
        mine = [m for m in tcp if m.group(2) == rh.G1IP and int(m.group(3)) == guest_port]
        self.assertEqual(len(mine), 1)
        m = mine[0]
        self.assertEqual((m.group(4), m.group(5), m.group(6)), (rh.SERVER, "7000", "1"))
        self.assertEqual(tcp_ss[int(m.group(1))][0], "ESTAB")
        self.assertEqual(tcp_ss[int(m.group(1))][2], "%s:7000" % rh.SERVER)

        # Forwards: the ones of nat.conf, each on its listening socket.
        fwd = [re.match(r"261-fd (\d+), from \*:\* via port (\d+) to ([\d.]+):(\d+) "
                        r"\(persistent\)$", l) for l in lines if l.startswith("261-")]
        self.assertTrue(all(fwd))
        self.assertEqual(sorted((m.group(2), m.group(3), m.group(4)) for m in fwd),
                         [("8080", rh.G1IP, "80"), ("8081", rh.G2IP, "22")])
        for m in fwd:
            self.assertEqual(tcp_ss[int(m.group(1))][0], "LISTEN")
        held.stdin.write("\n")
        held.stdin.flush()

    def test_protocol(self):
        # (what the client sends, what it must read, whether the daemon closes)
        cases = [
            ([["send", "quit\r\n"]], "200 OK\r\n", True),
            # CR LF is one line end: one reply; an unknown command leaves the connection open.
            ([["send", "HELP\r\n"], ["read", "\r\n", 1], ["send", "QUIT\r\n"]],
             "502 Unknown command\r\n200 OK\r\n", True),
            ([["send", "\r\n\n\r"], ["send", "Quit\n"]], "200 OK\r\n", True),
            # Split across segments: answered once the line is whole.
            ([["sendeach", "qu"], ["sendeach", "it\n"]], "200 OK\r\n", True),
            # 150 bytes at once are read over several events, every command answered.
            ([["send", "HELP\n" * 30 + "quit\n"]], "502 Unknown command\r\n" * 30 + "200 OK\r\n",
             True),
            # A line of 1 MiB: one 502 at its end, nothing of it kept.
            ([["sendbig", 1 << 20], ["send", "\nquit\n"]], "502 Unknown command\r\n200 OK\r\n",
             True),
        ]
        for steps, want, closes in cases:
            with self.subTest(steps=str(steps)[:60]):
                out = self.session(steps + [["eof"]])
                self.assertEqual(out["got"], want)
                self.assertEqual(out["eof"], closes)
        self.assertTrue(self.net.alive())

    def test_guests_do_not_reach_the_control_port(self):
        # Through the gateway (the host's loopback) and through the host's outside address:
        # the connection is refused or closed unanswered, never served.
        probe = r'''
import socket, sys
s = socket.socket()
s.settimeout(10)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    s.sendall(b"quit\n")
    print(repr(s.recv(100)))
except (ConnectionRefusedError, ConnectionResetError):
    print("refused")
'''
        for host in (rh.GW, rh.HOSTWAN):
            with self.subTest(host=host):
                r = self.net.ns(self.net.g1, rh.PY, "-c", probe, host, str(PORT), text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(r.stdout.strip(), ("refused", "b''"))
        self.assertEqual(self.session([["send", "quit\r\n"], ["eof"]])["got"], "200 OK\r\n")

    def test_dump_larger_than_socket_buffer(self):
        net = self.net
        for g in (net.g1, net.g2):
            r = net.ns(g, rh.PY, "-c", UDP_LOOP_PY, rh.SERVER, "700", text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
        out = self.session([["send", "s\n"], ["read", "200 OK\r\n", 1], ["send", "quit\n"],
                            ["eof"]], via="tcp", rcvbuf=4096)
        dump = out["got"]
        self.assertTrue(dump.endswith("200 OK\r\n200 OK\r\n"))
        body = dump[:-len("200 OK\r\n")]
        self.assertGreater(len(body), 50000)
        lines = body.split("\r\n")[:-1]
        udp = [l for l in lines if l.startswith("231-")]
        self.assertEqual(len(udp), len(set(udp)), "repeated lines")
        self.assertIn("239-%d entries" % len(udp), lines)
        self.assertGreaterEqual(len(udp), 1000)
        self.assertEqual(lines.count("200 OK"), 1)

    def test_zz_configport_zero(self):
        net = self.net
        self.assertIn(":%d" % PORT, net.in_daemon("ss", "-tlnp", text=True).stdout)
        net.stop()
        net.start(net.conf("configport = 0\n"))
        listen = net.in_daemon("ss", "-tlnpx", text=True).stdout
        self.assertNotIn("pid=%d," % net.pid, "\n".join(
            l for l in listen.splitlines() if l.startswith("tcp")))
        self.assertTrue(os.path.exists("/proc/%d/root/run/lanxnat.%d" % (net.pid, net.pid)))
        st = net.in_daemon("stat", "-c", "%a %F", "/var/run/lanxnat.%d" % net.pid, text=True)
        self.assertEqual(st.stdout.strip(), "600 socket")
        out = self.session([["send", "quit\n"], ["eof"]])
        self.assertEqual(out["got"], "200 OK\r\n")


if __name__ == "__main__":
    rh.h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
