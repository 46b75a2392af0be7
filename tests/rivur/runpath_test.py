#!/usr/bin/env python3
"""No run-path of a built or an installed program or library has an empty entry.

An empty entry (a leading, trailing or doubled ':') makes the loader search the working
directory, so a set-uid copy started from a directory of the caller's would load the
caller's libstdc++ or libc. readelf is the oracle; the install goes to a private prefix.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def elf_files(top):
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def run_paths(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "(RPATH)" in line or "(RUNPATH)" in line:
            yield line.split("[", 1)[1].rsplit("]", 1)[0]


def bad_entries(top):
    found, bad = 0, []
    for path in elf_files(top):
        found += 1
        for rp in run_paths(path):
            if "" in rp.split(":"):
                bad.append("%s: %r" % (os.path.relpath(path, top), rp))
    return found, bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--program", required=True, help="a program the install must carry")
    args = ap.parse_args()
    if shutil.which("readelf") is None:
        print("SKIP: readelf is not installed")
        sys.exit(SKIP)
    failures = []
    found, bad = bad_entries(args.build)
    assert found > 0, "no ELF file in " + args.build
    failures += ["build tree " + b for b in bad]
    prefix = tempfile.mkdtemp(prefix="runpath-inst-")
    try:
        # DESTDIR keeps every step of the install (set-uid bits included) below the
        # private directory.
        r = subprocess.run([args.cmake, "--install", args.build],
                           env=dict(os.environ, DESTDIR=prefix), capture_output=True,
                           text=True, timeout=240)
        assert r.returncode == 0, r.stdout + r.stderr
        name = os.path.basename(args.program)
        installed = [os.path.join(d, name) for d, _, files in os.walk(prefix)
                     if name in files and os.path.basename(d) == "bin"]
        assert installed, "no bin/%s below %s" % (name, prefix)
        found, bad = bad_entries(prefix)
        failures += ["installed " + b for b in bad]
        # Installed programs find the core through the system's search, never a build tree.
        for path in elf_files(prefix):
            for rp in run_paths(path):
                if os.path.realpath(args.build) in rp:
                    failures.append("installed %s names the build tree: %r" % (path, rp))
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("run paths: passed")


if __name__ == "__main__":
    main()
