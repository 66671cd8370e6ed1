#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the interoperability tests need.
# Only what is missing is installed.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libcurl4-openssl-dev libpugixml-dev libssl-dev
  qt6-base-dev
  nlohmann-json3-dev  # the remote control's JSON
  clang-tidy clang-format  # scripts/tidy.sh and .clang-format
  clang libclang-rt-14-dev  # the fuzz targets: clang's libFuzzer and sanitizer runtimes (a Recommends only)
  opentracker transmission-daemon aria2 iproute2
  transmission-cli chromium chromium-driver python3-selenium  # the remote control's tests
)
# Installing these enables a system-wide service that listens on every address (transmission's
# also joins the public DHT); the interoperability tests run their own copies on loopback only.
# Switch such a service off again when this script installed its package.
services=(opentracker transmission-daemon)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -d /run/systemd/system ]; then
    for s in "${services[@]}"; do
      if [[ " ${missing[*]} " == *" $s "* ]]; then
        $sudo_cmd systemctl disable --now "$s" >/dev/null 2>&1 || true
      fi
    done
  fi
fi
