#!/usr/bin/python3
"""The practice-server connection's transfers against the HTTPS stand-in: a 256 MiB GET with our
pinned client beside `curl -k` (ratio); the same GET through our tunnel and the relay stand-in
beside direct (ratio), with curl through the same tunnel for what the relay stand-in bounds;
GET /healthz through the tunnel, median and p99, beside direct. Medians of interleaved rounds.

receiver_transfer.py --tool PATH [--smoke]   (--smoke: 8 MiB, 2 rounds, 20 requests)
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from practice_stand_in import PracticeServer  # noqa: E402
from relay_stand_in import Relay  # noqa: E402


def fetch(tool, fp, url, relay=None, repeat=1):
    args = [tool, "--fingerprint", fp, "--url", url, "--repeat", str(repeat)]
    if relay:
        args += ["--relay-url", relay]
    out = subprocess.run(args, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise SystemExit("receiver_fetch_tool: " + out.stderr.strip())
    return json.loads(out.stdout)


def fetch_once(tool, fp, url, size, relay=None):
    got = fetch(tool, fp, url, relay)
    if got["bytes"] != size:
        raise SystemExit("short transfer: %d of %d bytes" % (got["bytes"], size))
    return got["seconds"][0]


def curl(url, size):
    t = time.perf_counter()
    out = subprocess.run(["curl", "-sk", "--noproxy", "*", "-o", "/dev/null", "-w", "%{size_download}",
                          url], capture_output=True, text=True, check=True, timeout=900)
    elapsed = time.perf_counter() - t
    if int(out.stdout) != size:
        raise SystemExit("curl: short transfer: %s of %d bytes" % (out.stdout, size))
    return elapsed


def p99(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(0.99 * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    size = (8 if a.smoke else 256) << 20
    rounds = 2 if a.smoke else 5
    requests = 20 if a.smoke else 200
    root = tempfile.mkdtemp(prefix="zelvio-bench-receiver-")
    server = PracticeServer(root)
    relay = Relay("pump", target=server.port)
    holder = None
    try:
        blob = "/blob?size=%d" % size
        url = "https://%s%s" % (server.address, blob)
        holder = subprocess.Popen([a.tool, "--fingerprint", server.fingerprint, "--url", url,
                                   "--relay-url", relay.url, "--hold"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        tunnel_end = holder.stdout.readline().strip()
        if not tunnel_end:
            raise SystemExit("receiver_fetch_tool --hold gave no address")
        ours, by_curl, tunnelled, curl_tunnelled = [], [], [], []
        for _ in range(rounds):
            ours.append(fetch_once(a.tool, server.fingerprint, url, size))
            by_curl.append(curl(url, size))
            tunnelled.append(fetch_once(a.tool, server.fingerprint, url, size, relay.url))
            curl_tunnelled.append(curl("https://%s%s" % (tunnel_end, blob), size))
        m = {k: statistics.median(v) for k, v in (("ours", ours), ("curl", by_curl),
                                                   ("tunnel", tunnelled),
                                                   ("curl_tunnel", curl_tunnelled))}
        mib = size / (1 << 20)
        print("GET %d MiB direct (median of %d interleaved rounds): pinned client %.3f s "
              "(%.0f MiB/s), curl -k %.3f s (%.0f MiB/s); ratio ours/curl %.2f"
              % (mib, rounds, m["ours"], mib / m["ours"], m["curl"], mib / m["curl"],
                 m["ours"] / m["curl"]))
        print("GET %d MiB through the tunnel and the relay stand-in: pinned client %.3f s "
              "(%.0f MiB/s), ratio tunnel/direct %.2f; curl -k through the same tunnel %.3f s "
              "(%.0f MiB/s)" % (mib, m["tunnel"], mib / m["tunnel"], m["tunnel"] / m["ours"],
                               m["curl_tunnel"], mib / m["curl_tunnel"]))
        healthz = "https://%s/healthz" % server.address
        through, direct, by_curl = [], [], []
        for _ in range(2):  # interleaved halves
            through += fetch(a.tool, server.fingerprint, healthz, relay.url, requests // 2)["seconds"]
            direct += fetch(a.tool, server.fingerprint, healthz, None, requests // 2)["seconds"]
            by_curl += [curl(healthz, 2) for _ in range(requests // 2)]
        med = statistics.median
        print("GET /healthz, %d requests each (a new connection and TLS handshake each): through "
              "the tunnel median %.2f ms, p99 %.2f ms; direct median %.2f ms, p99 %.2f ms (ratio "
              "tunnel/direct %.2f); curl -k direct, a process each, median %.2f ms"
              % (len(through), med(through) * 1e3, p99(through) * 1e3, med(direct) * 1e3,
                 p99(direct) * 1e3, med(through) / med(direct), med(by_curl) * 1e3))
    finally:
        if holder:
            holder.stdin.close()
            holder.wait(timeout=30)
        relay.close()
        server.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
