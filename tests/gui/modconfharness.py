"""The module tool's private root and its su helper, for GUI checks run through
guiharness: the layout of tests/support/modconfRoot.h (a /proc and /lib/modules of the
check's own that the tests' build of the tool reaches through ZV_STANDIN_ROOT, the
installer answers in a private HOME, the stand-in module tools and init scripts of
tests/support/modconfig), a launcher that starts the tool naming itself, and zorvik-gksu: a script that insists on exactly
one argument and hands it over a private UNIX socket to a small root service of the
check, which runs it with /bin/sh -c and sends back its status. No set-uid files.

Unprivileged runs go through setpriv as "nobody"; the root's files are made theirs.
"""
import atexit
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading

NOBODY = pwd.getpwnam("nobody")

GKSU = """#!/bin/sh
[ $# -eq 1 ] || { echo "zorvik-gksu: $# arguments" >&2; exit 9; }
exec /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\\0")
got = b""
while True:
    d = s.recv(64)
    if not d:
        break
    got += d
sys.exit(int(got or b"99"))
' "%(root)s/gksu.sock" "$1"
"""


def private_runtime_dir():
    """Before guiharness.enter_session: a runtime directory of this check's own for the
    session it starts. The accessibility bus puts its socket there; without one it goes
    to ~/.cache/at-spi, which the checks of every session on the machine would share."""
    if os.environ.get("GUI_NS_ROOT"):
        return
    d = tempfile.mkdtemp(prefix="modconf-xdg-")
    os.environ["XDG_RUNTIME_DIR"] = d
    atexit.register(shutil.rmtree, d, True)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Root:
    """A private root below a fresh directory; close() removes it."""

    def __init__(self, source_dir, program, kernel_gcc=None):
        self.dir = tempfile.mkdtemp(prefix="modconf-gui-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.program = program
        self.release = os.uname().release
        standins = os.path.join(source_dir, "tests/support/modconfig")
        for d in ("home/.zorvik", "tmp", "bin", "installer", "init.d", "proc", "lib",
                  "libdir/modules/source", "libdir/modules/binary",
                  "lib/modules/" + self.release):
            os.makedirs(self.p(d), exist_ok=True)
        for s in ("insmod", "rmmod", "modinfo", "depmod"):
            os.symlink(os.path.join(standins, s), self.p("bin", s))
        shutil.copy(os.path.join(standins, "zorvik-installer"), self.p("installer"))
        for s in ("zorvik", "network"):
            shutil.copy(os.path.join(standins, "initscript"), self.p("init.d", s))
        write(self.p("proc/modules"), "")
        write(self.p("proc/kallsyms"), "ffffffff81000000 T _text\nffffffff810a0000 T printk\n")
        self.kernel_gcc(kernel_gcc or "4.1.2 20070626 (Red Hat 4.1.2-14)")
        write(self.p("home/.zorvik/config"),
              'libdir = "%s"\nbindir = "%s"\ninitscriptdir = "%s"\n'
              % (self.p("libdir"), self.p("bin"), self.p("init.d")))
        # As a product's launcher does, it names itself for the relaunch.
        write(self.p("bin/launcher"), '#!/bin/sh\nexec %s --launcher "$0" "$@"\n' % program,
              0o755)
        write(self.p("bin/zorvik-gksu"), GKSU % {"root": self.dir}, 0o755)
        self.env = dict(os.environ, HOME=self.p("home"), TMPDIR=self.p("tmp"),
                        ZORVIK_INSTALLER=self.p("installer"), ZV_STANDIN_ROOT=self.dir,
                        PATH=self.p("bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        for name in ("CC", "ZORVIK_SKIP_SERVICES"):
            self.env.pop(name, None)
        self.server = None
        self.gksu_runs = []

    def p(self, *parts):
        return os.path.join(self.dir, *parts)

    def kernel_gcc(self, version):
        write(self.p("proc/version"), "Linux version %s (builder@host) (gcc version %s) #1 SMP\n"
              % (self.release, version))

    def modules(self, *mods):
        """(name, required, description) rows of the module list."""
        write(self.p("libdir/modules/modules.xml"), "<modules>%s</modules>" % "".join(
            '<module name="%s" required="%s" description="%s"/>'
            % (n, "true" if r else "false", d) for n, r, d in mods))

    def source(self, name, recipe):
        """A source archive whose Makefile's auto-build target runs the recipe lines."""
        stage = self.p("stage", name + "-only")
        os.makedirs(stage, exist_ok=True)
        write(os.path.join(stage, "Makefile"),
              "auto-build:\n" + "".join("\t%s\n" % line for line in recipe))
        write(os.path.join(stage, name + ".c"), "int %s_entry(void) { return 1; }\n" % name)
        subprocess.run(["tar", "-C", self.p("stage"), "-cf",
                        self.p("libdir/modules/source", name + ".tar"), name + "-only"],
                       check=True)

    def compiling(self, name="zci", recipe=None):
        self.source(name, recipe or ['test -d "$(HEADER_DIR)"', "$(CC) -c -o ../%s.o %s.c"
                                     % (name, name)])

    def prebuilt(self, name):
        """A pre-built object in a set made for exactly the running kernel."""
        top = self.p("libdir/modules/binary", "exact")
        d = os.path.join(top, "objects")
        os.makedirs(d, exist_ok=True)
        u = os.uname()
        write(os.path.join(top, "properties"), "UtsRelease %s\nUtsVersion %s\nSMP %s\n"
              % (u.release, u.version, "yes" if " SMP " in u.version else "no"))
        subprocess.run(["gcc", "-c", "-x", "c", "-o", os.path.join(d, name + ".o"), "-"],
                       input=b"int x;\n", check=True)

    def headers(self):
        """A header tree of the running kernel where the library looks first."""
        top = self.p("lib/modules", self.release, "build")
        inc = os.path.join(top, "include")
        os.makedirs(os.path.join(inc, "linux"), exist_ok=True)
        write(os.path.join(inc, "linux/version.h"), "#define LINUX_VERSION_CODE 132626\n")
        write(os.path.join(inc, "linux/utsrelease.h"), '#define UTS_RELEASE "%s"\n'
              % self.release)
        write(os.path.join(inc, "linux/autoconf.h"), "#define CONFIG_SMP 1\n")
        write(os.path.join(top, "Makefile"), "all:\n")
        write(os.path.join(top, ".config"), "CONFIG_SMP=y\n")
        return inc

    def give_to_nobody(self):
        # The stand-ins note what they did in one file that both instances write.
        write(self.p("events"), "", 0o666)
        for d in ("home", "tmp"):
            for top, dirs, files in os.walk(self.p(d)):
                for n in [top] + [os.path.join(top, x) for x in dirs + files]:
                    os.lchown(n, NOBODY.pw_uid, NOBODY.pw_gid)

    def argv(self, args, user=None):
        base = [self.p("bin/launcher")] + list(args)
        if user == "nobody":
            return ["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid,
                    "--clear-groups"] + base
        return base

    def start(self, session, args, user=None, extra_env=None):
        env = dict(session.env, **self.env)
        env.update(extra_env or {})
        p = subprocess.Popen(self.argv(args, user), env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        session.procs.append(p)
        return p

    def serve_gksu(self, session, extra_env=None):
        """The root service behind zorvik-gksu: each command runs with /bin/sh -c."""
        path = self.p("gksu.sock")
        srv = socket.socket(socket.AF_UNIX)
        srv.bind(path)
        os.chmod(path, 0o777)
        srv.listen(4)
        srv.settimeout(60)
        env = dict(session.env, **self.env)
        env.update(extra_env or {})
        self.server = srv

        def loop():
            while True:
                try:
                    c, _ = srv.accept()
                except OSError:
                    return
                with c:
                    data = b""
                    while not data.endswith(b"\0"):
                        d = c.recv(4096)
                        if not d:
                            break
                        data += d
                    cmd = data.rstrip(b"\0").decode()
                    try:
                        r = subprocess.run(["/bin/sh", "-c", cmd], env=env, timeout=120,
                                           capture_output=True, text=True)
                        self.gksu_runs.append((cmd, r.returncode, r.stderr))
                        status = r.returncode
                    except subprocess.TimeoutExpired:
                        status = 98
                    c.sendall(str(status).encode())

        threading.Thread(target=loop, daemon=True).start()

    def read(self, *parts):
        try:
            with open(self.p(*parts)) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        if self.server is not None:
            self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Checks:
    """What the module tool's window checks share: their failures, the session, and the
    program's windows and alerts read as a person reads them."""

    def __init__(self, program):
        import guiharness
        self.program = program
        self.failures = []
        self.session = guiharness.Session()

    def expect(self, name, ok, detail=""):
        if not ok:
            self.failures.append("%s: %s" % (name, detail))

    def wait(self, p, timeout=60):
        try:
            return p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return "killed"

    def ended(self, p):
        """What an ended program said, for a failure's text."""
        if p.poll() is None:
            return "still running"
        return "status %s: %s" % (p.returncode, p.stderr.read()[-3000:])

    def visible(self, title, timeout=None):
        import guiharness

        def find():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                               env=self.session.env, capture_output=True, text=True,
                               timeout=guiharness.DEADLINE)
            return r.stdout.split()
        try:
            return guiharness.until(find, title, timeout or guiharness.DEADLINE)[0]
        except AssertionError:
            return None

    def key(self, wid, *keys):
        self.session.xdotool("windowactivate", "--sync", wid)
        for k in keys:
            self.session.xdotool("key", "--clearmodifiers", k)

    def alert_texts(self, p, title, timeout=30):
        """The labels of the program's alert of that title; None when it has none. Only
        the program's own process is read: an application that left may still be listed,
        and asking it would wait for a reply that never comes."""
        import guiharness
        import pyatspi
        from gi.repository import GLib

        def find():
            for app in pyatspi.Registry.getDesktop(0):
                try:
                    if app is None or app.get_process_id() != p.pid:
                        continue
                    box = pyatspi.findDescendant(app, lambda a: a is not None and a.getRole()
                                                 == pyatspi.ROLE_ALERT and a.name == title, True)
                    if box is not None:
                        return guiharness.texts(box) or None
                except GLib.GError:
                    continue
            return None
        try:
            return guiharness.until(find, "an alert %r" % title, timeout, step=0.2)
        except AssertionError:
            return None
