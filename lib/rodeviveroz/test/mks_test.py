#!/usr/bin/env python3
"""The console widget in a small gtkmm window under the GUI harness, on the real road:
the window opens a VM through the local daemon (zorvik-rivur -n -p starts the stand-in
VM process), the widget asks the VM for its console connection ("mks") and starts
zorvik-remotemks on it. Judged from outside: import's picture of the console area equals
the stand-in's own picture (vnc-ppm) pixel for pixel, a click grabs the input (another X
client's XGrabPointer then gets AlreadyGrabbed), a typed key reaches the stand-in as its
scan code, a hooked key is reported instead of typed, release and grab requests end in
their done slots, the VM's device LEDs are mirrored, and destroying the widget ends the
console process cleanly. Without its console program the widget ends with the reason."""
import argparse
import ctypes
import os
import socket
import subprocess
import sys

NAME = "Console check"


def steer(path, line):
    """One command line to the stand-in's command socket; its answer."""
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
    finally:
        s.close()


def try_grab_pointer(display):
    """What another client's XGrabPointer gets (0 GrabSuccess, 1 AlreadyGrabbed, ...)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                               ctypes.c_ulong]
    x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError("cannot open the display")
    root = x.XDefaultRootWindow(dpy)
    r = x.XGrabPointer(dpy, root, 0, 0x4, 1, 1, 0, 0, 0)  # ButtonPress, async, CurrentTime
    if r == 0:
        x.XUngrabPointer(dpy, 0)
    x.XCloseDisplay(dpy)
    return r


def stage(args):
    """The installation in the private root: the daemon, the VM program set-uid root and
    the console under libdir, and a VM whose stand-in takes commands on a socket."""
    sh = lambda c: subprocess.run(c, shell=True, check=True, capture_output=True)
    sh("mkdir -p /run/zlib/bin /run/vms /etc/zorvik")
    sh("cp '%s' /run/zlib/bin/zorvik-kyrn && chmod 4755 /run/zlib/bin/zorvik-kyrn"
       % args.standin)
    sh("cp '%s' /run/zlib/bin/zorvik-remotemks" % args.console)
    with open("/etc/zorvik/config", "w") as f:
        f.write("libdir = /run/zlib\nrivur.fullpath = %s\n" % args.rivur)
    cfg = "/run/vms/console.kyrn"
    with open(cfg, "w") as f:
        f.write('config.version = "8"\ndisplayName = "console"\n'
                'standin.execState = "poweredOn"\n'
                'standin.commands = "/run/vms/console.cmd"\n')
    os.chmod(cfg, 0o600)
    return cfg, "/run/vms/console.cmd"


def main():
    ap = argparse.ArgumentParser()
    for a in ("--window", "--standin", "--console", "--rivur", "--harness"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.harness)
    import guiharness
    guiharness.enter_session()
    cfg, cmd = stage(args)
    tmp = os.environ["TMPDIR"]

    session = guiharness.Session()
    failures = []
    checks = ["picture", "grab", "key", "hooked", "end"]
    errlog = open(os.path.join(tmp, "window.err"), "w+")
    # A GTK warning of the widget ends the program: the check sees it.
    env = dict(session.env, G_DEBUG="fatal-warnings")
    p = subprocess.Popen([args.window, cfg, NAME], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=errlog, text=True)
    session.procs.append(p)
    lines = []
    def reader(proc):
        """The process's next line ("" at its end), bounded in time; the pipe is read
        unbuffered so that no line waits in a buffer select cannot see."""
        import select
        import time
        pending = [b""]

        def next_line(timeout):
            end = time.monotonic() + timeout
            while b"\n" not in pending[0]:
                left = end - time.monotonic()
                if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                    raise AssertionError("no output line within %d s" % timeout)
                data = os.read(proc.stdout.fileno(), 4096)
                if not data:
                    return ""
                pending[0] += data
            line, pending[0] = pending[0].split(b"\n", 1)
            return line.decode()
        return next_line
    next_line = reader(p)

    def wait_for(pred, what, timeout=guiharness.DEADLINE):
        """Reads the program's lines until one satisfies pred; that line."""
        for _ in range(500):
            line = next_line(timeout)
            lines.append(line)
            if pred(line):
                return line
            if line == "" or line.startswith("ended") and "ended" not in what:
                break
        raise AssertionError("no %s; the program said %r" % (what, lines))

    def send(line):
        p.stdin.write(line + "\n")
        p.stdin.flush()

    try:
        area, console = wait_for(lambda l: l.startswith("started "), "start").split()[1:3]
        wait_for(lambda l: l == "screen 320x200", "guest screen of 320x200")
        wid = session.window(NAME)

        # The picture: the stand-in's screen moves (every pixel changes, as a running
        # guest's does) and it paints; the area must come to show what it served.
        for c in ("vnc-step 7", "vnc-paint 40 30 100 60 00ff00",
                  "vnc-paint 200 120 64 48 ff00ff"):
            r = steer(cmd, c)
            if not r.startswith("ok"):
                failures.append("picture: %s: %s" % (c, r))
        ppm = os.path.join(tmp, "vm.ppm")
        shot = os.path.join(tmp, "area.png")
        cut = os.path.join(tmp, "area-cut.png")

        def same():
            if steer(cmd, "vnc-ppm " + ppm) != "ok":
                raise AssertionError("the stand-in wrote no picture")
            session.shot(area, shot)
            subprocess.run(["convert", shot, "-crop", "320x200+0+0", "+repage", cut],
                           check=True, capture_output=True, timeout=guiharness.DEADLINE)
            return guiharness.ae(cut, ppm) == 0
        try:
            guiharness.until(same, "the console area to show the VM's picture", step=0.2)
        except AssertionError:
            failures.append("picture: %d pixels differ (see %s)" % (guiharness.ae(cut, ppm),
                                                                    cut))

        # The VM's device LEDs are mirrored as the VM changes them.
        checks.append("leds")
        for c in ("mks set led/dev/#1/key disk0", "mks set led/dev/#1/type disk",
                  "mks set led/dev/#1/state on"):
            r = steer(cmd, c)
            if not r.startswith("ok"):
                failures.append("leds: %s: %s" % (c, r))
        try:
            wait_for(lambda l: l == "leds disk0:disk=on", "the disk's LED on")
        except AssertionError as e:
            failures.append("leds: %s" % e)

        # A click grabs; while grabbed, another client cannot take the pointer.
        session.xdotool("mousemove", "--window", area, "100", "80", "click", "1")
        try:
            wait_for(lambda l: l == "grab 2", "grab 2 after the click")
            r = try_grab_pointer(session.display)
            if r != 1:
                failures.append("grab: another client's XGrabPointer got %d, not"
                                " AlreadyGrabbed" % r)
        except AssertionError as e:
            failures.append("grab: %s" % e)

        # A key typed into the grabbed console reaches the VM as its scan code.
        steer(cmd, "vnc-input")
        session.xdotool("key", "--delay", "20", "a")
        got = []

        def typed():
            r = steer(cmd, "vnc-input")
            if r.startswith("ok ") and r != "ok none":
                got.extend(r[3:].split("|"))
            return "key 0x1e down" in got and "key 0x1e up" in got
        try:
            guiharness.until(typed, "the key at the VM")
        except AssertionError:
            failures.append("key: the VM got %r" % got)

        # A hooked key (Ctrl+Alt+Enter, the full-screen key) is reported, not typed.
        send("hooked 0x1c,0xffff")
        steer(cmd, "vnc-input")
        session.xdotool("key", "--delay", "20", "ctrl+alt+Return")
        try:
            wait_for(lambda l: l.startswith("hooked "), "hooked key")
            if lines[-1] != "hooked 0x1c,0xffff":
                failures.append("hooked: reported %r" % lines[-1])
            r = steer(cmd, "vnc-input")
            if "key 0x1c down" in r:
                failures.append("hooked: the VM got the hooked key too: %s" % r)
        except AssertionError as e:
            failures.append("hooked: %s" % e)

        # A release request ends in its done slot once the console reports it.
        send("grab 0")
        try:
            wait_for(lambda l: l.startswith("request "), "the release's ending")
            if lines[-1] != "request done":
                failures.append("grab: the release ended %r" % lines[-1])
            if try_grab_pointer(session.display) != 0:
                failures.append("grab: the pointer is still held after the release")
        except AssertionError as e:
            failures.append("grab: %s" % e)

        # A soft release while the input is released hard is already met: it ends in
        # its done slot, not in the time limit of an answer that never comes.
        send("grab 1")
        try:
            wait_for(lambda l: l.startswith("request "), "the soft release's ending")
            if lines[-1] != "request done":
                failures.append("grab: a soft release after a hard one ended %r" % lines[-1])
        except AssertionError as e:
            failures.append("grab: %s" % e)

        # A grab request (as Ctrl+G makes it) ends in its done slot once the console
        # holds the input again.
        send("grab 2")
        try:
            wait_for(lambda l: l.startswith("request "), "the grab's ending")
            if lines[-1] != "request done" or try_grab_pointer(session.display) != 1:
                failures.append("grab: the request ended %r" % lines[-1])
        except AssertionError as e:
            failures.append("grab: %s" % e)

        # A release right after a grab, as a prompt's follows the start's request: it finds
        # the console's one request slot still holding the grab, and is sent once the
        # console has taken that, not refused.
        try:
            send("grab 0")
            wait_for(lambda l: l.startswith("request "), "a release before the pair")
            send("grab 2")
            send("grab 1")
            wait_for(lambda l: l == "request done", "the release's ending")
            if any("refused" in l for l in lines):
                failures.append("grab: a release was refused: %r" % lines[-4:])
            if "grab 1" not in lines:
                failures.append("grab: no soft release reported before its ending: %r" %
                                lines[-4:])
            if try_grab_pointer(session.display) != 0:
                failures.append("grab: the pointer is still held after the release")
        except AssertionError as e:
            failures.append("grab: %s" % e)

        # Destroying the widget ends the console cleanly, and the program with it.
        send("quit")
        try:
            end = wait_for(lambda l: l.startswith("gone ") or l.startswith("alive "),
                           "ended: the console's end")
            if not end.startswith("gone "):
                failures.append("end: the console still runs after the widget: %s" % end)
            if [l for l in lines if l.startswith("ended ") and l != "ended "]:
                failures.append("end: %r" % [l for l in lines if l.startswith("ended")])
            if p.wait(guiharness.DEADLINE) != 0:
                failures.append("end: the program ended with %d" % p.returncode)
        except (AssertionError, subprocess.TimeoutExpired) as e:
            failures.append("end: %s" % e)
    except AssertionError as e:
        failures.append("%s: %s" % (checks[0], e))

    def until_ended(check, title, act, want):
        """A window of its own until its widget ends: act(line) on each line it says,
        want(the "ended" line) judges the ending; then it must quit cleanly."""
        checks.append(check)
        # The VM process of the run before has gone (its command socket with it): a
        # new open starts a new one.
        try:
            guiharness.until(lambda: not os.path.exists(cmd), "the last VM process to end")
        except AssertionError as e:
            failures.append("%s: %s" % (check, e))
            return
        # Not fatal here: a window of these runs may find the accessibility bus of the
        # first one gone, which GLib warns about.
        q = subprocess.Popen([args.window, cfg, title], env=session.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=errlog, text=True)
        session.procs.append(q)
        said = []
        try:
            nxt = reader(q)
            for _ in range(50):
                said.append(nxt(guiharness.DEADLINE * 2))
                if said[-1].startswith("ended") or said[-1] == "":
                    break
                act(said[-1])
            if not said[-1].startswith("ended") or not want(said[-1]):
                failures.append("%s: the program said %r" % (check, said))
            q.stdin.write("quit\n")
            q.stdin.flush()
            if q.wait(guiharness.DEADLINE) != 0:
                failures.append("%s: the program ended with %d" % (check, q.returncode))
        except (AssertionError, subprocess.TimeoutExpired, BrokenPipeError) as e:
            failures.append("%s: %s; the program said %r" % (check, e, said))

    try:
        # The VM closing the console's connection ends the console; the widget says so.
        until_ended("vm-closes", NAME + " 2",
                    lambda l: l.startswith("started ") and steer(cmd, "vnc-drop"),
                    lambda l: True)
        # Without its console program the widget ends with the reason.
        os.rename("/run/zlib/bin/zorvik-remotemks", "/run/zlib/bin/zorvik-remotemks.gone")
        until_ended("missing", NAME + " 3", lambda l: None,
                    lambda l: "zorvik-remotemks cannot be run" in l)
    finally:
        session.close()
    errlog.seek(0)
    err = errlog.read()
    errlog.close()
    if "Sanitizer" in err or "runtime error" in err or "Gtk-CRITICAL" in err:
        failures.append("end: the program's errors:\n" + err)
    for f in failures:
        print("FAIL: " + f)
    if failures:
        print("The program said: %r" % lines)
        print("The program's standard error (the console's too), last lines:")
        print("\n".join(err.splitlines()[-40:]))
        logs = subprocess.run("find %s %s -name '*.log' -newer %s" % (tmp, os.environ["HOME"], cfg),
                              shell=True, capture_output=True, text=True).stdout.split()
        for log in logs:
            print("%s, last lines:" % log)
            with open(log, errors="replace") as f:
                print("".join(f.readlines()[-60:]))
    failed = len({f.split(":")[0] for f in failures})
    print("%d passed, %d failed" % (len(checks) - failed, failed))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
