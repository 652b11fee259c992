"""A page's burst through the real program's bridge, against the round trip of one call.

A page opening a gallery sends its calls without waiting for each answer: here 200 calls (100
gallery_search of 100 photos, about 80 KB each, and 100 catalog_is_open, interleaved) and 20
asset fetches of thumbnails (about 30 KB each), all written at once on one connection, then read.
Timed: the round trip of each kind alone (p50 of single calls, one at a time), and the burst from
its first byte sent to its last answer read (p50 and max over the runs), beside what the same
requests cost one at a time (the sum of their p50 round trips).
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from gallery_fixture import generate  # noqa: E402
from zelvio_client import App  # noqa: E402

CALLS, FETCHES = 200, 20


class Pipe:
    """One connection: lines written in one go, answers read by id (events skipped)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = bytearray()
        self.next_id = 0

    def requests(self, reqs):
        out = []
        for r in reqs:
            self.next_id += 1
            out.append(json.dumps(dict(r, id=self.next_id)).encode() + b"\n")
        return b"".join(out), set(range(self.next_id - len(reqs) + 1, self.next_id + 1))

    def run(self, reqs):
        data, waiting = self.requests(reqs)
        self.sock.sendall(data)
        while waiting:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed with %d answers missing" % len(waiting))
            start = len(self.buf)
            self.buf += chunk
            while (nl := self.buf.find(b"\n", start)) >= 0:
                line = bytes(self.buf[:nl])
                del self.buf[:nl + 1]
                start = 0
                msg = json.loads(line)
                if "event" in msg:
                    continue
                if "err" in msg or msg.get("status", 200) != 200:
                    raise RuntimeError("failed: %s" % line[:200])
                waiting.discard(msg["id"])

    def close(self):
        self.sock.close()


def timed(fn):
    t = time.perf_counter()
    fn()
    return (time.perf_counter() - t) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    singles, bursts = (5, 2) if args.smoke else (50, 20)
    root = tempfile.mkdtemp(prefix="zelvio-bench-burst-")
    try:
        app = App(root=os.path.join(root, "app"), exe=args.exe)
        try:
            print("machine load at start: %.1f" % os.getloadavg()[0])
            catalog = os.path.join(root, "Catalogue")
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
            generate(os.path.join(catalog, "catalog.db"), 4, photos_per_session=10)
            thumbs = []
            os.makedirs(os.path.join(catalog, "media"), exist_ok=True)
            for i in range(FETCHES):
                path = os.path.join(catalog, "media", "thumb_%02d.jpg" % i)
                with open(path, "wb") as f:
                    f.write(os.urandom(30_000))
                thumbs.append("asset://localhost/" + urllib.parse.quote(path, safe=""))
            search = {"cmd": "gallery_search", "args": {"params": {"limit": 100}}}
            is_open = {"cmd": "catalog_is_open", "args": {}}
            pipe = Pipe(app.socket_path)
            kinds = [("gallery_search", search), ("catalog_is_open", is_open),
                     ("fetch", {"fetch": thumbs[0]})]
            one = {}
            for name, req in kinds:
                pipe.run([req])  # warm-up
                one[name] = statistics.median(timed(lambda: pipe.run([req])) for _ in range(singles))
            burst = []
            for i in range(CALLS):
                burst.append(search if i % 2 == 0 else is_open)
                if i % (CALLS // FETCHES) == CALLS // FETCHES - 1:
                    burst.append({"fetch": thumbs[i // (CALLS // FETCHES)]})
            pipe.run(burst)  # warm-up
            times = [timed(lambda: pipe.run(burst)) for _ in range(bursts)]
            pipe.close()
            serial = (CALLS // 2) * (one["gallery_search"] + one["catalog_is_open"]) + \
                FETCHES * one["fetch"]
            print("%-34s %10s" % ("one call alone (p50)", "ms"))
            for name, _ in kinds:
                print("%-34s %10.2f" % (name, one[name]))
            print("burst of %d calls and %d fetches on one connection, %d runs" % (CALLS, FETCHES, bursts))
            print("%-34s %10.1f" % ("burst p50 ms", statistics.median(times)))
            print("%-34s %10.1f" % ("burst max ms", max(times)))
            print("%-34s %10.1f" % ("the same one at a time ms", serial))
            print("%-34s %10.2f" % ("burst p50 / one at a time", statistics.median(times) / serial))
            print("%-34s %10.2f" % ("burst p50 / one gallery_search", statistics.median(times) /
                                    one["gallery_search"]))
        finally:
            app.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
