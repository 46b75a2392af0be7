#!/usr/bin/python3
"""The main job's request under CTest: scripts/main-job-request as the README's first
command runs it (every step asserted by the script itself, the shots compared pixel for
pixel), then each fault case of FAULTS through the same GUI. Around the whole run the
host's /etc/zorvik, /var/run/zorvik and /tmp, and the temporary directory and home the
check gives the script (with the caller's preferences in it), are listed and must be
unchanged; no log of the run may hold a typed key. The shots, logs and
summaries stay in the test's directory (request-artefacts/) for CI to keep.

Exit 77 (the reason printed) where the machine refuses root or namespaces or lacks a
tool; 1 when a case failed."""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

ap = argparse.ArgumentParser()
ap.add_argument("--build", required=True)
ap.add_argument("--script", required=True)
ap.add_argument("--only", default="", help="comma-separated cases (road and fault names)")
args = ap.parse_args()

# Each fault case and what the script asserts for it (scripts/main-job-request --fault).
FAULTS = [
    ("standin-killed", "the VM process killed by pid: the console ends, the GUI tells why "
     "and ends once answered, nothing left"),
    ("standin-fail", "standin.fail = \"stderr\": \"Error opening virtual machine ...\", "
     "the GUI usable"),
    ("no-daemon", "no bin/lumetui-daemon: \"Unable to launch lumetui-daemon\" logged, "
     "the road runs"),
    ("remote", "a remote open over loopback TCP: a wrong password refused and nothing started, "
     "the right one opens the VM and the road runs on it"),
    ("revert-refused", "a refused revert: \"Error during snapshot operation: ...\", "
     "the VM runs on"),
]
# What a log may not show of the keys the job typed (a, b): a scan code, a key symbol or
# the key named as such. vnc-events.log is the VM's own input record.
TYPED = re.compile(r"scancode|keysym\W+(0x6[12]|9[78])\b|\bkey(code|val)?\W+(a|b|0x1e|0x30)\b")
# Nor the test user's passwords the remote case types (the script's PASSWORD and WRONG).
SECRETS = re.compile(r"request-pass|not-the-pass")
SKIP = 77


def listing(path):
    """Every name below path with its type, mode, size and modification time."""
    out = []
    if not os.path.lexists(path):
        return ["(absent)"]
    for dirpath, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(dirs + files):
            p = os.path.join(dirpath, name)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            out.append("%s %o %d %d" % (os.path.relpath(p, path), st.st_mode, st.st_size,
                                        st.st_mtime_ns))
    return out


def home_listing(home):
    """The caller's home as far as a GUI would touch it: its top level and the product's
    and the desktop's own directories below it (the caller's preferences among them)."""
    top = sorted(os.listdir(home)) if os.path.isdir(home) else []
    return top + [d + ": " + "; ".join(listing(os.path.join(home, d)))
                  for d in (".zorvik", ".config/zorvik", ".local/share/zorvik")]


# The private roots the runs named: only these are this check's own, since another run of
# the road on the machine makes its own below /tmp at the same time.
ROOT_SAID = re.compile(r"private root (/tmp/request-\S+)")


def snapshot(tmpdir, home):
    return {"/etc/zorvik": listing("/etc/zorvik"), "/var/run/zorvik": listing("/var/run/zorvik"),
            "TMPDIR": listing(tmpdir),
            "HOME": home_listing(home)}


def run_case(name, fault, out, tmpdir, home):
    argv = [args.script, args.build, "--out", out] + (["--fault", fault] if fault else [])
    print("== %s: %s" % (name, " ".join(argv)), flush=True)
    env = dict(os.environ, TMPDIR=tmpdir, HOME=home)
    p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=600)
    print(p.stdout, flush=True)
    return p.returncode, p.stdout


def check_logs(out):
    bad = []
    for f in glob.glob(os.path.join(out, "logs", "*")):
        if os.path.basename(f) == "vnc-events.log":
            continue
        with open(f, errors="replace") as fh:
            for n, line in enumerate(fh, 1):
                if TYPED.search(line) or SECRETS.search(line):
                    bad.append("%s:%d: %s" % (os.path.basename(f), n, line.strip()[:160]))
    return bad


def main():
    if os.geteuid() != 0:
        print("SKIP: the request needs root (mount and network namespaces, a test user)")
        return SKIP
    wanted = [w for w in args.only.split(",") if w]
    artefacts = os.path.abspath("request-artefacts")
    os.makedirs(artefacts, exist_ok=True)
    # The caller's home and temporary directory are the check's own: other checks on the
    # machine may use the machine's.
    tmpdir = tempfile.mkdtemp(prefix="tmpdir-", dir=artefacts)
    home = tempfile.mkdtemp(prefix="home-", dir=artefacts)
    os.makedirs(os.path.join(home, ".zorvik"))
    with open(os.path.join(home, ".zorvik", "preferences"), "w") as f:
        f.write('pref.eula.Zorvik_Lumet = "TRUE"\n')
    before = snapshot(tmpdir, home)
    failures = []
    roots = set()
    cases = [("road", None, "the whole road, steps 1 to 9")] + [(f, f, w) for f, w in FAULTS]
    for name, fault, what in cases:
        if wanted and name not in wanted:
            continue
        out = os.path.join(artefacts, name)
        rc, text = run_case(name, fault, out, tmpdir, home)
        roots.update(ROOT_SAID.findall(text))
        if rc == SKIP:
            print("SKIP: " + text.strip().splitlines()[-1] if text.strip() else "SKIP")
            return SKIP
        if rc != 0:
            said = sorted(set(line for line in text.splitlines() if line.startswith("FAILED")))
            failures.append("%s (%s): exit status %d: %s" % (name, what, rc, said))
            continue
        if fault is None:
            for n in range(1, 10):
                if "-- step %d:" % n not in text:
                    failures.append("road: step %d was not reported" % n)
        bad = check_logs(out)
        if bad:
            failures.append("%s: typed keys or passwords in the logs: %s" % (name, bad[:5]))
    after = snapshot(tmpdir, home)
    left = sorted(r for r in roots if os.path.exists(r))
    if left:
        failures.append("private roots left below /tmp: %s" % left)
    for key in before:
        if before[key] != after[key]:
            gone = sorted(set(before[key]) - set(after[key]))
            new = sorted(set(after[key]) - set(before[key]))
            failures.append("%s changed: new %s, gone %s" % (key, new[:10], gone[:10]))
    if not failures:
        shutil.rmtree(tmpdir)
        shutil.rmtree(home)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
