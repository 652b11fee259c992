"""Runs the real zelvio-vdds in folders of its own: XDG_DATA_HOME, TMPDIR and the test registry
are temporary, and ZELVIO_EXE is a script that records its arguments and working folder."""
import os
import pty
import re
import shutil
import subprocess
import tempfile
import time
import tty

EXE = os.environ.get("ZELVIO_VDDS_EXE", "")
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z \[(out|info|warn|error)\] (.*)$")

RECORDER = """#!/bin/sh
[ -n "$ZELVIO_TEST_APP_SLEEP" ] && sleep "$ZELVIO_TEST_APP_SLEEP"
echo "$$ $(cut -d' ' -f6 /proc/$$/stat) $ZELVIO_VDDS_INI" > "$0.session"
{ pwd; echo "$#"; for a in "$@"; do echo "$a"; done; } > "$0.record.tmp"
mv "$0.record.tmp" "$0.record"
"""


class Bridge:
    """One workstation: its folders, the application stand-in and the bridge program."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-vdds-e2e-")
        self.data = os.path.join(self.root, "data")
        self.tmp = os.path.join(self.root, "tmp")
        self.app_dir = os.path.join(self.root, "app")
        for d in (self.data, self.tmp, self.app_dir):
            os.makedirs(d)
        self.registry = os.path.join(self.root, "VDDS_MMI.INI")
        self.app = os.path.join(self.app_dir, "zelvio")
        with open(self.app, "w") as f:
            f.write(RECORDER)
        os.chmod(self.app, 0o755)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("ZELVIO_VDDS_FAKE_PVS", "ZELVIO_EXE")}
        self.env.update(XDG_DATA_HOME=self.data, TMPDIR=self.tmp, HOME=self.root,
                        ZELVIO_VDDS_INI=self.registry, ZELVIO_EXE=self.app)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def log_path(self):
        return os.path.join(self.data, "fr.zelvio.desktop", "logs", "vdds.log")

    def run(self, *args, tty_stderr=False, env=None, timeout=30, exe=None, prefix=()):
        """(exit code, standard error bytes). With tty_stderr, standard error is a raw
        pseudo-terminal."""
        e = dict(self.env, **(env or {}))
        e = {k: v for k, v in e.items() if v is not None}
        if not tty_stderr:
            p = subprocess.run([*prefix, exe or EXE, *args], env=e, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                               cwd=self.root)
            return p.returncode, p.stderr
        master, slave = pty.openpty()
        tty.setraw(slave)
        try:
            p = subprocess.Popen([*prefix, exe or EXE, *args], env=e,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=slave, cwd=self.root)
            os.close(slave)
            slave = None
            out = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            p.wait(timeout=timeout)
            return p.returncode, out
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)

    def log_text(self, path=None):
        try:
            with open(path or self.log_path, "rb") as f:
                return f.read().decode("utf-8")
        except FileNotFoundError:
            return ""

    def log_entries(self, path=None):
        """[(level, message)], continuation lines joined to their message with LF."""
        entries = []
        for line in self.log_text(path).split("\n")[:-1]:
            m = STAMP.match(line)
            if m:
                entries.append([m.group(1), m.group(2)])
            else:
                entries[-1][1] += "\n" + line
        return [tuple(e) for e in entries]

    def write(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data.encode("cp1252") if isinstance(data, str) else data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def launched(self, timeout=5.0):
        """(working folder, [arguments]) of the application stand-in's start, or None."""
        record = self.app + ".record"
        deadline = time.monotonic() + timeout
        while not os.path.exists(record):
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)
        with open(record) as f:
            lines = f.read().split("\n")[:-1]
        return lines[0], lines[2:2 + int(lines[1])]

    def lone_copy(self):
        """A copy of the bridge program in a folder without the application beside it."""
        d = os.path.join(self.root, "alone")
        os.makedirs(d, exist_ok=True)
        exe = os.path.join(d, "zelvio-vdds")
        if not os.path.exists(exe):
            shutil.copy2(EXE, exe)
        return exe

    def session(self):
        """(pid, session id, an inherited variable) of the last start of the application."""
        with open(self.app + ".session") as f:
            pid, sid, inherited = f.read().rstrip("\n").split(" ", 2)
        return int(pid), int(sid), inherited

    def forget_launch(self):
        if os.path.exists(self.app + ".record"):
            os.remove(self.app + ".record")
