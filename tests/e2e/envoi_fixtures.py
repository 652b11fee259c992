"""Workstations with catalogues, and the cases the case-sending tests send."""
import os
import re
import shutil
import subprocess

from zelvio_client import App, CommandError, catalog_sql

V8 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NOT_AN_ENVOI = "Ce fichier n'est pas un envoi Zelvio, ou il est abîmé."


def b3sum(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


def make_jpeg(path, colour, size="64x48"):
    subprocess.run(["convert", "-size", size, "xc:" + colour, "-quality", "90", path], check=True)


class Workstation:
    """A program with its own catalogue."""

    def __init__(self, root, name, env=None, args=()):
        self.app = App(root=os.path.join(root, name), env=env, args=args)
        self.bridge = self.app.bridge
        self.catalog = os.path.join(root, name + "-catalogue")
        self.bridge.call("catalog_create", {"params": {"path": self.catalog}})

    def call(self, cmd, args=None, **kw):
        return self.bridge.call(cmd, args or {}, **kw)

    def error(self, cmd, args=None):
        try:
            self.bridge.call(cmd, args or {})
        except CommandError as e:
            return str(e)
        raise AssertionError("%s answered instead of failing" % cmd)

    def sql(self, statement, params=()):
        return catalog_sql(self.catalog, statement, params)

    def snapshot(self):
        """Every row of the tables a package may touch, and every file of the catalogue."""
        rows = {t: self.sql("SELECT * FROM %s ORDER BY id" % t)
                for t in ("patients", "sessions", "photos", "photo_edit_events", "clinical_cases")}
        files = sorted(os.path.relpath(os.path.join(d, f), self.catalog)
                       for d, _, fs in os.walk(self.catalog) for f in fs
                       if not f.startswith("catalog.db"))
        return rows, files

    def stop(self):
        self.app.stop()


def fill_sender(ws, inbox):
    """A patient, a session of three imported photos, an edit and a clinical case; gives
    (case id, photo ids)."""
    pid = ws.call("patient_create", {"params": {"nom": "Dupont", "prenom": "Jean",
                                                "dateNaissance": "1970-01-01"}})
    sid = ws.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
    make_jpeg(os.path.join(inbox, "IMG_0001.JPG"), "red")
    make_jpeg(os.path.join(inbox, "IMG_0002.JPG"), "blue")
    make_jpeg(os.path.join(inbox, "IMG_0003.JPG"), "green")
    photos = ws.call("ingest_import_files", {"paths": [inbox], "patientId": pid, "sessionId": sid},
                     timeout=120)
    ids = sorted(p["id"] for p in photos)
    assert len(ids) == 3, photos
    ws.call("photo_add_edit", {"photoId": ids[0], "editType": "adjustment",
                               "parameterPath": "exposure", "parameterValue": "0.5"})
    case = ws.call("clinical_case_create", {"params": {"title": "Cas Dupont", "specialtyId": "ortho",
                                                       "photoIds": ids}})
    return case, ids
