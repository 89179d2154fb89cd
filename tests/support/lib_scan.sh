# Sourced by banned_functions.sh and banned_syscalls.sh: the library's
# source files under $lib, searched as code only.

# Source with comments and string/character literals blanked (one
# left-to-right pass, so "//" inside a text is not a comment), line numbers
# kept, so that only code is searched.
read -r -d '' strip_prog <<'PERL'
s{("(?:\\.|[^"\\\n])*")|('(?:\\.|[^'\\\n])*')|(/\*.*?\*/)|(//[^\n]*)}{
    defined $1 ? '""' : defined $2 ? "''" : defined $3 ? "\n" x ($3 =~ tr/\n//) : ""
}gse;
PERL
strip() { perl -0777 -pe "$strip_prog" "$1"; }

# files: every C and C++ source under $lib but the path $1 (may be empty).
# A tree that moved its units elsewhere would otherwise check nothing.
library_files() {
    files=()
    while IFS= read -r f; do
        [ "$f" = "${1:-}" ] || files+=("$f")
    done < <(find "$lib" -type f \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) | sort)
    if [ ${#files[@]} -lt 20 ]; then
        echo "FAIL: only ${#files[@]} library files found under ${lib#$root/}"
        exit 1
    fi
}

# Prints "FAIL: file:line: code$2" for every line of files that matches the
# extended regex $1; status 1 when there is one.
scan_files() {
    local status=0 hits h
    for f in "${files[@]}"; do
        hits=$(strip "$f" | grep -nE "$1")
        if [ -n "$hits" ]; then
            while IFS= read -r h; do
                echo "FAIL: ${f#$root/}:$h${2:-}"
            done <<<"$hits"
            status=1
        fi
    done
    return $status
}
