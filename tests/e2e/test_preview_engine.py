"""The preview engine through the real program: the pane commands, and frames and histograms
fetched from the `preview` scheme through the bridge, on the machine's Vulkan device (Mesa's
software device where there is no GPU) and with no Vulkan driver at all."""
import os
import shutil
import subprocess
import tempfile
import unittest

from zelvio_client import App, CommandError

CONVERT = "/usr/bin/convert"
FIXED = ["Access-Control-Allow-Origin", "Access-Control-Expose-Headers", "Cache-Control"]
FRAME_HEADERS = ["Content-Type", "X-Frame-Seq", "X-Src-Rect", "X-Out", "X-Source-Kind",
                 "X-Source-Scale", "X-Proxy-Dims", "X-Upgrade-Pending", "X-Version",
                 "X-Render-Ms", "X-Mip", "X-Apron"]


def make_proxy(path, w, h):
    subprocess.run([CONVERT, "-size", "%dx%d" % (w, h), "gradient:#204080-#e0c040",
                    "-quality", "95", path], check=True)


class PreviewEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-preview-")
        cls.proxy = os.path.join(cls.root, "proxy.jpg")
        make_proxy(cls.proxy, 320, 240)
        cls.app = App(root=os.path.join(cls.root, "app"), env={"LP_NUM_THREADS": "4"})
        cls.bridge = cls.app.bridge
        info = cls.bridge.raw("preview_pane_set_source",
                              {"pane": "main", "photoId": "p1", "proxyPath": cls.proxy})
        cls.info = info
        cls.ready = cls.bridge.wait_event("preview-source-ready", timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def fetch(self, path_query):
        return self.bridge.fetch("preview://localhost" + path_query)

    def assert_text(self, answer, status, body):
        self.assertEqual(answer["status"], status, answer)
        self.assertEqual(answer["body"].decode(), body)
        self.assertEqual(list(answer["headers"].keys()), FIXED + ["Content-Type"])
        self.assertEqual(answer["headers"]["Content-Type"], "text/plain; charset=utf-8")

    def test_set_source_answer_and_event(self):
        self.assertEqual(list(self.info["ok"].items()),
                         [("proxyWidth", 320), ("proxyHeight", 240), ("originalWidth", None),
                          ("originalHeight", None), ("originalUseful", False)])
        self.assertEqual(list(self.ready.items()),
                         [("kind", "proxy"), ("ok", True), ("pane", "main")])

    def test_neutral_frame_matches_the_decoded_proxy(self):
        ref = subprocess.run([CONVERT, self.proxy, "rgba:-"], check=True,
                             stdout=subprocess.PIPE).stdout
        self.bridge.call("preview_pane_set_source",
                         {"pane": "neutral", "photoId": "p2", "proxyPath": self.proxy})
        for version in (None, 1):
            if version is not None:
                self.assertIsNone(self.bridge.call("preview_pane_set_adjustments",
                                                   {"pane": "neutral", "params": {}, "version": 1}))
            a = self.fetch("/frame?pane=neutral&sx=0&sy=0&sw=320&sh=240&ow=320&oh=240")
            self.assertEqual(a["status"], 200, a)
            self.assertEqual(len(a["body"]), 320 * 240 * 4)
            worst = max(abs(x - y) for x, y in zip(a["body"], ref))
            self.assertLessEqual(worst, 2, "version %s" % version)
        self.bridge.call("preview_pane_close", {"pane": "neutral"})

    def test_frame_headers_in_order(self):
        a = self.fetch("/frame?pane=main&seq=200&sx=0&sy=0&sw=160.5&sh=120&ow=256&oh=192&hist=1")
        self.assertEqual(a["status"], 200, a)
        h = a["headers"]
        self.assertEqual(list(h.keys()), FIXED + FRAME_HEADERS)
        self.assertEqual(h["Access-Control-Allow-Origin"], "zelvio-app://localhost")
        self.assertEqual(h["Cache-Control"], "no-store")
        self.assertEqual(h["Access-Control-Expose-Headers"],
                         ", ".join(FRAME_HEADERS[1:]))
        self.assertEqual(h["X-Frame-Seq"], "200")
        self.assertEqual(h["X-Src-Rect"], "0,0,160.5,120")
        self.assertEqual(h["X-Out"], "256,192")
        self.assertEqual(h["X-Source-Kind"], "proxy")
        self.assertEqual(h["X-Source-Scale"], "0.62695")
        self.assertEqual(h["X-Proxy-Dims"], "320,240")
        self.assertEqual(h["X-Upgrade-Pending"], "0")
        self.assertRegex(h["X-Render-Ms"], r"^(0|[1-9][0-9]*)$")
        self.assertEqual(len(a["body"]), 196608)
        self.assertFalse(any("*" in v for v in h.values()))

        hist = self.fetch("/histogram?pane=main")
        self.assertEqual(hist["status"], 200)
        self.assertEqual(list(hist["headers"].keys()), FIXED + ["Content-Type"])
        text = hist["body"].decode()
        self.assertTrue(text.startswith('{"blue":['), text[:20])
        import json
        j = json.loads(text)
        self.assertEqual(list(j.keys()), ["blue", "green", "luma", "red", "totalPixels"])
        self.assertEqual(j["totalPixels"], 256 * 192)

    def test_refused_requests(self):
        missing = "paramètres frame manquants (pane, sx, sy, sw, sh, ow, oh)"
        for q in ("/frame?pane=main&sx=0&sy=0&sw=10&sh=10&ow=-640&oh=10",
                  "/frame?pane=main&sx=0&sy=0&sw=10&sh=10&ow=6.4e2&oh=10",
                  "/frame?pane=main&sx=0&sy=0&sw=10&sh=10&ow=4294967296&oh=10",
                  "/frame?sx=0&sy=0&sw=10&sh=10&ow=10&oh=10",
                  "/frame"):
            self.assert_text(self.fetch(q), 400, missing)
        self.assert_text(self.fetch("/histogram"), 400, "pane manquant")
        self.assert_text(self.fetch("/frame/"), 404, "route inconnue /frame/")
        self.assert_text(self.fetch("/FRAME"), 404, "route inconnue /FRAME")
        self.assert_text(self.fetch("/frame?pane=&sx=0&sy=0&sw=10&sh=10&ow=10&oh=10"), 404,
                         "panneau inconnu ")
        self.assert_text(self.fetch("/frame?pane=a%20b&sx=0&sy=0&sw=10&sh=10&ow=10&oh=10"), 404,
                         "panneau inconnu a%20b")
        self.assert_text(self.fetch("/frame?pane=main&sx=0&sy=0&sw=10&sh=10&ow=0&oh=10"), 400,
                         "région ou sortie vide")
        self.assert_text(self.fetch("/histogram?pane"), 404, "pas d'histogramme")

    def test_pane_commands(self):
        b = self.bridge
        self.assertIsNone(b.call("preview_prefetch_source", {"proxyPath": self.proxy}))
        self.assertIsNone(b.call("preview_pane_set_active", {"pane": "main"}))
        self.assertIsNone(b.call("preview_pane_close", {"pane": "never-opened"}))
        with self.assertRaises(CommandError) as e:
            b.call("preview_pane_set_source", {"pane": "x", "photoId": "p", "proxyPath": self.proxy,
                                               "orientation": 2147483648})
        self.assertIn("orientation", str(e.exception))
        with self.assertRaises(CommandError) as e:
            b.call("preview_pane_set_source", {"pane": "x", "photoId": "p",
                                               "proxyPath": os.path.join(self.root, "none.jpg")})
        self.assertTrue(str(e.exception).startswith("dimensions du proxy "), str(e.exception))
        panes = b.call("preview_engine_stats")["panes"]
        info = b.call("preview_pane_set_source", {"pane": "second", "photoId": "p1",
                                                  "proxyPath": self.proxy, "originalPath": None,
                                                  "orientation": None})
        self.assertEqual(info["proxyWidth"], 320)
        stats = b.raw("preview_engine_stats", {})["ok"]
        self.assertEqual(list(stats.keys()), ["panes", "sources", "residentMb", "budgetMb",
                                              "poolMb", "frames", "stale"])
        self.assertEqual(stats["panes"], panes + 1)
        self.assertEqual(stats["budgetMb"], 1024)
        self.assertIsNone(b.call("preview_pane_close", {"pane": "second"}))
        self.assertEqual(b.call("preview_engine_stats")["panes"], panes)


class PreviewWithoutGpuTest(unittest.TestCase):
    def test_frames_answer_503(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-preview-nogpu-")
        proxy = os.path.join(root, "proxy.jpg")
        make_proxy(proxy, 64, 48)
        app = App(root=os.path.join(root, "app"),
                  env={"VK_ICD_FILENAMES": "/nonexistent/no_icd.json",
                       "VK_DRIVER_FILES": "/nonexistent/no_icd.json"})
        try:
            b = app.bridge
            b.call("preview_pane_set_source", {"pane": "p", "photoId": "x", "proxyPath": proxy})
            a = b.fetch("preview://localhost/frame?pane=p&sx=0&sy=0&sw=64&sh=48&ow=64&oh=48")
            self.assertEqual(a["status"], 503, a)
            self.assertEqual(a["body"].decode(), "GPU indisponible")
            with self.assertRaises(CommandError) as e:
                b.call("init_gpu")
            self.assertEqual(str(e.exception), "Impossible d'initialiser le GPU")
            self.assertEqual(b.call("preview_engine_stats")["poolMb"], 0)
        finally:
            app.stop()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
