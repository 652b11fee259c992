"""Tablets on the port 9001 server: a raw WebSocket tablet on /remote/ws, plain HTTP requests for
the routes, and readers of what the program writes."""
import json

import mobile_fixtures as mf


def python_layout(text):
    """The file as Python's json.dumps(indent=2) writes what it holds."""
    return json.dumps(json.loads(text), indent=2, ensure_ascii=False)


def jpeg_frame(data):
    """(width, height, [(h, v) sampling of each component], SOF marker) of a JPEG's first frame."""
    i = 2
    while i < len(data):
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if 0xC0 <= marker <= 0xC3:
            h, w, n = int.from_bytes(data[i + 5:i + 7], "big"), int.from_bytes(data[i + 7:i + 9], "big"), data[i + 9]
            comps = data[i + 10:i + 10 + 3 * n]
            return w, h, [(comps[k * 3 + 1] >> 4, comps[k * 3 + 1] & 15) for k in range(n)], marker
        i += 2 + length
    raise AssertionError("no frame header")


class Tablet(mf.Phone):
    """A tablet's WebSocket to /remote/ws, its token by header or by "t"."""

    def __init__(self, token=None, header=None, port=mf.PORT):
        path = "/remote/ws" + ("?t=" + token if token is not None else "")
        super().__init__(port=port, path=path, headers={"x-zelvio-token": header} if header is not None else None)

    def hello(self, v=1, role="viewer", name="Tablette A", device_id="TAB-1", features=None):
        self.send_json({"type": "hello", "payload": {
            "v": v, "deviceId": device_id, "deviceName": name, "model": "Tab S9", "os": "Android 14",
            "appVersion": "2.1", "role": role, "features": features if features is not None else []}})

    def quiet(self, seconds=1.0):
        """The text messages that came within `seconds` of each other (pings skipped)."""
        out = []
        while True:
            try:
                out.append(self.message(timeout=seconds))
            except (TimeoutError, OSError):
                return out
