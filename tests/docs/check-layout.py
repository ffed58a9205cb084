#!/usr/bin/env python3
"""Holds the tree to the map of docs/library.md: every #include of a header of
this tree must stand in a folder the map lets the including folder use.

Usage: check-layout.py SOURCE_DIR

The map is the table under the heading "Which folder may use which": each
row names folders (in backticks) and what they may include (folders in
backticks, "anything" or "nothing of the tree"). A file belongs to the
longest folder of the map that holds it; a folder always uses itself. A file
in a folder the map does not name fails too, so that a new folder is placed
on the map. Prints each crossing as FILE:LINE and exits 1 if there is one.
"""

import os
import re
import sys

HEADING = "## Which folder may use which"
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def read_map(page):
    """The rules of the map: {folder: allowed folders, or None for anything}."""
    rules = {}
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if HEADING not in lines:
        sys.exit(f"check-layout: {page} has no section '{HEADING}'")
    for line in lines[lines.index(HEADING) + 1:]:
        if line.startswith("#"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("| `") or len(cells) < 2:
            continue
        uses = None if cells[1] == "anything" else re.findall(r"`([^`]+)`", cells[1])
        for folder in re.findall(r"`([^`]+)`", cells[0]):
            rules[folder] = uses
    if not rules:
        sys.exit(f"check-layout: no rows under '{HEADING}' in {page}")
    return rules


def tree_files(root):
    """The sources of the tree, relative to root; build trees left out."""
    for top, dirs, names in os.walk(root):
        if "CMakeCache.txt" in names:
            dirs[:] = []
            continue
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
        for name in sorted(names):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(top, name), root)


def folder_of(path, rules):
    """The longest folder of the map that holds path, or None."""
    held = [f for f in rules if path.startswith(f)]
    return max(held, key=len) if held else None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    rules = read_map(os.path.join(root, "docs", "library.md"))
    files = list(tree_files(root))
    by_name = {}
    for path in files:
        by_name.setdefault(os.path.basename(path), []).append(path)

    crossings = []
    for path in files:
        folder = folder_of(path, rules)
        if folder is None:
            crossings.append(f"{path}: a folder the map in docs/library.md does not name")
            continue
        uses = rules[folder]
        if uses is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                beside = os.path.normpath(os.path.join(os.path.dirname(path), m.group(2)))
                if m.group(1) == '"' and beside in files:
                    targets = [beside]
                else:
                    # Found through an include directory: any header of that name.
                    targets = by_name.get(os.path.basename(m.group(2)), [])
                for target in targets:
                    if target.startswith(folder) or any(target.startswith(u) for u in uses):
                        continue
                    crossings.append(
                        f"{path}:{number}: includes {target}, which {folder} may not use"
                    )
    for crossing in crossings:
        print(crossing)
    if crossings:
        print("check-layout: see 'Which folder may use which' in docs/library.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
