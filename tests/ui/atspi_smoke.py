#!/usr/bin/env python3
"""Finds the running Harbright window through the accessibility tree and
checks that the root view's widgets are there.  Exit 0 when all are found
before the time limit; prints what was seen otherwise.  With
"--activate NAME" first, the first control of that name is activated (as a
press) once the window is there, and the names are looked for after it."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

ARGS = sys.argv[1:]
ACTIVATE = None
if len(ARGS) >= 2 and ARGS[0] == "--activate":
    ACTIVATE = ARGS[1]
    ARGS = ARGS[2:]
WANTED = ARGS or ["Overview", "Projects", "Profiles", "Activity", "Environment"]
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


def activate(node, name, depth=0):
    if depth > 40:
        return False
    try:
        if node.get_name() == name:
            action = node.get_action_iface()
            if action is not None and action.get_n_actions() > 0:
                action.do_action(0)
                return True
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None and activate(child, name, depth + 1):
                return True
    except Exception:  # the tree changes while we walk it
        pass
    return False


seen = set()
while time.monotonic() < DEADLINE:
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        seen = set()
        names(app, seen)
        if ACTIVATE and "Harbright" in seen and activate(app, ACTIVATE):
            ACTIVATE = None
            time.sleep(0.5)
            continue
        if ACTIVATE is None and "Harbright" in seen and all(w in seen for w in WANTED):
            print("found:", ", ".join(sorted(WANTED)))
            sys.exit(0)
    time.sleep(0.2)
print("seen:", sorted(seen))
sys.exit(1)
