"""The GUI harness: a private session for GUI checks, as a user would have it.

enter_session() re-runs the calling script inside a private mount namespace
(unshare -m) and dbus-run-session, so that /etc, /run, HOME and TMPDIR are the check's
own and the accessibility bus is a fresh one. Session() then starts an Xvfb of its own
(-displayfd names the display once it accepts connections; -noreset), openbox as the
window manager, and gives the environment under which GTK programs load the
accessibility bridge (GTK_MODULES=gail:atk-bridge). Widgets are read through AT-SPI
(pyatspi); keys and clicks go through XTEST with xdotool: into a main window after
windowactivate --sync, into a dialog once the program has made it active by itself.
Every wait is bounded in count and time; everything started is stopped again.

Exit status 77 means skipped (the reason is printed).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import xwire

SKIP = 77
DEADLINE = 20  # seconds any one wait lasts
TOOLS = ("unshare", "Xvfb", "openbox", "dbus-run-session", "xdotool", "wmctrl", "import",
         "compare")


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def enter_session():
    """Re-runs the script (sys.argv) in the private session; returns inside it."""
    if os.environ.get("GUI_NS_ROOT"):
        set_up_root(os.environ["GUI_NS_ROOT"])
        return
    if os.geteuid() != 0:
        skip("needs root for a private mount namespace")
    for tool in TOOLS:
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        skip("python3-pyatspi is not installed")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        skip("unshare -m refused: %s" % probe.stderr.decode().strip())
    root = tempfile.mkdtemp(prefix="gui-ns-")
    # The session bus starts the accessibility bus with its own environment: without a
    # private runtime directory and home it would put its socket in the caller's home,
    # where checks running side by side would take each other's.
    for d in ("home", "tmp", "xdg"):
        os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
    env = dict(os.environ, GUI_NS_ROOT=root, HOME=os.path.join(root, "home"),
               TMPDIR=os.path.join(root, "tmp"), XDG_RUNTIME_DIR=os.path.join(root, "xdg"))
    try:
        rc = subprocess.run(["unshare", "-m", "--propagation", "private", "dbus-run-session",
                             "--", sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:],
                            env=env).returncode
    finally:
        # The mounts lived in the namespace only; out here these are plain files.
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(rc)


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, capture_output=True)


def set_up_root(root):
    # A private /etc (for /etc/zorvik and PAM) and /run (for /var/run/zorvik).
    sh("cp -a /etc %s/etc && mount --bind %s/etc /etc" % (root, root))
    sh("mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/zorvik")
    for d in ("home", "tmp", "xdg"):
        os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
    os.environ["HOME"] = os.path.join(root, "home")
    os.environ["TMPDIR"] = os.path.join(root, "tmp")
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(root, "xdg")
    # The GUI fetches from the product web site at start-up; a check reaches only the
    # loopback (a closed port unless the check serves one and rewrites this file).
    os.makedirs(os.path.join(root, "home", ".zorvik"), mode=0o700, exist_ok=True)
    with open(os.path.join(root, "home", ".zorvik", "config"), "w") as f:
        f.write('url.infoHost = "127.0.0.1:1"\n')


until = xwire.until  # pred()'s first true value, polled at most timeout seconds
signal_if = xwire.signal_if  # sig to a pid not of this check's own, if it is the one meant
proc_words = xwire.proc_words  # the words of /proc/<pid>/cmdline or environ


class Session:
    """Xvfb and openbox for one check; programs started through it see the session."""

    def __init__(self, size="1024x768x24"):
        self.xvfb, self.display = xwire.start_xvfb(*self.screens(size), timeout=DEADLINE)
        self.env = dict(os.environ, DISPLAY=self.display, GTK_MODULES="gail:atk-bridge",
                        GNOME_ACCESSIBILITY="1", NO_AT_BRIDGE="0")
        os.environ["DISPLAY"] = self.display
        self.procs = []
        self.before_wm()
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until(lambda: subprocess.run(["wmctrl", "-m"], env=self.env,
                                     capture_output=True).returncode == 0, "openbox")

    def screens(self, size):
        """The X server's screen arguments: by default one screen of the size given."""
        return ["-screen", "0", size]

    def before_wm(self):
        """What a kind of session sets up on its X server before the window manager starts."""

    def start(self, argv):
        """A program of the session; its standard output is a pipe read by line()."""
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.procs.append(p)
        return p

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=DEADLINE, check=True).stdout

    def window(self, title):
        """The X window whose title is exactly title, activated for input."""
        wid = until(lambda: self.xdotool("search", "--name", "^%s$" % title).split(),
                    "a window titled %r" % title)[0]
        self.xdotool("windowactivate", "--sync", wid)
        return wid

    def active(self, wid, timeout=DEADLINE):
        """Whether the window wid becomes the active window within the time: a program's
        dialog takes the keyboard by itself, and a check types into it only then (it never
        activates a dialog for the program)."""
        def is_active():
            r = subprocess.run(["xdotool", "getactivewindow"], env=self.env,
                               capture_output=True, text=True, timeout=DEADLINE)
            return r.returncode == 0 and r.stdout.strip() == str(int(wid))
        try:
            return until(is_active, "window %s active" % wid, timeout)
        except AssertionError:
            return False

    def focus_fault(self, wid, what, timeout=DEADLINE):
        """None once the program has made its dialog wid the active window within the time;
        otherwise what went wrong, naming the window active instead."""
        if self.active(wid, timeout):
            return None
        r = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=self.env,
                           capture_output=True, text=True, timeout=DEADLINE)
        return "%s: the program did not make its dialog 0x%x the active window within %d s " \
            "(%s)" % (what, int(wid), timeout, r.stdout.strip() or "no _NET_ACTIVE_WINDOW")

    def dialog(self, title, timeout=DEADLINE):
        """The program's dialog titled exactly title (the newest shown), once the program
        has given it the keyboard; AssertionError when it does not in time."""
        wid = until(lambda: self.xdotool("search", "--onlyvisible", "--name",
                                         "^%s$" % title).split(),
                    "a window titled %r" % title)
        wid = sorted(wid, key=int)[-1]
        fault = self.focus_fault(wid, "the dialog %r" % title, timeout)
        if fault:
            raise AssertionError(fault)
        return wid

    def shot(self, wid, path):
        """import's picture of the X window wid, as a PNG at path."""
        subprocess.run(["import", "-window", str(wid), path], env=self.env, check=True,
                       capture_output=True, timeout=DEADLINE)
        return path

    def share_with_bus(self):
        """Gives the session bus the private home, runtime directory and display: it started
        before they were set, and the accessibility bus it starts on demand would otherwise
        put its socket in the machine's own home, shared with every other session, and not
        live with this display."""
        subprocess.run(["dbus-update-activation-environment", "HOME=" + os.environ["HOME"],
                        "XDG_RUNTIME_DIR=" + os.environ["XDG_RUNTIME_DIR"],
                        "TMPDIR=" + os.environ["TMPDIR"], "DISPLAY=" + self.display],
                       check=True, timeout=DEADLINE)

    def close(self):
        for p in self.procs + [self.wm, self.xvfb]:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def dialog_windows(session, pid):
    """The visible windows of the process that are dialogs (transient for another
    window), in creation order (newest last)."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                       env=session.env, capture_output=True, text=True, timeout=DEADLINE)
    out = []
    for wid in r.stdout.split():
        t = subprocess.run(["xprop", "-id", wid, "WM_TRANSIENT_FOR"], env=session.env,
                           capture_output=True, text=True, timeout=DEADLINE).stdout
        if "window id #" in t:
            out.append(wid)
    return sorted(out, key=int)


def ae(a, b):
    """compare -metric AE: the number of pixels that differ between two pictures."""
    r = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True,
                       text=True, timeout=DEADLINE)
    if r.returncode not in (0, 1):
        raise AssertionError("compare failed: " + r.stderr)
    return int(float(r.stderr.split()[0]))


def line(proc, timeout=DEADLINE):
    """The program's next output line ("" at its end), bounded in time."""
    import select
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        raise AssertionError("no output line within %d s" % timeout)
    return proc.stdout.readline().rstrip("\n")


def accessible(app_name, role, name, timeout=DEADLINE):
    """The accessible of app_name with the role (a pyatspi role) and name, or None."""
    import pyatspi

    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.name != app_name:
                continue
            hit = pyatspi.findDescendant(app, lambda a: a is not None and a.getRole() == role
                                         and a.name == name, True)
            if hit is not None:
                return hit
            if app.getRole() == role and app.name == name:
                return app
        return None

    try:
        return until(find, "%s %r of %s" % (role, name, app_name), timeout)
    except AssertionError:
        return None


def extents(acc):
    """acc's place on the screen: (x, y, width, height)."""
    import pyatspi
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def texts(acc):
    """The names of the labels below acc, in tree order."""
    import pyatspi
    return [a.name for a in pyatspi.findAllDescendants(acc, lambda a: a is not None and
                                                       a.getRole() == pyatspi.ROLE_LABEL)]


def gone(app_name, role, name, timeout=DEADLINE):
    """Whether the accessible has left the tree within the time."""
    import pyatspi

    from gi.repository import GLib

    def absent():
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.name == app_name and pyatspi.findDescendant(
                        app, lambda a: a is not None and a.getRole() == role and a.name == name):
                    return False
            except GLib.GError:
                # The application left while it was being read: its accessibles went with it.
                continue
        return True

    try:
        return until(absent, "%r to leave the tree" % name, timeout, step=0.1)
    except AssertionError:
        return False


def dump(depth=4):
    """The AT-SPI tree as text (application, then role and name per level), for failures."""
    import pyatspi
    out = []

    def walk(acc, level):
        if acc is None or level > depth:
            return
        out.append("  " * level + "%s %r" % (acc.getRoleName(), acc.name))
        for child in acc:
            walk(child, level + 1)

    for app in pyatspi.Registry.getDesktop(0):
        walk(app, 0)
    return "\n".join(out)
