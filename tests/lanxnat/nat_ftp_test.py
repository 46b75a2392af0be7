"""lanx-natd's FTP rewriting with real peers: pyftpdlib in lxwan and lftp (or python's
ftplib where lftp has no switch, such as EPRT over IPv4) in a guest; the incoming variant
with pyftpdlib in the guest behind a forwarded port and lftp in lxwan. The server announces
a passive address the guest cannot reach, so a passive download works only when the 227
reply was rewritten; the server's own command log shows what the rewriter sent."""
import hashlib
import os
import sys
import tempfile
import unittest

import relayharness as rh

SUFFIX = "fp"
SIZE = 3 << 20

# pyftpdlib with an anonymous read-only user, logging every command line it receives.
SERVER_PY = r'''
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
addr, port, root, log, masq = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
class H(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as f:
            f.write(line + "\n")
        return super().pre_process_command(line, cmd, arg)
a = DummyAuthorizer()
a.add_anonymous(root)
H.authorizer = a
H.permit_foreign_addresses = False
if masq != "-":
    H.masquerade_address = masq
H.passive_ports = range(30000, 30100)
import logging
logging.basicConfig(level=logging.ERROR)
s = FTPServer((addr, port), H)
print("ready", flush=True)
s.serve_forever()
'''

# ftplib client: active download with PORT or EPRT (the endpoint sent by hand, byte by
# byte when asked), or a bare command whose reply is printed.
CLIENT_PY = r'''
import ftplib, hashlib, socket, sys, time
host, mode, name = sys.argv[1], sys.argv[2], sys.argv[3]
f = ftplib.FTP()
f.connect(host, 21, timeout=20)
f.login()
if mode in ("refuse-port", "refuse-eprt"):
    ip = f.sock.getsockname()[0]
    if mode == "refuse-port":
        line = "PORT " + ",".join(ip.split(".")) + ",4,1"
    else:
        line = "EPRT |1|%s|1025|" % ip
    try:
        print(f.sendcmd(line))
    except ftplib.Error as e:
        print(e)
    print(f.sendcmd("NOOP"))
    sys.exit(0)
if mode == "bigline":
    f.sock.sendall(b"NOOP " + b"y" * (1 << 20) + b"\r\n")
    f.sock.sendall(b"PORT " + b"1," * (1 << 19) + b"\r\n")
    f.close()
    sys.exit(0)
ls = socket.socket()
ls.bind((f.sock.getsockname()[0], 0))
ls.listen(1)
ip, port = ls.getsockname()
if mode == "eprt":
    line = "EPRT |1|%s|%d|\r\n" % (ip, port)
else:
    line = "PORT %s,%d,%d\r\n" % (",".join(ip.split(".")), port >> 8, port & 255)
if mode == "bytewise":
    f.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for ch in line:
        f.sock.send(ch.encode())
        time.sleep(0.002)
else:
    f.sock.sendall(line.encode())
print(f.getresp())
f.sendcmd("TYPE I")
f.putcmd("RETR " + name)
print(f.getresp())
c, _ = ls.accept()
d = hashlib.sha256()
while True:
    b = c.recv(65536)
    if not b:
        break
    d.update(b)
c.close()
f.voidresp()
print(d.hexdigest())
f.quit()
'''


class Ftp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = rh.Net(SUFFIX)
        cls.net.up(tools=("lftp",))
        try:
            try:
                import pyftpdlib  # noqa: F401
            except ImportError:
                if rh.subprocess.run([rh.PY, "-c", "import pyftpdlib"]).returncode != 0:
                    raise unittest.SkipTest("python3-pyftpdlib is not installed")
            cls.tmp = tempfile.mkdtemp(prefix="natd-ftp-")
            cls.root = os.path.join(cls.tmp, "root")
            os.mkdir(cls.root)
            blob = os.urandom(SIZE)
            cls.sum = hashlib.sha256(blob).hexdigest()
            with open(os.path.join(cls.root, "blob"), "wb") as f:
                f.write(blob)
            os.chmod(cls.tmp, 0o755)
            cls.log = os.path.join(cls.tmp, "wan.log")
            cls.glog = os.path.join(cls.tmp, "guest.log")
            # The passive address it announces is nowhere: only the rewrite reaches it.
            cls.serve(cls.net.wan, rh.SERVER, cls.log, "192.0.2.77")
            cls.serve(cls.net.g1, "0.0.0.0", cls.glog, "-")
            cls.net.start(cls.net.conf("[IncomingTCP]\n2121 = %s:21\n" % rh.G1IP))
        except BaseException:
            cls.net.down()
            raise

    @classmethod
    def serve(cls, where, addr, log, masq):
        p = cls.net.spawn(where, SERVER_PY, addr, 21, cls.root, log, masq, life=200)
        assert p.stdout.readline().strip() == "ready", p.stderr.read()

    @classmethod
    def tearDownClass(cls):
        cls.net.down()
        rh.subprocess.run(["rm", "-rf", cls.tmp])

    def commands(self, log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return f.read().splitlines()

    def lftp(self, where, url, settings):
        out = os.path.join(self.tmp, "out-%s" % where)
        if os.path.exists(out):
            os.unlink(out)
        script = ("set net:timeout 10; set net:max-retries 1; set xfer:clobber on; %s; "
                  "get blob -o %s; bye" % (settings, out))
        r = self.net.ns(where, "timeout", "60", "lftp", "-e", script, url, text=True,
                        timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        with open(out, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def client(self, mode, where=None):
        r = self.net.ns(where or self.net.g1, "timeout", "60", rh.PY, "-c", CLIENT_PY,
                        rh.SERVER, mode, "blob", text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def test_outgoing_downloads(self):
        url = "ftp://anonymous:x@%s" % rh.SERVER
        cases = [
            ("PASV", "set ftp:passive-mode on; set ftp:prefer-epsv no", "PASV"),
            ("EPSV", "set ftp:passive-mode on; set ftp:prefer-epsv yes", "EPSV"),
            ("PORT", "set ftp:passive-mode off", "PORT"),
        ]
        for name, settings, cmd in cases:
            with self.subTest(mode=name):
                before = len(self.commands(self.log))
                self.assertEqual(self.lftp(self.net.g1, url, settings), self.sum)
                sent = [c for c in self.commands(self.log)[before:] if c.startswith(cmd)]
                self.assertTrue(sent, "the server saw no %s" % cmd)
                if cmd == "PORT":
                    # The host's address toward the server, a port of the daemon's.
                    self.assertTrue(sent[-1].startswith("PORT 10,250,0,1,"), sent)
        for mode in ("eprt", "bytewise"):
            with self.subTest(mode=mode):
                before = len(self.commands(self.log))
                out = self.client(mode)
                self.assertTrue(out[0].startswith("200"), out)
                self.assertEqual(out[-1], self.sum)
                sent = [c for c in self.commands(self.log)[before:]
                        if c.startswith(("PORT", "EPRT"))]
                self.assertEqual(len(sent), 1, sent)
                self.assertIn("10.250.0.1" if mode == "eprt" else "10,250,0,1,", sent[0])

    def test_incoming_downloads(self):
        url = "ftp://anonymous:x@%s:2121" % rh.HOSTWAN
        cases = [
            ("set ftp:passive-mode on; set ftp:prefer-epsv no", "PASV"),
            ("set ftp:passive-mode on; set ftp:prefer-epsv yes", "EPSV"),
            ("set ftp:passive-mode off", "PORT"),
        ]
        for settings, cmd in cases:
            with self.subTest(mode=cmd):
                before = len(self.commands(self.glog))
                self.assertEqual(self.lftp(self.net.wan, url, settings), self.sum)
                self.assertTrue([c for c in self.commands(self.glog)[before:]
                                 if c.startswith(cmd)])

    def test_zz_bad_lines_and_active_off(self):
        before = len(self.commands(self.log))
        self.client("bigline")
        self.assertTrue(self.net.alive())
        # Nothing of the 1 MiB PORT line was parsed: no listener was made for it.
        dump = self.net.in_daemon("ss", "-tlnp", text=True).stdout
        self.assertEqual(sum("pid=%d," % self.net.pid in l for l in dump.splitlines()), 1)
        self.net.stop()
        self.net.start(self.net.conf("activeftp = 0\n"))
        before = len(self.commands(self.log))
        for mode, want in (("refuse-port", "500 Use PASV instead of PORT, incoming "
                                           "connections are disabled"),
                           ("refuse-eprt", "500 Use EPSV instead of EPRT, incoming "
                                           "connections are disabled")):
            with self.subTest(mode=mode):
                out = self.client(mode)
                self.assertEqual(out[0], want)
                self.assertTrue(out[1].startswith("200"), out)
        self.assertFalse([c for c in self.commands(self.log)[before:]
                          if c.startswith(("PORT", "EPRT"))])
        # Passive mode is untouched by the setting.
        self.assertEqual(self.lftp(self.net.g1, "ftp://anonymous:x@%s" % rh.SERVER,
                                   "set ftp:passive-mode on"), self.sum)


if __name__ == "__main__":
    rh.h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
