#!/usr/bin/env python3
"""lumetui in Tuvex mode with the real seamless-window helper, on a private Xvfb: a
launch asked with `zorvik-tuvex-helper --run` while no helper runs starts the helper
daemon, which starts `bin/lumetui -U <vm>`; that GUI opens the VM through zorvik-rivur
(the stand-in VM process, whose guest can run Tuvex mode), powers it on, registers the VM
with the helper, and the queued launch reaches the guest (the stand-in's
ghi-commands.log); a launch for the held VM is forwarded at once. The VM's button in the
helper's launcher (AT-SPI, named by the VM's name), clicked, opens the VM's applications
menu from the guest next to it; an entry chosen starts its program in the guest. The GUI
ending takes its VM off the launcher, and the helper daemon ends and removes its socket."""
import glob
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402  (its VM user; it parses the same arguments)

st = road.st
guiharness = st.guiharness
D = st.D
HELPER = os.path.join(st.BUILD, "apps", "tuvex-helper", "zorvik-tuvex-helper")
fail = st.fail


def ghi_log(cfg):
    try:
        with open(os.path.join(os.path.dirname(cfg), "ghi-commands.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def pids_of(exe_tail, needle=None, home=None):
    """The processes running a program ending exe_tail, with needle among their
    arguments, and of the user whose home is home (checks beside this one run theirs)."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if not argv or not argv[0].endswith(exe_tail.encode()) or \
                (needle is not None and needle.encode() not in argv):
            continue
        if home is not None:
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    if ("HOME=" + home).encode() not in f.read().split(b"\0"):
                        continue
            except OSError:
                continue
        found.append(int(d))
    return found


def helper_socket(user, session):
    hits = glob.glob(os.path.join(user.tmp, "zorvik-*", "tuvex-helper-" + session.display))
    return hits[0] if hits else None


def run(user, *argv):
    """The --run client, its output in a file: the helper daemon it starts inherits it,
    and a pipe would stay open with the daemon."""
    run.count = getattr(run, "count", 0) + 1
    with open(os.path.join(user.home, "run-%d" % run.count), "w+") as out:
        p = subprocess.run([os.path.join(user.lib, "bin", "zorvik-tuvex-helper"), "--run"] +
                           list(argv), env=user.env, stdout=out, stderr=subprocess.STDOUT,
                           timeout=D)
        out.seek(0)
        p.stdout, p.stderr = out.read(), ""
    return p


def gui_log(user):
    hits = glob.glob(os.path.join(user.tmp, "**", "lumetui-*.log"), recursive=True)
    if not hits:
        return ""
    with open(hits[0], errors="replace") as f:
        return f.read()


def extents(acc):
    import pyatspi
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def red_in(session, user, rect):
    """Whether the root window shows the VM's colour #cc0000 inside rect."""
    from PIL import Image
    path = os.path.join(user.home, "root.png")
    subprocess.run(["import", "-window", "root", path], env=session.env, timeout=D,
                   capture_output=True)
    im = Image.open(path).convert("RGB")
    x, y, w, h = rect
    return any(im.getpixel((i, j)) == (204, 0, 0) for i in range(x, x + w, 2)
               for j in range(y, y + h, 2))


def check_launch(session):
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    os.symlink(os.path.realpath(st.args.program), os.path.join(user.lib, "bin", "lumetui"))
    os.symlink(HELPER, os.path.join(user.lib, "bin", "zorvik-tuvex-helper"))
    cfg = user.vm("tvm", 'standin.tuvex = "TRUE"\n'
                  'tuvex.useCustomColor = "TRUE"\ntuvex.customColor = "#cc0000"\n'
                  'standin.tuvex.app0.name = "Terminal"\n'
                  'standin.tuvex.app0.command = "/usr/bin/xterm"\n'
                  'standin.tuvex.app1.name = "Editor"\n'
                  'standin.tuvex.app1.command = "/usr/bin/gedit notes.txt"\n')
    first = run(user, cfg, "/usr/bin/xterm", "-e", "top")
    if first.returncode != 0:
        fail("launch: --run ended with %d: %s" % (first.returncode, first.stdout + first.stderr))
        return
    want = "guestShellAction /usr/bin/xterm -e top  result done"
    if not road.wait(lambda: want in ghi_log(cfg), "the queued launch in the guest", 3 * D):
        fail("launch: the guest got %r; GUI log: %s" % (ghi_log(cfg), gui_log(user)[-1500:]))
        return
    guis = pids_of("/lumetui", cfg)
    if len(guis) != 1:
        fail("launch: %d GUIs hold the VM" % len(guis))
    if road.ask(cfg, "power state") != "ok poweredOn":
        fail("launch: the VM is not on")

    # Held now: a second launch goes straight to the same GUI.
    second = run(user, cfg, "/usr/bin/gedit", "a b.txt")
    want2 = "guestShellAction /usr/bin/gedit a b.txt  result done"
    if second.returncode != 0 or not road.wait(lambda: want2 in ghi_log(cfg), "forwarded"):
        fail("launch: the held VM's launch did not arrive: %r" % ghi_log(cfg))
    if pids_of("/lumetui", cfg) != guis:
        fail("launch: a second GUI was started")

    # The VM's button: its menu comes from the guest, next to it.
    button = guiharness.accessible("zorvik-tuvex-helper", pyatspi.ROLE_PUSH_BUTTON, "tvm")
    if button is None:
        fail("menu: no launcher button for the VM:\n%s" % guiharness.dump())
    else:
        session.xdotool("key", "ctrl+shift+v")
        x, y, w, h = extents(button)
        # Drawn in the VM's own colour.
        if not road.wait(lambda: red_in(session, user, (x, y, w, h)), "the VM's colour"):
            fail("menu: the button is not drawn in the VM's colour")
        session.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        item = guiharness.accessible("lumetui", pyatspi.ROLE_MENU_ITEM, "Editor")
        if item is None or not road.wait(lambda: item.getState().contains(
                pyatspi.STATE_SHOWING), "the menu showing"):
            fail("menu: the applications menu did not open: %s" % gui_log(user)[-1500:])
        else:
            terminal = guiharness.accessible("lumetui", pyatspi.ROLE_MENU_ITEM, "Terminal")
            ix, iy, iw, ih = extents(item)
            if terminal is None or extents(terminal)[1] >= iy:
                fail("menu: the guest's order is not kept")
            if abs(ix - x) > w or iy < y:
                fail("menu: the menu is at %d,%d, the button at %d,%d" % (ix, iy, x, y))
            session.xdotool("mousemove", str(ix + iw // 2), str(iy + ih // 2), "click", "1")
            want3 = "guestShellAction /usr/bin/gedit notes.txt result done"
            if not road.wait(lambda: want3 in ghi_log(cfg), "the chosen entry"):
                fail("menu: the chosen entry did not start: %r" % ghi_log(cfg))

    # The GUI ends: its VM leaves the launcher, and with the last one the helper.
    sock = helper_socket(user, session)
    helpers = pids_of("/zorvik-tuvex-helper", "--daemon", user.home)
    if sock is None or len(helpers) != 1:
        fail("end: helper socket %r, daemons %r" % (sock, helpers))
    for pid in guis:
        road.guiharness.signal_if(pid, signal.SIGINT, lambda q: q in pids_of("/lumetui", cfg))
    if not road.wait(lambda: not pids_of("/lumetui", cfg), "the GUI's end"):
        fail("end: the GUI did not end")
    # Tuvex mode is left before the VM is brought to its closing state.
    log = gui_log(user)
    if "leaving Tuvex mode for the close" not in log:
        fail("end: Tuvex mode was not left before the close: %s" % log[-1500:])
    if not road.wait(lambda: not pids_of("/zorvik-tuvex-helper", "--daemon", user.home),
                     "the helper's end"):
        fail("end: the helper daemon stays")
    if sock is not None and os.path.exists(sock):
        fail("end: the helper's socket stays")
    # Each only while it still is one of them: an ended one's pid may be someone else's.
    for what in (("/zorvik-tuvex-helper", None, user.home), ("/lumetui", cfg)):
        for pid in pids_of(*what):
            road.guiharness.signal_if(pid, signal.SIGKILL, lambda q: q in pids_of(*what))


CHECKS = [("launch", check_launch)]
DEFAULT = "launch"


def main(default=DEFAULT):
    road.run_checks(CHECKS, default, (road.STANDIN, road.RIVUR, HELPER))


if __name__ == "__main__":
    main()
