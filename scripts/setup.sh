#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Safe to run again: when everything is present it changes nothing.
set -euo pipefail
PKGS=(g++ cmake ninja-build pkg-config
      libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libpugixml-dev libarchive-dev libcurl4-openssl-dev libssl-dev libisal-dev
      socat rsync nginx-light openssl curl wget libarchive-tools python3 tar
      clang-format clang-tools universal-ctags)
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
