#!/usr/bin/env bash
# Configures and builds a tree, showing one line of progress; the whole
# output goes to <build-dir>/build.log, and on failure its errors are shown.
#   scripts/build.sh <build-dir> [jobs] [cmake configure options...]
# LEDRO_VERBOSE=1 (make V=1) shows everything instead.  LEDRO_TARGETS="A B"
# builds only those targets (and what they need) instead of everything.
set -euo pipefail
build=${1:?usage: scripts/build.sh <build-dir> [jobs] [cmake options...]}
jobs=${2:-$(nproc)}
shift $(($# >= 2 ? 2 : 1))
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/quiet.sh"

configure=(cmake -S "$src" -B "$build" "$@")
# Make's "Entering directory" lines say nothing here.
compile=(cmake --build "$build" -j"$jobs")
if [[ -n ${LEDRO_TARGETS:-} ]]; then
  read -r -a targets <<<"$LEDRO_TARGETS"
  compile+=(--target "${targets[@]}")
fi
compile+=(-- --no-print-directory)
if [[ ${LEDRO_VERBOSE:-0} != 0 ]]; then
  "${configure[@]}"
  exec "${compile[@]}"
fi

mkdir -p "$build"
log=$(cd "$build" && pwd)/build.log
: >"$log"
both() { "${configure[@]}" && "${compile[@]}"; }
if quiet_run build "$log" progress_build both; then
  quiet_done build ok "log: ${log#"$PWD"/}"
else
  quiet_done build FAILED "log: $log"
  errors=$(grep -E -A3 'error|Error' "$log" | head -n 60 || true)
  if [[ -n $errors ]]; then echo "$errors" >&2; else tail -n 40 "$log" >&2; fi
  exit 1
fi
