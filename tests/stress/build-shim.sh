#!/usr/bin/env bash
# Builds the port-reuse shim for i686 (the tests and simulators) and x86_64
# (python) under DIR and prints the LD_PRELOAD value that names it: the
# loader expands $PLATFORM, so each process loads its own architecture's.
# With --asan the value names the i386 ASan runtime first, which must come
# first in a sanitized process (x86_64 processes load the shim under that name).
#   tests/stress/build-shim.sh [--asan] DIR
set -euo pipefail
asan=0
if [[ ${1:-} == --asan ]]; then
  asan=1
  shift
fi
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
shim="$dir/\$PLATFORM/libledroportshim.so"
if ((asan)); then
  ln -sfn "$(gcc -m32 -print-file-name=libasan.so)" "$dir/i686/libasan.so"
  ln -sfn libledroportshim.so "$dir/x86_64/libasan.so"
  shim="$dir/\$PLATFORM/libasan.so $shim"
fi
printf '%s\n' "$shim"
