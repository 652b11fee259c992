#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the programs need. Idempotent.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev sqlite3 nlohmann-json3-dev libboost-dev libssl-dev libcurl4-openssl-dev
  libfmt-dev libspdlog-dev libicu-dev libcli11-dev libtbb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-minimal
  libraw-dev libraw-bin dcraw libimage-exiftool-perl python3-tifffile python3-numpy time
  libpng-dev imagemagick
  librust-blake3-dev b3sum
  libturbojpeg0-dev libtiff-dev libwebp-dev libgif-dev libopenexr-dev libavif-dev
  libheif-dev libheif-examples liblcms2-dev liblcms2-utils
  libvips-tools libjpeg-turbo-progs
  libcairo2-dev fonts-dejavu-core
  libvulkan-dev glslang-tools spirv-tools mesa-vulkan-drivers vulkan-validationlayers
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-bin
  xvfb xauth openbox xdotool xclip x11-utils
  libcairo2-dev libfreetype-dev libfontconfig-dev fonts-roboto-unhinted fonts-liberation2
  fonts-dejavu-core exiv2 python3-pil
  libopencv-dev python3-onnx python3-opencv
  python3-aiosmtpd python3-trustme
  python3-zeroconf tshark gphoto2
  inotify-tools
  libqpdf-dev qpdf poppler-utils fonts-urw-base35
  clang libclang-rt-14-dev
  python3-cryptography python3-websockets nghttp2-server ca-certificates
  lftp vsftpd libtiff-tools libavif-bin rsync iproute2
  strace curl
  socat imagemagick apache2-utils
  libzip-dev zip unzip
  wrk nginx-light
  libdeflate-dev img2pdf
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The MJML renderer of the e-mail tests' rendering service (npm's mjml, pinned in its lock file).
mjml_dir="$(dirname "$0")/../tests/e2e/mjml"
if [ ! -d "$mjml_dir/node_modules/mjml" ]; then
  if ! command -v npm >/dev/null; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  (cd "$mjml_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
# Real photographs for the image tests: scikit-image's sample pictures, taken out of its
# package alone (the package itself would bring a large Python stack).
photo_dir=/usr/local/share/zelvio/test-photos
if [ ! -f "$photo_dir/motorcycle.png" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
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
