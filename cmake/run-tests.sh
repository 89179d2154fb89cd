#!/usr/bin/env bash
# Runs every check on an already configured and built tree ($1).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

echo "== tests"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300

echo "== fuzz smoke runs"
cmake -S . -B build-fuzz -DLEDRO_FUZZ=ON -DLEDRO_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target ledro_fuzzers
bash fuzz/smoke.sh build-fuzz 20
