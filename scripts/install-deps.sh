#!/usr/bin/env bash
# Installs the Debian packages the service and its tests build against.
# Idempotent: does nothing (and prints nothing) when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev lld
  libspdlog-dev libfmt-dev nlohmann-json3-dev rapidjson-dev libcpp-httplib-dev libmicrohttpd-dev
  libevent-dev uuid-dev libcurl4-openssl-dev libssl-dev libwebsockets-dev
  zlib1g-dev libminizip-dev libarchive-dev libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev
  libfreetype-dev libcairo2-dev fonts-wqy-microhei libpng-dev libjpeg-dev unzip edid-decode
  python3-websockets python3-aiosmtpd openssl iproute2
  prometheus-cpp-dev prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
