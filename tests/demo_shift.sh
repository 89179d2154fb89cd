#!/usr/bin/env bash
# The README's main job: the demo shift runs through, every request of it
# shows up decoded in the log viewer's output, every call shows its outcome
# (once the library writes the outcome line), and nothing is left behind.
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ledro-demo-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
out=$(TMPDIR="$tmp" bash "$(dirname "$0")/../tools/demo.sh" "$build" 2>&1) || { echo "$out"; exit 1; }
for expected in "demo: the whole shift ran as expected" "request, 62 bytes: sign-in" \
                "request, 96 bytes: purchase" "purchase reversal" "void" "refund" \
                "request, 84 bytes: settlement" "request, 52 bytes: sign-off"; do
  grep -qF "$expected" <<<"$out" || { echo "demo output lacks: $expected"; echo "$out"; exit 1; }
done
# Eleven operations, one block each; with the outcome line in the log each
# block ends with its result.
calls=$(grep -c '^== [0-9:]* ' <<<"$out" || true)
ended=$(grep -c '^   outcome: result ' <<<"$out" || true)
[[ $calls -eq 11 ]] || { echo "expected 11 calls in the log view, saw $calls"; echo "$out"; exit 1; }
if [[ $ended -gt 0 && $ended -ne $calls ]]; then
  echo "$ended of $calls calls show an outcome"; echo "$out"; exit 1
fi
left=$(find "$tmp" -mindepth 1 | head -5)
[[ -z "$left" ]] || { echo "the demo left files behind: $left"; exit 1; }
echo "demo shift ok ($ended of $calls calls with their outcome)"
