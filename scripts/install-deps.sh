#!/bin/sh
# Installs the Debian packages the build and the tests need, only when some are missing.
set -eu
PKGS="build-essential cmake ninja-build pkg-config git \
  libboost1.81-dev libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev \
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev \
  libqrencode-dev libpng-dev zlib1g-dev libsystemd-dev dbus-daemon \
  clang-16 libclang-rt-16-dev \
  nodejs npm chromium fonts-noto-color-emoji zbar-tools xdg-utils desktop-file-utils \
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 iproute2 procps python3 wrk"
if [ "${1:-}" = "--build-only" ]; then
  PKGS="build-essential cmake ninja-build pkg-config libboost1.81-dev libssl-dev nlohmann-json3-dev \
  libgtest-dev libgmock-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libqrencode-dev libpng-dev zlib1g-dev libsystemd-dev"
fi
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# Node and npm may come from outside Debian on a developer machine; accept whatever runs.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=$(echo "$missing" | tr ' ' '\n' | grep -v -x -e nodejs -e npm | tr '\n' ' ')
fi
missing=$(echo $missing)
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing: $missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
