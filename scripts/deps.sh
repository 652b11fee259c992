#!/usr/bin/env bash
# Installs the Debian packages Zelvio needs. Idempotent.
#   deps.sh run    what building (Release) and running the programs need
#   deps.sh test   that, and what the tests, the fuzzers and the benchmarks add (the default)
set -euo pipefail
what="${1:-test}"
case "$what" in run | test) ;; *) echo "usage: deps.sh [run|test]" >&2; exit 2 ;; esac

# Building and running: the compiler and build tools, the libraries the programs link, the
# shader compiler, the software Vulkan driver for machines without a GPU, the fonts the exports
# and reports draw with, and the authorities of outside HTTPS services.
run_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev nlohmann-json3-dev libboost-dev libssl-dev libcurl4-openssl-dev
  libfmt-dev libspdlog-dev libicu-dev libcli11-dev libtbb-dev
  libraw-dev librust-blake3-dev
  libpng-dev libturbojpeg0-dev libtiff-dev libwebp-dev libgif-dev libopenexr-dev libavif-dev
  libheif-dev liblcms2-dev
  libcairo2-dev libfreetype-dev libfontconfig-dev
  fonts-dejavu-core fonts-liberation2 fonts-roboto-unhinted
  libvulkan-dev glslang-tools mesa-vulkan-drivers
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libopencv-dev libqpdf-dev libzip-dev libisal-dev
  ca-certificates
)
# Tests and benchmarks: GoogleTest and Google Benchmark, Debian's Python with the peers the
# end-to-end tests talk to, the tools that check the programs' files, a private X server for
# the desktop tests, network tools, and clang with libFuzzer.
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-minimal sqlite3
  libraw-bin dcraw libimage-exiftool-perl python3-tifffile python3-numpy time
  imagemagick b3sum
  libheif-examples liblcms2-utils libvips-tools libjpeg-turbo-progs
  spirv-tools vulkan-validationlayers libglib2.0-bin
  xvfb xauth openbox xdotool xclip x11-utils
  exiv2 python3-pil
  python3-onnx python3-opencv
  python3-aiosmtpd python3-trustme
  python3-zeroconf tshark gphoto2
  inotify-tools
  qpdf poppler-utils fonts-urw-base35
  clang libclang-rt-14-dev clang-format
  python3-cryptography python3-websockets nghttp2-server
  lftp vsftpd libtiff-tools libavif-bin rsync iproute2
  strace curl
  socat apache2-utils
  zip unzip
  wrk nginx-light img2pdf
)

pkgs=("${run_pkgs[@]}")
[ "$what" = test ] && pkgs+=("${test_pkgs[@]}")

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$what" = run ] && exit 0

# The MJML renderer of the e-mail tests' rendering service (npm's mjml, pinned in its lock file).
mjml_dir="$(dirname "$0")/../tests/e2e/mjml"
if [ ! -d "$mjml_dir/node_modules/mjml" ]; then
  if ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  (cd "$mjml_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
# Real photographs for the image tests: scikit-image's sample pictures, taken out of its
# package alone (the package itself would bring a large Python stack).
photo_dir=/usr/local/share/zelvio/test-photos
if [ ! -f "$photo_dir/motorcycle.png" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && { apt-get download -qq python3-skimage 2>/dev/null ||
    { $SUDO apt-get update -qq && apt-get download -qq python3-skimage; }; })
  data=./usr/lib/python3/dist-packages/skimage/data
  dpkg-deb --fsys-tarfile "$tmp"/python3-skimage_*.deb |
    tar -x -C "$tmp" "$data/coffee.png" "$data/motorcycle_left.png"
  $SUDO install -D -m 644 "$tmp/$data/coffee.png" "$photo_dir/coffee.png"
  $SUDO install -D -m 644 "$tmp/$data/motorcycle_left.png" "$photo_dir/motorcycle.png"
  rm -rf "$tmp"
fi
