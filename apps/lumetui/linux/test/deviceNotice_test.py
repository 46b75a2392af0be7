#!/usr/bin/env python3
"""What a person is told next to the status bar's device icons when a device of the VM
connects or disconnects, on a private Xvfb with openbox and the stand-in VM: with the VM
on and its menus built nothing is shown; the USB device connected from the Devices menu
(clicked with xdotool where AT-SPI places the items) brings a short notice "Key_board is
connected" above the window's status bar, read through AT-SPI; disconnected again,
"Key_board is disconnected"."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as ort  # noqa: E402  (the stand-in VM user and its helpers)

st = ort.st
guiharness = st.guiharness
extents = guiharness.extents
D = st.D
fail = st.fail
wait = ort.wait


def laid(acc):
    try:
        return acc is not None and extents(acc)[1] >= 0 and extents(acc)[2] > 1
    except Exception:
        return False


def notices(p):
    """The texts of the device notices showing now."""
    import pyatspi
    app = st.app_of(p)
    if app is None:
        return []
    try:
        found = pyatspi.findAllDescendants(
            app, lambda a: a is not None and a.getRole() == pyatspi.ROLE_LABEL and
            (a.name.endswith(" is connected") or a.name.endswith(" is disconnected")) and
            a.getState().contains(pyatspi.STATE_SHOWING))
    except Exception:
        return []
    return [(a.name, a) for a in found if laid(a)]


def choose(session, p, wid, path):
    """Devices, the device's submenu, then the item, each clicked once it is placed."""
    import pyatspi
    session.xdotool("windowactivate", "--sync", wid)
    for i, name in enumerate(path):
        role = pyatspi.ROLE_MENU if i < len(path) - 1 else pyatspi.ROLE_MENU_ITEM
        acc = wait(lambda: next((a for a in pyatspi.findAllDescendants(
            st.app_of(p), lambda a: a is not None and a.getRole() == role and a.name == name)
            if laid(a)), None),
            "%r on screen" % name)
        if not acc:
            fail("notice: no %r to choose" % name)
            session.xdotool("key", "Escape", "Escape", "Escape")
            return False
        st.click_at(session, acc)
    return True


def check_notice(session):
    import pyatspi
    user = ort.VMUser(session, prefs=ort.NO_ASK)
    cfg = user.vm("notice", 'standin.usb0.name = "Key_board"\nstandin.usb0.id = "7"\n'
                  'standin.usb0.path = "1/2"\nstandin.usb0.connected = "FALSE"\n')
    p = user.start([cfg])
    wid = ort.window_of(session, p, "notice")
    if wid is None or not wait(lambda: ort.ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("notice: no window or the VM is not on: %s" % user.log(p)[-1200:])
        st.stop(p)
        return
    frame = st.find(p, pyatspi.ROLE_FRAME, "notice")
    if not wait(lambda: st.find(p, pyatspi.ROLE_MENU, "Key_board", timeout=1), "the USB menu"):
        fail("notice: the Devices menu has no Key_board: %s" % guiharness.dump(8))
        st.stop(p)
        return
    if notices(p):
        fail("notice: a notice with no change: %r" % [n for n, _ in notices(p)])

    for item, text in (("Connect", "Key_board is connected"),
                       ("Disconnect", "Key_board is disconnected")):
        if not choose(session, p, wid, ["Devices", "Key_board", item]):
            break
        shown = wait(lambda: [a for n, a in notices(p) if n == text], repr(text))
        if not shown:
            fail("notice: %r not shown after %s: %r; %s" % (
                text, item, [n for n, _ in notices(p)], user.log(p)[-1200:]))
            continue
        # Next to the status bar: inside the window's width, in its lower part.
        fx, fy, fw, fh = extents(frame)
        x, y, w, h = extents(shown[0])
        if not (fx <= x and x + w <= fx + fw and fy + fh // 2 <= y <= fy + fh):
            fail("notice: %r at %r, not near the status bar of the window at %r" % (
                text, (x, y, w, h), (fx, fy, fw, fh)))
    st.stop(p)


def main():
    ort.run_checks([("notice", check_notice)], "notice", (ort.STANDIN, ort.RIVUR),
                   ("xwininfo",))


if __name__ == "__main__":
    main()
