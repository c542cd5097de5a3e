#!/usr/bin/env bash
# Checks that every source folder includes only project headers of its own
# layer or of the layers below it, reading the "quoted" includes (system
# <...> includes are not ours). Lists each slip as file:line and the rule,
# and exits 1 when there is one. Needs no build; reads the tree as it is.
#
#   scripts/check-layers.sh [ROOT]     check the tree at ROOT (default: this one)
#   scripts/check-layers.sh --self-test
#
# The layers, lowest first, come from the link rules in CMakeLists.txt (the
# zelvo_layer() lines, each library mapped to its folder by its
# zelvo_folder_library() line); folders of one layer may include each other.
# tests/, bench/ and fuzz/ lie above them all: no source folder includes them.
set -euo pipefail

SOURCE_ROOT=$(cd "$(dirname "$0")/.." && pwd)

# One line a layer, lowest first: its folders.
read_layers() {
  awk '
    function args(text) { sub(/^[^(]*\(/, "", text); sub(/\).*/, "", text); return text }
    /^[[:space:]]*zelvo_folder_library\(/ {
      split(args($0), a, " "); split(a[2], d, "/"); folder[a[1]] = d[1]
    }
    /^[[:space:]]*zelvo_layer\(/ {
      n = split(args($0), a, " "); layers++
      for (i = 2; i <= n; i++) member[layers, i - 1] = a[i]
      size[layers] = n - 1
    }
    END {
      for (l = 1; l <= layers; l++) {
        line = ""
        for (i = 1; i <= size[l]; i++) {
          name = member[l, i]; f = (name in folder) ? folder[name] : name
          if (!(f in seen)) { seen[f] = 1; line = line (line == "" ? "" : " ") f }
        }
        print line
      }
    }' "$SOURCE_ROOT/CMakeLists.txt"
}

LAYERS=()
while IFS= read -r layer; do LAYERS+=("$layer"); done < <(read_layers)
if [ ${#LAYERS[@]} -lt 2 ]; then
  echo "check-layers: no zelvo_layer() lines in $SOURCE_ROOT/CMakeLists.txt" >&2
  exit 2
fi
LAYERS+=("tests bench fuzz")

layer_table() {
  local i
  for i in "${!LAYERS[@]}"; do
    printf '%s\n' "$i ${LAYERS[$i]}"
  done
}

# The slips under `root`, one a line; status 1 when there is one.
check_tree() {
  local root=$1 folders=() f
  for f in ${LAYERS[@]:0:${#LAYERS[@]}-1}; do
    [ -d "$root/$f" ] && folders+=("$f")
  done
  [ ${#folders[@]} -gt 0 ] || return 0
  (cd "$root" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' \
      --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' --include='*.c' --include='*.inc' \
      "${folders[@]}" || true) |
    awk -v table="$(layer_table)" '
      BEGIN {
        n = split(table, rows, "\n")
        for (i = 1; i <= n; i++) {
          k = split(rows[i], cols, " ")
          for (j = 2; j <= k; j++) { rank[cols[j]] = cols[1]; names[cols[1]] = names[cols[1]] cols[j] "/ " }
        }
      }
      {
        # file:line:text; the file and its folder, the included header and its folder.
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        header = rest; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
        split(file, fp, "/")
        if (index(header, "/") == 0) next
        split(header, hp, "/")
        if (!(hp[1] in rank)) next
        if (rank[hp[1]] <= rank[fp[1]]) next
        allowed = ""
        for (r = 0; r <= rank[fp[1]]; r++) allowed = allowed names[r]
        sub(/ $/, "", allowed)
        printf "%s:%s: includes \"%s\": %s/ may include only %s\n", file, line, header, fp[1], allowed
        slips++
      }
      END { exit slips > 0 }'
}

self_test() {
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  # file, its include line, whether that is a slip
  local cases=(
    'core/a.cpp|#include "platform/ByteWriter.h"|ok'
    'core/b.h|#include "core/CLibevent.h"|ok'
    'core/c.cpp|#include "device/CDeviceSimulator.h"|slip'
    'core/d.h|#include "web/CommManager.h"|slip'
    'core/e.cpp|#include <device/CDeviceSimulator.h>|ok'
    'core/f.cpp|  #  include   "fpga/OutputLinks.h"  // spaced|slip'
    'core/g.cpp|#include "Local.h"|ok'
    'core/h.cpp|#include "tests/support/TestSupport.h"|slip'
    'core/i.cpp|#include "service/CApplication.h"|slip'
    'platform/a.cpp|#include "core/Charset.h"|slip'
    'platform/b.h|#include "platform/DeviceRoot.h"|ok'
    'device/a.cpp|#include "datablocks/DataBlockCodes.h"|slip'
    'device/b.cpp|#include "fpga/RcvFrames.h"|slip'
    'device/c.cpp|#include "params/files/CBaseLoadParam.h"|slip'
    'device/d.cpp|#include "media/RequesterLink.h"|slip'
    'device/e.h|#include "monitor/IMonitorManager.h"|slip'
    'device/f.cpp|#include "protocol/CHtaParser.h"|slip'
    'device/g.cpp|#include "upgrade/CUpgradeManager.h"|slip'
    'device/h.cpp|#include "core/ModelLock.h"|ok'
    'device/i.cpp|#include "platform/EmulatedFpga.h"|ok'
    'monitor/a.cpp|#include "web/HttpApiDevice.h"|slip'
    'monitor/b.cpp|#include "device/CDeviceSimulator.h"|ok'
    'monitor/c.cpp|#include "datablocks/DataBlockTable.h"|ok'
    'params/store/a.cpp|#include "params/files/DurableFile.h"|ok'
    'params/files/a.cpp|#include "commands/device/X.h"|slip'
    'fpga/a.cpp|#include "protocol/CFtaParser.h"|ok'
    'media/a.cpp|#include "upgrade/CFwUpgradeBase.h"|ok'
    'upgrade/a.cpp|#include "rapidjson/document.h"|ok'
    'web/a.cpp|#include "monitor/MonitorManager.h"|ok'
    'web/b.cpp|#include "commands/group10/X.h"|slip'
    'commands/device/a.cpp|#include "commands/group10/X.h"|ok'
    'commands/group10/a.cpp|#include "web/CommManager.h"|ok'
    'commands/group10/b.cpp|#include "service/CApplication.h"|slip'
    'service/a.cpp|#include "commands/device/X.h"|ok'
    'service/b.cpp|#include "bench/BenchSupport.h"|slip'
  )
  local c file text verdict expected=() dirs=()
  for c in "${cases[@]}"; do
    file=${c%%|*}
    dirs+=("$tmp/${file%/*}")
  done
  mkdir -p "${dirs[@]}"
  for c in "${cases[@]}"; do
    IFS='|' read -r file text verdict <<<"$c"
    # The include on line 2 shows that lines are counted.
    printf '// case\n%s\n' "$text" >"$tmp/$file"
    [ "$verdict" = slip ] && expected+=("$file:2")
  done
  # Folders above every layer are not read: their includes are free.
  mkdir -p "$tmp/tests/core"
  printf '#include "service/CApplication.h"\n' >"$tmp/tests/core/T.cpp"

  local out status=0 got
  out=$(check_tree "$tmp") || status=$?
  got=$(printf '%s\n' "$out" | cut -d: -f1,2 | sort)
  local want
  want=$(printf '%s\n' "${expected[@]}" | sort)
  local failed=0
  if [ "$got" != "$want" ]; then
    echo "self-test: the slips found differ from the table" >&2
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
    failed=1
  fi
  if [ "$status" -ne 1 ]; then
    echo "self-test: a tree with slips gave status $status" >&2
    failed=1
  fi
  if ! printf '%s\n' "$out" | grep -qxF 'monitor/a.cpp:2: includes "web/HttpApiDevice.h": monitor/ may include only platform/ core/ device/ protocol/ fpga/ datablocks/ params/ media/ upgrade/ monitor/'; then
    echo "self-test: the rule of a slip is not named" >&2
    printf '%s\n' "$out" >&2
    failed=1
  fi
  # The same tree without its slips passes.
  for c in "${expected[@]}"; do rm "$tmp/${c%:*}"; done
  status=0
  out=$(check_tree "$tmp") || status=$?
  if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    echo "self-test: a clean tree gave status $status" >&2
    printf '%s\n' "$out" >&2
    failed=1
  fi
  [ "$failed" -eq 0 ] && echo "self-test passed (${#cases[@]} cases)"
  return "$failed"
}

case "${1:-}" in
  --self-test) self_test ;;
  -h | --help) sed -n '2,13p' "$0" | sed 's/^# \?//' ;;
  *)
    root=${1:-$SOURCE_ROOT}
    if ! check_tree "$root"; then
      echo "layering slips above: a folder includes a header of a layer above it" >&2
      printf '(layers, lowest first:' >&2
      printf ' [%s]' "${LAYERS[@]}" >&2
      printf ')\n' >&2
      exit 1
    fi
    ;;
esac
