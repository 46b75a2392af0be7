#!/usr/bin/env python3
"""lumetui opening, starting and closing a local VM as a user meets it, on a private Xvfb:
the VM opened through the real zorvik-rivur (spawned by the connection library), which
starts the stand-in VM process as <libdir>/bin/zorvik-kyrn; the start gate powers it on
exactly once (with the daemon, without it, with a daemon that accepts after the start
timer) and not at all when it is on already or the daemon refuses it, as the stand-in's
power-commands.log records; the console shows the VM's screen (compare -metric AE 0
against the stand-in's vnc-ppm); open errors (a missing path, a VM process that fails or
never listens, also through the chooser, which comes back usable) read through AT-SPI;
closing asks by the preference and the state, a second close during the power-off asks
for the hard one, Ctrl+E powers off, the window's geometry is kept, lumetui exits 0 and
no VM process is left; the VM process killed is told, then closes the GUI."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_test as st  # noqa: E402  (its helpers; it parses the same arguments)

guiharness = st.guiharness
D = st.D
STANDIN = os.path.join(st.BUILD, "tests", "support", "kyrn-standin", "kyrn-standin")
RIVUR = os.path.join(st.BUILD, "apps", "zorauthd", "zorvik-rivur")
REMOTEMKS = os.path.join(st.BUILD, "mks", "remote", "zorvik-remotemks")
fail = st.fail


class VMUser(st.User):
    """A user whose library directory holds the stand-in as the VM program."""

    def __init__(self, session, daemon=st.DAEMON, prefs=""):
        super().__init__(session, daemon=daemon)
        vmprog = os.path.join(self.lib, "bin", "zorvik-kyrn")
        shutil.copy(STANDIN, vmprog)
        os.chmod(vmprog, 0o4755)
        if os.access(REMOTEMKS, os.X_OK):
            os.symlink(REMOTEMKS, os.path.join(self.lib, "bin", "zorvik-remotemks"))
        if prefs:
            with open(os.path.join(self.home, ".zorvik", "preferences"), "a") as f:
                f.write(prefs)

    def vm(self, name, extra=""):
        d = os.path.join(self.home, "vms", name)
        os.makedirs(d)
        cfg = os.path.join(d, name + ".kyrn")
        # Powered off unless extra says otherwise (the stand-in's own start is on).
        if "standin.execState" not in extra:
            extra = 'standin.execState = "poweredOff"\n' + extra
        with open(cfg, "w") as f:
            f.write('config.version = "8"\ndisplayName = "%s"\nstandin.commands = "%s"\n%s'
                    % (name, os.path.join(d, "ctl"), extra))
        open(os.path.join(d, name + ".vmsd"), "w").close()
        return cfg


def ask(cfg, line):
    """One command line to the running stand-in's command socket; None when it is gone."""
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(D)
        s.connect(os.path.join(os.path.dirname(cfg), "ctl"))
        s.sendall((line + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode().strip()
    except OSError:
        return None


def power_log(cfg):
    try:
        with open(os.path.join(os.path.dirname(cfg), "power-commands.log")) as f:
            return [line.split() for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def ops(cfg, op):
    return [w for w in power_log(cfg) if w and w[0] == op]


def wait(pred, what, timeout=D):
    try:
        return guiharness.until(pred, what, timeout)
    except AssertionError:
        return None


def vm_pids(cfg):
    """The VM processes of this configuration (their command line names it)."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"zorvik-kyrn") and cfg.encode() in argv:
            pids.append(int(d))
    return pids


def is_vm(pid, cfg):
    """Whether the process at pid is a VM process of this configuration."""
    argv = guiharness.proc_words(pid, "cmdline")
    return bool(argv) and argv[0].endswith(b"zorvik-kyrn") and cfg.encode() in argv


def signal_vms(cfg, sig):
    """Signals the VM processes of this configuration, each only while it still is one:
    they are not this check's children, and an ended one's pid may be someone else's."""
    for pid in vm_pids(cfg):
        guiharness.signal_if(pid, sig, lambda q: is_vm(q, cfg))


MVM_PACKAGE = os.path.join(st.BUILD, "tests", "support", "mvm-package", "mvm-package")


def clear_package(cfg, policy):
    """Makes the VM of cfg a clear managed-VM package as packaging leaves one: its policy
    (a dict of entries) in the clear beside the package key, and the resources folder
    with its signature file."""
    d = os.path.dirname(cfg)
    name = os.path.splitext(os.path.basename(cfg))[0]
    path = os.path.join(d, name + ".vmpl")
    subprocess.run([MVM_PACKAGE, "key", path], check=True, timeout=D)
    with open(path, "w") as f:
        for k, v in policy.items():
            f.write('%s = "%s"\n' % (k, v))
    os.makedirs(os.path.join(d, "Quv Resources"), exist_ok=True)
    open(os.path.join(d, "Quv Resources", "quv.sig"), "w").close()
    return path


def ended(p, timeout=D):
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


def window_of(session, p, title):
    """The GUI's main window: the visible window of its pid titled "Zorvik Lumet" or with
    the VM's name that is no dialog (a message carries the product's name too)."""
    def find():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid)],
                           env=session.env, capture_output=True, text=True, timeout=D)
        for wid in r.stdout.split():
            # A dialog says so from its creation on, before it is anyone's transient.
            kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], env=session.env,
                                  capture_output=True, text=True, timeout=D).stdout
            if "_NET_WM_WINDOW_TYPE_DIALOG" in kind:
                continue
            name = subprocess.run(["xdotool", "getwindowname", wid], env=session.env,
                                  capture_output=True, text=True, timeout=D).stdout.strip()
            if name in ("Zorvik Lumet", title):
                return wid
        return None
    return wait(find, "the main window of pid %d" % p.pid)


def dialog_windows(session, p):
    """The visible dialog windows of p (those transient for another window), newest last."""
    return guiharness.dialog_windows(session, p.pid)


def press(session, p, name, near=None):
    """Answers the dialog that shows the accessible near with its default button, the one
    named name (Return typed into the dialog's window), as often as it still shows."""
    import pyatspi
    top = near
    while top is not None and top.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
        top = top.parent
    root = top if top is not None else st.app_of(p)
    b = wait(lambda: root is not None and pyatspi.findDescendant(
        root, lambda a: a is not None and a.getRole() == pyatspi.ROLE_PUSH_BUTTON and
        a.name == name, True), "%r" % name)
    if not b:
        return False

    def gone():
        try:
            return not b.getState().contains(pyatspi.STATE_SHOWING)
        except Exception:
            return True   # the dialog and its accessible have gone
    for _ in range(4):
        wins = wait(lambda: dialog_windows(session, p), "a dialog window")
        if not wins:
            return gone()
        if not session.active(wins[-1], timeout=4):
            continue
        session.xdotool("key", "Return")
        if wait(gone, "the %r button to go" % name, timeout=4):
            return True
    return False


def label_starting(p, prefix):
    import pyatspi

    def look():
        app = st.app_of(p)
        if app is None:
            return None
        try:
            return pyatspi.findDescendant(app, lambda a: a is not None and
                                          a.getRole() == pyatspi.ROLE_LABEL and
                                          a.name.startswith(prefix), True)
        except Exception:
            return None
    return wait(look, "a label %r" % prefix)


NO_ASK = 'pref.lumetui.confirmQuit = "FALSE"\npref.lumetui.quitAction = "1"\n'


# --- opening and the start gate -------------------------------------------------------

def check_start(session):
    # (name, daemon, VM extra settings, powerOn lines wanted, a log line wanted)
    rows = [
        ("daemon", st.DAEMON, "", 1, "IPCLumetDispatch::Init: connected"),
        ("no-daemon", None, "", 1, "Opening VM while not connected to the daemon."),
        ("on-already", st.DAEMON, 'standin.execState = "poweredOn"\n', 0,
         "the virtual machine is powered on already"),
    ]
    for name, daemon, extra, want_on, text in rows:
        user = VMUser(session, daemon=daemon, prefs=NO_ASK)
        cfg = user.vm(name, extra)
        p = user.start([cfg])
        if not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "%s on" % name):
            fail("start %s: the VM is not on: %r %r" % (name, ask(cfg, "power state"),
                                                         user.log(p)[-1500:]))
            st.stop(p)
            continue
        if not user.wait_log(p, text):
            fail("start %s: no %r in the log" % (name, text))
        # Past the start timer: a late second trigger would have sent its powerOn.
        user.wait_log(p, "powering the virtual machine on", timeout=D if want_on else 0.1)
        wait(lambda: False, "the start timer", timeout=1.5)
        got = ops(cfg, "powerOn")
        if len(got) != want_on or any(w[-1] != "done" for w in got):
            fail("start %s: powerOn commands %r, wanted %d" % (name, got, want_on))
        # SIGINT closes as the preference says: powered off, without a question.
        p.send_signal(signal.SIGINT)
        status = ended(p)
        if status != 0:
            fail("start %s: the close ended with %r: %r" % (name, status, user.log(p)[-800:]))
        offs = ops(cfg, "powerOff")
        if len(offs) != 1 or offs[0][-1] != "done":
            fail("start %s: powerOff commands %r" % (name, offs))
        if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
            fail("start %s: the VM process is left: %r" % (name, vm_pids(cfg)))
        st.stop(p)


class LateDaemon:
    """A daemon of the GUI protocol that grants the GUI's open and answers its finish-open
    request after a delay, with success or a refusal (the real one answers at once);
    listening before the GUI starts, so the GUI reaches it at its first attempt."""

    def __init__(self, user, display, delay, answer):
        import threading
        d = os.path.join(user.tmp, "zorvik-root")
        os.makedirs(d, mode=0o700, exist_ok=True)
        self.path = os.path.join(d, "lumetui-daemon-" + display)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.sock.settimeout(2 * D)
        self.delay, self.answer, self.requests = delay, answer, []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        # The GUI's probe of the socket comes first and closes: one connection after the
        # other, until the listener is closed.
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.talk(c)

    def talk(self, c):
        import time
        c.settimeout(2 * D)
        buf = b""
        try:
            while True:
                data = c.recv(4096)
                if not data:
                    break
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    f = line.decode().split("\t")
                    self.requests.append(f)
                    # The open itself is granted at once: nobody else holds the VM.
                    if f[0].startswith("Q") and f[1:2] == ["BC_VMOpened"]:
                        c.sendall(("A%s\tKCC_Success\n" % f[0][1:]).encode())
                    if f[0].startswith("Q") and f[1:2] == ["BC_FinishVMOpened"]:
                        time.sleep(self.delay)
                        c.sendall(("A%s\t%s\n" % (f[0][1:], self.answer)).encode())
        except OSError:
            pass
        c.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(D)


def check_daemon_answers(session):
    # (name, the daemon's delay, its answer, powerOn lines wanted, a log line wanted)
    rows = [
        ("late", 2.5, "KCC_Success", 1, "powering the virtual machine on"),
        ("refused", 0.0, "KCC_Failure", 0, "This virtual machine is incompatible"),
    ]
    for name, delay, answer, want_on, text in rows:
        user = VMUser(session, daemon=None, prefs=NO_ASK)
        daemon = LateDaemon(user, session.display, delay, answer)
        cfg = user.vm(name)
        p = user.start([cfg])
        if not user.wait_log(p, text):
            fail("daemon %s: no %r: %s" % (name, text, user.log(p)[-1200:]))
        if want_on:
            # On by the timer; the late acceptance must not power it on again.
            wait(lambda: len(daemon.requests) and ask(cfg, "power state") == "ok poweredOn",
                 "the VM on")
            wait(lambda: False, "the late acceptance", timeout=delay + 1)
            p.send_signal(signal.SIGINT)
        status = ended(p)
        got = ops(cfg, "powerOn")
        if status != 0 or len(got) != want_on:
            fail("daemon %s: ended %r, powerOn commands %r, requests %r" %
                 (name, status, got, daemon.requests))
        if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
            fail("daemon %s: the VM process is left" % name)
        st.stop(p)
        daemon.close()


def check_missing(session):
    import pyatspi
    user = VMUser(session)
    cfg = os.path.join(user.home, "vms", "absent", "absent.kyrn")
    p = user.start([cfg])
    want = "Error opening virtual machine %s: " % cfg
    label = label_starting(p, want)
    if label is None:
        fail("missing: no %r: %s" % (want, user.log(p)[-800:]))
        st.stop(p)
        return
    if "No such file or directory" not in label.name:
        fail("missing: the error reads %r" % label.name)
    if not press(session, p, "OK", label):
        fail("missing: the error has no OK button")
    # Answered: the welcome page, its open control usable.
    button = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
    if button is None or not wait(lambda: button.getState().contains(pyatspi.STATE_SHOWING) and
                                  button.getState().contains(pyatspi.STATE_SENSITIVE),
                                  "the open control"):
        fail("missing: no usable open control after the error: %s" % guiharness.dump(6))
    if p.poll() is not None:
        fail("missing: the GUI ended with %r" % p.returncode)
    if vm_pids(cfg):
        fail("missing: a VM process started")
    if st.stop(p) != 0:
        fail("missing: SIGINT with no VM ended with %r" % p.returncode)


def check_open_errors(session):
    """The VM process failing at its start, a refused power-on, and a close asked while
    the open still runs."""
    import pyatspi
    user = VMUser(session)
    cfg = user.vm("fails", 'standin.fail = "stderr"\n')
    p = user.start([cfg])
    label = label_starting(p, "Error opening virtual machine %s: " % cfg)
    if label is None:
        fail("open errors: no open error for a failing VM process: %s" % user.log(p)[-800:])
    elif not press(session, p, "OK", label) or st.find(p, pyatspi.ROLE_PUSH_BUTTON,
                                                        "Open an existing Virtual Machine") is None:
        fail("open errors: answered, no welcome page")
    st.stop(p)

    # A power-on the VM refuses: its error, the VM stays open and off.
    cfg = user.vm("no-power", 'standin.powerFail.powerOn = "-1 no power today"\n')
    p = user.start([cfg])
    label = label_starting(p, "Error while powering on: ")
    if label is None:
        fail("open errors: no power-on error: %s" % user.log(p)[-800:])
    else:
        press(session, p, "OK", label)
    if ask(cfg, "power state") != "ok poweredOff" or p.poll() is not None:
        fail("open errors: after a failed power-on: %r %r" % (ask(cfg, "power state"), p.poll()))
    if st.stop(p) != 0 or [w[0] for w in power_log(cfg)] != ["powerOn"]:
        fail("open errors: a failed power-on, then SIGINT: %r %r" % (p.returncode,
                                                                     power_log(cfg)))

    # While the open waits for a VM process that never listens, closing is refused.
    cfg = user.vm("hangs", 'standin.fail = "hang"\nstandin.lifetime = "6"\n')
    p = user.start([cfg])
    if not wait(lambda: vm_pids(cfg), "the VM process"):
        fail("open errors: no VM process for the hanging open")
    p.send_signal(signal.SIGINT)
    busy = label_starting(p, "The virtual machine is busy.")
    if busy is None or p.poll() is not None:
        fail("open errors: a close during the open: %r %s" % (p.poll(), user.log(p)[-800:]))
    else:
        press(session, p, "OK", busy)
    if label_starting(p, "Error opening virtual machine %s: " % cfg) is None:
        fail("open errors: the hanging open did not end in its error: %s" % user.log(p)[-800:])
    if st.stop(p) != 0:
        fail("open errors: SIGINT after the failed open ended with %r" % p.returncode)


def check_chooser(session):
    """The welcome page's chooser: a VM that fails brings it back usable, the next opens."""
    import pyatspi
    user = VMUser(session, prefs=NO_ASK)
    bad = user.vm("chosen-bad", 'standin.fail = "stderr"\n')
    good = user.vm("chosen")
    p = user.start()
    button = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
    if not st.search(session, st.WINDOW) or button is None:
        fail("chooser: no welcome page")
        st.stop(p)
        return

    def choose(path, click=False):
        """The path typed into the chooser's location entry, then Return (or a click on
        its "Open", which takes an existing file at once): its Open."""
        wins = st.search(session, "Open Virtual Machine")
        if not wins:
            return False
        fault = session.focus_fault(wins[0], "chooser")
        if fault:
            fail(fault)
            return False
        session.xdotool("key", "ctrl+l")
        # Into the location entry, as a user clicks there (after an error the chooser
        # has no focused widget for the keys).
        import pyatspi
        entry = wait(lambda: [a for a in pyatspi.findAllDescendants(
            st.app_of(p), lambda a: a is not None and a.getRole() == pyatspi.ROLE_TEXT and
            a.getState().contains(pyatspi.STATE_SHOWING))], "the location entry")
        if entry:
            st.click_at(session, entry[0])
        session.xdotool("key", "ctrl+a")
        session.xdotool("type", "--delay", "20", path)
        if not click:
            session.xdotool("key", "Return")
            return True
        button = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open")
        if button is None:
            return False
        st.click_at(session, button)
        return True

    button.queryAction().doAction(0)
    label = choose(bad) and label_starting(p, "Error opening virtual machine %s: " % bad)
    if not label:
        fail("chooser: no open error for %s: %s" % (bad, user.log(p)[-800:]))
        st.stop(p)
        return
    press(session, p, "OK", label)
    chooser = st.find(p, pyatspi.ROLE_FILE_CHOOSER, "Open Virtual Machine") or \
        st.find(p, pyatspi.ROLE_DIALOG, "Open Virtual Machine")
    if chooser is None or not wait(lambda: chooser.getState().contains(pyatspi.STATE_SENSITIVE),
                                   "the chooser usable"):
        fail("chooser: not back after the error: %s" % guiharness.dump(6))
    if not choose(good, click=True) or not wait(lambda: ask(good, "power state") == "ok poweredOn",
                                    "the chosen VM on"):
        fail("chooser: the chosen VM is not on: %s" % user.log(p)[-1500:])
    if not wait(lambda: st.count_windows(session, "Open Virtual Machine") == 0,
                "the chooser gone"):
        fail("chooser: still shown once the VM opened")
    p.send_signal(signal.SIGINT)
    if ended(p) != 0:
        fail("chooser: the close ended with %r" % p.returncode)
    st.stop(p)


def check_killed(session):
    user = VMUser(session)
    cfg = user.vm("killed")
    p = user.start([cfg])
    if not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "the VM on"):
        fail("killed: the VM is not on: %r" % user.log(p)[-1500:])
        st.stop(p)
        return
    pids = vm_pids(cfg)
    if len(pids) != 1:
        fail("killed: VM processes %r" % pids)
    for pid in pids:
        guiharness.signal_if(pid, signal.SIGKILL, lambda q: is_vm(q, cfg))
    # The user is told before the window goes.
    told = label_starting(p, "The virtual machine process ended unexpectedly.")
    if told is None:
        fail("killed: nothing told of the VM's end: %r" % user.log(p)[-800:])
    elif not press(session, p, "OK", told):
        fail("killed: the message has no OK")
    status = ended(p)
    if status != 0:
        fail("killed: the GUI ended with %r: %r" % (status, user.log(p)[-800:]))
    elif "the connection to the virtual machine was lost" not in user.log(p):
        fail("killed: the loss is not in the log")
    st.stop(p)


def console_ae(session, wid, cfg):
    """How many pixels of the console's X window (the child of the main window with the
    guest's screen size) differ from the stand-in's own picture; None without either."""
    d = os.path.dirname(cfg)
    ppm = os.path.join(d, "served.ppm")
    if ask(cfg, "vnc-ppm " + ppm) != "ok":
        return None
    with open(ppm, "rb") as f:
        w, h = f.read(32).split(b"\n")[1].split()
    tree = subprocess.run(["xwininfo", "-tree", "-id", wid], env=session.env,
                          capture_output=True, text=True, timeout=D).stdout
    for line in tree.splitlines():
        m = re.match(r"\s+(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)\+", line)
        if m and m.group(2) == w.decode() and m.group(3) == h.decode():
            shot = session.shot(m.group(1), os.path.join(d, "console.png"))
            return guiharness.ae(shot, ppm)
    return None


def check_console(session):
    user = VMUser(session, prefs=NO_ASK)
    cfg = user.vm("console")
    p = user.start([cfg])
    wid = window_of(session, p, "console")
    if wid is None or not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("console: no window or the VM is not on: %s" % user.log(p)[-1200:])
        st.stop(p)
        return
    if not wait(lambda: console_ae(session, wid, cfg) == 0, "the console's picture"):
        fail("console: the console differs from the VM's screen by %r pixels" %
             console_ae(session, wid, cfg))
    p.send_signal(signal.SIGINT)
    if ended(p) != 0:
        fail("console: the close ended with %r" % p.returncode)
    st.stop(p)


# --- closing ----------------------------------------------------------------------------

def check_close(session):
    import pyatspi
    confirm_off = "Are you sure that you want to power off the virtual machine and quit?"
    hard = "Lumet is currently closing. The virtual machine can be powered off"

    # The window closed with the question answered: powered off, the geometry kept.
    user = VMUser(session, prefs='pref.lumetui.quitAction = "1"\n')
    cfg = user.vm("close")
    p = user.start([cfg])
    wid = window_of(session, p, "close")
    if wid is None or not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("close: no window or the VM is not on: %r" % user.log(p)[-1500:])
        st.stop(p)
        return
    # The window takes the guest's size once the console shows it.
    wait(lambda: console_ae(session, wid, cfg) == 0, "the console's picture")
    info = subprocess.run(["xwininfo", "-id", wid], env=session.env, capture_output=True,
                          text=True, timeout=D).stdout
    size = "%sx%s" % (re.search(r"Width: (\d+)", info).group(1),
                      re.search(r"Height: (\d+)", info).group(1))
    subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
    q = label_starting(p, confirm_off)
    if q is None or not press(session, p, "Yes", q):
        fail("close: no power-off question: %s" % guiharness.dump(6))
    status = ended(p)
    if status != 0:
        fail("close: ended with %r: %r" % (status, user.log(p)[-800:]))
    if [w[0] for w in power_log(cfg)] != ["powerOn", "powerOff"]:
        fail("close: power commands %r" % power_log(cfg))
    m = re.search(r'pref\.lumetui\.vmPosition\d+\.geometry = "(\d+x\d+)([+-]\d+)([+-]\d+)"',
                  user.prefs())
    if m is None or m.group(1) != size or \
            not re.search(r'vmPosition\d+\.path = "%s"' % re.escape(cfg), user.prefs()):
        fail("close: saved position %r, window %s" % (user.prefs(), size))
    if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
        fail("close: the VM process is left")
    st.stop(p)

    # A second close while the power-off is held: the hard power-off, asked and sent.
    user = VMUser(session, prefs='pref.lumetui.quitAction = "1"\n')
    cfg = user.vm("close-hard", 'standin.powerHold = "powerOff"\n')
    p = user.start([cfg])
    wid = window_of(session, p, "close-hard")
    if wid is None or not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("close-hard: no window or the VM is not on")
        st.stop(p)
        return
    subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
    q = label_starting(p, confirm_off)
    if q is None or not press(session, p, "Yes", q):
        fail("close-hard: no power-off question")
    wait(lambda: ask(cfg, "power held") == "ok 1", "the power-off held")
    subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
    q = label_starting(p, hard)
    if q is None or not press(session, p, "Yes", q):
        fail("close-hard: no hard power-off question: %s" % guiharness.dump(6))
    if not wait(lambda: ask(cfg, "power held") == "ok 2", "the hard power-off held"):
        fail("close-hard: held %r" % ask(cfg, "power held"))
    ask(cfg, "power release")
    status = ended(p)
    if status != 0:
        fail("close-hard: ended with %r: %r" % (status, user.log(p)[-800:]))
    got = [(w[0], w[2]) for w in power_log(cfg)]
    if got[:1] != [("powerOn", "default")] or sorted(got[1:]) != [("powerOff", "default"),
                                                                 ("powerOff", "hard")]:
        fail("close-hard: power commands %r" % power_log(cfg))
    st.stop(p)

    # No question asked: the preference says so.
    user = VMUser(session, prefs=NO_ASK)
    cfg = user.vm("close-quiet")
    p = user.start([cfg])
    wid = window_of(session, p, "close-quiet")
    if wid is None or not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("close-quiet: no window or the VM is not on")
        st.stop(p)
        return
    subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
    if ended(p) != 0 or [w[0] for w in power_log(cfg)] != ["powerOn", "powerOff"]:
        fail("close-quiet: %r %r" % (p.returncode, power_log(cfg)))
    st.stop(p)

    # Ctrl+E, "Power Off and Quit", answered: the VM's own power-off (the hard one).
    user = VMUser(session)
    cfg = user.vm("ctrl-e")
    p = user.start([cfg])
    wid = window_of(session, p, "ctrl-e")
    if wid is None or not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("ctrl-e: no window or the VM is not on")
        st.stop(p)
        return
    session.xdotool("windowactivate", "--sync", wid)
    session.xdotool("key", "ctrl+e")
    q = label_starting(p, confirm_off)
    if q is None or not press(session, p, "Yes", q):
        fail("ctrl-e: no power-off question: %s" % user.log(p)[-800:])
    status = ended(p)
    got = [(w[0], w[2], w[-1]) for w in power_log(cfg)]
    if status != 0 or got != [("powerOn", "default", "done"), ("powerOff", "hard", "done")]:
        fail("ctrl-e: ended %r, power commands %r" % (status, power_log(cfg)))
    if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
        fail("ctrl-e: the VM process is left")
    st.stop(p)


def check_close_states(session):
    """The window closed with the question of the closing state answered, one row each."""
    import pyatspi
    # (name, preferences, VM settings, the Quit item's label, question, button, power
    # commands after powerOn)
    rows = [
        ("suspend", "", "", "Suspend and Quit",
         "Are you sure that you want to suspend the virtual machine and quit?", "Yes",
         [("suspend", "default", "done")]),
        ("leave", 'pref.lumetui.quitAction = "2"\n', "", "Disconnect and Quit",
         "Are you sure that you want to quit and leave the virtual machine running?", "Yes",
         []),
        # The power-off fails: the failure offers Quit, which closes the VM as it is.
        ("off-fails", 'pref.lumetui.quitAction = "1"\n',
         'standin.powerFail.powerOff = "-1 the guest holds on"\n', "Shutdown and Quit",
         "Are you sure that you want to power off the virtual machine and quit?", "Yes",
         [("powerOff", "default", "error")]),
        # The suspend fails the same way, from an iconified window.
        ("suspend-fails", "", 'standin.powerFail.suspend = "-1 the guest holds on"\n',
         "Suspend and Quit",
         "Are you sure that you want to suspend the virtual machine and quit?", "Yes",
         [("suspend", "default", "error")]),
    ]
    for name, prefs, extra, quit_label, question, button, want in rows:
        user = VMUser(session, prefs=prefs)
        cfg = user.vm(name, extra)
        p = user.start([cfg])
        wid = window_of(session, p, name)
        if wid is None or not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "on"):
            fail("close %s: no window or the VM is not on" % name)
            st.stop(p)
            continue
        # The application menu names what Quit will do (read while it shows).
        session.xdotool("windowactivate", "--sync", wid)
        session.xdotool("key", "F10")
        menu = st.find(p, pyatspi.ROLE_MENU, "Zorvik Lumet")
        items = [i[1] for i in st.menu_items(menu)] if menu is not None else []
        if quit_label not in items:
            fail("close %s: the application menu reads %r" % (name, items))
        session.xdotool("key", "Escape")
        subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
        q = label_starting(p, question)
        if q is None or not press(session, p, button, q):
            fail("close %s: no question %r: %s" % (name, question, user.log(p)[-800:]))
        failed = {"off-fails": "The virtual machine could not be powering off: ",
                  "suspend-fails": "The virtual machine could not be suspended: "}.get(name)
        if failed:
            q = label_starting(p, failed)
            if q is None or not press(session, p, "Quit", q):
                fail("close %s: the failure offers no Quit: %s" % (name, user.log(p)[-800:]))
        status = ended(p)
        got = [(w[0], w[2], w[4]) for w in power_log(cfg)]
        if status != 0 or got != [("powerOn", "default", "done")] + want:
            fail("close %s: ended %r, power commands %r" % (name, status, power_log(cfg)))
        if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
            fail("close %s: the VM process is left" % name)
        st.stop(p)


def check_reset_fails(session):
    """Ctrl+R answered Yes, the reset failing in the VM: its error, the VM on and open
    as before; the close afterwards is an ordinary one."""
    user = VMUser(session, prefs='pref.lumetui.quitAction = "1"\n')
    cfg = user.vm("reset-fails", 'standin.powerFail.reset = "-1 the guest holds on"\n')
    p = user.start([cfg])
    wid = window_of(session, p, "reset-fails")
    if wid is None or not wait(lambda: ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("reset-fails: no window or the VM is not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    session.xdotool("windowactivate", "--sync", wid)
    session.xdotool("key", "ctrl+r")
    q = label_starting(p, "Are you sure you want to reset the virtual machine?")
    if q is None or not press(session, p, "Yes", q):
        fail("reset-fails: no reset question: %s" % user.log(p)[-800:])
        st.stop(p)
        return
    err = label_starting(p, "Error during reset: ")
    if err is None:
        fail("reset-fails: no reset error: %s %s" % (guiharness.dump(6), user.log(p)[-800:]))
    else:
        if err.name != "Error during reset: the guest holds on.":
            fail("reset-fails: the error reads %r" % err.name)
        press(session, p, "OK", err)
    got = [(w[0], w[4]) for w in power_log(cfg)]
    if p.poll() is not None or ask(cfg, "power state") != "ok poweredOn" or \
            got != [("powerOn", "done"), ("reset", "error")]:
        fail("reset-fails: after the error: exit %r, %r, power commands %r" %
             (p.poll(), ask(cfg, "power state"), power_log(cfg)))
    # Not left closing: the window's close asks the power-off question and quits.
    subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
    q = label_starting(p, "Are you sure that you want to power off the virtual machine and quit?")
    if q is None or not press(session, p, "Yes", q):
        fail("reset-fails: no power-off question at the close: %s" % user.log(p)[-800:])
    status = ended(p)
    got = [(w[0], w[4]) for w in power_log(cfg)]
    if status != 0 or got[2:] != [("powerOff", "done")]:
        fail("reset-fails: the close ended %r, power commands %r" % (status, power_log(cfg)))
    if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
        fail("reset-fails: the VM process is left")
    st.stop(p)


CHECKS = [("start", check_start), ("daemon-answers", check_daemon_answers), ("missing", check_missing), ("errors", check_open_errors),
          ("chooser", check_chooser), ("console", check_console), ("killed", check_killed),
          ("close", check_close), ("close-states", check_close_states),
          ("reset-fails", check_reset_fails)]


# The closing checks run as a check of their own (open_close_test.py), beside these.
DEFAULT = "start,daemon-answers,missing,errors,chooser,console,killed"


def run_checks(checks, default, programs, tools=(), all_checks=False):
    """The private session the GUI checks share: skips when a program is not built or a
    tool not installed, then runs the chosen checks (all of them with all_checks), ending
    the daemons each left; exits 1 when one failed."""
    guiharness.enter_session()
    for prog in programs:
        if not os.access(prog, os.X_OK):
            guiharness.skip("%s is not built" % prog)
    for tool in tools:
        if shutil.which(tool) is None:
            guiharness.skip("%s is not installed" % tool)
    os.makedirs("/etc/zorvik", exist_ok=True)
    session = guiharness.Session()
    session.share_with_bus()
    wanted = None if all_checks else (st.args.only or default).split(",")
    try:
        for name, check in checks:
            if wanted is None or name in wanted:
                print("-- " + name, flush=True)
                check(session)
                st.end_daemons()
    finally:
        st.end_daemons()
        session.close()
    sys.exit(1 if st.failures else 0)


def main(default=DEFAULT):
    run_checks(CHECKS, default, (STANDIN, RIVUR), ("xwininfo",))


if __name__ == "__main__":
    main()
