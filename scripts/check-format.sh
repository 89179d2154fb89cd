#!/usr/bin/env bash
# Checks the layout of every C++ source of the tree (*.cpp, *.h, *.cc that
# git tracks, in every folder) against .clang-format.
#   scripts/check-format.sh            fails, naming the files and their first
#                                      differences, when a file is not laid out
#                                      as clang-format would lay it out
#   scripts/check-format.sh --report   every file: lines that would change
# A table laid out by hand is kept between `// clang-format off` and
# `// clang-format on`.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format: clang-format not installed" >&2; exit 1; }

sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files '*.cpp' '*.h' '*.cc'
  else
    find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) \
      -printf '%P\n' | sort
  fi
}
changes() { clang-format --style=file "$1" | diff -u "$1" - || true; }

mapfile -t files < <(sources)
if [[ ${1:-} == --report ]]; then
  total=0
  for f in "${files[@]}"; do
    n=$(changes "$f" | grep -Ev '^(---|\+\+\+) ' | grep -c '^[-+]' || true)
    printf '%5d  %s\n' "$n" "$f"
    total=$((total + n))
  done
  echo "format: $total lines would change in ${#files[@]} files"
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run --Werror "$f" 2>/dev/null; then
    bad+=("$f")
    ((${#bad[@]} <= 10)) && changes "$f" | head -n 20
  fi
done
if ((${#bad[@]})); then
  echo "format: ${#bad[@]} of ${#files[@]} files not laid out as .clang-format says: ${bad[*]} (clang-format -i FILE)"
  exit 1
fi
echo "format: ${#files[@]} files clean"
