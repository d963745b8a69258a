# Sourced by the checks that read a tree (source it with the caller's "$@"):
# --help prints the calling script's opening comment; one other argument is
# taken, the folder of a tree. Sets root to that folder, or to the tree the
# script sits in, and moves the shell there.
tree_script="${BASH_SOURCE[1]}"
if [ $# -gt 0 ]; then
  if [ $# -eq 1 ] && [[ $1 == --help || $1 == -h ]]; then
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$tree_script"
    exit 0
  fi
  if [ $# -gt 1 ] || [[ $1 == -* ]] || [ ! -d "$1" ]; then
    echo "scripts/$(basename "$tree_script"): takes one argument at most, the folder of a tree" \
      "(given: $*); bash scripts/$(basename "$tree_script") --help says what it does" >&2
    exit 2
  fi
fi
root="${1:-$(cd "$(dirname "$tree_script")/.." && pwd)}"
cd "$root"
