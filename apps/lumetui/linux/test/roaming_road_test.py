#!/usr/bin/env python3
"""lumetui on roaming VMs as a user meets them, on a private Xvfb (open_road_test.py's
helpers: rivur starts the stand-in VM process): a master with a running session of host
"hostB" (left by the stand-in run in a UTS namespace of its own) shows the session
question, read through AT-SPI and kept as a screenshot; Alt+R runs from the last
synchronisation and the VM opens, its window titled "vm1". Closing a running roaming VM
asks what becomes of its session: Cancel leaves it running; commit powers it off and
brings the session into the master; discard powers it off hard and throws the session
away, the master's disk untouched (the master read back each time); lumetui exits 0. With
the master's disk gone, commit and discard show the session's error and the master keeps
the session."""
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402

st = road.st
guiharness = road.guiharness
D = road.D
fail = road.fail

CACHE_ID = "56 4d 11 22 33 44 55 66-77 88 99 aa bb cc dd ee"


def keys(cfg):
    """The configuration file's keys, as its lines say them."""
    out = {}
    with open(cfg) as f:
        for line in f:
            k, sep, v = line.partition("=")
            if sep:
                out[k.strip()] = v.strip().strip('"')
    return out


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def roaming_vm(user, name, extra="", make=None):
    """A roaming master with one disk; its cache directory below the user's own
    directory, named in the host's defaults (the private /etc), which the GUI and the VM
    process both read (the VM process runs with the account's own home). make(name,
    extra) writes the configuration (user.vm when not given)."""
    with open("/etc/zorvik/config", "a") as f:
        f.write('pref.roamingVM.cacheDir = "%s"\n' % os.path.join(user.home, "roamcache"))
    cfg = (make or user.vm)(name, 'scsi0.present = "TRUE"\nscsi0:0.present = "TRUE"\n'
                                  'scsi0:0.fileName = "%s.vmdk"\nroamingVM.enabled = "TRUE"\n'
                                  'roamingVM.cacheId = "%s"\n%s' % (name, CACHE_ID, extra))
    subprocess.run(["qemu-img", "create", "-q", "-f", "vmdk",
                    os.path.join(os.path.dirname(cfg), name + ".vmdk"), "16M"],
                   check=True, timeout=D)
    return cfg


def host_b_session(user, cfg):
    """hostB's running session on the master, from the stand-in in its own UTS
    namespace with a home of its own; False when the machine refuses the namespace."""
    home = os.path.join(user.home, "..", "homeB")
    os.makedirs(home, exist_ok=True)
    r = subprocess.run(["unshare", "-r", "-u", "sh", "-c", 'hostname hostB && exec "$0" "$1"',
                        road.STANDIN, cfg], input="roam-session\nquit\n",
                       env=dict(os.environ, HOME=home), capture_output=True, text=True,
                       timeout=D)
    return "ok level 3" in r.stdout


def showing(acc):
    import pyatspi
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False   # the dialog and its accessible have gone


def check_session_conflict(session):
    import pyatspi
    user = road.VMUser(session)
    cfg = roaming_vm(user, "vm1")
    if not host_b_session(user, cfg):
        print("session-conflict: no UTS namespace for a second host; skipped", flush=True)
        return
    p = user.start([cfg])
    q = road.label_starting(p, "This virtual machine is currently in use on hostB")
    if q is None:
        fail("session-conflict: no question: %s %s" % (guiharness.dump(6), user.log(p)[-1500:]))
        st.stop(p)
        return
    if "Return to hostB and synchronize" not in q.name:
        fail("session-conflict: the question reads %r" % q.name)
    wins = road.wait(lambda: road.dialog_windows(session, p), "the question's window")
    if wins:
        session.shot(wins[-1], os.path.join(os.getcwd(), "roaming-session-question.png"))
        type_until_gone(session, wins[-1], ["alt+r"], lambda: not showing(q))
    # The VM opens once the question has gone: its window takes the VM's name.
    found = subprocess.run(["timeout", str(D), "xdotool", "search", "--sync", "--onlyvisible",
                            "--name", "^vm1$"], env=session.env, capture_output=True,
                           text=True)
    if found.returncode != 0:
        fail("session-conflict: no window \"vm1\" after Alt+R: %s" % user.log(p)[-4000:])
    k = keys(cfg)
    if k.get("roamingVM.discardedSession.count") != "1":
        fail("session-conflict: the master after the discard: %r" % k)
    if not road.wait(lambda: road.ask(cfg, "power state") == "ok poweredOn", "on"):
        fail("session-conflict: the reopened VM is not on")
    st.stop(p)


def type_until_gone(session, wid, keys_, gone):
    """Types keys into the window wid until gone() holds (bounded); the window may take
    its focus late. False when it never went."""
    for _ in range(4):
        try:
            if not session.active(wid, timeout=4):
                continue
            for k in keys_:
                session.xdotool("key", k)
        except subprocess.CalledProcessError:
            pass   # the window went meanwhile
        if road.wait(gone, "the question to go", timeout=4):
            return True
    return False


def question_windows(session, p):
    """The visible windows of p titled as the close question."""
    r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(p.pid),
                        "--name", "^Close Virtual Machine$"], env=session.env,
                       capture_output=True, text=True, timeout=D)
    return r.stdout.split()


def check_close(session):
    """The close question's three answers on a running roaming VM."""
    import pyatspi
    # (name, radios typed, the power commands after powerOn, what the master says after)
    rows = [("cancel", None), ("commit", []), ("discard", ["alt+d"])]
    for name, typed in rows:
        user = road.VMUser(session, prefs='pref.lumetui.quitAction = "1"\n')
        cfg = roaming_vm(user, "roam-" + name)
        disk = os.path.join(os.path.dirname(cfg), "roam-%s.vmdk" % name)
        p = user.start([cfg])
        wid = road.window_of(session, p, "roam-" + name)
        if wid is None or not road.wait(lambda: road.ask(cfg, "power state") == "ok poweredOn",
                                        "on"):
            fail("close %s: no window or the VM is not on: %s" % (name, user.log(p)[-1500:]))
            st.stop(p)
            continue
        if keys(cfg).get("roamingVM.session.count") != "1":
            fail("close %s: the running VM has no session in the master: %r" % (name, keys(cfg)))
        before = md5(disk)
        subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
        q = road.label_starting(p, "This virtual machine runs from a copy on this computer.")
        wins = road.wait(lambda: question_windows(session, p), "the close question")
        if q is None or not wins:
            fail("close %s: no close question: %s" % (name, guiharness.dump(6)))
            st.stop(p)
            continue
        if typed is None:
            gone = type_until_gone(session, wins[-1], ["alt+c"],
                                   lambda: not question_windows(session, p))
            if not gone or p.poll() is not None or road.ask(cfg, "power state") != "ok poweredOn":
                fail("close cancel: the VM did not stay (question gone %r, exit %r, %r): %r"
                     % (gone, p.poll(), road.ask(cfg, "power state"), road.power_log(cfg)))
            if [w[0] for w in road.power_log(cfg)] != ["powerOn"]:
                fail("close cancel: power commands %r" % road.power_log(cfg))
            st.stop(p)
            continue
        if not type_until_gone(session, wins[-1], typed + ["alt+o"],
                               lambda: p.poll() is not None or not question_windows(session, p)):
            fail("close %s: the question stayed" % name)
        status = road.ended(p)
        got = [(w[0], w[2]) for w in road.power_log(cfg)]
        want = [("powerOn", "default"), ("powerOff", "hard" if name == "discard" else "default")]
        if status != 0 or got != want:
            fail("close %s: ended %r, power commands %r: %s" % (name, status, road.power_log(cfg),
                                                               user.log(p)[-1500:]))
        k = keys(cfg)
        if k.get("roamingVM.session.count", "0") != "0":
            fail("close %s: the session is still in the master: %r" % (name, k))
        if name == "commit" and "roamingVM.lastFullSynchTime" not in k:
            fail("close commit: no full synchronisation recorded: %r" % k)
        if name == "discard" and md5(disk) != before:
            fail("close discard: the master's disk changed")
        if not road.wait(lambda: not road.vm_pids(cfg), "the VM process to end"):
            fail("close %s: the VM process is left" % name)
        st.stop(p)



def alert_texts(p):
    """The texts of the program's alerts now showing (a message's own text)."""
    import pyatspi
    app = st.app_of(p)
    if app is None:
        return []
    try:
        alerts = pyatspi.findAllDescendants(app, lambda a: a is not None and
                                            a.getRole() == pyatspi.ROLE_ALERT and
                                            a.getState().contains(pyatspi.STATE_SHOWING))
        return [(a, l) for top in alerts for a in pyatspi.findAllDescendants(
            top, lambda x: x is not None and x.getRole() == pyatspi.ROLE_LABEL and x.name)
            for l in [a.name]]
    except Exception:
        return []


def check_close_fails(session):
    """The close question answered with commit or discard while the master's disk is gone
    (its medium failed): the session's error, in its own text; the master keeps the
    session, the application stays and closes at the next close."""
    # (name, radios typed, the session's error)
    rows = [("commit", [], "Unable to write to the master copy of this virtual machine"),
            ("discard", ["alt+d"], "Unable to write to the cached copy of this virtual machine")]
    for name, typed, text in rows:
        user = road.VMUser(session, prefs='pref.lumetui.quitAction = "1"\n')
        vm = "roam-%s-fails" % name
        cfg = roaming_vm(user, vm)
        p = user.start([cfg])
        wid = road.window_of(session, p, vm)
        if wid is None or not road.wait(lambda: road.ask(cfg, "power state") == "ok poweredOn",
                                        "on"):
            fail("close %s fails: no window or the VM is not on: %s" % (name, user.log(p)[-1500:]))
            st.stop(p)
            continue
        os.unlink(os.path.join(os.path.dirname(cfg), vm + ".vmdk"))
        subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
        wins = road.wait(lambda: question_windows(session, p), "the close question")
        if not wins:
            fail("close %s fails: no close question: %s" % (name, guiharness.dump(6)))
            st.stop(p)
            continue
        if not type_until_gone(session, wins[-1], typed + ["alt+o"],
                               lambda: p.poll() is not None or not question_windows(session, p)):
            fail("close %s fails: the question stayed" % name)
        got = road.wait(lambda: alert_texts(p), "the session's error")
        if not got:
            fail("close %s fails: no error: %s %s" % (name, guiharness.dump(6), user.log(p)[-2500:]))
        else:
            if [t for _, t in got] != [text]:
                fail("close %s fails: the error reads %r" % (name, [t for _, t in got]))
            road.press(session, p, "OK", got[0][0])
        if p.poll() is not None:
            fail("close %s fails: the application ended with %r" % (name, p.poll()))
        if keys(cfg).get("roamingVM.session.count") != "1":
            fail("close %s fails: the master lost the session: %r" % (name, keys(cfg)))
        want = [("powerOn", "default"), ("powerOff", "hard" if name == "discard" else "default")]
        if [(w[0], w[2]) for w in road.power_log(cfg)] != want:
            fail("close %s fails: power commands %r" % (name, road.power_log(cfg)))
        # The next close ends the application (the VM is off): no new power command.
        status = st.stop(p)
        if status != 0 or len(road.power_log(cfg)) != 2:
            fail("close %s fails: SIGINT ended %r, power commands %r" %
                 (name, status, road.power_log(cfg)))
        if not road.wait(lambda: not road.vm_pids(cfg), "the VM process to end"):
            fail("close %s fails: the VM process is left" % name)


CHECKS = [("session-conflict", check_session_conflict), ("close", check_close),
          ("close-fails", check_close_fails)]


def main():
    road.run_checks(CHECKS, ",".join(n for n, _ in CHECKS), (road.STANDIN, road.RIVUR),
                    ("qemu-img", "unshare", "wmctrl"))


if __name__ == "__main__":
    main()
