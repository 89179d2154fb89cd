#!/usr/bin/env bash
# Builds the port-reuse shim for i686 (the tests and simulators) and x86_64
# (python) under DIR and prints the LD_PRELOAD value that names it: the
# loader expands $PLATFORM, so each process loads its own architecture's.
#   tests/stress/build-shim.sh DIR
set -euo pipefail
mkdir -p "$1"
dir=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")" && pwd)/port_reuse_shim.c
for arch in i686:-m32 x86_64:-m64; do
  mkdir -p "$dir/${arch%%:*}"
  out=$dir/${arch%%:*}/libledroportshim.so
  if [[ ! -f $out || $src -nt $out ]]; then
    gcc "${arch#*:}" -O2 -Wall -Wextra -shared -fPIC -o "$out.new" "$src" -ldl
    mv "$out.new" "$out"
  fi
done
printf '%s\n' "$dir/\$PLATFORM/libledroportshim.so"
