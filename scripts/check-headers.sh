#!/usr/bin/env bash
# Fails naming every C or C++ source file of the tree (the library, platform/,
# tests/, bench/, fuzz/) whose first line that is not blank is not a comment:
# each file opens with a few lines that say what it holds. When every file
# does, it prints one line with their number.
#
#   bash scripts/check-headers.sh          checks the tree it sits in
#   bash scripts/check-headers.sh DIR      checks the tree at DIR
set -euo pipefail
# --help, and the folder of the tree to read: scripts/tree-argument.sh.
source "$(dirname "${BASH_SOURCE[0]}")/tree-argument.sh" "$@"

patterns=('*.cpp' '*.h' '*.hpp' '*.c' '*.cc')
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${patterns[@]}")
else
  mapfile -t files < <(find . \( -name 'build*' -o -name '_install' -o -name '.git' \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \) \
    -print | sed 's|^\./||' | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-headers: no sources found under $root"
  exit 2
fi

bad=0
for f in "${files[@]}"; do
  first=""
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ "$line" =~ [^[:space:]] ]]; then
      first="$line"
      break
    fi
  done <"$f"
  if [[ ! "$first" =~ ^[[:space:]]*(//|/\*) ]]; then
    echo "check-headers: $f does not open with a comment saying what it holds"
    bad=$((bad + 1))
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "check-headers: $bad file(s) without an opening comment"
  exit 1
fi
echo "check-headers: ${#files[@]} source files, each opens with a comment saying what it holds"
