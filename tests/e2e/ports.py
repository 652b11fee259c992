"""Ports for the programs under test.

A port the kernel hands out for outgoing connections can be taken by any client on the machine
between a server's stop and its restart on the same port, so ports come from below that range;
a lock held for the life of the test process keeps two tests running side by side from picking
the same one."""
import fcntl
import os
import random
import socket
import tempfile

_held = []
_LOCKS = os.path.join(tempfile.gettempdir(), "zelvio-test-ports")


def _outgoing_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _candidates():
    low, high = _outgoing_range()
    if low > 12000:
        return range(10000, low)
    return range(high + 1, 65536)


def _bindable(port, kind):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port nothing listens on, that no other test takes while this process lives."""
    os.makedirs(_LOCKS, exist_ok=True)
    ports = list(_candidates())
    for port in random.sample(ports, min(len(ports), 500)):
        fd = os.open(os.path.join(_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if _bindable(port, socket.SOCK_STREAM) and _bindable(port, socket.SOCK_DGRAM):
            _held.append(fd)
            return port
        os.close(fd)
    raise RuntimeError("no free port for the test")
