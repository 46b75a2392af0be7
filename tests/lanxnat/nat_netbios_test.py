"""lanx-natd's NetBIOS relays with real peers: nmblookup in a guest asks the gateway, which
passes the query to a python WINS server in lxwan named by an smb.conf in the daemon's mount
namespace; registrations and datagram-service messages from python guests; silent WINS
servers from the winsServer setting. Each server logs what it receives as JSON lines."""
import errno
import json
import os
import shutil
import struct
import sys
import unittest

import relayharness as rh

SUFFIX = "nb"
SILENT = ["10.250.0.3", "10.250.0.4", "10.250.0.5", "10.250.0.6"]

# A WINS server on every address given: answers name queries with 192.0.2.55 and
# registrations with the address it saw at 64 (when "answer"), logs every datagram.
WINS_PY = r'''
import json, select, socket, struct, sys, time
answer = sys.argv[1] == "answer"
socks = []
for a in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a, 137))
    socks.append(s)
print(json.dumps({"ready": True}), flush=True)
while True:
    r, _, _ = select.select(socks, [], [], 60)
    for s in r:
        d, peer = s.recvfrom(2048)
        print(json.dumps({"t": time.time(), "at": s.getsockname()[0], "from": peer[0],
                          "hex": d.hex()}), flush=True)
        if not answer or len(d) < 50:
            continue
        op = (d[2] >> 3) & 15
        name = d[12:46]
        if op == 0:
            rr = name + struct.pack("!HHIHH4s", 0x20, 1, 300, 6, 0, socket.inet_aton("192.0.2.55"))
            s.sendto(d[:2] + struct.pack("!HHHHH", 0x8580, 0, 1, 0, 0) + rr, peer)
        elif op == 5 and len(d) >= 68:
            rr = name + struct.pack("!HHIHH", 0x20, 1, 300, 6, 0) + d[64:68]
            s.sendto(d[:2] + struct.pack("!HHHHH", 0xAD80, 0, 1, 0, 0) + rr, peer)
'''

# A datagram-service peer on 138: logs each datagram and answers it to the address the
# datagram names as its source, port 138.
NBDS_PY = r'''
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 138))
print(json.dumps({"ready": True}), flush=True)
while True:
    d, peer = s.recvfrom(2048)
    print(json.dumps({"from": peer[0], "hex": d.hex()}), flush=True)
    if len(d) >= 10:
        s.sendto(b"\x10\x02answer-to-" + d[4:8], (socket.inet_ntoa(d[4:8]), 138))
'''

# Guest actions: "register" sends a registration to the gateway and prints the answer;
# "query" sends a name query over a connected socket and prints the error it gets;
# "nbds" sends datagrams (hex) from port 138 and prints the first datagram that comes back.
GUEST_PY = r'''
import json, socket, struct, sys, time
mode, gw = sys.argv[1], sys.argv[2]
name = b"\x20" + b"EOGFGLGPCACACACACACACACACACACAAA" + b"\x00"
if mode == "register":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(10)
    q = struct.pack("!HHHHHH", 0x1234, 0x2900, 1, 0, 0, 1) + name + struct.pack("!HH", 0x20, 1)
    q += struct.pack("!HHHIHH4s", 0xC00C, 0x20, 1, 300, 6, 0, socket.inet_aton(sys.argv[3]))
    s.sendto(q, (gw, 137))
    d, peer = s.recvfrom(2048)
    print(json.dumps({"from": peer, "hex": d.hex()}))
elif mode == "query":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, 11, 1)   # IP_RECVERR: host unreachable is no hard error
    s.connect((gw, 137))
    s.settimeout(float(sys.argv[3]))
    q = struct.pack("!HHHHHH", 0x4321, 0x0110, 1, 0, 0, 0) + name + struct.pack("!HH", 0x20, 1)
    t = time.time()
    s.send(q)
    try:
        s.recv(2048)
        print(json.dumps({"answer": True}))
    except OSError as e:
        print(json.dumps({"errno": e.errno, "after": time.time() - t}))
elif mode == "nbds":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 138))
    s.settimeout(10)
    for h in sys.argv[3:]:
        s.sendto(bytes.fromhex(h), (gw, 138))
    d, peer = s.recvfrom(2048)
    print(json.dumps({"from": peer, "hex": d.hex()}))
'''


def nbds(length, src_name=b"\x20" + b"FAEFEGEFCACACACACACACACACACACAAA" + b"\x00"):
    """A direct unique datagram of length bytes (at least 48)."""
    head = struct.pack("!BBH4sHHH", 0x10, 0x02, 0x7777, bytes([10, 77, 8, 101]), 138,
                       length, 0) + src_name
    return (head + b"D" * max(0, length - len(head)))[:length]


class Netbios(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = rh.Net(SUFFIX)
        cls.net.up(tools=("nmblookup",))
        try:
            for a in SILENT:
                cls.net.ns(cls.net.wan, "ip", "addr", "add", a + "/24", "dev", "wan0")
            cls.wins = cls.log_server(WINS_PY, "answer", rh.SERVER)
            cls.silent = cls.log_server(WINS_PY, "silent", *SILENT)
            cls.dgram = cls.log_server(NBDS_PY, rh.SERVER)
            # No winsServer: the list comes from smb.conf (the gateway and junk skipped).
            cls.net.start(cls.net.conf("[netbios]\nnbdsTimeout = 30\n"),
                          smb_conf="[global]\n   workgroup = X\n" + "#" * 3000 + "\n"
                                   "\twins server = %s %s 255.255.255.255 bogus\n"
                                   % (rh.GW, rh.SERVER))
        except BaseException:
            cls.net.down()
            raise

    @classmethod
    def log_server(cls, code, *args):
        p = cls.net.spawn(cls.net.wan, code, *args, life=200)
        assert json.loads(p.stdout.readline()) == {"ready": True}, p.stderr.read()
        return p

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def next_log(self, p):
        return json.loads(p.stdout.readline())

    def guest(self, *args, timeout=60):
        r = self.net.ns(self.net.g1, "timeout", str(timeout), rh.PY, "-c", GUEST_PY, *args,
                        text=True, timeout=timeout + 10)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_name_query_with_nmblookup(self):
        r = self.net.ns(self.net.g1, "timeout", "30", "nmblookup", "-U", rh.GW, "--recursion",
                        "LANXPEER", text=True, timeout=40)
        self.assertIn("192.0.2.55 LANXPEER<00>", r.stdout, r.stdout + r.stderr)
        seen = self.next_log(self.wins)
        self.assertEqual(seen["from"], rh.HOSTWAN)

    def test_registration_rewrites(self):
        out = self.guest("register", rh.GW, rh.G1IP)
        self.assertEqual(out["from"], [rh.GW, 137])
        seen = bytes.fromhex(self.next_log(self.wins)["hex"])
        self.assertEqual(seen[64:68], bytes([10, 250, 0, 1]))
        answer = bytes.fromhex(out["hex"])
        self.assertEqual(answer[58:62], bytes([10, 77, 8, 101]))

    def test_datagrams_share_a_relay(self):
        short = [nbds(48)[:n].hex() for n in (10, 20, 33, 47)]
        first, second = nbds(60).hex(), nbds(70).hex()
        out = self.guest("nbds", rh.SERVER, *short, first, second)
        # The short ones never left; both whole ones carry the host's address.
        for want in (60, 70):
            seen = bytes.fromhex(self.next_log(self.dgram)["hex"])
            self.assertEqual(len(seen), want)
            self.assertEqual(seen[4:8], bytes([10, 250, 0, 1]))
        self.assertEqual(out["from"], [rh.SERVER, 138])
        self.assertTrue(bytes.fromhex(out["hex"]).startswith(b"\x10\x02answer-to-"))
        r = self.net.in_daemon("ss", "-wanp", text=True).stdout
        raw_udp = [l for l in r.splitlines()
                   if "pid=%d," % self.net.pid in l and l.split()[3].endswith(":17")]
        self.assertEqual(len(raw_udp), 1, r)
        self.assertTrue(self.net.alive())

    def test_zz_silent_wins_servers(self):
        net = self.net
        net.stop()
        # Five usable addresses and the gateway: the gateway is skipped, the first dropped.
        servers = ";".join([rh.SERVER, rh.GW] + SILENT)
        net.start(net.conf("[netbios]\nwinsServer = %s\nnbnsTimeout = 1\nnbnsRetries = 3\n"
                           % servers))
        out = self.guest("query", rh.GW, "30")
        self.assertEqual(out.get("errno"), errno.EHOSTUNREACH, out)
        tries = [self.next_log(self.silent) for _ in range(12)]
        self.assertEqual([t["at"] for t in tries], [a for a in SILENT for _ in range(3)])
        gaps = [b["t"] - a["t"] for a, b in zip(tries, tries[1:])]
        self.assertGreater(min(gaps), 0.5, gaps)
        self.assertGreater(out["after"], tries[-1]["t"] - tries[0]["t"])


if __name__ == "__main__":
    rh.h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
