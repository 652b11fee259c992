#!/usr/bin/python3
"""Tablets on the real program's port 9001 server over loopback: the thumbnail route under ab
beside `python3 -m http.server` serving the same file (requests per second, ratio; with and
without keep-alive), and a gallery published through the bridge until the last of eight viewers
has its frame (ms). Medians of interleaved rounds.

remote_tablets.py --exe PATH [--smoke]
"""
import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from zelvio_client import App, Bridge  # noqa: E402
import mobile_fixtures as mf  # noqa: E402
from tablet_fixtures import Tablet  # noqa: E402
from ports import free_port  # noqa: E402

TOKEN = "B" * 32


def ab(url, requests, keep_alive, headers=()):
    cmd = ["ab", "-q", "-n", str(requests), "-c", "4"] + (["-k"] if keep_alive else [])
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit("ab failed: " + out.stderr)
    failed = int(re.search(r"Failed requests:\s+(\d+)", out.stdout).group(1))
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out.stdout)
    if failed or non2xx:
        raise SystemExit("ab saw failures:\n" + out.stdout)
    return float(re.search(r"Requests per second:\s+([\d.]+)", out.stdout).group(1))


def paired_tablet(app_root):
    """A paired tablet of token TOKEN in the registry of the program to start under app_root."""
    registry = os.path.join(app_root, "home", ".config", "fr.zelvio.desktop", "remote_devices.json")
    os.makedirs(os.path.dirname(registry))
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()
    with open(registry, "w") as f:
        json.dump([{"id": "bench", "token": TOKEN, "status": "active", "createdAt": now, "lastSeen": None,
                    "deviceId": None, "deviceName": None, "model": None, "os": None, "features": [],
                    "label": None}], f)


def tablet(port, n):
    t = Tablet(header=TOKEN, port=port)
    t.hello(device_id="BENCH-%d" % n)
    assert t.message()["type"] == "welcome"
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    requests = 200 if args.smoke else 5000
    rounds = 1 if args.smoke else 5
    publishes = 3 if args.smoke else 40
    root = tempfile.mkdtemp(prefix="zelvio-bench-tablets-")
    files = os.path.join(root, "files")
    os.makedirs(files)
    thumb = os.path.join(files, "t1.jpg")
    with open(thumb, "wb") as f:  # a thumbnail's size
        f.write(b"\xff\xd8" + os.urandom(30 * 1024) + b"\xff\xd9")
    paired_tablet(os.path.join(root, "app"))
    port, http_port = free_port(), free_port()
    app = App(root=os.path.join(root, "app"), exe=args.exe, wait_ready=False,
              env={"ZELVIO_MOBILE_SERVER_BIND": "127.0.0.1:%d" % port})
    http_server = None
    viewers = []
    try:
        app.bridge = Bridge(app.socket_path, timeout=180)
        mf.wait_port(port)
        b = app.bridge
        b.call("remote_publish", {"message": {"type": "gallery", "payload": {"photos": [{"id": "p1", "thumb": thumb}]}}})
        http_server = subprocess.Popen([sys.executable, "-m", "http.server", str(http_port), "--bind", "127.0.0.1",
                                        "--directory", files], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mf.wait_port(http_port)
        ours_url = "http://127.0.0.1:%d/remote/thumb/p1" % port
        theirs_url = "http://127.0.0.1:%d/t1.jpg" % http_port
        token = ["x-zelvio-token: " + TOKEN]
        figures = {}
        for _ in range(rounds):
            for keep in (True, False):
                figures.setdefault(("ours", keep), []).append(ab(ours_url, requests, keep, token))
                figures.setdefault(("theirs", keep), []).append(ab(theirs_url, requests, keep))
        for keep in (True, False):
            ours, theirs = statistics.median(figures[("ours", keep)]), statistics.median(figures[("theirs", keep)])
            print("thumbnail route, 30 KiB, 4 clients%s: %.0f req/s (python3 -m http.server %.0f req/s, ratio %.2f)"
                  % (" keep-alive" if keep else ", new connection each", ours, theirs, ours / theirs))

        viewers = [tablet(port, n) for n in range(8)]
        for v in viewers:  # the cached view after the welcome
            assert v.message()["type"] == "state"
            assert v.message()["type"] == "gallery"
        photos = [{"id": "photo-%d" % i, "thumb": thumb} for i in range(60)]
        times = []
        for i in range(publishes):
            message = {"type": "gallery", "payload": {"photos": photos, "sessionId": "s%d" % i}}
            t = time.perf_counter()
            b.call("remote_publish", {"message": message})
            for v in viewers:
                while v.message()["payload"].get("sessionId") != "s%d" % i:
                    pass
            times.append((time.perf_counter() - t) * 1000)
        print("remote_publish of a 60-photo gallery through the bridge to the last of 8 viewers: "
              "median %.2f ms, max %.2f ms (%d publishes)" % (statistics.median(times), max(times), publishes))
    finally:
        for v in viewers:
            v.close()
        if http_server:
            http_server.kill()
            http_server.wait()
        app.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
