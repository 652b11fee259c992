"""One clock through a whole sync: a workstation whose test clock lies days behind real time or
days ahead stamps, collects and stops its push by that clock alone, and a deletion reaches the
server once, whether made here or pulled from it."""
import json
import os
import shutil
import tempfile
import time
import unittest

from practice_stand_in import PracticeServer
from test_receiver_sync import Workstation


def sql_time(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(int(t)))


class ClockedPractice:
    """A server and one workstation reading the time from a file the test moves."""

    def __init__(self, start):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-clock-")
        self.clock = os.path.join(self.root, "horloge")
        self.set(start)
        self.server = PracticeServer(self.root)
        self.store = self.server.enable_sync()
        self.ws = Workstation(self.root, "e", self.server, "e" * 32,
                              env={"ZELVIO_TEST_CLOCK_FILE": self.clock})
        self.ws.sync()
        self.server.requests.clear()

    def set(self, t):
        self.now = t
        with open(self.clock + ".part", "w") as f:
            f.write("%.3f\n" % t)
        os.replace(self.clock + ".part", self.clock)

    def close(self):
        self.ws.app.stop()
        self.server.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def contact(self, name):
        return self.ws.call("lab_contact_create", {"input": {"name": name, "email": name + "@x"}})["id"]

    def sync_pushed(self):
        """Syncs; gives the (table, record, time) of each row the sync pushed."""
        self.server.requests.clear()
        self.ws.sync()
        return [(r["table_name"], r["record_id"], r["row_updated_at"])
                for req in self.server.logged("POST /sync/push")
                for r in json.loads(req["body"])["rows"]]

    def watermark(self):
        return self.ws.sql("SELECT push_watermark FROM receiver_sync_state")[0][0]


class PushCutOff(unittest.TestCase):
    def test_cut_off_follows_the_clock_behind_or_ahead_of_real_time(self):
        for days in (-3, 3):
            with self.subTest(days=days):
                # Mid-second, so that the program's second is the one the test names.
                t0 = int(time.time()) + days * 86400 + 0.25
                p = ClockedPractice(t0)
                try:
                    with open(os.path.join(p.ws.app.config_dir, "receiver_pairing.json")) as f:
                        paired = json.load(f)["pairings"]["prat-1"]["pairedAt"]
                    self.assertEqual(paired, sql_time(t0).replace(" ", "T") + ".250+00:00")
                    a = p.contact("a")
                    self.assertEqual(p.sync_pushed(), [("lab_contacts", a, sql_time(t0))])
                    # Stopped one second short of the program's now: an edit later in this
                    # second is still to come.
                    self.assertEqual(p.watermark(), sql_time(t0 - 1))
                    b = p.contact("b")
                    self.assertEqual(p.sync_pushed(), [("lab_contacts", b, sql_time(t0))])
                    # The cut-off moves with the clock.
                    p.set(t0 + 10)
                    c = p.contact("c")
                    self.assertEqual(p.sync_pushed(), [("lab_contacts", c, sql_time(t0 + 10))])
                    self.assertEqual(p.watermark(), sql_time(t0 + 9))
                    self.assertEqual(p.sync_pushed(), [])
                finally:
                    p.close()


class TombstonesOnce(unittest.TestCase):
    def setUp(self):
        self.p = ClockedPractice(int(time.time()) + 0.25)
        self.addCleanup(self.p.close)

    def tombstones(self, pushed):
        return [r for (table, r, _) in pushed if table == "tombstones"]

    def test_a_deletion_made_here_is_pushed_once(self):
        p = self.p
        a = p.contact("a")
        p.sync_pushed()
        p.ws.call("lab_contact_delete", {"id": a})
        self.assertEqual(self.tombstones(p.sync_pushed()), ["lab_contacts/" + a])
        # Still in the second the cut-off reads again, then past it.
        self.assertEqual(p.sync_pushed(), [])
        p.set(p.now + 5)
        self.assertEqual(p.sync_pushed(), [])

    def test_a_deletion_pulled_from_the_server_is_not_sent_back(self):
        p = self.p
        b = p.contact("b")
        p.sync_pushed()
        # Deleted elsewhere in this very second, after this workstation's last push.
        p.store.add_rows([{"table_name": "tombstones", "record_id": "lab_contacts/" + b,
                           "row_updated_at": sql_time(p.now),
                           "payload_json": json.dumps({"deleted_at": sql_time(p.now),
                                                       "record_id": b,
                                                       "table_name": "lab_contacts"})}],
                         "poste-autre")
        self.assertEqual(p.sync_pushed(), [])
        self.assertEqual(p.ws.sql("SELECT COUNT(*) FROM lab_contacts WHERE id = ?", (b,)), [(0,)])
        p.set(p.now + 5)
        self.assertEqual(p.sync_pushed(), [])


if __name__ == "__main__":
    unittest.main()
