#!/usr/bin/env bash
# Runs every fuzz executable of a fuzz build for a bounded time.
#   fuzz/smoke.sh <fuzz-build-dir> [seconds-per-target]   (default 20)
# make test builds the fuzz tree in build/fuzz.
# Each target <name>_fuzz first replays its committed regression inputs
# (fuzz/regressions/<name>/), then fuzzes a scratch copy of its seed corpus
# (fuzz/corpus/<name>/) plus those inputs.  Any crash, leak, time-out or
# out-of-memory fails the script; the finding is kept in
# <build>/fuzz-findings/<name>/ so it can be added to the regressions.
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 <fuzz-build-dir> [seconds]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=${2:-20}
src=$(cd "$(dirname "$0")" && pwd)

shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
if ((${#targets[@]} == 0)); then
  echo "smoke: no fuzz executables in $build/fuzz" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ledro-fuzz-smoke-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The targets make their work folders under TMPDIR: inside the scratch
# folder, so whatever a run writes goes when the smoke run ends.
export TMPDIR=$scratch

echo "smoke: ${#targets[@]} targets, ${seconds}s each"
failed=()
index=0
for exe in "${targets[@]}"; do
  index=$((index + 1))
  [[ -x $exe ]] || continue
  name=$(basename "$exe")
  name=${name%_fuzz}
  work=$scratch/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  [[ -d $src/corpus/$name ]] && cp -R "$src/corpus/$name/." "$work/corpus/"
  regressions=()
  if [[ -d $src/regressions/$name ]]; then
    regressions=("$src/regressions/$name"/*)
    ((${#regressions[@]})) && cp "${regressions[@]}" "$work/corpus/"
  fi

  opts=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/")
  ok=1
  if ((${#regressions[@]})); then
    echo "== fuzz $name: ${#regressions[@]} regression input(s)"
    (cd "$work" && "$exe" "${opts[@]}" "${regressions[@]}" >"$work/regressions.log" 2>&1) || ok=0
    ((ok)) || tail -n 40 "$work/regressions.log"
  fi
  if ((ok)); then
    echo "== fuzz $name: ${seconds}s ($index/${#targets[@]})"
    (cd "$work" && "$exe" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       "$work/corpus" >"$work/fuzz.log" 2>&1) || ok=0
    if ((ok)); then
      grep -E '^(stat::number_of_executed_units|Done )' "$work/fuzz.log" || true
    else
      tail -n 60 "$work/fuzz.log"
    fi
  fi
  if ((!ok)); then
    failed+=("$name")
    mkdir -p "$build/fuzz-findings/$name"
    cp "$work/artifacts/"* "$build/fuzz-findings/$name/" 2>/dev/null || true
    echo "smoke: $name FAILED; inputs kept in $build/fuzz-findings/$name/" >&2
  fi
done

if ((${#failed[@]})); then
  echo "smoke: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "smoke: all fuzz targets clean"
