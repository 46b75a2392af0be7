"""lanx-natd start-up run for real: options and exit codes, nat.conf errors, -G, the
status pipe, the pid file, SIGTERM and the MAC file. The device is a SOCK_SEQPACKET socket
the test listens on (no root needed)."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import natharness as h

USAGE = "Usage: lanx-natd [-D] [-c configfile] [-d pidfile] [-m macfile]\n"


class Startup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="natd-start-")
        self.dir = self.tmp.name
        self.conf = os.path.join(self.dir, "nat.conf")
        self.sock = os.path.join(self.dir, "dev.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(self.sock)
        self.listener.listen(8)

    def tearDown(self):
        self.listener.close()
        self.tmp.cleanup()

    def write_conf(self, text):
        with open(self.conf, "w") as f:
            f.write(text)

    def run_natd(self, args, conf="[host]\n", timeout=20, **kw):
        self.write_conf(conf)
        return subprocess.run([h.NATD, "-c", self.conf, "-m", os.path.join(self.dir, "mac"),
                               *args], capture_output=True, text=True, timeout=timeout, **kw)

    def test_exit_codes(self):
        regular = os.path.join(self.dir, "plain")
        open(regular, "w").close()
        cases = [
            ("-h", ["-h"], "[host]\n", 124),
            ("-s 3x", ["-s", "3x", "-h"], "[host]\n", 132),
            ("-s -1", ["-s", "-1", "-h"], "[host]\n", 132),
            ("-s out of range", ["-s", "99999999999", "-h"], "[host]\n", 132),
            ("-s 0 accepted", ["-s", "0", "-h"], "[host]\n", 124),
            ("unknown option", ["-x"], "[host]\n", 126),
            ("missing argument", ["-s"], "[host]\n", 126),
            ("bad -I", ["-I", "10.1.2", "-G", "x"], "[host]\n", 0),
            ("bad -I text", ["-I", "nonsense", "-G", "x"], "[host]\n", 114),
            ("bad -M", ["-M", "02:5a:47:00:00", "-h"], "[host]\n", 115),
            ("no device", [], "[host]\n", 120),
            ("two devices", [self.sock, self.sock], "[host]\n", 120),
            ("unopenable path", ["/nonexistent/lanx8"], "[host]\n", 119),
            ("regular file", [regular], "[host]\n", 129),
            ("bad hostMAC", [self.sock], "[host]\nhostMAC = 02:5a:56:c0:00\n", 128),
            ("prefix 31", [self.sock], "[host]\nip = 10.0.0.1/31\n", 110),
            ("netmask not contiguous", [self.sock], "[host]\nnetmask = 255.0.255.0\n", 112),
            ("netmask not a number", [self.sock], "[host]\nnetmask = 24x\n", 111),
            ("netmask not dotted", [self.sock], "[host]\nnetmask = 255.255.255.x\n", 113),
            ("bad ip", [self.sock], "[host]\nip = 10.0.0.300\n", 114),
            ("bad extIP", [self.sock], "[host]\nextIP = nowhere\n", 114),
            ("forward without colon", [self.sock], "[IncomingTCP]\n8080 = 192.168.5.128\n", 108),
            ("forward host port", [self.sock], "[IncomingTCP]\n70000 = 192.168.5.128:80\n", 109),
            ("forward guest port", [self.sock], "[IncomingUDP]\n8080 = 192.168.5.128:0\n", 107),
            ("forward address", [self.sock], "[IncomingUDP]\n8080 = 192.168.5.x:80\n", 106),
            ("privileged port", [self.sock], "[PrivilegedUDP]\nport = 0\n", 131),
        ]
        for name, args, conf, code in cases:
            with self.subTest(name):
                if name == "bad -I":
                    args = ["-I", "10.1.2", "-G", "x"]   # inet_addr takes a.b.c
                r = self.run_natd(args, conf)
                self.assertEqual(r.returncode, code, r.stderr)
        r = self.run_natd(["-h"])
        self.assertTrue(r.stdout.startswith(USAGE), r.stdout)
        r = self.run_natd(["/nonexistent/lanx8"])
        self.assertIn("Cannot open network device `/nonexistent/lanx8'", r.stderr)
        r = self.run_natd([regular])
        self.assertIn("Cannot get module lanx version", r.stderr)
        r = self.run_natd([self.sock], "[host]\nnetmask = 24x\n")
        self.assertEqual(r.stderr, "24x is not valid netmask (not a number)\n")

    def test_forward_port_in_use(self):
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        try:
            for section in ("IncomingTCP", "IncomingUDP"):
                with self.subTest(section):
                    if section == "IncomingUDP":
                        busy.close()
                        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        busy.bind(("0.0.0.0", port))
                    r = self.run_natd([self.sock], "[%s]\n%d = 192.168.5.128:80\n"
                                      % (section, port))
                    self.assertEqual(r.returncode, 105, r.stderr)
                    self.assertIn("Cannot create %s forwarding entry for %d => "
                                  "192.168.5.128:80" % (section[-3:], port), r.stderr)
        finally:
            busy.close()

    def test_windows_file(self):
        out = os.path.join(self.dir, "win.conf")
        r = subprocess.run([h.NATD, "-G", "-c", out, "-I", "192.168.93.1",
                            "-M", "02:5a:56:c0:00:09", "lanx9"], capture_output=True,
                           text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = h.read(out).splitlines()
        for want in ("[host]", "ip = 192.168.93.1/24", "hostMAC = 02:5A:56:C0:00:09",
                     "device = lanx9", "activeFTP = 1", "[udp]", "timeout = 30", "[dns]",
                     "policy = order;", "[netbios]", "nbnsTimeout = 2", "[incomingtcp]",
                     "[incomingudp]", "#6000 = 192.168.27.128:6001"):
            self.assertIn(want, lines)
        r = subprocess.run([h.NATD, "-G", "-c", "/nonexistent/dir/win.conf", "lanx9"],
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 255)

    def start_daemon(self, conf, extra=()):
        """Starts a detaching daemon with a status pipe; its status bytes, pid and stdout."""
        self.write_conf(conf)
        rd, wr = os.pipe()
        pidfile = os.path.join(self.dir, "natd.pid")
        out = os.path.join(self.dir, "out")
        with open(out, "w") as o:
            p = subprocess.Popen([h.NATD, "-c", self.conf, "-m", os.path.join(self.dir, "mac"),
                                  "-d", pidfile, "-s", str(wr), *extra, self.sock],
                                 stdout=o, stderr=subprocess.PIPE, pass_fds=(wr,), text=True)
        os.close(wr)
        status = b""
        os.set_blocking(rd, True)
        end = time.time() + 15
        while len(status) < 2 and time.time() < end:
            chunk = os.read(rd, 2 - len(status))
            if not chunk:
                break
            status += chunk
        os.close(rd)
        p.wait(15)
        p.stderr.close()
        return status, pidfile

    def stop(self, pidfile):
        pid = int(h.read(pidfile))
        h.signal_if_named(pid, pidfile, signal.SIGTERM)
        for _ in range(100):
            if not os.path.exists("/proc/%d" % pid) or \
               h.read("/proc/%d/stat" % pid).split()[2] == "Z":
                break
            time.sleep(0.05)
        return pid

    def test_status_pid_file_and_sigterm(self):
        status, pidfile = self.start_daemon("[host]\nip = 10.77.8.2/24\n")
        self.assertEqual(status, b"\x00\x00")
        pid = int(h.read(pidfile))
        self.assertTrue(os.path.exists("/proc/%d" % pid))
        self.stop(pidfile)
        self.assertFalse(os.path.exists(pidfile))

    def test_signals(self):
        # Ending signals exit 0; any other caught signal exits 123, a fault signal too
        # (its handler only unlinks the pid file and leaves at once).
        for sig, code, text in [(signal.SIGTERM, 0, ""), (signal.SIGINT, 0, ""),
                                (signal.SIGHUP, 0, ""),
                                (signal.SIGQUIT, 123, "Caught unexpected signal 3\nExiting.\n"),
                                (signal.SIGSEGV, 123, "Caught unexpected signal 11\nExiting.\n")]:
            with self.subTest(signal=sig.name):
                self.write_conf("[host]\n")
                p = subprocess.Popen([h.NATD, "-c", self.conf, "-m",
                                      os.path.join(self.dir, "mac"), self.sock],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(20):
                    if p.stdout.readline().startswith("MAC address: "):
                        break
                p.send_signal(sig)
                out, err = p.communicate(timeout=15)
                self.assertEqual(p.returncode, code)
                self.assertTrue(err.endswith(text), err)
        status, pidfile = self.start_daemon("[host]\n")
        self.assertEqual(status, b"\x00\x00")
        pid = int(h.read(pidfile))
        self.assertTrue(h.signal_if_named(pid, pidfile, signal.SIGSEGV))
        for _ in range(100):
            if not os.path.exists(pidfile):
                break
            time.sleep(0.05)
        self.assertFalse(os.path.exists(pidfile))

    def test_relative_config_is_read_after_detaching(self):
        # The bad privileged port is only found when the daemon still reads the file after
        # daemon(3) moved it to /: then it exits 131 and never reports a status.
        self.write_conf("[PrivilegedUDP]\nport = 0\n")
        rd, wr = os.pipe()
        p = subprocess.Popen([h.NATD, "-c", "nat.conf", "-m", "mac", "-d", "natd.pid", "-s",
                              str(wr), self.sock], cwd=self.dir, pass_fds=(wr,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wr)
        data = os.read(rd, 2)
        os.close(rd)
        p.wait(15)
        self.assertEqual(data, b"")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "natd.pid")))

    def run_until_mac(self, conf, macfile_text=None):
        mac = os.path.join(self.dir, "mac")
        if macfile_text is not None:
            with open(mac, "w") as f:
                f.write(macfile_text)
        elif os.path.exists(mac):
            os.unlink(mac)
        d = None
        self.write_conf(conf)
        p = subprocess.Popen([h.NATD, "-c", self.conf, "-m", mac, self.sock],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for _ in range(20):
                line = p.stdout.readline()
                if line.startswith("MAC address: "):
                    d = line.split()[2].rstrip(".")
                    break
        finally:
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(15), 0)
            p.stdout.close()
            p.stderr.close()
        return d, h.read(mac)

    def test_mac_file_and_host_mac(self):
        first, written = self.run_until_mac("[host]\n")
        self.assertEqual(written, first + "\n")
        again, _ = self.run_until_mac("[host]\n", written)
        self.assertEqual(again, first)
        cases = [
            ("second line of the MAC file", "[host]\n", "not a mac\n  02:5A:56:12:34:56  \n",
             "02:5A:56:12:34:56"),
            ("[host] MAC under 0x40", "[host]\nMAC = 02:5a:56:3f:00:01\n", None,
             "02:5A:56:3F:00:01"),
            ("[host] MAC at 0x40 ignored", "[host]\nMAC = 02:5a:56:40:00:01\n", None, first),
            ("[host] MAC of another prefix ignored", "[host]\nMAC = 02:5a:47:01:00:01\n", None,
             first),
            ("the MAC file wins over [host] MAC", "[host]\nMAC = 02:5a:56:3f:00:01\n",
             "02:5A:56:22:22:22\n", "02:5A:56:22:22:22"),
        ]
        for name, conf, macfile, want in cases:
            with self.subTest(name):
                got, _ = self.run_until_mac(conf, macfile)
                self.assertEqual(got, want)


if __name__ == "__main__":
    h.NATD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
