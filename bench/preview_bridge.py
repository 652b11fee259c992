#!/usr/bin/python3
"""The preview engine through the real program's headless bridge, on whatever Vulkan device the
machine has (Mesa's software device in CI):
- preview_pane_set_source to "preview-source-ready" for a 2048-px proxy;
- frames per second fetched at 1280 × 720 and 1920 × 1080 from the proxy and from a resident
  24-MP original, with the engine's X-Render-Ms beside the whole round trip (the rest is the
  bridge: base64 and the socket);
- the share of 204 answers when 50 requests for one pane are sent without waiting;
- the upgrade to a 45-MP JPEG original and to a DNG original (through the RAW decoder program):
  time to "preview-source-ready" and the program's peak memory, and the time set_source spends on
  the engine thread reading the DNG's size through the RAW decoder program.

preview_bridge.py --exe PATH --raw-decoder PATH [--smoke]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import zelvio_client  # noqa: E402
from ingest_proxy import write_jpeg  # noqa: E402


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def frame_url(pane, seq, sw, sh, ow, oh, proxy_tier):
    return ("preview://localhost/frame?pane=%s&seq=%d&sx=0&sy=0&sw=%s&sh=%s&ow=%d&oh=%d%s"
            % (pane, seq, sw, sh, ow, oh, "&tier=proxy" if proxy_tier else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--raw-decoder", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zelvio-bench-preview-")
    proxy_side = 512 if args.smoke else 2048
    orig24 = (1200, 800) if args.smoke else (6000, 4000)
    orig45 = (1600, 1067) if args.smoke else (8256, 5504)
    dng_size = (1200, 800) if args.smoke else (6000, 4000)
    frames = 3 if args.smoke else 30
    try:
        proxy = os.path.join(work, "proxy.jpg")
        write_jpeg(proxy, proxy_side, proxy_side * 2 // 3)
        o24, o45 = os.path.join(work, "o24.jpg"), os.path.join(work, "o45.jpg")
        write_jpeg(o24, *orig24)
        write_jpeg(o45, *orig45)
        dng = os.path.join(work, "o.dng")
        import raw_decode
        raw_decode.write_scene(dng, *dng_size)

        app = zelvio_client.App(root=os.path.join(work, "app"),
                                env={"LP_NUM_THREADS": "4",
                                     "ZELVIO_RAW_DECODER_EXE": args.raw_decoder},
                                exe=args.exe)
        b = app.bridge
        try:
            t0 = time.perf_counter()
            b.call("preview_pane_set_source", {"pane": "p", "photoId": "x", "proxyPath": proxy,
                                               "originalPath": o24})
            b.wait_event("preview-source-ready", timeout=120)
            print("set_source to preview-source-ready, %d-px proxy: %.1f ms"
                  % (proxy_side, (time.perf_counter() - t0) * 1000))

            seq = [0]

            def fetch(sw, sh, ow, oh, proxy_tier):
                seq[0] += 1
                return b.fetch(frame_url("p", seq[0], sw, sh, ow, oh, proxy_tier), timeout=300)

            # Zoomed in: the first frame asks for the original.
            fetch(640, 360, 1280, 720, False)
            b.wait_event("preview-source-ready", timeout=300, pred=lambda p: p["kind"] == "original")
            for ow, oh in ((1280, 720), (1920, 1080)):
                for kind, proxy_tier, sw in (("proxy", True, proxy_side), ("original", False, ow / 2)):
                    renders, trips = [], []
                    for _ in range(frames):
                        t = time.perf_counter()
                        a = fetch(sw, sw * oh / ow, ow, oh, proxy_tier)
                        trips.append((time.perf_counter() - t) * 1000)
                        assert a["status"] == 200 and a["headers"]["X-Source-Kind"] == kind, a["status"]
                        renders.append(int(a["headers"]["X-Render-Ms"]))
                    trip = statistics.median(trips)
                    print("frame %dx%d from the %s: %.1f fps through the bridge (median %.1f ms), "
                          "X-Render-Ms median %d, bridge and base64 %.1f ms"
                          % (ow, oh, kind, 1000 / trip, trip, statistics.median(renders),
                             trip - statistics.median(renders)))

            ids = [b.send({"fetch": frame_url("p", seq[0] + 1 + i, proxy_side, proxy_side * 9 // 16,
                                              1280, 720, True)}) for i in range(50)]
            seq[0] += 50
            stale = sum(1 for i in ids if b.wait(i, 300)["status"] == 204)
            print("burst of 50 requests for one pane: %d answered 204 (%.0f %%)" % (stale, stale * 2))

            for name, path in (("%.0f-MP JPEG" % (orig45[0] * orig45[1] / 1e6), o45),
                               ("%.0f-MP DNG" % (dng_size[0] * dng_size[1] / 1e6), dng)):
                pane = "u" + name[:2]
                t = time.perf_counter()
                b.call("preview_pane_set_source", {"pane": pane, "photoId": pane, "proxyPath": proxy,
                                                   "originalPath": path})
                set_ms = (time.perf_counter() - t) * 1000
                b.call("preview_pane_set_active", {"pane": pane})
                t = time.perf_counter()
                b.fetch(frame_url(pane, 1, 640, 360, 1280, 720, False),
                        timeout=300)
                b.wait_event("preview-source-ready", timeout=600,
                             pred=lambda p, pane=pane: p["kind"] == "original" and p["pane"] == pane)
                print("upgrade to a %s original: %.0f ms, program peak %.0f MiB; set_source on the "
                      "engine thread %.1f ms" % (name, (time.perf_counter() - t) * 1000,
                                                 peak_kib(app.proc.pid) / 1024, set_ms))
                b.call("preview_pane_close", {"pane": pane})
        finally:
            app.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
