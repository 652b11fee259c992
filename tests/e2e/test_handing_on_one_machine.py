"""docs/handing_on.md's trial on one machine, run as the page writes it: the mail server
stand-in started by the page's command, the page's Python run in a program's environment with
the stand-in's line pasted in, and what the page says comes out held against what came: the
lines printed, the exported files and what they carry, the history, the mail the stand-in took
with its attachment, the PDF's pages. A page that drifts from the program fails here."""
import email
import email.policy
import json
import os
import re
import select
import shlex
import subprocess
import textwrap
import unittest

from PIL import Image, TiffImagePlugin

from zelvio_client import App, _die_with_parent

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PAGE = os.path.join(ROOT, "docs", "handing_on.md")
SETTINGS_READER = os.path.join(ROOT, "src", "export", "email", "email_settings.cpp")
GPS, MODEL, DATE_ORIGINAL, EXIF_IFD = 0x8825, 0x0110, 0x9003, 0x8769  # EXIF tags


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def indented_block(section, first):
    """The indented lines of the block whose first line starts with `first`, dedented."""
    lines = section.splitlines()
    start = next(i for i, l in enumerate(lines) if l.strip().startswith(first))
    indent = len(lines[start]) - len(lines[start].lstrip())
    block = []
    for l in lines[start:]:
        if not l.strip() or len(l) - len(l.lstrip()) < indent:
            break
        block.append(l[indent:])
    return block


class Page:
    def __init__(self):
        text = read(PAGE)
        self.settings_example = json.loads(re.search(r"```json\n(.*?)```", text, re.S).group(1))
        trial = text[text.index("## Trying them on one machine"):]
        [self.command] = indented_block(trial, "/usr/bin/python3 tests/e2e/mail_stand_in.py")
        self.first_line = json.loads(indented_block(trial, '{"host"')[0])
        self.message_line = json.loads(indented_block(trial, '{"message"')[0])
        self.code = textwrap.dedent(re.search(r"```python\n(.*?)```", trial, re.S).group(1))
        self.prompt = re.search(r'input\("([^"]*)"\)', self.code).group(1)
        self.printed = indented_block(trial, "exported ")


def exif_photo(path, colour, model, taken):
    exif = Image.Exif()
    exif[MODEL] = model
    exif[GPS] = {1: "N", 2: tuple(TiffImagePlugin.IFDRational(v) for v in (48, 51, 24)),
                 3: "E", 4: tuple(TiffImagePlugin.IFDRational(v) for v in (2, 21, 7))}
    exif[EXIF_IFD] = {DATE_ORIGINAL: taken}
    Image.new("RGB", (2400, 1800), colour).save(path, "JPEG", exif=exif.tobytes())


def exif_tags(path):
    done = subprocess.run(["exiftool", "-j", "-G1", "-a", path], capture_output=True, check=True)
    return json.loads(done.stdout)[0]


def read_line(stream, timeout=60):
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise AssertionError("the stand-in printed nothing in %d s" % timeout)
    return json.loads(stream.readline())


class HandingOnOneMachine(unittest.TestCase):
    def test_the_page_runs_as_written_and_says_what_comes_out(self):
        page = Page()
        stand_in = subprocess.Popen(shlex.split(page.command), cwd=ROOT, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, preexec_fn=_die_with_parent)
        self.addCleanup(stand_in.stdout.close)
        self.addCleanup(stand_in.wait, 30)
        self.addCleanup(lambda: stand_in.stdin.closed or stand_in.stdin.close())
        first = stand_in.stdout.readline()
        mail = json.loads(first)
        self.assertEqual(set(mail), set(page.first_line))

        app = App(default_bridge=True)
        self.addCleanup(app.stop)
        visit = os.path.join(app.home, "Pictures", "visite")
        os.makedirs(visit)
        exif_photo(os.path.join(visit, "face.jpg"), (200, 80, 40), "Essai Face", "2026:12:27 09:00:00")
        exif_photo(os.path.join(visit, "profil.jpg"), (40, 160, 90), "Essai Profil", "2026:12:27 09:01:00")
        env = dict(app.env)
        env.pop("ZELVIO_BRIDGE", None)
        run = subprocess.run(["/usr/bin/python3", "-c", page.code], input=first, env=env,
                             capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        out = run.stdout.decode()
        self.assertTrue(out.startswith(page.prompt), out)
        # What the page says it prints, for the page's /home/me.
        want = [l.replace("/home/me", app.home) for l in page.printed]
        self.assertEqual(out[len(page.prompt):].splitlines(), want)
        files = [l.split(" ", 1)[1] for l in want if l.startswith("exported ")]
        pdf = want[-1].split(" ", 1)[1].rsplit(" ", 1)[0]

        # Each file carries the camera's EXIF, never its GPS position, which the photo had.
        self.assertIn("GPS:GPSLatitude", exif_tags(os.path.join(visit, "face.jpg")))
        for path, model in zip(files, ("Essai Face", "Essai Profil")):
            with Image.open(path) as im:
                self.assertEqual(max(im.size), 1600)
            tags = exif_tags(path)
            self.assertEqual(tags.get("IFD0:Model"), model)
            self.assertEqual([t for t in tags if t.startswith(("GPS:", "Composite:GPS"))], [], path)
        [entry] = app.bridge.call("export_history_list")
        self.assertEqual((entry["destinationType"], entry["photosCount"], entry["status"]),
                         ("folder", 2, "completed"))

        # The mail the stand-in took, with the first file attached as it was written.
        got = read_line(stand_in.stdout)
        self.assertEqual(set(got), set(page.message_line))
        for key in ("from", "to", "subject"):
            self.assertEqual(got[key], page.message_line[key], key)
        [att] = got["attachments"]
        [said] = page.message_line["attachments"]
        self.assertEqual((att["filename"], att["contentType"]), (said["filename"], said["contentType"]))
        self.assertEqual(att["size"], os.path.getsize(files[0]))
        with open(got["message"], "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.default)
        [part] = list(msg.iter_attachments())
        with open(files[0], "rb") as f:
            self.assertEqual(part.get_content(), f.read())

        # The report: the patient's page and one of photos, as the reference says.
        info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
        self.assertRegex(info, r"(?m)^Pages:\s+2$")
        text = subprocess.run(["pdftotext", "-layout", pdf, "-"], capture_output=True, text=True,
                              check=True).stdout
        for line in ("Bilan initial", "Patient: Léa Martin", "Praticien: Dr Durand",
                     "Nombre de photos: 2", "Galerie - Page 2", "Créé avec Zelvio - Dr Durand"):
            self.assertIn(line, text)
        images = subprocess.run(["pdfimages", "-f", "2", "-l", "2", "-list", pdf],
                                capture_output=True, text=True, check=True).stdout
        self.assertEqual(len(images.splitlines()) - 2, 2, images)

        # Without the stand-in's authority the send fails inside `ok`, as the page says.
        settings = os.path.join(app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", "email_settings.json")
        with open(settings, "w") as f:
            json.dump({}, f)
        [account] = app.bridge.call("smtp_config_list")
        refused = app.bridge.call("smtp_send_email", {"input": {
            "configId": account["id"], "to": ["labo@example.fr"], "subject": "s",
            "bodyHtml": "<p>b</p>"}}, timeout=90)
        self.assertEqual((refused["success"], refused["messageId"]), (False, None))
        self.assertIn("certificate", refused["error"].lower())

        # The stand-in leaves nothing behind.
        stand_in.stdin.close()
        self.assertEqual(stand_in.wait(30), 0)
        self.assertFalse(os.path.exists(os.path.dirname(mail["caFile"])))

    def test_the_settings_example_names_only_keys_the_program_reads(self):
        read_keys = set(re.findall(r'text_key\(\*doc, "(\w+)"\)', read(SETTINGS_READER)))
        example = Page().settings_example
        self.assertEqual(set(example), {"mjmlBaseUrl", "extraCaFile"})
        self.assertLessEqual(set(example), read_keys)
        self.assertTrue(all(isinstance(v, str) for v in example.values()))


if __name__ == "__main__":
    unittest.main()
