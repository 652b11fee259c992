"""The bridge program's command line, exit codes and log, through the real program."""
import os
import unittest

from vdds_fixtures import Bridge, STAMP

USAGE = """zelvio-vdds — wrapper VDDS-media pour Zelvio
  zelvio-vdds <fichier.ini>   module VDDS ([PATIENT] / [PATID] / [MMOIDS])
  zelvio-vdds ZELVIO<hex>     ouvrir Zelvio sur une image (MMOVIEW)
  zelvio-vdds --register      enregistrer Zelvio dans VDDS_MMI.INI (admin)
  zelvio-vdds --unregister    retirer l'enregistrement (admin)
  zelvio-vdds --status        état de l'intégration
  zelvio-vdds targets <sortie.json>   logiciels de gestion du poste et ce qu'ils acceptent
  zelvio-vdds push <demande.json>     envoyer des images à un logiciel de gestion (niveau 6)
  zelvio-vdds romexis --fichier "%O" [--liste "%S"] [--dossier "%W"] --ext "%E" [--rid "%P"] [--naissance "%U"]
                       radio envoyée par le bouton « Lancement Generic 2D » de Romexis
  zelvio-vdds simulate [--stage 1|3|4|5|6] [--patid N] [--lastname X] [--firstname Y]
                       [--birthday CCYYMMDD] [--pvs NOM] [--prxnr N] [--info]
                       [--mmoid ID]... [--date CCYYMMDD] [--no-thumbs] [--exe MODULE] [--dir DOSSIER]
                       [--keep] [--timeout-ms N]
                       niveau 6 (registre de test ZELVIO_VDDS_INI obligatoire) :
                       [--direct] [--fake ok|erreur|muet] [--count N]"""

UNKNOWN = "[OTHER]\r\nk=v\r\n; commentaire\n"


class Dispatch(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()

    def tearDown(self):
        self.b.close()

    def test_usage_on_the_terminal_and_in_the_log(self):
        for args in ([], ["-h"], ["/?"], ["--help", "x"]):
            with self.subTest(args=args):
                os.makedirs(self.b.data, exist_ok=True)
                rc, err = self.b.run(*args, tty_stderr=True)
                self.assertEqual(rc, 0)
                self.assertEqual(err, (USAGE + "\n").encode())
                self.assertEqual(self.b.log_entries()[-1], ("out", USAGE))
        lines = self.b.log_text().split("\n")
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z \[out\] zelvio-vdds — ")
        self.assertEqual(lines[1], USAGE.split("\n")[1])  # continuation lines carry no stamp

    def test_arguments_that_are_no_command_are_exchange_files(self):
        for arg in ("PUSH", "--HELP", "ZELVIO", "ZELVIOzz", "zelvio616263", "ZELVIO61 "):
            with self.subTest(arg=arg):
                rc, err = self.b.run(arg, "extra")
                self.assertEqual(rc, 0)
                self.assertEqual(err, b"")  # no terminal, nothing on standard error
                self.assertEqual(self.b.log_entries()[-1],
                                 ("error", "fichier de transfert illisible %s : "
                                  "No such file or directory" % arg))

    def test_unreadable_media_identifiers_exit_1(self):
        for arg in ("ZELVIO616", "ZELVIOC3"):
            with self.subTest(arg=arg):
                rc, _ = self.b.run(arg)
                self.assertEqual(rc, 1)
                self.assertEqual(self.b.log_entries()[-1],
                                 ("error", "MMOVIEW : identifiant illisible " + arg))
        self.assertIsNone(self.b.launched(timeout=0.2))

    def test_routing_by_section(self):
        both = self.b.write("both.ini", "[PATID]\r\nx=1\r\n[patient]\r\nPATID=7\r\nLASTNAME=Nom\r\n"
                            "FIRSTNAME=Prénom\r\nPVS=Julie\r\n")
        rc, _ = self.b.run(both)
        self.assertEqual(rc, 0)
        entries = self.b.log_entries()
        self.assertEqual(entries[0], ("info", "requête %s :\n[PATID] x=***\n[patient] PATID=7 | "
                                      "LASTNAME=*** | FIRSTNAME=*** | PVS=Julie" % both))
        self.assertEqual(entries[1], ("info", "PATDATIMPORT " + both))
        self.assertTrue(self.b.read(both).endswith(b"PVS=Julie\r\nERRORLEVEL=0\r\nREADY=1\r\n"))

        unknown = self.b.write("unknown.ini", UNKNOWN)
        rc, err = self.b.run(unknown, tty_stderr=True)
        self.assertEqual(rc, 0)
        warn = ("fichier %s sans section connue ([PATIENT], [PATID] ou [MMOIDS]) : ignoré"
                % unknown)
        self.assertEqual(self.b.log_entries()[-1], ("warn", warn))
        self.assertTrue(err.decode().endswith(warn + "\n"))  # the message alone on the console
        self.assertEqual(self.b.read(unknown), UNKNOWN.encode())
        self.assertFalse(os.path.exists(unknown.replace(".ini", ".zelvio.tmp")))

    def test_the_fake_practice_module_needs_a_mode(self):
        # Without PATID a media list is refused at once, without the application.
        media = self.b.write("media.ini", "[PATID]\r\nPATID=\r\n[MMOS]\r\nCOUNT=0\r\n")
        for mode, line in (("  ", ("info", "MMOINFEXPORT " + media)),
                           (" OK ", ("info", "faux logiciel de gestion (ZELVIO_VDDS_FAKE_PVS=ok) "
                                     ": " + media))):
            with self.subTest(mode=mode):
                before = len(self.b.log_entries())
                self.assertEqual(self.b.run(media, env={"ZELVIO_VDDS_FAKE_PVS": mode})[0], 0)
                self.assertEqual(self.b.log_entries()[before + 1], line)

    def test_log_falls_back_to_the_private_temporary_folder(self):
        tmp_log = os.path.join(self.b.tmp, "zelvio-%d" % os.getuid(), "zelvio-vdds.log")
        # No per-user data folder at all, then a file where the log folder should be.
        self.b.run("x.ini", env={"XDG_DATA_HOME": None, "HOME": None})
        self.assertEqual(len(self.b.log_entries(tmp_log)), 1)
        os.makedirs(os.path.join(self.b.data, "fr.zelvio.desktop"))
        with open(os.path.join(self.b.data, "fr.zelvio.desktop", "logs"), "w"):
            pass
        self.b.run("y.ini")
        self.assertEqual([m.split(" ")[4] for _, m in self.b.log_entries(tmp_log)],
                         ["x.ini", "y.ini"])
        self.assertEqual(os.stat(os.path.dirname(tmp_log)).st_mode & 0o777, 0o700)

        # Another user's folder, or a link, in the private root's place: no file log at all.
        other = os.path.join(self.b.root, "tmp2")
        os.makedirs(other)
        os.symlink(self.b.tmp, os.path.join(other, "zelvio-%d" % os.getuid()))
        rc, _ = self.b.run("z.ini", env={"XDG_DATA_HOME": None, "HOME": None, "TMPDIR": other})
        self.assertEqual(rc, 0)
        self.assertEqual(len(self.b.log_entries(tmp_log)), 2)
        if os.geteuid() == 0:
            theirs = os.path.join(self.b.root, "tmp3", "zelvio-%d" % os.getuid())
            os.makedirs(theirs)
            os.chown(theirs, 65534, 65534)
            self.b.run("w.ini", env={"XDG_DATA_HOME": None, "HOME": None,
                                     "TMPDIR": os.path.dirname(theirs)})
            self.assertEqual(os.listdir(theirs), [])

    def test_data_folders_are_private_and_a_large_log_is_set_aside(self):
        self.b.run("a.ini")
        logs = os.path.dirname(self.b.log_path)
        self.assertEqual(os.stat(logs).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.dirname(logs)).st_mode & 0o777, 0o700)
        with open(self.b.log_path, "ab") as f:
            f.truncate(10 * 1024 * 1024)
        with open(self.b.log_path + ".1", "w") as f:
            f.write("older\n")
        self.b.run("b.ini")
        self.assertEqual(os.path.getsize(self.b.log_path + ".1"), 10 * 1024 * 1024)
        self.assertEqual([m for _, m in self.b.log_entries()],
                         ["fichier de transfert illisible b.ini : No such file or directory"])

    def test_lines_are_stamped_in_utc(self):
        self.b.run("a.ini", "b")
        line = self.b.log_text().split("\n")[0]
        m = STAMP.match(line)
        self.assertIsNotNone(m, line)
        import datetime
        stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
        now = datetime.datetime.utcnow()
        self.assertLess(abs((now - stamp).total_seconds()), 60)


if __name__ == "__main__":
    unittest.main()
