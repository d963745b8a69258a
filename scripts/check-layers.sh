#!/usr/bin/env bash
# Fails when a source of the library includes a header of a folder above its
# own, calls a free function that only a folder above defines (see below), or
# defines a member of a class that a header of another folder declares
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
# A few exported members are defined above their class's folder on purpose
# (docs/layers.md says why); they are listed in `exceptions` below with the
# folder that defines each, and any other member defined outside its class's
# folder still fails. A listed member must be defined in its folder (a stale
# entry fails), and no folder below that one may call it in any form.
#
#   bash scripts/check-layers.sh          checks the tree it sits in
#   bash scripts/check-layers.sh DIR      checks the tree at DIR
set -euo pipefail
# --help, and the folder of the tree to read: scripts/tree-argument.sh.
source "$(dirname "${BASH_SOURCE[0]}")/tree-argument.sh" "$@"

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
# command substitution per include line forks thousands of subshells.) Every
# file of a folder has the same rank: it is worked out once per folder.
declare -A rank_of_folder=()
rank_of() {
  local path="$1" bestlen=0 i
  RANK=-1
  [[ "$path" == */* ]] || return 0
  if [[ -n "${rank_of_folder[d:${path%/*}]:-}" ]]; then
    RANK=${rank_of_folder[d:${path%/*}]}
    return 0
  fi
  for i in "${!layers[@]}"; do
    local l="${layers[$i]}"
    if [[ "$path" == "$l"/* && ${#l} -gt $bestlen ]]; then
      RANK=$i
      bestlen=${#l}
    fi
  done
  rank_of_folder[d:${path%/*}]=$RANK
}

bad=0
checked=0
mapfile -d '' -t sources < <(find "${layers[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
for file in "${sources[@]}"; do
  rank_of "$file"
  ((RANK >= 0)) && checked=$((checked + 1))
done
# Every include line of every source in one grep: "file:line:target".
while IFS=: read -r file line target; do
  [[ -n "$target" ]] || continue
  rank_of "$file"; own=$RANK
  ((own >= 0)) || continue
  rank_of "$target"; theirs=$RANK
  ((theirs >= 0)) || continue
  if ((theirs > own)); then
    echo "$file:$line: includes \"$target\" (${layers[$theirs]} lies above ${layers[$own]})"
    bad=$((bad + 1))
  fi
done < <(printf '%s\0' "${sources[@]}" |
         xargs -0 grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
         sed 's/^\([^:]*\):\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2:\3/' || true)

# The members defined above their class's folder, each as "Class::member
# folder": the package cache (packages/KWPackageCache.h) answers from its
# descriptions, but three of its exported members are built with the
# software-cache reader (checksums, the inventory), which lies above it.
exceptions=(
  "KWPackageCache::ComputeKWMediaForRemoteActivity KwPatchesCommon"
  "KWPackageCache::AddUnixCustomOemFile KwPatchesCommon"
  "KWPackageCache::CreatePkgInfoFile reducedmedia"
)
declare -A excepted=() exceptionDefined=()
for e in "${exceptions[@]}"; do
  read -r qualified folder <<<"$e"
  excepted[$qualified]=$folder
done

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
  if [[ "${excepted[$cls::$member]:-}" == "${layers[$own]}" ]]; then
    exceptionDefined[$cls::$member]=1
    continue
  fi
  where=""
  for r in ${declared[$cls]}; do where="$where ${layers[$r]}"; done
  echo "$file:$line: defines $cls::$member, a member of a class declared in${where}, not in ${layers[$own]}"
  bad=$((bad + 1))
done < <(find "${layers[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 |
         xargs -0 grep -HnE '^[A-Za-z_~][^;]*\b[A-Za-z_][A-Za-z_0-9]*::~?[A-Za-z_][A-Za-z_0-9]*[[:space:]]*\(' |
         grep -vE '^[^:]*:[0-9]+:(return|using|typedef|namespace)\b' |
         sed -E 's/^([^:]*):([0-9]+):[^(]*\b([A-Za-z_][A-Za-z_0-9]*)::(~?[A-Za-z_][A-Za-z_0-9]*)[[:space:]]*\(.*/\1:\2:\3:\4/' || true)

# Free functions: a folder's code must not call a function that only a folder
# above it defines (a declaration it can include does not make the call look
# down: the definition is what the link reaches). Universal Ctags lists every
# function definition and declaration with its scope; a name whose lowest
# definition (free or member, any folder) lies above a folder is looked for
# there as an unqualified call `name(` (not `.name(`, `->name(`, `X::name(`),
# outside comments and outside the lines that declare or define functions.
if ! ctags --version 2>/dev/null | grep -q 'Universal Ctags'; then
  echo "check-layers: Universal Ctags is needed (scripts/setup.sh installs it)" >&2
  exit 2
fi
# name -> rank of the lowest folder that defines a function of that name, for
# names that some folder defines as a free function and no folder as a type;
# and the lines of the declarations and definitions themselves, which are not
# calls.
declare -A lowest=() free=() tagged=() type=()
while IFS=$'\t' read -r kind file line name scope; do
  case "$kind" in
    function | prototype) tagged["$file:$line"]=1 ;;
    *) type[$name]=1 ;;  # `T(` builds a T: not a call of a function T
  esac
  [[ "$kind" == function ]] || continue
  rank_of "$file"
  [[ -n "${lowest[$name]:-}" && ${lowest[$name]} -le $RANK ]] || lowest[$name]=$RANK
  [[ -z "$scope" || "$scope" == namespace ]] && free[$name]=1
done < <(ctags -R --languages=C++ --langmap=C++:+.h --kinds-C++=fpcstug -x \
           --_xformat='%K	%F	%n	%N	%{scopeKind}' "${layers[@]}" 2>/dev/null |
         grep -E $'\t[A-Za-z_][A-Za-z_0-9]*\t[a-z]*$' || true)
for i in "${!layers[@]}"; do
  names=""
  for name in "${!lowest[@]}"; do
    [[ -n "${free[$name]:-}" && -z "${type[$name]:-}" && ${lowest[$name]} -gt $i ]] &&
      names+="|$name"
  done
  [[ -n "$names" ]] || continue
  while IFS=: read -r file line text; do
    [[ -n "${tagged[$file:$line]:-}" ]] && continue
    code="${text%%//*}"
    [[ "$code" =~ (^|[^.>:A-Za-z0-9_])(${names#|})[[:space:]]*\( ]] || continue
    called="${BASH_REMATCH[2]}"
    echo "$file:$line: calls $called, defined only in ${layers[${lowest[$called]}]} and above, not in ${layers[$i]} or below"
    bad=$((bad + 1))
  done < <(grep -rnE --include='*.h' --include='*.cpp' \
             "(^|[^.>:A-Za-z0-9_])(${names#|})[[:space:]]*\(" "${layers[$i]}" |
           grep -vE '^[^:]*:[0-9]+:[[:space:]]*(//|\*)' || true)
done

# The listed exceptions: each defined where the list says, and called from no
# folder below that one (a.m(), p->m(), X::m() or m(), outside comments and
# outside the lines that declare or define functions).
for qualified in "${!excepted[@]}"; do
  folder=${excepted[$qualified]}
  member=${qualified##*::}
  if [[ -z "${exceptionDefined[$qualified]:-}" ]]; then
    echo "check-layers: $qualified is listed as defined in $folder, but $folder defines no such member"
    bad=$((bad + 1))
  fi
  rank_of "$folder/x"; limit=$RANK
  for ((i = 0; i < limit; i++)); do
    while IFS=: read -r file line text; do
      [[ -n "${tagged[$file:$line]:-}" ]] && continue
      code="${text%%//*}"
      [[ "$code" =~ (^|[^A-Za-z0-9_])${member}[[:space:]]*\( ]] || continue
      echo "$file:$line: calls $qualified, defined in $folder, not in ${layers[$i]} or below"
      bad=$((bad + 1))
    done < <(grep -rnE --include='*.h' --include='*.cpp' \
               "(^|[^A-Za-z0-9_])${member}[[:space:]]*\(" "${layers[$i]}" |
             grep -vE '^[^:]*:[0-9]+:[[:space:]]*(//|\*)' || true)
  done
done

if ((checked == 0)); then
  echo "check-layers: no sources found under $root" >&2
  exit 2
fi
if ((bad > 0)); then
  echo "check-layers: $bad include(s), definition(s) or call(s) cross the layer order" >&2
  exit 1
fi
echo "check-layers: $checked sources, every include and every call of a free function looks down, every member is defined in its class's folder or is one of the ${#exceptions[@]} listed exceptions, which no folder below theirs calls"
