"""docs/updates.md's trial on one machine, run as the page writes it: the update service
stand-in started by the page's command, the program started with the two variables the page
names, the page's Python run with the stand-in's line pasted in, and what the page says it
prints held against what came; then what the page says of a start and of a refusal."""
import os
import subprocess
import time
import unittest

from test_handing_on_one_machine import indented_block
from test_nikon_one_machine import page_trial, start_stand_in
from update_stand_in import UpdateService
from zelvio_client import App, CommandError

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PAGE = os.path.join(ROOT, "docs", "updates.md")


class UpdatesOneMachine(unittest.TestCase):
    def test_the_page_runs_as_written_and_says_what_comes_out(self):
        trial, code, prompt = page_trial(PAGE)
        start = indented_block(trial, "ZELVIO_UPDATE_ENDPOINT=")
        variables = [l.split("=", 1)[0].strip() for l in start if "=" in l]
        printed = indented_block(trial, "offered 0.")
        service, first, line, _ = start_stand_in(
            self, trial, "/usr/bin/python3 tests/e2e/update_stand_in.py", '{"endpoint"')
        self.assertEqual(variables, ["ZELVIO_UPDATE_ENDPOINT", "ZELVIO_UPDATE_PUBKEY"])

        app = App(default_bridge=True, env={"ZELVIO_UPDATE_ENDPOINT": line["endpoint"],
                                            "ZELVIO_UPDATE_PUBKEY": line["pubkey"]})
        self.addCleanup(app.stop)
        cache = app.env["XDG_CACHE_HOME"]
        env = dict(app.env)
        env.pop("ZELVIO_BRIDGE", None)
        run = subprocess.run(["/usr/bin/python3", "-c", code], input=first.encode(), env=env,
                             capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        out = run.stdout.decode()
        self.assertTrue(out.startswith(prompt), out)
        self.assertEqual(out[len(prompt):].splitlines(), printed)
        app.wait_log("mise à jour 0.2.0 vérifiée et conservée : " +
                     os.path.join(cache, printed[1].split(" ", 1)[1]))
        app.wait_log("mise à jour disponible : 0.2.0 (actuelle 0.1.0)")

    def test_nothing_checks_by_itself_and_a_bad_signature_keeps_nothing(self):
        service = UpdateService()
        self.addCleanup(service.close)
        other = UpdateService()  # its key signed nothing that this service serves
        self.addCleanup(other.close)
        app = App(env={"ZELVIO_UPDATE_ENDPOINT": service.endpoint,
                       "ZELVIO_UPDATE_PUBKEY": other.pubkey})
        self.addCleanup(app.stop)
        app.bridge.call("catalog_is_open")
        time.sleep(1)
        self.assertEqual(service.requests, [])
        updates = os.path.join(app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "updates")
        with self.assertRaises(CommandError) as refused:
            app.bridge.call("plugin:updater|download")
        self.assertIn("La signature de la mise à jour ne correspond pas", str(refused.exception))
        self.assertIn("/updates/zelvio-0.2.0-linux-x86_64.tar.gz", service.requests)
        self.assertFalse(os.path.exists(updates) and os.listdir(updates))
        app.wait_log("refusé : signature invalide")


if __name__ == "__main__":
    unittest.main()
