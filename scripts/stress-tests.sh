#!/usr/bin/env bash
# Runs the unit and integration suites of both trees (BUILD and BUILD/asan,
# when built) several times over, at four times the jobs and in random
# order, half of the runs under the port-reuse shim (tests/stress): the port
# of every closed listener is handed to the next bind to port 0 at once, so
# a test that borrows a port meets another test in that very run.
#   scripts/stress-tests.sh [BUILD] [RUNS]     (defaults: build, 4)
#   LEDRO_JOBS    jobs (default: the number of CPUs)
#   LEDRO_STRESS_LABELS   ctest labels (default: unit|integration)
# Prints one line per run and the total; exits 1 when any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
runs=${2:-4}
jobs=${LEDRO_JOBS:-$(nproc)}
labels=${LEDRO_STRESS_LABELS:-unit|integration}
trees=("$build")
[[ -f $build/asan/CTestTestfile.cmake ]] && trees+=("$build/asan")

shim=$(bash tests/stress/build-shim.sh "$build/stress")
asan_shim=$(bash tests/stress/build-shim.sh --asan "$build/stress")
work=$(mktemp -d "${TMPDIR:-/tmp}/ledro-stress-XXXXXX")
trap 'rm -rf "$work"' EXIT

total=0 failed=0 n=0
for ((run = 1; run <= runs; run++)); do
  for tree in "${trees[@]}"; do
    n=$((n + 1))
    out=$work/run$n.log
    mode=plain
    envs=()
    if ((run % 2 == 1)); then
      mode=shim
      mkdir -p "$work/ports$n"
      envs=(LD_PRELOAD="$shim" LEDRO_PORT_SHIM_DIR="$work/ports$n")
    fi
    start=$SECONDS
    status=0
    if [[ $tree == "$build" ]]; then
      env "${envs[@]}" ctest --test-dir "$tree" -L "$labels" -j$((jobs * 4)) --schedule-random \
        --timeout 300 --output-on-failure >"$out" 2>&1 || status=$?
    else
      # The sanitizer tree with its own options; the ASan runtime must come
      # first in the list of loaded libraries, so it is preloaded before the
      # shim (processes of the other architecture skip it).
      ((${#envs[@]})) && envs[0]="LD_PRELOAD=$asan_shim"
      env "${envs[@]}" LEDRO_TEST_JOBS=$((jobs * 4)) LEDRO_CTEST_ORDER=--schedule-random \
        bash scripts/run-sanitizers.sh --test-only "$tree" -L "$labels" >"$out" 2>&1 || status=$?
    fi
    summary=$(grep -E '^[0-9]+% tests passed' "$out" || echo "no summary (ctest status $status)")
    t=$(sed -nE 's/.* out of ([0-9]+)$/\1/p' <<<"$summary")
    f=$(sed -nE 's/.* ([0-9]+) tests failed .*/\1/p' <<<"$summary")
    total=$((total + ${t:-0}))
    failed=$((failed + ${f:-1}))
    printf 'run %d  %-5s %-28s %4ds  %s\n' "$run" "$mode" "${tree#"$PWD"/}" $((SECONDS - start)) "$summary"
    if [[ ${f:-1} != 0 ]]; then
      { sed -n '/tests failed out of/,$p' "$out" | grep -E '^\s+[0-9]+ - ' || tail -n 20 "$out"; } |
        head -n 30
      cp "$out" "$build/stress-failed-run$n.log"
    fi
  done
done
echo "stress: $n runs of the ${labels} suites, $total tests, $failed failed"
((failed == 0))
