#!/bin/bash
# The dynamic symbol surface of libLedroDll.so, checked against hand-written
# lists in tests/abi/:
#   expected_symbols.txt  every exported function (mangled) and global;
#   device_symbols.txt    the twelve device functions, which must stay
#                         undefined references;
#   pending_symbols.txt   names of either list whose code is not built yet;
#   register_symbols.txt  the names ledro.h declares.
# And the two public headers against the expected list: ledro.h and
# ledro_internals.h together declare every expected name with the exact type
# it is exported with; ledro.h alone declares the register's names and no
# other, and does not include ledro_internals.h.
# Fails on a required name missing (and not pending), on any exported name
# not in the expected list, on a device function defined by the library, and
# on a NEEDED entry other than the system runtime libraries.
# Usage: abi_surface.sh <build dir>
set -u

build=${1:?usage: abi_surface.sh <build dir>}
lib="$build/libLedroDll.so"
here=$(cd "$(dirname "$0")" && pwd)
abi="$here/abi"

if [ ! -f "$lib" ]; then
    echo "FAIL: $lib not found"
    exit 1
fi

# One name per line, comments and blank lines dropped.
names() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | grep -v '^$' | sort -u; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

names "$abi/expected_symbols.txt" >"$tmp/expected"
names "$abi/device_symbols.txt" >"$tmp/device"
names "$abi/pending_symbols.txt" >"$tmp/pending"

# Dynamic symbols, without any version suffix.
nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u >"$tmp/defined"
nm -D --undefined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | sort -u >"$tmp/undefined"

status=0
fail() { echo "FAIL: $*"; status=1; }

# Pending names must belong to one of the two lists (catches typos).
comm -23 "$tmp/pending" <(sort -u "$tmp/expected" "$tmp/device") | while read -r s; do
    echo "FAIL: pending name in neither list: $s"
done | tee "$tmp/bad_pending"
[ -s "$tmp/bad_pending" ] && status=1

# Every expected name is defined, unless pending.
for s in $(comm -23 "$tmp/expected" "$tmp/defined"); do
    if grep -qxF "$s" "$tmp/pending"; then
        echo "pending: $s not defined yet"
    else
        fail "expected symbol not exported: $s ($(echo "$s" | c++filt))"
    fi
done

# Nothing else is exported, apart from names the linker makes itself.
linker_names='^(_init|_fini|_edata|_end|__bss_start)$'
for s in $(comm -13 "$tmp/expected" "$tmp/defined" | grep -Ev "$linker_names"); do
    fail "exported symbol not in the interface: $s ($(echo "$s" | c++filt))"
done

# Device functions: referenced, never defined.
for s in $(cat "$tmp/device"); do
    if grep -qxF "$s" "$tmp/defined"; then
        fail "device function defined by the library: $s"
    elif ! grep -qxF "$s" "$tmp/undefined"; then
        if grep -qxF "$s" "$tmp/pending"; then
            echo "pending: $s not referenced yet"
        else
            fail "device function not referenced: $s ($(echo "$s" | c++filt))"
        fi
    fi
done

# Pending names that are now present should leave the pending list.
for s in $(cat "$tmp/pending"); do
    if grep -qxF "$s" "$tmp/defined" || grep -qxF "$s" "$tmp/undefined"; then
        echo "note: $s is present now; remove it from pending_symbols.txt"
    fi
done

# No device library (or anything but the system runtime) is linked in.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
runtime='^(libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libstdc\+\+\.so\.6|ld-linux\.so\.2|libdl\.so\.2|libpthread\.so\.0)$'
for n in $needed; do
    if ! echo "$n" | grep -Eq "$runtime"; then
        fail "NEEDED library other than the system runtime: $n"
    fi
done

# --- The headers ------------------------------------------------------------
# A translation unit that takes the address of every expected name, each by
# its demangled signature (pick<params>::of deduces only the result type, so
# an overload or a drifted parameter fails): compiled against both headers,
# its object must reference exactly the expected mangled names.
include="$here/../include"
names "$abi/register_symbols.txt" >"$tmp/register"
comm -23 "$tmp/register" "$tmp/expected" | while read -r s; do
    echo "FAIL: register name not in expected_symbols.txt: $s"
done | tee "$tmp/bad_register"
[ -s "$tmp/bad_register" ] && status=1
address_of() { # one expected name -> an initialiser taking its address
    local d
    d=$(echo "$1" | c++filt)
    case $d in
    *"..."*) echo "(const void*)&${d%%(*}," ;;
    *"("*)
        local params=${d#*(}
        echo "pick<${params%)*}>::of(&${d%%(*}),"
        ;;
    *) echo "(const void*)&$d," ;;
    esac
}
headers_tu() { # header... -> the translation unit on stdout
    for h in "$@"; do echo "#include <$h>"; done
    echo 'template <class... A> struct pick {'
    echo '    template <class R> static const void* of(R (*f)(A...)) { return (const void*)f; }'
    echo '};'
    echo 'extern const void* const kAll[] = {'
    while read -r s; do address_of "$s"; done
    echo '};'
}
headers_tu ledro.h ledro_internals.h <"$tmp/expected" >"$tmp/both.cpp"
if g++ -m32 -std=c++17 -c -I"$include" "$tmp/both.cpp" -o "$tmp/both.o" 2>"$tmp/both.err"; then
    nm -u "$tmp/both.o" | awk '{ print $NF }' | sort -u >"$tmp/declared"
    for s in $(comm -23 "$tmp/expected" "$tmp/declared"); do
        fail "not declared by ledro.h and ledro_internals.h with its exported type: $s ($(echo "$s" | c++filt))"
    done
else
    head -20 "$tmp/both.err"
    fail "ledro.h and ledro_internals.h do not declare every expected name with its exported type"
fi
# ledro.h alone: the names the compiler does not know are the internals.
headers_tu ledro.h <"$tmp/expected" >"$tmp/register.cpp"
LC_ALL=C g++ -m32 -std=c++17 -fsyntax-only -fmax-errors=0 -I"$include" "$tmp/register.cpp" \
    2>"$tmp/register.err"
sed -n "s/.*error: '\([A-Za-z_0-9]*\)' was not declared in this scope.*/\1/p" "$tmp/register.err" |
    sort -u >"$tmp/undeclared"
while read -r s; do
    n=$(echo "$s" | c++filt)
    n=${n%%(*}
    if grep -qxF "$s" "$tmp/register"; then
        grep -qxF "$n" "$tmp/undeclared" && fail "ledro.h does not declare the register's $n"
    else
        grep -qxF "$n" "$tmp/undeclared" || fail "ledro.h declares $n, which belongs in ledro_internals.h"
    fi
done <"$tmp/expected"
printf '#include <ledro.h>\n#ifdef LEDRO_INTERNALS_H\n#error ledro.h includes ledro_internals.h\n#endif\n' >"$tmp/alone.cpp"
g++ -m32 -std=c++17 -fsyntax-only -I"$include" "$tmp/alone.cpp" || fail "ledro.h includes ledro_internals.h"

if [ $status -eq 0 ]; then
    echo "OK: $(wc -l <"$tmp/expected") expected names (ledro.h declares $(wc -l <"$tmp/register")," \
         "ledro_internals.h the rest), $(wc -l <"$tmp/device") device references," \
         "$(wc -l <"$tmp/pending") pending"
fi
exit $status
