#!/usr/bin/env python3
"""The Preferences dialog of lumetui as a user meets it with no VM open, on a private
Xvfb: clicks through xdotool, states read through AT-SPI, values read back from the
preferences file ~/.zorvik/preferences. The close behaviour's two radios (the stored
"leave running" shows neither as chosen; a click stores 0 or 1), the confirmation and
update checks stored when clicked, a change written by another process followed while
the dialog is open, Help handing the help topic's address to the browser with the
dialog kept, and Close ending the dialog but not the program."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_test as st  # noqa: E402

guiharness = st.guiharness
D = st.D
SUSPEND = "Suspend the virtual machine"
POWER_OFF = "Power off the virtual machine"
LEAVE = "Leave the virtual machine running"
CONFIRM = "Confirm before closing"
UPDATE = "Check the web for updates on startup"
# Help pages are on the information host, which the harness points at a closed port.
HELP_URL = "http://127.0.0.1:1/help?topic=IDH_LUMET_PREFERENCES"
fail = st.fail


def stored(user, key):
    """The value of pref.lumetui.<key> in the preferences file, or None."""
    m = re.search(r'^pref\.lumetui\.%s\s*=\s*"([^"]*)"' % re.escape(key), user.prefs(), re.M)
    return m.group(1) if m else None


def write_prefs(user, **values):
    """Another process's write: the whole file anew, renamed over the old one."""
    path = os.path.join(user.home, ".zorvik", "preferences")
    lines = [ln for ln in user.prefs().splitlines()
             if not any(ln.startswith("pref.lumetui.%s " % k) for k in values)]
    lines += ['pref.lumetui.%s = "%s"' % (k, v) for k, v in values.items()]
    with open(path + ".other", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(path + ".other", path)


def state(acc, which):
    import pyatspi
    return acc.getState().contains(getattr(pyatspi, "STATE_" + which))


def wait_for(what, pred):
    try:
        return guiharness.until(pred, what, D, 0.1)
    except AssertionError:
        fail(what)
        return None


def open_prefs(session, user, p):
    """The dialog opened from the application menu by a click on its item."""
    import pyatspi
    menu = st.open_menu(session, user, p, st.WINDOW, "Zorvik Lumet")
    item = st.find(p, pyatspi.ROLE_MENU_ITEM, "Preferences") if menu else None
    if item is None:
        fail("the Preferences item did not show")
        return None
    st.click_at(session, item)
    wins = st.search(session, "Preferences")
    if not wins:
        fail("no Preferences window")
        return None
    fault = session.focus_fault(wins[0], "Preferences")
    if fault:
        fail(fault)
        return None
    return wins[0]


def control(p, role, name, timeout=D):
    """The control of the Preferences dialog with the role and name, or None."""
    import pyatspi
    r = getattr(pyatspi, "ROLE_" + role)

    def look():
        dlg = st.find(p, pyatspi.ROLE_DIALOG, "Preferences", timeout=0.1)
        if dlg is None:
            return None
        try:
            return pyatspi.findDescendant(dlg, lambda a: a is not None and a.getRole() == r
                                          and a.name == name, True)
        except Exception:
            return None
    try:
        return guiharness.until(look, "%r in the Preferences dialog" % name, timeout, 0.1)
    except AssertionError:
        return None


def check_no_vm(session):
    user = st.User(session)
    browser = os.path.join(user.home, "browser")
    with open(browser, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.seen\"\n")
    os.chmod(browser, 0o755)
    # Stored: leave the VM running, no confirmation, no update check.
    os.makedirs(os.path.join(user.home, ".zorvik"), exist_ok=True)
    write_prefs(user, quitAction="2", confirmQuit="FALSE", webUpdateOnStartup="FALSE")
    p = user.start(env={"BROWSER": browser})
    try:
        if open_prefs(session, user, p) is None:
            return
        suspend = control(p, "RADIO_BUTTON", SUSPEND)
        power = control(p, "RADIO_BUTTON", POWER_OFF)
        confirm = control(p, "CHECK_BOX", CONFIRM)
        update = control(p, "CHECK_BOX", UPDATE)
        if None in (suspend, power, confirm, update):
            fail("no VM: controls missing:\n" + guiharness.dump(8))
            return
        # The first layout: both radios shown and editable, the hidden third and the
        # roaming choice absent.
        for acc, name in ((suspend, SUSPEND), (power, POWER_OFF)):
            if not (state(acc, "SHOWING") and state(acc, "SENSITIVE")):
                fail("no VM: %r not shown or not sensitive" % name)
        for role, name in (("RADIO_BUTTON", LEAVE), ("RADIO_BUTTON", "Go mobile")):
            acc = control(p, role, name, timeout=1)
            if acc is not None and state(acc, "SHOWING"):
                fail("no VM: %r shows" % name)
        # Stored 2: neither visible radio chosen; the checks as stored.
        if state(suspend, "CHECKED") or state(power, "CHECKED"):
            fail("quit action 2: a visible radio shows as chosen")
        if state(confirm, "CHECKED") or state(update, "CHECKED"):
            fail("the checks do not show the stored FALSE")
        if stored(user, "quitAction") != "2":
            fail("opening the dialog changed the stored quit action to %r"
                 % stored(user, "quitAction"))

        # Clicks store at once, each as it is made.
        for acc, key, want in ((power, "quitAction", "1"), (suspend, "quitAction", "0"),
                               (confirm, "confirmQuit", "TRUE"),
                               (update, "webUpdateOnStartup", "TRUE")):
            st.click_at(session, acc)
            wait_for("a click on %r stores %s = %s (file has %r)"
                     % (acc.name, key, want, stored(user, key)),
                     lambda: stored(user, key) == want)
        if not state(suspend, "CHECKED") or state(power, "CHECKED"):
            fail("after the clicks Suspend is not the one chosen")

        # Another process changes the file: the open dialog follows.
        write_prefs(user, quitAction="1", webUpdateOnStartup="FALSE", confirmQuit="FALSE")
        wait_for("the dialog follows another process's change",
                 lambda: state(power, "CHECKED") and not state(suspend, "CHECKED")
                 and not state(update, "CHECKED") and not state(confirm, "CHECKED"))
        if stored(user, "quitAction") != "1" or stored(user, "webUpdateOnStartup") != "FALSE":
            fail("following a change wrote over it: %r" % user.prefs())

        # Help: the browser gets the help topic's address; the dialog stays.
        st.click_at(session, control(p, "PUSH_BUTTON", "Help"))
        seen = browser + ".seen"
        if wait_for("Help started the browser", lambda: os.path.exists(seen) and
                    open(seen).read().endswith("\n")):
            got = open(seen).read().split("\n")
            if got[:2] != ["1", HELP_URL]:
                fail("Help: the browser got %r" % got)
        if st.count_windows(session, "Preferences") != 1:
            fail("Help: the dialog did not stay")

        # Close ends the dialog, not the program; a second opening builds it anew.
        st.click_at(session, control(p, "PUSH_BUTTON", "Close"))
        if not guiharness.gone(st.app_of(p).name, __import__("pyatspi").ROLE_CHECK_BOX,
                               UPDATE):
            fail("Close: the dialog stayed")
        if p.poll() is not None:
            fail("Close ended the program (status %r)" % p.returncode)
        if open_prefs(session, user, p) is not None:
            power = control(p, "RADIO_BUTTON", POWER_OFF)
            if power is None or not state(power, "CHECKED"):
                fail("reopened: Power off is not chosen")
    finally:
        if st.stop(p) != 0:
            fail("lumetui ended with status %r\n%s" % (p.returncode, user.log(p)[-3000:]))


def main():
    guiharness.enter_session()
    os.makedirs("/etc/zorvik", exist_ok=True)
    session = guiharness.Session()
    session.share_with_bus()
    try:
        print("-- no VM", flush=True)
        check_no_vm(session)
    finally:
        st.end_daemons()
        session.close()
    sys.exit(1 if st.failures else 0)


if __name__ == "__main__":
    main()
