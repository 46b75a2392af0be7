#!/usr/bin/env python3
"""lumetui's start-up as a user meets it, on private Xvfb displays: the EULA asked once
(declined by a click: status 0 and nothing kept; accepted: remembered), the window with
the welcome page, menus and tool bars, the start-up roads of the command line, the one
"Open Virtual Machine" chooser, the application menu read through AT-SPI while it shows,
single-instance About and Preferences, the Upgrade item's browser, and the per-display
GUI daemon (started once per display, its socket's exact path, a missing program, one
that cannot be started, the plug-in's own daemon program, a stale socket, a listener that
comes late)."""
import argparse
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("--program", required=True)
ap.add_argument("--harness", required=True)
ap.add_argument("--only", default="")
args = ap.parse_args()
sys.path.insert(0, args.harness)
import guiharness  # noqa: E402

BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(args.program)))))
DAEMON = os.path.join(BUILD, "apps", "lumetui-daemon", "lumetui-daemon")
CORE = os.path.join(BUILD, "lib", "libzirozezozeviv.so")
PICTURES = os.path.join(BUILD, "apps", "lumetui", "linux", "pictures")
EULA = "Zorvik Lumet License Agreement"
WINDOW = "Zorvik Lumet"
PRODUCT_KEY = {"lumetui": "Zorvik_Lumet", "zorvik-dalcon": "Zorvik_Remote_Console_Plug_in"}
D = guiharness.DEADLINE

failures = []


def fail(text):
    print("FAIL: " + text, flush=True)
    failures.append(text)


class User:
    """A fresh home and temporary directory, a staged library directory, and the
    environment lumetui runs with."""
    count = 0

    def __init__(self, session, daemon=DAEMON, accepted=True, path_extra=None):
        User.count += 1
        root = os.path.join(os.environ["GUI_NS_ROOT"], "u%d" % User.count)
        self.home = os.path.join(root, "home")
        self.tmp = os.path.join(root, "tmp")
        self.lib = os.path.join(root, "lib")
        for d in (self.home, self.tmp, os.path.join(self.lib, "bin")):
            os.makedirs(d, mode=0o700)
        if daemon is not None:
            os.symlink(daemon, os.path.join(self.lib, "bin", "lumetui-daemon"))
        # The pictures and icons, where the installation puts them in the library directory.
        if os.path.isdir(PICTURES):
            for entry in os.listdir(PICTURES):
                if not entry.startswith("."):
                    os.symlink(os.path.join(PICTURES, entry), os.path.join(self.lib, entry))
        if accepted:
            self.accept_eula("lumetui")
        # The start page's web fetch reaches only a closed loopback port.
        os.makedirs(os.path.join(self.home, ".zorvik"), exist_ok=True)
        with open(os.path.join(self.home, ".zorvik", "config"), "w") as f:
            f.write('url.infoHost = "127.0.0.1:1"\n')
        self.env = dict(session.env, HOME=self.home, TMPDIR=self.tmp)
        if path_extra:
            self.env["PATH"] = path_extra + ":" + self.env["PATH"]
        self.session = session
        # The library directory comes from the host's configuration (a private /etc).
        with open("/etc/zorvik/config", "w") as f:
            f.write('libdir = "%s"\n' % self.lib)

    def accept_eula(self, name):
        os.makedirs(os.path.join(self.home, ".zorvik"), exist_ok=True)
        with open(os.path.join(self.home, ".zorvik", "preferences"), "a") as f:
            f.write('pref.eula.%s = "TRUE"\n' % PRODUCT_KEY[name])

    def prefs(self):
        try:
            with open(os.path.join(self.home, ".zorvik", "preferences")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, argv=(), name="lumetui", env=None, strace=None):
        exe = args.program if name == "lumetui" else \
            os.path.join(os.path.dirname(args.program), name)
        cmd = [exe] + list(argv)
        if strace:
            cmd = ["strace", "-f", "-qq", "-s", "4096", "-e", "trace=execve", "-o", strace] + cmd
        # Into a file, never a pipe nobody reads: a full pipe would stop the program (and
        # the daemon it starts, which inherits it).
        out = open(os.path.join(self.home, "out-%d" % len(self.session.procs)), "w+")
        p = subprocess.Popen(cmd, env=dict(self.env, **(env or {})), stdout=out,
                             stderr=subprocess.STDOUT, text=True)
        p.out = out
        self.session.procs.append(p)
        return p

    def log(self, p, log_name="lumetui"):
        pid = p.pid
        if p.args[0] == "strace":
            # Under strace the program is the tracer's child.
            try:
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    pid = int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                return ""
        hits = glob.glob(os.path.join(self.tmp, "**", "%s-%d.log" % (log_name, pid)),
                         recursive=True)
        if not hits:
            return ""
        with open(hits[0], errors="replace") as f:
            return f.read()

    def wait_log(self, p, text, log_name="lumetui", timeout=D):
        try:
            return guiharness.until(lambda: text in self.log(p, log_name), repr(text), timeout)
        except AssertionError:
            return False


def stop(p, sig=signal.SIGINT):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(D)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return p.returncode


def search(session, title, visible=True, timeout=D):
    """X windows titled exactly title (waited for up to timeout; [] when none)."""
    argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + \
        ["--name", "^%s$" % re.escape(title)]

    def find():
        r = subprocess.run(argv, env=session.env, capture_output=True, text=True, timeout=D)
        return r.stdout.split()
    try:
        return guiharness.until(find, "window %r" % title, timeout)
    except AssertionError:
        return []


def count_windows(session, title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                        "^%s$" % re.escape(title)], env=session.env, capture_output=True,
                       text=True, timeout=D)
    return len(r.stdout.split())


def click_at(session, acc):
    import pyatspi
    ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    session.xdotool("mousemove", "--sync", str(ext.x + ext.width // 2),
                    str(ext.y + ext.height // 2), "click", "1")


def not_blank(path):
    r = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True,
                       timeout=D)
    return r.returncode == 0 and int(r.stdout.strip() or "0") > 1


def safe_tmp(user, p):
    """The private temporary directory the program logs into (the daemon's too)."""
    hits = glob.glob(os.path.join(user.tmp, "**", "lumetui-*.log"), recursive=True)
    return os.path.dirname(hits[0]) if hits else None


def listening(path):
    r = subprocess.run(["ss", "-xlH"], capture_output=True, text=True, timeout=D)
    return any(f == path for line in r.stdout.splitlines() for f in line.split())


def log_path(user, p):
    hits = glob.glob(os.path.join(user.tmp, "**", "lumetui-%d.log" % p.pid), recursive=True)
    return hits[0] if hits else ""


def url_get(topic, with_params, log_file, home=None):
    """The core library's help link, asked of the library itself in a process of its own
    (a sanitized build wants its runtime loaded first), with the log file the GUI set."""
    code = ("import ctypes, sys\n"
            "core = ctypes.CDLL(sys.argv[1])\n"
            "core.Preference_Init()\n"
            "core.URL_Get.restype = ctypes.c_void_p\n"
            "core.URL_SetParam(1, sys.argv[4].encode())\n"
            "p = core.URL_Get(int(sys.argv[2]), int(sys.argv[3]))\n"
            "print(ctypes.string_at(p).decode() if p else '')\n")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    if home is not None:
        # The user's configuration names the web host.
        env["HOME"] = home
    asan = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True,
                          text=True).stdout.strip() if shutil.which("gcc") else ""
    if os.path.isabs(asan):
        env["LD_PRELOAD"] = asan
    r = subprocess.run([sys.executable, "-c", code, CORE, str(topic), str(int(with_params)),
                        log_file], capture_output=True, text=True, env=env, timeout=D)
    return r.stdout.strip()


def of_this_check(pid):
    """Whether the process at pid runs with a home under this check's root: a pid read
    from ss or a file is no child of the check's, and may by now be someone else's."""
    root = ("HOME=" + os.environ["GUI_NS_ROOT"]).encode()
    return any(w == root or w.startswith(root + b"/")
               for w in guiharness.proc_words(pid, "environ"))


def end_daemons(prefix=None):
    """Ends the daemons (by the pids that hold their sockets) this check's GUIs started:
    a daemon outlives the GUI that started it."""
    prefix = prefix or os.environ["GUI_NS_ROOT"]
    r = subprocess.run(["ss", "-xlpH"], capture_output=True, text=True, timeout=D)
    for line in r.stdout.splitlines():
        if any(f.startswith(prefix) and "/lumetui-daemon-" in f for f in line.split()):
            for pid in set(re.findall(r"pid=(\d+)", line)):
                guiharness.signal_if(int(pid), signal.SIGTERM, of_this_check)


def daemon_execs(trace):
    with open(trace) as f:
        return [line for line in f if "execve(" in line and "lumetui-daemon" in line
                and "= 0" in line]


# --- the EULA -----------------------------------------------------------------------

def check_eula(session):
    import pyatspi
    user = User(session, accepted=False)
    p = user.start()
    if not search(session, EULA) or not wait_app(p):
        fail("eula: no dialog titled %r" % EULA)
        stop(p)
        return
    dlg = find(p, pyatspi.ROLE_DIALOG, EULA)
    decline = find(p, pyatspi.ROLE_PUSH_BUTTON, "I do not accept")
    accept = find(p, pyatspi.ROLE_PUSH_BUTTON, "I accept")
    if dlg is None or decline is None or accept is None:
        fail("eula: the dialog's tree: %s" % guiharness.dump(8))
    else:
        session.shot(search(session, EULA)[0], os.path.join(os.getcwd(), "startup-eula.png"))
        if search(session, WINDOW, timeout=0.5):
            fail("eula: the window showed before the answer")
        click_at(session, decline)
        try:
            status = p.wait(D)
        except subprocess.TimeoutExpired:
            status = None
        if status != 0:
            fail("eula: declining ended with %r" % status)
        if "pref.eula" in user.prefs():
            fail("eula: declining recorded %r" % user.prefs())
    stop(p)

    # Accepted: the window with its welcome page; the acceptance is kept.
    p = user.start()
    accept = find(p, pyatspi.ROLE_PUSH_BUTTON, "I accept")
    if accept is None:
        fail("eula: not asked again after a decline")
        stop(p)
        return
    click_at(session, accept)
    wins = search(session, WINDOW)
    if not wins:
        fail("eula: accepting showed no window")
    if 'pref.eula.Zorvik_Lumet = "TRUE"' not in user.prefs():
        fail("eula: accepting recorded %r" % user.prefs())
    stop(p)

    # The next start asks nothing.
    p = user.start()
    if not search(session, WINDOW):
        fail("eula: the second start showed no window")
    if count_windows(session, EULA):
        fail("eula: asked again after it was accepted")
    stop(p)

    # Return, typed into the dialog as it comes up, accepts; the agreement's own text is
    # there to read.
    fresh = User(session, accepted=False)
    p = fresh.start()
    if not search(session, EULA) or find(p, pyatspi.ROLE_PUSH_BUTTON, "I accept") is None:
        fail("eula: no dialog for Return")
    else:
        text = find(p, pyatspi.ROLE_TEXT, "", timeout=D)
        body = text.queryText().getText(0, -1) if text is not None else ""
        if not body.startswith("END-USER LICENSE AGREEMENT FOR Zorvik Lumet") or \
                "No warranty." not in body:
            fail("eula: the dialog shows no licence: %r" % body[:200])
        session.xdotool("key", "Return")
        if not search(session, WINDOW):
            fail("eula: Return did not accept: status %r" % p.poll())
        if 'pref.eula.Zorvik_Lumet = "TRUE"' not in fresh.prefs():
            fail("eula: Return recorded %r" % fresh.prefs())
    stop(p)

    # The plug-in never asks, even in a fresh home.
    fresh = User(session, accepted=False)
    p = fresh.start(name="zorvik-dalcon")
    if not fresh.wait_log(p, "dalcon: remote open of", "dalcon"):
        fail("eula: zorvik-dalcon did not start up: %r" % fresh.log(p, "dalcon")[-800:])
    if count_windows(session, "Zorvik Remote Console Plug-in License Agreement"):
        fail("eula: zorvik-dalcon asked for the EULA")
    stop(p)


# --- start-up roads -----------------------------------------------------------------

def check_roads(session):
    import pyatspi
    user = User(session)
    p = user.start()
    wins = search(session, WINDOW)
    if not wins:
        fail("roads: no arguments: no window")
    else:
        page = find(p, pyatspi.ROLE_PUSH_BUTTON,
                                     "Open an existing Virtual Machine")
        if page is None or not page.getState().contains(pyatspi.STATE_SHOWING):
            fail("roads: no arguments: the welcome page is not showing")
        shot = session.shot(wins[0], os.path.join(os.getcwd(), "startup-window.png"))
        if not not_blank(shot):
            fail("roads: no arguments: the window's shot is blank")
        # Its questions belong to the window.
        if not user.wait_log(p, "WebUpdate: check for product 5 (on start-up yes, manual no, "
                                "with a dialog manager)"):
            fail("roads: no arguments: no update check with the window's dialog manager")
        if find(p, pyatspi.ROLE_LABEL, "Commands") is None:
            fail("roads: no arguments: the start page has no Commands header")
        # Closing the window through the window manager, with no VM open, quits.
        subprocess.run(["wmctrl", "-i", "-c", "0x%x" % int(wins[0])], env=session.env,
                       timeout=D)
        try:
            status = p.wait(D)
        except subprocess.TimeoutExpired:
            status = None
        if status != 0 or "close requested with no VM open" not in user.log(p):
            fail("roads: closing the window ended with %r: %r" % (status, user.log(p)[-500:]))
    stop(p)

    vm = os.path.join(user.home, "vm.kyrn")
    # (arguments, the log's line for the road, whether the update check runs)
    rows = [
        (["vm.kyrn"], "Opening local VM: [path vm.kyrn]", True),
        (["--host=srv.example", vm], "remote open of %s on srv.example requested" % vm, True),
        (["--new"], "the VM-creation dialog", True),
        # By managed-object id with a clone ticket: the datacenter asks for the existing
        # session ("hijack") or is only noted (no server listens: the open fails).
        (["--host=127.0.0.1:1", "-M", "-p", "ticket-7f3a", "-d", "hijack", "vm-17"],
         "Hijacking existing SOAP session", True),
        (["--host=127.0.0.1:1", "-M", "-p", "ticket-7f3a", "-d", "elsewhere", "vm-17"],
         "Ignoring datacenter argument: elsewhere", True),
        # Embedded: the session drives the rest; nothing of the command line is opened.
        (["--ipc", "7", vm], "embedded on descriptor 7", False),
    ]
    for argv, text, update in rows:
        # A server without a login asks for it, a missing VM gets its open error and the
        # creation dialog belongs to the main window: each brings the main window along.
        window = any(a.startswith("--host=") for a in argv) or argv in (["vm.kyrn"], ["--new"])
        p = user.start(argv)
        if not user.wait_log(p, text):
            fail("roads: %s: no %r in the log" % (argv, text))
        if update and not user.wait_log(p, "WebUpdate: check"):
            fail("roads: %s: no update check" % argv)
        if not update and ("WebUpdate: check" in user.log(p) or "open of" in user.log(p)):
            fail("roads: %s: the road went on: %r" % (argv, user.log(p)[-500:]))
        if "-M" in argv and ("Opening remote VM: [host=127.0.0.1:1, moid=vm-17, cloneticket]"
                             not in user.log(p) or "ticket-7f3a" in user.log(p)):
            fail("roads: %s: not opened by id without the ticket: %r" % (argv, user.log(p)[-800:]))
        # A window due comes with its dialog, a moment after the road's log line.
        if bool(search(session, WINDOW) if window else count_windows(session, WINDOW)) != window:
            fail("roads: %s: the window %s" % (argv, "is missing" if window else "showed"))
        # Embedded, SIGINT belongs to the embedding session: it only re-arms.
        stop(p, signal.SIGTERM if "--ipc" in argv else signal.SIGINT)

    # The stock-ID list: answering it (Escape, typed into it) quits.
    p = user.start(["-L"])
    wins = search(session, "Stock IDs")
    fault = wins and session.focus_fault(wins[0], "roads: -L")
    if not wins:
        fail("roads: -L: no stock-ID dialog (status %r): %s" % (p.poll(), user.log(p)[-600:]))
    elif fault:
        fail(fault)
    else:
        session.xdotool("key", "Escape")
        try:
            if p.wait(D) != 0:
                fail("roads: -L: answering ended with %r: %s" % (p.returncode,
                                                                 (p.out.seek(0) or
                                                                  p.out.read()[-1500:])))
        except subprocess.TimeoutExpired:
            fail("roads: -L: answering did not quit")
    stop(p)

    # The shipped theme, asked for with exactly "yes" or "force".
    p = user.start()
    user.wait_log(p, "lumetui: GTK theme ")
    plain = re.search(r"lumetui: GTK theme (.*)", user.log(p)).group(1)
    stop(p)
    for value, want in (("yes", "Default"), ("force", "Default"), ("YES", plain)):
        p = user.start(env={"ZORVIK_USE_SHIPPED_GTK": value})
        user.wait_log(p, "lumetui: GTK theme ")
        got = re.search(r"lumetui: GTK theme (.*)", user.log(p))
        if got is None or got.group(1) != want:
            fail("roads: ZORVIK_USE_SHIPPED_GTK=%s gave the theme %r, not %r"
                 % (value, got and got.group(1), want))
        stop(p)


def check_chooser(session):
    import pyatspi
    user = User(session)
    p = user.start()
    if not search(session, WINDOW) or not wait_app(p):
        import pyatspi
        fail("chooser: no window (pid %d; applications %r)" % (p.pid, [
            (a.name, a.get_process_id()) for a in pyatspi.Registry.getDesktop(0)
            if a is not None]))
        stop(p)
        return
    button = find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
    if button is None:
        fail("chooser: no Open button: %s" % guiharness.dump(6))
        stop(p)
        return
    for _ in range(2):
        button.queryAction().doAction(0)
        search(session, "Open Virtual Machine")
    choosers = pyatspi.findAllDescendants(app_of(p), lambda a: a is not None and a.getRole() in (
        pyatspi.ROLE_FILE_CHOOSER, pyatspi.ROLE_DIALOG) and a.name == "Open Virtual Machine")
    if len(choosers) != 1 or count_windows(session, "Open Virtual Machine") != 1:
        fail("chooser: %d chooser(s) after two requests" % len(choosers))
    else:
        combos = pyatspi.findAllDescendants(choosers[0], lambda a: a is not None and
                                            a.getRole() == pyatspi.ROLE_COMBO_BOX)
        names = [c.name for c in combos]
        if "Virtual machine configurations" not in names:
            fail("chooser: the selected filter is not the VM filter: %r" % names)
    stop(p)


# --- menus --------------------------------------------------------------------------

SEP = ("separator", "", True)
FULL_MENU = [
    ("menu item", "Help", True), ("menu item", "Upgrade to Dovrane...", True),
    ("menu item", "About", True), SEP,
    # The view's choice of page, as the view labels it.
    ("check menu item", "Console", True), ("check menu item", "Appliance", True),
    ("check menu item", "Tuvex", True), SEP,
    ("menu item", "Preferences", True), ("menu item", "Shared Folders", True), SEP,
    ("menu item", "Change Password", False), ("menu", "Snapshot", False),
    ("menu", "Troubleshoot", True), SEP,
    # The placeholder "ExtHolder" (its two hidden bounds) and the separator after it,
    # hidden while the placeholder is empty.
    ("separator", "", False), ("separator", "", False), ("separator", "", False),
    ("check menu item", "Work Offline", False), ("menu item", "Quit", True),
]
# Two empty placeholders around a separator: GTK hides all five.
DEVICES_MENU = [("separator", "", False)] * 5


def menu_items(menu):
    import pyatspi
    out = []
    for c in menu:
        if c is None or c.getRole() == pyatspi.ROLE_TEAROFF_MENU_ITEM or c.name == "Empty":
            continue
        out.append((c.getRoleName(), c.name, c.getState().contains(pyatspi.STATE_VISIBLE)))
    return out


def pump():
    """Lets the accessibility library take in the bus's news (applications that came or
    went): without a main loop of its own this process would not hear of them."""
    from gi.repository import GLib
    ctx = GLib.MainContext.default()
    for _ in range(100):
        if not ctx.iteration(False):
            break


def app_of(p):
    import pyatspi
    pump()
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == p.pid:
                return app
        except Exception:
            continue
    return None


def wait_app(p, timeout=2 * D):
    """Until the program's accessibility bridge has registered it (slow on a busy machine)."""
    try:
        return guiharness.until(lambda: app_of(p), "pid %d in the AT-SPI tree" % p.pid,
                                timeout, 0.1)
    except AssertionError:
        return None


def find(p, role, name, timeout=D):
    """The accessible of the program p with the role and name, or None."""
    import pyatspi

    def look():
        app = app_of(p)
        if app is None:
            return None
        try:
            return pyatspi.findDescendant(app, lambda a: a is not None and a.getRole() == role
                                          and a.name == name, True)
        except Exception:
            return None
    try:
        return guiharness.until(look, "%r in pid %d" % (name, p.pid), timeout, 0.1)
    except AssertionError:
        return None


def open_menu(session, user, p, title, menu_name, right=0):
    """The menu opened with F10 (and Right presses), as AT-SPI reads it while it shows."""
    import pyatspi
    wins = search(session, title)
    if not wins or not wait_app(p):
        return None
    session.xdotool("windowactivate", "--sync", wins[0])
    session.xdotool("key", "F10")
    for _ in range(right):
        session.xdotool("key", "Right")
    return find(p, pyatspi.ROLE_MENU, menu_name)


def check_menus(session):
    import pyatspi
    user = User(session)
    p = user.start()
    menu = open_menu(session, user, p, WINDOW, "Zorvik Lumet")
    if menu is None:
        fail("menus: no application menu: %s" % guiharness.dump(6))
        stop(p)
        return
    got = menu_items(menu)
    if got != FULL_MENU:
        fail("menus: the full form reads %r" % got)
    session.xdotool("key", "Right")
    devices = find(p, pyatspi.ROLE_MENU, "Devices")
    if devices is None or menu_items(devices) != DEVICES_MENU:
        fail("menus: the Devices menu reads %r" % (devices and menu_items(devices)))
    session.xdotool("key", "Escape")

    # About and Preferences, chosen twice each: one window each.
    for item, title in (("About", "About Zorvik Lumet"), ("Preferences", "Preferences")):
        acc = find(p, pyatspi.ROLE_MENU_ITEM, item)
        for _ in range(2):
            acc.queryAction().doAction(0)
            search(session, title)
        n = count_windows(session, title)
        if n != 1:
            fail("menus: %s chosen twice gave %d window(s)" % (item, n))

    # Upgrade: the browser gets exactly the core library's help link for topic 151.
    browser = os.path.join(user.home, "browser")
    seen = os.path.join(user.home, "browser.seen")
    with open(browser, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.seen\"\n")
    os.chmod(browser, 0o755)
    stop(p)
    p = user.start(env={"BROWSER": browser})
    search(session, WINDOW)
    upgrade = find(p, pyatspi.ROLE_MENU_ITEM, "Upgrade to Dovrane...")
    upgrade.queryAction().doAction(0)
    try:
        guiharness.until(lambda: os.path.exists(seen) and open(seen).read().endswith("\n"),
                         "the browser's record")
        got = open(seen).read().split("\n")[:2]
    except AssertionError:
        got = None
    want = url_get(151, True, log_path(user, p), user.home)
    if got != ["1", want]:
        fail("menus: Upgrade opened %r, not %r" % (got, want))
    # F1: the help's first page (no topic) reaches the browser.
    os.unlink(seen)
    wins = search(session, WINDOW)
    session.xdotool("windowactivate", "--sync", wins[0])
    session.xdotool("key", "F1")
    try:
        guiharness.until(lambda: os.path.exists(seen) and open(seen).read().endswith("\n"),
                         "the browser's record of the help")
        got = open(seen).read().split("\n")[:2]
    except AssertionError:
        got = None
    if got != ["1", "http://127.0.0.1:1/help"]:
        fail("menus: F1 opened %r, not the help's first page" % got)
    stop(p)

    # No browser can start: the user is told, over the window.
    for name, path in (("no launcher", os.path.join(user.home, "empty-bin")),
                       ("no browser", None)):
        env = {"BROWSER": ""}
        if path is not None:
            os.makedirs(path, exist_ok=True)
            env["PATH"] = path
        elif shutil.which("xdg-open") is None:
            print("menus: xdg-open is not installed; the launcher's failure is not tried",
                  flush=True)
            continue
        p = user.start(env=env)
        wins = search(session, WINDOW)
        if not wins:
            fail("menus: %s: no window" % name)
            stop(p)
            continue
        session.xdotool("windowactivate", "--sync", wins[0])
        session.xdotool("key", "F1")
        label = find(p, pyatspi.ROLE_LABEL,
                     "Unable to open a web browser for http://127.0.0.1:1/help.")
        if label is None:
            fail("menus: %s: F1 told nothing: %s" % (name, user.log(p)[-800:]))
        stop(p)

    # A program "zorvik" on the search path hides Upgrade.
    bindir = os.path.join(user.home, "bin")
    os.makedirs(bindir)
    shutil.copy("/bin/true", os.path.join(bindir, "zorvik"))
    user.env["PATH"] = bindir + ":" + user.env["PATH"]
    p = user.start()
    menu = open_menu(session, user, p, WINDOW, "Zorvik Lumet")
    got = menu and [i for i in menu_items(menu) if i[1].startswith("Upgrade")]
    if got != [("menu item", "Upgrade to Dovrane...", False)]:
        fail("menus: with zorvik on PATH Upgrade reads %r" % got)
    stop(p)

    # The plug-in's reduced form cannot be read here: its window shows only once the
    # remote open has a VM, and an unshown window's menus are not in the AT-SPI tree.


# --- the daemon ---------------------------------------------------------------------

def check_daemon(session, other):
    if not os.access(DAEMON, os.X_OK):
        fail("daemon: %s is not built" % DAEMON)
        return
    user = User(session)
    trace = os.path.join(user.home, "trace1")
    p1 = user.start(strace=trace)
    if not user.wait_log(p1, "IPCLumetDispatch::Init: connected"):
        fail("daemon: the first GUI did not connect: %r" % user.log(p1)[-600:])
    tmp = safe_tmp(user, p1)
    path = os.path.join(tmp or "", "lumetui-daemon-" + session.display)
    if not listening(path):
        fail("daemon: nothing listens at %s" % path)
    execs = daemon_execs(trace)
    want = 'execve("%s", ["%s"], ' % ((os.path.join(user.lib, "bin", "lumetui-daemon"),) * 2)
    if len(execs) != 1 or want not in execs[0]:
        fail("daemon: the first GUI started %r" % execs)

    trace2 = os.path.join(user.home, "trace2")
    p2 = user.start(strace=trace2)
    if not user.wait_log(p2, "IPCLumetDispatch::Init: connected"):
        fail("daemon: the second GUI did not connect")
    if daemon_execs(trace2):
        fail("daemon: the second GUI started another daemon")

    # Another display: a daemon of its own.
    env_other = dict(user.env, DISPLAY=other.display)
    p3 = subprocess.Popen([args.program], env=env_other, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    session.procs.append(p3)
    path3 = os.path.join(tmp or "", "lumetui-daemon-" + other.display)
    try:
        guiharness.until(lambda: listening(path3), "a daemon for %s" % other.display)
    except AssertionError:
        fail("daemon: the GUI on %s started no daemon of its own" % other.display)
    for p in (p3, p2, p1):
        stop(p)

    # The daemon gone: the GUI logs it and runs on (this GUI is not traced, so the
    # daemon it reaches is an ordinary process).
    p1 = user.start()
    if not user.wait_log(p1, "IPCLumetDispatch::Init: connected"):
        fail("daemon: a GUI did not reach the running daemon")

    holder = [line for line in subprocess.run(["ss", "-xlpH"], capture_output=True, text=True)
              .stdout.splitlines() if path in line.split()]
    pids = re.findall(r"pid=(\d+)", holder[0]) if holder else []
    if pids:
        guiharness.signal_if(int(pids[0]), signal.SIGTERM, of_this_check)
        if not user.wait_log(p1, "the daemon went away"):
            fail("daemon: the GUI did not notice the daemon (%s) had gone: %r %r" % (
                holder, os.path.exists("/proc/" + pids[0]), user.log(p1)[-500:]))
        if p1.poll() is not None:
            fail("daemon: the GUI ended with its daemon")
    else:
        fail("daemon: no process holds %s" % path)
    stop(p1)
    end_daemons()


def check_daemon_edges(session):
    # A missing daemon program: one log line, and the GUI runs on.
    user = User(session, daemon=None)
    p = user.start()
    if not user.wait_log(p, "Unable to launch lumetui-daemon: File does not exist."):
        fail("daemon: a missing program gave no log line")
    if not search(session, WINDOW) or p.poll() is not None:
        fail("daemon: without the program the GUI did not run on")
    stop(p)

    # A daemon program that cannot be started: the spawn's own error in the log, no
    # connection tried, and the GUI runs on.
    user = User(session, daemon=None)
    broken = os.path.join(user.lib, "bin", "lumetui-daemon")
    with open(broken, "w") as f:
        f.write("#!/nonexistent/interpreter\n")
    os.chmod(broken, 0o755)
    p = user.start()
    if not user.wait_log(p, "Unable to launch lumetui-daemon: Failed to execute child process"):
        fail("daemon: a program that cannot start gave no log line: %r" % user.log(p)[-600:])
    if not search(session, WINDOW) or p.poll() is not None:
        fail("daemon: after the failed start the GUI did not run on")
    if "connecting to the daemon" in user.log(p):
        fail("daemon: a connection was tried after the failed start")
    stop(p)

    # The plug-in starts its own daemon program, found beside its own files (its library
    # directory is its program's parent directory), at the same socket name.
    user = User(session, daemon=None)
    plugin = os.path.join(user.home, "plugin")
    for d in ("linux", "bin"):
        os.makedirs(os.path.join(plugin, d))
    exe = os.path.join(plugin, "linux", "zorvik-dalcon")
    shutil.copy(args.program, exe)
    os.symlink(DAEMON, os.path.join(plugin, "bin", "zorvik-dalcon-daemon"))
    out = open(os.path.join(user.home, "out-plugin"), "w+")
    p = subprocess.Popen([exe], env=user.env, stdout=out, stderr=subprocess.STDOUT)
    session.procs.append(p)
    want = os.path.join(plugin, "bin", "zorvik-dalcon-daemon")
    user.wait_log(p, "dalcon: started ", log_name="dalcon")
    got = re.findall(r"dalcon: started (\S+)", user.log(p, "dalcon"))
    if [os.path.normpath(g) for g in got] != [want]:
        fail("daemon: the plug-in started %r, not its own daemon %s: %r"
             % (got, want, user.log(p, "dalcon")[-800:]))
    if not user.wait_log(p, "IPCLumetDispatch::Init: connected", log_name="dalcon"):
        fail("daemon: the plug-in did not reach its daemon: %r" % user.log(p, "dalcon")[-800:])
    tmp = os.path.dirname(glob.glob(os.path.join(user.tmp, "**", "dalcon-%d.log" % p.pid),
                                    recursive=True)[0])
    if not listening(os.path.join(tmp, "lumetui-daemon-" + session.display)):
        fail("daemon: nothing listens at the plug-in's socket")
    stop(p)
    end_daemons()

    # A stale socket left by an ended daemon: a new daemon replaces it.
    user = User(session)
    p = user.start()
    user.wait_log(p, "IPCLumetDispatch::Init: connected")
    tmp = safe_tmp(user, p)
    stop(p)
    path = os.path.join(tmp, "lumetui-daemon-" + session.display)
    for line in subprocess.run(["ss", "-xlpH"], capture_output=True, text=True).stdout.splitlines():
        if path in line.split():
            for pid in re.findall(r"pid=(\d+)", line):
                guiharness.signal_if(int(pid), signal.SIGKILL, of_this_check)
    guiharness.until(lambda: not listening(path), "the daemon to end")
    if not os.path.exists(path):
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()
    p = user.start()
    if not user.wait_log(p, "IPCLumetDispatch::Init: connected"):
        fail("daemon: a stale socket kept the GUI from its daemon: %r" % user.log(p)[-600:])
    if "started " + os.path.join(user.lib, "bin", "lumetui-daemon") not in user.log(p):
        fail("daemon: no daemon was started over the stale socket")
    stop(p)
    for line in subprocess.run(["ss", "-xlpH"], capture_output=True, text=True).stdout.splitlines():
        if path in line.split():
            for pid in re.findall(r"pid=(\d+)", line):
                guiharness.signal_if(int(pid), signal.SIGTERM, of_this_check)

    # A listener that comes late is reached at the client's retries: 100 ms, then 10 s.
    for late, first_retry, second_retry in ((0.05, 0.1, None), (5.0, 0.1, 10.0)):
        user = User(session, daemon=None)
        late_daemon = os.path.join(user.lib, "bin", "lumetui-daemon")
        record = os.path.join(user.home, "listener")
        with open(late_daemon, "w") as f:
            # It listens at the GUI's socket path late seconds after it starts, then notes
            # when (seconds of the local day, as the log stamps its lines) and its pid.
            f.write("#!/usr/bin/python3 -SI\n"
                    "import os, socket, time\n"
                    "time.sleep(%r)\n"
                    "d = [os.path.join(os.environ['TMPDIR'], x) for x in "
                    "os.listdir(os.environ['TMPDIR'])][0]\n"
                    "s = socket.socket(socket.AF_UNIX)\n"
                    "s.bind(os.path.join(d, 'lumetui-daemon-' + os.environ['DISPLAY']))\n"
                    "s.listen(4)\n"
                    "t = time.time(); lt = time.localtime(t)\n"
                    "open(%r, 'w').write('%%d %%f' %% (os.getpid(), lt.tm_hour * 3600 + "
                    "lt.tm_min * 60 + lt.tm_sec + t %% 1))\n"
                    "c = s.accept()[0]\n"
                    "time.sleep(60)\n" % (late, record))
        os.chmod(late_daemon, 0o755)
        p = user.start()
        if not user.wait_log(p, "IPCLumetDispatch::Init: connected", timeout=D + 12):
            fail("daemon: a listener %g s late was not reached: %r" % (late, user.log(p)[-800:]))
            stop(p)
            continue
        stamps = []
        for line in user.log(p).splitlines():
            if "IPCLumetDispatch::Init:" in line:
                m = re.match(r"\w+ \d+ (\d+):(\d+):(\d+)\.(\d+):", line)
                t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + \
                    int(m.group(4)) / 1000
                stamps.append((t, "connected" in line))
        pid, listened = open(record).read().split()
        fails = [t for t, ok in stamps if not ok]
        done = [t for t, ok in stamps if ok]
        # The retry that found the listener: the one 100 ms after the first attempt, or the
        # one 10 s after that. Which of the two it was depends on when the retry timer
        # really fired (late on a loaded machine), so the attempts themselves decide; the
        # connection can never come before the listener or before its retry was due.
        t0 = fails[0] if fails else None
        due = None
        if t0 is not None and len(fails) == 1:
            due = t0 + first_retry
        elif t0 is not None and len(fails) == 2 and fails[1] >= t0 + first_retry - 0.01:
            due = t0 + first_retry + 10.0
        if late >= 1 and len(fails) != 2:
            fail("daemon: a listener %g s late was up before the first retry" % late)
        if due is None or not done or not due - 0.01 <= done[0] < due + 2 or \
                float(listened) > done[0] + 0.01:
            fail("daemon: a listener %g s late (up at %s): attempts %r" % (late, listened, stamps))
        stop(p)
        # Not a child of this check's (the GUI started it): signalled only while it is
        # still the listener, whose pid may be someone else's once it has ended.
        guiharness.signal_if(int(pid), signal.SIGTERM,
                             lambda q: late_daemon.encode() in guiharness.proc_words(q, "cmdline"))


CHECKS = [("eula", check_eula), ("roads", check_roads), ("chooser", check_chooser),
          ("menus", check_menus), ("daemon-edges", check_daemon_edges),
          ("daemon", None)]
# The daemon's checks run as a check of their own (startupDaemon_test.py), beside these.
DEFAULT = "eula,roads,chooser,menus"


def main(default=DEFAULT):
    guiharness.enter_session()
    for tool in ("strace", "ss", "identify"):
        if shutil.which(tool) is None:
            guiharness.skip("%s is not installed" % tool)
    os.makedirs("/etc/zorvik", exist_ok=True)
    session = guiharness.Session()
    session.share_with_bus()
    other = None
    wanted = (args.only or default).split(",")
    try:
        for name, check in CHECKS:
            if name not in wanted or check is None:
                continue
            print("-- " + name, flush=True)
            check(session)
            end_daemons()
        if "daemon" in wanted:
            print("-- daemon", flush=True)
            other = guiharness.Session()
            check_daemon(session, other)
    finally:
        end_daemons()
        if other is not None:
            other.close()
        session.close()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
