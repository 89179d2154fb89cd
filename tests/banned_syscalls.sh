#!/bin/bash
# Fails when the library's own code (every unit under lib/) makes a system
# call around its system-call table: a call of any name the table lists
# (lib/common/syscall.h, LEDRO_SYSCALL_TABLE) made directly instead of
# through its Sys_ name, or a raw syscall().  Only the table's own file,
# lib/common/syscall.cpp, names the system's functions.  Comments and
# string literals are ignored; a member call (x.read(), p->close()) is not
# a system call.
# Usage: banned_syscalls.sh [build dir]   (the build dir is not used)
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
lib=$root/lib
table=$lib/common/syscall.h

# The table's names: its rows X("name", ...).
names=$(grep -oE 'X\("[a-z_0-9]+"' "$table" | sed -E 's/X\("(.*)"/\1/' | sort -u)
count=$(printf '%s\n' "$names" | grep -c .)
# A table that moved or was rewritten would otherwise check nothing.
if [ "$count" -lt 30 ]; then
    echo "FAIL: only $count system calls named in ${table#$root/}"
    exit 1
fi
# Each listed call by its own name or its 64-bit-offset name (fstat64...);
# log_time is time() under a name of the table's own.
calls=$(printf '%s\n' $names syscall | grep -v '^log_time$' | paste -sd'|')
pattern="(^|[^A-Za-z0-9_.>])(::[[:space:]]*)?($calls)(64)?[[:space:]]*\\("

# Source with comments and string/character literals blanked, line numbers
# kept (the same pass as banned_functions.sh).
read -r -d '' strip_prog <<'PERL'
s{("(?:\\.|[^"\\\n])*")|('(?:\\.|[^'\\\n])*')|(/\*.*?\*/)|(//[^\n]*)}{
    defined $1 ? '""' : defined $2 ? "''" : defined $3 ? "\n" x ($3 =~ tr/\n//) : ""
}gse;
PERL
strip() { perl -0777 -pe "$strip_prog" "$1"; }

status=0
files=()
while IFS= read -r f; do files+=("$f"); done < <(find "$lib" -type f \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) ! -path "$lib/common/syscall.cpp" | sort)
if [ ${#files[@]} -lt 20 ]; then
    echo "FAIL: only ${#files[@]} library files found under ${lib#$root/}"
    exit 1
fi

for f in "${files[@]}"; do
    hits=$(strip "$f" | grep -nE "$pattern")
    if [ -n "$hits" ]; then
        while IFS= read -r h; do
            echo "FAIL: ${f#$root/}:$h (a system call around lib/common/syscall.h: call its Sys_ name)"
        done <<<"$hits"
        status=1
    fi
done

[ $status -eq 0 ] && echo "OK: ${#files[@]} files make their $count system calls through the table"
exit $status
