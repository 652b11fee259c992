#!/usr/bin/env bash
# Runs every benchmark of build-bench/bench. --smoke: one short pass each (CI keeps them working).
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
[ "${1:-}" = "--smoke" ] && extra=(--benchmark_min_time=0.01)
# Benchmarks that generate their data make a small set for the smoke pass.
[ "${1:-}" = "--smoke" ] && export ZELVIO_BENCH_SMOKE=1
shopt -s nullglob
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "${extra[@]}"
done
# Whole-process RAW decoding beside dcraw_emu and dcraw (a small frame with --smoke).
raw_exe=build-bench/zelvio/zelvio-raw-decoder
if [ -x "$raw_exe" ]; then
  echo "== raw_decode"
  raw_args=(--exe "$raw_exe")
  [ "${1:-}" = "--smoke" ] && raw_args+=(--smoke)
  /usr/bin/python3 bench/raw_decode.py "${raw_args[@]}"
fi
# Proxies and thumbnails of JPEG and DNG files beside vipsthumbnail and ImageMagick.
proxy_tool=build-bench/bench/ingest_proxy_tool
if [ -x "$proxy_tool" ] && [ -x "$raw_exe" ]; then
  echo "== ingest_proxy"
  proxy_args=(--tool "$proxy_tool" --raw-decoder "$raw_exe")
  [ "${1:-}" = "--smoke" ] && proxy_args+=(--smoke)
  /usr/bin/python3 bench/ingest_proxy.py "${proxy_args[@]}"
fi
# Level 1 of the VDDS bridge program, start to READY=1, beside /bin/true.
vdds_exe=build-bench/zelvio/zelvio-vdds
if [ -x "$vdds_exe" ]; then
  echo "== vdds_level1"
  vdds_args=(--exe "$vdds_exe")
  [ "${1:-}" = "--smoke" ] && vdds_args+=(--smoke)
  /usr/bin/python3 bench/vdds_level1.py "${vdds_args[@]}"
fi
# Levels 3 (300 items from a loopback stand-in) and 6 (20 items to the fake practice module).
if [ -x "$vdds_exe" ]; then
  echo "== vdds_levels"
  /usr/bin/python3 bench/vdds_levels.py "${vdds_args[@]}"
fi
# Page round trips in the desktop front end (commands and preview frames), on a private X server.
desktop_tool=build-bench/bench/desktop_bridge_tool
if [ -x "$desktop_tool" ]; then
  echo "== desktop_bridge"
  XDG_DATA_HOME=$(mktemp -d) XDG_CONFIG_HOME=$(mktemp -d) scripts/desktop-session.sh "$desktop_tool"
fi
# The preview engine through the bridge: frames, bursts and original upgrades.
zelvio_exe=build-bench/zelvio/zelvio
if [ -x "$zelvio_exe" ] && [ -x "$raw_exe" ]; then
  echo "== preview_bridge"
  preview_args=(--exe "$zelvio_exe" --raw-decoder "$raw_exe")
  [ "${1:-}" = "--smoke" ] && preview_args+=(--smoke)
  /usr/bin/python3 bench/preview_bridge.py "${preview_args[@]}"
fi
# The export processor's pipeline and steps beside vips and ImageMagick (a small picture with --smoke).
export_tool=build-bench/bench/export_tool
if [ -x "$export_tool" ]; then
  echo "== export_processor"
  export_args=(--tool "$export_tool")
  [ "${1:-}" = "--smoke" ] && export_args+=(--smoke)
  /usr/bin/python3 bench/export_processor.py "${export_args[@]}"
fi
# Resident memory after many imports, with and without the program's cap on malloc arenas.
app_exe=build-bench/zelvio/zelvio
if [ -x "$app_exe" ]; then
  echo "== import_memory"
  mem_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && mem_args+=(--smoke)
  /usr/bin/python3 bench/import_memory.py "${mem_args[@]}"
fi
# The local-mask commands through the bridge on a cached proxy, median and p95.
if [ -x "$app_exe" ]; then
  echo "== mask_commands"
  mask_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && mask_args+=(--smoke)
  /usr/bin/python3 bench/mask_commands.py "${mask_args[@]}"
fi
# The gallery's search and statistics over the real program's bridge (a hundredth of the
# catalogue with --smoke).
if [ -x "$app_exe" ]; then
  echo "== gallery_search"
  gallery_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && gallery_args+=(--smoke)
  /usr/bin/python3 bench/gallery_search.py "${gallery_args[@]}"
fi
# The export queue through the real program's bridge (small sizes with --smoke).
app_exe=build-bench/zelvio/zelvio
if [ -x "$app_exe" ]; then
  echo "== export_queue"
  export_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && export_args+=(--smoke)
  /usr/bin/python3 bench/export_queue.py "${export_args[@]}"
fi
# E-mail sending beside curl and e-mail photos beside vipsthumbnail (small sets with --smoke).
if [ -x "$app_exe" ]; then
  echo "== mail_delivery"
  mail_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && mail_args+=(--smoke)
  /usr/bin/python3 bench/mail_delivery.py "${mail_args[@]}"
fi
# The move of 500 photos to another patient, against plain renames of the same files.
if [ -x "$app_exe" ]; then
  echo "== photo_move"
  move_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && move_args+=(--smoke)
  /usr/bin/python3 bench/photo_move.py "${move_args[@]}"
fi
# Pictures from the stand-in Nikon camera: one large download beside gphoto2, and a queue
# drained into the buffer (small sizes with --smoke).
if [ -x "$app_exe" ]; then
  echo "== nikon_transfer"
  nikon_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && nikon_args+=(--smoke)
  /usr/bin/python3 bench/nikon_transfer.py "${nikon_args[@]}"
fi
# The thumbnail queue through the bridge beside vipsthumbnail, and the colour listing of 2,000
# photos cold and warm (small sets with --smoke).
if [ -x "$app_exe" ]; then
  echo "== geometry_bridge"
  geo_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && geo_args+=(--smoke)
  /usr/bin/python3 bench/geometry_bridge.py "${geo_args[@]}"
fi
# PDF reports and boards through the bridge beside ImageMagick, and the board previews.
if [ -x "$app_exe" ]; then
  echo "== reports"
  reports_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && reports_args+=(--smoke)
  /usr/bin/python3 bench/reports.py "${reports_args[@]}"
fi
# Look matching through the bridge, per target at 900 px (small photos with --smoke).
if [ -x "$app_exe" ]; then
  echo "== look_match"
  look_args=(--exe "$app_exe")
  [ "${1:-}" = "--smoke" ] && look_args+=(--smoke)
  /usr/bin/python3 bench/look_match.py "${look_args[@]}"
fi
# Camera roads: FTP uploads beside vsftpd, parallel lftp clients, hand-off and hot-folder latency.
if [ -x "$zelvio_exe" ]; then
  echo "== camera_transfers"
  camera_args=(--exe "$zelvio_exe")
  [ "${1:-}" = "--smoke" ] && camera_args+=(--smoke)
  /usr/bin/python3 bench/camera_transfers.py "${camera_args[@]}"
fi
# A 50 MiB phone upload to the port 9001 server beside curl to a socat sink (1 MiB with --smoke).
if [ -x "$zelvio_exe" ]; then
  echo "== mobile_upload"
  upload_args=(--exe "$zelvio_exe")
  [ "${1:-}" = "--smoke" ] && upload_args+=(--smoke)
  /usr/bin/python3 bench/mobile_upload.py "${upload_args[@]}"
fi
# The practice-software road: media lists, exports beside vips, an import pushed photo by photo.
if [ -x "$zelvio_exe" ]; then
  echo "== vdds_practice"
  vdds_practice_args=(--exe "$zelvio_exe")
  [ "${1:-}" = "--smoke" ] && vdds_practice_args+=(--smoke)
  /usr/bin/python3 bench/vdds_practice.py "${vdds_practice_args[@]}"
fi
