#!/usr/bin/env bash
# Checks the C and C++ sources against .clang-format, or rewrites them with --apply.
# The style is that of the clang-format scripts/setup.sh installs (Debian's
# package; clang-format --version names it).
#   bash scripts/format.sh          lists the files that differ and exits 1 if any do
#   bash scripts/format.sh --apply  formats every file in place
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.c' '*.cc')
if [ "${1:-}" = "--apply" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n 20 clang-format -i --style=file
  exit 0
fi
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format: clang-format not found (bash scripts/setup.sh installs it)"
  exit 2
fi
bad=0
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "needs formatting: $f"
    bad=1
  fi
done
if [ $bad -ne 0 ]; then
  echo "format: checked with $(clang-format --version); bash scripts/format.sh --apply fixes them"
fi
exit $bad
