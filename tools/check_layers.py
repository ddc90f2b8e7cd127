#!/usr/bin/python3
"""Checks the #include lines of the sources against the layers of the program.

  core/      includes nothing from platform/ or desktop/
  platform/  includes nothing from desktop/
  core/, desktop/  include no GTK, WebKit, GLib/GIO, PulseAudio, X11, notification
             or tray header (only platform/linux/ does)
  desktop/<room>/ (every folder of desktop/ but app/) includes nothing from desktop/app/

Usage: check_layers.py [SOURCE_ROOT]   (default: the folder above this script)
Prints one line per broken rule, "file:line: rule: #include ...", and exits 1
when there is any.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# Headers of the desktop toolkit and the system services behind it, by the
# folder or file they are included as.
SYSTEM_PREFIXES = (
    "gtk/", "gdk/", "gdk-pixbuf/", "webkit2/", "webkit/", "JavaScriptCore/", "jsc/",
    "glib/", "gobject/", "gio/", "pulse/", "X11/", "libnotify/",
    "libayatana-appindicator/", "libappindicator/",
)
SYSTEM_FILES = ("glib.h", "glib-object.h", "gtk.h", "gio.h", "gmodule.h")


def is_system_header(name):
    return name.startswith(SYSTEM_PREFIXES) or name in SYSTEM_FILES


def resolve(root, source, bracket, name):
    """The included file as a path from the root (forward slashes), or None for
    a header from outside the tree."""
    if bracket == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(os.path.join(root, source)), name))
        if os.path.exists(beside):
            rel = os.path.relpath(beside, root)
            if not rel.startswith(".."):
                return rel.replace(os.sep, "/")
    if os.path.exists(os.path.join(root, name)) or name.split("/")[0] in ("core", "platform", "desktop"):
        return os.path.normpath(name).replace(os.sep, "/")
    return None


def room_of(path):
    """The desktop room of a source, or None for files directly in desktop/."""
    parts = path.split("/")
    return parts[1] if parts[0] == "desktop" and len(parts) > 2 else None


def broken_rules(source, name, target):
    layer = source.split("/")[0]
    rules = []
    if layer == "core" and target and target.split("/")[0] in ("platform", "desktop"):
        rules.append("core/ includes nothing from platform/ or desktop/")
    if layer == "platform" and target and target.startswith("desktop/"):
        rules.append("platform/ includes nothing from desktop/")
    if layer in ("core", "desktop") and target is None and is_system_header(name):
        rules.append("core/ and desktop/ include no GTK, WebKit, GLib, PulseAudio or X11 header")
    room = room_of(source)
    if room and room != "app" and target and target.startswith("desktop/app/"):
        rules.append("a feature room of desktop/ never includes desktop/app/")
    return rules


def check(root):
    problems = []
    for layer in ("core", "platform", "desktop"):
        top = os.path.join(root, layer)
        for folder, dirs, files in os.walk(top):
            dirs.sort()
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, file)
                source = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        bracket, name = match.groups()
                        target = resolve(root, source, bracket, name)
                        for rule in broken_rules(source, name, target):
                            problems.append(f"{source}:{number}: {rule}: {line.strip()}")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isdir(os.path.join(root, "core")):
        print(f"check_layers: no core/ folder in {root}", file=sys.stderr)
        return 2
    problems = check(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} include(s) cross a layer", file=sys.stderr)
        return 1
    print("check_layers: every include keeps to its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
