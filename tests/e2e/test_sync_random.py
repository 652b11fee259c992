"""Three workstations of one practice in random order: each run is 40 to 60 steps drawn from a
seed (edits, imports, trash, restores, purges, built-in rows renamed, photos looked at, syncs,
syncs killed half-way, time passing on the shared clock), then every workstation syncs three
times round-robin and the outcome is held against what the run recorded, not against a model of
the rules. The named cases below are the shortest steps of known ways edits were lost.

By hand: `python3 test_sync_random.py --seeds 1-100` (or ZELVIO_SYNC_SEEDS=1-100) runs those
seeds instead of the fixed ones."""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from practice_stand_in import PracticeServer
from test_receiver_sync import Workstation, b3sum
from test_sync_convergence import HIDDEN, LOCAL, TABLES
from zelvio_client import CommandError, unnamed_media

# Seeds CI runs; each gives three runs (see RandomRuns) of about 13 s each.
CI_SEEDS = [1, 2, 3, 4]

# A live row under a trashed parent.
ORPHANED = ("SELECT 'sessions', s.id FROM sessions s JOIN patients p ON p.id = s.patient_id "
            "WHERE s.deleted_at IS NULL AND p.deleted_at IS NOT NULL UNION ALL "
            "SELECT 'photos', f.id FROM photos f JOIN sessions s ON s.id = f.session_id "
            "WHERE f.deleted_at IS NULL AND s.deleted_at IS NOT NULL")

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")

# Built-in rows a user renames: (command, arguments given the new text, table, column, id).
BUILTINS = [
    ("specialty_rename", lambda t: {"params": {"id": "ortho", "label": t}}, "specialities",
     "label", "ortho"),
    ("custom_label_update", lambda t: {"id": "lbl_portrait_face", "labelText": t},
     "custom_labels", "label_text", "lbl_portrait_face"),
    ("scenario_update", lambda t: {"params": {"id": "scn_ortho_abo", "name": t}},
     "shooting_scenarios", "name", "scn_ortho_abo"),
    ("class_rename", lambda t: {"id": "cls_classe_1", "label": t}, "classes", "label",
     "cls_classe_1"),
]

NAMES = ["Durand", "Martin", "Bernard", "Petit", "Moreau", "Lefèvre", "Garnier", "Roux"]
TITLES = ["Bilan", "Contrôle", "Urgence", "Suivi", "Pose", "Dépose", "Bilan à 6 mois"]
COLOURS = ["none", "red", "orange", "yellow", "green", "blue", "purple"]
PICKS = ["pending", "pick", "reject"]


class Clock:
    """The one clock of a practice's programs: a file holding seconds since the epoch, moved by
    the test instead of sleeping."""

    def __init__(self, path, start):
        self.path = path
        self.now = float(start)
        self.write()

    def write(self):
        with open(self.path + ".part", "w") as f:
            f.write("%.3f\n" % self.now)
        os.replace(self.path + ".part", self.path)

    def advance(self, seconds):
        self.now += seconds
        self.write()

    def second(self):
        return int(self.now)

    def text(self):
        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(int(self.now)))


class Station(Workstation):
    """A workstation on the practice's clock, which can be killed and started again on its own
    folders."""

    def __init__(self, root, name, server, clock):
        super().__init__(root, name, server, name * 32, env={"ZELVIO_TEST_CLOCK_FILE": clock.path})
        self.name = name

    def kill(self):
        self.app.proc.send_signal(signal.SIGKILL)
        self.app.proc.wait()

    def start_sync(self):
        """Sends a sync without waiting; gives the call's id."""
        return self.bridge.send({"cmd": "receiver_sync_now", "args": {"practitionerId": "prat-1"}})

    def answered(self, call_id):
        try:
            self.bridge.wait(call_id, timeout=0)
            return True
        except TimeoutError:
            return False


def replicated(ws):
    """{table: {id: {column: value}}}: every replicated row as the other workstations get it."""
    out = {}
    for table in TABLES:
        columns = [c for (c,) in ws.sql("SELECT name FROM pragma_table_info(?)", (table,))
                   if c not in LOCAL.get(table, set()) and c not in ("updated_at", "id")]
        where = " WHERE COALESCE(is_builtin, 0) = 0" if table in (
            "export_recipes", "export_templates") else ""
        rows = ws.sql("SELECT id, %s FROM %s%s" % (", ".join(columns), table, where))
        out[table] = {r[0]: dict(zip(columns, r[1:])) for r in rows}
    return out


def server_content(store, like):
    """The server's rows in the shape of `replicated`, with the columns of `like` (a
    workstation's), less the rows a tombstone deleted."""
    gone = set()
    for r in store.rows:
        if r["table_name"] == "tombstones":
            p = json.loads(r["payload_json"])
            gone.add((p["table_name"], p["record_id"]))
    out = {t: {} for t in TABLES}
    for r in store.rows:
        t = r["table_name"]
        if t not in out or (t, r["record_id"]) in gone:
            continue
        payload = json.loads(r["payload_json"])
        if t in ("export_recipes", "export_templates") and payload.get("is_builtin"):
            continue
        columns = next(iter(like[t].values()), None)
        names = list(columns) if columns else [k for k in payload if k not in ("id", "updated_at")]
        out[t][r["record_id"]] = {c: payload.get(c) for c in names}
    return out


def differences(name, mine, theirs, other="serveur", limit=6):
    """Rows that differ between two `replicated` shapes, as lines."""
    out = []
    for t in TABLES:
        for rid in sorted(set(mine[t]) | set(theirs[t])):
            a, b = mine[t].get(rid), theirs[t].get(rid)
            if a != b:
                if a and b:
                    a = {k: v for k, v in a.items() if b.get(k) != v}
                    b = {k: theirs[t][rid][k] for k in a}
                out.append("%s %s/%s: %r, %s %r" % (name, t, rid, a, other, b))
    return out[:limit] + (["… %d de plus" % (len(out) - limit)] if len(out) > limit else [])


class Practice:
    """A stand-in server that ignores what is not newer, a shared clock and workstations."""

    def __init__(self, root, names, start):
        self.root = root
        self.server = PracticeServer(root)
        self.store = self.server.enable_sync()
        self.clock = Clock(os.path.join(root, "horloge"), start)
        self.stations = {}
        for n in names:
            self.add(n)

    def add(self, name):
        self.stations[name] = Station(self.root, name, self.server, self.clock)
        return self.stations[name]

    def close(self):
        for ws in self.stations.values():
            ws.app.stop()
        self.server.close()

    def settle(self, rounds=3, names=None):
        errors = []
        for _ in range(rounds):
            for n in names or self.stations:
                report = self.stations[n].sync()
                if report["error"] or report["rowsPending"]:
                    errors.append("%s: %s (%d en attente)" % (n, report["error"],
                                                              report["rowsPending"]))
        return errors

    def jpeg(self, name, colour, size="64x48", noise=False):
        path = os.path.join(self.root, "boîte", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["/usr/bin/convert", "-size", size, "xc:" + colour] +
                       (["+noise", "Random"] if noise else []) + ["-quality", "85", path],
                       check=True)
        return path

    def import_photos(self, ws, pid, sid, paths):
        answer = ws.call("ingest_import_files", {"paths": paths, "patientId": pid, "sessionId": sid})
        by_name = {p["filename"]: p["id"] for p in answer}
        return [by_name.get(os.path.basename(p)) for p in paths]


def ahead_of_real_time():
    """A clock start a day ahead: anything still stamped by the real clock then lies before
    every edit instead of passing over one."""
    return int(time.time()) + 86400


def generate_steps(seed):
    """The steps of one run, from the seed alone (never from what the programs did), with
    labels for the rows they create. A step is a dict; "local" marks the local-only ones."""
    rng = random.Random(seed)
    names = ["a", "b", "c"]
    holds = {n: [] for n in names}   # labels each workstation holds, as far as the steps tell
    server = []
    kinds = {}                       # label -> "patient" | "session" | "photo"
    parent = {}
    steps = []
    weights = [("patient", 4), ("rename", 4), ("session", 4), ("retitle", 4), ("redate", 2),
               ("import", 3), ("rate", 4), ("label", 3), ("pick", 2), ("note", 3), ("trash", 2),
               ("restore", 1), ("purge", 1), ("builtin", 1), ("look", 6), ("sync", 9),
               ("sleep", 6)]
    population = [k for k, w in weights for _ in range(w)]

    def held(ws, kind):
        return [x for x in holds[ws] if kinds[x] == kind]

    trashed = []
    for i in range(rng.randint(40, 60)):
        ws = rng.choice(names)
        kind = rng.choice(population)
        patients, sessions, photos = held(ws, "patient"), held(ws, "session"), held(ws, "photo")
        needs = {"rename": patients, "session": patients, "retitle": sessions, "redate": sessions,
                 "import": sessions, "rate": photos, "label": photos, "pick": photos,
                 "note": photos, "trash": patients + sessions + photos,
                 "restore": [t for t in trashed if t in holds[ws]],
                 "purge": [t for t in trashed if t in holds[ws]]}
        # What a step lacking its row does instead: make one.
        instead = {"rename": "patient", "session": "patient", "retitle": "session",
                   "redate": "session", "import": "session", "rate": "import", "label": "import",
                   "pick": "import", "note": "import", "trash": "patient", "restore": "trash",
                   "purge": "trash"}
        while kind in needs and not needs[kind]:
            kind = instead[kind]
        step = {"i": i, "ws": ws, "kind": kind}
        if kind == "patient":
            label = "P%d" % i
            kinds[label] = "patient"
            holds[ws].append(label)
            step.update(label=label, nom=rng.choice(NAMES))
        elif kind == "rename":
            step.update(target=rng.choice(patients), nom=rng.choice(NAMES) + "-%d" % i)
        elif kind == "session":
            label = "S%d" % i
            kinds[label], parent[label] = "session", rng.choice(patients)
            holds[ws].append(label)
            step.update(label=label, target=parent[label], title=rng.choice(TITLES))
        elif kind == "retitle":
            step.update(target=rng.choice(sessions), title=rng.choice(TITLES) + " %d" % i)
        elif kind == "redate":
            step.update(target=rng.choice(sessions),
                        date="2025-%02d-%02d 09:%02d:00" % (rng.randint(1, 12), rng.randint(1, 28), i))
        elif kind == "import":
            sid = rng.choice(sessions)
            labels = ["F%d.%d" % (i, k) for k in range(rng.randint(1, 2))]
            for label in labels:
                kinds[label], parent[label] = "photo", sid
                holds[ws].append(label)
            step.update(target=sid, labels=labels,
                        colours=["rgb(%d,%d,%d)" % (rng.randrange(256), rng.randrange(256),
                                                    rng.randrange(256)) for _ in labels])
        elif kind in ("rate", "label", "pick", "note"):
            value = {"rate": lambda: rng.randint(0, 5), "label": lambda: rng.choice(COLOURS),
                     "pick": lambda: rng.choice(PICKS),
                     "note": lambda: rng.choice(["", "Avant", "Après", "À refaire"]) + " %d" % i}
            step.update(target=rng.choice(photos), value=value[kind]())
        elif kind == "trash":
            target = rng.choice(needs["trash"])
            trashed.append(target)
            step.update(target=target)
        elif kind in ("restore", "purge"):
            step.update(target=rng.choice(needs[kind]))
        elif kind == "builtin":
            step.update(which=rng.randrange(len(BUILTINS)), text="Renommé %d" % i)
        elif kind == "look":
            what = rng.choice(["list", "gallery", "thumbs", "search", "open"])
            step.update(local=True, what=what,
                        target=rng.choice((sessions if what in ("list", "thumbs") else patients) or [None]),
                        query=rng.choice(NAMES)[:3].lower())
        elif kind == "sync":
            step.update(kill=rng.random() < 0.15, after=rng.uniform(0.02, 0.3))
            server.extend(x for x in holds[ws] if x not in server)
            holds[ws].extend(x for x in server if x not in holds[ws])
        elif kind == "sleep":
            step.update(seconds=round(rng.uniform(0, 2.5), 2))
        steps.append(step)
    return steps, parent


class Edit:
    def __init__(self, step, ws, table, label, column, value, second):
        self.step, self.ws, self.table, self.label = step, ws, table, label
        self.column, self.value, self.second = column, value, second

    def __repr__(self):
        return "%s/%s.%s=%r (pas %d, %s, %s)" % (
            self.table, self.label, self.column, self.value, self.step, self.ws,
            time.strftime("%H:%M:%S", time.gmtime(self.second)))


class Run:
    """One run of a seed's steps on a practice of its own; what it recorded, and the checks."""

    def __init__(self, root, seed, local_actions, kills, start):
        self.seed, self.local_actions, self.kills = seed, local_actions, kills
        self.practice = Practice(root, ("a", "b", "c"), start)
        self.start = start
        self.ids = {}            # label -> id
        self.labels = {}         # id -> label
        self.tables = {}         # label -> table
        self.edits = []
        self.syncs = []          # (step, ws) of syncs that went through
        self.purged = set()      # labels of rows a purge removed where it was made
        self.log = []
        self.steps, self.parent = generate_steps(seed)
        for _, _, table, _, rid in BUILTINS:
            self.name(rid, rid, table)

    def name(self, label, rid, table):
        self.ids[label], self.labels[rid], self.tables[label] = rid, label, table

    def note(self, i, ws, text):
        self.log.append("%3d [%s] t%+.2f %s" % (i, ws, self.practice.clock.now - self.start, text))

    def edit(self, i, ws, label, column, value):
        self.edits.append(Edit(i, ws, self.tables[label], label, column, value,
                               self.practice.clock.second()))

    def read(self, ws, label, columns):
        """The row as `ws` holds it, or None."""
        rows = ws.sql("SELECT %s FROM %s WHERE id = ?" % (", ".join(columns), self.tables[label]),
                      (self.ids[label],))
        return dict(zip(columns, rows[0])) if rows else None

    def record(self, i, ws, label, column, value):
        """Records the edit if `ws` holds the row with that value."""
        row = self.read(ws, label, [column])
        if row is not None and row[column] == value:
            self.edit(i, ws.name, label, column, value)
            return True
        return False

    def play(self):
        for step in self.steps:
            if step.get("local") and not self.local_actions:
                continue
            ws = self.practice.stations[step["ws"]]
            try:
                self.play_step(step, ws)
            except CommandError as e:
                self.note(step["i"], ws.name, "%s refusé : %s" % (step["kind"], e))
        self.note(len(self.steps), "*", "règlement : %s" % (self.practice.settle() or "sans erreur"))

    def live(self, ws, label):
        """Whether `ws` holds the row and its parents out of the trash."""
        for l in [label] + self.ancestors(label):
            row = self.read(ws, l, ["deleted_at"]) if l in self.ids else None
            if row is None or row["deleted_at"] is not None:
                return False
        return True

    def target(self, step):
        return self.ids.get(step.get("target"))

    def play_step(self, step, ws):
        i, kind, p = step["i"], step["kind"], self.practice
        target, label = self.target(step), step.get("target")
        if kind not in ("patient", "sleep", "sync", "builtin", "look") and target is None:
            self.note(i, ws.name, "%s %s : ligne inconnue" % (kind, label))
            return
        # A user edits only what is not in the trash where they are.
        if kind not in ("patient", "sleep", "sync", "builtin", "look", "restore", "purge") and \
                not self.live(ws, label):
            self.note(i, ws.name, "%s %s : absent ou dans la corbeille ici" % (kind, label))
            return
        if kind == "patient":
            pid = ws.call("patient_create", {"params": {"nom": step["nom"], "prenom": "Test"}})
            self.name(step["label"], pid, "patients")
            self.edit(i, ws.name, step["label"], "nom", step["nom"])
            self.edit(i, ws.name, step["label"], "deleted", False)
        elif kind == "rename":
            ws.call("patient_update", {"params": {"id": target, "nom": step["nom"]}})
            self.record(i, ws, label, "nom", step["nom"])
        elif kind == "session":
            sid = ws.call("session_create", {"params": {"patientId": target, "title": step["title"]}})
            self.name(step["label"], sid, "sessions")
            self.edit(i, ws.name, step["label"], "title", step["title"])
            self.edit(i, ws.name, step["label"], "deleted", False)
        elif kind == "retitle":
            ws.call("session_update_title", {"sessionId": target, "title": step["title"]})
            self.record(i, ws, label, "title", step["title"])
        elif kind == "redate":
            # No command sets it; the stamp is the clock's, as the program's own would be.
            ws.sql("UPDATE sessions SET captured_at = ?, updated_at = ? WHERE id = ?",
                   (step["date"], p.clock.text(), target))
            self.record(i, ws, label, "captured_at", step["date"])
        elif kind == "import":
            pid = self.read(ws, label, ["patient_id"])
            if pid is None:
                self.note(i, ws.name, "import : séance %s absente" % label)
                return
            paths = [p.jpeg("f%d-%s-%d.jpg" % (self.seed, l.replace(".", "_"), i), c)
                     for l, c in zip(step["labels"], step["colours"])]
            ids = p.import_photos(ws, pid["patient_id"], target, paths)
            for l, pho in zip(step["labels"], ids):
                if pho:
                    self.name(l, pho, "photos")
                    self.edit(i, ws.name, l, "deleted", False)
        elif kind in ("rate", "label", "pick", "note"):
            command, key, column = {"rate": ("photo_set_rating", "rating", "rating"),
                                    "label": ("photo_set_color_label", "colorLabel", "color_label"),
                                    "pick": ("photo_set_pick_status", "status", "pick_status"),
                                    "note": ("photo_set_notes", "notes", "notes")}[kind]
            ws.call(command, {"photoId": target, key: step["value"]})
            row = self.read(ws, label, [column])
            if row is not None:
                self.edit(i, ws.name, label, column, row[column])
        elif kind == "trash":
            table = self.tables[label]
            command = {"patients": ("patient_delete", "patientId"),
                       "sessions": ("session_delete", "sessionId"),
                       "photos": ("photo_delete", "photoId")}[table]
            ws.call(command[0], {command[1]: target})
            for t in ("patients", "sessions", "photos"):
                for (rid,) in ws.sql("SELECT id FROM %s WHERE deleted_root = ? AND deleted_at IS "
                                     "NOT NULL" % t, (target,)):
                    if rid in self.labels:
                        self.edit(i, ws.name, self.labels[rid], "deleted", True)
        elif kind in ("restore", "purge"):
            if target not in [e["id"] for e in ws.call("trash_list")]:
                self.note(i, ws.name, "%s %s : absent de la corbeille" % (kind, label))
                return
            def trashed(where="deleted_at IS NOT NULL", params=()):
                return {rid for t in ("patients", "sessions", "photos") for (rid,) in ws.sql(
                    "SELECT id FROM %s WHERE %s" % (t, where), params)}
            within = trashed("deleted_root = ? AND deleted_at IS NOT NULL", (target,))
            before = trashed()
            ws.call("trash_" + kind, {"rootId": target})
            # A restore also brings back the gesture of a parent still in the trash: what came
            # back is what the workstation shows afterwards.
            for rid in within if kind == "purge" else before - trashed():
                if rid in self.labels:
                    if kind == "purge":
                        self.purged.add(self.labels[rid])
                    else:
                        self.edit(i, ws.name, self.labels[rid], "deleted", False)
        elif kind == "builtin":
            command, args, table, column, rid = BUILTINS[step["which"]]
            ws.call(command, args(step["text"]))
            self.record(i, ws, rid, column, step["text"])
        elif kind == "look":
            self.look(step, ws, target)
        elif kind == "sync":
            if step["kill"] and self.kills:
                call = ws.start_sync()
                time.sleep(step["after"])
                finished = ws.answered(call)
                ws.kill()
                ws.restart()
                self.note(i, ws.name, "synchronisation tuée après %.2f s%s" % (
                    step["after"], " (déjà finie)" if finished else ""))
                return
            report = ws.sync()
            if report["error"] is None:
                self.syncs.append((i, ws.name))
        elif kind == "sleep":
            p.clock.advance(step["seconds"])
        self.note(i, ws.name, "%s %s" % (kind, {k: v for k, v in step.items()
                                                 if k not in ("i", "ws", "kind", "local")}))

    def look(self, step, ws, target):
        what = step["what"]
        if what == "list" and target:
            ws.call("photo_list_by_session", {"sessionId": target})
        elif what == "gallery":
            ws.call("gallery_search", {"params": {"limit": 24, "offset": 0}})
        elif what == "thumbs" and target:
            ws.call("generate_session_thumbnails_progressive", {"sessionId": target})
            try:
                total = ws.bridge.wait_event(
                    "thumbnail-progress", 20, lambda e: e.get("sessionId") == target)["total"]
                for _ in range(total):
                    ws.bridge.wait_event("thumbnail-generated", 20)
            except TimeoutError:
                self.note(step["i"], ws.name, "miniatures : pas toutes faites")
        elif what == "search":
            ws.call("home_search", {"query": step["query"]})
        elif what == "open" and target:
            ws.call("patient_increment_open", {"patientId": target})

    # ---- what was seen, and the checks ----

    def pushed_at(self, edit):
        return next((s for s, w in self.syncs if w == edit.ws and s > edit.step), None)

    def seen(self, ws, edit, step):
        """Whether `ws` held `edit` when it made its own edit at `step`."""
        if ws == edit.ws:
            return edit.step <= step
        pushed = self.pushed_at(edit)
        return pushed is not None and any(pushed < s < step and w == ws for s, w in self.syncs)

    def ancestors(self, label):
        out = []
        while label in self.parent:
            label = self.parent[label]
            out.append(label)
        return out

    def tree(self, label):
        """The row, its parents and every row under it."""
        return {label, *self.ancestors(label)} | {l for l in self.tables if label in self.ancestors(l)}

    def expected(self):
        """(why, label, column, value): each final value the recorded edits call for."""
        out = []
        by_key = {}
        for e in self.edits:
            by_key.setdefault((e.label, e.column), []).append(e)
        for (label, column), edits in by_key.items():
            heads = [e for e in edits if not any(
                self.seen(o.ws, e, o.step) for o in edits if o.step > e.step)]
            if column == "deleted":
                # Whether a row is in the trash also follows its parents and children: a later
                # edit of one may bring it back or take it to the trash, as may a trashing or
                # restore of one it did not see. Only the plain cases are held.
                if len(heads) != 1:
                    continue
                h, family = heads[0], self.tree(label)
                if any(e.label in family and (e.step > h.step or (
                        e.column == "deleted" and not self.seen(h.ws, e, h.step)))
                       for e in self.edits):
                    continue
            if len(heads) == 1:
                h = heads[0]
                if all(self.seen(h.ws, e, h.step) for e in self.edits
                       if e.label == label and e.step < h.step):
                    out.append(("(2) dernière modification, faite en connaissant les autres: %r" % h,
                                label, column, h.value))
                continue
            latest = max(heads, key=lambda e: e.second)
            if all(latest.second - e.second > 2 for e in heads if e is not latest):
                out.append(("(3) la plus récente de modifications concurrentes %r" % heads, label,
                            column, latest.value))
        return out

    def check(self):
        """The problems found once settled, as lines."""
        problems = []
        stations = self.practice.stations
        dumps = {n: replicated(ws) for n, ws in stations.items()}
        server = server_content(self.practice.store, dumps["a"])
        for n, dump in dumps.items():
            problems += differences("(1) %s" % n, dump, server)
        for why, label, column, value in self.expected():
            row = server[self.tables[label]].get(self.ids.get(label))
            if row is None:
                continue
            held = row["deleted_at"] is not None if column == "deleted" else row[column]
            if held != value:
                problems.append("%s : %s.%s vaut %r" % (why, label, column, held))
        for n, ws in stations.items():
            for what, query in (("ligne vivante sous un parent supprimé", ORPHANED),
                                ("ligne cachée sous une racine vivante", HIDDEN)):
                for row in ws.sql(query):
                    problems.append("(4) %s : %s %s" % (n, what, self.labels.get(row[1], row[1])))
        for label, rid in self.ids.items():
            if self.tables[label] in ("patients", "sessions", "photos") and all(
                    rid not in d[self.tables[label]] for d in dumps.values()):
                if not ({label, *self.ancestors(label)} & self.purged):
                    problems.append("(4) %s disparu partout sans qu'on l'ait purgé" % label)
        return problems

    def outcome(self):
        """The replicated content with the run's own ids named by the step that made them."""
        def named(value):
            if isinstance(value, str):
                value = self.labels.get(value, value)
                return UUID.sub("<id>", value)
            return value
        out = {}
        for t, rows in replicated(self.practice.stations["a"]).items():
            named_rows = sorted((named(rid), {k: named(v) for k, v in row.items()})
                                for rid, row in rows.items())
            out[t] = {}
            for rid, row in named_rows:
                # Rows of ids the steps did not make (journal events) by their content.
                key = rid if rid not in out[t] and "<id>" not in rid else json.dumps(
                    row, sort_keys=True, ensure_ascii=False)
                out[t][key] = row
        return out


class RandomRuns(unittest.TestCase):
    """Each seed three times: with the local-only actions and kills (checks 1 to 4), then with
    and without the local-only actions, neither with kills, which must end alike (check 5)."""
    maxDiff = None

    def seeds(self):
        text = os.environ.get("ZELVIO_SYNC_SEEDS")
        if not text:
            return CI_SEEDS
        out = []
        for part in text.split(","):
            lo, _, hi = part.partition("-")
            out += range(int(lo), int(hi or lo) + 1)
        return out

    def run_seed(self, seed, local_actions, kills, start):
        began = time.time()
        root = tempfile.mkdtemp(prefix="zelvio-e2e-random-%d-" % seed)
        run = Run(root, seed, local_actions, kills, start)
        try:
            run.play()
            problems = run.check()
            outcome = run.outcome()
        finally:
            run.practice.close()
            shutil.rmtree(root, ignore_errors=True)
        what = "%s, %s" % ("actions locales" if local_actions else "sans actions locales",
                           "avec arrêts brutaux" if kills else "sans arrêt brutal")
        held = run.expected()
        print("graine %d (%s) : %.0f s, %d pas, %d arrêts brutaux, %d valeurs attendues (2), %d (3)"
              % (seed, what, time.time() - began, len(run.log) - 1,
                 sum("tuée" in line for line in run.log),
                 sum(why.startswith("(2)") for why, *_ in held),
                 sum(why.startswith("(3)") for why, *_ in held)), file=sys.stderr)
        report = ["-- %s : pas du journal" % what] + run.log + ["-- %s : problèmes" % what]
        return problems, outcome, report + problems

    def test_random_runs(self):
        start = ahead_of_real_time()
        for seed in self.seeds():
            with self.subTest(seed=seed):
                problems, _, report = self.run_seed(seed, True, True, start)
                more, busy, busy_report = self.run_seed(seed, True, False, start)
                problems += more
                more, bare, bare_report = self.run_seed(seed, False, False, start)
                problems += more
                report += busy_report + bare_report
                lines = differences("(5) avec actions locales", busy, bare, "sans elles")
                problems += lines
                if problems:
                    self.fail("rejouer avec ZELVIO_SYNC_SEEDS=%d :\n%s" % (
                        seed, "\n".join(report + lines)))


def server_row(store, table, rid):
    held = [json.loads(r["payload_json"]) for r in store.rows
            if (r["table_name"], r["record_id"]) == (table, rid)]
    return held[0] if held else None


class NamedFaults(unittest.TestCase):
    """The shortest steps of each known way an edit was lost or a catalogue did not converge."""
    maxDiff = None

    def practice(self, *names):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-sync-fault-")
        self.addCleanup(shutil.rmtree, root, True)
        p = Practice(root, names, ahead_of_real_time())
        self.addCleanup(p.close)
        return p

    def settled(self, p, names=None):
        self.assertEqual(p.settle(names=names), [])

    def held(self, p, table, rid, columns):
        """The columns of one row on each workstation and at the server."""
        out = {}
        for n, ws in p.stations.items():
            rows = ws.sql("SELECT %s FROM %s WHERE id = ?" % (", ".join(columns), table), (rid,))
            out[n] = rows[0] if rows else None
        row = server_row(p.store, table, rid)
        out["serveur"] = tuple(row.get(c) for c in columns) if row else None
        return out

    def assert_everywhere(self, p, table, rid, columns, expected):
        self.assertEqual(self.held(p, table, rid, columns),
                         {n: expected for n in list(p.stations) + ["serveur"]})

    def assert_converged(self, p):
        dumps = {n: replicated(ws) for n, ws in p.stations.items()}
        server = server_content(p.store, next(iter(dumps.values())))
        self.assertEqual([d for n, dump in dumps.items() for d in differences(n, dump, server)], [])

    def photo(self, p, ws, **jpeg):
        pid = ws.call("patient_create", {"params": {"nom": "Durand", "prenom": "Élodie"}})
        sid = ws.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        [pho] = p.import_photos(ws, pid, sid, [p.jpeg("sourire.jpg", "rgb(200,80,60)", **jpeg)])
        return pid, sid, pho

    def shared_photo(self):
        """Two workstations that both hold a photo A imported."""
        p = self.practice("a", "b")
        a, b = p.stations["a"], p.stations["b"]
        pid, sid, pho = self.photo(p, a)
        self.settled(p)
        return p, a, b, pid, sid, pho

    def test_1_looking_at_photos_makes_no_edit_win(self):
        cases = [
            # B's note not yet pushed when A lists the session.
            ("photo_set_notes", {"notes": "Gencive à revoir"}, "notes", "Gencive à revoir", False,
             ("photo_list_by_session", "session")),
            # B's rating pushed before A shows a gallery page.
            ("photo_set_rating", {"rating": 5}, "rating", 5, True,
             ("gallery_search", "gallery")),
            ("photo_set_color_label", {"colorLabel": "purple"}, "color_label", "purple", False,
             ("generate_session_thumbnails_progressive", "session")),
        ]
        for command, args, column, value, pushed, (look, what) in cases:
            with self.subTest(command=command, look=look):
                p = self.practice("a", "b")
                a, b = p.stations["a"], p.stations["b"]
                _, sid, pho = self.photo(p, a)
                a.sync()
                b.sync()
                b.call(command, dict(args, photoId=pho))
                if pushed:
                    b.sync()
                p.clock.advance(2)
                a.call(look, {"sessionId": sid} if what == "session" else {"params": {"limit": 24}})
                if look.startswith("generate"):
                    a.bridge.wait_event("thumbnail-generated", 30)
                self.settled(p)
                self.assert_everywhere(p, "photos", pho, [column], (value,))

    def test_2_original_size_converges(self):
        p, a, b, _, sid, pho = self.shared_photo()
        b.call("photo_list_by_session", {"sessionId": sid})
        self.settled(p)
        self.assert_everywhere(p, "photos", pho, ["original_width", "original_height"], (64, 48))

    def test_3_no_live_row_under_a_trashed_parent_and_a_purge_takes_what_was_shown(self):
        p, a, b, pid, sid, _ = self.shared_photo()
        a.call("patient_delete", {"patientId": pid})
        p.clock.advance(2.5)
        b.call("session_update_title", {"sessionId": sid, "title": "Retitrée"})
        self.settled(p)
        for ws in (a, b):
            self.assertEqual(ws.sql(ORPHANED) + ws.sql(HIDDEN), [], ws.name)
        self.assert_converged(p)
        [entry] = [e for e in a.call("trash_list") if e["id"] == pid] or [None]
        if entry is None:
            self.assert_everywhere(p, "sessions", sid, ["title", "deleted_at"], ("Retitrée", None))
            return
        a.call("trash_purge", {"rootId": pid})
        self.settled(p)
        # The session stays unless the trash showed it under its patient.
        kept = entry["sessionCount"] == 0
        for ws in (a, b):
            self.assertEqual(ws.sql("SELECT COUNT(*) FROM sessions WHERE id = ?", (sid,)),
                             [(int(kept),)], ws.name)

    def test_4_a_workstation_that_never_pushed_converges(self):
        p = self.practice("a")
        a = p.stations["a"]
        _, sid, pho = self.photo(p, a)
        self.settled(p)
        b = p.add("b")
        self.assertEqual(b.sync()["pushed"], 0)
        a.call("photo_set_rating", {"photoId": pho, "rating": 1})
        p.clock.advance(1)
        b.call("session_delete", {"sessionId": sid})
        p.clock.advance(1)
        a.call("session_update_title", {"sessionId": sid, "title": "Contrôle"})
        # B first: its first push is then the trashing.
        self.settled(p, ["b", "a"])
        self.assert_converged(p)
        self.assert_everywhere(p, "photos", pho, ["rating"], (1,))

    def test_5a_a_builtin_row_renamed_before_joining_keeps_its_label(self):
        p = self.practice("a")
        self.settled(p)
        c = p.add("c")
        p.clock.advance(1)
        c.call("specialty_rename", {"params": {"id": "ortho", "label": "Orthodontie du soir"}})
        self.settled(p)
        self.assert_everywhere(p, "specialities", "ortho", ["label"], ("Orthodontie du soir",))

    def test_5b_a_first_push_cut_after_its_first_batch_loses_no_later_edit(self):
        p = self.practice("a")
        self.settled(p)
        c = p.add("c")
        # More than one batch of 500 rows.
        for k in range(520):
            c.call("patient_create", {"params": {"nom": "Lot %d" % k, "prenom": "Test"}})
        p.store.push_plan = [None, "refuse"]
        p.server.requests.clear()
        try:
            self.assertIsNotNone(c.sync()["error"])
        except CommandError:
            pass
        first = json.loads(p.server.logged("POST /sync/push")[0]["body"])["rows"]
        pid = next(r["record_id"] for r in first if r["table_name"] == "patients")
        p.clock.advance(1)
        c.call("patient_update", {"params": {"id": pid, "nom": "Renommé après la coupure"}})
        self.settled(p)
        self.assert_everywhere(p, "patients", pid, ["nom"], ("Renommé après la coupure",))

    def test_6_an_edit_after_a_push_whose_answer_never_came_wins(self):
        for fault in ("lose", "hold"):
            with self.subTest(fault=fault):
                p = self.practice("a", "b")
                a = p.stations["a"]
                pid = a.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
                self.settled(p)
                p.clock.advance(1)
                a.call("patient_update", {"params": {"id": pid, "nom": "Martin-Premier"}})
                p.store.push_plan = [fault]
                if fault == "lose":
                    try:
                        self.assertIsNotNone(a.sync()["error"])
                    except CommandError:
                        pass
                else:
                    p.store.released.clear()
                    a.start_sync()
                    deadline = time.time() + 60
                    while (server_row(p.store, "patients", pid) or {}).get("nom") != "Martin-Premier":
                        self.assertLess(time.time(), deadline, "push jamais reçu")
                        time.sleep(0.01)
                    a.kill()
                    p.store.released.set()
                    a.restart()
                # In the second of the push.
                a.call("patient_update", {"params": {"id": pid, "nom": "Martin-Second"}})
                self.settled(p)
                self.assert_everywhere(p, "patients", pid, ["nom"], ("Martin-Second",))

    def test_7_edits_of_two_columns_on_two_workstations_are_both_kept(self):
        p, a, b, _, _, pho = self.shared_photo()
        a.call("photo_set_rating", {"photoId": pho, "rating": 4})
        p.clock.advance(1)
        b.call("photo_set_color_label", {"photoId": pho, "colorLabel": "green"})
        self.settled(p)
        self.assert_everywhere(p, "photos", pho, ["rating", "color_label"], (4, "green"))

    def test_8_a_kill_while_receiving_an_original_leaves_it_whole_under_its_name(self):
        rng = random.Random(8)
        # Killed while the original arrives (sent slowly), or once it stands in the session's
        # folder while the proxy and thumbnail are made from it, before its row names it.
        for moment in ("reçu à moitié", "reçu en entier"):
            with self.subTest(moment=moment):
                p = self.practice("a", "b")
                a, b = p.stations["a"], p.stations["b"]
                pid, sid, pho = self.photo(p, a, size="2400x1800", noise=True)
                self.settled(p, ["a"])
                [(digest, name)] = a.sql("SELECT raw_content_hash, original_filename FROM photos")
                landed = b.path("media/patients/%s/sessions/%s/raw/%s" % (pid, sid, name))
                p.store.media_seconds = 1.5 if moment == "reçu à moitié" else 0
                b.start_sync()
                deadline = time.time() + 60
                while not (p.server.logged("GET /media/" + digest) if p.store.media_seconds
                           else os.path.exists(landed)):
                    self.assertLess(time.time(), deadline, "original jamais reçu")
                    time.sleep(0.002)
                if p.store.media_seconds:
                    time.sleep(rng.uniform(0.02, 0.15))
                b.kill()
                p.store.media_seconds = 0
                b.restart()
                self.settled(p)
                [(raw,)] = b.sql("SELECT raw_path FROM photos WHERE id = ?", (pho,))
                self.assertEqual(os.path.basename(raw or ""), name)
                self.assertEqual(b3sum(b.path(raw)), digest)
                self.assertEqual(unnamed_media(b.catalog), [])

    def test_a_received_photo_keeps_an_original_of_its_own(self):
        # One picture imported for two patients: the workstation receiving it gives each photo
        # its file, so that removing one leaves the other's.
        for removal in ("trash_purge", "patient_erase_immediate"):
            with self.subTest(removal=removal):
                p = self.practice("a", "b")
                a, b = p.stations["a"], p.stations["b"]
                picture = p.jpeg("sourire.jpg", "rgb(200,80,60)")
                photos = []
                for nom in ("Durand", "Martin"):
                    pid = a.call("patient_create", {"params": {"nom": nom, "prenom": "Léa"}})
                    sid = a.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
                    photos.append((pid, p.import_photos(a, pid, sid, [picture])[0]))
                self.settled(p)
                held = b.sql("SELECT id, raw_path, raw_content_hash FROM photos ORDER BY id")
                self.assertEqual([b3sum(b.path(raw)) for _, raw, digest in held],
                                 [digest for _, _, digest in held])
                # The photo whose file lies in its own folder goes, the one most rows name.
                owner = {pho: pid for pid, pho in photos}
                raw_of = {pho: raw for pho, raw, _ in held}
                gone_photo = max((pho for pho, raw in raw_of.items()
                                  if raw.startswith("media/patients/%s/" % owner[pho])),
                                 key=lambda pho: list(raw_of.values()).count(raw_of[pho]))
                [kept] = [pho for pho in owner if pho != gone_photo]
                gone = owner[gone_photo]
                if removal == "trash_purge":
                    a.call("patient_delete", {"patientId": gone})
                    a.call("trash_purge", {"rootId": gone})
                else:
                    a.call(removal, {"patientId": gone})
                self.settled(p)
                [(raw, digest)] = b.sql("SELECT raw_path, raw_content_hash FROM photos "
                                        "WHERE id = ?", (kept,))
                self.assertTrue(os.path.isfile(b.path(raw)), raw)
                self.assertEqual(b3sum(b.path(raw)), digest)
                self.assertTrue(raw.startswith("media/patients/%s/" % owner[kept]), raw)

    def test_a_picture_imported_again_after_an_erasure_reaches_the_others(self):
        # Imported again by the workstation that erased it, or by one that had only checked the
        # picture with the server before the erasure.
        for importer in ("a", "b"):
            with self.subTest(importer=importer):
                p, a, b, pid, _, pho = self.shared_photo()
                [(digest,)] = a.sql("SELECT raw_content_hash FROM photos WHERE id = ?", (pho,))
                a.call("patient_erase_immediate", {"patientId": pid})
                self.settled(p)
                self.assertNotIn(digest, p.store.complete)
                ws, other = (a, b) if importer == "a" else (b, a)
                _, _, again = self.photo(p, ws)
                self.assertEqual(ws.sql("SELECT raw_content_hash FROM photos WHERE id = ?",
                                        (again,)), [(digest,)])
                self.settled(p)
                self.assertIn(digest, p.store.complete)
                [(raw,)] = other.sql("SELECT raw_path FROM photos WHERE id = ?", (again,))
                self.assertIsNotNone(raw)
                self.assertEqual(b3sum(other.path(raw)), digest)

    # ---- photos moved to another patient ----

    def assert_files_in_session(self, p, pho, sid):
        """On every workstation the photo's three files lie in its session's folders, and no
        file of the media folder is left that no row names."""
        for ws in p.stations.values():
            [(pid,)] = ws.sql("SELECT patient_id FROM sessions WHERE id = ?", (sid,))
            folder = "media/patients/%s/sessions/%s/" % (pid, sid)
            paths = ws.sql("SELECT raw_path, proxy_path, thumb_path FROM photos WHERE id = ?",
                           (pho,))[0]
            for kind, path in zip(("raw", "proxy", "thumbs"), paths):
                self.assertTrue((path or "").startswith(folder + kind + "/"), (ws.name, path))
                self.assertTrue(os.path.isfile(ws.path(path)), (ws.name, path))
            self.assertEqual(unnamed_media(ws.catalog), [], ws.name)

    def move(self, ws, pho, patient, session=None):
        args = {"photoIds": [pho], "targetPatientId": patient}
        if session:
            args["targetSessionId"] = session
        return ws.call("photo_move_to_patient", args)["sessionId"]

    def test_m1_a_moved_photo_ends_in_its_new_session_with_what_was_done_elsewhere(self):
        # B rates the photo, or imports another into the session the move empties, before it
        # hears of the move; or the move goes into a session the target patient already had.
        for meanwhile in ("rien", "note", "import", "session existante"):
            with self.subTest(meanwhile=meanwhile):
                p, a, b, pid, sid, pho = self.shared_photo()
                dst = a.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
                target = None
                if meanwhile == "session existante":
                    target = a.call("session_create",
                                    {"params": {"patientId": dst, "title": "Contrôle"}})
                    self.settled(p)
                other = None
                if meanwhile == "note":
                    b.call("photo_set_rating", {"photoId": pho, "rating": 4})
                elif meanwhile == "import":
                    [other] = p.import_photos(b, pid, sid, [p.jpeg("profil.jpg", "rgb(20,90,160)")])
                p.clock.advance(1)
                new_sid = self.move(a, pho, dst, target)
                self.assertEqual(new_sid, target or new_sid)
                self.settled(p, ["a", "b", "a", "b"])
                self.assert_everywhere(p, "photos", pho, ["session_id", "deleted_at", "rating"],
                                       (new_sid, None, 4 if meanwhile == "note" else 0))
                self.assert_files_in_session(p, pho, new_sid)
                if other:
                    # The import is kept live, in a session of its patient.
                    for ws in p.stations.values():
                        self.assertEqual(ws.sql(
                            "SELECT s.patient_id, f.deleted_at, s.deleted_at FROM photos f JOIN "
                            "sessions s ON s.id = f.session_id WHERE f.id = ?", (other,)),
                            [(pid, None, None)], ws.name)
                self.assert_converged(p)

    def test_m2_a_photo_moved_on_again_takes_its_files_along(self):
        for synced_between in (False, True):
            with self.subTest(synced_between=synced_between):
                p, a, b, pid, sid, pho = self.shared_photo()
                first = a.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
                second = a.call("patient_create", {"params": {"nom": "Petit", "prenom": "Noé"}})
                p.clock.advance(1)
                self.move(a, pho, first)
                if synced_between:
                    self.settled(p)
                p.clock.advance(1)
                last = self.move(a, pho, second)
                self.settled(p, ["a", "b", "a", "b"])
                self.assert_everywhere(p, "photos", pho, ["session_id", "deleted_at"], (last, None))
                self.assert_files_in_session(p, pho, last)
                self.assert_converged(p)

    def test_m3_a_purge_of_the_old_session_leaves_the_moved_photo_its_files(self):
        p, a, b, pid, sid, pho = self.shared_photo()
        [stays] = p.import_photos(a, pid, sid, [p.jpeg("profil.jpg", "rgb(20,90,160)")])
        dst = a.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
        self.settled(p)
        p.clock.advance(1)
        new_sid = self.move(a, pho, dst)
        self.settled(p)
        self.assert_files_in_session(p, pho, new_sid)
        p.clock.advance(1)
        a.call("session_delete", {"sessionId": sid})
        a.call("trash_purge", {"rootId": sid})
        self.settled(p)
        for ws in (a, b):
            self.assertEqual(ws.sql("SELECT COUNT(*) FROM photos WHERE id = ?", (stays,)), [(0,)])
        self.assert_everywhere(p, "photos", pho, ["session_id", "deleted_at"], (new_sid, None))
        self.assert_files_in_session(p, pho, new_sid)
        self.assert_converged(p)

    def test_m4_a_photo_moved_while_its_old_session_is_trashed_is_not_hidden(self):
        for others in (0, 1):
            with self.subTest(others_in_session=others):
                p, a, b, pid, sid, pho = self.shared_photo()
                if others:
                    p.import_photos(a, pid, sid, [p.jpeg("profil.jpg", "rgb(20,90,160)")])
                dst = a.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
                self.settled(p)
                p.clock.advance(1)
                new_sid = self.move(a, pho, dst)
                b.call("session_delete", {"sessionId": sid})
                self.settled(p)

                def findable():
                    # Live in its new session, or in the trash under a root the trash lists.
                    for ws in p.stations.values():
                        [(session, deleted, root)] = ws.sql(
                            "SELECT session_id, deleted_at, deleted_root FROM photos WHERE id = ?",
                            (pho,))
                        self.assertEqual(session, new_sid, ws.name)
                        if deleted is not None:
                            self.assertIn(root, [e["id"] for e in ws.call("trash_list")], ws.name)

                findable()
                if [e for e in b.call("trash_list") if e["id"] == sid]:
                    b.call("trash_purge", {"rootId": sid})
                    self.settled(p)
                    findable()
                self.assert_everywhere(p, "photos", pho, ["session_id"], (new_sid,))
                self.assert_files_in_session(p, pho, new_sid)
                self.assert_converged(p)

    def test_m1b_an_import_another_move_emptied_is_kept_alike_on_every_workstation(self):
        # B's import reaches the server, and C, before A's move does: B and C both keep it in
        # the same copy of the emptied session; A, which moved without seeing it, takes it too.
        p = self.practice("a", "b", "c")
        a, b, c = (p.stations[n] for n in "abc")
        pid, sid, pho = self.photo(p, a)
        dst = a.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
        self.settled(p)
        [other] = p.import_photos(b, pid, sid, [p.jpeg("profil.jpg", "rgb(20,90,160)")])
        b.sync()
        p.clock.advance(1)
        new_sid = self.move(a, pho, dst)
        # A waits for B's import until the copy of the session arrives.
        p.settle(1, ["a", "c", "b"])
        self.settled(p)
        self.assert_everywhere(p, "photos", pho, ["session_id", "deleted_at"], (new_sid, None))
        self.assert_files_in_session(p, pho, new_sid)
        [(kept,)] = b.sql("SELECT session_id FROM photos WHERE id = ?", (other,))
        self.assertNotIn(kept, (sid, new_sid))
        self.assert_everywhere(p, "photos", other, ["session_id", "deleted_at"], (kept, None))
        self.assert_everywhere(p, "sessions", kept, ["patient_id", "title"], (pid, "Bilan"))
        self.assert_files_in_session(p, other, kept)
        self.assertEqual([ws.sql("SELECT COUNT(*) FROM sessions WHERE id = ?", (sid,))
                          for ws in p.stations.values()], [[(0,)]] * 3)
        self.assert_converged(p)

    def test_m5_rows_the_server_ignored_get_their_base_only_from_the_pull(self):
        # B's rename reaches the server after A's pull and before A's push: the server ignores
        # A's row (not newer); had A taken its own row as agreed, B's rename would undo A's edit.
        p = self.practice("a", "b")
        a, b = p.stations["a"], p.stations["b"]
        pid = a.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
        self.settled(p)
        p.clock.advance(1)
        a.call("patient_update", {"params": {"id": pid, "prenom": "Léane"}})
        p.clock.advance(1)
        b.call("patient_update", {"params": {"id": pid, "nom": "Martin-Roux"}})
        b.sync()
        p.store.faults["GET /sync/pull"] = [
            (200, "application/json", json.dumps({"rows": [], "server_seq": p.store.seq}))]
        report = a.sync()
        self.assertEqual(report["pushed"], 0)
        self.settled(p)
        self.assert_everywhere(p, "patients", pid, ["nom", "prenom"], ("Martin-Roux", "Léane"))


if __name__ == "__main__":
    if "--seeds" in sys.argv:
        k = sys.argv.index("--seeds")
        os.environ["ZELVIO_SYNC_SEEDS"] = sys.argv[k + 1]
        del sys.argv[k:k + 2]
    unittest.main()
