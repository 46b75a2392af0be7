#!/usr/bin/env python3
"""A server VM's CD/DVD drive connected to a disk image of this console's host, as a user
does it (the set-up of remote_test.py: the real zorvik-rivur over loopback TCP in a
network namespace of the check's own, the stand-in as the server's VM program):

- the drive's menu (clicked with xdotool where AT-SPI places its items) offers the
  server's device, this console's host devices and the image item;
- a host device that cannot be opened: "Error connecting remote device: Cannot open
  ...: No such file or directory." and nothing connected; the drive is on its client
  backend from then on ("ide1:0.clientDevice" in the server VM's configuration), so the
  menu no longer offers the server's device;
- "Connect to Disk Image File (iso)...", the image's path typed into "Choose Image"
  (Ctrl+L, Return): the VM process reads the image through the channel (its size and
  first bytes in its device log, a later block read back through its command socket
  equal to the file's) and its tree says connected; the menu reads "Disconnect <path>";
- closing the window then asks "Are you sure that you want to quit with remote devices
  still connected? ..." (answered No: the VM stays, connected);
- "Disconnect <path>" clicked: the channel closes and the tree says disconnected;
- connected again and the image shrunk under it, a read of the VM's past its end:
  "Remote device error: <path> cannot be read at offset 1024: the file ends early."
  and the drive disconnected."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import remote_test as rt  # noqa: E402  (its set-up; it parses the same arguments)

guiharness = rt.guiharness
D = rt.D
fail = rt.fail

CFG = ('ide1:0.present = "TRUE"\nide1:0.deviceType = "cdrom-raw"\n'
       'ide1:0.fileName = "auto detect"\nide1:0.startConnected = "FALSE"\n')
QUESTION = ("Are you sure that you want to quit with remote devices still connected? The "
            "virtual machine will continue to run, but the remote devices will be "
            "disconnected, which could interrupt or otherwise negatively effect guest "
            "operations.")


def drive_menu(gui):
    import pyatspi
    m = rt.find(gui.p, pyatspi.ROLE_MENU, "Devices", timeout=1)
    tree = {n: k for n, _, k in rt.menu_tree(m)} if m is not None else {}
    return [n for n, _, _ in tree.get("CD/DVD Drive", [])]


def wait_menu(gui, want, what):
    try:
        guiharness.until(lambda: drive_menu(gui) == want, what)
        return True
    except AssertionError:
        fail("%s: the drive's menu reads %r, not %r" % (what, drive_menu(gui), want))
        return False


def click_menu(session, gui, wid, item):
    """Devices, CD/DVD Drive, then the item, each clicked where AT-SPI places it (the
    drive's popup menu holds the same items, never placed). A rebuild of the device menus
    (the VM's tree changed) closes an open menu: the user opens it again, at most three
    times."""
    import pyatspi

    def placed(label, roles):
        hits = rt.find_all(gui.p, lambda a: a.getRole() in roles and a.name == label,
                           timeout=1)
        for acc in hits:
            try:
                e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if e.width > 1 and e.x >= 0 and e.y >= 0:
                    return acc
            except Exception:  # noqa: BLE001 - an item that went is not placed
                continue
        return None
    steps = (("Devices", (pyatspi.ROLE_MENU,)), ("CD/DVD Drive", (pyatspi.ROLE_MENU,)),
             (item, (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM)))
    for attempt in range(3):
        session.xdotool("key", "Escape", "Escape")
        session.xdotool("windowactivate", "--sync", wid)
        done = 0
        for label, roles in steps:
            try:
                acc = guiharness.until(lambda: placed(label, roles), "%r to be placed" % label,
                                       D / 3, 0.2)
            except AssertionError:
                break
            rt.click_at(session, acc)
            done += 1
        if done == len(steps):
            return True
    fail("%r is not on screen: %s" % (item, guiharness.dump(10)))
    return False


def answer(session, gui, label, button):
    """Clicks the button of the dialog that shows label."""
    import pyatspi
    top = label
    while top is not None and top.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
        top = top.parent
    if top is None:
        return False
    b = pyatspi.findDescendant(top, lambda a: a is not None and
                               a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == button)
    if b is None:
        return False
    rt.click_at(session, b)
    try:
        guiharness.until(lambda: not label.getState().contains(pyatspi.STATE_SHOWING),
                         "the dialog to go")
    except Exception:  # noqa: BLE001 - an accessible that went counts as gone
        pass
    return True


def error_shown(session, gui, text, what):
    hits = rt.labels_with(gui.p, text, timeout=2 * D)
    if not hits or hits[0].name != text:
        fail("%s: no %r: %r; log:\n%s" % (what, text, [h.name for h in hits],
                                          gui.log()[-1500:]))
        return False
    for button in ("OK", "Close"):
        if answer(session, gui, hits[0], button):
            return True
    fail("%s: the error dialog has no button to answer" % what)
    return False


def choose_image(session, gui, path):
    """The path typed into the chooser's location entry (Ctrl+L), one component at a time, each read back through AT-SPI before the next (the entry
    completes a folder's name while it loads it), then Return: its Open."""
    import pyatspi
    session.dialog("Choose Image")

    def entries():
        return rt.find_all(gui.p, lambda a: a.getRole() == pyatspi.ROLE_TEXT and
                           a.getState().contains(pyatspi.STATE_SHOWING), timeout=1)

    def entry_text():
        hits = entries()
        return rt.text_of(hits[0]) if hits else None
    # Chosen before, the image is among the recently used files the chooser opens on:
    # the user double-clicks it there.
    name = os.path.basename(path)
    rows = rt.find_all(gui.p, lambda a: a.getRole() == pyatspi.ROLE_TABLE_CELL and
                       a.name == name, timeout=2)
    if rows:
        e = rows[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        session.xdotool("mousemove", "--sync", str(e.x + e.width // 2),
                        str(e.y + e.height // 2), "click", "--repeat", "2", "--delay", "80", "1")
        return
    session.xdotool("key", "ctrl+l")
    hits = entries()
    if hits:
        rt.click_at(session, hits[0])
        session.xdotool("key", "ctrl+a", "BackSpace")
    parts = path.split("/")
    typed = ""
    for i, part in enumerate(parts):
        chunk = part + ("/" if i < len(parts) - 1 else "")
        typed += chunk
        session.xdotool("type", "--delay", "30", chunk)
        try:
            guiharness.until(lambda: entry_text() == typed, "%r in the location" % typed, D / 2)
        except AssertionError:
            # Typed over what the entry made of it.
            session.xdotool("key", "ctrl+a")
            session.xdotool("type", "--delay", "30", typed)
    session.xdotool("key", "Return")


def check(session, port):
    cfg = rt.write_vm("rdev")
    with open(cfg, "a") as f:
        f.write(CFG)
    gui = rt.Gui(session, ["--host=localhost:%d" % port, "-u", rt.USER, "-p", rt.PASSWORD,
                           cfg])
    with open(os.path.join(gui.home, "hostdevs"), "w") as f:
        f.write("cdrom /dev/fixture-sr0 CD_A\n")
    with open(os.path.join(gui.home, ".zorvik", "preferences"), "a") as f:
        f.write('hostDeviceInfo.fixture = "%s"\npref.lumetui.quitAction = "2"\n'
                % os.path.join(gui.home, "hostdevs"))
    # This console's image: three blocks and a bit, each byte its own.
    os.makedirs("/run/vm/images", exist_ok=True)
    image = "/run/vm/images/disc one.iso"
    data = bytes((i * 7 + 3) & 0xff for i in range(3 * 512 + 7))
    with open(image, "wb") as f:
        f.write(data)
    cmd = os.path.join(os.path.dirname(cfg), "rdev.cmd")
    log = os.path.join(os.path.dirname(cfg), "device-commands.log")

    def vm_log():
        try:
            with open(log) as f:
                return f.read()
        except OSError:
            return ""

    def tree_state():
        return rt.steer(cmd, "mks get kyrn/remDev/#1/connectState/val")
    try:
        state = rt.powered_on(cmd)
        if state != "ok poweredOn":
            fail("the VM was not opened and started: %r; log:\n%s" % (state, gui.log()))
            return
        # The window names the VM and the server it runs on.
        wid = session.window("rdev - localhost:%d" % port)
        offer = ["1. Connect to CD_A", "Connect to Disk Image File (iso)..."]
        if not wait_menu(gui, ["Connect to auto detect on Server"] + offer, "at first"):
            return

        # A host device of this console that is not there.
        if click_menu(session, gui, wid, "1. Connect to CD_A"):
            error_shown(session, gui, "Error connecting remote device: Cannot open "
                        "/dev/fixture-sr0: No such file or directory.", "host device")
        with open(cfg) as f:
            if 'ide1:0.clientDevice = "TRUE"' not in f.read():
                fail("the drive was not switched to its client backend")
        wait_menu(gui, offer, "on the client backend")
        if tree_state() != "ok disconnected":
            fail("a refused device is connected: %r" % tree_state())

        # The image, chosen in the file chooser.
        if not click_menu(session, gui, wid, "Connect to Disk Image File (iso)..."):
            return
        choose_image(session, gui, image)
        attach = ("remoteDevice attach ide1:0 %s size %d first %s result done"
                  % (image, len(data), data[:16].hex()))
        try:
            guiharness.until(lambda: attach in vm_log(), "the VM to attach the image")
        except AssertionError:
            fail("no %r in the VM's log %r; log:\n%s" % (attach, vm_log(), gui.log()[-1500:]))
            return
        if tree_state() != "ok connected":
            fail("the tree says %r" % tree_state())
        got = rt.steer(cmd, "remdev read ide1:0 1030 513")
        if got != "ok 513 " + data[1030:1062].hex():
            fail("a block read through the channel: %r" % got)
        wait_menu(gui, ["Disconnect " + image], "connected")

        # The close question with the drive connected; No keeps everything.
        subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
        q = rt.labels_with(gui.p, QUESTION, timeout=2 * D)
        if not q or q[0].name != QUESTION:
            fail("no close question with remote devices: %r" % [h.name for h in q])
        elif not answer(session, gui, q[0], "No"):
            fail("the close question has no No")
        if gui.p.poll() is not None or tree_state() != "ok connected":
            fail("No closed something: %r %r" % (gui.p.poll(), tree_state()))

        # Disconnected from the menu.
        if click_menu(session, gui, wid, "Disconnect " + image):
            try:
                guiharness.until(lambda: tree_state() == "ok disconnected" and
                                 "remoteDevice detach ide1:0 result closed" in vm_log(),
                                 "the drive to be disconnected")
            except AssertionError:
                fail("not disconnected: %r %r" % (tree_state(), vm_log()))
        wait_menu(gui, offer, "disconnected")

        # Connected again, then the image shrinks under the VM's read.
        if not click_menu(session, gui, wid, "Connect to Disk Image File (iso)..."):
            return
        choose_image(session, gui, image)
        try:
            guiharness.until(lambda: tree_state() == "ok connected", "connected again")
        except AssertionError:
            fail("not connected again: %r" % vm_log())
            return
        os.truncate(image, 600)
        rt.steer(cmd, "remdev read ide1:0 1024 100")
        error_shown(session, gui, "Remote device error: %s cannot be read at offset 1024: "
                    "the file ends early." % image, "shrunk")
        try:
            guiharness.until(lambda: tree_state() == "ok disconnected", "disconnected")
        except AssertionError:
            fail("still connected after the error: %r" % tree_state())
        wait_menu(gui, offer, "after the error")
    finally:
        gui.stop()
        rt.wait_no_vm_process()
        rt.end_user_processes()
    rt.no_password_anywhere(gui, "remote devices")


def main():
    rt.serve(check)

if __name__ == "__main__":
    main()
