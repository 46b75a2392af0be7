#!/usr/bin/env python3
"""lumetui's extension plug-ins as the shipped program loads them, on a private Xvfb:
with both folders missing the log says so twice; plug-ins of the library directory's
"extensions" (real modules built beside this check) take part in the close: a plug-in
that refuses (256, whose low byte is 0) keeps the window when the window manager
closes it, and no plug-in is told to shut down; without it the close runs the other
plug-in's Shutdown once and the program ends."""
import argparse
import os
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

PLUGINS = os.path.join(os.path.dirname(os.path.realpath(args.program)), "test")
D = guiharness.DEADLINE
WINDOW = "Zorvik Lumet"
failures = []


def fail(text):
    print("FAIL: " + text, flush=True)
    failures.append(text)


class Run:
    count = 0

    def __init__(self, session, plugins):
        Run.count += 1
        self.root = os.path.join(os.environ["GUI_NS_ROOT"], "x%d" % Run.count)
        self.home = os.path.join(self.root, "home")
        self.lib = os.path.join(self.root, "lib")
        for d in (os.path.join(self.home, ".zorvik"), self.lib, os.path.join(self.root, "tmp")):
            os.makedirs(d, mode=0o755, exist_ok=True)
        if plugins:
            ext = os.path.join(self.lib, "extensions")
            os.makedirs(ext, mode=0o755)
            for name, built in plugins:
                shutil.copy(os.path.join(PLUGINS, built), os.path.join(ext, name))
                os.chmod(os.path.join(ext, name), 0o755)
        with open(os.path.join(self.home, ".zorvik", "config"), "w") as f:
            f.write('url.infoHost = "127.0.0.1:1"\nlibdir = "%s"\n' % self.lib)
        with open(os.path.join(self.home, ".zorvik", "preferences"), "w") as f:
            f.write('pref.eula.Zorvik_Lumet = "TRUE"\n'
                    'pref.lumetui.webUpdateOnStartup = "FALSE"\n')
        self.marker = os.path.join(self.root, "marker")
        env = dict(session.env, HOME=self.home, TMPDIR=os.path.join(self.root, "tmp"),
                   LUMET_EXT_MARKER=self.marker)
        self.out = open(os.path.join(self.root, "out"), "w+")
        self.p = subprocess.Popen([args.program], env=env, stdout=self.out,
                                  stderr=subprocess.STDOUT)
        session.procs.append(self.p)
        self.session = session

    def log(self):
        for d, _, files in os.walk(os.path.join(self.root, "tmp")):
            for n in files:
                if n == "lumetui-%d.log" % self.p.pid:
                    with open(os.path.join(d, n), errors="replace") as f:
                        return f.read()
        return ""

    def wait_log(self, text):
        try:
            return guiharness.until(lambda: text in self.log(), repr(text))
        except AssertionError:
            return False

    def window(self):
        def find():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                str(self.p.pid), "--name", "^%s$" % WINDOW],
                               env=self.session.env, capture_output=True, text=True, timeout=D)
            return r.stdout.split()
        try:
            return guiharness.until(find, "the window")[0]
        except AssertionError:
            return None

    def marks(self):
        return open(self.marker).read() if os.path.exists(self.marker) else ""

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
            self.p.wait()


def check_missing(session):
    run = Run(session, [])
    try:
        if run.window() is None or not run.wait_log("No extensions directory found."):
            fail("missing: no window or no log line")
        elif run.log().count("Lumet Extension Manager: No extensions directory found.\n") != 2:
            fail("missing: the line is not there twice:\n" + run.log()[-3000:])
    finally:
        run.stop()


def check_refusal(session):
    run = Run(session, [("a-refuse.so", "liblumetExt_refuse.so"),
                        ("b-menu.so", "liblumetExt_menu.so")])
    try:
        wid = run.window()
        if wid is None:
            fail("refusal: no window")
            return
        subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
        # The close request is handled once the program has read it; a second request
        # to the same window after that shows it was still there.
        run.wait_log("Lumet Extension Manager")
        subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
        try:
            run.p.wait(3)
            fail("refusal: the program ended although a plug-in refused")
        except subprocess.TimeoutExpired:
            pass
        if run.window() != wid:
            fail("refusal: the window went")
        if run.marks() != "":
            fail("refusal: a plug-in was shut down: %r" % run.marks())
    finally:
        run.stop()


def check_close(session):
    run = Run(session, [("b-menu.so", "liblumetExt_menu.so")])
    try:
        wid = run.window()
        if wid is None:
            fail("close: no window")
            return
        subprocess.run(["wmctrl", "-i", "-c", wid], env=session.env, timeout=D)
        try:
            run.p.wait(D)
        except subprocess.TimeoutExpired:
            fail("close: the program did not end")
        if run.marks() != "shutdown\n":
            fail("close: the plug-in's marks read %r" % run.marks())
    finally:
        run.stop()


def main():
    guiharness.enter_session()
    for name in ("liblumetExt_menu.so", "liblumetExt_refuse.so"):
        if not os.path.exists(os.path.join(PLUGINS, name)):
            guiharness.skip("the test plug-ins are not built")
    session = guiharness.Session()
    try:
        check_missing(session)
        check_refusal(session)
        check_close(session)
    finally:
        session.close()
    if failures:
        sys.exit(1)
    print("ok")


main()
