#!/usr/bin/python3
"""A phone upload of a 50 MiB multipart body over loopback to the real program, beside curl
sending the same body to a socat sink that reads and drops it (ratio): seconds and the program's peak
resident memory.

mobile_upload.py --exe PATH [--smoke]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from zelvio_client import App, Bridge  # noqa: E402
import mobile_fixtures as mf  # noqa: E402


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def curl_upload(path, url):
    t = time.perf_counter()
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-F", "photo=@%s;type=image/jpeg" % path, url],
                   check=True, timeout=600)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    size = (1 if args.smoke else 50) * 1024 * 1024 - 4096
    rounds = 1 if args.smoke else 5
    root = tempfile.mkdtemp(prefix="zelvio-bench-upload-")
    photo = os.path.join(root, "IMG_0001.jpg")
    with open(photo, "wb") as f:
        f.write(os.urandom(size))
    port = mf.free_port()
    app = App(root=os.path.join(root, "app"), exe=args.exe, wait_ready=False,
              env={"ZELVIO_MOBILE_SERVER_BIND": "127.0.0.1:%d" % port})
    sink = None
    try:
        app.bridge = Bridge(app.socket_path, timeout=180)
        mf.wait_port(port)
        b = app.bridge
        b.call("catalog_create", {"params": {"path": os.path.join(root, "Catalogue")}})
        b.call("ingest_start_server", {"method": "mobile", "sessionId": "s", "patientId": "p"})
        b.call("mobile_set_pairing_allowed", {"allowed": True})
        deadline = time.time() + 60
        while True:  # the capture session is switched on a task of its own
            phone = mf.Phone(port=port)
            phone.message()
            phone.identify("bench-phone")
            if phone.message()["type"] == "mobile:identified":
                break
            phone.close()
            if time.time() > deadline:
                raise SystemExit("no capture session")
            time.sleep(0.2)
        sink_port = mf.free_port()
        # The sink reads the photo's bytes and hangs up: curl ends there, without an answer
        # (-t 0: socat would otherwise wait half a second before closing).
        sink = subprocess.Popen(["socat", "-t", "0", "-u",
                                 "TCP-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr" % sink_port,
                                 "SYSTEM:head -c %d >/dev/null" % size])
        mf.wait_port(sink_port)
        before = peak_rss_mb(app.proc.pid)
        ours, base = [], []
        for _ in range(rounds):  # interleaved
            ours.append(curl_upload(photo, "http://127.0.0.1:%d/upload" % port))
            t = time.perf_counter()
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "Expect:", "--max-time", "120",
                            "-F", "photo=@%s" % photo, "http://127.0.0.1:%d/upload" % sink_port],
                           timeout=600)
            base.append(time.perf_counter() - t)
        after = peak_rss_mb(app.proc.pid)
        phone.close()
        mib = size / (1024 * 1024)
        ours_s, base_s = statistics.median(ours), statistics.median(base)
        print("upload %.0f MiB multipart, median of %d interleaved rounds: %.3f s (socat sink %.3f s,"
              " ratio %.2f); peak RSS %.0f MiB (%.0f MiB before)"
              % (mib, rounds, ours_s, base_s, ours_s / max(base_s, 1e-6), after, before))
    finally:
        if sink:
            sink.kill()
            sink.wait()
        app.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
