#!/usr/bin/env python3
"""lumetui running a kiosk-mode managed VM on a private Xvfb (the helpers are
managed_road.py's and open_road_test.py's): the window covers the one monitor, the
guest's screen resized to it; on a screen split into two RandR monitors it covers both,
the guest's screen resized to the first and the console's window exactly on it, the
second monitor black (a screenshot of the root window, compared with a convert-built
black image, the first monitor with the VM's picture); a close request shows the exit prompt (AT-SPI):
four wrong passwords give four "Incorrect password." errors, the fifth the one-minute
text, which Return, Escape, wmctrl -c and SIGINT leave up; SIGINT in kiosk mode only shows
the exit prompt, whose Exit Kiosk Mode then closes; the right password after three wrong
ones ends the GUI with the VM in its closing power state (powered off); without a password the
question's Exit Kiosk Mode (Enter) ends it, powered off as the policy says. From the moment
kiosk mode starts another X client can grab neither keyboard nor pointer, and the policy's
hot key ("0x4b,0x3", Ctrl+Alt+K, typed with xdotool) brings the exit prompt, which then
takes Enter, while the guest, which a plain key reaches, never sees its K. A managed VM
whose policy wants it always full screen (not in kiosk mode) is full screen from its
start; leaving full screen through the window manager minimises it, activating it enters
full screen again."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import managed_road as mr  # noqa: E402
import windowharness as wh  # noqa: E402

road, st, guiharness = mr.road, mr.st, mr.guiharness
D, fail, wait, ops, ended = mr.D, mr.fail, mr.wait, mr.ops, mr.ended

PROMPT_PW = ("To exit kiosk mode and suspend (or shutdown) any running virtual machines, type "
             "the password and press Enter.")
PROMPT_Q = ("To exit kiosk mode and suspend (or shutdown) any running virtual machines, press "
            "Enter.")
WRONG = "Incorrect password."
LOCKED = ("You have entered an incorrect password too many times. Try again in one minute.")


def geometry(session, wid):
    info = subprocess.run(["xwininfo", "-id", str(wid)], env=session.env, capture_output=True,
                          text=True, timeout=D).stdout
    g = [int(re.search(r"%s:\s+(-?\d+)" % k, info).group(1))
         for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
    return tuple(g)


def console_window(session, wid, cfg):
    """The console's X window (the main window's descendant of the guest's screen size)
    as (x, y, w, h) in root coordinates; None while there is none."""
    ppm = os.path.join(os.path.dirname(cfg), "served.ppm")
    if road.ask(cfg, "vnc-ppm " + ppm) != "ok":
        return None
    with open(ppm, "rb") as f:
        w, h = [int(v) for v in f.read(32).split(b"\n")[1].split()]
    tree = subprocess.run(["xwininfo", "-tree", "-id", str(wid)], env=session.env,
                          capture_output=True, text=True, timeout=D).stdout
    for line in tree.splitlines():
        m = re.match(r"\s+(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
        if m and int(m.group(2)) == w and int(m.group(3)) == h:
            return (int(m.group(4)), int(m.group(5)), w, h)
    return None


def start_kiosk(session, name, policy, prefs=mr.NO_ASK):
    user = road.VMUser(session, prefs=prefs)
    cfg = mr.managed(user, name, 'policySet.kioskMode.enabled = "1"\n' + policy)
    p = user.start(["--no-kiosk-warning", cfg])
    if not mr.gui_on(user, p, cfg) or not user.wait_log(p, "kiosk mode on "):
        fail("%s: the VM is not on in kiosk mode: %s" % (name, user.log(p)[-1500:]))
        st.stop(p)
        return None, None, None, None
    wid = road.window_of(session, p, name)
    return user, cfg, p, wid


def close_and_check(name, session, user, p, cfg):
    """SIGINT in kiosk mode only prompts to leave it (the question: no kiosk password);
    its Exit Kiosk Mode then closes as the preference says; what the program said goes
    with a failure."""
    if p.poll() is None:
        p.send_signal(mr.signal.SIGINT)
        # The close powers the VM off before it prompts, which a loaded machine can
        # take a while over.
        lab = wait(lambda: error_label(p, PROMPT_Q), "the exit prompt", 3 * D)
        if lab is None or p.poll() is not None:
            fail("%s: SIGINT showed no exit prompt (status %r): %s" % (name, p.poll(),
                                                                       user.log(p)[-800:]))
        elif not mr.press(session, p, "Exit Kiosk Mode", lab):
            fail("%s: the exit prompt has no Exit Kiosk Mode" % name)
    status = ended(p)
    if status != 0:
        p.out.seek(0)
        err = p.out.read()
        fail("%s: the close ended with %r: %s\n%s" % (name, status, user.log(p)[-600:],
                                                     err[-3000:]))
    if not wait(lambda: not mr.vm_pids(cfg), "the VM process to end"):
        fail("%s: the VM process is left" % name)
    st.stop(p)


def covers(session, wid, want):
    return wait(lambda: geometry(session, wid) == want, "the window over %r" % (want,))


def black(path, crop):
    """Whether the crop (w, h, x, y) of the picture is black throughout."""
    w, h, x, y = crop
    part = path + ".part.png"
    subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % crop, "+repage", part],
                   check=True, timeout=D)
    ref = path + ".black.png"
    subprocess.run(["convert", "-size", "%dx%d" % (w, h), "xc:black", ref], check=True,
                   timeout=D)
    return guiharness.ae(part, ref) == 0


def check_one_monitor(session):
    user, cfg, p, wid = start_kiosk(session, "kiosk-one", "")
    if p is None:
        return
    if not covers(session, wid, (0, 0, 1024, 768)):
        fail("one: window %r" % (geometry(session, wid),))
    if not wait(lambda: console_window(session, wid, cfg) == (0, 0, 1024, 768),
                "the guest's screen fitted to the monitor"):
        fail("one: the console's window is %r" % (console_window(session, wid, cfg),))
    log = user.log(p)
    if "margins 0 0 0 0" not in log:
        fail("one: the console is padded: %s" % log[-800:])
    close_and_check("one", session, user, p, cfg)


def check_two_monitors(session):
    user, cfg, p, wid = start_kiosk(session, "kiosk-two", "")
    if p is None:
        return
    if not covers(session, wid, (0, 0, 2048, 768)):
        fail("two: the window does not cover both monitors: %r" % (geometry(session, wid),))
    # The guest drives one display: its screen takes the first monitor's size, and the
    # console's window lies exactly on that monitor.
    con = wait(lambda: console_window(session, wid, cfg) == (0, 0, 1024, 768) and
               console_window(session, wid, cfg), "the console's window on the first monitor")
    if con is None:
        fail("two: the console's window %r is not the first monitor: %s" %
             (console_window(session, wid, cfg), user.log(p)[-1200:]))
    shot = os.path.join(os.path.dirname(cfg), "root.png")

    def picture_right():
        session.shot("root", shot)
        return black(shot, (1024, 768, 1024, 0)) and guiharness.ae(
            road_console_crop(shot, con), os.path.join(os.path.dirname(cfg), "served.ppm")) == 0
    if con is not None and not wait(picture_right, "the VM's picture on its monitor only"):
        fail("two: the second monitor is not black or the first lacks the VM's picture")
    close_and_check("two", session, user, p, cfg)


def road_console_crop(shot, con):
    x, y, w, h = con
    out = shot + ".console.png"
    subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", out],
                   check=True, timeout=D)
    return out


def viewable(session, wid):
    r = subprocess.run(["xwininfo", "-id", str(wid)], env=session.env, capture_output=True,
                       text=True, timeout=D)
    return "IsViewable" in r.stdout


def request_close(session, wid):
    subprocess.run(["wmctrl", "-i", "-c", str(wid)], env=session.env, timeout=D)


def error_label(p, text):
    return mr.label_starting(p, text)


def enter_password(session, p, text):
    entry = mr.password_entry(p)
    if not entry:
        return False
    mr.type_password(session, p, entry, text)
    return True


def answer_error(session, p, text):
    """The error with text shows; its OK (Return) dismisses it."""
    lab = wait(lambda: error_label(p, text), repr(text))
    if lab is None:
        return False
    return mr.press(session, p, "OK", lab)


def check_password(session):
    user, cfg, p, wid = start_kiosk(session, "kiosk-pw",
                                    'policySet.kioskMode.password = "open sesame"\n'
                                    'policySet.runtimePreferences.powerOp.exitBehavior = '
                                    '"suspend"\n')
    if p is None:
        return
    request_close(session, wid)
    if wait(lambda: error_label(p, PROMPT_PW), "the exit prompt") is None:
        fail("password: no exit prompt: %s" % guiharness.dump(8))
        st.stop(p)
        return
    for i in range(3):
        if not enter_password(session, p, "wrong %d" % i) or not answer_error(session, p, WRONG):
            fail("password: no error for wrong password %d: %s" % (i + 1, user.log(p)[-800:]))
            st.stop(p)
            return
    if p.poll() is not None or ops(cfg, "powerOff"):
        fail("password: ended after wrong passwords")
    if not enter_password(session, p, "open sesame"):
        fail("password: no entry for the right one")
    status = ended(p)
    if status != 0:
        fail("password: the right password did not end the GUI (%r): %s" %
             (status, user.log(p)[-1500:]))
    # The policy's exit behaviour, not the user's power-off preference, decides the close.
    if not ops(cfg, "suspend") or ops(cfg, "powerOff"):
        fail("password: the VM was not suspended as its policy says: %r" % road.power_log(cfg))
    if "open sesame" in user.log(p):
        fail("password: the password is in the log")
    st.stop(p)


def check_lockout(session):
    user, cfg, p, wid = start_kiosk(session, "kiosk-lock",
                                    'policySet.kioskMode.password = "open sesame"\n')
    if p is None:
        return
    request_close(session, wid)
    if wait(lambda: error_label(p, PROMPT_PW), "the exit prompt") is None:
        fail("lockout: no exit prompt")
        st.stop(p)
        return
    for i in range(4):
        if not enter_password(session, p, "bad%d" % i) or not answer_error(session, p, WRONG):
            fail("lockout: no error %d" % (i + 1))
            st.stop(p)
            return
    if not enter_password(session, p, "bad4"):
        fail("lockout: no entry for the fifth")
    lab = wait(lambda: error_label(p, LOCKED), "the one-minute error")
    if lab is None:
        fail("lockout: no one-minute error: %s" % guiharness.dump(8))
        st.stop(p)
        return
    wins = road.dialog_windows(session, p)
    if not wins:
        fail("lockout: no dialog window")
    for how in ("Return", "Escape", "wmctrl"):
        if how == "wmctrl":
            subprocess.run(["wmctrl", "-i", "-c", wins[-1]], env=session.env, timeout=D)
        else:
            session.xdotool("windowactivate", "--sync", wins[-1])
            session.xdotool("key", how)
        # Bounded look for the error going away: it must stay.
        if wait(lambda: not viewable(session, wins[-1]), "the error gone", timeout=1.5):
            fail("lockout: %s dismissed the one-minute error" % how)
            break
    if p.poll() is not None:
        fail("lockout: the GUI ended")
    # Locked out, a close cannot leave kiosk mode either: SIGINT leaves the GUI up.
    p.send_signal(mr.signal.SIGINT)
    if ended(p, timeout=2) is not None:
        fail("lockout: SIGINT ended the locked kiosk GUI")
    p.kill()
    p.wait()
    mr.road.signal_vms(cfg, mr.signal.SIGKILL)
    if not wait(lambda: not mr.vm_pids(cfg), "the VM process to end"):
        fail("lockout: the VM process is left")
    st.stop(p)


def check_question(session):
    user, cfg, p, wid = start_kiosk(session, "kiosk-q",
                                    'policySet.runtimePreferences.powerOp.exitBehavior = '
                                    '"powerOff"\n')
    if p is None:
        return
    request_close(session, wid)
    lab = wait(lambda: error_label(p, PROMPT_Q), "the question prompt")
    if lab is None:
        fail("question: no prompt: %s" % guiharness.dump(8))
        st.stop(p)
        return
    if not mr.press(session, p, "Exit Kiosk Mode", lab):
        fail("question: no Exit Kiosk Mode button")
    status = ended(p)
    if status != 0:
        fail("question: Exit Kiosk Mode did not end the GUI (%r): %s" %
             (status, user.log(p)[-1500:]))
    if not ops(cfg, "powerOff"):
        fail("question: the VM was not powered off: %r" % road.power_log(cfg))
    st.stop(p)


# Another X client's attempt to take the keyboard and then the pointer, as any program of
# the user's session could make it: the X server's own answers (GrabSuccess 0,
# AlreadyGrabbed 1), each released again at once when it was given.
GRAB_PROBE = r"""
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_int, ctypes.c_ulong]
x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                           ctypes.c_ulong]
x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(3)
root = x.XDefaultRootWindow(d)
k = x.XGrabKeyboard(d, root, 0, 1, 1, 0)
if k == 0:
    x.XUngrabKeyboard(d, 0)
ptr = x.XGrabPointer(d, root, 0, 0, 1, 1, 0, 0, 0)
if ptr == 0:
    x.XUngrabPointer(d, 0)
x.XCloseDisplay(d)
print(k, ptr)
"""


def grab_probe(session):
    """(keyboard, pointer): the X server's answers to another client's grabs."""
    r = subprocess.run(["/usr/bin/python3", "-c", GRAB_PROBE], env=session.env,
                       capture_output=True, text=True, timeout=D)
    if r.returncode != 0:
        raise AssertionError("the grab probe failed: %s" % r.stderr)
    k, ptr = r.stdout.split()
    return int(k), int(ptr)


def guest_keys(cfg):
    """The key codes the VM received pressed, in order (its own input record)."""
    path = os.path.join(os.path.dirname(cfg), "vnc-events.log")
    try:
        with open(path) as f:
            return [int(line.split()[3], 16) for line in f
                    if line.startswith("scancode down code ")]
    except OSError:
        return []


def check_hotkey(session):
    """Kiosk mode holds the input from its start, and the policy's hot key brings the exit
    prompt without reaching the guest."""
    user, cfg, p, wid = start_kiosk(session, "kiosk-key",
                                    'policySet.kioskMode.hotkey = "0x4b,0x3"\n')
    if p is None:
        return
    # Right after the start nobody clicked into the console: still no other client may
    # take the keyboard or the pointer.
    held = wait(lambda: grab_probe(session) == (1, 1), "the input held by the console")
    if not held:
        fail("hotkey: another client grabs the input in kiosk mode (keyboard, pointer): "
             "%r: %s" % (grab_probe(session), user.log(p)[-1200:]))
    # A plain key reaches the guest: the record works.
    session.xdotool("key", "a")
    if not wait(lambda: 0x1e in guest_keys(cfg), "the a in the guest"):
        fail("hotkey: a typed key does not reach the guest: %r" % guest_keys(cfg))
    before = len(guest_keys(cfg))
    session.xdotool("key", "ctrl+alt+k")
    lab = wait(lambda: error_label(p, PROMPT_Q), "the exit prompt")
    if lab is None:
        fail("hotkey: Ctrl+Alt+K shows no exit prompt: %s" % user.log(p)[-1500:])
        close_and_check("hotkey", session, user, p, cfg)
        return
    if "the kiosk hot key was pressed" not in user.log(p):
        fail("hotkey: the prompt came some other way: %s" % user.log(p)[-1200:])
    got = guest_keys(cfg)[before:]
    if 0x25 in got:
        fail("hotkey: the guest received the hot key's K: %r" % got)
    # The prompt takes the keys: its Enter leaves kiosk mode and closes.
    if not mr.press(session, p, "Exit Kiosk Mode", lab):
        fail("hotkey: the prompt does not take Enter: %s" % user.log(p)[-800:])
    status = ended(p)
    if status != 0:
        fail("hotkey: Exit Kiosk Mode did not end the GUI (%r)" % (status,))
    close_and_check("hotkey", session, user, p, cfg)


def check_always_full(session):
    """A managed VM whose policy wants it always full screen (not a kiosk): the window is
    full screen from the VM's start; the window manager taking it out of full screen
    minimises it, and activating it again enters full screen, each with its warning."""
    user = road.VMUser(session, prefs=mr.NO_ASK)
    cfg = mr.managed(user, "always-full", 'policySet.uiExpose.general.alwaysMaximize = "1"\n')
    p = user.start([cfg])
    try:
        if not mr.gui_on(user, p, cfg):
            fail("always full: the VM is not on: %s" % user.log(p)[-1500:])
            return
        wid = road.window_of(session, p, "always-full")
        if not wait(lambda: "_NET_WM_STATE_FULLSCREEN" in wh.net_wm_state(session, wid),
                    "full screen"):
            fail("always full: the window is not full screen: %r: %s" %
                 (wh.net_wm_state(session, wid), user.log(p)[-1200:]))
            return
        subprocess.run(["wmctrl", "-i", "-r", str(wid), "-b", "remove,fullscreen"],
                       env=session.env, timeout=D)
        if not wait(lambda: wh.wm_state(session, wid) == "Iconic", "minimised"):
            fail("always full: leaving full screen did not minimise the window")
        if "Dropping out of fullscreen. Minimizing to enforce policy." not in user.log(p):
            fail("always full: no Dropping out warning: %s" % user.log(p)[-800:])
        session.xdotool("windowactivate", "--sync", str(wid))
        if not wait(lambda: "_NET_WM_STATE_FULLSCREEN" in wh.net_wm_state(session, wid),
                    "full screen again"):
            fail("always full: activating the window did not enter full screen")
        if "Entering fullscreen to enforce policy." not in user.log(p):
            fail("always full: no Entering warning: %s" % user.log(p)[-800:])
    finally:
        if p.poll() is None:
            p.send_signal(mr.signal.SIGINT)
        ended(p)
        st.stop(p)
        mr.road.signal_vms(cfg, mr.signal.SIGKILL)


# The two-monitor session comes last: it needs no AT-SPI, whose registry stays with the
# display it was first started for.
CHECKS = [("one", check_one_monitor, None), ("password", check_password, None),
          ("lockout", check_lockout, None), ("question", check_question, None),
          ("hotkey", check_hotkey, None), ("always-full", check_always_full, None),
          ("two", check_two_monitors, "two")]


def main():
    guiharness.enter_session()
    for prog in (road.STANDIN, road.RIVUR, mr.MVM):
        if not os.access(prog, os.X_OK):
            guiharness.skip("%s is not built" % prog)
    for tool in ("xwininfo", "xrandr", "convert"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            guiharness.skip("%s is not installed" % tool)
    os.makedirs("/etc/zorvik", exist_ok=True)
    wanted = (st.args.only or ",".join(n for n, _, _ in CHECKS)).split(",")
    sessions = {}
    try:
        for name, check, kind in CHECKS:
            if name not in wanted:
                continue
            if kind not in sessions:
                for s in sessions.values():
                    s.close()
                sessions.clear()
                s = (wh.MultiSession("2048x768x24", [(1024, 768, 0, 0), (1024, 768, 1024, 0)])
                     if kind == "two" else guiharness.Session())
                subprocess.run(["dbus-update-activation-environment",
                                "HOME=" + os.environ["HOME"],
                                "XDG_RUNTIME_DIR=" + os.environ["XDG_RUNTIME_DIR"],
                                "TMPDIR=" + os.environ["TMPDIR"], "DISPLAY=" + s.display],
                               check=True, timeout=D)
                sessions[kind] = s
            print("-- " + name, flush=True)
            check(sessions[kind])
            st.end_daemons()
    finally:
        st.end_daemons()
        for s in sessions.values():
            s.close()
    sys.exit(1 if st.failures else 0)


if __name__ == "__main__":
    main()
