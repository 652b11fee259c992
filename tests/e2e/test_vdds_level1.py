"""Level 1 (patient hand-over) and level 5 (image viewing) through the real bridge program: the
answer written into the exchange file, the deep link the application is started with, the log
and the practice-number memory."""
import json
import os
import subprocess
import time
import unittest

from vdds_fixtures import Bridge

CRLF = "\r\n"


def patient(*lines):
    return CRLF.join(["[PATIENT]", *lines]) + CRLF


BASE = ["PATID=123", "LASTNAME=Dupont", "FIRSTNAME=Jean", "PVS=Julie"]
LINK = "zelvio://patient?id=123&system=julie&nom=Dupont&prenom=Jean"
ACCEPTED = ["ERRORLEVEL=0", "READY=1"]


class Level1(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()

    def tearDown(self):
        self.b.close()

    def transfer(self, content, env=None, exe=None):
        """(answer text, recorded link or None, log entries after the summary)."""
        self.b.forget_launch()
        path = self.b.write("patient.ini", content)
        before = len(self.b.log_entries())
        rc, _ = self.b.run(path, env=env, exe=exe)
        self.assertEqual(rc, 0)
        accepted = "ERRORLEVEL=0" in self.b.read(path).decode("cp1252")
        launch = self.b.launched(timeout=5 if accepted else 0.3)
        if launch:
            self.assertEqual(launch[0], self.b.app_dir)  # started in its own folder
            self.assertEqual(len(launch[1]), 1)
        answer = self.b.read(path).decode("cp1252")
        return answer, launch[1][0] if launch else None, self.b.log_entries()[before + 1:]

    def test_answers_and_links(self):
        a30 = "é" * 30
        cases = [
            # (request lines, link, answer keys added, warning)
            (["PATID=A 1", "LASTNAME=Lévy-Dupont", "FIRSTNAME=Zoé Marie", "BIRTHDAY=19800512",
              "PVS=Cabinet Plus 3", "PRXNR= 2 "],
             "zelvio://patient?id=A%201&system=vdds%2Dcabinet%2Dplus%2D3&nom=L%C3%A9vy%2DDupont"
             "&prenom=Zo%C3%A9%20Marie&naissance=1980%2D05%2D12&prxnr=2", ACCEPTED, None),
            (["PATID=123456789012"] + BASE[1:], LINK.replace("123", "123456789012"), ACCEPTED,
             None),
            (["PATID=" + "1" * 13] + BASE[1:], LINK.replace("123", "1" * 13), ACCEPTED,
             "PATID de 13 caractères (la spec en prévoit 12 au plus) : accepté"),
            (["PATID=" + "9" * 50] + BASE[1:], LINK.replace("123", "9" * 50), ACCEPTED,
             "PATID de 50 caractères (la spec en prévoit 12 au plus) : accepté"),
            (["PATID=" + "9" * 51] + BASE[1:], None,
             ["ERRORLEVEL=1", "ERRORTEXT=PATID trop long (51 > 50)", "READY=1"], None),
            (["PATID=" + a30] + BASE[1:], LINK.replace("123", "%C3%A9" * 30), ACCEPTED,
             "PATID de 30 caractères (la spec en prévoit 12 au plus) : accepté"),
            (["PATID="] + BASE[1:], None, ["ERRORLEVEL=1", "ERRORTEXT=PATID manquant", "READY=1"],
             None),
            (["PATID=1", "PVS=Julie"], None,
             ["ERRORLEVEL=1", "ERRORTEXT=LASTNAME manquant", "READY=1"], None),
            (["PATID=1", "LASTNAME=X"], None,
             ["ERRORLEVEL=1", "ERRORTEXT=FIRSTNAME manquant", "READY=1"], None),
            (BASE + ["BIRTHDAY=1980-05-12"], LINK + "&naissance=1980%2D05%2D12", ACCEPTED, None),
            (BASE + ["BIRTHDAY=12.05.1980"], LINK, ACCEPTED,
             "BIRTHDAY illisible (forme « 99.99.9999 ») : transmis sans date"),
            (BASE + ["BIRTHDAY=19800230"], LINK + "&naissance=1980%2D02%2D30", ACCEPTED, None),
            (BASE + ["BIRTHDAY=18490101"], LINK, ACCEPTED,
             "BIRTHDAY illisible (forme « 99999999 ») : transmis sans date"),
            (BASE + ["INFO=True"], LINK, ACCEPTED, None),
            (BASE + ["INFO=1", "PRXNR=1"], LINK + "&prxnr=1&info=1", ACCEPTED, None),
            (["PATID=123", "LASTNAME=Dupont", "FIRSTNAME=JEAN", "PVS=Julie"],
             LINK.replace("Jean", "JEAN"), ACCEPTED,
             "patient 123 (julie) : LASTNAME / FIRSTNAME probablement inversés (prénom en "
             "capitales) — transmis tels quels"),
            (["PATID=123", "LASTNAME=DUPONT", "FIRSTNAME=JEAN", "PVS=Julie"],
             LINK.replace("Dupont", "DUPONT").replace("Jean", "JEAN"), ACCEPTED, None),
            (["PATID=123", "LASTNAME=Dupont", "FIRSTNAME=2", "PVS=Julie"],
             LINK.replace("Jean", "2"), ACCEPTED, None),
            (BASE[:3], LINK.replace("julie", "vdds"), ACCEPTED,
             "PVS absent : logiciel de gestion inconnu, jeton « vdds »"),
        ]
        for lines, link, added, warning in cases:
            with self.subTest(lines=lines):
                answer, launched, log = self.transfer(patient(*lines))
                self.assertEqual(answer, patient(*lines, *added))
                self.assertEqual(launched, link)
                warns = [m for lvl, m in log if lvl == "warn"]
                self.assertEqual(warns, [warning] if warning else [])
                if link is None:
                    self.assertEqual(log[-1][0], "error")
                    self.assertTrue(log[-1][1].startswith("transfert refusé : "))

    def test_the_request_section_keeps_its_other_lines(self):
        content = ("; écrit par le logiciel\r\n[PATIENT]\r\nPATID=123\r\nREADY=0\r\nLASTNAME=Dupont"
                   "\r\nFIRSTNAME=Jean\r\nPVS=Julie\r\n\r\n[PATIENT]\r\nPATID=999\r\n[X]\r\nk=v\r\n")
        answer, link, log = self.transfer(content)
        self.assertEqual(answer, content.replace("READY=0\r\n", "").replace(
            "PVS=Julie\r\n", "PVS=Julie\r\nERRORLEVEL=0\r\nREADY=1\r\n"))
        self.assertEqual(link, LINK)
        self.assertEqual(log[1], ("info", "patient 123 (julie) → zelvio://patient?id=123&system="
                                  "julie (nom, prénom ; sans date de naissance masqués)"))
        self.assertRegex(log[-1][1], r"^accepté en \d+ ms ; %s lancé \(pid \d+\) à \d+ ms$"
                         % self.b.app)
        # In a session of its own, with the bridge program's environment.
        pid, sid, inherited = self.b.session()
        self.assertEqual(sid, pid)
        self.assertIn("(pid %d)" % pid, log[-1][1])
        self.assertEqual(inherited, self.b.registry)

    def test_the_answer_does_not_wait_for_the_application(self):
        path = self.b.write("p.ini", patient(*BASE))
        start = time.monotonic()
        # The application inherits the streams: the bridge's own end is what counts here.
        p = subprocess.Popen([os.environ["ZELVIO_VDDS_EXE"], path],
                             env=dict(self.b.env, ZELVIO_TEST_APP_SLEEP="8"),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.assertEqual(p.wait(timeout=30), 0)
        self.assertLess(time.monotonic() - start, 8)
        self.assertTrue(self.b.read(path).endswith(b"READY=1\r\n"))
        self.assertIsNone(self.b.launched(timeout=0))
        self.assertIsNotNone(self.b.launched(timeout=60))

    def test_no_application(self):
        folder = os.path.join(self.b.root, "folder")
        os.makedirs(folder)
        plain = os.path.join(self.b.root, "plain")
        with open(plain, "w") as f:
            f.write("#!/bin/sh\n")
        alone = self.b.lone_copy()
        refused = ["ERRORLEVEL=2", "ERRORTEXT=Zelvio introuvable sur ce poste", "READY=1"]
        for env, last in (
                ({"ZELVIO_EXE": None}, "zelvio introuvable à côté de " + os.path.dirname(alone)),
                ({"ZELVIO_EXE": folder}, "zelvio introuvable à côté de " + os.path.dirname(alone)),
                # A file that cannot be started: no success is reported for it.
                ({"ZELVIO_EXE": plain}, "lancement de %s : Permission denied" % plain)):
            with self.subTest(env=env):
                answer, link, log = self.transfer(patient(*BASE), env=env, exe=alone)
                self.assertEqual(answer, patient(*BASE, *refused))
                self.assertIsNone(link)
                self.assertEqual(log[-1], ("error", last))
                if env["ZELVIO_EXE"] == folder:
                    self.assertIn(("warn", "ZELVIO_EXE=%s introuvable, repli sur l'exécutable "
                                   "frère" % folder), log)

    def test_other_encodings_and_a_blocked_temporary_file(self):
        # A UTF-16 file (made by iconv) is answered in UTF-16 with its mark.
        text = patient("PATID=é1", "LASTNAME=Łukasz", "FIRSTNAME=Zoë", "PVS=Julie")
        utf16 = subprocess.run(["iconv", "-f", "UTF-8", "-t", "UTF-16"], input=text.encode(),
                               capture_output=True, check=True).stdout
        path = self.b.write("u16.ini", utf16)
        self.assertEqual(self.b.run(path)[0], 0)
        out = self.b.read(path)
        self.assertEqual(out[:2], utf16[:2])
        self.assertEqual(subprocess.run(["iconv", "-f", "UTF-16", "-t", "UTF-8"], input=out,
                                        capture_output=True, check=True).stdout.decode(),
                         patient("PATID=é1", "LASTNAME=Łukasz", "FIRSTNAME=Zoë", "PVS=Julie",
                                 *ACCEPTED))
        self.assertEqual(self.b.launched()[1][0], "zelvio://patient?id=%C3%A91&system=julie"
                         "&nom=%C5%81ukasz&prenom=Zo%C3%AB")

        # A folder where the temporary file would go: one warning, the answer written in place.
        path = self.b.write("blocked.ini", patient(*BASE))
        os.makedirs(os.path.join(self.b.root, "blocked.zelvio.tmp"))
        before = len(self.b.log_entries())
        self.b.run(path)
        self.assertEqual(self.b.read(path).decode(), patient(*BASE, *ACCEPTED))
        warns = [m for lvl, m in self.b.log_entries()[before:] if lvl == "warn"]
        self.assertEqual(warns, ["écriture atomique impossible (Is a directory), écriture en "
                                 "place"])

    def test_practice_numbers_are_remembered(self):
        memory = os.path.join(self.b.data, "fr.zelvio.desktop", "vdds-prxnr.json")
        req = ["PATID=123", "LASTNAME=Dupont", "FIRSTNAME=Jean", "PVS=LOGOSw"]

        def state():
            if not os.path.exists(memory):
                return None
            st = os.stat(memory)
            with open(memory) as f:
                return f.read(), (st.st_ino, st.st_mtime_ns)

        os.makedirs(os.path.dirname(memory), exist_ok=True)
        with open(memory, "w") as f:
            f.write('{"a|1":7}')  # not text: read as empty and replaced
        steps = [("2", '{"logosw|123":"2"}', True), ("2", '{"logosw|123":"2"}', False),
                 ("3", '{"logosw|123":"3"}', True), ("1", "{}", True),
                 (" 2 ", '{"logosw|123":"2"}', True), ("", "{}", True)]
        for prxnr, content, written in steps:
            with self.subTest(prxnr=prxnr):
                before = state()
                self.transfer(patient(*req, "PRXNR=" + prxnr))
                after = state()
                self.assertEqual(after[0], content)
                self.assertEqual(after[1] != before[1], written)
        before = state()
        self.transfer(patient(*req[:3], "PVS=", "PRXNR=5"))
        self.assertEqual(state(), before)


class Level5(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()

    def tearDown(self):
        self.b.close()

    def test_media_identifiers_open_the_image(self):
        for arg, link in (("ZELVIO616263", "zelvio://photo?id=abc"),
                          ("ZELVIO6a62", "zelvio://photo?id=jb"),
                          ("ZELVIO2D", "zelvio://photo?id=%2D"),
                          ("ZELVIO612062", "zelvio://photo?id=a%20b")):
            with self.subTest(arg=arg):
                self.b.forget_launch()
                rc, _ = self.b.run(arg)
                self.assertEqual(rc, 0)
                self.assertEqual(self.b.launched(), (self.b.app_dir, [link]))
                level, msg = self.b.log_entries()[-1]
                self.assertEqual(level, "info")
                self.assertRegex(msg, r"^MMOVIEW %s → %s \(pid \d+\)$" % (arg, link.replace("?", r"\?")))

    def test_without_the_application(self):
        alone = self.b.lone_copy()
        rc, _ = self.b.run("ZELVIO616263", env={"ZELVIO_EXE": None}, exe=alone)
        self.assertEqual(rc, 1)
        self.assertEqual(self.b.log_entries()[-1],
                         ("error", "MMOVIEW : zelvio introuvable à côté de " + os.path.dirname(alone)))


if __name__ == "__main__":
    unittest.main()
