#!/usr/bin/env python3
"""lumetui's application shell as a user meets it, on a private Xvfb with the stand-in VM
behind the real zorvik-rivur: a VM busy with an operation of its own is not closed by
SIGINT ("The virtual machine is busy.", read through AT-SPI; no power-off in the
stand-in's power-commands.log) and closes once it is done; a daemon socket whose listener
never accepts and whose queue is full does not hold up the start (the window shows); an
opened VM goes into the user's recent list (recently-used.xbel, its folder made) and the
next start page offers it; with no extension loaded only the devices' tool bar shows,
with one plug-in's button the extensions' bar stays hidden and with two it shows in
place of the devices' spinner (real plug-ins in the library directory);
About names the VM's host, configuration and log files; a
managed VM's Change Password, chosen from the menu, runs the policy engine's password
change (the stand-in's mvm-commands.log); a later lumetui's clean-up of old logs leaves
the log of one still running (it exists and grows) and removes that of one gone."""
import os
import shutil
import signal
import socket
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402  (its helpers; it parses the same arguments)
import managed_road as mroad  # noqa: E402
import managed_steps_test as steps  # noqa: E402

st = road.st
guiharness = st.guiharness
D = st.D
fail = st.fail
ask, ops, wait, ended = road.ask, road.ops, road.wait, road.ended
label_starting, vm_pids = road.label_starting, road.vm_pids


def on(cfg, what="the VM on"):
    return wait(lambda: ask(cfg, "power state") == "ok poweredOn", what)


def check_busy(session):
    """SIGINT while the VM process is busy: the error, the VM left as it is; once it is
    done, the next SIGINT closes as the preference says."""
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    cfg = user.vm("busy")
    p = user.start([cfg])
    if not mroad.gui_on(user, p, cfg):
        fail("busy: the VM is not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    item = st.find(p, pyatspi.ROLE_MENU_ITEM, "Power Off and Quit")

    def sensitive():
        return item is not None and item.getState().contains(pyatspi.STATE_SENSITIVE)
    if not wait(sensitive, "Power Off and Quit usable"):
        fail("busy: no usable Power Off and Quit")
    ask(cfg, "mks set status busy")
    # The GUI has seen it when it greys out "Power Off and Quit".
    if not wait(lambda: not sensitive(), "Power Off and Quit greyed out"):
        fail("busy: the GUI did not see the VM busy")
    p.send_signal(signal.SIGINT)
    err = label_starting(p, "The virtual machine is busy.")
    if err is None:
        fail("busy: SIGINT gave no busy error: %s" % user.log(p)[-1500:])
    if p.poll() is not None or ops(cfg, "powerOff") or ask(cfg, "power state") != "ok poweredOn":
        fail("busy: the close went on: status %r, powerOff %r, state %r" %
             (p.poll(), ops(cfg, "powerOff"), ask(cfg, "power state")))
    if err is not None and not road.press(session, p, "OK", err):
        fail("busy: the error has no OK")
    ask(cfg, "mks unset status")
    if not wait(sensitive, "Power Off and Quit usable again"):
        fail("busy: the GUI did not see the VM done")
    mroad.close_and_check("busy", user, p, cfg)
    if len(ops(cfg, "powerOff")) != 1:
        fail("busy: powerOff commands %r" % ops(cfg, "powerOff"))


def check_stuck_daemon(session):
    """A listener at the daemon's socket that never accepts, its queue full: the GUI's
    probe and its connection attempts do not wait for it; the window shows."""
    user = road.VMUser(session, daemon=None, prefs=road.NO_ASK)
    d = os.path.join(user.tmp, "zorvik-root")
    os.makedirs(d, mode=0o700, exist_ok=True)
    path = os.path.join(d, "lumetui-daemon-" + session.display)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(0)
    fillers = []
    try:
        while True:
            c = socket.socket(socket.AF_UNIX)
            c.setblocking(False)
            try:
                c.connect(path)
            except BlockingIOError:
                c.close()
                break
            fillers.append(c)
            if len(fillers) > 64:
                fail("stuck daemon: the listener's queue never filled")
                break
        p = user.start()
        if not st.search(session, st.WINDOW):
            fail("stuck daemon: no window: %s" % user.log(p)[-1500:])
        elif "Connection initialization failed." not in user.log(p):
            fail("stuck daemon: the client reports no failed attempt: %s" % user.log(p)[-800:])
        st.stop(p)
    finally:
        for c in fillers:
            c.close()
        listener.close()
        os.unlink(path)


def recent_uris(user):
    path = os.path.join(user.home, ".local", "share", "recently-used.xbel")
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    import re
    return [urllib.parse.unquote(u) for u in re.findall(r'href="([^"]+)"', text)]


def check_recent_and_about(session):
    """The opened VM in the recent list (its folder made: a fresh home has none); About
    with the VM: the host and the VM's two files; the next start page lists the VM."""
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    if os.path.exists(os.path.join(user.home, ".local")):
        fail("recent: the fresh home has a data folder already")
    cfg = user.vm("Recent One")
    p = user.start([cfg])
    if not mroad.gui_on(user, p, cfg):
        fail("recent: the VM is not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    # No extension is loaded: the extensions' bar (its spinner and the two bounds of its
    # placeholder) stays hidden, as does the window-buttons bar of three outside full
    # screen; the devices' bar shows.
    bars = [(b.childCount, b.getState().contains(pyatspi.STATE_SHOWING)) for b in
            pyatspi.findAllDescendants(st.app_of(p), lambda a: a is not None and
                                       a.getRole() == pyatspi.ROLE_TOOL_BAR)]
    if [n for n, showing in bars if showing and n == 3] or not any(sh for _, sh in bars):
        fail("extensions bar: the tool bars showing (items, showing): %r" % bars)
    uri = "file://" + cfg
    if not wait(lambda: uri in recent_uris(user), "the VM in the recent list"):
        fail("recent: the recent list holds %r" % recent_uris(user))
    wid = road.window_of(session, p, "Recent One")
    if wid is None or not mroad.menu_activate(session, p, wid, "Zorvik Lumet", "About"):
        fail("about: no About item")
    else:
        about = st.find(p, pyatspi.ROLE_DIALOG, "About Zorvik Lumet")
        labels = mroad.dialog_labels(about) if about is not None else []
        want = ["Host:", socket.gethostname(), "Virtual machine configuration file:", cfg,
                "Virtual machine log file:", os.path.join(os.path.dirname(cfg), "zorvik.log")]
        missing = [w for w in want if w not in labels]
        if missing:
            fail("about: missing %r among %r" % (missing, labels))
    mroad.close_and_check("recent", user, p, cfg)

    # The start page of the next start offers it.
    p = user.start()
    row = st.find(p, pyatspi.ROLE_TABLE_CELL, "Recent One")
    if row is None:
        fail("recent: the start page does not list the VM: %s" % guiharness.dump(8))
    st.stop(p)


def open_set_up(session, user, name, extra=""):
    """A managed VM set up with its password at its first start: (process, window)."""
    import pyatspi
    cfg = steps.managed_vm(user, name)
    if extra:
        with open(cfg, "a") as f:
            f.write(extra)
    p = user.start([cfg])
    if steps.accessible(p, pyatspi.ROLE_LABEL, "Please enter your Quv password.") is None:
        fail("%s: no set-up prompt: %r" % (name, user.log(p)[-1500:]))
        return cfg, p, None
    # Typed once the program has given the dialog the keyboard, as the set-up check does.
    session.dialog("Authentication")
    session.xdotool("type", "--delay", "30", steps.RIGHT)
    session.xdotool("key", "Return")
    return cfg, p, road.window_of(session, p, name)


def change_password_item(session, p, wid):
    return wait(lambda: mroad.menu_activate(session, p, wid, "Zorvik Lumet", "Change Password"),
                "Change Password")


def check_change_password(session):
    """A managed VM set up with a password, powered on: Change Password from the menu
    shows its dialog; old, new and confirmation typed, the policy engine changes it.
    While the VM is not on yet, the item only asks to wait."""
    user = road.VMUser(session, prefs=road.NO_ASK)
    cfg, p, wid = open_set_up(session, user, "Sales")
    try:
        if wid is None or not on(cfg):
            fail("change password: the VM did not open and start: %r" % user.log(p)[-1500:])
            return
        if not change_password_item(session, p, wid):
            fail("change password: no sensitive Change Password: %s" % guiharness.dump(8))
            return
        if not st.search(session, "Change Password"):
            fail("change password: no dialog: %s" % user.log(p)[-1500:])
            return
        # Its first entry has the focus once the program has made the dialog active.
        session.dialog("Change Password")
        session.xdotool("type", "--delay", "30", steps.RIGHT)
        session.xdotool("key", "Tab")
        session.xdotool("type", "--delay", "30", "N3w-secret-pw")
        session.xdotool("key", "Tab")
        session.xdotool("type", "--delay", "30", "N3w-secret-pw")
        session.xdotool("key", "Return")
        if not wait(lambda: any(l.startswith("changePwd ") for l in steps.lines_of(cfg)),
                    "the password change"):
            fail("change password: the stand-in received %r" % steps.lines_of(cfg))
        else:
            line = [l for l in steps.lines_of(cfg) if l.startswith("changePwd ")][0]
            if not line.endswith("result 0"):
                fail("change password: the change failed: %r" % line)
        if not wait(lambda: not st.count_windows(session, "Change Password"),
                    "the dialog to go"):
            fail("change password: the dialog stays after the change")
    finally:
        st.stop(p)

    # Its power-on held by the VM process: not on yet.
    user = road.VMUser(session, prefs=road.NO_ASK)
    cfg, p, wid = open_set_up(session, user, "Held", 'standin.powerHold = "powerOn"\n')
    try:
        if wid is None or not wait(lambda: ask(cfg, "power held") == "ok 1", "power-on held"):
            fail("change password held: the VM did not open: %r" % user.log(p)[-1500:])
            return
        if not change_password_item(session, p, wid):
            fail("change password held: no sensitive Change Password")
            return
        if label_starting(p, "Please wait until the Quv is powered on to change your "
                             "password.") is None:
            fail("change password held: no wait message: %s" % user.log(p)[-800:])
        if st.count_windows(session, "Change Password") or \
                any(l.startswith("changePwd ") for l in steps.lines_of(cfg)):
            fail("change password held: the change went on")
        ask(cfg, "power release")
    finally:
        st.stop(p)


def check_logs(session):
    """Two lumetui in turn: the second's clean-up of old logs leaves the first's, which
    still grows; the log of a program that has gone is removed."""
    user = road.VMUser(session, prefs=road.NO_ASK)
    first = user.start()
    if not st.search(session, st.WINDOW) or not user.wait_log(first, "Using log file"):
        fail("logs: the first GUI did not start")
        st.stop(first)
        return
    path = st.log_path(user, first)
    # A log left by a program that is gone, beside it.
    gone = os.path.join(os.path.dirname(path), "lumetui-999999.log")
    with open(gone, "w") as f:
        f.write("an old run\n")
    second = user.start()
    if not user.wait_log(second, "Using log file"):
        fail("logs: the second GUI did not start")
    if not os.path.exists(path):
        fail("logs: the second start removed the running GUI's log %s" % path)
    if os.path.exists(gone):
        fail("logs: the log of a program that has gone stays")
    size = os.path.getsize(path) if os.path.exists(path) else 0
    first.send_signal(signal.SIGINT)
    if ended(first) != 0:
        fail("logs: the first GUI did not close")
    if not os.path.exists(path) or os.path.getsize(path) <= size or \
            "close requested with no VM open" not in open(path).read():
        fail("logs: the first GUI's log did not grow")
    st.stop(second)


def prefs_text(user):
    with open(os.path.join(user.home, ".zorvik", "preferences")) as f:
        return f.read()


def check_view_prefs(session):
    """The view follows the user's preferences file and writes what it stores there: the
    full-screen bar pinned with F9 is stored and pinned again at the next start; a release
    key sequence written into the file while input is grabbed is what the status bar
    names a moment later."""
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    cfg = user.vm("prefs")
    p = user.start([cfg])
    wid = road.window_of(session, p, "prefs")
    if wid is None or not mroad.gui_on(user, p, cfg):
        fail("view prefs: the VM is not shown: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    session.xdotool("windowactivate", "--sync", wid)
    session.xdotool("key", "F11")

    def fullscreen():
        import subprocess
        r = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_STATE"], env=session.env,
                           capture_output=True, text=True, timeout=D)
        return "_NET_WM_STATE_FULLSCREEN" in r.stdout
    if not wait(fullscreen, "full screen"):
        fail("view prefs: F11 gave no full screen")
    session.xdotool("key", "ctrl+alt")
    session.xdotool("key", "F9")
    if not wait(lambda: 'pref.lumetui.fullscreen.stickyControls = "TRUE"' in prefs_text(user),
                "the pinned bar stored"):
        fail("view prefs: F9 stored nothing: %r" % prefs_text(user))
    mroad.close_and_check("view prefs", user, p, cfg)

    p = user.start([cfg])
    wid = road.window_of(session, p, "prefs")
    if wid is None or not mroad.gui_on(user, p, cfg):
        fail("view prefs: the VM is not shown again: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    pin = st.find(p, pyatspi.ROLE_TOGGLE_BUTTON, "Show/hide toolbar")
    if pin is None or not pin.getState().contains(pyatspi.STATE_CHECKED):
        fail("view prefs: the bar is not pinned at the next start: %r" %
             (pin and pin.getState().getStates()))
    session.xdotool("windowactivate", "--sync", wid)
    session.xdotool("key", "ctrl+g")
    if label_starting(p, "To release input, press Ctrl+Alt") is None:
        fail("view prefs: Ctrl+G did not grab: %s" % user.log(p)[-800:])
    with open(os.path.join(user.home, ".zorvik", "preferences"), "a") as f:
        f.write('pref.hotkey.mksKeySequence = "Ctrl+Shift"\n')
    if label_starting(p, "To release input, press Ctrl+Shift") is None:
        fail("view prefs: the status bar did not follow the file")
    mroad.close_and_check("view prefs again", user, p, cfg)


def bars_of(p):
    """The tool bars of the program p, each as whether it shows and its items, each item
    as whether it shows and the roles and names of its children."""
    import pyatspi
    out = []
    for b in pyatspi.findAllDescendants(st.app_of(p), lambda a: a is not None and
                                        a.getRole() == pyatspi.ROLE_TOOL_BAR):
        items = []
        for c in b:
            if c is not None:
                items.append((c.getState().contains(pyatspi.STATE_SHOWING),
                              [(g.getRoleName(), g.name) for g in c]))
        out.append((b.getState().contains(pyatspi.STATE_SHOWING), items))
    return out


def check_extension_bar(session):
    """The extensions' bar of the shipped menus with real plug-ins in the library
    directory's "extensions": one plug-in's button beside the bar's own spinner (two
    items) keeps the bar hidden and the devices' spinner showing; a second plug-in's (three
    items) shows the bar, its spinner in place of the devices' one."""
    built = os.path.join(os.path.dirname(os.path.realpath(st.args.program)), "test",
                         "liblumetExt_menu.so")
    if not os.path.exists(built):
        fail("extension bar: the test plug-in is not built")
        return
    for copies, shown in ((1, False), (2, True)):
        user = road.VMUser(session, prefs=road.NO_ASK)
        ext = os.path.join(user.lib, "extensions")
        os.makedirs(ext)
        for i in range(copies):
            shutil.copy(built, os.path.join(ext, "%c-menu.so" % "ab"[i]))
        cfg = user.vm("Ext%d" % copies)
        p = user.start([cfg])
        if not mroad.gui_on(user, p, cfg):
            fail("extension bar: the VM is not on: %s" % user.log(p)[-1500:])
            st.stop(p)
            continue

        def state():
            # The extensions' bar holds the plug-ins' buttons; the shown devices' bar the
            # Next VM item; a spinner is the item whose child is an icon.
            ext_bar = devices = None
            for showing, items in bars_of(p):
                names = [n for _, kids in items for _, n in kids]
                if "Ext Test" in names:
                    ext_bar = (showing, items)
                elif "Next VM" in names and showing:
                    devices = items
            if ext_bar is None or devices is None:
                return None
            spin = lambda items: [sh for sh, kids in items if ("icon", "") in kids]
            return (ext_bar[0], spin(ext_bar[1]), spin(devices),
                    len([n for _, kids in ext_bar[1] for _, n in kids if n == "Ext Test"]))
        want = (shown, [shown], [not shown], copies)
        if not wait(lambda: state() == want, "the bars with %d plug-ins" % copies):
            fail("extension bar, %d plug-ins: (bar shows, its spinner, devices' spinner, "
                 "buttons) %r, not %r: %r" % (copies, state(), want, bars_of(p)))
        mroad.close_and_check("extension bar", user, p, cfg)

CHECKS = [("busy", check_busy), ("stuck-daemon", check_stuck_daemon),
          ("recent-about", check_recent_and_about),
          ("change-password", check_change_password), ("logs", check_logs),
          ("view-prefs", check_view_prefs),
          ("extension-bar", check_extension_bar)]

if __name__ == "__main__":
    road.run_checks(CHECKS, ",".join(n for n, _ in CHECKS),
                    (road.STANDIN, road.RIVUR, mroad.MVM, steps.PACKAGE), ("xprop",))
