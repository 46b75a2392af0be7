#!/usr/bin/env python3
"""End-to-end tests of zorvik-rivur against real peers.

Each suite re-runs itself inside a private mount and network namespace (unshare -mn):
a copy of /etc with its own PAM service, users and /etc/zorvik, a tmpfs /run (so
/var/run/zorvik is private), a /dev of its own whose /dev/log is read by this script,
and loopback only. The clients are python's socket and ssl modules; pamtester is the
oracle of every PAM decision. Exit status 77 means skipped (the reason is printed).
"""
import argparse
import base64
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

SKIP = 77
PASSWORDS = {"rvtest": "Rv-test pass 1", "rvowner": "owner-Pass.2",
             "rvexpired": "expired-3", "rvlocked": "locked-4"}
PAM_UNIX = "auth required pam_unix.so\naccount required pam_unix.so\n"
PAM_DENY = "auth required pam_deny.so\naccount required pam_unix.so\n"
PAM_ERROR = "auth required pam_no_such_module_zv.so\naccount required pam_unix.so\n"
BANNER_RE = re.compile(rb"^220 Zorvik Authentication Daemon Version (1\.10: SSL Required|1\.0), "
                       rb"ServerDaemonProtocol:(SOAP|IPC), MKSDisplayProtocol:VNC , "
                       rb"KYRNARGS supported\r\n$")
DEADLINE = 20  # seconds any one client waits for a reply


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True, **kw)


# ---------------------------------------------------------------- namespace set-up

def enter_namespace(args):
    if os.geteuid() != 0:
        print("SKIP: needs root for private mount namespaces and PAM as root")
        sys.exit(SKIP)
    if os.environ.get("RIVUR_NS_ROOT"):
        return
    for tool in ("unshare", "pamtester", "openssl", "useradd", "strace", "ip"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            sys.exit(SKIP)
    root = tempfile.mkdtemp(prefix="rivur-ns-")
    env = dict(os.environ, RIVUR_NS_ROOT=root)
    try:
        probe = subprocess.run(["unshare", "-mn", "true"], capture_output=True)
        if probe.returncode != 0:
            print("SKIP: unshare -mn refused: %s" % probe.stderr.decode().strip())
            sys.exit(SKIP)
        rc = subprocess.run(["unshare", "-mn", "--propagation", "private", sys.executable,
                             os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode
    finally:
        # The bind mounts lived in the namespace only; out here these are plain files.
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(rc)


class Syslog:
    """A /dev/log of our own: every datagram the daemon's syslog sends, kept in order."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            data = self.sock.recv(65536)
            with self.cv:
                self.lines.append(data.decode("latin-1"))
                self.cv.notify_all()

    def mark(self):
        with self.cv:
            return len(self.lines)

    def wait(self, pattern, start=0, timeout=DEADLINE):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines[start:]:
                    if re.search(pattern, line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no syslog line /%s/ in %r" % (pattern, self.lines[start:]))
                self.cv.wait(left)

    def text(self):
        with self.cv:
            return "\n".join(self.lines)


def set_up(args):
    root = os.environ["RIVUR_NS_ROOT"]
    sh("ip link set lo up")
    # /etc: a private copy, so useradd, PAM files and /etc/zorvik stay in the namespace.
    sh("cp -a /etc %s/etc && mount --bind %s/etc /etc" % (root, root))
    # /run (and with it /var/run/zorvik): an empty tmpfs that allows set-uid programs.
    sh("mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/zorvik")
    # /dev: the few devices programs need, and a /dev/log of ours.
    dev = root + "/dev"
    os.mkdir(dev)
    for d in ("null", "zero", "full", "random", "urandom", "tty"):
        open(os.path.join(dev, d), "w").close()
        sh("mount --bind /dev/%s %s/%s" % (d, dev, d))
    os.symlink("/proc/self/fd", dev + "/fd")
    sh("mount --rbind %s /dev" % dev)
    os.makedirs("/etc/zorvik/ssl", exist_ok=True)
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
       "-addext subjectAltName=DNS:localhost -keyout /etc/zorvik/ssl/rui.key "
       "-out /etc/zorvik/ssl/rui.crt")
    os.chmod("/etc/zorvik/ssl/rui.key", 0o600)
    for user, password in PASSWORDS.items():
        h = sh("openssl passwd -6 -stdin", input=password).stdout.strip()
        sh("useradd -M -d /nonexistent -s /bin/false -p '%s' %s" % (h, user))
    sh("chage -E 0 rvexpired")
    sh("usermod -L rvlocked")
    write_pam(PAM_UNIX)
    write_config("")
    return Syslog("/dev/log")


def write_pam(text):
    with open("/etc/pam.d/zorvik-rivur", "w") as f:
        f.write(text)


def write_config(text):
    with open("/etc/zorvik/config", "w") as f:
        f.write(text)


# ---------------------------------------------------------------- daemon and clients

class Daemon:
    """One zorvik-rivur process serving one connection, and its client end."""

    def __init__(self, args, opts=(), transport="tcp", client_addr=None, wrap=None,
                 preexec=None):
        self.argv = [args.daemon] + list(opts)
        self.errfile = tempfile.TemporaryFile()
        if wrap:
            self.argv = wrap + self.argv
        if transport == "pair":
            self.sock, theirs = socket.socketpair()
            self.proc = subprocess.Popen(self.argv, stdin=theirs, stdout=theirs,
                                         stderr=self.errfile, preexec_fn=preexec)
            theirs.close()
        else:  # inetd-style: the accepted TCP connection on descriptor 0
            lst = socket.socket()
            lst.bind(("127.0.0.1", 0))
            lst.listen(1)
            self.sock = socket.socket()
            if client_addr:
                self.sock.bind((client_addr, 0))
            self.sock.connect(lst.getsockname())
            conn, _ = lst.accept()
            lst.close()
            self.proc = subprocess.Popen(self.argv, stdin=conn, stdout=conn,
                                         stderr=self.errfile, preexec_fn=preexec)
            conn.close()
        self.sock.settimeout(DEADLINE)
        self.buf = b""
        self.tls = None

    def line(self, timeout=DEADLINE):
        s = self.tls or self.sock
        s.settimeout(timeout)
        while b"\n" not in self.buf:
            data = s.recv(4096)
            if not data:
                out, self.buf = self.buf, b""
                return out
            self.buf += data
        out, self.buf = self.buf.split(b"\n", 1)
        return out + b"\n"

    def send(self, data):
        (self.tls or self.sock).sendall(data)

    def cmd(self, text, timeout=DEADLINE):
        self.send(text if isinstance(text, bytes) else text.encode() + b"\r\n")
        return self.line(timeout)

    def start_tls(self):
        ctx = ssl.create_default_context(cafile="/etc/zorvik/ssl/rui.crt")
        self.tls = ctx.wrap_socket(self.sock, server_hostname="localhost")

    def wait(self, timeout=DEADLINE):
        return self.proc.wait(timeout)

    def rest(self):
        out = b""
        while True:
            data = self.line()
            if not data:
                return out
            out += data

    def stderr(self):
        self.errfile.seek(0)
        return self.errfile.read().decode("latin-1")

    def close(self):
        for s in (self.tls, self.sock):
            try:
                s and s.close()
            except OSError:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        err = self.stderr()
        assert "Sanitizer" not in err and "runtime error" not in err, err


def scramble(password):
    key = [(c + 128) & 255 for c in b"DuMbLoCk"]
    raw = password.encode()
    raw += b"\0" * (-len(raw) % 3)
    return base64.b64encode(bytes(b ^ key[i % len(key)] for i, b in enumerate(raw))).decode()


def login(d, user, password, verb="PASS"):
    r = d.cmd("USER " + user)
    assert r.startswith(b"331 "), r
    return d.cmd("%s %s" % (verb, password))


def pamtester(user, password):
    p = subprocess.run(["pamtester", "zorvik-rivur", user, "authenticate", "acct_mgmt"],
                       input=password + "\n", capture_output=True, text=True, timeout=DEADLINE)
    return p.returncode == 0


# ---------------------------------------------------------------- suites

def suite_protocol(args, log):
    # Banner by option and configuration; a banner without TLS then answers in clear.
    rows = [
        ((), "", b"1.10: SSL Required", b"SOAP"),
        (("-p", "-s"), "", b"1.10: SSL Required", b"SOAP"),
        (("-s", "-p"), "", b"1.0", b"SOAP"),
        ((), "security.host.ruissl = false\n", b"1.0", b"SOAP"),
        (("-s",), "security.host.ruissl = false\n", b"1.10: SSL Required", b"SOAP"),
        (("-p",), "rivur.soapServer = no\n", b"1.0", b"IPC"),
        (("-p",), 'RIVUR.SOAPSERVER = "0"\n', b"1.0", b"IPC"),
        (("-p",), "# comment\nrivur.soapServer='no' # trailing\n", b"1.0", b"IPC"),
        (("-p",), '"rivur.soapServer" = no\n', b"1.0", b"SOAP"),
        # An unterminated quote hides every later key.
        ((), "other = \"open\nsecurity.host.ruissl = false\nrivur.soapServer = no\n",
         b"1.10: SSL Required", b"SOAP"),
        ((), "rivur.soapServer\nrivur.soapServer = no\n", b"1.10: SSL Required", b"SOAP"),
    ]
    for opts, config, version, proto in rows:
        write_config(config)
        d = Daemon(args, opts)
        try:
            b = d.line()
            m = BANNER_RE.match(b)
            assert m and m.group(1) == version and m.group(2) == proto, (opts, config, b)
        finally:
            d.close()
    write_config("")

    # TLS after the plaintext banner, verified against the test certificate; login,
    # an unknown command and quit over it.
    d = Daemon(args)
    try:
        assert BANNER_RE.match(d.line())
        d.start_tls()
        r = login(d, "rvtest", PASSWORDS["rvtest"])
        assert r == b"230 User rvtest logged in.\r\n", (r, d.stderr())
        assert d.cmd("connect /vm/a.kyrn mks") == b"553 Config file not found: /vm/a.kyrn\r\n"
        assert d.cmd("frobnicate /vm/a.kyrn") == b"500 Unknown command 'frobnicate /vm/a.kyrn'\r\n"
        assert d.cmd("QUIT") == b"221 Goodbye\r\n"
        assert d.wait() == 0
    finally:
        d.close()

    # A failed handshake (a client speaking clear text) ends the conversation.
    d = Daemon(args)
    try:
        d.line()
        d.send(b"USER rvtest\r\n")
        assert d.wait() == 1
    finally:
        d.close()

    # -v prints the version and leaves descriptor 0 alone.
    a, b = socket.socketpair()
    p = subprocess.run([args.daemon, "-v"], stdin=b, capture_output=True, text=True,
                       timeout=DEADLINE)
    b.close()
    assert p.returncode == 0, p
    assert re.match(r"^Zorvik Authentication Daemon Version 1\.10 for \S.* \S+\n$", p.stdout), p.stdout
    a.setblocking(False)
    try:
        assert a.recv(10) == b"", "-v wrote to the client"
    except BlockingIOError:
        pass

    # Main job: inetd-style start on loopback by systemd-socket-activate; banner, TLS,
    # PAM login of the test user.
    if shutil.which("systemd-socket-activate"):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        act = subprocess.Popen(["systemd-socket-activate", "--inetd", "-a", "-l",
                                "127.0.0.1:%d" % port, args.daemon],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            c = None
            for _ in range(200):
                try:
                    c = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
                    break
                except ConnectionRefusedError:
                    select.select([act.stderr], [], [], 0.05)
            assert c is not None, "systemd-socket-activate never listened"
            c.settimeout(DEADLINE)
            f = c.makefile("rb")
            assert BANNER_RE.match(f.readline())
            t = ssl.create_default_context(cafile="/etc/zorvik/ssl/rui.crt").wrap_socket(
                c, server_hostname="localhost")
            tf = t.makefile("rwb", buffering=0)
            tf.write(b"USER rvtest\r\n")
            assert tf.readline().startswith(b"331 ")
            tf.write(("PASS %s\r\n" % PASSWORDS["rvtest"]).encode())
            assert tf.readline() == b"230 User rvtest logged in.\r\n"
            tf.write(b"quit\r\n")
            assert tf.readline() == b"221 Goodbye\r\n"
            t.close()
        finally:
            act.terminate()
            act.wait()

    # The pre-login PROXY hand-off: the service's process gets the client's descriptor
    # and the connection data; a daemon of root passes it as "nobody".
    import hashlib
    cfg = "/run/proxy-svc.cfg"
    open(cfg, "w").close()
    os.makedirs("/run/svcdir", mode=0o700, exist_ok=True)
    os.symlink("/run/svcdir", "/var/run/zorvik/" + hashlib.md5(cfg.encode()).hexdigest())
    svc = socket.socket(socket.AF_UNIX)
    svc.bind("/run/svcdir/svc-fd")
    svc.listen(1)
    svc.settimeout(DEADLINE)
    got = {}

    def serve():
        c, _ = svc.accept()
        c.settimeout(DEADLINE)
        c.sendall(os.getpid().to_bytes(4, "little"))
        msg, fds, _, _ = socket.recv_fds(c, 1, 1)
        data = b""
        while data.count(b"\0") < 5:
            more = c.recv(1024)
            if not more:
                break
            data += more
        got["data"] = data.split(b"\0")[:5]
        with socket.socket(fileno=fds[0]) as client:
            client.sendall(b"hello from the service\r\n")
        c.close()

    th = threading.Thread(target=serve)
    th.start()
    write_config('rivur.proxy.svc = "%s:svc"\n' % cfg)
    d = Daemon(args, ("-p",))
    try:
        d.line()
        d.send(b"SESSION s-42\r\nPROXY svc\r\n")
        assert d.line() == b"200 Connect svc\r\n"
        assert d.wait() == 0
        th.join(DEADLINE)
        assert got["data"] == [b"nobody", b"127.0.0.1", b"", b"PROXY", b"s-42"], got
        assert d.line() == b"hello from the service\r\n"
    finally:
        d.close()
        svc.close()
    # A key without a socket name after the colon is no service.
    write_config('rivur.proxy.svc = "%s:"\n' % cfg)
    d = Daemon(args, ("-p",))
    try:
        d.line()
        assert d.cmd("PROXY svc") == b"554 PROXY service svc not found.\r\n"
        assert d.line() == b"221 Goodbye\r\n" and d.wait() == 255
    finally:
        d.close()
    write_config("")

    # A dual-stack IPv6 listener: an IPv4 peer of another address is remote and named
    # by its dotted address.
    lst = socket.socket(socket.AF_INET6)
    lst.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    lst.bind(("::", 0))
    lst.listen(1)
    c = socket.socket()
    c.bind(("127.0.0.2", 0))
    c.connect(("127.0.0.1", lst.getsockname()[1]))
    conn, peer = lst.accept()
    assert peer[0] == "::ffff:127.0.0.2", peer
    m = log.mark()
    p = subprocess.Popen([args.daemon, "-p"], stdin=conn, stdout=conn)
    conn.close()
    try:
        f = c.makefile("rwb", buffering=0)
        c.settimeout(DEADLINE)
        assert BANNER_RE.match(f.readline())
        f.write(b"USER rvtest\r\n")
        f.readline()
        f.write(("PASS %s\r\n" % PASSWORDS["rvtest"]).encode())
        assert f.readline() == b"230 User rvtest logged in.\r\n"
        log.wait(r"login from 127\.0\.0\.2 as rvtest", m)
        f.write(b"quit\r\n")
        assert f.readline() == b"221 Goodbye\r\n" and p.wait(DEADLINE) == 0
    finally:
        c.close()
        lst.close()
        if p.poll() is None:
            p.kill()
            p.wait()

    # A local client over a socketpair with -n: served as the invoking user, no login.
    d = Daemon(args, ("-n", "-p"), transport="pair")
    try:
        assert BANNER_RE.match(d.line())
        assert d.cmd("USER x") == b"500 Unknown command 'USER x'\r\n"
        assert d.cmd("quit") == b"221 Goodbye\r\n"
        assert d.wait() == 0
    finally:
        d.close()


def suite_pam(args, log):
    # Every row agrees with pamtester on the same service.
    rows = [
        (PAM_UNIX, "rvtest", PASSWORDS["rvtest"], True),
        (PAM_UNIX, "rvtest", "wrong", False),
        (PAM_UNIX, "rvexpired", PASSWORDS["rvexpired"], False),
        (PAM_UNIX, "rvlocked", PASSWORDS["rvlocked"], False),
        (PAM_UNIX, "nosuchuser", "whatever", False),
        (PAM_DENY, "rvtest", PASSWORDS["rvtest"], False),
        (PAM_ERROR, "rvtest", PASSWORDS["rvtest"], False),
    ]
    for pam, user, password, ok in rows:
        write_pam(pam)
        assert pamtester(user, password) == ok, ("pamtester disagrees", user, pam)
        d = Daemon(args, ("-p",))
        try:
            d.line()
            r = login(d, user, password)
            want = b"230 User %s logged in.\r\n" % user.encode() if ok else b"530 Login incorrect.\r\n"
            assert r == want, (user, pam, r)
        finally:
            d.close()
    write_pam(PAM_UNIX)

    # XPAS from the connection layer's scrambler and from python's; a malformed one fails.
    tool = subprocess.run([args.ticket_tool, "-x", PASSWORDS["rvtest"]], capture_output=True,
                          text=True, check=True).stdout.strip()
    assert tool == scramble(PASSWORDS["rvtest"]), (tool, scramble(PASSWORDS["rvtest"]))
    for text, want in ((tool, b"230"), (scramble(PASSWORDS["rvtest"]), b"230"),
                       ("abc", b"530"), ("ab*d", b"530")):
        d = Daemon(args, ("-p",))
        try:
            d.line()
            assert login(d, "rvtest", text, "XPAS").startswith(want), text
        finally:
            d.close()

    # Trusted mode: both magic values right logs in as the trusted account (syslogged);
    # one value missing or a wrong one leaves the decision to PAM.
    trusted = ("rivur.trustedMode.enabled = true\nrivur.trustedMode.user = rvowner\n"
               "rivur.trustedMode.magicUser = magic\nrivur.trustedMode.magicPassword = s3cret\n")
    only_user = "rivur.trustedMode.enabled = true\nrivur.trustedMode.user = rvowner\n" \
                "rivur.trustedMode.magicUser = rvtest\n"
    rows = [
        (trusted, "magic", "s3cret", b"230 User magic logged in.\r\n"),
        (trusted, "magic", "s3creT", b"530 Login incorrect.\r\n"),
        (trusted.replace("enabled = true", "enabled = false"), "magic", "s3cret",
         b"530 Login incorrect.\r\n"),
        (only_user, "rvtest", PASSWORDS["rvtest"], b"230 User rvtest logged in.\r\n"),
        (only_user, "rvtest", "", b"530 Login incorrect.\r\n"),
    ]
    for config, user, password, want in rows:
        write_config(config)
        m = log.mark()
        d = Daemon(args, ("-p",), client_addr="127.0.0.2")
        try:
            d.line()
            assert login(d, user, password) == want, (config, user, password)
            if want.startswith(b"230") and user == "magic":
                log.wait(r"Trusted mode login from 127\.0\.0\.2 as rvowner", m)
        finally:
            d.close()
    write_config("")
    assert "s3cret" not in log.text()


def suite_attacks(args, log):
    secret = "Never-Logged-7"
    rows = [
        # (name, lines to send, expected replies after the banner, exit status, syslog)
        ("PASS before USER", [b"PASS %s\r\n" % secret.encode(), b"USER rvtest\r\n"],
         [b"503 Login with USER first.\r\n", b"331 Password required for rvtest.\r\n"], None, None),
        ("over-long USER", [b"USER " + b"u" * 256 + b"\r\n"],
         [b"501 USER too long.\r\n", b"221 Goodbye\r\n"], 1, "USER too long"),
        ("over-long PASS", [b"USER rvtest\r\n", b"PASS " + b"p" * 256 + b"\r\n"],
         [b"331 Password required for rvtest.\r\n", b"501 PASS too long.\r\n", b"221 Goodbye\r\n"], 1,
         "PASS too long"),
        ("over-long SESSION", [b"SESSION " + b"s" * 1024 + b"\r\n"],
         [b"501 SESSION too long.\r\n", b"221 Goodbye\r\n"], 1, "SESSION too long"),
        ("longest PROXY", [b"PROXY " + b"x" * 4216 + b"\r\n"],
         # the reply's text is cut to the reply buffer
         [b"554 " + (b"PROXY service " + b"x" * 4216)[:1023] + b"\r\n", b"221 Goodbye\r\n"], 255,
         None),
        # A line error closes the connection: no reply can follow.
        ("over-long PROXY", [b"PROXY " + b"x" * 4218], [b""], 1, None),
        ("4224 bytes with CRLF", [b"x" * 4222 + b"\r\n", b"quit\r\n"],
         [b"530 Please login with USER and PASS.\r\n"] * 2, None, None),
        ("4224 bytes without LF", [b"x" * 4224], [b""], 1, None),
        ("bare LF", [b"\n"], [b""], 1, None),
        ("LF without CR", [b"USER rvtest\r\n", b"PASS %s\n" % secret.encode()],
         [b"331 Password required for rvtest.\r\n", b""], 1, None),
        ("PROXY for an unknown service", [b"PROXY nosuch\r\n"],
         [b"554 PROXY service nosuch not found.\r\n", b"221 Goodbye\r\n"], 255, "PROXY service nosuch"),
        ("control bytes in a user name", [b"USER a\x01b\x1b[2J\r\n", b"PASS x\r\n"],
         [b"331 Password required for a\x01b\x1b[2J.\r\n", b"530 Login incorrect.\r\n"], None,
         r"LOGIN FAILURE from 127\.0\.0\.1, a\\x01b\\x1b\[2J$"),
    ]
    for name, lines, replies, status, pattern in rows:
        m = log.mark()
        d = Daemon(args, ("-p",))
        try:
            d.line()
            for l in lines:
                d.send(l)
            for want in replies:
                got = d.line()
                assert got == want, (name, got, want)
            if status is not None:
                assert d.wait() == status, name
            if pattern:
                log.wait(pattern, m)
        finally:
            d.close()

    # Three wrong passwords: each answered after 2 s, the third ends the connection.
    m = log.mark()
    d = Daemon(args, ("-p",))
    try:
        d.line()
        for i in range(3):
            t0 = time.monotonic()
            assert login(d, "rvtest", secret) == b"530 Login incorrect.\r\n"
            assert time.monotonic() - t0 >= 2.0, "failure answered early"
        assert d.line() == b"221 Goodbye\r\n"
        assert d.wait() == 1
        log.wait("Too many failed logins", m)
        assert secret not in d.stderr()
    finally:
        d.close()

    # The limit counts failures: two wrong passwords, then the right one, log in.
    d = Daemon(args, ("-p",))
    try:
        d.line()
        for i in range(2):
            assert login(d, "rvtest", secret) == b"530 Login incorrect.\r\n"
        assert login(d, "rvtest", PASSWORDS["rvtest"]) == b"230 User rvtest logged in.\r\n"
    finally:
        d.close()

    # -n: over loopback TCP, and from a UNIX peer of another uid, refused without a reply.
    m = log.mark()
    d = Daemon(args, ("-n", "-p"))
    try:
        assert d.rest() == b"" and d.wait() == 1
        log.wait("attempt to bypass username/password from 127.0.0.1", m)
    finally:
        d.close()
    # SO_PEERCRED of a socketpair is its creator; here the peer is another user.
    path = "/run/peer.sock"
    lst = socket.socket(socket.AF_UNIX)
    lst.bind(path)
    os.chmod(path, 0o777)
    lst.listen(1)
    client = subprocess.Popen(["setpriv", "--reuid=rvtest", "--regid=rvtest", "--clear-groups",
                               sys.executable, "-c",
                               "import socket,sys;s=socket.socket(socket.AF_UNIX);"
                               "s.connect(sys.argv[1]);print(s.recv(100));", path],
                              stdout=subprocess.PIPE)
    conn, _ = lst.accept()
    m = log.mark()
    p = subprocess.Popen([args.daemon, "-n", "-p"], stdin=conn, stdout=conn)
    conn.close()
    assert p.wait(DEADLINE) == 1
    assert client.communicate(timeout=DEADLINE)[0].strip() == b"b''"
    log.wait("attempt to bypass username/password from 127.0.0.1", m)

    # The set-uid daemon started by a user over a socketpair with -n serves that user.
    os.makedirs("/run/zorvik-bin", exist_ok=True)
    shutil.copy(args.daemon, "/run/zorvik-bin/zorvik-rivur")
    os.chmod("/run/zorvik-bin/zorvik-rivur", 0o4755)
    s = subprocess.run(["setpriv", "--reuid=rvtest", "--regid=rvtest", "--clear-groups",
                        "socat", "-t", "10", "-", "EXEC:/run/zorvik-bin/zorvik-rivur -n -p"],
                       input=b"quit\r\n", capture_output=True, timeout=DEADLINE)
    assert BANNER_RE.match(s.stdout.split(b"\n")[0] + b"\n"), s
    assert s.stdout.endswith(b"221 Goodbye\r\n"), s

    text = log.text()
    assert secret not in text, "a password reached syslog"


def suite_tickets(args, log):
    tdir = "/run/zorvik/tickets"
    # Under inetd a ticket logs in as the owner of the configuration it is bound to.
    vm = "/run/tvm/a.kyrn"
    os.makedirs("/run/tvm")
    open(vm, "w").write('config.version = "8"\n')
    sh("chown rvtest: %s" % vm)

    def issue(data=vm):
        return subprocess.run([args.ticket_tool, data], capture_output=True, text=True,
                              check=True).stdout.strip()

    def ticket_login(text, opts=("-p",), wrap=None):
        d = Daemon(args, opts, wrap=wrap)
        try:
            d.line()
            return login(d, text, text)
        finally:
            d.close()

    t = issue()
    assert re.match(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", t), t
    st = os.lstat(tdir)
    assert st.st_mode & 0o7777 == 0o700 and st.st_uid == 0
    f = os.path.join(tdir, "vmtck-" + t[:16])
    assert oct(os.stat(f).st_mode & 0o7777) == "0o600"
    assert open(f).read() == t + "\n%s\n" % vm
    # Used once: the first login succeeds as the configuration's owner, the second fails.
    assert ticket_login(t) == b"230 User %s logged in.\r\n" % t.encode()
    assert not os.path.exists(f)
    assert ticket_login(t) == b"530 Login incorrect.\r\n"
    # A ticket bound to no configuration has no owner to log in as: never root.
    assert ticket_login(issue("/run/tvm/missing.kyrn")) == b"530 Login incorrect.\r\n"

    # Two daemons racing with one ticket: exactly one logs in.
    t = issue()
    ds = [Daemon(args, ("-p",)) for _ in range(2)]
    try:
        for d in ds:
            d.line()
            assert d.cmd("USER " + t).startswith(b"331")
        for d in ds:
            d.send(("PASS %s\r\n" % t).encode())
        got = sorted(d.line()[:3] for d in ds)
        assert got == [b"230", b"530"], got
    finally:
        for d in ds:
            d.close()

    # Lifetime: 121 s old is removed at the next login, a future one is kept.
    old, future = issue(), issue()
    fo = os.path.join(tdir, "vmtck-" + old[:16])
    ff = os.path.join(tdir, "vmtck-" + future[:16])
    now = time.time()
    os.utime(fo, (now - 121, now - 121))
    os.utime(ff, (now + 3600, now + 3600))
    assert ticket_login(old) == b"530 Login incorrect.\r\n"
    assert not os.path.exists(fo) and os.path.exists(ff)
    # What a writer or checker that died midway left behind goes with the sweep too.
    for left in ("used-12345", "new-0011223344556677"):
        with open(os.path.join(tdir, left), "w") as f:
            f.write(old + "\n")
        os.utime(os.path.join(tdir, left), (now - 121, now - 121))
    assert ticket_login(old) == b"530 Login incorrect.\r\n"
    assert not os.path.exists(os.path.join(tdir, "used-12345"))
    assert not os.path.exists(os.path.join(tdir, "new-0011223344556677"))
    # Extra characters after a stored ticket (same file name) are not the ticket.
    assert ticket_login(future + "0") == b"530 Login incorrect.\r\n"
    assert os.path.exists(ff)

    # Ticket texts that are not tickets never name a file outside the directory.
    trace = os.environ["RIVUR_NS_ROOT"] + "/strace.out"
    bad = ["../../../etc/passwd", "a/b/c/d/e/f/g/h/i/j", "..%2f..%2f..%2fzz00", "0123456789abcde",
           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"]
    for text in bad:
        r = ticket_login(text, wrap=["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace])
        assert r == b"530 Login incorrect.\r\n", text
        opened = open(trace, encoding="latin-1").read()
        # PAM and NSS look the name up as a user; the ticket code opens nothing for it.
        for l in opened.splitlines():
            assert "vmtck-" not in l, l
            if "zorvik/tickets" in l:
                assert '"/var/run/zorvik/tickets"' in l and "O_DIRECTORY" in l, l

    # A ticket file 0644 or not root's is refused and left as it is.
    for mode, owner in ((0o644, 0), (0o600, int(sh("id -u rvtest").stdout))):
        t = issue()
        f = os.path.join(tdir, "vmtck-" + t[:16])
        os.chmod(f, mode)
        os.chown(f, owner, -1)
        assert ticket_login(t) == b"530 Login incorrect.\r\n"
        st = os.stat(f)
        assert (st.st_mode & 0o7777, st.st_uid) == (mode, owner)
        os.unlink(f)

    # The directory as a symbolic link, or open to others: tickets are off, nothing is
    # touched (the target keeps its mode).
    t = issue()
    shutil.move(tdir, "/run/elsewhere")
    os.chmod("/run/elsewhere", 0o755)
    os.symlink("/run/elsewhere", tdir)
    m = log.mark()
    assert ticket_login(t) == b"530 Login incorrect.\r\n"
    assert os.stat("/run/elsewhere").st_mode & 0o7777 == 0o755
    assert os.path.exists(os.path.join("/run/elsewhere", "vmtck-" + t[:16]))
    os.unlink(tdir)
    shutil.move("/run/elsewhere", tdir)
    os.chmod(tdir, 0o777)
    assert ticket_login(t) == b"530 Login incorrect.\r\n"
    assert os.stat(tdir).st_mode & 0o7777 == 0o777
    os.chmod(tdir, 0o700)
    assert ticket_login(t) == b"230 User %s logged in.\r\n" % t.encode()
    assert t not in log.text()


def suite_slow(args, log):
    # A silent client is cut after 60 s without a reply; a client that drips one byte
    # every 5 s completes lines but runs into the 120-s limit of the whole login.
    silent = Daemon(args, ("-p",))
    drip = Daemon(args, ("-p",))
    try:
        silent.line()
        drip.line()
        t0 = time.monotonic()
        done = None
        for i in range(40):  # at most 200 s
            if silent.proc.poll() is not None and done is None:
                done = time.monotonic() - t0
            if drip.proc.poll() is not None:
                break
            try:
                drip.send(b"ab\r\n"[i % 4:i % 4 + 1])
            except (ConnectionResetError, BrokenPipeError):
                pass  # the daemon ended between the check and the byte
            select.select([], [], [], 5)  # the client's own pace, not a wait for the daemon
        assert silent.wait(5) != 0 and silent.rest() == b""
        assert 55 <= done <= 75, done
        assert drip.wait(5) != 0
        assert 115 <= time.monotonic() - t0 <= 135
    finally:
        silent.close()
        drip.close()


SUITES = {"protocol": suite_protocol, "pam": suite_pam, "attacks": suite_attacks,
          "tickets": suite_tickets, "slow": suite_slow}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--ticket-tool", required=True)
    ap.add_argument("--suite", required=True, choices=sorted(SUITES))
    args = ap.parse_args()
    enter_namespace(args)
    log = set_up(args)
    try:
        SUITES[args.suite](args, log)
    except Exception:
        traceback.print_exc()
        print("syslog:\n" + log.text())
        sys.exit(1)
    print("rivur %s: passed" % args.suite)


if __name__ == "__main__":
    main()
