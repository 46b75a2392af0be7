"""lanx-natd's TCP endpoint against segments built with scapy over the device stand-in; the
host side is a socket of the test on 127.0.0.1 (the gateway address stands for the host's
loopback). The daemon is paused (SIGSTOP) where segments must reach it in one loop pass."""
import os
import signal
import socket
import sys
import time
import unittest

from scapy.all import ARP, IP, TCP, Ether, Raw

import natharness as h
from natharness import GW, GUEST, GUEST_MAC


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


FWD_PORT = free_port()


class TcpFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = h.Daemon("[IncomingTCP]\n%d = %s:80" % (FWD_PORT, GUEST))
        cls.d.send(Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
                   ARP(op=1, hwsrc=GUEST_MAC, psrc=GUEST, pdst=GW))
        cls.d.recv_all(0.3)
        cls.sport = 30000

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.d.recv_all(0.05)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.server.settimeout(5)
        self.port = self.server.getsockname()[1]
        TcpFrames.sport += 1
        self.sp = TcpFrames.sport

    def tearDown(self):
        self.server.close()

    def seg(self, flags, seq, ack=0, data=b"", sport=None, dport=None, chksum=None, opts=()):
        t = TCP(sport=sport or self.sp, dport=dport or self.port, flags=flags, seq=seq,
                ack=ack, window=65535, options=list(opts))
        if chksum is not None:
            t.chksum = chksum
        return Ether(src=GUEST_MAC, dst=self.d.mac) / IP(src=GUEST, dst=GW) / t / Raw(data)

    def tcp_in(self, timeout=1.0, until=None, port=None):
        """Segments toward this test's guest port (or port) within the time-out."""
        port = port or self.sp
        out = []
        end = time.time() + timeout
        while time.time() < end:
            f = self.d.recv(end - time.time())
            if f is None:
                break
            p = Ether(f)
            if TCP in p and p[TCP].dport == port:
                out.append(p[TCP])
                if until is not None and until(out):
                    break
        return out

    def connect(self, mss=1460):
        self.d.send(self.seg("S", 1000, opts=[("MSS", mss)]))
        synack = self.tcp_in(3, until=lambda s: any(x.flags == "SA" for x in s))
        synack = [x for x in synack if x.flags == "SA"]
        self.assertTrue(synack, "no SYN-ACK")
        sa = synack[0]
        self.assertEqual(sa.ack, 1001)
        self.assertIn(("MSS", 1460), sa.options)
        self.d.send(self.seg("A", 1001, sa.seq + 1))
        conn, _ = self.server.accept()
        conn.settimeout(5)
        return conn, sa.seq + 1

    def recv_exact(self, conn, n):
        got = b""
        while len(got) < n:
            b = conn.recv(n - len(got))
            if not b:
                break
            got += b
        return got

    def test_coalesced_ack_and_bad_checksum(self):
        conn, iss = self.connect()
        self.d.send(self.seg("PA", 1001, iss, b"xyz", chksum=0x1234))
        self.assertEqual([s for s in self.tcp_in(0.4)], [])
        os.kill(self.d.proc.pid, signal.SIGSTOP)
        try:
            self.d.send(self.seg("PA", 1001, iss, b"abc"))
            self.d.send(self.seg("PA", 1004, iss, b"def"))
        finally:
            os.kill(self.d.proc.pid, signal.SIGCONT)
        acks = self.tcp_in(0.6)
        self.assertEqual([(a.flags, a.ack) for a in acks], [("A", 1007)])
        self.assertEqual(self.recv_exact(conn, 6), b"abcdef")
        conn.close()

    def test_out_of_order_overlap_and_fin(self):
        conn, iss = self.connect()
        data = b"0123456789abcdef"
        for start, end, flags in ((10, 16, "FA"), (4, 12, "A"), (2, 6, "A"), (0, 3, "A")):
            self.d.send(self.seg(flags, 1001 + start, iss, data[start:end]))
        self.assertEqual(self.recv_exact(conn, 16), data)
        self.assertEqual(conn.recv(10), b"", "the guest's FIN became a shutdown")
        acks = self.tcp_in(1, until=lambda s: any(a.ack == 1018 for a in s))
        self.assertIn(1018, [a.ack for a in acks])
        conn.close()

    def test_small_guest_mss_and_resend(self):
        conn, iss = self.connect(mss=536)
        conn.sendall(bytes(3000))
        segs = self.tcp_in(0.6)
        data = [s for s in segs if len(s.payload) > 0]
        self.assertTrue(data)
        self.assertLessEqual(max(len(bytes(s.payload)) for s in data), 536)
        # Nothing acknowledged: the first segment goes out again every 100 ms.
        firsts = [s for s in data if s.seq == iss]
        self.assertGreaterEqual(len(firsts), 2)
        self.d.send(self.seg("R", 1001))
        conn.close()

    def test_resets(self):
        # (name, segment, the reply expected: None, or (flags, seq, ack))
        cases = [
            ("ACK to no connection", self.seg("A", 5, 777, dport=1), ("R", 777, 0)),
            ("data without ACK", self.seg("P", 5, 0, b"xx", dport=1), None),
            ("RST to no connection", self.seg("R", 5, 0, dport=1), None),
        ]
        for name, seg, want in cases:
            with self.subTest(name):
                self.d.send(seg)
                got = [(str(s.flags), s.seq, s.ack) for s in self.tcp_in(0.4)]
                self.assertEqual(got, [] if want is None else [want])
        # A refused host connect answers the SYN with a reset.
        closed = free_port()
        self.d.send(self.seg("S", 50, dport=closed))
        got = self.tcp_in(2, until=lambda s: len(s) > 0)
        self.assertEqual([(str(s.flags), s.ack) for s in got], [("RA", 51)])

    def test_forward_simultaneous_open(self):
        c = socket.create_connection(("127.0.0.1", FWD_PORT), timeout=5)
        syn = self.tcp_in(2, until=lambda s: any(x.flags == "S" for x in s), port=80)
        syn = [x for x in syn if x.flags == "S"]
        self.assertTrue(syn)
        s = syn[0]
        self.assertEqual(s.dport, 80)
        # The guest sends its own SYN: the daemon answers with SYN-ACK of its ISS.
        back = Ether(src=GUEST_MAC, dst=self.d.mac) / IP(src=GUEST, dst=GW) / \
            TCP(sport=80, dport=s.sport, flags="S", seq=9000, window=65535)
        self.d.send(back)
        sa = self.tcp_in(2, until=lambda x: any(y.flags == "SA" for y in x), port=80)
        sa = [x for x in sa if x.flags == "SA"]
        self.assertTrue(sa)
        self.assertEqual((sa[0].seq, sa[0].ack), (s.seq, 9001))
        self.d.send(Ether(src=GUEST_MAC, dst=self.d.mac) / IP(src=GUEST, dst=GW) /
                    TCP(sport=80, dport=s.sport, flags="PA", seq=9001, ack=s.seq + 1,
                        window=65535) / Raw(b"hello"))
        self.assertEqual(self.recv_exact(c, 5), b"hello")
        c.close()


class ForwardPeerFilter(unittest.TestCase):
    """With extIP set, a forward admits only peers with that address."""

    def test_only_ext_ip_peer(self):
        port = free_port()
        d = h.Daemon("extIP = 127.0.0.1\n[IncomingTCP]\n%d = %s:81" % (port, GUEST))
        try:
            d.send(Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
                   ARP(op=1, hwsrc=GUEST_MAC, psrc=GUEST, pdst=GW))
            for src, admitted in (("127.0.0.2", False), ("127.0.0.1", True)):
                with self.subTest(src):
                    d.recv_all(0.05)
                    c = socket.socket()
                    c.bind((src, 0))
                    c.settimeout(3)
                    c.connect(("127.0.0.1", port))
                    syns = []
                    end = time.time() + (2 if admitted else 0.6)
                    while time.time() < end and not syns:
                        f = d.recv(end - time.time())
                        if f is not None and TCP in Ether(f) and Ether(f)[TCP].dport == 81:
                            syns.append(Ether(f)[TCP])
                    if admitted:
                        self.assertTrue(syns and syns[0].flags == "S")
                    else:
                        self.assertEqual(syns, [])
                        try:
                            self.assertEqual(c.recv(10), b"")
                        except ConnectionResetError:
                            pass
                    c.close()
        finally:
            d.close()


if __name__ == "__main__":
    h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
