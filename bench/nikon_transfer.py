#!/usr/bin/python3
"""Pictures from the stand-in Nikon camera through the real program.

nikon_transfer.py --exe PATH [--smoke]
- one 50 MB picture downloaded by the event loop's drain (ObjectAdded to the last download
  progress): MB/s, beside `gphoto2 --get-file` of the same picture from the same stand-in, and
  the ratio of the two times (gphoto2's includes its process start and connection);
- 200 queued 5 MB pictures held back between sessions, drained into the buffer: pictures/s.
--smoke uses 5 MB, and 20 pictures of 256 KB.
Runs in a network namespace of its own (gphoto2 reaches the camera at 127.0.0.1:15740 only).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from ptpip_camera import Camera, Obj  # noqa: E402


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    big = (5 if args.smoke else 50) * 1000 * 1000
    count, size = (20, 256 * 1024) if args.smoke else (200, 5 * 1000 * 1000)
    root = tempfile.mkdtemp(prefix="zelvio-bench-nikon-")
    zelvio_client.EXE = args.exe
    app = zelvio_client.App(root=os.path.join(root, "app"))
    try:
        b = app.bridge
        b.call("catalog_create", {"params": {"path": os.path.join(root, "Catalogue")}})
        pid = b.call("patient_create", {"params": {"nom": "Bench", "prenom": "Nikon"}})
        sid = b.call("session_create", {"params": {"patientId": pid, "title": "Bench"}})
        picture = os.urandom(big)

        reference = Camera(port=15740)
        reference.add(Obj(1, "DSC_0001.JPG", picture), queued=False)
        out = os.path.join(root, "gphoto.jpg")
        t = time.perf_counter()
        subprocess.run(["gphoto2", "--port", "ptpip:127.0.0.1", "--camera", "PTP/IP Camera", "--folder",
                        "/store_00010001", "--get-file", "1", "--filename", out], check=True,
                       capture_output=True, cwd=root)
        gphoto = time.perf_counter() - t
        assert os.path.getsize(out) == big
        reference.close()

        cam = Camera()
        b.call("nikon_start_pairing", {"addr": cam.addr, "sessionId": sid, "patientId": pid})
        b.call("nikon_confirm_pairing")
        cam.wait_op(0x9010)
        cam.add(Obj(2, "DSC_0002.JPG", picture), listed=False)
        t = time.perf_counter()
        cam.event(0x4002, params=[2])
        b.wait_event("ingest:progress", timeout=300,
                     pred=lambda p: p.get("taskId") == "nikon-2" and p.get("progress") == 100)
        ours = time.perf_counter() - t
        b.call("nikon_disconnect")
        cam.close()
        print("drain download of %d MB: %.1f MB/s (%.3f s); gphoto2 --get-file: %.3f s; ratio gphoto2/ours %.2f"
              % (big // 1000000, big / 1e6 / ours, ours, gphoto, gphoto / ours))

        queued = Camera(name="Z 6")
        data = os.urandom(size)
        for h in range(10, 10 + count):
            queued.add(Obj(h, "DSC_%04d.JPG" % h, data))
        t = time.perf_counter()
        b.call("nikon_start_pairing", {"addr": queued.addr, "sessionId": sid, "patientId": pid})
        b.call("nikon_confirm_pairing")
        kept = b.wait_event("nikon-buffer-idle", timeout=900)
        drained = time.perf_counter() - t
        assert kept == count, kept
        print("buffer drain of %d pictures of %d KB: %.1f pictures/s (%.2f s)"
              % (count, size // 1024, count / drained, drained))
        b.call("nikon_disconnect")
        queued.close()
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--smoke", action="store_true")
    p.add_argument("--inside", action="store_true")
    args = p.parse_args()
    if args.inside:
        inside(args)
        return
    cmd = ["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--inside", "--exe",
           os.path.abspath(args.exe)] + (["--smoke"] if args.smoke else [])
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
