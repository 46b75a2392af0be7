#!/usr/bin/python3
"""A small X client of the launcher checks (python-xlib):
  grab  - grabs Ctrl+Shift+V on the root window (with and without the lock keys) before
          the helper can, prints "ready" and holds it until killed;
  focus - maps a window titled "xpeer focus" and prints "ready"; clicking it takes the
          keyboard focus away from the launcher, as the GUI's menu does.
"""
import os
import sys
import time

from Xlib import X, XK, display


def main():
    d = display.Display()
    root = d.screen().root
    if sys.argv[1] == 'grab':
        code = d.keysym_to_keycode(XK.string_to_keysym('V'))
        for locks in (0, X.LockMask, X.Mod2Mask, X.LockMask | X.Mod2Mask):
            root.grab_key(code, X.ShiftMask | X.ControlMask | locks, False, X.GrabModeAsync,
                          X.GrabModeAsync)
        d.sync()
    else:
        w = root.create_window(300, 300, 200, 100, 0, d.screen().root_depth,
                               background_pixel=d.screen().white_pixel,
                               event_mask=X.ButtonPressMask)
        w.set_wm_name('xpeer focus')
        w.map()
        d.sync()
    print('ready', flush=True)
    parent = os.getppid()
    end = time.monotonic() + 600
    # Ends with the check that started it, whatever way that went.
    while time.monotonic() < end and os.getppid() == parent:
        if d.pending_events():
            d.next_event()
        else:
            time.sleep(0.05)


if __name__ == '__main__':
    main()
