#!/usr/bin/env python3
"""The console widget for a VM of a server: mks-window logs in over loopback TCP to the real
zorvik-rivur (systemd-socket-activate --inetd, TLS with an openssl-made certificate, PAM
with a test user of a private /etc, in a network namespace of the check's own), opens the
VM by its path there and shows its console. Judged from outside: the VM process runs as
the server's user, import's picture of the console area equals the stand-in's own picture
(vnc-ppm) pixel for pixel, destroying the widget ends the console process, closing the
program ends the VM process, and the password is in no output."""
import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys

NAME = "Remote console check"
USER = "rvmks"
PASSWORD = "Console-pass 5"


def steer(path, line):
    """One command line to the stand-in's command socket; its answer ("" when nobody
    listens)."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    try:
        s.connect(path)
        s.sendall((line + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode().strip()
    except OSError:
        return ""
    finally:
        s.close()


def sh(cmd):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("set-up: %s: %s%s" % (cmd, r.stdout, r.stderr))


def stage(args):
    """The server in the private root: user, PAM, certificate, the VM program and host
    agent set-uid root and the console under libdir, a running VM of the user's."""
    sh("ip link set lo up")
    uid = 200000 + (os.getpid() * 7919 + 13) % 1000000
    sh("useradd -M -u %d -d /nonexistent -s /bin/false -p \"$(openssl passwd -6 '%s')\" %s"
       % (uid, PASSWORD, USER))
    sh("printf 'auth required pam_unix.so\\naccount required pam_unix.so\\n'"
       " > /etc/pam.d/zorvik-rivur")
    sh("mkdir -p /etc/zorvik/ssl && openssl req -x509 -newkey rsa:2048 -nodes -days 2"
       " -subj /CN=localhost -addext subjectAltName=DNS:localhost"
       " -keyout /etc/zorvik/ssl/rui.key -out /etc/zorvik/ssl/rui.crt && "
       "chmod 600 /etc/zorvik/ssl/rui.key")
    # The client trusts the daemon's certificate as a user who accepted it would.
    sh("cat /etc/zorvik/ssl/rui.crt >> /etc/ssl/certs/ca-certificates.crt")
    sh("mkdir -p /run/zlib/bin && for n in zorvik-kyrn zorvik-hostd; do "
       "install -m 4755 '%s' /run/zlib/bin/$n; done" % args.standin)
    sh("cp '%s' /run/zlib/bin/zorvik-remotemks" % args.console)
    with open("/etc/zorvik/config", "w") as f:
        f.write('libdir = "/run/zlib"\n')
    d = "/run/vms/far"
    os.makedirs(d, mode=0o755)
    os.chown(d, uid, -1)
    cfg = os.path.join(d, "far.kyrn")
    with open(cfg, "w") as f:
        f.write('config.version = "8"\ndisplayName = "far"\nstandin.execState = "poweredOn"\n'
                'standin.commands = "%s/far.cmd"\n' % d)
    os.chown(cfg, uid, -1)
    os.chmod(cfg, 0o600)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return cfg, os.path.join(d, "far.cmd"), port


def vm_pids():
    r = subprocess.run(["pgrep", "-u", str(pwd.getpwnam(USER).pw_uid), "-x", "zorvik-kyrn"],
                       capture_output=True, text=True, timeout=20)
    return r.stdout.split()


def main():
    ap = argparse.ArgumentParser()
    for a in ("--window", "--standin", "--console", "--rivur", "--harness"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.harness)
    import guiharness
    if not os.environ.get("MKS_REMOTE_NET_NS") and not os.environ.get("GUI_NS_ROOT"):
        if os.geteuid() != 0:
            guiharness.skip("needs root for a network namespace, PAM and set-uid programs")
        for tool in ("unshare", "ip", "ss", "useradd", "openssl", "systemd-socket-activate",
                     "pgrep", "convert"):
            if shutil.which(tool) is None:
                guiharness.skip("%s is not installed" % tool)
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            guiharness.skip("unshare -n refused")
        sys.exit(subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(sys.argv[0])] +
                                sys.argv[1:], env=dict(os.environ, MKS_REMOTE_NET_NS="1")
                                ).returncode)
    guiharness.enter_session()
    try:
        cfg, cmd, port = stage(args)
    except AssertionError as e:
        guiharness.skip(str(e))
    tmp = os.environ["TMPDIR"]
    D = guiharness.DEADLINE

    session = guiharness.Session()
    failures = []
    inetd = subprocess.Popen(["systemd-socket-activate", "--inetd", "-a", "-l",
                              "127.0.0.1:%d" % port, args.rivur], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    out = open(os.path.join(tmp, "window.out"), "w+")
    p = None
    try:
        guiharness.until(lambda: (":%d " % port) in subprocess.run(
            ["ss", "-ltnH"], capture_output=True, text=True, timeout=D).stdout + " ",
            "the daemon's listener")
        env = dict(session.env, MKS_WINDOW_SERVER="localhost:%d" % port, MKS_WINDOW_USER=USER,
                   MKS_WINDOW_PASSWORD=PASSWORD)
        p = subprocess.Popen([args.window, cfg, NAME], env=env, stdin=subprocess.PIPE,
                             stdout=out, stderr=subprocess.STDOUT, text=True)
        session.procs.append(p)

        def said():
            out.seek(0)
            return out.read()

        def started():
            for line in said().splitlines():
                if line.startswith("started "):
                    return line.split()[1:3]
            if "open failed" in said() or "ended" in said():
                raise AssertionError("the program said %r" % said())
            return None
        area, console = guiharness.until(started, "the console to start", 3 * D)
        if not vm_pids():
            failures.append("no VM process of %s" % USER)
        guiharness.until(lambda: "screen 320x200" in said(), "guest screen of 320x200")
        session.window(NAME)
        for c in ("vnc-step 7", "vnc-paint 40 30 100 60 00ff00"):
            r = steer(cmd, c)
            if not r.startswith("ok"):
                failures.append("%s: %s" % (c, r))
        # Beside the VM: the VM process writes it as the server's user.
        ppm = os.path.join(os.path.dirname(cfg), "vm.ppm")
        shot = os.path.join(tmp, "area.png")
        cut = os.path.join(tmp, "area-cut.png")

        def same():
            if steer(cmd, "vnc-ppm " + ppm) != "ok":
                raise AssertionError("the stand-in wrote no picture")
            session.shot(area, shot)
            subprocess.run(["convert", shot, "-crop", "320x200+0+0", "+repage", cut],
                           check=True, capture_output=True, timeout=D)
            return guiharness.ae(cut, ppm) == 0
        try:
            guiharness.until(same, "the console area to show the VM's picture", step=0.2)
        except AssertionError:
            failures.append("picture: %d pixels differ" % guiharness.ae(cut, ppm))
        p.stdin.write("quit\n")
        p.stdin.flush()
        if p.wait(D) != 0:
            failures.append("the program ended with %d" % p.returncode)
        if "gone " + console not in said():
            failures.append("the console process outlived the widget: %r" % said())
        try:
            guiharness.until(lambda: not vm_pids(), "the VM process to end")
        except AssertionError:
            failures.append("the VM process outlived the program")
        if PASSWORD in said():
            failures.append("the password is in the program's output")
    except AssertionError as e:
        failures.append(str(e))
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
        inetd.terminate()
        try:
            inetd.wait(5)
        except subprocess.TimeoutExpired:
            inetd.kill()
            inetd.wait()
        # What the daemon started as the user (the host agent idles after its client).
        uid = str(pwd.getpwnam(USER).pw_uid)
        r = subprocess.run(["pgrep", "-u", uid], capture_output=True, text=True, timeout=D)

        def of_user(pid):
            # Held by a descriptor and still the user's: a pid from pgrep may by now be
            # someone else's.
            try:
                with open("/proc/%d/status" % pid) as f:
                    return any(uid in l.split()[1:3] for l in f if l.startswith("Uid:"))
            except OSError:
                return False
        for pid in r.stdout.split():
            guiharness.signal_if(int(pid), signal.SIGKILL, of_user)
        session.close()
    for f in failures:
        print("FAIL: " + f)
    if failures:
        out.seek(0)
        print("The program said:\n" + out.read()[-3000:])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
