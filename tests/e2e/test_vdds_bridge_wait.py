"""The bridge program's 45 s wait for an application: one that answers without a catalogue,
and one that was started but never listens. Both run at once (the wait is fixed)."""
import subprocess
import unittest

from vdds_fixtures import Bridge, EXE
from vdds_standin import StandIn

CRLF = "\r\n"
EXPORT = CRLF.join(["[MMOIDS]", "COUNT=1", "MMOID1=ZELVIO41"]) + CRLF


class Wait(unittest.TestCase):
    def test_deadline_texts(self):
        closed, silent = Bridge(), Bridge()
        standin = StandIn(closed.data, catalog_open=False)
        try:
            standin.publish()
            runs = []
            for b in (closed, silent):
                path = b.write("x.ini", EXPORT)
                env = {k: v for k, v in b.env.items()}
                runs.append((b, path, subprocess.Popen([EXE, path], env=env, cwd=b.root,
                                                       stdin=subprocess.DEVNULL,
                                                       stdout=subprocess.DEVNULL,
                                                       stderr=subprocess.DEVNULL)))
            for _, _, p in runs:
                self.assertEqual(p.wait(timeout=500), 0)
            texts = [b.read(path).decode("cp1252") for b, path, _ in runs]
            self.assertIn("ERRORLEVEL=2" + CRLF + "ERRORTEXT=Zelvio : Zelvio est ouvert mais "
                          "aucun catalogue ne l'est (connexion ou catalogue à choisir ?)" + CRLF,
                          texts[0])
            self.assertIn("ERRORLEVEL=2" + CRLF + "ERRORTEXT=Zelvio : l'application n'a pas "
                          "répondu en 45 s" + CRLF, texts[1])
            self.assertIsNone(closed.launched(timeout=0))  # it answered: nothing started
            self.assertIsNotNone(silent.launched(timeout=0))
            self.assertNotIn("/vdds/export", standin.routes())
            self.assertIn(("error", "pont indisponible : l'application n'a pas répondu en 45 s"),
                          silent.log_entries())
        finally:
            standin.close()
            closed.close()
            silent.close()


if __name__ == "__main__":
    unittest.main()
