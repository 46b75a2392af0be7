#!/usr/bin/env python3
"""lumetui on a private Xvfb: a managed VM's power-off snapshots: the reimage snapshot its policy asks for at the
next power-off, cancelled and failed ones, one after which the VM refuses its power-on, a second request's hard power-off, and a failed power-off that leaves the
application closable (the checks are managed_road.py's)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import managed_road  # noqa: E402

if __name__ == "__main__":
    managed_road.main("snapshots,snapshot-fails,snapshot-twice")
