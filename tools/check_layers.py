#!/usr/bin/python3
"""Checks that the folders of src/ include only folders at or below their own layer.

Usage: check_layers.py [src-folder]. Prints each include that goes up as "file:line: ..." and
exits 1; exits 0 when every upward include is one of KNOWN_EXCEPTIONS and every exception still
occurs (a fixed one must leave the list). A folder of src/ that is in no layer fails the check too.
"""
import os
import re
import sys

# Lowest first; folders on one line are one layer and may include each other.
LAYERS = [
    ("foundation",),
    ("platform",),
    ("media",),
    ("xserver",),
    ("protocol",),
    ("render", "glx"),
    ("devices",),
    ("shell",),
    ("transfer",),
    ("display",),
    ("app",),
]

# Upward includes that are still there: "including file (under src/)  included header". The list
# only shrinks; a line whose include is gone fails the check.
KNOWN_EXCEPTIONS = """
"""

SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_ranks(layers):
    return {folder: rank for rank, group in enumerate(layers) for folder in group}


def parse_exceptions(text):
    pairs = set()
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            source, header = line.split()
            pairs.add((source, header))
    return pairs


def check(src, layers=LAYERS, exceptions=KNOWN_EXCEPTIONS):
    """Returns the check's complaints, one line each; empty when the layers hold."""
    ranks = layer_ranks(layers)
    allowed = parse_exceptions(exceptions)
    seen = set()
    errors = []
    for folder in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, folder)) and folder not in ranks:
            errors.append(f"{os.path.join(src, folder)}: a folder in no layer (add it to LAYERS)")
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            own = relative.split("/")[0]
            if own not in ranks:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    header = match.group(1)
                    target = header.split("/")[0]
                    if target not in ranks or ranks[target] <= ranks[own]:
                        continue
                    if (relative, header) in allowed:
                        seen.add((relative, header))
                        continue
                    errors.append(f"{path}:{number}: {own} includes {header}, a layer above it ({target})")
    for source, header in sorted(allowed - seen):
        errors.append(f"{__file__}: known exception '{source}  {header}' no longer occurs: remove it")
    return errors


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    errors = check(os.path.normpath(src))
    for error in errors:
        print(error)
    if errors:
        order = ", ".join(" and ".join(group) for group in LAYERS)
        print(f"check_layers: {len(errors)} problem(s); the layers, lowest first: {order}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
