#!/usr/bin/env python3
"""No broken-image icon where a person looks, on a private Xvfb with openbox and the
stand-in VM, with the pictures staged in the library directory as the installation puts
them: the window (menu bar, tool bar, status bar), the application menu and its
submenus, the Devices menu with a connected USB device and that device's status-bar
icon, the full-screen bar and the About dialog are shot while they show, and GTK's
missing-image picture is searched in each shot: it must be found nowhere (compare
-subimage-search, an exact match counts)."""
import os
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


# The middle of the picture GTK 2 draws for an image it cannot find (its page with the
# red cross), 10x10 pixels as it shows at menu size: the part that is opaque, so that it
# reads the same over any background.
MISSING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gtk-missing-image-part.png")


def shot(session, rect, path):
    x, y, w, h = rect
    full = path + ".root.png"
    subprocess.run(["import", "-window", "root", full], env=session.env, check=True,
                   capture_output=True, timeout=D)
    subprocess.run(["convert", full, "-crop", "%dx%d+%d+%d" % (w, h, max(x, 0), max(y, 0)),
                    "+repage", "-background", "white", "-alpha", "remove", path], check=True,
                   capture_output=True, timeout=D)
    return path


def holds_missing(path):
    """Where GTK's missing-image picture shows exactly in path, else None."""
    r = subprocess.run(["compare", "-metric", "AE", "-subimage-search",
                        "-dissimilarity-threshold", "1", path, MISSING, "null:"],
                       capture_output=True, text=True, timeout=6 * D)
    if "too dissimilar" in r.stderr:
        return None   # nothing near it at all
    try:
        best = float(r.stderr.split()[0])
    except (IndexError, ValueError):
        raise AssertionError("compare failed: %s" % r.stderr)
    return r.stderr.split("@")[-1].strip() if best == 0 else None


def union(rects):
    x0 = min(r[0] for r in rects)
    y0 = min(r[1] for r in rects)
    x1 = max(r[0] + r[2] for r in rects)
    y1 = max(r[1] + r[3] for r in rects)
    return (x0, y0, x1 - x0, y1 - y0)


def check_icons(session):
    import pyatspi
    user = ort.VMUser(session, prefs=ort.NO_ASK)
    # A connected USB device: its entry in the Devices menu and, once chosen for it, its
    # icon in the status bar.
    cfg = user.vm("icons", 'standin.usb0.name = "Key_board"\nstandin.usb0.id = "7"\n'
                  'standin.usb0.path = "1/2"\nstandin.usb0.connected = "TRUE"\n')
    p = user.start([cfg])
    work = os.path.dirname(cfg)
    wid = ort.window_of(session, p, "icons")
    if wid is None or not wait(lambda: ort.ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("icons: no window or the VM is not on: %s" % user.log(p)[-1200:])
        st.stop(p)
        return

    def look(what, rect):
        path = shot(session, rect, os.path.join(work, "%s.png" % what.replace(" ", "-")))
        hit = holds_missing(path)
        if hit is not None:
            subprocess.run(["cp", path, os.getcwd()])
            fail("icons: %s shows the missing-image picture at %s" % (what, hit))

    top = st.find(p, pyatspi.ROLE_MENU, "Zorvik Lumet")
    frame = st.find(p, pyatspi.ROLE_FRAME, "icons")
    # The window with its menu bar, tool bar and status bar.
    look("window", extents(frame))
    laid = lambda a: a is not None and extents(a)[1] >= 0 and extents(a)[2] > 1  # noqa
    for path in (["Zorvik Lumet"], ["Zorvik Lumet", "Snapshot"],
                 ["Zorvik Lumet", "Troubleshoot"]):
        st.click_at(session, top)
        items = []
        for name in path[1:]:
            sub = st.find(p, pyatspi.ROLE_MENU, name, timeout=4)
            if not wait(lambda: laid(sub), name):
                fail("icons: the menu %r did not open" % name)
                break
            st.click_at(session, sub)
            items = [c for c in sub if c is not None]
        if len(path) == 1:
            items = [c for c in top if c is not None]
        shown = wait(lambda: [extents(c) for c in items if laid(c)], "the menu's items")
        if shown:
            look(" ".join(path), union(shown))
        session.xdotool("key", "Escape", "Escape", "Escape")
        wait(lambda: not any(laid(c) for c in items), "the menu closed", timeout=4)

    # The Devices menu with the USB device's submenu open; "Show in Status Bar" chosen
    # there puts the device's icon in the status bar.
    opened = []
    for name, role in (("Devices", pyatspi.ROLE_MENU), ("Key_board", pyatspi.ROLE_MENU)):
        acc = st.find(p, role, name, timeout=4)
        if not wait(lambda: laid(acc), name):
            fail("icons: the menu %r did not open: %s" % (name, guiharness.dump(8)))
            break
        st.click_at(session, acc)
        opened.append(acc)
    if len(opened) == 2:
        shown = wait(lambda: [extents(c) for m in opened for c in m if c is not None and laid(c)],
                     "the device menus' items")
        if shown:
            look("Devices Key_board", union(shown))
        show = st.find(p, pyatspi.ROLE_CHECK_MENU_ITEM, "Show in Status Bar", timeout=4)
        if not wait(lambda: laid(show), "Show in Status Bar"):
            fail("icons: no Show in Status Bar to choose")
        else:
            st.click_at(session, show)
            icon = wait(lambda: st.find(p, pyatspi.ROLE_ICON, "Key_board", timeout=1) or
                        st.find(p, pyatspi.ROLE_IMAGE, "Key_board", timeout=1), "the USB icon")
            if icon is None or not wait(lambda: laid(icon), "the USB icon shown"):
                fail("icons: no status-bar icon for the USB device: %s" % guiharness.dump(10))
            else:
                look("status bar with the USB icon", extents(icon))
    session.xdotool("key", "Escape", "Escape", "Escape")

    # About, shown from the menu, closed again.
    st.click_at(session, top)
    about = st.find(p, pyatspi.ROLE_MENU_ITEM, "About", timeout=4)
    if wait(lambda: laid(about), "About"):
        st.click_at(session, about)
        dlg = st.find(p, pyatspi.ROLE_DIALOG, "About Zorvik Lumet", timeout=D)
        if dlg is None or not wait(lambda: laid(dlg), "the About dialog"):
            fail("icons: no About dialog: %s" % guiharness.dump(4))
        else:
            look("About", extents(dlg))
            session.xdotool("key", "Escape")

    # The full-screen bar, brought in at the top edge.
    session.xdotool("mousemove", "--sync", "4", "4")
    session.xdotool("windowactivate", "--sync", wid)
    session.xdotool("key", "F11")
    restore = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Restore")
    session.xdotool("mousemove", "--sync", str(SCREEN[0] // 2), "0")
    if restore is None or not wait(lambda: extents(restore)[1] >= 0, "the full-screen bar"):
        fail("icons: the full-screen bar did not come")
    else:
        look("full-screen bar", (0, 0, SCREEN[0], extents(restore)[1] + extents(restore)[3] + 2))
    st.stop(p)


def main():
    guiharness.Session.screens = lambda self, size: ["-screen", "0", "%dx%dx24" % SCREEN]
    ort.run_checks([("icons", check_icons)], "icons", (ort.STANDIN, ort.RIVUR, ort.REMOTEMKS),
                   ("xwininfo", "convert"))


if __name__ == "__main__":
    main()
