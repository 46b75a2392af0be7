#!/usr/bin/env python3
"""lumetui as a user starts it, on a private Xvfb: the command line's answers (standard
output and exit status), the remote-console plug-in chosen by program name, passwords
gone from the process's visible arguments, and SIGINT with no VM ending the program."""
import argparse
import glob
import os
import signal
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--program", required=True)
ap.add_argument("--harness", required=True)
args = ap.parse_args()
sys.path.insert(0, args.harness)
import guiharness  # noqa: E402

PASSWORD = "QJZ%#QJZ"   # bytes that nothing else on these command lines holds
TRY_HELP = "Try '%s --help' for more information."

# (arguments, program name, expected standard output lines, exit status)
EXITS = [
    (["--version", "a.kyrn", "b.kyrn", "-U", "-X"], "lumetui", None, 0),
    (["-X", "--version"], "zorvik-dalcon", None, 0),
    (["a.kyrn", "b.kyrn"], "lumetui",
     ["lumetui: Too many arguments; only one virtual machine can be specified at a time.",
      TRY_HELP % "lumetui"], 1),
    (["--tuvex", "--fullscreen", "vm.kyrn"], "lumetui",
     ["lumetui: Can't start in both Tuvex mode and full screen mode.", TRY_HELP % "lumetui"], 1),
    (["-U"], "lumetui",
     ["lumetui: Tuvex mode requires a virtual machine to be specified.", TRY_HELP % "lumetui"],
     1),
    (["--no-such-option"], "lumetui",
     ["lumetui: Unknown option --no-such-option", TRY_HELP % "lumetui"], 1),
    (["--ipc"], "zorvik-dalcon",
     ["zorvik-dalcon: Missing argument for --ipc", TRY_HELP % "zorvik-dalcon"], 1),
    # A password option with nothing after it: refused by GLib, walked past by the scrub.
    (["-p"], "lumetui", ["lumetui: Missing argument for -p", TRY_HELP % "lumetui"], 1),
    (["vm.kyrn", "--password"], "lumetui",
     ["lumetui: Missing argument for --password", TRY_HELP % "lumetui"], 1),
    (["-lp" + PASSWORD], "lumetui", ["lumetui: Missing argument for -p", TRY_HELP % "lumetui"],
     1),
    (["--", "-p", "x"], "lumetui",
     ["lumetui: Too many arguments; only one virtual machine can be specified at a time.",
      TRY_HELP % "lumetui"], 1),
    (["-U", "-X"], "zorvik-dalcon",
     ["zorvik-dalcon: Can't start in both Tuvex mode and full screen mode.",
      TRY_HELP % "zorvik-dalcon"], 1),
]

# Programs that keep running: (arguments, program name, log name, text of the log's
# command-line line after "<log name>: command line: "). SIGINT ends each with status 0,
# except when embedded: there it is only re-armed.
RUNS = [
    (["--host"], "lumetui", "lumetui",
     "0 path(s), start mode 0, host given, embedded no, stock IDs no"),
    (["--host=srv.example:902", "vm.kyrn"], "lumetui", "lumetui",
     "1 path(s), start mode 0, host given srv.example:902, embedded no, stock IDs no"),
    (["--ipc", "7", "--list-stock-ids"], "lumetui", "lumetui",
     "0 path(s), start mode 0, host not given, embedded yes, stock IDs no"),
    (["-L", "-X"], "lumetui", "lumetui",
     "0 path(s), start mode 1, host not given, embedded no, stock IDs yes"),
    (["--tuvex", "vm.kyrn"], "zorvik-dalcon", "dalcon",
     "1 path(s), start mode 2, host not given, embedded no, stock IDs no"),
]

# Every form in which GLib takes a password: (arguments, paths the parse must still see,
# arguments that must still show as given: another option's value that looks like one).
PASSWORDS = [
    (["-p", PASSWORD], 0, []),
    (["-pX", PASSWORD], 0, []),
    (["--password", PASSWORD, "vm.kyrn"], 1, []),
    (["--password=" + PASSWORD, "vm.kyrn"], 1, []),
    (["-lp", PASSWORD], 0, []),
    (["-lpX", PASSWORD, "vm.kyrn"], 1, []),
    (["vm.kyrn", "-Kp", PASSWORD, "--no-kiosk-warning"], 1, []),
    (["-u", "-peter", "--password", PASSWORD], 0, ["-peter"]),
    (["--user", "-p", "-p", PASSWORD], 0, ["-p"]),
    (["--datacenter", "--password", "-lp", PASSWORD, "vm.kyrn"], 1, ["--password"]),
    (["-d", "-p", "--password=" + PASSWORD], 0, ["-p"]),
]


# Where each mode finds its library directory, seen in the path of the message catalog it
# looks for: the plug-in's is next to its own program, the GUI's the system's.
LIBDIRS = [
    ("lumetui", "lumetui", None),
    ("zorvik-dalcon", "dalcon", ".."),
]


def program(name):
    if name == "lumetui":
        return args.program
    path = os.path.join(os.path.dirname(args.program), name)
    if not os.path.islink(path):
        guiharness.skip("%s is not beside the program" % name)
    return path


def log_of(name, pid):
    pattern = os.path.join(os.environ["TMPDIR"], "**", "%s-%d.log" % (name, pid))
    hits = glob.glob(pattern, recursive=True)
    return hits[0] if hits else None


def log_line(name, pid, prefix):
    """The text after prefix on the first line of the program's log that has it."""
    def find():
        path = log_of(name, pid)
        if path is None:
            return None
        with open(path, errors="replace") as f:
            for text in f:
                at = text.find(prefix)
                if at >= 0:
                    return text[at + len(prefix):].rstrip("\n")
        return None
    return guiharness.until(find, "%r in the %s log" % (prefix, name))


def first_log_line(name, pid):
    def find():
        path = log_of(name, pid)
        if path is None:
            return False
        with open(path, "rb") as f:
            return b"\n" in f.read()
    guiharness.until(find, "the first line of the %s log" % name)


def interrupt(p):
    """SIGINT, then the exit status (None when the program outlived the wait)."""
    p.send_signal(signal.SIGINT)
    try:
        return p.wait(guiharness.DEADLINE)
    except subprocess.TimeoutExpired:
        return None


def embedded_sigint(p, log_name, argv):
    """Two SIGINTs, each answered in the log (the second only once re-armed); the program
    stays."""
    marker = "%s: SIGINT ignored while embedded" % log_name
    for n in (1, 2):
        p.send_signal(signal.SIGINT)

        def answered():
            with open(log_of(log_name, p.pid), errors="replace") as f:
                return f.read().count(marker) >= n
        try:
            guiharness.until(answered, "SIGINT %d answered" % n)
        except AssertionError:
            return ["%s: embedded, SIGINT %d got no answer (status %r)" % (argv, n, p.poll())]
    if p.poll() is not None:
        return ["%s: embedded, SIGINT ended the program (%r)" % (argv, p.returncode)]
    p.terminate()
    p.wait(guiharness.DEADLINE)
    return []


def stale_logs(session):
    """Each mode removes only its own old logs from the temporary directory."""
    failures = []
    p = subprocess.Popen([args.program, "--version"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=session.env)
    p.wait(guiharness.DEADLINE * 2)
    tmp = os.path.dirname(log_of("lumetui", p.pid))
    # (program, files before, files that must be gone after)
    rows = [
        ("lumetui", ["lumetui-1.log", "lumetui-old.log", "dalcon-1.log", "lumetui-1.txt",
                     "xlumetui-1.log"], ["lumetui-1.log", "lumetui-old.log"]),
        ("zorvik-dalcon", ["dalcon-2.log", "lumetui-2.log"], ["dalcon-2.log"]),
    ]
    for name, before, removed in rows:
        for f in before:
            open(os.path.join(tmp, f), "w").close()
        p = subprocess.Popen([program(name), "--version"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=session.env)
        p.wait(guiharness.DEADLINE * 2)
        left = set(os.listdir(tmp))
        for f in before:
            if (f in left) == (f in removed):
                failures.append("%s: %s was %s" % (name, f, "kept" if f in left else "removed"))
        if log_of("dalcon" if name == "zorvik-dalcon" else "lumetui", p.pid) is None:
            failures.append("%s: its own log went too" % name)
    return failures


def main():
    guiharness.enter_session()
    session = guiharness.Session()
    # A GTK or GLib warning on the way is a fault of the program's set-up. Nothing here
    # reads widgets: without the accessibility bridge no warning of a slow bus can come.
    session.env["G_DEBUG"] = "fatal-warnings"
    session.env.pop("GTK_MODULES", None)
    failures = []
    try:
        for argv, name, want, status in EXITS:
            r = subprocess.run([program(name)] + argv, env=session.env, capture_output=True,
                               text=True, timeout=guiharness.DEADLINE * 2)
            got = r.stdout.splitlines()
            if want is None:
                product = "Zorvik Remote Console Plug-in" if name == "zorvik-dalcon" \
                    else "Zorvik Lumet"
                ok = len(got) == 1 and got[0].startswith(product + " ") and \
                    len(got[0][len(product):].split()) == 2
            else:
                ok = got == want
            if not ok or r.returncode != status:
                failures.append("%s %s: status %d, output %r (stderr %r)"
                                % (name, argv, r.returncode, got, r.stderr[-400:]))

        for name, log_name, relative in LIBDIRS:
            p = subprocess.Popen([program(name), "--version"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=dict(session.env, LANGUAGE="de"))
            p.wait(guiharness.DEADLINE * 2)
            got = log_line(log_name, p.pid, 'message dictionary "')
            exe_dir = os.path.dirname(os.path.realpath(args.program))
            under_exe = got.startswith(os.path.join(exe_dir, "..", "messages", "de") + "/")
            if under_exe != (relative is not None) or not got.endswith('/de/zorvik.vmsg".'):
                failures.append("%s: looks for its messages at %r" % (name, got))

        failures += stale_logs(session)

        for argv, name, log_name, want in RUNS:
            p = session.start([program(name)] + argv)
            got = log_line(log_name, p.pid, "%s: command line: " % log_name)
            if got != want:
                failures.append("%s %s: the log reads %r" % (name, argv, got))
            if "--ipc" in argv:
                failures += embedded_sigint(p, log_name, argv)
                continue
            status = interrupt(p)
            if status != 0:
                failures.append("%s %s: SIGINT with no VM ended with %r" % (name, argv, status))

        for argv, paths, kept in PASSWORDS:
            p = session.start([args.program] + argv)
            first_log_line("lumetui", p.pid)
            with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                shown = f.read()
            given = shown.split(b"\0", 1)[1] if b"\0" in shown else b""
            leaked = sorted(set(chr(b) for b in given if chr(b) in PASSWORD))
            if leaked:
                failures.append("%s: the visible arguments still hold %r: %r"
                                % (argv, leaked, shown))
            if not shown.startswith(args.program.encode() + b"\0"):
                failures.append("%s: the visible program name was harmed: %r" % (argv, shown))
            if paths and b"vm.kyrn" not in shown:
                failures.append("%s: the scrub took the VM path too: %r" % (argv, shown))
            for k in kept:
                if k.encode() not in given.split(b"\0"):
                    failures.append("%s: the scrub took the value %r: %r" % (argv, k, shown))
            got = log_line("lumetui", p.pid, "lumetui: command line: ")
            if not got.startswith("%d path(s)" % paths):
                failures.append("%s: the parse saw %r" % (argv, got))
            if PASSWORD in open(log_of("lumetui", p.pid), errors="replace").read():
                failures.append("%s: the password reached the log" % argv)
            status = interrupt(p)
            if status != 0:
                failures.append("%s: SIGINT ended with %r" % (argv, status))
    finally:
        session.close()
    for f in failures:
        print("FAIL: " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
