#!/usr/bin/env python3
"""Holds every include line of the tree against the floor list (scripts/floors.txt).

A room includes only rooms on its own floor or below, and only through their public headers
(<room>/include/zelvio/...). Fails, naming each line, on an include that runs up a floor or that
reaches another room's private header, and on a source file that stands in no room of the list.
Tests, benchmarks and fuzz targets may use anything and are not read.

    check_floors.py [--root DIR] [--floors FILE]
"""
import argparse
import os
import re
import subprocess
import sys

SOURCE_EXT = (".cpp", ".h", ".hpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# Where anything may be used.
FREE = ("tests", "bench", "fuzz")


def read_floors(path):
    """{room: (floor, sub-floor, ...)} from lines `FLOOR ROOM...`; '#' starts a comment."""
    rooms = {}
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        try:
            floor = tuple(int(part) for part in line[0].split("."))
        except ValueError:
            raise SystemExit(f"{path}:{number}: a floor is a number such as 7 or 7.2: {line[0]}")
        for room in line[1:]:
            room = room.rstrip("/")
            if room in rooms:
                raise SystemExit(f"{path}:{number}: {room} is listed twice")
            rooms[room] = floor
    return rooms


def above(a, b):
    """True when floor a stands above floor b. A floor with sub-floors and one without, or two
    rooms whose sub-floors share a first number, stand on the same floor."""
    for x, y in zip(a, b):
        if x != y:
            return x > y
    return False


def room_of(path, rooms):
    best = None
    for room in rooms:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def is_free(path):
    parts = path.split("/")
    return parts[0] in FREE or "tests" in parts[1:]


def source_files(root):
    try:
        out = subprocess.run(["git", "ls-files"], cwd=root, check=True, capture_output=True,
                             text=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        out = []
        for base, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(("build", "."))]
            out += [os.path.relpath(os.path.join(base, f), root) for f in files]
    return sorted(f for f in out if f.endswith(SOURCE_EXT) and os.path.isfile(os.path.join(root, f)))


def check(root, floors_file):
    rooms = read_floors(floors_file)
    files = source_files(root)
    known = set(files)
    public = {}  # include path -> file
    for f in files:
        if "/include/" in f and not is_free(f):
            public.setdefault(f.split("/include/", 1)[1], f)
    faults = []
    for f in files:
        if is_free(f):
            continue
        room = room_of(f, rooms)
        if room is None:
            faults.append(f"{f}: stands in no room of the floor list")
            continue
        for number, line in enumerate(open(os.path.join(root, f), encoding="utf-8",
                                           errors="replace"), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(2)
            target = public.get(name)
            private = False
            if target is None and m.group(1) == '"':
                for base in (os.path.dirname(f), room):
                    candidate = os.path.normpath(os.path.join(base, name))
                    if candidate in known:
                        target, private = candidate, True
                        break
            if target is None or is_free(target):
                continue  # a system or generated header
            other = room_of(target, rooms)
            if other is None or other == room:
                continue
            if private:
                faults.append(f"{f}:{number}: reaches {other}'s private header {target}")
            elif above(rooms[other], rooms[room]):
                floor = ".".join(map(str, rooms[other]))
                own = ".".join(map(str, rooms[room]))
                faults.append(f"{f}:{number}: runs up from {room} (floor {own}) to {other} "
                              f"(floor {floor}): {name}")
    return faults, len(files)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--floors", default=None)
    args = parser.parse_args()
    floors = args.floors or os.path.join(args.root, "scripts", "floors.txt")
    faults, count = check(args.root, floors)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the floor list ({floors})")
        return 1
    print(f"{count} C++ files: every include on its floor or below, through public headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
