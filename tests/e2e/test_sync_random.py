"""Workstations of one practice in random order: each run is steps drawn from a seed (edits,
imports, trash, restores, purges, built-in rows renamed, photos looked at, syncs, syncs killed
half-way, time passing), then every workstation syncs three times round-robin and the outcome is
held against what the run recorded, not against a model of the rules. Two kinds of run: "trois"
(three workstations, 40 to 60 steps) and "quatre" (four workstations, more steps, and besides
photos moved to another patient, immediate erasures, purges of what another workstation edits,
one picture imported twice, edits made while a sync runs, the server restarted around a push,
and, when asked, a clock of its own per workstation). The named cases below are the shortest
steps of known ways edits were lost or files lost; test_sync_random_moves.py has the heavier
ones on this machinery (kills inside a pulled move of many photos, a pulled move onto a disk too
small or read-only, a tmpfs in a mount namespace of this process).

By hand: `python3 test_sync_random.py --kind quatre --seeds 1-100` (or ZELVIO_SYNC_KIND and
ZELVIO_SYNC_SEEDS) runs those seeds instead of the fixed ones; `--steps 0-9,14` plays only those
steps of the seed (to shrink a failing order), `--once` only its first run, `--clocks` gives each
workstation a clock of its own."""
import ctypes
import hashlib
import json
import os
import random
import re
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

from sync_practice import (ORPHANED, SESSION_FILE, Practice, PracticeCase, clock_start,
                           differences, replicated, server_content, server_row)
from test_receiver_sync import b3sum
from test_receiver_sync_disk import NO_NAMESPACE, _libc
from test_sync_convergence import HIDDEN
from zelvio_client import CommandError, unnamed_media

# Seeds CI runs of each kind; each seed gives three runs (see RandomRuns), of about 13 s each
# with three workstations and 40 s with four.
CI_SEEDS = {"trois": [1, 2], "quatre": [30, 36]}

MS_RDONLY, MS_REMOUNT, MNT_DETACH = 1, 32, 2


def mount(path, size, flags=0):
    """A tmpfs of `size` bytes on `path` (in the mount namespace of this process), or the one
    there remounted with those flags."""
    if _libc.mount(b"tmpfs", path.encode(), b"tmpfs", flags, ("size=%d" % size).encode()) != 0:
        raise OSError(ctypes.get_errno(), "tmpfs on " + path)


# Whether a row and its parents are out of the trash, by table.
LIVE = {
    "patients": "SELECT deleted_at IS NULL FROM patients WHERE id = ?",
    "sessions": "SELECT s.deleted_at IS NULL AND p.deleted_at IS NULL FROM sessions s JOIN "
                "patients p ON p.id = s.patient_id WHERE s.id = ?",
    "photos": "SELECT f.deleted_at IS NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL FROM "
              "photos f JOIN sessions s ON s.id = f.session_id JOIN patients p ON "
              "p.id = s.patient_id WHERE f.id = ?",
}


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

BUILTIN_IDS = {rid for *_, rid in BUILTINS}

NAMES = ["Durand", "Martin", "Bernard", "Petit", "Moreau", "Lefèvre", "Garnier", "Roux"]
TITLES = ["Bilan", "Contrôle", "Urgence", "Suivi", "Pose", "Dépose", "Bilan à 6 mois"]
COLOURS = ["none", "red", "orange", "yellow", "green", "blue", "purple"]
PICKS = ["pending", "pick", "reject"]


def rehomed(sid):
    """The id of the copy a session deleted elsewhere leaves for the photos only one
    workstation knew of in it (docs/sync.md, "Photos moved to another patient")."""
    x = hashlib.sha256(("zelvio-session-rehomed:" + sid).encode()).hexdigest()
    return "-".join((x[:8], x[8:12], x[12:16], x[16:20], x[20:32]))


def kept_photo(pho):
    """The id of the copy a workstation keeps of a photo it moved, when a deletion of the photo
    arrives that its old session's or patient's removal made elsewhere (docs/sync.md, "Photos
    moved to another patient")."""
    x = hashlib.sha256(("zelvio-kept-copy:photos:" + pho).encode()).hexdigest()
    return "-".join((x[:8], x[8:12], x[12:16], x[16:20], x[20:32]))


def copies(sid, held):
    """The copies of a session gone from `held` (a `replicated` shape), and their copies in
    turn: where a photo moved into it rightly ends."""
    out = []
    while sid not in held["sessions"] and len(out) < 4:
        sid = rehomed(sid)
        out.append(sid)
    return out


# The kinds of run: their workstations, how many steps, and the steps drawn besides the common
# ones (with their weights): "move" a photo to another patient, "erase" a patient at once,
# "again" the same picture imported once more, "busy" an edit made while a sync runs, "restart"
# the server around a push.
KINDS = {
    "trois": {"stations": ("a", "b", "c"), "length": (40, 60), "extra": []},
    "quatre": {"stations": ("a", "b", "c", "d"), "length": (80, 110),
               "extra": [("move", 5), ("erase", 1), ("again", 2), ("busy", 3), ("restart", 1),
                         ("purge", 1)]},
}
# What an edit made while a sync runs may be.
BUSY_EDITS = ["rename", "retitle", "rate", "label", "pick", "note", "move", "trash", "import"]


def generate_steps(seed, kind="trois"):
    """The steps of one run, from the seed alone (never from what the programs did), with
    labels for the rows they create. A step is a dict; "local" marks the local-only ones."""
    rng = random.Random(seed)
    spec = KINDS[kind]
    prefer = kind != "trois"          # purges and erasures of what another workstation edits
    names = list(spec["stations"])
    holds = {n: [] for n in names}   # labels each workstation holds, as far as the steps tell
    server = []
    kinds = {}                       # label -> "patient" | "session" | "photo"
    parent = {}                      # label -> the row it was made under
    where = {}                       # photo label -> its session as the steps last moved it
    touched = {}                     # label -> workstations that edited it or a row under it
    pictures = []                    # colours imported so far
    steps = []
    weights = [("patient", 4), ("rename", 4), ("session", 4), ("retitle", 4), ("redate", 2),
               ("import", 3), ("rate", 4), ("label", 3), ("pick", 2), ("note", 3), ("trash", 2),
               ("restore", 1), ("purge", 1), ("builtin", 1), ("look", 6), ("sync", 9),
               ("sleep", 6)] + spec["extra"]
    population = [k for k, w in weights for _ in range(w)]
    trashed = []

    def held(ws, kind):
        return [x for x in holds[ws] if kinds[x] == kind]

    def up(label):
        return where.get(label, parent.get(label))

    def touch(label, ws):
        while label is not None:
            touched.setdefault(label, set()).add(ws)
            label = up(label)

    def choose(options, ws):
        """One of `options`, most often one another workstation edited."""
        others = [x for x in options if touched.get(x, set()) - {ws}]
        return rng.choice(others if prefer and others and rng.random() < 0.7 else options)

    def synced(ws):
        server.extend(x for x in holds[ws] if x not in server)
        holds[ws].extend(x for x in server if x not in holds[ws])

    def needs(ws):
        patients, sessions, photos = held(ws, "patient"), held(ws, "session"), held(ws, "photo")
        return {"rename": patients, "session": patients, "retitle": sessions, "redate": sessions,
                "import": sessions, "rate": photos, "label": photos, "pick": photos,
                "note": photos, "trash": patients + sessions + photos,
                "restore": [t for t in trashed if t in holds[ws]],
                "purge": [t for t in trashed if t in holds[ws]],
                "move": photos if len(patients) > 1 else [], "erase": patients,
                "again": sessions if pictures else []}

    def draw(i, ws, kind):
        need = needs(ws)
        # What a step lacking its row does instead: make one.
        instead = {"rename": "patient", "session": "patient", "retitle": "session",
                   "redate": "session", "import": "session", "rate": "import", "label": "import",
                   "pick": "import", "note": "import", "trash": "patient", "restore": "trash",
                   "purge": "trash", "move": "patient" if need["rate"] else "import",
                   "erase": "patient", "again": "import"}
        while kind in need and not need[kind]:
            kind = instead[kind]
        patients, sessions, photos = held(ws, "patient"), held(ws, "session"), held(ws, "photo")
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
        elif kind in ("import", "again"):
            sid = rng.choice(sessions)
            labels = ["F%d.%d" % (i, k) for k in range(rng.randint(1, 2) if kind == "import" else 1)]
            for label in labels:
                kinds[label], parent[label] = "photo", sid
                holds[ws].append(label)
            if kind == "import":
                colours = ["rgb(%d,%d,%d)" % (rng.randrange(256), rng.randrange(256),
                                              rng.randrange(256)) for _ in labels]
                pictures.extend(colours)
            else:
                colours = [rng.choice(pictures)]
                step.update(kind="import", again=True)
            step.update(target=sid, labels=labels, colours=colours)
        elif kind in ("rate", "label", "pick", "note"):
            value = {"rate": lambda: rng.randint(0, 5), "label": lambda: rng.choice(COLOURS),
                     "pick": lambda: rng.choice(PICKS),
                     "note": lambda: rng.choice(["", "Avant", "Après", "À refaire"]) + " %d" % i}
            step.update(target=rng.choice(photos), value=value[kind]())
        elif kind == "trash":
            target = rng.choice(need["trash"])
            trashed.append(target)
            step.update(target=target)
        elif kind in ("restore", "purge"):
            step.update(target=choose(need[kind], ws) if kind == "purge" else rng.choice(need[kind]))
        elif kind == "erase":
            step.update(target=choose(patients, ws))
        elif kind == "move":
            moved = [x for x in photos if x in where]
            photo = rng.choice(moved if moved and rng.random() < 0.3 else photos)
            patient = rng.choice([x for x in patients if x != up(up(photo))] or patients)
            into = [x for x in sessions if parent[x] == patient and x != up(photo)]
            if into and rng.random() < 0.5:
                session = rng.choice(into)
                step.update(session=session)
            else:
                session = "S%d" % i
                kinds[session], parent[session] = "session", patient
                holds[ws].append(session)
                step.update(label=session, title=rng.choice(TITLES) + " %d" % i)
            touch(photo, ws)
            where[photo] = session
            step.update(target=photo, patient=patient)
        elif kind == "builtin":
            step.update(which=rng.randrange(len(BUILTINS)), text="Renommé %d" % i)
        elif kind == "look":
            what = rng.choice(["list", "gallery", "thumbs", "search", "open"])
            step.update(local=True, what=what,
                        target=rng.choice((sessions if what in ("list", "thumbs") else patients) or [None]),
                        query=rng.choice(NAMES)[:3].lower())
        elif kind == "sync":
            step.update(kill=rng.random() < 0.15, after=rng.uniform(0.02, 0.3))
            synced(ws)
        elif kind == "busy":
            step.update(after=rng.uniform(0, 0.2), edit=draw(i, ws, rng.choice(BUSY_EDITS)))
            synced(ws)
        elif kind == "restart":
            step.update(how=rng.choice(["down", "lose"]))
            if step["how"] == "lose":
                server.extend(x for x in holds[ws] if x not in server)
        elif kind == "sleep":
            step.update(seconds=round(rng.uniform(0, 2.5), 2))
        if kind in ("rename", "retitle", "redate", "import", "rate", "label", "pick", "note"):
            touch(step["target"], ws)
        return step

    lo, hi = spec["length"]
    for i in range(rng.randint(lo, hi)):
        ws = rng.choice(names)
        steps.append(draw(i, ws, rng.choice(population)))
    return steps, parent


def clock_offsets(seed, kind):
    """A small offset for each workstation's own clock, from the seed."""
    rng = random.Random("horloges-%d" % seed)
    return {n: round(rng.uniform(-1.5, 1.5), 2) for n in KINDS[kind]["stations"]}


def on_clock(ws, now, statement, params):
    """`statement` run on the workstation's catalogue with SQLite's now at `now`, as the
    program's own clock would give it to the triggers (a row stamped again in the second it was
    stamped is touched, and its change noted, at now): on this process's real clock, the row
    would fall behind the mark of the last push and never go out."""
    db = sqlite3.connect(os.path.join(ws.catalog, "catalog.db"), timeout=10)
    real = sqlite3.connect(":memory:")

    def clocked(name):
        def call(*args):
            args = [now if a == "now" else a for a in args]
            return real.execute("SELECT %s(%s)" % (name, ", ".join("?" * len(args))),
                                args).fetchone()[0]
        return call

    try:
        for name in ("datetime", "julianday", "strftime", "date"):
            db.create_function(name, -1, clocked(name))
        with db:
            return db.execute(statement, params).fetchall()
    finally:
        db.close()
        real.close()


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

    def __init__(self, root, seed, local_actions, kills, start, kind="trois", clocks=False,
                 only=None):
        self.seed, self.local_actions, self.kills = seed, local_actions, kills
        self.clocks = clocks
        self.practice = Practice(root, KINDS[kind]["stations"], start,
                                 clock_offsets(seed, kind) if clocks else None)
        self.start = start
        self.ids = {}            # label -> id
        self.labels = {}         # id -> label
        self.tables = {}         # label -> table
        self.edits = []
        self.syncs = []          # (step, ws) of syncs that went through
        self.purged = set()      # labels of rows a purge or erasure removed where it was made
        self.emptied = set()     # labels of sessions a move emptied where it was made
        self.moves = {}          # photo label -> the sessions it was moved to, in order
        self.log = []
        self.steps, made_under = generate_steps(seed, kind)
        self.steps = [s for s in self.steps if only is None or s["i"] in only]
        self.made_under = made_under
        self.parent = dict(made_under)  # as the run last moved them
        for _, _, table, _, rid in BUILTINS:
            self.name(rid, rid, table)

    def name(self, label, rid, table):
        self.ids[label], self.labels[rid], self.tables[label] = rid, label, table
        if table == "photos":
            self.labels[kept_photo(rid)] = label + " (copie)"

    def note(self, i, ws, text):
        self.log.append("%3d [%s] t%+.2f %s" % (i, ws, self.practice.clock.now - self.start, text))

    def edit(self, i, ws, label, column, value):
        # Stamped by the workstation's own clock, as its program stamps it.
        self.edits.append(Edit(i, ws, self.tables[label], label, column, value,
                               int(self.practice.clock.now + self.practice.stations[ws].offset)))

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
        rows = ws.sql(LIVE[self.tables[label]], (self.ids[label],))
        return bool(rows and rows[0][0])

    def under(self, ws, label):
        """Labels of the row and of every row under it, as `ws` holds them: what its purge or
        erasure takes."""
        rid, table = self.ids[label], self.tables[label]
        ids = {rid}
        if table == "patients":
            ids |= {r for (r,) in ws.sql("SELECT id FROM sessions WHERE patient_id = ?", (rid,))}
            ids |= {r for (r,) in ws.sql("SELECT id FROM photos WHERE session_id IN (SELECT id "
                                         "FROM sessions WHERE patient_id = ?)", (rid,))}
        elif table == "sessions":
            ids |= {r for (r,) in ws.sql("SELECT id FROM photos WHERE session_id = ?", (rid,))}
        return {self.labels[r] for r in ids if r in self.labels}

    def target(self, step):
        return self.ids.get(step.get("target"))

    def play_step(self, step, ws):
        i, kind, p = step["i"], step["kind"], self.practice
        target, label = self.target(step), step.get("target")
        free = ("patient", "sleep", "sync", "builtin", "look", "busy", "restart")
        if kind not in free and target is None:
            self.note(i, ws.name, "%s %s : ligne inconnue" % (kind, label))
            return
        # A user edits only what is not in the trash where they are.
        if kind not in free + ("restore", "purge", "erase") and not self.live(ws, label):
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
            # No command sets it; the stamp is the workstation's own clock's, as its program's
            # would be (on the practice's clock, a workstation ahead would stamp behind the mark
            # of its last push, which its program never does).
            at = p.clock.text(ws.offset)
            on_clock(ws, at, "UPDATE sessions SET captured_at = ?, updated_at = ? WHERE id = ?",
                     (step["date"], at, target))
            self.record(i, ws, label, "captured_at", step["date"])
        elif kind == "import":
            pid = self.read(ws, label, ["patient_id"])
            if pid is None:
                self.note(i, ws.name, "import : séance %s absente" % label)
                return
            paths = [p.picture("f%d-%s-%d.jpg" % (self.seed, l.replace(".", "_"), i), c)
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
            # A sync running beside the step may bring the row's trash made elsewhere between the
            # look above and the command, which then finds it in the trash and leaves it there
            # under that other gesture: the step was not played here.
            if not ws.sql("SELECT 1 FROM %s WHERE id = ? AND deleted_root = id AND deleted_at IS "
                          "NOT NULL" % table, (target,)):
                self.note(i, ws.name, "%s %s : absent ou dans la corbeille ici" % (kind, label))
                return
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
            within = self.under(ws, label)
            before = trashed()
            ws.call("trash_" + kind, {"rootId": target})
            if kind == "purge":
                self.purged |= within
            # A restore also brings back the gesture of a parent still in the trash: what came
            # back is what the workstation shows afterwards.
            for rid in before - trashed() if kind == "restore" else ():
                if rid in self.labels:
                    self.edit(i, ws.name, self.labels[rid], "deleted", False)
        elif kind == "erase":
            if self.read(ws, label, ["id"]) is None:
                self.note(i, ws.name, "effacement %s : absent ici" % label)
                return
            within = self.under(ws, label)
            ws.call("patient_erase_immediate", {"patientId": target})
            self.purged |= within
        elif kind == "move":
            if not self.move(step, ws, target):
                return
        elif kind == "busy":
            # The edit goes in while the sync runs; the sync is not counted as one that pushed
            # or pulled anything, since either may lie on either side of the edit.
            call = ws.start_sync()
            time.sleep(step["after"])
            try:
                self.play_step(step["edit"], ws)
            except CommandError as e:
                self.note(i, ws.name, "%s refusé : %s" % (step["edit"]["kind"], e))
            answer = ws.bridge.wait(call, timeout=180)
            self.note(i, ws.name, "synchronisation pendant la modification : %s" % (
                answer.get("err") or answer["ok"]["error"] or "sans erreur"))
            return
        elif kind == "restart":
            self.restart(step, ws)
            return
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

    def move(self, step, ws, photo):
        label = step["target"]
        into = step.get("session", step.get("label"))
        patient, session = self.ids.get(step["patient"]), self.ids.get(step.get("session"))
        if patient is None or not self.live(ws, step["patient"]) or "session" in step and (
                session is None or not self.live(ws, step["session"])):
            self.note(step["i"], ws.name, "déplacement %s : destination absente ou dans la "
                      "corbeille ici" % label)
            return False
        [(old,)] = ws.sql("SELECT session_id FROM photos WHERE id = ?", (photo,))
        args = {"photoIds": [photo], "targetPatientId": patient}
        args.update({"targetSessionId": session} if session else {"newSessionTitle": step["title"]})
        answer = ws.call("photo_move_to_patient", args)
        if session is None:
            self.name(into, answer["sessionId"], "sessions")
            self.parent[into] = step["patient"]
            self.edit(step["i"], ws.name, into, "title", step["title"])
            self.edit(step["i"], ws.name, into, "deleted", False)
        self.parent[label] = into
        self.moves.setdefault(label, []).append(into)
        self.record(step["i"], ws, label, "session_id", answer["sessionId"])
        if old in self.labels and not ws.sql("SELECT 1 FROM sessions WHERE id = ?", (old,)):
            self.emptied.add(self.labels[old])
        return True

    def restart(self, step, ws):
        """The server goes down while `ws` syncs ("down"), or takes its push and goes down
        before answering ("lose"), then comes back; neither sync counts as one that went
        through."""
        p = self.practice
        if step["how"] == "lose":
            p.store.push_plan = ["lose"]
        else:
            p.server.stop()
        try:
            report = ws.sync()
            outcome = report["error"] or "sans erreur"
        except CommandError as e:
            outcome = str(e)
        if step["how"] == "lose":
            p.store.push_plan = []
            p.server.stop()
        p.server.start()
        self.note(step["i"], ws.name, "serveur redémarré (%s) : %s" % (step["how"], outcome))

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

    def homes(self, label):
        """Every row `label` was ever inside: the one it was made under, those its moves took it
        to, and their parents (a session stays under its patient)."""
        out = set()
        for home in [self.made_under.get(label)] + self.moves.get(label, []):
            while home is not None and home not in out:
                out.add(home)
                home = self.parent.get(home)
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
                # On clocks of their own, a later edit may carry an earlier stamp, and the
                # earlier edit then rightly stays; so may a built-in row as another catalogue
                # made it, on a clock ahead.
                if self.clocks and (any(h.second <= e.second + 1 for e in edits if e.step < h.step)
                                    or label in BUILTIN_IDS and h.second <= self.start + 4):
                    continue
                if all(self.seen(h.ws, e, h.step) for e in self.edits
                       if e.label == label and e.step < h.step):
                    out.append(("(2) dernière modification, faite en connaissant les autres: %r" % h,
                                label, column, h.value))
                continue
            # "That time is the row's, not the column's": a concurrent edit of another column of
            # the row carries its time to the value it travels with, so the latest edit of the
            # column wins only when it is later than every edit of the row it did not see and
            # that did not see it.
            latest = max(heads, key=lambda e: e.second)
            # "Rows a pull moves in or out of the trash this way are sent as this workstation's
            # change": a trash or restore of a row it was ever inside, unseen by the latest edit,
            # lets a third workstation send the column as it knew it, at the later time of that
            # cascade (the time is the row's), so the latest edit is not held to win.
            homes = self.homes(label)
            if any(e.column == "deleted" and e.label in homes and
                   not self.seen(latest.ws, e, latest.step) for e in self.edits):
                continue
            rivals = [e for e in self.edits if e.label == label and e is not latest
                      and not self.seen(latest.ws, e, latest.step)
                      and not self.seen(e.ws, latest, e.step)]
            if all(latest.second - e.second > 2 for e in rivals):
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
            # "A session deleted elsewhere that still holds photos this workstation alone knows
            # of ... keeps them in a copy of itself": a photo moved into a session purged
            # elsewhere rightly ends in that copy.
            if held != value and not (column == "session_id" and held in copies(value, server)):
                problems.append("%s : %s.%s vaut %r" % (why, label, column, held))
        for n, ws in stations.items():
            for what, query in (("ligne vivante sous un parent supprimé", ORPHANED),
                                ("ligne cachée sous une racine vivante", HIDDEN)):
                for row in ws.sql(query):
                    problems.append("(4) %s : %s %s" % (n, what, self.labels.get(row[1], row[1])))
        for label, rid in self.ids.items():
            # A photo moved out of a patient or session removed elsewhere may live on as its copy.
            kept = {rid, kept_photo(rid)} if self.tables[label] == "photos" else {rid}
            if self.tables[label] in ("patients", "sessions", "photos") and all(
                    not kept & d[self.tables[label]].keys() for d in dumps.values()):
                # A photo moved elsewhere meanwhile goes with a purge or erasure of any session
                # it was moved into, or of that session's patient, as check (8) has it.
                into = self.moves.get(label, [])
                family = {label, *self.ancestors(label), *into, *(self.parent.get(s) for s in into)}
                if not (family & self.purged) and label not in self.emptied:
                    problems.append("(4) %s disparu partout sans qu'on l'ait purgé" % label)
        for n, ws in stations.items():
            problems += ["(6) %s : %s" % (n, line) for line in self.files(ws)]
            problems += ["(7) %s : %s" % (n, line) for line in self.trash(ws)]
        problems += self.moved(dumps)
        return problems

    def files(self, ws):
        """Files of a session's folders that no row names, rows naming a missing file, and
        live photos still without their original."""
        out = ["fichier sans ligne %s" % os.path.relpath(f, ws.catalog)
               for f in unnamed_media(ws.catalog) if SESSION_FILE.search(f)]
        for rid, live, *paths in ws.sql("SELECT id, deleted_at IS NULL, raw_path, proxy_path, "
                                        "thumb_path FROM photos"):
            out += ["%s nomme %s, absent" % (self.labels.get(rid, rid), path)
                    for path in paths if path and not os.path.exists(ws.path(path))]
            if live and not paths[0]:
                out.append("%s sans son original" % self.labels.get(rid, rid))
        return out

    def trash(self, ws):
        """Rows in the trash under a root that trash_list does not show."""
        shown = {e["id"] for e in ws.call("trash_list")}
        return ["%s dans la corbeille sous %s, que la corbeille ne montre pas" % (
                    self.labels.get(rid, rid), self.labels.get(root, root))
                for t in ("patients", "sessions", "photos") for rid, root in ws.sql(
                    "SELECT id, deleted_root FROM %s WHERE deleted_at IS NOT NULL" % t)
                if root not in shown]

    def moved(self, dumps):
        """(8) A photo the run moved is alive everywhere, unless it, a session it was moved to
        or that session's patient went to the trash, or a purge or erasure took one of them."""
        out = []
        for label, into in self.moves.items():
            family = {label, *into, *(self.parent.get(s) for s in into)}
            if family & self.purged or any(e.column == "deleted" and e.value and e.label in family
                                           for e in self.edits):
                continue
            for n, dump in dumps.items():
                rid = self.ids[label]
                row = dump["photos"].get(rid, dump["photos"].get(kept_photo(rid)))
                if row is None or row["deleted_at"] is not None:
                    out.append("(8) %s : photo déplacée %s %s" % (
                        n, label, "absente" if row is None else "dans la corbeille"))
        return out

    def outcome(self):
        """The replicated content with the run's own ids named by the step that made them."""
        def named(value):
            if isinstance(value, str):
                value = self.labels.get(value, value)
                return UUID.sub("<id>", value)
            return value
        out = {}
        for t, rows in replicated(self.practice.stations["a"]).items():
            # Rows of two unnamed ids (two copies of sessions, say) are ordered by content.
            named_rows = sorted(((named(rid), {k: named(v) for k, v in row.items()})
                                 for rid, row in rows.items()),
                                key=lambda r: (r[0], json.dumps(r[1], sort_keys=True,
                                                                ensure_ascii=False)))
            out[t] = {}
            for rid, row in named_rows:
                # Rows of ids the steps did not make (journal events) by their content.
                key = rid if rid not in out[t] and "<id>" not in rid else json.dumps(
                    row, sort_keys=True, ensure_ascii=False)
                out[t][key] = row
        return out


UNPLAYED = re.compile(r" : (absent|ligne inconnue|destination absente)| refusé : |"
                      r"séance \S+ absente")


def unplayed(log):
    """The steps of a run's log that could not be played where they were made (a row absent or
    in the trash there, a command refused)."""
    return {int(line[:3]) for line in log if UNPLAYED.search(line) and line[:3].strip().isdigit()}


def play_once(seed, kind, local_actions, kills, start, clocks=False, only=None):
    """One run on a practice of its own: (the run, its problems, its outcome)."""
    root = tempfile.mkdtemp(prefix="zelvio-e2e-random-%d-" % seed)
    run = Run(root, seed, local_actions, kills, start, kind, clocks, only)
    try:
        run.play()
        return run, run.check(), run.outcome()
    finally:
        run.practice.close()
        shutil.rmtree(root, ignore_errors=True)


def shape(problem):
    """A problem without the labels and ids of its run, to tell it again in a shorter one."""
    return re.sub(r"\b[PSF]\d+(\.\d+)?\b|\b[a-d]\b|'.*?'|\d+", "#", problem)


def shrink(seed, kind, clocks, only=None, want=""):
    """The steps of a seed cut down, a chunk at a time, while a run without kills still shows
    the shape of the first problem of the whole that holds `want`; prints each shorter order as
    it is found."""
    start = clock_start()
    keep = sorted(only or {s["i"] for s in generate_steps(seed, kind)[0]})
    _, problems, _ = play_once(seed, kind, True, False, start, clocks, set(keep))
    problems = [p for p in problems if want in p]
    if not problems:
        print("graine %d : aucun problème de ce genre sans arrêt brutal" % seed)
        return None
    wanted = shape(problems[0])
    print("graine %d : on garde « %s »" % (seed, problems[0]), flush=True)
    chunk = len(keep) // 2
    while chunk >= 1:
        at, cut = 0, False
        while at < len(keep):
            trial = keep[:at] + keep[at + chunk:]
            _, problems, _ = play_once(seed, kind, True, False, start, clocks, set(trial))
            if any(want in p and shape(p) == wanted for p in problems):
                keep, cut = trial, True
                print("  %d pas : --steps %s" % (len(keep), ",".join(map(str, keep))), flush=True)
            else:
                at += chunk
        chunk = chunk if cut and chunk == 1 else chunk // 2
    return keep


def numbers(text):
    """[1, 2, 3, 7] from "1-3,7"."""
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


class RandomRuns(unittest.TestCase):
    """Each seed three times: with the local-only actions and kills (checks 1 to 4 and 6 to 8),
    then with and without the local-only actions, neither with kills, which must end alike
    (check 5)."""
    maxDiff = None

    def seeds(self, kind):
        text = os.environ.get("ZELVIO_SYNC_SEEDS")
        if not text:
            return CI_SEEDS[kind]
        return numbers(text) if os.environ.get("ZELVIO_SYNC_KIND", "trois") == kind else []

    def run_seed(self, seed, kind, local_actions, kills, start):
        began = time.time()
        steps = os.environ.get("ZELVIO_SYNC_STEPS")
        run, problems, outcome = play_once(seed, kind, local_actions, kills, start,
                                           os.environ.get("ZELVIO_SYNC_CLOCKS") == "1",
                                           set(numbers(steps)) if steps else None)
        what = "%s, %s" % ("actions locales" if local_actions else "sans actions locales",
                           "avec arrêts brutaux" if kills else "sans arrêt brutal")
        held = run.expected()
        print("graine %d %s (%s) : %.0f s, %d pas, %d arrêts brutaux, %d valeurs attendues (2), "
              "%d (3), %d problèmes" % (
                  seed, kind, what, time.time() - began, len(run.log) - 1,
                  sum("tuée" in line for line in run.log),
                  sum(why.startswith("(2)") for why, *_ in held),
                  sum(why.startswith("(3)") for why, *_ in held), len(problems)), file=sys.stderr)
        report = ["-- %s : pas du journal" % what] + run.log + ["-- %s : problèmes" % what]
        return problems, (outcome, unplayed(run.log)), report + problems

    def runs(self, kind):
        seeds = self.seeds(kind)
        if not seeds:
            self.skipTest("aucune graine de ce genre")
        start = clock_start()
        once = os.environ.get("ZELVIO_SYNC_ONCE") == "1"
        for seed in seeds:
            with self.subTest(seed=seed, kind=kind):
                problems, _, report = self.run_seed(seed, kind, True, True, start)
                lines = []
                if not once:
                    more, busy, busy_report = self.run_seed(seed, kind, True, False, start)
                    problems += more
                    more, bare, bare_report = self.run_seed(seed, kind, False, False, start)
                    problems += more
                    report += busy_report + bare_report
                    # A sync running beside an edit, or a slower one, can bring a row to a
                    # workstation before one of its steps in one run and after it in the other:
                    # the two then played different steps, and their ends need not agree.
                    if busy[1] == bare[1]:
                        lines = differences("(5) avec actions locales", busy[0], bare[0],
                                            "sans elles")
                        problems += lines
                    else:
                        print("graine %d : (5) non comparé, pas joués d'un côté seulement : %s" % (
                            seed, sorted(busy[1] ^ bare[1])), file=sys.stderr)
                if problems:
                    self.fail("rejouer avec --kind %s --seeds %d :\n%s" % (
                        kind, seed, "\n".join(report + lines)))

    def test_random_runs(self):
        self.runs("trois")

    def test_random_runs_of_four(self):
        self.runs("quatre")


class NamedFaults(PracticeCase):
    """The shortest steps of each known way an edit was lost or a catalogue did not converge."""
    prefix = "zelvio-e2e-sync-fault-"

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
                p, a, b = self.practice("a", "b")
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
        p, a = self.practice("a")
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
        p, _ = self.practice("a")
        self.settled(p)
        c = p.add("c")
        p.clock.advance(1)
        c.call("specialty_rename", {"params": {"id": "ortho", "label": "Orthodontie du soir"}})
        self.settled(p)
        self.assert_everywhere(p, "specialities", "ortho", ["label"], ("Orthodontie du soir",))

    def test_5b_a_first_push_cut_after_its_first_batch_loses_no_later_edit(self):
        p, _ = self.practice("a")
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
                p, a, _ = self.practice("a", "b")
                pid = self.patient(a, "Martin", "Léa")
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
                p, a, b = self.practice("a", "b")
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
                p, a, b = self.practice("a", "b")
                picture = p.jpeg("sourire.jpg", "rgb(200,80,60)")
                photos = []
                for nom in ("Durand", "Martin"):
                    pid = self.patient(a, nom, "Léa")
                    sid = self.session(a, pid)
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
                digest = self.digest(a, pho)
                a.call("patient_erase_immediate", {"patientId": pid})
                self.settled(p)
                self.assertNotIn(digest, p.store.complete)
                ws, other = (a, b) if importer == "a" else (b, a)
                _, _, again = self.photo(p, ws)
                self.assertEqual(self.digest(ws, again), digest)
                self.settled(p)
                self.assertIn(digest, p.store.complete)
                self.assert_original(other, again, digest)

    # ---- photos moved to another patient ----

    def test_m1_a_moved_photo_ends_in_its_new_session_with_what_was_done_elsewhere(self):
        # B rates the photo, or imports another into the session the move empties, before it
        # hears of the move; or the move goes into a session the target patient already had.
        for meanwhile in ("rien", "note", "import", "session existante"):
            with self.subTest(meanwhile=meanwhile):
                p, a, b, pid, sid, pho = self.shared_photo()
                dst = self.patient(a, "Martin", "Léa")
                target = None
                if meanwhile == "session existante":
                    target = self.session(a, dst, "Contrôle")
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
                first = self.patient(a, "Martin", "Léa")
                second = self.patient(a, "Petit", "Noé")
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
        dst = self.patient(a, "Martin", "Léa")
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
                dst = self.patient(a, "Martin", "Léa")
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
        p, a, b, c = self.practice("a", "b", "c")
        pid, sid, pho = self.photo(p, a)
        dst = self.patient(a, "Martin", "Léa")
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
        p, a, b = self.practice("a", "b")
        pid = self.patient(a, "Martin", "Léa")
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

    def test_e1_a_picture_imported_again_around_an_erasure_reaches_the_others(self):
        # B imports again a picture it received from A. When A's erasure of the first photo
        # reaches the server before B's sync, the server lets the picture go and B must send it
        # again; after B's sync, the server refuses the erasure (409: B's photo names the
        # picture) and keeps it, A asks again at its next syncs and nobody sends it again.
        for b_first in (False, True):
            with self.subTest(b_syncs_first=b_first):
                p, a, b, pid, _, pho = self.shared_photo()
                c = p.add("c")
                self.settled(p)
                digest = self.digest(a, pho)
                _, _, again = self.photo(p, b)
                self.assertEqual(self.digest(b, again), digest)
                if b_first:
                    b.sync()
                sent = len(p.server.logged("PUT /media/" + digest))
                a.call("patient_erase_immediate", {"patientId": pid})
                a.sync()
                self.settled(p)
                self.assertTrue(p.server.logged("DELETE /media/" + digest))
                self.assertIn(digest, p.store.complete)
                self.assertEqual(a.sql("SELECT hash FROM pending_media_erasures"),
                                 [(digest,)] if b_first else [])
                self.assertEqual(len(p.server.logged("PUT /media/" + digest)) > sent, not b_first)
                for ws in (a, c):
                    self.assert_original(ws, again, digest)

    # ---- the orders of the issue of whole gestures and pulled moves ----

    def test_g1_a_trash_met_by_a_restore_travels_as_one_gesture(self):
        # A trashes a photo and restores it; B, which saw it trashed, restores it too without
        # syncing; A trashes it again. The later of the two gestures wins whole: in the trash
        # under its own root when A's trash is later, live when B's restore is.
        for later in ("corbeille de A", "restauration de B"):
            with self.subTest(later=later):
                p, a, b, pid, sid, pho = self.shared_photo()
                a.call("photo_delete", {"photoId": pho})
                self.settled(p)
                p.clock.advance(2)
                a.call("trash_restore", {"rootId": pho})
                self.assertIsNone(a.sync()["error"])
                p.clock.advance(2)
                first, second = (b, a) if later == "corbeille de A" else (a, b)
                for ws in (first, second):
                    if ws is a:
                        a.call("photo_delete", {"photoId": pho})
                    else:
                        b.call("trash_restore", {"rootId": pho})
                    p.clock.advance(2)
                self.settled(p)
                self.settled(p)
                trashed = later == "corbeille de A"
                held = self.held(p, "photos", pho, ["deleted_at", "deleted_root"])
                self.assertEqual({n: (at is not None, root) for n, (at, root) in held.items()},
                                 {n: (trashed, pho if trashed else None) for n in held})
                for ws in (a, b):
                    listed = [e["id"] for e in ws.call("trash_list")]
                    shown = [f["id"] for f in ws.call("photo_list_by_session", {"sessionId": sid})]
                    self.assertEqual((pho in listed, pho in shown), (trashed, not trashed), ws.name)
                self.assert_converged(p)

    def test_g2_a_move_into_a_restored_session_is_not_undone_by_a_trash_of_its_old_one(self):
        # C restores S1 (which B saw trashed), moves a photo into it and trashes the photo's old
        # session S4; B, unaware, purges S1. The photo ends live in the copy of S1 that C makes,
        # with the trash of S4 or without it.
        for trash_old in (True, False):
            with self.subTest(trash_old=trash_old):
                p, b, c = self.practice("b", "c")
                p1 = self.patient(c, "Martin", "Léa")
                s1 = self.session(c, p1, "Contrôle")
                p2, s4, pho = self.photo(p, c)
                p.import_photos(c, p2, s4, [p.jpeg("profil.jpg", "rgb(20,90,160)")])
                c.call("session_delete", {"sessionId": s1})
                self.settled(p)
                p.clock.advance(2)
                c.call("trash_restore", {"rootId": s1})
                self.assertEqual(self.move(c, pho, p1, s1), s1)
                if trash_old:
                    c.call("session_delete", {"sessionId": s4})
                self.assertIsNone(c.sync()["error"])
                p.clock.advance(2)
                b.call("trash_purge", {"rootId": s1})
                # B's pull keeps C's moved row waiting (its session is gone there) until C, at its
                # own pull, keeps the photo in a copy of S1: one round may leave it pending.
                self.assertIsNone(b.sync()["error"])
                self.assertIsNone(c.sync()["error"])
                self.settled(p)
                copy = rehomed(s1)
                self.assert_everywhere(p, "photos", pho, ["session_id", "deleted_at"], (copy, None))
                self.assert_everywhere(p, "sessions", copy, ["patient_id", "title", "deleted_at"],
                                       (p1, "Contrôle", None))
                for ws in (b, c):
                    shown = [f["id"] for f in ws.call("photo_list_by_session", {"sessionId": copy})]
                    self.assertIn(pho, shown, ws.name)
                self.assert_files_in_session(p, pho, copy)
                self.assert_converged(p)

    def test_g3_a_photo_trashed_with_its_session_takes_the_gesture_the_session_ends_with(self):
        # C imports a photo into a session and trashes the session; A, not told, trashes the
        # patient. The later of the two gestures wins for the session; the photo, which only C
        # knew and trashed with the session, ends under the session's winning root, listed and
        # restored with it, whichever gesture that is.
        for later in ("patient de A", "séance de C"):
            with self.subTest(later=later):
                p, a, c = self.practice("a", "c")
                pid = self.patient(c)
                sid = self.session(c, pid)
                self.settled(p)
                p.clock.advance(2)
                [pho] = p.import_photos(c, pid, sid, [p.jpeg("sourire.jpg", "rgb(200,80,60)")])
                gestures = [(c, "session_delete", {"sessionId": sid}),
                            (a, "patient_delete", {"patientId": pid})]
                for ws, command, args in gestures if later == "patient de A" else gestures[::-1]:
                    ws.call(command, args)
                    p.clock.advance(2)
                self.settled(p, ["a", "c"])
                self.settled(p)
                root = pid if later == "patient de A" else sid
                for table, rid in (("sessions", sid), ("photos", pho)):
                    held = self.held(p, table, rid, ["deleted_root"])
                    self.assertEqual(held, {n: (root,) for n in held}, table)
                for ws in (a, c):
                    self.assertIn(root, [e["id"] for e in ws.call("trash_list")], ws.name)
                    self.assertEqual(ws.sql(ORPHANED) + ws.sql(HIDDEN), [], ws.name)
                a.call("trash_restore", {"rootId": root})
                self.settled(p)
                self.assert_everywhere(p, "photos", pho, ["deleted_at", "deleted_root"],
                                       (None, None))
                self.assert_converged(p)

    def test_h1_a_picture_imported_again_after_a_purge_here_reaches_the_server(self):
        # A receives B's photo and syncs twice; A purges that session itself; B erases the
        # patient at once, and the server lets the picture go; A imports the same picture again
        # (after a restart or not): it must send it, and B must receive it.
        for restart in (False, True):
            with self.subTest(restart=restart):
                p, a, b = self.practice("a", "b")
                pid, sid, pho = self.photo(p, b)
                digest = self.digest(b, pho)
                for ws in (b, a, a):
                    self.assertIsNone(ws.sync()["error"])
                self.assertEqual(len(a.sql("SELECT raw_path FROM photos WHERE raw_path IS NOT NULL")), 1)
                self.purged_here_erased_there(p, a, b, pid, sid, digest)
                if restart:
                    a.kill()
                    a.restart()
                _, _, again = self.photo(p, a)
                self.assertEqual(self.digest(a, again), digest)
                self.settled(p)
                self.settled(p)
                self.assertIn(digest, p.store.complete)
                self.assert_original(b, again, digest)

    def test_h2_a_photo_moved_while_its_picture_is_being_sent_reaches_the_others(self):
        # D moves the photo to another patient after its sync listed the pictures to send and
        # before it sends this one: the picture goes out from where the move put it, in that
        # sync, and A receives it.
        p, a, d = self.practice("a", "d")
        _, _, pho = self.photo(p, d)
        digest = self.digest(d, pho)
        dst = self.patient(d, "Martin", "Léa")
        asked, go_on = threading.Event(), threading.Event()

        def held(handler, body):
            asked.set()
            go_on.wait(60)
            return None

        route = "GET /media/%s/state" % digest
        p.server.answers[route] = held
        call = d.start_sync()
        self.assertTrue(asked.wait(60))
        new_sid = self.move(d, pho, dst)
        del p.server.answers[route]
        go_on.set()
        self.assertIsNone(d.bridge.wait(call, timeout=180)["ok"]["error"])
        self.assertIn(digest, p.store.complete)
        self.settled(p)
        self.assert_original(a, pho, digest)
        self.assert_files_in_session(p, pho, new_sid)

    def test_h3_a_trash_that_finds_its_row_in_the_trash_already_is_not_counted_as_played(self):
        # C trashes the patient of a session D holds; D trashes the session while its sync pulls
        # that trash (seed 5070). The pull may land between the run's look at the session and
        # the command, which then leaves the session under C's gesture: counted as played, the
        # runs with and without local actions would be held to end alike, which they need not.
        root = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, root, True)
        run = Run(root, 5070, False, False, clock_start(), "quatre", True, {0, 6, 22, 26, 37, 61})
        self.addCleanup(run.practice.close)
        # Played, then settled: D holds the session in the trash with its patient.
        run.play()
        d = run.practice.stations["d"]
        [trash] = [s["edit"] for s in generate_steps(5070, "quatre")[0] if s["i"] == 88]
        self.assertEqual(trash["target"], "S6")
        run.live = lambda ws, label: True  # the look made before the pull landed
        run.play_step(trash, d)
        self.assertEqual(d.sql("SELECT deleted_root FROM sessions WHERE id = ?", (run.ids["S6"],)),
                         [(run.ids["P0"],)])
        self.assertIn(88, unplayed(run.log))

    # ---- a deletion that reaches a workstation through a third one ----

    def test_b1_a_photo_moved_out_of_a_patient_erased_elsewhere_lives_on_everywhere(self):
        # B erases (or trashes and purges) a patient it made, unaware of the session A made under
        # it; A moves that session's photo to a patient of its own. C received the session and the
        # photo and pulls the deletion before the move: sent back by C, their deletions would
        # beat the move. Without C the photo lives on, whatever the order of A's and B's syncs.
        cases = [("effacement", ("c", "b", "c", "a"))] + [("purge", ("c", "b", "c", "a"))] + [
            ("effacement", order) for order in (("b", "a"), ("a", "b"), ("b", "b", "a"))]
        for gesture, order in cases:
            with self.subTest(gesture=gesture, order=order):
                p, a, b, c = self.practice("a", "b", "c")
                pid = self.patient(b)
                self.assertIsNone(b.sync()["error"])
                p.clock.advance(1)
                self.remove_patient(b, pid, gesture)
                self.assertIsNone(a.sync()["error"])
                sid = self.session(a, pid)
                [pho] = p.import_photos(a, pid, sid, [p.jpeg("sourire.jpg", "rgb(200,80,60)")])
                self.assertIsNone(a.sync()["error"])
                new_sid = self.move_to_a_patient_of_its_own(p, a, pho)
                pushed = {}
                for name in order:
                    report = p.stations[name].sync()
                    self.assertIsNone(report["error"], name)
                    pushed.setdefault(name, []).append(report["pushed"])
                if "c" in order:
                    # What C received it leaves to the side that made it.
                    self.assertEqual(pushed["c"][1], 0)
                self.settled(p)
                self.assert_moved_out_of_erased(p, pho, new_sid, pid)


    def test_b2_a_photo_received_in_a_session_erased_elsewhere_waits_for_its_maker(self):
        # D erases (or trashes and purges) a patient whose session it knew, not the photo A then
        # imported into it; C received the photo, and may have noted it. A moves the photo to a
        # patient of its own, then C pulls the erasure. C keeps no copy of the session for a
        # photo it received: later than the move, the copy would undo it, go with the patient,
        # its deletion sent. Without C the photo lives on as well.
        cases = [("effacement", "rien", True), ("effacement", "note", True),
                 ("purge", "note", True), ("effacement", "rien", False)]
        for gesture, meanwhile, bystander in cases:
            with self.subTest(gesture=gesture, meanwhile=meanwhile, bystander=bystander):
                p, a, d, *others = self.practice(*("a", "d", "c")[:3 if bystander else 2])
                pid = self.patient(a)
                sid = self.session(a, pid)
                self.assertIsNone(a.sync()["error"])
                self.assertIsNone(d.sync()["error"])
                [pho] = p.import_photos(a, pid, sid, [p.jpeg("sourire.jpg", "rgb(200,80,60)")])
                self.assertIsNone(a.sync()["error"])
                for c in others:
                    self.assertIsNone(c.sync()["error"])
                    if meanwhile == "note":
                        p.clock.advance(1)
                        c.call("photo_set_notes", {"photoId": pho, "notes": "Gencive"})
                        self.assertIsNone(c.sync()["error"])
                p.clock.advance(1)
                self.remove_patient(d, pid, gesture)
                self.assertIsNone(d.sync()["error"])
                new_sid = self.move_to_a_patient_of_its_own(p, a, pho)
                p.clock.advance(1)
                # C pulls the erasure after the move, before it: a copy made then would be later.
                for c in others:
                    for _ in range(2):
                        self.assertIsNone(c.sync()["error"])
                self.settled(p)
                self.settled(p)
                self.assert_moved_out_of_erased(p, pho, new_sid, pid)

    def moved_out_by_another_than_its_maker(self, orders, gesture="effacement", holder=False,
                                            mover="d"):
        # D makes a patient and a session, B imports a photo into the session, the mover (D, or C
        # which only received them) receives it and moves it to a patient of its own; A, who knew
        # the session (the photo too when `holder`), erases or purges the patient without knowing
        # of the move. In an order, "erase" is A's removal then its sync, "erase here" the removal
        # alone. A photo moved out lies no more inside the patient: it lives on everywhere,
        # whoever sends the deletions of what lay inside at the removal.
        for order in orders:
            with self.subTest(order=order):
                p, a, b, d, *others = self.practice("a", "b", "d", *(mover,) * (mover != "d"))
                pid = self.patient(d)
                sid = self.session(d, pid)
                for ws in (d, a, b, *others):
                    self.assertIsNone(ws.sync()["error"], ws.name)
                [pho] = p.import_photos(b, pid, sid, [p.jpeg("sourire.jpg", "rgb(200,80,60)")])
                self.assertIsNone(b.sync()["error"])
                for ws in [a] * holder + [d, *others]:
                    self.assertIsNone(ws.sync()["error"], ws.name)
                new_sid = self.move_to_a_patient_of_its_own(p, p.stations[mover], pho)
                p.clock.advance(1)
                for name in order:
                    if name.startswith("erase"):
                        self.remove_patient(a, pid, gesture)
                        if name == "erase here":
                            continue
                        name = "a"
                    self.assertIsNone(p.stations[name].sync()["error"], name)
                self.settled(p)
                self.settled(p)
                self.assert_moved_out_of_erased(p, pho, new_sid, pid)

    def test_b3_a_photo_moved_by_another_than_its_maker_lives_on_once_the_move_is_pulled(self):
        # The maker pulls the move before the erasure, or both in one pull: the photo has left.
        self.moved_out_by_another_than_its_maker([("d", "erase", "b"), ("erase", "d", "b")])

    def test_b3_a_photo_moved_by_another_than_its_maker_lives_on_when_the_erasure_comes_first(self):
        # B pulls the erasure before D sends its move: the photo is B's own, it goes with the
        # patient there and B sends its deletion, made without knowing of the move.
        self.moved_out_by_another_than_its_maker([("erase", "b", "d")])

    def test_b4_a_photo_moved_by_another_than_its_maker_lives_on_a_purge_pulled_first(self):
        self.moved_out_by_another_than_its_maker([("erase", "b", "d")], gesture="purge")

    def test_b5_a_photo_moved_elsewhere_lives_on_an_erasure_by_a_workstation_that_held_it(self):
        # A's own erasure sends the photo's deletion: before the move reaches the server, or
        # after it, A having erased before its pull brought the move.
        self.moved_out_by_another_than_its_maker(
            [("erase", "b", "d"), ("erase", "d", "b"), ("erase here", "d", "a", "b")],
            holder=True)

    def test_b6_a_photo_moved_by_a_fourth_workstation_lives_on_when_the_erasure_comes_first(self):
        # C received the session and the photo and moves it; D, the session's maker, does no more.
        self.moved_out_by_another_than_its_maker([("erase", "b", "c"), ("erase", "d", "b", "c")],
                                                 mover="c")

    def test_b7_a_photo_moved_without_any_removal_ends_in_its_new_session(self):
        p, a, b, d = self.practice("a", "b", "d")
        pid = self.patient(d)
        sid = self.session(d, pid)
        self.settled(p)
        [pho] = p.import_photos(b, pid, sid, [p.jpeg("sourire.jpg", "rgb(200,80,60)")])
        self.settled(p)
        new_sid = self.move_to_a_patient_of_its_own(p, d, pho)
        self.settled(p)
        self.assert_everywhere(p, "photos", pho, ["session_id", "deleted_at"], (new_sid, None))
        self.assert_everywhere(p, "photos", kept_photo(pho), ["id"], None)
        self.assert_files_in_session(p, pho, new_sid)
        self.assert_converged(p)

    def test_b8_a_purge_of_the_moved_photo_itself_still_wins(self):
        # A purges the photo alone, unaware of D's move; D's move emptied the photo's session,
        # whose deletion D made itself, or left another photo there: the purge wins everywhere.
        for others in (0, 1):
            with self.subTest(others_in_session=others):
                p, a, b, d = self.practice("a", "b", "d")
                pid = self.patient(d)
                sid = self.session(d, pid)
                self.settled(p)
                [pho] = p.import_photos(b, pid, sid, [p.jpeg("sourire.jpg", "rgb(200,80,60)")])
                if others:
                    p.import_photos(b, pid, sid, [p.jpeg("profil.jpg", "rgb(20,90,160)")])
                self.settled(p)
                self.move_to_a_patient_of_its_own(p, d, pho)
                p.clock.advance(1)
                a.call("photo_delete", {"photoId": pho})
                a.call("trash_purge", {"rootId": pho})
                for ws in (a, b, d):
                    self.assertIsNone(ws.sync()["error"], ws.name)
                self.settled(p)
                for rid in (pho, kept_photo(pho)):
                    self.assertEqual([n for n, ws in p.stations.items()
                                      if ws.sql("SELECT id FROM photos WHERE id = ?", (rid,))], [])
                self.assert_converged(p)

    def move_to_a_patient_of_its_own(self, p, ws, pho):
        dst = self.patient(ws, "Martin", "Léa")
        p.clock.advance(1)
        return self.move(ws, pho, dst)

    def remove_patient(self, ws, pid, gesture):
        if gesture == "effacement":
            ws.call("patient_erase_immediate", {"patientId": pid})
        else:
            ws.call("patient_delete", {"patientId": pid})
            ws.call("trash_purge", {"rootId": pid})

    def assert_moved_out_of_erased(self, p, pho, new_sid, pid):
        """The photo lives in the session it was moved to, with its files, on every workstation,
        under its own id or, when a deletion of it made without knowing of the move reached the
        server, as its copy; the patient erased or purged is gone with every session of theirs,
        and nothing waits."""
        held = {rid: self.held(p, "photos", rid, ["session_id"]) for rid in (pho, kept_photo(pho))}
        found = [rid for rid, h in held.items() if h["a"] is not None]
        self.assertEqual(len(found), 1, ("ni la photo ni sa copie sur a", held))
        live = found[0]
        gone = kept_photo(pho) if live == pho else pho
        self.assertEqual([n for n in p.stations if held[gone][n] is not None], [])
        self.assert_everywhere(p, "photos", live, ["session_id", "deleted_at"], (new_sid, None))
        self.assert_files_in_session(p, live, new_sid)
        for ws in p.stations.values():
            self.assertEqual(ws.sql("SELECT COUNT(*) FROM sync_pending_rows"), [(0,)], ws.name)
            self.assertEqual(ws.sql("SELECT (SELECT COUNT(*) FROM patients WHERE id = ?), "
                                    "(SELECT COUNT(*) FROM sessions WHERE patient_id = ?)",
                                    (pid, pid)), [(0, 0)], ws.name)
        self.assert_converged(p)

if __name__ == "__main__":
    # --kind trois|quatre, --seeds 1-100, --steps 0-9,14, --once, --clocks: see the top.
    for option, variable in (("--kind", "ZELVIO_SYNC_KIND"), ("--seeds", "ZELVIO_SYNC_SEEDS"),
                             ("--steps", "ZELVIO_SYNC_STEPS"), ("--want", "ZELVIO_SYNC_WANT")):
        if option in sys.argv:
            k = sys.argv.index(option)
            os.environ[variable] = sys.argv[k + 1]
            del sys.argv[k:k + 2]
    for option, variable in (("--once", "ZELVIO_SYNC_ONCE"), ("--clocks", "ZELVIO_SYNC_CLOCKS")):
        if option in sys.argv:
            os.environ[variable] = "1"
            sys.argv.remove(option)
    if "ZELVIO_SYNC_KIND" in os.environ and "ZELVIO_SYNC_SEEDS" not in os.environ:
        os.environ["ZELVIO_SYNC_SEEDS"] = "1-4"
    if "--shrink" in sys.argv:
        # --shrink with --seeds N (and --kind, --steps, --clocks, --want TEXT): a shorter order
        # showing the same problem.
        steps = os.environ.get("ZELVIO_SYNC_STEPS")
        for seed in numbers(os.environ["ZELVIO_SYNC_SEEDS"]):
            shrink(seed, os.environ.get("ZELVIO_SYNC_KIND", "trois"),
                   os.environ.get("ZELVIO_SYNC_CLOCKS") == "1", set(numbers(steps)) if steps else None,
                   os.environ.get("ZELVIO_SYNC_WANT", ""))
        sys.exit(0)
    unittest.main()
