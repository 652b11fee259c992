"""check_traffic.py on a small reference of its own and planted records."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check_traffic.py")

COMMANDS = """# Command reference

### photo_get
Answer: record [`Photo`](records.md#photo).

### photo_list
Answer: a list of [`Photo`](records.md#photo) (`[]` for none).

### stats
Answer: `{"total":n,"byRating":{"<rating>":n},"tags":[…]}`, each `{"id","label"}`.

### search
Answer: `{"items":[…],"more":true|false}`, each of `items` a [`Photo`](records.md#photo).

### count
Answer: the photos counted (integer).

### path_exists
Answer: `true` when something is there.

### prose
Answer: the path written.

### job_run
Answer: `{"state":"queued"|"done","kind","phase":"a"|null}`, `kind` one of "full" (of "all"
kinds), "quick" or "none".

### job_lost
Answer: `{"state"}`, `mode` one of "a", "b".
"""

RECORDS = """# Records

## Photo

*given in answers*

| key | type | |
|---|---|---|
| `id` | text |  |
| `width` | integer or null |  |
| `crop` | record [`Crop`](records.md#crop) or null |  |
| `status` | text: "new", "kept" or null |  |
| `photo_list_rank` | integer or null |  |

## Crop

| key | type | |
|---|---|---|
| `x` | number |  |
"""

EVENTS = """# Events

## `progress`

A step: `{"id","progress":0..100,"stage":text|null}`.

## `moved`

A photo moved: `{"photo":Photo}`.
"""

NOTES = """# Notes

`photo_get` and [`photo_list`](COMMANDS.md#photo_list) read; `photo_list_rank` is a key.
"""

COMMAND_TABLE = """// name, subsystem, mode
ZV_COMMAND(photo_get, 1, sync)
ZV_COMMAND(photo_list, 1, sync)
ZV_COMMAND(stats, 1, sync)
"""


def paths(value, path=()):
    t = ("null" if value is None else "boolean" if isinstance(value, bool) else "integer"
         if isinstance(value, int) else "number" if isinstance(value, float) else "text"
         if isinstance(value, str) else "list" if isinstance(value, list) else "object")
    yield list(path), [t], [value] if isinstance(value, str) else []
    if isinstance(value, dict):
        for k, v in value.items():
            yield from paths(v, path + (k,))
    elif isinstance(value, list):
        for v in value:
            yield from paths(v, path + ("[]",))


class CheckTraffic(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        os.makedirs(os.path.join(self.root, "docs"))
        os.makedirs(os.path.join(self.root, "src", "cmd"))
        for name, text in (("docs/COMMANDS.md", COMMANDS), ("docs/records.md", RECORDS),
                           ("docs/events.md", EVENTS), ("docs/notes.md", NOTES),
                           ("src/cmd/command_names.def", COMMAND_TABLE)):
            with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.traffic = os.path.join(self.root, "traffic")
        os.makedirs(self.traffic)

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self, sent):
        """sent: [(kind, name, value)] as one test process received them."""
        data = {}
        for kind, name, value in sent:
            data.setdefault("%s %s" % (kind, name), []).extend(paths(value))
        with open(os.path.join(self.traffic, "1-1.json"), "w", encoding="utf-8") as f:
            json.dump(data, f)
        r = subprocess.run([sys.executable, SCRIPT, "--root", self.root, self.traffic],
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def test_what_the_reference_gives_passes(self):
        photo = {"id": "a", "width": None, "crop": {"x": 1}, "status": "kept"}
        rc, out = self.run_check([
            ("answer", "photo_get", dict(photo, width=3)),
            ("answer", "photo_list", [photo, dict(photo, crop=None)]),
            ("answer", "stats", {"total": 2, "byRating": {"0": 1, "5": 1}, "tags": [{"id": "t", "label": "x"}]}),
            ("answer", "search", {"items": [photo], "more": False}),
            ("answer", "count", 4),
            ("answer", "path_exists", True),
            ("event", "progress", {"id": "q", "progress": 30, "stage": None}),
            ("event", "progress", {"id": "q", "progress": 100, "stage": "Terminé"}),
            ("answer", "photo_get", dict(photo, status=None)),
            ("answer", "job_run", {"state": "queued", "kind": "full", "phase": None}),
            ("answer", "job_run", {"state": "done", "kind": "none", "phase": "a"}),
            ("event", "moved", {"photo": dict(photo, status="new")}),
        ])
        self.assertEqual(rc, 0, out)
        self.assertNotIn("FAIL", out)

    def test_each_fault_fails_by_name_and_path(self):
        cases = [
            (("answer", "photo_get", {"id": "a", "extra": 1}), "command photo_get: key `extra` (integer) is not documented"),
            (("answer", "photo_get", {"id": 3}), "command photo_get: key `id` sent as integer, documented as text"),
            (("answer", "photo_list", [{"crop": {"y": 2}}]), "command photo_list: key `[].crop.y` (integer) is not documented"),
            (("answer", "stats", {"byRating": {"1": "x"}}), "command stats: key `byRating.1` sent as text, documented as number"),
            (("answer", "stats", {"tags": [{"code": "c"}]}), "command stats: key `tags[].code` (text) is not documented"),
            (("answer", "search", {"items": [{"patient": "p"}]}), "command search: key `items[].patient` (text) is not documented"),
            (("answer", "count", "4"), "command count: key `(the value)` sent as text, documented as integer"),
            (("answer", "prose", "/x"), "command prose: its answer in docs/COMMANDS.md says no shape the check reads"),
            (("answer", "unknown", None), "command unknown: not in docs/COMMANDS.md"),
            (("event", "progress", {"id": "q", "progress": 1, "step": "a"}), "event progress: key `step` (text) is not documented"),
            (("event", "progress", {"stage": 1}), "event progress: key `stage` sent as integer, documented as null or text"),
            # null only where the reference says "or null", `|null` or `null`.
            (("answer", "photo_get", {"id": None}), "command photo_get: key `id` sent as null, documented as text"),
            (("answer", "photo_list", [{"crop": {"x": None}}]), "command photo_list: key `[].crop.x` sent as null, documented as number"),
            (("answer", "count", None), "command count: key `(the value)` sent as null, documented as integer"),
            # A text outside the closed list its key is given.
            (("answer", "photo_get", {"status": "gone"}), 'command photo_get: key `status` sent "gone", documented as one of "kept", "new"'),
            (("event", "moved", {"photo": {"status": "old"}}), 'event moved: key `photo.status` sent "old", documented as one of "kept", "new"'),
            (("answer", "job_run", {"state": "Done"}), 'command job_run: key `state` sent "Done", documented as one of "done", "queued"'),
            (("answer", "job_run", {"kind": "fast"}), 'command job_run: key `kind` sent "fast", documented as one of "full", "none", "quick"'),
            (("answer", "job_run", {"phase": "b"}), 'command job_run: key `phase` sent "b", documented as one of "a"'),
            (("answer", "job_lost", {"state": "x"}), "command job_lost: the docs give values of `mode`, a key its shape does not have"),
        ]
        for sent, failure in cases:
            with self.subTest(failure=failure):
                rc, out = self.run_check([sent])
                self.assertEqual(rc, 1, out)
                self.assertIn("FAIL: " + failure, out)

    def test_a_command_named_in_docs_the_program_does_not_know_fails(self):
        rc, out = self.run_check([("answer", "count", 1)])
        self.assertEqual(rc, 0, out)
        with open(os.path.join(self.root, "docs", "notes.md"), "a", encoding="utf-8") as f:
            f.write("Then `photo_list_all`, and [the rest](COMMANDS.md#photo_rest); `stats_x`.\n")
        rc, out = self.run_check([("answer", "count", 1)])
        self.assertEqual(rc, 1, out)
        self.assertIn("FAIL: docs/notes.md:4: `photo_list_all` is no command of the program", out)
        self.assertIn("FAIL: docs/notes.md:4: `photo_rest` is no command of the program", out)
        self.assertNotIn("stats_x", out)

    def test_keys_never_received_are_warnings(self):
        rc, out = self.run_check([("answer", "photo_get", {"id": "a"})])
        self.assertEqual(rc, 0, out)
        self.assertIn("warning: command photo_get: documented key `width` was never received", out)
        self.assertIn("warning: command photo_get: documented key `crop.x` was never received", out)


if __name__ == "__main__":
    unittest.main()
