#!/usr/bin/env python3
"""The console area as a person sees it, on a private Xvfb with openbox and the stand-in
VM: wherever the view is larger than the guest's screen the picture sits centred and
everything around it is the console's background (black), after the window is resized
and after a menu and a dialog have covered it; full screen places the picture in the
middle of the monitor on the same background, F11 and F9 reach the window and not the
guest, the pointer at the top edge brings the full-screen bar with the release hint
below its Restore button, its pin clicked off takes it away at once, and Restore leaves
full screen. Every check reads the screen
(import of the root window, compare against solid pictures) and the widgets' places
through AT-SPI."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as ort  # noqa: E402  (the stand-in VM user and its helpers)

st = ort.st
guiharness = st.guiharness
extents = guiharness.extents
D = st.D
fail = st.fail
wait = ort.wait
SCREEN = (1280, 800)
BLACK = "#000000"


def root_shot(session, path):
    subprocess.run(["import", "-window", "root", path], env=session.env, check=True,
                   capture_output=True, timeout=D)
    return path


def outside_ae(shot, pane, picture, colour, work, hint=None):
    """Pixels of the rectangle pane (x, y, w, h) in shot that are not colour, the
    rectangle picture (inside pane) and the release hint's window left out."""
    x, y, w, h = pane
    masked = os.path.join(work, "masked.png")
    cmd = ["convert", shot]
    for r in (picture, hint):
        if r is None:
            continue
        px, py, pw, ph = r
        cmd += ["-fill", colour, "-draw", "rectangle %d,%d %d,%d" % (px, py, px + pw - 1,
                                                                     py + ph - 1)]
    cmd += ["-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", masked]
    subprocess.run(cmd, check=True, capture_output=True, timeout=D)
    solid = os.path.join(work, "solid.png")
    subprocess.run(["convert", "-size", "%dx%d" % (w, h), "xc:" + colour, solid], check=True,
                   capture_output=True, timeout=D)
    return guiharness.ae(masked, solid)


def picture_ae(shot, picture, ppm, work):
    """Pixels of the picture rectangle of shot that differ from the VM's own screen."""
    px, py, pw, ph = picture
    crop = os.path.join(work, "picture.png")
    subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (pw, ph, px, py), "+repage",
                    crop], check=True, capture_output=True, timeout=D)
    return guiharness.ae(crop, ppm)


def console_parts(p):
    """The console's accessible (its picture) and the viewport around it (the page the
    view gives the console, inside its border)."""
    import pyatspi
    # The console's drawing area carries its name; GTK gives it no role of its own.
    area = None
    for role in (pyatspi.ROLE_DRAWING_AREA, pyatspi.ROLE_UNKNOWN):
        area = area or st.find(p, role, "console", timeout=0.5)
    # The viewport: the part of the page inside the console's border.
    pane = area
    while pane is not None and pane.getRole() != pyatspi.ROLE_VIEWPORT:
        pane = pane.parent
    return area, pane


def guest_size(cfg, work):
    ppm = os.path.join(work, "guest.ppm")
    if ort.ask(cfg, "vnc-ppm " + ppm) != "ok":
        return None, None
    with open(ppm, "rb") as f:
        w, h = f.read(32).split(b"\n")[1].split()
    return ppm, (int(w), int(h))


def hint_rect(p):
    """Where the release hint shows, if it does (a window of its own over the view)."""
    import pyatspi
    lab = st.find(p, pyatspi.ROLE_LABEL, "To release input, press Ctrl+Alt", timeout=0.2)
    if lab is None or not lab.getState().contains(pyatspi.STATE_SHOWING):
        return None
    x, y, w, h = extents(lab)
    return (x - 4, y - 4, w + 8, h + 8)   # with its border


def check_layout(session, p, cfg, work, what, want_pane=None):
    """The console's page shows the guest's picture centred and the background around it,
    as the screen shows it; want_pane: the page's expected rectangle."""
    ppm, size = guest_size(cfg, work)
    if ppm is None:
        fail("%s: the VM serves no picture" % what)
        return False
    state = {}

    def settled():
        area, pane = console_parts(p)
        if area is None or pane is None:
            return False
        a, b = extents(area), extents(pane)
        if a[2:] != size or (want_pane is not None and b != want_pane):
            state["why"] = "picture %r pane %r" % (a, b)
            return False
        # Centred: equal margins (the odd pixel on the right and below).
        if a[0] - b[0] != (b[2] - size[0]) // 2 or a[1] - b[1] != (b[3] - size[1]) // 2:
            state["why"] = "picture %r not centred in %r" % (a, b)
            return False
        shot = root_shot(session, os.path.join(work, "screen.png"))
        state["why"] = "picture %r pane %r" % (a, b)
        out = outside_ae(shot, b, a, BLACK, work, hint_rect(p))
        inside = picture_ae(shot, a, ppm, work)
        state["why"] += ": %d pixels around the picture not background, %d of it wrong" % (
            out, inside)
        # Inside the picture the console may draw the guest's cursor where the pointer
        # last was (at most 16x16 pixels); everything around the picture is exact.
        return out == 0 and inside <= 256
    if not wait(settled, what):
        fail("%s: %s" % (what, state.get("why")))
        subprocess.run(["cp", os.path.join(work, "screen.png"),
                        os.path.join(os.getcwd(), "console-area-%s.png" % what)])
        subprocess.run(["compare", os.path.join(work, "picture.png"), ppm,
                        os.path.join(os.getcwd(), "console-area-%s-diff.png" % what)],
                       capture_output=True)
        return False
    return True


def window_state(session, wid):
    r = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=session.env,
                       capture_output=True, text=True, timeout=D)
    return r.stdout


def geometry(session, wid):
    info = subprocess.run(["xwininfo", "-id", wid], env=session.env, capture_output=True,
                          text=True, timeout=D).stdout
    get = lambda k: int(re.search(k + r":\s+(-?\d+)", info).group(1))  # noqa: E731
    return (get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"),
            get("Height"))


def guest_keys(cfg):
    try:
        with open(os.path.join(os.path.dirname(cfg), "vnc-events.log")) as f:
            return [line for line in f.read().splitlines()
                    if line.startswith(("key down", "scancode down"))]
    except FileNotFoundError:
        return []


def menu_item(p, role, name):
    return st.find(p, role, name, timeout=4)


def check_window(session):
    """Resized, covered by a menu and by a dialog: the page still shows only the
    picture, centred, on the background."""
    import pyatspi
    user = ort.VMUser(session, prefs=ort.NO_ASK)
    cfg = user.vm("paint")
    p = user.start([cfg])
    work = os.path.dirname(cfg)
    wid = ort.window_of(session, p, "paint")
    if wid is None or not wait(lambda: ort.ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("window: no window or the VM is not on: %s" % user.log(p)[-1200:])
        st.stop(p)
        return
    if not wait(lambda: ort.console_ae(session, wid, cfg) == 0, "the console's picture"):
        fail("window: the console never showed the VM's screen")
    # Larger than the guest: 500x400, as a user drags it.
    session.xdotool("windowsize", "--sync", wid, "500", "400")
    check_layout(session, p, cfg, work, "resized")

    # The application menu and its Snapshot submenu opened with clicks and closed again,
    # then a dialog (About) shown over the page and closed.
    top = st.find(p, pyatspi.ROLE_MENU, "Zorvik Lumet")
    if top is None:
        fail("window: no application menu: %s" % guiharness.dump(6))
    else:
        st.click_at(session, top)
        laid = lambda a: a is not None and extents(a)[1] >= 0 and extents(a)[2] > 1  # noqa
        snap = menu_item(p, pyatspi.ROLE_MENU, "Snapshot")
        if not wait(lambda: laid(snap), "the application menu"):
            fail("window: the application menu did not open")
        else:
            st.click_at(session, snap)
            take = menu_item(p, pyatspi.ROLE_MENU_ITEM, "Take Snapshot")
            if not wait(lambda: laid(take) and extents(take)[0] >= sum(extents(snap)[::2]) - 8,
                        "the Snapshot submenu"):
                fail("window: the Snapshot submenu did not open")
        session.xdotool("key", "Escape", "Escape", "Escape")
        wait(lambda: not laid(snap), "the menu closed")
        # A dialog over the page: About, opened from the menu and closed with Escape.
        st.click_at(session, top)
        about = menu_item(p, pyatspi.ROLE_MENU_ITEM, "About")
        if wait(lambda: laid(about), "the About item"):
            st.click_at(session, about)
            dlg = wait(lambda: [w for w in ort.dialog_windows(session, p)] or
                       st.search(session, "About Zorvik Lumet", timeout=0.2), "About")
            if dlg:
                session.xdotool("key", "Escape")
                wait(lambda: not st.search(session, "About Zorvik Lumet", timeout=0.2),
                     "About closed")
        check_layout(session, p, cfg, work, "after-menu")
    if guest_keys(cfg):
        fail("window: the guest received keys: %r" % guest_keys(cfg))
    st.stop(p)


def check_fullscreen(session):
    """F11 with the pointer over the console: full screen on the background; the bar at
    the top edge with the release hint under Restore; F9 pins it; the pin clicked off
    takes it away at once; Restore leaves."""
    import pyatspi
    user = ort.VMUser(session, prefs=ort.NO_ASK)
    cfg = user.vm("full")
    p = user.start([cfg])
    work = os.path.dirname(cfg)
    wid = ort.window_of(session, p, "full")
    if wid is None or not wait(lambda: ort.ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("full screen: no window or the VM is not on: %s" % user.log(p)[-1200:])
        st.stop(p)
        return
    if not wait(lambda: ort.console_ae(session, wid, cfg) == 0, "the console's picture"):
        fail("full screen: the console never showed the VM's screen")
    area, _ = console_parts(p)
    if area is None:
        fail("full screen: no console accessible")
        st.stop(p)
        return
    x, y, w, h = extents(area)
    session.xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
    session.xdotool("key", "F11")
    if not wait(lambda: "_NET_WM_STATE_FULLSCREEN" in window_state(session, wid) and
                geometry(session, wid) == (0, 0) + SCREEN, "full screen"):
        fail("full screen: F11 over the console left the window at %r %r" % (
            geometry(session, wid), window_state(session, wid)))
        st.stop(p)
        return
    # The page is the whole monitor: the picture in its middle, the rest background (the
    # pointer off the picture, where the console would draw the guest's cursor).
    session.xdotool("mousemove", "--sync", "4", str(SCREEN[1] - 4))
    check_layout(session, p, cfg, work, "fullscreen", want_pane=(0, 0) + SCREEN)

    restore = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Restore")
    hint = "To release input, press Ctrl+Alt"
    if restore is None:
        fail("full screen: no Restore button: %s" % guiharness.dump(8))
        st.stop(p)
        return
    # The hint waits at the top edge, under where Restore slides in.
    label = st.find(p, pyatspi.ROLE_LABEL, hint, timeout=5)
    rx0 = extents(restore)[0]
    if label is None or not (extents(label)[1] <= 40 and
                             abs(extents(label)[0] - min(rx0, SCREEN[0] - extents(label)[2]))
                             <= 4):
        fail("full screen: the release hint is at %r, not at the top edge under Restore "
             "(%r)" % (extents(label) if label is not None else None, extents(restore)))
    # Not grabbed: the pointer reaches the top edge and the bar slides in.
    session.xdotool("mousemove", "--sync", str(SCREEN[0] // 2), "0")
    if not wait(lambda: extents(restore)[1] >= 0 and
                restore.getState().contains(pyatspi.STATE_SHOWING), "the bar"):
        fail("full screen: the pointer at the top edge brought no bar: Restore at %r" %
             (extents(restore),))
        st.stop(p)
        return
    rx, ry, rw, rh = extents(restore)

    def under_restore():
        lab = st.find(p, pyatspi.ROLE_LABEL, hint, timeout=0.5)
        if lab is None or not lab.getState().contains(pyatspi.STATE_SHOWING):
            return False
        lx, ly, lw, lh = extents(lab)
        # Below the button, overlapping it sideways, within a few pixels of its edge.
        return ry + rh <= ly <= ry + rh + 16 and lx < rx + rw and rx < lx + lw
    if not wait(under_restore, "the release hint under Restore"):
        lab = st.find(p, pyatspi.ROLE_LABEL, hint)
        fail("full screen: the release hint is at %r, Restore at %r" % (
            extents(lab) if lab is not None else None, (rx, ry, rw, rh)))
    root_shot(session, os.path.join(os.getcwd(), "console-area-bar.png"))
    # F9, with the pointer back over the picture, pins the bar: its pin button turns
    # checked (the key goes to the window, the guest gets nothing).
    session.xdotool("mousemove", "--sync", str(SCREEN[0] // 2), str(SCREEN[1] // 2))
    session.xdotool("key", "F9")
    pin = st.find(p, pyatspi.ROLE_TOGGLE_BUTTON, "Show/hide toolbar", timeout=4)
    if pin is None or not wait(lambda: pin.getState().contains(pyatspi.STATE_CHECKED),
                               "the pin checked"):
        fail("full screen: F9 did not pin the bar (pin %r)" % (
            pin.getState().getStates() if pin is not None else None))
    if guest_keys(cfg):
        fail("full screen: the guest received %r" % guest_keys(cfg))

    def bar_shown():
        return extents(restore)[1] >= 0 and restore.getState().contains(pyatspi.STATE_SHOWING)
    # The pin clicked off: the bar slides away at once, with the pointer still on it;
    # the pointer at the top edge brings it back.
    if pin is not None:
        st.click_at(session, pin)
        if not wait(lambda: not pin.getState().contains(pyatspi.STATE_CHECKED) and
                    not bar_shown(), "the bar gone with its pin"):
            fail("full screen: the pin clicked off left the bar (pin %r, Restore at %r)" % (
                pin.getState().getStates(), extents(restore)))
        session.xdotool("mousemove", "--sync", str(SCREEN[0] // 2), str(SCREEN[1] // 2))
        session.xdotool("mousemove", "--sync", str(SCREEN[0] // 2), "0")
        if not wait(bar_shown, "the bar again"):
            fail("full screen: the pointer at the top edge brought no bar after the unpin")
    # Restore, clicked as a person does: the window comes back.
    st.click_at(session, restore)
    if not wait(lambda: "_NET_WM_STATE_FULLSCREEN" not in window_state(session, wid) and
                geometry(session, wid)[2:] != SCREEN, "full screen left"):
        fail("full screen: Restore left the window at %r %r" % (
            geometry(session, wid), window_state(session, wid)))
    st.stop(p)


CHECKS = [("window", check_window), ("fullscreen", check_fullscreen)]


def main():
    guiharness.Session.screens = lambda self, size: ["-screen", "0", "%dx%dx24" % SCREEN]
    ort.run_checks(CHECKS, "window,fullscreen", (ort.STANDIN, ort.RIVUR, ort.REMOTEMKS),
                   ("xwininfo", "xprop", "convert"))


if __name__ == "__main__":
    main()
