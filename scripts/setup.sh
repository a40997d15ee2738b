#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libboost-log-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-system-dev
  libtbb-dev libzmq3-dev cppzmq-dev libxml2-dev libusb-1.0-0-dev
  libserialport-dev libconcurrentqueue-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev
  libnotify-dev dbus-daemon desktop-file-utils
  ccache util-linux iproute2 procps binutils jq clang-format
  libcairo2-dev libpango1.0-dev libglib2.0-dev fonts-dejavu-core fonts-wqy-microhei
  libgtk-3-dev libx11-dev xvfb xauth dbus xdotool trayer
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1
