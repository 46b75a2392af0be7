#!/usr/bin/env python3
"""lanx-detect end to end, one case a run: detect_e2e.py CASE LANX_DETECT POLICY_TOOL.

Runs inside tests/e2e/vnet_root.sh (private /etc/zorvik, /var/run, /dev and network
namespace). Adds what the daemon needs there: the filter device node /dev/lanx0 (its
stand-in applies the rule set in force as the nftables table "lanx_hostfilter" of this
namespace), /dev/log as a datagram socket this script reads, and a link d0 whose
addresses the cases change. The protocol is spoken with struct in host byte order.
Every wait is for an event and bounded in time; the daemon is stopped on every way out.
"""
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

CASE, DETECT, POLICY_TOOL = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = os.environ["VNL_PRIVATE_ROOT"]
SOCK = "/var/run/zorvik/lanx-detect-socket"
HOST_FILE = "/etc/zorvik/zorvik-quv/host.vmpl"
HEADER = struct.Struct("=BBHiI")
os.environ["HOME"] = ROOT

HQ = "policySet.hostQuarantine."
BASE = ['header.support.version = "3"', HQ + 'enabled = "1"']
# The default zone blocks one port, so its rule set shows in the filter; "Lab" blocks all.
DEFAULT_ZONE = [
    HQ + 'defaultZone.filterRuleSet.defaultAllow = "1"',
    HQ + 'defaultZone.filterRuleSet.filterRule.0.key = "0"',
    HQ + 'defaultZone.filterRuleSet.filterRule.0.allow = "0"',
    HQ + 'defaultZone.filterRuleSet.filterRule.0.direction = "out"',
    HQ + 'defaultZone.filterRuleSet.filterRule.0.IPproto = "6"',
    HQ + 'defaultZone.filterRuleSet.filterRule.0.remotePorts = "9"',
]
LAB_ZONE = [
    HQ + 'zoneDescription.0.key = "0"',
    HQ + 'zoneDescription.0.name = "Lab"',
    HQ + 'zoneDescription.0.subnets = "192.0.2.0/24"',
    HQ + 'zone.0.key = "0"',
    HQ + 'zone.0.descriptionName = "Lab"',
    HQ + 'zone.0.filterRuleSet.defaultAllow = "0"',
]
ZONED = BASE + DEFAULT_ZONE + LAB_ZONE
VERBOSE = ['metadata.hostQuarantine.logLevel = "verbose"']
# Quarantine off with a server refresh: the daemon runs for the refresh alone. The server
# is a closed port on loopback, which the policy rides out as "offline".
QUARANTINE_OFF = ['header.support.version = "3"', HQ + 'enabled = "0"',
                  'header.policyServer.useServer = "1"',
                  'header.policyServer.hostname = "127.0.0.1"',
                  'header.policyServer.port = "9"',
                  'header.support.mvmtid = "master-1"',
                  'policySet.updateFrequency = "15"']


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def sh(cmd, ok=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=20)
    if ok and r.returncode != 0:
        raise Fail(f"{cmd}: {r.returncode} {r.stderr.strip()}")
    return r


class Syslog:
    """/dev/log as a datagram socket; every message the daemon sends, in order."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            data = self.sock.recv(65536)
            with self.cond:
                self.lines.append(data.decode(errors="replace"))
                self.cond.notify_all()

    def count(self, text):
        with self.cond:
            return sum(text in l for l in self.lines)

    def wait(self, text, count=1, timeout=10.0):
        end = time.monotonic() + timeout
        with self.cond:
            while sum(text in l for l in self.lines) < count:
                left = end - time.monotonic()
                if left <= 0:
                    raise Fail(f"syslog lacks {count} x {text!r}: {self.dump()}")
                self.cond.wait(left)

    def index(self, text):
        with self.cond:
            for i, l in enumerate(self.lines):
                if text in l:
                    return i
        return -1

    def dump(self):
        return "\n".join(l.strip() for l in self.lines[-40:])


def write_policy(lines):
    path = os.path.join(ROOT, "policy.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    sh(f"{POLICY_TOOL} write {path}")


def policy_get(name):
    return sh(f"{POLICY_TOOL} get {name}").stdout.strip()


def filter_table():
    r = sh("nft list table ip lanx_hostfilter", ok=False)
    return r.stdout if r.returncode == 0 else None


class Daemon:
    """lanx-detect -s 3 with a status pipe; stopped with SIGUSR1 (then SIGKILL) at the end."""

    def __init__(self, extra=(), status=True):
        self.r, w = os.pipe()
        args = [DETECT] + (["-s", "3"] if status else []) + list(extra)
        self.proc = subprocess.Popen(args, pass_fds=(3,) if status else (),
                                     preexec_fn=lambda: os.dup2(w, 3) if status else None,
                                     stdin=subprocess.DEVNULL)
        os.close(w)

    def status(self, timeout=15.0):
        """The bytes written before the pipe closed (b"" when none)."""
        data = b""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Fail("no status in time")
            rd, _, _ = select.select([self.r], [], [], left)
            if rd:
                chunk = os.read(self.r, 16)
                if not chunk:
                    return data
                data += chunk

    def stop(self, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Fail("daemon did not stop on SIGUSR1")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.r)


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(SOCK)
    return s


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def zone_info(pieces=False):
    """(enabled, blocking, reserved, level, name) of one GET_ZONE_INFO."""
    s = connect()
    req = struct.pack("=I", 0)
    if pieces:
        for b in req:
            s.send(bytes([b]))
            time.sleep(0.05)   # the daemon must meet the request in four pieces
    else:
        s.send(req)
    head = recv_exact(s, HEADER.size)
    check(len(head) == HEADER.size, f"short zone reply {head!r}")
    enabled, blocking, reserved, level, length = HEADER.unpack(head)
    name = recv_exact(s, length) if length else b""
    rest = s.recv(16)
    s.close()
    check(rest == b"", f"bytes after the zone name: {rest!r}")
    return enabled, blocking, reserved, level, name


def set_level(level):
    s = connect()
    s.send(struct.pack("=II", 1, level))
    ack = recv_exact(s, 1)
    s.close()
    return ack


def client(*args):
    r = subprocess.run([DETECT] + list(args), capture_output=True, text=True, timeout=15)
    return r.returncode, r.stdout, r.stderr


def make_link():
    """d0, running: a dummy link where the kernel has them, else a veth pair."""
    if sh("ip link add d0 type dummy", ok=False).returncode != 0:
        sh("ip link add d0 type veth peer name d0peer")
        sh("ip link set d0peer up")
    sh("ip link set d0 up")


def started(syslog, lines, extra=()):
    write_policy(lines)
    d = Daemon(extra)
    st = d.status()
    check(st == b"\0\0", f"status {st!r}: {syslog.dump()}")
    return d


def stop_clean(d, syslog):
    rc = d.stop()
    check(rc == 1, f"exit status {rc}")
    syslog.wait("NetDetectDaemonNetListen: signaled to exit. Exiting...")
    check(not os.path.exists(SOCK), "socket file left")
    check(filter_table() is None, f"rule set left installed: {filter_table()}")


# ---- cases -------------------------------------------------------------------------------

def case_Options(syslog):
    usage = "Usage: lanx-detect [-d] \n       -d <PID file>  : daemon mode\n"
    for arg in ["abc", "-1", "3x", "99999999999", ""]:
        rc, out, err = client("-s", arg)
        check(rc == 1, f"-s {arg!r}: rc {rc}")
        check(err.startswith(f"Invalid status file descriptor: {arg}\n" + usage),
              f"-s {arg!r}: {err!r}")
        check("Valid log levels: mute, terse, normal, verbose\n\n" in err, err)
    rc, out, err = client("-x")
    check(rc == 0 and err.startswith(usage), f"unknown option: {rc} {err!r}")
    rc, out, err = client("-d")
    check(rc == 0 and err.startswith(usage), f"missing argument: {rc} {err!r}")
    rc, out, err = client("left-over")
    check(rc == 1 and err.startswith(usage), f"left-over argument: {rc} {err!r}")
    check(not os.path.exists("/var/run/zorvik"), "an option error started something")


def case_NoPolicy(syslog):
    st = os.path.join(ROOT, "st.bin")
    r = subprocess.run(f"{DETECT} -s 3 3>{st}", shell=True, timeout=20)
    check(r.returncode == 1, f"rc {r.returncode}")
    xxd = sh(f"xxd -p {st}").stdout.strip()
    check(xxd == "0000", f"status {xxd!r}")
    syslog.wait("Unable to initialize the daemon")
    a = syslog.index("NetDetectDaemonInit: No host policy file found. Not initializing filter.")
    b = syslog.index("Unable to initialize the daemon")
    check(0 <= a < b, f"order: {syslog.dump()}")
    check("lanx-detect[" in syslog.lines[a], f"identity: {syslog.lines[a]!r}")
    # Without -s: the same end, silently.
    r = subprocess.run([DETECT], timeout=20, capture_output=True)
    check(r.returncode == 1 and r.stdout == b"" and r.stderr == b"", f"no -s: {r}")
    syslog.wait("Unable to initialize the daemon", 2)
    # A policy that will not load: no status, the error logged.
    os.makedirs("/etc/zorvik/zorvik-quv", exist_ok=True)
    with open(HOST_FILE, "w") as f:
        f.write('header.support.version = "3"\n')
    d = Daemon()
    check(d.status() == b"", "status written for a policy that does not load")
    check(d.proc.wait(10) == 1, "rc")
    d.close()
    syslog.wait("NetDetectDaemonInit: error loading host policy file:")


def case_StartAndStop(syslog):
    # The status comes only once the socket accepts: a client right after it is served.
    d = started(syslog, ZONED)
    try:
        enabled, blocking, reserved, level, name = zone_info()
        check((enabled, blocking, reserved, level, name) == (1, 1, 0, 2, b"Default Zone"),
              f"zone info {(enabled, blocking, reserved, level, name)}")
        check(syslog.count('Changed to zone: "Default Zone"') == 1, syslog.dump())
        table = filter_table()
        check(table is not None and "dport 9" in table, f"default rule set: {table}")
        check(os.stat(SOCK).st_mode & 0o777 == 0o666, "socket mode")
        stop_clean(d, syslog)
    finally:
        d.close()
    # A stale socket file is replaced; a status reader that has gone still counts.
    write_policy(ZONED)
    os.makedirs("/var/run/zorvik", exist_ok=True)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(SOCK)
    stale.close()
    r, w = os.pipe()
    os.close(r)
    p = subprocess.Popen([DETECT, "-s", "3"], pass_fds=(3,), preexec_fn=lambda: os.dup2(w, 3))
    os.close(w)
    try:
        # The first detection follows the status report.
        syslog.wait('Changed to zone: "Default Zone"', 2)
        connect().close()
        check(p.poll() is None, "daemon ended after a gone reader")
        p.send_signal(signal.SIGUSR1)
        check(p.wait(10) == 1, "rc")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def case_DaemonMode(syslog):
    write_policy(ZONED)
    pidfile = os.path.join(ROOT, "detect.pid")
    d = Daemon(["-d", pidfile])
    try:
        check(d.proc.wait(10) == 0, "parent's exit status")
        check(d.status() == b"\0\0", "status from the child")
        text = open(pidfile).read()
        check(text.endswith("\n") and text[:-1].isdigit(), f"pid file {text!r}")
        pid = int(text)
        sid = int(sh(f"ps -o sid= -p {pid}").stdout.strip())
        check(sid == pid, f"child's session {sid}, pid {pid}")
        check(os.stat(pidfile).st_mode & 0o777 == 0o644 & ~current_umask(), "pid file mode")
        fd = os.pidfd_open(pid)
        signal.pidfd_send_signal(fd, signal.SIGUSR1)
        rd, _, _ = select.select([fd], [], [], 10)
        check(rd, "child did not stop")
        os.close(fd)
        check(not os.path.exists(SOCK), "socket left")
    finally:
        d.close()
    # A link at the pid path is refused; its target stays as it was, no daemon starts.
    target = os.path.join(ROOT, "target")
    with open(target, "w") as f:
        f.write("keep\n")
    link = os.path.join(ROOT, "link.pid")
    os.symlink(target, link)
    d = Daemon(["-d", link])
    try:
        rc = d.proc.wait(10)
        check(rc == 1, f"rc {rc}")
        check(d.status() == b"", "a daemon started behind a refused pid file")
        check(open(target).read() == "keep\n", "link target changed")
    finally:
        d.close()


def current_umask():
    old = os.umask(0)
    os.umask(old)
    return old


def case_Zones(syslog):
    make_link()
    d = started(syslog, ZONED + VERBOSE)
    try:
        syslog.wait('Changed to zone: "Default Zone"')
        t0 = time.monotonic()
        sh("ip addr add 192.0.2.9/24 dev d0")
        syslog.wait('Changed to zone: "Lab"')
        elapsed = time.monotonic() - t0
        check(elapsed >= 0.09, f"detection {elapsed:.3f} s after the change, before settling")
        syslog.wait("NetDetectDaemonProcessIPData: Detected a IP change - 192.0.2.9 on d0")
        rc, out, _ = client("-g")
        check(rc == 0 and out == "Current zone: Lab\nBlocking some network traffic\n"
              "Current log level: verbose\n", f"-g: {rc} {out!r}")
        table = filter_table()
        check(table is not None and "drop" in table and "dport 9" not in table,
              f"Lab rule set: {table}")
        sh("ip addr del 192.0.2.9/24 dev d0")
        syslog.wait('Changed to zone: "Default Zone"', 2)
        # The line comes before the rule set goes in; a request is served only after.
        check(zone_info()[4] == b"Default Zone", "zone after the address went")
        table = filter_table()
        check(table is not None and "dport 9" in table, f"back to default: {table}")
        stop_clean(d, syslog)
    finally:
        d.close()


def detections(syslog):
    return (syslog.count("Changed to zone:") +
            syslog.count("Policy_CheckForAndHandleZoneChangeForHQ: not making any filter change"))


def wait_past_settling(syslog):
    """A client that sends nothing is aborted 2 s later: by then any detection that a
    change could still cause (100 ms) has been logged."""
    n = syslog.count("command timed out. Aborting command.")
    s = connect()
    syslog.wait("NetDetectDaemonNetListen: command timed out. Aborting command.", n + 1)
    s.close()


def case_AddressBurst(syslog):
    make_link()
    d = started(syslog, ZONED + VERBOSE)
    try:
        syslog.wait('Changed to zone: "Default Zone"')
        before = detections(syslog)
        batch = "".join(f"address add 192.0.2.{i}/24 dev d0\n" for i in range(10, 60))
        t0 = time.monotonic()
        r = subprocess.run(["ip", "-batch", "-"], input=batch, text=True, timeout=10)
        spent = time.monotonic() - t0
        check(r.returncode == 0, "ip -batch")
        syslog.wait('Changed to zone: "Lab"')
        wait_past_settling(syslog)
        check(syslog.count("Detected a IP change") >= 50, "not every change reached the daemon")
        made = detections(syslog) - before
        if spent < 0.08:
            check(made == 1, f"{made} detections for a burst of 50 in {spent:.3f} s")
        else:   # a loaded machine spread the burst past the settling time
            check(made >= 1, "no detection")
            print(f"note: the burst took {spent:.3f} s; {made} detections")
        stop_clean(d, syslog)
    finally:
        d.close()


def case_NoZoneRuleSets(syslog):
    # With a server refresh the first policy check finds no zone rule sets; address changes
    # then reach the callback but make no detection.
    make_link()
    d = started(syslog, BASE + DEFAULT_ZONE + VERBOSE + QUARANTINE_OFF[2:])
    try:
        syslog.wait('Changed to zone: "Default Zone"')
        before = detections(syslog)
        sh("ip addr add 192.0.2.9/24 dev d0")
        syslog.wait("Detected a IP change - 192.0.2.9 on d0")
        wait_past_settling(syslog)
        check(detections(syslog) == before, f"an address change made a detection: {syslog.dump()}")
        stop_clean(d, syslog)
    finally:
        d.close()


def case_Protocol(syslog):
    # Quarantine off: zeros, the stored level, no name.
    d = started(syslog, QUARANTINE_OFF)
    try:
        got = zone_info()
        check(got == (0, 0, 0, 2, b""), f"quarantine off: {got}")
        rc, out, _ = client("-g")
        check(rc == 0 and out == "The host network access policy is currently disabled.\n"
              "Current log level: normal\n", f"-g off: {out!r}")
        rc = d.stop()
        check(rc == 1, f"rc {rc}")
    finally:
        d.close()
    d = started(syslog, ZONED)
    try:
        got = zone_info(pieces=True)
        check(got == (1, 1, 0, 2, b"Default Zone"), f"byte by byte: {got}")
        # A silent client is dropped at its deadline, the three others are served; a fourth
        # at once is closed.
        n = syslog.count("command timed out")
        silent = [connect() for _ in range(3)]
        fourth = connect()
        syslog.wait("NetDetectDaemonAcceptCommand: couldn't find a free active command "
                    "structure.")
        check(fourth.recv(16) == b"", "the fourth client was not closed")
        fourth.close()
        syslog.wait("NetDetectDaemonNetListen: command timed out. Aborting command.", n + 3)
        for s in silent:
            check(s.recv(16) == b"", "a silent client got a reply")
            s.close()
        check(zone_info()[4] == b"Default Zone", "not served after the time-outs")
        # Level 4 is stored as "verbose" and acknowledged; 5 is refused, the daemon goes on.
        check(set_level(4) == b"\x01", "level 4 not acknowledged")
        syslog.wait("NetDetectDaemonProcessSetLogLevel: log level set to verbose.")
        check(policy_get("metadata.hostQuarantine.logLevel") == "verbose", "stored level")
        rc, out, _ = client("-g")
        check(out.endswith("Current log level: verbose\n"), f"-g: {out!r}")
        check(set_level(5) == b"\x00", "level 5 acknowledged")
        syslog.wait("NetDetectDaemonProcessSetLogLevel: error setting log level:")
        check(policy_get("metadata.hostQuarantine.logLevel") == "verbose", "level 5 stored")
        # An unknown code: logged, closed without a reply.
        s = connect()
        s.send(struct.pack("=I", 7))
        check(s.recv(16) == b"", "code 7 got a reply")
        s.close()
        syslog.wait("NetDetectDaemonProcessCommand: unknown command 7.")
        check(d.proc.poll() is None, "daemon ended")
        stop_clean(d, syslog)
    finally:
        d.close()


def case_Clients(syslog):
    # No daemon: the connect error, then the step that failed.
    rc, out, _ = client("-g")
    check(rc == 1 and out == "Error connecting to command socket: 2.\nError getting current "
          "zone information: could not create socket. The host network access policy may be "
          "disabled.\n", f"-g without a daemon: {rc} {out!r}")
    rc, out, _ = client("-l", "terse")
    check(rc == 1 and out.endswith("Error setting log level: could not create socket.\n"), out)
    # An invalid level word never connects.
    trace = os.path.join(ROOT, "strace.out")
    # The leak checker of a sanitizer build cannot run under ptrace.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    r = subprocess.run(["strace", "-f", "-e", "trace=connect", "-o", trace, DETECT, "-l",
                        "loud"], capture_output=True, text=True, timeout=20, env=env)
    check(r.returncode == 1 and r.stdout == "Error setting log level: invalid log level value.\n",
          f"-l loud: {r.returncode} {r.stdout!r}")
    check("connect(" not in open(trace).read(), f"-l loud connected: {open(trace).read()}")
    d = started(syslog, ZONED)
    try:
        rc, out, _ = client("-g")
        check(rc == 0 and out == "Current zone: Default Zone\nBlocking some network traffic\n"
              "Current log level: normal\n", f"-g: {out!r}")
        rc, out, _ = client("-l", "VERBOSE")
        check(rc == 0 and out == "Log level set to VERBOSE.\n", f"-l VERBOSE: {rc} {out!r}")
        check(policy_get("metadata.hostQuarantine.logLevel") == "verbose", "stored level")
        stop_clean(d, syslog)
    finally:
        d.close()


NOBODY_CLIENT = """
import socket, struct, sys
def ask(req, n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(sys.argv[1])
    s.send(req)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data
print(ask(struct.pack("=II", 1, 0), 1).hex())
head = ask(struct.pack("=I", 0), 24)
print(head[:12].hex(), head[12:].decode())
"""


def case_NonRootClient(syslog):
    # The client runs as nobody (python3 from the system, so the build tree's permissions
    # do not matter): the level is refused, the zone is answered.
    d = started(syslog, ZONED)
    try:
        before = open(HOST_FILE, "rb").read()
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "python3", "-c", NOBODY_CLIENT, SOCK], capture_output=True,
                           text=True, timeout=20)
        check(r.returncode == 0, f"client as nobody: {r.stderr}")
        ack, zone = r.stdout.splitlines()
        check(ack == "00", f"SET_LOG_LEVEL from nobody acknowledged {ack}")
        syslog.wait("NetDetectDaemonProcessSetLogLevel: refused log level change from uid 65534.")
        check(open(HOST_FILE, "rb").read() == before, "host policy file changed")
        check(zone == HEADER.pack(1, 1, 0, 2, 12).hex() + " Default Zone",
              f"GET_ZONE_INFO for nobody: {zone}")
        stop_clean(d, syslog)
    finally:
        d.close()


def case_FakeDaemon(syslog):
    # A reply announcing a 4 GiB name: the client refuses it at once, without waiting for
    # (or allocating) the name, while the fake keeps the connection open.
    os.makedirs("/var/run/zorvik", exist_ok=True)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(SOCK)
    srv.listen(1)
    served = []

    def serve():
        c, _ = srv.accept()
        served.append(recv_exact(c, 4))
        c.sendall(HEADER.pack(1, 0, 0, 2, 0xFFFFFFFF) + b"Lab")
        c.settimeout(15)
        try:
            c.recv(1)   # held open until the client goes
        except OSError:
            pass
        c.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    rc, out, _ = client("-g")
    check(rc == 1 and out == "Error getting current zone information: error receiving zone "
          "information from lanx-detect daemon.\n", f"-g: {rc} {out!r}")
    t.join(15)
    check(served == [struct.pack("=I", 0)], f"request {served}")
    # A daemon that hangs up at once: -l names the failed step instead of dying of SIGPIPE.
    def hang_up():
        c, _ = srv.accept()
        c.close()

    t = threading.Thread(target=hang_up, daemon=True)
    t.start()
    rc, out, _ = client("-l", "terse")
    t.join(15)
    check(rc == 1 and out in ("Error setting log level: error sending command to lanx-detect "
                              "daemon.\n", "Error setting log level: error receiving "
                              "acknowledgement from lanx-detect daemon.\n"),
          f"-l against a hang-up: {rc} {out!r}")
    srv.close()


class Server:
    """The management server's stand-in on loopback: every call it gets is one JSON line of
    its log."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                          "mgmtserver.py")

    def __init__(self, policies, control=None):
        import json
        self.log = os.path.join(ROOT, "server.log")
        seed = os.path.join(ROOT, "seed.json")
        with open(seed, "w") as f:
            json.dump({"host_policies": {"master-1": "\n".join(policies) + "\n"}}, f)
        ctl = os.path.join(ROOT, "control.json")
        with open(ctl, "w") as f:
            json.dump(control or {}, f)
        self.proc = subprocess.Popen(["python3", self.SCRIPT, "--log", self.log, "--control",
                                      ctl, "--seed", seed], stdout=subprocess.PIPE, text=True)
        rd, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if rd else ""
        check(line.startswith("LISTENING "), f"server did not start: {line!r}")
        self.port = int(line.split()[1])

    def calls(self, method):
        try:
            return sum(f'"QuvSC.{method}"' in l or f'"{method}"' in l
                       for l in open(self.log))
        except FileNotFoundError:
            return 0

    def wait_calls(self, method, count, timeout):
        end = time.monotonic() + timeout
        while self.calls(method) < count:   # the log grows one line a call
            check(time.monotonic() < end, f"fewer than {count} {method} calls")
            time.sleep(0.1)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def served_policy(minutes):
    """The host-quarantine policies as the server hands them out (below "policySet.")."""
    return [f'updateFrequency = "{minutes}"', 'policyCache.lifetime = "-1"'] + \
        [l[len("policySet."):] for l in DEFAULT_ZONE + LAB_ZONE] + ['hostQuarantine.enabled = "1"']


def server_host_policy(port, minutes):
    return ZONED + [f'policySet.updateFrequency = "{minutes}"', 'policySet.policyCache.lifetime = "-1"',
                    'header.policyServer.useServer = "1"',
                    'header.policyServer.hostname = "127.0.0.1"',
                    'header.policyServer.secure = "0"',
                    f'header.policyServer.port = "{port}"',
                    'header.support.mvmtid = "master-1"']


def case_RefreshOff(syslog):
    srv = Server(served_policy(0))
    try:
        d = started(syslog, server_host_policy(srv.port, 0))
        try:
            syslog.wait('Changed to zone: "Default Zone"')
            check(client("-g")[0] == 0, "-g")
            wait_past_settling(syslog)
            calls = open(srv.log).read() if os.path.exists(srv.log) else ""
            check(calls == "", f"server called: {calls}")
            stop_clean(d, syslog)
        finally:
            d.close()
    finally:
        srv.close()


def case_RefreshEveryMinute(syslog):
    srv = Server(served_policy(1))
    try:
        d = started(syslog, server_host_policy(srv.port, 1))
        try:
            srv.wait_calls("PolicyRetrieveHostOnly", 1, 20)
            t0 = time.monotonic()
            syslog.wait('Changed to zone: "Default Zone"')
            srv.wait_calls("PolicyRetrieveHostOnly", 2, 90)
            spent = time.monotonic() - t0
            check(spent >= 55, f"second refresh after {spent:.1f} s")
            check(srv.calls("PolicyRetrieveHostOnly") == 2, "more than one refresh")
            check(d.proc.poll() is None, "daemon ended")
            stop_clean(d, syslog)
        finally:
            d.close()
    finally:
        srv.close()


def case_ServerError(syslog):
    # A status the policy does not ride out: the daemon ends, the host unblocked.
    srv = Server(served_policy(15), {"PolicyRetrieveHostOnly": {"status": 2}})
    try:
        d = started(syslog, server_host_policy(srv.port, 15))
        try:
            rc = d.proc.wait(20)
            check(rc == 1, f"rc {rc}")
            syslog.wait("NetDetectDaemonCheckForPolicyUpdate: fatal error checking for new "
                        "policies:")
            syslog.wait("NetDetectDaemonNetListen: failed initial check for policy update.")
            check(srv.calls("PolicyRetrieveHostOnly") >= 1, "the server was not asked")
            check(filter_table() is None, f"host left blocked: {filter_table()}")
            check(not os.path.exists(SOCK), "socket file left")
        finally:
            d.close()
    finally:
        srv.close()


def main():
    if os.geteuid() != 0:
        print("skipped: needs root inside the namespace")
        return 77
    if sh("nft list tables", ok=False).returncode != 0:
        print("skipped: nftables refused in this namespace")
        return 77
    os.mknod("/dev/lanx0", 0o600 | 0o020000, os.makedev(119, 0))
    syslog = Syslog()
    try:
        globals()["case_" + CASE](syslog)
    except Fail as e:
        print(f"FAIL {CASE}: {e}")
        print("--- syslog\n" + syslog.dump())
        return 1
    print(f"ok {CASE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
