#!/usr/bin/env bash
# Checks the layout of the library sources against .clang-format.
#   scripts/check-format.sh            the files in scripts/format-checked.txt
#   scripts/check-format.sh --report   every library source: lines that would change
# Fails, naming the files and the first differences, when a checked file
# is not laid out as clang-format would lay it out.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format: clang-format not installed" >&2; exit 1; }

library_files() {
  git ls-files lib 2>/dev/null | grep -E '\.(cpp|h)$' ||
    find lib -name '*.cpp' -o -name '*.h' | sort
}
changes() { clang-format --style=file "$1" | diff -u "$1" - || true; }

if [[ ${1:-} == --report ]]; then
  total=0
  while read -r f; do
    n=$(changes "$f" | grep -Ev '^(---|\+\+\+) ' | grep -c '^[-+]' || true)
    printf '%5d  %s\n' "$n" "$f"
    total=$((total + n))
  done < <(library_files)
  echo "format: $total lines would change"
  exit 0
fi

mapfile -t checked < <(grep -Ev '^\s*(#|$)' scripts/format-checked.txt)
bad=()
for f in "${checked[@]}"; do
  [[ -f $f ]] || { echo "format: $f is listed in scripts/format-checked.txt but missing" >&2; exit 1; }
  if ! clang-format --style=file --dry-run --Werror "$f" 2>/dev/null; then
    bad+=("$f")
    changes "$f" | head -n 20
  fi
done
unchecked=$(( $(library_files | wc -l) - ${#checked[@]} ))
if ((${#bad[@]})); then
  echo "format: not laid out as .clang-format says: ${bad[*]} (clang-format -i FILE)"
  exit 1
fi
echo "format: ${#checked[@]} files clean ($unchecked library files not checked yet)"
