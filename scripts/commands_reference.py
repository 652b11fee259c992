#!/usr/bin/env python3
"""Writes the command reference, docs/COMMANDS.md, docs/records.md and docs/events.md, from the
code and the hand-written notes.

From the code: every registered command (the `.add("name", Mode::..., body)` rows of the
subsystems, wherever they stand in the tree), its mode from the table of command names, the
argument keys its body reads (`c.req<T>("key")`, `c.opt<T>("key")`, also through helpers that
take the context), the shared states it needs, its answer (followed from the body's returns:
a declared result type, a record's to_json, the keys written into the object returned), the
records its arguments take and its answers give (the keys a record's reader and writer name,
with the members' types and defaults), and the events emitted. From docs/command_notes.md,
docs/record_notes.md and docs/event_notes.md: the human part (meaning, values, answers the
code does not show, payloads).

    commands_reference.py           rewrites the three pages
    --root DIR                      another source tree (the script's own by default)
    commands_reference.py --check   fails when a page is not what the code gives, a note names a
                                    command, a key or a record field the code does not know, a
                                    record has no fields, a command no answer, or an event no
                                    payload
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
                             r"Result<([A-Z]\w*)>\s+(\w+)::from_json\s*\([^)]*\)\s*\{")
            for rel, text in self.texts.items():
                aliases = dict(re.findall(r"\busing\s+(\w+)\s*=\s*(?:[\w]+::)*(\w+)\s*;", text))
                for m in pat.finditer(text):
                    if m.group(3) and aliases.get(m.group(3), m.group(3)) != aliases.get(m.group(4), m.group(4)):
                        continue
                    name = m.group(1) or m.group(2) or aliases.get(m.group(3), m.group(3))
                    self._records.setdefault(name, []).append((rel, m.end() - 1, bool(m.group(1))))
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


    def type_body(self, name):
        """(file, body) of the struct or class `name`, or None."""
        for rel, at, is_type in self.records().get(name, []):
            if is_type:
                return rel, block_after(self.texts[rel], at)
        return None

    def reader_text(self, name):
        """(file, text) of the reader of record `name`: its from_json (in the struct or out of
        it) or a `Result<T> read_…(const json&)`, with the tables and visitors it names."""
        for rel, at, is_type in self.records().get(name, []):
            body = block_after(self.texts[rel], at)
            if is_type:
                fj = re.search(r"from_json\s*\([^)]*\)\s*\{", body)
                if not fj:
                    continue
                body = block_after(body, fj.end() - 1)
            return rel, "\n".join([body] + referenced_blocks(self.texts[rel], body))
        return None

    def writer_text(self, name):
        """(file, text) of record `name`'s to_json, with the visitors it names, or None."""
        pat = re.compile(r"\b" + name + r"::to_json\s*\(\s*\)\s*const\s*\{")
        for rel, text in self.texts.items():
            if name + "::to_json" not in text:
                continue
            m = pat.search(text)
            if m:
                body = block_after(text, m.end() - 1)
                return rel, "\n".join([body] + referenced_blocks(text, body))
        found = self.type_body(name)
        if found:
            m = re.search(r"\bto_json\s*\(\s*\)\s*const\s*\{", found[1])
            if m:
                return found[0], block_after(found[1], m.end() - 1)
        return None

    def record(self, name):
        """A record type as the code knows it: {"name", "file", "reads", "writes", "fields":
        [{"key", "required", "type", "default", "read", "written"}]}, or None when the code
        names no key of it."""
        if not hasattr(self, "_record_cache"):
            self._record_cache = {}
        if name in self._record_cache:
            return self._record_cache[name]
        self._record_cache[name] = None
        body = self.type_body(name)
        members = members_of(body[1]) if body else {}
        fields, order = {}, []

        def field(key):
            if key not in fields:
                fields[key] = {"key": key, "required": None, "type": None, "default": None,
                               "read": False, "written": False}
                order.append(key)
            return fields[key]

        reader = self.reader_text(name)
        if reader:
            for pat, take in READ_PATTERNS:
                for m in pat.finditer(reader[1]):
                    key, required, member = take(m)
                    f = field(key)
                    f["read"] = True
                    if member in members:
                        f["type"], f["default"] = members[member]
                    if f["required"] is None and required is not None:
                        f["required"] = required
            for f in fields.values():
                if f["type"] and re.match(r"(?:std::)?optional<", f["type"]):
                    f["required"] = False
        writer = self.writer_text(name)
        if writer:
            for m in WRITE_PATTERN.finditer(writer[1]):
                key = m.group(1) or m.group(3) or m.group(5)
                expr = m.group(2) or m.group(4) or m.group(6) or ""
                f = field(key)
                f["written"] = True
                ids = [i for i in re.findall(r"\b([a-z_]\w*)\b", expr) if i in members]
                if ids and not f["type"]:
                    f["type"], f["default"] = members[ids[0]]
                if not f["type"]:
                    f["type"] = literal_type(expr)
        if not fields:
            return None
        rec = {"name": name, "file": (reader or writer)[0], "decl": body[0] if body else None,
               "scope": body[1] if body else None,
               "reads": bool(reader),
               "writes": bool(writer), "fields": [fields[k] for k in order]}
        self._record_cache[name] = rec
        return rec

    def return_type(self, fname):
        """The declared result of a function: "Status", the T of Result<T>, or None."""
        if not hasattr(self, "_returns"):
            self._returns = {}
            pat = re.compile(r"(?:^|[\s;{}])(Status|Result\s*<)")
            for text in self.texts.values():
                for m in pat.finditer(text):
                    if m.group(1) == "Status":
                        t, end = "Status", m.end()
                    else:
                        t, end = template_arg(text, m.end() - 1)
                    d = re.match(r"\s+(?:[\w]+::)*(\w+)\s*\(", text[end:])
                    if d:
                        self._returns.setdefault(d.group(1), t)
        return self._returns.get(fname)

    def function_body(self, fname, near):
        """(file, body) of a function defined with that name, the nearest first."""
        pat = re.compile(r"(?:\b(?!return\b|else\b|new\b)[\w:]+|>)\s+(?:\w+::)*" + fname + r"\s*\(")
        found = []
        for rel, text in self.texts.items():
            if fname not in text:
                continue
            for m in pat.finditer(text):
                close = matching(text, m.end() - 1, "(", ")")
                after = re.match(r"\s*(?:const\s*)?\{", text[close + 1:])
                if after:
                    found.append((rel, close + 1 + after.end() - 1))
        if not found:
            return None
        rel, at = sorted(found, key=lambda f: (f[0] != near, os.path.dirname(f[0]) != os.path.dirname(near)))[0]
        return rel, block_after(self.texts[rel], at)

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


# ---- records, answers and payloads ---------------------------------------------------------

SIMPLE_RESULT = {"Status": "null"}

# How a reader names a key and the member it fills: FieldReader chains, field visitors, field
# tables and field specs.
READ_PATTERNS = [
    (re.compile(r"\.(req|opt)\s*(?:<[^()]*>)?\s*\(\s*\"([A-Za-z_]\w*)\"\s*,\s*(?:\w+\s*(?:\.|->)\s*)?(\w+)\s*(,\s*false)?\s*\)"),
     lambda m: (m.group(2), m.group(1) == "req", m.group(3))),
    (re.compile(r"\{\s*\"([A-Za-z_]\w*)\"\s*,\s*(?:nullptr|&\s*[\w:]*::(\w+))\s*\}"),
     lambda m: (m.group(1), None, m.group(2))),
    (re.compile(r"\b\w*field\s*<\s*&\s*[\w:]*::(\w+)\s*>\s*\(\s*\"([A-Za-z_]\w*)\"\s*(,\s*true)?"),
     lambda m: (m.group(2), bool(m.group(3)), m.group(1))),
    (re.compile(r"\b([a-z_]\w*field)\s*\(\s*\"([A-Za-z_]\w*)\"\s*,\s*(?:(true|false)\s*,\s*)?\w+\s*(?:\.|->)\s*(\w+)\s*\)"),
     lambda m: (m.group(2), m.group(3) == "true" if m.group(3) else not m.group(1).startswith("opt"),
                m.group(4))),
    (re.compile(r"\b[a-z_]\w*\s*\(\s*\"([A-Za-z_]\w*)\"\s*,\s*\w+\s*(?:\.|->)\s*(\w+)\s*\)"),
     lambda m: (m.group(1), False, m.group(2))),
    (re.compile(r"\.(at|value|find|contains|count)\s*\(\s*\"([A-Za-z_]\w*)\"|\[\s*\"([A-Za-z_]\w*)\"\s*\]"),
     lambda m: (m.group(2) or m.group(3), m.group(1) == "at" or bool(m.group(3)), None)),
]
WRITE_PATTERN = re.compile(r"\[\s*\"([A-Za-z_]\w*)\"\s*\]\s*=\s*([^;]+);|"
                           r"\{\s*\"([A-Za-z_]\w*)\"\s*,\s*([^{}]*(?:\{[^{}]*\}[^{}]*)*)\}|"
                           r"\b(?:emplace|push_back)\s*\(\s*\"([A-Za-z_]\w*)\"\s*,\s*([^;]*)\)\s*;")


def literal_type(expr):
    """The C++ type of a value written as a literal or a test (`true`, `!error`, `"x"`,
    `nullptr`), or None."""
    e = strip_move(expr.strip())
    if re.fullmatch(r"true|false|!\s*[\w.>-]+|[\w.]+\s*(?:==|!=|<=|>=|<|>)\s*[\w.]+", e):
        return "bool"
    if re.fullmatch(r"\"[^\"]*\"", e):
        return "std::string"
    if e == "nullptr":
        return "std::nullptr_t"
    return None


def referenced_blocks(text, body):
    """The brace blocks of the same file that a body names: field tables (`kX[] = {…}`) and
    functions (a visitor), so that a reader that hands its keys to one is read whole."""
    out = []
    for name in sorted(set(re.findall(r"\b([A-Za-z_]\w*)\b", body))):
        if re.search(r"\b" + name + r"\s*\[\s*\w*\s*\]\s*=\s*\{", body):
            continue  # a table of the body itself
        m = re.search(r"\b" + name + r"\s*\[\s*\w*\s*\]\s*=\s*\{", text) or \
            re.search(r"\bvoid\s+" + name + r"\s*\([^;{()]*&&[^;{()]*\)\s*\{", text)
        if m:
            out.append(block_after(text, m.end() - 1))
    return out


def members_of(struct_body):
    """{member: (type, default)} of a struct body: `T a = 1, b;`, `T a{1};`."""
    out = {}
    depth, cur, inner = 0, "", struct_body[1:-1]
    statements = []
    for ch in inner:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
            if depth == 0:
                cur = "" if "(" in cur else cur + ch
                continue
        if depth == 0 and ch == ";":
            statements.append(cur.strip())
            cur = ""
        else:
            cur += ch
    for st in statements:
        st = re.sub(r"^(?:public|private|protected)\s*:\s*", "", st)
        if not st or re.match(r"(static|using|friend|enum|struct|class|template|typedef)\b", st) or \
                re.search(r"\)\s*(?:const)?\s*(?:=\s*\w+)?$", st) or "operator" in st:
            continue
        parts = split_top(st)
        m = re.match(r"((?:const\s+)?[\w:]+(?:\s*<.*>)?(?:\s*[*&])?)\s+(\w+)\s*(.*)$", parts[0], re.S)
        if not m:
            continue
        t = m.group(1)
        decls = [m.group(2) + " " + m.group(3)] + parts[1:]
        for d in decls:
            dm = re.match(r"\s*(\w+)\s*(?:=\s*(.+)|\{(.*)\})?\s*$", d, re.S)
            if dm:
                default = (dm.group(2) or dm.group(3) or "").strip()
                out[dm.group(1)] = (t.strip(), default if default else None)
    return out

JSONISH = {"json", "ordered_json", "nlohmann::json", "nlohmann::ordered_json", "zv::json", "zv::ordered_json",
           "TextAnswer", "cmd::TextAnswer", "Out", "Json"}


def strip_move(e):
    e = e.strip()
    while True:
        m = re.fullmatch(r"(?:std::)?move\s*\((.*)\)", e, re.S)
        if not m:
            return e
        e = m.group(1).strip()


def top_keys(init):
    """The keys of a `{{"k", v}, …}` initialiser, at its first level of pairs."""
    keys, depth, i = [], 0, 0
    while i < len(init):
        ch = init[i]
        if ch == '"':
            j = i + 1
            while j < len(init) and init[j] != '"':
                j += 2 if init[j] == "\\" else 1
            if depth == 2 and re.match(r"\s*,", init[j + 1:]) and re.fullmatch(r"[A-Za-z_]\w*", init[i + 1:j]) \
                    and re.search(r"\{\s*$", init[:i]):
                keys.append(init[i + 1:j])
            i = j + 1
            continue
        if ch in "{(":
            depth += 1 if ch == "{" else 0
        elif ch == "}":
            depth -= 1
        i += 1
    return keys


class Shape:
    """What an answer or a payload is: a text for people, and the records it names."""

    def __init__(self, text, records=()):
        self.text, self.records = text, list(records)


def shape_of_type(tree, t, seen):
    t = re.sub(r"\s+", " ", t.replace("const ", "").replace("&", "")).strip()
    t = re.sub(r"^(?:zv::|std::)", "", t)
    if t in ("Status", "void"):
        return Shape("null")
    m = re.fullmatch(r"(?:std::)?(?:vector|deque|list)<(.*)>", t)
    if m:
        inner = shape_of_type(tree, m.group(1), seen)
        return inner and Shape("list of " + inner.text, inner.records)
    m = re.fullmatch(r"(?:std::)?optional<(.*)>", t)
    if m:
        inner = shape_of_type(tree, m.group(1), seen)
        return inner and Shape(inner.text + " or null", inner.records)
    if t.split("::")[-1] in JSONISH:
        return None
    simple = type_name(t)
    if not simple.startswith("record"):
        return Shape(simple)
    name = t.split("::")[-1]
    if tree.record(name) and tree.record(name)["writes"]:
        return Shape("record %s" % record_link(name), [name])
    return None


def record_link(name):
    return "[`%s`](records.md#%s)" % (name, name.lower())


WRAPPER = r"\b%s\s*\(\s*(?:const\s+)?(?:Result\s*<\s*T\s*>|Status|Result\s*<\s*std::vector\s*<\s*T\s*>\s*>)"


def is_wrapper(tree, name, rel):
    text = tree.texts.get(rel, "")
    if re.search(WRAPPER % name, text):
        return True
    return name in ("answer", "record_answer", "list_answer")


def split_ternary(e):
    """(then, else) of a top-level `c ? a : b`, or None."""
    depth, q = 0, None
    for i, ch in enumerate(e):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == '"':
            return None if q is None and '"' in e[:i] and False else None
        elif depth == 0 and ch == "?" and q is None:
            q = i
        elif depth == 0 and ch == ":" and q is not None and e[i - 1] != ":" and e[i + 1:i + 2] != ":":
            return e[q + 1:i].strip(), e[i + 1:].strip()
    return None


def shape_of_expr(tree, rel, body, e, seen, depth):
    e = strip_move(e)
    if depth > 4:
        return None
    if '"' not in e:
        both = split_ternary(e)
        if both:
            shapes = [shape_of_expr(tree, rel, body, x, seen, depth + 1) for x in both]
            if None in shapes:
                return None
            texts = list(dict.fromkeys(x.text for x in shapes))
            return Shape(" or ".join(texts), [r for x in shapes for r in x.records])
    m = re.fullmatch(r"(?:ordered_)?json\s*\((.*)\)", e, re.S)
    if m and re.search(r"[!=<>]=|\s[<>]\s|&&|\|\||^!", m.group(1)) and '"' not in m.group(1):
        return Shape("boolean")
    if m and re.search(r"(?:\.|->)(?:string|filename)\s*\(\s*\)$", m.group(1).strip()):
        return Shape("text")
    if re.fullmatch(r"(?:(?:ordered_)?json\s*\(\s*nullptr\s*\)|nullptr|(?:ordered_)?json\s*\(\s*\)|\{\s*\})", e):
        return Shape("null")
    if re.fullmatch(r"true|false|(?:ordered_)?json\s*\(\s*(?:true|false)\s*\)", e):
        return Shape("boolean")
    if re.fullmatch(r"\"[^\"]*\"", e):
        return Shape("text")
    m = re.fullmatch(r"(?:(?:zv::)?(?:ordered_)?json|obj)\s*(?:\(\s*)?(\{.*\})\s*\)?", e, re.S)
    if m:
        keys = top_keys(m.group(1))
        return Shape("object: " + ", ".join("`%s`" % k for k in keys)) if keys else None
    m = re.fullmatch(r"(?:\w*array\w*|(?:ordered_)?json)\s*\(\s*(?:std::move\s*\()?\s*(\w+)\s*\)?\s*\)", e)
    if m and re.search(r"\b" + m.group(1) + r"\s*,[^;]*\.\s*query_all\s*\(|\b" + m.group(1) +
                       r"\s*=[^;]*\.\s*query_all\s*\(", body):
        keys = list(dict.fromkeys(re.findall(r"\b\w+\s*\[\s*\"([A-Za-z_]\w*)\"\s*\]\s*=", body)))
        return Shape("list of objects: " + ", ".join("`%s`" % k for k in keys) if keys else "list")
    m = re.fullmatch(r"(?:(?:zv::)?(?:ordered_)?json::array|(?:ordered_)?json\s*\(\s*(?:ordered_)?json::array)\s*\(.*", e, re.S)
    if m:
        return Shape("list")
    m = re.fullmatch(r"([\w.]+)\s*(?:\.|->)\s*to_json\s*\(\s*\)", e)
    if m:
        t = declared_type(tree, rel, body, m.group(1).split(".")[0])
        return t and shape_of_type(tree, t, seen)
    m = re.fullmatch(r"(?:[\w:]+::)?(\w+)\s*\(.*\)\s*(?:\.|->)\s*to_json\s*\(\s*\)", e, re.S)
    if m:
        t = tree.return_type(m.group(1))
        if t is None:
            t = plain_return_type(tree, m.group(1))
        return t and shape_of_type(tree, re.sub(r"^(?:std::)?optional<(.*)>$", r"\1", t), seen)
    m = re.fullmatch(r"(?:cmd::)?(\w+)\s*(<[^()]*>)?\s*\((.*)\)", e, re.S)
    if m and matching(e, e.index("(", m.start(3) - 1), "(", ")") == len(e) - 1:
        fname, inner = m.group(1), m.group(3).strip()
        if is_wrapper(tree, fname, rel):
            im = re.fullmatch(r"(?:[\w:]+::)?(\w+)\s*(?:<[^()]*>)?\s*\((.*)\)", strip_move(inner), re.S)
            if im:
                s = shape_of_call(tree, rel, im.group(1), seen, depth)
            else:
                t = declared_type(tree, rel, body, strip_move(inner))
                s = t and shape_of_type(tree, t, seen)
            if s and fname.startswith("list") and not s.text.startswith("list"):
                s = Shape("list of " + s.text, s.records)
            return s
        if re.search(r"to_json\s*\(\s*\)\s*$", inner) and tree.return_type(fname) is None:
            return shape_of_expr(tree, rel, body, inner, seen, depth + 1)
        if fname in ("json", "ordered_json"):
            t = declared_type(tree, rel, body, inner)
            return t and shape_of_type(tree, t, seen)
        return shape_of_call(tree, rel, fname, seen, depth)
    if re.fullmatch(r"\w+", e):
        keys = re.findall(r"\b" + e + r"\s*\[\s*\"([A-Za-z_]\w*)\"\s*\]\s*=", body)
        if keys:
            return Shape("object: " + ", ".join("`%s`" % k for k in dict.fromkeys(keys)))
        if re.search(r"\b" + e + r"\s*\.\s*(?:push_back|emplace_back)\s*\(", body):
            # Each element a record's to_json, of a loop over a list whose type is known.
            m = re.search(r"\b" + e + r"\s*\.\s*(?:push_back|emplace_back)\s*\(\s*(?:\w+\s*\(\s*)?(\w+)\s*(?:\.|->)\s*to_json\s*\(", body)
            loop = m and re.search(r"\bfor\s*\(\s*(?:const\s+)?auto\s*&?\s*" + m.group(1) + r"\s*:\s*\*?(\w+)\s*\)", body)
            t = loop and declared_type(tree, rel, body, loop.group(1))
            t = t and tree_alias(tree, rel, t)
            s = t and shape_of_type(tree, t, seen)
            if s and s.text.startswith("list of "):
                return s
            return Shape("list")
        t = declared_type(tree, rel, body, e)
        if t:
            return shape_of_type(tree, t, seen)
        m = re.search(r"\b(?:auto|[\w:<>]+)\s+" + e + r"\s*=\s*([^;]+);", body) or \
            re.search(r"ZV_TRY\s*\(\s*(?:const\s+)?auto\s*&?\s*" + e + r"\s*,\s*([^;]+)\)\s*;", body)
        if m:
            return shape_of_expr(tree, rel, body, m.group(1), seen, depth + 1)
    return None


def declared_type(tree, rel, body, var):
    """The type of a variable of a body: `T var`, `auto var = f(…)` (f's result), or None."""
    var = var.strip()
    if not re.fullmatch(r"\w+", var):
        return None
    m = re.search(r"(?:ZV_TRY\s*\(\s*(?:const\s+)?auto\s*&?\s*" + var + r"\s*,|\bauto\s*&?\s*" + var +
                  r"\s*=)\s*(?:std::move\()?\s*(?:[\w:]+::)?(\w+)\s*(?:<[^()]*>)?\s*\(", body)
    if m:
        t = tree.return_type(m.group(1))
        if t and t != "Status":
            return re.sub(r"^(?:std::)?optional<(.*)>$", r"\1", t)
        return None
    m = re.search(r"ZV_TRY\s*\(\s*(?:const\s+)?([A-Z][\w:]*|bool|int|double|(?:std::)?(?:string|u?int\d+_t|size_t))"
                  r"\s*&?\s*" + var + r"\s*,", body)
    if m:
        return m.group(1)
    m = re.search(r"(?:^|[;{(,]\s*)(?:const\s+)?([A-Z][\w:]*(?:<[^;()]*>)?|bool|int|double|float|"
                  r"(?:std::)?(?:string|u?int\d+_t|size_t|vector<[^;()]*>))\s*&?\s+" + var + r"\s*[;={(]", body, re.M)
    if m:
        return m.group(1)
    return None


def tree_alias(tree, rel, t):
    """A type named through a `using X = …;` of the file, as itself."""
    aliases = dict(re.findall(r"\busing\s+(\w+)\s*=\s*([^;]+);", tree.texts.get(rel, "")))
    return aliases.get(t.strip(), t).strip()


def plain_return_type(tree, fname):
    """The declared type of a function that returns a plain value (`NikonStatus f(…)`)."""
    for text in tree.texts.values():
        if fname not in text:
            continue
        m = re.search(r"(?:^|[\s;{}])([A-Z]\w*|(?:ordered_)?json)\s+(?:\w+::)*" + fname + r"\s*\(", text)
        if m:
            return m.group(1)
    return None


def shape_of_call(tree, rel, fname, seen, depth):
    t = tree.return_type(fname)
    if t is None:
        t = plain_return_type(tree, fname) or ("json" if tree.function_body(fname, rel) else None)
    if t is None:
        return None
    s = shape_of_type(tree, t, seen)
    if s:
        return s
    if (fname, depth) in seen:
        return None
    seen.add((fname, depth))
    found = tree.function_body(fname, rel)
    if not found:
        return None
    return shape_of_body(tree, found[0], found[1], seen, depth + 1)


LAMBDA = re.compile(r"\[[^\[\]\"]*\]\s*(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(?:mutable\s*)?(?:->\s*[^{;]+)?\{")


def without_lambdas(body):
    """The body with the blocks of its lambdas blanked: their returns are not the body's."""
    out, i = [], 0
    for m in LAMBDA.finditer(body):
        if m.start() < i:
            continue
        end = matching(body, m.end() - 1, "{", "}")
        out.append(body[i:m.end()])
        out.append(re.sub(r"[^\n]", " ", body[m.end():end]))
        i = end
    out.append(body[i:])
    return "".join(out)


def shape_of_body(tree, rel, body, seen=None, depth=0):
    """The answer a body gives, from its return statements; None when the code does not say."""
    seen = seen if seen is not None else set()
    shapes = []
    bare = without_lambdas(body)
    for m in re.finditer(r"\breturn\b", bare):
        end = bare.find(";", m.end())
        e = bare[m.end():end].strip()
        if not e or "take_error" in e or re.match(r"(?:zv::)?fail\s*\(", e) or e.startswith("std::unexpected"):
            continue
        if re.match(r"\[", e):
            continue
        cond = re.fullmatch(r"(\w+)\s*\?\s*(?:std::move\()?\*\1\)?\s*:\s*(.*)", e, re.S)
        if cond:
            e = cond.group(1)
        s = shape_of_expr(tree, rel, body, e, seen, depth)
        if s is None:
            return None
        if s.text not in [x.text for x in shapes]:
            shapes.append(s)
    if not shapes:
        return None
    return Shape(" or ".join(s.text for s in shapes), [r for s in shapes for r in s.records])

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


def record_base(t):
    """The record type a type names (through optional and vector), or None for a plain one."""
    t = re.sub(r"\s+", "", t.replace("const", "").replace("&", "")).replace("std::", "")
    while True:
        m = re.fullmatch(r"(?:optional|vector)<(.*)>", t)
        if not m:
            break
        t = m.group(1)
    name = t.split("::")[-1]
    return name if type_name(name).startswith("record") and re.fullmatch(r"[A-Z]\w*", name) else None


def type_name(t):
    t = re.sub(r"^const\s+|\s*&$", "", t.strip()).replace("std::", "").replace("zv::", "")
    t = re.sub(r"\s+", "", t) if "<" in t else t
    simple = {"string": "text", "bool": "boolean", "int": "integer", "int64_t": "integer",
              "uint32_t": "integer", "int32_t": "integer", "uint64_t": "integer", "double": "number",
              "float": "number", "json": "any JSON", "ordered_json": "any JSON", "size_t": "integer",
              "fs::path": "text (path)", "filesystem::path": "text (path)", "long": "integer",
              "uint8_t": "integer", "int64": "integer", "unsigned": "integer", "uint16_t": "integer",
              "int16_t": "integer", "int8_t": "integer", "uint64": "integer", "short": "integer",
              "nullptr_t": "null (always)"}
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
        # A key read twice (checked as a record, then taken raw) is one argument: its first
        # reading, the one that refuses a wrong value.
        once = {}
        for k, r, t in args:
            once.setdefault(k, (k, r, t))
        args = list(once.values())
        records, record_types = {}, {}
        for key, _, t in args:
            base = record_base(t)
            if base and base in tree.records():
                record_types[key] = base
            if base and tree.record(base):
                records[key] = [f["key"] + ("" if f["required"] else "?")
                                for f in tree.record(base)["fields"] if f["read"]]
            else:
                fields = tree.record_fields(t)
                if fields:
                    records[key] = fields
        answer = shape_of_body(tree, found[0], found[2]) if found else None
        commands[name] = {"mode": table[name][1], "owner": table[name][0], "file": rel,
                          "body_file": body_file, "args": args, "states": states,
                          "bytes": takes_bytes, "records": records, "record_types": record_types,
                          "answer": answer}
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


PAYLOAD_KEY = re.compile(r"\{\s*\"([A-Za-z_]\w*)\"\s*,|\[\s*\"([A-Za-z_]\w*)\"\s*\]\s*=|"
                         r"\.(?:req|opt)\s*\(\s*\"([A-Za-z_]\w*)\"")


def payload_keys(tree, event):
    """The keys written in the folders that emit `event`: the files naming it (or naming the
    constant that holds it), each with its whole folder (a header in include/ counts for the
    folder above it), as `{"key", …}` or `["key"] =`."""
    consts = set()
    rels = []
    for rel, text in tree.texts.items():
        if '"%s"' % event in text:
            rels.append(rel)
            consts |= set(re.findall(r"\b(k\w+)\s*(?:=|\{)\s*\"" + re.escape(event) + r"\"", text))
    for c in consts:
        rels += [rel for rel, text in tree.texts.items() if c in text]
    dirs = {re.sub(r"/include(?:/.*)?$", "", os.path.dirname(rel)) for rel in rels}
    keys = set()
    for rel, text in tree.texts.items():
        if os.path.dirname(rel) in dirs:
            keys |= {m.group(1) or m.group(2) or m.group(3) for m in PAYLOAD_KEY.finditer(text)}
    return keys


def check_event_keys(tree, events, notes):
    """A key an event note shows in a payload (`{"key",…}` in backticks) that no code of the
    emitting folders writes."""
    problems = []
    for event, note in sorted(notes.items()):
        if event not in events:
            continue
        spans = re.findall(r"`(\{[^`]*\})`", note)
        documented = {k for span in spans for k in re.findall(r"[{,]\s*\"(\w+)\"", span)}
        if not documented:
            continue
        written = payload_keys(tree, event)
        for k in sorted(documented - written):
            problems.append("event notes: %s documents `%s`, which the code emitting it does not "
                            "write" % (event, k))
    return problems


def render_events(events, notes):
    out = ["<!-- Generated by scripts/commands_reference.py from the code and docs/event_notes.md;"
           " edit those, not this file. -->",
           "# Events", "",
           "Events go to every client connected to the bridge, one line each: "
           "`{\"event\":\"<name>\",\"payload\":<value>}`. They come unasked, between answers; a "
           "client reads lines until the answer with its call's `id` and keeps the events it "
           "meets on the way. Below, each event the code emits, the part of the code that emits "
           "it, when it comes and what its payload holds.", "",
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
           "the argument keys it reads with their types (required unless marked optional; a "
           "record's keys, types and defaults are in [records.md](records.md)), the shared "
           "states it needs (a command that needs `CatalogState` answers \"Catalogue non "
           "ouvert\" before `catalog_open` or `catalog_create`), and what it answers in `ok`. A missing or mistyped argument answers `invalid args `<key>` for "
           "command `<name>`: …`; a failure of the command answers `err` with its message "
           "(French, except most failures of the Nikon commands, which keep the camera link's "
           "English texts, such as \"no pending pairing\": "
           "[camera_wifi.md](camera_wifi.md#the-messages)), unless its "
           "answer says it answers a failure inside `ok`.", "",
           "%d commands; %d with a hand-written description (meaning, values, events, example), "
           "the others with the facts the code gives." % (len(commands), described), ""]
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
                    if key in c["record_types"]:
                        kind = kind.replace("record `%s`" % c["record_types"][key],
                                            "record " + record_link(c["record_types"][key]))
                    elif key in c["records"]:
                        kind += ": " + ", ".join("`%s`" % f for f in c["records"][key])
                    out.append("| `%s` | %s | %s |" % (key, kind, "" if required else "optional"))
            elif not c["bytes"]:
                out.append("No arguments.")
            out.append("")
            if name in notes and notes[name]:
                out.append(notes[name])
                out.append("")
            if not note_answers(notes.get(name, "")) and c["answer"]:
                out.append("Answer: %s." % c["answer"].text)
                out.append("")
    return "\n".join(out).rstrip() + "\n"



def note_answers(note):
    """Whether a hand-written note says what the command answers."""
    return bool(re.search(r"\b[Aa]nswers?\b", note))


ITEM_TYPE = re.compile(r"\s*\(((?:list of )?(?:text|integer|number|boolean|value|object|list)"
                       r"(?: or (?:text|integer|number|boolean|null|object|list))*)\)\s*$")


def note_items(note, types=None):
    """{key: text} of the list items of a note that start with backticked keys; a type in
    brackets after the keys (`- `width`, `height` (integer or null): …`) goes into `types`."""
    items = {}
    for head, rest in re.findall(r"^- (`[^:]*):\s*(.*(?:\n  .*)*)", note, re.M):
        t = ITEM_TYPE.search(head)
        if t:
            head = head[:t.start()]
        for key in re.findall(r"`([\w.]+)`", head):
            items[key] = re.sub(r"\s*\n\s*", " ", rest).strip()
            if t and types is not None:
                types[key] = t.group(1)
    return items


def note_required(note):
    """The keys a record note names on its `Required:` line, or None without one."""
    m = re.search(r"^Required:(.*)$", note, re.M)
    return set(re.findall(r"`(\w+)`", m.group(1))) if m else None


ENUM_TEXT_FN = (r"\b(?:const\s+char\s*\*|std::string(?:_view)?)\s+(\w+)\s*\(\s*(?:const\s+)?"
                r"(?:[\w:]+::)?%s\s*&?\s*\w*\s*\)\s*\{")


def table_texts(text, body, depth=1):
    """The first text of each row of the constant tables (`kNames[] = {...}`) a body names,
    looking one call deep (`info(p).text` into `info`'s table)."""
    texts = []
    for table in dict.fromkeys(re.findall(r"\b(k[A-Z]\w*)\b", body)):
        m = re.search(r"\b" + table + r"\s*(?:\[\s*\d*\s*\]\s*)?=?\s*\{", text)
        if not m:
            continue
        rows = block_after(text, m.end() - 1)[1:-1]
        for row in split_top(rows):
            lit = re.search(r"\"([^\"\\]*)\"", row)
            if lit:
                texts.append(lit.group(1))
    if not texts and depth:
        for fn in dict.fromkeys(re.findall(r"\b([a-z_]\w*)\s*\(", body)):
            m = re.search(r"\b" + fn + r"\s*\([^;{()]*\)\s*\{", text)
            if m:
                texts += table_texts(text, block_after(text, m.end() - 1), 0)
            if texts:
                break
    return texts


def near_first(tree, near):
    near_dir = os.path.dirname(near or "")
    return sorted(tree.texts, key=lambda rel: (rel != near, os.path.dirname(rel) != near_dir))


def enum_members(tree, name, near=None, scope=None):
    """The member names of enumeration `name` (the one declared in `scope`, a record's body,
    first), or None when it is none."""
    for text in [scope or ""] + [tree.texts[rel] for rel in near_first(tree, near)]:
        if "enum class " + name not in text:
            continue
        m = re.search(r"\benum\s+class\s+" + name + r"\b[^{;]*\{([^}]*)\}", text)
        if m:
            return [x.split("=")[0].strip() for x in m.group(1).split(",") if x.strip()]
    return None


def enum_default(tree, t, default, near=None, scope=None):
    """The text an enumeration member given as a default is written as ("Attente" of
    `EtatEnvoi::Attente` is sent as "attente"), or None."""
    m = re.fullmatch(r"[\w:]+::(\w+)", (default or "").strip())
    name = re.sub(r"^(?:std::)?optional\s*<(.*)>$", r"\1", t.strip()).split("::")[-1]
    members = enum_members(tree, name, near, scope) if m else None
    if not members or m.group(1) not in members:
        return None
    texts = enum_values(tree, name, near, scope) or []
    same = [x for x in texts if x.lower().replace("_", "") == m.group(1).lower().replace("_", "")]
    if same:
        return '"%s"' % same[0]
    if len(texts) == len(members):
        return '"%s"' % texts[members.index(m.group(1))]
    return None


def enum_values(tree, name, near=None, scope=None):
    """The texts an enumeration is written as (the literals its text function returns, or the
    rows of the table it indexes; [] when the code names none), or None when `name` is no
    enumeration. `near` (a file) is looked in first, for an enumeration nested in a record."""
    order = near_first(tree, near)
    if enum_members(tree, name, near, scope) is None:
        return None
    # An enumeration nested in a record is named with the record's name: `Record::Kind`.
    nested = bool(scope) and re.search(r"\benum\s+class\s+" + name + r"\b", scope)
    pats = [re.compile(ENUM_TEXT_FN.replace("(?:[\\w:]+::)?", "[\\w:]+::") % name)] if nested else []
    for pat, rel in [(p, rel) for p in pats + [re.compile(ENUM_TEXT_FN % name)] for rel in order]:
        text = tree.texts[rel]
        if name not in text:
            continue
        for m in pat.finditer(text):
            if "display" in m.group(1) or not re.search(r"text|name|type|string", m.group(1)):
                continue
            body = block_after(text, m.end() - 1)
            texts = [t for ret in re.findall(r"\breturn\b[^;]*;", body)
                     for t in re.findall(r"\"([^\"\\]*)\"", ret)]
            texts = texts or table_texts(text, body)
            if texts:
                return list(dict.fromkeys(texts))
    return []


def field_type(tree, t, near=None, scope=None):
    """A member's type in the page's terms, with records linked."""
    t = re.sub(r"^const\s+", "", t.strip())
    m = re.fullmatch(r"(?:std::)?optional\s*<(.*)>", t)
    if m:
        return field_type(tree, m.group(1), near, scope)
    m = re.fullmatch(r"(?:std::)?vector\s*<(.*)>", t)
    if m:
        return "list of " + field_type(tree, m.group(1), near, scope)
    m = re.fullmatch(r"(?:std::)?map\s*<\s*(?:std::)?string\s*,(.*)>", t)
    if m:
        return "object of " + field_type(tree, m.group(1), near, scope)
    m = re.fullmatch(r"(?:std::)?pair\s*<(.*)>", t)
    if m:
        parts = [field_type(tree, x, near, scope) for x in split_top(m.group(1))]
        if len(parts) == 2 and parts[0] == parts[1]:
            return "list of 2 " + parts[0]
        return "list: [%s]" % ", ".join(parts)
    name = t.split("::")[-1]
    if name in ("SysTime", "TimePoint", "time_point"):
        return "time (text)"
    simple = type_name(t)
    if not simple.startswith("record"):
        return simple
    values = enum_values(tree, name, near, scope)
    if values:
        return "text: " + ", ".join('"%s"' % v for v in values)
    if values is not None:
        return "text (one of a set)"
    if tree.record(name):
        return "record " + record_link(name)
    return "value"


def default_text(default):
    if default is None:
        return ""
    d = default.strip()
    if re.fullmatch(r"-?\d+(?:\.\d*)?(?:e-?\d+)?[fuUlL]*", d):
        return d.rstrip("fuUlL") or "0"
    if d in ("true", "false"):
        return d
    m = re.fullmatch(r"\"(.*)\"", d)
    if m:
        return '"%s"' % m.group(1)
    m = re.fullmatch(r"[\w:]+::(\w+)", d)
    if m:
        return '"%s"' % m.group(1)
    return ""


def linked_records(*texts):
    """The records that hand-written notes link to: [`Name`](records.md#name)."""
    return [m for t in texts for m in re.findall(r"\[`(\w+)`\]\(records\.md#\w+\)", t)]


def reachable_records(tree, commands, record_notes, *linked_texts):
    """Every record an argument takes or an answer gives, and the records their fields hold,
    in order of name."""
    todo = []
    for c in commands.values():
        todo += list(c["record_types"].values())
        if c["answer"]:
            todo += c["answer"].records
    todo += [n for n in record_notes]
    todo += linked_records(*linked_texts)
    seen = {}
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        rec = tree.record(name)
        seen[name] = rec
        for f in (rec or {}).get("fields", []):
            base = f["type"] and record_base(f["type"])
            if base and base not in seen and tree.record(base):
                todo.append(base)
    return dict(sorted(seen.items()))


def render_records(tree, records, record_notes):
    out = ["<!-- Generated by scripts/commands_reference.py from the code and docs/record_notes.md;"
           " edit those, not this file. -->",
           "# Records", "",
           "Every record a command of [COMMANDS.md](COMMANDS.md) takes as an argument or gives in "
           "its answer (and the records their fields hold), once each. For a record the page "
           "sends: each key's type, whether it is required (a missing required key answers "
           "`invalid args …: missing field `<key>``; a key the record does not know is skipped), "
           "and the value taken when an optional key is left out. For a record the page "
           "receives: its keys and their types; the order in which they arrive carries no meaning "
           "(`PhotoRecord`, `HistoryEntry`, `AdjustmentsHistoryEntry`, `TagRecord` and the "
           "patient records, for instance, arrive with their keys in alphabetical order). A "
           "record both sent and received has both.",
           "", "%d records." % len(records), ""]
    for name, rec in records.items():
        note = record_notes.get(name, "")
        types = {}
        items = note_items(note, types)
        out.append("## " + name)
        out.append("")
        if rec:
            role = [w for w, on in (("sent by the page", rec["reads"]),
                                    ("given in answers", rec["writes"])) if on]
            out.append("*" + " and ".join(role) + "*")
            out.append("")
        text = "\n".join(l for l in note.splitlines() if not l.startswith("Required:"))
        text = re.sub(r"^- `[^\n]*(?:\n  [^\n]*)*\n?", "", text, flags=re.M).strip()
        if text:
            out.append(text)
            out.append("")
        if rec and not rec["reads"]:
            out.append("| key | type | |")
            out.append("|---|---|---|")
            for f in rec["fields"]:
                t = field_type(tree, f["type"], rec.get("decl"), rec.get("scope")) if f["type"] else "value"
                if f["type"] and re.match(r"(?:std::)?optional\s*<", f["type"]):
                    t += " or null"
                out.append("| `%s` | %s | %s |" % (f["key"], t, items.get(f["key"], "")))
            out.append("")
        elif rec:
            required = note_required(note)
            out.append("| key | type | required | default | |")
            out.append("|---|---|---|---|---|")
            for f in rec["fields"]:
                req = ""
                if f["read"]:
                    r = f["required"] if required is None else f["key"] in required
                    req = "required" if r else "optional"
                t = field_type(tree, f["type"], rec.get("decl"), rec.get("scope")) if f["type"] else "value"
                # An absent optional member is written as null in an answer.
                if f["written"] and f["type"] and re.match(r"(?:std::)?optional\s*<", f["type"]):
                    t += " or null"
                d = default_text(f["default"]) if f["read"] and req == "optional" else ""
                if d and f["type"]:
                    d = enum_default(tree, f["type"], f["default"], rec.get("decl"), rec.get("scope")) or d
                if f["read"] and req == "optional" and f["type"] and "optional" in f["type"] and not d:
                    d = "absent"
                out.append("| `%s` | %s | %s | %s | %s |" % (f["key"], t, req, d, items.get(f["key"], "")))
            out.append("")
        elif items and types:
            out.append("| key | type | |")
            out.append("|---|---|---|")
            for k, v in items.items():
                out.append("| `%s` | %s | %s |" % (k, types.get(k, "value"), v))
            out.append("")
        elif items:
            out.append("| key | |")
            out.append("|---|---|")
            for k, v in items.items():
                out.append("| `%s` | %s |" % (k, v))
            out.append("")
    return "\n".join(out).rstrip() + "\n"


def check_records(records, record_notes):
    problems = []
    for name, rec in records.items():
        note = record_notes.get(name, "")
        items = note_items(note)
        if not rec and not items:
            problems.append("records: %s has no fields (the code names none; describe them in "
                            "docs/record_notes.md)" % name)
        if rec:
            keys = {f["key"] for f in rec["fields"]}
            for k in items:
                if k not in keys:
                    problems.append("record notes: %s documents `%s`, which the code does not "
                                    "read or write" % (name, k))
            for k in note_required(note) or ():
                if k not in keys:
                    problems.append("record notes: %s requires `%s`, which the code does not read"
                                    % (name, k))
    return problems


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
    problems += check_event_keys(tree, events, event_notes)
    record_notes = read_notes(os.path.join(ROOT, "docs", "record_notes.md"))
    linked = ["\n".join(notes.values()), "\n".join(event_notes.values()), "\n".join(record_notes.values())]
    records = reachable_records(tree, commands, record_notes, *linked)
    problems += check_records(records, record_notes)
    problems += ["commands: %s has no answer (the code does not say; write one in "
                 "docs/command_notes.md)" % n
                 for n, c in sorted(commands.items()) if not c["answer"] and not note_answers(notes.get(n, ""))]
    problems += ["events: %s has no payload (describe when it comes and what it holds in "
                 "docs/event_notes.md)" % e for e in events if not event_notes.get(e)]
    pages = {out_path: render(commands, notes),
             os.path.join(ROOT, "docs", "events.md"): render_events(events, event_notes),
             os.path.join(ROOT, "docs", "records.md"): render_records(tree, records, record_notes)}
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
