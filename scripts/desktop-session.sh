#!/usr/bin/env bash
# Runs a command on a private X server: Xvfb at 2560x1440 through xvfb-run, with openbox as
# window manager (so that maximising and focus are real). Only a local socket, no TCP.
# ZELVIO_XVFB_SCREEN gives another screen (WIDTHxHEIGHTxDEPTH).
set -euo pipefail
if [ -z "${ZELVIO_IN_XVFB:-}" ]; then
  auth=$(mktemp "${TMPDIR:-/tmp}/zelvio-xauth.XXXXXX")
  trap 'rm -f "$auth"' EXIT
  # A random first server number keeps parallel sessions from racing for the same one.
  ZELVIO_IN_XVFB=1 xvfb-run -a -n $((100 + RANDOM % 5000)) -f "$auth" \
    -s "-screen 0 ${ZELVIO_XVFB_SCREEN:-2560x1440x24} -nolisten tcp" "$0" "$@"
  exit $?
fi
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
cfg=$(mktemp -d "${TMPDIR:-/tmp}/zelvio-wm.XXXXXX")
XDG_CONFIG_HOME="$cfg" openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# The tests need what the window manager does (focus, maximising): they start once it manages
# the screen, which it says by naming its check window on the root. A loaded machine only delays
# that; a window manager that died or never came after two minutes is a failure, not a run
# without one.
deadline=$((SECONDS + 120))
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  if ! kill -0 "$wm" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "desktop-session.sh: openbox does not manage the screen" >&2
    kill "$wm" 2>/dev/null
    rm -rf "$cfg"
    exit 1
  fi
  sleep 0.05
done
set +e
"$@"
rc=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
rm -rf "$cfg"
exit $rc
