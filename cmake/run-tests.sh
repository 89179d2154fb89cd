#!/usr/bin/env bash
# Runs every check on an already configured and built tree ($1).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

echo "== tests"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
