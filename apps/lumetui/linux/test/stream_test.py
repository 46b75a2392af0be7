#!/usr/bin/env python3
"""lumetui opening a VM from a web address, on a private Xvfb (the helpers are
open_road_test.py's): python's http.server on loopback serves the VM's configuration;
the GUI downloads it below ~/.zorvik/streams and opens the local copy through the real
zorvik-rivur and the stand-in VM process, which powers on once; closed by a user whose
quit action is to suspend, the streamed VM is powered off all the same; an address the server
answers with 404 ends in the open error naming the address, after which the welcome
page's open control is usable again and no VM process ran."""
import hashlib
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402

st = road.st
guiharness = road.guiharness
D = road.D
fail = road.fail


class Server:
    """python3 -m http.server on a loopback port of its own choosing, serving root."""

    def __init__(self, root):
        self.root = root
        self.p = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "0",
                                   "--bind", "127.0.0.1", "--directory", root],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = guiharness.line(self.p, D)
        m = re.search(r"port (\d+)", line or "")
        if m is None:
            self.close()
            raise AssertionError("http.server did not start: %r" % line)
        self.base = "http://127.0.0.1:%s" % m.group(1)

    def close(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def local_copy(user, url, name):
    digest = hashlib.sha256(url.encode()).hexdigest()[:32]
    return os.path.join(user.home, ".zorvik", "streams", digest, name)


def check_stream(session):
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    served = os.path.join(user.home, "served")
    os.makedirs(served)
    # The configuration as the server has it: its command socket where the local copy
    # will be (the stand-in makes it).
    made = user.vm("streamed")
    with open(made) as f:
        text = f.read()
    try:
        server = Server(served)
    except AssertionError as e:
        fail("stream: %s" % e)
        return
    try:
        url = server.base + "/vms/streamed.kyrn"
        cfg = local_copy(user, url, "streamed.kyrn")
        os.makedirs(os.path.join(served, "vms"))
        with open(os.path.join(served, "vms", "streamed.kyrn"), "w") as f:
            f.write(re.sub(r'standin\.commands = "[^"]*"',
                           'standin.commands = "%s"' % os.path.join(os.path.dirname(cfg), "ctl"),
                           text))
        p = user.start([url])
        if not road.wait(lambda: road.ask(cfg, "power state") == "ok poweredOn",
                         "the streamed VM on"):
            fail("stream: the VM is not on: %s" % user.log(p)[-1500:])
        with open(os.path.join(served, "vms", "streamed.kyrn"), "rb") as a, open(cfg, "rb") as b:
            if a.read() != b.read():
                fail("stream: the local copy differs from the served file")
        road.wait(lambda: False, "the start timer", timeout=1.5)
        if len(road.ops(cfg, "powerOn")) != 1:
            fail("stream: powerOn commands %r" % road.ops(cfg, "powerOn"))
        p.send_signal(signal.SIGINT)
        if road.ended(p) != 0:
            fail("stream: the close ended with %r" % p.returncode)
        if not road.wait(lambda: not road.vm_pids(cfg), "the VM process to end"):
            fail("stream: the VM process is left")
        st.stop(p)

        # The user's quit action is to suspend, but a streamed VM is powered off at the close.
        suspender = road.VMUser(session, prefs='pref.lumetui.confirmQuit = "FALSE"\n'
                                               'pref.lumetui.quitAction = "0"\n')
        cfg = local_copy(suspender, url, "streamed.kyrn")
        with open(os.path.join(served, "vms", "streamed.kyrn"), "w") as f:
            f.write(re.sub(r'standin\.commands = "[^"]*"',
                           'standin.commands = "%s"' % os.path.join(os.path.dirname(cfg), "ctl"),
                           text))
        p = suspender.start([url])
        if not road.wait(lambda: road.ask(cfg, "power state") == "ok poweredOn",
                         "the streamed VM on"):
            fail("stream close: the VM is not on: %s" % suspender.log(p)[-1500:])
        road.wait(lambda: False, "the start timer", timeout=1.5)
        p.send_signal(signal.SIGINT)
        if road.ended(p) != 0:
            fail("stream close: the close ended with %r" % p.returncode)
        if not road.ops(cfg, "powerOff") or road.ops(cfg, "suspend"):
            fail("stream close: the streamed VM was not powered off: %r" % road.power_log(cfg))
        if not road.wait(lambda: not road.vm_pids(cfg), "the VM process to end"):
            fail("stream close: the VM process is left")
        st.stop(p)

        # A 404: the open error names the address; the welcome page is usable again.
        url = server.base + "/vms/missing.kyrn"
        p = user.start([url])
        want = "Error opening virtual machine %s: " % url
        label = road.label_starting(p, want)
        if label is None:
            fail("stream 404: no %r: %s" % (want, user.log(p)[-1200:]))
        elif "404" not in label.name:
            fail("stream 404: the error reads %r" % label.name)
        if label is not None and not road.press(session, p, "OK", label):
            fail("stream 404: the error has no OK")
        button = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
        if button is None or not road.wait(
                lambda: button.getState().contains(pyatspi.STATE_SENSITIVE), "the open control"):
            fail("stream 404: no usable open control after the error")
        if os.path.exists(local_copy(user, url, "missing.kyrn")):
            fail("stream 404: a local copy was kept")
        if st.stop(p) != 0:
            fail("stream 404: SIGINT ended with %r" % p.returncode)
    finally:
        server.close()


def main():
    road.run_checks([("stream", check_stream)], "stream", (road.STANDIN, road.RIVUR),
                    all_checks=True)


if __name__ == "__main__":
    main()
