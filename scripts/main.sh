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
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
cmake --build build -j"$(nproc)"
cmake --install build >/dev/null
echo "Installed into $PREFIX"

export KW_HOST_ROOT=${KW_HOST_ROOT:-$PWD/var/host}
export LD_LIBRARY_PATH="$PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$PREFIX/bin/kwhostd" --init --library "$PREFIX/lib/libKwPatchesUpdate.so" \
  --address "${KW_HOST_ADDRESS:-127.0.0.2}" --port "${KW_HOST_PORT:-47010}"
echo "Starting the host service; stop it with Ctrl-C or SIGTERM"
exec "$PREFIX/bin/kwhostd"
