#!/usr/bin/env bash
# Prints the include graph of the library's layers: per folder, highest layer
# first, the folders it includes headers of and the number of include lines
# for each (most first, then by name). Include lines of a folder's own headers
# are left out; a sub-folder (platform/service, platform/tools) counts as its
# folder. The layers and their order are those of scripts/check-layers.sh.
# docs/layers.md shows this output; scripts/check-readme.sh fails when the two
# differ.
#
#   bash scripts/include-graph.sh          the graph of the tree it sits in
#   bash scripts/include-graph.sh DIR      the graph of the tree at DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# --help, and the folder of the tree to read: scripts/tree-argument.sh.
source "$here/tree-argument.sh" "$@"

# The layer list of check-layers.sh, lowest first.
layers=$(sed -n '/^layers=(/,/)/p' "$here/check-layers.sh" | tr -d '()' | sed 's/^layers=//')
read -r -a order <<<"$(echo $layers)"
if ((${#order[@]} == 0)); then
  echo "include-graph: no layer list in $here/check-layers.sh" >&2
  exit 2
fi

find "${order[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z |
  xargs -0 grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v layers="${order[*]}" '
    BEGIN {
      n = split(layers, name, " ")
      for (i = 1; i <= n; ++i) rank[name[i]] = i
    }
    {
      file = $0
      sub(/:.*/, "", file)
      split(file, part, "/")
      own = part[1]
      target = $0
      sub(/^[^"]*"/, "", target)
      sub(/".*/, "", target)
      split(target, tpart, "/")
      theirs = tpart[1]
      if (!(own in rank) || !(theirs in rank) || own == theirs || index(target, "/") == 0) next
      count[own, theirs]++
    }
    END {
      width = 0
      for (i = 1; i <= n; ++i) if (length(name[i]) > width) width = length(name[i])
      for (i = n; i >= 1; --i) {
        own = name[i]
        # The edges of this folder, most include lines first, then by name.
        m = 0
        for (j = 1; j <= n; ++j) {
          if (!((own, name[j]) in count)) continue
          ++m
          edge[m] = name[j]
          num[m] = count[own, name[j]]
        }
        for (a = 2; a <= m; ++a)
          for (b = a; b > 1 && (num[b] > num[b - 1] || (num[b] == num[b - 1] && edge[b] < edge[b - 1])); --b) {
            t = edge[b]; edge[b] = edge[b - 1]; edge[b - 1] = t
            t = num[b]; num[b] = num[b - 1]; num[b - 1] = t
          }
        line = sprintf("%-" width "s -> ", own)
        indent = sprintf("%" (width + 4) "s", "")
        if (m == 0) line = line "(none)"
        col = length(line)
        for (k = 1; k <= m; ++k) {
          item = edge[k] " " num[k] (k < m ? "," : "")
          if (k > 1 && col + 1 + length(item) > 100) {
            print line
            line = indent item
            col = length(line)
          } else {
            line = line (k > 1 ? " " : "") item
            col = length(line)
          }
        }
        print line
      }
    }'
