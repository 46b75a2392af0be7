#!/usr/bin/env python3
"""lumetui on a private Xvfb: a managed VM's information dialog (its adapters and the
connection the policy forces, the quarantine's version block, the cache lease, the log
level stored in the policy as it is chosen, Help by page) (the checks are
managed_road.py's)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import managed_road  # noqa: E402

if __name__ == "__main__":
    managed_road.main("info")
