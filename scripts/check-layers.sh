#!/usr/bin/env bash
# Fails when a source of the library includes a header of a folder above its
# own, or defines a member of a class that a header of another folder declares
# (`X::y(` at the start of a line, in a file of one folder, while every header
# that declares class or struct X lies in other folders): a class's
# definitions sit in its own folder, so a folder below cannot reach up at link
# time through a declaration it includes from its own level or below. The
# folders, lowest first; a folder may include from itself and from every
# folder before it, never from one after it:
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
for l in "${layers[@]}"; do
  if [[ ! -d "$l" ]]; then
    echo "check-layers: no folder $l under $root" >&2
    exit 2
  fi
done

# Sets RANK to the rank of the folder a path lies in: the longest layer that
# is a prefix of it; -1 when it lies in none. (A variable, not an echo: a
# command substitution per include line forks thousands of subshells.)
rank_of() {
  local path="$1" bestlen=0 i
  RANK=-1
  for i in "${!layers[@]}"; do
    local l="${layers[$i]}"
    if [[ "$path" == "$l"/* && ${#l} -gt $bestlen ]]; then
      RANK=$i
      bestlen=${#l}
    fi
  done
}

bad=0
checked=0
while IFS= read -r -d '' file; do
  file="${file#./}"
  rank_of "$file"; own=$RANK
  ((own >= 0)) || continue
  checked=$((checked + 1))
  while IFS=: read -r line target; do
    [[ -n "$target" ]] || continue
    rank_of "$target"; theirs=$RANK
    ((theirs >= 0)) || continue
    if ((theirs > own)); then
      echo "$file:$line: includes \"$target\" (${layers[$theirs]} lies above ${layers[$own]})"
      bad=$((bad + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find "${layers[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

# The folders whose headers declare each class or struct (a definition, not a
# forward declaration): class name -> " rank rank ... ".
declare -A declared=()
while IFS=: read -r header name; do
  [[ -n "$name" ]] || continue
  rank_of "$header"; hrank=$RANK
  [[ "${declared[$name]:-}" == *" $hrank "* ]] || declared[$name]="${declared[$name]:- } $hrank "
done < <(find "${layers[@]}" -type f -name '*.h' -print0 |
         xargs -0 grep -HE '^[[:space:]]*(template[[:space:]]*<[^>]*>[[:space:]]*)?(class|struct)[[:space:]]+([A-Z_]+[[:space:]]+)*[A-Za-z_][A-Za-z_0-9]*[[:space:]]*(final[[:space:]]*)?(:[^;]*)?(\{.*)?$' |
         sed -E 's/^([^:]*):[[:space:]]*(template[[:space:]]*<[^>]*>[[:space:]]*)?(class|struct)[[:space:]]+([A-Z_]+[[:space:]]+)*([A-Za-z_][A-Za-z_0-9]*).*/\1:\5/' |
         sort -u || true)

# Member definitions: a line that starts with a name (not a comment, a
# preprocessor line or an indented statement) and holds `X::y(`; the last
# such pair before the first "(" is the one defined.
while IFS=: read -r file line cls member; do
  [[ -n "$cls" && -n "${declared[$cls]:-}" ]] || continue
  rank_of "$file"; own=$RANK
  [[ "${declared[$cls]}" == *" $own "* ]] && continue
  where=""
  for r in ${declared[$cls]}; do where="$where ${layers[$r]}"; done
  echo "$file:$line: defines $cls::$member, a member of a class declared in${where}, not in ${layers[$own]}"
  bad=$((bad + 1))
done < <(find "${layers[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 |
         xargs -0 grep -HnE '^[A-Za-z_~][^;]*\b[A-Za-z_][A-Za-z_0-9]*::~?[A-Za-z_][A-Za-z_0-9]*[[:space:]]*\(' |
         grep -vE '^[^:]*:[0-9]+:(return|using|typedef|namespace)\b' |
         sed -E 's/^([^:]*):([0-9]+):[^(]*\b([A-Za-z_][A-Za-z_0-9]*)::(~?[A-Za-z_][A-Za-z_0-9]*)[[:space:]]*\(.*/\1:\2:\3:\4/' || true)

if ((checked == 0)); then
  echo "check-layers: no sources found under $root" >&2
  exit 2
fi
if ((bad > 0)); then
  echo "check-layers: $bad include(s) or definition(s) cross the layer order" >&2
  exit 1
fi
echo "check-layers: $checked sources, every include looks down, every member is defined in its class's folder"
