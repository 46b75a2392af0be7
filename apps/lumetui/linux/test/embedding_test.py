#!/usr/bin/env python3
"""lumetui run inside another program's window (embedder.py: a GTK window with an XEMBED
socket that starts `lumetui --ipc=3` on a socket pair and sends it wire lines), on a
private Xvfb: ConnectVM opens the stand-in's VM and puts the GUI's view into a plug that
xwininfo shows inside the embedder's socket; a second ConnectVM, in either form, changes
nothing (no second VM process, the same plug), nor do AttachRemoteDevice and
DetachRemoteDevice; SetFullscreen 1 takes the view into one full-screen
top-level window of the GUI, a second 1 makes no other, 0 puts it back into the same
plug window with no top-level left and the chrome hidden again; a bad frame, or the
channel's end, ends the GUI. Over one session with a socket that outlives its plugs: the
full-screen key (or Restore's F11) in the full-screen window gives the view back to the
same plug; after full screen and
back, DisconnectVM and ConnectVM (its long form), after a ConnectVM whose open failed, and after one by
clone ticket (opened by id, the ticket standing in for the password and never logged),
the next ConnectVM connects, with no window of the GUI's own and no chrome, the host
window's screenshot showing the VM's screen pixel for pixel."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402  (its helpers; it parses the same arguments)
import kioskWindow_test as kw  # noqa: E402  (its grab probe)

st = road.st
guiharness = st.guiharness
D = st.D
fail = st.fail
wait = road.wait
EMBEDDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "embedder.py")


class Embedder:
    def __init__(self, user, argv=()):
        self.user = user
        self.out = open(os.path.join(user.home, "embedded-%d.out" % len(user.session.procs)),
                        "w+")
        self.proc = subprocess.Popen(["/usr/bin/python3", EMBEDDER, st.args.program] +
                                     list(argv), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.out, env=user.env,
                                     text=True)
        user.session.procs.append(self.proc)
        self.gui_pid = int(self.ask("", "pid"))
        self.socket = int(self.ask("socket", "socket"))

    def ask(self, line, want):
        if line:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        got = self.proc.stdout.readline().split()
        if not got or got[0] != want:
            raise AssertionError("embedder said %r to %r" % (got, line))
        return got[1]

    def do(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def send(self, *fields):
        self.do("send " + "\\t".join(fields))

    def log(self):
        return self.user.log(type("P", (), {"pid": self.gui_pid, "args": ["lumetui"]})())

    def wait_log(self, text, count=1):
        return wait(lambda: self.log().count(text) >= count, repr(text))

    def gui_alive(self):
        try:
            with open("/proc/%d/stat" % self.gui_pid) as f:
                return f.read().split(") ", 1)[1][0] != "Z"
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.do("quit")
            try:
                self.proc.wait(D)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.out.seek(0)
        text = self.out.read()
        if "AddressSanitizer" in text:
            at = text.index("AddressSanitizer")
            fail("the embedded GUI hit a sanitizer error: %s" % text[max(0, at - 200):at + 3000])


def children(session, wid):
    r = subprocess.run(["xwininfo", "-children", "-id", str(wid)], env=session.env,
                       capture_output=True, text=True, timeout=D)
    return [int(line.split()[0], 16) for line in r.stdout.splitlines()
            if line.strip().startswith("0x")]


def tree_has(session, top, wid):
    r = subprocess.run(["xwininfo", "-tree", "-id", str(top)], env=session.env,
                       capture_output=True, text=True, timeout=D)
    return any(line.strip().startswith("0x") and int(line.split()[0], 16) == wid
               for line in r.stdout.splitlines())


def toplevels(session, pid):
    """The window manager's top-level windows of pid (wmctrl -lp), not the plug inside
    another program's window nor pop-ups."""
    r = subprocess.run(["wmctrl", "-lp"], env=session.env, capture_output=True, text=True,
                       timeout=D)
    return [int(f[0], 16) for f in (line.split() for line in r.stdout.splitlines())
            if len(f) > 2 and f[2] == str(pid)]


def wm_state(session, wid):
    return subprocess.run(["xprop", "-id", str(wid), "_NET_WM_STATE"], env=session.env,
                          capture_output=True, text=True, timeout=D).stdout


def menubar_showing(pid):
    """Whether the GUI's menu bar (the view's chrome) shows; None when the GUI's
    accessible is not there."""
    import pyatspi
    app = st.app_of(type("P", (), {"pid": pid})())
    if app is None:
        return None
    try:
        bars = pyatspi.findAllDescendants(app, lambda a: a is not None and
                                          a.getRole() == pyatspi.ROLE_MENU_BAR)
        return any(b.getState().contains(pyatspi.STATE_SHOWING) for b in bars)
    except Exception:
        return None


def check_embedding(session):
    user = road.VMUser(session, prefs=road.NO_ASK)
    cfg = user.vm("emb")
    e = Embedder(user)
    try:
        e.send("C", "ConnectVM", "", "", cfg, str(e.socket))
        if not wait(lambda: road.ask(cfg, "power state") == "ok poweredOn", "the VM on"):
            fail("ConnectVM: the VM is not on: %r" % e.log()[-1500:])
            return
        plugs = wait(lambda: children(session, e.socket), "the plug in the socket")
        if not plugs:
            fail("ConnectVM: nothing is plugged into the embedder's socket")
            return
        plug = plugs[0]
        tops = [w for w in toplevels(session, e.proc.pid)]
        if not any(tree_has(session, t, plug) for t in tops):
            fail("ConnectVM: the plug %#x is not in the embedder's tree" % plug)
        if toplevels(session, e.gui_pid):
            fail("ConnectVM: the embedded GUI shows top-level windows %r" %
                 toplevels(session, e.gui_pid))
        if wait(lambda: menubar_showing(e.gui_pid) is not None, "the GUI's accessible") and \
                menubar_showing(e.gui_pid):
            fail("ConnectVM: the embedded view shows its chrome")

        # A second ConnectVM while the VM is open changes nothing, in either form; nor do
        # the remote-device words, which the embedded GUI does not serve.
        e.send("C", "AttachRemoteDevice", "dev0", "usb", "127.0.0.1:1")
        e.send("C", "DetachRemoteDevice", "dev0")
        e.send("C", "ConnectVM", "", "", cfg, str(e.socket))
        e.send("C", "ConnectVM", "", "", "", "", cfg, str(e.socket))
        if not e.wait_log("a VM is open already; ConnectVM ignored", 2):
            fail("ConnectVM again: not ignored: %r" % e.log()[-800:])
        if len(road.vm_pids(cfg)) != 1 or children(session, e.socket) != [plug]:
            fail("ConnectVM again: VM processes %r, plug %r" %
                 (road.vm_pids(cfg), children(session, e.socket)))

        # Full screen: one top-level window, also after a second request.
        e.send("C", "SetFullscreen", "1")
        full = wait(lambda: toplevels(session, e.gui_pid), "the full-screen window")
        if not full or not wait(lambda: "_NET_WM_STATE_FULLSCREEN" in wm_state(session,
                                                                               full[0]),
                                "full screen"):
            fail("SetFullscreen 1: no full-screen window (%r)" % full)
        e.send("C", "SetFullscreen", "1")
        # A word that is not a command: logged once every earlier line was carried out.
        e.send("C", "Mark")
        e.wait_log("[Mark] with 0 argument(s) is not a command")
        if len(toplevels(session, e.gui_pid)) != 1:
            fail("SetFullscreen 1 twice: top-level windows %r" % toplevels(session, e.gui_pid))
        if not wait(lambda: menubar_showing(e.gui_pid), "the chrome in full screen"):
            fail("SetFullscreen 1: the view's chrome does not show")
        e.send("C", "SetFullscreen", "0")
        if not wait(lambda: children(session, e.socket) == [plug], "the view back in the plug"):
            fail("SetFullscreen 0: the socket holds %r, not the plug %#x" %
                 (children(session, e.socket), plug))
        if not wait(lambda: not toplevels(session, e.gui_pid), "no top-level window"):
            fail("SetFullscreen 0: top-level windows left %r" % toplevels(session, e.gui_pid))
        if not wait(lambda: menubar_showing(e.gui_pid) is False, "the chrome hidden"):
            fail("SetFullscreen 0: the view's chrome still shows")
        if "password" in e.log():
            fail("the channel's password shows in the log")

        # The channel's end ends the GUI.
        e.do("close")
        if not wait(lambda: not e.gui_alive(), "the GUI to end"):
            fail("closing the channel: the GUI runs on: %r" % e.log()[-800:])
        if not wait(lambda: not road.vm_pids(cfg), "the VM process to end"):
            fail("closing the channel: the VM process is left")
    finally:
        e.stop()
        road.signal_vms(cfg, road.signal.SIGKILL)

    # A frame that breaks the wire form ends it as well.
    e = Embedder(user)
    try:
        e.do("send C\\tSetFullscreen\\t%zz")
        if not wait(lambda: not e.gui_alive(), "the GUI to end"):
            fail("a bad frame: the GUI runs on: %r" % e.log()[-800:])
    finally:
        e.stop()


def geometry(session, wid):
    """(x, y, width, height) of the X window in root coordinates."""
    info = subprocess.run(["xwininfo", "-id", str(wid)], env=session.env, capture_output=True,
                          text=True, timeout=D).stdout
    return tuple(int(re.search(r"%s:\s+(-?\d+)" % k, info).group(1))
                 for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def console_shown(session, host, cfg, shot):
    """Whether the host window shows the VM's screen: its screenshot, cut where the
    console's window (the descendant of the guest screen's size) lies, equals the picture
    the VM serves, pixel for pixel."""
    ppm = os.path.join(os.path.dirname(cfg), "served.ppm")
    if road.ask(cfg, "vnc-ppm " + ppm) != "ok":
        return False
    with open(ppm, "rb") as f:
        w, h = [int(v) for v in f.read(32).split(b"\n")[1].split()]
    tree = subprocess.run(["xwininfo", "-tree", "-id", str(host)], env=session.env,
                          capture_output=True, text=True, timeout=D).stdout
    hx, hy, hw, hh = geometry(session, host)
    for line in tree.splitlines():
        m = re.match(r"\s+0x[0-9a-f]+ .*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)",
                     line)
        if not m or (int(m.group(1)), int(m.group(2))) != (w, h):
            continue
        x, y = int(m.group(3)) - hx, int(m.group(4)) - hy
        if x < 0 or y < 0 or x + w > hw or y + h > hh:
            continue
        session.shot(host, shot)
        part = shot + ".console.png"
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                        part], check=True, timeout=D)
        return guiharness.ae(part, ppm) == 0
    return False


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def check_reconnect(session):
    """What an embedding program does over one session: its socket kept across plug
    removals (the handler keeps it), it connects, the user leaves full screen from the
    GUI's own window, it disconnects and connects again, a connect that fails and one
    by clone ticket do not block the next one; each time the host window is looked at."""
    user = road.VMUser(session, prefs=road.NO_ASK)
    cfg = user.vm("emb-again")
    shots = os.path.join(user.home, "shots")
    os.makedirs(shots)
    e = Embedder(user)
    gui = type("P", (), {"pid": e.gui_pid, "args": ["lumetui"]})()
    sock = str(e.socket)
    try:
        host = wait(lambda: toplevels(session, e.proc.pid), "the embedder's window")[0]

        def connected(what):
            if not wait(lambda: road.ask(cfg, "power state") == "ok poweredOn", "the VM on"):
                fail("%s: the VM is not on: %r" % (what, e.log()[-1500:]))
                return False
            shot = os.path.join(shots, what.replace(" ", "-") + ".png")
            # Once the console shows the guest, the guest draws a band across its screen's
            # top: the console shows what the guest draws now, not only what it had drawn.
            colour = "%06x" % (0x204060 + 0x1f0000 * (len(os.listdir(shots)) % 6))
            paint = "vnc-paint 0 0 320 24 " + colour
            # A command the stand-in did not answer in time (a loaded machine) is asked again.
            if wait(lambda: (road.ask(cfg, paint) or "").startswith("ok"),
                    "the guest drawing") is None:
                fail("%s: the guest's screen is not served" % what)
            if not wait(lambda: console_shown(session, host, cfg, shot), "the console"):
                fail("%s: the host window does not show the VM's screen (%s)" % (what, shot))
                return False
            if menubar_showing(e.gui_pid):
                fail("%s: the embedded view shows its chrome" % what)
            # No window of the GUI's own appears over the host (waited for, bounded).
            if wait(lambda: toplevels(session, e.gui_pid), "a stray window", timeout=1.5):
                fail("%s: the GUI shows a top-level window %r" %
                     (what, toplevels(session, e.gui_pid)))
            return True

        def disconnect(what):
            # The GUI lets go of the VM, which runs on for the next connect.
            closes = e.log().count("lumetui: closing ")
            e.send("C", "DisconnectVM")
            if not wait(lambda: e.log().count("lumetui: closing ") > closes, "the VM closed"):
                fail("%s: DisconnectVM did not close the VM: %s" % (what, e.log()[-800:]))
            if not wait(lambda: not children(session, e.socket), "the plug gone"):
                fail("%s: DisconnectVM left the plug %r" % (what, children(session, e.socket)))

        e.send("C", "ConnectVM", "", "", cfg, sock)
        if not connected("first connect"):
            return
        plug = children(session, e.socket)

        # Full screen, left by the user in the GUI's window: while the console holds the
        # keys its full-screen key (Ctrl+Alt+Enter) does it, otherwise Restore's F11.
        e.send("C", "SetFullscreen", "1")
        full = wait(lambda: toplevels(session, e.gui_pid), "the full-screen window")
        if not full:
            fail("SetFullscreen 1: no full-screen window")
            return
        wait(lambda: "_NET_WM_STATE_FULLSCREEN" in wm_state(session, full[0]), "full screen")
        session.xdotool("windowactivate", "--sync", str(full[0]))
        held = wait(lambda: kw.grab_probe(session)[0] == 1, "the console holding the keys",
                    timeout=5)
        session.xdotool("key", "ctrl+alt+Return" if held else "F11")
        if not wait(lambda: not toplevels(session, e.gui_pid) and
                    children(session, e.socket) == plug, "the view back in the plug"):
            fail("leaving full screen from the window: top-level windows %r, the socket holds %r, not %r: %s" %
                 (toplevels(session, e.gui_pid), children(session, e.socket), plug,
                  e.log()[-800:]))
        elif not wait(lambda: console_shown(session, host, cfg,
                                            os.path.join(shots, "restored.png")),
                      "the console in the host again"):
            fail("leaving full screen from the window: the host window does not show the VM's screen")
        if menubar_showing(e.gui_pid):
            fail("leaving full screen from the window: the chrome still shows in the plug")

        # Full screen and back, disconnected, connected again.
        e.send("C", "SetFullscreen", "1")
        if not wait(lambda: toplevels(session, e.gui_pid), "the full-screen window"):
            fail("SetFullscreen 1 again: no full-screen window")
        e.send("C", "SetFullscreen", "0")
        if not wait(lambda: not toplevels(session, e.gui_pid), "no top-level window"):
            fail("SetFullscreen 0: top-level windows left %r" % toplevels(session, e.gui_pid))
        disconnect("disconnect")
        # This time in the long form (host, user, password, data centre, path, window).
        e.send("C", "ConnectVM", "", "", "", "", cfg, sock)
        if not connected("connect again"):
            return

        # A connect whose open fails, then a good one.
        disconnect("disconnect before the failure")
        missing = os.path.join(user.home, "nonexistent", "x.kyrn")
        e.send("C", "ConnectVM", "", "", missing, sock)
        want = "Error opening virtual machine %s: " % missing
        label = road.label_starting(gui, want)
        if label is None:
            fail("failed connect: no %r: %s" % (want, e.log()[-1200:]))
        elif not road.press(session, gui, "OK", label):
            fail("failed connect: the error has no OK")
        ignored = e.log().count("ConnectVM ignored")
        e.send("C", "ConnectVM", "", "", cfg, sock)
        if not connected("connect after the failure"):
            return
        if e.log().count("ConnectVM ignored") != ignored:
            fail("connect after the failure: ignored as if a VM were open")

        # By clone ticket: the open goes to the server by managed-object id, the ticket
        # standing in for the password (no server listens there: the open fails).
        disconnect("disconnect before the ticket")
        server = "127.0.0.1:%d" % free_port()
        ticket = "cloneticket-7f3a91c2"
        e.send("C", "ConnectVM", server, ticket, "vm-17", sock)
        said = "Opening remote VM: [host=%s, moid=vm-17, cloneticket]" % server
        if not e.wait_log(said):
            fail("clone ticket: not opened by id: %s" % e.log()[-1200:])
        if "The server's login cannot be asked for here." in e.log():
            fail("clone ticket: the open asked for a login")
        label = road.label_starting(gui, "Error opening virtual machine vm-17")
        if label is not None:
            road.press(session, gui, "OK", label)
        if ticket in e.log():
            fail("clone ticket: the ticket is in the log")
        e.send("C", "ConnectVM", "", "", cfg, sock)
        connected("connect after the ticket")
        removed = int(e.ask("removed", "removed"))
        if removed < 3:
            fail("the plug left the socket %d times, not at each disconnect" % removed)
    finally:
        e.stop()
        road.signal_vms(cfg, road.signal.SIGKILL)
    e.out.seek(0)
    err = e.out.read()
    for bad in ("CRITICAL", "assertion"):
        if bad in err:
            at = err.index(bad)
            fail("the embedded GUI warned: %s" % err[max(0, at - 300):at + 300])


def main():
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', "
                        "'2.0'); from gi.repository import Gtk"], capture_output=True)
    if r.returncode != 0:
        guiharness.skip("no GTK introspection for python3 (gir1.2-gtk-2.0)")
    road.run_checks([("embedding", check_embedding), ("reconnect", check_reconnect)],
                    "embedding,reconnect", (road.STANDIN, road.RIVUR),
                    ("xwininfo", "xprop", "wmctrl", "convert"))


if __name__ == "__main__":
    main()
