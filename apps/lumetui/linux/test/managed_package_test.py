#!/usr/bin/env python3
"""Managed-VM packages made by the policy engine's own packaging (quvtool_package, as the
main job makes them), clear and encrypted, opened in lumetui as a user meets them on a
private Xvfb: the stand-in VM process (through the real zorvik-rivur) asks for the
package password; a wrong one is refused with its text, read in its box; the right one
opens the VM, which powers on and whose console shows (the window takes the VM's name).
Buttons are clicked with xdotool where AT-SPI puts them, entries clicked before typing."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402  (its helpers; it parses the same arguments)
import password_change_test as pc  # noqa: E402  (its dialog helpers)

st = road.st
guiharness = st.guiharness
D = st.D
fail = st.fail
MAKER = os.path.join(st.BUILD, "apps", "quv", "quvTool", "test", "quvtool_package")

ADMIN = "Adm1n-pass-word"
PASSWORD = "Pkg-0pen-secret"
WRONG = "Wr0ng-typed-guess"
RECOVERY = "Rec0very-pass"


def packages(user):
    d = os.path.join(user.home, "pkgs")
    os.makedirs(d)
    subprocess.run([MAKER, "make", d, ADMIN, PASSWORD, RECOVERY], check=True, timeout=120,
                   capture_output=True)
    return d


def check_package(session, user, d, name):
    import pyatspi
    cfg = os.path.join(d, name, name + ".kyrn")
    p = user.start([cfg])
    try:
        found = pc.dialog_with(p, pyatspi.ROLE_PASSWORD_TEXT, "Password")
        if found is None:
            fail("%s: no password prompt: %r" % (name, user.log(p)[-2500:]))
            return
        auth, entry = found
        pc.type_into(session, p, entry, WRONG)
        pc.press(session, p, auth, "OK", "%s: a wrong password" % name)
        boxes = pc.road.wait(lambda: [a for a in pc.find_all(p, pyatspi.ROLE_ALERT)
                                      if pc.shown(a)], "%s: the refusal" % name)
        if not boxes:
            fail("%s: a wrong password is not refused: %r" % (name, user.log(p)[-2500:]))
            return
        texts = guiharness.texts(boxes[0])
        if not any("password" in t.lower() for t in texts):
            fail("%s: the refusal says %r" % (name, texts))
        pc.press(session, p, boxes[0], "OK", "%s: the refusal" % name)
        if not road.wait(lambda: pc.sensitive(entry), "%s: the prompt usable again" % name):
            fail("%s: the prompt stays insensitive" % name)
            return
        pc.type_into(session, p, entry, PASSWORD)
        pc.press(session, p, auth, "OK", "%s: the right password" % name)
        if not road.wait(lambda: pc.titled(session, p, name), "%s: the window of the VM" % name,
                         timeout=2 * D):
            alerts = [guiharness.texts(a) for a in pc.find_all(p, pyatspi.ROLE_ALERT)
                      if pc.shown(a)]
            fail("%s: the VM did not open: %r %r" % (name, alerts, user.log(p)[-2500:]))
            return
        # Powered on, its console shows the guest's picture: the grab hint a person reads
        # and a window full of the test pattern's colours, not a blank view.
        if road.label_starting(p, "To grab input, press Ctrl+G") is None:
            alerts = [guiharness.texts(a) for a in pc.find_all(p, pyatspi.ROLE_ALERT)
                      if pc.shown(a)]
            fail("%s: no console's grab hint: %r %s" % (name, alerts, user.log(p)[-1200:]))
        wid = pc.titled(session, p, name)[0]
        shot = os.path.join(user.home, name + ".png")

        def colourful():
            session.shot(wid, shot)
            r = subprocess.run(["convert", shot, "-format", "%k", "info:"], capture_output=True,
                               text=True, timeout=D)
            return r.returncode == 0 and int(r.stdout.strip() or 0) > 1000
        if not road.wait(colourful, "%s: the guest's picture" % name):
            fail("%s: the console shows no guest picture" % name)
    finally:
        st.stop(p)


def check_packages(session):
    user = road.VMUser(session, prefs=road.NO_ASK)
    d = packages(user)
    for name in ("clear", "enc"):
        check_package(session, user, d, name)


CHECKS = [("packages", check_packages)]

if __name__ == "__main__":
    road.run_checks(CHECKS, "packages", (road.STANDIN, road.RIVUR, MAKER))
