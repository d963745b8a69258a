#!/usr/bin/env bash
# Fails when patchclient/CKwPatchesUpdateDBClient.h does not say truly where
# the worker's methods are defined.
#
# The class lists its methods in groups, each headed by a comment
# "// Defined in <file>". Every group's file must exist, and every method
# declared in a group must be defined in that group's file
# ("CKwPatchesUpdateDBClient::<name>(" at the start of a definition). A
# method written out in the header itself, and a deleted one, need no file;
# any other method declared before the first group, or after a heading that
# names no file, is reported.
#
#   bash scripts/check-worker-header.sh          checks the tree it sits in
#   bash scripts/check-worker-header.sh DIR      checks the tree at DIR
set -euo pipefail
# --help, and the folder of the tree to read: scripts/tree-argument.sh.
source "$(dirname "${BASH_SOURCE[0]}")/tree-argument.sh" "$@"

header=patchclient/CKwPatchesUpdateDBClient.h
class=CKwPatchesUpdateDBClient
bad=0
checked=0
fail() {
  echo "check-worker-header: $header: $*" >&2
  bad=$((bad + 1))
}

# One line per declared method: "<line> <group file or -> <name>".
declarations=$(awk -v class="$class" '
  $0 ~ "^class " class " \\{" { inside = 1; next }
  !inside { next }
  /^};/ { exit }
  /^  \/\/ Defined in / { group = $4; heading = 0; next }
  /^  \/\/ -+$/ { heading = 1; next }
  /^  \/\/ / { if (heading) group = ""; heading = 0; next }
  /^ (public|private|protected):/ { next }
  {
    line = $0
    sub(/\/\/.*/, "", line)
    heading = 0
    if (stmt == "") start = NR
    stmt = stmt " " line
    opened = gsub(/\{/, "{", stmt); closed = gsub(/\}/, "}", stmt)
    if (opened != closed || stmt !~ /[;}][ \t]*$/) next
    if (stmt ~ /\(/ && stmt !~ /= *delete/ && stmt !~ /\{/) {
      match(stmt, /~?[A-Za-z_][A-Za-z_0-9]*[ \t]*\(/)
      name = substr(stmt, RSTART, RLENGTH)
      sub(/[ \t]*\($/, "", name)
      print start, (group == "" ? "-" : group), name
    }
    stmt = ""
  }
' "$header")

# Group headings that name no file of the tree.
while read -r line file; do
  [[ -f "$file" ]] || fail "line $line: the group heading names $file, which does not exist"
done < <(grep -n '^  // Defined in ' "$header" | sed 's/:.*Defined in / /')

# The methods each group's file defines, "<file> <name>", read in one pass: a
# line that does not start with a blank or "/" and holds "<class>::<name>(".
declare -A defined=()
mapfile -t group_files < <(awk '$2 != "-" { print $2 }' <<<"$declarations" | sort -u)
existing=()
for file in "${group_files[@]}"; do
  [[ -f "$file" ]] && existing+=("$file")
done
if ((${#existing[@]} > 0)); then
  file=""
  while IFS= read -r hit; do
    if [[ "$hit" == *: ]]; then
      file="${hit%:}"
    else
      name="${hit#"$class::"}"
      defined["$file ${name%%[[:space:](]*}"]=1
    fi
  done < <(grep -HE '^[^[:space:]/]' "${existing[@]}" |
           grep -oE "^[^:]*:|\\b$class::~?[A-Za-z_][A-Za-z_0-9]*[[:space:]]*\\(" || true)
fi

while read -r line file name; do
  checked=$((checked + 1))
  if [[ "$file" == "-" ]]; then
    fail "line $line: $name is declared outside a group that names its file"
  elif [[ -f "$file" && -z "${defined["$file $name"]:-}" ]]; then
    fail "line $line: $name is declared under $file, which does not define it"
  fi
done <<< "$declarations"

if ((bad > 0)); then
  echo "check-worker-header: $bad difference(s) between the header's groups and the sources" >&2
  exit 1
fi
echo "check-worker-header: $checked methods are declared under the file that defines them"
