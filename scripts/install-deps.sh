#!/usr/bin/env bash
# Installs every Debian package that building and testing need on a fresh
# Debian 12 machine. Safe to run again; quick when everything is there.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  # device library and configurator
  libfmt-dev
  libhidapi-dev
  libboost-dev
  libssl-dev libb2-dev libeigen3-dev nlohmann-json3-dev
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools
  qt6-l10n-tools qt6-svg-dev libqt6svg6 qt6-charts-dev libqt6opengl6-dev
  qt6-qpa-plugins libquazip1-qt6-dev
  fonts-dejavu-core
  # viewer
  libpaho-mqtt-dev libpaho-mqttpp-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  zlib1g-dev
  # peers and tools the tests run against
  python3 python3-numpy openssl curl time xvfb xauth
  mosquitto mosquitto-clients
  chromium python3-websockets wrk
  # a German locale, so the locale-free number texts are tested against one
  locales
)

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# Generates de_DE.UTF-8 once; nothing to do when it is there already.
german_locale() {
  if command -v localedef >/dev/null && ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "install-deps: could not generate de_DE.UTF-8"
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  german_locale
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
german_locale
