#!/usr/bin/env python3
"""Runs zorvik-quvtool on a pty and answers its password prompts, as a user at a console
would: each answer is typed only once the tool has turned echo off.

usage: quvtool_pty.py ANSWERS_FILE TOOL [ARG...]
ANSWERS_FILE holds one answer a line, in prompt order. Prints the exit status, the
prompts seen (their indices in PROMPTS) and the tool's core file limits read from /proc
at the first prompt, one a line, then the whole console output (CR LF as LF)."""
import sys

import pexpect

PROMPTS = [
    "Please enter the Quv administrator mode password:",
    "Please enter the Quv's new password:",
    "Please re-enter the Quv's new password to confirm it:",
    "Please enter the password protecting the recovery key:",
]


def core_limit(pid):
    try:
        with open("/proc/%d/limits" % pid) as f:
            for line in f:
                if line.startswith("Max core file size"):
                    return line.split()[4:6]
    except OSError as e:
        return ["unreadable", str(e)]
    return None


def main():
    with open(sys.argv[1]) as f:
        answers = f.read().split("\n")
    child = pexpect.spawn(sys.argv[2], sys.argv[3:], timeout=60, encoding="utf-8",
                          echo=False)
    out, seen, limit = [], [], None
    while True:
        i = child.expect(PROMPTS + [pexpect.EOF])
        out.append(child.before + (child.after if i < len(PROMPTS) else ""))
        if i == len(PROMPTS):
            break
        seen.append(i)
        if limit is None:
            limit = core_limit(child.pid)
        child.waitnoecho(timeout=30)
        child.sendline(answers.pop(0) if answers else "")
    child.close()
    status = child.exitstatus if child.exitstatus is not None else 128 + child.signalstatus
    # One field a line, then the output itself: easy to take apart in any language.
    sys.stdout.write("status %d\n" % status)
    sys.stdout.write("prompts %s\n" % ",".join(str(i) for i in seen))
    sys.stdout.write("core %s\n" % ("-" if limit is None else " ".join(limit)))
    sys.stdout.write("".join(out).replace("\r\n", "\n"))


main()
