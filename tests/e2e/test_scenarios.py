"""Capture scenarios, the filing of photos into their views, the series lists and planche
sources, through the real program's bridge; the catalogue is read beside it with sqlite3."""
import collections
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from PIL import Image

from zelvio_client import App, CatalogTestCase, CommandError

BUILT_IN = [("scn_ortho_ol_debut", 10), ("scn_ortho_abo", 8), ("scn_logosw_9vues", 9),
            ("scn_ortho_12vues", 12)]
I64_MAX = 2 ** 63 - 1
I64_MIN = -2 ** 63


class ScenarioCase(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Série", "prenom": "Ana"}})

    def session(self, title="Bilan", scenario=None):
        sid = self.call("session_create", {"params": {"patientId": self.pid, "title": title}})
        if scenario:
            self.assertIsNone(self.call("session_set_scenario",
                                        {"params": {"sessionId": sid, "scenarioId": scenario}}))
        return sid

    def scenario(self, name, steps):
        sc = self.call("scenario_create", {"params": {"name": name,
                                                      "steps": [{"name": s} for s in steps]}})
        return sc, [s["id"] for s in self.call("scenario_get", {"id": sc})["steps"]]

    def photos(self, sid, n, prefix, step_ids=()):
        """n photos of the session captured a minute apart; the first ones filed as given."""
        out = []
        for i in range(n):
            pho = "%s%d" % (prefix, i + 1)
            cols = {"captured_at_exif": "2024-05-01 10:%02d:00" % i}
            if i < len(step_ids) and step_ids[i]:
                cols["scenario_step_id"] = step_ids[i]
            self.photo(self.pid, sid, pho, **cols)
            out.append(pho)
        return out

    def steps_of(self, *photo_ids):
        marks = ",".join("?" for _ in photo_ids)
        rows = dict(self.sql("SELECT id, scenario_step_id FROM photos WHERE id IN (%s)" % marks,
                             photo_ids))
        return [rows[p] for p in photo_ids]


class StoreAndEditingTest(ScenarioCase):
    def test_list_order_counts_and_archive(self):
        listed = self.call("scenario_list")
        self.assertEqual([(s["id"], s["stepCount"]) for s in listed[:4]], BUILT_IN)
        self.assertEqual([s["sortOrder"] for s in listed[:4]], [0, 1, 2, 3])
        self.assertTrue(all(s["isPredefined"] and not s["isArchived"] for s in listed[:4]))
        self.assertEqual(list(listed[0]), ["id", "name", "specialtyId", "description",
                                           "isPredefined", "isArchived", "sortOrder",
                                           "stepCount", "sessionCount"])

        abd, _ = self.scenario("ABD", [])
        abc, _ = self.scenario("abc", ["x"])
        old, _ = self.scenario("Ancien", [])
        for sc in (abd, abc):
            self.call("scenario_update", {"params": {"id": sc, "sortOrder": -5}})
        self.call("scenario_update", {"params": {"id": old, "isArchived": True, "sortOrder": -9}})
        sid = self.session(scenario=abc)
        gone = self.session(scenario=abc)
        self.call("session_delete", {"sessionId": gone})

        listed = self.call("scenario_list")
        self.assertEqual([s["name"] for s in listed[:2]], ["abc", "ABD"])
        self.assertNotIn(old, [s["id"] for s in listed])
        self.assertEqual((listed[0]["stepCount"], listed[0]["sessionCount"]), (1, 1))
        self.assertEqual(listed[1]["stepCount"], 0)
        for flag in (True, None):
            every = self.call("scenario_list", {"includeArchived": flag})
            self.assertEqual(every[-1]["id"] == old, flag is True)
        self.assertIsNone(self.call("scenario_get", {"id": "absent"}))
        self.assertEqual(self.call("scenario_get", {"id": abd})["steps"], [])
        self.assertTrue(self.error("scenario_get", {"id": 5}).startswith("invalid args `id`"))
        self.assertIsNone(self.call("session_set_scenario", {"params": {"sessionId": sid}}))
        self.assertEqual(self.sql("SELECT scenario_id FROM sessions WHERE id = ?", (sid,)),
                         [(None,)])

    def test_name_rule_table(self):
        e = "é" * 125
        cases = [
            ("\u2003 Ortho\u00a0\u3000", "Ortho"),
            (e, "é" * 120),
            ("x" * 119 + " y", "x" * 119 + " "),
        ]
        for given, stored in cases:
            sc = self.call("scenario_create", {"params": {"name": given}})
            self.assertEqual(self.sql("SELECT name FROM shooting_scenarios WHERE id = ?", (sc,)),
                             [(stored,)], given)
        before = self.sql("SELECT COUNT(*) FROM shooting_scenarios")
        for blank in ("", " \t", "\u2028\u00a0"):
            self.assertEqual(self.error("scenario_create", {"params": {"name": blank}}),
                             "Le nom ne peut pas être vide")
            self.assertEqual(self.error("scenario_duplicate",
                                        {"id": "scn_ortho_abo", "name": blank}),
                             "Le nom ne peut pas être vide")
        self.assertEqual(self.error("scenario_create", {"params": {
            "name": "Trois", "steps": [{"name": "a"}, {"name": "b"}, {"name": "  "}]}}),
            "Le nom ne peut pas être vide")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM shooting_scenarios"), before)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM shooting_scenario_steps WHERE name IN "
                                  "('a', 'b')"), [(0,)])

    def test_update_fields_null_versus_empty_and_clear_specialty(self):
        sc = self.call("scenario_create", {"params": ["Spé", "ortho", "desc", [["", "v", " "]]]})
        get = lambda: self.call("scenario_get", {"id": sc})
        self.assertEqual((get()["specialtyId"], get()["description"]), ("ortho", "desc"))
        self.assertIsNone(get()["steps"][0]["hint"])
        self.sql("UPDATE shooting_scenarios SET updated_at = '2000-01-01 00:00:00' WHERE id = ?",
                 (sc,))
        self.call("scenario_update", {"params": {"id": sc, "specialtyId": None,
                                                 "description": None}})
        self.assertEqual((get()["specialtyId"], get()["description"]), ("ortho", "desc"))
        self.call("scenario_update", {"params": {"id": sc, "specialtyId": "", "description": ""}})
        self.assertEqual((get()["specialtyId"], get()["description"]), ("", ""))
        self.call("scenario_update", {"params": {"id": sc, "clearSpecialty": True,
                                                 "specialtyId": "paro", "isArchived": True,
                                                 "sortOrder": 7}})
        r = get()
        self.assertEqual((r["specialtyId"], r["isArchived"], r["sortOrder"]), (None, True, 7))
        self.assertNotEqual(r["updatedAt"], "2000-01-01 00:00:00")
        self.assertTrue(self.error("scenario_update", {"params": {"id": sc, "clearSpecialty": None}})
                        .startswith("invalid args `params`"))
        self.assertIsNone(self.call("scenario_update", {"params": {"id": "absent", "name": "x"}}))

    def test_duplicate_of_an_archived_built_in(self):
        self.call("scenario_update", {"params": {"id": "scn_logosw_9vues", "isArchived": True}})
        try:
            copy = self.call("scenario_duplicate", {"id": "scn_logosw_9vues", "name": "Copie"})
            r = self.call("scenario_get", {"id": copy})
            src = self.call("scenario_get", {"id": "scn_logosw_9vues"})
            self.assertEqual((r["isPredefined"], r["isArchived"]), (False, False))
            self.assertEqual(r["sortOrder"], max(s["sortOrder"] for s in self.call(
                "scenario_list", {"includeArchived": True})))
            self.assertEqual([(s["name"], s["position"]) for s in r["steps"]],
                             [(s["name"], s["position"]) for s in src["steps"]])
            self.assertFalse({s["id"] for s in r["steps"]} & {s["id"] for s in src["steps"]})
            self.assertEqual(self.error("scenario_duplicate", {"id": "absent", "name": "x"}),
                             "Scénario introuvable")
        finally:
            self.call("scenario_reset_predefined", {"id": "scn_logosw_9vues"})

    def test_reconciliation_keeps_ids_and_unfiles_deleted_steps(self):
        sc, (a, b, c) = self.scenario("Rec", ["A", "B", "C"])
        s1, s2 = self.session(scenario=sc), self.session()
        p_a, p_b = self.photos(s1, 2, "rec", [a, b])
        (q_b,) = self.photos(s2, 1, "recq", [b])
        self.sql("UPDATE photos SET deleted_at = datetime('now') WHERE id = ?", (q_b,))

        # A failing entry rolls the whole replacement back.
        self.assertEqual(self.error("scenario_steps_replace", {"scenarioId": sc, "steps": [
            {"id": c, "name": "C"}, {"name": "D"}, {"id": a, "name": "\t"}]}),
            "Le nom ne peut pas être vide")
        self.assertEqual(len(self.call("scenario_get", {"id": sc})["steps"]), 3)
        self.assertEqual(self.steps_of(p_a, p_b, q_b), [a, b, b])

        r = self.call("scenario_steps_replace", {"scenarioId": sc, "steps": [
            {"id": c, "name": "C2", "hint": " vue "}, {"name": "D", "id": "not-a-step"},
            {"id": a, "name": "A"}]})
        self.assertEqual([(s["id"] if s["id"] in (a, c) else "new", s["position"], s["hint"])
                          for s in r["steps"]], [(c, 0, "vue"), ("new", 1, None), (a, 2, None)])
        self.assertNotIn(r["steps"][1]["id"], (a, b, c, "not-a-step"))
        self.assertEqual(self.steps_of(p_a, p_b, q_b), [a, None, None])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = "
                                  "'shooting_scenario_steps' AND record_id = ?", (b,)), [(1,)])
        self.assertIsNone(self.call("scenario_steps_replace", {"scenarioId": "absent",
                                                               "steps": []}))


class SeedsAndResetTest(ScenarioCase):
    def test_seed_texts_and_steps(self):
        rows = {r[0]: r[1:] for r in self.sql(
            "SELECT id, name, description, specialty_id FROM shooting_scenarios "
            "WHERE is_predefined = 1")}
        self.assertEqual(rows["scn_ortho_ol_debut"][0],
                         "Ortho \u2014 Bilan (Ortholeader \u00ab D\u00e9but \u00bb)")
        self.assertTrue(rows["scn_ortho_12vues"][1].startswith(
            "Les 12 vues de la fiche \u00ab Photographies orthodontiques \u00bb"))
        self.assertEqual({r[2] for r in rows.values()}, {"ortho"})
        steps = self.sql("SELECT id, name, position, hint FROM shooting_scenario_steps WHERE "
                         "scenario_id = 'scn_ortho_ol_debut' ORDER BY position")
        self.assertEqual(steps[9], ("scn_ortho_ol_debut_10", "Visage Profil + Sourire", 9, None))

    def test_reopen_keeps_edits_and_reset_restores_the_seed(self):
        sid = self.session(scenario="scn_ortho_abo")
        seed_step, other_step = "scn_ortho_abo_02", "scn_ortho_abo_03"
        self.call("scenario_update", {"params": {"id": "scn_ortho_abo", "name": "Mien",
                                                 "isArchived": True, "sortOrder": 40}})
        steps = self.call("scenario_get", {"id": "scn_ortho_abo"})["steps"]
        new = [{"id": s["id"], "name": s["name"]} for s in steps if s["id"] != other_step]
        new[0] = dict(new[0], name="Renommée", hint="indice")
        new.append({"name": "Ajoutée"})
        r = self.call("scenario_steps_replace", {"scenarioId": "scn_ortho_abo", "steps": new})
        added = r["steps"][-1]["id"]
        p_seed, p_added = self.photos(sid, 2, "seed", [seed_step, added])

        self.call("catalog_open", {"path": self.catalog})
        again = self.call("scenario_get", {"id": "scn_ortho_abo"})
        self.assertEqual((again["name"], again["isArchived"], len(again["steps"])),
                         ("Mien", True, 8))

        reset = self.call("scenario_reset_predefined", {"id": "scn_ortho_abo"})
        self.assertEqual((reset["name"], reset["isArchived"], reset["sortOrder"]),
                         ("Ortho \u2014 Série ABO (8 vues)", False, 40))
        self.assertEqual([s["id"] for s in reset["steps"]],
                         ["scn_ortho_abo_%02d" % i for i in range(1, 9)])
        self.assertEqual(reset["steps"][0]["name"], "Profil droit, lèvres au repos")
        self.assertEqual({s["hint"] for s in reset["steps"]}, {None})
        self.assertEqual(self.steps_of(p_seed, p_added), [seed_step, None])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM photos WHERE id = ? AND session_id = ?",
                                  (p_added, sid)), [(1,)])

    def test_reset_of_a_missing_row_and_refusals(self):
        self.sql("DELETE FROM shooting_scenarios WHERE id = 'scn_ortho_12vues'")
        r = self.call("scenario_reset_predefined", {"id": "scn_ortho_12vues"})
        self.assertEqual((r["sortOrder"], len(r["steps"])), (0, 12))
        before = self.sql("SELECT id, name, updated_at FROM shooting_scenarios ORDER BY id")
        for bad in ("", "SCN_ORTHO_ABO", self.call("scenario_create", {"params": {"name": "u"}})):
            self.assertEqual(self.error("scenario_reset_predefined", {"id": bad}),
                             "Ce scénario n'est pas un scénario prédéfini")
        after = self.sql("SELECT id, name, updated_at FROM shooting_scenarios ORDER BY id")
        self.assertEqual(len(after), len(before) + 1)


class FilingTest(ScenarioCase):
    def test_step_filing_and_missing_slots(self):
        sc, st = self.scenario("Cinq", ["v1", "v2", "v3", "v4", "v5"])
        sid, other = self.session(scenario=sc), self.session()
        ph = self.photos(sid, 4, "fil")
        (o1,) = self.photos(other, 1, "filo", [st[0]])
        ans = self.call("photo_set_scenario_step", {"photoId": ph[0], "stepId": st[0]})
        self.assertEqual(list(ans.items()), [("stepId", st[0]), ("stepName", "v1"), ("position", 0)])
        self.call("photo_set_scenario_step", {"photoId": ph[3], "stepId": st[0]})
        self.assertEqual(self.steps_of(ph[0], ph[3], o1), [None, st[0], st[0]])
        self.assertIsNone(self.call("photo_set_scenario_step", {"photoId": ph[3]}))
        self.assertEqual(self.error("photo_set_scenario_step", {"photoId": "x", "stepId": st[0]}),
                         "Photo introuvable")
        self.assertEqual(self.error("photo_set_scenario_step", {"photoId": ph[0], "stepId": "x"}),
                         "Étape introuvable")

        slots = lambda: [s["stepName"] for s in self.call("scenario_missing_slots",
                                                          {"sessionId": sid})]
        self.assertEqual(slots(), [])
        for p, s in zip(ph[:3], (st[0], st[1], st[3])):
            self.call("photo_set_scenario_step", {"photoId": p, "stepId": s})
        slot = self.call("scenario_missing_slots", {"sessionId": sid})
        self.assertEqual([(s["id"], s["stepId"], s["position"]) for s in slot],
                         [("missing:%s:%s" % (sid, st[2]), st[2], 2)])
        with Image.open(slot[0]["path"]) as img:
            self.assertEqual((img.format, img.size), ("JPEG", (1600, 1067)))
            for xy in ((5, 5), (1590, 1060), (800, 20)):
                self.assertTrue(all(abs(c - 0x26) <= 2 for c in img.convert("RGB").getpixel(xy)))
        self.sql("UPDATE photos SET deleted_at = datetime('now') WHERE id = ?", (ph[2],))
        self.assertEqual(slots(), [])
        self.call("photo_set_scenario_step", {"photoId": ph[3], "stepId": st[4]})
        self.assertEqual(slots(), ["v3", "v4"])
        self.assertEqual(self.call("scenario_missing_slots", {"sessionId": other}), [])

    def test_moves(self):
        sc, s = self.scenario("Moves", ["s0", "s1", "s2", "s3", "s4"])
        sid = self.session(scenario=sc)
        a, b, c = self.photos(sid, 3, "mv", [s[1], s[2], s[4]])
        shift = lambda frm, d: self.call("session_scenario_shift",
                                         {"sessionId": sid, "fromPosition": frm, "delta": d})
        self.assertEqual(shift(2, 1), 2)
        self.assertEqual(self.steps_of(a, b, c), [s[1], s[3], None])
        self.assertEqual(shift(1, -1), 2)
        self.assertEqual(self.steps_of(a, b, c), [s[0], s[2], None])
        self.assertEqual(shift(0, 0), 0)
        # At the i64 limits every target falls off the series, or nothing is taken.
        for frm, d in ((I64_MIN, I64_MAX), (I64_MIN, I64_MIN), (I64_MAX, I64_MIN)):
            self.call("photo_set_scenario_step", {"photoId": a, "stepId": s[0]})
            self.call("photo_set_scenario_step", {"photoId": b, "stepId": s[2]})
            moved = shift(frm, d)
            self.assertEqual((moved, self.steps_of(a)[0]),
                             (0, s[0]) if frm == I64_MAX else (2, None), (frm, d))
        self.call("photo_set_scenario_step", {"photoId": a, "stepId": s[0]})
        self.call("photo_set_scenario_step", {"photoId": b, "stepId": s[1]})
        self.assertEqual(shift(1, -1), 1)
        self.assertEqual(self.steps_of(a, b), [s[0], s[0]])

        # Two photos in one view: swap moves the one changed last.
        self.sql("UPDATE photos SET updated_at = '2000-01-01' WHERE id = ?", (a,))
        self.assertIsNone(self.call("session_scenario_swap",
                                    {"sessionId": sid, "stepA": s[0], "stepB": s[3]}))
        self.assertEqual(self.steps_of(a, b), [s[0], s[3]])
        self.call("session_scenario_swap", {"sessionId": sid, "stepA": s[3], "stepB": s[0]})
        self.assertEqual(self.steps_of(a, b), [s[3], s[0]])

        # Autofill from the second photo in capture order; a derived and a reference photo stay out.
        (d,) = self.photos(sid, 1, "mvd")
        self.sql("UPDATE photos SET parent_id = ?, captured_at_exif = '2024-05-01 10:00:30' "
                 "WHERE id = ?", (a, d))
        (r,) = self.photos(sid, 1, "mvr")
        self.sql("UPDATE photos SET is_reference = 1 WHERE id = ?", (r,))
        more = self.photos(sid, 2, "mvz")
        self.sql("UPDATE photos SET captured_at_exif = NULL, created_at = '2030-01-01' "
                 "WHERE id = ?", (more[1],))
        order = [a, more[0], b, c, more[1]]
        self.sql("UPDATE photos SET captured_at_exif = ? WHERE id = ?", ("2024-05-01 09:59:00", a))
        self.sql("UPDATE photos SET captured_at_exif = ? WHERE id = ?", ("2024-05-01 10:00:10",
                                                                         more[0]))
        filed = self.call("session_scenario_autofill", {"sessionId": sid, "startPhotoId": more[0]})
        self.assertEqual(filed, 4)
        self.assertEqual(self.steps_of(*order), [None, s[0], s[1], s[2], s[3]])
        self.assertEqual(self.steps_of(d, r), [None, None])
        self.assertEqual(self.call("session_scenario_autofill",
                                   {"sessionId": sid, "startPhotoId": "unknown"}), 5)
        self.assertEqual(self.steps_of(*order), s)
        self.assertIsNone(self.call("session_scenario_clear", {"sessionId": sid,
                                                               "scenarioId": "scn_ortho_abo"}))
        self.assertEqual(self.steps_of(*order), s)
        self.assertIsNone(self.call("session_scenario_clear", {"sessionId": sid}))
        self.assertEqual(self.steps_of(*order), [None] * 5)

        free = self.session()
        for cmd, extra in (("session_scenario_shift", {"fromPosition": 0, "delta": 1}),
                           ("session_scenario_autofill", {})):
            self.assertEqual(self.error(cmd, dict(extra, sessionId=free)),
                             "La séance ne suit aucun scénario")
        self.assertTrue(self.error("session_scenario_shift", {
            "sessionId": sid, "fromPosition": 0, "delta": 2 ** 63}).startswith("invalid args"))

    def test_shift_and_autofill_are_all_or_nothing(self):
        sc, s = self.scenario("Atomique", ["t0", "t1", "t2", "t3"])
        sid = self.session(scenario=sc)
        ph = self.photos(sid, 3, "atom", [s[0], s[1], s[2]])
        # Every second statement touching a photo of this session fails, whatever the order.
        self.sql("CREATE TABLE test_hits (n INTEGER)")
        self.sql("INSERT INTO test_hits VALUES (0)")
        self.sql("CREATE TRIGGER test_abort BEFORE UPDATE OF scenario_step_id ON photos "
                 "WHEN NEW.session_id = '%s' BEGIN UPDATE test_hits SET n = n + 1; "
                 "SELECT RAISE(ABORT, 'refus de test') WHERE (SELECT n FROM test_hits) >= 2; "
                 "END" % sid)
        try:
            for cmd, args in (("session_scenario_shift", {"fromPosition": 0, "delta": 1}),
                              ("session_scenario_autofill", {})):
                self.sql("UPDATE test_hits SET n = 0")
                self.assertEqual(self.error(cmd, dict(args, sessionId=sid)), "refus de test")
                self.assertEqual(self.steps_of(*ph), s[:3], cmd)
        finally:
            self.sql("DROP TRIGGER test_abort")
            self.sql("DROP TABLE test_hits")

    def test_three_imports_file_themselves_on_a_built_in_scenario(self):
        sid = self.session(scenario="scn_logosw_9vues")
        inbox = tempfile.mkdtemp(prefix="zv-scn-inbox-")
        try:
            for i, colour in enumerate(((200, 0, 0), (0, 200, 0), (0, 0, 200))):
                Image.new("RGB", (32, 24), colour).save(os.path.join(inbox, "v%d.jpg" % i))
            photos = self.call("ingest_import_files", {"paths": [inbox], "patientId": self.pid,
                                                       "sessionId": sid})
        finally:
            shutil.rmtree(inbox)
        self.assertEqual(len(photos), 3)
        rows = self.sql("SELECT original_filename, scenario_step_id FROM photos WHERE "
                        "session_id = ? ORDER BY scenario_step_id", (sid,))
        self.assertEqual([r[1] for r in rows], ["scn_logosw_9vues_0%d" % i for i in (1, 2, 3)])


class PlaceholderThroughAssetTest(ScenarioCase):
    """The page shows a missing view's placeholder through the asset scheme; the temporary
    folder around it stays closed."""

    private_tmp = True  # the folder is replaced

    def fetch(self, path):
        return self.bridge.fetch("asset://localhost/" + urllib.parse.quote(path, safe=""))

    def test_placeholder_is_served_and_nothing_beside_it(self):
        sc, st = self.scenario("Trou", ["a", "b"])
        sid = self.session(scenario=sc)
        self.photos(sid, 1, "gap", [st[1]])
        (slot,) = self.call("scenario_missing_slots", {"sessionId": sid})
        folder = os.path.dirname(slot["path"])
        private = os.path.dirname(folder)
        self.assertEqual(folder, os.path.join(self.tmp, "zelvio-%d" % os.getuid(), "zelvio-scenario"))

        got = self.fetch(slot["path"])
        self.assertEqual((got["status"], got["headers"]["Content-Type"]), (200, "image/jpeg"), got)
        with Image.open(io.BytesIO(got["body"])) as img:
            self.assertEqual((img.format, img.size), ("JPEG", (1600, 1067)))

        # Files beside the folder, a sibling that shares its name's start, and a link out of it.
        with open(os.path.join(private, "secret.jpg"), "wb") as f:
            f.write(got["body"])
        os.makedirs(os.path.join(private, "zelvio-scenario-mirror"), exist_ok=True)
        shutil.copy(slot["path"], os.path.join(private, "zelvio-scenario-mirror", "m.jpg"))
        os.symlink(os.path.join(private, "secret.jpg"), os.path.join(folder, "link.jpg"))
        for path in [os.path.join(private, "secret.jpg"),
                     os.path.join(folder, "..", "secret.jpg"),
                     os.path.join(private, "zelvio-scenario-mirror", "m.jpg"),
                     os.path.join(folder, "link.jpg")]:
            with self.subTest(path):
                got = self.fetch(path)
                self.assertEqual((got["status"], got["body"]), (403, "accès refusé".encode()))
        self.assertEqual(self.fetch(os.path.join(folder, "none.jpg"))["status"], 404)

        # The folder replaced by a link: what it points to is not served through it.
        elsewhere = os.path.join(private, "elsewhere")
        os.rename(folder, elsewhere)
        os.symlink(elsewhere, folder)
        try:
            self.assertEqual(self.fetch(slot["path"])["status"], 403)
        finally:
            os.unlink(folder)
            os.rename(elsewhere, folder)
        self.assertEqual(self.fetch(slot["path"])["status"], 200)

    def test_a_link_raced_against_the_fetch_never_serves_the_file_it_leads_to(self):
        # The name is checked, then opened: a link swapped in between must not be followed out.
        sc, st = self.scenario("Course", ["a", "b"])
        sid = self.session(scenario=sc)
        self.photos(sid, 1, "race", [st[1]])
        (slot,) = self.call("scenario_missing_slots", {"sessionId": sid})
        private = os.path.dirname(os.path.dirname(slot["path"]))
        outside = os.path.join(private, "outside.jpg")
        with open(outside, "wb") as f:
            f.write(b"OUTSIDE " * 512)
        self.addCleanup(os.unlink, outside)
        for folder in (os.path.dirname(slot["path"]), self.catalog):
            with self.subTest(folder):
                target = os.path.join(folder, "race.jpg")
                pristine = os.path.join(folder, "pristine.jpg")
                inside = b"INSIDE " * 512
                for name in (target, pristine):
                    with open(name, "wb") as f:
                        f.write(inside)
                racer = subprocess.Popen([sys.executable, "-c", SWAPPER, target, pristine, outside])
                try:
                    seen = collections.Counter()
                    for n in range(2000):
                        got = self.fetch(target)
                        self.assertFalse(got["body"] == b"OUTSIDE " * 512,
                                         "the outside file came back at fetch %d" % n)
                        seen[got["status"], got["body"] == inside] += 1
                finally:
                    racer.kill()
                    racer.wait()
                # Both forms of the name were met, and nothing else came back.
                self.assertEqual(set(seen), {(200, True), (403, False)}, seen)
                for name in (target, target + ".link", target + ".copy", pristine):
                    if os.path.lexists(name):
                        os.unlink(name)


# Swaps argv[1] again and again between a link to argv[3] and a hard link of argv[2].
SWAPPER = """
import os, sys
target, pristine, outside = sys.argv[1:4]
while True:
    os.symlink(outside, target + ".link")
    os.rename(target + ".link", target)
    os.link(pristine, target + ".copy")
    os.rename(target + ".copy", target)
"""


class ListsAndPlanchesTest(ScenarioCase):
    def test_series_lists_and_counts(self):
        sc, st = self.scenario("Dix", ["e%d" % i for i in range(10)])
        sid = self.session("Deux", scenario=sc)
        filed = [st[0], st[1], st[2], "scn_ortho_abo_01"]
        self.photos(sid, 12, "ls", filed)
        followed_only = self.session("Vide", scenario=sc)
        self.photos(followed_only, 1, "lsv")
        entries = [e for e in self.call("list_scenario_sessions", {"patientId": self.pid})
                   if e["id"] == sid]
        self.assertEqual(sorted(e["entryId"] for e in entries),
                         sorted([sid + ":" + sc, sid + ":scn_ortho_abo"]))
        mine = next(e for e in entries if e["scenarioId"] == sc)
        self.assertEqual((mine["photosCount"], mine["scenarioStepCount"],
                          mine["scenarioPhotoCount"], mine["kind"], mine["patientNom"]),
                         (12, 10, 3, "scenario", "Série"))
        self.assertEqual(mine["lastPhotoAt"], "2024-05-01 10:11:00")
        self.assertIsNone(mine["patientDateNaissance"])
        self.assertFalse(any(e["id"] == followed_only for e in self.call(
            "list_scenario_sessions", {"patientId": self.pid, "specialtyId": None})))
        self.assertEqual(self.call("list_scenario_sessions", {"specialtyId": "absent"}), [])
        self.assertIn("list_scenario_sessions", self.call("perf_take"))

        by_patient = {s["id"]: s for s in self.call("session_list_by_patient",
                                                    {"patientId": self.pid})}
        self.assertEqual([(e["scenarioId"], e["scenarioPhotoCount"])
                          for e in by_patient[sid]["scenarios"]
                          if e["scenarioId"] == sc], [(sc, 3)])
        self.assertEqual(by_patient[followed_only]["scenarios"], [])

    def test_series_list_order_and_filters_against_the_grouped_statement(self):
        # Every sort key tied (the session, then the scenario decides), trashed photo, session
        # and patient, a step that no longer exists, sessions without photos or without filed
        # ones, dates from the file or from the import.
        a, a_st = self.scenario("Tri A", ["a1", "a2"])
        b, b_st = self.scenario("Tri B", ["b1"])
        gone = self.call("patient_create", {"params": {"nom": "Parti", "prenom": "Léo"}})
        same = ("2031-02-03 04:05:06", "2031-01-01 00:00:00")
        sessions = [("tri-s2", self.pid, same, None), ("tri-s1", self.pid, same, "ortho"),
                    ("tri-s3", self.pid, same, None), ("tri-later", self.pid,
                                                       ("2031-02-03 04:05:07", "2020-01-01"), None),
                    ("tri-empty", self.pid, same, None), ("tri-unfiled", self.pid, same, None),
                    ("tri-trashed", self.pid, same, None), ("tri-gone", gone, same, None)]
        for sid, pid, (created, captured), specialty in sessions:
            self.sql("INSERT INTO sessions (id, patient_id, title, created_at, captured_at, "
                     "specialty_id) VALUES (?, ?, 'Tri', ?, ?, ?)",
                     (sid, pid, created, captured, specialty))
        photos = [("tri-s1", a_st[0], "2031-03-01 00:00:00", None, None),
                  ("tri-s1", b_st[0], "2031-03-01 00:00:00", "2031-04-01 00:00:00", None),
                  ("tri-s1", None, "2031-02-01 00:00:00", "2031-05-01 00:00:00", None),
                  ("tri-s2", a_st[1], "2031-03-01 00:00:00", None, None),
                  ("tri-s2", a_st[0], "2031-06-01 00:00:00", None, "2031-06-02"),
                  ("tri-s3", a_st[0], "2031-03-01 00:00:00", None, None),
                  ("tri-s3", "pas-une-vue", "2031-07-01 00:00:00", None, None),
                  ("tri-later", b_st[0], "2030-01-01 00:00:00", None, None),
                  ("tri-unfiled", None, "2031-03-01 00:00:00", None, None),
                  ("tri-trashed", a_st[0], "2031-03-01 00:00:00", None, None),
                  ("tri-gone", a_st[0], "2031-03-01 00:00:00", None, None)]
        for i, (sid, step, created, exif, deleted) in enumerate(photos):
            self.photo(self.pid, sid, "tri-p%d" % i, scenario_step_id=step, created_at=created,
                       captured_at_exif=exif, deleted_at=deleted)
        self.sql("UPDATE sessions SET deleted_at = '2031-08-01' WHERE id = 'tri-trashed'")
        self.sql("UPDATE patients SET deleted_at = '2031-08-01' WHERE id = ?", (gone,))

        keys = ["id", "entryId", "title", "capturedAt", "createdAt", "specialtyId", "patientId",
                "patientNom", "patientPrenom", "patientDateNaissance", "photosCount",
                "lastPhotoAt", "scenarioId", "scenarioName", "scenarioStepCount",
                "scenarioPhotoCount", "kind"]
        grouped = (
            "SELECT s.id, s.id || ':' || sc.id, s.title, s.captured_at, s.created_at, "
            "s.specialty_id, pa.id, pa.nom, pa.prenom, pa.date_naissance, "
            "(SELECT COUNT(*) FROM photos x WHERE x.session_id = s.id AND x.deleted_at IS NULL), "
            "(SELECT MAX(COALESCE(x.captured_at_exif, x.created_at)) FROM photos x "
            "WHERE x.session_id = s.id AND x.deleted_at IS NULL), sc.id, sc.name, "
            "(SELECT COUNT(*) FROM shooting_scenario_steps x WHERE x.scenario_id = sc.id), "
            "COUNT(*), 'scenario' FROM photos ph "
            "JOIN shooting_scenario_steps st ON st.id = ph.scenario_step_id "
            "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
            "JOIN sessions s ON s.id = ph.session_id JOIN patients pa ON pa.id = s.patient_id "
            "WHERE ph.deleted_at IS NULL AND s.deleted_at IS NULL AND pa.deleted_at IS NULL "
            "AND (?1 IS NULL OR s.patient_id = ?1) AND (?2 IS NULL OR s.specialty_id = ?2) "
            "GROUP BY s.id, sc.id ORDER BY s.created_at DESC, s.captured_at DESC, "
            "MAX(ph.created_at) DESC, s.id, sc.id")
        for args in ({}, {"patientId": self.pid}, {"specialtyId": "ortho"},
                     {"patientId": gone}):
            listed = self.call("list_scenario_sessions", args)
            self.assertTrue(all(list(e) == keys for e in listed))
            expected = self.sql(grouped, (args.get("patientId"), args.get("specialtyId")))
            self.assertEqual([tuple(e.values()) for e in listed], expected, args)

        mine = [(e["entryId"], e["photosCount"], e["lastPhotoAt"], e["scenarioPhotoCount"])
                for e in self.call("list_scenario_sessions", {})
                if e["id"].startswith("tri-")]
        self.assertEqual(mine, [
            ("tri-later:" + b, 1, "2030-01-01 00:00:00", 1),
            ("tri-s1:" + min(a, b), 3, "2031-05-01 00:00:00", 1),
            ("tri-s1:" + max(a, b), 3, "2031-05-01 00:00:00", 1),
            ("tri-s2:" + a, 1, "2031-03-01 00:00:00", 1),
            ("tri-s3:" + a, 2, "2031-07-01 00:00:00", 1)])

    def test_planche_sources(self):
        s1, s2 = self.session("P1"), self.session("P2")
        a, b, planche = self.photos(s1, 3, "pl")
        (c,) = self.photos(s2, 1, "plc")
        self.assertIsNone(self.call("photo_set_composition_sources",
                                    {"photoId": planche, "sources": []}))
        self.assertEqual(self.sql("SELECT composition_sources, sync_status FROM photos WHERE "
                                  "id = ?", (planche,)), [("[]", "pending")])
        self.assertEqual(self.call("session_planche_sources", {"sessionId": s1}), {planche: []})
        self.call("photo_set_composition_sources", {"photoId": planche, "sources": [b, c, a, "x"]})
        self.sql("UPDATE photos SET deleted_at = datetime('now') WHERE id = ?", (a,))
        self.assertEqual(self.call("session_planche_sources", {"sessionId": s1}),
                         {planche: [{"id": b, "sessionId": s1}, {"id": c, "sessionId": s2}]})
        self.sql("UPDATE photos SET composition_sources = '{\"a\": 1}' WHERE id = ?", (planche,))
        self.assertEqual(self.call("session_planche_sources", {"sessionId": s1}), {planche: []})
        self.assertEqual(self.call("session_planche_sources", {"sessionId": s2}), {})
        self.assertEqual(self.error("photo_set_composition_sources",
                                    {"photoId": "absent", "sources": []}), "Planche introuvable")

    def test_planche_scratch_folder_discards_only_its_own_files(self):
        folder = self.call("planche_temp_dir")
        self.assertTrue(os.path.isdir(folder))
        outside = tempfile.mkdtemp(prefix="zv-planche-out-")
        try:
            victim = os.path.join(outside, "garde.png")
            open(victim, "w").close()
            os.symlink(victim, os.path.join(folder, "lien.png"))
            os.makedirs(os.path.join(folder, "sous"), exist_ok=True)
            inner = os.path.join(folder, "sous", "f.png")
            open(inner, "w").close()
            mine = os.path.join(folder, "a.png")
            open(mine, "w").close()
            refused = "Fichier hors du dossier temporaire des planches"
            cases = [
                (os.path.join(folder, "sous", "..", os.path.relpath(victim, folder)), refused),
                (os.path.join(folder, "lien.png"), refused),
                (inner, refused),
                (victim, refused),
                (os.path.join(folder, "sous", "..", "a.png"), None),
                (mine, None),
            ]
            for path, answer in cases:
                msg = self.bridge.raw("planche_temp_discard", {"path": path})
                self.assertEqual(msg.get("err"), answer, path)
            self.assertTrue(os.path.exists(victim) and os.path.exists(inner))
            self.assertFalse(os.path.exists(mine))
            self.assertTrue(self.error("planche_temp_discard",
                                       {"path": os.path.join(folder, "sous")}))
            self.assertTrue(os.path.isdir(os.path.join(folder, "sous")))
        finally:
            shutil.rmtree(outside)



class NoCatalogueTest(unittest.TestCase):
    def test_commands_without_a_catalogue(self):
        with App() as app:
            b = app.bridge
            for cmd, args in (("scenario_list", {}), ("scenario_get", {"id": "x"}),
                              ("scenario_reset_predefined", {"id": "scn_ortho_abo"}),
                              ("list_scenario_sessions", {}),
                              ("session_scenario_shift", {"sessionId": "s", "fromPosition": 0,
                                                          "delta": 1})):
                with self.assertRaises(CommandError) as e:
                    b.call(cmd, args)
                self.assertEqual(str(e.exception), "Catalogue non ouvert", cmd)
            # Answered before the lock is taken.
            self.assertIsNone(b.call("session_scenario_swap",
                                     {"sessionId": "s", "stepA": "x", "stepB": "x"}))
            self.assertEqual(b.call("session_scenario_shift",
                                    {"sessionId": "s", "fromPosition": 0, "delta": 0}), 0)


if __name__ == "__main__":
    unittest.main()
