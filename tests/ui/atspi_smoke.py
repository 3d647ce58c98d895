#!/usr/bin/env python3
"""Finds the running Harbright window through the accessibility tree and
checks that the root view's widgets are there.  With --walk, it then chooses
every rail section in turn and switches the interface language to Thai,
waiting for the Thai section names.  With "--activate NAME" first (as often as
needed), the first control of each name is activated in turn (as a press)
once it is there, and the names are looked for after that.  A wanted name
written "NAME=ROLE" must be on a control of that role (an at-spi role name
such as "push button"); one written "!NAME" or "!NAME=ROLE" must not be
on screen.  With "--secret NAME" the wanted names are followed
by what an assistive tool can learn of a password field of that name: a
known secret is written into it, and neither its own text, any name,
description or text of the tree, nor a text-change event may hold the
secret.  Exit 0 when all is seen before the time limit; prints what was seen
otherwise."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

ARGS = [a for a in sys.argv[1:] if a != "--walk"]
WALK = "--walk" in sys.argv[1:]
ACTIVATE = []
SECRET_FIELD = None
while len(ARGS) >= 2 and ARGS[0] in ("--activate", "--secret"):
    if ARGS[0] == "--activate":
        ACTIVATE.append(ARGS[1])
    else:
        SECRET_FIELD = ARGS[1]
    ARGS = ARGS[2:]
WANTED = ARGS or ["Overview", "Projects", "Profiles", "Activity", "Environment"]
SECTIONS = ["Projects", "Profiles", "Activity", "Environment", "Overview"]
THAI = ["ภาพรวม", "โปรเจ็คท์", "สภาพแวดล้อม"]
DEADLINE = time.monotonic() + 30


def walk(node, found, depth=0):
    """Every node, by name (the unnamed under ""), in tree order."""
    if depth > 40:
        return
    try:
        found.setdefault(node.get_name() or "", []).append(node)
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


def role_of(node):
    try:
        return node.get_role_name()
    except Exception:
        return None


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def lookup(found, wanted, shown=True):
    """The first node for "NAME" or "NAME=ROLE" (only one on screen when
    shown), else None."""
    name, _, role = wanted.partition("=")
    for node in found.get(name, []):
        if (not shown or showing(node)) and (not role or role_of(node) == role):
            return node
    return None


def act(node):
    try:
        action = node.get_action_iface()
        if action is not None and action.get_n_actions() > 0:
            return action.do_action(0)
    except Exception:
        pass
    return False


def seen(found):
    return sorted("%s=%s" % (name, role_of(nodes[0])) for name, nodes in found.items() if name)


def wait_for(names, shown=True):
    while time.monotonic() < DEADLINE:
        found = harbright()
        present = [n for n in names if not n.startswith("!")]
        absent = [n[1:] for n in names if n.startswith("!")]
        if all(lookup(found, n, shown) is not None for n in present) and not any(
            lookup(found, n) is not None for n in absent
        ):
            return found
        time.sleep(0.2)
    print("seen:", seen(harbright()))
    sys.exit(1)


def pump(seconds):
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        if not context.iteration(False):
            time.sleep(0.02)


def everything_read(found):
    """Each name, description and text an assistive tool can read."""
    for nodes in found.values():
        for node in nodes:
            try:
                yield node.get_name() or ""
                yield node.get_description() or ""
                text = node.get_text_iface()
                if text is not None:
                    yield text.get_text(0, text.get_character_count()) or ""
            except Exception:
                pass


def check_secret(field_name):
    secret = "sk-probe-Q7x2-secret"
    events = []

    def heard(event):
        events.append("%s %s" % (event.type, event.any_data))

    listener = Atspi.EventListener.new(heard)
    listener.register("object:text-changed:insert")
    found = wait_for([field_name])
    field = lookup(found, field_name)
    if role_of(field) != "password text":
        print(field_name, "is a", role_of(field), "not a password text")
        return False
    editable = field.get_editable_text_iface()
    if editable is None or not editable.set_text_contents(secret):
        print("could not write into", field_name)
        return False
    # The bridge may learn of the listener late: wait for the write's event.
    end = time.monotonic() + 5
    while not events and time.monotonic() < end:
        pump(0.1)
    pump(0.3)
    if not events:
        print("heard no insertion into", field_name)
        return False
    text = field.get_text_iface()
    shown = text.get_text(0, text.get_character_count())
    if shown != "\u2022" * len(secret):
        print("the field reads", repr(shown))
        return False
    leaks = [t for t in everything_read(harbright()) if secret in t]
    leaks += [e for e in events if secret in e]
    if leaks:
        print("the secret is readable:", leaks)
        return False
    print("heard:", events)
    return True


# Items of a closed menu are not on screen, but can be activated.
for name in ACTIVATE:
    found = wait_for([name], shown=False)
    if not act(lookup(found, name, shown=False)):
        print("could not activate", name)
        sys.exit(1)
    time.sleep(0.5)

found = wait_for(WANTED)
print("found:", ", ".join(sorted(WANTED)))
if SECRET_FIELD is not None:
    sys.exit(0 if check_secret(SECRET_FIELD) else 1)
if not WALK:
    sys.exit(0)

for section in SECTIONS:
    found = wait_for([section])
    if not act(lookup(found, section)):
        print("could not choose", section)
        sys.exit(1)
    time.sleep(0.3)
    print("chose:", section)

# The language menu's Thai item, through the menu button named by its tooltip.
found = harbright()
button = lookup(found, "Language: English", shown=False)
if button is None or not act(button):
    print("no language menu; seen:", seen(found))
    sys.exit(1)
time.sleep(0.5)
found = wait_for(["ไทย"], shown=False)
if not act(lookup(found, "ไทย", shown=False)):
    print("could not choose Thai")
    sys.exit(1)
wait_for(THAI)
print("switched to Thai")
sys.exit(0)
