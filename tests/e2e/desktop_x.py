"""Window facts read from the X server (xdotool, xprop, xwininfo, ImageMagick's import),
never from the program itself."""
import re
import subprocess
import time


def _out(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout


def windows_of(pid):
    """{role: facts} of the top-level windows the process made that carry a role."""
    found = {}
    for wid in _out("xdotool", "search", "--pid", str(pid)).split():
        m = re.search(r'WM_WINDOW_ROLE\(STRING\) = "([^"]*)"', _out("xprop", "-id", wid, "WM_WINDOW_ROLE"))
        if not m:
            continue
        info = _out("xwininfo", "-id", wid)
        width = re.search(r"Width: (\d+)", info)
        height = re.search(r"Height: (\d+)", info)
        if not width or not height:
            continue  # gone between the search and the query (a dialog closing, say)
        state = _out("xprop", "-id", wid, "_NET_WM_STATE")
        found[m.group(1)] = {
            "id": int(wid),
            "name": _out("xdotool", "getwindowname", wid).strip(),
            "width": int(width.group(1)),
            "height": int(height.group(1)),
            "viewable": "IsViewable" in info,
            "maximized": "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state,
        }
    return found


def any_window_of(pid):
    return bool(_out("xdotool", "search", "--pid", str(pid)).split())


def active_window():
    """The window the window manager reports active (_NET_ACTIVE_WINDOW), None when it reports
    none (or no window manager runs)."""
    text = _out("xdotool", "getactivewindow").strip()
    return int(text) if text else None


def window_class(wid):
    """The class part of the window's WM_CLASS ("Xmessage"), None when it has none."""
    m = re.search(r'WM_CLASS\(STRING\) = "[^"]*", "([^"]*)"', _out("xprop", "-id", str(wid), "WM_CLASS"))
    return m.group(1) if m else None


def wait_active(pred, timeout=120.0):
    """The active window, as the window manager reports it, once pred(it) holds. The deadline
    is for a machine loaded by a whole test run: under load the window manager takes its time,
    and only what it reports tells that it is done."""
    deadline = time.time() + timeout
    wid = None
    while time.time() < deadline:
        wid = active_window()
        if pred(wid):
            return wid
        time.sleep(0.1)
    raise AssertionError("the window manager never reported the expected active window: %r (%s)"
                         % (wid, wid and window_class(wid)))


def wait_windows(pid, pred, timeout=60.0):
    """The windows of `pid` once pred(windows) holds."""
    deadline = time.time() + timeout
    wins = {}
    while time.time() < deadline:
        wins = windows_of(pid)
        if pred(wins):
            return wins
        time.sleep(0.1)
    raise AssertionError("windows never reached the expected state: %r" % wins)


def screenshot(wid):
    """(width, height, RGB bytes) of a window as the X server shows it."""
    info = _out("xwininfo", "-id", str(wid))
    w = int(re.search(r"Width: (\d+)", info).group(1))
    h = int(re.search(r"Height: (\d+)", info).group(1))
    raw = subprocess.run(["import", "-window", str(wid), "-depth", "8", "rgb:-"],
                         capture_output=True, timeout=30).stdout
    return w, h, raw


def share_of_colour(raw, rgb, tolerance=2):
    """The share of pixels within `tolerance` of `rgb`."""
    n = len(raw) // 3
    if n == 0:
        return 0.0
    hit = 0
    for i in range(0, n * 3, 3):
        if (abs(raw[i] - rgb[0]) <= tolerance and abs(raw[i + 1] - rgb[1]) <= tolerance
                and abs(raw[i + 2] - rgb[2]) <= tolerance):
            hit += 1
    return hit / n
