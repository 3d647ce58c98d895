#!/usr/bin/env python3
"""Finds the running Harbright window through the accessibility tree and
checks that the root view's widgets are there.  Exit 0 when all are found
before the time limit; prints what was seen otherwise.

With "--press NAME" first, the widget of that name is activated (as a click
does) once the window is there, and the names wanted are looked for after."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

ARGS = sys.argv[1:]
PRESS = None
if ARGS[:1] == ["--press"]:
    PRESS, ARGS = ARGS[1], ARGS[2:]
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


def press(node, name, depth=0):
    """Activates the first node of that name that has an action."""
    if depth > 40:
        return False
    try:
        if node.get_name() == name and node.get_n_actions() > 0:
            node.do_action(0)
            return True
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None and press(child, name, depth + 1):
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
        if PRESS and "Harbright" in seen:
            if press(app, PRESS):
                PRESS = None
            continue
        if "Harbright" in seen and all(w in seen for w in WANTED):
            print("found:", ", ".join(sorted(WANTED)))
            sys.exit(0)
    time.sleep(0.2)
print("seen:", sorted(seen))
sys.exit(1)
