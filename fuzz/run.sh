#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) straight from the sources and runs each for a
# bounded time. Not part of CI.
#
#   fuzz/run.sh [seconds per target] [target name ...]
#
# A target lists the sources it needs on a line "// fuzz-sources: a.cpp b.cpp"
# (paths from the repository root); without that line it is linked with every
# platform/*.cpp. Seeds go in fuzz/seeds/<name>/, a libFuzzer dictionary in
# fuzz/<name>.dict (both optional). Corpora and crash files stay under build-fuzz/.
set -euo pipefail
# --help prints the comment above; the seconds are a whole number and each
# target one of fuzz/*_fuzz.cpp, or nothing is built.
if [ $# -eq 1 ] && [[ $1 == --help || $1 == -h ]]; then
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
  exit 0
fi
cd "$(dirname "$0")/.."
if [ $# -gt 0 ] && ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "fuzz/run.sh: \"$1\" is not a number of seconds; bash fuzz/run.sh --help says what it takes" >&2
  exit 2
fi
for t in "${@:2}"; do
  if [ ! -f "fuzz/${t%_fuzz}_fuzz.cpp" ]; then
    echo "fuzz/run.sh: no fuzz target fuzz/${t%_fuzz}_fuzz.cpp; bash fuzz/run.sh --help says what it takes" >&2
    exit 2
  fi
done
ROOT=$PWD
SECONDS_PER_TARGET=${1:-${FUZZ_SECONDS:-60}}
shift || true
OUT=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
CXX=${FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "$CXX not found: install the Debian package clang (it brings libFuzzer)" >&2
  exit 2
fi
mkdir -p "$OUT"

targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("fuzz/${t%_fuzz}_fuzz.cpp"); done
else
  for f in fuzz/*_fuzz.cpp; do targets+=("$f"); done
fi

LIBS=(-pthread -ldl)
if pkg-config --exists pugixml libarchive zlib 2>/dev/null; then
  read -r -a PKG <<<"$(pkg-config --cflags --libs pugixml libarchive zlib)"
  LIBS+=("${PKG[@]}")
fi

status=0
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  # The list may wrap onto further comment lines that hold only .cpp paths.
  line=$(awk '/^\/\/ fuzz-sources:/ { sub(/^\/\/ fuzz-sources:/, ""); print; on = 1; next }
              on && /^\/\/( [A-Za-z0-9_.\/-]+\.cpp)+ *$/ { sub(/^\/\//, ""); print; next }
              { on = 0 }' "$src" | tr '\n' ' ')
  if [ -n "${line// /}" ]; then
    read -r -a deps <<<"$line"
  else
    deps=(platform/*.cpp)
  fi
  echo "== $name: building"
  "$CXX" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" "$src" "${deps[@]}" "${LIBS[@]}" -o "$OUT/$name"
  corpus="$OUT/corpus/$name"
  mkdir -p "$corpus" "$OUT/crashes/$name"
  seeds=()
  [ -d "$ROOT/fuzz/seeds/$name" ] && seeds=("$ROOT/fuzz/seeds/$name")
  dict=()
  [ -f "$ROOT/fuzz/$name.dict" ] && dict=(-dict="$ROOT/fuzz/$name.dict")
  echo "== $name: running ${SECONDS_PER_TARGET}s"
  if ! (cd "$OUT/crashes/$name" && \
        "$OUT/$name" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 "${dict[@]}" \
          -artifact_prefix="$OUT/crashes/$name/" "$corpus" "${seeds[@]}" \
          >"$OUT/$name.log" 2>&1); then
    echo "== $name: FAILED (see $OUT/$name.log and $OUT/crashes/$name/)"
    tail -n 40 "$OUT/$name.log"
    status=1
  else
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$OUT/$name.log" || true
    echo "== $name: no failure"
  fi
done
exit $status
