#!/usr/bin/env bash
# The Debian kit as an integrator meets it on amd64: builds the .debs from
# the build tree, lints them, installs them with dpkg -i, builds a tiny cash
# register against the installed files, in C++ and in C (ledro_c.h and the C
# shim), each with pkg-config (the shipped i386 personality, no environment
# set) and with CMake find_package(Ledro) (the shipped toolchain file), runs
# a sign-in and a purchase of each against the installed card-host simulator
# and soft terminal; builds the same C register as a 64-bit program against
# the 64-bit bridge client (plain pkg-config, CMake find_package(LedroBridge),
# no i386 set-up) and pays with it through the installed ledro-bridge; checks that every installed program tells the packages'
# version and is linked bind-now, then purges the packages and checks that
# the ldconfig cache forgot the libraries and no packaged file is left.
# Needs root (dpkg -i); skipped otherwise, and when a Ledro package is
# already installed (the test only removes what it installed itself).
set -euo pipefail
# The record holds GBK bytes: match bytes, not characters.
export LC_ALL=C
# dpkg, lintian and the compilers are the system's: the port-reuse shim of
# the test run has no business in them (its host holds its own port).
unset LD_PRELOAD LEDRO_PORT_SHIM_DIR
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
skip=77
packages=(libledrodll libledrodll-dev ledro-sandbox ledro-bridge libledrodll-dbgsym ledro-sandbox-dbgsym
          ledro-bridge-dbgsym python3-ledro)
# The 64-bit bridge client.
packages64=(libledrobridge1 libledrobridge-dev libledrobridge1-dbgsym)

if ((EUID != 0)); then
  echo "package: skipped: installing with dpkg -i needs root"
  exit $skip
fi
for p in "${packages[@]}" "${packages64[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then
    echo "package: skipped: $p is already installed here; the test would remove it"
    exit $skip
  fi
done

work=$(mktemp -d "$build/package-test.XXXXXX")
host_pid=""
installed=0
cleanup() {
  if [[ -n $host_pid ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  if ((installed)); then dpkg --purge "${packages[@]}" "${packages64[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package: FAIL: $*"; exit 1; }

# The packages, and what lintian says of them: no error, and every warning
# one that packaging/README.md justifies.
bash "$src/packaging/build-debs.sh" "$build" "$work/debs" >/dev/null
debs=()
for p in "${packages[@]}"; do
  arch=i386
  [[ $p == python3-* ]] && arch=all  # pure Python
  deb=$(ls "$work/debs/${p}_"*_$arch.deb 2>/dev/null) || fail "no package $p ($arch)"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$p is not $arch"
  debs+=("$deb")
done
for p in "${packages64[@]}"; do
  deb=$(ls "$work/debs/${p}_"*_amd64.deb 2>/dev/null) || fail "no package $p"
  [[ $(dpkg-deb -f "$deb" Architecture) == amd64 ]] || fail "$p is not amd64"
  debs+=("$deb")
done
lintian --fail-on error "${debs[@]}" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt"; fail "lintian reports errors"; }
unjustified=$(awk '/^W: / { sub(/:$/, "", $3); print $3 }' "$work/lintian.txt" | sort -u |
  while read -r tag; do grep -q -- "\`$tag\`" "$src/packaging/README.md" || echo "$tag"; done)
[[ -z $unjustified ]] || { cat "$work/lintian.txt"; fail "lintian warnings not justified in packaging/README.md: $unjustified"; }
echo "package: lintian: $(grep -c '^E: ' "$work/lintian.txt" || true) errors, $(grep -c '^W: ' "$work/lintian.txt" || true) warnings (justified)"

contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$'; }
for deb in "${debs[@]}"; do contents "$deb"; done | sort -u >"$work/paths"
# Directories the packages bring that the machine does not have yet: the
# purge must take them away again.
while read -r path; do
  [[ -e $path || -L $path ]] || echo "$path"
done <"$work/paths" >"$work/new-paths"

dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
installed=1

lib=/usr/lib/i386-linux-gnu
toolchain=$lib/cmake/Ledro/i386-toolchain.cmake
personality=$lib/ledro/i686-linux-gnu.personality
for f in $lib/libLedroDll.so $lib/libLedroSoftTerm.so /usr/bin/ledro-pos /usr/bin/ledro-hostsim \
         /usr/include/ledro.h /usr/include/ledro_internals.h /usr/include/ledro_c.h /usr/include/ledro/device.h \
         /usr/include/ledro/version.h $lib/libLedroC.a $lib/pkgconfig/ledro.pc $lib/pkgconfig/ledro-c.pc \
         $lib/cmake/Ledro/LedroConfig.cmake "$toolchain" "$personality" \
         /usr/share/man/man1/ledro-pos.1.gz /usr/share/man/man1/ledro-hostsim.1.gz \
         /usr/share/man/man3/libledro.3.gz /usr/share/man/man5/Ledro.ini.5.gz \
         /usr/share/doc/libledrodll/copyright /usr/share/doc/libledrodll/changelog.Debian.gz; do
  [[ -e $f ]] || fail "installed packages lack $f"
done
# Documentation over 4 kB is compressed (Debian policy 12.3).
dev_doc=/usr/share/doc/libledrodll-dev
for f in /usr/share/doc/ledro-sandbox/README.softterm.md /usr/share/doc/ledro-sandbox/README.hostsim.md \
         $dev_doc/README.md; do
  [[ -e $f || -e $f.gz ]] || fail "installed packages lack $f"
done
# The README's pages and its picture, where its links lead.
for page in $(grep -o '](doc/[^)#]*' "$src/README.md" | sed 's/^](//' | sort -u); do
  [[ -e $dev_doc/$page || -e $dev_doc/$page.gz ]] || fail "installed packages lack $dev_doc/$page"
done
ldconfig -p | grep -Eq "^\s+libLedroDll\.so \(libc6\) => (/usr)?/lib/i386-linux-gnu/libLedroDll\.so$" ||
  fail "ldconfig -p does not list libLedroDll.so after the install"
# Stripped binaries whose debug symbols sit under their build id.
for f in $lib/libLedroDll.so $lib/libLedroSoftTerm.so /usr/bin/ledro-pos /usr/bin/ledro-hostsim; do
  readelf -S "$f" | grep -q '\.debug_info' && fail "$f is not stripped"
  id=$(readelf -n "$f" | awk '/Build ID:/ { print $3 }')
  debug=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debug symbols for $f in $debug"
done
# Every installed program: the packages' version, and bound now with RELRO.
upstream=$(dpkg-deb -f "${debs[0]}" Version | sed 's/-[^-]*$//')
for f in $(dpkg -L ledro-sandbox ledro-bridge | grep '^/usr/bin/'); do
  [[ $("$f" --version) == "$(basename "$f") (Ledro) $upstream" ]] || fail "$f --version says: $("$f" --version)"
  readelf -d "$f" | grep -Eq '\(FLAGS\).*BIND_NOW' || fail "$f is not linked with -z now"
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$f has no RELRO segment"
done

# The tiny register: sign-in, then a purchase of 12.34 with PIN.  It takes
# the address of every device function of <ledro/device.h>, so the link
# proves that the header names what the soft terminal exports.
mkdir -p "$work/register"
cat >"$work/register/register.cpp" <<'CPP'
#include <ledro.h>
#include <ledro/device.h>

#include <cstdio>
#include <cstring>

int main()
{
    const void* device_functions[] = {
        (void*)&DeviceInit, (void*)&DeviceExit, (void*)&GetCardNo, (void*)&GetCard_CsnCarId,
        (void*)&GetPin_MiWen, (void*)&GetMac, (void*)&DownLoadWorkkey, (void*)&DownLoadMackey,
        (void*)&Handle_RWPosID, (void*)&Handle_RWPosSeq, (void*)&Handle_RWBatID,
        (void*)&Handle_RWDevice};
    for (const void* f : device_functions)
        if (!f) return 70;
    char dest[512];
    std::memset(dest, 0, sizeof dest);
    int result = Ledro_Handle(6215, dest, 0, nullptr);
    std::printf("sign-in %d %.2s\n", result, dest);
    if (result != 0) return result;
    std::memset(dest, 0, sizeof dest);
    result = Ledro_Handle(1105, dest, 1234, nullptr);
    std::printf("purchase %d %.149s\n", result, dest);
    return result;
}
CPP
# The same register in C, through the C shim.
cat >"$work/register/register.c" <<'C'
#include <stdio.h>
#include <string.h>

#include <ledro_c.h>

int main(void)
{
    char dest[LEDRO_DEST_SIZE];
    int result;

    memset(dest, 0, sizeof dest);
    result = ledro_handle(LEDRO_SIGN_IN, dest, 0, NULL);
    printf("sign-in %d %.2s\n", result, dest);
    if (result != LEDRO_RESULT_OK)
        return result;
    memset(dest, 0, sizeof dest);
    result = ledro_handle(LEDRO_PURCHASE, dest, 1234, NULL);
    printf("purchase %d %.*s\n", result, (int)LEDRO_BILL_SIZE, dest);
    return result;
}
C
# pkg-config on amd64: the personality shipped in libledrodll-dev, and no
# pkg-config variable in the environment.
pc() { env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR \
         pkg-config --personality="$personality" "$@"; }
for module in ledro ledro-c; do
  [[ $(pc --modversion $module) == "$upstream" ]] ||
    fail "pkg-config $module reports version $(pc --modversion $module)"
done
# shellcheck disable=SC2046
g++ -m32 -std=c++17 -Wall -Werror -o "$work/register/register-pc" "$work/register/register.cpp" \
  $(pc --cflags --libs ledro) -lLedroSoftTerm 2>"$work/cc.log" ||
  { cat "$work/cc.log"; fail "the register does not build with pkg-config ledro"; }
# shellcheck disable=SC2046
gcc -m32 -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/register/register-c-pc" \
  "$work/register/register.c" $(pc --cflags --libs ledro-c) -lLedroSoftTerm 2>"$work/cc.log" ||
  { cat "$work/cc.log"; fail "the C register does not build with pkg-config ledro-c"; }

cat >"$work/register/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(tiny_register CXX)
find_package(Ledro 1.0 REQUIRED)
message(STATUS "Ledro_VERSION=${Ledro_VERSION}")
find_library(SOFTTERM LedroSoftTerm REQUIRED)
add_executable(register-cmake register.cpp)
target_compile_features(register-cmake PRIVATE cxx_std_17)
target_link_libraries(register-cmake PRIVATE Ledro::Ledro ${SOFTTERM})
CMAKE
# The C register in a C-only project.  The device library comes after the
# library, whose references it resolves.
mkdir -p "$work/register/c"
cat >"$work/register/c/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(tiny_register_c C)
find_package(Ledro 1.0 REQUIRED)
find_library(SOFTTERM LedroSoftTerm REQUIRED)
add_executable(register-c-cmake ../register.c)
target_link_libraries(register-c-cmake PRIVATE Ledro::LedroC Ledro::Ledro ${SOFTTERM})
CMAKE
# The toolchain file as the -dev package ships it.
for project in "$work/register" "$work/register/c"; do
  { cmake -S "$project" -B "$project/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$project/build"; } >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "$project does not build with find_package(Ledro)"; }
done
grep -q "^Ledro_DIR:PATH=$lib/cmake/Ledro$" "$work/register/build/CMakeCache.txt" ||
  fail "find_package(Ledro) did not take the installed package: $(grep ^Ledro_DIR "$work/register/build/CMakeCache.txt")"
grep -q 'Linking C executable register-c-cmake' "$work/cmake.log" ||
  fail "the C-only project did not link its register with the C compiler"
grep -q "^-- Ledro_VERSION=$upstream\$" "$work/cmake.log" ||
  fail "find_package(Ledro) gives $(grep Ledro_VERSION "$work/cmake.log"), the packages $upstream"

# The same C register as a 64-bit program, through the bridge client: plain
# pkg-config and CMake, nothing of the i386 set-up.
lib64=/usr/lib/x86_64-linux-gnu
for f in $lib64/libLedroBridge.so.1 $lib64/libLedroBridge.so $lib64/libLedroBridge.a \
         /usr/include/ledro-bridge/ledro_c.h $lib64/pkgconfig/ledro-bridge.pc \
         $lib64/cmake/LedroBridge/LedroBridgeConfig.cmake /usr/bin/ledro-bridge \
         /usr/share/man/man1/ledro-bridge.1.gz; do
  [[ -e $f ]] || fail "installed packages lack $f"
done
pc64() { env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR pkg-config "$@"; }
[[ $(pc64 --modversion ledro-bridge) == "$upstream" ]] ||
  fail "pkg-config ledro-bridge reports version $(pc64 --modversion ledro-bridge)"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/register/register-64-pc" \
  "$work/register/register.c" $(pc64 --cflags --libs ledro-bridge) 2>"$work/cc.log" ||
  { cat "$work/cc.log"; fail "the C register does not build 64-bit with pkg-config ledro-bridge"; }
mkdir -p "$work/register/c64"
cat >"$work/register/c64/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(tiny_register_64 C)
find_package(LedroBridge 1.0 REQUIRED)
add_executable(register-64-cmake ../register.c)
target_link_libraries(register-64-cmake PRIVATE LedroBridge::LedroBridge)
CMAKE
{ env -u PKG_CONFIG_LIBDIR cmake -S "$work/register/c64" -B "$work/register/c64/build" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$work/register/c64/build"; } >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "the 64-bit register does not build with find_package(LedroBridge)"; }
for f in "$work/register/register-64-pc" "$work/register/c64/build/register-64-cmake"; do
  file -b "$f" | grep -q '^ELF 64-bit' || fail "$f is not a 64-bit program: $(file -b "$f")"
done

# A shop run entirely from the installed files.
shop=$work/shop
mkdir -p "$shop/log"
cd "$shop"
key=0123456789ABCDEF
/usr/bin/ledro-hostsim --port 0 --master-key "$key" >host.log 2>&1 &
host_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(awk '/^listening 127.0.0.1 /{print $3; exit}' host.log 2>/dev/null || true)
  [[ -n $port ]] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $port ]] || { cat host.log; fail "the installed card-host simulator did not start"; }
printf '[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%s\nTimeOut=5\n[LEDRO]\nMchntId=888000000001\nBatSeq=1\n[CONFIG]\nGRTuiHuo=1\n' \
  "$port" >Ledro.ini
printf 'master_key=%s\n' "$key" >softterm.conf
# The device record: terminal 12345678, trace 000001, batch 000001 and the
# exclusive-or check value of those 20 bytes.
python3 - <<'PY'
body = b"12345678000001000001"
check = bytearray(8)
for i, b in enumerate(body):
    check[i % 8] ^= b
open("softterm.state", "w").write("record=" + (body + bytes(check)).hex().upper() + "\n")
PY
export LEDRO_TERM_DIR=$shop LOG_FILE_PATH=$shop/log

registers=("$work/register/register-pc" "$work/register/build/register-cmake"
           "$work/register/register-c-pc" "$work/register/c/build/register-c-cmake"
           "$work/register/register-64-pc" "$work/register/c64/build/register-64-cmake")
# The bridged registers' device library (the direct ones link theirs).
export LEDRO_DEVICE_LIBRARY=$lib/libLedroSoftTerm.so
for register in "${registers[@]}"; do
  out=$("$register") || { echo "$out"; cat host.log; fail "$(basename "$register") did not get result 0"; }
  grep -q '^sign-in 0 00$' <<<"$out" || fail "$(basename "$register"): $out"
  # The record: response 00, ..., amount 000000001234 (fields end in '#').
  grep -Eq '^purchase 0 00#.*#000000001234#' <<<"$out" || fail "$(basename "$register"): $out"
done
# The host booked exactly those purchases of 12.34, nothing reversed.
[[ $(grep -Ec '^#[0-9]+ purchase .* amount=1234 -> 00 ' host.log) == "${#registers[@]}" ]] ||
  { cat host.log; fail "the card host did not book ${#registers[@]} purchases of 12.34"; }
! grep -q reversal host.log || { cat host.log; fail "a reversal was sent"; }
# The installed driver finds the installed libraries by itself.
/usr/bin/ledro-pos --json balance | grep -q '"result":0' || fail "installed ledro-pos: balance failed"
[[ $(/usr/bin/ledro-pos log --today | grep -c 'request, 96 bytes: purchase') == "${#registers[@]}" ]] ||
  fail "the day's log does not show the ${#registers[@]} purchases"
# The installed Python package, with Debian's python3 and nothing of the
# tree: it finds the installed bridge, which loads the installed library.
py_out=$(/usr/bin/python3 -I - <<'PY'
import os
import ledro
with ledro.Register("/usr/lib/i386-linux-gnu/libLedroSoftTerm.so", ".") as r:
    paid = r.purchase(4321, pin=False)
    print(ledro.__file__, ledro.find_bridge(), os.path.realpath(r.hello.library.decode()), paid.result,
          paid.bill.amount_fen)
PY
) || fail "the installed Python package: $py_out"
[[ $py_out == "/usr/lib/python3/dist-packages/ledro/__init__.py /usr/bin/ledro-bridge $lib/libLedroDll.so 0 4321" ]] ||
  fail "the installed Python package: $py_out"
[[ -d /usr/lib/python3/dist-packages/ledro/__pycache__ ]] || fail "python3-ledro was not byte-compiled at its install"
grep -Eq '^#[0-9]+ purchase .* amount=4321 -> 00 ' host.log || { cat host.log; fail "the host did not book the Python purchase"; }
kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
host_pid=""
cd "$work"

dpkg --purge "${packages[@]}" "${packages64[@]}" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
installed=0
if ldconfig -p | grep -Eq 'libLedro(Dll|SoftTerm)\.so'; then
  fail "the ldconfig cache still lists: $(ldconfig -p | grep -E 'libLedro(Dll|SoftTerm)\.so')"
fi
left=$(while read -r path; do
         if [[ -e $path || -L $path ]]; then echo "$path"; fi
       done <"$work/new-paths")
[[ -z $left ]] || fail "left after the purge: $left"
echo "package: ${#debs[@]} packages installed, ${#registers[@]} registers (C++ and C, pkg-config and CMake; C bridged from 64-bit) and the Python package built and paid, purged clean"
