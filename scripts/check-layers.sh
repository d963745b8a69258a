#!/usr/bin/env bash
# Fails when a source of the library includes a header of a folder above its
# own. The folders, lowest first; a folder may include from itself and from
# every folder before it, never from one after it:
#
#   platform                         the platform stand-in (sessions, files, logs, clock)
#   common                           shared records, names and small utilities
#   installcommon                    the install-common utilities (CRC, ini, OS, prune)
#   packages                         package descriptions, dependency closure, tar
#   KwPatchesCommon                  the software-cache reader and the per-job sync maps
#   reducedmedia                     reduced media built from the cache
#   nPatchDownload                   the download job and the pooled transfer engine
#   patchclient                      the request entries and their handlers
#
#   bash scripts/check-layers.sh          checks the tree it sits in
#   bash scripts/check-layers.sh DIR      checks the tree at DIR
set -euo pipefail

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

layers=(platform common installcommon packages KwPatchesCommon reducedmedia
        nPatchDownload patchclient)

# The rank of the folder a path lies in: the longest layer that is a prefix
# of it; -1 when it lies in none.
rank_of() {
  local path="$1" best=-1 bestlen=0 i
  for i in "${!layers[@]}"; do
    local l="${layers[$i]}"
    if [[ "$path" == "$l"/* && ${#l} -gt $bestlen ]]; then
      best=$i
      bestlen=${#l}
    fi
  done
  echo "$best"
}

bad=0
checked=0
while IFS= read -r -d '' file; do
  file="${file#./}"
  own=$(rank_of "$file")
  ((own >= 0)) || continue
  checked=$((checked + 1))
  while IFS=: read -r line target; do
    [[ -n "$target" ]] || continue
    theirs=$(rank_of "$target")
    ((theirs >= 0)) || continue
    if ((theirs > own)); then
      echo "$file:$line: includes \"$target\" (${layers[$theirs]} lies above ${layers[$own]})"
      bad=$((bad + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find platform common installcommon packages KwPatchesCommon reducedmedia nPatchDownload patchclient \
              -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

if ((checked == 0)); then
  echo "check-layers: no sources found under $root" >&2
  exit 2
fi
if ((bad > 0)); then
  echo "check-layers: $bad include(s) run up the layer order" >&2
  exit 1
fi
echo "check-layers: $checked sources, every include looks down"
