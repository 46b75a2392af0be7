#!/usr/bin/env python3
"""lumetui's per-VM controller as a user meets it, on a private Xvfb with the real
zorvik-rivur and the stand-in VM process, the managed VMs made as a package has them
(lumetui_mvm); menus read through AT-SPI, passwords typed with xdotool. A managed VM's
menus follow its policy: administrator mode (a wrong password told, the right one
granting the snapshot items the policy hides, leaving it taking them back), the snapshot
items coming when the customisation ends, reset and
power-off hidden by the policy, a device and a USB device the policy refuses left out of
the Devices menu; a managed VM opened while Preferences is shown brings its forced close
behaviour and the update check switched off; a question the VM process posts answered through a dialog, the answer in
the VM's tree; what the user is told: the console program missing (and no grab hint), the
VM process killed, a VM folder the user cannot write, Tuvex for a guest that cannot run
it (the radio back to the console), shared folders configured but none turned on."""
import base64
import hashlib
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import managed_road as mr  # noqa: E402

road = mr.road
st = mr.st
guiharness = mr.guiharness
D = mr.D
fail = mr.fail
wait = mr.wait
ask = mr.ask
NO_ASK = mr.NO_ASK
ADMIN_PASSWORD = "Adm1n pass"


def admin_lines(password):
    """The policy lines of administrator mode for password: the verifier derived here,
    with python's own PBKDF2, from the password as the crypto library mangles it."""
    r = subprocess.run([mr.MVM, "mangle", password], capture_output=True, text=True,
                       timeout=D)
    salt = bytes(range(21, 29))
    key = hashlib.pbkdf2_hmac("sha1", r.stdout.strip().encode(), salt, 16, 16)
    return ('policySet.adminOverride.enabled = "1"\n'
            'policySet.adminOverride.key = "%s"\n'
            'policySet.adminOverride.salt = "%s"\n' %
            (base64.b64encode(key).decode(), base64.b64encode(salt).decode()))


def menu_of(p, name):
    import pyatspi
    return st.find(p, pyatspi.ROLE_MENU, name)


def items(p, menu_name):
    """{item name: (visible, sensitive)} of a menu-bar menu, separators left out."""
    import pyatspi
    m = menu_of(p, menu_name)
    out = {}
    if m is None:
        return out
    for c in m:
        if c is None or c.getRole() in (pyatspi.ROLE_SEPARATOR, pyatspi.ROLE_TEAROFF_MENU_ITEM):
            continue
        s = c.getState()
        out[c.name] = (s.contains(pyatspi.STATE_VISIBLE), s.contains(pyatspi.STATE_SENSITIVE))
    return out


def visible(p, menu_name, item):
    return items(p, menu_name).get(item, (False, False))[0]


def click_button(session, p, name, near):
    """The button of the dialog that shows near clicked with the mouse, as a person does."""
    import pyatspi
    top = near
    while top is not None and top.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
        top = top.parent
    root = top if top is not None else st.app_of(p)
    b = wait(lambda: root is not None and pyatspi.findDescendant(
        root, lambda a: a is not None and a.getRole() == pyatspi.ROLE_PUSH_BUTTON and
        a.name == name and a.getState().contains(pyatspi.STATE_SHOWING), True), repr(name))
    if not b:
        return False
    wait(lambda: b.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width > 1,
         "%r placed" % name)

    def gone():
        try:
            return not b.getState().contains(pyatspi.STATE_SHOWING)
        except Exception:
            return True
    # A dialog that the window manager is still placing may move under the first click.
    for _ in range(3):
        st.click_at(session, b)
        if wait(gone, "the dialog of %r to go" % name, timeout=4):
            return True
    return False


def choose(session, p, wid, path):
    """The menu item at the end of path (menu-bar menu, submenus, item) chosen with the
    mouse, each level clicked once it shows; False when one is missing or insensitive."""
    import pyatspi
    session.xdotool("windowactivate", "--sync", wid)
    for i, name in enumerate(path):
        roles = (pyatspi.ROLE_MENU,) if i < len(path) - 1 else (
            pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM)

        def shown():
            app = st.app_of(p)
            if app is None:
                return None
            try:
                found = pyatspi.findAllDescendants(
                    app, lambda a: a is not None and a.getRole() in roles and a.name == name)
            except Exception:
                return None
            for a in found:
                try:
                    ext = a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    if a.getState().contains(pyatspi.STATE_VISIBLE) and ext.width > 1 and \
                            ext.x >= 0 and ext.y >= 0:
                        return a
                except Exception:
                    continue
            return None
        acc = wait(shown, "%r on screen" % name)
        if not acc or not acc.getState().contains(pyatspi.STATE_SENSITIVE):
            print("menu item %r is not there to choose" % name, flush=True)
            session.xdotool("key", "Escape")
            session.xdotool("key", "Escape")
            return False
        st.click_at(session, acc)
    return True


def type_into(session, entry, text):
    """Clicks into the entry, as a person does before typing, and types text and Return."""
    import pyatspi
    wait(lambda: entry.getState().contains(pyatspi.STATE_SENSITIVE), "the entry usable")
    # A menu still closing takes the first click.
    for _ in range(3):
        st.click_at(session, entry)
        if wait(lambda: entry.getState().contains(pyatspi.STATE_FOCUSED), "the entry focused",
                timeout=3):
            break
    else:
        fail("the password entry does not take the keyboard")
        return
    session.xdotool("type", "--delay", "20", text)
    session.xdotool("key", "Return")


def start_managed(session, name, policy, extra="", prefs=NO_ASK):
    user = road.VMUser(session, prefs=prefs)
    cfg = mr.managed(user, name, policy, extra)
    p = user.start([cfg])
    wid = road.window_of(session, p, name)
    if wid is None or not mr.gui_on(user, p, cfg):
        fail("%s: no window or not on: %s" % (name, user.log(p)[-1500:]))
        st.stop(p)
        return None, None, None, None
    return user, cfg, p, wid


# --- administrator mode and the policy's menu rules ----------------------------------

def check_admin(session):
    user, cfg, p, wid = start_managed(
        session, "admin", admin_lines(ADMIN_PASSWORD) +
        'policySet.uiExpose.general.enableResetPowerOff = "0"\n'
        'policySet.runtimePreferences.memory.readOnly = "1"\n'
        'policySet.snapshots.allowTake = "0"\n')
    if p is None:
        return
    enter, leave = "Enter Administrator Mode", "Exit Administrator Mode"
    if not wait(lambda: visible(p, "Troubleshoot", enter), "the administrator entry"):
        fail("admin: no visible %r: %r" % (enter, items(p, "Troubleshoot")))
    for hidden in ("Reset", "Power Off and Quit", "Change Memory Allocation..."):
        if visible(p, "Troubleshoot", hidden):
            fail("admin: %r shows though the policy forbids it" % hidden)
    for hidden in ("Take Snapshot", "Delete Snapshot"):
        if visible(p, "Snapshot", hidden):
            fail("admin: %r shows before administrator mode" % hidden)

    if not choose(session, p, wid, ("Zorvik Lumet", "Troubleshoot", enter)):
        fail("admin: %r cannot be chosen" % enter)
        mr.close_and_check("admin", user, p, cfg)
        return
    entry = mr.password_entry(p)
    if entry is None:
        fail("admin: no password dialog: %s" % guiharness.dump(8))
        mr.close_and_check("admin", user, p, cfg)
        return
    type_into(session, entry, "not it")
    err = road.label_starting(p, "The password you entered is incorrect.")
    if err is None:
        fail("admin: no error for a wrong password: %s" % user.log(p)[-800:])
    elif not click_button(session, p, "OK", err):
        fail("admin: the error has no OK")
    if visible(p, "Snapshot", "Take Snapshot"):
        fail("admin: a wrong password granted the snapshot items")
    type_into(session, entry, ADMIN_PASSWORD)
    if not wait(lambda: visible(p, "Snapshot", "Take Snapshot") and
                visible(p, "Troubleshoot", leave), "administrator mode"):
        fail("admin: the right password did not grant the items: %r %r %s" %
             (items(p, "Snapshot"), items(p, "Troubleshoot"), user.log(p)[-800:]))
    # Administrator mode grants the snapshot items, not what the policy's other rules
    # take away.
    if visible(p, "Troubleshoot", "Reset"):
        fail("admin: administrator mode showed Reset")
    if ADMIN_PASSWORD in user.log(p) or "not it" in user.log(p):
        fail("admin: a typed password is in the log")

    if not choose(session, p, wid, ("Zorvik Lumet", "Troubleshoot", leave)):
        fail("admin: %r cannot be chosen" % leave)
    elif not wait(lambda: not visible(p, "Snapshot", "Take Snapshot") and
                  visible(p, "Troubleshoot", enter), "administrator mode left"):
        fail("admin: leaving did not take the items back: %r" % items(p, "Snapshot"))
    mr.close_and_check("admin", user, p, cfg)


def check_customised(session):
    """The snapshot items come when the customisation ends, with no power change after
    it: the policy's change reaches the menus by itself."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = mr.managed(user, "custdone", 'metadata.imgCustData.requiredFlag = "1"\n')
    p = user.start([cfg])
    if not mr.on(cfg, "the VM on") or \
            not user.wait_log(p, "the instance customization has ended"):
        fail("customised: the customisation did not end: %s" % user.log(p)[-1500:])
    elif not wait(lambda: visible(p, "Snapshot", "Take Snapshot"), "the snapshot items"):
        fail("customised: no Take Snapshot after the customisation: %r" % items(p, "Snapshot"))
    if len(mr.ops(cfg, "powerOn")) != 1:
        fail("customised: power commands %r" % mr.power_log(cfg))
    mr.close_and_check("customised", user, p, cfg)


# --- the policy's device rules ---------------------------------------------------------

DEVICES = ('floppy0.present = "TRUE"\nfloppy0.fileName = "boot.flp"\n'
           'ide1:0.present = "TRUE"\nide1:0.deviceType = "cdrom-image"\n'
           'ide1:0.fileName = "disc.iso"\n'
           'standin.usb0.name = "Refused Stick"\nstandin.usb0.id = "3"\n'
           'standin.usb0.path = "1/1"\nstandin.usb0.vid = "0x1234"\nstandin.usb0.pid = "0x5678"\n'
           'standin.usb1.name = "Key_board"\nstandin.usb1.id = "7"\nstandin.usb1.path = "1/2"\n'
           'standin.usb1.vid = "0x0abc"\nstandin.usb1.pid = "0x0001"\n')
DEVICE_RULES = ('policySet.devices._floppy0.allow = "0"\n'
                'policySet.usbDevices.0.vendorID = "4660"\n'
                'policySet.usbDevices.0.productID = "22136"\n'
                'policySet.usbDevices.0.family = "0"\n'
                'policySet.usbDevices.0.allow = "0"\n')


def check_devices(session):
    user, cfg, p, wid = start_managed(session, "devrules", DEVICE_RULES, DEVICES)
    if p is None:
        return
    want_in = ("CD/DVD Drive", "Key_board")
    if not wait(lambda: all(n in items(p, "Devices") for n in want_in), "the device menus"):
        fail("devices: %r missing from %r" % (want_in, items(p, "Devices")))
    got = items(p, "Devices")
    for refused in ("Floppy", "Refused Stick"):
        if refused in got:
            fail("devices: %r is listed though the policy refuses it: %r" % (refused, got))
    mr.close_and_check("devices", user, p, cfg)


# --- Preferences and a VM opened later ------------------------------------------------

def check_prefs(session):
    import pyatspi
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = mr.managed(user, "prefs-late",
                     'policySet.runtimePreferences.powerOp.exitBehavior = "powerOff"\n')
    # The VM is on the start page's recent list.
    share = os.path.join(user.home, ".local", "share")
    os.makedirs(share, exist_ok=True)
    with open(os.path.join(share, "recently-used.xbel"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<xbel version="1.0"\n'
                ' xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"\n'
                ' xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">\n'
                '  <bookmark href="file://%s" added="2023-11-14T22:13:20Z"'
                ' modified="2023-11-14T22:13:20Z" visited="2023-11-14T22:13:20Z">\n'
                '    <info><metadata owner="http://freedesktop.org">'
                '<mime:mime-type type="text/plain"/><bookmark:applications>'
                '<bookmark:application name="lumetui" exec="lumetui %%u"'
                ' modified="2023-11-14T22:13:20Z" count="1"/></bookmark:applications>'
                '</metadata></info>\n  </bookmark>\n</xbel>\n' % cfg)
    p = user.start([])
    wid = road.window_of(session, p, "prefs-late")
    if wid is None:
        fail("prefs: no main window: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    session.xdotool("windowactivate", "--sync", wid)
    menu = st.open_menu(session, user, p, st.WINDOW, "Zorvik Lumet")
    item = st.find(p, pyatspi.ROLE_MENU_ITEM, "Preferences") if menu else None
    if item is None:
        fail("prefs: no Preferences item")
        st.stop(p)
        return
    st.click_at(session, item)
    radios = {}
    for name in ("Suspend the virtual machine", "Power off the virtual machine"):
        radios[name] = st.find(p, pyatspi.ROLE_RADIO_BUTTON, name)
    update = st.find(p, pyatspi.ROLE_CHECK_BOX, "Check the web for updates on startup")
    if None in radios.values() or update is None:
        fail("prefs: the dialog's controls are missing: %s" % guiharness.dump(8))
        st.stop(p)
        return
    if not all(r.getState().contains(pyatspi.STATE_SENSITIVE) for r in radios.values()):
        fail("prefs: the close radios are not editable without a VM")
    # The VM opened from the start page (a double click on its row) while the dialog
    # stays.
    # Moved aside first, as a person drags a dialog off what it covers.
    for w in st.search(session, "Preferences"):
        session.xdotool("windowmove", "--sync", w, "640", "420")

    def recent_list():
        app = st.app_of(p)
        return app is not None and pyatspi.findDescendant(
            app, lambda a: a is not None and a.getRole() in (pyatspi.ROLE_TREE_TABLE,
                                                             pyatspi.ROLE_TABLE) and
            a.getState().contains(pyatspi.STATE_SHOWING), True)
    table = wait(recent_list, "the recent list")
    if table is None:
        fail("prefs: no recent list on the start page: %s" % guiharness.dump(10))
        st.stop(p)
        return
    cell = table.queryTable().getAccessibleAt(0, table.queryTable().nColumns - 1)
    x, y, w, h = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    session.xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click",
                    "--repeat", "2", "--delay", "80", "1")
    if not mr.gui_on(user, p, cfg):
        fail("prefs: the VM did not open and start: %s" % user.log(p)[-1500:])
    if not wait(lambda: not any(r.getState().contains(pyatspi.STATE_SENSITIVE)
                                for r in radios.values()), "the close radios fixed"):
        fail("prefs: the close radios stay editable after the managed VM opened")
    if not radios["Power off the virtual machine"].getState().contains(pyatspi.STATE_CHECKED):
        fail("prefs: the forced power-off is not chosen")
    if update.getState().contains(pyatspi.STATE_SENSITIVE) or \
            update.getState().contains(pyatspi.STATE_CHECKED):
        fail("prefs: the update check stays editable or on for a managed VM")
    mr.close_and_check("prefs", user, p, cfg)


# --- a question of the VM process -----------------------------------------------------

def check_question(session):
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = user.vm("asks")
    p = user.start([cfg])
    wid = road.window_of(session, p, "asks")
    if wid is None or not mr.gui_on(user, p, cfg):
        fail("question: no window or not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    text = "The guest asks to keep its changes. Keep them?"
    r = ask(cfg, "vmmsg post yesNo " + text)
    if r is None or not r.startswith("ok "):
        fail("question: the stand-in did not post it: %r" % r)
        mr.close_and_check("question", user, p, cfg)
        return
    label = road.label_starting(p, text)
    if label is None:
        fail("question: not shown: %s" % user.log(p)[-1500:])
    elif not click_button(session, p, "No", label):
        fail("question: no 'No' button")
    elif wait(lambda: ask(cfg, "vmmsg answer") == "ok 1", "the answer") is None:
        fail("question: the VM got %r, not the choice 1 (No)" % ask(cfg, "vmmsg answer"))
    # A custom set: the button's own id goes back.
    r = ask(cfg, "vmmsg post custom:Keep,Discard,Later What now with the changes?")
    label = road.label_starting(p, "What now with the changes?")
    if label is None or not click_button(session, p, "Discard", label):
        fail("question: the custom question or its 'Discard' is missing: %r" % r)
    elif wait(lambda: ask(cfg, "vmmsg answer") == "ok 1", "the custom answer") is None:
        fail("question: the custom answer is %r" % ask(cfg, "vmmsg answer"))
    mr.close_and_check("question", user, p, cfg)


# --- what the user is told -------------------------------------------------------------

def check_no_console(session):
    import pyatspi
    user = road.VMUser(session, prefs=NO_ASK)
    console = os.path.join(user.lib, "bin", "zorvik-remotemks")
    if os.path.lexists(console):
        os.unlink(console)
    cfg = user.vm("noconsole")
    p = user.start([cfg])
    label = road.label_starting(p, "The console of this virtual machine cannot be shown")
    if label is None:
        fail("no console: nothing told: %s" % user.log(p)[-1500:])
    else:
        grab = st.find(p, pyatspi.ROLE_LABEL, "To grab input, press Ctrl+G", timeout=2)
        if grab is not None and grab.getState().contains(pyatspi.STATE_SHOWING):
            fail("no console: the status bar still offers to grab input")
        click_button(session, p, "OK", label)
    mr.close_and_check("no console", user, p, cfg)


def check_killed(session):
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = user.vm("killed-told")
    p = user.start([cfg])
    if not mr.on(cfg, "the VM on"):
        fail("killed: the VM is not on")
        st.stop(p)
        return
    road.signal_vms(cfg, signal.SIGKILL)
    label = road.label_starting(p, "The virtual machine process ended unexpectedly.")
    if label is None:
        fail("killed: nothing told: %s" % user.log(p)[-1200:])
    elif p.poll() is not None:
        fail("killed: the program ended while telling")
    elif not click_button(session, p, "OK", label):
        fail("killed: the message has no OK")
    status = road.ended(p)
    if status != 0:
        fail("killed: the GUI ended with %r" % status)
    st.stop(p)


def check_read_only_folder(session):
    """The VM's folder on a read-only mount (which binds root as well)."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = user.vm("readonly")
    folder = os.path.dirname(cfg)
    if subprocess.run(["mount", "--bind", folder, folder]).returncode != 0 or \
            subprocess.run(["mount", "-o", "remount,ro,bind", folder]).returncode != 0:
        fail("read-only: the folder cannot be made read-only")
        return
    try:
        p = user.start([cfg])
        label = road.label_starting(p, "You cannot write to the folder of this virtual machine, "
                                    + folder)
        if label is None:
            fail("read-only: nothing told: %s" % user.log(p)[-1200:])
        elif "Read-only file system" not in label.name:
            fail("read-only: the cause is not named: %r" % label.name)
        else:
            click_button(session, p, "OK", label)
        st.stop(p)
        road.wait(lambda: not road.vm_pids(cfg), "the VM process to end")
    finally:
        subprocess.run(["umount", folder])


def check_tuvex_refused(session):
    import pyatspi
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = user.vm("notuvex")
    p = user.start([cfg])
    wid = road.window_of(session, p, "notuvex")
    if wid is None or not mr.gui_on(user, p, cfg):
        fail("tuvex: no window or not on")
        st.stop(p)
        return
    def radio(name):
        app = st.app_of(p)
        return app is not None and pyatspi.findDescendant(
            app, lambda a: a is not None and a.name == name and a.getRole() in (
                pyatspi.ROLE_RADIO_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM,
                pyatspi.ROLE_MENU_ITEM), True)
    tuvex = wait(lambda: radio("Tuvex"), "the Tuvex radio")
    console = wait(lambda: radio("Console"), "the Console radio")
    if tuvex is None or console is None:
        fail("tuvex: no view radios: %s" % guiharness.dump(10))
        st.stop(p)
        return
    if not choose(session, p, wid, ("Zorvik Lumet", "Tuvex")):
        fail("tuvex: Tuvex cannot be chosen: %s" % guiharness.dump(8))
    label = road.label_starting(p, "The guest of this virtual machine cannot run Tuvex mode")
    if label is None:
        fail("tuvex: nothing told: %s" % user.log(p)[-1200:])
    else:
        click_button(session, p, "OK", label)
    if not wait(lambda: console.getState().contains(pyatspi.STATE_CHECKED) and
                not tuvex.getState().contains(pyatspi.STATE_CHECKED), "the radio back"):
        fail("tuvex: the radio says Tuvex while the console shows")
    mr.close_and_check("tuvex", user, p, cfg)


def check_shared_folders(session):
    """Folders configured, none turned on: the notice says so, with its description."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = user.vm("folders", 'sharedFolder.maxNum = "1"\nsharedFolder0.present = "TRUE"\n'
                             'sharedFolder0.enabled = "FALSE"\n'
                             'sharedFolder0.hostPath = "/tmp"\nsharedFolder0.guestName = "tmp"\n')
    p = user.start([cfg])
    wid = road.window_of(session, p, "folders")
    if wid is None or not mr.gui_on(user, p, cfg):
        fail("shared folders: the VM is not on")
        st.stop(p)
        return
    # Read where a person reads it: the VM's message log.
    if not choose(session, p, wid, ("Zorvik Lumet", "Troubleshoot", "Message Log")):
        fail("shared folders: no Message Log to open")
    want = ("This virtual machine has one or more shared folders configured. Shared Folders "
            "are disabled by default. You can enable them in Lumet > Shared Folders.")
    if road.label_starting(p, "Shared folders are disabled: " + want) is None:
        fail("shared folders: no notice: %r %s" % (mr.texts_of(p), user.log(p)[-1500:]))
    mr.close_and_check("shared folders", user, p, cfg)


PACKAGE = road.MVM_PACKAGE


def check_agreement(session):
    """A managed VM whose policy carries a custom agreement: the agreement's window is
    titled with the name of the master the VM was made from."""
    import pyatspi
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = user.vm("terms")
    d = os.path.dirname(cfg)
    # A clear managed VM, set up at its first start without a password, as a package
    # has it: the policy in the clear beside its package key.
    road.clear_package(cfg, {
        "header.support.version": "4", "header.support.masterName": "Campus Desktop",
        "pkgSettings.pkgCrypto": "clear", "pkgSettings.runtimeCrypto": "clear",
        "pkgSettings.customEULA.path": "terms.txt",
        "policySet.version": "4", "policySet.signatureChecking": "none",
        "policySet.authentication.auth": "none",
        "metadata.currentAuthentication.auth": "none",
        "metadata.needsRuntimeCryptoSetup": "0", "metadata.firstRunSetupPending": "1"})
    with open(os.path.join(d, "Quv Resources", "terms.txt"), "w") as f:
        f.write("You may use this desktop for your studies.\n")
    p = user.start([cfg])
    title = "Campus Desktop License Agreement"
    wins = wait(lambda: st.search(session, title, timeout=1), "the agreement titled %r" % title)
    if not wins:
        fail("agreement: no window %r: %s" % (title, user.log(p)[-1500:]))
        st.stop(p)
        return
    accept = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "I accept")
    if accept is None or not click_button(session, p, "I accept", accept):
        fail("agreement: no 'I accept'")
    if not mr.gui_on(user, p, cfg):
        fail("agreement: the VM did not start after the agreement: %s" % user.log(p)[-1500:])
    mr.close_and_check("agreement", user, p, cfg)


CHECKS = [("admin", check_admin), ("customised", check_customised), ("devices", check_devices), ("prefs", check_prefs),
          ("agreement", check_agreement), ("question", check_question),
          ("no-console", check_no_console), ("killed", check_killed),
          ("read-only", check_read_only_folder), ("tuvex", check_tuvex_refused),
          ("shared-folders", check_shared_folders)]


if __name__ == "__main__":
    road.run_checks(CHECKS, ",".join(n for n, _ in CHECKS),
                    (road.STANDIN, road.RIVUR, mr.MVM, PACKAGE), ("xprop",))
