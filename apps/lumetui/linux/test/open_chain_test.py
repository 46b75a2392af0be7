#!/usr/bin/env python3
"""lumetui's open chain as a user meets it, on a private Xvfb with real stand-in VMs
(zorvik-rivur starts the stand-in as the VM process): the version and team checks after
the open (a refusal is an open error, read through AT-SPI; the old-VM preference lets
version 6 in, not a team member); a plain VM never meets the roaming speed question and
its file stays byte for byte as it was; a roaming master on a file system too full for the
speed test's file (which counts as slow) is asked about, "No" (xdotool) ends the open as
cancelled: no error, no VM process, lumetui exits 0; "roamingVM.skipSpeedTest" opens the
same master without the question; a managed VM whose package needs more space than its file
system has is asked about with the size, and "No" cancels its open."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_test as st  # noqa: E402
import open_road_test as road  # noqa: E402

guiharness = st.guiharness
D = st.D
fail = st.fail

TOO_OLD = ("The virtual machine is too old. Only virtual machines created by Dovrane 4.x "
           "and 5.x, Tessaly Server 3.x, and Quv 1.x are supported")
TEAM = "The virtual machine is a member of a team"
SLOW = "The Diroru Quv performance test currently rates this system configuration"
PACKAGE = road.MVM_PACKAGE
NO_ASK = road.NO_ASK


def write_vm(user, name, version, extra=""):
    d = os.path.join(user.home, "vms", name)
    os.makedirs(d)
    cfg = os.path.join(d, name + ".kyrn")
    # An old configuration keeps a snapshot record of the newer kind (the VM process
    # refuses it otherwise).
    text = 'displayName = "%s"\nsnapshot.version = "2"\nstandin.commands = "%s"\n' % (
        name, os.path.join(d, "ctl"))
    if version is not None:
        text = 'config.version = "%s"\n' % version + text
    with open(cfg, "w") as f:
        f.write(text + extra)
    open(os.path.join(d, name + ".vmsd"), "w").close()
    return cfg


def opened(user, p, cfg):
    return user.wait_log(p, "opened %s as " % cfg)


def answer_no(session, p, label):
    """"No", by its mnemonic, into the question's window; whether the question went."""
    import pyatspi
    wins = road.wait(lambda: road.dialog_windows(session, p), "the question's window")
    if wins and session.active(wins[-1]):
        session.xdotool("key", "alt+n")

    def gone():
        try:
            return not label.getState().contains(pyatspi.STATE_SHOWING)
        except Exception:
            return True
    return road.wait(gone, "the question to go")


def check_versions(session):
    # (name, config.version, in a team, old VMs allowed, the refusal or None)
    rows = [
        ("v6", "6", False, False, TOO_OLD),
        ("v6-allowed", "6", False, True, None),
        ("v7", "7", False, False, None),
        ("v6-team", "6", True, False, TOO_OLD),
        ("v7-team", "7", True, False, TEAM),
        ("v6-team-allowed", "6", True, True, TEAM),
    ]
    for name, version, team, allowed, refusal in rows:
        prefs = NO_ASK + ('virtualHW.allowVeryOldVersion = "TRUE"\n' if allowed else "")
        user = road.VMUser(session, prefs=prefs)
        cfg = write_vm(user, name, version, 'standin.execState = "poweredOff"\n' +
                       ('inVMTeam = "TRUE"\n' if team else ""))
        p = user.start([cfg])
        if refusal is None:
            if not opened(user, p, cfg):
                fail("versions %s: not opened: %s" % (name, user.log(p)[-1200:]))
            elif not road.wait(lambda: road.ask(cfg, "power state") == "ok poweredOn",
                               "%s on" % name):
                fail("versions %s: opened, not powered on" % name)
        else:
            want = "Error opening virtual machine %s: %s" % (cfg, refusal)
            label = road.label_starting(p, want)
            if label is None:
                fail("versions %s: no %r: %s" % (name, want, user.log(p)[-1200:]))
            elif label.name != want:
                fail("versions %s: the error reads %r" % (name, label.name))
            elif not road.press(session, p, "OK", label):
                fail("versions %s: the error has no OK button" % name)
            # The refused VM was closed again: its process ends with its tree.
            if not road.wait(lambda: not road.vm_pids(cfg), "the refused VM's process to end"):
                fail("versions %s: the refused VM's process is left" % name)
            if road.ops(cfg, "powerOn"):
                fail("versions %s: the refused VM was powered on" % name)
        if st.stop(p) != 0:
            fail("versions %s: SIGINT ended with %r" % (name, p.returncode))
        road.wait(lambda: not road.vm_pids(cfg), "the VM process to end")


def check_plain(session):
    user = road.VMUser(session, prefs=NO_ASK)
    cfg = write_vm(user, "plain", "8", 'standin.execState = "poweredOn"\n')
    with open(cfg, "rb") as f:
        before = f.read()
    p = user.start([cfg])
    if not opened(user, p, cfg):
        fail("plain: not opened: %s" % user.log(p)[-1200:])
    import pyatspi
    app = st.app_of(p)
    asked = app is not None and pyatspi.findDescendant(
        app, lambda a: a is not None and a.getRole() == pyatspi.ROLE_LABEL and
        a.name.startswith(SLOW), True)
    if asked:
        fail("plain: the speed question showed")
    if "Speed test: Beginning" in user.log(p):
        fail("plain: the speed test ran")
    with open(cfg, "rb") as f:
        if f.read() != before:
            fail("plain: the configuration changed during the open")
    st.stop(p)
    road.wait(lambda: not road.vm_pids(cfg), "the VM process to end")


def make_full_master(user, name):
    """A roaming master on a small tmpfs that its files and a filler leave too full for
    the speed test's 64 KB blocks (the master's own small rewrites still fit); None when
    no tmpfs can be mounted."""
    d = os.path.join(user.home, "masters", name)
    os.makedirs(d)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", d]).returncode != 0:
        return None
    cfg = os.path.join(d, "vm.kyrn")
    if subprocess.run(["qemu-img", "create", "-q", "-f", "vmdk", os.path.join(d, "vm.vmdk"),
                       "16M"]).returncode != 0:
        return None
    with open(cfg, "w") as f:
        f.write('config.version = "8"\ndisplayName = "%s"\nscsi0.present = "TRUE"\n'
                'scsi0:0.present = "TRUE"\nscsi0:0.fileName = "vm.vmdk"\n'
                'roamingVM.enabled = "TRUE"\n'
                'roamingVM.cacheId = "56 4d 11 22 33 44 55 66-77 88 99 aa bb cc dd ee"\n'
                'standin.execState = "poweredOff"\nstandin.commands = "%s"\n'
                % (name, os.path.join(user.home, "masters", name + ".ctl")))
    open(os.path.join(d, "vm.vmsd"), "w").close()
    # Fill, then give back a little less than one block.
    subprocess.run(["dd", "if=/dev/zero", "of=" + os.path.join(d, "filler"), "bs=4k"],
                   capture_output=True)
    subprocess.run(["truncate", "-s", "-40k", os.path.join(d, "filler")], check=True)
    return cfg


def check_slow(session):
    import pyatspi
    # (name, skip by the preference)
    for name, skip in (("slow", False), ("skipped", True)):
        cache = "%s-cache" % name
        user = road.VMUser(session, prefs=NO_ASK)
        cdir = os.path.join(user.home, cache)
        with open(os.path.join(user.home, ".zorvik", "preferences"), "a") as f:
            f.write('pref.roamingVM.cacheDir = "%s"\n' % cdir)
            if skip:
                f.write('roamingVM.skipSpeedTest = "TRUE"\n')
        cfg = make_full_master(user, name)
        if cfg is None:
            guiharness.skip("no tmpfs for the master")
        p = user.start([cfg])
        if skip:
            if not opened(user, p, cfg):
                fail("skipped: the VM was not opened: %s" % user.log(p)[-1200:])
            if "Speed test: Beginning" in user.log(p):
                fail("skipped: the speed test ran")
            st.stop(p)
            road.wait(lambda: not road.vm_pids(cfg), "the VM process to end")
            subprocess.run(["umount", "-l", os.path.dirname(cfg)])
            continue
        label = road.label_starting(p, SLOW)
        if label is None:
            fail("slow: no speed question: %s" % user.log(p)[-1500:])
            st.stop(p)
            subprocess.run(["umount", "-l", os.path.dirname(cfg)])
            continue
        if not label.name.endswith("Do you want to proceed?"):
            fail("slow: the question reads %r" % label.name)
        # The master's file system took no block of the test's file, three runs long.
        if user.log(p).count("Speed test: 0 KBps") != 3:
            fail("slow: the speed test's runs: %s" % user.log(p)[-1500:])
        if not answer_no(session, p, label):
            fail("slow: the question stayed after No")
        # Cancelled: no error; the window's open control is usable again (or, with no
        # window shown, the program has ended).
        button = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
        if p.poll() is None and (button is None or not road.wait(
                lambda: button.getState().contains(pyatspi.STATE_SENSITIVE), "the open control")):
            fail("slow: after No no usable open control: %s" % user.log(p)[-1500:])
        if p.poll() not in (None, 0):
            fail("slow: after No lumetui ended with %r" % p.returncode)
        log = user.log(p)
        if "Error opening" in log:
            fail("slow: No was reported as an error")
        if road.vm_pids(cfg) or "opened %s" % cfg in log:
            fail("slow: the VM was opened after No")
        st.stop(p)
        subprocess.run(["umount", "-l", os.path.dirname(cfg)])


def check_space(session):
    """A managed VM whose package needs more than its file system has free: the question
    with the size; No cancels the open."""
    user = road.VMUser(session, prefs=NO_ASK)
    d = os.path.join(user.home, "vms", "quv")
    os.makedirs(d)
    free = os.statvfs(d).f_bavail * os.statvfs(d).f_frsize
    need = 5 << 40
    if free >= need:
        guiharness.skip("the home has 5 TB free")
    cfg = os.path.join(d, "quv.kyrn")
    with open(cfg, "w") as f:
        f.write('config.version = "8"\ndisplayName = "quv"\nstandin.execState = "poweredOff"\n')
    road.clear_package(cfg, {"metadata.needsRuntimeCryptoSetup": "1",
                             "metadata.spaceNeededToDeploy": str(need)})
    p = user.start([cfg])
    label = road.label_starting(p, "You do not appear to have enough space")
    if label is None:
        fail("space: no question: %s" % user.log(p)[-1500:])
        st.stop(p)
        return
    if "An estimated 5.0 TB of free space is necessary" not in label.name:
        fail("space: the question reads %r" % label.name)
    if not answer_no(session, p, label):
        fail("space: the question stayed after No")
    road.wait(lambda: p.poll() is not None or "Error opening" in user.log(p), "the cancel",
              timeout=3)
    if "Error opening" in user.log(p) or road.vm_pids(cfg):
        fail("space: after No: %s" % user.log(p)[-1500:])
    st.stop(p)


CHECKS = [("versions", check_versions), ("plain", check_plain), ("slow", check_slow),
          ("space", check_space)]
DEFAULT = "versions,plain,slow,space"


def main():
    road.run_checks(CHECKS, DEFAULT, (road.STANDIN, road.RIVUR, PACKAGE), ("qemu-img", "xdotool"))


if __name__ == "__main__":
    main()
