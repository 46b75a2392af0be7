#!/usr/bin/env python3
"""zorvik-modconfig as it ships (no test root): each run gets a mount namespace of its
own in which the check's files are bound over /proc/version, /proc/modules, /boot and
/proc/config.gz, and an overlay on /usr/lib gives /lib/modules the check's header tree;
clang programs are hidden by binding an empty, non-executable file over them. Read back
through AT-SPI and the stand-ins' state, under the GUI harness (Xvfb, openbox, dbus).

Cases: a clang-built kernel without a clang of its version (the row says clang and which
version, never gcc), the same with no clang at all, the root instance building with the
installed clang and the LLVM tools, and a compiler that never answers (the window is
there and answers at once; the compiler is stopped at the bound)."""
import argparse
import glob
import gzip
import os
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "../../.."))
sys.path.insert(0, os.path.join(SOURCE, "tests/gui"))
import guiharness  # noqa: E402
import modconfharness  # noqa: E402

TITLE = "Zorvik Kernel Module Updater"
CALLER = ["--icon", "zv", "--appname", "Zorvik"]
BOUND = 10  # seconds the module library lets a compiler take


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True).stdout.strip()


def installed_clangs():
    """Every clang and clang-N in PATH, as the tool would find them."""
    found = []
    for d in os.environ.get("PATH", "").split(":"):
        for p in glob.glob(os.path.join(d, "clang")) + glob.glob(os.path.join(d, "clang-[0-9]*")):
            if os.access(p, os.X_OK) and os.path.isfile(p) and p not in found:
                found.append(p)
    return found


class Checks(modconfharness.Checks):
    def root(self, kernel_text, cc_text):
        """A root whose kernel says kernel_text in /proc/version and cc_text as its
        CONFIG_CC_VERSION_TEXT, with headers of the running release."""
        r = modconfharness.Root(SOURCE, self.program)
        r.headers()
        r.compiling("zci")
        r.modules(("zci", True, "Zorvik Control Interface"))
        modconfharness.write(r.p("proc/version"), "Linux version %s (builder@localhost) (%s) "
                             "#1 SMP PREEMPT_DYNAMIC\n" % (r.release, kernel_text))
        os.makedirs(r.p("boot"), exist_ok=True)
        config = 'CONFIG_CC_VERSION_TEXT="%s"\nCONFIG_CC_IS_%s=y\n' % (
            cc_text, "CLANG" if "clang" in cc_text else "GCC")
        modconfharness.write(r.p("boot", "config-" + r.release), config)
        with gzip.open(r.p("config.gz"), "wt") as f:
            f.write(config)
        modconfharness.write(r.p("noexec"), "")
        os.makedirs(r.p("olwork"), exist_ok=True)
        return r

    def start(self, r, args=(), user=None, hide_clang=False):
        """The shipped program under the binds of its own mount namespace."""
        binds = [(r.p("proc/version"), "/proc/version"), (r.p("boot"), "/boot")]
        # A kernel without module support has no /proc/modules to bind over.
        for mine, theirs in (("proc/modules", "/proc/modules"), ("config.gz", "/proc/config.gz")):
            if os.path.exists(theirs):
                binds.append((r.p(mine), theirs))
        if hide_clang:
            binds += [(r.p("noexec"), c) for c in installed_clangs()]
        script = ["set -e", "mount -t overlay overlay -o lowerdir=/usr/lib,upperdir=%s,workdir=%s "
                  "/usr/lib" % (shlex.quote(r.p("lib")), shlex.quote(r.p("olwork")))]
        script += ["mount --bind %s %s" % (shlex.quote(a), shlex.quote(b)) for a, b in binds]
        script.append('exec "$@"')
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", "\n".join(script),
                "sh"] + r.argv(list(CALLER) + list(args), user=user)
        # ZV_STANDIN_ROOT stays for the stand-in module tools; the shipped program has
        # no test root and reads the bound files.
        env = dict(self.session.env, **r.env)
        p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.session.procs.append(p)
        return p

    def window_texts(self, p, want=None, timeout=guiharness.DEADLINE):
        """The labels of the program's main window (its process only); with want, waits
        until a label equal to it is there."""
        import pyatspi
        from gi.repository import GLib

        def find():
            for app in pyatspi.Registry.getDesktop(0):
                try:
                    if app is None or app.get_process_id() != p.pid:
                        continue
                    w = pyatspi.findDescendant(app, lambda a: a is not None and a.getRole()
                                               == pyatspi.ROLE_FRAME and a.name == TITLE, True)
                    if w is None:
                        continue
                    t = guiharness.texts(w)
                    if want is None or want in t:
                        return t
                except GLib.GError:
                    continue
            return None
        try:
            return guiharness.until(find, "the window's texts", timeout, step=0.2)
        except AssertionError:
            return None

    def clang_version(self):
        clangs = installed_clangs()
        return run(clangs[0], "-dumpversion") if clangs else ""

    # --- a clang kernel without its clang ------------------------------------------------

    def clang_kernel_without_its_clang(self):
        """The kernel's clang is not there: the root instance's Install says clang was not
        found, and the row it then shows is clang's and says which clang is needed;
        nothing says gcc."""
        installed = self.clang_version()
        majors = {int(run(c, "-dumpversion").split(".")[0]) for c in installed_clangs()}
        major = 23
        while major in majors:
            major += 1
        cases = [("no clang of its version", "%d.1.0" % major, False)]
        if installed:
            cases.append(("no clang at all", installed, True))
        for name, version, hide in cases:
            r = self.root("clang version %s, LLD %s" % (version, version),
                          "clang version %s" % version)
            try:
                p = self.start(r, hide_clang=hide)
                alert = self.alert_texts(p, "Error")
                self.expect(name, alert is not None and
                            "Clang was not found.  Refer to your distribution's documentation "
                            "for installation instructions." in alert,
                            "box %r (%s)" % (alert, self.ended(p)))
                box = self.visible("Error")
                if box is not None:
                    self.key(box, "Return")
                texts = self.window_texts(p, "Clang %s" % version)
                self.expect(name, texts is not None, "no clang row: %s (%s)" % (
                    self.window_texts(p, None, 5), self.ended(p)))
                if texts is None:
                    p.kill()
                    continue
                m = version.split(".")[0]
                want = ("The running kernel was built with clang version %s: its modules are "
                        "built with clang %s (clang-%s or clang), which was not found.  If you "
                        "installed it in a non-default path you can specify the path below.  "
                        "Otherwise refer to your distribution's documentation for "
                        "installation instructions and click Refresh to search again in "
                        "default locations." % (version, m, m))
                self.expect(name, want in texts, "texts %r" % texts)
                self.expect(name, not any("GCC" in t or "gcc" in t for t in texts + (alert or [])),
                            "a gcc text: %r" % texts)
                print("%s: the window says %r" % (name, texts))
                wid = self.visible(TITLE)
                if wid is not None:
                    self.key(wid, "Escape")
                rc = self.wait(p)
                self.expect(name, rc == 2, "status %s" % rc)
            finally:
                r.close()

    # --- a clang kernel with its clang ---------------------------------------------------

    def clang_kernel_builds_with_clang(self):
        """The root instance: the installed clang of the kernel's version builds the
        module, with the LLVM tools named for it."""
        name = "clang build"
        version = self.clang_version()
        if not version:
            print("%s: no clang installed; case left out" % name)
            return
        major = version.split(".")[0]
        versioned = run("sh", "-c", "command -v clang-%s" % major)
        r = self.root("clang version %s, LLD %s" % (version, version), "clang version " + version)
        try:
            r.compiling("zci", ['echo "$(CC) $(LLVM)" > "%s"' % r.p("used"),
                                "$(CC) -c -o ../zci.o zci.c"])
            p = self.start(r)
            rc = self.wait(p, 90)
            err = p.stderr.read()[-2000:] if p.stderr else ""
            self.expect(name, rc == 0, "status %s: %s" % (rc, err))
            used = r.read("used").strip()
            want = ("%s -%s" % (versioned, major)) if versioned else \
                   ("%s 1" % run("sh", "-c", "command -v clang"))
            self.expect(name, used == want, "built with %r, wanted %r" % (used, want))
            obj = r.p("lib/modules", r.release, "misc/zci.o")
            self.expect(name, os.path.exists(obj), "zci not installed")
            print("%s: status %s, make had %r" % (name, rc, used))
        finally:
            r.close()

    # --- a compiler that never answers ---------------------------------------------------

    def hanging_compiler(self):
        """--gcc naming a program that sleeps. The user's window is up and follows its keys
        before the bound (Escape closes it at once; the process ends once the compiler is
        stopped at the bound). The root instance's Install waits for the answer with the
        main loop running, then says no compiler is known; the program is stopped."""
        name = "hanging compiler"
        gcc = run("gcc", "-dumpfullversion")
        for user in ("nobody", None):
            r = self.root("gcc version %s (Debian)" % gcc, "gcc (Debian) " + gcc)
            try:
                hang = r.p("bin", "hangcc")
                modconfharness.write(hang, '#!/bin/sh\necho $$ > "%s"\nexec sleep 600\n'
                                     % r.p("tmp", "hang.pid"), 0o755)
                if user:
                    r.give_to_nobody()
                t0 = time.monotonic()
                p = self.start(r, ["--gcc=" + hang], user=user)
                if user:
                    wid = self.visible(TITLE)
                    shown = time.monotonic() - t0
                    self.expect(name, wid is not None and shown < BOUND,
                                "window after %.1f s" % shown)
                    if wid is None:
                        p.kill()
                        continue
                    self.key(wid, "Escape")
                    gone = guiharness.until(lambda: not subprocess.run(
                        ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                        env=self.session.env, capture_output=True, text=True).stdout.split(),
                        "the window to close", BOUND)
                    closed = time.monotonic() - t0
                    self.expect(name, gone and closed < BOUND, "closed after %.1f s" % closed)
                    rc = self.wait(p)
                    print("%s: window after %.1f s, closed by Escape after %.1f s, status %s "
                          "after %.1f s" % (name, shown, closed, rc, time.monotonic() - t0))
                    self.expect(name, rc == 2, "status %s" % rc)
                else:
                    alert = self.alert_texts(p, "Error")
                    answered = time.monotonic() - t0
                    self.expect(name, alert is not None and "GCC was not found.  Refer to your "
                                "distribution's documentation for installation instructions."
                                in alert, "box %r" % (alert,))
                    # Asked once: the check at Install waits for the test the path started.
                    self.expect(name, BOUND - 1 <= answered < 2 * BOUND,
                                "answered after %.1f s" % answered)
                    print("%s: the root instance answered after %.1f s" % (name, answered))
                    box = self.visible("Error")
                    if box is not None:
                        self.key(box, "Return")
                    wid = self.visible(TITLE)
                    if wid is not None:
                        self.key(wid, "Escape")
                    self.expect(name, self.wait(p) == 2, "status")
                pid = r.read("tmp", "hang.pid").strip()

                def stopped():
                    try:
                        with open("/proc/%s/stat" % pid) as f:
                            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
                    except OSError:
                        return True
                self.expect(name, pid != "" and guiharness.until(stopped, "the compiler to stop",
                                                                 10),
                            "the compiler %r still runs" % pid)
            finally:
                r.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    modconfharness.private_runtime_dir()
    guiharness.enter_session()
    for tool in ("gcc", "make", "tar", "setpriv", "pgrep"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode:
            guiharness.skip("%s is not installed" % tool)
    if "overlay" not in open("/proc/filesystems").read():
        guiharness.skip("no overlay file system for /lib/modules")
    checks = Checks(os.path.abspath(args.program))
    names = ["clang_kernel_without_its_clang", "clang_kernel_builds_with_clang",
             "hanging_compiler"]
    try:
        for n in names:
            if args.only and args.only != n:
                continue
            try:
                getattr(checks, n)()
            except Exception as e:  # one check's fault is reported, the others still run
                checks.failures.append("%s: %r" % (n, e))
    finally:
        checks.session.close()
    for f in checks.failures:
        print("FAIL: " + f)
    print("%d failures" % len(checks.failures))
    sys.exit(1 if checks.failures else 0)


if __name__ == "__main__":
    main()
