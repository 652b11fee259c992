"""Registration in the VDDS registry file, the status report and the practice-program list,
through the real bridge program on a test registry (ZELVIO_VDDS_INI)."""
import json
import os
import shutil
import stat
import unittest

from vdds_fixtures import Bridge, EXE

SELF = os.path.realpath(EXE)
ZELVIO_KEYS = ["NAME=Zelvio", "VERSION=1.4", "STAGES=13456", "PATDATIMPORT=" + SELF,
               "PATDATIMPORT_OS=1", "MMOINFEXPORT=" + SELF, "MMOINFEXPORT_OS=1",
               "MMOEXPORT=" + SELF, "MMOEXPORT_OS=1", "MMOVIEW=" + SELF, "MMOVIEW_OS=1",
               "SUPPORTINFO=0", "SUPPORTTHUMBNAILS=1", "SUPPORTSELECT=0", "SUPPORTNEW=0",
               "SUPPORTDEPTH=0"]
ORDINARY_UID = 65534


def crlf(*lines):
    return "".join(l + "\r\n" for l in lines).encode("cp1252")


class Registration(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()

    def tearDown(self):
        self.b.close()

    def messages(self, since=0):
        return [e for e in self.b.log_entries()[since:]
                if not e[1].startswith("ZELVIO_VDDS_INI posé : registre de test ")]

    def test_register_on_a_workstation_without_a_registry(self):
        self.assertEqual(self.b.run("--register")[0], 0)
        expected = crlf("[BVS]", "NAME1=ZELVIO", "", "[ZELVIO]", *ZELVIO_KEYS)
        self.assertEqual(self.b.read(self.b.registry), expected)
        self.assertEqual(stat.S_IMODE(os.stat(self.b.registry).st_mode), 0o644)
        entries = self.b.log_entries()
        self.assertEqual(entries[0], ("warn", "ZELVIO_VDDS_INI posé : registre de test "
                                      + self.b.registry))
        self.assertEqual(self.messages(), [
            ("info", self.b.registry + " absent : création"),
            ("info", "enregistré : [ZELVIO] via [BVS] NAME1, PATDATIMPORT=" + SELF)])
        # Twice gives the same file.
        self.assertEqual(self.b.run("--register")[0], 0)
        self.assertEqual(self.b.read(self.b.registry), expected)

    def test_register_keeps_the_rest_of_the_file(self):
        before = crlf("; registre", "[BVS]", "NAME1=A", "NAME4=B", "NAME5=ZELVIO_ZELVIO", "",
                      "[ZELVIO]", "EXTRA=garde", "version=0.9", "", "[ZELVIO_ZELVIO]", "X=1", "",
                      "[A]", "NAME=a")
        self.b.write("VDDS_MMI.INI", before)
        os.chmod(self.b.registry, 0o600)
        shadow = os.path.join(self.b.data, "VirtualStore", "Windows", "VDDS_MMI.INI")
        os.makedirs(os.path.dirname(shadow))
        open(shadow, "w").close()
        self.assertEqual(self.b.run("--register")[0], 0)
        keys = [k for k in ZELVIO_KEYS if not k.startswith("VERSION")]
        self.assertEqual(self.b.read(self.b.registry), crlf(
            "; registre", "[BVS]", "NAME1=A", "NAME4=B", "NAME5=ZELVIO", "", "[ZELVIO]",
            "EXTRA=garde", "VERSION=1.4", *keys, "", "[A]", "NAME=a"))
        self.assertEqual(stat.S_IMODE(os.stat(self.b.registry).st_mode), 0o600)  # kept
        self.assertEqual(self.messages(), [
            ("info", "ancienne section [ZELVIO_ZELVIO] retirée"),
            ("info", "enregistré : [ZELVIO] via [BVS] NAME5, PATDATIMPORT=" + SELF),
            ("warn", "ATTENTION : copie fantôme %s présente — un enregistrement antérieur a été "
             "fait sans élévation ; la supprimer pour éviter toute confusion" % shadow)])
        # Unregistering takes the whole section, extra key included, and only that.
        self.assertEqual(self.b.run("--unregister")[0], 0)
        self.assertEqual(self.b.read(self.b.registry),
                         crlf("; registre", "[BVS]", "NAME1=A", "NAME4=B", "", "[A]", "NAME=a"))

    def test_doubled_entries_and_unregistering_step_by_step(self):
        self.b.write("VDDS_MMI.INI", crlf("[BVS]", "NAME1=ZELVIO", "NAME3=zelvio"))
        self.b.run("--register")
        reg = self.b.read(self.b.registry).decode()
        self.assertIn("NAME1=ZELVIO\r\nNAME3=ZELVIO\r\n", reg)
        # The blank line before [ZELVIO] belongs to [BVS] and stays.
        self.b.run("--unregister")
        self.assertEqual(self.b.read(self.b.registry), crlf("[BVS]", "NAME1=ZELVIO", ""))
        self.b.run("--unregister")
        self.assertEqual(self.b.read(self.b.registry), crlf("[BVS]", ""))
        # Nothing left to remove: the file is not rewritten (its LF line ends stay).
        self.b.write("VDDS_MMI.INI", b"[BVS]\nNAME1=Other\n")
        since = len(self.b.log_entries())
        self.assertEqual(self.b.run("--unregister")[0], 0)
        self.assertEqual(self.b.read(self.b.registry), b"[BVS]\nNAME1=Other\n")
        self.assertEqual(self.messages(since),
                         [("info", "aucune entrée Zelvio dans " + self.b.registry)])
        os.remove(self.b.registry)
        self.assertEqual(self.b.run("--unregister")[0], 0)
        self.assertEqual(self.messages(since + 2)[-1],
                         ("info", self.b.registry + " absent : rien à retirer"))
        self.assertFalse(os.path.exists(self.b.registry))

    def test_a_utf16_registry_stays_utf16(self):
        text = "[BVS]\r\nNAME1=Łódź\r\n"
        self.b.write("VDDS_MMI.INI", b"\xff\xfe" + text.encode("utf-16-le"))
        self.b.run("--register")
        data = self.b.read(self.b.registry)
        self.assertEqual(data[:2], b"\xff\xfe")
        self.assertEqual(data[2:].decode("utf-16-le"), "".join(
            l + "\r\n" for l in ["[BVS]", "NAME1=Łódź", "NAME2=ZELVIO", "", "[ZELVIO]",
                                 *ZELVIO_KEYS]))

    def test_a_refused_write_leaves_the_file(self):
        before = crlf("[BVS]", "NAME1=A")
        self.b.write("VDDS_MMI.INI", before)
        prefix = []
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("running as root without setpriv: no ordinary user to run as")
            # An ordinary user reaches the folders but may write only its own log folders.
            prefix = ["setpriv", "--reuid=%d" % ORDINARY_UID, "--regid=%d" % ORDINARY_UID,
                      "--clear-groups"]
            os.chmod(self.b.root, 0o755)
            for d in (self.b.data, self.b.tmp):
                os.chown(d, ORDINARY_UID, ORDINARY_UID)
        else:
            os.chmod(self.b.registry, 0o444)
        rc, _ = self.b.run("--register", prefix=prefix)
        self.assertEqual(rc, 1)
        self.assertEqual(self.b.read(self.b.registry), before)
        self.assertEqual(self.messages()[-1], (
            "error", "accès refusé à %s — relancer depuis une console ADMINISTRATEUR (sans "
            "élévation, Windows aurait créé une copie fantôme dans VirtualStore)"
            % self.b.registry))


def status_fixture(b, module):
    b.write("VDDS_MMI.INI", crlf(
        "[BVS]", "NAME1=Other", "NAME2=ZELVIO", "[ZELVIO]", "PATDATIMPORT=" + SELF,
        "[PVS]", "NAME1=Dent", "NAME2=Ghost", "NAME3=Dent", "IDSERVER= S1 ",
        "[Dent]", "name=Dent Pro", 'MMOINFIMPORT="%s"' % module, "DIRECTIMAGEIMPORT= 1 ",
        "Extra=x", "IDEXPORT=/x", "Autre=y"))


class Status(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()

    def tearDown(self):
        self.b.close()

    def report(self):
        since = len(self.b.log_entries())
        rc, err = self.b.run("--status", tty_stderr=True)
        self.assertEqual(rc, 0)
        entries = self.b.log_entries()[since:]
        self.assertEqual(entries[0][0], "warn")  # the test registry's line comes first
        self.assertTrue(all(level == "out" for level, _ in entries[1:]))
        return [m for _, m in entries[1:]], err.decode()

    def test_report_lines_in_order(self):
        module = os.path.join(self.b.root, "module")
        open(module, "w").close()
        status_fixture(self.b, module)
        dent = ["  logiciel de gestion [Dent] (jeton vdds-dent)", "    name=Dent Pro",
                '    MMOINFIMPORT="%s"' % module, "    DIRECTIMAGEIMPORT=1", "    IDEXPORT=/x",
                "    autres clés (valeurs non relevées) : Extra, Autre",
                # the quotes are part of the path tested here
                "    → envoi d'images vers ce logiciel (niveau 6) : oui, image jointe acceptée "
                "(module INTROUVABLE)",
                "    → recherche de fiche patient (niveau 7, IDEXPORT) : déclarée"]
        lines, console = self.report()
        self.assertEqual(lines, [
            "Registre VDDS : " + self.b.registry, "  [BVS] NAME2=ZELVIO",
            "  [ZELVIO] PATDATIMPORT=" + SELF, "  module PATDATIMPORT présent ✓",
            "  autres logiciels d'imagerie déclarés : Other", "  [PVS] IDSERVER=S1", *dent,
            "  logiciel de gestion [Ghost] (jeton vdds-ghost) : section absente", *dent,
            "  pas de copie VirtualStore ✓", "\nJournal : " + self.b.log_path])
        self.assertTrue(console.endswith("  pas de copie VirtualStore ✓\n\nJournal : %s\n"
                                         % self.b.log_path))

    def test_unregistered_absent_and_shadowed(self):
        self.b.write("VDDS_MMI.INI", crlf("[BVS]", "X=ZELVIO", "[ZELVIO]", "; rien", "",
                                          "[PVS]", "IDSERVER=S"))
        lines, _ = self.report()
        self.assertEqual(lines[1:5], ["  [BVS] : Zelvio NON référencé",
                                      "  [ZELVIO] : section absente",
                                      "  logiciels de gestion déclarés ([PVS]) : aucun",
                                      "  pas de copie VirtualStore ✓"])
        self.b.write("VDDS_MMI.INI", crlf("[BVS]", "NAME1=ZELVIO", "[ZELVIO]", "PATDATIMPORT="))
        self.assertEqual(self.report()[0][2:4], ["  [ZELVIO] PATDATIMPORT=",
                                                 "  module PATDATIMPORT INTROUVABLE ✗"])
        os.remove(self.b.registry)
        shadow = os.path.join(self.b.data, "VirtualStore", "Windows", "VDDS_MMI.INI")
        os.makedirs(os.path.dirname(shadow))
        open(shadow, "w").close()
        self.assertEqual(self.report()[0], [
            "Registre VDDS : " + self.b.registry,
            "  → absent : aucun logiciel d'imagerie VDDS sur ce poste, Zelvio non enregistré",
            "  ⚠ copie fantôme VirtualStore : %s (à supprimer)" % shadow,
            "\nJournal : " + self.b.log_path])

    def test_the_test_registry_variable(self):
        # Blank: the workstation's registry, without the warning; otherwise taken as it stands.
        since = len(self.b.log_entries())
        self.b.run("--status", env={"ZELVIO_VDDS_INI": "  "})
        self.assertEqual(self.b.log_entries()[since], ("out", "Registre VDDS : /etc/VDDS_MMI.INI"))
        spaced = self.b.registry + "  "
        since = len(self.b.log_entries())
        self.b.run("--status", env={"ZELVIO_VDDS_INI": spaced})
        self.assertEqual(self.b.log_entries()[since:since + 2], [
            ("warn", "ZELVIO_VDDS_INI posé : registre de test " + spaced),
            ("out", "Registre VDDS : " + spaced)])

    def test_an_unreadable_registry_fails(self):
        os.makedirs(self.b.registry)
        rc, _ = self.b.run("--status")
        self.assertEqual(rc, 1)
        entries = self.b.log_entries()
        self.assertEqual(entries[1:], [("out", "Registre VDDS : " + self.b.registry),
                                       ("error", "Is a directory")])


def target(section, token, name=None, stages="", has=False, present=False, direct=False,
           thumbs=False, x=None, y=None):
    return {"section": section, "token": token, "name": name or section, "stages": stages,
            "hasImport": has, "modulePresent": present, "directImage": direct,
            "wantThumbnails": thumbs, "thumbX": x, "thumbY": y}


class Targets(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()
        self.out = os.path.join(self.b.root, "sortie.json")

    def tearDown(self):
        self.b.close()

    def test_the_list_file(self):
        module = os.path.join(self.b.root, "module")
        open(module, "w").close()
        self.b.write("VDDS_MMI.INI", crlf(
            "[PVS]", "NAME1=Dent", "NAME2=Ghost", 'NAME3=Q"\\', "NAME4=Dent", "NAME5=Folder",
            "[Dent]", 'NAME="Dent Pro"', "STAGES=136", 'MMOINFIMPORT="%s"' % module,
            'DIRECTIMAGEIMPORT="1"', "WANTTHUMBNAILS=1", "THUMBNAILSX=+320",
            "THUMBNAILSY=240px", '[Q"\\]', "NAME=   ", "MMOINFIMPORT=/nonexistent",
            "WANTTHUMBNAILS=true", "THUMBNAILSY=4294967295", "[Folder]",
            "MMOINFIMPORT=" + self.b.root))
        self.assertEqual(self.b.run("targets", self.out, "ignored")[0], 0)
        dent = target("Dent", "vdds-dent", "Dent Pro", "136", True, True, True, True, 320)
        expected = [dent, target('Q"\\', "vdds-q", has=True, y=4294967295), dent,
                    target("Folder", "vdds-folder", has=True)]
        self.assertEqual(self.b.read(self.out).decode(),
                         json.dumps(expected, indent=2, ensure_ascii=False))
        self.assertFalse(os.path.exists(os.path.join(self.b.root, "sortie.tmp")))

    def test_empty_and_failed_runs(self):
        self.assertEqual(self.b.run("targets", self.out)[0], 0)
        self.assertEqual(self.b.read(self.out), b"[]")
        self.b.write("VDDS_MMI.INI", crlf("[BVS]", "NAME1=ZELVIO"))
        self.assertEqual(self.b.run("targets", self.out)[0], 0)
        self.assertEqual(self.b.read(self.out), b"[]")
        missing = os.path.join(self.b.root, "none", "sortie.json")
        self.assertEqual(self.b.run("targets", missing)[0], 1)
        self.assertEqual(self.b.log_entries()[-1], (
            "error", "targets : écriture de %s : No such file or directory" % missing))
        self.assertEqual(self.b.run("targets")[0], 1)
        self.assertEqual(self.b.log_entries()[-1],
                         ("error", "targets : fichier de sortie attendu"))


if __name__ == "__main__":
    unittest.main()
