#!/usr/bin/env python3
"""The network-quarantine icon of a managed VM in lumetui's status bar, on a private Xvfb
(the managed VMs made as managed_road.py makes them: lumetui_mvm seals the policy, the
real zorvik-rivur starts the stand-in VM process). The icon theme is the user's own
(~/.icons/hicolor), with pictures of its own for "network-quarantine-active" and
"network-quarantine-inactive".

- A VM whose policy enables the guest quarantine: the inactive picture while the VM
  process finds the guest compliant; once the VM process publishes it out of compliance
  (its tree's mvm/policyEffect/guestQuarantine/outOfCompliance, set through the
  stand-in's command socket), the icon's region equals the active picture pixel for
  pixel (compare -metric AE 0). A right click on it (xdotool click 3) opens nothing; a
  left click opens the managed-VM information dialog ("Quv Information", in the tree).
- A VM whose policy leaves the quarantine off, out of compliance all the same: no icon
  in the status bar shows either picture."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import managed_road as mr  # noqa: E402

road, st, guiharness, D, fail = mr.road, mr.st, mr.guiharness, mr.D, mr.fail
SIZE = 16   # the menu icon size

PICTURES = {"network-quarantine-active": "#c81e3c", "network-quarantine-inactive": "#1e64c8"}


def install_theme(home):
    """The user's hicolor theme with the two pictures (opaque, so that they show as
    they are); returns name -> file."""
    top = os.path.join(home, ".icons", "hicolor")
    d = os.path.join(top, "16x16", "status")
    os.makedirs(d)
    with open(os.path.join(top, "index.theme"), "w") as f:
        f.write("[Icon Theme]\nName=Hicolor\nComment=test\nDirectories=16x16/status\n\n"
                "[16x16/status]\nSize=16\nContext=Status\nType=Fixed\n")
    files = {}
    for name, colour in PICTURES.items():
        path = os.path.join(d, name + ".png")
        # A frame of its own colour around a white dot: no two pictures alike.
        subprocess.run(["convert", "-size", "%dx%d" % (SIZE, SIZE), "xc:" + colour, "-fill",
                        "white", "-draw", "rectangle 5,5 9,9", "PNG24:" + path],
                       check=True, timeout=D)
        files[name] = path
    return files


def status_icons(p):
    """The icons showing in the main window's status bar."""
    import pyatspi
    app = st.app_of(p)
    if app is None:
        return []
    try:
        bars = pyatspi.findAllDescendants(app, lambda a: a is not None and
                                          a.getRole() == pyatspi.ROLE_STATUS_BAR)
        out = []
        for bar in bars:
            out += pyatspi.findAllDescendants(
                bar, lambda a: a is not None and a.getRole() in (pyatspi.ROLE_ICON,
                                                                 pyatspi.ROLE_IMAGE) and
                a.getState().contains(pyatspi.STATE_SHOWING))
        return out
    except Exception:  # noqa: BLE001 - a tree that changes under the walk
        return []


def pictures_shown(session, p, files, scratch):
    """(picture name, icon accessible) for each status-bar icon whose centred 16x16
    region equals one of the pictures."""
    import pyatspi
    shot = os.path.join(scratch, "screen.png")
    subprocess.run(["import", "-window", "root", shot], env=session.env, check=True,
                   capture_output=True, timeout=D)
    found = []
    for n, icon in enumerate(status_icons(p)):
        e = icon.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if e.width < SIZE or e.height < SIZE:
            continue
        crop = os.path.join(scratch, "icon%d.png" % n)
        x, y = e.x + (e.width - SIZE) // 2, e.y + (e.height - SIZE) // 2
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (SIZE, SIZE, x, y), "+repage",
                        crop], check=True, timeout=D)
        for name, path in files.items():
            if guiharness.ae(crop, path) == 0:
                found.append((name, icon))
    return found


def open_vm(session, name, policy):
    user = road.VMUser(session, prefs=road.NO_ASK)
    files = install_theme(user.home)
    cfg = mr.managed(user, name, policy)
    p = user.start([cfg])
    wid = road.window_of(session, p, name)
    if wid is None or not mr.gui_on(user, p, cfg):
        fail("%s: no window or not on: %s" % (name, user.log(p)[-1500:]))
        st.stop(p)
        return None
    return user, files, cfg, p, wid


def check_quarantine(session):
    opened = open_vm(session, "gq", 'policySet.guestQuarantine.enabled = "1"\n')
    if opened is None:
        return
    user, files, cfg, p, wid = opened
    scratch = os.path.dirname(cfg)
    seen = mr.wait(lambda: pictures_shown(session, p, files, scratch), "the inactive icon")
    if not seen or [n for n, _ in seen] != ["network-quarantine-inactive"]:
        fail("compliant: the status bar shows %r" % [n for n, _ in seen or []])
    held = road.ask(cfg, "mks set mvm/policyEffect/guestQuarantine/outOfCompliance 1")
    if held != "ok":
        fail("the stand-in did not take the effect: %r" % held)
    seen = mr.wait(lambda: [s for s in pictures_shown(session, p, files, scratch)
                            if s[0] == "network-quarantine-active"], "the active icon")
    if not seen:
        fail("out of compliance: the status bar shows %r; log:\n%s"
             % ([n for n, _ in pictures_shown(session, p, files, scratch)],
                user.log(p)[-1500:]))
        mr.close_and_check("gq", user, p, cfg)
        return
    import pyatspi
    e = seen[0][1].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    x, y = e.x + e.width // 2, e.y + e.height // 2
    session.xdotool("mousemove", "--sync", str(x), str(y), "click", "3")
    # A right click opens nothing: no dialog within a bounded wait.
    if mr.wait(lambda: st.find(p, pyatspi.ROLE_DIALOG, "Quv Information", timeout=0.5),
               "no dialog", timeout=3):
        fail("a right click on the quarantine icon opened the information dialog")
    session.xdotool("click", "1")   # the pointer is there already
    if st.find(p, pyatspi.ROLE_DIALOG, "Quv Information") is None:
        fail("a left click on the quarantine icon opened no information dialog: %s"
             % guiharness.dump(6))
    mr.close_and_check("gq", user, p, cfg)

    # The quarantine off: no icon, whatever the VM process finds.
    opened = open_vm(session, "gq-off", "")
    if opened is None:
        return
    user, files, cfg, p, wid = opened
    if road.ask(cfg, "mks set mvm/policyEffect/guestQuarantine/outOfCompliance 1") != "ok":
        fail("quarantine off: the stand-in did not take the effect")
    # Neither picture shows at any time of a bounded wait.
    shown = mr.wait(lambda: pictures_shown(session, p, files, os.path.dirname(cfg)),
                    "no icon", timeout=3)
    if shown:
        fail("quarantine off: the status bar shows %r" % [n for n, _ in shown])
    mr.close_and_check("gq-off", user, p, cfg)


if __name__ == "__main__":
    road.run_checks([("quarantine", check_quarantine)], "quarantine",
                    (road.STANDIN, road.RIVUR, mr.MVM), ("convert", "compare", "import"))
