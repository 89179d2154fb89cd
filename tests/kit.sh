#!/usr/bin/env bash
# The kit as a Debian developer checks it, on the build tree and without
# root (tests/package.sh checks the installed packages):
#  - one version: what every installed program prints for --version, the
#    text in libLedroDll.so that strings shows, ledro.pc
#    and ledro-c.pc, the CMake package's version file, <ledro/version.h>,
#    packaging/changelog and every manual page's title all carry the
#    project's version;
#  - every installed program and shared library is linked bind-now with
#    RELRO, libLedroDll.so aside (its device functions bind as the register
#    loads it);
#  - the manual pages render without a warning; Ledro.ini(5) names every
#    entry the library reads; libledro(3) names every operation code and the
#    symbol names the library really exports, which ledro_c.h names too;
#  - a C program (gcc -m32, strict C99) through ledro_c.h, linked with the C
#    shim by its pkg-config line, signs in and buys 12.34 against the soft
#    terminal and a loopback ledro-hostsim, then, loading the library as a
#    register does (dlopen, the symbol names), asks the balance; the host
#    booked exactly that one purchase.
# The kit is installed under a temporary prefix (cmake --install).
set -euo pipefail
export LC_ALL=C
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ledro-kit-XXXXXX")
host_pid=""
cleanup() {
  if [[ -n $host_pid ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "kit: FAIL: $*"; failures=$((failures + 1)); }

prefix=$tmp/usr
for component in runtime dev sandbox; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
libdir=$prefix/lib/i386-linux-gnu
[[ -d $libdir ]] || { echo "kit: FAIL: nothing installed in $libdir"; exit 1; }

# --- One version ----------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "kit: FAIL: no project version in $build"; exit 1; }
pc() { PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config "$@"; }
declare -A carried=(
  [ledro.pc]=$(pc --modversion ledro)
  [ledro-c.pc]=$(pc --modversion ledro-c)
  [LedroConfigVersion.cmake]=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$libdir/cmake/Ledro/LedroConfigVersion.cmake")
  [ledro/version.h]=$(sed -n 's/^#define LEDRO_VERSION "\(.*\)"$/\1/p' "$prefix/include/ledro/version.h")
  [libLedroDll.so, as strings shows it]=$(strings -a "$libdir/libLedroDll.so" | sed -n 's/^libLedroDll.so (Ledro) //p')
  [packaging/changelog]=$(sed -n '1s/^ledro (\([^)-]*\)-[^)]*).*/\1/p' "$src/packaging/changelog")
)
programs=("$prefix"/bin/*)
((${#programs[@]} >= 2)) || fail "fewer than two programs installed: ${programs[*]}"
for program in "${programs[@]}"; do
  name=$(basename "$program")
  out=$(LD_LIBRARY_PATH=$libdir "$program" --version 2>&1) || fail "$name --version exits $?"
  [[ $out == "$name (Ledro) $version" ]] || fail "$name --version says '$out'"
done
for page in "$src"/packaging/man/*.[0-9]; do
  carried[$(basename "$page")]=$(sed -n '1,2s/^\.TH .* "ledro \([^"]*\)".*/\1/p' "$page")
done
for where in "${!carried[@]}"; do
  [[ ${carried[$where]} == "$version" ]] || fail "$where carries version '${carried[$where]}', the project $version"
done

# --- Bind-now and RELRO ----------------------------------------------------
for elf in "$prefix"/bin/* "$libdir"/*.so; do
  [[ $(basename "$elf") == libLedroDll.so ]] && continue
  readelf -d "$elf" | grep -Eq '\(FLAGS\).*BIND_NOW' || fail "$(basename "$elf") is not linked with -z now"
  readelf -lW "$elf" | grep -q GNU_RELRO || fail "$(basename "$elf") has no RELRO segment"
done

# --- Manual pages ----------------------------------------------------------
mapfile -t pages < <(find "$prefix/share/man" -type f | sort)
((${#pages[@]} >= 4)) || fail "only ${#pages[@]} manual pages installed"
for page in "${pages[@]}"; do
  # As lintian renders them.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
  [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
done
ini_page=$prefix/share/man/man5/Ledro.ini.5
lib_page=$prefix/share/man/man3/libledro.3
# Every entry the library reads: Profile_ReadString("SECTION", "Entry", ...),
# or a row { "SECTION", "Entry", ... } of a one-scan read (Profile_ReadEntries).
mapfile -t entries < <(cd "$src" && grep -rhoE '(Profile_Read(String|Int)\(|\{ )"[A-Z]+", "[A-Za-z]+"' \
  lib | sed -E 's/.*"([A-Z]+)", "([A-Za-z]+)"/\1 \2/' | sort -u)
((${#entries[@]} >= 8)) || fail "found only ${#entries[@]} entries read by the library"
for e in "${entries[@]}"; do
  read -r section entry <<<"$e"
  grep -qx "\.SS \[$section\]" "$ini_page" || fail "Ledro.ini(5) has no section [$section]"
  grep -q "^\.BI $entry= " "$ini_page" || fail "Ledro.ini(5) does not describe $entry of [$section]"
done
for code in $(sed -nE 's/^ *LEDRO_OP_[A-Z0-9_]+ = ([0-9]+),?.*/\1/p' "$src/include/ledro.h"); do
  grep -Eq "(^|[ ,])$code([ ,	]|$)" "$lib_page" || fail "libledro(3) lacks operation code $code"
done
for call in Ledro_Handle Ledro_GetLastErrString; do
  symbol=$(nm -D --defined-only "$libdir/libLedroDll.so" | awk -v c="$call" '$3 ~ c { print $3 }')
  [[ -n $symbol ]] || { fail "libLedroDll.so exports no $call"; continue; }
  grep -qF "$symbol" "$lib_page" || fail "libledro(3) does not name $call's symbol $symbol"
  grep -qF "\"$symbol\"" "$prefix/include/ledro_c.h" || fail "ledro_c.h does not name $call's symbol $symbol"
done

# The installed headers: ledro.h alone is the register's; ledro_internals.h,
# beside it, declares the units' functions and globals with the types they
# are exported with (the ABI check holds both to the full list).
printf '%s\n' '#include <ledro.h>' 'int (*handle)(long, char*, long, char*) = &Ledro_Handle;' \
  >"$tmp/register_header.cpp"
printf '%s\n' '#include <ledro_internals.h>' 'FILE** log_stream = &fp;' \
  'int (*read_profile)(const char*, const char*, char*, char*, int, char*) = &GetPrivateProfileString;' \
  >"$tmp/internals_header.cpp"
# shellcheck disable=SC2046
for tu in register_header internals_header; do
  g++ -m32 -std=c++17 -Wall -Wextra -Werror -c -o "$tmp/$tu.o" "$tmp/$tu.cpp" $(pc --cflags ledro) 2>"$tmp/$tu.log" ||
    { cat "$tmp/$tu.log"; fail "$tu.cpp does not compile against the installed headers (pkg-config ledro)"; }
done

# --- A register in C ---------------------------------------------------------
mkdir -p "$tmp/register"
cat >"$tmp/register/register.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <ledro_c.h>

int main(void)
{
    char dest[LEDRO_DEST_SIZE];
    struct ledro_bill bill;
    ledro_handle_fn handle;
    ledro_get_last_err_string_fn last_text;
    void *lib;
    int result;

    memset(dest, 0, sizeof dest);
    result = ledro_handle(LEDRO_SIGN_IN, dest, 0, NULL);
    printf("sign-in %d %.2s\n", result, dest);
    if (result != LEDRO_RESULT_OK)
        return 1;

    memset(dest, 0, sizeof dest);
    result = ledro_handle(LEDRO_PURCHASE_NOPIN, dest, 1234, NULL);
    memcpy(&bill, dest, sizeof bill);
    printf("purchase %d response %.2s amount %.12s trace %.6s card %.10s\n", result,
           bill.response, bill.amount, bill.trace_no, bill.card_no);
    if (result != LEDRO_RESULT_OK)
        return 1;

    /* The register's way: the library loaded by name, its calls looked up
       by their symbol names. */
    lib = dlopen("libLedroDll.so", RTLD_NOW);
    if (lib == NULL)
        return 2;
    *(void **)&handle = dlsym(lib, LEDRO_HANDLE_SYMBOL);
    *(void **)&last_text = dlsym(lib, LEDRO_GET_LAST_ERR_STRING_SYMBOL);
    if (handle == NULL || last_text == NULL)
        return 3;
    memset(dest, 0, sizeof dest);
    result = handle(LEDRO_BALANCE_NOPIN, dest, 0, NULL);
    printf("balance %d %.*s\n", result, (int)LEDRO_BALANCE_TEXT_SIZE, dest);

    ledro_error_init();
    ledro_error_set_response_code("51");
    printf("text 51 %s\n", ledro_get_last_err_string() != NULL &&
                               ledro_get_last_err_string() == last_text() ? "same" : "differs");
    return result;
}
C
# A sanitizer build's libraries need the sanitizers' runtimes in the program.
sanitize=()
grep -q '^LEDRO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && sanitize=(-fsanitize=address,undefined)
# shellcheck disable=SC2046
gcc -m32 -std=c99 -Wall -Wextra -pedantic -Werror "${sanitize[@]}" -o "$tmp/register/register" \
  "$tmp/register/register.c" $(pc --cflags --libs ledro-c) -L"$libdir" -lLedroSoftTerm -ldl 2>"$tmp/cc.log" ||
  { cat "$tmp/cc.log"; fail "the C register does not build with ledro_c.h and pkg-config ledro-c"; }

shop=$tmp/shop
mkdir -p "$shop/log"
key=0123456789ABCDEF
(cd "$shop" && exec "$prefix/bin/ledro-hostsim" --port 0 --master-key "$key" >host.log 2>&1) &
host_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(awk '/^listening 127.0.0.1 /{print $3; exit}' "$shop/host.log" 2>/dev/null || true)
  [[ -n $port ]] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -z $port ]]; then
  cat "$shop/host.log"
  fail "ledro-hostsim did not start"
elif [[ -x $tmp/register/register ]]; then
  printf '[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%s\nTimeOut=5\n[LEDRO]\nMchntId=888000000001\nBatSeq=1\n[CONFIG]\nGRTuiHuo=1\n' \
    "$port" >"$shop/Ledro.ini"
  printf 'card_no=1000000001\ncard_face=F0000001\n' >"$shop/softterm.conf"
  (cd "$shop" && LEDRO_TERM_DIR=$shop LD_LIBRARY_PATH=$libdir \
     "$prefix/bin/ledro-pos" terminal init --pos-id 12345678 --batch 1 --master-key "$key" >/dev/null) ||
    fail "ledro-pos terminal init failed"
  out=$(cd "$shop" && LEDRO_TERM_DIR=$shop LOG_FILE_PATH=$shop/log LD_LIBRARY_PATH=$libdir \
          "$tmp/register/register" 2>&1) || fail "the C register exits $?: $out"
  for expected in '^sign-in 0 00$' '^purchase 0 response 00 amount 000000001234 trace [0-9]{6} card 1000000001$' \
                  '^balance 0 00#[0-9]{12}#' '^text 51 same$'; do
    grep -Eq "$expected" <<<"$out" || fail "the C register's output lacks /$expected/: $out"
  done
  kill "$host_pid"
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
  booked=$(grep -Ec '^#[0-9]+ purchase .* amount=1234 -> 00 ' "$shop/host.log" || true)
  [[ $booked == 1 ]] || { cat "$shop/host.log"; fail "the host booked $booked purchases of 12.34, not 1"; }
  ! grep -q reversal "$shop/host.log" || fail "a reversal was sent: $(cat "$shop/host.log")"
fi

if ((failures)); then
  echo "kit: $failures check(s) failed"
  exit 1
fi
echo "kit: version $version everywhere, ${#programs[@]} programs bound now, ${#pages[@]} manual pages clean, the C register paid"
