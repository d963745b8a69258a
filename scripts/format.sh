#!/usr/bin/env bash
# Checks the C and C++ sources against .clang-format, or rewrites them with --apply.
# The style is that of the clang-format scripts/setup.sh installs (Debian's
# package; clang-format --version names it). Both run KW_JOBS clang-format
# processes at once (default: every processor).
#   bash scripts/format.sh          lists the files that differ and exits 1 if any do
#   bash scripts/format.sh --apply  formats every file in place
set -euo pipefail
# --help prints the comment above; the one other argument taken is --apply.
if [ $# -gt 0 ] && ! { [ $# -eq 1 ] && [ "$1" = --apply ]; }; then
  if [ $# -eq 1 ] && [[ $1 == --help || $1 == -h ]]; then
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
    exit 0
  fi
  echo "scripts/format.sh: takes one argument at most, --apply (given: $*);" \
    "bash scripts/format.sh --help says what it does" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
# Decimal digits, leading zeros included ("04" is 4), as a port.
if [[ -v KW_JOBS && ! "$KW_JOBS" =~ ^0*[1-9][0-9]{0,3}$ ]]; then
  echo "format: KW_JOBS=\"$KW_JOBS\" is not a whole number from 1 to 9999" >&2
  exit 2
fi
jobs=${KW_JOBS-$(nproc)}
jobs=$((10#$jobs))
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.c' '*.cc')
if [ "${1:-}" = "--apply" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P"$jobs" -n 20 clang-format -i --style=file
  exit 0
fi
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format: clang-format not found (bash scripts/setup.sh installs it)"
  exit 2
fi
# Twenty files to a process; only a group that differs is checked file by file.
# The names come back in the order of git ls-files whatever group ends first.
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -P"$jobs" -n 20 sh -c '
  clang-format --style=file --dry-run --Werror "$@" >/dev/null 2>&1 && exit 0
  for f; do
    clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "needs formatting: $f"
  done' sh | LC_ALL=C sort)
if [ -n "$bad" ]; then
  echo "$bad"
  echo "format: checked with $(clang-format --version); bash scripts/format.sh --apply fixes them"
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format says ($(clang-format --version))"
