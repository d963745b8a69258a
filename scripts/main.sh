#!/usr/bin/env bash
# Sets up, builds and installs (into the checkout's _install, or KW_PREFIX)
# the library, the platform stand-in and the host service, then runs the host
# service for the host root var/host of the checkout (or KW_HOST_ROOT when
# set) until it is stopped (Ctrl-C / SIGTERM).
# The first run prepares that host root: a standalone host (the Mainhost) on
# 127.0.0.2:47010 (KW_HOST_ADDRESS, KW_HOST_PORT) whose registry points the
# library keys at the installed libKwPatchesUpdate.so, with an empty software
# cache. The checkout's folders are used wherever the command is started; a
# relative KW_PREFIX or KW_HOST_ROOT given is taken from the folder the
# command is started in; a variable set but empty, and a value of KW_JOBS,
# KW_HOST_ADDRESS, KW_HOST_PORT or KW_TIME_SCALE that cannot work, is refused,
# naming the variable, before anything is built.
set -euo pipefail
# --help prints the comment above; no other argument is taken.
if [ $# -gt 0 ]; then
  if [ $# -eq 1 ] && [[ $1 == --help || $1 == -h ]]; then
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
    exit 0
  fi
  echo "scripts/main.sh: takes no argument (given: $*); bash scripts/main.sh --help says what it does" >&2
  exit 2
fi
started_in=$PWD
cd "$(dirname "$0")/.."

refuse() {
  echo "scripts/main.sh: $*" >&2
  exit 2
}
absolute() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$started_in/$1" ;;
  esac
}

# One rule for every variable README lists: unset takes the default, set but
# empty is refused, and a number is decimal digits (no blank, sign or base).
for name in KW_JOBS KW_HOST_ADDRESS KW_HOST_PORT KW_PREFIX KW_HOST_ROOT KW_TIME_SCALE; do
  if [[ -v $name && -z "${!name}" ]]; then
    refuse "$name=\"\" is refused: it is set but empty; give it a value, or unset it for its" \
      "default (see README)"
  fi
done
# A number of jobs in decimal digits, leading zeros included ("04" is 4), as a port.
JOBS=${KW_JOBS-$(nproc)}
[[ "$JOBS" =~ ^0*[1-9][0-9]{0,3}$ ]] || refuse "KW_JOBS=\"$JOBS\" is not a whole number from 1 to 9999"
JOBS=$((10#$JOBS))
ADDRESS=${KW_HOST_ADDRESS-127.0.0.2}
octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
[[ "$ADDRESS" =~ ^127\.$octet\.$octet\.$octet$ ]] ||
  refuse "KW_HOST_ADDRESS=\"$ADDRESS\" is not an address inside 127.0.0.0/8 (such as 127.0.0.2)"
# A port as kwhostd --port takes it: decimal digits, leading zeros included
# ("049501" is 49501, never octal), from 1 to 65535; the same message.
PORT=${KW_HOST_PORT-47010}
[[ "$PORT" =~ ^0*([1-9][0-9]{0,4})$ ]] && ((10#${BASH_REMATCH[1]} <= 65535)) ||
  refuse "KW_HOST_PORT=\"$PORT\" is refused: a port is a whole number from 1 to 65535 in" \
    "decimal digits"
PORT=$((10#$PORT))
# The host service refuses a scale it cannot take too, but only after the build.
if [[ -v KW_TIME_SCALE ]] && ! { [[ "$KW_TIME_SCALE" =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ ]] &&
  awk -v s="$KW_TIME_SCALE" 'BEGIN { exit !(s + 0 > 0 && s + 0 <= 1000) }'; }; then
  refuse "KW_TIME_SCALE=\"$KW_TIME_SCALE\" is not a number above 0 and at most 1000 in decimal" \
    "digits (such as 0.001)"
fi
# The defaults are folders of the checkout (as build-main is), wherever the
# command is started; a relative value given is taken from where it starts.
PREFIX=$(absolute "${KW_PREFIX-$PWD/_install}")
export KW_HOST_ROOT
KW_HOST_ROOT=$(absolute "${KW_HOST_ROOT-$PWD/var/host}")

# A host root not set up yet is set up on the address and port given: they
# must be free (a host root set up before keeps its own values, its library
# included, and kwhostd --init names those given that it did not use). The
# kernel's table of TCP sockets says whether a socket listens there (on the
# address itself or on every address, IPv4 or IPv6): nothing connects to
# it, so a service listening there writes no line about this look.
port_taken() {
  [[ ! -e "$KW_HOST_ROOT/hosts.tbl" && ! -L "$KW_HOST_ROOT/hosts.tbl" ]] || return 1
  local a b c d port_hex little big local_address state rest
  IFS=. read -r a b c d <<<"$ADDRESS"
  printf -v port_hex '%04X' "$PORT"
  # The table shows an IPv4 address as a number in the machine's byte order.
  printf -v little '%02X%02X%02X%02X' "$d" "$c" "$b" "$a"
  printf -v big '%02X%02X%02X%02X' "$a" "$b" "$c" "$d"
  local -A listening=(
    ["$little:$port_hex"]=1 ["$big:$port_hex"]=1 ["00000000:$port_hex"]=1
    ["00000000000000000000000000000000:$port_hex"]=1
    ["0000000000000000FFFF0000$little:$port_hex"]=1 ["00000000000000000000FFFF$big:$port_hex"]=1
  )
  local table
  for table in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $table ]] || continue
    # Each line: slot, local address:port, remote address:port, state (0A: listening), ...
    while read -r _ local_address _ state rest; do
      [[ $state == 0A && -n ${listening[$local_address]-} ]] && return 0
    done <"$table"
  done
  return 1
}
if port_taken; then
  refuse "$ADDRESS:$PORT (KW_HOST_ADDRESS, KW_HOST_PORT) is in use by another process: stop it," \
    "or set KW_HOST_PORT (or KW_HOST_ADDRESS) to a free one with a host root of its own (KW_HOST_ROOT)"
fi

bash scripts/setup.sh
# The main job's own build folder, never the developer build in ./build: a
# Release build without sanitizers and without tests. The installed programs
# find the installed libraries by themselves (install RPATH $ORIGIN/../lib).
BUILD=build-main
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_SANITIZE=OFF -DKW_TSAN=OFF \
  -DKW_BUILD_TESTS=OFF -DKW_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
cmake --build "$BUILD" -j"$JOBS"
cmake --install "$BUILD" >/dev/null
echo "Built in $BUILD (Release, no sanitizers, no tests); installed into $PREFIX"

"$PREFIX/bin/kwhostd" --init --library "$PREFIX/lib/libKwPatchesUpdate.so" \
  --address "$ADDRESS" --port "$PORT"
echo "Starting the host service; stop it with Ctrl-C or SIGTERM"
exec "$PREFIX/bin/kwhostd"
