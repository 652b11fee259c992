#!/usr/bin/python3
"""The tablet downloads of the real program's port 9001 server under wrk (4 threads, 32
keep-alive connections) beside nginx serving the same bytes as static files: a thumbnail
(/remote/thumb/<id>) and the cached render of a photo (/remote/photo/<id>). Requests per second
and p99, medians of interleaved rounds, with the machine's load.

remote_routes.py --exe PATH [--smoke]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from zelvio_client import App, Bridge  # noqa: E402
import mobile_fixtures as mf  # noqa: E402
from ports import free_port  # noqa: E402
from remote_tablets import TOKEN, paired_tablet  # noqa: E402


def wrk(url, seconds, headers=()):
    cmd = ["wrk", "-t4", "-c32", "-d%ds" % seconds, "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit("wrk failed: " + out.stderr)
    if "Non-2xx" in out.stdout or "Socket errors" in out.stdout:
        raise SystemExit("wrk saw failures:\n" + out.stdout)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out.stdout).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out.stdout)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    return rps, p99


def nginx(root, port, workers="auto"):
    """nginx serving root/files on the port; as root it reads them as root too (the files sit in
    a private temporary folder)."""
    conf = os.path.join(root, "nginx.conf")
    user = "user root;" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(user + "daemon off; worker_processes %s; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events { worker_connections 1024; }\n"
                "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
                "  client_body_temp_path %s/tmp; proxy_temp_path %s/tmp; fastcgi_temp_path %s/tmp;\n"
                "  uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;\n"
                "  server { listen 127.0.0.1:%d; root %s/files; } }\n"
                % ((workers,) + (root,) * 7 + (port, root)))
    os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
    p = subprocess.Popen(["nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mf.wait_port(port)
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    if not shutil.which("wrk") or not shutil.which("nginx"):
        print("remote_routes: wrk or nginx missing (scripts/deps.sh installs them)")
        return
    seconds = 1 if args.smoke else 5
    rounds = 1 if args.smoke else 5
    root = tempfile.mkdtemp(prefix="zelvio-bench-routes-")
    files = os.path.join(root, "files")
    os.makedirs(files)
    thumb = os.path.join(files, "t1.jpg")
    with open(thumb, "wb") as f:  # a thumbnail's size
        f.write(b"\xff\xd8" + os.urandom(30 * 1024) + b"\xff\xd9")
    source = os.path.join(root, "source.jpg")
    subprocess.run(["convert", "-size", "3000x2000", "plasma:fractal", "-quality", "90", source], check=True)
    paired_tablet(os.path.join(root, "app"))
    port, http_port = free_port(), free_port()
    app = App(root=os.path.join(root, "app"), exe=args.exe, wait_ready=False,
              env={"ZELVIO_MOBILE_SERVER_BIND": "127.0.0.1:%d" % port})
    server = None
    try:
        app.bridge = Bridge(app.socket_path, timeout=180)
        mf.wait_port(port)
        b = app.bridge
        b.call("catalog_create", {"params": {"path": os.path.join(root, "cat")}})
        pid = b.call("patient_create", {"params": {"nom": "Bench", "prenom": "Routes"}})
        sid = b.call("session_create", {"params": {"patientId": pid, "title": "Bench"}})
        photo = b.call("ingest_import_files", {"paths": [source], "patientId": pid, "sessionId": sid},
                       timeout=600)[0]["id"]
        b.call("remote_publish", {"message": {"type": "gallery", "payload": {"photos": [
            {"id": "p1", "thumb": thumb}, {"id": photo}]}}})
        ours_thumb = "http://127.0.0.1:%d/remote/thumb/p1" % port
        ours_photo = "http://127.0.0.1:%d/remote/photo/%s?seq=1" % (port, photo)
        req = urllib.request.Request(ours_photo, headers={"x-zelvio-token": TOKEN})
        with urllib.request.urlopen(req, timeout=120) as r:  # renders it once, into the cache
            rendered = r.read()
        with open(os.path.join(files, "photo.jpg"), "wb") as f:
            f.write(rendered)
        server = nginx(root, http_port)
        token = ["x-zelvio-token: " + TOKEN]
        cases = [("thumbnail, 30 KiB", ours_thumb, "http://127.0.0.1:%d/t1.jpg" % http_port),
                 ("cached photo render, %d KiB" % (len(rendered) // 1024), ours_photo,
                  "http://127.0.0.1:%d/photo.jpg" % http_port)]
        figures = {}
        for _ in range(rounds):
            for name, ours, theirs in cases:
                figures.setdefault((name, "ours"), []).append(wrk(ours, seconds, token))
                figures.setdefault((name, "nginx"), []).append(wrk(theirs, seconds))
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        for name, _, _ in cases:
            o, t = figures[(name, "ours")], figures[(name, "nginx")]
            orps, op99 = statistics.median(x[0] for x in o), statistics.median(x[1] for x in o)
            trps, tp99 = statistics.median(x[0] for x in t), statistics.median(x[1] for x in t)
            print("GET %s, wrk -t4 -c32 keep-alive: %.0f req/s, p99 %.2f ms (nginx static %.0f req/s, "
                  "p99 %.2f ms; ratio %.2f; load %s)" % (name, orps, op99, trps, tp99, orps / trps, load))
    finally:
        if server:
            server.terminate()
            server.wait()
        app.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
