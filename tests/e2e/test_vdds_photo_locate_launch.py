"""photo_locate and handle_external_patient_launch through the real program."""
import json
import unittest

from zelvio_client import CatalogTestCase, put_photo


class LocateAndLaunch(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Lieu", "prenom": "Ana"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid,
                                                                  "title": "Contrôle"}})
        put_photo(cls.catalog, cls.pid, cls.sid, "here")
        put_photo(cls.catalog, cls.pid, cls.sid, "gone", deleted_at="2024-01-01 00:00:00")

    def test_photo_locate(self):
        out = self.call("photo_locate", {"photoId": "here"})
        captured = self.sql("SELECT captured_at FROM sessions WHERE id = ?", (self.sid,))[0][0]
        self.assertEqual(out, {"photoId": "here", "sessionId": self.sid, "patientId": self.pid,
                               "patientNom": "Lieu", "patientPrenom": "Ana",
                               "sessionTitle": "Contrôle", "capturedAt": captured})
        self.sql("UPDATE sessions SET title = NULL WHERE id = ?", (self.sid,))
        self.assertIsNone(self.call("photo_locate", {"photoId": "here"})["sessionTitle"])
        for pid in ("gone", "", "unknown"):
            self.assertIsNone(self.call("photo_locate", {"photoId": pid}))

    def test_external_patient_launch(self):
        text = self.call("handle_external_patient_launch",
                         {"urlString": "zelvio://patient?id=123&nom=Exemple&prenom=Essai"
                                       "&naissance=1980-02-15&prxnr=4"})
        self.assertEqual(json.loads(text), {"external_id": "123", "external_system": "unknown",
                                            "nom": "Exemple", "prenom": "Essai",
                                            "date_naissance": "1980-02-15"})
        self.assertEqual(self.error("handle_external_patient_launch",
                                    {"urlString": "https://patient?id=1&nom=A&prenom=B"}),
                         "Protocole non autorisé")
        # Logged with the names hidden.
        self.app.wait_log("Handling external patient launch: zelvio://patient?id=123&prxnr=4 "
                          "(3 paramètre(s) masqué(s))", timeout=60)
        self.assertNotIn("Exemple", self.app.log_text())


if __name__ == "__main__":
    unittest.main()
