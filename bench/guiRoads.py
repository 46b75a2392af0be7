#!/usr/bin/python3
"""The GUI's roads timed against baselines of the same run, for bench/bench_guiRoads.cc.

  bench/guiRoads.py --build BUILD --case CASE --out FIGURES [--baseline-window PROGRAM]

It runs in the GUI checks' private session (tests/gui/guiharness.py: root, a mount
namespace, Xvfb, openbox, a session bus with the accessibility bridge) with the checks'
users (a staged library directory whose bin/zorvik-kyrn is the stand-in VM process) and
writes "name value" lines to FIGURES. Exit status 77 (with the reason) when something is
missing. Cases:
  startpage   start to the mapped start page, against the baseline window (a 20-line
              gtkmm-2.4 window, PROGRAM --baseline-window), medians of five each; the
              time to "daemon connected" beside it
  fullscreen  F11 to _NET_WM_STATE_FULLSCREEN seen by a watcher (xprop -spy), against the
              baseline window's fullscreen() on F11
  idle        an idle shown VM's window over 10 s, once its daemon connection is made:
              poll-family calls that ended by their time-out (strace -f), those of them
              that the preference module's check of the user's file followed, and all its
              system calls
  frame       exec of "lumetui vm.kyrn" to the console showing the stand-in's frame,
              against mks-parent's xconsole road to the same frame, and a double click on
              the start page's recent row to the same frame, against the exec
  switch      "Next VM" in GUI A until B's window is active (_NET_ACTIVE_WINDOW seen by a
              watcher), against "wmctrl -i -a" on B
Environment: GUIROADS_REPS (default 5) starts of each kind; GUIROADS_PROGRAM runs lumetui
through a wrapper (e.g. a script that execs "perf record ... lumetui"); GUIROADS_DEBUG=1
prints what the watchers saw and keeps the GUI's logs of the frame case under /tmp.
"""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("--build", required=True)
ap.add_argument("--case", required=True)
ap.add_argument("--out", required=True)
ap.add_argument("--baseline-window", default="")
args = ap.parse_args()
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.path.join(SRC, "tests", "gui")
TESTS = os.path.join(SRC, "apps", "lumetui", "linux", "test")
LUMETUI = os.path.join(args.build, "apps", "lumetui", "linux", "lumetui")
sys.path.insert(0, HARNESS)
sys.path.insert(0, TESTS)
# The checks' helpers read their own arguments at import.
_argv = sys.argv
sys.argv = [_argv[0], "--program", LUMETUI, "--harness", HARNESS]
import guiharness  # noqa: E402
import open_road_test as road  # noqa: E402
sys.argv = _argv
st = road.st
road.STANDIN = os.path.join(args.build, "tests", "support", "kyrn-standin", "kyrn-standin")
road.REMOTEMKS = os.path.join(args.build, "mks", "remote", "zorvik-remotemks")
D = 30
REPS = int(os.environ.get("GUIROADS_REPS", "5"))
BASE_TITLE = "bench_guiRoads baseline"
# Closing leaves the VM running and asks nothing.
LEAVE = 'pref.lumetui.confirmQuit = "FALSE"\npref.lumetui.quitAction = "2"\n'
OFF = 'pref.lumetui.confirmQuit = "FALSE"\npref.lumetui.quitAction = "1"\n'
figures = {}


class Failed(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Failed(what)


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def spread(v):
    return (max(v) - min(v)) / median(v) if v and median(v) > 0 else 0.0


def until(pred, what, timeout=D, step=0.002):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise Failed("no %s within %d s" % (what, timeout))
        time.sleep(step)


def run(argv, env):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=D)


class Watch:
    """xprop -spy on one property: every change arrives as a line, stamped on arrival."""

    def __init__(self, env, prop, wid=None):
        argv = ["xprop", "-spy"] + (["-id", str(wid)] if wid else ["-root"]) + [prop]
        self.p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.last = self.next(D)[1]

    def next(self, timeout):
        r, _, _ = select.select([self.p.stdout], [], [], timeout)
        if not r:
            return None, None
        return time.monotonic(), self.p.stdout.readline()

    def until(self, pred, what):
        if pred(self.last):
            return time.monotonic()
        end = time.monotonic() + D
        while time.monotonic() < end:
            t, line = self.next(end - time.monotonic())
            if line is None:
                break
            self.last = line
            if os.environ.get("GUIROADS_DEBUG"):
                print("  watch: %s" % line.strip(), flush=True)
            if pred(line):
                return t
        raise Failed("the watcher saw no %s (last: %r)" % (what, self.last))

    def stop(self):
        self.p.kill()
        self.p.wait()


def active_is(wid):
    return lambda line: line.rstrip().endswith("0x%x" % wid) or \
        ("# 0x%x" % wid) in line or ("0x%x," % wid) in line


class Focus:
    """Which of some top-level windows holds the keyboard focus (the focus window or one of
    its ancestors), read with Xlib: openbox's _NET_ACTIVE_WINDOW turns 0 as soon as the
    console's own window takes the focus, so a property watcher can miss the change."""

    def __init__(self, display, tops):
        from Xlib import display as xdisplay
        self.d = xdisplay.Display(display)
        self.tops = set(tops)

    def holder(self):
        w = self.d.get_input_focus().focus
        for _ in range(64):
            if not hasattr(w, "id") or w.id in (0, 1):
                return None
            if w.id in self.tops:
                return w.id
            try:
                w = w.query_tree().parent
            except Exception:
                return None
        return None

    def until(self, wid, timeout=D):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.holder() == wid:
                return time.monotonic()
            time.sleep(0.0005)
        raise Failed("0x%x never held the focus (%r)" % (wid, self.holder()))


def visible(env, title, pid=None):
    argv = ["xdotool", "search", "--onlyvisible"] + (["--pid", str(pid)] if pid else []) + \
        ["--name", "^%s$" % re.escape(title)]
    return run(argv, env).stdout.split()


# --- the console's frame, read with Xlib -------------------------------------------------

class Frame:
    """Whether a window of the display shows the stand-in's picture pixel for pixel."""

    def __init__(self, display, ppm):
        from Xlib import X, display as xdisplay
        self.X = X
        self.d = xdisplay.Display(display)
        with open(ppm, "rb") as f:
            data = f.read()
        parts = data.split(b"\n", 3)
        self.w, self.h = (int(x) for x in parts[1].split())
        rgb = parts[3]
        want = bytearray(self.w * self.h * 4)
        want[0::4] = rgb[2::3]
        want[1::4] = rgb[1::3]
        want[2::4] = rgb[0::3]
        self.want = bytes(want)
        self.mask = None

    def windows(self, top):
        out, stack = [], [top]
        for _ in range(10000):
            if not stack:
                break
            w = stack.pop()
            try:
                g = w.get_geometry()
                if g.width == self.w and g.height == self.h:
                    out.append(w)
                stack.extend(w.query_tree().children)
            except Exception:
                continue
        return out

    def shown(self, top_id):
        top = self.d.create_resource_object("window", top_id)
        for w in self.windows(top):
            try:
                img = w.get_image(0, 0, self.w, self.h, self.X.ZPixmap, 0xffffffff)
            except Exception:
                continue
            got = img.data
            if len(got) != len(self.want):
                continue
            # The fourth byte of each pixel is padding.
            if bytes(got[0::4]) == self.want[0::4] and bytes(got[1::4]) == self.want[1::4] \
                    and bytes(got[2::4]) == self.want[2::4]:
                return True
        return False


def served_ppm(user, cfg):
    """The stand-in's own picture of the VM: the VM run once by a GUI, then left on."""
    ppm = os.path.join(os.path.dirname(cfg), "served.ppm")
    got = []

    def asked():
        got[:] = [road.ask(cfg, "vnc-ppm " + ppm)]
        return got[0] == "ok"
    try:
        until(asked, "picture", step=0.05)
    except Failed:
        raise Failed("the stand-in's vnc-ppm answered %r" % got)
    return ppm


def started_since(comm, since):
    """Start times (CLOCK_BOOTTIME seconds, a clock tick each) of the processes named comm
    that started at or after since."""
    hz = os.sysconf("SC_CLK_TCK")
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                raw = f.read()
        except OSError:
            continue
        name = raw[raw.find("(") + 1:raw.rfind(")")]
        start = int(raw[raw.rfind(")") + 2:].split()[19]) / hz
        if name == comm[:15] and start >= since - 1.0 / hz:
            out.append(start)
    return out


def power_off(cfg):
    for pid in road.vm_pids(cfg):
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    until(lambda: not road.vm_pids(cfg), "the VM process's end", step=0.05)


def close_gui(session, p):
    for wid in run(["xdotool", "search", "--pid", str(p.pid)], session.env).stdout.split():
        run(["wmctrl", "-i", "-c", hex(int(wid))], session.env)
    if road.ended(p, D) is None:
        p.kill()
        p.wait()


def root_children(frame):
    return [w.id for w in frame.d.screen().root.query_tree().children]


def frame_on_screen(session, frame, pid):
    """The top-level window of pid that shows the frame, or None."""
    for wid in run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                   session.env).stdout.split():
        if frame.shown(int(wid)):
            return int(wid)
    return None


# --- the cases ---------------------------------------------------------------------------

def start_baseline(session, env):
    need(args.baseline_window, "no --baseline-window program")
    p = subprocess.Popen([args.baseline_window, "--baseline-window"], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session.procs.append(p)
    return p


def case_startpage(session):
    import pyatspi
    ours, base, conn = [], [], []
    for i in range(REPS):
        t0 = time.monotonic()
        b = start_baseline(session, session.env)
        until(lambda: visible(session.env, BASE_TITLE, b.pid), "the baseline window")
        base.append(time.monotonic() - t0)
        close_gui(session, b)

        user = road.VMUser(session)
        t0 = time.monotonic()
        p = user.start([])
        until(lambda: visible(session.env, "Zorvik Lumet", p.pid), "lumetui's window")
        ours.append(time.monotonic() - t0)
        if user.wait_log(p, "IPCLumetDispatch::Init: connected", timeout=D):
            # The log line's own time is the program's; its file is read by polling, so
            # the figure is an upper bound.
            conn.append(time.monotonic() - t0)
        # The start page is the window's content once it is mapped: its Open button.
        if i == 0:
            app = until(lambda: st.app_of(p), "lumetui in the AT-SPI tree", step=0.05)
            need(pyatspi.findDescendant(app, lambda a: a is not None and a.getRole() ==
                                        pyatspi.ROLE_PUSH_BUTTON and a.name ==
                                        "Open an existing Virtual Machine", True),
                 "the start page's Open button")
        close_gui(session, p)
        st.end_daemons()
    figures["startpage_ms"] = median(ours) * 1000
    figures["baseline_window_ms"] = median(base) * 1000
    figures["startpage_ratio"] = median(ours) / median(base)
    figures["startpage_spread"] = spread(ours)
    if conn:
        figures["daemon_connected_ms"] = median(conn) * 1000


def case_fullscreen(session):
    ours, base = [], []
    user = road.VMUser(session, prefs=OFF)
    cfg = user.vm("full")
    p = user.start([cfg])
    until(lambda: road.ask(cfg, "power state") == "ok poweredOn", "the VM on", step=0.05)
    wid = int(road.window_of(session, p, "full"))
    b = start_baseline(session, session.env)
    bwid = int(until(lambda: visible(session.env, BASE_TITLE, b.pid), "the baseline window")[0])
    print("  lumetui 0x%x, baseline 0x%x" % (wid, bwid), flush=True)
    for _ in range(REPS):
        for w, out in ((bwid, base), (wid, ours)):
            run(["xdotool", "windowactivate", "--sync", str(w)], session.env)
            watch = Watch(session.env, "_NET_WM_STATE", w)
            try:
                need("_NET_WM_STATE_FULLSCREEN" not in watch.last, "a window already full")
                # To the window itself: with the VM shown, the console holds the keyboard
                # (a key typed there goes to the guest) and F11 is the window's accelerator.
                t0 = time.monotonic()
                run(["xdotool", "key", "--window", str(w), "F11"], session.env)
                t1 = watch.until(lambda line: "_NET_WM_STATE_FULLSCREEN" in line,
                                 "full screen of 0x%x" % w)
                out.append(t1 - t0)
                run(["wmctrl", "-i", "-r", hex(w), "-b", "remove,fullscreen"], session.env)
                watch.until(lambda line: "_NET_WM_STATE_FULLSCREEN" not in line, "the way back")
            finally:
                watch.stop()
    close_gui(session, b)
    close_gui(session, p)
    power_off(cfg)
    figures["fullscreen_ms"] = median(ours) * 1000
    figures["baseline_fullscreen_ms"] = median(base) * 1000
    figures["fullscreen_ratio"] = median(ours) / median(base)
    figures["fullscreen_spread"] = spread(ours)


def case_idle(session):
    user = road.VMUser(session, prefs=OFF)
    cfg = user.vm("idle")
    p = user.start([cfg])
    until(lambda: road.ask(cfg, "power state") == "ok poweredOn", "the VM on", step=0.05)
    frame = Frame(session.display, served_ppm(user, cfg))
    until(lambda: frame_on_screen(session, frame, p.pid), "the console's frame", step=0.05)
    # Idle means nothing of the start-up is pending: the daemon client's retries (one-shot
    # timeouts of 100 ms and 10 s while a daemon it started comes up) are over.
    need(user.wait_log(p, "IPCLumetDispatch::Init: connected", timeout=D),
         "the GUI's daemon connection")
    time.sleep(1)   # what the first frame set off settles
    trace = os.path.join(user.home, "idle.strace")
    s = subprocess.Popen(["timeout", "-s", "INT", "10", "strace", "-f", "-qq", "-o", trace,
                          "-p", str(p.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.wait(D)
    wakeups = calls = pref_wakeups = 0
    names = {}
    timed_out = set()   # threads whose last call was a poll that ended by its time-out
    prefs = os.path.join(user.home, ".zorvik", "preferences")
    with open(trace, errors="replace") as f:
        for line in f:
            m = re.match(r"(\d+)\s+(\w+)\(", line)
            if not m:
                continue
            tid, name = m.group(1), m.group(2)
            calls += 1
            names[name] = names.get(name, 0) + 1
            if tid in timed_out and '"%s"' % prefs in line:
                pref_wakeups += 1
            timed_out.discard(tid)
            if name in ("poll", "ppoll", "epoll_wait", "epoll_pwait", "select",
                        "pselect6") and re.search(r"= 0( \(Timeout\))?$", line.strip()):
                wakeups += 1
                timed_out.add(tid)
    print("  idle: %d calls in 10 s, %d time-outs: %s" % (calls, wakeups, sorted(
        names.items(), key=lambda kv: -kv[1])[:8]), flush=True)
    if os.environ.get("GUIROADS_DEBUG"):
        with open(trace, errors="replace") as f:
            print(f.read()[:6000], flush=True)
    figures["idle_timer_wakeups"] = wakeups
    # The core's preference module checks the user's preferences file on a timer of at
    # least a second (a stat right after the time-out): those wake-ups are the module's;
    # the rest are the window's own.
    figures["idle_pref_checks"] = names.get("newfstatat", 0) + names.get("stat", 0)
    figures["idle_pref_wakeups"] = pref_wakeups
    figures["idle_window_wakeups"] = wakeups - pref_wakeups
    figures["idle_syscalls"] = calls
    close_gui(session, p)
    power_off(cfg)


def case_frame(session):
    import pyatspi
    user = road.VMUser(session, prefs=OFF)
    cfg = user.vm("frame")
    # Once, to get the stand-in's picture of this VM.
    p = user.start([cfg])
    until(lambda: road.ask(cfg, "power state") == "ok poweredOn", "the VM on", step=0.05)
    ppm = served_ppm(user, cfg)
    frame = Frame(session.display, ppm)
    until(lambda: frame_on_screen(session, frame, p.pid), "the console's frame", step=0.05)
    close_gui(session, p)
    power_off(cfg)
    parent = os.path.join(args.build, "tests", "remotemks", "mks-parent")
    need(os.access(parent, os.X_OK), "not built: " + parent)
    ours, base, dbl, console = [], [], [], []
    recent = os.path.join(user.home, ".local", "share")
    os.makedirs(recent, exist_ok=True)
    for _ in range(REPS):
        # mks-parent's X road on the stand-in, to its own check of the picture.
        work = os.path.join(user.tmp, "mksparent-%d" % len(base))
        os.makedirs(work)
        t0 = time.monotonic()
        m = subprocess.Popen(["timeout", "150", parent, road.REMOTEMKS, road.STANDIN, work,
                              "xconsole"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, env=session.env)
        seen = None
        for _ in range(100000):
            line = m.stdout.readline()
            if not line:
                break
            if seen is None and "shows kyrn-standin's picture pixel for pixel" in line:
                seen = time.monotonic() - t0
        m.wait(D)
        need(seen is not None, "mks-parent showed no frame of the stand-in")
        base.append(seen)

        # The exec; the console's own part from its process's start.
        t0 = time.monotonic()
        b0 = time.clock_gettime(time.CLOCK_BOOTTIME)
        p = user.start([cfg])
        until(lambda: frame_on_screen(session, frame, p.pid), "the console's frame")
        ours.append(time.monotonic() - t0)
        if os.environ.get("GUIROADS_DEBUG"):
            with open("/tmp/guiRoads-exec-%d.log" % len(ours), "w") as f:
                f.write(user.log(p))
        shown = time.clock_gettime(time.CLOCK_BOOTTIME)
        mks = started_since("zorvik-remotemks", b0)
        if mks:
            console.append(shown - min(mks))
        close_gui(session, p)
        power_off(cfg)
        st.end_daemons()

        # The recent row of the start page, double-clicked.
        write_recent(user, cfg)
        p = user.start([])
        wid = until(lambda: visible(session.env, "Zorvik Lumet", p.pid), "the window")[0]
        app = until(lambda: st.app_of(p), "lumetui in the AT-SPI tree", step=0.05)
        table = until(lambda: pyatspi.findDescendant(app, lambda a: a is not None and a.getRole()
                                                     in (pyatspi.ROLE_TREE_TABLE,
                                                         pyatspi.ROLE_TABLE), True),
                      "the recent list", step=0.05)
        t = table.queryTable()
        cell = t.getAccessibleAt(0, t.nColumns - 1)
        x, y, w, h = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        run(["xdotool", "windowactivate", "--sync", wid], session.env)
        run(["xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2)], session.env)
        t0 = time.monotonic()
        run(["xdotool", "click", "--repeat", "2", "--delay", "80", "1"], session.env)
        until(lambda: frame_on_screen(session, frame, p.pid), "the console's frame")
        # The double click's own 80 ms between its presses is the user's, not the page's.
        dbl.append(time.monotonic() - t0 - 0.080)
        print("  rep %d: mks-parent %.0f ms, exec %.0f ms (console %s), recent row %.0f ms" % (
            len(dbl), base[-1] * 1000, ours[-1] * 1000,
            "%.0f ms" % (console[-1] * 1000) if len(console) == len(dbl) else "?",
            dbl[-1] * 1000), flush=True)
        if os.environ.get("GUIROADS_DEBUG"):
            w0 = time.time() - (time.monotonic() - t0)
            print("  double click at %s.%03d, frame seen %.0f ms later" % (
                time.strftime("%H:%M:%S", time.localtime(w0)), int(w0 * 1000) % 1000,
                (dbl[-1] + 0.080) * 1000), flush=True)
            with open("/tmp/guiRoads-recent-%d.log" % len(dbl), "w") as f:
                f.write(user.log(p))
        close_gui(session, p)
        power_off(cfg)
        st.end_daemons()
    figures["exec_to_frame_ms"] = median(ours) * 1000
    figures["mksparent_frame_ms"] = median(base) * 1000
    figures["exec_ratio"] = median(ours) / median(base)
    figures["recent_to_frame_ms"] = median(dbl) * 1000
    figures["recent_ratio"] = median(dbl) / median(ours)
    figures["exec_spread"] = spread(ours)
    if console:
        figures["console_to_frame_ms"] = median(console) * 1000
        figures["console_ratio"] = median(console) / median(base)
    figures["recent_spread"] = spread(dbl)


def write_recent(user, path):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1700000000))
    with open(os.path.join(user.home, ".local", "share", "recently-used.xbel"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<xbel version="1.0"\n'
                ' xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"\n'
                ' xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">\n'
                '  <bookmark href="file://%s" added="%s" modified="%s" visited="%s">\n'
                '    <info><metadata owner="http://freedesktop.org">'
                '<mime:mime-type type="text/plain"/><bookmark:applications>'
                '<bookmark:application name="lumetui" exec="lumetui %%u" modified="%s"'
                ' count="1"/></bookmark:applications></metadata></info>\n'
                '  </bookmark>\n</xbel>\n' % (path, stamp, stamp, stamp, stamp))


def case_switch(session):
    import pyatspi
    user = road.VMUser(session, prefs=LEAVE)
    one, two = user.vm("one"), user.vm("two")
    a = user.start([one])
    need(user.wait_log(a, "IPCLumetDispatch::Init: connected", timeout=D), "A's daemon")
    until(lambda: road.ask(one, "power state") == "ok poweredOn", "A's VM on", step=0.05)
    b = user.start([two])
    need(user.wait_log(b, "IPCLumetDispatch::Init: connected", timeout=D), "B's daemon")
    until(lambda: road.ask(two, "power state") == "ok poweredOn", "B's VM on", step=0.05)
    wa = int(road.window_of(session, a, "one"))
    wb = int(road.window_of(session, b, "two"))
    print("  A 0x%x, B 0x%x" % (wa, wb), flush=True)

    def next_vm(p):
        app = st.app_of(p)
        if app is None:
            return None
        n = pyatspi.findDescendant(app, lambda x: x is not None and x.getRole() ==
                                   pyatspi.ROLE_PUSH_BUTTON and x.name == "Next VM", True)
        return n if n is not None and n.getState().contains(pyatspi.STATE_SENSITIVE) and \
            n.getState().contains(pyatspi.STATE_SHOWING) else None
    def full(w):
        return "_NET_WM_STATE_FULLSCREEN" in run(["xprop", "-id", str(w), "_NET_WM_STATE"],
                                                 session.env).stdout

    def a_in_front_full():
        # "Next VM" lives in the full-screen tool bar: A full screen and active, B not.
        if full(wb):
            run(["xdotool", "windowactivate", "--sync", str(wb)], session.env)
            run(["xdotool", "key", "F11"], session.env)
            until(lambda: not full(wb), "B out of full screen", step=0.02)
        run(["xdotool", "windowactivate", "--sync", str(wa)], session.env)
        if not full(wa):
            run(["xdotool", "key", "F11"], session.env)
            until(lambda: full(wa), "A in full screen", step=0.02)
        return until(lambda: next_vm(a), "a sensitive, shown \"Next VM\" in A", step=0.05)

    def press(button):
        # Pressed through its accessible action (GTK's own click): the full-screen tool
        # bar stays slid out while the pointer is over the console.
        act = button.queryAction()
        i = [j for j in range(act.nActions) if act.getName(j) == "click"]
        need(i, "no click action on \"Next VM\"")
        t0 = time.monotonic()
        act.doAction(i[0])
        return t0

    ours, base = [], []
    watch = Focus(session.display, (wa, wb))
    try:
        # The baseline: wmctrl -a from one of the two windows to the other, both windowed.
        run(["xdotool", "windowactivate", "--sync", str(wa)], session.env)
        watch.until(wa)
        for i in range(2 * REPS):
            to = wb if i % 2 == 0 else wa
            t0 = time.monotonic()
            run(["wmctrl", "-i", "-a", hex(to)], session.env)
            base.append(watch.until(to) - t0)
        # "Next VM" from full screen: the sender is iconified, the other comes full screen,
        # so the presses go A to B, B to A and so on.
        run(["xdotool", "key", "F11"], session.env)
        until(lambda: full(wa), "A in full screen", step=0.02)
        procs = {wa: a, wb: b}
        frm = wa
        for i in range(2 * REPS):
            to = wb if frm == wa else wa
            button = until(lambda: next_vm(procs[frm]), "a shown \"Next VM\"", step=0.02)
            t0 = press(button)
            ours.append(watch.until(to) - t0)
            until(lambda: full(to), "0x%x in full screen" % to, step=0.02)
            frm = to
    finally:
        watch.d.close()
    figures["switch_ms"] = median(ours) * 1000
    figures["wmctrl_a_ms"] = median(base) * 1000
    figures["switch_ratio"] = median(ours) / median(base)
    figures["switch_spread"] = spread(ours)
    for p in (a, b):
        close_gui(session, p)
    for cfg in (one, two):
        power_off(cfg)


CASES = {"startpage": case_startpage, "fullscreen": case_fullscreen, "idle": case_idle,
         "frame": case_frame, "switch": case_switch}


def main():
    need_case = CASES.get(args.case)
    if need_case is None:
        print("unknown case %r" % args.case)
        sys.exit(2)
    guiharness.enter_session()
    if os.environ.get("GUIROADS_PROGRAM"):
        st.args.program = os.environ["GUIROADS_PROGRAM"]   # a wrapper, when profiling
    for prog in (LUMETUI, road.STANDIN, st.DAEMON):
        if not os.access(prog, os.X_OK):
            guiharness.skip("%s is not built" % prog)
    for tool in ("xwininfo", "xprop", "strace"):
        if shutil.which(tool) is None:
            guiharness.skip("%s is not installed" % tool)
    try:
        import Xlib  # noqa: F401
    except ImportError:
        guiharness.skip("python3-xlib is not installed")
    os.makedirs("/etc/zorvik", exist_ok=True)
    session = guiharness.Session("1280x1024x24")
    subprocess.run(["dbus-update-activation-environment", "HOME=" + os.environ["HOME"],
                    "XDG_RUNTIME_DIR=" + os.environ["XDG_RUNTIME_DIR"],
                    "TMPDIR=" + os.environ["TMPDIR"], "DISPLAY=" + session.display],
                   check=True, timeout=D)
    rc = 0
    try:
        need_case(session)
        with open(args.out, "w") as f:
            for k in sorted(figures):
                f.write("%s %.6f\n" % (k, figures[k]))
                print("  %-24s %.3f" % (k, figures[k]), flush=True)
    except Failed as e:
        print("FAIL: %s" % e, flush=True)
        rc = 1
    finally:
        st.end_daemons()
        session.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
