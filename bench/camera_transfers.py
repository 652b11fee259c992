#!/usr/bin/python3
"""Camera roads through the real program on loopback: a large upload by curl to its FTP server
beside vsftpd receiving the same file from the same client in the same run, five lftp clients
at once, a small STOR by curl to "ftp:processing", and the close of a JPEG in the hot folder to
"hotfolder:file_detected".

camera_transfers.py --exe PATH [--smoke]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from zelvio_client import App  # noqa: E402
from ports import free_port  # noqa: E402


def curl_upload(url, path, user=None):
    cmd = ["curl", "-sS", "-T", path, url, "-w", "%{speed_upload}"]
    if user:
        cmd[1:1] = ["--user", user]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return float(out) / 1e6


def vsftpd(root, port):
    up = os.path.join(root, "ftp", "up")
    os.makedirs(up)
    os.chmod(os.path.join(root, "ftp"), 0o555)
    os.chmod(up, 0o777)
    conf = os.path.join(root, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nanonymous_enable=YES\nlocal_enable=NO\n"
                "write_enable=YES\nanon_upload_enable=YES\nanon_root=%s\nrun_as_launching_user=YES\n"
                "pasv_enable=YES\npasv_address=127.0.0.1\nseccomp_sandbox=NO\nbackground=NO\n"
                % (port, os.path.join(root, "ftp")))
    p = subprocess.Popen(["vsftpd", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return p


def wait_event(bridge, name, timeout=60):
    return bridge.wait_event(name, timeout=timeout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    size_mb = 10 if a.smoke else 200
    rounds = 1 if a.smoke else 3
    work = tempfile.mkdtemp(prefix="zelvio-bench-cam-")
    port, vport = free_port(), free_port()
    env = {"ZELVIO_FTP_LISTEN": "127.0.0.1:%d" % port, "ZELVIO_FTP_PASSIVE_PORTS": "0-0",
           "ZELVIO_FTP_ROUTE_PROBE": "127.0.0.1:9"}
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(size_mb * 1024 * 1024))
    server = vsftpd(work, vport)
    try:
        with App(root=os.path.join(work, "app"), env=env, exe=a.exe) as app:
            b = app.bridge
            b.call("catalog_create", {"params": {"path": os.path.join(work, "cat")}})
            pid = b.call("patient_create", {"params": {"nom": "Bench", "prenom": "Ftp"}})
            sid = b.call("session_create", {"params": {"patientId": pid, "title": "Bench"}})
            login = b.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
            user = "%s:%s" % (login["username"], login["password"])
            ours, theirs = [], []
            for i in range(rounds):
                ours.append(curl_upload("ftp://127.0.0.1:%d/big_%d.bin" % (port, i), big, user))
                theirs.append(curl_upload("ftp://127.0.0.1:%d/up/big_%d.bin" % (vport, i), big))
            o, t = max(ours), max(theirs)
            print("ftp upload %d MB by curl: zelvio %.0f MB/s, vsftpd %.0f MB/s, ratio %.2f" % (size_mb, o, t, o / t))

            # Five lftp clients at once, each with its own files.
            per = 2 if a.smoke else 8
            dirs = []
            for c in range(5):
                d = os.path.join(work, "client%d" % c)
                os.makedirs(d)
                for k in range(per):
                    with open(os.path.join(d, "c%d_%d.bin" % (c, k)), "wb") as f:
                        f.write(os.urandom(4 * 1024 * 1024))
                dirs.append(d)
            t0 = time.time()
            procs = [subprocess.Popen(["lftp", "-c", "set ftp:ssl-allow no; open -u %s,%s -p %d 127.0.0.1; mirror -R %s /m%d"
                                       % (login["username"], login["password"], port, d, i)],
                                      stdout=subprocess.DEVNULL) for i, d in enumerate(dirs)]
            for p in procs:
                p.wait()
            secs = time.time() - t0
            print("ftp 5 lftp clients, %d x 4 MB each: %.0f MB/s together" % (per, 5 * per * 4 / secs))

            # A whole small STOR by curl (start of the client to "ftp:processing"): the client's
            # start, the upload, the completeness check and the hand-off.
            subprocess.run(["convert", "-size", "640x480", "gradient:red-blue", "jpg:" + os.path.join(work, "p.jpg")],
                           check=True)
            lat = []
            for i in range(3 if a.smoke else 10):
                while not b.events.empty():
                    b.events.get()
                t1 = time.time()
                subprocess.run(["curl", "-sS", "--user", user, "-T", os.path.join(work, "p.jpg"),
                                "ftp://127.0.0.1:%d/lat_%d.jpg" % (port, i)], check=True)
                wait_event(b, "ftp:processing")
                lat.append((time.time() - t1) * 1000)
            lat.sort()
            print("ftp curl STOR of a 640x480 JPEG to ftp:processing: median %.1f ms, max %.1f ms"
                  % (lat[len(lat) // 2], lat[-1]))
            b.call("ftp_stop_server")

            # Hot folder: close of a JPEG to "hotfolder:file_detected".
            watch = os.path.join(work, "watch")
            os.makedirs(watch)
            b.call("hotfolder_start", {"watchPath": watch, "sessionId": sid, "patientId": pid})
            n = 3 if a.smoke else 10
            pictures = []
            for i in range(n):
                src = os.path.join(work, "h_%d.jpg" % i)
                subprocess.run(["convert", "-size", "640x480", "gradient:rgb(%d,0,0)-blue" % (i * 20), "jpg:" + src],
                               check=True)
                with open(src, "rb") as f:
                    pictures.append(f.read())
            lat = []
            for i in range(n):
                while not b.events.empty():
                    b.events.get()
                with open(os.path.join(watch, "h_%d.jpg" % i), "wb") as f:
                    f.write(pictures[i])
                t1 = time.time()
                b.wait_event("hotfolder:file_detected", timeout=60)
                lat.append((time.time() - t1) * 1000)
                b.wait_event("hotfolder:file_complete", timeout=60)
            lat.sort()
            print("hot folder close to hotfolder:file_detected: median %.1f ms, max %.1f ms" % (lat[len(lat) // 2], lat[-1]))
            b.call("hotfolder_stop")
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
