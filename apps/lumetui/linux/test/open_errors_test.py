#!/usr/bin/env python3
"""Files that are no VM configuration, opened in lumetui as a user does it on a private
Xvfb (through the real zorvik-rivur and the stand-in VM program): a text file of notes
and a .kyrn file of binary garbage each end in an error box that says what is wrong with
that file, read through AT-SPI as a person reads it (not the broken connection it used
to report), and the VM process they started has ended within 5 s of the box, not a
minute later; its OK, clicked where AT-SPI puts it, leaves the start page usable."""
import os
import time
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test as road  # noqa: E402  (its helpers; it parses the same arguments)
import password_change_test as pc  # noqa: E402  (its dialog helpers)

st = road.st
guiharness = st.guiharness
D = st.D
fail = st.fail


def check_files(session):
    import pyatspi
    user = road.VMUser(session, prefs=road.NO_ASK)
    d = os.path.join(user.home, "files")
    os.makedirs(d)
    notes = os.path.join(d, "lumetui notes.txt")
    with open(notes, "w") as f:
        f.write("Things to try:\n- open a VM\n- take a snapshot\n")
    garbage = os.path.join(d, "garbage.kyrn")
    with open(garbage, "wb") as f:
        f.write(bytes(range(256)) * 16)
    # path, what the box must say of it
    cases = [
        (notes, "is not a virtual machine configuration: File \"%s\" line 1: Syntax error"
         % notes),
        (garbage, "is not a virtual machine configuration: it is not a text file"),
    ]
    for path, says in cases:
        p = user.start([path])
        try:
            def box():
                for a in pc.find_all(p, pyatspi.ROLE_LABEL,
                                     lambda a: a.name.startswith("Error opening")):
                    top = pc.top_of(a)
                    if top is not None and pc.shown(top):
                        return top, a.name
                return None
            found = road.wait(box, "the open error of %s" % path)
            if found is None:
                fail("%s: no open error: %r" % (path, user.log(p)[-1500:]))
                continue
            shown_at = time.monotonic()
            top, text = found
            print("  %s: %s" % (os.path.basename(path), text), flush=True)
            if says not in text or "Pipe connection" in text:
                fail("%s: the box says %r, not %r" % (path, text, says))
            if not road.wait(lambda: not road.vm_pids(path), "the VM process of %s to end" % path,
                             timeout=5) or time.monotonic() - shown_at > 5:
                fail("%s: the VM process still runs: %r" % (path, road.vm_pids(path)))
            if pc.press(session, p, top, "OK", "%s: the error" % path):
                start = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
                if start is None or not road.wait(lambda: pc.sensitive(start) and
                                                  pc.shown(start), "the start page usable"):
                    fail("%s: after the error the start page is not usable" % path)
        finally:
            st.stop(p)


CHECKS = [("files", check_files)]

if __name__ == "__main__":
    road.run_checks(CHECKS, "files", (road.STANDIN, road.RIVUR))
