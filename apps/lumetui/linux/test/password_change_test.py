#!/usr/bin/env python3
"""A managed VM whose server wants a new password, as a user meets it in lumetui on a
private Xvfb: the stand-in VM process (started through the real zorvik-rivur) asks its
management server (mgmtserver.py on loopback) for the instance's key; the server says the
password must change. The user types the password into the unlock dialog, reads the
server's text in an error box, answers it, fills the change dialog (a mismatch first,
read in its own box), and the change goes to the server. Then the unlock dialog is usable
again, holding the new password: its OK, found through AT-SPI and sensitive, opens the
VM, whose name the window takes. Every button is clicked with xdotool where AT-SPI puts
it (it must be sensitive), every entry clicked before it is typed into, and only once the
program itself has made the dialog the active window. The server ends up knowing the new
password only; no typed password is in any file of the user's."""
import json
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
SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))), "tests", "support", "mgmtserver.py")

OLD = "S3rver-secret-pw"
NEW = "Ch4nged-secret-pw"


class Server:
    """mgmtserver.py on loopback, knowing one instance with the old password."""

    def __init__(self, root):
        self.log = os.path.join(root, "server-calls.log")
        self.control = os.path.join(root, "server-control.json")
        self.seed = os.path.join(root, "server-seed.json")
        with open(self.seed, "w") as f:
            json.dump({"instances": {"inst-1": {"uuid": "inst-1", "package_uuid": "pkg-1",
                                                "state": 0}},
                       "policies": {"pkg-1": ['updateFrequency = "30"\n', "",
                                              {"authType": 2, "sessionLifetime": 0}]},
                       "instance_passwords": {"inst-1": OLD},
                       "instance_keys": {"inst-1": ""}}, f)
        self.answer({})
        self.p = subprocess.Popen([sys.executable, SERVER, "--log", self.log, "--control",
                                   self.control, "--seed", self.seed],
                                  stdout=subprocess.PIPE, text=True)
        line = guiharness.line(self.p)
        if not line or not line.startswith("LISTENING "):
            raise AssertionError("the management server did not start: %r" % line)
        self.port = int(line.split()[1])

    def answer(self, modes):
        # Replaced whole, so the server never reads half a file.
        tmp = self.control + ".new"
        with open(tmp, "w") as f:
            json.dump(modes, f)
        os.rename(tmp, self.control)

    def calls(self):
        try:
            with open(self.log) as f:
                return [json.loads(x)["method"] for x in f if x.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(D)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def server_vm(user, name, port):
    """A clear managed VM, unlocked with a password its management server checks."""
    cfg = user.vm(name, 'standin.execState = "poweredOff"\n')
    policy = {
        "header.support.version": "4",
        "header.policyServer.useServer": "1",
        "header.policyServer.hostname": "127.0.0.1",
        "header.policyServer.port": str(port),
        "header.policyServer.secure": "0",
        "metadata.packageid": "pkg-1",
        "metadata.instanceid": "inst-1",
        "pkgSettings.pkgCrypto": "clear",
        "pkgSettings.runtimeCrypto": "clear",
        "policySet.signatureChecking": "none",
        "policySet.authentication.auth": "password",
        "metadata.currentAuthentication.auth": "password",
        "metadata.needsRuntimeCryptoSetup": "0",
        "policySet.updateFrequency": "30",
    }
    road.clear_package(cfg, policy)
    return cfg


def titled(session, p, title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid), "--name",
                        "^%s$" % title], env=session.env, capture_output=True, text=True,
                       timeout=D)
    return r.stdout.split()


def commands(cfg):
    try:
        with open(os.path.join(os.path.dirname(cfg), "mvm-commands.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def shown(acc):
    import pyatspi
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def sensitive(acc):
    import pyatspi
    try:
        return acc.getState().contains(pyatspi.STATE_SENSITIVE)
    except Exception:
        return False


def find_all(p, role, pred=lambda a: True):
    import pyatspi
    app = st.app_of(p)
    if app is None:
        return []
    try:
        return pyatspi.findAllDescendants(app, lambda a: a is not None and a.getRole() == role
                                          and pred(a))
    except Exception:
        return []


def top_of(acc):
    import pyatspi
    while acc is not None and acc.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
        acc = acc.parent
    return acc


def message_box(p, text):
    """The shown alert whose message reads text."""
    import pyatspi

    def look():
        for a in find_all(p, pyatspi.ROLE_LABEL, lambda a: a.name == text):
            box = top_of(a)
            if box is not None and shown(box):
                return box
        return None
    return road.wait(look, "a box saying %r" % text)


def dialog_with(p, role, name):
    """The shown dialog that holds an accessible of that role whose name begins with name,
    and that one."""
    def look():
        for a in find_all(p, role, lambda a: a.name.startswith(name)):
            box = top_of(a)
            if box is not None and shown(box):
                return box, a
        return None
    return road.wait(look, "a dialog with %r" % name)


def button(box, name):
    import pyatspi
    return pyatspi.findDescendant(box, lambda a: a is not None and
                                  a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == name)


def in_front(session, p, box, what):
    """Whether the program has made the dialog's X window (by its title, or the newest
    untitled one of p) the active window; a check types or clicks into it only then."""
    title = box.name if box is not None else ""

    def wins():
        dialogs = road.dialog_windows(session, p)
        if title:
            # A message carries the product's name, as the main window can: the dialog
            # of that name, before any other window of it.
            named = session.xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split()
            return [w for w in dialogs if w in named] or named
        return dialogs
    found = road.wait(wins, "%s: the dialog's window" % what)
    if not found:
        fail("%s: no window for the dialog %r" % (what, title))
        return False
    fault = session.focus_fault(sorted(found, key=int)[-1], what)
    if fault:
        fail(fault)
        return False
    return True


def click(session, acc):
    import pyatspi
    ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    session.xdotool("mousemove", "--sync", str(ext.x + ext.width // 2),
                    str(ext.y + ext.height // 2), "click", "1")


def press(session, p, box, name, what):
    """Clicks the button as a person does: it must be there, shown and sensitive."""
    b = button(box, name) if box is not None else None
    if b is None or not road.wait(lambda: sensitive(b) and shown(b),
                                  "%s: %r to take a click" % (what, name)):
        fail("%s: no usable %r button" % (what, name))
        return False
    if not in_front(session, p, box, what):
        return False
    click(session, b)
    return True


def answer_box(session, p, text, what):
    box = message_box(p, text)
    if box is None:
        fail("%s: no box saying %r" % (what, text))
        return False
    if not press(session, p, box, "OK", what):
        return False
    if not road.wait(lambda: not shown(box), "%s: the box to go" % what):
        fail("%s: the box stayed" % what)
        return False
    return True


def type_into(session, p, entry, text):
    if not in_front(session, p, top_of(entry), "typing %r" % text):
        return
    click(session, entry)
    session.xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
    session.xdotool("type", "--delay", "20", text)
    road.wait(lambda: entry.queryText().characterCount == len(text), "the entry to fill")


def check_change(session):
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    server = Server(user.home)
    p = None
    try:
        cfg = server_vm(user, "Field", server.port)
        # The server wants a new password before it hands out the key.
        server.answer({"InstanceGetKey": {"status": 14}})
        p = user.start([cfg])
        found = dialog_with(p, pyatspi.ROLE_PASSWORD_TEXT, "Password")
        if found is None:
            fail("no unlock dialog: %r" % user.log(p)[-1500:])
            return
        auth, entry = found
        type_into(session, p, entry, OLD)
        press(session, p, auth, "OK", "unlock")
        if not answer_box(session, p, "You must change your password before using this Quv "
                          "instance.", "the server's demand"):
            fail("the server saw %r; the VM's commands: %r; lumetui's log: %s" % (
                server.calls(), commands(cfg), user.log(p)[-2500:]))
            return
        server.answer({})
        found = dialog_with(p, pyatspi.ROLE_PASSWORD_TEXT, "Confirm new password")
        if found is None:
            fail("no change dialog: %r" % user.log(p)[-1500:])
            return
        change = found[0]
        entries = pyatspi.findAllDescendants(change, lambda a: a is not None and
                                             a.getRole() == pyatspi.ROLE_PASSWORD_TEXT)
        # Top to bottom: old, new, confirmation.
        entries.sort(key=lambda a: a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y)
        if len(entries) != 3:
            fail("the change dialog has %d password entries" % len(entries))
            return
        old, new, confirm = entries
        type_into(session, p, old, OLD)
        type_into(session, p, new, NEW)
        type_into(session, p, confirm, "not the same")
        press(session, p, change, "OK", "a mismatch")
        if not answer_box(session, p, "New password and confirmation do not match.",
                          "a mismatch"):
            return
        type_into(session, p, new, NEW)
        type_into(session, p, confirm, NEW)
        press(session, p, change, "OK", "the change")
        if not road.wait(lambda: not shown(change), "the change dialog to go"):
            fail("the change did not end: %r" % user.log(p)[-1500:])
            return
        if "QuvSC.InstanceChangePassword" not in server.calls():
            fail("the server saw no change: %r" % server.calls())
        # Back in the unlock dialog, usable, with the new password: its OK opens the VM.
        if not road.wait(lambda: sensitive(entry), "the unlock dialog usable again"):
            fail("the unlock dialog stays insensitive after the change")
            return
        if entry.queryText().characterCount != len(NEW):
            fail("the unlock dialog does not hold the new password")
        if not press(session, p, auth, "OK", "unlock with the new password"):
            return
        if not road.wait(lambda: titled(session, p, "Field"), "the window of the VM"):
            fail("the VM did not open with the new password: %r" % user.log(p)[-1500:])
        # The server knows the new password only. The window is the VM's from the start
        # (behind the dialog), so only the VM's own record tells that the unlock ran.
        unlocked = ["unlockMVM runtimeAuth runtimeAuth/password result 0"]
        if not road.wait(lambda: commands(cfg)[-1:] == unlocked, "the unlock with the new password"):
            fail("the VM's commands: %r" % commands(cfg))
    finally:
        if p is not None:
            st.stop(p)
        server.stop()
    for secret in (OLD, NEW):
        r = subprocess.run(["grep", "-rlF", "--", secret, user.home, user.tmp],
                           capture_output=True, text=True, timeout=D)
        hits = [h for h in r.stdout.split() if not h.startswith(os.path.join(user.home,
                                                                             "server-"))]
        if hits:
            fail("a typed password is written in %s" % hits)


CHECKS = [("change", check_change)]

if __name__ == "__main__":
    road.run_checks(CHECKS, "change", (road.STANDIN, road.RIVUR, PACKAGE))
