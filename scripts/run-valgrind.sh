#!/usr/bin/env bash
# Runs the integration tests of a normal (not sanitized) i386 build under
# valgrind memcheck, every test suite, LEDRO_JOBS valgrind processes at a time.
# Fails on any invalid read or write, use of uninitialised memory, bad free,
# and on a definite leak; what is not the library's (gtest) is suppressed in
# scripts/valgrind.supp.
#   scripts/run-valgrind.sh <build-dir> [gtest filter]
# Default filter: every test except the exact time-window ones
# (HostFaults/SlowHost.*), which measure the exchange against its time-out
# and cannot hold under valgrind's slowdown, and the agreement campaign
# (AgreementCampaign/*: thousands of calls per test, far too slow under
# valgrind; the fault campaign's rows cover the same code paths), the
# kill-point tests (KillPoints/*: they trace their registers with ptrace,
# which valgrind does not run under).  Of the
# tables run under each signal mode only the no-signal runs: under valgrind
# a 1 ms timer keeps the process in signal delivery and the call barely
# advances (*_Alarm1ms, *_Alarm1msRestart and *_Child20ms left out).  The build directory is
# configured and built first when needed.  Logs of failing suites are kept
# in <build-dir>/valgrind/.
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 <build-dir> [gtest-filter]" >&2
  exit 2
fi
build=$1
filter=${2:-*-HostFaults/SlowHost.*:AgreementCampaign/*:KillPoints/*:*_Alarm1ms:*_Alarm1msRestart:*_Child20ms}
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${LEDRO_JOBS:-2}

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$src" -B "$build" >/dev/null
fi
if grep -Eq '^LEDRO_(SANITIZE|FUZZ):BOOL=ON' "$build/CMakeCache.txt"; then
  echo "valgrind: $build is a sanitizer/fuzz build; use a normal one" >&2
  exit 2
fi
# The integration tests start ledro-hostsim for some cases; build it too.
cmake --build "$build" -j"$jobs" >/dev/null

exe=$build/tests/ledro_integration_tests
[[ -x $exe ]] || { echo "valgrind: $exe not built" >&2; exit 1; }
logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"

# One line per suite: the ':'-joined names of its tests that match the
# filter, which becomes that suite's own --gtest_filter.
mapfile -t groups < <("$exe" --gtest_list_tests --gtest_filter="$filter" |
  awk '/^[^ ]/ { if (line != "") print line; suite = $1; line = ""; next }
       { line = line (line == "" ? "" : ":") suite $1 }
       END { if (line != "") print line }')
if ((${#groups[@]} == 0)); then
  echo "valgrind: no tests match $filter" >&2
  exit 1
fi

export LEDRO_VALGRIND_EXE=$exe LEDRO_VALGRIND_LOGS=$logs
export LEDRO_VALGRIND_SUPP=$src/scripts/valgrind.supp
# One valgrind process over the tests of FILTER; its log in LOG.valgrind
# and LOG.out, removed when it passes.
memcheck() {
  local filter=$1 log=$2
  # fork()ed children stay under valgrind (silent); exec'd programs such as
  # ledro-hostsim run natively.  --keep-debuginfo keeps the frames of the
  # library after the test has dlclose()d it.
  if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
       --errors-for-leak-kinds=definite --show-leak-kinds=definite \
       --track-origins=yes --num-callers=30 --keep-debuginfo=yes \
       --child-silent-after-fork=yes --suppressions="$LEDRO_VALGRIND_SUPP" \
       --log-file="$log.valgrind" \
       "$LEDRO_VALGRIND_EXE" --gtest_filter="$filter" >"$log.out" 2>&1; then
    rm -f "$log.valgrind" "$log.out"
    return 0
  fi
  return 1
}
suite_of() { printf '%s' "${1%%.*}"; }
count_of() { tr -cd ':' <<<"$1" | wc -c | awk '{print $1 + 1}'; }
run_suite() {
  local tests=$1 suite log
  suite=$(suite_of "$tests")
  log=$LEDRO_VALGRIND_LOGS/$(printf '%s' "$suite" | tr -c 'A-Za-z0-9_.-' '_')
  if memcheck "$tests" "$log"; then
    echo "ok    $suite ($(count_of "$tests") tests)"
  else
    echo "FAIL  $suite (see $log.valgrind and $log.out)"
    return 1
  fi
}
# A batch: suites (one filter a line) in one valgrind process, which starts
# once instead of once a suite (about 2 s of memcheck's start-up each).  A
# batch that fails runs again one suite a process, so the failing suites are
# named; if each passes alone, the batch itself is the failure.
run_batch() {
  local batch=$1 log suites=() line
  mapfile -t suites <<<"$2"
  if ((${#suites[@]} == 1)); then
    run_suite "${suites[0]}"
    return
  fi
  log=$LEDRO_VALGRIND_LOGS/batch-$batch
  if memcheck "$(IFS=:; printf '%s' "${suites[*]}")" "$log"; then
    for line in "${suites[@]}"; do echo "ok    $(suite_of "$line") ($(count_of "$line") tests)"; done
    return 0
  fi
  local failed=0
  for line in "${suites[@]}"; do run_suite "$line" || failed=1; done
  if ((!failed)); then
    echo "FAIL  batch $batch: its suites pass alone but not together (see $log.valgrind and $log.out)"
  fi
  return 1
}
export -f memcheck suite_of count_of run_suite run_batch

# Suites dealt out over four batches a job, by their number of tests (each
# suite, largest first, to the batch with the fewest tests so far), and the
# batches run largest first, so that no long batch is left to run alone at
# the end.  <logs>/batch-N.list holds batch N's suite filters, one a line.
nbatches=$((jobs * 4))
((nbatches > ${#groups[@]})) && nbatches=${#groups[@]}
sizes=()
for ((b = 0; b < nbatches; b++)); do sizes[b]=0; done
while read -r n i; do
  least=0
  for ((b = 1; b < nbatches; b++)); do ((sizes[b] < sizes[least])) && least=$b; done
  sizes[least]=$((sizes[least] + n))
  printf '%s\n' "${groups[i]}" >>"$logs/batch-$least.list"
done < <(for i in "${!groups[@]}"; do echo "$(count_of "${groups[i]}") $i"; done | sort -k1,1nr -k2,2n)
order=$(for ((b = 0; b < nbatches; b++)); do echo "${sizes[b]} $b"; done | sort -k1,1nr | awk '{print $2}')

# One line per finished suite, on the output and in summary.txt.
echo "valgrind: ${#groups[@]} suites to run in $nbatches processes, $jobs at a time"
start=$SECONDS
status=0
printf '%s\n' "$order" |
  xargs -P "$jobs" -I{} bash -c 'run_batch {} "$(cat "$LEDRO_VALGRIND_LOGS/batch-{}.list")"' |
  tee "$logs/summary.txt" || status=1
rm -f "$logs"/batch-*.list
count=$(grep -E '^(ok|FAIL) ' "$logs/summary.txt" | grep -vc '^FAIL  batch ' || true)
failed=$(grep -c '^FAIL' "$logs/summary.txt" || true)
echo "valgrind: $count suites, $failed failed, $((SECONDS - start))s"
exit $status
