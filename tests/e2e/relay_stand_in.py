"""A stand-in for the relay: ws:// on loopback. /client and /envoi upgrades are logged with
their headers; in mode "pump" the session's bytes are carried to a TCP target (the practice
stand-in); other modes script the relay's misbehaviours.

Runnable as a program (see USAGE): it prints one JSON line {"port", "url"} and serves until
standard input closes; each upgrade is printed as a JSON line {"path", "headers"} on standard
output."""
import asyncio
import http
import json
import os
import socket
import sys
import threading

try:
    import websockets
    import websockets.server
except ImportError:  # another python3 than Debian's, which has python3-websockets
    websockets = None


class Relay:
    """mode: "pump", "refuse" (status and body of `refusal`), "text" (a Text message before
    pumping), "big" (one Binary message over 1 MiB), "close" (Close at once)."""

    def __init__(self, mode="pump", target=None, refusal=(403, '{"error":"invalid_token"}'),
                 on_upgrade=None):
        self.mode = mode
        self.target = target
        self.refusal = refusal
        self.upgrades = []
        self.on_upgrade = on_upgrade
        self.received = []
        self.closes = []
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        threading.Thread(target=self._run, args=(started,), daemon=True).start()
        started.wait(10)

    def _run(self, started):
        asyncio.set_event_loop(self.loop)

        async def start():
            self.server = await websockets.server.serve(
                self._session, "127.0.0.1", 0, process_request=self._check,
                max_size=None, ping_interval=None)
            self.port = self.server.sockets[0].getsockname()[1]
            self.url = "ws://127.0.0.1:%d" % self.port
            started.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()

    async def _check(self, path, headers):
        record = {"path": path, "headers": {k: v for k, v in headers.raw_items()}}
        self.upgrades.append(record)
        if self.on_upgrade:
            self.on_upgrade(record)
        if self.mode == "refuse":
            status, body = self.refusal
            ctype = "application/json" if body.startswith("{") else "text/html"
            return http.HTTPStatus(status), [("Content-Type", ctype)], body.encode()
        return None

    async def _session(self, ws, path=None):
        if self.mode == "close":
            await ws.close()
            return
        if self.mode == "big":
            await ws.send(b"x" * (1024 * 1024 + 10))
            await asyncio.sleep(2)
            return
        if self.mode == "text":
            await ws.send("bonjour")
        reader, writer = await asyncio.open_connection("127.0.0.1", self.target)

        async def up():
            try:
                async for message in ws:
                    self.received.append(len(message))
                    writer.write(message)
                    await writer.drain()
            except websockets.ConnectionClosed:
                pass
            finally:
                self.closes.append(ws.close_code)
                writer.close()

        async def down():
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                await ws.send(data)
            await ws.close()

        await asyncio.gather(up(), down(), return_exceptions=True)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)


class SilentRelay:
    """Accepts TCP connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = "ws://127.0.0.1:%d" % self.port
        self.held = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()


DEBIAN_PYTHON = "/usr/bin/python3"
USAGE = """usage: relay_stand_in.py MODE [TARGET_PORT [STATUS BODY]]
  pump TARGET_PORT   carries each session's bytes to 127.0.0.1:TARGET_PORT (a practice
                     server stand-in: `practice_stand_in.py serve` prints its port)
  refuse             answers each upgrade with STATUS and BODY (403 '{"error":"invalid_token"}')
  text, big, close   a Text message before pumping, one Binary message over 1 MiB, Close at once
  silent             accepts connections and never answers
Prints {"port", "url"} (the url is what relayUrl takes) and serves until standard input closes.
"""
MODES = ("pump", "refuse", "text", "big", "close", "silent")


def main():
    args = sys.argv[1:]
    if not args or args[0] not in MODES or (args[0] == "pump" and len(args) < 2) or \
            (len(args) > 1 and not args[1].isdigit()):
        sys.stderr.write(USAGE)
        sys.exit(2)
    if websockets is None:
        if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(sys.executable) != DEBIAN_PYTHON:
            os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, *sys.argv])
        sys.stderr.write("relay_stand_in.py needs python3-websockets (Debian's /usr/bin/python3)\n")
        sys.exit(2)
    mode = args[0]
    if mode == "silent":
        relay = SilentRelay()
    else:
        target = int(sys.argv[2]) if len(sys.argv) > 2 else None
        refusal = (int(sys.argv[3]), sys.argv[4]) if len(sys.argv) > 4 else (403, '{"error":"invalid_token"}')
        relay = Relay(mode, target, refusal,
                      on_upgrade=lambda r: print(json.dumps(r), flush=True))
    print(json.dumps({"port": relay.port, "url": relay.url}), flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
