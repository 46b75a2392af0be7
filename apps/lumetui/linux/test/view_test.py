#!/usr/bin/env python3
"""The main view as a user sees it, read through AT-SPI in the GUI harness's session
under G_DEBUG=fatal-warnings: after construction one page (the welcome page) and an
empty status text, the view-mode actions insensitive; with a VM attached their
sensitivity follows its state, four pages and the VM's status widgets in the
status bar, which go again with the VM; in kiosk mode the console page stays for the
next VM, which takes it again without a warning; a right click on a managed VM's
quarantine icon opens nothing, a left click its managed-VM information."""
import argparse
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--harness", required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.harness)
    import guiharness
    guiharness.enter_session()
    import pyatspi

    served = os.path.join(os.path.dirname(args.program), "test", "apps_lumetui_viewServe_test")
    if not os.access(served, os.X_OK):
        guiharness.skip("the view's check program is not built")
    session = guiharness.Session()
    session.env.update(LUMET_VIEW_SERVE="1", G_DEBUG="fatal-warnings",
                       ASAN_OPTIONS="abort_on_error=0:detect_leaks=0")
    failures = []
    p = None
    app = "lumet-view-check"

    def tabs():
        def find():
            for a in pyatspi.Registry.getDesktop(0):
                if a is not None and a.name == app:
                    return pyatspi.findDescendant(
                        a, lambda x: x is not None and x.getRole() == pyatspi.ROLE_PAGE_TAB_LIST)
            return None
        lst = guiharness.until(find, "the notebook of the view")
        return lst.childCount

    def status_texts():
        for a in pyatspi.Registry.getDesktop(0):
            if a is not None and a.name == app:
                bar = pyatspi.findDescendant(
                    a, lambda x: x is not None and x.getRole() == pyatspi.ROLE_STATUS_BAR)
                if bar is not None:
                    return guiharness.texts(bar)
        raise AssertionError("no status bar in the tree")

    def command(cmd):
        p.stdin.write(cmd + "\n")
        p.stdin.flush()
        got = guiharness.line(p)
        if got != "done":
            raise AssertionError("%s: answered %r" % (cmd, got))

    def expect(what, got, want):
        if got != want:
            failures.append("%s: %r, not %r" % (what, got, want))

    try:
        p = subprocess.Popen([served, "--gtest_filter=LumetViewServe.*"], env=session.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        session.procs.append(p)
        while True:
            got = guiharness.line(p)
            if got == "shown" or got == "":
                break
        if got != "shown":
            raise AssertionError("the view did not show: %s" % p.stderr.read())
        session.window("Lumet view check")

        expect("pages after construction", tabs(), 1)

        def sensitive():
            # The menu's items, read whether or not the menu is open.
            for a in pyatspi.Registry.getDesktop(0):
                if a is not None and a.name == app:
                    items = pyatspi.findAllDescendants(
                        a, lambda x: x is not None and x.name in ("Appliance", "Console", "Tuvex",
                                                                   "Current View"))
                    return {i.name: i.getState().contains(pyatspi.STATE_SENSITIVE)
                            for i in items}
            return {}
        none = {"Appliance": False, "Console": False, "Tuvex": False, "Current View": False}
        expect("view actions without a VM", sensitive(), none)
        expect("status after construction", [t for t in status_texts() if t], [])

        command("attach")
        guiharness.until(lambda: tabs() == 4, "four pages", timeout=5)
        expect("view actions with a VM", sensitive(),
               {"Appliance": False, "Console": True, "Tuvex": True, "Current View": False})
        command("busy")
        expect("view actions with a busy VM", sensitive(),
               {"Appliance": False, "Console": True, "Tuvex": False, "Current View": False})
        texts = status_texts()
        for w in ("jobs", "stream", "leds", "note", "To grab input, press Ctrl+G"):
            if w not in texts:
                failures.append("status bar with a VM lacks %r: %r" % (w, texts))
        command("detach")
        guiharness.until(lambda: tabs() == 1, "one page again", timeout=5)
        texts = status_texts()
        for w in ("jobs", "stream", "leds", "note"):
            if w in texts:
                failures.append("status bar after detaching still has %r" % w)

        command("attach")
        command("kiosk")
        command("detach")
        guiharness.until(lambda: tabs() == 2, "the kept console page", timeout=5)
        command("attach")
        guiharness.until(lambda: tabs() == 4, "four pages again", timeout=5)
        command("console")
        command("detach")

        # The quarantine icon of a managed VM: a right click opens nothing, a left click
        # the managed-VM information.
        command("attach-managed")

        def icon():
            for a in pyatspi.Registry.getDesktop(0):
                if a is not None and a.name == app:
                    bar = pyatspi.findDescendant(
                        a, lambda x: x is not None and x.getRole() == pyatspi.ROLE_STATUS_BAR)
                    return pyatspi.findDescendant(
                        bar, lambda x: x is not None and x.getRole() == pyatspi.ROLE_ICON
                        and x.getState().contains(pyatspi.STATE_SHOWING))
            return None
        img = guiharness.until(icon, "the quarantine icon", timeout=5)
        ext = img.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
        session.xdotool("mousemove", "--sync", str(x), str(y), "click", "3")
        try:
            got = guiharness.line(p, timeout=1)
            failures.append("a right click on the quarantine icon gave %r" % got)
        except AssertionError:
            pass
        session.xdotool("click", "1")   # the pointer is there already
        expect("a left click on the quarantine icon", guiharness.line(p, timeout=5), "quv-info")
        command("detach")
        p.stdin.write("quit\n")
        p.stdin.flush()
        rc = p.wait(guiharness.DEADLINE)
        if rc != 0:
            failures.append("the view's program ended with %d: %s" % (rc, p.stderr.read()))
    except AssertionError as e:
        failures.append(str(e))
        try:
            failures.append(guiharness.dump())
        except Exception:  # noqa: BLE001 - the tree is only for the reader
            pass
    finally:
        session.close()
    for f in failures:
        print("FAIL: " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
