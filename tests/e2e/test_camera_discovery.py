"""Sony and Canon discovery through the real program. The searches run in a network namespace
of the test's own, joined by a veth pair to a second namespace where stand-in cameras answer
SSDP and serve their descriptions over HTTP; nothing leaves the machine. The descriptions of
sony_describe come from an HTTP server on loopback."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# The whole module runs inside a private network namespace (user namespace as root).
if os.environ.get("ZELVIO_IN_NETNS") != "1":
    if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        raise unittest.SkipTest("no network namespaces here")
    os.environ["ZELVIO_IN_NETNS"] = "1"
    os.chdir(HERE)
    os.execvp("unshare", ["unshare", "-rn", sys.executable, "-m", "unittest", "-v", "test_camera_discovery"])

from zelvio_client import App, CommandError  # noqa: E402

SONY_ST = "urn:schemas-sony-com:service:DigitalImaging:1"
CANON_SERVICE = "urn:schemas-canon-com:service:ICPO-CameraControlAPIService:1"


def sh(*cmd):
    subprocess.run(cmd, check=True)


def answer(status="HTTP/1.1 200 OK", **headers):
    lines = [status] + ["%s: %s" % (k.replace("_", "-"), v) for k, v in headers.items()]
    return "\r\n".join(lines) + "\r\n\r\n"


class DiscoveryInNamespacesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zelvio-ssdp-")
        sh("ip", "link", "set", "lo", "up")
        # The camera side: a namespace of its own, held open by a sleeping process.
        cls.holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        time.sleep(0.3)
        pid = str(cls.holder.pid)
        sh("ip", "link", "add", "veth-ws", "type", "veth", "peer", "name", "veth-cam")
        sh("ip", "link", "set", "veth-cam", "netns", pid)
        sh("ip", "addr", "add", "10.77.0.1/24", "dev", "veth-ws")
        sh("ip", "link", "set", "veth-ws", "up")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "veth-ws")
        cam = ["nsenter", "-t", pid, "-n"]
        for c in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", "10.77.0.2/24", "dev", "veth-cam"],
                  ["ip", "addr", "add", "10.77.0.3/24", "dev", "veth-cam"], ["ip", "link", "set", "veth-cam", "up"],
                  ["ip", "route", "add", "224.0.0.0/4", "dev", "veth-cam"]):
            sh(*cam, *c)
        cls.cam = cam
        cls.procs = []
        # Descriptions, on every address of the camera side; the server's log shows each request.
        www = os.path.join(cls.work, "www")
        os.makedirs(www)
        desc = ("<root xmlns:ns=\"urn:x\"><device><friendlyName>EOS</friendlyName><modelName>EOS R6</modelName>"
                "<serialNumber>123456</serialNumber><UDN>uuid:canon-1</UDN><ns:X_deviceNickname>Cabinet</ns:X_deviceNickname>"
                "<ns:X_accessURL>http://10.77.0.2:8080/ccapi/</ns:X_accessURL></device></root>")
        for name, body in (("desc.xml", desc), ("other.xml", desc.replace("10.77.0.2:8080", "10.77.0.3")),
                           ("noaccess.xml", "<root><modelName>X</modelName></root>")):
            with open(os.path.join(www, name), "w") as f:
                f.write(body)
        cls.http_log = open(os.path.join(cls.work, "http.log"), "w")
        cls.procs.append(subprocess.Popen(cam + [sys.executable, "-m", "http.server", "--bind", "0.0.0.0", "8080",
                                                 "--directory", www], stderr=cls.http_log, stdout=subprocess.DEVNULL))
        sony = [
            answer(LOCATION="http://10.77.0.2:8080/dd.xml", USN="uuid:sony-1::" + SONY_ST, ST=SONY_ST,
                   SERVER="Linux/4 UPnP/1.0 SonyImagingDevice/1.0"),
            answer(LOCATION="http://10.77.0.2:8080/other.xml", USN="uuid:sony-1::" + SONY_ST, ST=SONY_ST),  # again
            "HTTP/1.1 200 OK\r\nlocation: http://10.77.0.3/d.xml\r\nusn: uuid:sony-2\r\nst: " + SONY_ST + "\r\n\r\n",
            answer(status="HTTP/1.1 404 Not Found", LOCATION="http://10.77.0.2/x", USN="uuid:sony-3", ST=SONY_ST),
            answer(LOCATION="http://camera.example/x", USN="uuid:sony-4", ST=SONY_ST),
            answer(LOCATION="http://10.77.0.2:1/x", USN="uuid:sony-5", ST="urn:other", Server="x SonyImagingDevice"),
            answer(LOCATION="http://10.77.0.2:2/x", ST=SONY_ST),
        ]
        canon = [
            answer(LOCATION="http://10.77.0.2:8080/desc.xml", USN="uuid:canon-1::{st}", ST="{st}"),
            answer(LOCATION="http://10.77.0.3:8080/other.xml", USN="uuid:canon-2", ST="{st}"),
            answer(LOCATION="https://10.77.0.2:8080/desc.xml", USN="uuid:canon-3", ST="{st}"),
            answer(LOCATION="http://10.77.0.2:8080/noaccess.xml", USN="UUID:X::URN:SCHEMAS-CANON-COM:SERVICE:ICPO-CAMERACONTROLAPISERVICE:1", ST=""),
        ]
        answers = {SONY_ST: sony, CANON_SERVICE: canon, "urn:schemas-canon-com:device:ICPO-CameraControlAPIService:1": canon}
        with open(os.path.join(cls.work, "answers.json"), "w") as f:
            json.dump(answers, f)
        cls.camera = subprocess.Popen(cam + [sys.executable, os.path.join(HERE, "ssdp_camera.py"), "10.77.0.2",
                                             os.path.join(cls.work, "answers.json")],
                                      stdout=subprocess.PIPE, text=True)
        cls.procs.append(cls.camera)
        assert cls.camera.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # the HTTP server
        cls.app = App()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        for p in cls.procs + [cls.holder]:
            p.kill()
            p.wait()
        cls.http_log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_sony_scan_keeps_the_first_answer_of_each_camera(self):
        t0 = time.time()
        cams = self.app.bridge.call("sony_scan", {"windowMs": 0})
        self.assertGreaterEqual(time.time() - t0, 0.5)
        self.assertEqual(cams, [
            {"udn": "uuid:sony-1", "ip": "10.77.0.2", "location": "http://10.77.0.2:8080/dd.xml",
             "server": "Linux/4 UPnP/1.0 SonyImagingDevice/1.0"},
            {"udn": "uuid:sony-2", "ip": "10.77.0.3", "location": "http://10.77.0.3/d.xml", "server": ""},
            {"udn": "uuid:sony-5", "ip": "10.77.0.2", "location": "http://10.77.0.2:1/x", "server": "x SonyImagingDevice"},
        ])
        for cam in cams:  # a record keeps its own key order
            self.assertEqual(list(cam), ["udn", "ip", "location", "server"])
        self.assertEqual(self.app.log_text().count("[sony discovery] boîtier uuid:sony-1 "), 1)

    def test_ccapi_discover_fetches_only_what_the_sender_announced(self):
        cams = self.app.bridge.call("ccapi_discover", {"timeoutMs": 100})
        self.assertEqual(cams, [{"ip": "10.77.0.2", "port": 8080, "accessUrl": "http://10.77.0.2:8080/ccapi",
                                 "serial": "123456", "udn": "uuid:canon-1", "model": "EOS R6", "nickname": "Cabinet",
                                 "interface": "veth-ws"}])
        self.assertEqual(list(cams[0]), ["ip", "port", "accessUrl", "serial", "udn", "model", "nickname",
                                         "interface"])
        self.http_log.flush()
        with open(self.http_log.name) as f:
            requests = f.read()
        self.assertEqual(requests.count("GET /desc.xml"), 1)  # both targets, one request
        self.assertNotIn("other.xml", requests)  # announced by 10.77.0.2 for another host
        self.assertIn("GET /noaccess.xml", requests)  # named by its USN alone
        log = self.app.log_text()
        self.assertIn("[CCAPI] fiche UPnP http://10.77.0.2:8080/noaccess.xml sans adresse CCAPI", log)
        self.assertIn("[CCAPI] boîtier trouvé : EOS R6 à 10.77.0.2:8080 (série 123456, via veth-ws)", log)

    def test_without_a_usable_address(self):
        with App(env={"ZELVIO_RECEIVER_INTERFACES": "lo,127.0.0.1,255.0.0.0;vEthernet (WSL),172.20.0.1,255.255.0.0"}) as a:
            with self.assertRaises(CommandError) as e:
                a.bridge.call("sony_scan", {"windowMs": 500})
            t0 = time.time()
            self.assertEqual(a.bridge.call("ccapi_discover", {"timeoutMs": 10000}), [])
            self.assertLess(time.time() - t0, 8.0)  # its 10 s of listening were not spent
        self.assertEqual(str(e.exception), "aucune interface IPv4 pour la découverte SSDP")


class Description(http.server.BaseHTTPRequestHandler):
    pages = {}

    def do_GET(self):
        status, ctype, body = self.pages.get(self.path, (404, "text/plain", b"absent"))
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def device(scpd, name="Caméra"):
    return ("<root><device><friendlyName>%s</friendlyName><UDN>uuid:sony-9</UDN>"
            "<service><SCPDURL>%s</SCPDURL></service></device></root>" % (name, scpd))


class SonyDescribeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Description)
        cls.base = "http://127.0.0.1:%d" % cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.app = App()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.shutdown()

    def describe(self, path):
        return self.app.bridge.raw("sony_describe", {"location": self.base + path})

    def test_description_cases(self):
        svc = ("<scpd><X_ServerVersion> 3.00 </X_ServerVersion><X_ModelName>ILCE-7M4</X_ModelName>"
               "<X_FirmwareVersion>2.01</X_FirmwareVersion><X_PTP_Versions>2.0</X_PTP_Versions>"
               "<X_PTP_PairingNecessity>Necessary</X_PTP_PairingNecessity><X_SSH_Support/>"
               "<X_PTP_RemoteControlSupport>enable</X_PTP_RemoteControlSupport></scpd>").encode()
        Description.pages.update({
            "/rel.xml": (200, "text/xml; charset=utf-8", device("/dd/scpd.xml").encode()),
            "/dd/scpd.xml": (200, "text/xml", svc),
            "/abs.xml": (200, "text/xml", device(self.base + "/dd/scpd.xml").encode()),
            "/latin.xml": (200, "text/xml; charset=ISO-8859-1", device("/dd/scpd.xml", "Boîtier").encode("latin-1")),
            "/gone.xml": (404, "text/xml", device("/dd/scpd.xml").encode()),
            "/nosvc.xml": (200, "text/xml", device("/missing.xml").encode()),
            "/noudn.xml": (200, "text/xml", b"<root><friendlyName>x</friendlyName></root>"),
            "/huge.xml": (200, "text/xml", b"<root>" + b"x" * (2 * 1024 * 1024) + b"</root>"),
        })
        got = self.describe("/rel.xml")["ok"]
        self.assertEqual(list(got), ["friendlyName", "udn", "modelName", "firmwareVersion", "serverVersion",
                                     "ptpVersions", "supportsPtpIp", "sshRequired", "pairingNecessity",
                                     "remoteControlSupport", "contentsTransferSupport", "generation", "access",
                                     "blocker"])
        self.assertEqual(got, {"friendlyName": "Caméra", "udn": "uuid:sony-9", "modelName": "ILCE-7M4",
                               "firmwareVersion": "2.01", "serverVersion": "3.00", "ptpVersions": "2.0",
                               "supportsPtpIp": True, "sshRequired": False, "pairingNecessity": "Necessary",
                               "remoteControlSupport": True, "contentsTransferSupport": None, "generation": "PtpV2",
                               "access": "pairing", "blocker": None})
        self.assertEqual(self.describe("/abs.xml")["ok"]["modelName"], "ILCE-7M4")
        self.assertEqual(self.describe("/latin.xml")["ok"]["friendlyName"], "Boîtier")
        for path, start in (("/gone.xml", "description HTTP: "), ("/nosvc.xml", "description HTTP: "),
                            ("/noudn.xml", "balise <UDN> absente"), ("/huge.xml", "description HTTP: réponse trop volumineuse")):
            err = self.describe(path).get("err", "")
            self.assertTrue(err.startswith(start), (path, err))


if __name__ == "__main__":
    unittest.main()
