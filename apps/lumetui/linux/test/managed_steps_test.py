#!/usr/bin/env python3
"""lumetui opening a managed VM that still needs its set-up, as a user meets it, on a
private Xvfb: the stand-in VM process (started through the real zorvik-rivur) asks for
the set-up with a password through its policy engine; a wrong package password typed
with xdotool gives the engine's text in an error dialog, then the same dialog comes back
with its password entry emptied (its picture equal to the fresh dialog's, compare
-metric AE 0) and usable; the right password opens the VM, whose name the window takes.
The stand-in's log of argument names shows the two set-up commands; no typed password is
in any log, preference file or file of the user's. A VM of the first format whose undo
point is sealed under its first-time password asks for it after the current one; the
first-time password typed, the VM is taken over and opens."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402  (its helpers; it parses the same arguments)

st = road.st
guiharness = st.guiharness
D = st.D
fail = st.fail
PACKAGE = road.MVM_PACKAGE
MVM = os.path.join(st.BUILD, "apps", "lumetui", "linux", "test", "lumetui_mvm")

WRONG = "Wr0ng-typed-guess"
RIGHT = "Pk9-right-secret"


def challenge(password):
    r = subprocess.run([PACKAGE, "challenge"], input=password + "\n", capture_output=True,
                       text=True, timeout=D, check=True)
    return r.stdout.strip()


def managed_vm(user, name):
    """A clear managed VM whose first start sets it up with its package password."""
    cfg = user.vm(name, 'standin.execState = "poweredOff"\n')
    policy = {
        "header.support.version": "4",
        "pkgSettings.pkgCrypto": "clear",
        "pkgSettings.runtimeCrypto": "clear",
        "policySet.version": "4",
        "policySet.signatureChecking": "none",
        "policySet.authentication.auth": "password",
        "metadata.currentAuthentication.auth": "none",
        "metadata.needsRuntimeCryptoSetup": "0",
        "metadata.firstRunSetupPending": "1",
        "metadata.goofyCryptoSupport.authWithNoEnc": challenge(RIGHT),
    }
    road.clear_package(cfg, policy)
    return cfg


def accessible(p, role, name_prefix):
    import pyatspi

    def look():
        app = st.app_of(p)
        if app is None:
            return None
        try:
            return pyatspi.findDescendant(app, lambda a: a is not None and a.getRole() == role
                                          and a.name.startswith(name_prefix), True)
        except Exception:
            return None
    return road.wait(look, "%r" % name_prefix)


def titles(session, p):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid)],
                       env=session.env, capture_output=True, text=True, timeout=D)
    return [subprocess.run(["xdotool", "getwindowname", w], env=session.env,
                           capture_output=True, text=True, timeout=D).stdout.strip()
            for w in r.stdout.split()]


def entry_crop(session, wid, entry, path):
    """The picture of the password entry, cut from its dialog's window."""
    import pyatspi
    shot = session.shot(wid, path + ".full.png")
    x, y, w, h = entry.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", path],
                   check=True, timeout=D)
    return path


def check_setup(session):
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    cfg = managed_vm(user, "Sales")
    # A steady cursor, so that two pictures of one entry can be equal.
    rc = os.path.join(user.home, "gtkrc")
    with open(rc, "w") as f:
        f.write("gtk-cursor-blink = 0\n")
    user.env["GTK2_RC_FILES"] = rc
    p = user.start([cfg])
    try:
        prompt = accessible(p, pyatspi.ROLE_LABEL, "Please enter your Quv password.")
        if prompt is None:
            fail("setup: no password prompt: %r" % user.log(p)[-1500:])
            return
        entry = accessible(p, pyatspi.ROLE_PASSWORD_TEXT, "Password")
        if entry is None or not entry.getState().contains(pyatspi.STATE_SENSITIVE):
            fail("setup: no usable password entry")
            return
        wid = session.dialog("Authentication")
        fresh = entry_crop(session, wid, entry, os.path.join(user.home, "fresh.png"))

        session.xdotool("type", "--delay", "30", WRONG)
        session.xdotool("key", "Return")
        err = accessible(p, pyatspi.ROLE_LABEL, "The package password you entered is incorrect.")
        if err is None:
            fail("setup: no error for the wrong password: %r" % user.log(p)[-1500:])
            return
        # The failed step's progress has gone: the main window is titled and shows its
        # start page again, not a percentage over a blank view.
        if not road.wait(lambda: road.window_of(session, p, "Sales"), "the main window's title"):
            fail("setup: after the failed step the main window is titled %r" % titles(session, p))
        start = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
        if start is None or not road.wait(
                lambda: start.getState().contains(pyatspi.STATE_SHOWING), "the start page"):
            fail("setup: after the failed step the start page does not show")
        if not road.press(session, p, "OK", near=err):
            fail("setup: the error dialog did not close")
            return
        if not road.wait(lambda: entry.getState().contains(pyatspi.STATE_SENSITIVE),
                         "the password dialog usable again"):
            fail("setup: the password dialog stays insensitive")
        if entry.queryText().characterCount != 0:
            fail("setup: the password entry was not emptied")
        wid = session.dialog("Authentication")
        again = entry_crop(session, wid, entry, os.path.join(user.home, "again.png"))
        if os.environ.get("MVM_KEEP_SHOTS"):
            import shutil
            for f in (fresh, again, fresh + ".full.png", again + ".full.png"):
                shutil.copy(f, os.environ["MVM_KEEP_SHOTS"])
        diff = guiharness.ae(fresh, again)
        if diff != 0:
            fail("setup: the re-shown entry differs from the fresh one in %d pixels" % diff)

        session.xdotool("type", "--delay", "30", RIGHT)
        session.xdotool("key", "Return")
        if road.window_of(session, p, "Sales") is None or not road.wait(
                lambda: "Sales" in titles(session, p),
                "the window titled with the VM's name"):
            fail("setup: the window did not take the VM's name: %r" % user.log(p)[-1500:])
        lines = []
        road.wait(lambda: len(lines_of(cfg)) >= 3, "three managed-VM commands")
        lines = lines_of(cfg)
        want = ["manageVM result 0",
                "setupMVM action action/authenticate/runtimeAuth "
                "action/authenticate/runtimeAuth/password result -54",
                "setupMVM action action/authenticate/runtimeAuth "
                "action/authenticate/runtimeAuth/password result 0"]
        if lines[:3] != want:
            fail("setup: the stand-in received %r" % lines)
    finally:
        st.stop(p)
    for secret in (WRONG, RIGHT):
        r = subprocess.run(["grep", "-rlF", "--", secret, user.home, user.tmp],
                           capture_output=True, text=True, timeout=D)
        if r.stdout.strip():
            fail("setup: a typed password is written in %s" % r.stdout.split())


FIRST = "F1rst-time-secret"
LEGACY = 'config.version = "7"\nvirtualHW.version = "3"\n'


def legacy_vm(user, name):
    """A clear managed VM of the first format, its upgrade due, whose undo point's
    configuration is sealed under the first-time password."""
    cfg = user.vm(name, 'standin.execState = "poweredOff"\n')
    with open(cfg) as f:
        text = f.read().replace('config.version = "8"\n', LEGACY)
    with open(cfg, "w") as f:
        f.write(text)
    with open(cfg + ".sav", "w") as f:
        f.write(LEGACY + 'backup = "1"\n')
    subprocess.run([PACKAGE, "legacy-seal", cfg + ".sav"], input=FIRST + "\n", check=True,
                   capture_output=True, text=True, timeout=D)
    policy = {
        "header.support.version": "4",
        "header.support.mvmtid": "{11111111-2222-3333-4444-555555555555}",
        "pkgSettings.pkgCrypto": "clear",
        "pkgSettings.runtimeCrypto": "clear",
        "pkgSettings.deployedDiskFormat": "sparse",
        "policySet.version": "4",
        "policySet.signatureChecking": "none",
        "policySet.authentication.auth": "password",
        "metadata.currentAuthentication.auth": "password",
        "metadata.needsRuntimeCryptoSetup": "1",
        "metadata.needsUpgrade": "1",
        "metadata.goofyCryptoSupport.authWithNoEnc": challenge(RIGHT),
    }
    text = os.path.join(os.path.dirname(cfg), "policy.txt")
    with open(text, "w") as f:
        for k, v in policy.items():
            f.write('%s = "%s"\n' % (k, v))
    subprocess.run([MVM, "make", cfg, text], check=True, capture_output=True, timeout=D)
    os.unlink(text)
    return cfg


def check_first_time(session):
    """The current password of a first-format VM is refused for its undo point: the
    first-time password is asked with its explanation; typed, it takes the VM over and
    the VM opens (the window takes its name)."""
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    cfg = legacy_vm(user, "Legacy")
    p = user.start([cfg])
    try:
        if accessible(p, pyatspi.ROLE_LABEL, "Please enter your Quv password.") is None:
            fail("first-time: no password prompt: %r" % user.log(p)[-1500:])
            return
        session.dialog("Authentication")
        session.xdotool("type", "--delay", "30", RIGHT)
        session.xdotool("key", "Return")
        why = accessible(p, pyatspi.ROLE_LABEL,
                         "You need to enter the first time password for this Quv instance.")
        prompt = accessible(p, pyatspi.ROLE_LABEL, "Please enter your Quv first time password.")
        if why is None or prompt is None:
            fail("first-time: no first-time prompt and explanation: %r %r" %
                 (lines_of(cfg), user.log(p)[-1500:]))
            return
        if not road.press(session, p, "OK", near=why):
            fail("first-time: the explanation did not close")
            return
        session.dialog("Authentication")
        session.xdotool("type", "--delay", "30", FIRST)
        session.xdotool("key", "Return")
        if road.window_of(session, p, "Legacy") is None or not road.wait(
                lambda: "Legacy" in titles(session, p),
                "the window titled with the VM's name"):
            fail("first-time: the VM did not open: %r %r" % (lines_of(cfg), user.log(p)[-1500:]))
        base = ("setupMVM upgrade action action/legacyAuthenticate/authType "
                "action/legacyAuthenticate/authType/password/currentPassword")
        want = ["manageVM result 0", base + " result -54",
                base + " action/legacyAuthenticate/authType/password/firstTimePassword result 0"]
        road.wait(lambda: len(lines_of(cfg)) >= 3, "three managed-VM commands")
        if lines_of(cfg)[:3] != want:
            fail("first-time: the stand-in received %r" % lines_of(cfg))
        r = subprocess.run([MVM, "get", cfg, "metadata.needsUpgrade"], capture_output=True,
                           text=True, timeout=D)
        if r.stdout.strip() != "0":
            fail("first-time: the upgrade is still due: %r" % r.stdout)
    finally:
        st.stop(p)
    for secret in (RIGHT, FIRST):
        r = subprocess.run(["grep", "-rlF", "--", secret, user.home, user.tmp],
                           capture_output=True, text=True, timeout=D)
        if r.stdout.strip():
            fail("first-time: a typed password is written in %s" % r.stdout.split())


def lines_of(cfg):
    try:
        with open(os.path.join(os.path.dirname(cfg), "mvm-commands.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


CHECKS = [("setup", check_setup), ("first-time", check_first_time)]
road.CHECKS = CHECKS

if __name__ == "__main__":
    if not os.access(PACKAGE, os.X_OK):
        guiharness.skip("%s is not built" % PACKAGE)
    road.main(default="setup,first-time")
