#!/usr/bin/env python3
"""A VM on a server goes through the open's checks after the open and through none of the
local steps: lumetui logs in to the real zorvik-rivur over loopback TCP (the set-up of
remote_test.py, in a network namespace of the check's own) and opens a server VM whose
configuration is a roaming master with a discarded-session list that a local open would
refuse ("An error was encountered while attempting to check for and delete previously
discarded sessions") and would speed-test; the server VM is of version 6, so the open ends
in the version refusal (read through AT-SPI), which only the last step gives, with no speed
test and no discarded-session step in the GUI's log; a version-8 one opens. A version-6 VM
chosen in the server's list is refused the same way."""
import os
import pwd
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import remote_test as rt  # noqa: E402  (its set-up; it parses the same arguments)

guiharness = rt.guiharness
D = rt.D
fail = rt.fail

TOO_OLD = ("The virtual machine is too old. Only virtual machines created by Dovrane 4.x "
           "and 5.x, Tessaly Server 3.x, and Quv 1.x are supported")


def write_vm(name, version):
    uid = pwd.getpwnam(rt.USER).pw_uid
    d = os.path.join("/run/vm", name)
    os.makedirs(d, mode=0o755)
    os.chown(d, uid, -1)
    path = os.path.join(d, name + ".kyrn")
    with open(path, "w") as f:
        f.write('config.version = "%s"\nsnapshot.version = "2"\ndisplayName = "%s"\n'
                'standin.execState = "poweredOff"\nstandin.commands = "%s/%s.cmd"\n'
                'roamingVM.enabled = "TRUE"\n'
                'roamingVM.discardedSession.count = "1"\n'
                'roamingVM.discardedSession.0.id = "a session"\n'
                'roamingVM.discardedSession.0.cid = "../../elsewhere"\n'
                % (version, name, d, name))
    os.chown(path, uid, -1)
    os.chmod(path, 0o600)
    return path


def check_remote(session, port):
    for name, version in (("old", "6"), ("new", "8")):
        cfg = write_vm(name, version)
        with open(cfg, "rb") as f:
            before = f.read()
        gui = rt.Gui(session, ["--host=localhost:%d" % port, "-u", rt.USER, "-p", rt.PASSWORD,
                               cfg])
        try:
            if version == "6":
                want = "Error opening virtual machine %s: %s" % (cfg, TOO_OLD)
                hits = rt.labels_with(gui.p, want, timeout=3 * D)
                if not hits or hits[0].name != want:
                    fail("remote %s: no version refusal: %r; log:\n%s"
                         % (name, [h.name for h in hits], gui.log()[-2000:]))
            else:
                state = rt.powered_on(os.path.join(os.path.dirname(cfg), name + ".cmd"))
                if state != "ok poweredOn":
                    fail("remote %s: not opened and started: %r; log:\n%s"
                         % (name, state, gui.log()[-2000:]))
            log = gui.log()
            for local in ("Speed test:", "delete discarded sessions", "Roaming VM init"):
                if local in log:
                    fail("remote %s: a local step ran (%r in the log)" % (name, local))
        finally:
            gui.stop()
        with open(cfg, "rb") as f:
            if f.read() != before:
                fail("remote %s: the server VM's configuration changed" % name)
        rt.wait_no_vm_process()
        rt.end_user_processes()


def check_listed(session, port):
    """The same checks for a VM chosen in the server's list (opened by its identifier):
    the version-6 one ends in the version refusal."""
    import pyatspi
    cfg = write_vm("listed", "6")
    with open("/etc/zorvik/vmInventory", "w") as f:
        f.write(cfg + "\n")
    gui = rt.Gui(session, ["--host=localhost:%d" % port, "-u", rt.USER, "-p", rt.PASSWORD])
    try:
        cells = []

        def row():
            lst = rt.find(gui.p, pyatspi.ROLE_DIALOG, "Open a Virtual Machine", timeout=1)
            if lst is None or not rt.sensitive(lst):
                return False
            cells[:] = pyatspi.findAllDescendants(
                lst, lambda a: a is not None and a.getRole() == pyatspi.ROLE_TABLE_CELL and
                a.name == "listed")
            return bool(cells)
        try:
            guiharness.until(row, "the server's list with its VM", timeout=3 * D)
        except AssertionError:
            fail("listed: no usable list with the VM: %s" % gui.log()[-1500:])
            return
        e = cells[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        session.xdotool("mousemove", "--sync", str(e.x + e.width // 2),
                        str(e.y + e.height // 2), "click", "--repeat", "2", "--delay", "80", "1")
        want = "Error opening virtual machine %s: %s" % (cfg, TOO_OLD)
        hits = rt.labels_with(gui.p, want, timeout=3 * D)
        if not hits or hits[0].name != want:
            fail("listed: no version refusal: %r; log:\n%s"
                 % ([h.name for h in hits], gui.log()[-2000:]))
    finally:
        gui.stop()
    rt.wait_no_vm_process()
    rt.end_user_processes()


def main():
    def run(session, port):
        print("-- remote", flush=True)
        check_remote(session, port)
        print("-- listed", flush=True)
        check_listed(session, port)
    rt.serve(run)

if __name__ == "__main__":
    main()
