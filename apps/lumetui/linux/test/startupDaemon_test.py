#!/usr/bin/env python3
"""lumetui and its per-display GUI daemon: the daemon started once per display with no
arguments at the exact socket path, a second GUI reaching the same daemon, the daemon
gone, a missing daemon program, a stale socket and a listener that comes late. The
checks live in startup_test.py; this runs them as a check of their own."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_test  # noqa: E402

if __name__ == "__main__":
    startup_test.main("daemon-edges,daemon")
