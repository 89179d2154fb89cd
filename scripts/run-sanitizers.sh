#!/usr/bin/env bash
# Configures and builds the whole project with AddressSanitizer and UBSan
# (gcc, i386, -DLEDRO_SANITIZE=ON) in the given build directory and runs every
# test through ctest.  Any sanitizer report fails the run: ASan aborts, UBSan
# is built with -fno-sanitize-recover, LeakSanitizer checks every process at
# its exit.
#   scripts/run-sanitizers.sh [--build-only|--test-only] <build-dir> [extra ctest arguments...]
# --build-only configures and builds, --test-only runs the tests of a tree
# built before (make test builds it while the normal tests run).
# make test uses <build>/asan.
set -euo pipefail

steps=both
case ${1:-} in
  --build-only) steps=build; shift ;;
  --test-only) steps=test; shift ;;
esac
if (($# < 1)); then
  echo "usage: $0 [--build-only|--test-only] <build-dir> [ctest args...]" >&2
  exit 2
fi
build=$1
shift
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${LEDRO_JOBS:-2}
# Tests at once: LEDRO_TEST_JOBS, else the jobs; LEDRO_CTEST_ORDER, e.g.
# --schedule-random, their order.
test_jobs=${LEDRO_TEST_JOBS:-$jobs}

if [[ $steps != test ]]; then
  cmake -S "$src" -B "$build" -DLEDRO_SANITIZE=ON -DLEDRO_FUZZ=OFF -DLEDRO_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$build" -j"$jobs" -- --no-print-directory
  [[ $steps == build ]] && exit 0
fi

# abort_on_error: a report kills the test with SIGABRT so ctest sees it.
# detect_leaks: LeakSanitizer works for i386 with gcc's runtime.
# A child that the tests run (simulators, tools) inherits the same options.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-}"

# abi_surface checks the exported symbols and NEEDED libraries of the shipped
# library, and package builds, lints and installs the shipped packages; the
# instrumentation adds its own symbols and libraries (__odr_asan.*, libasan,
# libubsan), so both belong to the normal build only.
start=$SECONDS
ctest --test-dir "$build" --output-on-failure -j"$test_jobs" ${LEDRO_CTEST_ORDER:-} --timeout 300 -E '^(abi_surface|package)$' "$@"
echo "sanitizers: all tests passed in $((SECONDS - start))s"
