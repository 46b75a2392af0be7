#!/usr/bin/env python3
"""lumetui closing a local VM, on a private Xvfb (the checks and their helpers are
open_road_test.py's): the questions by the closing power state and the preference, the
Quit item's label, suspend, leaving the VM running, a failed power-off or suspend
answered with Quit, a failed reset
shown with the VM left on, a second close asking for the hard power-off, Ctrl+E, the saved
geometry; lumetui exits 0 and no VM process is left."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_road_test  # noqa: E402

if __name__ == "__main__":
    open_road_test.main("close,close-states,reset-fails")
