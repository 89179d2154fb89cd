#!/bin/bash
# Fails when the library's own code (every unit under lib/) calls a function its conventions rule out: unbounded string writes, the
# shared-result local-time conversion, or dynamic memory.  Comments and
# string literals are ignored.
# Usage: banned_functions.sh [build dir]   (the build dir is not used)
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
lib=$root/lib

# Identifiers called as functions, and C++ allocation keywords.
banned_calls='sprintf|vsprintf|strcpy|strcat|strncat|gets|strtok|localtime|malloc|calloc|realloc|free'
pattern="(^|[^A-Za-z0-9_])(($banned_calls)[[:space:]]*\\(|(new|delete)([[:space:]]|\\[|\\())"

# Source with comments and string/character literals blanked (one
# left-to-right pass, so "//" inside a text is not a comment), line numbers
# kept, so that only code is searched.
read -r -d '' strip_prog <<'PERL'
s{("(?:\\.|[^"\\\n])*")|('(?:\\.|[^'\\\n])*')|(/\*.*?\*/)|(//[^\n]*)}{
    defined $1 ? '""' : defined $2 ? "''" : defined $3 ? "\n" x ($3 =~ tr/\n//) : ""
}gse;
PERL
strip() { perl -0777 -pe "$strip_prog" "$1"; }

status=0
files=()
while IFS= read -r f; do files+=("$f"); done < <(find "$lib" -type f \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) | sort)
# A tree that moved its units elsewhere would otherwise check nothing.
if [ ${#files[@]} -lt 20 ]; then
    echo "FAIL: only ${#files[@]} library files found under ${lib#$root/}"
    exit 1
fi

for f in "${files[@]}"; do
    hits=$(strip "$f" | grep -nE "$pattern")
    if [ -n "$hits" ]; then
        while IFS= read -r h; do
            echo "FAIL: ${f#$root/}:$h"
        done <<<"$hits"
        status=1
    fi
done

[ $status -eq 0 ] && echo "OK: ${#files[@]} files without banned functions"
exit $status
