#!/usr/bin/env bash
# Installs what the build, the tests, the package checks and the demo need on
# a fresh Debian machine (run as root).  When everything is there it asks
# dpkg once and touches neither apt nor the network.
set -euo pipefail

pkgs=(g++-multilib cmake make clang libclang-rt-14-dev clang-format nettle-dev:i386
      googletest nlohmann-json3-dev valgrind libc6-dbg:i386 strace file dpkg-dev lintian pkgconf
      python3 graphviz fonts-liberation2 python3-pytest python3-setuptools python3-wheel python3-pip
      python3-venv python3-mypy)

missing() {
  # Packages dpkg does not list as installed (dpkg-query exits non-zero
  # when one is unknown; its output still tells which are there).
  local installed
  installed=$(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' \
                "${pkgs[@]}" 2>/dev/null || true)
  for pkg in "${pkgs[@]}"; do
    local name=${pkg%%:*} arch=${pkg#*:}
    [[ $pkg == *:* ]] || arch='[a-z0-9]*'
    grep -Eq "^${name//+/\\+}:($arch|all) ii" <<<"$installed" || echo "$pkg"
  done
}

need=()
mapfile -t need < <(missing)
if ((${#need[@]})); then
  if ((EUID != 0)); then
    echo "setup: missing ${need[*]}; run 'make setup' as root" >&2
    exit 1
  fi
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  echo "setup: installing ${need[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi
