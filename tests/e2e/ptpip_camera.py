"""A stand-in Nikon camera speaking PTP/IP on loopback: the command and event channels matched
by connection number, a card of objects, the AdvancedTransfer queue, scripted events and the
faults a real camera shows. It records every request it receives.

`ptpip_camera.py serve [--port N] [--held N]` runs one camera for a trial by hand: it prints
one JSON line {"addr", "pin", "cameraName", "held"} (the pictures on its card that it holds
back for the workstation), then takes a picture for each line "shoot" read on its standard
input, printing {"shot": filename}, and ends when its standard input closes."""
import argparse
import io
import json
import os
import socket
import struct
import sys
import threading
import time

if __name__ == "__main__" and os.path.exists("/usr/bin/python3") and \
        os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
    # Debian's Python has PIL, which draws the pictures.
    os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])

OK = 0x2001


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def ucs2z(text):
    return text.encode("utf-16-le") + b"\0\0"


def ptp_string(text):
    if text == "":
        return b"\0"
    units = text.encode("utf-16-le") + b"\0\0"
    return bytes([len(units) // 2]) + units


def u16_array(values):
    return u32(len(values)) + b"".join(u16(v) for v in values)


def packet(ptype, body=b""):
    return u32(8 + len(body)) + u32(ptype) + body


def device_info(model, serial, manufacturer="Nikon Corporation"):
    return (u16(100) + u32(0x0000000A) + u16(0x0100) + ptp_string("microsoft.com: 1.0") + u16(0)
            + u16_array([0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100A,
                         0x101B, 0x9010, 0x90C8])
            + u16_array([0x4002, 0x4006, 0x400D]) + u16_array([0x5001, 0xD201])
            + u16_array([]) + u16_array([0x3801]) + ptp_string(manufacturer) + ptp_string(model)
            + ptp_string("V1.00") + ptp_string(serial))


def object_info(name, size, date, fmt=0x3801):
    head = u32(0x00010001) + u16(fmt) + u16(0) + u32(size)
    head += b"\0" * (38 - len(head)) + u32(0) + b"\0" * (52 - 42)
    return head + ptp_string(name) + ptp_string(date) + ptp_string("") + ptp_string("")


class Obj:
    def __init__(self, handle, name, data, date="20250314T080509", thumb=None, folder="100NZ_8",
                 short_by=0):
        self.fresh = False
        self.handle, self.name, self.data, self.date = handle, name, data, date
        self.thumb = thumb
        self.folder = folder
        self.short_by = short_by  # bytes the camera never sends (a picture cut short)


class Camera:
    def __init__(self, name="Z 8", guid=bytes(range(0x10, 0x20)), model="Z 8", serial="3012345",
                 pin=b"\x01\x02\x03\x04\x05\x06", port=0, host="127.0.0.1"):
        self.name, self.guid, self.model, self.serial, self.pin = name, guid, model, serial, pin
        self.card = {}            # handle -> Obj, on the card when a session starts
        self.queue = []           # handles the AdvancedTransfer queue dispenses, in order
        self.layout = (1, "AckOnly")  # the accepted (data phase, parameter shape)
        self.init_fail = None     # InitFail reason for the command channel
        self.refuse = {}          # opcode -> response code
        self.silent = set()       # opcodes never answered
        self.devinfo_failures = 0  # GetDeviceInfo answered OK without data this many times
        self.split = False        # send data phases and events in small pieces
        self.requests = []        # (channel number, opcode, transaction id, data phase, params)
        self.hosts = []           # (host name, GUID) of each InitCommandRequest
        self.lock = threading.Lock()
        self.events = {}          # connection number -> event socket
        self.commands = {}
        self.next_conn = 1
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.addr = "%s:%d" % (host, self.port)
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    # ---- driving the camera ----

    def add(self, obj, listed=True, queued=True):
        """A picture on the card; `listed` False for one taken after the session started."""
        obj.fresh = not listed
        self.card[obj.handle] = obj
        if queued:
            with self.lock:
                self.queue.append(obj.handle)

    def event(self, code, txn=0, params=(), conn=None):
        body = u16(code) + u32(txn) + b"".join(u32(p) for p in params)
        data = packet(8, body)
        with self.lock:
            socks = [self.events[conn]] if conn else list(self.events.values())
        for s in socks:
            self._send(s, data)

    def close_events(self):
        with self.lock:
            socks = list(self.events.values())
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def drop_link(self):
        with self.lock:
            socks = list(self.events.values()) + list(self.commands.values())
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def ops(self, opcode=None):
        with self.lock:
            return [r for r in self.requests if opcode is None or r[1] == opcode]

    def wait_op(self, opcode, count=1, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.ops(opcode)) >= count:
                return self.ops(opcode)
            time.sleep(0.02)
        raise AssertionError("camera never received op 0x%04X x%d: %r" % (opcode, count, self.ops()))

    def close(self):
        self.running = False
        try:
            # Wakes the accepting thread, which otherwise keeps the port listening.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.drop_link()

    # ---- the wire ----

    def _send(self, s, data):
        try:
            if self.split and len(data) > 6:
                for piece in (data[:4], data[4:10], data[10:]):
                    s.sendall(piece)
                    time.sleep(0.01)
            else:
                s.sendall(data)
        except OSError:
            pass

    @staticmethod
    def _read(s, n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def _packet(self, s):
        length = struct.unpack("<I", self._read(s, 4))[0]
        rest = self._read(s, length - 4)
        return struct.unpack("<I", rest[:4])[0], rest[4:]

    def _accept(self):
        while self.running:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _serve(self, s):
        try:
            ptype, body = self._packet(s)
            if ptype == 1:
                guid = body[:16]
                end = body.index(b"\0\0", 16)
                while (end - 16) % 2:
                    end = body.index(b"\0\0", end + 1)
                host = body[16:end].decode("utf-16-le")
                with self.lock:
                    self.hosts.append((host, guid))
                    conn = self.next_conn
                    self.next_conn += 1
                if self.init_fail is not None:
                    s.sendall(packet(5, u32(self.init_fail)))
                    return
                s.sendall(packet(2, u32(conn) + self.guid + ucs2z(self.name) + u32(0x00010000)))
                with self.lock:
                    self.commands[conn] = s
                self._commands(s, conn)
            elif ptype == 3:
                conn = struct.unpack("<I", body[:4])[0]
                with self.lock:
                    self.events[conn] = s
                s.sendall(packet(4))
                while self.running:  # the event channel carries nothing from the initiator
                    if not s.recv(64):
                        break
                with self.lock:
                    if self.events.get(conn) is s:
                        del self.events[conn]
        except (EOFError, OSError, ValueError):
            pass
        finally:
            s.close()

    def _respond(self, s, code, txn, data=None):
        out = b""
        if data is not None:
            out += packet(9, u32(txn) + struct.pack("<Q", len(data)))
            if self.split and len(data) > 2:
                half = len(data) // 2
                out += packet(10, u32(txn) + data[:half]) + packet(12, u32(txn) + data[half:])
            else:
                out += packet(12, u32(txn) + data)
        out += packet(7, u16(code) + u32(txn))
        self._send(s, out)

    def _commands(self, s, conn):
        while self.running:
            ptype, body = self._packet(s)
            if ptype != 6:
                continue
            phase, opcode, txn = struct.unpack("<IHI", body[:10])
            params = list(struct.unpack("<%dI" % ((len(body) - 10) // 4), body[10:]))
            with self.lock:
                self.requests.append((conn, opcode, txn, phase, params))
            if opcode in self.silent:
                continue
            if opcode in self.refuse:
                self._respond(s, self.refuse[opcode], txn)
                continue
            self._operation(s, opcode, txn, phase, params)

    def _operation(self, s, opcode, txn, phase, params):
        if opcode == 0x1001:
            if self.devinfo_failures > 0:
                self.devinfo_failures -= 1
                return self._respond(s, OK, txn)
            return self._respond(s, OK, txn, device_info(self.model, self.serial))
        if opcode == 0x952B:
            return self._respond(s, OK, txn, self.pin)
        if opcode == 0x1007:
            handles = sorted(h for h, o in self.card.items() if not getattr(o, "fresh", False))
            return self._respond(s, OK, txn, u32(len(handles)) + b"".join(u32(h) for h in handles))
        if opcode == 0x9010:
            shape = {"AckOnly": 1, "ModeAck": 2, "ModeOnly": 1}[self.layout[1]]
            if phase != self.layout[0] or len(params) != shape or (
                    self.layout[1] == "ModeOnly") != (params == [1]):
                return self._respond(s, 0x2005, txn)
            with self.lock:
                handle = self.queue.pop(0) if self.queue else None
            if handle is None:
                return self._respond(s, OK, txn, b"\x01")
            obj = self.card[handle]
            return self._respond(s, OK, txn, b"\x02" + u32(handle) +
                                 ptp_string("/DCIM/%s/%s" % (obj.folder, obj.name)))
        if opcode == 0x1008:
            obj = self.card.get(params[0])
            if obj is None:
                return self._respond(s, 0x2009, txn)
            return self._respond(s, OK, txn, object_info(obj.name, len(obj.data), obj.date))
        if opcode == 0x100A:
            obj = self.card.get(params[0])
            if obj is None or obj.thumb is None:
                return self._respond(s, 0x2009, txn)
            return self._respond(s, OK, txn, obj.thumb)
        if opcode == 0x1004:  # GetStorageIDs, for other initiators
            return self._respond(s, OK, txn, u32(1) + u32(0x00010001))
        if opcode == 0x1005:  # GetStorageInfo
            info = (u16(4) + u16(2) + u16(0) + struct.pack("<QQ", 64 << 30, 32 << 30) + u32(1000)
                    + ptp_string("Carte") + ptp_string(""))
            return self._respond(s, OK, txn, info)
        if opcode == 0x1009:  # GetObject
            return self._respond(s, OK, txn, self.card[params[0]].data)
        if opcode == 0x101B:
            obj = self.card[params[0]]
            end = min(params[1] + params[2], len(obj.data) - obj.short_by)
            return self._respond(s, OK, txn, obj.data[params[1]:max(end, params[1])])
        return self._respond(s, OK, txn)


def trial_picture(number):
    """A JPEG of its own for each number, so that no picture is taken for another's duplicate."""
    from PIL import Image, ImageDraw
    img = Image.new("RGB", (1200, 800), ((number * 67) % 256, (number * 139) % 256, 90))
    ImageDraw.Draw(img).rectangle((100 + 40 * number, 100, 500 + 40 * number, 500),
                                  fill=(250, 250, 250))
    out = io.BytesIO()
    img.save(out, "JPEG", quality=90)
    return out.getvalue()


def serve(argv):
    parser = argparse.ArgumentParser(prog="ptpip_camera.py serve")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--held", type=int, default=2,
                        help="pictures on the card, held back for the workstation")
    args = parser.parse_args(argv)
    camera = Camera(port=args.port)
    held = []
    for n in range(1, args.held + 1):
        name = "DSC_%04d.JPG" % n
        camera.add(Obj(n, name, trial_picture(n)))
        held.append(name)
    print(json.dumps({"addr": camera.addr, "pin": "".join(str(b) for b in camera.pin),
                      "cameraName": camera.name, "held": held}), flush=True)
    n = args.held
    for line in sys.stdin:
        if line.strip() != "shoot":
            continue
        n += 1
        name = "DSC_%04d.JPG" % n
        camera.add(Obj(n, name, trial_picture(n)), listed=False)
        camera.event(0x4002, params=[n])  # ObjectAdded
        print(json.dumps({"shot": name}), flush=True)
    camera.close()


if __name__ == "__main__":
    if sys.argv[1:2] != ["serve"]:
        sys.exit("usage: ptpip_camera.py serve [--port N] [--held N]")
    serve(sys.argv[2:])
