#!/usr/bin/env python3
"""Holds every include line and every link of the tree against the floor list (scripts/floors.txt).

A room includes only rooms below it, and only through their public headers
(<room>/include/zelvio/<its path>/...): rooms of one floor, or of two ladders standing side by
side, include nothing of each other. Every allowed include goes down one order, so no include
loop can stand: a loop within one floor is an include between floor-mates or ladders side by
side, and a loop across floors runs up somewhere. Fails, naming each line, on an include that
runs up, stays on its floor or crosses to another ladder, that reaches another room's private
header; on a `target_link_libraries` line of a CMakeLists.txt that links a library of a room not
below the target's; on a public header published outside its room's include folder; on a
namespace opened in a room that is not the room's own (see room_namespace), except to declare a
class of another room; and on a source file that stands in no room of the list. Tests, benchmarks and fuzz targets may use
anything and are not read.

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
    """{room: ((ladder, rung), ...)} from lines `FLOOR ROOM...`; '#' starts a comment.

    FLOOR is a floor number followed by rungs: `7.3` is rung 3 of floor 7's own ladder;
    `/NAME.N` is rung N of the ladder NAME that stands there beside the other rooms, so
    `10.1/network.2` is rung 2 of the network ladder on floor 10.1. The floor's own ladder has
    the empty name."""
    rooms = {}
    with open(path, encoding="utf-8") as listing:
        lines = listing.read().split("\n")
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        try:
            floor = parse_floor(line[0])
        except ValueError:
            raise SystemExit(f"{path}:{number}: a floor reads 7, 7.2 or 10.1/network.2: {line[0]}")
        for room in line[1:]:
            room = room.rstrip("/")
            if room in rooms:
                raise SystemExit(f"{path}:{number}: {room} is listed twice")
            rooms[room] = floor
    return rooms


def parse_floor(text):
    segments = text.split("/")
    steps = [("", int(part)) for part in segments[0].split(".")]
    for segment in segments[1:]:
        name, _, numbers = segment.partition(".")
        if not re.fullmatch(r"[a-z_]+", name) or not numbers:
            raise ValueError(text)
        parts = numbers.split(".")
        steps.append((name, int(parts[0])))
        steps += [("", int(part)) for part in parts[1:]]
    return tuple(steps)


def floor_text(floor):
    out = ""
    for ladder, rung in floor:
        out += f"/{ladder}.{rung}" if ladder else (f".{rung}" if out else str(rung))
    return out


def relation(a, b):
    """How floor b stands to floor a: 'below' (a may include b), 'above', 'same' (one floor),
    'other ladder' (two ladders side by side) or 'beside' (one stands on the floor the other is
    in, as src/ingest on floor 8 beside the preview ladder on 8)."""
    for (ladder_a, rung_a), (ladder_b, rung_b) in zip(a, b):
        if (ladder_a, rung_a) == (ladder_b, rung_b):
            continue
        if ladder_a != ladder_b:
            return "other ladder"
        return "below" if rung_b < rung_a else "above"
    return "same" if len(a) == len(b) else "beside"


def against_floors(room, other, rooms):
    """The fault of a use of `other` from `room`, or None when `other` stands below."""
    kind = relation(rooms[room], rooms[other])
    own, theirs = floor_text(rooms[room]), floor_text(rooms[other])
    if kind == "below":
        return None
    if kind == "above":
        return f"runs up from {room} (floor {own}) to {other} (floor {theirs})"
    if kind == "same":
        return f"stays on floor {own} from {room} to {other}"
    if kind == "other ladder":
        return f"crosses ladders from {room} (floor {own}) to {other} (floor {theirs})"
    return f"stands beside: from {room} (floor {own}) to {other} (floor {theirs})"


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


def include_folder(room):
    """The folder under <room>/include/ its headers are published in: the room's path without
    `src/`, a program folder's name without `zelvio-` (zelvio-sync-proto: zelvio/sync_proto)."""
    name = room[len("src/"):] if room.startswith("src/") else room
    if name.startswith("zelvio-"):
        name = name[len("zelvio-"):].replace("-", "_")
    return "zelvio/" + name


def repo_files(root):
    try:
        out = subprocess.run(["git", "ls-files"], cwd=root, check=True, capture_output=True,
                             text=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        out = []
        for base, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(("build", "."))]
            out += [os.path.relpath(os.path.join(base, f), root) for f in files]
    return sorted(f for f in out if f and os.path.isfile(os.path.join(root, f)))


def source_files(root):
    return [f for f in repo_files(root) if f.endswith(SOURCE_EXT)]


def room_sources(root, rooms, files):
    """(file, its room or None, its lines) for every source file that is not free."""
    for f in files:
        if is_free(f):
            continue
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as source:
            yield f, room_of(f, rooms), source.read().split("\n")


def check_includes(root, rooms, files):
    known = set(files)
    public = {}  # include path -> file
    for f in files:
        if "/include/" in f and not is_free(f):
            public.setdefault(f.split("/include/", 1)[1], f)
    faults = []
    for f, room, lines in room_sources(root, rooms, files):
        if room is None:
            faults.append(f"{f}: stands in no room of the floor list")
            continue
        for number, line in enumerate(lines, 1):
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
                continue
            fault = against_floors(room, other, rooms)
            if fault:
                faults.append(f"{f}:{number}: {fault}: {name}")
    return faults


def check_include_folders(rooms, files):
    """A public header stands in <room>/include/<include_folder(room)>/, and in no folder that
    is another room's."""
    folders = {include_folder(room): room for room in rooms}
    faults = []
    for f in files:
        if "/include/" not in f or is_free(f):
            continue
        base, published = f.split("/include/", 1)
        room = room_of(f, rooms)
        if room is None:
            continue
        named = None
        for folder, owner in folders.items():
            if published.startswith(folder + "/") and (named is None or len(folder) > len(named)):
                named = folder
        want = include_folder(room)
        if base != room or named != want:
            faults.append(f"{f}: a header of {room} stands outside {room}/include/{want}/")
    return faults


# A room's namespace: zv:: and its folder's name (src/network/ftp_server: zv::ftp_server;
# zelvio-raw-decoder: zv::raw_decoder), or what these tables say; its own nested namespaces
# may stand under it.
OWN_NAMESPACE = {
    "src/core": "zv",  # the ground
    # `export` is a keyword, and queue, processor and records say nothing alone.
    "src/export/queue": "zv::export_queue",
    "src/export/processor": "zv::export_processor",
    "src/export/records": "zv::export_records",
}
# Folders that hold one subsystem in several rooms: they share its namespace.
SHARED_NAMESPACE = {
    "host": "zv::host",
    "src/gpu": "zv::gpu",
    "src/preview": "zv::preview",
    "src/look_match": "zv::look_match",
    "src/catalog": "zv::catalog",
}
# Rooms of another subsystem standing among the catalogue's: they name themselves.
APART = ("src/catalog/geometry_model", "src/catalog/thumbnail_cache",
         "src/catalog/progressive_thumbnails", "src/catalog/geometry")
NAMESPACE = re.compile(r"^namespace\s+(zv(?:::\w+)*)\s*\{")
FORWARD = re.compile(r"^\s*(?:class|struct)\s+\w+\s*;\s*$")


def room_namespace(room):
    if room in OWN_NAMESPACE:
        return OWN_NAMESPACE[room]
    if room not in APART:
        for folder, name in SHARED_NAMESPACE.items():
            if room == folder or room.startswith(folder + "/"):
                return name
    leaf = room.rsplit("/", 1)[-1]
    if leaf.startswith("zelvio-"):
        leaf = leaf[len("zelvio-"):]
    return "zv::" + leaf.replace("-", "_")


def only_forward_declarations(lines, start):
    """Whether the namespace opened at lines[start] only declares classes of another room."""
    declared = False
    for line in lines[start + 1:]:
        if line.strip().startswith("}"):
            return declared
        if FORWARD.match(line):
            declared = True
        elif line.strip() and not line.strip().startswith("//"):
            return False
    return False


def check_namespaces(root, rooms, files):
    """A room's files open only its namespace and namespaces under it; another room's namespace
    only to declare a class of it."""
    faults = []
    for f, room, lines in room_sources(root, rooms, files):
        if room is None:
            continue
        own = room_namespace(room)
        for number, line in enumerate(lines, 1):
            m = NAMESPACE.match(line)
            if not m or m.group(1) == own or m.group(1).startswith(own + "::"):
                continue
            if only_forward_declarations(lines, number - 1):
                continue
            faults.append(f"{f}:{number}: opens {m.group(1)}, not {room}'s {own}")
    return faults


# CMake: commands, with their arguments; comments and quotes are read as CMake reads them.
CMAKE_COMMAND = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(")
CMAKE_KEYWORDS = {"STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "EXCLUDE_FROM_ALL",
                  "IMPORTED", "ALIAS", "WIN32", "MACOSX_BUNDLE", "PUBLIC", "PRIVATE",
                  "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES", "GLOBAL",
                  "SYSTEM", "BEFORE", "AFTER", "CONFIGURE_DEPENDS", "GLOB", "GLOB_RECURSE"}


def strip_comment(line):
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == "#" and not quoted:
            return line[:i]
    return line


def cmake_commands(text):
    """[(name, [argument...], line)] of a CMake file."""
    text = "\n".join(strip_comment(line) for line in text.split("\n"))
    out = []
    pos = 0
    while True:
        m = CMAKE_COMMAND.search(text, pos)
        if not m:
            return out
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        args = re.findall(r'"[^"]*"|[^\s()]+', text[m.end():i - 1])
        out.append((m.group(1).lower(), [a.strip('"') for a in args],
                    text.count("\n", 0, m.start()) + 1))
        pos = i


def cmake_targets(root, cmake_files):
    """{target: path of the folder that holds it}: its first source that names a folder of the
    tree, else its first include folder, else the folder of the CMakeLists.txt defining it."""
    root = os.path.abspath(root)
    targets, includes, commands = {}, {}, []
    for f in cmake_files:
        d = os.path.dirname(f)
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as cmake:
            text = cmake.read()
        globs = {}

        def place(arg, d=d, globs=globs):
            m = re.fullmatch(r"\$\{(\w+)\}", arg)
            if m:
                arg = globs.get(m.group(1), "")
            arg = arg.replace("${CMAKE_CURRENT_SOURCE_DIR}", os.path.join(root, d))
            arg = arg.replace("${PROJECT_SOURCE_DIR}", root).replace("${CMAKE_SOURCE_DIR}", root)
            if not arg or "$" in arg or arg in CMAKE_KEYWORDS:
                return None
            path = os.path.normpath(arg if os.path.isabs(arg) else os.path.join(root, d, arg))
            return os.path.relpath(os.path.dirname(path) if "*" in path or "." in
                                   os.path.basename(path) else path, root)

        for name, args, line in cmake_commands(text):
            commands.append((f, name, args, line))
            if name == "file" and len(args) > 2 and args[0].startswith("GLOB"):
                patterns = [a for a in args[2:] if a not in CMAKE_KEYWORDS]
                if patterns:
                    globs[args[1]] = patterns[0]
            elif name in ("add_library", "add_executable") and args and "$" not in args[0]:
                if any(a in ("IMPORTED", "ALIAS") for a in args[1:]):
                    continue
                where = None
                for arg in args[1:]:
                    m = re.fullmatch(r"\$<TARGET_OBJECTS:(\w+)>", arg)
                    where = targets.get(m.group(1)) if m else place(arg)
                    if where:
                        break
                targets[args[0]] = where
                includes[args[0]] = d
            elif name == "target_include_directories" and args:
                if args[0] in targets and targets[args[0]] is None:
                    for arg in args[1:]:
                        where = place(arg)
                        if where:
                            targets[args[0]] = where
                            break
    for target, where in targets.items():
        if where is None:
            targets[target] = includes[target]
    return targets, commands


def check_links(root, rooms, files):
    cmake_files = [f for f in files if os.path.basename(f) == "CMakeLists.txt"]
    targets, commands = cmake_targets(root, cmake_files)
    faults = []
    for f, name, args, line in commands:
        if name != "target_link_libraries" or not args or args[0] not in targets:
            continue
        where = targets[args[0]]
        room = None if is_free(where) else room_of(where, rooms)
        if room is None:
            continue
        for lib in args[1:]:
            if lib not in targets or is_free(targets[lib]):
                continue
            other = room_of(targets[lib], rooms)
            if other is None or other == room:
                continue
            fault = against_floors(room, other, rooms)
            if fault:
                faults.append(f"{f}:{line}: {args[0]} links {lib}: {fault}")
    return faults


def check(root, floors_file):
    rooms = read_floors(floors_file)
    everything = repo_files(root)
    files = [f for f in everything if f.endswith(SOURCE_EXT)]
    faults = check_includes(root, rooms, files)
    faults += check_include_folders(rooms, files)
    faults += check_links(root, rooms, everything)
    faults += check_namespaces(root, rooms, files)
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
        print(f"{len(faults)} line(s) against the floor list ({floors})")
        return 1
    print(f"{count} C++ files and their CMakeLists: every include and link goes down a floor, "
          f"through public headers in their room's folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
