#!/usr/bin/env python3
"""lumetui and the display's daemon, on a private Xvfb (openbox, AT-SPI).

commands: a real lumetui against a daemon played by the check (a listener where the GUI
looks for its daemon): KCC_Minimize iconifies and is never answered, KCC_SwitchingEnabled
and Disabled turn "Next VM" sensitive and insensitive, KCC_Topmost raises the iconified
window in a window (_NET_ACTIVE_WINDOW) or in full screen, KCC_Log's text is written as
it is, commands that break the protocol are logged and dropped with the GUI still
answering, and KCC_CloseLumet ends the GUI with the VM in its closing state.

late: a daemon that listens only after the GUI's first two tries gets, at the third,
the registration of the VM the GUI started meanwhile.

two-guis: two real lumetui sharing the real lumetui-daemon: a GUI asking for a VM another
GUI holds is refused and the holder, iconified, becomes the active window; a lumetui whose
VM is held elsewhere says so in a box of its own before it reaches the VM's process, and
ends once the box is answered; with two VMs both GUIs' "Next VM" turns sensitive and
pressing it makes the other window active; a third lumetui on the first GUI's VM says the
VM is open already while the first keeps it running and shown, raised from iconified;
closing both windows (wmctrl -c) ends the daemon and removes its socket. The VMs are the
stand-in VM process's, opened through the real zorvik-rivur; the two-GUI close leaves
them running (the quit preference) and the check stops them.

two-kiosks: a real lumetui in kiosk mode holds the display; a second real one whose VM is
a kiosk VM of another password, or an ordinary VM, is refused by the daemon and ends
without powering its VM on, the first staying in kiosk mode (_NET_WM_STATE_FULLSCREEN);
a kiosk VM of the same password and hot key is admitted.

kiosk-commands: a real lumetui in kiosk mode against the played daemon: KCC_Minimize and
KCC_Topmost with KCC_Arg_Fullscreen bring it back full screen and active, and
KCC_CloseLumet ends it in its VM's closing state without a second exit prompt; a close
request with a count of 2 open GUIs cycles backward and closes this VM alone."""
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402  (its helpers; it parses the same arguments)
import password_change_test as pc  # noqa: E402  (its dialog helpers)

st = road.st
guiharness = st.guiharness
D = st.D
fail = st.fail
wait = road.wait
# Closing leaves the VM running and asks nothing: a refused GUI must not power off the
# VM that the other GUI holds.
LEAVE = 'pref.lumetui.confirmQuit = "FALSE"\npref.lumetui.quitAction = "2"\n'
CONNECTED = "IPCLumetDispatch::Init: connected"


def active_window(session):
    r = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=session.env,
                       capture_output=True, text=True, timeout=D)
    try:
        return int(r.stdout.split("#", 1)[1].split(",")[0].strip(), 16)
    except (IndexError, ValueError):
        return None


def daemon_of(sock):
    r = subprocess.run(["ss", "-xlpH"], capture_output=True, text=True, timeout=D)
    for line in r.stdout.splitlines():
        if sock in line.split():
            return sorted({int(x) for x in re.findall(r"pid=(\d+)", line)})
    return []


def start_gui(user, cfg):
    p = user.start([cfg])
    if not user.wait_log(p, CONNECTED, timeout=D + 12):
        fail("a GUI did not reach the daemon: %r" % user.log(p)[-1200:])
        return p, False
    if not wait(lambda: road.ask(cfg, "power state") == "ok poweredOn", "the VM on"):
        fail("the VM %s is not on: %r" % (cfg, user.log(p)[-1200:]))
        return p, False
    return p, True


def next_vm_button(p, sensitive):
    import pyatspi

    def look():
        app = st.app_of(p)
        if app is None:
            return None
        try:
            b = pyatspi.findDescendant(app, lambda a: a is not None and
                                       a.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                                       a.name == "Next VM", True)
        except Exception:
            return None
        if b is None or b.getState().contains(pyatspi.STATE_SENSITIVE) != sensitive:
            return None
        return b
    return wait(look, "a %s \"Next VM\" button" % ("sensitive" if sensitive else "insensitive"))


def accessible_press(button):
    """Presses the button through its accessible action (GTK's own click)."""
    try:
        act = button.queryAction()
        return any(act.getName(i) == "click" and act.doAction(i) for i in range(act.nActions))
    except Exception:
        return False


def stop_vms(*cfgs):
    for cfg in cfgs:
        road.signal_vms(cfg, signal.SIGTERM)
        if not wait(lambda: not road.vm_pids(cfg), "the VM process to end"):
            road.signal_vms(cfg, signal.SIGKILL)


def wm_state(session, wid):
    r = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_STATE"], env=session.env,
                       capture_output=True, text=True, timeout=D)
    return r.stdout


def check_two_guis(session):
    sys.path.insert(0, st.args.harness)
    import xwire
    user = road.VMUser(session, prefs=LEAVE)
    one = user.vm("one")
    two = user.vm("two")
    a, ok = start_gui(user, one)
    b = None
    try:
        if not ok:
            return
        wa = int(road.window_of(session, a, "one"))
        sock = os.path.join(st.safe_tmp(user, a) or "", "lumetui-daemon-" + session.display)
        if not st.listening(sock):
            fail("nothing listens at %s" % sock)
            return

        # Another GUI asks for the same VM (a peer speaking the wire: the stand-in VM
        # process serves one GUI, so a second real one cannot get as far as asking):
        # it is refused and the first GUI, iconified, comes to the front in a window.
        session.xdotool("windowminimize", "--sync", str(wa))
        peer = xwire.Peer(sock, D)
        peer.send_raw(xwire.line("Q1", "BC_FinishVMOpened", one, "BC_Arg_Window"))
        got = []
        while not got or got[-1][0] != "A1":
            got.append(peer.read())
        if got[-1] != ["A1", "KCC_Failure"]:
            fail("same VM: the daemon answered %r" % got)
        if not wait(lambda: active_window(session) == wa, "the first window active"):
            fail("same VM: the active window is %r, not the first GUI's %s" %
                 (active_window(session), wa))
        state = wm_state(session, wa)
        if "_NET_WM_STATE_HIDDEN" in state or "_NET_WM_STATE_FULLSCREEN" in state:
            fail("same VM: the raised window's state is %r" % state)
        peer.close()
        print("  a second GUI asking for the first GUI's VM was refused; the first window "
              "came to the front", flush=True)

        # The real refusal: a second lumetui whose VM another GUI (the peer again) holds
        # asks before it reaches the VM's process, says so in a box of its own and, once
        # that is answered, ends; the holder is raised.
        peer = xwire.Peer(sock, D)
        peer.cmd("BC_RegisterVM", two)
        b = user.start([two])
        says = "The virtual machine %s is already open in another window." % two
        box = pc.message_box(b, says)
        if box is None:
            fail("refused: no box saying %r: %r" % (says, user.log(b)[-1500:]))
        seen = []
        while "KCC_Topmost" not in [m[1] for m in seen if len(m) > 1]:
            seen.append(peer.read())
        if seen[-1] != ["C", "KCC_Topmost", "KCC_Arg_Fullscreen"]:
            fail("refused: the holder got %r" % seen)
        if road.vm_pids(two):
            fail("refused: the refused GUI started the VM's process")
        if box is not None and pc.answer_box(session, b, says, "refused"):
            status = road.ended(b)
            if status != 0:
                fail("refused: the second GUI ended with %r: %r" % (status, user.log(b)[-800:]))
        peer.close()
        stop_vms(two)
        print("  a second lumetui whose VM another GUI held said so and ended", flush=True)

        # Two VMs: cycling turns possible in both GUIs, and "Next VM" raises the other.
        b, ok = start_gui(user, two)
        if not ok:
            return
        wb = int(road.window_of(session, b, "two"))
        for p in (a, b):
            if next_vm_button(p, True) is None:
                fail("two VMs: \"Next VM\" did not turn sensitive")
                return
        session.xdotool("windowactivate", "--sync", str(wa))
        if not wait(lambda: active_window(session) == wa, "the first window active"):
            fail("two VMs: the first window could not be activated")
        session.xdotool("key", "--window", str(wa), "F11")
        if not wait(lambda: "_NET_WM_STATE_FULLSCREEN" in wm_state(session, wa), "full screen"):
            fail("two VMs: F11 did not take the first GUI to full screen")
        button = next_vm_button(a, True)
        # The button lives in the full-screen tool bar, which stays slid out of the screen
        # while the console holds the pointer: it is pressed through its accessible action
        # (GTK's own click), as an assistive tool presses it.
        if not wait(lambda: accessible_press(button), "\"Next VM\" pressed"):
            fail("two VMs: \"Next VM\" could not be pressed")
        if not wait(lambda: active_window(session) == wb, "the second window active"):
            fail("two VMs: after \"Next VM\" the active window is %r, not %s" %
                 (active_window(session), wb))
        # From full screen the sender is iconified and the other comes in full screen.
        if not wait(lambda: "_NET_WM_STATE_HIDDEN" in wm_state(session, wa), "A iconified"):
            fail("two VMs: the sender was not iconified: %r" % wm_state(session, wa))
        if not wait(lambda: "_NET_WM_STATE_FULLSCREEN" in wm_state(session, wb),
                    "B in full screen"):
            fail("two VMs: the raised GUI is not in full screen: %r" % wm_state(session, wb))
        print("  with two VMs \"Next VM\" turned sensitive and brought the other window to "
              "the front", flush=True)

        # Two real lumetui in turn on one VM (the first iconified by the switch above):
        # the second says the VM is open already, as a person reads it, and never
        # reaches the VM's process (which serves the first); the first keeps its VM on
        # and shown, and comes back from the task bar.
        c = user.start([one])
        try:
            says = "The virtual machine %s is already open in another window." % one
            box = pc.message_box(c, says)
            if box is None:
                fail("same VM: no box saying %r: %r" % (says, user.log(c)[-1500:]))
            if "Pipe connection" in user.log(c) or "Error opening" in user.log(c):
                fail("same VM: the second GUI tried the VM's process: %r" % user.log(c)[-1500:])
            # Raised: no longer iconified (the box of the second may well be the active
            # window, above it).
            if not wait(lambda: "_NET_WM_STATE_HIDDEN" not in wm_state(session, wa),
                        "the first window shown"):
                fail("same VM: the first GUI's window stayed iconified: %r" %
                     wm_state(session, wa))
            if a.poll() is not None or road.ask(one, "power state") != "ok poweredOn" or \
                    road.window_of(session, a, "one") is None:
                fail("same VM: the first GUI lost its VM (exit %r, %r): %r" %
                     (a.poll(), road.ask(one, "power state"), user.log(a)[-1200:]))
            # The first GUI came to the front in full screen, over the box: its OK is
            # pressed through its accessible action, as an assistive tool presses it.
            if box is not None and accessible_press(pc.button(box, "OK")) and \
                    wait(lambda: not pc.shown(box), "the box to go"):
                status = road.ended(c)
                if status != 0:
                    fail("same VM: the second GUI ended with %r: %r" %
                         (status, user.log(c)[-800:]))
            elif box is not None:
                fail("same VM: the box's OK could not be pressed")
            if a.poll() is not None or road.ask(one, "power state") != "ok poweredOn" or \
                    len(road.ops(one, "powerOn")) != 1 or road.ops(one, "powerOff") or \
                    road.ops(one, "suspend"):
                fail("same VM: after the second GUI ended the first VM is %r (exit %r), "
                     "powerOn %r" % (road.ask(one, "power state"), a.poll(),
                                     road.ops(one, "powerOn")))
        finally:
            st.stop(c)
        print("  two lumetui in turn on one VM: the second said it is open already; the "
              "first kept it", flush=True)

        # Both closed: the daemon ends and its socket is gone.
        daemon_pids = daemon_of(sock)
        if not daemon_pids:
            fail("closing: no process holds %s" % sock)
        for wid, p in ((wb, b), (wa, a)):
            subprocess.run(["wmctrl", "-i", "-c", hex(wid)], env=session.env, timeout=D)
            status = road.ended(p)
            if status != 0:
                fail("closing: a GUI ended with %r: %r" % (status, user.log(p)[-800:]))
            if p is b and next_vm_button(a, False) is None:
                fail("closing: with one GUI left its \"Next VM\" stayed sensitive")
        if not wait(lambda: not os.path.exists(sock), "the daemon's socket to go"):
            fail("closing: the socket %s is left" % sock)
        for pid in daemon_pids:
            if not wait(lambda: not os.path.exists("/proc/%d" % pid), "the daemon to end"):
                fail("closing: the daemon (pid %d) is left" % pid)
        print("  both windows closed: lumetui-daemon ended and its socket is gone", flush=True)
    finally:
        for p in (a, b):
            if p is not None:
                st.stop(p)
        stop_vms(one, two)


KIOSK_POLICY = ('policySet.kioskMode.enabled = "1"\n'
                'policySet.kioskMode.password = "%s"\n'
                'policySet.kioskMode.hotkey = "0x4b,0x3"\n')


def check_two_kiosks(session):
    """A kiosk GUI holds the display; a second real lumetui is refused and ends without
    powering its VM on when its VM is a kiosk VM of another password or an ordinary VM,
    while the first stays in kiosk mode; a kiosk VM of the same set-up is admitted."""
    import managed_road as mr
    user = road.VMUser(session, prefs=road.NO_ASK)
    first = mr.managed(user, "kiosk-first", KIOSK_POLICY % "first pw")
    # The display's daemon runs already (as an earlier GUI leaves it), so the first GUI
    # reaches it at once and its kiosk start is known to it: a GUI that starts the daemon
    # itself starts its VM before the daemon listens.
    sock = os.path.join(user.tmp, "zorvik-root", "lumetui-daemon-" + session.display)
    daemon = subprocess.Popen([os.path.join(user.lib, "bin", "lumetui-daemon")], env=user.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    a, others = None, []
    try:
        if not wait(lambda: st.listening(sock), "the daemon listening"):
            fail("two kiosks: the daemon does not listen at %s" % sock)
            return
        a = user.start(["--no-kiosk-warning", first])
        if not user.wait_log(a, CONNECTED) or \
                not mr.gui_on(user, a, first) or not user.wait_log(a, "kiosk mode on "):
            fail("two kiosks: the first GUI is not in kiosk mode: %s" % user.log(a)[-1500:])
            return
        wa = road.window_of(session, a, "kiosk-first")
        # (name, the second VM, refused)
        rows = [("other password", mr.managed(user, "kiosk-other", KIOSK_POLICY % "other pw"),
                 True),
                ("ordinary VM", user.vm("ordinary"), True),
                ("same set-up", mr.managed(user, "kiosk-same", KIOSK_POLICY % "first pw"), False)]
        for name, cfg, refused in rows:
            others.append(cfg)
            b = user.start(["--no-kiosk-warning", cfg])
            try:
                if refused:
                    if not user.wait_log(b, "This virtual machine is incompatible with a Kiosk "
                                            "Mode VM", timeout=D + 12):
                        fail("two kiosks, %s: not refused: %s" % (name, user.log(b)[-1500:]))
                    status = road.ended(b)
                    if status != 0 or road.ops(cfg, "powerOn"):
                        fail("two kiosks, %s: ended %r, powerOn %r: %s" %
                             (name, status, road.ops(cfg, "powerOn"), user.log(b)[-800:]))
                    if not wait(lambda: not road.vm_pids(cfg), "the refused VM's process"):
                        fail("two kiosks, %s: the refused VM's process is left" % name)
                else:
                    if not mr.gui_on(user, b, cfg) or not user.wait_log(b, "kiosk mode on "):
                        fail("two kiosks, %s: not admitted in kiosk mode: %s" %
                             (name, user.log(b)[-1500:]))
                # The first GUI is untouched: running, in kiosk mode, its VM on.
                if a.poll() is not None or "kiosk mode left" in user.log(a) or \
                        road.ask(first, "power state") != "ok poweredOn" or \
                        "_NET_WM_STATE_FULLSCREEN" not in wm_state(session, wa):
                    fail("two kiosks, %s: the first GUI left kiosk mode (exit %r, %r, %r): %s"
                         % (name, a.poll(), road.ask(first, "power state"),
                            wm_state(session, wa), user.log(a)[-1200:]))
                print("  a second GUI with %s was %s; the first stayed in kiosk mode" %
                      (name, "refused and ended" if refused else "admitted"), flush=True)
            finally:
                st.stop(b)
        if len(road.ops(first, "powerOn")) != 1:
            fail("two kiosks: the first VM's powerOn commands %r" % road.ops(first, "powerOn"))
    finally:
        if a is not None:
            st.stop(a)
        st.stop(daemon)
        stop_vms(first, *others)


class PeerDaemon:
    """The display's daemon played by the check: listening where the GUI looks for it
    before the GUI starts, so that the GUI uses it (its probe connection comes first and
    closes); it writes wire lines as they are and reads the GUI's lines."""

    def __init__(self, user, display):
        import socket
        d = os.path.join(user.tmp, "zorvik-root")
        os.makedirs(d, mode=0o700, exist_ok=True)
        self.path = os.path.join(d, "lumetui-daemon-" + display)
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.listener.settimeout(D)
        self.conn, self.buf = None, b""

    def accept(self):
        """The GUI's real connection: the first one that sends a line."""
        import socket
        while True:
            c, _ = self.listener.accept()
            c.settimeout(D)
            try:
                first = c.recv(65536)
            except socket.timeout:
                first = b""
            if first:
                self.conn, self.buf = c, first
                return
            c.close()

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        return raw.decode()

    def send(self, text):
        self.conn.sendall((text + "\n").encode())

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.listener.close()


def check_commands(session):
    user = road.VMUser(session, daemon=None, prefs=road.NO_ASK)
    cfg = user.vm("cmds")
    peer = PeerDaemon(user, session.display)
    p = user.start([cfg])
    try:
        peer.accept()
        # May it open the VM (before it reaches the VM's process), then its start.
        for q, line in (("Q1", "BC_VMOpened\t%s" % cfg),
                        ("Q2", "BC_FinishVMOpened\t%s\tBC_Arg_Window" % cfg)):
            got = peer.line()
            if got != q + "\t" + line:
                fail("commands: the GUI sent %r, not %r" % (got, q + "\t" + line))
            peer.send("A%s\tKCC_Success" % q[1:])
        if not wait(lambda: road.ask(cfg, "power state") == "ok poweredOn", "the VM on"):
            fail("commands: the VM is not on: %r" % user.log(p)[-1200:])
            return
        w = int(road.window_of(session, p, "cmds"))

        # KCC_Minimize iconifies and is never answered, even when asked.
        peer.send("Q7\tKCC_Minimize")
        peer.send("Q8\tKCC_SwitchingEnabled")
        got = peer.line()
        if got != "A8":
            fail("commands: after Q7 KCC_Minimize and Q8 the GUI sent %r" % got)
        if not wait(lambda: "_NET_WM_STATE_HIDDEN" in wm_state(session, w), "iconified"):
            fail("commands: KCC_Minimize left the window %r" % wm_state(session, w))
        if next_vm_button(p, True) is None:
            fail("commands: KCC_SwitchingEnabled left \"Next VM\" insensitive")
        peer.send("C\tKCC_SwitchingDisabled")
        if next_vm_button(p, False) is None:
            fail("commands: KCC_SwitchingDisabled left \"Next VM\" sensitive")

        # KCC_Topmost: in a window from iconified, then full screen.
        peer.send("C\tKCC_Topmost\tKCC_Arg_Window")
        if not wait(lambda: active_window(session) == w, "the window active"):
            fail("commands: KCC_Topmost KCC_Arg_Window: the active window is %r, not %d" %
                 (active_window(session), w))
        state = wm_state(session, w)
        if "_NET_WM_STATE_HIDDEN" in state or "_NET_WM_STATE_FULLSCREEN" in state:
            fail("commands: KCC_Topmost KCC_Arg_Window left the state %r" % state)
        peer.send("C\tKCC_Minimize")
        wait(lambda: "_NET_WM_STATE_HIDDEN" in wm_state(session, w), "iconified")
        peer.send("C\tKCC_Topmost\tKCC_Arg_Fullscreen")
        if not wait(lambda: "_NET_WM_STATE_FULLSCREEN" in wm_state(session, w) and
                    active_window(session) == w, "full screen, active"):
            fail("commands: KCC_Topmost KCC_Arg_Fullscreen: %r, active %r" %
                 (wm_state(session, w), active_window(session)))

        # The log line's text is text; broken commands are logged and dropped.
        peer.send("C\tKCC_Log\t100%25 %25n %25s")
        broken = [("C\tKCC_Topmost", "[KCC_Topmost] with 0 argument(s)"),
                  ("C\tKCC_Log\ta\tb", "[KCC_Log] with 2 argument(s)"),
                  ("C\tKCC_CloseLumet\tx", "[KCC_CloseLumet] with 1 argument(s)"),
                  ("C\tKCC_SwitchingEnabled\tx", "[KCC_SwitchingEnabled] with 1 argument(s)"),
                  ("C\tKCC_Minimize\tx", "[KCC_Minimize] with 1 argument(s)"),
                  ("C\tKCC_Bogus", "Lumet received an unexpected command: [KCC_Bogus]")]
        for i, (line, text) in enumerate(broken):
            peer.send(line)
            peer.send("Q%d\tKCC_SwitchingDisabled" % (20 + i))
            got = peer.line()
            if got != "A%d" % (20 + i) or text not in user.log(p):
                fail("commands: %r: reply %r, logged %r" % (line, got, text in user.log(p)))
        if "KCC_Log: 100% %n %s\n" not in user.log(p):
            fail("commands: no \"KCC_Log: 100% %n %s\" in the log")

        # KCC_CloseLumet ends the GUI in the VM's closing state (powered off here).
        peer.send("C\tKCC_CloseLumet")
        status = road.ended(p)
        if status != 0:
            fail("commands: KCC_CloseLumet ended the GUI with %r: %r" %
                 (status, user.log(p)[-800:]))
        offs = road.ops(cfg, "powerOff")
        if len(offs) != 1 or offs[0][-1] != "done":
            fail("commands: KCC_CloseLumet: powerOff commands %r" % offs)
        last = None
        try:
            while True:
                last = peer.line()
        except (EOFError, OSError):
            pass
        if last != "C\tBC_VMClosed":
            fail("commands: the GUI's last line was %r, not BC_VMClosed" % last)
        print("  the daemon's commands act on a real GUI: iconify, raise, full screen, the "
              "cycling buttons, the log line, broken input dropped, the close", flush=True)
    finally:
        st.stop(p)
        peer.close()
        stop_vms(cfg)


def check_kiosk_commands(session):
    """The daemon's commands to a GUI in kiosk mode: KCC_Minimize, then KCC_Topmost with
    KCC_Arg_Fullscreen, bring the window back full screen and active; KCC_CloseLumet, which
    the daemon sends once the display's kiosk set-up was left in another GUI, ends this one
    too, in its VM's closing state, without asking for the kiosk password again. Then the
    kiosk close with other GUIs open: a close request shows the exit prompt and asks the
    daemon how many GUIs are open; told 2, the GUI cycles backward (full screen) and closes
    its VM alone (BC_VMClosed BC_Arg_ThisVMOnly)."""
    import managed_road as mr
    import kioskWindow_test as kw
    user = road.VMUser(session, daemon=None, prefs=road.NO_ASK)
    cfg = mr.managed(user, "kiosk-cmds", KIOSK_POLICY % "cmds pw")
    peer = PeerDaemon(user, session.display)
    p = None

    def start():
        gui = user.start(["--no-kiosk-warning", cfg])
        peer.accept()
        got = peer.line()
        if got != "Q1\tBC_VMOpened\t%s" % cfg:
            fail("kiosk commands: the GUI sent %r first" % got)
        peer.send("A1\tKCC_Success")
        got = peer.line()
        if not got.startswith("Q2\tBC_FinishKioskVMOpened\t%s\t" % cfg):
            fail("kiosk commands: the GUI sent %r, not its kiosk start" % got)
        peer.send("A2\tKCC_Success")
        if not mr.gui_on(user, gui, cfg) or not user.wait_log(gui, "kiosk mode holds the input"):
            fail("kiosk commands: not in kiosk mode: %s" % user.log(gui)[-1500:])
            return gui, None
        if kw.grab_probe(session) != (1, 1):
            fail("kiosk commands: the kiosk does not hold the input")
        return gui, int(road.window_of(session, gui, "kiosk-cmds"))

    def rest():
        """The GUI's lines up to the end of its connection."""
        lines = []
        try:
            while True:
                lines.append(peer.line())
        except (EOFError, OSError):
            pass
        return lines
    try:
        p, w = start()
        if w is None:
            return
        peer.send("C\tKCC_Minimize")
        if not wait(lambda: "_NET_WM_STATE_HIDDEN" in wm_state(session, w), "iconified"):
            fail("kiosk commands: KCC_Minimize left the window %r" % wm_state(session, w))
        peer.send("C\tKCC_Topmost\tKCC_Arg_Fullscreen")
        if not wait(lambda: "_NET_WM_STATE_HIDDEN" not in wm_state(session, w) and
                    "_NET_WM_STATE_FULLSCREEN" in wm_state(session, w) and
                    active_window(session) == w, "back in front, full screen"):
            fail("kiosk commands: KCC_Topmost left the window %r, active %r" %
                 (wm_state(session, w), active_window(session)))
        peer.send("C\tKCC_CloseLumet")
        status = road.ended(p)
        if status != 0:
            fail("kiosk commands: KCC_CloseLumet did not end the kiosk GUI (%r): %s" %
                 (status, user.log(p)[-1500:]))
        if "kiosk exit prompt shown" in user.log(p):
            fail("kiosk commands: KCC_CloseLumet asked for the kiosk password again")
        if not road.ops(cfg, "powerOff"):
            fail("kiosk commands: the VM was not powered off: %r" % road.power_log(cfg))
        rest()
        st.stop(p)

        # The close request with another GUI open: this VM alone closes.
        p, w = start()
        if w is None:
            return
        subprocess.run(["wmctrl", "-i", "-c", str(w)], env=session.env, timeout=D)
        got = peer.line()
        if not re.fullmatch(r"Q\d+\tBC_GetNumVMsOpened", got):
            fail("kiosk close: the GUI sent %r, not the count request" % got)
            return
        if "kiosk exit prompt shown" not in user.log(p):
            fail("kiosk close: no exit prompt: %s" % user.log(p)[-800:])
        peer.send("A%s\t2" % got.split("\t")[0][1:])
        got = peer.line()
        if got != "C\tBC_Switch\tBC_Arg_Backward\tBC_Arg_Fullscreen":
            fail("kiosk close: after the count the GUI sent %r" % got)
        status = road.ended(p)
        if status != 0:
            fail("kiosk close: the GUI did not end (%r): %s" % (status, user.log(p)[-1500:]))
        closed = [line for line in rest() if "BC_VMClosed" in line]
        if closed != ["C\tBC_VMClosed\tBC_Arg_ThisVMOnly"]:
            fail("kiosk close: the GUI's close lines %r" % closed)
        print("  a kiosk GUI comes back in front, closes on the daemon's word, and closes "
              "alone when another GUI is open", flush=True)
    finally:
        if p is not None:
            st.stop(p)
        peer.close()
        stop_vms(cfg)


def check_late(session):
    # A daemon that listens only after the GUI's first two tries: the GUI starts its VM
    # without it, and once its third try (10 s later) connects, it registers the VM.
    user = road.VMUser(session, daemon=None, prefs=road.NO_ASK)
    cfg = user.vm("late")
    record = os.path.join(user.home, "late-daemon.lines")
    late = os.path.join(user.lib, "bin", "lumetui-daemon")
    with open(late, "w") as f:
        f.write("#!/usr/bin/python3 -SI\n"
                "import os, socket, time\n"
                "time.sleep(1.0)\n"
                "d = os.path.join(os.environ['TMPDIR'], 'zorvik-root')\n"
                "os.makedirs(d, mode=0o700, exist_ok=True)\n"
                "s = socket.socket(socket.AF_UNIX)\n"
                "s.bind(os.path.join(d, 'lumetui-daemon-' + os.environ['DISPLAY']))\n"
                "s.listen(4)\n"
                "s.settimeout(60)\n"
                "c = s.accept()[0]\n"
                "c.settimeout(60)\n"
                "with open(%r, 'wb', buffering=0) as out:\n"
                "    while True:\n"
                "        b = c.recv(4096)\n"
                "        if not b:\n"
                "            break\n"
                "        out.write(b)\n" % record)
    os.chmod(late, 0o755)
    p = user.start([cfg])
    try:
        if not wait(lambda: road.ask(cfg, "power state") == "ok poweredOn", "the VM on"):
            fail("late: the VM did not start without the daemon: %r" % user.log(p)[-1200:])
            return
        want = "C\tBC_RegisterVM\t%s\n" % cfg

        def lines():
            try:
                with open(record) as f:
                    return f.read()
            except OSError:
                return ""
        if not wait(lambda: want in lines(), "the registration", timeout=D + 12):
            fail("late: the late daemon got %r, not %r: %r" % (lines(), want,
                                                               user.log(p)[-800:]))
        elif not lines().startswith(want):
            fail("late: the registration was not the first line: %r" % lines())
        else:
            print("  a daemon that listened late was reached by a later try and got the "
                  "VM's registration", flush=True)
    finally:
        st.stop(p)
        stop_vms(cfg)


CHECKS = [("commands", check_commands), ("late", check_late), ("two-guis", check_two_guis),
          ("two-kiosks", check_two_kiosks), ("kiosk-commands", check_kiosk_commands)]
DEFAULT = "commands,late,two-guis,two-kiosks,kiosk-commands"


def main():
    import managed_road as mr
    road.run_checks(CHECKS, "", (road.STANDIN, road.RIVUR, st.DAEMON, mr.MVM),
                    ("xprop", "wmctrl", "ss"),
                    all_checks=True)


if __name__ == "__main__":
    main()
