"""Tests that run in a new user and network namespace of their own, whose loopback carries
multicast: the outer test starts the inner class there and passes when it passed."""
import os
import subprocess
import sys

INSIDE = os.environ.get("ZELVIO_TEST_NETNS") == "1"


def run_inside(case, target, timeout):
    """Runs the unittest `target` (module.Class) in a new namespace; fails `case` unless it
    ran and passed there."""
    env = dict(os.environ, ZELVIO_TEST_NETNS="1")
    r = subprocess.run(["unshare", "-rn", sys.executable, "-m", "unittest", "-v", target],
                       env=env, capture_output=True, text=True, timeout=timeout)
    sys.stderr.write(r.stderr[-20000:])
    case.assertEqual(r.returncode, 0)
    case.assertNotIn("skipped", r.stderr.splitlines()[-1])


def set_up_namespace():
    """Inside: the loopback up, with multicast routed to it."""
    if not INSIDE:
        return
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, check=True)
