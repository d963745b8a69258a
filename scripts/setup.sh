#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Safe to run again: when everything is present it changes nothing and says
# so in one line; otherwise its last line names what it installed.
set -euo pipefail
# --help prints the comment above; no other argument is taken.
if [ $# -gt 0 ]; then
  if [ $# -eq 1 ] && [[ $1 == --help || $1 == -h ]]; then
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
    exit 0
  fi
  echo "scripts/setup.sh: takes no argument (given: $*); bash scripts/setup.sh --help says what it does" >&2
  exit 2
fi
PKGS=(g++ cmake ninja-build pkg-config
      libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libpugixml-dev libarchive-dev libcurl4-openssl-dev libssl-dev libisal-dev
      socat rsync nginx-light openssl curl wget libarchive-tools python3 tar
      clang-format clang-tools universal-ctags)
# One question to dpkg for them all; a package is installed when the second
# letter of its status is "i" ("ii", or "hi" when held).
declare -A installed=()
while IFS=$'\t' read -r name status; do
  if [[ "${status:1:1}" == i ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${db:Status-Abbrev}\n' "${PKGS[@]}" 2>/dev/null || true)
missing=()
for p in "${PKGS[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: the ${#PKGS[@]} Debian packages are installed"
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}"
