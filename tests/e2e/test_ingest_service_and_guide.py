"""The receiving service and the capture guide through the real program's bridge."""
import unittest

from zelvio_client import CatalogTestCase


class IngestServiceAndGuideTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        b = cls.bridge
        cls.pid = b.call("patient_create", {"params": {"nom": "Guide", "prenom": "Test"}})
        cls.sid = b.call("session_create", {"params": {"patientId": cls.pid, "title": "Bilan"}})

    def test_service_cycle_events_and_refusals(self):
        self.assertEqual(self.call("ingest_get_status"), "stopped")
        self.assertIsNone(self.call("ingest_stop_server"))
        args = {"method": "mobile", "sessionId": self.sid, "patientId": self.pid}
        info = self.call("ingest_start_server", args)
        self.assertEqual((info["port"], info["method"]), (9001, "mobile"))
        self.assertEqual(self.bridge.wait_event("ingest:connection"),
                         {"status": "connecting", "address": "0.0.0.0", "port": 25100})
        self.assertEqual(self.bridge.wait_event("ingest:connection"),
                         {"status": "connected", "address": info["address"], "port": 9001})
        self.app.wait_log("[Ingest] 0 hash existants chargés pour détection doublons")
        self.assertEqual(self.call("ingest_get_status"), "running")

        again = self.call("ingest_start_server", dict(args, method="ftp"))
        self.assertEqual((again["port"], again["method"]), (9001, "mobile"))
        self.assertEqual(self.error("ingest_resume_server"), "Le serveur n'est pas en pause")
        self.assertIsNone(self.call("ingest_pause_server"))
        self.assertEqual(self.bridge.wait_event("ingest:connection"),
                         {"status": "paused", "address": None, "port": None})
        self.assertEqual(self.error("ingest_pause_server"),
                         "Le serveur n'est pas en cours d'exécution")
        self.assertIsNone(self.call("ingest_resume_server"))
        self.assertEqual(self.bridge.wait_event("ingest:connection")["status"], "connected")
        self.assertIsNone(self.call("ingest_stop_server"))
        self.assertEqual(self.bridge.wait_event("ingest:connection")["status"], "disconnected")
        self.assertEqual(self.call("ingest_get_status"), "stopped")
        self.assertTrue(self.error("ingest_start_server", {"method": "ftp"}).startswith(
            "invalid args `sessionId` for command `ingest_start_server`"))

    def test_guide_status_pin_and_switch(self):
        self.sql("INSERT INTO shooting_scenarios (id, name) VALUES ('scE', 'Bilan')")
        self.sql("INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
                 "('e1', 'scE', 'Face', 1), ('e2', 'scE', 'Profil', 2)")
        self.sql("UPDATE sessions SET scenario_id = 'scE' WHERE id = ?", (self.sid,))
        status = lambda: self.call("capture_guide_status", {"sessionId": self.sid})
        self.assertEqual(status(), {"enabled": True, "pinnedStepId": None,
                                    "currentStep": {"stepId": "e1", "stepName": "Face",
                                                    "position": 1}})
        self.assertIsNone(self.call("capture_guide_pin_slot",
                                    {"sessionId": self.sid, "stepId": "e2"}))
        self.assertEqual(status()["currentStep"]["stepId"], "e2")
        self.assertIsNone(self.call("capture_guide_pin_slot",
                                    {"sessionId": self.sid, "stepId": "elsewhere"}))
        self.assertEqual((status()["pinnedStepId"], status()["currentStep"]["stepId"]),
                         ("elsewhere", "e1"))
        self.assertIsNone(self.call("capture_guide_set_enabled",
                                    {"sessionId": self.sid, "enabled": False}))
        self.assertEqual(status()["enabled"], False)
        self.assertIsNone(self.call("capture_guide_pin_slot", {"sessionId": self.sid}))
        self.assertIsNone(status()["pinnedStepId"])
        self.assertEqual(self.call("capture_guide_status", {"sessionId": "unseen"}),
                         {"enabled": True, "pinnedStepId": None, "currentStep": None})


if __name__ == "__main__":
    unittest.main()
