#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service on a PC data root
# with the emulated FPGA. The log goes to the console (and to rotating.log
# under the data root). Arguments are passed to the service (e.g. a UDP port).
#   ZELVO_ROOT        data root (default: ~/.cache/zelvo/root)
#   BUILD_DIR         build directory (default: build)
#   ZELVO_BUILD_TYPE  CMake build type (default: Release, optimised without
#                     debug information; RelWithDebInfo for a debugger)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${ZELVO_BUILD_TYPE:-Release}
# Only the service is built, with clang where present (the install script
# brings it), its sources compiled in batches and linked with lld: a fresh
# machine has a running service in a few minutes instead of a quarter hour.
if [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
  export CC=clang CXX=clang++
fi
# -O2 rather than -O3: optimised, for less compile time.
config=(-G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DZELVO_UNITY_BUILD=ON
  -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=OFF)
# Configured again only when the settings changed: a second start goes
# straight to ninja, which finds nothing to do (and re-runs cmake by itself
# when a CMakeLists changed).
stamp="$BUILD_DIR/run-config"
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${config[*]}" ]; then
  cmake -S . -B "$BUILD_DIR" "${config[@]}" >/dev/null
  echo "${config[*]}" >"$stamp"
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target zelvo
export ZELVO_ROOT=${ZELVO_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvo/root}
mkdir -p "$ZELVO_ROOT"
echo "ZelvoService data root: $ZELVO_ROOT"
exec "$BUILD_DIR/zelvo" "$@"
