#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service on a PC data root
# with the emulated FPGA. The log goes to the console (and to rotating.log
# under the data root). Arguments are passed to the service (e.g. a UDP port).
#   ZELVO_ROOT  data root (default: ~/.cache/zelvo/root)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target zelvo
export ZELVO_ROOT=${ZELVO_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvo/root}
mkdir -p "$ZELVO_ROOT"
echo "ZelvoService data root: $ZELVO_ROOT"
exec "$BUILD_DIR/zelvo" "$@"
