"""Runs the real lanx-natd against a SOCK_SEQPACKET device socket held by the test.

The daemon's device layer connects to a listening UNIX SOCK_SEQPACKET socket named as its
device, so every frame it writes arrives here whole and every frame sent here reaches it as
one read. Frames are built and parsed with scapy."""
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

# The checks' shared helpers (signals to processes that are not the check's children).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
import xwire  # noqa: E402

NATD = os.environ.get("LANX_NATD", "")
GW = "10.77.8.2"
GUEST = "10.77.8.101"
GUEST_MAC = "02:5a:47:00:00:01"   # under the generated adapter prefix
OTHER_MAC = "02:5a:47:00:00:02"


class Daemon:
    def __init__(self, conf_extra="", args=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="natd-test-")
        d = self.tmp.name
        self.sock_path = os.path.join(d, "dev.sock")
        self.conf = os.path.join(d, "nat.conf")
        with open(self.conf, "w") as f:
            f.write("[host]\nip = %s/24\n%s\n" % (GW, conf_extra))
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(self.sock_path)
        self.listener.listen(1)
        self.listener.settimeout(15)
        self.proc = subprocess.Popen(
            [NATD, "-c", self.conf, "-m", os.path.join(d, "nat.mac"), *args, self.sock_path],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.conn, _ = self.listener.accept()
        self.mac = None
        deadline = time.time() + 15
        while self.mac is None and time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith("MAC address: "):
                self.mac = line.split()[2].rstrip(".").lower()
        assert self.mac, "the daemon printed no MAC address"

    def send(self, frame):
        self.conn.send(bytes(frame))

    def recv(self, timeout=1.0):
        """The next frame, or None when none comes within the time-out."""
        r, _, _ = select.select([self.conn], [], [], timeout)
        if not r:
            return None
        return self.conn.recv(65536)

    def recv_all(self, timeout=0.5, limit=500):
        frames = []
        end = time.time() + timeout
        while len(frames) < limit:
            left = end - time.time()
            if left <= 0:
                break
            f = self.recv(left)
            if f is None:
                break
            frames.append(f)
        return frames

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.conn.close()
        self.listener.close()
        self.tmp.cleanup()


def read(path):
    with open(path) as f:
        return f.read()


def signal_if_named(pid, word, sig):
    """Sends sig to the process at pid when one of its arguments is word; False when none
    was sent. A pid from a pid file outlives its process and may by now be someone else's."""
    return xwire.signal_if(pid, sig, lambda p: word.encode() in xwire.proc_words(p, "cmdline"))
