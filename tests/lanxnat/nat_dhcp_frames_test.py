"""lanx-natd's DHCP server against requests built with scapy over the device stand-in: the
cases real clients do not send (BOOTP without the cookie, RELEASE, a REQUEST for another
server, options moved into sname/file by overload, truncated options)."""
import os
import sys
import unittest

from scapy.all import BOOTP, DHCP, IP, UDP, Ether, Raw

import natharness as h

NET = "10.77.8."


def mac_bytes(i):
    return bytes([0x02, 0x5A, 0x47, 0x00, 0x05, i])


def request(d, i, options=None, sname=b"", file=b"", cookie=True, flags=0, raw=None):
    m = mac_bytes(i)
    mac = ":".join("%02x" % b for b in m)
    bootp = BOOTP(op=1, xid=0x1000 + i, chaddr=m + bytes(10), flags=flags, sname=sname,
                  file=file)
    if not cookie:
        bootp.options = b""
        bootp = Raw(bytes(bootp)[:236])
    pkt = Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") / IP(src="0.0.0.0", dst="255.255.255.255") / \
        UDP(sport=68, dport=67) / bootp
    if options is not None:
        pkt = pkt / DHCP(options=options)
    elif raw is not None:
        pkt = pkt / Raw(b"\x63\x82\x53\x63" + raw)
    d.send(pkt)


def reply(d, timeout=1.0):
    for f in d.recv_all(timeout, limit=20):
        p = Ether(f)
        if UDP in p and p[UDP].sport == 67:
            return p
    return None


def options(p):
    opts = {}
    if DHCP in p:
        for o in p[DHCP].options:
            if isinstance(o, tuple):
                opts[o[0]] = o[1]
    return opts


class DhcpFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = h.Daemon("enableNatDhcp = 1\n[arp]\nexpireTimeout = 0")

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.d.recv_all(0.05)

    def test_replies(self):
        # (name, client, request arguments, answered, message type or None for BOOTP)
        cases = [
            ("discover", 1, dict(options=[("message-type", "discover"), "end"]), True, 2),
            ("request, own server", 1, dict(options=[("message-type", "request"),
                                                     ("server_id", NET + "2"), "end"]), True, 5),
            ("request, other server", 2, dict(options=[("message-type", "request"),
                                                       ("server_id", NET + "9"), "end"]),
             False, None),
            ("release", 1, dict(options=[("message-type", "release"), "end"]), False, None),
            ("inform", 1, dict(options=[("message-type", "inform"), "end"]), False, None),
            ("bootp without cookie", 3, dict(cookie=False), True, None),
            # The message type lies in the file field; an overload there is not followed.
            ("overload into file", 4, dict(raw=b"\x34\x01\x01\xff",
                                           file=b"\x35\x01\x01\x34\x01\x02\xff"), True, 2),
            # Option 53 with a length past the end: parsing stops, so this is BOOTP.
            ("truncated option", 5, dict(raw=b"\x35\x05\x01"), True, None),
        ]
        for name, client, kw, answered, mtype in cases:
            with self.subTest(name):
                request(self.d, client, **kw)
                p = reply(self.d, 1.0 if answered else 0.4)
                if not answered:
                    self.assertIsNone(p)
                    continue
                self.assertIsNotNone(p)
                o = options(p)
                self.assertEqual(o.get("message-type"), mtype)
                self.assertEqual(o.get("router"), NET + "2")
                self.assertEqual(o.get("name_server"), NET + "2")
                if mtype is None:
                    self.assertNotIn("server_id", o)
                    self.assertNotIn("lease_time", o)
                else:
                    self.assertEqual(o.get("server_id"), NET + "2")
                    self.assertEqual(o.get("lease_time"), 0xFFFFFFFF)
        self.assertTrue(self.d.alive())

    def test_addresses_and_delivery(self):
        request(self.d, 20, options=[("message-type", "discover"), "end"], flags=0x8000)
        a = reply(self.d)
        request(self.d, 21, options=[("message-type", "discover"), "end"])
        b = reply(self.d)
        request(self.d, 20, options=[("message-type", "discover"), "end"])
        again = reply(self.d)
        self.assertEqual(a[IP].dst, "255.255.255.255")
        self.assertEqual(b[IP].dst, b[BOOTP].yiaddr)
        self.assertEqual(b[Ether].dst, "02:5a:47:00:05:15")
        n = int(a[BOOTP].yiaddr.split(".")[3])
        self.assertEqual(int(b[BOOTP].yiaddr.split(".")[3]), n + 1)
        self.assertEqual(again[BOOTP].yiaddr, a[BOOTP].yiaddr)
        self.assertEqual(options(a).get("hostname"), b"vh0A4D08%02X" % n)


if __name__ == "__main__":
    h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
