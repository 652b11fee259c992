#!/usr/bin/python3
"""Screen-sharing frames of the main window at 1920x1080, with the desktop front end on a private
X server: frames per second of webrtc_capture_frame called through the bridge (its answer as
base64 text over the socket, more than the page's ArrayBuffer carries), beside ImageMagick's
`import -window` on the same window (ratio; the share asks 12 frames per second). Medians of
interleaved rounds.

capture_frame.py --exe PATH [--smoke]   (--smoke: 5 frames, 1 round)
Run outside an X session of its own, it starts one with scripts/desktop-session.sh.
"""
import argparse
import base64
import os
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import desktop_x as x  # noqa: E402
from zelvio_client import App  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
TITLE_BAR = 19  # openbox's default theme


def frame_size(bridge):
    msg = bridge.raw("webrtc_capture_frame", {})
    if "err" in msg:
        raise SystemExit("webrtc_capture_frame: " + msg["err"])
    data = base64.b64decode(msg["bytes"])
    return struct.unpack("<II", data[:8]), len(data)


def bridge_fps(bridge, frames):
    t = time.perf_counter()
    for _ in range(frames):
        frame_size(bridge)
    return frames / (time.perf_counter() - t)


def import_fps(wid, frames):
    t = time.perf_counter()
    for _ in range(frames):
        subprocess.run(["import", "-window", str(wid), "-quality", "90", "jpeg:/dev/null"],
                       check=True, timeout=60)
    return frames / (time.perf_counter() - t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    if not os.environ.get("ZELVIO_IN_XVFB"):
        # The main window opens maximised: the screen leaves it a 1920x1080 client area under
        # the window manager's title bar.
        session = os.path.join(HERE, "..", "scripts", "desktop-session.sh")
        os.environ["ZELVIO_XVFB_SCREEN"] = "%dx%dx24" % (WIDTH, HEIGHT + TITLE_BAR)
        os.execv(session, [session, sys.executable] + sys.argv)
    frames = 5 if a.smoke else 60
    rounds = 1 if a.smoke else 5
    with App(exe=a.exe, frontend=None) as app:
        bridge = app.bridge
        bridge.call("close_splashscreen", {})
        wins = x.wait_windows(app.proc.pid, lambda w: "main" in w and w["main"]["viewable"])
        wid = wins["main"]["id"]
        deadline = time.time() + 60
        while True:  # the web view takes the maximised window's size
            (w, h), size = frame_size(bridge)
            if (w, h) == (WIDTH, HEIGHT):
                break
            if time.time() > deadline:
                raise SystemExit("the frame stayed at %dx%d" % (w, h))
            time.sleep(0.2)
        through, imagemagick = [], []
        for _ in range(rounds):
            through.append(bridge_fps(bridge, frames))
            imagemagick.append(import_fps(wid, frames))
        med = statistics.median
        print("webrtc_capture_frame %dx%d (JPEG of %.0f KiB), %d frames x %d interleaved rounds: "
              "through the bridge %.1f frames/s; import -window %.1f frames/s; ratio %.2f (the "
              "share asks 12 frames/s)" % (w, h, size / 1024.0, frames, rounds, med(through),
                                          med(imagemagick), med(through) / med(imagemagick)))


if __name__ == "__main__":
    main()
