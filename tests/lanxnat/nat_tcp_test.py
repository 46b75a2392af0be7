"""lanx-natd's TCP NAT and incoming forwards with real peers, in network namespaces made by
tests/e2e/nat_topo.sh: curl in the guest against python servers in lxwan and on lxgw's
loopback, curl in lxwan through a forwarded host port to a server in the guest. Every
client is bounded by time-out; everything goes at the end."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import natharness as h

# The process id keeps the namespaces and /tmp/lxtopo* apart from any other run.
SUFFIX = "tc%d" % os.getpid()
WAN, GWNS, G1, G2 = ("lx%s%s" % (n, SUFFIX) for n in ("wan", "gw", "g1", "g2"))
STATE = "/tmp/lxtopo" + SUFFIX
TOPO = os.path.join(os.environ.get("ZV_SOURCE_DIR", ""), "tests/e2e/nat_topo.sh")
PY = "/usr/bin/python3"
GW, G1IP, SERVER = "10.77.8.2", "10.77.8.101", "10.250.0.2"
SIZE = 20 << 20


def ns(name, *cmd, timeout=60, **kw):
    return subprocess.run(["ip", "netns", "exec", name, *cmd], capture_output=True,
                          timeout=timeout, **kw)


def topo(action):
    env = dict(os.environ, LXTOPO=SUFFIX)
    return subprocess.run([TOPO, action], env=env, capture_output=True, text=True, timeout=60)


# An HTTP server: GET serves files of its directory, PUT/POST answers with the sha256 of
# the body and the client's port. Prints "ready" once it listens.
HTTP_PY = r'''
import hashlib, http.server, os, sys
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_PUT(self):
        n = int(self.headers["Content-Length"])
        d = hashlib.sha256()
        while n > 0:
            b = self.rfile.read(min(n, 65536))
            if not b:
                break
            d.update(b)
            n -= len(b)
        body = ("%s %d\n" % (d.hexdigest(), self.client_address[1])).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_PUT
os.chdir(sys.argv[3])
s = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H)
print("ready", flush=True)
s.serve_forever()
'''


# Sends count bytes (i % 251) to each client, then waits for it to close.
SOURCE_PY = r'''
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(4)
print("ready", flush=True)
data = bytes(i % 251 for i in range(int(sys.argv[3])))
while True:
    c, _ = s.accept()
    c.sendall(data)
    c.recv(1)
    c.close()
'''

# A guest reader: reads a little, says "paused", waits for a line on stdin, then reads
# the rest and prints its sha256 and length.
READER_PY = r'''
import hashlib, socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
got = c.recv(1000)
print("paused", flush=True)
sys.stdin.readline()
d = hashlib.sha256(got)
n = len(got)
while n < int(sys.argv[3]):
    b = c.recv(65536)
    if not b:
        break
    d.update(b)
    n += len(b)
print(d.hexdigest(), n, flush=True)
'''

# A guest connection with keep-alive probes after 2 idle seconds; lives 8 seconds.
KEEPALIVE_PY = r'''
import socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
c.recv(10)
c.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, 2)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 1)
print("ready", flush=True)
time.sleep(8)
'''

UDP_ECHO_PY = r'''
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5300))
s.settimeout(20)
print("ready", flush=True)
d, a = s.recvfrom(100)
s.sendto(b"echo " + d, a)
'''


def run_py(where, code, *args):
    return subprocess.Popen(["ip", "netns", "exec", where, "timeout", "30", PY, "-c", code,
                             *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def stop(p):
    # SIGTERM reaches timeout(1), which passes it on to the program it runs.
    p.terminate()
    try:
        p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()


def recv_q(port):
    """Recv-Q of lxgw's connections to the server's port (the daemon's host sockets)."""
    r = ns(GWNS, "ss", "-tn", "dst", "%s:%d" % (SERVER, port))
    return [int(l.split()[1]) for l in r.stdout.decode().splitlines()[1:] if l.strip()]


class Tcp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make network namespaces")
        for tool in ("ip", "curl"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        r = topo("up")
        if r.returncode != 0:
            topo("down")
            raise unittest.SkipTest("the machine refuses the test network: " + r.stderr)
        cls.servers = []
        cls.proc = None
        cls.tmp = tempfile.mkdtemp(prefix="natd-tcp-")
        cls.www = os.path.join(cls.tmp, "www")
        os.mkdir(cls.www)
        blob = os.urandom(SIZE)
        cls.blob_sum = hashlib.sha256(blob).hexdigest()
        with open(os.path.join(cls.www, "blob"), "wb") as f:
            f.write(blob)
        cls.upload = os.path.join(cls.tmp, "upload")
        with open(cls.upload, "wb") as f:
            f.write(os.urandom(SIZE))
        with open(cls.upload, "rb") as f:
            cls.upload_sum = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(cls.www, "index.html"), "w") as f:
            f.write("guest page\n")
        cls.serve(WAN, SERVER, 8000)
        cls.serve(GWNS, "127.0.0.1", 9000)
        cls.serve(G1, "0.0.0.0", 80)
        conf = os.path.join(STATE, "nat.conf")
        with open(conf, "w") as f:
            f.write("[host]\nip = %s/24\ndevice = %s/lanx8\n[tcp]\ntimeWaitTimeout = 2\n"
                    "[IncomingTCP]\n8080 = %s:80\n[IncomingUDP]\n5300 = %s:5300\n"
                    "[PrivilegedTCP]\nautodetect = 1\n" % (GW, STATE, G1IP, G1IP))
        cls.proc = subprocess.Popen(["ip", "netns", "exec", GWNS, h.NATD, "-c", conf, "-m",
                                     os.path.join(STATE, "nat.mac")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(20):
            line = cls.proc.stdout.readline()
            if line.startswith("MAC address: ") or not line:
                break
        if cls.proc.poll() is not None:
            cls.tearDownClass()
            raise AssertionError("lanx-natd did not start")

    @classmethod
    def serve(cls, where, addr, port):
        p = subprocess.Popen(["ip", "netns", "exec", where, "timeout", "200", PY, "-c", HTTP_PY,
                              addr, str(port), cls.www], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        cls.servers.append(p)
        assert p.stdout.readline().strip() == "ready"

    @classmethod
    def tearDownClass(cls):
        if cls.proc is not None:
            cls.proc.terminate()
            try:
                cls.proc.wait(10)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
            cls.proc.stdout.close()
            cls.proc.stderr.close()
        for p in cls.servers:
            stop(p)
        topo("down")
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def curl(self, where, *args):
        return ns(where, "curl", "-sS", "--max-time", "60", "--connect-timeout", "5", *args)

    def test_download_and_upload(self):
        r = self.curl(G1, "-o", "-", "http://%s:8000/blob" % SERVER)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), self.blob_sum)
        r = self.curl(G1, "-T", self.upload, "http://%s:8000/up" % SERVER)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split()[0].decode(), self.upload_sum)
        self.assertIsNone(self.proc.poll())

    def test_large_guest_segments_reach_the_daemon_whole(self):
        # The guest's stack hands its TCP segments to the hub as they are (up to 64 KiB);
        # the daemon's port takes them whole. tcpdump on that port sees what the daemon
        # reads; iperf3's and curl's data must arrive intact all the same.
        if shutil.which("tcpdump") is None or shutil.which("iperf3") is None:
            self.skipTest("tcpdump or iperf3 is not installed")
        links = ns(GWNS, "ip", "-o", "link", "show").stdout.decode()
        port = next((l.split(":")[1].strip().split("@")[0] for l in links.splitlines()
                     if l.split(":")[1].strip().startswith("lanx8p")), None)
        self.assertIsNotNone(port, links)
        dump = subprocess.Popen(["ip", "netns", "exec", GWNS, "timeout", "60", "tcpdump", "-i",
                                 port, "-nn", "-l", "-c", "20", "-Q", "out",
                                 "ip and tcp and src %s and greater 1515" % G1IP],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        iperf = None
        try:
            for line in dump.stderr:
                if "listening on" in line:
                    break
            iperf = subprocess.Popen(["ip", "netns", "exec", WAN, "timeout", "60", "iperf3", "-s",
                                      "--forceflush", "-1", "-B", SERVER, "-p", "5311"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for line in iperf.stdout:
                if "Server listening" in line:
                    break
            r = ns(G1, "timeout", "30", "iperf3", "-c", SERVER, "-p", "5311", "-t", "2", "-J")
            self.assertEqual(r.returncode, 0, r.stderr)
            out = json.loads(r.stdout)
            sent = out["end"]["sum_sent"]["bytes"]
            received = out["end"]["sum_received"]["bytes"]
            self.assertGreater(received, 1 << 20)
            self.assertGreaterEqual(received, sent * 0.9)
            r = self.curl(G1, "-T", self.upload, "http://%s:8000/up" % SERVER)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.split()[0].decode(), self.upload_sum)
            lines, _ = dump.communicate(timeout=30)
            sizes = [int(l.rsplit("length ", 1)[1]) for l in lines.splitlines() if "length " in l]
            self.assertEqual(len(sizes), 20, lines)
            self.assertGreater(max(sizes), 8 * 1460, sizes)
            self.assertIsNone(self.proc.poll())
        finally:
            for p in (dump, iperf):
                if p is not None and p.poll() is None:
                    stop(p)
            dump.stderr.close()

    def test_gateway_is_host_loopback_and_closed_port(self):
        r = self.curl(G1, "http://%s:9000/index.html" % GW)
        self.assertEqual((r.returncode, r.stdout), (0, b"guest page\n"), r.stderr)
        r = self.curl(G1, "http://%s:8001/" % SERVER)
        self.assertEqual(r.returncode, 7, r.stderr)

    def test_privileged_source_ports(self):
        ports = []
        for local in (800, 801):
            r = self.curl(G1, "--local-port", str(local), "--data-binary", "x",
                          "http://%s:8000/up" % SERVER)
            self.assertEqual(r.returncode, 0, r.stderr)
            ports.append(int(r.stdout.split()[1]))
        self.assertEqual(ports, [1023, 1022])

    def test_paused_reader_leaves_data_in_host_socket(self):
        size = 4 << 20
        src = run_py(WAN, SOURCE_PY, SERVER, 8100, size)
        reader = None
        try:
            self.assertEqual(src.stdout.readline().strip(), "ready")
            reader = run_py(G1, READER_PY, SERVER, 8100, size)
            self.assertEqual(reader.stdout.readline().strip(), "paused")
            queued = []
            for _ in range(50):
                queued = recv_q(8100)
                if queued and queued[0] > 0:
                    break
                time.sleep(0.1)
            self.assertTrue(queued and queued[0] > 0, "nothing waits in the host socket")
            reader.stdin.write("go\n")
            reader.stdin.flush()
            out = reader.stdout.readline().split()
            want = hashlib.sha256(bytes(i % 251 for i in range(size))).hexdigest()
            self.assertEqual(out, [want, str(size)])
        finally:
            for p in (src, reader):
                if p is not None:
                    stop(p)

    def test_keepalive_probe_switches_host_keepalive_on(self):
        src = run_py(WAN, SOURCE_PY, SERVER, 8101, 5)
        ka = None
        try:
            self.assertEqual(src.stdout.readline().strip(), "ready")
            ka = run_py(G1, KEEPALIVE_PY, SERVER, 8101)
            self.assertEqual(ka.stdout.readline().strip(), "ready")
            timers = ""
            for _ in range(80):
                r = ns(GWNS, "ss", "-tno", "dst", "%s:8101" % SERVER)
                timers = r.stdout.decode()
                if "keepalive" in timers:
                    break
                time.sleep(0.1)
            self.assertIn("timer:(keepalive", timers)
        finally:
            for p in (src, ka):
                if p is not None:
                    stop(p)

    def test_incoming_udp_forward(self):
        echo = run_py(G1, UDP_ECHO_PY)
        try:
            self.assertEqual(echo.stdout.readline().strip(), "ready")
            r = ns(WAN, "socat", "-T", "5", "-", "UDP:10.250.0.1:5300", input=b"ping")
            self.assertEqual(r.stdout, b"echo ping", r.stderr)
        finally:
            stop(echo)

    def test_incoming_forward(self):
        r = self.curl(WAN, "http://10.250.0.1:8080/index.html")
        self.assertEqual((r.returncode, r.stdout), (0, b"guest page\n"), r.stderr)


if __name__ == "__main__":
    h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
