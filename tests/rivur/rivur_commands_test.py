#!/usr/bin/env python3
"""End-to-end tests of zorvik-rivur's commands, access checks and hand-off.

Each suite runs inside a private mount and network namespace (unshare -mn) with the
fixture of rivur_test.py (a private /etc with PAM and the users, a tmpfs /run, a /dev/log
of the test's own, loopback only). The VM process is the stand-in kyrn-standin, installed
set-uid root as /run/zlib/bin/zorvik-kyrn (libdir = /run/zlib); VM configurations live in
/run/vm. The kernel is the oracle of identities (/proc/<pid>/status, strace), pgrep of
process counts; the stand-in reports on the handed-over connection what it received.
Exit status 77 means skipped (the reason is printed).
"""
import argparse
import hashlib
import json
import os
import pwd
import grp
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rivur_test as base  # noqa: E402
from rivur_test import DEADLINE, PASSWORDS, Daemon, login, sh, write_config  # noqa: E402

SKIP = 77
LIB = "/run/zlib"
KYRN = LIB + "/bin/zorvik-kyrn"
VM = "/run/vm"


def enter_namespace():
    if os.geteuid() != 0:
        print("SKIP: needs root for private mount namespaces, PAM and set-uid programs")
        sys.exit(SKIP)
    if os.environ.get("RIVUR_NS_ROOT"):
        return
    for tool in ("unshare", "openssl", "useradd", "strace", "ip", "pgrep"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            sys.exit(SKIP)
    probe = subprocess.run(["unshare", "-mn", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: unshare -mn refused: %s" % probe.stderr.decode().strip())
        sys.exit(SKIP)
    root = tempfile.mkdtemp(prefix="rivur-cmd-ns-")
    env = dict(os.environ, RIVUR_NS_ROOT=root)
    try:
        rc = subprocess.run(["unshare", "-mn", "--propagation", "private", sys.executable,
                             os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(rc)


# ---------------------------------------------------------------- fixture

CONFIG = "libdir = %s\n" % LIB


def config(extra=""):
    write_config(CONFIG + extra)


def install(args):
    os.makedirs(LIB + "/bin")
    for name in ("zorvik-kyrn", "zorvik-kyrn-debug", "zorvik-hostd"):
        shutil.copy(args.standin, LIB + "/bin/" + name)
        os.chown(LIB + "/bin/" + name, 0, 0)
        os.chmod(LIB + "/bin/" + name, 0o4755)
    os.makedirs(VM, mode=0o755)
    os.chmod(VM, 0o755)
    # Supplementary groups that tell the accounts apart in /proc/<pid>/status.
    sh("groupadd rvownergrp && usermod -aG rvownergrp rvowner")
    sh("groupadd rvtestgrp && usermod -aG rvtestgrp rvtest")
    config()


def vmcfg(name, owner, mode=0o600, **keys):
    path = os.path.join(VM, name)
    with open(path, "w") as f:
        f.write('config.version = "8"\n')
        for k, v in keys.items():
            f.write('standin.%s = "%s"\n' % (k, v))
    pw = pwd.getpwnam(owner) if isinstance(owner, str) else None
    os.chown(path, pw.pw_uid if pw else owner, pw.pw_gid if pw else owner)
    os.chmod(path, mode)
    return path


def same_mnt_ns(pid):
    try:
        return os.readlink("/proc/%d/ns/mnt" % pid) == os.readlink("/proc/self/ns/mnt")
    except OSError:
        return False


def standins():
    """Pids of stand-ins of this namespace (other suites run the same paths elsewhere)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if exe.startswith(LIB + "/") and state != "Z" and same_mnt_ns(pid):
            out.append(pid)
    return out


def count_kyrn():
    """pgrep as the oracle: zorvik-kyrn processes in this mount namespace."""
    p = subprocess.run(["pgrep", "-c", "--ns", str(os.getpid()), "--nslist", "mnt", "-x",
                        "zorvik-kyrn"], capture_output=True, text=True)
    return int(p.stdout.strip() or "0")


def stop_standins():
    pids = standins()
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    end = time.monotonic() + 10
    while standins() and time.monotonic() < end:
        select.select([], [], [], 0.05)
    for pid in standins():
        os.kill(pid, signal.SIGKILL)
    # Links of stand-ins that were killed stay behind; nothing else lives there.
    for name in os.listdir("/run/zorvik"):
        if re.match(r"^[0-9a-f]{32}$", name):
            os.unlink(os.path.join("/run/zorvik", name))


def wait_for(cond, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        select.select([], [], [], 0.05)
    raise AssertionError("timed out waiting for " + what)


def hash_link(path):
    return "/run/zorvik/" + hashlib.md5(os.path.realpath(path).encode()).hexdigest()


class Client:
    """A logged-in client of one daemon."""

    def __init__(self, args, user="rvtest", opts=("-p",), password=None, wrap=None, tls=False):
        if wrap:
            # The leak checker cannot run under ptrace.
            wrap = ["env", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"] + wrap
        self.d = Daemon(args, opts if not tls else (), wrap=wrap)
        assert base.BANNER_RE.match(self.d.line())
        if tls:
            self.d.start_tls()
        r = login(self.d, user, password if password is not None else PASSWORDS[user])
        assert r.startswith(b"230 "), r

    def cmd(self, text):
        self.d.send(text.encode() + b"\r\n" if isinstance(text, str) else text)
        return self.reply()

    def reply(self):
        lines = []
        for _ in range(200):
            line = self.d.line()
            if not line:
                break
            lines.append(line.decode("latin-1"))
            if re.match(r"^\d{3} ", lines[-1]):
                break
        return lines

    def report(self):
        """The stand-in's JSON line on the handed-over connection."""
        line = self.d.line()
        assert line.endswith(b"\r\n"), line
        return json.loads(line)

    def close(self):
        self.d.close()


def one(args, command, user="rvtest", **kw):
    """Logs in, sends one command; the reply lines, the client (still open)."""
    c = Client(args, user, **kw)
    return c.cmd(command), c


def status_ids(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Uid", "Gid", "Groups"):
                out[k] = [int(x) for x in v.split()]
    return out


def account(name):
    pw = pwd.getpwnam(name)
    return pw.pw_uid, pw.pw_gid, sorted(set(os.getgrouplist(name, pw.pw_gid)))


# ---------------------------------------------------------------- suites

def suite_replies(args, log):
    a = vmcfg("a.kyrn", "rvtest")
    sc = vmcfg("sc.kyrn", "rvtest", fail="servercontrol")

    # A stopped VM: mks may not start it (551, exit 0); control starts it and hands over.
    r, c = one(args, "connect %s mks" % a)
    assert r == ["551 There is no Zorvik process running for config file %s\r\n" % a], r
    assert c.d.wait() == 0
    c.close()
    assert count_kyrn() == 0

    m = log.mark()
    r, c = one(args, "connect %s control" % a)
    assert r == ["200 Connect %s\r\n" % a], r
    rep = c.report()
    assert c.d.wait() == 0
    assert rep["socket"] == "control" and rep["user"] == "rvtest" and rep["key"] == a, rep
    assert (rep["address"], rep["ssl"], rep["proxy"], rep["session"]) == ("127.0.0.1", False, False, ""), rep
    assert rep["argv"] == [KYRN, a, "-@", '""'], rep["argv"]
    log.wait(r"Local connection for control established\.", m)
    c.close()
    # Running now: mks reaches it as well; start answers 200 Start.
    r, c = one(args, "connect %s mks" % a)
    assert r == ["200 Connect %s\r\n" % a], r
    assert c.report()["socket"] == "mks"
    c.close()
    r, c = one(args, "start %s" % a)
    assert r == ["200 Start %s\r\n" % a], r
    assert c.d.wait() == 0 and c.d.rest() == b""
    c.close()
    stop_standins()

    # start for a stopped VM: servercontrol may not start it.
    r, c = one(args, "start %s" % a)
    assert r == ["551 There is no Zorvik process running for config file %s\r\n" % a], r
    c.close()

    # A VM whose mks socket is missing while servercontrol answers.
    p = subprocess.Popen(["setpriv", "--reuid=rvtest", "--regid=rvtest", "--init-groups",
                          KYRN, sc, "-@", '""'], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.islink(hash_link(sc)), "the servercontrol-only stand-in")
    r, c = one(args, "connect %s mks" % sc)
    assert r == ["552 Virtual machine is not accepting remote connections.\r\n"], r
    assert c.d.wait() == 1
    c.close()
    p.terminate()
    p.wait(DEADLINE)
    stop_standins()

    # Errors that leave the connection open, each followed by the next command.
    b = vmcfg("b.kyrn", "rvtest")
    c = Client(args)
    try:
        rows = [
            ("connect relative.kyrn mks", "501 Invalid pathname: relative.kyrn\r\n"),
            ("connect %s/missing.kyrn mks" % VM, "553 Config file not found: %s/missing.kyrn\r\n" % VM),
            ("connect /run/vm", "501 Invalid arguments to 'connect /run/vm'\r\n"),
            ("connect_argv %s" % a, "501 Invalid arguments to 'connect_argv %s'\r\n" % a),
            ("global ", "501 Invalid arguments to 'global '\r\n"),
            ("global foo", "501 Global command foo to non-host agent targets not supported\r\n"),
            ("frobnicate %s" % a, "500 Unknown command 'frobnicate %s'\r\n" % a),
        ]
        for cmd, want in rows:
            assert c.cmd(cmd) == [want], (cmd, want)
        assert c.cmd("QUIT now") == ["221 Goodbye\r\n"]
        assert c.d.wait() == 0
    finally:
        c.close()

    # Under a ticket bound to a.kyrn: another VM, global and connect_kelpa are refused.
    t = subprocess.run([args.ticket_tool, a], capture_output=True, text=True,
                       check=True).stdout.strip()
    d = Daemon(args, ("-p",))
    try:
        d.line()
        assert login(d, t, t).startswith(b"230 ")
        rows = [
            ("connect %s mks" % b, "501 Command 'connect %s' not authorized for specified VM\r\n" % b),
            ("connect_argv -x %s mks" % b,
             "501 Command 'connect_argv -x %s mks' not authorized for specified VM\r\n" % b),
            ("start %s" % b, "501 Command 'start %s' not authorized for specified VM\r\n" % b),
            ("global ze-zad", "501 Command 'global ze-zad' not authorized for hostd contact\r\n"),
            ("connect_kelpa kelpa-vmdb",
             "501 Command 'connect_kelpa kelpa-vmdb' not authorized for kelpa contact\r\n"),
        ]
        for cmd, want in rows:
            assert d.cmd(cmd) == want.encode(), (cmd, want)
        # The ticket's own VM is served, as its owner (the daemon's real user is root).
        assert d.cmd("connect %s control" % a) == ("200 Connect %s\r\n" % a).encode()
        rep = json.loads(d.line())
        assert rep["user"] == "rvtest" and rep["key"] == a, rep
    finally:
        d.close()
    stop_standins()

    # connect_argv: '%' escapes undone; the extra arguments come before the path.
    r, c = one(args, "connect_argv -s%%20x -v %s control" % a)
    assert r == ["200 Connect %s\r\n" % a], r
    assert c.report()["argv"] == [KYRN, "-s x", "-v", a]
    c.close()
    stop_standins()
    r, c = one(args, "connect_debug_argv %s control" % a)
    assert r == ["200 Connect %s\r\n" % a], r
    assert c.report()["argv"] == [KYRN + "-debug", a]
    c.close()
    stop_standins()

    # rivur.policy.allowRCForRead false: read without execute is enough only for the
    # scripting interface. rvtest reads rvowner's configuration through its group.
    ro = vmcfg("ro.kyrn", "rvowner", 0o640)
    os.chown(ro, pwd.getpwnam("rvowner").pw_uid, grp.getgrnam("rvtestgrp").gr_gid)
    config('rivur.policy.allowRCForRead = "false"\n')
    r, c = one(args, "connect %s mks" % ro)
    assert r == ["550 You need execute access in order to connect with the remote console."
                 "  Access denied for config file: %s\r\n" % ro], r
    r = c.cmd("connect %s control" % ro)
    assert r == ["200 Connect %s\r\n" % ro], r
    assert c.report()["user"] == "rvtest"
    c.close()
    stop_standins()
    os.chmod(ro, 0o650)
    r, c = one(args, "connect %s kyrn-vmdb" % ro)
    assert r == ["200 Connect %s\r\n" % ro], r
    c.close()
    stop_standins()
    os.chmod(ro, 0o600)
    config()
    r, c = one(args, "connect %s control" % ro)
    assert r == ["550 You need read access in order to connect with the scripting interface."
                 "  Access denied for config file: %s\r\n" % ro], r
    c.close()

    # connect_nostart never starts; rivur.vmstart.allowall lets every socket start.
    r, c = one(args, "connect_nostart %s control" % b)
    assert r == ["551 There is no Zorvik process running for config file %s\r\n" % b], r
    c.close()
    config('rivur.vmstart.allowall = "true"\n')
    r, c = one(args, "connect %s mks" % b)
    assert r == ["200 Connect %s\r\n" % b], r
    assert c.report()["socket"] == "mks"
    c.close()
    config()
    stop_standins()

    # The management agent is never started by the daemon; running, it gets the client.
    r, c = one(args, "connect_kelpa kelpa-vmdb")
    assert r == ["551 There is no Zorvik process running for config file zorvik-kelpa\r\n"], r
    c.close()
    kp = subprocess.Popen([args.standin, "--serve", "zorvik-kelpa", "kelpa-vmdb"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/run")
    try:
        wait_for(lambda: os.path.islink("/run/zorvik/" + hashlib.md5(b"zorvik-kelpa").hexdigest()),
                 "the management agent")
        r, c = one(args, "connect_kelpa kelpa-vmdb")
        assert r == ["200 Connect Global\r\n"], r
        rep = c.report()
        assert (rep["key"], rep["socket"], rep["user"]) == ("zorvik-kelpa", "kelpa-vmdb", "rvtest"), rep
        c.close()
    finally:
        kp.terminate()
        kp.wait(DEADLINE)

    # TLS end to end: the stand-in runs its own handshake on the passed connection.
    d = Daemon(args)
    try:
        d.line()
        d.start_tls()
        assert login(d, "rvtest", PASSWORDS["rvtest"]).startswith(b"230 ")
        assert d.cmd("connect %s control" % a) == ("200 Connect %s\r\n" % a).encode()
        raw = socket.socket(fileno=os.dup(d.tls.fileno()))
        assert d.wait() == 0
        ctx = ssl.create_default_context(cafile="/etc/zorvik/ssl/rui.crt")
        t = ctx.wrap_socket(raw, server_hostname="localhost")
        t.settimeout(DEADLINE)
        rep = json.loads(t.makefile("rb").readline())
        assert rep["ssl"] is True and rep["user"] == "rvtest", rep
        t.close()
    finally:
        d.close()
    stop_standins()


def suite_identity(args, log):
    own = vmcfg("owner.kyrn", "rvowner", 0o644)
    trace = os.environ["RIVUR_NS_ROOT"] + "/ids.strace"
    wrap = ["strace", "-f", "-qq", "-o", trace, "-e",
            "trace=setresuid,setresgid,setgroups,setuid,setgid,setreuid,setregid,execve"]
    r, c = one(args, "connect %s control" % own, wrap=wrap)
    assert r == ["200 Connect %s\r\n" % own], r
    rep = c.report()
    st = status_ids(rep["pid"])
    # strace follows the VM process too: it ends once the stand-in does.
    stop_standins()
    c.d.wait()
    c.close()
    # The VM runs as the configuration's owner, the hand-off names the logged-in user.
    assert rep["user"] == "rvtest", rep
    uid, gid, groups = account("rvowner")
    assert st["Uid"][0] == uid and st["Uid"][1] == uid and st["Gid"] == [gid] * 4, st
    assert sorted(set(st["Groups"])) == groups, (st, groups)
    assert grp.getgrnam("rvtestgrp").gr_gid not in st["Groups"]
    assert rep["env"] == ["USER=rvowner", "HOME=/nonexistent", "SHELL=/bin/false",
                          "PATH=/usr/bin:/bin"] or sorted(rep["env"]) == sorted(
        ["USER=rvowner", "HOME=/nonexistent", "SHELL=/bin/false", "PATH=/usr/bin:/bin"]), rep["env"]

    # strace: gid, then groups, then uid, in the child before its exec and in the daemon
    # before the hand-off; no exec as root for another account.
    lines = open(trace, encoding="latin-1").read().splitlines()
    by_pid = {}
    for l in lines:
        pid, _, call = l.partition(" ")
        by_pid.setdefault(pid, []).append(call.strip())

    def final_switch(calls, u, g):
        """Index of setresuid(u,u,u) = 0 preceded by setgroups and setresgid(g,g,g)."""
        su = [i for i, x in enumerate(calls) if re.match(r"setresuid\(%d, %d, %d\) += 0" % (u, u, u), x)]
        assert su, calls
        i = su[-1]
        sg = [j for j, x in enumerate(calls[:i]) if x.startswith("setgroups(")]
        rg = [j for j, x in enumerate(calls[:i]) if re.match(r"setresgid\(%d, %d, %d\) += 0" % (g, g, g), x)]
        assert sg and rg and rg[-1] < sg[-1] < i, calls
        return i

    child = [p for p, calls in by_pid.items() if any(KYRN in x and x.startswith("execve(") for x in calls)]
    assert len(child) == 1, by_pid
    calls = by_pid[child[0]]
    i = final_switch(calls, uid, gid)
    ex = [j for j, x in enumerate(calls) if x.startswith("execve(")]
    assert ex and ex[0] > i, calls
    tuid, tgid, _ = account("rvtest")
    parent = [p for p, cs in by_pid.items() if p != child[0] and
              any(re.match(r"setresuid\(%d, %d, %d\) += 0" % (tuid, tuid, tuid), x) for x in cs)]
    assert len(parent) == 1, by_pid
    final_switch(by_pid[parent[0]], tuid, tgid)
    stop_standins()

    # The access test leaves no trace of the tester's groups: the VM of rvowner, started
    # by rvtest, holds none of rvtest's groups (checked above); a trusted login runs it
    # as the trusted account.
    config("rivur.trustedMode.enabled = true\nrivur.trustedMode.user = rvtest\n"
           "rivur.trustedMode.magicUser = magic\nrivur.trustedMode.magicPassword = s3cret\n")
    r, c = one(args, "connect %s control" % own, user="magic", password="s3cret")
    assert r == ["200 Connect %s\r\n" % own], r
    rep = c.report()
    c.close()
    st = status_ids(rep["pid"])
    assert st["Uid"][0] == tuid and st["Gid"] == [tgid] * 4, st
    assert rep["user"] == "rvtest"
    config()
    stop_standins()


def suite_startfail(args, log):
    prog = KYRN
    # The owner's own VM directory: the program's output reaches its log there.
    os.chown(VM, pwd.getpwnam("rvtest").pw_uid, pwd.getpwnam("rvtest").pw_gid)
    rows = [
        ("stderr", ["511-The process %s failed to launch properly.\r\n" % prog,
                    "    Please file an incident with Zorvik containing logs for %s.\r\n" % prog,
                    "    The following error output was received from %s: \r\n" % prog,
                    "    rivur changing user to rvtest/%d\r\n" % pwd.getpwnam("rvtest").pw_uid,
                    "    kyrn-standin: cannot power on %s/stderr.kyrn\r\n" % VM,
                    "511 End of error message.\r\n"]),
    ]
    for fail, want in rows:
        cfg = vmcfg("%s.kyrn" % fail, "rvtest", fail=fail)
        r, c = one(args, "connect %s control" % cfg)
        assert r == want, (fail, r)
        assert c.d.wait() == 1
        c.close()

    # A silent exit: only the daemon's own lines; the one pipe line is the child's.
    cfg = vmcfg("silent.kyrn", "rvtest", fail="silent")
    r, c = one(args, "connect %s control" % cfg)
    assert r[0] == "511-The process %s failed to launch properly.\r\n" % prog, r
    assert r[-1] == "511 End of error message.\r\n", r
    assert not any("cannot power on" in l for l in r), r
    c.close()

    # 5000 bytes of output: the first 4095 of what the pipe carried are relayed.
    cfg = vmcfg("flood.kyrn", "rvtest", fail="flood")
    r, c = one(args, "connect %s control" % cfg)
    c.close()
    body = [l[4:].rstrip("\r\n") for l in r[3:-1]]
    text = "rivur changing user to rvtest/%d\n" % pwd.getpwnam("rvtest").pw_uid
    text += "".join("%03d%s\n" % (i, "x" * 46) for i in range(100))
    assert len(text) > 4095 + 100
    kept = text[:4095]
    assert "\n".join(body) == kept.rstrip("\n"), (body[-2:], kept[-60:])

    # A hang: the not-started reply within about the startup timeout.
    config('zorauthd.startupTimeout = "3"\n')
    cfg = vmcfg("hang.kyrn", "rvtest", fail="hang", lifetime=20)
    c = Client(args)
    t0 = time.monotonic()
    r = c.cmd("connect %s control" % cfg)
    took = time.monotonic() - t0
    c.close()
    # The startup timeout, not the hung process, decides when the reply comes.
    assert 2.9 <= took < 6, took
    assert re.match(r'^511-The "%s" process did not start properly \(pid \d+, err -1, socket '
                    r'control-fd, cfg %s\)\r\n$' % (re.escape(prog), re.escape(cfg)), r[0]), r
    assert r[1] == '511  Try running "%s" "%s" from the command-line on the server.\r\n' % (prog, cfg), r
    config()
    stop_standins()

    # The owner's uid without a passwd entry; a program R cannot execute.
    cfg = vmcfg("nouser.kyrn", 4242, 0o644)
    r, c = one(args, "connect %s control" % cfg)
    assert r == ["510-Couldn't determine owner of config file %s\r\n" % cfg,
                 "510 Check that a line for uid 4242 appears in /etc/passwd\r\n"], r
    c.close()
    cfg = vmcfg("noexec.kyrn", "rvtest")
    os.chmod(KYRN, 0o4750)
    try:
        r, c = one(args, "connect %s control" % cfg)
        assert r == ["510 Could not execute %s\r\n" % prog], r
        c.close()
    finally:
        os.chmod(KYRN, 0o4755)


def suite_concurrency(args, log):
    a = vmcfg("a.kyrn", "rvtest")
    clients = [Client(args) for _ in range(20)]
    try:
        for c in clients:
            c.d.send(("connect %s control\r\n" % a).encode())
        for c in clients:
            assert c.reply() == ["200 Connect %s\r\n" % a]
            assert c.report()["socket"] == "control"
        assert count_kyrn() == 1, count_kyrn()
    finally:
        for c in clients:
            c.close()
    stop_standins()


def suite_attacks(args, log):
    a = vmcfg("a.kyrn", "rvtest")
    secret = vmcfg("secret.kyrn", "rvowner", 0o600)
    trace = os.environ["RIVUR_NS_ROOT"] + "/connect.strace"
    # Socket names: each refused with its reply and log line, nothing connected outside
    # the VM's socket directory.
    names = ["../../x", "mks/../../x", "m" * 63, "mks x", ".hidden", "unknownsock", "mks%2f..",
             "\u00e9t\u00e9"]
    wrap = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=connect"]
    for name in names:
        m = log.mark()
        line = "connect %s %s" % (a, name)
        r, c = one(args, line, wrap=wrap)
        try:
            if " " in name:
                # Split at the last blank: the path part is no file.
                assert r == ["553 Config file not found: %s %s\r\n" % (a, name.split(" ")[0])], r
            else:
                want = "501 Invalid arguments to '%s'\r\n" % line
                assert r == [want.encode().decode("latin-1")], (name, r)
                log.wait(r"Unknown socket name", m)
                assert c.cmd("quit") == ["221 Goodbye\r\n"]
        finally:
            c.close()
        for l in open(trace, encoding="latin-1").read().splitlines():
            found = re.search(r'sun_path="([^"]*zorvik[^"]*)"', l)
            if found:
                assert ".." not in found.group(1) and found.group(1).endswith("-fd"), l
    # A 62-character name of no process is a fine name, just not a known one.
    m = log.mark()
    r, c = one(args, "connect %s %s" % (a, "m" * 62))
    assert r == ["501 Invalid arguments to 'connect %s %s'\r\n" % (a, "m" * 62)], r
    c.close()
    log.wait(r"Unknown socket name m{62}!", m)

    # Paths that leave the VM directory, as rvtest.
    c = Client(args)
    try:
        rows = [
            ("connect %s/../../etc/shadow mks" % VM,
             "550 You need read access in order to connect with the remote console.  Access "
             "denied for config file: %s/../../etc/shadow\r\n" % VM),
            ("connect %s mks" % secret,
             "550 You need read access in order to connect with the remote console.  Access "
             "denied for config file: %s\r\n" % secret),
            ("connect /root/x.kyrn control", "553 Config file not found: /root/x.kyrn\r\n"),
            ("connect %s control" % VM, "553 Config file not found: %s\r\n" % VM),
            ("connect /dev/null control", "553 Config file not found: /dev/null\r\n"),
        ]
        for cmd, want in rows:
            assert c.cmd(cmd) == [want], cmd
    finally:
        c.close()

    # Extra arguments on another user's configuration: refused; the owner may choose them.
    shared = vmcfg("shared.kyrn", "rvowner", 0o644)
    r, c = one(args, "connect_argv -evil %s control" % shared)
    assert r == ["501 Command 'connect_argv -evil %s control' not authorized for specified VM\r\n" % shared], r
    c.close()
    assert count_kyrn() == 0
    r, c = one(args, "connect_argv -ok %s control" % shared, user="rvowner")
    assert r == ["200 Connect %s\r\n" % shared], r
    assert c.report()["argv"] == [KYRN, "-ok", shared]
    c.close()
    stop_standins()

    # rvowner's hash link planted towards a directory and listener of rvtest's: the
    # connection never reaches it.
    own = vmcfg("own.kyrn", "rvowner")
    d = "/run/zorvik/rvtest_evil"
    os.makedirs(d)
    tuid = pwd.getpwnam("rvtest").pw_uid
    os.chown(d, tuid, tuid)
    got = {}
    ready = os.pipe()
    listener = subprocess.Popen(
        ["setpriv", "--reuid=rvtest", "--regid=rvtest", "--clear-groups", sys.executable, "-c",
         "import socket,sys,os\n"
         "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]+'/mks-fd');s.listen(1)\n"
         "os.write(int(sys.argv[2]),b'1')\n"
         "c,_=s.accept();c.sendall(os.getpid().to_bytes(4,'little'));c.settimeout(20)\n"
         "m,f,_,_=socket.recv_fds(c,64,1)\n"
         "print('fds',len(f),len(m))\n", d, str(ready[1])],
        stdout=subprocess.PIPE, pass_fds=(ready[1],))
    os.close(ready[1])
    assert select.select([ready[0]], [], [], DEADLINE)[0] and os.read(ready[0], 1) == b"1"
    os.symlink(d, hash_link(own))
    m = log.mark()
    r, c = one(args, "connect %s mks" % own, user="rvowner")
    assert r == ["511 Error connecting to %s process.\r\n" % KYRN], r
    c.close()
    out = listener.communicate(timeout=DEADLINE)[0].decode()
    assert out.strip() == "fds 0 0", out
    log.wait(r"Refusing to hand %s to listener uid %d" % (re.escape(own), tuid), m)
    os.unlink(hash_link(own))
    shutil.rmtree(d)

    # A symbolic link swapped between a readable and an unreadable configuration while
    # rvtest connects: the client is never handed to the unreadable one's VM.
    sp = subprocess.Popen(["setpriv", "--reuid=rvowner", "--regid=rvowner", "--init-groups",
                           KYRN, secret, "-@", '""'], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    ap = subprocess.Popen(["setpriv", "--reuid=rvtest", "--regid=rvtest", "--init-groups",
                           KYRN, a, "-@", '""'], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.islink(hash_link(secret)) and os.path.islink(hash_link(a)),
             "two running stand-ins")
    udir = VM + "/rvtest-dir"
    os.makedirs(udir)
    os.chown(udir, tuid, tuid)
    # Also a directory of the real path swapped for a link to a directory whose x.kyrn
    # names the unreadable one: what was checked must be what is used.
    os.makedirs(udir + "/e")
    os.symlink(secret, udir + "/e/x.kyrn")
    os.makedirs(udir + "/d")
    open(udir + "/d/x.kyrn", "w").write('config.version = "8"\n')
    for p in (udir + "/e", udir + "/e/x.kyrn", udir + "/d", udir + "/d/x.kyrn"):
        os.lchown(p, tuid, tuid)
    swapper = subprocess.Popen(
        ["setpriv", "--reuid=rvtest", "--regid=rvtest", "--clear-groups", sys.executable, "-c",
         "import os,sys,time\n"
         "d,a,s=sys.argv[1:4];end=time.monotonic()+120\n"
         "while time.monotonic()<end and not os.path.exists(d+'/stop'):\n"
         "  for t in (a,s):\n"
         "    os.symlink(t,d+'/n');os.replace(d+'/n',d+'/x.kyrn')\n"
         "  os.rename(d+'/d',d+'/dreal');os.symlink('e',d+'/d')\n"
         "  os.unlink(d+'/d');os.rename(d+'/dreal',d+'/d')\n", udir, a, secret])
    # The set-uid daemon started by rvtest with -n over a socket pair serves rvtest
    # without a login, so the loop is quick.
    os.makedirs("/run/zorvik-bin", exist_ok=True)
    shutil.copy(args.daemon, "/run/zorvik-bin/zorvik-rivur")
    os.chmod("/run/zorvik-bin/zorvik-rivur", 0o4755)

    def quick(command):
        """rvtest's own socat spawns the daemon (-n) on a socket pair; the lines back.

        socat (which makes the pair, so the daemon sees rvtest as its peer) keeps the
        connection for DEADLINE after the daemon exits: the stand-in's report line can come
        late under load, and the reader below stops as soon as it has it."""
        p = subprocess.Popen(["setpriv", "--reuid=rvtest", "--regid=rvtest", "--clear-groups",
                              "socat", "-t", str(DEADLINE), "-",
                              "EXEC:/run/zorvik-bin/zorvik-rivur -n -p"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        buf = b""
        lines = []
        try:
            p.stdin.write(command.encode() + b"\r\n")
            p.stdin.flush()
            end = time.monotonic() + DEADLINE
            while len(lines) < 3 and time.monotonic() < end:
                if not select.select([p.stdout], [], [], max(0, end - time.monotonic()))[0]:
                    break
                data = os.read(p.stdout.fileno(), 65536)
                if not data:
                    break
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    lines.append(line + b"\n")
                if len(lines) >= 2 and not lines[1].startswith(b"200 "):
                    break
        finally:
            p.kill()
            p.wait()
        return lines

    handed = {"a": 0, "refused": 0}
    end = time.monotonic() + 40
    try:
        for i in range(1000):
            if time.monotonic() > end:
                break
            lines = quick("connect %s/x.kyrn mks" % udir)
            assert lines and base.BANNER_RE.match(lines[0]), lines
            r = lines[1].decode("latin-1")
            if r.startswith("200 "):
                rep = json.loads(lines[2])
                assert rep["key"] == a, rep
                handed["a"] += 1
            else:
                assert r[:4] in ("550 ", "553 "), r
                handed["refused"] += 1
            # No VM serves d/x.kyrn and mks starts none: a 200 went to a wrong VM.
            lines = quick("connect %s/d/x.kyrn mks" % udir)
            assert lines and base.BANNER_RE.match(lines[0]), lines
            assert lines[1][:4] in (b"550 ", b"551 ", b"553 "), lines
    finally:
        open(udir + "/stop", "w").close()
        swapper.wait(DEADLINE)
    assert handed["a"] and handed["refused"], handed
    sp.terminate()
    ap.terminate()
    sp.wait(DEADLINE)
    ap.wait(DEADLINE)
    stop_standins()

    # PROXY with a session reaches the service with "PROXY" and the session, as nobody.
    svc = vmcfg("svc.cfg", "root", 0o644)
    sv = subprocess.Popen([args.standin, "--serve", svc, "svc"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.islink(hash_link(svc)), "the proxied service")
    config('rivur.proxy.svc = "%s:svc"\n' % svc)
    d = Daemon(args, ("-p",))
    try:
        d.line()
        d.send(b"SESSION s-77\r\nPROXY svc\r\n")
        assert d.line() == b"200 Connect svc\r\n"
        rep = json.loads(d.line())
        assert (rep["user"], rep["proxy"], rep["session"]) == ("nobody", True, "s-77"), rep
    finally:
        d.close()
    config()
    sv.terminate()
    sv.wait(DEADLINE)

    # The host agent: started as root by global ze-zad, handed over as the user.
    r, c = one(args, "global ze-zad")
    assert r == ["200 Connect Global\r\n"], r
    rep = c.report()
    assert rep["key"] == "zorvik-hostd" and rep["user"] == "rvtest", rep
    assert status_ids(rep["pid"])["Uid"][0] == 0
    c.close()
    stop_standins()


def default_limit(res):
    """The limit a VM should start with, as the report writes it (-1 for none): init's,
    which every session starts from; where the caller's hard limit is lower and this host
    grants root no raise of it, init's soft limit as far as that hard limit allows."""
    inf = resource.RLIM_INFINITY

    def le(a, b):
        return b == inf or (a != inf and a <= b)
    cur, hard = resource.prlimit(1, res)
    caller_hard = resource.getrlimit(res)[1]
    if not le(hard, caller_hard) and not raise_allowed():
        cur, hard = (cur if le(cur, caller_hard) else caller_hard), caller_hard
    return [-1 if v == inf else v for v in (cur, hard)]


def raise_allowed():
    """Whether root may raise a hard limit here (CAP_SYS_RESOURCE, bit 24)."""
    for line in open("/proc/self/status"):
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) >> 24 & 1)
    return False


def hostile_caller():
    """The daemon's caller at its worst: umask 0000, 64 KiB files, 77 descriptors, its own
    working directory. The hard limits go down too where root may raise them again."""
    cwd = os.environ["RIVUR_NS_ROOT"]
    lower_hard = raise_allowed()

    def pre():
        os.umask(0)
        for res, soft in ((resource.RLIMIT_FSIZE, 65536), (resource.RLIMIT_NOFILE, 77)):
            resource.setrlimit(res, (soft, soft if lower_hard else resource.getrlimit(res)[1]))
        os.chdir(cwd)
    return pre


def suite_environment(args, log):
    """Attacks on what the started VM inherits, on ticket logins under inetd, and on the
    daemon's own library search."""
    tuid = pwd.getpwnam("rvtest").pw_uid
    own_dir = VM + "/rvtest-vm"
    os.makedirs(own_dir)
    os.chown(own_dir, tuid, tuid)
    in_own = vmcfg("rvtest-vm/env.kyrn", "rvtest")
    in_shared = vmcfg("env.kyrn", "rvtest")
    want_fsize = default_limit(resource.RLIMIT_FSIZE)
    want_nofile = default_limit(resource.RLIMIT_NOFILE)

    # The VM gets the owner's clean start, not the caller's umask, limits, directory or
    # descriptors; output goes to its log where the owner can write one, else nowhere.
    rows = [(in_own, own_dir + "/zorvik.log"), (in_shared, "/dev/null")]
    for cfg, out in rows:
        d = Daemon(args, ("-p",), preexec=hostile_caller())
        try:
            assert base.BANNER_RE.match(d.line())
            assert login(d, "rvtest", PASSWORDS["rvtest"]).startswith(b"230 ")
            assert d.cmd("connect %s control" % cfg) == ("200 Connect %s\r\n" % cfg).encode()
            st = json.loads(d.line())["start"]
        finally:
            d.close()
        assert st["umask"] == 0o022, (cfg, st)
        assert st["cwd"] == os.path.dirname(cfg), (cfg, st)
        assert st["fsize"] == want_fsize and st["nofile"] == want_nofile, (cfg, st)
        assert sorted(st["fds"]) == ["0", "1", "2"], (cfg, st)
        assert st["fds"]["0"] == "/dev/null" and st["fds"]["1"] == st["fds"]["2"] == out, (cfg, st)
        stop_standins()
    # The log is the owner's, made with the mode a clean umask gives, and holds the VM's
    # start-up line.
    lst = os.lstat(own_dir + "/zorvik.log")
    assert lst.st_uid == tuid and (lst.st_mode & 0o777) == 0o644, lst
    assert "kyrn-standin: serving %s" % in_own in open(own_dir + "/zorvik.log").read()
    assert not os.path.exists(VM + "/zorvik.log")

    # A log planted as a link (to a file of root's) is never followed: the VM's output
    # goes nowhere and the target is untouched.
    os.unlink(own_dir + "/zorvik.log")
    target = VM + "/root-owned.txt"
    open(target, "w").write("root's\n")
    os.symlink(target, own_dir + "/zorvik.log")
    os.lchown(own_dir + "/zorvik.log", tuid, tuid)
    r, c = one(args, "connect %s control" % in_own)
    assert r == ["200 Connect %s\r\n" % in_own], r
    assert c.report()["start"]["fds"]["1"] == "/dev/null"
    c.close()
    assert open(target).read() == "root's\n"
    stop_standins()
    os.unlink(own_dir + "/zorvik.log")

    # A program that fails on standard error: its line reaches the client from the log,
    # after the daemon's own start-up line from the pipe.
    fail = vmcfg("rvtest-vm/stderr.kyrn", "rvtest", fail="stderr")
    r, c = one(args, "connect %s control" % fail)
    c.close()
    assert r[3:5] == ["    rivur changing user to rvtest/%d\r\n" % tuid,
                      "    kyrn-standin: cannot power on %s\r\n" % fail], r

    # Under inetd (the daemon's real user root) a ticket logs in as the owner of the VM
    # it is bound to, and the extra-arguments rule holds for that account: arguments
    # only while it owns the configuration.
    ouid = pwd.getpwnam("rvowner").pw_uid
    shared = vmcfg("shared.kyrn", "rvowner", 0o644)
    rows = [
        # (command, owner of the configuration once logged in, first reply, argv)
        ("connect %s control" % shared, "rvowner", "200 Connect %s\r\n" % shared,
         [KYRN, shared, "-@", '""']),
        ("connect_argv -ok %s control" % shared, "rvowner", "200 Connect %s\r\n" % shared,
         [KYRN, "-ok", shared]),
        ("connect_argv -evil %s control" % shared, "rvtest",
         "501 Command 'connect_argv -evil %s control' not authorized for specified VM\r\n"
         % shared, None),
    ]
    for command, owner, want, argv in rows:
        os.chown(shared, ouid, ouid)
        t = subprocess.run([args.ticket_tool, shared], capture_output=True, text=True,
                           check=True).stdout.strip()
        d = Daemon(args, ("-p",))
        try:
            d.line()
            assert login(d, t, t).startswith(b"230 ")
            os.chown(shared, pwd.getpwnam(owner).pw_uid, ouid)
            assert d.cmd(command) == want.encode(), (command, want)
            if argv is not None:
                rep = json.loads(d.line())
                assert rep["user"] == "rvowner" and rep["argv"] == argv, rep
                assert status_ids(rep["pid"])["Uid"][:2] == [ouid, ouid]
        finally:
            d.close()
        stop_standins()
    assert count_kyrn() == 0

    # A set-uid copy started from a directory of rvtest's holding its own libstdc++ and
    # libgcc_s: the loader never looks there.
    os.makedirs("/run/zorvik-bin", exist_ok=True)
    shutil.copy(args.daemon, "/run/zorvik-bin/zorvik-rivur")
    os.chmod("/run/zorvik-bin/zorvik-rivur", 0o4755)
    planted = "/run/rvtest-cwd"
    os.makedirs(planted)
    libc = next(l.split()[-1] for l in open("/proc/self/maps") if "/libc.so" in l)
    for name in ("libstdc++.so.6", "libgcc_s.so.1"):
        shutil.copy(libc, planted + "/" + name)
    sh("chown -R rvtest: %s" % planted)
    p = subprocess.run(["setpriv", "--reuid=rvtest", "--regid=rvtest", "--clear-groups",
                        "/run/zorvik-bin/zorvik-rivur", "-v"], cwd=planted, capture_output=True,
                       text=True, timeout=DEADLINE)
    assert p.returncode == 0 and "Authentication Daemon Version" in p.stdout, (p.returncode, p.stderr)

    # That set-uid copy started by rvtest with both hard limits lowered, over a socket
    # pair without a login (-n -p), asked for rvowner's stopped VM: the VM starts with
    # init's limits, not the caller's; where root may not raise a hard limit here, it
    # does not start at all, and the client is told why.
    other = vmcfg("limits.kyrn", "rvowner", 0o644)
    # The caller is rvtest through and through (the pair's peer credentials are its own).
    caller = r"""
import json, re, resource, socket, subprocess, sys
for res, lim in ((resource.RLIMIT_FSIZE, 65536), (resource.RLIMIT_NOFILE, 77)):
    resource.setrlimit(res, (lim, lim))
mine, theirs = socket.socketpair()
p = subprocess.Popen(["/run/zorvik-bin/zorvik-rivur", "-n", "-p"], stdin=theirs,
                     stdout=theirs, stderr=subprocess.DEVNULL)
theirs.close()
mine.settimeout(%d)
f = mine.makefile("rb")
lines = [f.readline().decode("latin-1")]
mine.sendall(b"connect %s control\r\n")
for _ in range(60):
    lines.append(f.readline().decode("latin-1"))
    if not lines[-1] or re.match(r"^\d{3} ", lines[-1]):
        break
if lines[-1].startswith("200 "):
    lines.append(f.readline().decode("latin-1"))
mine.close()
p.wait(%d)
print(json.dumps(lines))
""" % (DEADLINE, other, DEADLINE)
    out = subprocess.run(["setpriv", "--reuid=rvtest", "--regid=rvtest", "--clear-groups",
                          sys.executable, "-c", caller], capture_output=True, text=True,
                         timeout=3 * DEADLINE)
    assert out.returncode == 0, out.stderr
    lines = json.loads(out.stdout)
    assert base.BANNER_RE.match(lines[0].encode()), lines
    if raise_allowed():
        assert lines[1] == "200 Connect %s\r\n" % other, lines
        st = json.loads(lines[2])["start"]
        inf = resource.RLIM_INFINITY
        init = {res: [-1 if v == inf else v for v in resource.prlimit(1, res)]
                for res in (resource.RLIMIT_FSIZE, resource.RLIMIT_NOFILE)}
        assert st["fsize"] == init[resource.RLIMIT_FSIZE], (st, init)
        assert st["nofile"] == init[resource.RLIMIT_NOFILE], (st, init)
    else:
        assert lines[1].startswith("511-"), lines
        assert any("cannot give the process of rvowner its resource limits" in x
                   for x in lines), lines
        assert count_kyrn() == 0
    stop_standins()


SUITES = {"replies": suite_replies, "identity": suite_identity, "startfail": suite_startfail,
          "concurrency": suite_concurrency, "attacks": suite_attacks,
          "environment": suite_environment}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--ticket-tool", required=True)
    ap.add_argument("--standin", required=True)
    ap.add_argument("--suite", required=True, choices=sorted(SUITES))
    args = ap.parse_args()
    for k in ("daemon", "ticket_tool", "standin"):
        setattr(args, k, os.path.abspath(getattr(args, k)))
    enter_namespace()
    log = base.set_up(args)
    try:
        install(args)
        SUITES[args.suite](args, log)
    except Exception:
        traceback.print_exc()
        print("syslog:\n" + log.text())
        sys.exit(1)
    finally:
        stop_standins()
    print("rivur commands %s: passed" % args.suite)


if __name__ == "__main__":
    main()
