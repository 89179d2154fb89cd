#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a fresh Debian
# machine (run as root).  Safe to run again: it does nothing when all is there.
set -euo pipefail

need=()
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
for pkg in g++-multilib cmake make clang libclang-rt-14-dev nettle-dev:i386 \
           googletest valgrind libc6-dbg:i386 strace file dpkg-dev python3; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
    || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "setup: installing ${need[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi
