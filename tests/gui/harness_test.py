#!/usr/bin/env python3
"""The GUI harness on a stand-in dialog: the dialog is found in the AT-SPI tree by its
role and title, its text is read back, it is answered with keys typed through XTEST,
and once answered it leaves the tree; the program reports the reply it got. Pictures of
its window judge what the keys changed: a key that moves the focus changes pixels, two
pictures without a key between them do not."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guiharness  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dialog", required=True)
    args = ap.parse_args()
    guiharness.enter_session()
    import pyatspi

    session = guiharness.Session()
    failures = []
    rows = [
        # (title, text, keys, reply)
        ("Harness question", "Power on the virtual machine?", ["Return"], "reply 1"),
        ("Harness cancel", "Discard the changes?", ["Escape"], "reply -1"),
        ("Harness tab", "Tab to Cancel, then press it", ["shift+Tab", "space"], "reply 0"),
    ]
    try:
        for title, text, keys, reply in rows:
            p = session.start([args.dialog, title, text])
            if guiharness.line(p) != "shown":
                failures.append("%s: the dialog did not show" % title)
                continue
            dlg = guiharness.accessible("gui-dialog-standin", pyatspi.ROLE_ALERT, title)
            if dlg is None:
                failures.append("%s: no alert of that title in the AT-SPI tree:\n%s"
                                % (title, guiharness.dump()))
                continue
            if text not in guiharness.texts(dlg):
                failures.append("%s: labels %r" % (title, guiharness.texts(dlg)))
            wid = session.window(title)
            tmp = os.environ["TMPDIR"]
            before = session.shot(wid, os.path.join(tmp, "before.png"))
            again = session.shot(wid, os.path.join(tmp, "again.png"))
            if guiharness.ae(before, again) != 0:
                failures.append("%s: the window changed without a key" % title)
            if keys[0] == "shift+Tab":
                session.xdotool("key", "--clearmodifiers", keys[0])
                moved = os.path.join(tmp, "moved.png")
                try:
                    guiharness.until(lambda: guiharness.ae(before, session.shot(wid, moved)) > 0,
                                     "the focus to move", timeout=5)
                except AssertionError:
                    failures.append("%s: moving the focus changed no pixel" % title)
                keys = keys[1:]
            for k in keys:
                session.xdotool("key", "--clearmodifiers", k)
            got = guiharness.line(p)
            if got != reply:
                failures.append("%s: %r after %s" % (title, got, keys))
            if not guiharness.gone("gui-dialog-standin", pyatspi.ROLE_ALERT, title):
                failures.append("%s: still in the AT-SPI tree" % title)
            p.wait(guiharness.DEADLINE)
            err = p.stderr.read()
            if "Sanitizer" in err or "runtime error" in err:
                failures.append("%s: %s" % (title, err))
    finally:
        session.close()
    for f in failures:
        print("FAIL: " + f)
    failed = len({f.split(":")[0] for f in failures})
    print("%d passed, %d failed" % (len(rows) - failed, failed))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
