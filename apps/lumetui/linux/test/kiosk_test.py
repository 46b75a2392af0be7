#!/usr/bin/env python3
"""lumetui on a private Xvfb: the kiosk gate of a managed VM (the confirmation's hot-key texts, no-kiosk-warning,
no-kiosk-mode's password prompt) and its instance customisation, also a portable VM's commit or
discard at the power-off (the checks are managed_road.py's)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import managed_road  # noqa: E402

if __name__ == "__main__":
    managed_road.main("confirm,no-warning,no-kiosk,customisation,commit-power-on")
