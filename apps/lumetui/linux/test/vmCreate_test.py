#!/usr/bin/env python3
"""Creating a VM as a user does, on a private Xvfb: lumetui with its new option shows
"Create New Virtual Machine" with its defaults (read through AT-SPI); names and folders
are typed with xdotool and OK clicked. A name that is no folder name, a read-only
location, an empty or relative location, a disk path that is taken (a disk of the
user's with data, a link, a folder) and a disk that cannot be made each end in one
error box whose message is read as a person reads it, and a dialog that takes the next
OK; the user's files stay byte for byte; the VM made at the end has its configuration (read by a python dictionary
reader) and its disk (qemu-img info and check). Cancel writes nothing and ends the
dialog."""
import argparse
import contextlib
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_test  # noqa: E402  (the start-up checks' helpers; their arguments are ours)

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


end_daemons = startup_test.end_daemons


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
        # Started in a folder of its own, where a relative path would land.
        p = subprocess.Popen([args.program, "--new"], env=self.env, stdout=out, cwd=self.root,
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


@contextlib.contextmanager
def started(session):
    """lumetui started with its new option for a user of its own; the user and the
    program. Stopped on the way out (with what it said when the check failed), the
    daemons with it."""
    user = User(session)
    p = user.start()
    before = len(failures)
    try:
        yield user, p
    except AssertionError:
        stop(p, -1)
        raise
    finally:
        stop(p, before)
        end_daemons()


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
        self.wid = session.dialog(TITLE)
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
        fault = self.session.focus_fault(self.wid, "OK of %r" % TITLE)
        if fault:
            raise AssertionError(fault)
        click(self.session, self.ok)

    def expect_error(self, what, text_part):
        """One error box whose message, as a person reads it, names the failure; dismissed
        with its OK, the dialog is usable again."""
        import pyatspi
        try:
            shown = guiharness.until(lambda: error_boxes() or None, "an error box")
        except AssertionError:
            fail("%s: no error box:\n%s" % (what, guiharness.dump(6)))
            return
        if len(shown) != 1:
            fail("%s: %d error boxes: %r" % (what, len(shown), [m for _, m in shown]))
        err, message = shown[0]
        if text_part not in message or not message.endswith("."):
            fail("%s: the error box says %r, lacking %r" % (what, message, text_part))
        ok = find(pyatspi.ROLE_PUSH_BUTTON, within=err)
        click(self.session, ok)
        try:
            guiharness.until(lambda: not error_boxes(), "the error box to go")
        except AssertionError:
            fail("%s: the error stayed" % what)
        try:
            guiharness.until(self.sensitive, "the dialog to be usable again")
        except AssertionError as e:
            fail("%s: %s" % (what, e))

    def expect_handed_over(self):
        """The dialog hides once it has handed the VM it made over."""
        import pyatspi
        try:
            guiharness.until(lambda: not self.acc.getState().contains(pyatspi.STATE_SHOWING),
                             "the dialog to hand the VM over")
        except AssertionError as e:
            fail(str(e))


def error_boxes():
    """The shown alerts of lumetui whose message begins as the creation errors do, with
    that message: the text a person reads in the box, not its window title."""
    import pyatspi
    from gi.repository import GLib
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is None or app.name != APP:
                continue
            for a in pyatspi.findAllDescendants(app, lambda a: a is not None and
                                                a.getRole() == pyatspi.ROLE_ALERT):
                if not a.getState().contains(pyatspi.STATE_SHOWING):
                    continue
                for m in guiharness.texts(a):
                    if m.startswith(ERROR):
                        found.append((a, m))
        except GLib.GError:
            continue
    return found


def sha256(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(root):
    """Every path below root with its kind and, for files, its bytes' digest."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = "link" if os.path.islink(p) else "dir"
        for n in files:
            p = os.path.join(d, n)
            if os.path.islink(p):
                out[os.path.relpath(p, root)] = "link:" + os.readlink(p)
            elif os.path.isfile(p):
                out[os.path.relpath(p, root)] = sha256(p)
            else:
                out[os.path.relpath(p, root)] = "other"
    return out


def user_disk(path):
    """A disk of the user's, made and written by the emulator's own tools."""
    subprocess.run(["qemu-img", "create", "-q", "-f", "vmdk", path, "64M"], check=True,
                   timeout=D)
    subprocess.run(["qemu-io", "-c", "write -P 0x5a 0 1M", "-c", "write -P 0xa5 32M 64k",
                    path], check=True, capture_output=True, timeout=D)


def check_taken_disks(session):
    """A disk path that is taken refuses the VM before anything is written: the user's
    files stay byte for byte, and nothing of the VM is left; a disk that fails on a full
    file system takes away only what the attempt made."""
    user = User(session)
    p = user.start()
    before = len(failures)
    outside = os.path.join(user.root, "elsewhere.vmdk")
    user_disk(outside)
    full = os.path.join(user.root, "full")
    os.makedirs(full)

    def keep(vms, name):
        os.makedirs(os.path.join(vms, name))
        user_disk(os.path.join(vms, name, name + ".vmdk"))

    def link(vms, name):
        os.makedirs(os.path.join(vms, name))
        os.symlink(outside, os.path.join(vms, name, name + ".vmdk"))

    def dangling(vms, name):
        os.makedirs(os.path.join(vms, name))
        os.symlink(os.path.join(user.root, "nothing"), os.path.join(vms, name, name + ".vmdk"))

    def no_room(vms, name):
        # Room for the folder and the configuration, none for the disk's file.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=3", "none", vms],
                       check=True)

    def no_room_in_mine(vms, name):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=4", "none", vms],
                       check=True)
        os.makedirs(os.path.join(vms, name))
        with open(os.path.join(vms, name, "notes.txt"), "w") as f:
            f.write("mine\n")

    # name, location, how the user's files are, what the error names
    cases = [
        ("Keep", user.vms, keep, "Keep/Keep.vmdk already exists"),
        ("Link", user.vms, link, "Link/Link.vmdk already exists"),
        ("Dangling", user.vms, dangling, "Dangling/Dangling.vmdk already exists"),
        ("Full", os.path.join(full, "a"), no_room, "Cannot create the virtual disk"),
        ("Mine", os.path.join(full, "b"), no_room_in_mine, "Cannot create the virtual disk"),
    ]
    try:
        dlg = Dialog(session)
        for name, vms, make, says in cases:
            os.makedirs(vms, exist_ok=True)
            make(vms, name)
            had = tree(vms)
            had_outside = sha256(outside)
            type_into(session, dlg.location, vms)
            type_into(session, dlg.name, name)
            dlg.press_ok()
            dlg.expect_error(name, says)
            now = tree(vms)
            if now != had:
                fail("%s: the location held %r and holds %r" % (name, had, now))
            if sha256(outside) != had_outside:
                fail("%s: the disk the link names changed" % name)
        r = subprocess.run(["qemu-img", "check", os.path.join(user.vms, "Keep", "Keep.vmdk")],
                           capture_output=True, text=True, timeout=D)
        if r.returncode != 0:
            fail("the user's disk: qemu-img check: %s %s" % (r.stdout, r.stderr))
        r = subprocess.run(["qemu-io", "-c", "read -P 0x5a 0 1M", "-c", "read -P 0xa5 32M 64k",
                            os.path.join(user.vms, "Keep", "Keep.vmdk")],
                           capture_output=True, text=True, timeout=D)
        if r.returncode != 0 or "Pattern verification failed" in r.stdout:
            fail("the user's disk lost its data: %s %s" % (r.stdout, r.stderr))
        # The dialog still makes a VM once the name is free; a size below the field's
        # least is taken as 0.1 GB, whole MiB: 102 MiB.
        type_into(session, dlg.location, user.vms)
        type_into(session, dlg.name, "Fresh")
        type_into(session, dlg.size, "0.04")
        dlg.press_ok()
        dlg.expect_handed_over()
        fresh = os.path.join(user.vms, "Fresh", "Fresh.vmdk")
        if not os.path.exists(fresh):
            fail("no disk for the VM made after the refusals")
        else:
            r = subprocess.run(["qemu-img", "info", "--output=json", fresh],
                               capture_output=True, text=True, timeout=D)
            if '"virtual-size": 106954752' not in r.stdout:
                fail("the disk of 0.04 GB typed: %s %s" % (r.stdout, r.stderr))
    except AssertionError:
        stop(p, -1)
        raise
    finally:
        stop(p, before)
        end_daemons()
        for d in ("a", "b"):
            subprocess.run(["umount", os.path.join(full, d)], capture_output=True)


def check_create(session):
    with started(session) as (user, p):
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
        dlg.expect_error("a disk that cannot be made", "Broken/Broken.vmdk already exists")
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
        dlg.expect_handed_over()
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


def check_locations(session):
    """An empty or relative location is refused with its own message before anything is
    written, in the location or in lumetui's working directory."""
    with started(session) as (user, p):
        dlg = Dialog(session)
        had = tree(user.root)
        for location in ("", "vms", "./here"):
            type_into(session, dlg.location, location)
            type_into(session, dlg.name, "Rel")
            dlg.press_ok()
            dlg.expect_error("location %r" % location, "full path of a folder")
            now = tree(user.root)
            # lumetui's own log and sockets come and go in its temporary folder.
            added = sorted(k for k in now if k not in had and not k.startswith(("tmp", "home")))
            if added:
                fail("location %r wrote %r" % (location, added))


def check_cancel(session):
    import pyatspi
    with started(session) as (user, p):
        dlg = Dialog(session)
        click(session, dlg.cancel)
        if not guiharness.gone(APP, pyatspi.ROLE_DIALOG, TITLE):
            fail("Cancel left the dialog")
        if os.listdir(user.vms):
            fail("Cancel wrote %r" % os.listdir(user.vms))


def main():
    guiharness.enter_session()
    for prog in (DAEMON, STANDIN, RIVUR):
        if not os.access(prog, os.X_OK):
            guiharness.skip("%s is not built" % prog)
    session = guiharness.Session()
    session.share_with_bus()
    session.env.update(ASAN_OPTIONS="abort_on_error=0:detect_leaks=0")
    try:
        for check in (check_create, check_taken_disks, check_locations, check_cancel):
            try:
                check(session)
            except AssertionError as e:
                fail("%s: %s" % (check.__name__, e))
    finally:
        session.close()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
