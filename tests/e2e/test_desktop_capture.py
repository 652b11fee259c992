"""Capture of the main window for screen sharing, with the desktop front end on a private X
server: the frame answer's header and JPEG, as an ArrayBuffer in the page, and a minimised
window."""
import base64
import io
import struct
import time
import unittest

from PIL import Image

import desktop_x as x
from zelvio_client import App, CommandError

PLACEHOLDER = (0x12, 0x34, 0x56)


def frame(bridge):
    msg = bridge.raw("webrtc_capture_frame", {})
    if "err" in msg:
        raise CommandError(msg["err"])
    return base64.b64decode(msg["bytes"])


class MainWindowCapture(unittest.TestCase):
    def test_frames_of_the_shown_window_then_of_the_minimised_one(self):
        with App(frontend=None) as app:
            bridge = app.bridge
            bridge.wait_page()
            bridge.eval("return await window.__ZELVIO__.invoke('close_splashscreen', {});")
            wins = x.wait_windows(app.proc.pid, lambda w: "main" in w and w["main"]["viewable"])
            deadline = time.time() + 30
            while True:  # the page paints once the window is mapped
                data = frame(bridge)
                w, h = struct.unpack("<II", data[:8])
                image = Image.open(io.BytesIO(data[8:]))
                colours = image.convert("RGB").getcolors(maxcolors=1 << 20) or []
                main = max(colours)[1] if colours else None
                if main and all(abs(a - b) <= 3 for a, b in zip(main, PLACEHOLDER)):
                    break
                self.assertLess(time.time(), deadline, "placeholder never captured: %r" % (main,))
                time.sleep(0.2)
            self.assertEqual(image.format, "JPEG")
            self.assertEqual(image.size, (w, h))
            self.assertGreater(w * h, 100 * 100)
            self.assertNotIn("progressive", image.info)
            self.assertEqual(image.layer, [(1, 1, 1, 0), (2, 1, 1, 1), (3, 1, 1, 1)])  # 4:4:4
            # In the page the answer is an ArrayBuffer of the same shape.
            head = bridge.eval("const b = await window.__ZELVIO__.invoke('webrtc_capture_frame');"
                               "return [b instanceof ArrayBuffer, Array.from(new Uint8Array(b, 0, 10))];")
            self.assertTrue(head[0])
            self.assertEqual(bytes(head[1][8:10]), b"\xff\xd8")
            self.assertEqual(struct.unpack("<II", bytes(head[1][:8])), (w, h))

            x._out("xdotool", "windowminimize", str(wins["main"]["id"]))
            deadline = time.time() + 30
            while True:
                try:
                    frame(bridge)
                except CommandError as e:
                    self.assertEqual(str(e), "Fenêtre Zelvio réduite")
                    break
                self.assertLess(time.time(), deadline, "the window never reported minimised")
                time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
