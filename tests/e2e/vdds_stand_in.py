"""A stand-in for the bridge program beside a copy of the application: `targets PATH` writes
the scripted list, `push REQ` records the request with the files it names and writes the
scripted result, `--status` exits as scripted. The script is a JSON file named by
ZV_STAND_IN_SCRIPT; records go to the folder ZV_STAND_IN_RECORDS."""
import json
import os
import shutil
import stat
import tempfile

from zelvio_client import App, EXE

STAND_IN = r'''#!/usr/bin/python3
import json, os, sys, time
script = json.load(open(os.environ["ZV_STAND_IN_SCRIPT"]))
records = os.environ["ZV_STAND_IN_RECORDS"]
def record(kind, data):
    n = len([f for f in os.listdir(records) if f.startswith(kind)])
    path = os.path.join(records, "%s-%03d.json" % (kind, n))
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)
args = sys.argv[1:]
if args[:1] == ["--status"]:
    record("status", b"{}")
    sys.exit(script.get("status_exit", 0))
if args[:1] == ["targets"]:
    record("targets", json.dumps(args).encode())
    if script.get("targets") is not None:
        with open(args[1], "w") as f:
            json.dump(script["targets"], f, indent=2)
    sys.exit(script.get("targets_exit", 0))
if args[:1] == ["push"]:
    raw = open(args[1], "rb").read()
    req = json.loads(raw)
    files = {}
    for item in req["items"]:
        for key in ("thumbnail", "image"):
            if key in item:
                files[item[key]] = os.path.getsize(item[key]) if os.path.isfile(item[key]) else None
    folder = sorted(os.listdir(os.path.dirname(args[1])))
    record("push", json.dumps({"request": raw.decode(), "files": files, "folder": folder}).encode())
    answers = script.get("push", {}).get(req["pvs"], {"ok": True})
    if answers.get("sleep"):
        time.sleep(answers["sleep"])
    if answers.get("nofile"):
        sys.exit(0)
    result = dict({"ok": False, "timedOut": False, "errorlevel": 0, "count": len(req["items"]),
                   "durationMs": 1}, **answers)
    out = os.path.splitext(args[1])[0] + ".resultat.json"
    with open(out + ".tmp", "w") as f:
        json.dump(result, f)
    os.rename(out + ".tmp", out)
    sys.exit(0)
sys.exit(2)
'''


def target(section, token, name=None, **fields):
    t = {"section": section, "token": token, "name": name or section, "stages": "6",
         "hasImport": True, "modulePresent": True, "directImage": False,
         "wantThumbnails": False, "thumbX": None, "thumbY": None}
    t.update(fields)
    return t


class StandInInstall:
    """A folder holding a link to the built program and the stand-in beside it, or, with
    `bridge`, a link to that real bridge program instead."""

    def __init__(self, with_stand_in=True, bridge=None):
        self.dir = tempfile.mkdtemp(prefix="zv-vdds-install-")
        self.exe = os.path.join(self.dir, "zelvio")
        try:
            os.link(EXE, self.exe)
        except OSError:
            shutil.copy2(EXE, self.exe)
        self.records = os.path.join(self.dir, "records")
        os.makedirs(self.records)
        self.script_path = os.path.join(self.dir, "script.json")
        self.script({})
        path = os.path.join(self.dir, "zelvio-vdds")
        if bridge:
            try:
                os.link(bridge, path)
            except OSError:
                shutil.copy2(bridge, path)
        elif with_stand_in:
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, stat.S_IRWXU)

    def script(self, data):
        with open(self.script_path + ".part", "w") as f:
            json.dump(data, f)
        os.rename(self.script_path + ".part", self.script_path)

    def env(self):
        return {"ZV_STAND_IN_SCRIPT": self.script_path, "ZV_STAND_IN_RECORDS": self.records}

    def runs(self, kind):
        """The recorded runs of one kind, oldest first."""
        out = []
        for name in sorted(os.listdir(self.records)):
            if name.startswith(kind) and name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    out.append(json.load(f))
        return out

    def app(self, **kw):
        env = dict(self.env(), **kw.pop("env", {}))
        return App(exe=self.exe, env=env, **kw)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
