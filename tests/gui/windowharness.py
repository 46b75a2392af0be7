"""Window checks beyond the GUI harness: a session whose X screen is split into several
monitors, and readers of what the window manager
and the X server say about a window (xprop, xwininfo). Every wait is bounded."""
import os
import subprocess

import guiharness


class MultiSession(guiharness.Session):
    """A Session whose one X screen of the size given is split into the monitors given as
    (width, height, x, y). This Xvfb places every screen of a +xinerama server at 0,0, so
    monitors side by side come from RandR monitors instead, which the server's Xinerama
    answers report as its heads (openbox and the window read those)."""

    def __init__(self, size, monitors=()):
        self.monitors = monitors
        super().__init__(size)

    def before_wm(self):
        for i, (mw, mh, mx, my) in enumerate(self.monitors):
            # The first monitor takes the server's one output; the others none.
            subprocess.run(["xrandr", "--setmonitor", "monitor%d" % i,
                            "%d/%dx%d/%d+%d+%d" % (mw, mw // 4, mh, mh // 4, mx, my),
                            "screen" if i == 0 else "none"], env=self.env, check=True,
                           capture_output=True, timeout=guiharness.DEADLINE)


def run(session, argv):
    return subprocess.run(argv, env=session.env, capture_output=True, text=True,
                          timeout=guiharness.DEADLINE).stdout


def net_wm_state(session, wid):
    """The atoms of the window's _NET_WM_STATE."""
    out = run(session, ["xprop", "-id", str(wid), "_NET_WM_STATE"])
    if "=" not in out:
        return set()
    return {a.strip() for a in out.split("=", 1)[1].split(",") if a.strip()}


def wm_state(session, wid):
    """"Normal", "Iconic" or "Withdrawn" from the window's WM_STATE."""
    out = run(session, ["xprop", "-id", str(wid), "WM_STATE"])
    for line in out.splitlines():
        if "window state:" in line:
            return line.split(":", 1)[1].strip()
    return ""


def geometry(session, wid):
    """(x, y, width, height, viewable) of the window as xwininfo reports it."""
    out = run(session, ["xwininfo", "-id", str(wid)])
    v = {}
    for line in out.splitlines():
        if ":" in line:
            k, _, val = line.strip().partition(":")
            v[k.strip()] = val.strip()
    return (int(v.get("Absolute upper-left X", "0")), int(v.get("Absolute upper-left Y", "0")),
            int(v.get("Width", "0")), int(v.get("Height", "0")),
            v.get("Map State") == "IsViewable")


def frame_geometry(session, wid):
    """The -geometry line of xwininfo (the window manager's frame origin), as text."""
    out = run(session, ["xwininfo", "-id", str(wid)])
    for line in out.splitlines():
        if line.strip().startswith("-geometry"):
            return line.split()[1]
    return ""
