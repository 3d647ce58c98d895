#!/usr/bin/env python3
"""Finds the running Harbright window through the accessibility tree and
checks that the root view's widgets are there.  With --walk, it then chooses
every rail section in turn and switches the interface language to Thai,
waiting for the Thai section names.  With "--activate NAME" first, the first
control of that name is activated (as a press) once the window is there, and
the names are looked for after it.  Exit 0 when all is seen before the time
limit; prints what was seen otherwise."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

ARGS = [a for a in sys.argv[1:] if a != "--walk"]
WALK = "--walk" in sys.argv[1:]
ACTIVATE = None
if len(ARGS) >= 2 and ARGS[0] == "--activate":
    ACTIVATE = ARGS[1]
    ARGS = ARGS[2:]
WANTED = ARGS or ["Overview", "Projects", "Profiles", "Activity", "Environment"]
SECTIONS = ["Projects", "Profiles", "Activity", "Environment", "Overview"]
THAI = ["ภาพรวม", "โปรเจ็คท์", "สภาพแวดล้อม"]
DEADLINE = time.monotonic() + 30


def walk(node, found, depth=0):
    if depth > 40:
        return
    try:
        name = node.get_name()
        if name:
            found.setdefault(name, node)
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child, found, depth + 1)
    except Exception:  # the tree changes while we walk it
        pass


def harbright():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        found = {}
        walk(app, found)
        if "Harbright" in found:
            return found
    return {}


def act(node):
    try:
        action = node.get_action_iface()
        if action is not None and action.get_n_actions() > 0:
            return action.do_action(0)
    except Exception:
        pass
    return False


def wait_for(names):
    while time.monotonic() < DEADLINE:
        found = harbright()
        if all(n in found for n in names):
            return found
        time.sleep(0.2)
    print("seen:", sorted(harbright()))
    sys.exit(1)


if ACTIVATE is not None:
    node = wait_for(["Harbright", ACTIVATE])[ACTIVATE]
    if not act(node):
        print("could not activate", ACTIVATE)
        sys.exit(1)
    time.sleep(0.5)

found = wait_for(WANTED + ["Harbright"])
print("found:", ", ".join(sorted(WANTED)))
if not WALK:
    sys.exit(0)

for section in SECTIONS:
    node = wait_for([section])[section]
    if not act(node):
        print("could not choose", section)
        sys.exit(1)
    time.sleep(0.3)
    print("chose:", section)

# The language menu's Thai item, through the menu button named by its tooltip.
found = harbright()
button = next((node for name, node in found.items() if name == "Language: English"), None)
if button is None or not act(button):
    print("no language menu; seen:", sorted(found))
    sys.exit(1)
time.sleep(0.5)
item = wait_for(["ไทย"])["ไทย"]
if not act(item):
    print("could not choose Thai")
    sys.exit(1)
wait_for(THAI)
print("switched to Thai")
sys.exit(0)
