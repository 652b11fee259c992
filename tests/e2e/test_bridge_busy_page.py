"""The bridge under a page that works fast: many calls sent without waiting, clients that send
without reading, one that reads only late through an import, and calls that wait on the
network for long beside another client's."""
import json
import os
import queue
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from gallery_fixture import generate
from netns_fixture import INSIDE, run_inside, set_up_namespace
from zelvio_client import SMALL_JPEG, App, Bridge, CatalogTestCase

MIB = 1 << 20


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def asset_url(path):
    return "asset://localhost/" + urllib.parse.quote(path, safe="")


class SilentClient:
    """A raw connection that sends what it is given and reads only when asked to."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = bytearray()

    def send_lines(self, lines):
        self.sock.sendall(b"".join(json.dumps(line).encode() + b"\n" for line in lines))

    def send_what_is_taken(self, data, quiet=1.5, at_least=0, patience=120):
        """Sends `data` through a send buffer as small as the system allows, until the program
        has taken nothing for `quiet` seconds, or, short of `at_least` bytes, for `patience`
        seconds (a loaded machine can hold the program's reading longer than `quiet`); gives
        the bytes it took (give or take that buffer) and keeps the rest for send_rest()."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1)
        self.sock.setblocking(False)
        sent, last = 0, time.time()
        while sent < len(data) and time.time() - last < (quiet if sent >= at_least else patience):
            try:
                sent += self.sock.send(data[sent:sent + (1 << 16)])
                last = time.time()
            except BlockingIOError:
                time.sleep(0.02)
        self.sock.setblocking(True)
        self.rest = data[sent:]
        return sent

    def send_rest(self):
        """What send_what_is_taken kept, from a thread of its own (the program may take it only
        as its answers are read)."""
        thread = threading.Thread(target=self.sock.sendall, args=(self.rest,), daemon=True)
        thread.start()
        return thread

    def read_until(self, done, timeout):
        """Every line read until done(lines) holds, the connection ends or the time is up."""
        lines = []
        self.sock.settimeout(1.0)
        deadline = time.time() + timeout
        while not done(lines) and time.time() < deadline:
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            self.buf += data
            *whole, rest = self.buf.split(b"\n")
            self.buf = bytearray(rest)
            lines += [json.loads(line) for line in whole]
        return lines

    def close(self):
        self.sock.close()


def answers(lines):
    return [line for line in lines if "event" not in line]


class PipelinedCallsTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        generate(os.path.join(cls.catalog, "catalog.db"), 4, photos_per_session=10)

    def test_calls_past_the_limit_in_flight_are_all_answered_in_order(self):
        # Answers of 30 photos: too large for the socket to take more than a few at once, small
        # enough that 200 of them are under the 8 MiB a client's waiting lines may reach.
        params = {"params": {"limit": 30}}
        size = len(json.dumps(self.call("gallery_search", params)))
        self.assertGreater(size, 20_000)
        self.assertLess(200 * size, 8 * MIB)
        client = SilentClient(self.app.socket_path)
        self.addCleanup(client.close)
        # Lines of 16 KiB: what the program reads ahead of the line it handles (64 KiB) and the
        # socket's smallest buffer are a few lines.
        line = 16 << 10
        calls = []
        for i in range(1, 201):
            text = json.dumps({"id": i, "cmd": "gallery_search", "args": params, "pad": ""})
            calls.append(text[:-2] + "x" * (line - len(text) - 1) + '"}\n')
        taken = client.send_what_is_taken("".join(calls).encode(), at_least=64 * line)
        # Without reading: the program stops reading it at 64 calls, besides the few whose
        # answers the socket took at once.
        self.assertGreaterEqual(taken, 64 * line)
        self.assertLess(taken, 90 * line, "%d calls taken" % (taken // line))
        sender = client.send_rest()
        got = answers(client.read_until(lambda lines: len(answers(lines)) == 200, 120))
        sender.join(30)
        self.assertEqual([a["id"] for a in got], list(range(1, 201)))
        self.assertTrue(all("ok" in a for a in got), [a for a in got if "ok" not in a][:1])
        # The connection stays usable.
        client.send_lines([{"id": 201, "cmd": "catalog_is_open", "args": {}}])
        self.assertEqual(answers(client.read_until(answers, 30)), [{"id": 201, "ok": True}])


def flood(path, stop, clients):
    """Clients that send invalid lines and fetches of `path` without reading, until `stop`."""
    batch = b"".join([b"pas du JSON\n"] * 2000 +
                     [json.dumps({"id": 1, "fetch": asset_url(path)}).encode() + b"\n"])

    def push(client):
        client.sock.settimeout(0.2)
        while not stop.is_set():
            try:
                client.sock.sendall(batch)
            except socket.timeout:
                continue  # the program has stopped reading it
            except OSError:
                return
    threads = []
    for client in clients:
        threads.append(threading.Thread(target=push, args=(client,), daemon=True))
        threads[-1].start()
    return threads


class ClientsThatDoNotReadTest(unittest.TestCase):
    """What the program holds for clients that send invalid lines and fetches of a 12 MB
    original without reading. One: at most 256 MiB more than before it came (8 MiB of waiting
    lines, a few fetches of the file in flight with their base64, the allocator's slack), back
    to within 64 MiB of it once it has gone. Many: the lines waiting for all of them and the
    fetches at work are bounded together. Another client is answered meanwhile."""
    BOUND = 256 * MIB
    GIVEN_BACK = 64 * MIB
    # 128 MiB of lines waiting for all clients, 32 MiB more for a client that reads, 4 fetches
    # at work with their file and base64, the allocator's slack. Without a bound across clients
    # each holds 4 fetches: 20 clients hold 1.3 GiB.
    CLIENTS = 20
    BOUND_ALL = 448 * MIB

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-bridge-memory-")
        self.addCleanup(shutil.rmtree, self.root, True)
        # The test build's sanitizer keeps freed blocks in a quarantine of 256 MiB; a small one
        # lets the resident size show what the program holds.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.app = App(root=os.path.join(self.root, "app"),
                       env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"})
        self.addCleanup(self.app.stop)
        catalog = os.path.join(self.root, "Catalogue")
        self.app.bridge.call("catalog_create", {"params": {"path": catalog}})
        self.original = os.path.join(catalog, "media", "original.jpg")
        os.makedirs(os.path.dirname(self.original), exist_ok=True)
        with open(self.original, "wb") as f:
            f.write(os.urandom(12 * MIB))

    def test_memory_is_bounded_and_given_back_and_others_are_answered(self):
        pid = self.app.proc.pid
        fetched = self.app.bridge.fetch(asset_url(self.original))
        self.assertEqual((fetched["status"], len(fetched["body"])), (200, 12 * MIB))
        del fetched
        time.sleep(3)
        before = rss(pid)

        pusher = SilentClient(self.app.socket_path)
        stop = threading.Event()
        [thread] = flood(self.original, stop, [pusher])

        other = self.app.bridge
        peak, slowest = before, 0.0
        deadline = time.time() + 15
        while time.time() < deadline and peak - before <= self.BOUND:
            t = time.time()
            self.assertTrue(other.call("catalog_is_open", timeout=30))
            slowest = max(slowest, time.time() - t)
            peak = max(peak, rss(pid))
            time.sleep(0.1)
        stop.set()
        thread.join(10)
        pusher.close()
        self.assertLessEqual(peak - before, self.BOUND,
                             "%d MiB more while the client did not read" % ((peak - before) // MIB))
        self.assertLess(slowest, 1.0)

        deadline = time.time() + 20
        while time.time() < deadline and rss(pid) - before > self.GIVEN_BACK:
            time.sleep(0.2)
        sys.stderr.write("resident: %d MiB before, %d MiB more at the peak, %d MiB more after "
                         "the client went; slowest other answer %.2f s\n"
                         % (before // MIB, (peak - before) // MIB, (rss(pid) - before) // MIB, slowest))
        self.assertLessEqual(rss(pid) - before, self.GIVEN_BACK,
                             "%d MiB still held after the client went (peak %d MiB more)"
                             % ((rss(pid) - before) // MIB, (peak - before) // MIB))
        self.assertTrue(other.call("catalog_is_open"))

    def test_many_clients_are_bounded_together_and_a_reading_client_is_answered(self):
        pid = self.app.proc.pid
        small = os.path.join(os.path.dirname(self.original), "petit.jpg")
        with open(small, "wb") as f:
            f.write(SMALL_JPEG)
        other = self.app.bridge
        self.assertEqual(other.fetch(asset_url(small))["status"], 200)
        time.sleep(2)
        before = rss(pid)
        pushers = [SilentClient(self.app.socket_path) for _ in range(self.CLIENTS)]
        for p in pushers:
            self.addCleanup(p.close)
        stop = threading.Event()
        threads = flood(self.original, stop, pushers)
        peak, slowest, fetched = before, 0.0, 0
        deadline = time.time() + 20
        while time.time() < deadline and peak - before <= self.BOUND_ALL:
            t = time.time()
            self.assertTrue(other.call("catalog_is_open", timeout=30))
            got = other.fetch(asset_url(small), timeout=30)
            self.assertEqual((got["status"], got["body"]), (200, SMALL_JPEG))
            fetched += 1
            slowest = max(slowest, time.time() - t)
            peak = max(peak, rss(pid))
            time.sleep(0.1)
        stop.set()
        for thread in threads:
            thread.join(10)
        sys.stderr.write("resident: %d MiB before, %d MiB more at the peak with %d clients that "
                         "do not read; %d fetches of the reading client, the slowest %.2f s\n"
                         % (before // MIB, (peak - before) // MIB, self.CLIENTS, fetched, slowest))
        self.assertLessEqual(peak - before, self.BOUND_ALL,
                             "%d MiB more" % ((peak - before) // MIB))
        self.assertLess(slowest, 2.0)

    def test_a_fetched_file_waiting_counts_against_the_clients_bound(self):
        client = SilentClient(self.app.socket_path)
        self.addCleanup(client.close)
        client.send_lines([{"id": 1, "fetch": asset_url(self.original)}])
        # Its answer, 16 MiB of base64, is on its way: the socket holds its first bytes.
        ready, _, _ = select.select([client.sock], [], [], 60)
        self.assertTrue(ready)
        time.sleep(0.5)
        # Invalid lines: each answer is a line waiting too. Past the fetched file, no more is
        # read than the program reads ahead of the line it handles (64 KiB), and the socket's
        # buffer; 4 MiB of lines would have under 2 MiB of answers.
        line = b"x" * 255 + b"\n"
        taken = client.send_what_is_taken(line * (4 * MIB // len(line)))
        self.assertLess(taken, 256 << 10)
        sender = client.send_rest()
        # Events of the program's other work may come between the answers.
        answers = lambda ls: [m for m in ls if "event" not in m]
        lines = client.read_until(lambda ls: len(answers(ls)) == 1 + 4 * MIB // len(line), 120)
        sender.join(30)
        self.assertEqual(answers(lines)[0].get("status"), 200, answers(lines)[0])
        self.assertEqual(len(answers(lines)), 1 + 4 * MIB // len(line))


class SlowReaderThroughAnImportTest(CatalogTestCase):
    COUNT = 400

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Lent", "prenom": "Client"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "Bilan"}})
        cls.inbox = os.path.join(cls.root, "in")
        os.makedirs(cls.inbox)
        # Bytes after the picture's end make each file a new one.
        for i in range(cls.COUNT):
            with open(os.path.join(cls.inbox, "p%03d.jpg" % i), "wb") as f:
                f.write(SMALL_JPEG + b"%d" % i)

    def test_a_client_silent_through_an_import_gets_every_end_of_work(self):
        slow = SilentClient(self.app.socket_path)
        self.addCleanup(slow.close)
        slow.send_lines([{"id": 1, "cmd": "catalog_is_open", "args": {}}])
        started = time.time()
        photos = self.bridge.call("ingest_import_files", {"paths": [self.inbox], "patientId": self.pid,
                                                          "sessionId": self.sid}, timeout=300)
        self.assertEqual(len(photos), self.COUNT)
        time.sleep(max(0.0, 30 - (time.time() - started)))

        lines = slow.read_until(
            lambda ls: any(m.get("event") == "ingest:import_complete" for m in ls), 60)
        kinds = [m.get("event") for m in lines]
        self.assertIn({"id": 1, "ok": True}, lines)
        done = [m["payload"]["filename"] for m in lines if m.get("event") == "ingest:done"]
        self.assertEqual(sorted(done), sorted("p%03d.jpg" % i for i in range(self.COUNT)))
        complete = [m["payload"] for m in lines if m.get("event") == "ingest:import_complete"]
        self.assertEqual([(c["imported"], c["errors"]) for c in complete], [(self.COUNT, 0)])
        # Progress may have been cut to the latest, but the last one came before the end.
        self.assertIn("ingest:progress", kinds)
        self.assertLess(kinds.index("ingest:import_start"), kinds.index("ingest:import_complete"))


class NetworkNamespaceTest(unittest.TestCase):
    """Runs the scans in a new user and network namespace, whose loopback carries multicast."""

    @unittest.skipIf(INSIDE, "already inside")
    def test_inside_a_namespace(self):
        run_inside(self, "test_bridge_busy_page.LongScansTest", 300)

    @unittest.skipIf(INSIDE, "already inside")
    def test_scans_of_one_process_inside_a_namespace(self):
        run_inside(self, "test_bridge_busy_page.OneProcessScansTest", 300)


def setUpModule():
    set_up_namespace()


@unittest.skipUnless(INSIDE, "runs inside the namespace only")
class LongScansTest(CatalogTestCase):
    app_env = {"ZELVIO_MDNS_INTERFACE": "127.0.0.1"}
    WINDOW_S = 15

    def test_long_scans_hold_up_no_other_clients_fetch_or_asynchronous_call(self):
        thumb = os.path.join(self.catalog, "media", "petit.jpg")
        os.makedirs(os.path.dirname(thumb), exist_ok=True)
        with open(thumb, "wb") as f:
            f.write(SMALL_JPEG)
        # More scans than the task pool has threads (twice the cores).
        scans = max(40, 2 * (os.cpu_count() or 1) + 8)
        scanner = Bridge(self.app.socket_path)
        self.addCleanup(scanner.close)
        ids = [scanner.send({"cmd": "nikon_scan", "args": {"windowMs": self.WINDOW_S * 1000}})
               for _ in range(scans)]
        time.sleep(1)
        started = time.time()
        for _ in range(3):
            t = time.time()
            got = self.bridge.fetch(asset_url(thumb), timeout=30)
            self.assertEqual(got["status"], 200)
            fetch_s = time.time() - t
            t = time.time()
            self.assertFalse(self.bridge.call("ftp_get_status", timeout=30)["isRunning"])
            call_s = time.time() - t
            self.assertLess(fetch_s, 1.0)
            self.assertLess(call_s, 1.0)
        self.assertLess(time.time() - started, self.WINDOW_S - 5)
        for i in ids:
            self.assertEqual(scanner.wait(i, timeout=60).get("ok"), [])


# Sends `per` scans of `window` ms on each of `conns` connections (a connection has 64 calls in
# flight at most), prints "sent", then one line per answer (events are left out): seconds since
# then and the answer.
SCANNER = r"""
import json, selectors, socket, sys, time
path, conns, per, window = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sel = selectors.DefaultSelector()
for _ in range(conns):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b"".join(json.dumps({"id": i, "cmd": "nikon_scan", "args": {"windowMs": window}})
                       .encode() + b"\n" for i in range(per)))
    sel.register(s, selectors.EVENT_READ, bytearray())
print("sent", flush=True)
started, left = time.time(), conns * per
while left:
    for key, _ in sel.select():
        data = key.fileobj.recv(1 << 16)
        if not data:
            sys.exit("connection closed")
        key.data.extend(data)
        while b"\n" in key.data:
            line, _, rest = bytes(key.data).partition(b"\n")
            key.data[:] = rest
            msg = json.loads(line)
            if "event" not in msg:
                print(json.dumps([time.time() - started, msg]), flush=True)
                left -= 1
"""


@unittest.skipUnless(INSIDE, "runs inside the namespace only")
class OneProcessScansTest(CatalogTestCase):
    """One process's scans, longer than any window, past the waiting threads (256): it holds 64
    of them at most, the others' waiting calls start at once, and its windows are cut."""
    # The longest window, 60 s, divided by 12.
    app_env = {"ZELVIO_MDNS_INTERFACE": "127.0.0.1", "ZELVIO_TEST_NIKON_TIME_DIVISOR": "12"}
    LONGEST_S = 5
    CONNECTIONS, PER_CONNECTION = 5, 60

    def test_one_process_cannot_hold_every_waiting_thread(self):
        scanner = subprocess.Popen(
            [sys.executable, "-c", SCANNER, self.app.socket_path, str(self.CONNECTIONS),
             str(self.PER_CONNECTION), str(1 << 40)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(scanner.kill)
        self.assertEqual(scanner.stdout.readline(), "sent\n")
        time.sleep(1)
        t = time.time()
        answer = self.bridge.raw("receiver_sync_now", {"practitionerId": "prat-1"}, timeout=30)
        sync_s = time.time() - t
        self.assertEqual(answer.get("err"), "Ce poste n'est pas appairé au serveur du cabinet.")
        self.assertLess(sync_s, 1.0)

        total = self.CONNECTIONS * self.PER_CONNECTION
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in scanner.stdout],
                         daemon=True).start()
        # Only a bound on a hang: the rounds themselves are held by the times below. A loaded
        # machine starts a round's calls late, and one late call is not a fault.
        deadline = time.time() + (total // 64 + 8) * self.LONGEST_S
        got = []
        while len(got) < total:
            try:
                got.append(json.loads(lines.get(timeout=max(0.0, deadline - time.time()))))
            except queue.Empty:
                self.fail("%d scans of %d answered" % (len(got), total))
        self.assertEqual([a for _, a in got if a.get("ok") != []], [])
        times = sorted(t for t, _ in got)
        sys.stderr.write("receiver_sync_now answered in %.2f s beside %d scans of one process; "
                         "the scans answered from %.1f s to %.1f s\n"
                         % (sync_s, total, times[0], times[-1]))
        # In rounds of 64, each as long as the longest window.
        self.assertGreater(times[0], self.LONGEST_S - 1.5)
        self.assertLessEqual(sum(t < 1.5 * self.LONGEST_S for t in times), 64)
