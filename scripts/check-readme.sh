#!/usr/bin/env bash
# Fails when a number that README.md states is not the one in the code, or
# when README.md or a page of docs/ names a file of the tree that is not
# there.
#
# Numbers: the defaults and ranges of README.md's settings table are those of
# the settings table of the code (see below); each other check names where
# README.md states a number (a phrase with the number in it) and the constant
# of the source that holds it (the first "NAME = <digits>" or "NAME(<digits>)" in
# the file). A factor says how the two compare: README's number times the
# factor is the code's (minutes in README, seconds in the code: 60). A page of
# docs/ that states such a number gets a line in doc_phrases.
#
# Files: every `folder/...` path in backticks and every link to a page of
# docs/ must exist (a `*` or a trailing `.*` is a pattern that must match a
# file); a bare `Name_test.cpp` or `Name.h` must be a file somewhere in the
# tree.
#
# Layers: what README.md and docs/ state about the layers follows the layer
# list of scripts/check-layers.sh: README's chain of folders under "Layout",
# the numbered rows of docs/layers.md's folder table (their order and, per
# row, the folders it includes from), the list of test folders in
# docs/testing.md, and docs/layers.md's include graph, which must be exactly
# what scripts/include-graph.sh prints.
#
# Benchmarks: the list README.md gives after "bash bench/run.sh` lists them"
# is what bench/run.sh lists.
#
# The worker class's header: scripts/check-worker-header.sh must pass.
#
#   bash scripts/check-readme.sh          checks the tree it sits in
#   bash scripts/check-readme.sh DIR      checks the tree at DIR
set -euo pipefail
# --help, and the folder of the tree to read: scripts/tree-argument.sh.
source "$(dirname "${BASH_SOURCE[0]}")/tree-argument.sh" "$@"

# Phrases of README (its lines joined): regex with one group around the
# number | factor | file | constant
phrases=(
  'keeps ([0-9,]+) of its [0-9]+ slots for the Mainhost|1|platform/KwHostService.h|kMainhostReserve'
  'keeps [0-9]+ of its ([0-9,]+) slots for the Mainhost|1|platform/KwHostService.h|kMaxSessions'
  'at most ([0-9,]+) refusal lines a minute|1|platform/KwHostService.h|kRefusalLinesPerMinute'
  'limited to ([0-9,]+) a minute per peer|1|platform/KwPeerLines.h|kPeerLinesPerMinute'
  'free space of the destination.s file system less ([0-9,]+) MiB|1|platform/C7zip.cpp|kFreeSpaceMargin'
  'it gives up ([0-9,]+) s later|1|patchclient/KwCdnDownload.cpp|kGraceAfterTimeoutSec'
  'rotated into `<name>.log.1` to `.([0-9]+)`|1|platform/EvDebug.cpp|kKeptLogFiles'
  'Connect time-out \(([0-9,]+) s\)|1|platform/CMediaConfiguration.cpp|m_connectTimeoutSec'
  'stall limit \(([0-9,]+) s\)|1|platform/CMediaConfiguration.cpp|m_stallTimeoutSec'
  'share of the ([0-9,]+) MiB that the payloads of all sessions|1|platform/KwFrame.h|kPayloadBudget'
  'its share of ([0-9,]+) MiB for decodes|1|platform/KwMemoryBudget.h|kMessageBudget'
  'Only the first ([0-9]+) KiB of each output stream of a program|1024|patchclient/KwOutsideProgram.h|kKeptProgramOutput'
  'a log line shows at most ([0-9]+) KiB of it|1024|platform/KwProcess.h|kShownOutput'
  'waits for its answer for ([0-9,]+) s of host time|1|patchclient/KwPatchesSession.cpp|kResponseTimeoutSec'
  'by path .* go ([0-9,]+) folder levels deep at most|1|platform/KwTreeWalk.h|kMaxPathWalkDepth'
  'hold at most ([0-9,]+) MiB of the payloads. share together|1|platform/KwFrame.h|kPeerPayloadShare'
  '([0-9,]+) MiB of it are kept for the Mainhost|1|platform/KwFrame.h|kMainhostPayloadReserve'
  'one checksum text of at most ([0-9,]+) bytes|1|platform/KwCrc32.h|kCompanionMaxBytes'
  'never take the software cache.s disk below ([0-9,]+) KB free|1|nPatchDownload/CComponentsRetrieval.h|kFreeSpaceFloorKB'
)

# Phrases of the pages of docs/ (each page's lines joined): page | regex with
# one group around the number | factor | file | constant
doc_phrases=(
  'docs/retrieval.md|batches \(up to ([0-9]+) files|1|nPatchDownload/CComponentsRetrievalGet.cpp|kGetBatchMostFiles'
)

bad=0
fail() {
  echo "check-readme: $*"
  bad=$((bad + 1))
}

# The whole text of a file, read without a subprocess ("" when it is missing).
slurp() {
  local -n into="$1"
  into=""
  [[ -f "$2" ]] && IFS= read -r -d '' into <"$2" || true
}

# code_number VAR TEXT NAME: VAR receives the first number assigned to NAME in
# TEXT ("NAME = 16", "NAME(120)"), or "".
code_number() {
  local -n number="$1"
  local re="(^|[^A-Za-z0-9_])${3}[[:space:]]*(=|\()[[:space:]]*([0-9]+)"
  number=""
  if [[ "$2" =~ $re ]]; then number="${BASH_REMATCH[3]}"; fi
}

# compare WHAT README_NUMBER FACTOR FILE NAME
compare() {
  local what="$1" said="${2//,/}" factor="$3" file="$4" name="$5" source code
  slurp source "$file"
  code_number code "$source" "$name"
  if [[ -z "$said" ]]; then
    fail "${where:-README.md} states no number for $what"
  elif [[ -z "$code" ]]; then
    fail "$file holds no number for $name (the source of $what)"
  elif ((said * factor != code)); then
    local scaled=""
    ((factor != 1)) && scaled=" (the stated number times $factor)"
    fail "${where:-README.md} says $said for $what, $file says $name = $code$scaled"
  fi
}

slurp readme README.md
numbers=0

# README's lines joined by single spaces, so that a phrase may wrap.
mapfile -t lines <<<"$readme"
printf -v text '%s ' "${lines[@]}"
while [[ "$text" == *"  "* ]]; do text="${text//  / }"; done
for phrase in "${phrases[@]}"; do
  IFS='|' read -r regex factor file name <<<"$phrase"
  said=""
  [[ "$text" =~ $regex ]] && said="${BASH_REMATCH[1]}"
  compare "\"$regex\"" "$said" "$factor" "$file" "$name"
  numbers=$((numbers + 1))
done

for phrase in "${doc_phrases[@]}"; do
  IFS='|' read -r page regex factor file name <<<"$phrase"
  slurp page_text "$page"
  mapfile -t lines <<<"$page_text"
  printf -v page_text '%s ' "${lines[@]}"
  while [[ "$page_text" == *"  "* ]]; do page_text="${page_text//  / }"; done
  said=""
  [[ "$page_text" =~ $regex ]] && said="${BASH_REMATCH[1]}"
  if [[ -z "$said" ]]; then
    fail "$page states no number for \"$regex\""
  else
    where="$page" compare "\"$regex\"" "$said" "$factor" "$file" "$name"
  fi
  numbers=$((numbers + 1))
done

# The numeric settings: every row of README's settings table with a number
# for its default (the environment's aside) is a setting of the table of
# settings in platform/KwSettingsTable.cpp (SETTING("section", name, default,
# lowest, highest)), with the same default and its range stated in the row
# ("<lowest> to <highest>", or "<lowest> or more" for kNoUpperBound); and
# every setting of that table has such a row. The readers take their defaults
# from that table, so it is the code's one statement of them.
settings_file=platform/KwSettingsTable.cpp
# README's rows "| `section` | `value` | ...", the first of each pair.
declare -A checked setting_row
while IFS= read -r line; do
  re='^\| `([^`|]*)` \| `([^`|]*)` \|'
  [[ "$line" =~ $re ]] || continue
  key="${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
  [[ -n "${setting_row[$key]:-}" ]] || setting_row[$key]="$line"
done <<<"$readme"
while IFS= read -r entry; do
  re='SETTING\("([A-Za-z]+)", ([A-Za-z0-9]+), ([0-9]+), ([0-9]+), ([A-Za-z0-9]+)\)'
  [[ "$entry" =~ $re ]] || continue
  section="${BASH_REMATCH[1]}" value="${BASH_REMATCH[2]}" default="${BASH_REMATCH[3]}"
  lowest="${BASH_REMATCH[4]}" highest="${BASH_REMATCH[5]}"
  checked["$section/$value"]=1
  row="${setting_row[$section/$value]:-}"
  if [[ -z "$row" ]]; then
    fail "$settings_file checks $section / $value, which README.md's settings table lacks"
    continue
  fi
  IFS='|' read -r _ _ _ said effect _ <<<"$row"
  if [[ "$said" =~ [0-9][0-9,]* ]]; then said="${BASH_REMATCH[0]//,/}"; else said=""; fi
  [[ "$said" == "$default" ]] ||
    fail "README.md says ${said:-nothing} for the default of $section / $value, $settings_file says $default"
  if [[ "$highest" == kNoUpperBound ]]; then range="$lowest or more"; else range="$lowest to $highest"; fi
  [[ "${effect//,/}" == *"$range"* ]] ||
    fail "README.md's row of $section / $value does not state the range \"$range\""
  numbers=$((numbers + 1))
done < <(grep -E '^ *SETTING\("[A-Za-z]+", [A-Za-z0-9]+, ' "$settings_file")
while IFS='|' read -r _ section value default _; do
  section="${section//[ \`]/}" value="${value//[ \`]/}"
  [[ "$section" == "(environment)" ]] && continue
  [[ "$default" =~ ^\ *[0-9] ]] || continue
  [[ -n "${checked[$section/$value]:-}" ]] ||
    fail "README.md's setting $section / $value has a number for its default but $settings_file does not check it"
done < <(grep -E '^\| `[A-Za-z]+` \| `' README.md)

# Files named by README.md and docs/. The names of the tree's files, once:
# what git tracks or would track, else every file outside the build folders.
declare -A present
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  listing=$(git ls-files --cached --others --exclude-standard)
else
  listing=$(find . \( -name 'build*' -o -name _install \) -prune -o -type f -print)
fi
while IFS= read -r f; do present["${f##*/}"]=1; done <<<"$listing"

# check_named PAGE NAME: NAME (a path, a pattern or a bare file name) exists.
check_named() {
  local page="$1" path="${2%.}"
  if [[ "$path" == */* ]]; then
    path="${path%/}"
    local matches=($path)
    [[ -e "${matches[0]}" ]] || fail "$page names $path, which is not in the tree"
  else
    [[ -n "${present[$path]:-}" ]] || fail "$page names $path, which is not in the tree"
  fi
}

folders='platform|common|installcommon|packages|KwPatchesCommon|reducedmedia|nPatchDownload|patchclient|tests|bench|fuzz|scripts|docs'
pages=()
for page in README.md docs/*.md; do
  [[ -f "$page" ]] && pages+=("$page")
done
# Names in backticks (paths below a folder of the tree, and bare sources) and
# links to pages, each page's in the order they stand: one grep for all pages.
declare -A names_in links_in
re="\`(((${folders})/[A-Za-z0-9_./*-]*)|([A-Za-z0-9_]+(\.h|\.cpp)))\`"
while IFS= read -r hit; do
  page="${hit%%:*}" name="${hit#*:}"
  names_in[$page]+="${name:1:${#name}-2}"$'\n'
done < <(grep -oHE "$re" "${pages[@]}" || true)
re='\]\(([A-Za-z0-9_./-]+\.md)\)'
while IFS= read -r hit; do
  page="${hit%%:*}" link="${hit#*:]\(}"
  links_in[$page]+="${link%)}"$'\n'
done < <(grep -oHE "$re" "${pages[@]}" || true)
named=0
for page in "${pages[@]}"; do
  while IFS= read -r name; do
    [[ -n "$name" ]] || continue
    check_named "$page" "$name"
    named=$((named + 1))
  done <<<"${names_in[$page]:-}"
  while IFS= read -r link; do
    [[ -n "$link" ]] || continue
    [[ "$page" == docs/* ]] && link="docs/$link"
    check_named "$page" "$link"
    named=$((named + 1))
  done <<<"${links_in[$page]:-}"
done

# The layers, lowest first, as scripts/check-layers.sh lists them.
read -r -a layers <<<"$(sed -n '/^layers=(/,/)/p' scripts/check-layers.sh | tr -d '()' |
                        sed 's/^layers=//' | tr '\n' ' ')"
layer_list="${layers[*]}"

# README's chain under "Layout": the indented lines with "->" after the heading.
chain=$(awk '/^## Layout/ {on = 1; next} on && /^## / {exit}
             on && /^    / && /->/ {printf "%s ", $0}' README.md |
        sed 's/->/ /g' | tr -s ' ' | sed 's/^ //; s/ $//')
[[ "$chain" == "$layer_list" ]] ||
  fail "README.md's layout chain is \"$chain\", the layers are \"$layer_list\""

# The include graph as scripts/include-graph.sh prints it, and as docs/layers.md
# shows it: the first indented block whose first line has "->".
graph=$(bash scripts/include-graph.sh "$root")
shown=$(awk '/^    [A-Za-z]+ +-> / && !done {on = 1}
             on && /^    / {print substr($0, 5); next}
             on {on = 0; done = 1}' docs/layers.md)
if [[ "$graph" != "$shown" ]]; then
  fail "docs/layers.md's include graph is not what scripts/include-graph.sh prints:"
  diff <(echo "$shown") <(echo "$graph") | sed 's/^/    /' || true
fi
numbers=$((numbers + 1))

# The edges of each folder in the graph, joined over its continuation lines.
declare -A edges
current=""
while IFS= read -r line; do
  if [[ "$line" =~ ^([A-Za-z]+)\ +-\>\ (.*)$ ]]; then
    current="${BASH_REMATCH[1]}"
    edges[$current]="${BASH_REMATCH[2]}"
  else
    edges[$current]+=" ${line# *}"
  fi
done <<<"$graph"

# sorted_words VAR TEXT: VAR receives the words of TEXT (blanks and commas
# between them) in the order sort(1) gives, each followed by one space.
sorted_words() {
  local -n out="$1"
  local words=() w i j
  read -r -d '' -a words <<<"${2//,/ }" || true
  for ((i = 1; i < ${#words[@]}; i++)); do
    w="${words[i]}"
    for ((j = i; j > 0; j--)); do
      [[ "$w" < "${words[j - 1]}" ]] || break
      words[j]="${words[j - 1]}"
    done
    words[j]="$w"
  done
  out=""
  for w in "${words[@]}"; do out+="$w "; done
}

# The folder table of docs/layers.md: "| rank | `folder/` | what | includes from |".
rank=0
while IFS= read -r row; do
  IFS='|' read -r _ number folder _ from _ <<<"$row"
  number="${number// /}"
  folder="${folder//[ \`\/]/}"
  from="${from#"${from%%[! ]*}"}"
  from="${from%"${from##*[! ]}"}"
  expected="${layers[$rank]:-}"
  rank=$((rank + 1))
  if [[ "$number" != "$rank" || "$folder" != "$expected" ]]; then
    fail "docs/layers.md's row $rank is \"$number $folder\", the layer there is \"$expected\""
    continue
  fi
  # The folders a row says it includes from, against the graph's edges.
  listed="${edges[$folder]:-}"
  listed="${listed//(none)/}"
  sorted_words listed "${listed//[0-9]/}"
  case "$from" in
    "nothing of the library") said="" ;;
    "every folder before it") sorted_words said "${layers[*]:0:rank-1}" ;;
    *) sorted_words said "$from" ;;
  esac
  [[ "$said" == "$listed" ]] ||
    fail "docs/layers.md says $folder includes from \"$from\", its includes reach \"${listed% }\""
  numbers=$((numbers + 1))
done < <(grep -E '^\| [0-9]+ \| `' docs/layers.md)
((rank == ${#layers[@]})) ||
  fail "docs/layers.md's folder table has $rank rows for ${#layers[@]} layers"

# docs/testing.md's test folders: one per layer, in the layers' order.
slurp testing docs/testing.md
mapfile -t lines <<<"$testing"
printf -v testing '%s ' "${lines[@]}"
re='one GoogleTest program per folder \(([^)]*)\)'
tests_said=""
[[ "$testing" =~ $re ]] && tests_said=$(echo "${BASH_REMATCH[1]}" | tr -d '`,' | tr -s ' ' |
                                        sed 's#tests/##g; s#/##g; s/^ //; s/ $//')
[[ "$tests_said" == "$layer_list" ]] ||
  fail "docs/testing.md lists the test folders \"$tests_said\", the layers are \"$layer_list\""

# The test programs the docs tell a reader to build: one per layer, named test_<folder>.
while IFS= read -r target; do
  [[ " $layer_list " == *" ${target#test_} "* ]] ||
    fail "a ninja command in README.md or docs/ builds $target, which is no test program (test_<folder>)"
  named=$((named + 1))
done < <(grep -ohE 'ninja -C [A-Za-z_./-]+ [^`]*' README.md docs/*.md | grep -oE '\btest_[A-Za-z_]+' | sort -u)

# The benchmarks README.md names after "bash bench/run.sh` lists them:" are
# the ones bench/run.sh lists, in its order.
bench_said=$(tr '\n' ' ' < README.md | grep -oE 'bench/run.sh` lists them: [^.]*\.' |
             grep -oE '`[a-z0-9_]+`' | tr -d '`' | tr '\n' ' ')
bench_listed=$(bash bench/run.sh 2>/dev/null | sed -n 's/^  //p' | tr '\n' ' ' || true)
[[ -n "$bench_listed" && "$bench_said" == "$bench_listed" ]] ||
  fail "README.md names the benchmarks \"$bench_said\", bench/run.sh lists \"$bench_listed\""

# The worker class's header: each group of methods names the file that
# defines them (scripts/check-worker-header.sh prints the differences).
bash scripts/check-worker-header.sh "$root" > /dev/null ||
  fail "patchclient/CKwPatchesUpdateDBClient.h: a group of methods names the wrong file"

if ((bad > 0)); then
  echo "check-readme: $bad difference(s) between README.md or docs/ and the tree" >&2
  exit 1
fi
echo "check-readme: $numbers numbers agree with the code, $named names of files exist"
