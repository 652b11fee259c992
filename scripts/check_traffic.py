#!/usr/bin/env python3
"""Holds what the program sent during the end-to-end tests against the reference.

The shared test client (tests/e2e/zelvio_client.py) records, under the folder CTest names in
ZELVIO_TRAFFIC_DIR (build-test/traffic), the key paths and JSON types of every answer and event
it received, and the texts they held. This check reads that record and the reference
(docs/COMMANDS.md, docs/records.md, docs/events.md) and fails for every key sent that the
reference does not give for that answer or event, gives with a type that does not admit what
came, or gives a closed list of texts that does not hold what came; a key the reference gives
that no test received is a warning. It also fails on a command named anywhere in docs/ that the
command table (src/cmd/command_names.def) does not hold.

    check_traffic.py [TRAFFIC_DIR]   (build-test/traffic by default)
    --root DIR                       the reference of another tree (docs/ under DIR)
    --quiet                          the failures only, not the warnings

How the reference says what an answer or a payload holds (the check reads nothing else):
- a type: null, text, boolean, integer, number, value (anything), "list of X", "X or null",
  "record [`Name`](records.md#name)", "object: `a`, `b`", "list of objects: `a`, `b`";
- a record by its link: [`Name`](records.md#name), with "a list of" (or "s" after the link) for
  an array of them; its keys and their types are the table of its section in records.md;
- the brace form, in backticks: `{"a","b":n,"c":[…]}`: the keys of an object; a value gives
  the key's type (n, 0, 0..100 a number; true|false a boolean; text, id, "<name>" or "…"
  any text; "x" that text only, "x"|"y" one of them;
  null; [x] a list of x; a record's name, that record), a bare key any type; `"<name>":…` a key of
  any name (a map); […] a list and {…} an object of which nothing is said (nothing in them is
  documented);
  "each `{…}`" the elements of the answer's list or of the list just named.
Closed lists of texts: a type cell `text: "a", "b"` of records.md, a brace form's `"a"|"b"`, and in
an answer's or a payload's text "`key` one of "a", "b" or "c"" (every `key` of its shape). Only
these are read as closed: a list of values said any other way is prose the check does not hold.
null is admitted only where the reference says it: "or null", `|null`, `null`.
A command named in docs/: a backticked name whose first two words are those of a command, or a
link to COMMANDS.md#name; a key of a table, a quoted key or a heading of that name is no command.
An answer is read from its "Answer" sentence in COMMANDS.md; a payload from the first brace form
of its section in events.md.
"""
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ("null", "boolean", "integer", "number", "text", "list", "object")


class Node:
    """What the reference lets a value be: its JSON types, an object's keys (None: any keys),
    a map's value node, a list's element node. `any` admits everything below."""

    def __init__(self, types=(), keys=None, each=None, elem=None, any_=False, record=None,
                 values=None):
        self.types = set(types)
        self.keys = keys
        self.each = each
        self.elem = elem
        self.any = any_
        self.record = record
        # The texts a closed list allows (None: any text).
        self.values = set(values) if values is not None else None

    def texts_open(self):
        return self.values is None and (self.any or "text" in self.types)

    def admits(self, t):
        if self.any or t in self.types:
            return True
        return t == "integer" and "number" in self.types

    def merge(self, other):
        """One node admitting what either admits."""
        if other is None:
            return self
        out = Node(self.types | other.types, any_=self.any or other.any,
                   record=self.record or other.record)
        # A closed list stays closed only when no alternative admits any text.
        if not (self.texts_open() or other.texts_open()) and (self.values or other.values):
            out.values = (self.values or set()) | (other.values or set())
        if self.keys is not None or other.keys is not None:
            out.keys = dict(self.keys or {})
            for k, v in (other.keys or {}).items():
                out.keys[k] = out.keys[k].merge(v) if k in out.keys else v
        out.each = self.each.merge(other.each) if self.each else other.each
        out.elem = self.elem.merge(other.elem) if self.elem else other.elem
        return out

    def describe(self):
        if self.any:
            return "value"
        return " or ".join(t for t in KINDS if t in self.types) or "nothing"


ANY = Node(any_=True)


def merged(nodes):
    """One node admitting what any of the alternatives admits; None when one is unreadable."""
    if None in nodes:
        return None
    out = nodes[0]
    for n in nodes[1:]:
        out = out.merge(n)
    return out


def split_top(text, sep):
    """The parts of `text` split on `sep` outside brackets, braces and quotes."""
    parts, depth, quote, cur, i = [], 0, False, [], 0
    while i < len(text):
        ch = text[i]
        if ch == '"':
            quote = not quote
        elif not quote and ch in "[{(":
            depth += 1
        elif not quote and ch in "]})":
            depth -= 1
        if not quote and depth == 0 and text.startswith(sep, i):
            parts.append("".join(cur))
            cur = []
            i += len(sep)
            continue
        cur.append(ch)
        i += 1
    parts.append("".join(cur))
    return parts


class Reference:
    def __init__(self, root):
        self.root = root
        self.records = self.read_records(os.path.join(root, "docs", "records.md"))
        self.answers = self.read_commands(os.path.join(root, "docs", "COMMANDS.md"))
        self.events = self.read_events(os.path.join(root, "docs", "events.md"))
        self.problems = []

    # records.md -------------------------------------------------------------------------------

    def read_records(self, path):
        """{name: [(key, type text or None)]}, the answer keys of each record's table."""
        records = {}
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in re.finditer(r"^## (\w+)\n(.*?)(?=^## |\Z)", text, re.M | re.S):
            rows, typed = [], False
            for line in m.group(2).splitlines():
                if line.startswith("| key |"):
                    typed = line.startswith("| key | type |")
                elif re.match(r"\| `", line):
                    cells = [c.strip() for c in line.strip().strip("|").split("|")]
                    key = cells[0].strip("`")
                    rows.append((key, cells[1] if typed else None))
            records[m.group(1)] = rows
        return records

    def record_node(self, name, depth=0):
        if name not in self.records:
            return None
        if depth > 8:
            return Node(("object",), any_=True)
        keys = {}
        for key, t in self.records[name]:
            node = self.type_node(t, depth + 1) if t is not None else ANY
            keys[key] = node or ANY
        return Node(("object",), keys=keys, record=name)

    def type_node(self, t, depth=0):
        """The node of a type cell of records.md or of a generated answer, None when the text
        is not a type."""
        t = t.strip().rstrip(".").strip()
        alts = split_top(t, " or ")
        if len(alts) > 1:
            return merged([self.type_node(a, depth) for a in alts])
        if t in ("null", "boolean", "integer", "number", "text"):
            return Node((t,))
        m = re.fullmatch(r'text: ("[^"]*"(?:, "[^"]*")*)', t)
        if m:
            return Node(("text",), values=re.findall(r'"([^"]*)"', m.group(1)))
        if re.fullmatch(r"text: .*|time \(text\)", t):
            return Node(("text",))
        if t in ("value", "any JSON"):
            return ANY
        if t == "list":
            return Node(("list",), elem=ANY)
        if t == "object":
            return Node(("object",), keys=None, each=ANY)
        m = re.fullmatch(r"record \[`(\w+)`\]\([^)]*\)", t)
        if m:
            return self.record_node(m.group(1), depth)
        m = re.fullmatch(r"list of (.*)", t)
        if m:
            inner = m.group(1)
            if inner.startswith("objects: "):
                inner = "object: " + inner[len("objects: "):]
            elem = self.type_node(inner, depth)
            return elem and Node(("list",), elem=elem)
        m = re.fullmatch(r"object: (.*)", t)
        if m:
            keys = re.findall(r"`(\w+)`", m.group(1))
            if keys and re.fullmatch(r"(?:`\w+`(?:, )?)+", m.group(1)):
                return Node(("object",), keys={k: ANY for k in keys})
        m = re.fullmatch(r"map of text to (.*)", t)
        if m:
            value = self.type_node(m.group(1), depth)
            return value and Node(("object",), keys={}, each=value)
        return None

    # the brace form ---------------------------------------------------------------------------

    def brace_node(self, text):
        """The node of a brace form (`{"a","b":n}`, `[…]`, a value), None when unreadable."""
        text = text.strip()
        if not text:
            return None
        alts = split_top(text, "|")
        if len(alts) > 1:
            return merged([self.brace_node(a) for a in alts])
        if text.startswith("{") and text.endswith("}"):
            inner = text[1:-1].strip()
            node = Node(("object",), keys={})
            if not inner:
                return node
            if inner in ("…", "..."):
                return Node(("object",), keys={})  # an object whose keys are not said
            for member in split_top(inner, ","):
                member = member.strip()
                m = re.fullmatch(r'"([^"]+)"\s*(?::(.*))?', member, re.S)
                if not m:
                    return None
                value = ANY if m.group(2) is None else self.brace_node(m.group(2))
                if value is None:
                    return None
                if re.fullmatch(r"<[^>]+>|…", m.group(1)):
                    node.each = value
                else:
                    node.keys[m.group(1)] = value
            return node
        if text.startswith("[") and text.endswith("]"):
            # `[…]` says a list and nothing of its elements: an "each" form must say them.
            inner = text[1:-1].strip()
            if inner in ("", "…", "..."):
                return Node(("list",))
            m = re.fullmatch(r"\d+ (\w+)", inner)
            if m:
                return Node(("list",), elem=self.brace_node(m.group(1)) or Node(("number",)))
            elem = self.brace_node(split_top(inner, ",")[0].strip())
            return elem and Node(("list",), elem=elem)
        if re.fullmatch(r"-?\d+(?:\.\d+)?(?:\.\.-?\d+(?:\.\d+)?)?|n|number|counts?", text):
            return Node(("number",))
        if text in ("integer",):
            return Node(("integer",))
        if text in ("true", "false", "boolean"):
            return Node(("boolean",))
        if text == "null":
            return Node(("null",))
        m = re.fullmatch(r'"([^"<>…]*)"', text)
        if m and m.group(1) not in ("", "...", "text"):
            return Node(("text",), values=(m.group(1),))
        if re.fullmatch(r'"[^"]*"|text|id|url|path|name', text):
            return Node(("text",))
        if text in ("…", "...", "value"):
            return ANY
        if re.fullmatch(r"[A-Z]\w+", text):
            return self.record_node(text)
        return None

    # COMMANDS.md ------------------------------------------------------------------------------

    def read_commands(self, path):
        """{command: answer text}, the text from its Answer sentence to its section's end,
        examples left out."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        answers = {}
        for m in re.finditer(r"^### (\w+)\n(.*?)(?=^##|\Z)", text, re.M | re.S):
            body = "\n".join(l for l in m.group(2).splitlines() if not l.startswith("    "))
            a = re.search(r"\bAnswers?\b", body)
            answers[m.group(1)] = body[a.start():] if a else ""
        return answers

    def answer_node(self, text):
        """The node of an answer sentence, None when it says nothing the check can read."""
        text = re.sub(r"\s+", " ", text).strip()
        m = re.match(r"Answer: (.*?)\.(?: |$)", text)
        if m:
            node = self.type_node(m.group(1))
            if node is not None:
                return node
        # "Answer: list of text, the ids…": a type ahead of its explanation.
        m = re.match(r"Answer: ([^.:,;(`]*?)[:,] ", text)
        if m:
            node = self.type_node(m.group(1))
            if node is not None:
                return node
        return self.prose_node(text)

    def prose_node(self, text):
        """A hand-written answer: its first shape (a brace form, a record link, a type word),
        then the element shapes its "each" forms give."""
        shape = re.search(r"`([{\[][^`]*)`|\[`(\w+)`\]\(records\.md#\w+\)(s?)", text)
        if not shape:
            return self.scalar_node(text)
        if shape.group(1) is not None:
            node = self.brace_node(shape.group(1))
            if node is None:
                return None
        else:
            node = self.record_node(shape.group(2))
            if node is None:
                return None
            before = text[:shape.start()]
            if shape.group(3) or re.search(r"\b(?:a )?list of $|\beach $", before):
                node = Node(("list",), elem=node)
        rest = text[shape.end():]
        if re.match(r"[^.;]{0,40}\bor null\b", rest) or re.match(r"\s*\(as \w+\), or null", rest):
            node = node.merge(Node(("null",)))
        if re.match(r"\s*\(or `?null`?", rest):
            node = node.merge(Node(("null",)))
        # The first shape an "each" one: the answer is a list of it.
        if re.search(r"\b[Ee]ach (?:\w+ )?(?:an? )?$", text[:shape.start()]):
            node = Node(("list",), elem=node)
        self.fill_each(node, rest)
        return node

    ONE_OF = re.compile(r'`(\w+)`,? (?:is |being )?one of ((?:"[^"]*"(?: \([^()]*\))?(?:,? or |, | and )?)+)')

    def fill_values(self, node, text):
        """"`key` one of "a", "b" (a note) or "c"": the closed list of the texts `key` holds,
        wherever it stands in the shape. Gives the keys named that the shape does not have."""
        lost = []
        for m in self.ONE_OF.finditer(text):
            values = re.findall(r'"([^"]*)"', re.sub(r"\([^()]*\)", "", m.group(2)))
            if not set_values(node, m.group(1), values):
                lost.append(m.group(1))
        return lost

    EACH = re.compile(r"\b[Ee]ach (?:(?:entry|item|group|photo|one|element) )?(?:of `([\w.]+)` )?(?:an? )?(?:`([{\[][^`]*)`|\[`(\w+)`\]\(records\.md#\w+\))")

    def fill_each(self, node, text):
        """"each {…}" (or "each of `key` a [`Record`]"): the elements of the list named, else
        of the lists whose elements are not said yet."""
        for each in self.EACH.finditer(text):
            elem = self.brace_node(each.group(2)) if each.group(2) else self.record_node(each.group(3))
            if elem is None:
                continue
            target = node
            for key in (each.group(1) or "").split(".") if each.group(1) else ():
                target = (target.keys or {}).get(key) if target else None
            if each.group(1) and target is not None and "list" in target.types:
                target.elem = elem
            else:
                self.fill_lists(node, elem)

    def scalar_node(self, text, whole=False):
        """A plain value, said in the answer's first sentence (or anywhere in an event's text):
        a type in brackets ("(integer)", "(text, …)"), a literal in backticks (`true`, `null`),
        or "Answer: null"."""
        first = text if whole else re.match(r"[^.]*(?:\.(?=\S)[^.]*)*", text).group(0)
        types = set(re.findall(r"\((null|text|boolean|integer|number)\b", first))
        if re.search(r"`(?:true|false)`", first):
            types.add("boolean")
        if re.search(r"`null`|\bor null\b|^Answers?:? null\b", first):
            types.add("null")
        if not types:
            return None
        return Node(types)

    def fill_lists(self, node, elem, depth=0):
        """Gives `elem` to the lists nearest `node` whose elements are not said yet."""
        if node.any or depth > 4:
            return False
        if "list" in node.types and node.elem is None:
            node.elem = elem
            return True
        done = False
        for child in (node.keys or {}).values():
            if not child.any and "list" in child.types and child.elem is None:
                child.elem = elem
                done = True
        if not done:
            for child in [node.elem] + list((node.keys or {}).values()):
                if child is not None and self.fill_lists(child, elem, depth + 1):
                    return True
        return done

    # events.md --------------------------------------------------------------------------------

    def read_events(self, path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        events = {}
        for m in re.finditer(r"^## `([^`]+)`\n(.*?)(?=^## |\Z)", text, re.M | re.S):
            events[m.group(1)] = re.sub(r"\s+", " ", m.group(2))
        return events

    def event_node(self, text):
        text = re.sub(r"^\s*\*emitted by [^*]*\*\s*", "", text)
        shape = re.search(r"`([{\[][^`]*)`|\[`(\w+)`\]\(records\.md#\w+\)", text)
        if not shape:
            return self.scalar_node(text, whole=True)
        node = self.brace_node(shape.group(1)) if shape.group(1) else self.record_node(shape.group(2))
        if node is None:
            return None
        if re.search(r"\b[Ee]ach (?:\w+ )?(?:an? )?$", text[:shape.start()]):
            node = Node(("list",), elem=node)
        self.fill_each(node, text[shape.end():])
        return node

    def node_for(self, kind, name):
        """(the node, None) or (None, why not), and the keys whose list of values the shape
        does not have."""
        if kind == "answer":
            if name not in self.answers:
                return None, "not in docs/COMMANDS.md", []
            text = self.answers[name]
            node = self.answer_node(text)
            why = "its answer in docs/COMMANDS.md says no shape the check reads"
        else:
            if name not in self.events:
                return None, "not in docs/events.md", []
            text = self.events[name]
            node = self.event_node(text)
            why = "its payload in docs/events.md says no shape the check reads"
        if node is None:
            return None, why, []
        return node, None, self.fill_values(node, re.sub(r"\s+", " ", text))


SNAKE = re.compile(r"`([a-z][a-z0-9]*(?:_[a-z0-9]+)+)`")


def unknown_commands(root):
    """The places in docs/ that name a command the command table (src/cmd/command_names.def)
    does not hold: a backticked name of a command's family (its first two words those of a
    command), or one linked to COMMANDS.md, that is neither a command, an event nor a key."""
    with open(os.path.join(root, "src", "cmd", "command_names.def"), encoding="utf-8") as f:
        commands = set(re.findall(r"^ZV_COMMAND\((\w+),", f.read(), re.M))
    families = {"_".join(c.split("_")[:2]) for c in commands}
    folder = os.path.join(root, "docs")
    pages = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".md"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                pages[name] = f.read()
    others = set()
    for text in pages.values():
        others.update(re.findall(r"^\| `(\w+)`", text, re.M))
        others.update(re.findall(r'"(\w+)"', text))
        others.update(re.findall(r"^##+ `?([\w:]+)`?\s*$", text, re.M))
    others -= commands
    found = []
    for name, text in pages.items():
        for number, line in enumerate(text.split("\n"), 1):
            named = {m.group(1) for m in SNAKE.finditer(line)
                     if "_".join(m.group(1).split("_")[:2]) in families}
            named.update(re.findall(r"\(COMMANDS\.md#(\w+)\)", line))
            for cmd in sorted(named - commands - others):
                found.append("docs/%s:%d: `%s` is no command of the program" % (name, number, cmd))
    return found


def set_values(node, key, values, depth=0):
    """Gives the closed list `values` to every `key` under `node`; whether one was there."""
    if node is None or node.any or depth > 6:
        return False
    found = False
    for k, child in list((node.keys or {}).items()):
        if k == key:
            node.keys[k] = Node(child.types, child.keys, child.each, child.elem, child.any,
                                child.record, values)
            found = True
        else:
            found = set_values(child, key, values, depth + 1) or found
    for child in (node.elem, node.each):
        found = set_values(child, key, values, depth + 1) or found
    return found


def walk(node, path):
    """The node a recorded path reaches, or (None, the part of the path that is not given)."""
    for i, seg in enumerate(path):
        if node.any:
            return node, None
        if seg == "[]":
            nxt = node.elem if "list" in node.types else None
        elif "object" in node.types:
            if node.keys is None:
                nxt = node.each or ANY
            else:
                nxt = node.keys.get(seg) or node.each
        else:
            nxt = None
        if nxt is None:
            return None, i
        node = nxt
    return node, None


def documented_paths(node, path=(), depth=0, seen=None):
    """The key paths a node gives (for the warnings), records not followed twice on a path."""
    seen = seen or ()
    if node.any or depth > 6:
        return
    if node.record in seen:
        return
    seen = seen + ((node.record,) if node.record else ())
    for k, v in (node.keys or {}).items():
        yield path + (k,)
        yield from documented_paths(v, path + (k,), depth + 1, seen)
    if node.elem is not None:
        yield from documented_paths(node.elem, path + ("[]",), depth + 1, seen)


def show(path):
    return "".join(("[]" if s == "[]" else ("." if i else "") + s) for i, s in enumerate(path)) or "(the value)"


def read_traffic(folder):
    """{(kind, name): {path: types}}, and {(kind, name, path): the texts received there}."""
    traffic, texts = {}, {}
    for f in sorted(os.listdir(folder)):
        if not f.endswith(".json"):
            continue
        with open(os.path.join(folder, f), encoding="utf-8") as fh:
            data = json.load(fh)
        for key, rows in data.items():
            name = tuple(key.split(" ", 1))
            seen = traffic.setdefault(name, {})
            for row in rows:
                seen.setdefault(tuple(row[0]), set()).update(row[1])
                if len(row) > 2 and row[2]:
                    texts.setdefault(name + (tuple(row[0]),), set()).update(row[2])
    return traffic, texts


def main():
    argv = sys.argv[1:]
    root = ROOT
    if "--root" in argv:
        i = argv.index("--root")
        root = os.path.abspath(argv[i + 1])
        del argv[i:i + 2]
    quiet = "--quiet" in argv
    args = [a for a in argv if not a.startswith("--")]
    folder = args[0] if args else os.path.join(ROOT, "build-test", "traffic")
    if not os.path.isdir(folder):
        print("check_traffic: no record in %s (run the end-to-end tests first)" % folder, file=sys.stderr)
        return 2
    ref = Reference(root)
    traffic, texts = read_traffic(folder)
    failures, warnings = [], []
    for (kind, name), paths in sorted(traffic.items()):
        if kind == "answer" and name.startswith("plugin:"):
            # The desktop framework's own commands (bridge.md), outside the command reference.
            warnings.append("command %s: a framework command, not held against the reference" % name)
            continue
        node, why, lost = ref.node_for(kind, name)
        label = "%s %s" % ("command" if kind == "answer" else "event", name)
        for key in lost:
            failures.append("%s: the docs give values of `%s`, a key its shape does not have" %
                            (label, key))
        if node is None:
            sent = ", ".join("`%s` %s" % (show(p), "|".join(sorted(t))) for p, t in sorted(paths.items()))
            failures.append("%s: %s; sent %s" % (label, why, sent))
            continue
        for path, types in sorted(paths.items()):
            reached, missing = walk(node, path)
            if reached is None:
                failures.append("%s: key `%s` (%s) is not documented" %
                                (label, show(path), "|".join(sorted(types))))
                continue
            bad = [t for t in sorted(types) if not reached.admits(t)]
            if bad:
                failures.append("%s: key `%s` sent as %s, documented as %s" %
                                (label, show(path), "|".join(bad), reached.describe()))
            if reached.values is not None:
                for value in sorted(texts.get((kind, name, path), ()) - reached.values):
                    failures.append("%s: key `%s` sent %s, documented as one of %s" %
                                    (label, show(path), json.dumps(value, ensure_ascii=False),
                                     ", ".join(json.dumps(v, ensure_ascii=False)
                                               for v in sorted(reached.values))))
        # A key under a list none of whose elements came is left to that list's own warning.
        for p in documented_paths(node):
            if p not in paths and ("[]" not in p or p[:p.index("[]") + 1] in paths):
                warnings.append("%s: documented key `%s` was never received" % (label, show(p)))
    silent = [("command", n) for n in sorted(ref.answers) if ("answer", n) not in traffic] + \
             [("event", n) for n in sorted(ref.events) if ("event", n) not in traffic]
    if silent:
        warnings.append("never received in these tests (%d): %s" % (
            len(silent), ", ".join("%s %s" % k for k in silent)))
    if not quiet:
        for w in warnings:
            print("warning: " + w)
    failures += unknown_commands(root)
    for f in failures:
        print("FAIL: " + f)
    print("check_traffic: %d kinds of answer and event received, %d failures, %d warnings"
          % (len(traffic), len(failures), len(warnings)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
