#!/usr/bin/env bash
# Runs every benchmark of build-bench/bench. --smoke: one short pass each (CI keeps them working).
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
smoke=()
[ "${1:-}" = "--smoke" ] && extra=(--benchmark_min_time=0.01) && smoke=(--smoke)
# Benchmarks that generate their data make a small set for the smoke pass.
[ "${1:-}" = "--smoke" ] && export ZELVIO_BENCH_SMOKE=1
shopt -s nullglob
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "${extra[@]}"
done

# py_bench NAME ARGS...: runs bench/NAME.py with ARGS (and --smoke on the smoke pass), unless a
# program of build-bench it is given has not been built.
py_bench() {
  local name=$1 a
  shift
  for a in "$@"; do
    case $a in build-bench/*) [ -x "$a" ] || return 0 ;; esac
  done
  echo "== $name"
  /usr/bin/python3 "bench/$name.py" "$@" "${smoke[@]}"
}
raw_exe=build-bench/zelvio/zelvio-raw-decoder
vdds_exe=build-bench/zelvio/zelvio-vdds
app_exe=build-bench/zelvio/zelvio

# Whole-process RAW decoding beside dcraw_emu and dcraw (a small frame with --smoke).
py_bench raw_decode --exe "$raw_exe"
# Proxies and thumbnails of JPEG and DNG files beside vipsthumbnail and ImageMagick.
py_bench ingest_proxy --tool build-bench/bench/ingest_proxy_tool --raw-decoder "$raw_exe"
# Level 1 of the VDDS bridge program, start to READY=1, beside /bin/true.
py_bench vdds_level1 --exe "$vdds_exe"
# Levels 3 (300 items from a loopback stand-in) and 6 (20 items to the fake practice module).
py_bench vdds_levels --exe "$vdds_exe"
# Page round trips in the desktop front end (commands and preview frames), on a private X server.
desktop_tool=build-bench/bench/desktop_bridge_tool
if [ -x "$desktop_tool" ]; then
  echo "== desktop_bridge"
  XDG_DATA_HOME=$(mktemp -d) XDG_CONFIG_HOME=$(mktemp -d) scripts/desktop-session.sh "$desktop_tool"
fi
# The preview engine through the bridge: frames, bursts and original upgrades.
py_bench preview_bridge --exe "$app_exe" --raw-decoder "$raw_exe"
# The export processor's pipeline and steps beside vips and ImageMagick (a small picture with --smoke).
py_bench export_processor --tool build-bench/bench/export_tool
# The import through the bridge beside vipsthumbnail under xargs (landscape and portrait files),
# then resident memory after many imports, with and without the program's cap on malloc arenas.
py_bench import_memory --exe "$app_exe"
# The local-mask commands through the bridge on a cached proxy, median and p95.
py_bench mask_commands --exe "$app_exe"
# The gallery's search and statistics over the real program's bridge (a hundredth of the
# catalogue with --smoke).
py_bench gallery_search --exe "$app_exe"
# Cold start to the first bridge answer beside a Python echo server, and the idle program's
# threads, memory and wake-ups beside vsftpd and nginx.
py_bench idle_start --exe "$app_exe"
# The scale curve of the everyday catalogue commands at 1/100, 1/10 and 1.5 million photos, with
# each command's growth per 10x data (1/100 and 1/10 only, one call each, with --smoke).
py_bench catalog_scale --exe "$app_exe"
# Trivial calls beside a Unix-socket echo, and home_search / patient_list beside the same
# matching done in-process with SQLite (a tenth of the catalogue with --smoke).
py_bench bridge_calls --exe "$app_exe"
# A page's burst of 200 calls and 20 fetches on one connection against the round trip of one call.
py_bench page_burst --exe "$app_exe"
# The export queue through the real program's bridge (small sizes with --smoke).
py_bench export_queue --exe "$app_exe"
# Handing photos on: exports with the web and original recipes beside vipsthumbnail under xargs
# and cp (4 small photos with --smoke).
py_bench handoff --exe "$app_exe"
# A case package of 40 photos written beside zip -r -0 and imported beside unzip (4 small photos
# with --smoke).
py_bench case_package --exe "$app_exe"
# E-mail sending beside curl and e-mail photos beside vipsthumbnail (small sets with --smoke).
py_bench mail_delivery --exe "$app_exe"
# The move of 500 photos to another patient, against plain renames of the same files.
py_bench photo_move --exe "$app_exe"
# Pictures from the stand-in Nikon camera: one large download beside gphoto2, and a queue
# drained into the buffer (small sizes with --smoke).
py_bench nikon_transfer --exe "$app_exe"
# The thumbnail queue through the bridge beside vipsthumbnail, and the colour listing of 2,000
# photos cold and warm (small sets with --smoke).
py_bench geometry_bridge --exe "$app_exe"
# PDF reports and boards through the bridge beside ImageMagick, and the board previews.
py_bench reports --exe "$app_exe"
# Look matching through the bridge, per target at 900 px (small photos with --smoke).
py_bench look_match --exe "$app_exe"
# Camera roads: FTP uploads beside vsftpd, parallel lftp clients, hand-off and hot-folder latency.
py_bench camera_transfers --exe "$app_exe"
# A burst of 24 MP photos by FTP beside vsftpd, and the last photo's arrival in the catalogue; then
# the reception alone (the same bytes under names the import skips) beside vsftpd.
py_bench ftp_photos --exe "$app_exe"
# A 50 MiB phone upload to the port 9001 server beside curl to a socat sink (1 MiB with --smoke).
py_bench mobile_upload --exe "$app_exe"
# The tablet thumbnail route under ab beside python3 -m http.server, and publishing to 8 viewers.
py_bench remote_tablets --exe "$app_exe"
# The thumbnail route and the cached photo render under wrk beside nginx serving the same bytes.
py_bench remote_routes --exe "$app_exe"
# Screen-sharing frames of the main window at 1920x1080 beside import -window, on a private X server.
py_bench capture_frame --exe "$app_exe"
# The practice-software road: media lists, exports beside vips, an import pushed photo by photo.
py_bench vdds_practice --exe "$app_exe"
# The sync's media transfers, one original each way, beside curl -k (8 MiB with --smoke).
py_bench sync_media --exe "$app_exe"
# A first sync run of 200 photos and 282 rows beside curl -k making the same media requests on
# one connection (10 photos with --smoke).
py_bench sync_run --exe "$app_exe"
# A workstation joining a practice of 10,000 and 100,000 rows, its media step included (files the
# server has, and refused downloads), beside the sqlite3 tool writing the same rows; then 500 new
# photos with their files pulled into 150,000 beside an empty catalogue, paired (500 rows, 1,500
# and 50 photos with --smoke).
py_bench sync_join --exe "$app_exe"
# A case picked up by code through the relay and imported, beside curl -k (4 MiB with --smoke).
py_bench envoi_pickup --exe "$app_exe"
# The practice-server connection: a GET with the pinned client beside curl -k, through the relay
# tunnel beside direct, and /healthz through the tunnel (8 MiB and 20 requests with --smoke).
py_bench receiver_transfer --tool build-bench/bench/receiver_fetch_tool
# A busy practice's mixed load for 5 minutes (a camera by FTP, the hot folder, two tablets, exports,
# four bridge readers and an editor): p50/p99 per command and resident memory over time, then after
# a minute idle (20 s and small photos with --smoke; --minutes for a longer run by hand).
py_bench mixed_load --exe "$app_exe"
