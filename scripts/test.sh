#!/usr/bin/env bash
# Checks that every include looks down the layer order, that README's
# numbers and file names are the tree's, that every source file opens with a
# comment, sets up, checks the format with the clang-format that the set-up
# installs, configures the build, checks that docs/state.md lists every
# process-wide object and, on the compiler's view of the configured build, that
# no raw file or process call stands outside the folder layer's functions and
# no function is longer than 120 lines, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, checks that each page's test command runs the
# tests the page names, and runs every test. Each check says in one line what
# it found when it passes. The build fails on a compiler warning (KW_WERROR).
# KW_JOBS (default: every processor) is the number of build jobs, of tests
# run at once and of the format, state and rules checks' processes; it and
# KW_TEST_BUILD_DIR are refused when set but empty.
set -euo pipefail
# --help prints the comment above; no other argument is taken.
if [ $# -gt 0 ]; then
  if [ $# -eq 1 ] && [[ $1 == --help || $1 == -h ]]; then
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
    exit 0
  fi
  echo "scripts/test.sh: takes no argument (given: $*); bash scripts/test.sh --help says what it does" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
# One rule for every variable README lists: unset takes the default, set but
# empty is refused, and a number is decimal digits.
for name in KW_JOBS KW_TEST_BUILD_DIR; do
  if [[ -v $name && -z "${!name}" ]]; then
    echo "scripts/test.sh: $name=\"\" is refused: it is set but empty; give it a value, or" \
      "unset it for its default (see README)" >&2
    exit 2
  fi
done
# Decimal digits, leading zeros included ("04" is 4), as a port.
JOBS=${KW_JOBS-$(nproc)}
if ! [[ "$JOBS" =~ ^0*[1-9][0-9]{0,3}$ ]]; then
  echo "scripts/test.sh: KW_JOBS=\"$JOBS\" is not a whole number from 1 to 9999" >&2
  exit 2
fi
JOBS=$((10#$JOBS))
export KW_JOBS=$JOBS
# Some tests run programs of the build as an unprivileged user, who must be
# able to pass through every folder above them: a folder of ours on the way
# that others may not pass (a checkout made with mktemp -d) is opened to
# passing through only (o+x: nothing in it can be listed or read by that).
dir=$(pwd -P)
while [ "$dir" != / ]; do
  if [ -O "$dir" ] && [ "$(stat -c %A "$dir" | cut -c10)" = - ]; then
    chmod o+x "$dir"
    echo "test.sh: $dir opened to passing through (o+x) for the tests run as an unprivileged user"
  fi
  dir=$(dirname "$dir")
done
bash scripts/check-layers.sh
bash scripts/check-readme.sh
bash scripts/check-headers.sh
bash scripts/setup.sh
bash scripts/format.sh
BUILD=${KW_TEST_BUILD_DIR-build-test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKW_SANITIZE=ON -DKW_BUILD_TESTS=ON \
  -DKW_WERROR=ON >/dev/null
echo "test.sh: $BUILD configured: Debug, AddressSanitizer and UndefinedBehaviorSanitizer, a warning fails the build"
python3 scripts/check-docs.py state "$BUILD"
python3 scripts/check-rules.py "$BUILD"
cmake --build "$BUILD" -j"$JOBS"
python3 scripts/check-docs.py tests "$BUILD"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j"$JOBS" --timeout 600
