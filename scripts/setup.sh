#!/usr/bin/env bash
# Installs every Debian package and npm module that the build, the programs and the tests need.
# Idempotent: returns in seconds when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake ninja-build pkg-config libboost1.81-dev libprotobuf-dev protobuf-compiler
  libsqlite3-dev sqlite3 libcurl4-openssl-dev nlohmann-json3-dev
  libzip-dev zipcmp zipmerge ziptool libspdlog-dev libfmt-dev uuid-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev librsvg2-dev
  xvfb xauth x11-utils dbus imagemagick openssl fonts-lato woff2
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-protobuf
  clang libclang-rt-14-dev libcpp-httplib-dev libssl-dev util-linux time libicu-dev
  libiberty-dev libsystemd-dev unzip systemd openbox xdotool xcompmgr libx11-dev
  gsettings-desktop-schemas libglib2.0-bin chromium desktop-file-utils locales
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    if ! command -v npm >/dev/null 2>&1; then
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
    fi
    npm ci --no-audit --no-fund
  fi
fi
