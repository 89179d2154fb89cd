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

. "$root/tests/support/lib_scan.sh"
library_files ""
scan_files "$pattern" && echo "OK: ${#files[@]} files without banned functions"
