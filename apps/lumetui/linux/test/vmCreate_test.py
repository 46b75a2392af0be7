#!/usr/bin/env python3
"""Creating a VM as a user does, on a private Xvfb: lumetui with its new option shows
"Create New Virtual Machine" with its defaults (read through AT-SPI); names and folders
are typed with xdotool and OK clicked. A name that is no folder name, a read-only
location and a disk that cannot be made each end in one error and a dialog that takes
the next OK; the VM made at the end has its configuration (read by a python dictionary
reader) and its disk (qemu-img info and check). Cancel writes nothing and ends the
dialog."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--program", required=True)
ap.add_argument("--harness", required=True)
args = ap.parse_args()
sys.path.insert(0, args.harness)
import guiharness  # noqa: E402

BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(args.program)))))
DAEMON = os.path.join(BUILD, "apps", "lumetui-daemon", "lumetui-daemon")
STANDIN = os.path.join(BUILD, "tests", "support", "kyrn-standin", "kyrn-standin")
RIVUR = os.path.join(BUILD, "apps", "zorauthd", "zorvik-rivur")
TITLE = "Create New Virtual Machine"
ERROR = "Error creating virtual machine: "
D = guiharness.DEADLINE
APP = "lumetui"

failures = []


def fail(text):
    print("FAIL: " + text, flush=True)
    failures.append(text)


def read_config(path):
    """The entries of a configuration file: name (lower case) to value."""
    entries = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, sep, value = line.partition("=")
            value = value.strip()
            if not sep or not (value.startswith('"') and value.endswith('"')):
                raise AssertionError("not a dictionary line: %r" % line)
            entries[name.strip().lower()] = value[1:-1]
    return entries


def end_daemons():
    prefix = os.environ["GUI_NS_ROOT"]
    r = subprocess.run(["ss", "-xlpH"], capture_output=True, text=True, timeout=D)
    for line in r.stdout.splitlines():
        if any(f.startswith(prefix) and "/lumetui-daemon-" in f for f in line.split()):
            for pid in set(re.findall(r"pid=(\d+)", line)):
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    pass


class User:
    count = 0

    def __init__(self, session):
        User.count += 1
        self.root = os.path.join(os.environ["GUI_NS_ROOT"], "u%d" % User.count)
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.lib = os.path.join(self.root, "lib")
        self.vms = os.path.join(self.root, "vms")
        for d in (self.home, self.tmp, os.path.join(self.lib, "bin"), self.vms,
                  os.path.join(self.home, ".zorvik")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        os.symlink(DAEMON, os.path.join(self.lib, "bin", "lumetui-daemon"))
        # The new VM opens through the VM program of the library directory.
        vmprog = os.path.join(self.lib, "bin", "zorvik-kyrn")
        shutil.copy(STANDIN, vmprog)
        os.chmod(vmprog, 0o4755)
        with open(os.path.join(self.home, ".zorvik", "preferences"), "w") as f:
            f.write('pref.eula.Zorvik_Lumet = "TRUE"\n')
            f.write('prefvmx.defaultVMPath = "%s"\n' % self.vms)
            # Quit powers the VM off without a question.
            f.write('pref.lumetui.confirmQuit = "FALSE"\npref.lumetui.quitAction = "1"\n')
        os.makedirs("/etc/zorvik", exist_ok=True)
        with open("/etc/zorvik/config", "w") as f:
            f.write('libdir = "%s"\n' % self.lib)
        self.env = dict(session.env, HOME=self.home, TMPDIR=self.tmp)
        self.session = session

    def start(self):
        out = open(os.path.join(self.root, "out"), "w+")
        p = subprocess.Popen([args.program, "--new"], env=self.env, stdout=out,
                             stderr=subprocess.STDOUT, text=True)
        p.out = out
        self.session.procs.append(p)
        return p


def stop(p, failed_before):
    if len(failures) > failed_before or p.poll() is not None:
        p.out.seek(0)
        print("lumetui said:\n" + p.out.read()[-4000:], flush=True)
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
        try:
            p.wait(D)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def find(role, name=None, prefix=None, within=None, timeout=D):
    import pyatspi

    def match(a):
        if a is None or a.getRole() != role:
            return False
        if name is not None:
            return a.name == name
        return prefix is None or a.name.startswith(prefix)

    def look():
        roots = [within] if within is not None else \
            [a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.name == APP]
        for r in roots:
            hit = pyatspi.findDescendant(r, match, True)
            if hit is not None:
                return hit
        return None
    try:
        return guiharness.until(look, "%s %r" % (role, name or prefix), timeout)
    except AssertionError:
        return None


def text_of(acc):
    t = acc.queryText()
    return t.getText(0, t.characterCount)


def click(session, acc):
    import pyatspi
    ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    session.xdotool("mousemove", "--sync", str(ext.x + ext.width // 2),
                    str(ext.y + ext.height // 2), "click", "1")


def window_named(session, p, title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid)],
                       env=session.env, capture_output=True, text=True, timeout=D)
    for wid in r.stdout.split():
        name = subprocess.run(["xdotool", "getwindowname", wid], env=session.env,
                              capture_output=True, text=True, timeout=D).stdout.strip()
        if name == title:
            return wid
    return None


def type_into(session, acc, text):
    click(session, acc)
    session.xdotool("key", "--clearmodifiers", "ctrl+a")
    session.xdotool("key", "--clearmodifiers", "BackSpace")
    if text:
        session.xdotool("type", "--delay", "5", text)
    guiharness.until(lambda: text_of(acc) == text, "the field to read %r" % text)


class Dialog:
    """The creation dialog's fields, found once."""

    def __init__(self, session):
        import pyatspi
        self.session = session
        guiharness.until(lambda: subprocess.run(
            ["xdotool", "search", "--name", "^%s$" % TITLE], env=session.env,
            capture_output=True).returncode == 0, "the window %r" % TITLE)
        self.wid = session.window(TITLE)
        self.acc = find(pyatspi.ROLE_DIALOG, TITLE)
        if self.acc is None:
            raise AssertionError("no accessible dialog %r:\n%s" % (TITLE, guiharness.dump(8)))
        entries = pyatspi.findAllDescendants(self.acc, lambda a: a is not None and
                                             a.getRole() == pyatspi.ROLE_TEXT)
        if len(entries) < 2:
            raise AssertionError("the dialog has %d text fields" % len(entries))
        # Top to bottom: the name, then the location.
        entries.sort(key=lambda a: a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y)
        self.name, self.location = entries[0], entries[1]
        self.size = find(pyatspi.ROLE_SPIN_BUTTON, within=self.acc)
        self.ok = find(pyatspi.ROLE_PUSH_BUTTON, "OK", within=self.acc)
        self.cancel = find(pyatspi.ROLE_PUSH_BUTTON, "Cancel", within=self.acc)

    def sensitive(self):
        import pyatspi
        return self.ok.getState().contains(pyatspi.STATE_SENSITIVE)

    def press_ok(self):
        self.session.xdotool("windowactivate", "--sync", self.wid)
        click(self.session, self.ok)

    def expect_error(self, what, text_part):
        """One error dialog naming the failure; dismissed, the dialog is usable again."""
        import pyatspi
        err = find(pyatspi.ROLE_ALERT, prefix=ERROR) or find(pyatspi.ROLE_DIALOG, prefix=ERROR,
                                                           timeout=1)
        if err is None:
            fail("%s: no error dialog:\n%s" % (what, guiharness.dump(6)))
            return
        if text_part not in err.name or not err.name.endswith("."):
            fail("%s: error %r lacks %r" % (what, err.name, text_part))
        wins = self.session.xdotool("search", "--onlyvisible", "--name",
                                    "^%s" % re.escape(ERROR)).split()
        if len(wins) != 1:
            fail("%s: %d error windows" % (what, len(wins)))
        role, name = err.getRole(), err.name
        ok = find(pyatspi.ROLE_PUSH_BUTTON, within=err)
        click(self.session, ok)
        if not guiharness.gone(APP, role, name):
            fail("%s: the error stayed" % what)
        try:
            guiharness.until(self.sensitive, "the dialog to be usable again")
        except AssertionError as e:
            fail("%s: %s" % (what, e))


def check_create(session):
    import pyatspi
    user = User(session)
    p = user.start()
    before = len(failures)
    try:
        dlg = Dialog(session)
        if text_of(dlg.name) != "New Virtual Machine":
            fail("default name %r" % text_of(dlg.name))
        if text_of(dlg.location) != user.vms:
            fail("default location %r, not %r" % (text_of(dlg.location), user.vms))
        if dlg.size is None or text_of(dlg.size) != "8.0":
            fail("default size %r" % (dlg.size and text_of(dlg.size)))
        geo = session.xdotool("getwindowgeometry", dlg.wid)
        m = re.search(r"Geometry: (\d+)x(\d+)", geo)
        if not m or int(m.group(1)) != 500:
            fail("default width: %r" % geo)

        # A name with a "/" is no folder of its own inside the location.
        type_into(session, dlg.name, "a/b")
        dlg.press_ok()
        dlg.expect_error("a name with /", "cannot be a folder name")
        # An empty name.
        type_into(session, dlg.name, "")
        dlg.press_ok()
        dlg.expect_error("an empty name", "has no name")

        # A location nobody can write to.
        ro = os.path.join(user.root, "ro")
        os.makedirs(ro)
        subprocess.run(["mount", "--bind", ro, ro], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", ro], check=True)
        type_into(session, dlg.name, "Test")
        type_into(session, dlg.location, ro)
        dlg.press_ok()
        dlg.expect_error("a read-only location", "Read-only file system")
        if os.listdir(ro):
            fail("the read-only location holds %r" % os.listdir(ro))

        # A disk that cannot be made: the VM's file goes again before the error shows.
        type_into(session, dlg.location, user.vms)
        type_into(session, dlg.name, "Broken")
        os.makedirs(os.path.join(user.vms, "Broken", "Broken.vmdk"))
        # A file of the user's in the folder is none of the new VM's.
        keep = os.path.join(user.vms, "Broken", "notes.txt")
        with open(keep, "w") as f:
            f.write("mine\n")
        dlg.press_ok()
        dlg.expect_error("a disk that cannot be made", "Broken.vmdk")
        if os.path.exists(os.path.join(user.vms, "Broken", "Broken.kyrn")):
            fail("the VM of the failed disk stayed")
        if not os.path.exists(keep):
            fail("the deletion of the failed VM took the user's file")

        # The VM made at last, with a fresh editable from the fields as they are now.
        type_into(session, dlg.name, "Test")
        session.shot(dlg.wid, os.path.join(BUILD, "vmCreate-dialog.png"))
        dlg.press_ok()
        cfg = os.path.join(user.vms, "Test", "Test.kyrn")
        disk = os.path.join(user.vms, "Test", "Test.vmdk")
        # Handed over, the dialog hides while the VM opens.
        try:
            guiharness.until(lambda: not dlg.acc.getState().contains(pyatspi.STATE_SHOWING),
                             "the dialog to hand the VM over")
        except AssertionError as e:
            fail(str(e))
        if not os.path.exists(cfg):
            fail("no %s" % cfg)
            return
        entries = read_config(cfg)
        want = {"config.version": "8", "virtualhw.version": "7", "displayname": "Test",
                "guestos": "winxppro", "memsize": "512", "ide0:0.present": "TRUE",
                "ide0:0.filename": "Test.vmdk", "ide1:0.devicetype": "cdrom-raw",
                "scsi0.present": "TRUE", "ethernet0.connectiontype": "nat",
                "floppy0.present": "TRUE", "usb.present": "TRUE", "sound.present": "TRUE",
                "svga.present": "TRUE"}
        for k, v in want.items():
            if entries.get(k) != v:
                fail("%s: %r, not %r" % (k, entries.get(k), v))
        r = subprocess.run(["qemu-img", "info", "--output=json", disk], capture_output=True,
                           text=True, timeout=D)
        if '"format": "vmdk"' not in r.stdout or '"virtual-size": 8589934592' not in r.stdout:
            fail("qemu-img info: %s %s" % (r.stdout, r.stderr))
        r = subprocess.run(["qemu-img", "check", disk], capture_output=True, text=True,
                           timeout=D)
        if r.returncode != 0:
            fail("qemu-img check: %s %s" % (r.stdout, r.stderr))
        # The GUI opens the new VM: its main window takes the VM's name.
        try:
            wid = guiharness.until(lambda: window_named(session, p, "Test"),
                                   "the window of the VM")
            session.shot(wid, os.path.join(BUILD, "vmCreate-opened.png"))
        except AssertionError as e:
            fail(str(e))
    except AssertionError:
        stop(p, -1)
        raise
    finally:
        stop(p, before)
        end_daemons()


def check_cancel(session):
    import pyatspi
    user = User(session)
    p = user.start()
    before = len(failures)
    try:
        dlg = Dialog(session)
        click(session, dlg.cancel)
        if not guiharness.gone(APP, pyatspi.ROLE_DIALOG, TITLE):
            fail("Cancel left the dialog")
        if os.listdir(user.vms):
            fail("Cancel wrote %r" % os.listdir(user.vms))
    except AssertionError:
        stop(p, -1)
        raise
    finally:
        stop(p, before)
        end_daemons()


def main():
    guiharness.enter_session()
    for prog in (DAEMON, STANDIN, RIVUR):
        if not os.access(prog, os.X_OK):
            guiharness.skip("%s is not built" % prog)
    session = guiharness.Session()
    session.share_with_bus()
    session.env.update(ASAN_OPTIONS="abort_on_error=0:detect_leaks=0")
    try:
        for check in (check_create, check_cancel):
            try:
                check(session)
            except AssertionError as e:
                fail("%s: %s" % (check.__name__, e))
    finally:
        session.close()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
