#!/usr/bin/env bash
# Runs every check on an already configured and built tree ($1, default
# build): the format check, the tests, the whole suite again under ASan +
# UBSan (in $1/asan), the integration tests under valgrind memcheck, and a
# bounded smoke run of every fuzz target (built in $1/fuzz).
# The sanitizer and fuzz trees are built in the background while the tests
# run, at a lower priority so that the tests get the processor whenever they
# want it (they mostly wait on sockets, timers and child processes); the
# stages that need a tree wait for its build and show its errors if it fails.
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

# The tests often wait (on sockets, timers, child processes): twice as many
# run at once as there are jobs, in both trees, in random order so that the
# tests of one table (all waiting, or all busy: they are numbered side by
# side) do not run together.
test_jobs=$((jobs * 2))
export LEDRO_CTEST_ORDER=--schedule-random
# The normal tree's tests run under the port-reuse shim (tests/stress): the
# port of every closed listener is handed to the next bind to port 0 at
# once, so a test that borrows a port fails every time, not once in a while.
ctest_run() {
  local shim ports status=0
  shim=$(bash tests/stress/build-shim.sh "$build/stress")
  ports=$(mktemp -d "${TMPDIR:-/tmp}/ledro-ports-XXXXXX")
  LD_PRELOAD=$shim LEDRO_PORT_SHIM_DIR=$ports \
    ctest --test-dir "$build" --output-on-failure -j"$test_jobs" $LEDRO_CTEST_ORDER --timeout 300 ||
    status=$?
  rm -rf "$ports"
  return "$status"
}
asan_build() { bash scripts/run-sanitizers.sh --build-only "$build/asan"; }
fuzz_build() {
  cmake -S . -B "$build/fuzz" -DLEDRO_FUZZ=ON -DLEDRO_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
    cmake --build "$build/fuzz" -j"$jobs" --target ledro_fuzzers -- --no-print-directory
}

# The background builds, one after the other, in a process group of their
# own (ended with the run).  Each leaves <build>/<name>-build.log and, once
# done, <name>-build.status: its exit status and its time in seconds.
builds_pid=""
background_builds() {
  local name start status
  # Its own session is its own scheduling group where the kernel groups
  # sessions (autogroup): that group is niced too, or it would get an equal
  # share of the processor beside the tests whatever its processes' nice.
  renice -n 10 -p "$BASHPID" >/dev/null
  if [[ -w /proc/$BASHPID/autogroup ]]; then echo 10 >"/proc/$BASHPID/autogroup" 2>/dev/null || true; fi
  for name in asan fuzz; do
    start=$SECONDS
    status=0
    "${name}_build" >"$build/$name-build.log" 2>&1 || status=$?
    echo "$status $((SECONDS - start))" >"$build/$name-build.status.new"
    mv "$build/$name-build.status.new" "$build/$name-build.status"
  done
}
start_background_builds() {
  rm -f "$build"/{asan,fuzz}-build.{log,status}
  export -f background_builds asan_build fuzz_build
  export build jobs
  setsid bash -c background_builds </dev/null &
  builds_pid=$!
}
stop_background_builds() {
  [[ -n $builds_pid ]] && kill -- -"$builds_pid" 2>/dev/null || true
}
trap stop_background_builds EXIT

# Waits for the background build NAME; its output joins the stage's.
wait_build() {
  local status=$build/$1-build.status
  while [[ ! -f $status ]]; do
    # Ended (gone, or a zombie: nobody waits for it) without its status.
    if [[ $(ps -o stat= -p "$builds_pid" 2>/dev/null || true) != [^Z]* && ! -f $status ]]; then
      echo "the background build of $1 ended without a status"
      return 1
    fi
    sleep 1
  done
  cat "$build/$1-build.log"
  local code seconds
  read -r code seconds <"$status"
  echo "$1 tree built in ${seconds}s (status $code)"
  return "$code"
}
sanitizers_run() {
  wait_build asan && LEDRO_TEST_JOBS=$test_jobs bash scripts/run-sanitizers.sh --test-only "$build/asan"
}
fuzz_run() { wait_build fuzz && bash fuzz/smoke.sh "$build/fuzz" 20 "$jobs"; }

# What a finished stage's closing line says.
detail_ctest() {
  local line skipped
  line=$(grep -E '^[0-9]+% tests passed' "$1" | tail -n 1 || true)
  skipped=$(awk '/^The following tests did not run:/ { on = 1; next }
                 on && /^\t/ { sub(/^\t *[0-9]+ - /, ""); sub(/ \(.*/, ""); sub(/ +# .*/, ""); printf "%s%s", sep, $0; sep = ", "; next }
                 on && !/^\t/ { on = 0 }' "$1")
  printf '%s' "${line:-no summary}"
  [[ -n $skipped ]] && printf '; skipped: %s' "$skipped"
  return 0
}
detail_last() { grep -E "$2" "$1" | tail -n 1 || true; }
detail_format() { detail_last "$1" '^format:'; }
detail_valgrind() { detail_last "$1" '^valgrind:'; }
detail_fuzz() { detail_last "$1" '^smoke:'; }
# The background build's time after the stage's own detail.
detail_built() {
  local built own
  built=$(grep -Eo '^[a-z]+ tree built in [0-9]+s' "$1" | tail -n 1 || true)
  own=$("$2" "$1")
  printf '%s' "$own"
  [[ -n $built ]] && printf ' (%s in the background)' "$built"
  return 0
}
detail_sanitizers() { detail_built "$1" detail_ctest; }
detail_fuzz_built() { detail_built "$1" detail_fuzz; }

progress_valgrind() {
  local total done
  total=$(grep -Eo '^valgrind: [0-9]+ suites to run' "$1" | awk '{print $2}' || true)
  done=$(grep -Ec '^(ok|FAIL) ' "$1" || true)
  if [[ -n $total ]]; then printf 'suites %s/%s' "$done" "$total"; else progress_build "$1"; fi
}
# A stage waiting for its background build shows that build's progress.
progress_waiting() {
  local name=$1 log=$2
  if [[ -f $build/$name-build.status ]]; then return 1; fi
  progress_build "$build/$name-build.log"
  printf ' (%s tree)' "$name"
}
progress_sanitizers() { progress_waiting asan "$1" || progress_ctest "$1"; }
progress_fuzz() {
  local done
  progress_waiting fuzz "$1" && return 0
  done=$(sed -nE 's|^== fuzz [a-z_]+: done \(([0-9]+/[0-9]+)\)$|\1|p' "$1" | tail -n 1)
  printf 'targets done %s' "${done:-0}"
}

# The failing part of each kind of stage.
failed_ctest() { ctest_failures "$1"; }
# A stage on a tree built in the background: the build's errors if it failed.
failed_built() {
  if grep -Eq '^[a-z]+ tree built in [0-9]+s \(status 0\)' "$1"; then
    "$2" "$1"
  else
    local errors
    errors=$(grep -E -A3 'error|Error' "$1" | head -n 60 || true)
    if [[ -n $errors ]]; then echo "$errors"; else tail -n 40 "$1"; fi
  fi
}
failed_sanitizers() { failed_built "$1" ctest_failures; }
failed_fuzz() { failed_built "$1" failed_tail; }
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
start_background_builds
stage tests progress_ctest detail_ctest failed_ctest ctest_run
stage sanitizers progress_sanitizers detail_sanitizers failed_sanitizers sanitizers_run
stage valgrind progress_valgrind detail_valgrind failed_valgrind bash scripts/run-valgrind.sh "$build"
stage fuzz progress_fuzz detail_fuzz_built failed_fuzz fuzz_run
echo "all checks passed; full output: ${log#"$PWD"/}"
