#!/usr/bin/env bash
# Runs every fuzz executable of a fuzz build for a bounded time.
#   fuzz/smoke.sh <fuzz-build-dir> [seconds-per-target] [parallel-runs]
# Defaults: 20 seconds, LEDRO_JOBS (else the number of CPUs) targets at once.
# make test builds the fuzz tree in build/fuzz.
# Each target <name>_fuzz first replays its committed regression inputs
# (fuzz/regressions/<name>/), then fuzzes a scratch copy of its seed corpus
# (fuzz/corpus/<name>/) plus those inputs.  Any crash, leak, time-out or
# out-of-memory fails the script; the finding is kept in
# <build>/fuzz-findings/<name>/ so it can be added to the regressions.
# Each target's report is printed whole when it ends, so reports of targets
# running side by side do not mix.
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 <fuzz-build-dir> [seconds] [parallel-runs]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=${2:-20}
parallel=${3:-${LEDRO_JOBS:-$(nproc)}}
((parallel >= 1)) || parallel=1
src=$(cd "$(dirname "$0")" && pwd)

shopt -s nullglob
targets=()
for exe in "$build"/fuzz/*_fuzz; do
  [[ -x $exe ]] && targets+=("$exe")
done
if ((${#targets[@]} == 0)); then
  echo "smoke: no fuzz executables in $build/fuzz" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ledro-fuzz-smoke-XXXXXX")
running=()
cleanup() {
  local pid
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# The targets make their work folders under TMPDIR: inside the scratch
# folder, so whatever a run writes goes when the smoke run ends.
export TMPDIR=$scratch

# One target: its regression inputs, then the timed run.  Its report goes to
# <work>/report.txt; the status says whether it is clean.
smoke_target() {
  local exe=$1 name=$2 work=$3
  exec >"$work/report.txt" 2>&1
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  export TMPDIR=$work/tmp
  [[ -d $src/corpus/$name ]] && cp -R "$src/corpus/$name/." "$work/corpus/"
  local regressions=()
  if [[ -d $src/regressions/$name ]]; then
    regressions=("$src/regressions/$name"/*)
    ((${#regressions[@]})) && cp "${regressions[@]}" "$work/corpus/"
  fi

  local opts=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/")
  if ((${#regressions[@]})); then
    echo "== fuzz $name: ${#regressions[@]} regression input(s)"
    if ! (cd "$work" && "$exe" "${opts[@]}" "${regressions[@]}" >"$work/regressions.log" 2>&1); then
      tail -n 40 "$work/regressions.log"
      return 1
    fi
  fi
  echo "== fuzz $name: ${seconds}s"
  if (cd "$work" && "$exe" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        "$work/corpus" >"$work/fuzz.log" 2>&1); then
    grep -E '^(stat::number_of_executed_units|Done )' "$work/fuzz.log" || true
  else
    tail -n 60 "$work/fuzz.log"
    return 1
  fi
}

# A finished target: its report, then its findings kept when it failed.
failed=()
finished=0
report() {
  local name=$1 status=$2
  finished=$((finished + 1))
  cat "$scratch/$name/report.txt"
  echo "== fuzz $name: done ($finished/${#targets[@]})"
  if ((status != 0)); then
    failed+=("$name")
    mkdir -p "$build/fuzz-findings/$name"
    cp "$scratch/$name/artifacts/"* "$build/fuzz-findings/$name/" 2>/dev/null || true
    echo "smoke: $name FAILED; inputs kept in $build/fuzz-findings/$name/" >&2
  fi
}

# Waits for one running target and reports it.
declare -A name_of=()
reap() {
  local pid status=0
  wait -n -p pid "${running[@]}" || status=$?
  report "${name_of[$pid]}" "$status"
  local rest=()
  for p in "${running[@]}"; do [[ $p == "$pid" ]] || rest+=("$p"); done
  running=("${rest[@]}")
}

echo "smoke: ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
for exe in "${targets[@]}"; do
  name=$(basename "$exe")
  name=${name%_fuzz}
  mkdir -p "$scratch/$name"
  ((${#running[@]} < parallel)) || reap
  smoke_target "$exe" "$name" "$scratch/$name" &
  running+=($!)
  name_of[$!]=$name
done
while ((${#running[@]})); do reap; done

if ((${#failed[@]})); then
  echo "smoke: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "smoke: all fuzz targets clean"
