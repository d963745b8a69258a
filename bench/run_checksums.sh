#!/usr/bin/env bash
# Builds the checksum benchmarks in a Release tree (build-bench, no
# sanitizer) and runs them: medians of 3 repetitions, each figure next to its
# reference of the same run. The machine's load is printed before each.
# The rhash reference runs when rhash does; otherwise cache_checksum_bench
# says in one line why it is skipped.
# Arguments are passed to both programs (e.g. --benchmark_filter=Small): each
# must be an option of the benchmark library (--benchmark_...); --help prints
# this comment.
set -euo pipefail
if [ $# -eq 1 ] && [[ $1 == --help || $1 == -h ]]; then
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
  exit 0
fi
for arg; do
  if [[ $arg != --benchmark_* ]]; then
    echo "bench/run_checksums.sh: \"$arg\" is not an option of the benchmark library" \
      "(--benchmark_...); bash bench/run_checksums.sh --help says what it takes" >&2
    exit 2
  fi
done
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_SANITIZE=OFF \
  -DKW_BUILD_TESTS=OFF -DKW_BUILD_BENCH=ON >/dev/null
nice cmake --build build-bench -j4 --target crc_bench cache_checksum_bench
for b in crc_bench cache_checksum_bench; do
  echo "== $b  (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  "build-bench/bench/$b" --benchmark_repetitions=3 --benchmark_display_aggregates_only=true "$@" |
    grep -Ev '_(mean|stddev|cv) '
done
