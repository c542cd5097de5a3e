#!/usr/bin/env bash
# The CI run on a loaded two-core machine, for anyone to repeat: clones this
# repository fresh into a temporary folder, starts two endless busy loops
# that share cores 0 and 1, runs `.ci/run` in the clone on those same two
# cores, and prints the seconds it took and its result. The loops end (and
# the clone goes) however the run ends: green, red, an error or Ctrl-C.
#
#   scripts/ci-loaded.sh [REVISION]    the commit to run (default HEAD; only
#                                      committed work is in a clone)
#   KEEP_CLONE=1 scripts/ci-loaded.sh  keeps the clone for its logs
#                                      (build-asan/Testing/Temporary/)
#
# Its own output goes to the terminal and to ci-loaded.log in the folder it
# names at the start. Exit status: that of `.ci/run`.
set -euo pipefail

source_repo=$(cd "$(dirname "$0")/.." && pwd)
revision=$(git -C "$source_repo" rev-parse --verify "${1:-HEAD}^{commit}")
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-ci-loaded.XXXXXX")
loops=()

stop_loops() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
finish() {
  stop_loops
  if [ -n "${KEEP_CLONE:-}" ]; then
    echo "ci-loaded: the clone stays in $work/repo"
  else
    rm -rf "$work/repo"
  fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log="$work/ci-loaded.log"
echo "ci-loaded: $revision in $work (log: $log)"
git clone --quiet "$source_repo" "$work/repo"
git -C "$work/repo" checkout --quiet --detach "$revision"

for _ in 1 2; do
  taskset -c 0,1 sh -c 'while :; do :; done' &
  loops+=($!)
done

start=$SECONDS
set +e
(cd "$work/repo" && taskset -c 0,1 bash .ci/run) 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
elapsed=$((SECONDS - start))
stop_loops

if [ "$status" -eq 0 ]; then result=green; else result="red (status $status)"; fi
echo "ci-loaded: $revision $result in ${elapsed} s under two busy loops on cores 0,1" | tee -a "$log"
exit "$status"
