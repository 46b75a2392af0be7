"""lanx-natd's PPTP watcher and GRE relay with python peers (this kernel has no ppp, so no
real tunnel): a PPTP control server on 1723 in lxwan that answers Outgoing-Call-Reply, and a
guest that speaks the control connection and enhanced GRE over raw sockets. Where nothing
must arrive, a packet that must arrive is sent after it: the first one seen tells."""
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

import relayharness as rh

SUFFIX = "pp"

# Both peers obey one JSON command a line on stdin and answer one JSON line.
PEER_PY = r'''
import json, select, socket, struct, sys
role, server = sys.argv[1], sys.argv[2]
gre = socket.socket(socket.AF_INET, socket.SOCK_RAW, 47)
conns = []
if role == "server":
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((server, 1723))
    ls.listen(8)
def reply(callid, peer):
    return struct.pack("!HHIHHHHBBHIHHI", 32, 1, 0x1a2b3c4d, 8, 0, callid, peer, 1, 0, 0,
                       64000, 16, 0, 0)
def gre_packet(ver, callid, payload):
    return struct.pack("!BBHHH", 0x20, ver, 0x880B, len(payload), callid) + payload
def answer(obj):
    print(json.dumps(obj), flush=True)
answer({"ready": True})
for line in sys.stdin:
    c = json.loads(line)
    op = c["op"]
    if op == "accept":
        s, _ = ls.accept()
        conns.append(s)
        answer({"conn": len(conns) - 1})
    elif op == "connect":
        s = socket.create_connection((server, 1723), timeout=10)
        conns.append(s)
        answer({"conn": len(conns) - 1})
    elif op == "send":
        conns[c["conn"]].sendall(bytes.fromhex(c["hex"]))
        answer({})
    elif op == "reply":
        b = reply(c["callid"], c["peer"])
        cut = c.get("cut", 32)
        conns[c["conn"]].sendall(b[:cut])
        answer({"rest": b[cut:].hex()})
    elif op == "read":
        s = conns[c["conn"]]
        r, _, _ = select.select([s], [], [], 10)
        try:
            b = s.recv(c.get("n", 4096)) if r else None
            answer({"data": b.hex()} if b else {"eof": b is not None, "timeout": b is None})
        except ConnectionResetError:
            answer({"reset": True})
    elif op == "sendgre":
        b = bytes.fromhex(c["raw"]) if "raw" in c else \
            gre_packet(c["ver"], c["callid"], c["payload"].encode())
        gre.sendto(b, (c["to"], 0))
        answer({})
    elif op == "recvgre":
        r, _, _ = select.select([gre], [], [], 10)
        if not r:
            answer({"none": True})
            continue
        b, a = gre.recvfrom(4096)
        ihl = (b[0] & 15) * 4
        g = b[ihl:]
        callid = struct.unpack("!H", g[6:8])[0] if len(g) >= 8 else None
        answer({"src": a[0], "ver": g[1] & 7, "callid": callid, "payload": g[8:].decode(errors="replace")})
'''


class Peer:
    def __init__(self, net, where, role):
        self.p = net.spawn(where, PEER_PY, role, rh.SERVER, life=200)
        # The server listens (and both have their raw sockets) before anything is asked.
        line = self.p.stdout.readline()
        assert json.loads(line or "{}") == {"ready": True}, self.p.stderr.read()

    def __call__(self, op, **kw):
        kw["op"] = op
        self.p.stdin.write(json.dumps(kw) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        assert line, self.p.stderr.read()
        return json.loads(line)


OCRQ = (struct.pack("!HHIHH", 168, 1, 0x1a2b3c4d, 7, 0) + bytes(156)).hex()


class Pptp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = rh.Net(SUFFIX)
        cls.net.up()
        try:
            cls.net.start(cls.net.conf())
            cls.server = Peer(cls.net, cls.net.wan, "server")
            cls.guest = Peer(cls.net, cls.net.g1, "guest")
        except BaseException:
            cls.net.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def call(self, guest_call, server_call, cut=32):
        """A control connection whose server answers one call; the guest's and server's
        connection numbers."""
        g = self.guest("connect")["conn"]
        s = self.server("accept")["conn"]
        self.guest("send", conn=g, hex=OCRQ)
        self.assertIn("data", self.server("read", conn=s))
        r = self.server("reply", conn=s, callid=server_call, peer=guest_call, cut=cut)
        return g, s, r["rest"]

    def gre_relays(self):
        r = self.net.in_daemon("ss", "-wanp", text=True)
        return sum("pid=%d," % self.net.pid in l and l.split()[3].endswith(":47")
                   for l in r.stdout.splitlines())

    def test_call_relay(self):
        g, s, _ = self.call(0x1111, 0x4242)
        got = self.guest("read", conn=g)
        self.assertEqual(len(bytes.fromhex(got["data"])), 32)
        self.assertEqual(self.gre_relays(), 1)
        # Guest to server: version 0 and short packets are not relayed, version 1 is,
        # with the host's address and the server's call ID.
        self.guest("sendgre", to=rh.SERVER, ver=0, callid=0x4242, payload="plain")
        for n in range(4, 8):
            self.guest("sendgre", to=rh.SERVER, raw=("2001880b0000" + "42" * 8)[:2 * n])
        self.guest("sendgre", to=rh.SERVER, ver=1, callid=0x4242, payload="up")
        r = self.server("recvgre")
        self.assertEqual((r["src"], r["ver"], r["callid"], r["payload"]),
                         (rh.HOSTWAN, 1, 0x4242, "up"))
        # Server to guest: only the guest's call ID passes.
        self.server("sendgre", to=rh.HOSTWAN, ver=1, callid=0x9999, payload="other")
        self.server("sendgre", to=rh.HOSTWAN, raw="2001880b0000")
        self.server("sendgre", to=rh.HOSTWAN, ver=1, callid=0x1111, payload="down")
        r = self.guest("recvgre")
        self.assertEqual((r["src"], r["callid"], r["payload"]), (rh.SERVER, 0x1111, "down"))
        # A second reply for the same call cannot get a relay: the control connection is
        # reset.
        self.server("reply", conn=s, callid=0x4343, peer=0x1111)
        self.assertEqual(self.guest("read", conn=g), {"reset": True})
        self.assertTrue(self.net.alive())

    def test_split_reply_not_recognised(self):
        g, s, rest = self.call(0x2222, 0x5151, cut=10)
        self.assertEqual(len(bytes.fromhex(self.guest("read", conn=g)["data"])), 10)
        self.server("send", conn=s, hex=rest)
        self.assertEqual(len(bytes.fromhex(self.guest("read", conn=g)["data"])), 22)
        # No relay for that call: its GRE goes nowhere, while a whole call's passes.
        g2, _, _ = self.call(0x2323, 0x5252)
        self.guest("read", conn=g2)
        self.guest("sendgre", to=rh.SERVER, ver=1, callid=0x5151, payload="split")
        self.guest("sendgre", to=rh.SERVER, ver=1, callid=0x5252, payload="whole")
        r = self.server("recvgre")
        self.assertEqual((r["callid"], r["payload"]), (0x5252, "whole"))

    def test_zz_closing_and_switched_off(self):
        g, s, _ = self.call(0x3333, 0x6161)
        self.guest("read", conn=g)
        self.assertGreaterEqual(self.gre_relays(), 1)
        self.net.stop()
        self.net.start(self.net.conf("activatepptp = 0\n"))
        g, s, _ = self.call(0x3434, 0x6262)
        self.assertEqual(len(bytes.fromhex(self.guest("read", conn=g)["data"])), 32)
        self.assertEqual(self.gre_relays(), 0)


if __name__ == "__main__":
    rh.h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
