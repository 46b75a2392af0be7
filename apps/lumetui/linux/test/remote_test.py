#!/usr/bin/env python3
"""lumetui opening a VM on a server over loopback TCP, as a user meets it: the real
zorvik-rivur under systemd-socket-activate --inetd (TLS with an openssl-made certificate,
PAM with a test user of a private /etc) in a network namespace of the check's own, the
stand-in VM process installed set-uid root as <libdir>/bin/zorvik-kyrn.

- "--host=H -u USER PATH" (no password): the "Connect to a server" dialog with host and
  user filled; a wrong password typed (xdotool) shows the server's refusal in the dialog,
  which stays usable, and no process of the user starts; the right one opens the VM (the
  stand-in serves its tree to the GUI, over the VM process's own TLS session) and the
  start gate powers it on.
- "--host=H -u USER -p PASS PATH": no dialog, the log line ending "user=USER, password]",
  the VM opened and powered on, the application menu's "Disconnect and Quit", its console
  showing the VM's screen (compare -metric AE 0).
- "--host=H -u USER -p WRONG PATH": the open error with the server's refusal, nothing
  started.
- The remote-console plug-in (zorvik-dalcon) with the same complete request: its
  application menu "Remote Console" holds only About, Troubleshoot and "Disconnect and
  Quit"; SIGINT ends it with status 0 and no question.
- Cancelling the dialog: no login, nothing started, the program ends with status 0.
- "--host=H -u USER" (no VM named): "Connect to a server" over an insensitive "Open a
  Virtual Machine"; the right password fills the list with the host agent's inventory
  in its order, without the VM the user may not read; Open is insensitive until a row
  is selected, typing searches the names, and a double-click opens the VM by its
  identifier (the VM process is started for that configuration, not a name). Then the
  host agent killed: "The connection to the server has been lost..." and answering it
  closes the VM, and with it the program.
- The daemon stand-in (tests/cnx/rivur_standin.py) refusing with server texts that hold
  markup: each shown literally and in bold, only the latest after a second failure, the
  progress bar gone and the dialog usable; the typed password reaches it intact (its
  descrambled check), an empty one as empty.
- A VM of the server with a floppy on an image, a CD/DVD drive and an adapter: its
  Devices menu (opened with F10, read through AT-SPI) gives the server VM's forms: the
  floppy's "Disconnect <image> on Server", the drive's "Connect to ... on Server" before
  this console's host devices (no "(Auto detect)") and the image item, the adapter's one
  disabled status item, and one disabled status item each for a connected sound card and
  a disconnected serial port; "Show in Status Bar" of a USB device chosen with xdotool stores
  the choice and puts the device's icon in the status bar.
- Embedded (embedder.py) with the connection to the server open (its VM connected, then
  disconnected): a ConnectVM naming another server is refused with "The connection to
  <host> is open; ..." read through AT-SPI, no login to the other one is tried, and the
  first server's VM connects again on the open connection.
- In every case no password appears in any log or output of the run.
"""
import argparse
import glob
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--program", required=True)
ap.add_argument("--harness", required=True)
# The benchmark's form (bench/bench_remoteVMList.cc): figures into FILE, no checks.
ap.add_argument("--bench")
ap.add_argument("--bench-helper")
args = ap.parse_args()
sys.path.insert(0, args.harness)
import guiharness  # noqa: E402

BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(args.program)))))
RIVUR = os.path.join(BUILD, "apps", "zorauthd", "zorvik-rivur")
STANDIN = os.path.join(BUILD, "tests", "support", "kyrn-standin", "kyrn-standin")
REMOTEMKS = os.path.join(BUILD, "mks", "remote", "zorvik-remotemks")
HERE = os.path.dirname(os.path.abspath(__file__))
USER = "rvtest"
PASSWORD = "Remote-pass 7"
WRONG = "not-the-pass 3"
TITLE = "Connect to a server"
D = guiharness.DEADLINE

failures = []


def fail(text):
    print("FAIL: " + text, flush=True)
    failures.append(text)


def enter_network_namespace():
    """Re-runs the script in a network namespace with loopback only (then the harness's
    mount namespace and session inside it)."""
    if os.environ.get("REMOTE_NET_NS") or os.environ.get("GUI_NS_ROOT"):
        return
    if os.geteuid() != 0:
        guiharness.skip("needs root for a network namespace, PAM and set-uid programs")
    for tool in ("unshare", "ip", "ss", "useradd", "openssl", "systemd-socket-activate",
                 "pgrep"):
        if shutil.which(tool) is None:
            guiharness.skip("%s is not installed" % tool)
    for f in (RIVUR, STANDIN):
        if not os.access(f, os.X_OK):
            guiharness.skip("%s was not built" % f)
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        guiharness.skip("unshare -n refused: %s" % probe.stderr.decode().strip())
    rc = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(sys.argv[0])] +
                        sys.argv[1:], env=dict(os.environ, REMOTE_NET_NS="1")).returncode
    sys.exit(rc)


def sh(cmd):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("set-up: %s: %s%s" % (cmd, r.stdout, r.stderr))
    return r.stdout


def set_up_server():
    """The private /etc and /run (the harness's) become the server's: user, PAM, TLS
    certificate, library directory with the VM program; returns the listening port."""
    sh("ip link set lo up")
    # A uid of its own: processes are seen machine-wide, and checks side by side each make
    # a user of their own private /etc.
    uid = 200000 + (os.getpid() * 7919) % 1000000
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
    # The VM program and the host agent a server login reaches.
    sh("mkdir -p /run/zlib/bin && for n in zorvik-kyrn zorvik-hostd; do "
       "install -m 4755 '%s' /run/zlib/bin/$n; done" % STANDIN)
    # The GUI's console program, from the same library directory.
    if os.access(REMOTEMKS, os.X_OK):
        os.symlink(REMOTEMKS, "/run/zlib/bin/zorvik-remotemks")
    with open("/etc/zorvik/config", "w") as f:
        f.write('libdir = "/run/zlib"\n')
    os.makedirs("/run/vm", mode=0o755)
    # A free port of this namespace's loopback (nothing else lives here).
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def write_vm(name):
    """A stopped VM of the test user, steered through its command socket once it runs."""
    uid = pwd.getpwnam(USER).pw_uid
    d = os.path.join("/run/vm", name)
    os.makedirs(d, mode=0o755)
    os.chown(d, uid, -1)
    path = os.path.join(d, name + ".kyrn")
    with open(path, "w") as f:
        f.write('config.version = "8"\ndisplayName = "%s"\nstandin.execState = "poweredOff"\n'
                'standin.commands = "%s/%s.cmd"\n' % (name, d, name))
    os.chown(path, uid, -1)
    os.chmod(path, 0o600)
    return path


def steer(sock_path, line):
    """One line to the stand-in's command socket and its answer ("" when nobody listens)."""
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(10)
        s.connect(sock_path)
        s.sendall(line.encode() + b"\n")
        b = b""
        while not b.endswith(b"\n"):
            d = s.recv(512)
            if not d:
                break
            b += d
        s.close()
        return b.decode().strip()
    except OSError:
        return ""


def powered_on(cmd):
    """The VM's state once the GUI opened it and its start gate powered it on: the VM
    process serves the tree to the GUI (its command socket goes up with the tree) and
    reports the state the GUI's power-on left it in."""
    last = [""]

    def on():
        last[0] = steer(cmd, "power state")
        return last[0] == "ok poweredOn"
    try:
        guiharness.until(on, "the VM to be powered on", 3 * D)
    except AssertionError:
        pass
    return last[0]


def user_pids(name=None):
    """The processes of the test user (those named name only)."""
    uid = str(pwd.getpwnam(USER).pw_uid)
    r = subprocess.run(["pgrep", "-u", uid] + (["-x", name] if name else []),
                       capture_output=True, text=True, timeout=D)
    return r.stdout.split()


def vm_pids():
    return user_pids("zorvik-kyrn")


def wait_no_vm_process(timeout=D):
    """Whether the VM process ended; one that did not is shown and stopped."""
    try:
        guiharness.until(lambda: not vm_pids(), "the VM process to end", timeout)
        return True
    except AssertionError:
        for pid in vm_pids():
            r = subprocess.run(["ps", "-o", "pid,stat,wchan:20,args", "-p", pid],
                               capture_output=True, text=True, timeout=D)
            print(r.stdout, flush=True)
        end_user_processes()
        return False


def of_user(pid):
    """Whether the process at pid runs as the test user (its real or effective uid, one of
    this check's own): a pid from pgrep or ss may by now be someone else's."""
    uid = str(pwd.getpwnam(USER).pw_uid)
    try:
        with open("/proc/%d/status" % pid) as f:
            return any(uid in l.split()[1:3] for l in f if l.startswith("Uid:"))
    except OSError:
        return False


def end_user_processes():
    """The processes the daemon started as the test user (the host agent idles a while
    after its last client): stopped by pid."""
    for pid in user_pids():
        guiharness.signal_if(int(pid), signal.SIGKILL, of_user)


class Gui:
    """lumetui with a fresh home (the agreement accepted) and temporary directory."""
    count = 0

    def __init__(self, session, argv, program=None, log_name="lumetui"):
        self.fresh_home(log_name)
        self.p = subprocess.Popen([program or args.program] + argv,
                                  env=dict(session.env, HOME=self.home, TMPDIR=self.tmp),
                                  stdout=self.out, stderr=subprocess.STDOUT)

    def fresh_home(self, log_name):
        """The run's own home (the agreement accepted), temporary directory and output
        file, in a folder no other run has."""
        Gui.count += 1
        self.log_name = log_name
        root = os.path.join(os.environ["GUI_NS_ROOT"], "g%d" % Gui.count)
        self.home = os.path.join(root, "home")
        self.tmp = os.path.join(root, "tmp")
        for d in (self.home, self.tmp, os.path.join(self.home, ".zorvik")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        with open(os.path.join(self.home, ".zorvik", "preferences"), "w") as f:
            f.write('pref.eula.Zorvik_Lumet = "TRUE"\n')
        self.out = open(os.path.join(root, "out"), "w+")

    def exit_status(self, timeout=D):
        """The program's exit status once it ended; None while it still runs after timeout."""
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def log(self):
        name = "%s-%d.log" % (self.log_name, self.p.pid)
        hits = glob.glob(os.path.join(self.tmp, "**", name), recursive=True)
        if not hits:
            return ""
        with open(hits[0], errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=D):
        try:
            return guiharness.until(lambda: text in self.log(), repr(text), timeout)
        except AssertionError:
            return False

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.seek(0)
        return self.out.read()

    def all_text(self):
        """Every log and output file the run wrote (the GUI's, the VM's beside it)."""
        out = []
        for top in (self.home, self.tmp, "/run/vm"):
            for f in glob.glob(os.path.join(top, "**", "*"), recursive=True):
                if os.path.isfile(f) and not f.endswith(".kyrn"):
                    try:
                        with open(f, "rb") as h:
                            out.append((f, h.read()))
                    except OSError:
                        pass
        self.out.seek(0)
        out.append(("output", self.out.read().encode()))
        return out


def app_of(p):
    import pyatspi
    from gi.repository import GLib
    ctx = GLib.MainContext.default()
    for _ in range(100):
        if not ctx.iteration(False):
            break
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == p.pid:
                return app
        except Exception:
            continue
    return None


def find_all(p, pred, timeout=D):
    """The accessibles of p for which pred holds, once there is at least one ([] when none)."""
    import pyatspi

    def look():
        app = app_of(p)
        if app is None:
            return None
        try:
            return pyatspi.findAllDescendants(app, lambda a: a is not None and pred(a)) or None
        except Exception:
            return None
    try:
        return guiharness.until(look, "accessibles of pid %d" % p.pid, timeout, 0.1)
    except AssertionError:
        return []


def find(p, role, name, timeout=D):
    hits = find_all(p, lambda a: a.getRole() == role and a.name == name, timeout)
    return hits[0] if hits else None


def entries(p):
    """The dialog's entries in tree order (host, user, password)."""
    import pyatspi
    dlg = find(p, pyatspi.ROLE_DIALOG, TITLE)
    if dlg is None:
        return []
    hits = pyatspi.findAllDescendants(dlg, lambda a: a is not None and a.getRole() in (
        pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT))
    # Top to bottom, as the user sees them.
    return sorted(hits, key=lambda a: a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y)


def text_of(acc):
    t = acc.queryText()
    return t.getText(0, t.characterCount)


def sensitive(acc):
    import pyatspi
    return acc.getState().contains(pyatspi.STATE_SENSITIVE)


def click_at(session, acc):
    import pyatspi
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    session.xdotool("mousemove", "--sync", str(e.x + e.width // 2), str(e.y + e.height // 2),
                    "click", "1")


def labels_with(p, text, timeout=D):
    import pyatspi
    return find_all(p, lambda a: a.getRole() == pyatspi.ROLE_LABEL and text in (a.name or ""),
                    timeout)


def type_password(session, gui, password):
    """Into the password entry as the user would: click it, select all, type, Return."""
    import pyatspi
    wid = session.window(TITLE)
    fields = entries(gui.p)
    pw = [a for a in fields if a.getRole() == pyatspi.ROLE_PASSWORD_TEXT]
    if not pw:
        raise AssertionError("no password entry: %s" % guiharness.dump(10))
    click_at(session, pw[0])
    session.xdotool("key", "--window", wid, "--clearmodifiers", "ctrl+a", "BackSpace")
    session.xdotool("type", "--delay", "20", "--clearmodifiers", password)
    session.xdotool("key", "--clearmodifiers", "Return")


def console_ae(session, gui, cfg):
    """How many pixels of the GUI's console (the X window below its main window with the
    guest's screen size) differ from the stand-in's own picture; None without either."""
    ppm = os.path.join(os.path.dirname(cfg), "served.ppm")
    if steer(os.path.splitext(cfg)[0] + ".cmd", "vnc-ppm " + ppm) != "ok":
        return None
    with open(ppm, "rb") as f:
        w, h = f.read(32).split(b"\n")[1].split()
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(gui.p.pid)],
                       env=session.env, capture_output=True, text=True, timeout=D)
    for wid in r.stdout.split():
        tree = subprocess.run(["xwininfo", "-tree", "-id", wid], env=session.env,
                              capture_output=True, text=True, timeout=D).stdout
        for line in tree.splitlines():
            m = re.match(r"\s+(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)\+", line)
            if m and m.group(2) == w.decode() and m.group(3) == h.decode():
                shot = session.shot(m.group(1), os.path.join(os.path.dirname(cfg), "console.png"))
                return guiharness.ae(shot, ppm)
    return None


def no_password_anywhere(gui, what):
    for name, data in gui.all_text():
        for secret in (PASSWORD, WRONG):
            if secret.encode() in data:
                fail("%s: the password %r is in %s" % (what, secret, name))


def check_dialog(session, port):
    """An incomplete request: the dialog, a refusal shown in it, then the right password."""
    import pyatspi
    cfg = write_vm("dlg")
    cmd = os.path.join(os.path.dirname(cfg), "dlg.cmd")
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER, cfg])
    try:
        dlg = find(gui.p, pyatspi.ROLE_DIALOG, TITLE, timeout=3 * D)
        if dlg is None:
            fail("dialog: no %r: %s" % (TITLE, guiharness.dump(6)))
            return
        fields = entries(gui.p)
        got = [text_of(a) for a in fields]
        if got != ["localhost:%d" % port, USER, ""]:
            fail("dialog: the entries hold %r" % got)
        connect = find(gui.p, pyatspi.ROLE_PUSH_BUTTON, "Connect")
        if connect is None or not sensitive(connect):
            fail("dialog: Connect is not sensitive with host and user given")

        type_password(session, gui, WRONG)
        refusal = labels_with(gui.p, "Login (username/password) incorrect", timeout=3 * D)
        if not refusal:
            fail("dialog: no refusal shown: %s" % guiharness.dump(10))
        dlg = find(gui.p, pyatspi.ROLE_DIALOG, TITLE)
        try:
            guiharness.until(lambda: sensitive(find(gui.p, pyatspi.ROLE_DIALOG, TITLE)),
                             "the dialog to be usable again")
        except AssertionError:
            fail("dialog: not usable again after the refusal")
        # The daemon refused the login: nothing runs as the user.
        if user_pids():
            fail("dialog: processes of %s after the refusal: %r" % (USER, user_pids()))
        if os.path.exists(cmd):
            fail("dialog: the VM process started after the refusal")

        type_password(session, gui, PASSWORD)
        state = powered_on(cmd)
        if state != "ok poweredOn":
            fail("dialog: the VM was not opened and started: %r; log:\n%s" % (state, gui.log()))
        if not vm_pids():
            fail("dialog: no VM process of %s after the right password" % USER)
        if not guiharness.gone("lumetui", pyatspi.ROLE_DIALOG, TITLE):
            fail("dialog: still shown once connected")
    finally:
        gui.stop()
    if not wait_no_vm_process():
        fail("dialog: the VM process outlived the GUI")
    end_user_processes()
    no_password_anywhere(gui, "dialog")


def check_complete(session, port):
    """A complete request connects with no dialog and logs the request without the secret."""
    cfg = write_vm("cli")
    cmd = os.path.join(os.path.dirname(cfg), "cli.cmd")
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER, "-p", PASSWORD, cfg])
    try:
        line = "Opening remote VM: [host=localhost:%d, path=%s, user=%s, password]" % (
            port, cfg, USER)
        if not gui.wait_log(line):
            fail("complete: no line %r in the log:\n%s" % (line, gui.log()))
        state = powered_on(cmd)
        if state != "ok poweredOn":
            fail("complete: the VM was not opened and started: %r; log:\n%s" % (state, gui.log()))
        # Quit names what it does with a server's VM: the VM stays on the server.
        import pyatspi

        def app_menu():
            m = find(gui.p, pyatspi.ROLE_MENU, "Zorvik Lumet", timeout=1)
            return [n for n, _, _ in menu_tree(m)] if m is not None else []
        try:
            guiharness.until(lambda: "Disconnect and Quit" in app_menu(), "the Quit item")
        except AssertionError:
            fail("complete: the application menu reads %r" % app_menu())
        # The window names the server the VM runs on.
        title = "cli - localhost:%d" % port

        def titled():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(gui.p.pid),
                                "--name", "^%s$" % title], env=session.env,
                               capture_output=True, text=True, timeout=D)
            return r.stdout.split()
        try:
            guiharness.until(titled, "the window titled %r" % title, D)
        except AssertionError:
            fail("complete: no window titled %r" % title)
        # The daemon tells this server's VM from another server's VM of the same path.
        who = "the daemon knows the virtual machine as %s@localhost:%d:%s" % (USER, port, cfg)
        if not gui.wait_log(who):
            fail("complete: no %r in the log" % who)
        elif os.access(REMOTEMKS, os.X_OK):
            # The console reaches the server's VM too, over its own login and TLS session.
            try:
                guiharness.until(lambda: console_ae(session, gui, cfg) == 0,
                                 "the console to show the server VM's screen", 3 * D, 0.2)
            except AssertionError:
                fail("complete: the console differs from the VM's screen by %r pixels; log:\n%s"
                     % (console_ae(session, gui, cfg), gui.log()[-1500:]))
        with open("/proc/%d/cmdline" % gui.p.pid, "rb") as f:
            if PASSWORD.encode() in f.read():
                fail("complete: the password shows in the program's command line")
    finally:
        gui.stop()
    if not wait_no_vm_process():
        fail("complete: the VM process outlived the GUI")
    end_user_processes()
    no_password_anywhere(gui, "complete")


def check_plugin(session, port):
    """The remote-console plug-in on a server's VM: its reduced application menu, and a
    close that asks nothing (the VM stays on the server)."""
    import pyatspi
    cfg = write_vm("plugin")
    cmd = os.path.join(os.path.dirname(cfg), "plugin.cmd")
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER, "-p", PASSWORD, cfg],
              program=os.path.join(os.path.dirname(args.program), "zorvik-dalcon"),
              log_name="dalcon")
    try:
        state = powered_on(cmd)
        if state != "ok poweredOn":
            fail("plugin: the VM was not opened and started: %r; log:\n%s" % (state, gui.log()))
            return

        def app_menu():
            m = find(gui.p, pyatspi.ROLE_MENU, "Remote Console", timeout=1)
            return [n for n, _, _ in menu_tree(m)] if m is not None else []
        want = ["About", "Troubleshoot", "Disconnect and Quit"]
        try:
            guiharness.until(lambda: app_menu() == want, "the plug-in's application menu")
        except AssertionError:
            fail("plugin: the application menu reads %r, not %r" % (app_menu(), want))
        gui.p.send_signal(signal.SIGINT)
        status = gui.exit_status()
        if status != 0:
            fail("plugin: SIGINT ended it with %r (a question up?): %s"
                 % (status, gui.log()[-800:]))
    finally:
        gui.stop()
    wait_no_vm_process()
    end_user_processes()
    no_password_anywhere(gui, "plugin")


def check_cancel(session, port):
    """Cancelling the dialog of a command-line open, before anything else was shown, ends
    the program cleanly: no login, nothing started."""
    import pyatspi
    cfg = write_vm("cancel")
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER, cfg])
    try:
        if find(gui.p, pyatspi.ROLE_DIALOG, TITLE, timeout=3 * D) is None:
            fail("cancel: no %r" % TITLE)
            return
        cancel = find(gui.p, pyatspi.ROLE_PUSH_BUTTON, "Cancel")
        if cancel is None:
            fail("cancel: no Cancel button")
            return
        session.window(TITLE)
        click_at(session, cancel)
        status = gui.exit_status()
        if status != 0:
            fail("cancel: the program did not end cleanly (%r): %s" % (status, gui.log()[-600:]))
        if user_pids():
            fail("cancel: processes of %s: %r" % (USER, user_pids()))
    finally:
        gui.stop()


class EmbeddedGui(Gui):
    """lumetui inside embedder.py's window, driven over its embedding channel; p is the
    GUI itself (its pid names its log and its accessible)."""

    def __init__(self, session):
        self.fresh_home("lumetui")
        self.embedder = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "embedder.py"), args.program],
            env=dict(session.env, HOME=self.home, TMPDIR=self.tmp), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.out, text=True)
        self.p = type("GuiPid", (), {"pid": int(self.answer("pid")), "poll": lambda _: None})()
        self.do("socket")
        self.socket = self.answer("socket")

    def answer(self, word):
        got = self.embedder.stdout.readline().split()
        if got[:1] != [word]:
            raise AssertionError("the embedder said %r" % got)
        return got[1]

    def do(self, line):
        self.embedder.stdin.write(line + "\n")
        self.embedder.stdin.flush()

    def send(self, *fields):
        self.do("send " + "\\t".join(fields))

    def stop(self):
        if self.embedder.poll() is None:
            self.do("quit")
            try:
                self.embedder.wait(D)
            except subprocess.TimeoutExpired:
                self.embedder.kill()
                self.embedder.wait()


def check_other_host(session, port):
    """With the connection to one server open (its VM connected, then disconnected, over
    the embedding channel), a connect naming another server is refused with the open
    connection's name, and no second login is tried; the first server's VM connects
    again on the open connection."""
    import pyatspi
    cfg = write_vm("first")
    cmd = os.path.join(os.path.dirname(cfg), "first.cmd")
    host = "localhost:%d" % port
    other = "127.0.0.2:%d" % port
    gui = EmbeddedGui(session)
    try:
        gui.send("C", "ConnectVM", host, USER, PASSWORD, "", cfg, gui.socket)
        if powered_on(cmd) != "ok poweredOn":
            fail("other host: the first VM was not opened: %s" % gui.log()[-1500:])
            return
        gui.send("C", "DisconnectVM")
        if not gui.wait_log("lumetui: closing %s" % cfg):
            fail("other host: DisconnectVM did not close the VM: %s" % gui.log()[-1500:])
        gui.send("C", "Mark")
        gui.wait_log("[Mark] with 0 argument(s) is not a command")
        gui.send("C", "ConnectVM", other, USER, PASSWORD, "", cfg, gui.socket)
        want = ("The connection to %s is open; a virtual machine on %s cannot be opened at "
                "the same time." % (host, other))
        found = labels_with(gui.p, want)
        if not found:
            fail("other host: no refusal %r: %s" % (want, gui.log()[-2000:]))
        else:
            ok = find(gui.p, pyatspi.ROLE_PUSH_BUTTON, "OK")
            if ok is None:
                fail("other host: the refusal has no OK")
            else:
                click_at(session, ok)
        # Nothing reached for the other server: no connection dialog, no login.
        if find(gui.p, pyatspi.ROLE_DIALOG, TITLE, timeout=1) is not None or \
                "127.0.0.2" in "".join(l for l in gui.log().splitlines()
                                       if "The connection to" not in l):
            fail("other host: the other server was tried: %s" % gui.log()[-2000:])
        # The open connection still serves its own server's VM.
        gui.send("C", "ConnectVM", host, USER, PASSWORD, "", cfg, gui.socket)
        try:
            guiharness.until(lambda: gui.log().count("is open already") == 0 and
                             gui.log().count("the daemon knows the virtual machine as") >= 2,
                             "the first VM connected again")
        except AssertionError:
            fail("other host: the first VM did not connect again: %s" % gui.log()[-2000:])
    finally:
        gui.stop()
    end_user_processes()
    no_password_anywhere(gui, "other host")


def check_complete_refused(session, port):
    """A complete request the server refuses: the open error names the VM and carries the
    server's text; nothing starts as the user."""
    import pyatspi
    cfg = write_vm("bad")
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER, "-p", WRONG, cfg])
    try:
        want = "Error opening virtual machine %s: " % cfg
        hits = labels_with(gui.p, want, timeout=3 * D)
        if not hits or "Login (username/password) incorrect" not in hits[0].name:
            fail("refused: no open error with the server's text: %r; log:\n%s"
                 % ([h.name for h in hits], gui.log()))
        if find(gui.p, pyatspi.ROLE_DIALOG, TITLE, timeout=1) is not None:
            fail("refused: the server dialog showed for a complete request")
        if user_pids():
            fail("refused: processes of %s: %r" % (USER, user_pids()))
    finally:
        gui.stop()
    no_password_anywhere(gui, "refused")


LIST_VMS = (("lst-a", "Alpha VM"), ("lst-b", "Beta_2"), ("lst-c", "Gamma"))


def write_inventory():
    """The host's registered VMs: three of the test user, two of root's it may not read."""
    paths = []
    for name, shown in LIST_VMS:
        path = write_vm(name)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace('displayName = "%s"' % name, 'displayName = "%s"' % shown))
        paths.append(path)
    hidden = write_vm("lst-root")
    os.chown(hidden, 0, 0)
    # Readable by all, but in a directory the test user may not enter: it cannot open it.
    shut = write_vm("lst-shut")
    os.chown(shut, 0, 0)
    os.chmod(shut, 0o644)
    os.chown(os.path.dirname(shut), 0, 0)
    os.chmod(os.path.dirname(shut), 0o700)
    with open("/etc/zorvik/vmInventory", "w") as f:
        f.write("# registered VMs\n%s\n%s\n%s\n%s\n%s\n"
                % (paths[0], hidden, paths[1], shut, paths[2]))
    return paths


RIVUR_STANDIN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))), "tests", "cnx",
    "rivur_standin.py")


class DaemonStandin:
    """One loopback TCP login of rivur_standin.py: TLS, USER, then the password checked
    against password and answered with refusal."""

    def __init__(self, root, name, password, refusal):
        self.log = os.path.join(root, name + ".log")
        scenario = os.path.join(root, name + ".json")
        import json
        with open(scenario, "w") as f:
            json.dump({"log": self.log, "banner": "220 Zorvik Authentication Daemon "
                       "Version 1.10 SSL", "tls": {"cert": "/etc/zorvik/ssl/rui.crt",
                                                   "key": "/etc/zorvik/ssl/rui.key"},
                       "password": password,
                       "steps": [{"reply": "331 Password required for %s." % USER},
                                 {"reply": refusal, "descramble": True}]}, f)
        self.p = subprocess.Popen([sys.executable, RIVUR_STANDIN, "--tcp", "--scenario",
                                   scenario], stdout=subprocess.PIPE, text=True)
        self.port = int(self.p.stdout.readline().split()[1])

    def text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


def check_markup(session, port):
    """Server texts with markup in the dialog; the password as typed."""
    import pyatspi
    root = os.environ["GUI_NS_ROOT"]
    # Each one lives 30 s at most: started when its turn comes.
    first = DaemonStandin(root, "first", "Typed pass 1", "500 <i>& first refusal")
    daemons = [first]
    gui = Gui(session, ["--host=localhost:%d" % first.port, "-u", USER, "/run/vm/any.kyrn"])
    try:
        if find(gui.p, pyatspi.ROLE_DIALOG, TITLE, timeout=3 * D) is None:
            fail("markup: no %r" % TITLE)
            return
        type_password(session, gui, "Typed pass 1")
        shown = labels_with(gui.p, "<i>& first refusal", timeout=3 * D)
        if not shown:
            fail("markup: the first refusal is not shown: %s" % gui.log()[-800:])
            return
        if "DESCRAMBLED ok" not in first.text():
            fail("markup: the password did not arrive as typed: %r" % first.text())
        t = shown[0].queryText()
        attrs = t.getAttributes(t.characterCount // 2)[0]
        if "weight:700" not in attrs and "weight:bold" not in attrs:
            fail("markup: the refusal is not bold: %r" % attrs)
        try:
            guiharness.until(lambda: sensitive(find(gui.p, pyatspi.ROLE_DIALOG, TITLE)),
                             "the dialog to be usable again")
        except AssertionError:
            fail("markup: the dialog stayed disabled")

        # The host changed to the second daemon, Connect again.
        fields = entries(gui.p)
        second = DaemonStandin(root, "second", "Typed pass 1", "500 <b>second</b> refusal")
        daemons.append(second)
        wid = session.window(TITLE)
        click_at(session, fields[0])
        session.xdotool("key", "--window", wid, "--clearmodifiers", "ctrl+a", "BackSpace")
        session.xdotool("type", "--delay", "20", "--clearmodifiers",
                        "localhost:%d" % second.port)
        session.xdotool("key", "--clearmodifiers", "Return")
        if not labels_with(gui.p, "<b>second</b> refusal", timeout=3 * D):
            fail("markup: the second refusal is not shown: entries %r, daemon %r, labels %r"
                 % ([text_of(a) for a in entries(gui.p)], second.text(),
                    [a.name for a in labels_with(gui.p, "refusal", timeout=1)]))
            return
        if labels_with(gui.p, "first refusal", timeout=1):
            fail("markup: the first refusal is still shown beside the second")
        bars = find_all(gui.p, lambda a: a.getRole() == pyatspi.ROLE_PROGRESS_BAR, timeout=1)
        if any(b.getState().contains(pyatspi.STATE_SHOWING) for b in bars):
            fail("markup: the progress bar still shows after the failure")
        if "DESCRAMBLED ok" not in second.text():
            fail("markup: the second login's password was not as typed: %r" % second.text())

        # An empty password goes as empty.
        empty = DaemonStandin(root, "empty", "", "500 empty refusal")
        daemons.append(empty)
        click_at(session, fields[0])
        session.xdotool("key", "--window", wid, "--clearmodifiers", "ctrl+a", "BackSpace")
        session.xdotool("type", "--delay", "20", "--clearmodifiers",
                        "localhost:%d" % empty.port)
        type_password(session, gui, "")
        if not labels_with(gui.p, "empty refusal", timeout=3 * D):
            fail("markup: the third refusal is not shown")
        if "DESCRAMBLED ok" not in empty.text():
            fail("markup: the empty password did not arrive empty: %r" % empty.text())
    finally:
        gui.stop()
        for d in daemons:
            d.stop()
    for name, data in gui.all_text():
        if b"Typed pass 1" in data:
            fail("markup: the password is in %s" % name)


def check_empty_list(session, port):
    """A server with no VM the user may open: an empty list, Open insensitive; Cancel closes
    the server connection and ends the program as the login dialog's Cancel does."""
    import pyatspi
    hidden = write_vm("emp-root")
    os.chown(hidden, 0, 0)
    with open("/etc/zorvik/vmInventory", "w") as f:
        f.write(hidden + "\n")
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER])
    try:
        if find(gui.p, pyatspi.ROLE_DIALOG, TITLE, timeout=3 * D) is None:
            fail("empty: no %r" % TITLE)
            return
        type_password(session, gui, PASSWORD)
        try:
            guiharness.until(lambda: table_rows(gui.p) == 0 and sensitive(
                find(gui.p, pyatspi.ROLE_DIALOG, "Open a Virtual Machine")), "the empty list")
        except AssertionError:
            fail("empty: no usable empty list (%d rows): %s" % (table_rows(gui.p),
                                                               gui.log()[-600:]))
            return
        lst = find(gui.p, pyatspi.ROLE_DIALOG, "Open a Virtual Machine")
        buttons = {b.name: b for b in pyatspi.findAllDescendants(
            lst, lambda a: a is not None and a.getRole() == pyatspi.ROLE_PUSH_BUTTON)}
        if "Open" not in buttons or sensitive(buttons["Open"]):
            fail("empty: Open is sensitive on an empty list")
        if "Cancel" not in buttons:
            fail("empty: the list has no Cancel: %r" % sorted(buttons))
            return
        session.window("Open a Virtual Machine")
        click_at(session, buttons["Cancel"])
        status = gui.exit_status()
        if status != 0:
            fail("empty: Cancel did not end the program cleanly (%r): %s\n%s" % (
                status, guiharness.dump(8), gui.log()[-1500:]))
        # The server hears of the end: its connection is closed before the program goes.
        if "closing the connection to localhost" not in gui.log():
            fail("empty: the server connection was not closed: %s" % gui.log()[-800:])
        if vm_pids():
            fail("empty: a VM process started")
    finally:
        gui.stop()
    end_user_processes()


def agent_pids(port):
    """The host agent's processes holding a connection of this namespace's daemon port."""
    r = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True,
                       text=True, timeout=D)
    pids = set()
    for line in r.stdout.splitlines():
        if (":%d " % port) in line + " " and "zorvik-hostd" in line:
            pids.update(re.findall(r'"zorvik-hostd",pid=(\d+)', line))
    return sorted(int(p) for p in pids)


def check_list(session, port):
    """No VM named: the list of the server's VMs, opened by identifier; then the
    connection lost."""
    import pyatspi
    paths = write_inventory()
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER])
    try:
        dlg = find(gui.p, pyatspi.ROLE_DIALOG, TITLE, timeout=3 * D)
        lst = find(gui.p, pyatspi.ROLE_DIALOG, "Open a Virtual Machine")
        if dlg is None or lst is None:
            fail("list: no %r and list dialog: %s" % (TITLE, guiharness.dump(6)))
            return
        if sensitive(lst):
            fail("list: the list dialog is sensitive before the connection")
        type_password(session, gui, PASSWORD)
        if not guiharness.gone("lumetui", pyatspi.ROLE_DIALOG, TITLE, timeout=3 * D):
            fail("list: the server dialog stayed: %s" % gui.log()[-800:])
            return
        try:
            guiharness.until(lambda: sensitive(find(gui.p, pyatspi.ROLE_DIALOG,
                                                    "Open a Virtual Machine")),
                             "the list dialog to be usable")
        except AssertionError:
            fail("list: the list dialog never became usable: %s" % gui.log()[-800:])
            return
        lst = find(gui.p, pyatspi.ROLE_DIALOG, "Open a Virtual Machine")

        def rows():
            cells = pyatspi.findAllDescendants(
                lst, lambda a: a is not None and a.getRole() == pyatspi.ROLE_TABLE_CELL and
                bool(a.name))
            return [c.name for c in cells]
        want = [shown for _, shown in LIST_VMS]
        try:
            guiharness.until(lambda: rows() == want, "the rows %r" % want)
        except AssertionError:
            fail("list: rows %r, not %r" % (rows(), want))
        server = labels_with(gui.p, "localhost:%d" % port)
        if not server:
            fail("list: the server's name is not shown")
        opened = find(gui.p, pyatspi.ROLE_PUSH_BUTTON, "Open")
        if opened is None or sensitive(opened):
            fail("list: Open is sensitive with no row selected")
        # Typing in the list searches the names: "Ga" selects Gamma.
        table = pyatspi.findDescendant(lst, lambda a: a is not None and
                                       a.getRole() in (pyatspi.ROLE_TREE_TABLE,
                                                       pyatspi.ROLE_TABLE))
        wid = session.window("Open a Virtual Machine")
        if table is not None:
            table.queryComponent().grabFocus()
        session.xdotool("key", "--window", wid, "--clearmodifiers", "G", "a")
        def selected():
            return [c.name for c in pyatspi.findAllDescendants(
                lst, lambda a: a is not None and a.getRole() == pyatspi.ROLE_TABLE_CELL and
                bool(a.name) and a.getState().contains(pyatspi.STATE_SELECTED))]

        def open_sensitive():
            return sensitive(find(gui.p, pyatspi.ROLE_PUSH_BUTTON, "Open"))
        try:
            guiharness.until(lambda: selected() == ["Gamma"] and open_sensitive(),
                             "the search to select Gamma and Open to follow")
        except AssertionError:
            fail("list: typing 'Ga' selected %r (Open sensitive: %r)" % (selected(),
                                                                        open_sensitive()))
        session.xdotool("key", "--window", wid, "Escape")
        # The selection cleared (Ctrl+Space on the selected row): Open insensitive again.
        session.xdotool("key", "--window", wid, "ctrl+space")
        try:
            guiharness.until(lambda: not selected() and not open_sensitive(),
                             "Open to follow the cleared selection")
        except AssertionError:
            fail("list: with %r selected after clearing, Open sensitive: %r"
                 % (selected(), open_sensitive()))
        # A double-click on Beta opens it by its identifier, its configuration path.
        cells = pyatspi.findAllDescendants(lst, lambda a: a is not None and
                                           a.getRole() == pyatspi.ROLE_TABLE_CELL and
                                           a.name == "Beta_2")
        if not cells:
            fail("list: no Beta_2 row")
            return
        e = cells[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        session.xdotool("mousemove", "--sync", str(e.x + e.width // 2),
                        str(e.y + e.height // 2), "click", "--repeat", "2", "--delay", "80", "1")
        cmd = os.path.splitext(paths[1])[0] + ".cmd"
        state = powered_on(cmd)
        if state != "ok poweredOn":
            fail("list: Beta_2 was not opened and started: %r; log:\n%s" % (state, gui.log()))
            return
        r = subprocess.run(["pgrep", "-a", "-u", str(pwd.getpwnam(USER).pw_uid), "-x",
                            "zorvik-kyrn"], capture_output=True, text=True, timeout=D)
        if paths[1] not in r.stdout or "Beta_2" in r.stdout:
            fail("list: the VM process was not started for %s: %r" % (paths[1], r.stdout))
        for other in (paths[0], paths[2]):
            if os.path.exists(os.path.splitext(other)[0] + ".cmd"):
                fail("list: %s was started too" % other)

        # The host agent goes away under the open VM.
        pids = agent_pids(port)
        if not pids:
            fail("list: no host agent holds the GUI's session")
            return
        for pid in pids:
            guiharness.signal_if(pid, signal.SIGKILL, lambda q: q in agent_pids(port))
        lost = labels_with(gui.p, "The connection to the server has been lost.", timeout=3 * D)
        if not lost or "Restart" not in lost[0].name:
            fail("list: no lost-connection notice: %s" % guiharness.dump(8))
            return
        ok = find(gui.p, pyatspi.ROLE_PUSH_BUTTON, "OK")
        if ok is None:
            fail("list: the notice has no OK")
            return
        click_at(session, ok)
        status = gui.exit_status(3 * D)
        if status != 0:
            fail("list: answering the notice did not close the VM and the program (%r): %s"
                 % (status, gui.log()[-800:]))
    finally:
        gui.stop()
    wait_no_vm_process()
    end_user_processes()
    no_password_anywhere(gui, "list")


DEVICE_CFG = (
    'floppy0.present = "TRUE"\nfloppy0.fileType = "file"\n'
    'floppy0.fileName = "/run/vm/dev/boot.flp"\n'
    'ide1:0.present = "TRUE"\nide1:0.deviceType = "cdrom-raw"\n'
    'ide1:0.fileName = "auto detect"\nide1:0.autodetect = "TRUE"\n'
    'ide1:0.startConnected = "FALSE"\n'
    'ethernet0.present = "TRUE"\nethernet0.connectionType = "nat"\n'
    'sound.present = "TRUE"\n'
    'serial0.present = "TRUE"\nserial0.startConnected = "FALSE"\n'
    'standin.usb0.name = "Key_board"\nstandin.usb0.id = "7"\nstandin.usb0.path = "1/2"\n')


def menu_tree(menu, depth=0):
    """(name, sensitive, children) of a menu's items, separators left out."""
    import pyatspi
    out = []
    for c in menu:
        if c is None or c.getRole() in (pyatspi.ROLE_SEPARATOR, pyatspi.ROLE_TEAROFF_MENU_ITEM) \
                or c.name == "Empty":
            continue
        kids = menu_tree(c, depth + 1) if c.getRole() == pyatspi.ROLE_MENU and depth < 2 else []
        out.append((c.name, sensitive(c), kids))
    return out


def check_devices(session, port):
    """A server VM's device menus, and a USB device's status-bar icon."""
    import pyatspi
    cfg = write_vm("dev")
    with open(cfg, "a") as f:
        f.write(DEVICE_CFG)
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER, "-p", PASSWORD, cfg])
    with open(os.path.join(gui.home, "hostdevs"), "w") as f:
        f.write("cdrom /dev/fixture-sr0 CD_A\ncdrom /dev/fixture-sr1 CD B\n")
    with open(os.path.join(gui.home, ".zorvik", "preferences"), "a") as f:
        f.write('hostDeviceInfo.fixture = "%s"\n' % os.path.join(gui.home, "hostdevs"))
    cmd = os.path.join(os.path.dirname(cfg), "dev.cmd")
    try:
        state = powered_on(cmd)
        if state != "ok poweredOn":
            fail("devices: the VM was not opened and started: %r; log:\n%s" % (state, gui.log()))
            return
        want = {
            "Floppy": [("Disconnect /run/vm/dev/boot.flp on Server", True, [])],
            "CD/DVD Drive": [("Connect to auto detect on Server", True, []),
                             ("1. Connect to CD_A", True, []), ("2. Connect to CD B", True, []),
                             ("Connect to Disk Image File (iso)...", True, [])],
            "Network Adapter": [("(Connected to NAT network on Server)", False, [])],
            # Devices this console cannot serve: their state only, not to be chosen.
            "Sound": [("(Connected to device on Server)", False, [])],
            "Serial Port 0": [("(Disconnected)", False, [])],
            "Key_board": [("Connect", True, []), ("Show in Status Bar", True, [])],
        }

        def devices():
            m = find(gui.p, pyatspi.ROLE_MENU, "Devices", timeout=1)
            return {n: k for n, _, k in menu_tree(m)} if m is not None else {}
        try:
            guiharness.until(lambda: all(n in devices() for n in want), "the device menus")
        except AssertionError:
            pass
        got = devices()
        for name, items in want.items():
            if got.get(name) != items:
                fail("devices: %r reads %r, not %r (menu: %r)" % (name, got.get(name), items,
                                                                  sorted(got)))
        # "Show in Status Bar" of the USB device: the menus opened by clicks where AT-SPI
        # places their items.
        # The window names the VM and the server it runs on.
        wid = session.window("dev - localhost:%d" % port)
        session.xdotool("windowactivate", "--sync", wid)
        for label, role in (("Devices", pyatspi.ROLE_MENU), ("Key_board", pyatspi.ROLE_MENU),
                            ("Show in Status Bar", pyatspi.ROLE_CHECK_MENU_ITEM)):
            acc = find(gui.p, role, label)
            if acc is None:
                fail("devices: no %r to click: %s" % (label, guiharness.dump(10)))
                return
            try:
                guiharness.until(lambda: acc.queryComponent().getExtents(
                    pyatspi.DESKTOP_COORDS).width > 1, "%r to be placed" % label, D, 0.1)
            except AssertionError:
                fail("devices: %r is not on screen" % label)
                return
            click_at(session, acc)
        prefs = os.path.join(gui.home, ".zorvik", "preferences")

        def stored():
            with open(prefs) as f:
                return 'pref.usb.showInStatusbar.7 = "TRUE"' in f.read()
        try:
            guiharness.until(stored, "the status-bar choice to be stored")
        except AssertionError:
            fail("devices: the choice was not stored: %r" % open(prefs).read())
        icons = find_all(gui.p, lambda a: a.getRole() in (pyatspi.ROLE_ICON, pyatspi.ROLE_IMAGE)
                         and a.name == "Key_board")
        if not icons:
            fail("devices: no status-bar icon for Key_board: %s" % guiharness.dump(12))
    finally:
        gui.stop()
    wait_no_vm_process()
    end_user_processes()
    no_password_anywhere(gui, "devices")


def check_server_settings(session, port):
    """A server VM's shared folders and memory cannot be changed from this console: both
    entries insensitive for the VM's whole life."""
    import pyatspi
    cfg = write_vm("srvset")
    gui = Gui(session, ["--host=localhost:%d" % port, "-u", USER, "-p", PASSWORD, cfg])
    cmd = os.path.join(os.path.dirname(cfg), "srvset.cmd")
    try:
        state = powered_on(cmd)
        if state != "ok poweredOn":
            fail("server settings: the VM was not opened and started: %r; log:\n%s" %
                 (state, gui.log()))
            return
        for name in ("Shared Folders", "Change Memory Allocation..."):
            item = find(gui.p, pyatspi.ROLE_MENU_ITEM, name)
            if item is None:
                fail("server settings: no %r item: %s" % (name, guiharness.dump(8)))
            elif sensitive(item):
                fail("server settings: %r can be chosen for a VM on a server" % name)
    finally:
        gui.stop()
    wait_no_vm_process()
    end_user_processes()
    no_password_anywhere(gui, "server settings")


BENCH_VMS = 1000


def python_listing(port):
    """The same TLS login and listing as a python client: banner, TLS, USER, PASS, the
    host agent's hand-off, its own TLS session, its greeting, "list" to "end"; the VM
    count."""
    import ssl
    ctx = ssl.create_default_context(cafile="/etc/zorvik/ssl/rui.crt")
    raw = socket.create_connection(("127.0.0.1", port), timeout=D)
    f = raw.makefile("rb")
    f.readline()
    tls = ctx.wrap_socket(raw, server_hostname="localhost")
    tf = tls.makefile("rb")
    for line in ("USER " + USER, "PASS " + PASSWORD, "global ze-zad"):
        tls.sendall(line.encode() + b"\r\n")
        tf.readline()
    agent = ctx.wrap_socket(socket.socket(fileno=os.dup(tls.fileno())),
                            server_hostname="localhost")
    af = agent.makefile("rb")
    af.readline()
    agent.sendall(b"list\r\n")
    count = 0
    while True:
        line = af.readline()
        if not line or line.startswith(b"end "):
            break
        count += 1
    agent.close()
    tls.close()
    raw.close()
    return count


def table_rows(p):
    """The row count of the list dialog's table, as AT-SPI reads it (-1 when none)."""
    import pyatspi
    # The dialog is one of the program's windows: looked for among them alone, since a
    # walk of the whole tree would also visit every cell of a filled table (thousands of
    # bus round trips), timing the reading rather than the program.
    app = app_of(p)
    if app is None:
        return -1
    try:
        lst = next((w for w in app if w is not None and w.getRole() == pyatspi.ROLE_DIALOG
                    and w.name == "Open a Virtual Machine"), None)
    except Exception:
        return -1
    if lst is None:
        return -1
    t = pyatspi.findDescendant(lst, lambda a: a is not None and a.getRole() in (
        pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_TABLE))
    try:
        return t.queryTable().nRows if t is not None else -1
    except Exception:
        return -1


def bench(session, port):
    import statistics
    import time
    paths = []
    for i in range(BENCH_VMS):
        paths.append(write_vm("b%04d" % i))
    with open("/etc/zorvik/vmInventory", "w") as f:
        f.write("".join(p + "\n" for p in paths))
    figures = {}

    py = []
    for _ in range(5):
        t0 = time.monotonic()
        n = python_listing(port)
        py.append(time.monotonic() - t0)
        if n != BENCH_VMS:
            raise AssertionError("the python client read %d VMs" % n)
    gui = []
    # The first GUI run warms the session's accessibility services and is not counted.
    for run in range(6):
        g = Gui(session, ["--host=localhost:%d" % port, "-u", USER])
        try:
            import pyatspi
            if find(g.p, pyatspi.ROLE_DIALOG, TITLE, timeout=3 * D) is None:
                raise AssertionError("no %r" % TITLE)
            wid = session.window(TITLE)
            pw = [a for a in entries(g.p) if a.getRole() == pyatspi.ROLE_PASSWORD_TEXT]
            click_at(session, pw[0])
            session.xdotool("type", "--delay", "10", "--clearmodifiers", PASSWORD)
            t0 = time.monotonic()
            session.xdotool("key", "--window", wid, "--clearmodifiers", "Return")
            guiharness.until(lambda: table_rows(g.p) == BENCH_VMS, "the filled list", 3 * D,
                             0.02)
            if run > 0:
                gui.append(time.monotonic() - t0)
        finally:
            g.stop()
        end_user_processes()
    figures["connect_gui_ms"] = statistics.median(gui) * 1000
    figures["connect_python_ms"] = statistics.median(py) * 1000
    figures["connect_ratio"] = statistics.median(gui) / statistics.median(py)

    if args.bench_helper:
        r = subprocess.run([args.bench_helper, "--set-connection", "localhost:%d" % port, USER],
                           input=PASSWORD + "\n", capture_output=True, text=True,
                           env=dict(session.env), timeout=10 * D)
        if r.returncode != 0:
            raise AssertionError("the SetConnection rounds failed: %s" % r.stderr[-400:])
        for line in r.stdout.splitlines():
            name, value = line.split()
            figures[name] = float(value)
    with open(args.bench, "w") as f:
        for name, value in sorted(figures.items()):
            f.write("%s %.3f\n" % (name, value))
    for name, value in sorted(figures.items()):
        print("%s %.3f" % (name, value), flush=True)


def serve(run):
    """The checks' one set-up and ending: this check's network namespace and GUI session,
    the server's user and VMs, zorvik-rivur on a loopback port; run(session, port) runs
    the checks; afterwards the daemon, the user's processes and the session end, and the
    exit status says whether any check failed."""
    enter_network_namespace()
    guiharness.enter_session()
    try:
        port = set_up_server()
    except AssertionError as e:
        guiharness.skip(str(e))
    session = guiharness.Session()
    session.share_with_bus()
    inetd = subprocess.Popen(["systemd-socket-activate", "--inetd", "-a", "-l",
                              "127.0.0.1:%d" % port, RIVUR], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        guiharness.until(lambda: (":%d " % port) in subprocess.run(
            ["ss", "-ltnH"], capture_output=True, text=True, timeout=D).stdout + " ",
            "the daemon's listener")
        run(session, port)
    finally:
        inetd.terminate()
        try:
            inetd.wait(5)
        except subprocess.TimeoutExpired:
            inetd.kill()
            inetd.wait()
        end_user_processes()
        session.close()
    sys.exit(1 if failures else 0)


def main():
    def run(session, port):
        if args.bench:
            bench(session, port)
            return
        only = os.environ.get("REMOTE_CHECKS", "").split()
        for name, check in (("dialog", check_dialog), ("complete", check_complete),
                            ("plugin", check_plugin),
                            ("refused", check_complete_refused), ("cancel", check_cancel),
                            ("other-host", check_other_host),
                            ("markup", check_markup),
                            ("list", check_list), ("empty", check_empty_list),
                            ("devices", check_devices),
                            ("server-settings", check_server_settings)):
            if only and name not in only:
                continue
            print("-- " + name, flush=True)
            check(session, port)
    serve(run)

if __name__ == "__main__":
    main()
