#!/usr/bin/env bash
# Sets up, builds and installs the library, the platform stand-in and the host service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PREFIX=${KW_PREFIX:-$PWD/_install}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
cmake --build build -j"$(nproc)"
cmake --install build >/dev/null
echo "Installed into $PREFIX"
