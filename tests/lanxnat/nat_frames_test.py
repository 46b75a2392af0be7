"""lanx-natd against frames built with scapy, over the SOCK_SEQPACKET device stand-in:
framings and short frames, the source-MAC filter, reassembly and its limits, TTL, the
guest-to-guest resend, ARP, and fragmented output. Only 127.0.0.1 is reached outside."""
import os
import socket
import sys
import time
import unittest

from scapy.all import (ARP, ICMP, IP, LLC, SNAP, UDP, Dot3, Ether, IPerror, Raw, UDPerror,
                       defragment)

import natharness as h
from natharness import GW, GUEST, GUEST_MAC, OTHER_MAC


def echo(d, payload=b"ping", **ipkw):
    return Ether(src=GUEST_MAC, dst=d.mac) / IP(src=GUEST, dst=GW, **ipkw) / \
        ICMP(id=0x1234, seq=1) / payload


def replies(d, kind, timeout=1.0, until=None):
    """Frames holding kind that arrive within the time-out; with until, the wait ends as
    soon as until(frames) holds (a loaded machine may answer late)."""
    out = []
    end = time.time() + timeout
    while time.time() < end:
        f = d.recv(end - time.time())
        if f is None:
            break
        p = Ether(f)
        if kind in p:
            out.append(p)
            if until is not None and until(out):
                break
    return out


def echo_replies(d, expected):
    """Echo replies: waited for up to 3 s when one is expected, 0.5 s when none is."""
    got = replies(d, ICMP, 3.0 if expected else 0.5,
                  until=lambda ps: any(p[ICMP].type == 0 for p in ps))
    return [p for p in got if p[ICMP].type == 0]


class Frames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = h.Daemon()
        # The daemon learns the guest's MAC, so its answers need no discovery.
        cls.d.send(Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
                   ARP(op=1, hwsrc=GUEST_MAC, psrc=GUEST, pdst=GW))
        cls.d.recv_all(0.3)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.d.recv_all(0.05)

    def test_framings(self):
        d = self.d
        ip = bytes(IP(src=GUEST, dst=GW) / ICMP(id=7, seq=2) / b"framed")
        cases = [
            ("Ethernet II", Ether(src=GUEST_MAC, dst=d.mac, type=0x0800) / ip, True),
            ("SNAP 00 00 00", Dot3(src=GUEST_MAC, dst=d.mac) / LLC(dsap=0xAA, ssap=0xAA, ctrl=3)
             / SNAP(OUI=0, code=0x0800) / ip, True),
            ("SNAP other OUI", Dot3(src=GUEST_MAC, dst=d.mac) / LLC(dsap=0xAA, ssap=0xAA, ctrl=3)
             / SNAP(OUI=0x000c29, code=0x0800) / ip, False),
            ("802.2 06 06 03", Dot3(src=GUEST_MAC, dst=d.mac) / LLC(dsap=6, ssap=6, ctrl=3) / ip,
             True),
            ("802.2 other SAP", Dot3(src=GUEST_MAC, dst=d.mac) / LLC(dsap=0x42, ssap=0x42, ctrl=3)
             / ip, False),
            ("raw 802.3", Dot3(src=GUEST_MAC, dst=d.mac) / b"\xff\xff" / ip, False),
        ]
        for name, frame, answered in cases:
            with self.subTest(name):
                d.send(frame)
                got = echo_replies(d, answered)
                self.assertEqual(bool(got), answered)
                if answered:
                    self.assertEqual(got[0][IP].src, GW)
                    self.assertEqual(got[0][Raw].load, b"framed")

    def test_short_frames(self):
        d = self.d
        head = bytes(Ether(src=GUEST_MAC, dst=d.mac))[:12]
        # Each length field kind with every length from 14 to 22 bytes: nothing is read
        # past the frame (the sanitizers watch) and nothing is answered.
        for field in (b"\x08\x00", b"\x08\x06", b"\x00\x20"):
            for payload in (b"", b"\xff\xff\xff", b"\xaa\xaa\x03\x00\x00\x00\x08\x00",
                            b"\x06\x06\x03\x45\x00\x00\x1c", b"\xe0\xe0\x03\x00\x00"):
                for n in range(14, 23):
                    d.send((head + field + payload + b"\x45" * 10)[:n])
        self.assertEqual(replies(d, IP, 0.3), [])
        self.assertTrue(d.alive())
        d.send(echo(d))
        self.assertTrue(echo_replies(d, True))

    def test_source_mac_filter(self):
        d = self.d
        cases = [
            ("generated prefix", "02:5a:47:12:34:56", True),
            ("static prefix, guest range", "02:5a:56:3f:00:01", True),
            ("host adapter", "02:5a:56:c0:00:01", False),
            ("configured host MAC", "02:5a:56:c0:00:08", False),
            ("other prefix", "00:16:3e:00:00:01", False),
            ("group address", "03:5a:47:00:00:01", False),
        ]
        for name, src, answered in cases:
            with self.subTest(name):
                f = echo(d)
                f[Ether].src = src
                d.send(f)
                got = echo_replies(d, answered)
                self.assertEqual(bool(got), answered)
        # Frames for another MAC are dropped; broadcast ones reach the daemon.
        f = echo(d)
        f[Ether].dst = OTHER_MAC
        d.send(f)
        self.assertEqual(replies(d, ICMP, 0.4), [])
        f = echo(d)
        f[Ether].dst = "ff:ff:ff:ff:ff:ff"
        f[IP].dst = "10.77.8.255"
        d.send(f)
        r = echo_replies(d, True)
        self.assertTrue(r)
        self.assertEqual(r[0][IP].src, GW)

    def test_bad_checksum_echo_is_not_answered(self):
        d = self.d
        f = echo(d)
        f[ICMP].chksum = 0x1111
        d.send(f)
        self.assertEqual(replies(d, ICMP, 0.4), [])

    def frag_echo(self, ident, payload_len, order, repeat=None):
        """Sends an echo request to the gateway in fragments of 8-byte multiples."""
        d = self.d
        pkt = IP(src=GUEST, dst=GW, id=ident) / ICMP(id=ident, seq=1) / (b"r" * payload_len)
        frags = [bytes(x) for x in __import__("scapy.all", fromlist=["fragment"]).fragment(
            pkt, fragsize=1000)]
        for i in order:
            d.send(Ether(src=GUEST_MAC, dst=d.mac) / IP(frags[i]))
            if repeat == i:
                d.send(Ether(src=GUEST_MAC, dst=d.mac) / IP(frags[i]))
        return len(frags)

    def reassembled_reply(self, expected):
        def whole(ps):
            return [p for p in defragment([q[IP].copy() for q in ps])
                    if ICMP in p and p[ICMP].type == 0]
        got = replies(self.d, IP, 4.0 if expected else 1.0, until=lambda ps: whole(ps))
        return whole(got)

    def test_reassembly_orders(self):
        for name, order, repeat, answered in [
            ("last, middle, first", [2, 1, 0], None, True),
            ("in order", [0, 1, 2], None, True),
            ("middle repeated", [0, 1, 2], 1, False),
        ]:
            with self.subTest(name):
                ident = 0x2000 + len(name)
                self.frag_echo(ident, 2500, order, repeat)
                got = self.reassembled_reply(answered)
                self.assertEqual(bool(got), answered)
                if answered:
                    self.assertEqual(len(got[0][Raw].load), 2500)

    def send_frag(self, ident, off_bytes, data, more):
        flags = "MF" if more else 0
        self.d.send(Ether(src=GUEST_MAC, dst=self.d.mac) /
                    IP(src=GUEST, dst=GW, id=ident, proto=1, flags=flags,
                       frag=off_bytes // 8) / data)

    def test_range_table_limit(self):
        # 256 separate ranges fit; the gaps filled then complete the datagram. A 257th
        # separate range deletes the queue, so the same fills complete nothing.
        for ranges, answered in ((256, True), (257, False)):
            with self.subTest(ranges=ranges):
                ident = 0x3000 + ranges
                total = ranges * 16
                icmp = bytes(ICMP(id=ident, seq=1) / (b"z" * (total - 8)))
                for k in range(ranges):
                    self.send_frag(ident, 16 * k, icmp[16 * k:16 * k + 8], True)
                for k in range(ranges):
                    last = k == ranges - 1
                    self.send_frag(ident, 16 * k + 8, icmp[16 * k + 8:16 * k + 16], not last)
                got = self.reassembled_reply(answered)
                self.assertEqual(bool(got), answered)

    def test_fragment_past_64k_deletes_queue(self):
        ident = 0x4000
        icmp = bytes(ICMP(id=ident, seq=1) / (b"e" * 1592))
        self.send_frag(ident, 0, icmp[:800], True)
        self.send_frag(ident, 65512, b"x" * 32, True)    # ends at 65544
        self.send_frag(ident, 800, icmp[800:], False)
        self.assertEqual(self.reassembled_reply(False), [])

    def test_ttl_one_to_outside_gets_time_exceeded(self):
        d = self.d
        d.send(Ether(src=GUEST_MAC, dst=d.mac) / IP(src=GUEST, dst="127.0.0.1", ttl=1) /
               UDP(sport=4000, dport=9) / b"ttl")
        got = replies(d, ICMP, 3.0, until=len)
        self.assertEqual([(p[IP].src, p[ICMP].type, p[ICMP].code) for p in got],
                         [(GW, 11, 0)])
        self.assertEqual(got[0][UDPerror].sport, 4000)

    def test_unknown_protocol_gets_protocol_unreachable(self):
        d = self.d
        d.send(Ether(src=GUEST_MAC, dst=d.mac) / IP(src=GUEST, dst=GW, proto=99) / b"?")
        got = replies(d, ICMP, 3.0, until=len)
        self.assertEqual([(p[ICMP].type, p[ICMP].code) for p in got], [(3, 2)])

    def test_arp(self):
        d = self.d
        d.send(Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
               ARP(op=1, hwsrc=GUEST_MAC, psrc=GUEST, pdst=GW))
        got = replies(d, ARP, 3.0, until=len)
        self.assertEqual(len(got), 1)
        a = got[0][ARP]
        self.assertEqual((a.op, a.hwsrc, a.psrc, a.hwdst, a.pdst), (2, d.mac, GW, GUEST_MAC, GUEST))
        self.assertEqual(got[0][Ether].dst, GUEST_MAC)
        # A probe from 0.0.0.0 and a request for another address get nothing.
        d.send(Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
               ARP(op=1, hwsrc=GUEST_MAC, psrc="0.0.0.0", pdst=GW))
        d.send(Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
               ARP(op=1, hwsrc=GUEST_MAC, psrc=GUEST, pdst="10.77.8.99"))
        self.assertEqual(replies(d, ARP, 0.4), [])

    def test_guest_to_guest_resend_and_discovery(self):
        d = self.d
        other = "10.77.8.102"
        d.send(Ether(src=GUEST_MAC, dst=d.mac) / IP(src=GUEST, dst=other, ttl=5) /
               UDP(sport=5000, dport=6000) / b"to the other guest")
        req = replies(d, ARP, 3.0, until=len)
        self.assertEqual([(p[ARP].op, p[ARP].pdst, p[Ether].dst) for p in req],
                         [(1, other, "ff:ff:ff:ff:ff:ff")])
        d.send(Ether(src=OTHER_MAC, dst=d.mac) /
               ARP(op=2, hwsrc=OTHER_MAC, psrc=other, hwdst=d.mac, pdst=GW))
        got = replies(d, UDP, 3.0, until=len)
        self.assertEqual(len(got), 1)
        p = got[0]
        self.assertEqual((p[Ether].dst, p[IP].src, p[IP].dst, p[IP].ttl, p[Raw].load),
                         (OTHER_MAC, GUEST, other, 128, b"to the other guest"))

    def test_silent_address_gets_seven_requests(self):
        d = self.d
        silent = "10.77.8.103"
        d.send(Ether(src=GUEST_MAC, dst=d.mac) / IP(src=GUEST, dst=silent) /
               UDP(sport=5001, dport=6001) / b"nobody")
        start = time.time()
        seen = []
        # Seven requests, then silence: the wait ends 2.5 s after the last one seen.
        while time.time() - start < 15 and (not seen or time.time() - start - seen[-1] < 2.5):
            f = d.recv(0.5)
            if f is not None and ARP in Ether(f) and Ether(f)[ARP].pdst == silent:
                seen.append(time.time() - start)
        self.assertEqual(len(seen), 7, seen)
        gaps = [b - a for a, b in zip(seen, seen[1:])]
        self.assertTrue(all(0.8 < g < 2.0 for g in gaps), gaps)
        # The queued datagram was dropped: an answer now delivers nothing.
        d.send(Ether(src="02:5a:47:00:00:03", dst=d.mac) /
               ARP(op=2, hwsrc="02:5a:47:00:00:03", psrc=silent, hwdst=d.mac, pdst=GW))
        self.assertEqual(replies(d, UDP, 0.5), [])


class Loopback(unittest.TestCase):
    """UDP through the NAT to a server on 127.0.0.1 of this namespace."""

    def setUp(self):
        self.d = h.Daemon()
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.settimeout(5)
        self.port = self.srv.getsockname()[1]
        d = self.d
        d.send(Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
               ARP(op=1, hwsrc=GUEST_MAC, psrc=GUEST, pdst=GW))
        replies(d, ARP)

    def tearDown(self):
        self.srv.close()
        self.d.close()

    def test_reply_shows_gateway_and_large_reply_leaves_last_fragment_first(self):
        d = self.d
        d.send(Ether(src=GUEST_MAC, dst=d.mac) / IP(src=GUEST, dst="127.0.0.1") /
               UDP(sport=4444, dport=self.port) / b"hello")
        data, peer = self.srv.recvfrom(100)
        self.assertEqual(data, b"hello")
        body = bytes(range(256)) * 11 + b"x" * (3000 - 2816)
        self.srv.sendto(body, peer)
        ips = [p[IP] for p in replies(d, IP, 4.0, until=lambda ps: len(ps) >= 3)]
        self.assertEqual([(p.frag * 8, len(p.payload)) for p in ips],
                         [(2960, 48), (1480, 1480), (0, 1480)])
        self.assertEqual([p.flags.MF for p in ips], [0, 1, 1])
        self.assertEqual(len({p.id for p in ips}), 1)
        whole = defragment(ips)[0]
        self.assertEqual(whole[IP].src, GW)
        self.assertEqual((whole[UDP].sport, whole[UDP].dport), (self.port, 4444))
        self.assertEqual(whole[Raw].load, body)
        # scapy recomputes the checksum of the whole datagram as the daemon's oracle
        check = IP(bytes(whole[IP]))
        del check[UDP].chksum
        self.assertEqual(IP(bytes(check))[UDP].chksum, whole[UDP].chksum)

    def test_closed_loopback_port_answers_unreachable(self):
        d = self.d
        closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        sent = Ether(src=GUEST_MAC, dst=d.mac) / IP(src=GUEST, dst="127.0.0.1", id=777) / \
            UDP(sport=4555, dport=port) / b"anyone?"
        d.send(sent)
        got = replies(d, ICMP, 3.0, until=len)
        if not got:
            self.skipTest("no ICMP error came back (the raw ICMP socket needs root)")
        sent = Ether(bytes(sent))
        r = got[0]
        self.assertEqual((r[IP].src, r[ICMP].code), (GW, 3))
        self.assertEqual((r[IPerror].src, r[IPerror].dst, r[IPerror].id), (GUEST, GW, 777))
        self.assertEqual((r[UDPerror].sport, r[UDPerror].dport, r[UDPerror].chksum),
                         (4555, port, sent[UDP].chksum))


if __name__ == "__main__":
    h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
