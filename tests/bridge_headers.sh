#!/usr/bin/env bash
# One C header for both worlds: ledro_c.h compiles 64-bit (C99 and C++)
# with the bridge client's calls declared and 32-bit without them; ledro.h
# stops a 64-bit build with an #error naming ledro_c.h and the bridge; and
# libLedroBridge exports exactly the calls of ledro_c.h (and ledro_version).
#   tests/bridge_headers.sh <build-dir>
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "$build/bridge-headers.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "bridge_headers: FAIL: $*"; exit 1; }

cat >"$work/uses.c" <<'C'
#include <ledro_c.h>
#ifndef LEDRO_BRIDGED
#error "LEDRO_BRIDGED is not defined"
#endif
int main(void)
{
    char dest[LEDRO_DEST_SIZE];
    (void)ledro_bridge_set_device_library("libDevice.so");
    return ledro_handle(LEDRO_BALANCE, dest, 0, 0) + (int)ledro_bridge_pid() +
           (ledro_bridge_last_error()[0] != 0) + (ledro_version[0] != 0);
}
C
gcc -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$src/include" "$work/uses.c" ||
  fail "ledro_c.h does not compile 64-bit as C99"
g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ -I"$src/include" "$work/uses.c" ||
  fail "ledro_c.h does not compile 64-bit as C++"
printf '#include <ledro_c.h>\n#ifdef LEDRO_BRIDGED\n#error bridged\n#endif\n' >"$work/direct.c"
gcc -m32 -std=c99 -pedantic -Werror -fsyntax-only -I"$src/include" "$work/direct.c" ||
  fail "a 32-bit build of ledro_c.h declares the bridge's calls"

printf '#include <ledro.h>\n' >"$work/cxx.cpp"
if g++ -fsyntax-only -I"$src/include" "$work/cxx.cpp" 2>"$work/err.txt"; then
  fail "ledro.h compiles in a 64-bit build"
fi
grep -q '#error.*ledro_c.h.*libLedroBridge' "$work/err.txt" ||
  { cat "$work/err.txt"; fail "ledro.h's error does not name ledro_c.h and the bridge"; }
g++ -m32 -fsyntax-only -I"$src/include" "$work/cxx.cpp" || fail "ledro.h no longer compiles 32-bit"

lib=$build/amd64/libLedroBridge.so
[[ -f $lib ]] || fail "no $lib"
# (An ASan build adds its own __odr_asan.* markers.)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDRB]$/ && $3 !~ /^__odr_asan/ { print $3 }' |
  sort | tr '\n' ' ')
expected="ledro_bridge_close ledro_bridge_last_error ledro_bridge_pid ledro_bridge_set_device_library ledro_error_init ledro_error_set_response_code ledro_get_last_err_string ledro_handle ledro_version "
[[ $exported == "$expected" ]] || fail "libLedroBridge exports: $exported; expected: $expected"
echo "bridge_headers: ledro_c.h for both worlds, ledro.h stops 64-bit builds, libLedroBridge exports ${expected// /, }"
