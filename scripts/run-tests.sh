#!/usr/bin/env bash
# Runs every check on an already configured and built tree ($1, default
# build): the format check, the tests, the whole suite again under ASan +
# UBSan (in $1/asan), the integration tests under valgrind memcheck, and a
# bounded smoke run of every fuzz target (built in $1/fuzz).
# One line per stage with its time; the whole output goes to $1/test.log,
# and a failing stage prints its failing part.  LEDRO_VERBOSE=1 (make V=1) prints everything.
#   LEDRO_JOBS   parallel jobs (default: the number of CPUs)
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
. scripts/quiet.sh
jobs=${LEDRO_JOBS:-$(nproc)}
export LEDRO_JOBS=$jobs
build=$(cd "$build" && pwd)
log=$build/test.log
stage_log=$build/test-stage.log
: >"$log"

ctest_run() { ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300; }
fuzz_run() {
  cmake -S . -B "$build/fuzz" -DLEDRO_FUZZ=ON -DLEDRO_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
    cmake --build "$build/fuzz" -j"$jobs" --target ledro_fuzzers -- --no-print-directory &&
    bash fuzz/smoke.sh "$build/fuzz" 20
}

# What a finished stage's closing line says.
detail_ctest() {
  local line skipped
  line=$(grep -E '^[0-9]+% tests passed' "$1" | tail -n 1 || true)
  skipped=$(awk '/^The following tests did not run:/ { on = 1; next }
                 on && /^\t/ { sub(/^\t *[0-9]+ - /, ""); sub(/ \(.*/, ""); printf "%s%s", sep, $0; sep = ", " }
                 on && !/^\t/ { on = 0 }' "$1")
  printf '%s' "${line:-no summary}"
  [[ -n $skipped ]] && printf '; skipped: %s' "$skipped"
  return 0
}
detail_last() { grep -E "$2" "$1" | tail -n 1 || true; }
detail_format() { detail_last "$1" '^format:'; }
detail_valgrind() { detail_last "$1" '^valgrind:'; }
detail_fuzz() { detail_last "$1" '^smoke:'; }

progress_valgrind() {
  local total done
  total=$(grep -Eo '^valgrind: [0-9]+ suites to run' "$1" | awk '{print $2}' || true)
  done=$(grep -Ec '^(ok|FAIL) ' "$1" || true)
  if [[ -n $total ]]; then printf 'suites %s/%s' "$done" "$total"; else progress_build "$1"; fi
}
progress_fuzz() {
  local current
  current=$(sed -nE 's|^== fuzz ([a-z_]+): [0-9]+s \(([0-9]+/[0-9]+)\)$|\1 \2|p' "$1" | tail -n 1)
  if [[ -n $current ]]; then printf 'target %s' "$current"; else progress_build "$1"; fi
}

# The failing part of each kind of stage.
failed_ctest() { ctest_failures "$1"; }
failed_valgrind() {
  grep '^FAIL' "$1" || true
  local f
  for f in "$build"/valgrind/*.valgrind; do
    [[ -f $f ]] || continue
    echo "--- $f"
    grep -E '^==[0-9]+== ' "$f" | head -n 40
  done
}
failed_tail() { tail -n 80 "$1"; }

# stage LABEL PROGRESS DETAIL FAILED CMD...
stage() {
  local label=$1 progress=$2 detail=$3 failed=$4 status=0
  shift 4
  : >"$stage_log"
  printf '\n===== %s: %s\n' "$label" "$*" >>"$log"
  if [[ ${LEDRO_VERBOSE:-0} != 0 ]]; then
    local start=$SECONDS
    "$@" 2>&1 | tee "$stage_log" || status=$?
    QUIET_SECONDS=$((SECONDS - start))
  else
    quiet_run "$label" "$stage_log" "$progress" "$@" || status=$?
  fi
  cat "$stage_log" >>"$log"
  if ((status == 0)); then
    quiet_done "$label" ok "$("$detail" "$stage_log")"
    rm -f "$stage_log"
    return 0
  fi
  quiet_done "$label" FAILED "$("$detail" "$stage_log")"
  echo "----- the failing part:"
  "$failed" "$stage_log"
  echo "----- full output: $log"
  rm -f "$stage_log"
  exit 1
}

stage format progress_none detail_format failed_tail bash scripts/check-format.sh
stage tests progress_ctest detail_ctest failed_ctest ctest_run
stage sanitizers progress_ctest detail_ctest failed_ctest bash scripts/run-sanitizers.sh "$build/asan"
stage valgrind progress_valgrind detail_valgrind failed_valgrind bash scripts/run-valgrind.sh "$build"
stage fuzz progress_fuzz detail_fuzz failed_tail fuzz_run
echo "all checks passed; full output: ${log#"$PWD"/}"
