"""Drives the real zelvio program through its headless bridge, as the page would."""
import atexit
import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import queue
import sqlite3
import struct
import unittest

EXE = os.environ.get("ZELVIO_EXE", "zelvio")


# Answers are waited for long by default: a first GPU render on a busy machine takes tens of
# seconds, and only a failing test waits this long.
CALL_TIMEOUT = 120.0


# The traffic record: with ZELVIO_TRAFFIC_DIR set (CTest sets it), every answer and event a
# program sends is reduced to its key paths, their JSON types and the texts they held, and this
# process writes them to a file of its own in that folder as it ends, for
# scripts/check_traffic.py to hold against the reference. A path is a list of keys, "[]" standing
# for a list's elements. The texts are kept to hold documented lists of values: a few a path,
# cut short, enough to see one outside a list shorter than that.
TRAFFIC_DIR = os.environ.get("ZELVIO_TRAFFIC_DIR")
_traffic = {}
_traffic_lock = threading.Lock()


def _json_type(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, str):
        return "text"
    return "list" if isinstance(value, list) else "object"


TRAFFIC_TEXTS = 40
TRAFFIC_TEXT_LENGTH = 100


def _paths(value, path, out):
    types, texts = out.setdefault(path, (set(), set()))
    types.add(_json_type(value))
    if isinstance(value, str) and len(texts) < TRAFFIC_TEXTS:
        texts.add(value[:TRAFFIC_TEXT_LENGTH])
    if isinstance(value, dict):
        for k, v in value.items():
            _paths(v, path + (k,), out)
    elif isinstance(value, list):
        for v in value:
            _paths(v, path + ("[]",), out)


def _record_traffic(kind, name, value):
    paths = {}
    _paths(value, (), paths)
    with _traffic_lock:
        seen = _traffic.setdefault("%s %s" % (kind, name), {})
        for path, (types, texts) in paths.items():
            had_types, had_texts = seen.setdefault(path, (set(), set()))
            had_types.update(types)
            for t in texts:
                if len(had_texts) >= TRAFFIC_TEXTS:
                    break
                had_texts.add(t)


def _write_traffic():
    with _traffic_lock:
        data = {k: [[list(p), sorted(t), sorted(x)] for p, (t, x) in v.items()]
                for k, v in _traffic.items()}
    if not data:
        return
    os.makedirs(TRAFFIC_DIR, exist_ok=True)
    path = os.path.join(TRAFFIC_DIR, "%d-%d.json" % (os.getpid(), time.time_ns()))
    with open(path + ".part", "w", encoding="utf-8") as f:
        json.dump(data, f)
    os.replace(path + ".part", path)


if TRAFFIC_DIR:
    atexit.register(_write_traffic)


class CommandError(Exception):
    """The page's pending call was rejected; the text is the answer."""


class Bridge:
    """One client connection to a running program's bridge socket."""

    def __init__(self, path, timeout=120.0):
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self._next = 0
        self._lock = threading.Lock()
        self._answers = {}
        self._commands = {}
        self._answer_cv = threading.Condition()
        self.events = queue.Queue()
        self.all_events = []
        self.duplicates = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        # A large answer comes in many pieces: they are appended in place and only the new
        # bytes are searched for the line's end, so that reading it stays linear in its size.
        buf = bytearray()
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            searched = len(buf)
            buf += data
            while (end := buf.find(b"\n", searched)) >= 0:
                line = bytes(buf[:end])
                del buf[:end + 1]
                searched = 0
                msg = json.loads(line)
                if "event" in msg:
                    self.all_events.append(msg)
                    self.events.put(msg)
                    if TRAFFIC_DIR:
                        _record_traffic("event", msg["event"], msg.get("payload"))
                    continue
                with self._answer_cv:
                    if msg.get("id") in self._answers:
                        self.duplicates.append(msg)
                    self._answers[msg.get("id")] = msg
                    self._answer_cv.notify_all()
                # After the answer is handed over, so that the waiting test does not wait on it.
                cmd = self._commands.pop(msg.get("id"), None) if TRAFFIC_DIR else None
                if cmd and "ok" in msg:
                    _record_traffic("answer", cmd, msg["ok"])

    def send(self, obj):
        with self._lock:
            self._next += 1
            obj = dict(obj, id=self._next)
            if TRAFFIC_DIR and "cmd" in obj:
                self._commands[self._next] = obj["cmd"]
            self.sock.sendall(json.dumps(obj).encode() + b"\n")
            return self._next

    def wait(self, call_id, timeout=CALL_TIMEOUT):
        deadline = time.time() + timeout
        with self._answer_cv:
            while call_id not in self._answers:
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError("no answer to call %s" % call_id)
                self._answer_cv.wait(left)
            return self._answers[call_id]

    def raw(self, cmd, args=None, bytes_payload=None, timeout=CALL_TIMEOUT):
        """Sends one call and gives the whole answer object."""
        req = {"cmd": cmd}
        if bytes_payload is not None:
            req["bytes"] = base64.b64encode(bytes_payload).decode()
        elif args is not None:
            req["args"] = args
        return self.wait(self.send(req), timeout)

    def call(self, cmd, args=None, **kw):
        """The command's value, or CommandError with the rejection text."""
        msg = self.raw(cmd, {} if args is None else args, **kw)
        if "err" in msg:
            raise CommandError(msg["err"])
        return msg["ok"]

    def fetch(self, url, timeout=CALL_TIMEOUT):
        msg = self.wait(self.send({"fetch": url}), timeout)
        msg["body"] = base64.b64decode(msg.get("body", ""))
        return msg

    def eval(self, script, window="main", timeout=CALL_TIMEOUT):
        """Runs `script` (an async function body) in a desktop page, in the test build; gives
        its awaited value, or CommandError with the failure."""
        msg = self.wait(self.send({"eval": script, "window": window}), timeout)
        if "err" in msg:
            raise CommandError(msg["err"])
        return msg["ok"]

    def clipboard(self, timeout=30.0):
        """What the headless front end recorded of the last clipboard write (test build):
        {"files": [...], "picture": {"width", "height", "bytes"} or None}, or None."""
        return self.wait(self.send({"clipboard": True}), timeout)["ok"]

    def wait_page(self, window="main", timeout=120.0):
        """Waits until the desktop page has loaded with its side of the bridge."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                if self.eval("return document.readyState === 'complete' && !!window.__ZELVIO__;", window):
                    return
            except CommandError:
                pass
            time.sleep(0.05)
        raise TimeoutError("page of window %s not loaded" % window)

    def wait_event(self, name, timeout=60.0, pred=None):
        """The next event of that name (earlier events of other names are skipped)."""
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no event %s" % name)
            try:
                msg = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if msg["event"] == name and (pred is None or pred(msg["payload"])):
                return msg["payload"]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()



def _die_with_parent():
    """A test killed on its time-out takes its program along instead of leaving it running."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)

class App:
    """A zelvio process with its own home, data and machine folders under one temporary folder."""

    def __init__(self, args=(), env=None, root=None, wait_ready=True, bridge_env=False, exe=None,
                 frontend="headless", default_bridge=False):
        """bridge_env: name the bridge socket through ZELVIO_BRIDGE instead of --bridge, so that
        processes the program starts (a restart) inherit it. default_bridge: name none, so that
        the program takes its default socket. env: a value None removes the variable.
        exe: another program path.
        frontend: "headless" takes the display away; "desktop" asks for it; None lets the
        program choose from the environment, display included."""
        self.root = root or tempfile.mkdtemp(prefix="zelvio-e2e-")
        self.own_root = root is None
        self.home = os.path.join(self.root, "home")
        self.env = dict(os.environ)
        # Headless unless a test asks for the desktop: no display reaches the program (nor the
        # programs it starts), and the front end is named on the command line too.
        if frontend == "headless":
            for var in ("DISPLAY", "WAYLAND_DISPLAY"):
                self.env.pop(var, None)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "ProgramData": os.path.join(self.root, "ProgramData"),
        })
        self.env.update(env or {})
        for name in [k for k, v in self.env.items() if v is None]:
            del self.env[name]
        if "XDG_RUNTIME_DIR" in self.env and not default_bridge:
            os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        os.makedirs(self.home, exist_ok=True)
        self.socket_path = os.path.join(self.root, "bridge.sock")
        self.stdout_path = os.path.join(self.root, "stdout.txt")
        self.stderr_path = os.path.join(self.root, "stderr.txt")
        command = [exe or EXE] + (["--frontend", frontend] if frontend else [])
        if default_bridge:
            self.env.pop("ZELVIO_BRIDGE", None)
            run = self.env.get("XDG_RUNTIME_DIR") or os.path.join(
                self.env.get("TMPDIR") or "/tmp", "zelvio-%d" % os.getuid())
            self.socket_path = os.path.join(run, "zelvio-bridge.sock")
        elif bridge_env:
            self.env["ZELVIO_BRIDGE"] = self.socket_path
        else:
            command += ["--bridge", self.socket_path]
        command += list(args)
        self.started = time.time()
        self.proc = subprocess.Popen(
            command, env=self.env,
            stdout=open(self.stdout_path, "wb"), stderr=open(self.stderr_path, "wb"),
            stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.bridge = Bridge(self.socket_path) if wait_ready else None

    @property
    def log_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "fr.zelvio.desktop", "logs")

    @property
    def config_dir(self):
        return os.path.join(self.env["ProgramData"], "zelvio")

    def log_text(self):
        try:
            with open(os.path.join(self.log_dir, "app.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=60.0, seen=0):
        """Waits until `text` stands in the log more than `seen` times: take the count before
        the action whose line is awaited, so that an older line does not answer."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log_text().count(text) > seen:
                return True
            time.sleep(0.05)
        raise AssertionError("log line not found: %r\n%s" % (text, self.log_text()))

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.bridge:
            self.bridge.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class CatalogTestCase(unittest.TestCase):
    """One program for the whole class, with a new catalogue open in it."""

    app_env = None  # extra environment of the program
    private_tmp = False  # a TMPDIR of the class's own (cls.tmp), for tests that change it

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-%s-" % cls.__name__.lower())
        env = dict(cls.app_env or {})
        if cls.private_tmp:
            cls.tmp = os.path.join(cls.root, "tmp")
            os.makedirs(cls.tmp)
            env["TMPDIR"] = cls.tmp
        cls.app = App(root=os.path.join(cls.root, "app"), env=env)
        try:
            cls.bridge = cls.app.bridge
            cls.catalog = os.path.join(cls.root, "Catalogue")
            cls.bridge.call("catalog_create", {"params": {"path": cls.catalog}})
            cls.set_up_catalog()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up_catalog(cls):
        """Rows a test class needs before its tests (patients, sessions)."""

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def call(self, cmd, args=None):
        return self.bridge.call(cmd, args or {})

    def error(self, cmd, args=None):
        with self.assertRaises(CommandError) as e:
            self.bridge.call(cmd, args or {})
        return str(e.exception)

    def sql(self, statement, params=()):
        """Rows read or written beside the program, as another workstation or an import would."""
        return catalog_sql(self.catalog, statement, params)

    def photo(self, pid, sid, pho, **columns):
        """A photo row whose three files are real JPEGs in the session's folders."""
        return put_photo(self.catalog, pid, sid, pho, **columns)


def catalog_sql(catalog, statement, params=()):
    db = sqlite3.connect(os.path.join(catalog, "catalog.db"), timeout=10)
    try:
        with db:
            return db.execute(statement, params).fetchall()
    finally:
        db.close()


# A real 16 x 8 baseline JPEG.
SMALL_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERX"
    "RTc4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/wAALCAAIABABAREA/8QAFQABAQAAAAAAAAAAAAAAAAAAAAH/xAAUEAEA"
    "AAAAAAAAAAAAAAAAAAAA/9oACAEBAAA/AIP/2Q==")


def put_photo(catalog, pid, sid, pho, **columns):
    """A photo row written beside the program, its three files real JPEGs in the session's
    folders."""
    base = "media/patients/%s/sessions/%s" % (pid, sid)
    for sub in ("raw", "proxy", "thumbs"):
        path = os.path.join(catalog, base, sub, pho + ".jpg")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(SMALL_JPEG)
    values = {"id": pho, "session_id": sid, "raw_path": base + "/raw/" + pho + ".jpg",
              "proxy_path": base + "/proxy/" + pho + ".jpg",
              "thumb_path": base + "/thumbs/" + pho + ".jpg", "width": 16, "height": 8,
              "exif_json": '{"iso":100}', "sync_status": "synced"}
    values.update(columns)
    names = ", ".join(values)
    marks = ", ".join("?" for _ in values)
    catalog_sql(catalog, "INSERT INTO photos (%s) VALUES (%s)" % (names, marks),
                tuple(values.values()))
    return pho


def held(pred):
    """pred() read while the program writes: a catalogue busy for the moment, or a file gone,
    counts as not yet."""
    try:
        return bool(pred())
    except (sqlite3.OperationalError, FileNotFoundError):
        return False


def kill_during(app, cmd, args, wait, aim=None, timeout=120):
    """Sends `cmd` and kills the program with SIGKILL after `wait` seconds or, given `aim`, as
    soon as aim() holds, so that a window a random moment missed under load is hit all the same.
    Answers whether the kill fell where it was aimed."""
    app.bridge.send({"cmd": cmd, "args": args})
    hit = True
    if aim is None:
        time.sleep(wait)
    else:
        deadline = time.time() + timeout
        while not held(aim):
            if time.time() > deadline or app.proc.poll() is not None:
                hit = False
                break
            time.sleep(0.005)
    app.proc.send_signal(signal.SIGKILL)
    app.proc.wait(10)
    return hit


def unnamed_media(catalog):
    """Files under the catalogue's media folder that no photo row names."""
    named = {os.path.normpath(os.path.join(catalog, p)) for row in catalog_sql(
        catalog, "SELECT raw_path, proxy_path, thumb_path FROM photos") for p in row if p}
    return [os.path.join(d, f) for d, _, files in os.walk(os.path.join(catalog, "media"))
            for f in files if os.path.normpath(os.path.join(d, f)) not in named]


def jpeg_size(path):
    """(width, height) from a JPEG's first frame header."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xd8", path
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xC3:
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header in " + path)
