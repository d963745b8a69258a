#!/usr/bin/env bash
# Builds the benchmarks in a Release tree without sanitizers (build-bench;
# the tests' kit is built too, the download job's bench takes its download
# center from it) and runs the ones named, each printing the library's figure
# next to its reference tool's figure of the same run. The machine's load is
# printed before each. With no name it lists them (crc_pass_process, the
# reference process download_job_bench starts, is none of them).
#   bash bench/run.sh download_job_bench
#   bash bench/run.sh cache_checksum_bench --benchmark_repetitions=3
# Arguments after the first name are passed to that benchmark.
set -euo pipefail
# --help prints the comment above.
if [ $# -eq 1 ] && [[ $1 == --help || $1 == -h ]]; then
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
  exit 0
fi
cd "$(dirname "$0")/.."
# Not a benchmark: the process download_job_bench starts as its reference.
reference=crc_pass_process
if [ $# -eq 0 ]; then
  echo "usage: bash bench/run.sh <bench> [arguments...]"
  echo "benchmarks:"
  for f in bench/*.cpp; do
    [ "$f" = "bench/$reference.cpp" ] || echo "  $(basename "$f" .cpp)"
  done
  exit 2
fi
name="$1"; shift
help="bash bench/run.sh --help says what it does"
if [[ $name == -* ]]; then
  echo "bench/run.sh: the first argument is the name of a benchmark, not an option" \
    "(given: $name); $help" >&2
  exit 2
fi
if [ "$name" = "$reference" ]; then
  echo "$reference is the reference process of download_job_bench, not a benchmark:" \
    "run download_job_bench" >&2
  exit 2
fi
[ -f "bench/$name.cpp" ] || { echo "bench/run.sh: no benchmark bench/$name.cpp; $help" >&2; exit 2; }
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_SANITIZE=OFF \
  -DKW_BUILD_TESTS=ON -DKW_BUILD_BENCH=ON >/dev/null
# The whole tree: the multi-host benches start the host service, its tools
# and the tests' fake Mainhost from it.
nice cmake --build build-bench -j"$(nproc)" >/dev/null
echo "== $name  (load: $(cut -d' ' -f1-3 /proc/loadavg))"
exec "build-bench/bench/$name" "$@"
