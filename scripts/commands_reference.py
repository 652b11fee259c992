#!/usr/bin/env python3
"""Writes docs/COMMANDS.md, the command reference, from the code and the hand-written notes.

From the code: every registered command (the `.add("name", Mode::..., body)` rows of the
subsystems, wherever they stand in the tree), its mode from the table of command names, the
argument keys its body reads (`c.req<T>("key")`, `c.opt<T>("key")`, also through helpers that
take the context), the shared states it needs, and the keys of the argument records it reads
(the record's `from_json`). From docs/command_notes.md: the human part of a command (wrapper,
answer, events, example line).

    commands_reference.py           rewrites docs/COMMANDS.md
    --root DIR                      another source tree (the script's own by default)
    commands_reference.py --check   fails when docs/COMMANDS.md is not what the code gives, or a
                                    note names a command that is not registered, or a key that
                                    its body does not read
"""
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP_DIRS = {"tests", "bench", "fuzz", "node_modules", "docs", "frontend", "scripts", "cmake"}


def source_files():
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith((".", "build")))
        for f in sorted(files):
            if f.endswith((".cpp", ".h")):
                yield os.path.join(top, f)


def strip_comments(text):
    """The text with comments blanked (strings kept), so that offsets stay valid."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == '"' and i > 0 and text[i - 1] == "R":  # raw string R"(...)"
                m = re.match(r'R"([^(]*)\(', text[i - 1:])
                if m:
                    end = text.find(")" + m.group(1) + '"', i)
                    j = n if end < 0 else end + len(m.group(1)) + 2
                    out.append(text[i:j])
                    i = j
                    continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, i, open_ch, close_ch):
    """The index of the bracket that closes the one at text[i], string literals skipped."""
    depth, j = 0, i
    while j < len(text):
        ch = text[j]
        if ch == '"':
            j += 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
        elif ch == open_ch:
            depth += 1
        elif ch == close_ch:
            depth -= 1
            if depth == 0:
                return j
        j += 1
    return len(text)


def block_after(text, start):
    """The text of the brace block opening at or after `start`."""
    i = text.find("{", start)
    return text[i:matching(text, i, "{", "}") + 1]


def template_arg(text, i):
    """The balanced <...> argument starting at text[i] == '<', and the index after it."""
    j = matching(text, i, "<", ">")
    return text[i + 1:j].strip(), j + 1


class Tree:
    def __init__(self):
        self.texts = {}
        for path in source_files():
            with open(path, encoding="utf-8", errors="replace") as f:
                self.texts[os.path.relpath(path, ROOT)] = strip_comments(f.read())

    def table(self):
        for rel, text in self.texts.items():
            if os.path.basename(rel) == "command_names.def":
                break
        for top, dirs, files in os.walk(os.path.join(ROOT, "src")):
            if "command_names.def" in files:
                with open(os.path.join(top, "command_names.def"), encoding="utf-8") as f:
                    rows = re.findall(r"^ZV_COMMAND\((\w+),\s*(\d+),\s*(sync|async)\)", f.read(), re.M)
                return {name: (int(owner), mode) for name, owner, mode in rows}
        sys.exit("command_names.def not found under src/")

    def registrations(self):
        rows = []
        pat = re.compile(r"\b\w+\.add\(\s*\"(\w+)\"\s*,\s*(?:cmd::)?Mode::(Sync|Async)\s*,\s*&?\s*([\w:]+)\s*\)")
        for rel, text in self.texts.items():
            for m in pat.finditer(text):
                rows.append((m.group(1), m.group(2).lower(), m.group(3).split("::")[-1], rel))
        return rows

    def functions(self):
        """{name: [(file, context parameter, parameter list, offset of the body)]} of every
        function taking a Ctx&."""
        if not hasattr(self, "_functions"):
            self._functions = {}
            sig = re.compile(r"\b(\w+)\s*\(([^;{()]*\bCtx\s*&[^;{()]*)\)\s*(?:const\s*)?\{")
            for rel, text in self.texts.items():
                if "Ctx" not in text:
                    continue
                for m in sig.finditer(text):
                    ctx = re.search(r"\bCtx\s*&\s*(\w*)", m.group(2)).group(1)
                    self._functions.setdefault(m.group(1), []).append((rel, ctx, m.group(2), m.end() - 1))
        return self._functions

    def find_function(self, name, near):
        """(file, parameter name of the context, body text, parameter list) of a function
        taking a Ctx&, the one in the registering file first, then in its folder, then anywhere."""
        found = self.functions().get(name)
        if not found:
            return None
        near_dir = os.path.dirname(near)
        rel, ctx, params, at = sorted(found, key=lambda f: (f[0] != near, os.path.dirname(f[0]) != near_dir))[0]
        return rel, ctx or "__unnamed__", block_after(self.texts[rel], at), params

    def records(self):
        """{type name: [(file, offset)]} of struct and class bodies and of functions that read
        one from JSON."""
        if not hasattr(self, "_records"):
            self._records = {}
            pat = re.compile(r"\b(?:struct|class)\s+([A-Z]\w*)\b[^;{()]*\{|"
                             r"Result<([A-Z]\w*)>\s+\w*(?:from_json|read_|parse_)\w*\s*\(\s*const\s+"
                             r"(?:zv::)?(?:ordered_)?json\s*&\s*\w+\s*\)\s*\{|"
                             r"Result<([A-Z]\w*)>\s+\3::from_json\s*\([^)]*\)\s*\{")
            for rel, text in self.texts.items():
                for m in pat.finditer(text):
                    self._records.setdefault(m.group(1) or m.group(2) or m.group(3), []).append(
                        (rel, m.end() - 1, bool(m.group(1))))
        return self._records

    def record_fields(self, type_name):
        """The keys read by the from_json of a record type, or None when none is found."""
        base = re.sub(r"^(?:std::)?(?:optional|vector)<(.*)>$", r"\1", type_name.strip())
        base = base.split("::")[-1]
        for rel, at, is_type in self.records().get(base, []):
            body = block_after(self.texts[rel], at)
            if is_type:
                fj = re.search(r"from_json\s*\([^)]*\)\s*\{", body)
                if not fj:
                    continue
                body = block_after(body, fj.end() - 1)
            keys = keys_in(body) or self.visited_keys(rel, body)
            if keys:
                return keys
        return None

    def visited_keys(self, rel, body):
        """The keys of a field visitor the reader calls (a function of the same file that hands
        each key to a callback: `f("key", member)`)."""
        text = self.texts[rel]
        for name in re.findall(r"\b([a-z_]\w*)\s*\(", body):
            m = re.search(r"\bvoid\s+" + name + r"\s*\(([^;{()]*)\)\s*\{", text)
            if not m:
                continue
            callback = re.findall(r"&&?\s*(\w+)\s*$", m.group(1))
            if callback:
                keys = re.findall(r"\b" + callback[0] + r"\(\s*\"([A-Za-z_]\w*)\"\s*,",
                                  block_after(text, m.end() - 1))
                if keys:
                    return keys
        return None


KEY_CALLS = re.compile(r"(\.(?:req|opt|value|at|find|contains|count)\s*(?:<[^()]*>)?\s*\(|"
                       r"\b\w*field\s*(?:<[^()]*>)?\s*\(|\[)\s*\"([A-Za-z_]\w*)\"(\s*,\s*false)?")


def keys_in(body):
    """The keys a reader takes, in order; an optional one ends in "?"."""
    keys, names = [], set()
    for call, key, false in KEY_CALLS.findall(body):
        if key in names:
            continue
        names.add(key)
        optional = call.startswith((".opt", ".value", ".find", ".contains", ".count")) or \
            call.startswith("opt_") or bool(false)
        keys.append(key + ("?" if optional else ""))
    return keys


def split_top(text):
    """The comma-separated parts of an argument or parameter list, nested brackets kept whole."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "(<[{":
            depth += 1
        elif ch in ")>]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def call_args(text, i):
    """The argument list of the call whose "(" is at text[i]."""
    return text[i + 1:matching(text, i, "(", ")")]


def bind(params, args):
    """{parameter name: literal} for the text parameters of a helper that a call or a default
    gives a literal."""
    out = {}
    given = split_top(args)
    for k, decl in enumerate(split_top(params)):
        decl, _, default = decl.partition("=")
        name = re.findall(r"(\w+)\s*$", decl.strip())
        if not name:
            continue
        value = given[k] if k < len(given) else default.strip()
        lit = re.fullmatch(r"\"(\w+)\"", value.strip())
        if lit:
            out[name[0]] = lit.group(1)
    return out


def scan_body(tree, rel, param, body, seen, bindings=None, problems=None, name=""):
    """Argument reads (key, required, type), states and whether bytes are taken."""
    args, states, takes_bytes = [], [], False
    bindings = bindings or {}
    p = re.escape(param)
    for m in re.finditer(r"\b" + p + r"\.(req|opt|state)\s*<", body):
        t, end = template_arg(body, m.end() - 1)
        k = re.match(r"\s*\(\s*(?:\"(\w+)\"|(\w+)\s*\))", body[end:])
        key = k and (k.group(1) or bindings.get(k.group(2)))
        if not key:
            if problems is not None:
                problems.append("%s: a key read in %s is not a literal the generator can follow" % (name, rel))
            continue
        if m.group(1) == "state":
            states.append(t.split("::")[-1])
            continue
        required = m.group(1) == "req" and not t.startswith(("std::optional", "optional"))
        if m.group(1) == "req" and t.startswith(("std::optional", "optional")):
            t = re.sub(r"^(?:std::)?optional<(.*)>$", r"\1", t)
        args.append((key, required, t))
    if re.search(r"\b" + p + r"\.(has_bytes|bytes)\(", body):
        takes_bytes = True
    for m in re.finditer(r"\b([a-z_]\w*)\s*(?:<[^()]*>)?(\()\s*" + p + r"\s*[,)]", body):
        helper = m.group(1)
        if helper in ("if", "while", "for", "return", "switch"):
            continue
        found = tree.find_function(helper, rel)
        if not found:
            continue
        helper_bindings = bind(found[3], call_args(body, m.start(2)))
        visit = (helper, tuple(sorted(helper_bindings.items())))
        if visit in seen:
            continue
        seen.add(visit)
        a, s, b = scan_body(tree, found[0], found[1], found[2], seen, helper_bindings, problems, name)
        args += [x for x in a if x[0] not in [y[0] for y in args]]
        states += [x for x in s if x not in states]
        takes_bytes = takes_bytes or b
    return args, states, takes_bytes


def type_name(t):
    t = t.replace("std::", "")
    simple = {"string": "text", "bool": "boolean", "int": "integer", "int64_t": "integer",
              "uint32_t": "integer", "int32_t": "integer", "uint64_t": "integer", "double": "number",
              "float": "number", "json": "any JSON", "ordered_json": "any JSON", "size_t": "integer",
              "fs::path": "text (path)", "filesystem::path": "text (path)", "long": "integer",
              "uint8_t": "integer", "int64": "integer", "unsigned": "integer"}
    if t in simple:
        return simple[t]
    m = re.fullmatch(r"vector<(.*)>", t)
    if m:
        return "list of " + type_name(m.group(1))
    m = re.fullmatch(r"optional<(.*)>", t)
    if m:
        return type_name(m.group(1))
    m = re.fullmatch(r"map<string,\s*(.*)>", t)
    if m:
        return "object of " + type_name(m.group(1))
    return "record `" + t.split("::")[-1] + "`"


def read_notes(path):
    """{command: text} from the hand-written notes."""
    notes, name = {}, None
    if not os.path.exists(path):
        return notes
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^### (\S+)\s*$", line)
            if m:
                name = m.group(1)
                notes[name] = []
            elif name is not None:
                notes[name].append(line.rstrip("\n"))
    return {k: "\n".join(v).strip() for k, v in notes.items()}


def example_lines(note):
    return re.findall(r"^\s*(\{\"id\".*\})\s*$", note, re.M)


def documented_keys(note):
    """Argument keys a note names: each `key` or `wrapper.key` before the colon of a list item
    that starts with one."""
    keys = []
    for head in re.findall(r"^- (`[^:]*):", note, re.M):
        keys += re.findall(r"`([\w.]+)`", head)
    return keys


def collect(tree):
    table = tree.table()
    commands, problems = {}, []
    for name, mode, body_name, rel in tree.registrations():
        if name in commands:
            problems.append("%s registered twice (%s, %s)" % (name, commands[name]["file"], rel))
            continue
        if name not in table:
            problems.append("%s (%s) is not in the table of command names" % (name, rel))
            continue
        if table[name][1] != mode:
            problems.append("%s registered %s but listed %s" % (name, mode, table[name][1]))
        found = tree.find_function(body_name, rel)
        if found:
            args, states, takes_bytes = scan_body(tree, found[0], found[1], found[2], set(),
                                                  problems=problems, name=name)
            body_file = found[0]
        else:
            args, states, takes_bytes, body_file = [], [], False, None
            problems.append("%s: body %s not found" % (name, body_name))
        aliases = dict(re.findall(r"\busing\s+(\w+)\s*=\s*([^;]+);", tree.texts[body_file or rel]))
        args = [(k, r, aliases.get(t, t).strip()) for k, r, t in args]
        args = [(k, False, re.sub(r"^(?:std::)?optional<(.*)>$", r"\1", t)) if t.startswith(("std::optional", "optional"))
                else (k, r, t) for k, r, t in args]
        records = {}
        for key, _, t in args:
            fields = tree.record_fields(t)
            if fields:
                records[key] = fields
        commands[name] = {"mode": table[name][1], "owner": table[name][0], "file": rel,
                          "body_file": body_file, "args": args, "states": states,
                          "bytes": takes_bytes, "records": records}
    return commands, problems


# Event names hold a separator; a bare word given to an emit helper is a step, not an event.
EVENT_NAME = r"[a-z][a-z0-9]*(?:[_-][a-z0-9_-]+(?::[a-z0-9_/-]+)?|:[a-z0-9_/-]+|://[a-z-]+)"
EVENT_CONST = re.compile(r"\bk\w*Event\w*\s*(?:=|\{)\s*\"(" + EVENT_NAME + r")\"")


def emitters(tree):
    """The names of `emit` and of the helpers that hand a text parameter on to it as the event."""
    names = {"emit"}
    sig = re.compile(r"\b(emit\w+)\s*\(([^;{()]*)\)\s*(?:const\s*)?\{")
    for text in tree.texts.values():
        for m in sig.finditer(text):
            params = re.findall(r"(?:char\s*\*|string(?:_view)?\s*&?)\s*(\w+)\s*(?:,|$)", m.group(2))
            body = block_after(text, m.end() - 1)
            if any(re.search(r"\bemit\s*\(\s*(?:[\w.>-]+(?:\(\))?\s*,\s*)?" + p + r"\b", body) for p in params):
                names.add(m.group(1))
    return names


def collect_events(tree):
    """{event: [areas that emit it]}: names given to an emit call or to an event constant."""
    call = re.compile(r"\b(?:" + "|".join(sorted(emitters(tree))) +
                      r")\s*\(\s*(?:[\w.>*-]+(?:\(\))?\s*,\s*)?\"(" + EVENT_NAME + r")\"")
    events = {}
    for rel, text in tree.texts.items():
        for m in list(call.finditer(text)) + list(EVENT_CONST.finditer(text)):
            areas = events.setdefault(m.group(1), [])
            if area_of(rel) not in areas:
                areas.append(area_of(rel))
    return {k: sorted(v) for k, v in sorted(events.items())}


def render_events(events, notes):
    out = ["<!-- Generated by scripts/commands_reference.py from the code and docs/event_notes.md;"
           " edit those, not this file. -->",
           "# Events", "",
           "Events go to every client connected to the bridge, one line each: "
           "`{\"event\":\"<name>\",\"payload\":<value>}`. They come unasked, between answers; a "
           "client reads lines until the answer with its call's `id` and keeps the events it "
           "meets on the way. Below, each event the code emits, the part of the code that emits "
           "it, and for the described ones when it comes and what its payload holds.", "",
           "%d events; %d described." % (len(events), sum(1 for e in events if e in notes)), ""]
    for name, areas in events.items():
        out.append("## `%s`" % name)
        out.append("")
        out.append("*emitted by " + ", ".join(areas) + "*")
        out.append("")
        if notes.get(name):
            out.append(notes[name])
            out.append("")
    return "\n".join(out).rstrip() + "\n"


def area_of(rel):
    parts = rel.split("/")
    if parts[0] == "src":
        parts = parts[1:]
    return "/".join(parts[:-1]) if len(parts) > 2 else parts[0]


def render(commands, notes):
    areas = {}
    for name, c in commands.items():
        areas.setdefault(area_of(c["file"]), []).append(name)
    described = sum(1 for n in commands if n in notes)
    out = ["<!-- Generated by scripts/commands_reference.py from the code and docs/command_notes.md;"
           " edit those, not this file. -->",
           "# Command reference", "",
           "Every command the page can call over the bridge: one JSON object a line on the bridge "
           "socket, `{\"id\":N,\"cmd\":\"<name>\",\"args\":{...}}`, answered "
           "`{\"id\":N,\"ok\":<value>}` or `{\"id\":N,\"err\":\"<text>\"}`. The bridge and the "
           "`preview` scheme are described in [bridge.md](bridge.md), the events in "
           "[events.md](events.md).", "",
           "For each command: its mode (a synchronous command is answered from the calling "
           "thread, an asynchronous one from a task of its own; both are called the same way), "
           "the argument keys its body reads with their types (required unless marked optional), "
           "the keys of an argument record where the argument is one, and the shared states it "
           "needs (a state that is not there yet, the catalogue's before `catalog_open` or "
           "`catalog_create`, answers the framework's text). A missing or mistyped argument "
           "answers `invalid args `<key>` for command `<name>`: …`.", "",
           "%d commands; %d with a hand-written description (answer, events, example), the others "
           "with the facts the code gives." % (len(commands), described), ""]
    out.append("## Contents")
    out.append("")
    for area in sorted(areas):
        out.append("- [%s](#%s) (%d)" % (area, re.sub(r"[^a-z0-9_ -]", "", area.lower()).replace(" ", "-"),
                                        len(areas[area])))
    out.append("")
    for area in sorted(areas):
        out.append("## " + area)
        out.append("")
        for name in sorted(areas[area]):
            c = commands[name]
            out.append("### " + name)
            out.append("")
            facts = ["%s" % ("asynchronous" if c["mode"] == "async" else "synchronous")]
            if c["states"]:
                facts.append("states: " + ", ".join("`%s`" % s for s in c["states"]))
            out.append("*" + "; ".join(facts) + "*")
            out.append("")
            if c["bytes"]:
                out.append("Takes a raw bytes payload (`\"bytes\":\"<base64>\"` in place of `args`).")
                out.append("")
            if c["args"]:
                out.append("| key | type | |")
                out.append("|---|---|---|")
                for key, required, t in c["args"]:
                    kind = type_name(t)
                    if key in c["records"]:
                        kind += ": " + ", ".join("`%s`" % f for f in c["records"][key])
                    out.append("| `%s` | %s | %s |" % (key, kind, "" if required else "optional"))
            elif not c["bytes"]:
                out.append("No arguments.")
            out.append("")
            if name in notes and notes[name]:
                out.append(notes[name])
                out.append("")
    return "\n".join(out).rstrip() + "\n"


def fields_of(command, key):
    return [f.rstrip("?") for f in command["records"][key]]


def check_notes(commands, notes):
    problems = []
    for name, note in notes.items():
        if name not in commands:
            problems.append("notes: %s is not a registered command" % name)
            continue
        c = commands[name]
        read = {k for k, _, _ in c["args"]}
        for dotted in documented_keys(note):
            head, _, field = dotted.partition(".")
            if head not in read:
                problems.append("notes: %s documents `%s`, which its body does not read" % (name, dotted))
            elif field and head in c["records"] and field not in fields_of(c, head):
                problems.append("notes: %s documents `%s`, which its record does not read" % (name, dotted))
        for line in example_lines(note):
            try:
                msg = json.loads(line)
            except ValueError as e:
                problems.append("notes: %s example is not JSON: %s" % (name, e))
                continue
            if msg.get("cmd") != name:
                problems.append("notes: %s example calls %r" % (name, msg.get("cmd")))
            args = msg.get("args", {})
            for key, value in args.items():
                if key not in read:
                    problems.append("notes: %s example passes `%s`, which its body does not read" % (name, key))
                elif isinstance(value, dict) and key in c["records"]:
                    for field in value:
                        if field not in fields_of(c, key):
                            problems.append("notes: %s example passes `%s.%s`, which its record does not read"
                                            % (name, key, field))
            for key, required, _ in c["args"]:
                if required and key not in args and not c["bytes"]:
                    problems.append("notes: %s example leaves out the required `%s`" % (name, key))
    return problems


def main():
    global ROOT
    args = sys.argv[1:]
    if "--root" in args:
        ROOT = os.path.abspath(args[args.index("--root") + 1])
    out_path = os.path.join(ROOT, "docs", "COMMANDS.md")
    tree = Tree()
    commands, problems = collect(tree)
    notes = read_notes(os.path.join(ROOT, "docs", "command_notes.md"))
    problems += check_notes(commands, notes)
    events = collect_events(tree)
    event_notes = read_notes(os.path.join(ROOT, "docs", "event_notes.md"))
    problems += ["event notes: %s is emitted nowhere" % e for e in event_notes if e not in events]
    pages = {out_path: render(commands, notes),
             os.path.join(ROOT, "docs", "events.md"): render_events(events, event_notes)}
    if "--check" in args:
        for path, text in pages.items():
            try:
                with open(path, encoding="utf-8") as f:
                    current = f.read()
            except FileNotFoundError:
                current = ""
            if current == text:
                continue
            name = os.path.relpath(path, ROOT)
            if path == out_path:
                have = set(re.findall(r"^### (\w+)$", current, re.M))
                for n in sorted(set(commands) - have):
                    problems.append("%s is registered but missing from %s" % (n, name))
                for n in sorted(have - set(commands)):
                    problems.append("%s is in %s but not registered" % (n, name))
            problems.append("%s is not what the code gives: run scripts/commands_reference.py" % name)
    else:
        for path, text in pages.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
