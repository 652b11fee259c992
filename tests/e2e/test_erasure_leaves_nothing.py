"""An erasure and a purge leave nothing of what was typed about the patient: three patients
with every personal text, each with a session and two photos with notes; one erased at once,
one put in the trash and purged, one kept. Every file of the catalogue folder and of the
program's own folders is then read byte for byte for each text (as typed, lower-cased and
folded as the name index folds it): none of the first two is found, the kept one is (the
search can find). While the program runs, after it stops, and on a second workstation once it
has pulled the deletions."""
import os
import unicodedata
import unittest

from sync_practice import PracticeCase

# Each text distinctive enough that it is found only where the program wrote it.
PEOPLE = {
    "effacé": {"nom": "Quenardelle", "prenom": "Bérangère", "dateNaissance": "1931-02-27",
               "email": "b.quenardelle@exemple-effacement.fr", "telephone": "06 47 19 83 52",
               "notes": "Allergie pénicilline signalée par Quenardelle", "title": "Bilan Vosgeraie",
               "session_notes": "Gouttière nocturne Lindauzier",
               "photos": ["Zorvantic-sourire.jpg", "Zorvantic-profil.jpg"],
               "photo_notes": ["Fracture incisive Maubrelin", "Teinte A3 Sarvignac"],
               "hashtag": "implantGrivalesse", "label": "Bridge Quilvarenne"},
    "purgé": {"nom": "Tremollieres", "prenom": "Anaïs", "dateNaissance": "1944-11-03",
              "email": "anais.tremollieres@exemple-purge.fr", "telephone": "07 58 20 94 61",
              "notes": "Suivi parodontal Tremollieres", "title": "Contrôle Brassenval",
              "session_notes": "Détartrage Ouvrardière",
              "photos": ["Pelvarguin-face.jpg", "Pelvarguin-occlusal.jpg"],
              "photo_notes": ["Récession Pellouzac", "Couronne Vaudremont"],
              "hashtag": "greffeBoustignac", "label": "Inlay Sermontaize"},
    "gardé": {"nom": "Aubriotelle", "prenom": "Clémence", "dateNaissance": "1957-06-14",
              "email": "clemence.aubriotelle@exemple-garde.fr", "telephone": "06 31 72 05 88",
              "notes": "Bruxisme Aubriotelle", "title": "Suivi Chantemerle",
              "session_notes": "Attelle Fontbrune",
              "photos": ["Miradoulet-sourire.jpg", "Miradoulet-arcade.jpg"],
              "photo_notes": ["Usure Marvejouls", "Diastème Rocheblave"],
              "hashtag": "gouttiereFerlandine", "label": "Facette Orbessanges"},
}


def fold(text):
    """As the names' folding: decomposed, marks dropped, lower case, separators one space."""
    decomposed = unicodedata.normalize("NFKD", text)
    bare = "".join(c for c in decomposed if not unicodedata.combining(c)).lower()
    for sep in "-'.":
        bare = bare.replace(sep, " ")
    return " ".join(bare.split())


def typed(person):
    """What the user typed about the patient that the sync carries, its photos' own label
    included."""
    return [person[k] for k in ("nom", "prenom", "dateNaissance", "email", "telephone", "notes",
                                "title", "session_notes", "label")] + person["photo_notes"]


def texts(person):
    """What the user typed about the patient, its photos' own hashtag (this workstation's:
    the sync does not carry hashtags) and the file names of its photos."""
    return typed(person) + [person["hashtag"]] + person["photos"]


def forms(text):
    return {f.encode("utf-8") for f in (text, text.lower(), fold(text))}


def files_of(folders):
    for folder in folders:
        for base, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(base, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    yield path


class ErasureLeavesNothing(PracticeCase):
    prefix = "zelvio-e2e-erasure-"

    def make(self, p, ws, person):
        pid = ws.call("patient_create", {"params": {k: person[k] for k in (
            "nom", "prenom", "dateNaissance", "email", "telephone", "notes")}})
        sid = ws.call("session_create", {"params": {"patientId": pid, "title": person["title"],
                                                    "notes": person["session_notes"]}})
        paths = [p.jpeg(name, "rgb(%d,90,140)" % (20 * k + len(name)), noise=True)
                 for k, name in enumerate(person["photos"])]
        photos = p.import_photos(ws, pid, sid, paths)
        self.assertNotIn(None, photos)
        for pho, note in zip(photos, person["photo_notes"]):
            ws.call("photo_set_notes", {"photoId": pho, "notes": note})
        hashtag = ws.call("hashtag_create", {"label": person["hashtag"]})["id"]
        for pho in photos:
            ws.call("hashtag_attach", {"photoId": pho, "hashtagId": hashtag})
        label = ws.call("custom_label_create", {"labelText": person["label"]})["id"]
        ws.call("photo_batch_set_label", {"photoIds": photos, "labelId": label})
        for path in paths:
            os.remove(path)
        return pid

    def labels(self, ws):
        """The patients' own labels the workstation lists."""
        listed = {l["labelText"] for l in ws.call("custom_label_list", {})["custom"]}
        return [person["label"] for person in PEOPLE.values() if person["label"] in listed]

    def logs(self, ws):
        """The program's log and its console copy (the test's capture of its output)."""
        folder = os.path.realpath(ws.app.log_dir)
        return [f for f in files_of([ws.catalog, ws.app.root])
                if os.path.realpath(f).startswith(folder + os.sep)
                or f in (ws.app.stdout_path, ws.app.stderr_path)]

    def found(self, ws):
        """{text: [files holding it in some form]} for every text of every patient, over the
        workstation's catalogue folder and the program's own folders, its logs aside (the file
        names they wrote at the import stay in them)."""
        logs = set(self.logs(ws))
        paths = [f for f in files_of([ws.catalog, ws.app.root]) if f not in logs]
        contents = {}
        for path in paths:
            try:
                with open(path, "rb") as f:
                    contents[path] = f.read()
            except OSError:
                continue
        out = {}
        for person in PEOPLE.values():
            for text in texts(person):
                out[text] = sorted({os.path.relpath(path, os.path.dirname(ws.catalog))
                                    for path, data in contents.items()
                                    for form in forms(text) if form in data})
        return out

    def log_holds(self, ws, person):
        """The personal texts (file names aside) the workstation's logs hold."""
        data = b""
        for path in self.logs(ws):
            with open(path, "rb") as f:
                data += f.read()
        return [t for t in typed(person) + [person["hashtag"]] if any(f in data for f in forms(t))]

    def assert_nothing_left(self, ws, when):
        found = self.found(ws)
        for who in ("effacé", "purgé"):
            left = {t: found[t] for t in texts(PEOPLE[who]) if found[t]}
            self.assertEqual(left, {}, "%s, %s : %s" % (ws.name, when, who))
        kept = PEOPLE["gardé"]
        # The kept patient's every typed text is still in the catalogue, found by the same search.
        own = typed(kept) + ([kept["hashtag"]] if ws.name == "a" else [])
        self.assertEqual([t for t in own if not found[t]], [], "%s, %s" % (ws.name, when))

    def test_an_erased_and_a_purged_patient_leave_no_text_here_nor_where_pulled(self):
        p, a, b = self.practice("a", "b")
        ids = {who: self.make(p, a, person) for who, person in PEOPLE.items()}
        self.settled(p, ["a", "b", "a", "b"])
        self.assertEqual(len(b.sql("SELECT id FROM patients WHERE id IN (?, ?, ?)",
                                   tuple(ids.values()))), 3)
        self.assertEqual(self.labels(b), [person["label"] for person in PEOPLE.values()])

        self.assertEqual(a.call("patient_erase_immediate", {"patientId": ids["effacé"]}), 2)
        a.call("patient_delete", {"patientId": ids["purgé"]})
        a.call("trash_purge", {"rootId": ids["purgé"]})
        self.assert_nothing_left(a, "après l'effacement")

        self.settled(p, ["a", "b", "a", "b"])
        self.assertEqual(b.sql("SELECT COUNT(*) FROM patients WHERE id IN (?, ?)",
                               (ids["effacé"], ids["purgé"])), [(0,)])
        for ws in (a, b):
            self.assert_nothing_left(ws, "après la synchronisation")
            self.assertEqual(self.labels(ws), [PEOPLE["gardé"]["label"]], ws.name)
            for who in ("effacé", "purgé"):
                self.assertEqual(self.log_holds(ws, PEOPLE[who]), [], (ws.name, who))
        # What shows the erasure was done stays: its article, the patient and the count.
        self.assertRegex(a.app.log_text(), r"Art\. 17\) : patient %s .*\b2 média" % ids["effacé"])

        for ws in (a, b):
            ws.app.stop()
        for ws in (a, b):
            self.assert_nothing_left(ws, "programme arrêté")
        for ws in (a, b):
            ws.restart()
        for ws in (a, b):
            self.assert_nothing_left(ws, "rouvert")


if __name__ == "__main__":
    unittest.main()
