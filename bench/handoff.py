#!/usr/bin/python3
"""Handing photos on, through the real program's bridge, beside the tool a user would pick.

handoff.py --exe PATH [--smoke] [--rounds N] [--count N] [--only web|original|pdf]
- export of 20 photos of 24 megapixels (JPEG) with the built-in web recipe (long edge 2048,
  quality 85), from the call to the last item's end, against vipsthumbnail -s 2048x2048 under
  xargs -P (one process a core), with the machine's load before each pair;
- the program's peak resident memory above its own before the run, for a web export of all 40,
  against its bound: the renders ahead of their turn hold at most half of the memory available
  when the run starts, whatever the cores; 160 MiB more covers the render in its turn, the files
  being written and the allocator's slack (the run fails when the peak passes it);
- export of the same photos with the "original" recipe, against cp, with what each photo costs
  above cp's time for it;
- the evolution report (pdf_export_evolution) of 20 of them, against img2pdf of the same files;
ours and the anchor in turn, medians of the rounds, the peak resident memory of each side (ours:
the program's peak during the run; the anchor: the sum over its processes, sampled), and for the
web export the durable-write limit (ours syncs each photo it writes: the same output bytes
written and synced file after file on the same disk; the report is not synced, made again at
will).
--smoke uses 4 photos of 1200 x 800 (all of them in every comparison) and one round.
Run it with the system's Python (/usr/bin/python3, as its first line says), which has PIL; each
pair of rounds prints the machine's load before it.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from reports import peak_rss_kib  # noqa: E402
from durable import durable_write_seconds  # noqa: E402


def noisy_jpeg(path, w, h, seed):
    """A photo-like JPEG: smooth colour with grain, so that neither side has it easy."""
    base = Image.linear_gradient("L").rotate(seed * 37).resize((w, h))
    grain = [Image.effect_noise((w, h), 18 + seed) for _ in range(3)]
    Image.merge("RGB", [Image.blend(base, g, 0.3) for g in grain]).save(path, quality=90)


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


class Sampler:
    """The largest sum of resident memory over a process and its descendants, every 10 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, sum(rss_kib(p) for p in tree(self.pid)))
            time.sleep(0.01)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def anchor(args):
    t = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    s = Sampler(p.pid)
    rc = p.wait()
    elapsed = time.perf_counter() - t
    peak = s.end()
    assert rc == 0, args
    return elapsed, peak


def program_peak_reset(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # the peak resident size starts again from the current one


def mem_available_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def export_run(app, ids, recipe, folder):
    """Seconds from export_start to the last item's end, and the program's peak RSS (KiB)."""
    b = app.bridge
    while not b.events.empty():
        b.events.get()
    program_peak_reset(app.proc.pid)
    t = time.perf_counter()
    items = b.call("export_start", {"input": {"photoIds": ids, "recipeIds": [recipe],
                                              "outputFolder": folder}})
    left = set(items)
    while left:
        e = b.wait_event("export_status", timeout=900,
                         pred=lambda p: p["queueItemId"] in left and p["status"] != "processing")
        assert e["status"] == "completed", e
        left.discard(e["queueItemId"])
    elapsed = time.perf_counter() - t
    b.call("export_queue_clear")
    return elapsed, peak_rss_kib(app.proc.pid)


def queue_peak(app, ids, out):
    """One web export of every photo: the program's peak above its resident size before it."""
    idle = rss_kib(app.proc.pid)
    available = mem_available_kib()
    bound = available // 2 + 160 * 1024
    at = load()
    elapsed, peak = export_run(app, ids, "recipe_jpeg_web", out)
    shutil.rmtree(out)
    print("export web recipe, queue of %d photos: %.3f s, peak %.0f MiB above %.0f MiB before "
          "(bound %.0f MiB: half of %.0f MiB available, + 160), %d cores, load %s"
          % (len(ids), elapsed, (peak - idle) / 1024, idle / 1024, bound / 1024,
             available / 1024, os.cpu_count() or 1, at))
    assert peak - idle <= bound, "peak above its bound"


def evolution_run(app, photos, out):
    program_peak_reset(app.proc.pid)
    config = {"title": "Suivi", "patientName": "P", "date": "01/01/2026", "outputPath": out}
    t = time.perf_counter()
    app.bridge.call("pdf_export_evolution", {"config": config, "sessions": [],
                                             "photos": [{"path": p, "date": "d"} for p in photos]},
                    timeout=900)
    return time.perf_counter() - t, peak_rss_kib(app.proc.pid)


def report(title, ours, theirs, name, above_idle=False, per_item=None, loads=None, limit=None):
    om, tm = statistics.median(t for t, _ in ours), statistics.median(t for t, _ in theirs)
    orss, trss = max(m for _, m in ours), max(m for _, m in theirs)
    # Rounds run ours then theirs in turn: the ratio of each pair shows the spread under load.
    ratios = [o / t for (o, _), (t, _) in zip(ours, theirs)]
    extra = "" if per_item is None else ", %.1f ms a photo above %s" % ((om - tm) * 1e3 / per_item,
                                                                       name)
    print("%s: ours %.3f s (peak %.0f MiB%s), %s %.3f s (peak %.0f MiB), ratio %.2f "
          "(rounds %.2f to %.2f)%s; rounds %s / %s"
          % (title, om, orss / 1024, " above idle" if above_idle else "", name, tm, trss / 1024,
             om / tm, min(ratios), max(ratios), extra, " ".join("%.3f" % t for t, _ in ours),
             " ".join("%.3f" % t for t, _ in theirs)))
    if limit:
        print("  durable limit %.3f s (rounds %s), ours / limit %.2f"
              % (statistics.median(limit), " ".join("%.3f" % t for t in limit),
                 om / statistics.median(limit)))
    if loads:
        print("  load before each pair: %s" % "; ".join("%.2f (%s)" % (r, l)
                                                       for r, l in zip(ratios, loads)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--count", type=int, help="photos (40; 4 with --smoke)")
    ap.add_argument("--only", choices=["web", "original", "pdf"],
                    help="one of the three comparisons alone")
    args = ap.parse_args()
    zelvio_client.EXE = os.path.abspath(args.exe)
    count, (w, h) = (4, (1200, 800)) if args.smoke else (40, (6000, 4000))
    count = args.count or count
    rounds = 1 if args.smoke else args.rounds
    cores = os.cpu_count() or 1
    print("load %s" % open("/proc/loadavg").read().strip())

    work = tempfile.mkdtemp(prefix="zelvio-bench-handoff-")
    app = zelvio_client.App(root=os.path.join(work, "app"))
    try:
        b = app.bridge
        catalog = os.path.join(work, "Catalogue")
        b.call("catalog_create", {"params": {"path": catalog}})
        pid = b.call("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
        sid = b.call("session_create", {"params": {"patientId": pid, "title": "Bench"}})
        src = os.path.join(work, "photos")
        os.makedirs(src)
        distinct = [os.path.join(src, "model%d.jpg" % k) for k in range(min(4, count))]
        for k, path in enumerate(distinct):
            noisy_jpeg(path, w, h, k)
        files, ids = [], []
        for i in range(count):
            path = os.path.join(src, "p%03d.jpg" % i)
            shutil.copy(distinct[i % len(distinct)], path)
            files.append(path)
            ids.append("h%d" % i)
            zelvio_client.catalog_sql(catalog, "INSERT INTO photos (id, session_id, proxy_path, "
                                      "raw_path, original_filename) VALUES (?, ?, ?, ?, ?)",
                                      (ids[-1], sid, path, path, "p%03d.jpg" % i))
        for path in distinct:
            os.remove(path)
        size = sum(os.path.getsize(f) for f in files)
        print("%d photos of %dx%d, %.0f MiB" % (count, w, h, size / 2**20))
        time.sleep(1)  # the program's own start-up work settles

        web, vips, orig, cp, pdf, img2pdf, loads, pdf_loads = [], [], [], [], [], [], [], []
        web_limit = []
        report_photos = files[:20]
        web_ids, web_files = ids[:20], files[:20]
        pdf_out = os.path.join(work, "report.pdf")
        wanted = {args.only} if args.only else {"web", "original", "pdf"}
        for r in range(rounds):
            if "web" in wanted:
                out = os.path.join(work, "web%d" % r)
                loads.append(load())
                web.append(export_run(app, web_ids, "recipe_jpeg_web", out))
                web_limit.append(durable_write_seconds(
                    [os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs], work))
                shutil.rmtree(out)
                os.makedirs(out)
                vips.append(anchor(["sh", "-c", "printf '%s\\n' \"$@\" | xargs -P {} -n 1 "
                                    "vipsthumbnail -s 2048x2048 -o '{}/%s.jpg[Q=85]'"
                                    .format(cores, out), "sh"] + web_files))
                shutil.rmtree(out)
            if "original" in wanted:
                out = os.path.join(work, "orig%d" % r)
                orig.append(export_run(app, ids, "recipe_original", out))
                shutil.rmtree(out)
                os.makedirs(out)
                cp.append(anchor(["cp"] + files + [out]))
                shutil.rmtree(out)
            if "pdf" not in wanted:
                continue
            pdf_loads.append(load())
            pdf.append(evolution_run(app, report_photos, pdf_out))
            ours_size = os.path.getsize(pdf_out)
            os.remove(pdf_out)
            img2pdf.append(anchor(["img2pdf", "-o", pdf_out] + report_photos))
            theirs_size = os.path.getsize(pdf_out)
            os.remove(pdf_out)
        if web:
            report("export web recipe, %d photos" % len(web_ids), web, vips,
                   "vipsthumbnail xargs -P %d" % cores, loads=loads, limit=web_limit)
            queue_peak(app, ids, os.path.join(work, "queue"))
        if orig:
            report("export original recipe, %d photos (%.0f MiB)" % (count, size / 2**20), orig,
                   cp, "cp", per_item=count)
        if pdf:
            report("evolution report of %d photos (ours %.0f MB, img2pdf %.0f MB)"
                   % (len(report_photos), ours_size / 1e6, theirs_size / 1e6), pdf, img2pdf,
                   "img2pdf", loads=pdf_loads)
        print("load %s" % open("/proc/loadavg").read().strip())
    finally:
        app.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
