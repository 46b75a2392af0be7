#!/usr/bin/env python3
"""Dialogs as a person meets them, on a private Xvfb with openbox and the stand-in VM:
every dialog the main window raises (a shown VM's questions and dialogs opened from the
menus, Ctrl+E's question, the error of an open from the command line, a managed package's
password prompt and its refusal, a roaming VM's speed question) is the active
window the moment it appears and stands above the main window (read with xprop from the
root window's _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST_STACKING before anything is typed),
opens over its window, carries a title, and answers Escape and Return typed at once,
without the dialog being activated by the check."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as ort  # noqa: E402  (the stand-in VM user and its helpers)
import password_change_test as pc  # noqa: E402  (its dialog helpers)

st = ort.st
guiharness = st.guiharness
D = st.D
fail = st.fail
wait = ort.wait


def root_prop(session, name):
    out = subprocess.run(["xprop", "-root", name], env=session.env, capture_output=True,
                         text=True, timeout=D).stdout
    return [int(w.rstrip(","), 16) for w in out.split() if w.rstrip(",").startswith("0x")]


def windows_of(session, p):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid)],
                       env=session.env, capture_output=True, text=True, timeout=D)
    return {int(w) for w in r.stdout.split()}


def rect(session, wid):
    out = subprocess.run(["xwininfo", "-id", str(wid)], env=session.env, capture_output=True,
                         text=True, timeout=D).stdout
    v = {}
    for line in out.splitlines():
        k, _, val = line.strip().partition(":")
        v[k] = val.strip()
    return (int(v["Absolute upper-left X"]), int(v["Absolute upper-left Y"]), int(v["Width"]),
            int(v["Height"]))


def title(session, wid):
    return subprocess.run(["xdotool", "getwindowname", str(wid)], env=session.env,
                          capture_output=True, text=True, timeout=D).stdout.strip()


def appeared(session, p, before, what, main=None):
    """The new top-level window of p (waited for), checked as a person finds it: active,
    above the main window, over it, titled. Returns its id or None."""
    new = wait(lambda: sorted(windows_of(session, p) - before), what)
    if not new:
        fail("%s: no dialog appeared" % what)
        return None
    dlg = new[-1]
    state = {}

    def on_top():
        active = root_prop(session, "_NET_ACTIVE_WINDOW")
        stacking = root_prop(session, "_NET_CLIENT_LIST_STACKING")
        state["active"], state["stacking"] = active, stacking
        if active != [dlg] or dlg not in stacking:
            return False
        return main is None or main not in stacking or \
            stacking.index(dlg) > stacking.index(main)
    # The window manager settles the focus once the program has asked for it: a short
    # wait for that event, then what the screen shows is what the user gets.
    if not wait(on_top, "%s active and on top" % what, timeout=5):
        fail("%s: active %r, stacking %r, dialog 0x%x, main %r" % (
            what, [hex(w) for w in state["active"]], [hex(w) for w in state["stacking"]],
            dlg, hex(main) if main else None))
    if not title(session, dlg):
        fail("%s: the dialog has no title" % what)
    if main is not None:
        dx, dy, dw, dh = rect(session, dlg)
        mx, my, mw, mh = rect(session, main)
        cx, cy = dx + dw // 2, dy + dh // 2
        if not (mx <= cx <= mx + mw and my <= cy <= my + mh):
            fail("%s: the dialog at %r is not over its window at %r" % (
                what, (dx, dy, dw, dh), (mx, my, mw, mh)))
    return dlg


def open_menu(session, p, path):
    """Clicks through the menu bar's path of item names, as a person does."""
    import pyatspi
    top = st.find(p, pyatspi.ROLE_MENU, path[0])
    if top is None:
        return False
    st.click_at(session, top)
    for name in path[1:]:
        item = None
        for role in (pyatspi.ROLE_MENU, pyatspi.ROLE_MENU_ITEM):
            item = item or st.find(p, role, name, timeout=2)
        if item is None or not wait(lambda: item.queryComponent().getExtents(
                pyatspi.DESKTOP_COORDS).y >= 0 and item.getState().contains(
                pyatspi.STATE_SENSITIVE), "%r" % name, timeout=5):
            session.xdotool("key", "Escape", "Escape", "Escape")
            return False
        st.click_at(session, item)
    return True


def gone(session, p, wid):
    return wait(lambda: wid not in windows_of(session, p), "the dialog to go", timeout=8)


# (what, the menu path or a key, the key that answers)
ROWS = [
    ("Preferences", ["Zorvik Lumet", "Preferences"], "Escape"),
    ("Shared Folders", ["Zorvik Lumet", "Shared Folders"], "Escape"),
    ("Change Memory Allocation", ["Zorvik Lumet", "Troubleshoot",
                                  "Change Memory Allocation..."], "Escape"),
    ("Change Memory Allocation", ["Zorvik Lumet", "Troubleshoot",
                                  "Change Memory Allocation..."], "Return"),
    ("Reset", ["Zorvik Lumet", "Troubleshoot", "Reset"], "Escape"),
    ("Reset", ["Zorvik Lumet", "Troubleshoot", "Reset"], "Return"),
    ("Ctrl+E", "ctrl+e", "Escape"),
    # Last: the power-off and quit.
    ("Ctrl+E", "ctrl+e", "Return"),
]


def check_shown_vm(session):
    user = ort.VMUser(session)
    cfg = user.vm("dialogs")
    p = user.start([cfg])
    wid = ort.window_of(session, p, "dialogs")
    if wid is None or not wait(lambda: ort.ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("shown VM: no window or the VM is not on: %s" % user.log(p)[-1200:])
        st.stop(p)
        return
    main = int(wid)
    wait(lambda: ort.console_ae(session, wid, cfg) == 0, "the console's picture")
    for what, how, key in ROWS:
        if p.poll() is not None:
            fail("%s: the GUI ended early with %r" % (what, p.returncode))
            break
        before = windows_of(session, p)
        if isinstance(how, str):
            # The main window's own key, typed with the pointer on its menu bar.
            import pyatspi
            top = st.find(p, pyatspi.ROLE_MENU, "Zorvik Lumet")
            e = top.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            session.xdotool("mousemove", "--sync", str(e.x + e.width + 40), str(e.y + 4))
            session.xdotool("windowactivate", "--sync", wid)
            session.xdotool("key", how)
        elif not open_menu(session, p, how):
            fail("%s: the menu path %r cannot be clicked" % (what, how))
            continue
        dlg = appeared(session, p, before, "%s (%s)" % (what, key), main)
        if dlg is None:
            continue
        # Typed at once: the program gave the dialog the keyboard.
        session.xdotool("key", key)
        if key == "Return" and what == "Ctrl+E":
            if ort.ended(p) != 0:
                fail("Ctrl+E: Return did not power off and quit: %r %s" % (p.returncode, user.log(p)[-1500:]))
        elif not gone(session, p, dlg):
            fail("%s: %s did not answer the dialog" % (what, key))
        if what == "Reset" and key == "Return" and not wait(
                lambda: ort.ops(cfg, "reset") or ort.ops(cfg, "powerReset"),
                "the reset", timeout=5):
            fail("Reset: Return did not reset: %r" % ort.power_log(cfg))
    st.stop(p)


def check_open_error(session):
    """An error of an open from the command line: above the main window, which maps after
    it, active, answered with Return."""
    user = ort.VMUser(session)
    notes = os.path.join(user.home, "notes.txt")
    with open(notes, "w") as f:
        f.write("a note, not a virtual machine\n")
    p = user.start([notes])
    main = ort.window_of(session, p, "Zorvik Lumet")
    label = ort.label_starting(p, "Error opening virtual machine")
    if main is None or label is None:
        fail("open error: no window or no error: %s" % user.log(p)[-1200:])
        st.stop(p)
        return
    before = {int(main)}
    dlg = appeared(session, p, before, "open error", int(main))
    if dlg is not None:
        session.xdotool("key", "Return")
        if not gone(session, p, dlg):
            fail("open error: Return did not answer the error")
    st.stop(p)


def check_managed_open(session):
    """The dialogs of a managed VM's open from the command line, met by typing only: the
    package's password prompt, the refusal of a wrong password and the prompt again, each
    active and above the main window before anything is typed into it; the right password
    opens the VM."""
    import pyatspi
    import managed_package_test as mp
    user = ort.VMUser(session, prefs=ort.NO_ASK)
    cfg = os.path.join(mp.packages(user), "enc", "enc.kyrn")
    p = user.start([cfg])
    try:
        main = ort.window_of(session, p, "enc")
        if main is None or pc.dialog_with(p, pyatspi.ROLE_PASSWORD_TEXT, "Password") is None:
            fail("managed: no window or no password prompt: %s" % user.log(p)[-1500:])
            return
        main = int(main)
        prompt = appeared(session, p, {main}, "managed: the password prompt", main)
        if prompt is None:
            return
        session.xdotool("type", "--delay", "20", mp.WRONG)
        session.xdotool("key", "Return")
        refusal = appeared(session, p, {main, prompt}, "managed: the refusal", main)
        if refusal is None:
            return
        session.xdotool("key", "Return")
        if not gone(session, p, refusal):
            fail("managed: Return did not answer the refusal")
            return
        # The prompt takes the keyboard back, emptied, as the window's dialog on top.
        fault = session.focus_fault(prompt, "managed: the prompt again")
        if fault:
            fail(fault)
            return
        session.xdotool("type", "--delay", "20", mp.PASSWORD)
        session.xdotool("key", "Return")
        if not wait(lambda: pc.titled(session, p, "enc"), "the window of the VM", timeout=2 * D):
            fail("managed: the right password typed into the prompt did not open the VM: %s"
                 % user.log(p)[-1500:])
    finally:
        st.stop(p)


def check_slow_question(session):
    """The speed test's question of a roaming VM opened from the command line: active and
    above the main window; its No, typed at once, cancels the open."""
    import open_chain_test as oc
    user = ort.VMUser(session, prefs=ort.NO_ASK)
    with open(os.path.join(user.home, ".zorvik", "preferences"), "a") as f:
        f.write('pref.roamingVM.cacheDir = "%s"\n' % os.path.join(user.home, "cache"))
    cfg = oc.make_full_master(user, "slowq")
    if cfg is None:
        print("slow question: no tmpfs for the master; skipped", flush=True)
        return
    p = user.start([cfg])
    try:
        main = ort.window_of(session, p, "slowq")
        if main is None or ort.label_starting(p, oc.SLOW) is None:
            fail("slow question: no window or no question: %s" % user.log(p)[-1500:])
            return
        main = int(main)
        q = appeared(session, p, {main}, "slow question", main)
        if q is None:
            return
        session.xdotool("key", "alt+n")
        if not gone(session, p, q):
            fail("slow question: No did not answer it")
        elif ort.vm_pids(cfg) or "opened %s" % cfg in user.log(p):
            fail("slow question: the VM was opened after No")
    finally:
        st.stop(p)
        subprocess.run(["umount", "-l", os.path.dirname(cfg)])


CHECKS = [("shown", check_shown_vm), ("open-error", check_open_error),
          ("managed", check_managed_open), ("slow-question", check_slow_question)]


def main():
    ort.run_checks(CHECKS, "shown,open-error,managed,slow-question",
                   (ort.STANDIN, ort.RIVUR, ort.REMOTEMKS),
                   ("xwininfo", "xprop"))


if __name__ == "__main__":
    main()
