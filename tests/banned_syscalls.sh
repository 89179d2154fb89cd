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

. "$root/tests/support/lib_scan.sh"
library_files "$lib/common/syscall.cpp"
scan_files "$pattern" " (a system call around lib/common/syscall.h: call its Sys_ name)" &&
    echo "OK: ${#files[@]} files make their $count system calls through the table"
