#!/usr/bin/env python3
"""lumetui on a private Xvfb: the host policy that lets only managed VMs run: a managed VM opens, an ordinary one is
refused and closing the refusal quits; a policy's exit behaviour decides the close over the
user's preference, and a managed VM named on the command line gets no update check; a VM
whose policy asks for an appliance view it lacks is refused (the checks are managed_road.py's)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import managed_road  # noqa: E402

if __name__ == "__main__":
    managed_road.main("host-policy,exit-behavior,appliance")
