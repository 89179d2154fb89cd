#!/usr/bin/env bash
# The README's main job: the demo shift runs through and every request of it
# shows up decoded in the log viewer's output.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(bash "$(dirname "$0")/../tools/demo.sh" "$build" 2>&1) || { echo "$out"; exit 1; }
for expected in "demo: the whole shift ran as expected" "request, 62 bytes: sign-in" \
                "request, 96 bytes: purchase" "purchase reversal" "void" "refund" \
                "request, 84 bytes: settlement" "request, 52 bytes: sign-off"; do
  grep -qF "$expected" <<<"$out" || { echo "demo output lacks: $expected"; echo "$out"; exit 1; }
done
rm -rf "$(sed -n 's/^demo: the whole shift ran as expected; its files are in //p' <<<"$out")"
echo "demo shift ok"
