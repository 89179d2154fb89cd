#!/bin/bash
# make bench: times purchase without PIN (71105), balance without PIN
# (71025) and sign-off (6225) of the library against the bare floors of
# their work (bench/README.md) and prints the table.  About a minute.
# usage: bash bench/run.sh <build-dir> [ledro-bench options]
#   LEDRO_BENCH_SECONDS   timed part of the run (default 45)
set -euo pipefail

build=${1:-build}
shift || true
[ -d "$build" ] || { echo "bench/run.sh: no build directory $build (make build first)" >&2; exit 1; }

# Built by make already; this only catches a build dir made without them.
cmake --build "$build" --target ledro-bench ledro-bench-host ledro_alloccount -j2 >/dev/null

exec "$build/ledro-bench" --seconds "${LEDRO_BENCH_SECONDS:-45}" "$@"
