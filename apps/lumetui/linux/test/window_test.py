#!/usr/bin/env python3
"""The main window as a person sees it, on a private Xvfb with openbox, under
G_DEBUG=fatal-warnings: its title, its size and place, its buttons (read through AT-SPI),
full screen set and cleared with F11 typed through XTEST and seen in _NET_WM_STATE,
maximising that becomes full screen (also for a VM that meets a maximised window), input
released in full screen (kept while a dialog is up), full screen from outside undone, the
always-maximised policy and its notices when it changes under the VM, the in-window
progress (with and without a VM, and none while Tuvex mode is on), dialogs that answer
themselves, a dialog answered with a key, and, with two monitors, "Add Monitor". The window is driven by the window_test
program (WindowDrive.Run), whose view and VM stand in for the real ones; it reports on
standard output."""
import argparse
import os
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("--program", required=True)
ap.add_argument("--harness", required=True)
ap.add_argument("--part", help="one part, in a session of its own")
args = ap.parse_args()
sys.path.insert(0, args.harness)
import guiharness  # noqa: E402
import windowharness as wh  # noqa: E402

DRIVER = os.path.join(os.path.dirname(os.path.abspath(args.program)), "test",
                      "apps_lumetui_window_test")
if not os.access(DRIVER, os.X_OK):
    guiharness.skip("the window driver %s is not built" % DRIVER)
PARTS = ("one_monitor", "dialogs", "saved_positions", "always_maximised", "tuvex_start",
         "two_monitors")
if args.part is None:
    # Each part in a session of its own: the accessibility bus ends with its X server.
    import subprocess
    rcs = [subprocess.run([sys.executable, os.path.abspath(__file__), "--program", args.program,
                           "--harness", args.harness, "--part", part]).returncode
           for part in PARTS]
    if all(rc == guiharness.SKIP for rc in rcs):
        sys.exit(guiharness.SKIP)
    print("parts: %s" % dict(zip(PARTS, rcs)))
    sys.exit(0 if all(rc == 0 for rc in rcs) else 1)
guiharness.enter_session()
import pyatspi  # noqa: E402

FULL = "_NET_WM_STATE_FULLSCREEN"
MAXV, MAXH = "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


class Driven:
    """The driven window: commands in, its lines out."""

    def __init__(self, session, start_mode=0):
        self.log = os.path.join(os.environ["TMPDIR"], "lumetui-window.log")
        env = dict(session.env, LUMET_WINDOW_DRIVE=str(start_mode), G_DEBUG="fatal-warnings",
                   LUMET_WINDOW_LOG=self.log)
        import subprocess
        # Standard error into a file: a pipe nobody reads would stop the program once full.
        self.errpath = os.path.join(os.environ["TMPDIR"], "window-driver.err")
        self.err = open(self.errpath, "w+")
        self.p = subprocess.Popen([DRIVER, "--gtest_filter=WindowDrive.Run"], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.err, text=True, bufsize=0)
        session.procs.append(self.p)
        self.fd = self.p.stdout.fileno()
        self.buf = b""
        self.session = session
        self.seen = []
        self.expect("mapped")

    def expect(self, prefix, timeout=guiharness.DEADLINE):
        """The first line from now on that starts with prefix."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.next_line(max(0.1, end - time.monotonic()))
            if line is None:
                break
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        import subprocess
        bt = subprocess.run(["gdb", "-p", str(self.p.pid), "-batch", "-ex", "thread apply all bt 12"],
                            capture_output=True, text=True, timeout=60).stdout if os.environ.get("WINDOW_BT") else ""
        raise AssertionError("no line %r; saw %r; stderr %s %s" % (
            prefix, self.seen[-8:], self.stderr()[-1500:], bt[-6000:]))

    def stderr(self):
        with open(self.errpath, errors="replace") as f:
            return f.read()

    def next_line(self, timeout):
        """The next whole output line, or None at the end or after timeout seconds. The
        descriptor is read directly: a buffered reader would hold lines select() cannot
        see."""
        import select
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return None
            data = os.read(self.fd, 4096)
            if not data:
                return None
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode(errors="replace")

    def do(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()
        word = cmd.split()[0]
        return self.expect("ok " + word)

    def state(self):
        self.p.stdin.write("state\n")
        self.p.stdin.flush()
        return self.expect("state ")

    def end(self):
        self.p.stdin.write("quit\n")
        self.p.stdin.flush()
        self.p.wait(guiharness.DEADLINE)
        err = self.stderr()
        check("Sanitizer" not in err and "runtime error" not in err and "CRITICAL" not in err
              and "WARNING" not in err, "the driver's standard error: " + err[-2000:])
        return err


def until(pred, what, timeout=10):
    try:
        return guiharness.until(pred, what, timeout)
    except AssertionError:
        return None


def win_id(session, title):
    import subprocess

    def find():
        try:
            return session.xdotool("search", "--name", "^%s$" % title).split()
        except subprocess.CalledProcessError:
            return None   # none yet
    return until(find, "a window titled %r" % title)


def button(name):
    """The push button (a tool button) named name in lumetui's tree, or None."""
    return guiharness.accessible("lumetui", pyatspi.ROLE_PUSH_BUTTON, name, timeout=3)


def showing(name):
    b = button(name)
    return b is not None and b.getState().contains(pyatspi.STATE_SHOWING)


def sensitive(name):
    b = button(name)
    return b is not None and b.getState().contains(pyatspi.STATE_SENSITIVE)


def key(session, wid, k):
    session.xdotool("windowactivate", "--sync", wid)
    session.xdotool("key", "--clearmodifiers", k)


def click_at(session, acc):
    """A click through XTEST at the middle of the accessible's extents."""
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    session.xdotool("mousemove", "--sync", str(e.x + e.width // 2), str(e.y + e.height // 2),
                    "click", "1")


def answer(session, title, label="OK"):
    """The dialog titled title answered with a click on its button label."""
    session.dialog(title)
    alert = guiharness.accessible("lumetui", pyatspi.ROLE_ALERT, title)
    b = pyatspi.findDescendant(alert, lambda a: a is not None and
                               a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == label)
    if check(b is not None and until(lambda: b.getState().contains(pyatspi.STATE_SHOWING),
                                     "the button"), "no %s button on %r" % (label, title)):
        click_at(session, b)


def one_monitor():
    session = wh.MultiSession("1024x768x24")
    try:
        d = Driven(session)
        wids = win_id(session, "Zorvik Lumet")
        if not check(wids, "no window named the product name"):
            return
        wid = wids[0]
        check(not showing("Next VM") and not showing("Previous VM") and
              not showing("Add Monitor"), "cycling buttons or Add Monitor shown at first")
        check(showing("Restore"), "no Restore button:\n" + guiharness.dump(8))

        # A local VM: its name alone.
        d.do("vm vm1 800 600")
        check(win_id(session, "vm1"), "the title did not become vm1")
        x, y, w, h, viewable = wh.geometry(session, wid)
        check(viewable and w >= 800 and h >= 600, "the window did not fit the console: %r"
              % ((x, y, w, h),))

        key(session, wid, "F11")
        check(until(lambda: FULL in wh.net_wm_state(session, wid), "full screen"),
              "F11 did not set %s" % FULL)
        check(until(lambda: showing("Next VM") and showing("Previous VM"), "cycling"),
              "the cycling buttons did not show in full screen")
        check(not sensitive("Next VM") and not sensitive("Previous VM"),
              "the cycling buttons are sensitive")
        check(not showing("Add Monitor"), "Add Monitor shown with one monitor")
        tip = "To release input, press Ctrl+Alt"
        check(guiharness.accessible("lumetui", pyatspi.ROLE_LABEL, tip, timeout=5),
              "no release-input tip at the first full screen")
        key(session, wid, "F11")
        check(until(lambda: FULL not in wh.net_wm_state(session, wid), "window"),
              "F11 again did not clear %s" % FULL)
        check(until(lambda: not showing("Next VM"), "hidden"), "cycling buttons still shown")
        check(guiharness.gone("lumetui", pyatspi.ROLE_LABEL, tip), "the tip outlived full screen")

        # Input released in full screen: with a dialog up the window stays full screen,
        # without one it drops back to the window.
        key(session, wid, "F11")
        until(lambda: FULL in wh.net_wm_state(session, wid), "full screen")
        d.do("error Full screen problem")
        d.do("grab 0")
        check("mode 2" in d.state() and FULL in wh.net_wm_state(session, wid),
              "releasing input with a dialog up left full screen")
        answer(session, "Full screen problem")
        d.expect("error replied")
        d.do("grab 2")
        d.do("grab 0")
        check(until(lambda: FULL not in wh.net_wm_state(session, wid) and "mode 0" in d.state(),
                    "window"), "releasing input in full screen without a dialog kept it")
        d.do("grab 2")

        # Maximising while a VM is shown means full screen.
        wh.run(session, ["wmctrl", "-i", "-r", wid, "-b", "add,maximized_vert,maximized_horz"])
        check(until(lambda: FULL in wh.net_wm_state(session, wid), "maximise to full screen"),
              "maximise with a VM shown did not give full screen")
        check(guiharness.accessible("lumetui", pyatspi.ROLE_LABEL, tip, timeout=2) is None,
              "the release-input tip came again")
        key(session, wid, "F11")
        until(lambda: FULL not in wh.net_wm_state(session, wid), "window")

        # Full screen set by the window manager alone is undone.
        wh.run(session, ["wmctrl", "-i", "-r", wid, "-b", "add,fullscreen"])
        time.sleep(0)  # the window manager's answer is awaited below, bounded
        check(until(lambda: FULL not in wh.net_wm_state(session, wid) and
                    "mode 0" in d.state(), "undone"),
              "full screen from outside stayed")

        # The in-window progress: title, bar value, the text as written.
        d.do("progress 37 <a> & b")
        check(win_id(session, "37% - vm1"), "progress title: %r" % d.seen[-3:])
        bar = guiharness.accessible("lumetui", pyatspi.ROLE_PROGRESS_BAR, "", timeout=5)
        if check(bar is not None, "no progress bar:\n" + guiharness.dump(8)):
            v = bar.queryValue().currentValue
            check(abs(v - 0.37) < 1e-6 or abs(v - 37) < 1e-6, "progress value %r" % v)
        check(guiharness.accessible("lumetui", pyatspi.ROLE_LABEL, "<a> & b", timeout=5),
              "the progress text is not shown literally")
        check("viewmode -1" in d.state(), "the view does not show its content box")

        def functions():
            """The window manager functions the window allows (Motif hints: flags,
            functions, ...; functions 0x1 all, 0x11 all but maximise), or None."""
            out = wh.run(session, ["xprop", "-id", wid, "-notype", "_MOTIF_WM_HINTS"])
            words = [w.strip(",") for w in out.split("=", 1)[-1].split()] if "=" in out else []
            try:
                return int(words[1], 0) if int(words[0], 0) & 1 else None
            except (IndexError, ValueError):
                return None
        check(until(lambda: functions() == 0x11, "all but maximise"),
              "over the progress the window allows %r, not all but maximise" % functions())
        d.do("end-progress")
        check(until(lambda: functions() == 0x1, "all functions"),
              "after the progress the window allows %r, not all" % functions())
        check(win_id(session, "vm1"), "the title did not come back after the progress")
        check("viewmode 1" in d.state(), "the VM is not shown again after the progress")

        # Hints and suppressible questions: nothing mapped, the reply after the call.
        before = wh.run(session, ["wmctrl", "-l"])
        d.p.stdin.write("hint\n")
        d.p.stdin.flush()
        check(d.expect("hint ") == "hint asked", "the hint replied inside the call")
        check(d.expect("hint replied") == "hint replied after the call", "hint reply")
        d.p.stdin.write("squestion 0 1\n")
        d.p.stdin.flush()
        d.expect("squestion asked")
        got = d.expect("squestion choice")
        check(got == "squestion choice 1 suppress 0 after the call", "squestion: " + got)
        check(wh.run(session, ["wmctrl", "-l"]) == before, "a hint or question mapped a window")

        # On the start page, maximise stays a maximise.
        d.do("novm")
        wh.run(session, ["wmctrl", "-i", "-r", wid, "-b", "add,maximized_vert,maximized_horz"])
        check(until(lambda: {MAXV, MAXH} <= wh.net_wm_state(session, wid), "maximised"),
              "the start page was not maximised: %r" % wh.net_wm_state(session, wid))
        check(FULL not in wh.net_wm_state(session, wid) and "mode 0" in d.state(),
              "maximise on the start page gave full screen")
        # The maximised window meets a VM: full screen at once.
        d.do("vm vm2 640 480")
        check(until(lambda: FULL in wh.net_wm_state(session, wid), "full screen"),
              "a window maximised when its VM came did not go to full screen")
        key(session, wid, "F11")
        until(lambda: FULL not in wh.net_wm_state(session, wid), "window")

        # Closing, by the window manager or the Close button, goes to the application; the
        # window stays.
        wh.run(session, ["wmctrl", "-i", "-c", wid])
        d.expect("close requested")
        session.xdotool("windowactivate", "--sync", wid)
        close = button("Close")
        if check(close is not None, "no Close button"):
            click_at(session, close)
            d.expect("close requested")
        check(wh.geometry(session, wid)[4], "the window went on close")
        d.end()
    finally:
        session.close()


def dialogs():
    session = wh.MultiSession("1024x768x24")
    try:
        d = Driven(session)
        wid = win_id(session, "Zorvik Lumet")[0]
        # A progress without a VM: the percentage alone in the title, the start page after.
        d.do("progress 37 Preparing")
        check(win_id(session, "37%"), "progress title without a VM: %r" % d.seen[-3:])
        d.do("end-progress")
        check(win_id(session, "Zorvik Lumet"), "the title did not come back after the progress")
        check("viewmode 0" in d.state(), "the start page is not shown again after the progress")

        d.do("vm vm1 800 600")
        win_id(session, "vm1")
        # Tuvex mode on: the window goes out of the way, and a progress is not shown in it.
        d.do("tuvex 1")
        check(until(lambda: wh.wm_state(session, wid) == "Iconic", "iconic"),
              "Tuvex mode on did not iconify the window")
        d.do("progress 50 Hidden work")
        check("viewmode 1" in d.state(), "a progress under Tuvex mode changed the view")
        check(guiharness.accessible("lumetui", pyatspi.ROLE_LABEL, "Hidden work", timeout=2)
              is None, "a progress under Tuvex mode is shown")
        check(win_id(session, "vm1"), "a progress under Tuvex mode changed the title")
        d.do("end-progress")
        d.do("tuvex 0")
        # A dialog inside the window, answered with a click; deiconify once.
        d.do("iconify")
        check(until(lambda: wh.wm_state(session, wid) == "Iconic", "iconic"), "not iconified")
        d.do("deiconify-next")
        d.do("error First problem")
        check(until(lambda: wh.wm_state(session, wid) == "Normal", "deiconified"),
              "the next dialog did not deiconify the window")
        alert = guiharness.accessible("lumetui", pyatspi.ROLE_ALERT, "First problem")
        if check(alert is not None, "no alert First problem:\n" + guiharness.dump(6)):
            check("Something went wrong." in guiharness.texts(alert), "alert text")
            answer(session, "First problem")
            check(d.expect("error replied") == "error replied 0", "the error's reply")
            check(guiharness.gone("lumetui", pyatspi.ROLE_ALERT, "First problem"),
                  "the answered dialog stayed")
        d.do("iconify")
        until(lambda: wh.wm_state(session, wid) == "Iconic", "iconic")
        d.do("error Second problem")
        guiharness.accessible("lumetui", pyatspi.ROLE_ALERT, "Second problem", timeout=5)
        check(wh.wm_state(session, wid) == "Iconic", "a later dialog deiconified the window")
        answer(session, "Second problem")
        d.expect("error replied")

        d.end()
    finally:
        session.close()


def saved_positions():
    session = wh.MultiSession("1024x768x24")
    try:
        d = Driven(session)
        wid = win_id(session, "Zorvik Lumet")[0]
        d.do("position 800x600+10+20 0")
        d.do("vm vm1 640 480")
        check(win_id(session, "vm1"), "no vm1 window")
        got = until(lambda: (lambda g: g if g[2:4] == (800, 600) and g[4] else None)(
            wh.geometry(session, wid)), "800x600")
        check(got, "saved 800x600+10+20: %r" % (wh.geometry(session, wid),))
        frame = wh.frame_geometry(session, wid)
        check(frame.endswith("+10+20"), "saved 800x600+10+20 placed at %s" % frame)

        # An unusable saved geometry: fitted and shown.
        d.do("position x 0")
        d.do("vm vm2 640 480")
        check(win_id(session, "vm2"), "no vm2 window")
        check(until(lambda: wh.geometry(session, wid)[4], "viewable"),
              "\"x\" left the window hidden")
        g = wh.geometry(session, wid)
        check(g[2] >= 640 and g[3] >= 480 and g[2] < 800, "\"x\" did not fit: %r" % (g,))

        # The full-screen flag: full screen at the first power-on, the guest's size after.
        d.do("position 900x700+30+40 1")
        d.do("vm vm3 720 400")
        win_id(session, "vm3")
        check(FULL not in wh.net_wm_state(session, wid), "full screen before the power-on")
        d.do("power-on")
        check(until(lambda: FULL in wh.net_wm_state(session, wid), "full screen"),
              "the first power-on did not enter full screen")
        key(session, wid, "F11")
        # The guest's size, and the view's toolbars around it.
        got = until(lambda: (lambda g: g if g[2] == 720 and 400 <= g[3] <= 500 else None)(
            wh.geometry(session, wid)), "the guest's size")
        check(got, "leaving full screen gave %r, not 720x400" % (wh.geometry(session, wid),))
        d.end()
    finally:
        session.close()


def always_maximised():
    session = wh.MultiSession("1024x768x24")
    try:
        d = Driven(session)
        wid = win_id(session, "Zorvik Lumet")[0]
        d.do("policy-max 1")
        d.do("vm vm1 640 480")
        check(until(lambda: FULL in wh.net_wm_state(session, wid), "full screen"),
              "the policy did not put the VM in full screen")
        check(not showing("Restore"), "Restore offered under the policy")
        wh.run(session, ["wmctrl", "-i", "-r", wid, "-b", "remove,fullscreen"])
        check(until(lambda: wh.wm_state(session, wid) == "Iconic", "iconic"),
              "leaving full screen under the policy did not minimise")
        session.xdotool("windowactivate", "--sync", wid)
        check(until(lambda: FULL in wh.net_wm_state(session, wid), "full screen"),
              "activation did not enter full screen")
        # The policy changing under the shown VM: each change with its notice.
        d.do("policy-max 0")
        check("notification Quv Policy Update: This Quv instance is no longer required to "
              "run in full screen." in d.seen, "no 'no longer required' notice: %r" % d.seen[-4:])
        check(until(lambda: showing("Restore"), "Restore"),
              "Restore not offered again once the policy let go")
        key(session, wid, "F11")
        check(until(lambda: FULL not in wh.net_wm_state(session, wid), "window"),
              "F11 did not leave full screen once the policy let go")
        d.do("policy-max 1")
        check("notification Quv Policy Update: This Quv instance must now run in full "
              "screen." in d.seen, "no 'must now run' notice: %r" % d.seen[-4:])
        check(until(lambda: FULL in wh.net_wm_state(session, wid), "full screen"),
              "the policy turning on did not enter full screen")
        d.end()
        with open(d.log, errors="replace") as f:
            err = f.read()
        check("Dropping out of fullscreen. Minimizing to enforce policy." in err,
              "no Dropping out line")
        check("Entering fullscreen to enforce policy." in err, "no Entering line")
    finally:
        session.close()


def tuvex_start():
    # The Tuvex start iconifies the window when it is first mapped.
    session = wh.MultiSession("1024x768x24")
    try:
        d = Driven(session, start_mode=2)
        wid = win_id(session, "Zorvik Lumet")[0]
        check(until(lambda: wh.wm_state(session, wid) == "Iconic", "iconic"),
              "the Tuvex start left the window %r" % wh.wm_state(session, wid))
        d.end()
    finally:
        session.close()


def two_monitors():
    session = wh.MultiSession("2048x768x24", [(1024, 768, 0, 0), (1024, 768, 1024, 0)])
    try:
        d = Driven(session)
        wid = win_id(session, "Zorvik Lumet")[0]
        d.do("caps 1 0 1")
        d.do("vm vm1 640 480")
        win_id(session, "vm1")
        key(session, wid, "F11")
        check(until(lambda: FULL in wh.net_wm_state(session, wid), "full screen"),
              "F11 did not enter full screen")
        check(until(lambda: showing("Add Monitor"), "Add Monitor"),
              "Add Monitor hidden with two monitors")

        def click(name):
            b = button(name)
            if check(until(lambda: b.getState().contains(pyatspi.STATE_SHOWING), name),
                     "%s is not showing: %s" % (name, d.do("widget /Devices/AddMonitor"))):
                click_at(session, b)

        tip = button("Add Monitor").description
        check(tip == "Cannot use multiple monitors; click for more info", "tooltip %r" % tip)
        click("Add Monitor")
        alert = guiharness.accessible("lumetui", pyatspi.ROLE_ALERT,
                                      "Cannot use multiple monitors")
        if check(alert is not None, "no Cannot use multiple monitors:\n" + guiharness.dump(6)):
            text = " ".join(guiharness.texts(alert))
            check("cannot change its screen resolution" in text, "reasons: " + text)
            check("only 1 display" in text, "reasons: " + text)
            answer(session, "Cannot use multiple monitors")
        check("mode 2" in d.state() and "topology 1" in d.state(), "the mode changed")

        d.do("caps 1 1 2")
        tip = until(lambda: button("Add Monitor").description == "Add a monitor to full screen "
                    "view", "the tooltip")
        check(tip, "tooltip %r" % button("Add Monitor").description)
        session.xdotool("windowactivate", "--sync", wid)
        widths = []
        for _ in range(3):
            click("Add Monitor")
            want = 2048 if len(widths) % 2 == 0 else 1024
            got = until(lambda: wh.geometry(session, wid)[2] == want, "width %d" % want)
            widths.append(wh.geometry(session, wid)[2])
            check(got, "Add Monitor gave width %d, not %d" % (widths[-1], want))
        check("topology 2" in d.state(), "not over both monitors")
        d.do("grab 0")
        check(until(lambda: "mode 0" in d.state(), "window"),
              "releasing input over both screens did not end full screen")
        key(session, wid, "F11")
        until(lambda: FULL in wh.net_wm_state(session, wid), "full screen")
        d.do("grab 0")
        check("mode 2" in d.state(), "releasing input on one of two screens ended full screen")
        d.end()
    finally:
        session.close()


try:
    globals()[args.part]()
except AssertionError as e:
    failures.append("%s: %s" % (args.part, e))
for f in failures:
    print("FAIL: %s: %s" % (args.part, f))
print("%s: %d failures" % (args.part, len(failures)))
sys.exit(1 if failures else 0)
