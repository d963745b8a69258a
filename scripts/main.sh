#!/usr/bin/env bash
# Sets up, builds and installs the library, the platform stand-in and the host
# service, then runs the host service for the embedded default host root
# (./var/host, or KW_HOST_ROOT when set) until it is stopped (Ctrl-C / SIGTERM).
# The first run prepares that host root: a standalone host (the Mainhost) on
# 127.0.0.2:47010 whose registry points the library keys at the installed
# libKwPatchesUpdate.so, with an empty software cache.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PREFIX=${KW_PREFIX:-$PWD/_install}
# The main job's own build folder, never the developer build in ./build: a
# Release build without sanitizers and without tests. The installed programs
# find the installed libraries by themselves (install RPATH $ORIGIN/../lib).
BUILD=build-main
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_SANITIZE=OFF -DKW_TSAN=OFF \
  -DKW_BUILD_TESTS=OFF -DKW_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
cmake --build "$BUILD" -j"${KW_JOBS:-$(nproc)}"
cmake --install "$BUILD" >/dev/null
echo "Built in $BUILD (Release, no sanitizers, no tests); installed into $PREFIX"

export KW_HOST_ROOT=${KW_HOST_ROOT:-$PWD/var/host}
"$PREFIX/bin/kwhostd" --init --library "$PREFIX/lib/libKwPatchesUpdate.so" \
  --address "${KW_HOST_ADDRESS:-127.0.0.2}" --port "${KW_HOST_PORT:-47010}"
echo "Starting the host service; stop it with Ctrl-C or SIGTERM"
exec "$PREFIX/bin/kwhostd"
