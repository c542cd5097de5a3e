#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (ctest). Then it builds the
# libFuzzer targets with clang and runs each on its corpus for a short,
# bounded time when FUZZ_SECONDS is set (for example 20). By default the fuzz
# stage is skipped: its second, clang build would double the time of a CI run;
# the corpus of every target is still replayed by ctest.
set -euo pipefail
cd "$(dirname "$0")"
# Includes point down the layers; this needs no build, so it goes first.
./scripts/check-layers.sh
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-asan}
# clang compiles this tree with the sanitizers in about two thirds of gcc's
# time (the install script brings it); a build directory keeps the compiler
# it was first configured with.
if [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
  export CC=clang CXX=clang++
fi
# Line tables only: sanitizer reports keep file and line, and the whole-archive
# test binaries stay a fraction of their full-debug size on disk. Benchmarks
# are left out: their figures mean something only in a release build.
# The service's own code (the folder libraries) is optimised (-O1): the suites
# then drive it as the optimiser leaves it, under both sanitizers, and run
# about twice as fast; the test code stays at -O0, where it compiles in a
# third of the time. Each target compiles as one unity source (batch size 0):
# the templates every file instantiates are compiled and optimised once per
# target instead of once per batch, which more than pays for the -O1.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=ON -DZELVO_BUILD_BENCH=OFF -DZELVO_SHARED_LINK=ON -DZELVO_UNITY_BUILD=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -DZELVO_LIBRARY_OPTIONS=-O1 \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-no-pie >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
# The light suites of a binary share a process (ZELVO_CTEST_BUNDLES, see
# cmake/GTestSuites.cmake): starting a sanitizer test binary costs more than
# most suites. Twice as many processes as cores, and at least sixteen: a suite
# that runs the service spends most of its time waiting (power-on takes about
# 9 s, mostly pauses; the cases wait on the device's timers), which would leave
# a core idle; on 2 cores, eight at once halve ctest's time against four. At
# twelve the suites' times still add up to twelve times ctest's (every slot
# busy waiting) while the cores are 58% busy; sixteen took ctest from 274 s
# to 212 s, the cores 75% busy and the longest suite (193 s) no slower.
# CTEST_JOBS overrides.
jobs=$(($(nproc) * 2))
[ "$jobs" -lt 16 ] && jobs=16
(cd "$BUILD_DIR" && ZELVO_CTEST_BUNDLES=1 ctest --output-on-failure -j"${CTEST_JOBS:-$jobs}" --timeout 300 "$@")

FUZZ_SECONDS=${FUZZ_SECONDS:-0}
FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
if [ "$FUZZ_SECONDS" != "0" ] && command -v clang++ >/dev/null; then
  targets=()
  for src in fuzz/*.cpp; do
    [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
  if [ ${#targets[@]} -gt 0 ]; then
    # Every library gets coverage instrumentation; only the targets are built.
    CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DZELVO_SANITIZE=ON \
      -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=OFF \
      -DCMAKE_C_FLAGS="-O1 -gline-tables-only -fsanitize=fuzzer-no-link" \
      -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -fsanitize=fuzzer-no-link" >/dev/null
    cmake --build "$FUZZ_DIR" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
    for t in "${targets[@]}"; do
      found=$(mktemp -d)
      log="$FUZZ_DIR/fuzz_$t.log"
      seeds=()
      [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
      echo "fuzzing $t for ${FUZZ_SECONDS}s"
      if ! "$FUZZ_DIR/fuzz/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
           -artifact_prefix="$FUZZ_DIR/fuzz_$t-" "$found" "${seeds[@]}" >/dev/null 2>"$log"; then
        tail -n 60 "$log"
        echo "fuzz target $t failed; the input is saved as $FUZZ_DIR/fuzz_$t-*"
        rm -rf "$found"
        exit 1
      fi
      grep -E '^Done ' "$log" || true
      rm -rf "$found"
    done
  fi
fi
