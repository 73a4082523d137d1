#!/usr/bin/env bash
# Installs what building and testing tolvane needs, from Debian's packages.
# As root it runs apt-get; as anyone else it prints the apt-get line to run and stops.
# Usage: scripts/setup.sh [build|test|bench]   (test adds what the tests need, bench what bench/prep_*.sh need)
set -euo pipefail

want=(g++ make cmake libasound2-dev)
# tolvane-prep and the impairment simulator: every sound file format, and resampling.
want+=(pkg-config libsndfile1-dev libsoxr-dev)
if [ "${1:-build}" = test ]; then
  # libclang-rt-dev: the default clang's runtimes, libFuzzer's among them, whatever its version.
  want+=(libgtest-dev tmux procps clang libclang-rt-dev man-db)
fi
# The benchmarks of tolvane-prep compare it with sox and measure with /usr/bin/time.
if [ "${1:-build}" = bench ]; then
  want+=(sox time)
fi

missing=()
for package in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "tolvane needs these Debian packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
