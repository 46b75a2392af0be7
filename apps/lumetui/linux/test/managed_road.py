#!/usr/bin/env python3
"""lumetui starting managed VMs as their policy says, on a private Xvfb (run as
kiosk_test.py, poweredOff_test.py and hostPolicy_test.py; the helpers are
open_road_test.py's): the VMs are made managed as a package has them (lumetui_mvm seals
the policy under the package key), opened through the real zorvik-rivur and the stand-in
VM process. The kiosk confirmation and its hot-key texts, read through AT-SPI;
no-kiosk-warning; no-kiosk-mode's password prompt (above the main window, "Incorrect
password.", then usable again, then the right one); the instance customisation with its
progress kept while the main loop runs, and with its status text; a portable VM's
customisation committed to its master at the guest's power-off and the VM on again (a
commit that fails, the master's disk gone: its error, the VM left off), or discarded when it
never ran; the reimage snapshot the policy asks for, taken at the next
power-off (the .vmsd and the policy read back) with the VM on again (or, refusing that
power-on, its error and the VM left off), a cancelled one continuing as a power-off, a failed power-off that leaves the application closable; the
host policy's refusal of ordinary VMs; a VM whose policy asks for an appliance view it
lacks, refused before it is powered on. Each run's power commands come from the
stand-in's power-commands.log."""
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402
import roaming_road_test as roam  # noqa: E402

st = road.st
guiharness = road.guiharness
D = road.D
fail = road.fail
ask, ops, power_log, wait, ended = road.ask, road.ops, road.power_log, road.wait, road.ended
label_starting, press, vm_pids = road.label_starting, road.press, road.vm_pids
MVM = os.path.join(st.BUILD, "apps", "lumetui", "linux", "test", "lumetui_mvm")
HOSTPOLICY = os.path.join(st.BUILD, "tests", "netdetect", "netdetect_hostpolicy")

BASE_POLICY = ('header.support.version = "4"\n'
               'header.support.mvmtid = "56 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5 b6 c7"\n'
               'metadata.currentAuthentication.auth = "none"\n'
               'metadata.needsRuntimeCryptoSetup = "0"\n'
               'pkgSettings.runtimeCrypto = "partial"\n')
KIOSK_TEXT = ("This Quv instance can only be run in kiosk mode, during which the Quv will "
              "always be fullscreen and you will not have access to your host machine.")
NO_ASK = road.NO_ASK


def managed(user, name, policy, extra=""):
    """A VM of the user's made managed with the policy lines (after the base ones)."""
    cfg = user.vm(name, extra)
    text = os.path.join(os.path.dirname(cfg), "policy.txt")
    with open(text, "w") as f:
        f.write(BASE_POLICY + policy)
    r = subprocess.run([MVM, "make", cfg, text], capture_output=True, text=True, timeout=D)
    os.unlink(text)
    if r.returncode != 0:
        fail("%s: the managed VM cannot be made: %s" % (name, r.stderr))
    return cfg


def policy_value(cfg, name):
    r = subprocess.run([MVM, "get", cfg, name], capture_output=True, text=True, timeout=D)
    return r.stdout.strip() if r.returncode == 0 else None


def texts_of(p):
    """Every label text of the program now showing (through AT-SPI)."""
    import pyatspi
    app = st.app_of(p)
    if app is None:
        return []
    try:
        return [a.name for a in pyatspi.findAllDescendants(
            app, lambda a: a is not None and a.getRole() == pyatspi.ROLE_LABEL and
            a.getState().contains(pyatspi.STATE_SHOWING))]
    except Exception:
        return []


def click(session, p, name, near):
    """Clicks the button named name of the dialog that shows near, with the mouse (for
    a button that is not the default one, which Return would press)."""
    import pyatspi
    top = near
    while top is not None and top.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
        top = top.parent
    b = wait(lambda: top is not None and pyatspi.findDescendant(
        top, lambda a: a is not None and a.getRole() == pyatspi.ROLE_PUSH_BUTTON and
        a.name == name, True), "%r" % name)
    if not b:
        return False
    st.click_at(session, b)
    return True


def on(cfg, what):
    return wait(lambda: ask(cfg, "power state") == "ok poweredOn", what)


def gui_on(user, p, cfg, count=1):
    """The VM on, as the GUI has seen it: its console starts once it sees the VM on."""
    return on(cfg, "the VM on") and wait(
        lambda: user.log(p).count("lui::MKS: started") >= count, "the GUI's console",
        timeout=2 * D)


def close_and_check(name, user, p, cfg, want_status=0):
    """SIGINT closes as the preference says; the VM process is gone afterwards."""
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
    status = ended(p)
    if status != want_status:
        fail("%s: the close ended with %r: %s" % (name, status, user.log(p)[-4000:]))
    if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
        fail("%s: the VM process is left: %r" % (name, vm_pids(cfg)))
    st.stop(p)


# --- the kiosk gate ----------------------------------------------------------------------

LEAVE_KIOSK = "To exit kiosk mode and suspend (or shutdown) any running virtual machines"


def leave_kiosk_and_check(name, session, user, p, cfg, password, how="sigint"):
    """A close in kiosk mode (SIGINT, or the guest powering off) only prompts to leave
    it: the program runs on until the prompt is answered (the password typed, or "Exit
    Kiosk Mode"); then the close goes on, lumetui exits 0 and no VM process is left."""
    if how == "sigint":
        p.send_signal(signal.SIGINT)
    else:
        ask(cfg, "power guest-off")
    prompt = label_starting(p, LEAVE_KIOSK)
    if prompt is None or p.poll() is not None:
        fail("%s: no leave-kiosk prompt at the close (status %r): %s" %
             (name, p.poll(), user.log(p)[-1500:]))
        st.stop(p)
        return
    if password:
        entry = password_entry(p)
        if entry is None:
            fail("%s: the leave-kiosk prompt has no password entry" % name)
        else:
            type_password(session, p, entry, password)
    elif not press(session, p, "Exit Kiosk Mode", prompt):
        fail("%s: the leave-kiosk prompt has no Exit Kiosk Mode" % name)
    status = ended(p)
    if status != 0:
        fail("%s: leaving kiosk mode ended with %r: %s" % (name, status, user.log(p)[-2000:]))
    if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
        fail("%s: the VM process is left: %r" % (name, vm_pids(cfg)))
    st.stop(p)

def check_confirm(session):
    """The confirmation's text by hot key and password; Cancel closes, Enter starts."""
    seq = 'pref.hotkey.mksKeySequence = "Ctrl+Shift"\n'
    # (name, kiosk policy lines, the text's end, the answer, powerOn lines wanted)
    rows = [
        ("mask3", 'policySet.kioskMode.hotkey = "0x4b,0x3"\n',
         "To exit kiosk mode, press Ctrl+Alt+K.", "Enter Kiosk Mode", 1),
        ("mask-all", 'policySet.kioskMode.hotkey = "0x70,0xffff"\n',
         "To exit kiosk mode, press Ctrl+Shift+F1.", "Cancel", 0),
        ("no-key", "", "To exit kiosk mode, press Ctrl+Shift.", "Cancel", 0),
        ("password", 'policySet.kioskMode.hotkey = "0x51,0xe"\n'
                     'policySet.kioskMode.password = "kiosk pw"\n',
         "The administrative password is required to exit from kiosk mode.\n\n"
         "To exit kiosk mode, press Ctrl+Shift+Win+Q.", "Enter Kiosk Mode", 1),
    ]
    for name, lines, end, answer, want_on in rows:
        user = road.VMUser(session, daemon=None, prefs=NO_ASK + seq)
        cfg = managed(user, name, 'policySet.kioskMode.enabled = "1"\n' + lines)
        p = user.start([cfg])
        label = label_starting(p, KIOSK_TEXT)
        if label is None:
            fail("confirm %s: no kiosk confirmation: %s" % (name, user.log(p)[-1500:]))
            st.stop(p)
            continue
        if not label.name.endswith(end):
            fail("confirm %s: the confirmation reads %r" % (name, label.name))
        if "password is required" in label.name and "password" not in name:
            fail("confirm %s: the password text without a password" % name)
        # Nothing starts before the answer.
        if ops(cfg, "powerOn"):
            fail("confirm %s: powered on before the answer" % name)
        if not (press(session, p, answer, label) if answer == "Enter Kiosk Mode"
                else click(session, p, answer, label)):
            fail("confirm %s: no %r button" % (name, answer))
        if want_on:
            if not on(cfg, "the kiosk VM on"):
                fail("confirm %s: not on after Enter: %s" % (name, user.log(p)[-1500:]))
            if not user.wait_log(p, "kiosk mode on "):
                fail("confirm %s: the window was not put into kiosk mode" % name)
            wait(lambda: False, "the start timer", timeout=1.5)
            password = "kiosk pw" if "kioskMode.password" in lines else None
            leave_kiosk_and_check("confirm " + name, session, user, p, cfg, password)
        else:
            # Cancelled: the application closes by itself, the VM never on.
            status = ended(p)
            if status != 0:
                fail("confirm %s: Cancel ended with %r: %s" % (name, status, user.log(p)[-800:]))
            st.stop(p)
            if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
                fail("confirm %s: the VM process is left" % name)
        got = ops(cfg, "powerOn")
        if len(got) != want_on:
            fail("confirm %s: powerOn commands %r, wanted %d" % (name, got, want_on))


def check_no_warning(session):
    """no-kiosk-warning: no confirmation, the window still in kiosk start mode."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "nowarn", 'policySet.kioskMode.enabled = "1"\n')
    p = user.start(["--no-kiosk-warning", cfg])
    if not on(cfg, "the VM on"):
        fail("no-warning: the VM is not on: %s" % user.log(p)[-1500:])
    if any(t.startswith(KIOSK_TEXT) for t in texts_of(p)):
        fail("no-warning: the confirmation was shown")
    if not user.wait_log(p, "kiosk mode on "):
        fail("no-warning: the window was not put into kiosk mode")
    wait(lambda: False, "the start timer", timeout=1.5)
    if len(ops(cfg, "powerOn")) != 1:
        fail("no-warning: powerOn commands %r" % ops(cfg, "powerOn"))
    # The guest's own power-off meets kiosk mode too.
    leave_kiosk_and_check("no-warning", session, user, p, cfg, None, how="guest-off")


def password_entry(p):
    import pyatspi
    return wait(lambda: pyatspi.findDescendant(
        st.app_of(p), lambda a: a is not None and a.getRole() == pyatspi.ROLE_PASSWORD_TEXT and
        a.getState().contains(pyatspi.STATE_SHOWING), True), "the password entry")


def type_password(session, p, entry, text):
    # The prompt's window takes the keys.
    wins = road.dialog_windows(session, p)
    if wins:
        session.active(wins[0])
    st.click_at(session, entry)
    session.xdotool("key", "ctrl+a")
    session.xdotool("type", "--delay", "20", text)
    session.xdotool("key", "Return")


def stacking(session):
    """The window manager's client windows, bottom first."""
    r = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=session.env,
                       capture_output=True, text=True, timeout=D)
    return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", r.stdout)]


def above(session, upper, lower):
    order = stacking(session)
    return int(upper) in order and int(lower) in order and \
        order.index(int(upper)) > order.index(int(lower))


def transient_for(session, wid):
    r = subprocess.run(["xprop", "-id", str(wid), "WM_TRANSIENT_FOR"], env=session.env,
                       capture_output=True, text=True, timeout=D)
    m = re.search(r"window id # (0x[0-9a-f]+)", r.stdout)
    return int(m.group(1), 16) if m else None


def check_no_kiosk(session):
    """no-kiosk-mode: the password prompt; a wrong password, then the right one."""
    import pyatspi
    prompt = ("To start this Quv with kiosk mode disabled, enter the kiosk mode password.")
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "nokiosk", 'policySet.kioskMode.enabled = "1"\n'
                                   'policySet.kioskMode.password = "right one"\n')
    p = user.start(["--no-kiosk-mode", cfg])
    if label_starting(p, prompt) is None:
        fail("no-kiosk: no password prompt: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    entry = password_entry(p)
    if entry is None:
        fail("no-kiosk: no password entry: %s" % guiharness.dump(8))
        st.stop(p)
        return
    # The prompt stays above the main window, which comes up while it is shown.
    main = road.window_of(session, p, "nokiosk")
    prompts = road.dialog_windows(session, p)
    if main is None or not prompts:
        fail("no-kiosk: main window %r, prompt windows %r" % (main, prompts))
    elif not wait(lambda: above(session, prompts[0], main), "the prompt above the window"):
        fail("no-kiosk: the prompt %s is not above the main window %s: stacking %r: %s" %
             (prompts[0], main, stacking(session), user.log(p)[-1500:]))
    elif transient_for(session, prompts[0]) != int(main):
        fail("no-kiosk: the prompt is transient for %r, not the main window %s" %
             (transient_for(session, prompts[0]), main))
    type_password(session, p, entry, "wrong one")
    err = label_starting(p, "Incorrect password.")
    if err is None:
        fail("no-kiosk: no error for the wrong password: %s" % user.log(p)[-800:])
    elif entry.getState().contains(pyatspi.STATE_SENSITIVE):
        # While the error shows, the prompt takes no input.
        fail("no-kiosk: the prompt stayed usable under the error")
    if err is not None and not press(session, p, "OK", err):
        fail("no-kiosk: the error has no OK")
    if not wait(lambda: entry.getState().contains(pyatspi.STATE_SENSITIVE), "the prompt usable"):
        fail("no-kiosk: the prompt is not usable again")
    if ops(cfg, "powerOn"):
        fail("no-kiosk: powered on after a wrong password")
    type_password(session, p, entry, "right one")
    if not on(cfg, "the VM on"):
        fail("no-kiosk: the right password did not start the VM: %s" % user.log(p)[-1500:])
    wait(lambda: False, "the start timer", timeout=1.5)
    log = user.log(p)
    if "kiosk mode on " in log:
        fail("no-kiosk: the VM started in kiosk mode")
    if "right one" in log or "wrong one" in log:
        fail("no-kiosk: a typed password is in the log")
    if len(ops(cfg, "powerOn")) != 1:
        fail("no-kiosk: powerOn commands %r" % ops(cfg, "powerOn"))
    close_and_check("no-kiosk", user, p, cfg)

    # Cancelled: the application closes, the VM never on.
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "nokiosk-cancel", 'policySet.kioskMode.enabled = "1"\n'
                                          'policySet.kioskMode.password = "right one"\n')
    p = user.start(["--no-kiosk-mode", cfg])
    q = label_starting(p, prompt)
    if q is None or not click(session, p, "Cancel", q):
        fail("no-kiosk cancel: no prompt with Cancel: %s" % user.log(p)[-800:])
    status = ended(p)
    if status != 0 or ops(cfg, "powerOn"):
        fail("no-kiosk cancel: ended %r, powerOn %r" % (status, ops(cfg, "powerOn")))
    st.stop(p)


# --- instance customisation --------------------------------------------------------------

def check_customisation(session):
    """Type 1: the progress, kept after the end while the main loop answers; type 2: the
    status text, cleared. Both end with the policy saying no customisation is needed."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "cust1", 'metadata.imgCustData.requiredFlag = "1"\n'
                                 'metadata.imgCustData.hideGuestDuringCust = "1"\n')
    p = user.start([cfg])
    title = "Instance Customization"
    if label_starting(p, title) is None:
        fail("cust 1: no progress %r: %s" % (title, user.log(p)[-1500:]))
    if not on(cfg, "the VM on") or not user.wait_log(p, "the instance customization has ended"):
        fail("cust 1: the customisation did not end: %s" % user.log(p)[-1500:])
    # The finished progress stays a while, and the program answers meanwhile: AT-SPI's
    # answers come from its main loop, so a loop held up until the progress goes would
    # answer only without it.
    if title not in texts_of(p):
        fail("cust 1: no progress in the answer right after the end: %r" % texts_of(p))
    if not wait(lambda: title not in texts_of(p), "the progress to go"):
        fail("cust 1: the progress stays")
    # The end is recorded in the policy.
    if policy_value(cfg, "metadata.imgCustData.requiredFlag") != "0":
        fail("cust 1: the policy still asks for it: %r" %
             policy_value(cfg, "metadata.imgCustData.requiredFlag"))
    close_and_check("cust 1", user, p, cfg)

    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "cust2", 'metadata.imgCustData.requiredFlag = "1"\n')
    p = user.start([cfg])
    status = "Instance customization in progress. Interaction with this Quv is temporarily disabled."
    if not on(cfg, "the VM on") or not user.wait_log(p, "the instance customization has ended"):
        fail("cust 2: the customisation did not end: %s" % user.log(p)[-1500:])
    if not wait(lambda: status not in texts_of(p) and texts_of(p), "the status text cleared"):
        fail("cust 2: the status text stays: %r" % texts_of(p))
    if "customization of" not in user.log(p) or \
            policy_value(cfg, "metadata.imgCustData.requiredFlag") != "0":
        fail("cust 2: not recorded: %r" % policy_value(cfg, "metadata.imgCustData.requiredFlag"))
    if len(ops(cfg, "powerOn")) != 1:
        fail("cust 2: powerOn commands %r" % ops(cfg, "powerOn"))
    close_and_check("cust 2", user, p, cfg)


# --- a portable VM's customisation: commit and power on ----------------------------------

POCKET_CUST = ('header.support.pocketQuv = "1"\n'
               'metadata.imgCustData.requiredFlag = "1"\n'
               'policySet.runtimePreferences.pocketQuvSessionOp = "commit"\n')


def pocket_vm(user, name, extra=""):
    """A portable managed VM that still needs its customisation, roaming from a master
    with one disk (as roaming_road_test.py makes them)."""
    return roam.roaming_vm(user, name, extra, make=lambda n, e: managed(user, n, POCKET_CUST, e))


def check_commit_power_on(session):
    """The guest powers a customised portable VM off: its cache is committed to the master
    (the customisation's record and a full synchronisation read back there) and the VM is
    on again. Powered off before the customisation ended, the session is discarded: the
    master's disk untouched, no power-on, the application closed."""
    import shutil
    if shutil.which("qemu-img") is None:
        print("commit-power-on: qemu-img is not installed; skipped", flush=True)
        return
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = pocket_vm(user, "pocket")
    p = user.start([cfg])
    if not gui_on(user, p, cfg) or not user.wait_log(p, "the instance customization has ended"):
        fail("commit: the VM is not on or not customised: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    k = roam.keys(cfg)
    if k.get("roamingVM.session.count") != "1" or "roamingVM.lastFullSynchTime" in k:
        fail("commit: the running VM's master reads %r" % k)
    ask(cfg, "power guest-off")
    if not wait(lambda: len(ops(cfg, "powerOn")) == 2 and
                ask(cfg, "power state") == "ok poweredOn", "the VM on again", timeout=2 * D):
        fail("commit: not on again: %r %s" % (power_log(cfg), user.log(p)[-2500:]))
    if p.poll() is not None:
        fail("commit: the application ended at the power-off: %s" % user.log(p)[-1500:])
    k = roam.keys(cfg)
    if "roamingVM.lastFullSynchTime" not in k:
        fail("commit: no full synchronisation in the master: %r" % k)
    if policy_value(cfg, "metadata.imgCustData.requiredFlag") != "0":
        fail("commit: the master's policy still asks for the customisation: %r" %
             policy_value(cfg, "metadata.imgCustData.requiredFlag"))
    got = [(w[0], w[-1]) for w in power_log(cfg)]
    if got != [("powerOn", "done"), ("powerOn", "done")]:
        fail("commit: power commands %r" % power_log(cfg))
    # The next power-off is an ordinary one: the close.
    close_and_check("commit", user, p, cfg)
    if len(ops(cfg, "powerOn")) != 2:
        fail("commit: powerOn commands after the close %r" % ops(cfg, "powerOn"))

    # The master's disk gone while the VM runs (its medium failed): the commit fails with
    # its error and the VM is not powered on again; the application stays and closes.
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = pocket_vm(user, "pocket-lost")
    p = user.start([cfg])
    if not gui_on(user, p, cfg) or not user.wait_log(p, "the instance customization has ended"):
        fail("commit fails: the VM is not on or not customised: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    os.unlink(os.path.join(os.path.dirname(cfg), "pocket-lost.vmdk"))
    ask(cfg, "power guest-off")
    err = label_starting(p, "Error while committing: ")
    if err is None:
        fail("commit fails: no commit error: %s" % user.log(p)[-2500:])
    else:
        if not err.name.endswith(".") or len(err.name) <= len("Error while committing: ."):
            fail("commit fails: the error reads %r" % err.name)
        press(session, p, "OK", err)
    # Past the point where a power-on would have followed the commit.
    wait(lambda: False, "a late power-on", timeout=1.5)
    if p.poll() is not None or ops(cfg, "powerOn") != ops(cfg, "powerOn")[:1] or \
            ask(cfg, "power state") != "ok poweredOff":
        fail("commit fails: exit %r, %r, power commands %r" %
             (p.poll(), ask(cfg, "power state"), power_log(cfg)))
    close_and_check("commit fails", user, p, cfg)
    if len(ops(cfg, "powerOn")) != 1:
        fail("commit fails: powerOn commands after the close %r" % ops(cfg, "powerOn"))

    # On already when opened, so its customisation never ran: the session goes.
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = pocket_vm(user, "pocket-unfinished", 'standin.execState = "poweredOn"\n')
    disk = os.path.join(os.path.dirname(cfg), "pocket-unfinished.vmdk")
    before = roam.md5(disk)
    p = user.start([cfg])
    if not user.wait_log(p, "the virtual machine is powered on already"):
        fail("discard: not opened as on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    # The running VM's session, as its power-on raised it.
    if roam.keys(cfg).get("roamingVM.session.count") != "1":
        fail("discard: no running session: %r" % roam.keys(cfg))
    ask(cfg, "power guest-off")
    status = ended(p)
    k = roam.keys(cfg)
    if status != 0 or ops(cfg, "powerOn"):
        fail("discard: ended %r, powerOn %r: %s" % (status, ops(cfg, "powerOn"),
                                                     user.log(p)[-2500:]))
    if k.get("roamingVM.session.count", "0") != "0" or "roamingVM.lastFullSynchTime" in k:
        fail("discard: the master reads %r" % k)
    if roam.md5(disk) != before:
        fail("discard: the master's disk changed")
    if policy_value(cfg, "metadata.imgCustData.requiredFlag") != "1":
        fail("discard: the customisation is recorded as done")
    if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
        fail("discard: the VM process is left")
    st.stop(p)


# --- power-off snapshots -----------------------------------------------------------------

def vmsd(cfg):
    try:
        with open(cfg[:-len(".kyrn")] + ".vmsd") as f:
            return f.read()
    except FileNotFoundError:
        return ""


REIMAGE = 'policySet.uiExpose.general.enableReimage = "1"\n'


def check_snapshots(session):
    # The guest powers off: the reimage snapshot is taken, the VM is on again.
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "reimage", REIMAGE)
    p = user.start([cfg])
    if not gui_on(user, p, cfg):
        fail("reimage: the VM is not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    ask(cfg, "power guest-off")
    if not user.wait_log(p, "the virtual machine is on again") or \
            not wait(lambda: len(ops(cfg, "powerOn")) == 2 and
                     ask(cfg, "power state") == "ok poweredOn", "the VM on again"):
        fail("reimage: no snapshot and power-on: %s %r" % (user.log(p)[-4000:], power_log(cfg)))
    m = re.search(r'snapshot(\d+)\.uid = "(\d+)"', vmsd(cfg))
    if "Reimage Snapshot" not in vmsd(cfg) or m is None:
        fail("reimage: the .vmsd reads %r" % vmsd(cfg))
    elif policy_value(cfg, "metadata.revertToInstalledSnapshotUID") != m.group(2):
        fail("reimage: the policy's uid %r, the snapshot's %s" %
             (policy_value(cfg, "metadata.revertToInstalledSnapshotUID"), m.group(2)))
    # Taken once: the next power-off is an ordinary one (the close).
    close_and_check("reimage", user, p, cfg)
    if vmsd(cfg).count("Reimage Snapshot") != 1:
        fail("reimage: snapshots %r" % vmsd(cfg))

    # Taken, then the VM refuses the power-on: its error, the VM stays off and the
    # application open; the close then ends it without powering on.
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "reimage-on-fails", REIMAGE)
    p = user.start([cfg])
    if not gui_on(user, p, cfg):
        fail("reimage on fails: the VM is not on: %s" % user.log(p)[-1500:])
    # Armed now that the first power-on is done: the next one, the snapshot's, fails.
    if ask(cfg, "power fail powerOn -1 no power today") != "ok":
        fail("reimage on fails: the stand-in took no failure")
    ask(cfg, "power guest-off")
    err = label_starting(p, "Error while powering on: ")
    if err is None:
        fail("reimage on fails: no power-on error: %s %r" % (user.log(p)[-2500:], power_log(cfg)))
    else:
        if err.name != "Error while powering on: no power today.":
            fail("reimage on fails: the error reads %r" % err.name)
        press(session, p, "OK", err)
    if "Reimage Snapshot" not in vmsd(cfg):
        fail("reimage on fails: no snapshot: %r" % vmsd(cfg))
    got = [(w[0], w[4]) for w in power_log(cfg)]
    if p.poll() is not None or ask(cfg, "power state") != "ok poweredOff" or \
            got != [("powerOn", "done"), ("powerOn", "error")]:
        fail("reimage on fails: exit %r, %r, power commands %r" %
             (p.poll(), ask(cfg, "power state"), power_log(cfg)))
    close_and_check("reimage on fails", user, p, cfg)
    if len(ops(cfg, "powerOn")) != 2:
        fail("reimage on fails: powerOn commands after the close %r" % ops(cfg, "powerOn"))

    # Cancelled: it goes on as a power-off, which closes the application.
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "reimage-cancel", REIMAGE,
                  'standin.powerFail.createSnapshot = "-48 cancelled by the test"\n')
    p = user.start([cfg])
    if not gui_on(user, p, cfg):
        fail("reimage cancel: the VM is not on")
    ask(cfg, "power guest-off")
    status = ended(p)
    if status != 0 or len(ops(cfg, "powerOn")) != 1 or "Reimage" in vmsd(cfg):
        fail("reimage cancel: ended %r, powerOn %r, .vmsd %r: %s" %
             (status, ops(cfg, "powerOn"), vmsd(cfg), user.log(p)[-1200:]))
    if policy_value(cfg, "metadata.revertToInstalledSnapshotUID") not in ("<unset>", "-1"):
        fail("reimage cancel: the policy records %r" %
             policy_value(cfg, "metadata.revertToInstalledSnapshotUID"))
    st.stop(p)

    # Failed: its error; answered, the VM is closed as powered off.
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "reimage-fails", REIMAGE,
                  'standin.powerFail.createSnapshot = "-1 no room for it"\n')
    p = user.start([cfg])
    if not gui_on(user, p, cfg):
        fail("reimage fails: the VM is not on")
    ask(cfg, "power guest-off")
    err = label_starting(p, "no room for it")
    if err is None or not press(session, p, "OK", err):
        fail("reimage fails: no error shown: %s" % user.log(p)[-1200:])
    status = ended(p)
    if status != 0 or len(ops(cfg, "powerOn")) != 1:
        fail("reimage fails: ended %r, powerOn %r" % (status, ops(cfg, "powerOn")))
    st.stop(p)


def menu_activate(session, p, wid, menu_name, item):
    """The item of the menu bar's menu activated as a user does: F10, then the item
    through its accessible action (the menu is open)."""
    import pyatspi
    session.xdotool("windowactivate", "--sync", wid)
    session.xdotool("key", "F10")
    menu = st.find(p, pyatspi.ROLE_MENU, menu_name)
    if menu is None:
        session.xdotool("key", "Escape")
        return False
    entry = st.find(p, pyatspi.ROLE_MENU_ITEM, item)
    if entry is None or not entry.getState().contains(pyatspi.STATE_SENSITIVE):
        session.xdotool("key", "Escape")
        session.xdotool("key", "Escape")
        return False
    entry.queryAction().doAction(0)
    return True


def check_snapshot_poweroff_fails(session):
    """The reimage snapshot from the menu: its power-off fails; the application can still
    close, and the next power-off (the close's) still takes the snapshot."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "take-reimage", 'policySet.snapshots.allowTakeReimage = "1"\n',
                  'standin.powerFail.powerOff = "-1 the guest holds on"\n')
    p = user.start([cfg])
    wid = road.window_of(session, p, "take-reimage")
    if wid is None or not on(cfg, "the VM on"):
        fail("take-reimage: no window or not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    if not menu_activate(session, p, wid, "Troubleshoot", "Take Reimage Snapshot"):
        fail("take-reimage: no sensitive Take Reimage Snapshot: %s" % guiharness.dump(8))
        st.stop(p)
        return
    err = label_starting(p, "Error while powering off: the guest holds on.")
    if err is None or not press(session, p, "OK", err):
        fail("take-reimage: no power-off error: %s" % user.log(p)[-1200:])
    # Not busy for good: the close powers off (now it succeeds), the snapshot is taken
    # then, and the application ends.
    p.send_signal(signal.SIGINT)
    status = ended(p)
    if status != 0:
        fail("take-reimage: the close ended with %r: %s" % (status, user.log(p)[-1500:]))
    if "Reimage Snapshot" not in vmsd(cfg):
        fail("take-reimage: no snapshot at the close's power-off: %r %s" %
             (vmsd(cfg), user.log(p)[-1500:]))
    got = [(w[0], w[4]) for w in power_log(cfg)]
    if got != [("powerOn", "done"), ("powerOff", "error"), ("powerOff", "done")]:
        fail("take-reimage: power commands %r" % power_log(cfg))
    if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
        fail("take-reimage: the VM process is left")
    st.stop(p)


def check_snapshot_twice(session):
    """A second request while the first power-off is still held: the hard power-off; once
    the VM is off the snapshot is taken once and the VM is on again."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "reimage-twice", 'policySet.snapshots.allowTakeReimage = "1"\n',
                  'standin.powerHold = "powerOff"\n')
    p = user.start([cfg])
    wid = road.window_of(session, p, "reimage-twice")
    if wid is None or not gui_on(user, p, cfg):
        fail("reimage twice: no window or not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    for n in (1, 2):
        if not menu_activate(session, p, wid, "Troubleshoot", "Take Reimage Snapshot"):
            fail("reimage twice: request %d found no sensitive item" % n)
        if not wait(lambda: ask(cfg, "power held") == "ok %d" % n, "power-off %d held" % n):
            fail("reimage twice: held %r after request %d" % (ask(cfg, "power held"), n))
    ask(cfg, "power release")
    if not user.wait_log(p, "the virtual machine is on again") or not on(cfg, "on"):
        fail("reimage twice: no snapshot and power-on: %r %s" % (power_log(cfg), user.log(p)[-1500:]))
    got = [(w[0], w[2]) for w in power_log(cfg)]
    if got[:1] != [("powerOn", "default")] or \
            sorted(got[1:3]) != [("powerOff", "default"), ("powerOff", "hard")] or \
            got[3:] != [("powerOn", "default")]:
        fail("reimage twice: power commands %r" % power_log(cfg))
    if vmsd(cfg).count("Reimage Snapshot") != 1:
        fail("reimage twice: snapshots %r" % vmsd(cfg))
    # The close's power-off is not held.
    ask(cfg, "power hold 0")
    close_and_check("reimage twice", user, p, cfg)


# --- the information dialog ------------------------------------------------------------

INFO_POLICY = ('policySet.guestQuarantine.enabled = "1"\n'
               'policySet.guestQuarantine.condition = "version"\n'
               'policySet.guestQuarantine.forceNATToBridgedInTheseZones.home.descriptionName = '
               '"Default Zone"\n'
               'metadata.guestQuarantine.logLevel = "normal"\n')
NICS = ('ethernet0.present = "TRUE"\nethernet0.connectionType = "nat"\n'
        'ethernet1.present = "TRUE"\nethernet1.connectionType = "hostonly"\n')


def menu_click(session, p, path):
    """The menu bar's path of names clicked through with the pointer, as a person does, so
    that the menus end with the item's click."""
    import pyatspi
    for i, name in enumerate(path):
        role = pyatspi.ROLE_MENU if i < len(path) - 1 else pyatspi.ROLE_MENU_ITEM
        if name is None:
            # The menu bar's first menu, whatever the product calls it.
            bar = wait(lambda: pyatspi.findDescendant(
                st.app_of(p), lambda a: a is not None and a.getRole() == pyatspi.ROLE_MENU_BAR and
                a.getState().contains(pyatspi.STATE_SHOWING), True), "the menu bar")
            if bar is None or bar.childCount == 0:
                return False
            name = bar[0].name
        item = wait(lambda: pyatspi.findDescendant(
            st.app_of(p), lambda a: a is not None and a.getRole() == role and a.name == name and
            a.getState().contains(pyatspi.STATE_SENSITIVE) and
            a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y >= 0, True), repr(name))
        if item is None:
            session.xdotool("key", "Escape", "Escape", "Escape")
            return False
        st.click_at(session, item)
    return True


def info_dialog(session, p, wid, by_pointer=False):
    import pyatspi
    if by_pointer:
        if not menu_click(session, p, [None, "Troubleshoot", "Quv Information..."]):
            return None
    elif not menu_activate(session, p, wid, "Troubleshoot", "Quv Information..."):
        return None
    return st.find(p, pyatspi.ROLE_DIALOG, "Quv Information")


def dialog_labels(dlg):
    import pyatspi
    return [a.name for a in pyatspi.findAllDescendants(
        dlg, lambda a: a is not None and a.getRole() == pyatspi.ROLE_LABEL)]


def page(dlg, index):
    import pyatspi
    tabs = pyatspi.findDescendant(dlg, lambda a: a is not None and
                                  a.getRole() == pyatspi.ROLE_PAGE_TAB_LIST, True)
    return tabs[index] if tabs is not None and tabs.childCount > index else None


def check_info(session):
    """The information dialog of a managed VM with a version-based quarantine and a cache
    lease; the log level chosen in it is stored in the policy; Help opens the page's
    topic; a VM without adapters or lease."""
    import time
    import pyatspi
    user = road.VMUser(session, prefs=NO_ASK)
    browser = os.path.join(user.home, "browser")
    with open(browser, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.seen\"\n")
    os.chmod(browser, 0o755)
    expire = int(time.time()) + 12 * 3600
    cfg = managed(user, "info", INFO_POLICY +
                  'header.support.mvdiQuv = "1"\npolicySet.policyCache.lifetime = "1440"\n'
                  'metadata.cache.expireTime = "%d"\n' % expire, NICS)
    policy = cfg[:-len(".kyrn")] + ".vmpl"
    p = user.start([cfg], env={"BROWSER": browser})
    wid = road.window_of(session, p, "info")
    if wid is None or not gui_on(user, p, cfg):
        fail("info: no window or not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    before = os.stat(policy).st_mtime_ns
    dlg = info_dialog(session, p, wid)
    if dlg is None:
        fail("info: no information dialog: %s" % guiharness.dump(6))
        st.stop(p)
        return
    labels = dialog_labels(dlg)
    day = time.strftime("%Y-%m-%d", time.localtime(expire - 1440 * 60))
    want = ["Network Adapter", "Bridged", "Network Adapter 2", "Host-only",
            "Compliance condition:", "Version-based", "Current zone:", "Default Zone",
            "Current access level:", "Normal", "Current version:", "Minimum required version:",
            "Latest update version:", "Latest update version date:", "Log file:",
            os.path.join(os.path.dirname(cfg), "zorvik.log"), "Last update:", "Days left:", "1"]
    missing = [w for w in want if w not in labels]
    if missing or not any(l.startswith(day) for l in labels):
        fail("info: missing %r (the day %s) among %r" % (missing, day, labels))
    dialog_wins = st.search(session, "Quv Information") or []
    if dialog_wins:
        session.shot(dialog_wins[0], os.path.join(user.home, "info-page0.png"))

    if os.stat(policy).st_mtime_ns != before:
        fail("info: opening the dialog wrote the policy file")
    # Verbose chosen with the mouse: stored at once.
    combo = wait(lambda: pyatspi.findDescendant(
        dlg, lambda a: a is not None and a.getRole() == pyatspi.ROLE_COMBO_BOX, True), "the combo")
    if combo is None:
        fail("info: no log-level combo")
    elif combo.name != "Normal":
        # The policy's level is the row shown on opening.
        fail("info: the combo opens on %r, the policy's level is normal" % combo.name)
    if combo is not None:
        # The combo's rows opened (its accessible press), then End and Return typed: the
        # last row chosen as a user does with the keyboard.
        fault = dialog_wins and session.focus_fault(dialog_wins[0], "info: the combo")
        if fault:
            fail(fault)
        combo.queryAction().doAction(0)
        wait(lambda: pyatspi.findDescendant(
            st.app_of(p), lambda a: a is not None and a.getRole() == pyatspi.ROLE_MENU_ITEM and
            a.name == "Verbose" and a.getState().contains(pyatspi.STATE_SHOWING), True),
            "the combo's rows")
        session.xdotool("key", "End")
        session.xdotool("key", "Return")
        if not wait(lambda: policy_value(cfg, "metadata.guestQuarantine.logLevel") == "verbose",
                    "verbose stored"):
            fail("info: the policy's level is %r, the combo reads %r" %
                 (policy_value(cfg, "metadata.guestQuarantine.logLevel"), combo.name))
    # Help on each page: its topic to the browser.
    seen = browser + ".seen"
    for index, topic in ((0, "IDH_LUMET_QUVINFO_NW_ACCESS"), (1, "IDH_LUMET_QUVINFO_MISC")):
        tab = page(dlg, index)
        if tab is not None and dialog_wins:
            # The page's tab clicked, as a user turns the page.
            fault = session.focus_fault(dialog_wins[0], "info: page %d" % index)
            if fault:
                fail(fault)
                break
            st.click_at(session, tab)
            wait(lambda: tab.getState().contains(pyatspi.STATE_SELECTED), "page %d" % index)
        if index == 1 and dialog_wins:
            session.shot(dialog_wins[0], os.path.join(user.home, "info-page1.png"))
        help_button = wait(lambda: pyatspi.findDescendant(
            dlg, lambda a: a is not None and a.getRole() == pyatspi.ROLE_PUSH_BUTTON and
            a.name == "Help", True), "Help")
        if help_button is None:
            fail("info: no Help")
            break
        fault = dialog_wins and session.focus_fault(dialog_wins[0], "info: Help")
        if fault:
            fail(fault)
            break
        st.click_at(session, help_button)
        if not wait(lambda: os.path.exists(seen) and topic in open(seen).read(), topic):
            fail("info: Help on page %d did not open %s" % (index, topic))
    if not dlg.getState().contains(pyatspi.STATE_SHOWING):
        fail("info: Help closed the dialog")
    close_and_check("info", user, p, cfg)

    # No adapters, no lease: the two headers adjacent, the second page empty.
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "info-bare", "")
    p = user.start([cfg])
    wid = road.window_of(session, p, "info-bare")
    if wid is None or not gui_on(user, p, cfg):
        fail("info bare: no window or not on")
        st.stop(p)
        return
    # Opened with the pointer: the menus end with the click, and the next click is the
    # dialog's.
    dlg = info_dialog(session, p, wid, by_pointer=True)
    if dlg is None:
        fail("info bare: no dialog")
    else:
        labels = dialog_labels(dlg)
        # Nothing between the two headers (the accessible children of a table come in
        # either order).
        if "Network Access" not in labels or "Network Adapters" not in labels or \
                abs(labels.index("Network Access") - labels.index("Network Adapters")) != 1:
            fail("info bare: the headers are not adjacent: %r" % labels)
        if "Current version:" in labels or "Last update:" in labels:
            fail("info bare: rows that do not belong: %r" % labels)
        # Its default size (a long log path does not widen it).
        wins = st.search(session, "Quv Information") or []
        geometry = session.xdotool("getwindowgeometry", wins[0]) if wins else ""
        if "Geometry: 350x450" not in geometry:
            fail("info bare: the dialog's geometry %r" % geometry)
        # Close ends the dialog, as the user's click on it does.
        close = wait(lambda: pyatspi.findDescendant(
            dlg, lambda a: a is not None and a.getRole() == pyatspi.ROLE_PUSH_BUTTON and
            a.name == "Close", True), "Close")
        fault = wins and session.focus_fault(wins[0], "info bare: Close")
        if close is None or fault:
            fail(fault or "info bare: no Close")
        else:
            st.click_at(session, close)
            if not wait(lambda: not st.search(session, "Quv Information", timeout=0.5),
                        "the dialog to go"):
                fail("info bare: Close left the dialog")
    close_and_check("info bare", user, p, cfg)


# --- the host policy ---------------------------------------------------------------------

def check_host_policy(session):
    text = os.path.join(os.environ["GUI_NS_ROOT"], "host-policy.txt")
    with open(text, "w") as f:
        f.write('policySet.allowVMs = "0"\n')
    r = subprocess.run([HOSTPOLICY, "write", text], capture_output=True, text=True, timeout=D)
    if r.returncode != 0:
        fail("host policy: cannot be written: %s" % r.stderr)
        return
    try:
        # A managed VM opens.
        user = road.VMUser(session, prefs=NO_ASK)
        cfg = managed(user, "approved", "")
        p = user.start([cfg])
        if not on(cfg, "the managed VM on"):
            fail("host policy: the managed VM is not on: %s" % user.log(p)[-1500:])
        close_and_check("host policy managed", user, p, cfg)

        # An ordinary one is refused; closing the message quits.
        user = road.VMUser(session, prefs=NO_ASK)
        cfg = user.vm("ordinary")
        p = user.start([cfg])
        msg = ("This virtual machine cannot be run. This host has been configured to run only "
               "approved Quvs. Contact your Quv administrator.")
        label = label_starting(p, msg)
        if label is None:
            fail("host policy: no refusal: %s" % user.log(p)[-1200:])
        if not user.wait_log(p, "Host policy blocked from running non-approved Quvs."):
            fail("host policy: the refusal is not logged")
        if label is not None and not press(session, p, "OK", label):
            fail("host policy: the refusal has no OK")
        status = ended(p)
        if status != 0 or vm_pids(cfg) or power_log(cfg):
            fail("host policy: ended %r, VM processes %r, power %r" %
                 (status, vm_pids(cfg), power_log(cfg)))
        st.stop(p)
    finally:
        os.unlink("/etc/zorvik/zorvik-quv/host.vmpl")


def check_exit_behavior(session):
    """The policy's exit behaviour wins over the user's close preference: a VM whose
    policy says suspend is suspended by the close though the user chose power off."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "exit-suspend",
                  'policySet.runtimePreferences.powerOp.exitBehavior = "suspend"\n')
    p = user.start([cfg])
    if not gui_on(user, p, cfg):
        fail("exit-suspend: the VM is not on: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    # A managed VM named on the command line: no update check.
    if "WebUpdate: check" in user.log(p):
        fail("exit-suspend: an update check ran for a managed VM: %s" % user.log(p)[-1500:])
    close_and_check("exit-suspend", user, p, cfg)
    if len(ops(cfg, "suspend")) != 1 or ops(cfg, "powerOff"):
        fail("exit-suspend: suspend %r, powerOff %r" % (ops(cfg, "suspend"),
                                                       ops(cfg, "powerOff")))


def check_appliance(session):
    """A VM whose policy asks for the appliance view, which it does not have: the
    refusal, and once it is answered the application ends with the VM never on."""
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = managed(user, "appliance",
                  'policySet.runtimePreferences.alwaysApplianceView = "1"\n')
    p = user.start([cfg])
    label = label_starting(p, "This Quv must run in appliance view, but it isn't configured "
                              "to be viewed as an appliance or it doesn't meet the appliance "
                              "requirements.")
    if label is None:
        fail("appliance: no refusal: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    if ops(cfg, "powerOn"):
        fail("appliance: powered on before the refusal was answered")
    if not press(session, p, "OK", label):
        fail("appliance: the refusal has no OK")
    status = ended(p)
    if status != 0 or ops(cfg, "powerOn"):
        fail("appliance: ended %r, powerOn %r: %s" % (status, ops(cfg, "powerOn"),
                                                     user.log(p)[-1200:]))
    st.stop(p)
    if not wait(lambda: not vm_pids(cfg), "the VM process to end"):
        fail("appliance: the VM process is left")


CHECKS = [("confirm", check_confirm), ("no-warning", check_no_warning),
          ("no-kiosk", check_no_kiosk), ("customisation", check_customisation),
          ("commit-power-on", check_commit_power_on),
          ("snapshots", check_snapshots), ("snapshot-fails", check_snapshot_poweroff_fails),
          ("snapshot-twice", check_snapshot_twice),
          ("host-policy", check_host_policy), ("exit-behavior", check_exit_behavior),
          ("appliance", check_appliance), ("info", check_info)]


def main(default):
    road.run_checks(CHECKS, default, (road.STANDIN, road.RIVUR, MVM, HOSTPOLICY), ("xprop",))


if __name__ == "__main__":
    main(",".join(n for n, _ in CHECKS))
