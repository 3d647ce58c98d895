#!/usr/bin/env python3
"""Finds the running Harbright window through the accessibility tree and
checks that the root view's widgets are there.  Exit 0 when all are found
before the time limit; prints what was seen otherwise."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

WANTED = sys.argv[1:] or ["Overview", "Projects", "Profiles", "Activity", "Environment"]
DEADLINE = time.monotonic() + 30


def names(node, seen, depth=0):
    if depth > 40:
        return
    try:
        name = node.get_name()
        if name:
            seen.add(name)
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                names(child, seen, depth + 1)
    except Exception:  # the tree changes while we walk it
        pass


seen = set()
while time.monotonic() < DEADLINE:
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        seen = set()
        names(app, seen)
        if "Harbright" in seen and all(w in seen for w in WANTED):
            print("found:", ", ".join(sorted(WANTED)))
            sys.exit(0)
    time.sleep(0.2)
print("seen:", sorted(seen))
sys.exit(1)
