#!/usr/bin/env python3
"""lumetui run inside another program's window (embedder.py: a GTK window with an XEMBED
socket that starts `lumetui --ipc=3` on a socket pair and sends it wire lines), on a
private Xvfb: ConnectVM opens the stand-in's VM and puts the GUI's view into a plug that
xwininfo shows inside the embedder's socket; a second ConnectVM changes nothing (no
second VM process, the same plug); SetFullscreen 1 takes the view into one full-screen
top-level window of the GUI, a second 1 makes no other, 0 puts it back into the same
plug window with no top-level left and the chrome hidden again; a bad frame, or the
channel's end, ends the GUI."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402  (its helpers; it parses the same arguments)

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

        # A second ConnectVM while the VM is open changes nothing.
        e.send("C", "ConnectVM", "", "", cfg, str(e.socket))
        if not e.wait_log("a VM is open already; ConnectVM ignored"):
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
        for pid in road.vm_pids(cfg):
            os.kill(pid, 9)

    # A frame that breaks the wire form ends it as well.
    e = Embedder(user)
    try:
        e.do("send C\\tSetFullscreen\\t%zz")
        if not wait(lambda: not e.gui_alive(), "the GUI to end"):
            fail("a bad frame: the GUI runs on: %r" % e.log()[-800:])
    finally:
        e.stop()


def main():
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', "
                        "'2.0'); from gi.repository import Gtk"], capture_output=True)
    if r.returncode != 0:
        guiharness.skip("no GTK introspection for python3 (gir1.2-gtk-2.0)")
    road.run_checks([("embedding", check_embedding)], "embedding", (road.STANDIN, road.RIVUR),
                    ("xwininfo", "xprop", "wmctrl"), all_checks=True)


if __name__ == "__main__":
    main()
