#!/usr/bin/env bash
# Runs every check on an already configured and built tree ($1): the tests,
# the whole suite again under ASan + UBSan, the integration tests under
# valgrind memcheck, and a bounded smoke run of every fuzz target.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
jobs=$(nproc)
export LEDRO_JOBS=$jobs

echo "== tests"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash cmake/run-sanitizers.sh build-asan

echo "== integration tests under valgrind memcheck"
bash cmake/run-valgrind.sh "$build"

echo "== fuzz smoke runs"
cmake -S . -B build-fuzz -DLEDRO_FUZZ=ON -DLEDRO_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$jobs" --target ledro_fuzzers
bash fuzz/smoke.sh build-fuzz 20

echo "== all checks passed"
