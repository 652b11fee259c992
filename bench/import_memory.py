#!/usr/bin/python3
"""Resident memory of the real program after importing many JPEGs through its bridge, with the
program's own cap on malloc arenas and with glibc's default number (MALLOC_ARENA_MAX=120, eight
per core of a 15-core machine), each in a fresh process.

import_memory.py --exe PATH [--smoke] [--files N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from zelvio_client import App  # noqa: E402


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def make_inbox(folder, count, size):
    """`count` distinct JPEGs of one picture: bytes after the end marker make each file new."""
    base = os.path.join(folder, "base.jpg")
    subprocess.run(["convert", "-size", size, "gradient:red-blue", "-quality", "92", base],
                   check=True)
    with open(base, "rb") as f:
        data = f.read()
    os.remove(base)
    for i in range(count):
        with open(os.path.join(folder, "img_%04d.jpg" % i), "wb") as f:
            f.write(data + b"%08d" % i)


def measure(exe, inbox, env):
    root = tempfile.mkdtemp(prefix="zelvio-bench-mem-")
    try:
        with App(root=os.path.join(root, "app"), env=env, exe=exe) as app:
            app.bridge.call("catalog_create", {"params": {"path": os.path.join(root, "cat")}})
            pid = app.bridge.call("patient_create", {"params": {"nom": "Bench", "prenom": "M"}})
            sid = app.bridge.call("session_create", {"params": {"patientId": pid,
                                                                "title": "Bench"}})
            before = rss_mb(app.proc.pid)
            app.bridge.call("ingest_import_files", {"paths": [inbox], "patientId": pid,
                                                    "sessionId": sid}, timeout=3600)
            return before, rss_mb(app.proc.pid)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--size", default="6000x4000")
    a = ap.parse_args()
    count, size = (20, "1200x800") if a.smoke else (a.files, a.size)
    inbox = tempfile.mkdtemp(prefix="zelvio-bench-inbox-")
    try:
        make_inbox(inbox, count, size)
        for label, env in (("capped (program default)", {}),
                           ("glibc default arenas", {"MALLOC_ARENA_MAX": "120"})):
            before, after = measure(os.path.abspath(a.exe), inbox, env)
            print("%-26s %d imports of %s: RSS %.0f MiB before, %.0f MiB after"
                  % (label, count, size, before, after))
    finally:
        shutil.rmtree(inbox, ignore_errors=True)


if __name__ == "__main__":
    main()
