"""A docs page's "Trying it on one machine", read as a newcomer would run it: the start command
of its first step, its Python, and the blocks it says come out. Shared by the tests that run a
page as written."""
import os
import re
import shlex
import socket
import subprocess
import textwrap

from ports import free_port
from zelvio_client import App

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def indented_blocks(text):
    """Each indented (code) block of a list item: its lines, dedented."""
    blocks, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("       ") and line.strip():
            current.append(line.strip())
        elif current and not line.strip():
            continue
        elif current:
            blocks.append(current)
            current = []
    return blocks


class PageTrial:
    def __init__(self, page, heading):
        with open(os.path.join(ROOT, "docs", page), encoding="utf-8") as f:
            text = f.read()
        trial = text[text.index(heading):]
        self.text = trial
        self.blocks = indented_blocks(re.sub(r"```python\n.*?```", "", trial, flags=re.S))
        [start] = [b for b in self.blocks if b[0].startswith("trial=")]
        self.start = " ".join(l.rstrip("\\").strip() for l in start)
        self.code = textwrap.dedent(re.search(r"```python\n(.*?)```", trial, re.S).group(1))

    def block(self, first_words):
        """The one block whose first line starts so."""
        [b] = [b for b in self.blocks if b[0].startswith(first_words)]
        return b

    def variables(self, trial):
        """The `env` assignments of the start command, for that trial folder."""
        words = shlex.split(self.start.split(" env ", 1)[1].replace("$trial", trial))
        return dict(w.split("=", 1) for w in words if "=" in w and not w.startswith("-"))

    def trial_env(self, trial):
        """The start command's variables for a fresh trial folder, its machine identity written
        and its two fixed ports (9101, 9102) moved to free ones, as the page's own run would have
        them on a machine where those are taken. Also the phone port chosen."""
        with open(os.path.join(trial, "machine-id"), "w") as f:
            f.write(os.urandom(16).hex())
        env = self.variables(trial)
        assert env["ZELVIO_MOBILE_SERVER_BIND"] == "127.0.0.1:9101", env
        phone_port = free_port()
        env["ZELVIO_MOBILE_SERVER_BIND"] = "127.0.0.1:%d" % phone_port
        env["ZELVIO_CAPTURE_TOKEN_PORT"] = str(free_port(socket.SOCK_DGRAM))
        env["ZELVIO_CAPTURE_TOKEN_BIND"] = "127.0.0.1"
        return env, phone_port

    def run_beside_program(self, test, trial, env):
        """Starts the program with `env` and runs the page's Python beside it with the program's
        variables, ZELVIO_BRIDGE left out (the page finds the socket as a run of its own does).
        The program (`self.app`) stops at the test's end. Gives the Python's variables and
        printed lines."""
        app = self.app = App(root=trial, default_bridge=True, env=env)
        test.addCleanup(app.stop)
        run_env = dict(app.env)
        run_env.pop("ZELVIO_BRIDGE", None)
        try:
            run = subprocess.run(["/usr/bin/python3", "-c", self.code], env=run_env,
                                 capture_output=True, timeout=300)
        except subprocess.TimeoutExpired as e:
            test.fail("the page's Python did not end; it printed %r\nthe program's log:\n%s"
                      % ((e.stdout or b"").decode(), app.log_text()[-6000:]))
        test.assertEqual(run.returncode, 0, run.stderr.decode())
        return run_env, run.stdout.decode().splitlines()
