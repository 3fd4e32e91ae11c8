#!/usr/bin/env python3
"""Reads one application's accessible tree over the accessibility bus, the
way a screen reader does, and prints it as one JSON object per line.

  read_accessible.py APP [--press ROLE NAME --until ROLE NAME]

Waits (up to 60 s) for APP to show a window, prints {"tree": ...}. With
--press it then performs the first action of the first object with that
role and name (as a screen-reader user activating it), waits for an object
with the --until role and name to show, and prints {"after": ...}.
Exits 2 when something never appears."""

import json
import sys
import time

import pyatspi

STATES = {
    pyatspi.STATE_SHOWING: "showing",
    pyatspi.STATE_FOCUSABLE: "focusable",
    pyatspi.STATE_SENSITIVE: "sensitive",
    pyatspi.STATE_CHECKED: "checked",
    pyatspi.STATE_EDITABLE: "editable",
}


def node(acc, depth=0):
    states = acc.getState()
    out = {
        "role": acc.getRoleName(),
        "name": acc.name or "",
        "description": acc.description or "",
        "states": [label for state, label in STATES.items() if states.contains(state)],
        "children": [],
    }
    try:
        action = acc.queryAction()
        out["actions"] = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        out["actions"] = []
    if depth < 60:
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                out["children"].append(node(child, depth + 1))
    return out


def find(acc, role, name):
    if acc.getRoleName() == role and (acc.name or "") == name and acc.getState().contains(pyatspi.STATE_SHOWING):
        return acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            hit = find(child, role, name)
            if hit is not None:
                return hit
    return None


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name and app.childCount > 0:
            return app
    return None


def wait(what, probe, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            found = probe()
        except Exception:  # the tree changes under us while a window builds
            found = None
        if found is not None:
            return found
        time.sleep(0.2)
    print(json.dumps({"error": "never appeared: " + what}))
    sys.exit(2)


def main():
    args = sys.argv[1:]
    app_name = args[0]
    app = wait("application " + app_name, lambda: application(app_name))
    wait("a showing frame", lambda: find(app, "frame", "Lumivar"))
    time.sleep(0.5)  # let the page settle
    print(json.dumps({"tree": node(app)}), flush=True)
    if "--press" in args:
        i = args.index("--press")
        role, name = args[i + 1], args[i + 2]
        j = args.index("--until")
        until_role, until_name = args[j + 1], args[j + 2]
        target = wait(role + " " + name, lambda: find(app, role, name))
        target.queryAction().doAction(0)
        wait(until_role + " " + until_name, lambda: find(app, until_role, until_name))
        time.sleep(0.5)
        print(json.dumps({"after": node(app)}), flush=True)


main()
