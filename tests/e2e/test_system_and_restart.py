"""System information, disk space, the file-manager request and the restart, through the bridge."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from zelvio_client import App, Bridge, CommandError, EXE

SYSTEM_INFO_KEYS = {
    "cpuName", "cpuCores", "totalRamGb", "gpuName", "gpuBackend", "gpuType", "osName",
    "hostName", "catalogDiskFreeGb", "catalogDiskTotalGb",
}
DEEP_LINK = "zelvio://patient?id=42"


def os_release():
    values = {}
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    key, sep, value = line.strip().partition("=")
                    if sep:
                        values[key] = value.strip('"').strip("'")
            return values
        except FileNotFoundError:
            continue
    return values


def alive(pid):
    """True while the process runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def processes_with_env(entry):
    """Pids of our processes whose environment holds `entry` (KEY=VALUE)."""
    found = []
    needle = entry.encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if needle in f.read().split(b"\0") and alive(int(name)):
                    found.append(int(name))
        except OSError:
            continue
    return found


def second_launch(app):
    """Starts the program again with a deep link, without a bridge; gives its exit code."""
    env = dict(app.env)
    env.pop("ZELVIO_BRIDGE", None)
    proc = subprocess.Popen([EXE, DEEP_LINK], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None  # it became the first instance itself


class SystemInfoTest(unittest.TestCase):
    def test_records_with_their_keys(self):
        with App() as app:
            info = app.bridge.call("get_system_info")
            self.assertEqual(set(info), SYSTEM_INFO_KEYS)
            # No GPU initialised and no catalogue open yet.
            for key in ("gpuName", "gpuBackend", "gpuType", "catalogDiskFreeGb", "catalogDiskTotalGb"):
                self.assertIsNone(info[key], key)
            self.assertIsInstance(info["cpuName"], str)
            self.assertTrue(info["cpuName"].strip())
            self.assertIsInstance(info["cpuCores"], int)
            self.assertGreaterEqual(info["cpuCores"], 1)
            with open("/proc/meminfo") as f:
                kib = next(int(l.split()[1]) for l in f if l.startswith("MemTotal:"))
            self.assertAlmostEqual(info["totalRamGb"], round(kib * 1024 / 2**30, 1), places=6)
            self.assertEqual(info["hostName"], socket.gethostname())
            rel = os_release()
            self.assertEqual(info["osName"], rel.get("PRETTY_NAME") or rel.get("NAME"))
            app.wait_log("[zelvio_lib::system_info][INFO] [System] CPU: %s (" % info["cpuName"])
            app.wait_log(" cœurs) | RAM installée: %g GB | OS: %s " % (info["totalRamGb"], rel.get("NAME", "?")))

            status = app.bridge.call("disk_space_status")
            self.assertEqual(set(status), {"free", "low"})
            self.assertIsInstance(status["free"], int)
            # The data folders and the home all lie in the test's temporary root.
            st = os.statvfs(app.home)
            expected = st.f_bfree * st.f_frsize
            self.assertLess(abs(status["free"] - expected), 64 * 2**20)
            self.assertEqual(status["low"], status["free"] < 2**30)

    def test_gpu_and_catalogue_disk_once_they_exist(self):
        with App() as app:
            app.bridge.call("init_gpu", timeout=120)
            catalog = os.path.join(app.root, "Catalogue")
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
            info = app.bridge.call("get_system_info")
            self.assertEqual(info["gpuBackend"], "Vulkan")
            self.assertTrue(info["gpuName"])
            self.assertIn(info["gpuType"], {"intégré", "dédié", "virtuel", "logiciel (CPU)", "autre"})
            st = os.statvfs(catalog)
            self.assertAlmostEqual(info["catalogDiskTotalGb"], st.f_blocks * st.f_frsize / 2**30, delta=0.2)


class ExplorerTest(unittest.TestCase):
    def test_headless_request_is_recorded(self):
        with App(env={"ZELVIO_HEADLESS_OPEN": "1"}) as app:
            folder = os.path.join(app.root, "Photos, cabinet")
            os.makedirs(folder)
            photo = os.path.join(folder, "img 1.jpg")
            with open(photo, "wb") as f:
                f.write(b"x")
            self.assertIsNone(app.bridge.call("open_in_explorer", {"path": photo}))
            self.assertIsNone(app.bridge.call("open_in_explorer", {"path": folder}))
            app.wait_log("[Explorer] Affichage enregistré (sans bureau) : reveal " + photo)
            recorded = app.bridge.call("plugin:shell|recorded")
            self.assertEqual(recorded, [{"kind": "reveal", "target": photo},
                                        {"kind": "folder", "target": folder}])
            with self.assertRaises(CommandError) as e:
                app.bridge.call("open_in_explorer", {})
            self.assertIn("missing required key path", str(e.exception))

            self.assertTrue(app.bridge.call("path_exists", {"path": photo}))
            self.assertTrue(app.bridge.call("path_exists", {"path": folder}))
            self.assertFalse(app.bridge.call("path_exists", {"path": os.path.join(folder, "absent")}))
            self.assertFalse(app.bridge.call("path_exists", {"path": ""}))


class RestartTest(unittest.TestCase):
    def test_restart_ends_with_zero_and_the_new_process_is_the_first_instance(self):
        app = App(bridge_env=True)
        new_pids = []
        try:
            old_pid = app.proc.pid
            self.assertIsNotNone(app.bridge.call("get_system_info"))
            call_id = app.bridge.send({"cmd": "restart_app", "args": {}})
            self.assertEqual(app.proc.wait(30), 0)
            # No answer went out, and our connection ended with the old process: the new one
            # did not inherit it.
            app.bridge._reader.join(10)
            self.assertFalse(app.bridge._reader.is_alive())
            self.assertNotIn(call_id, app.bridge._answers)

            new_bridge = Bridge(app.socket_path)
            try:
                info = new_bridge.call("get_system_info")
                self.assertEqual(set(info), SYSTEM_INFO_KEYS)
                new_pids = processes_with_env("ZELVIO_BRIDGE=" + app.socket_path)
                self.assertEqual(len(new_pids), 1, new_pids)
                self.assertNotEqual(new_pids[0], old_pid)

                # A further launch is handed to the new process.
                self.assertEqual(second_launch(app), 0)
                self.assertEqual(new_bridge.wait_event("deep-link://new-url", timeout=10), [DEEP_LINK])
                self.assertTrue(alive(new_pids[0]))
            finally:
                new_bridge.close()
        finally:
            for pid in new_pids or processes_with_env("ZELVIO_BRIDGE=" + app.socket_path):
                os.kill(pid, signal.SIGTERM)
                deadline = time.time() + 10
                while alive(pid) and time.time() < deadline:
                    time.sleep(0.05)
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            app.stop()

    def test_failed_restart_keeps_the_single_instance_registration(self):
        root = None
        app = None
        try:
            root = tempfile.mkdtemp(prefix="zelvio-e2e-")
            exe = os.path.join(root, "bin", "zelvio")
            os.makedirs(os.path.dirname(exe))
            shutil.copy2(EXE, exe)
            app = App(root=root, exe=exe)
            # The running program's file is gone: the new process cannot be started.
            os.remove(exe)
            with self.assertRaises(CommandError) as e:
                app.bridge.call("restart_app")
            self.assertEqual(str(e.exception), "No such file or directory (os error 2)")
            self.assertIsNone(app.proc.poll())
            self.assertEqual(set(app.bridge.call("get_system_info")), SYSTEM_INFO_KEYS)

            # Still the first instance: a further launch is handed to it.
            self.assertEqual(second_launch(app), 0)
            self.assertEqual(app.bridge.wait_event("deep-link://new-url", timeout=10), [DEEP_LINK])
        finally:
            if app:
                app.stop()
            if root:
                shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
