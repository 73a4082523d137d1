#!/usr/bin/env bash
# What loading libraries at start-up costs a quiet run: tolvane with the C++
# runtime built in (as built by default) against the shared runtime (as the
# Debian package builds it), and against a build that loads ALSA's library at
# start, as linking it would, instead of at the first tone. Each on the
# bench's 9.5 MB recording and on the small example, side by side, and the
# quiet decode against `cat` both ways. Not part of the tests: run it by hand.
# Usage: bench/startup.sh [RUNS]   (alternating runs per comparison, 21 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-21}
bash scripts/setup.sh build
build() {  # folder, cmake options...
  local folder=$1
  shift
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTOLVANE_BENCH=ON "$@" >/dev/null
  cmake --build "$folder" -j "$(nproc)" >/dev/null
}
build build/startup-static
build build/startup-shared -DTOLVANE_STATIC_RUNTIME=OFF
build build/startup-alsa "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed -lasound"
top=$(pwd)
compare=$top/build/startup-static/compare_runs
work=$top/build/startup-work
rm -rf "$work" && mkdir -p "$work" && cd "$work"
"$top/build/startup-static/make_image" 16384 PROGRAM.P
"$top/build/startup-static/tolvane-synth" PROGRAM.P BIGGAME BIG.RAW --leader 5000
cp "$top/examples/HELLO.RAW" .
# Short names for the three builds, as the comparisons print them.
ln -s "$top/build/startup-static/tolvane" built-in
ln -s "$top/build/startup-shared/tolvane" shared
ln -s "$top/build/startup-alsa/tolvane" alsa-at-start
static=./built-in shared=./shared alsa=./alsa-at-start

echo "1. The quiet decode against cat, the runtime built in and shared, three rounds:"
for round in 1 2 3; do
  "$compare" "$runs" a.log /dev/null -- "$static" BIG.RAW -q -b -- cat BIG.RAW
  "$compare" "$runs" b.log /dev/null -- "$shared" BIG.RAW -q -b -- cat BIG.RAW
done
echo
echo "2. The shared runtime against the runtime built in (above 1: the shared one is slower):"
for recording in BIG.RAW HELLO.RAW; do
  "$compare" "$runs" a.log b.log -- "$shared" "$recording" -q -b -- "$static" "$recording" -q -b
done
echo
echo "3. ALSA's library loaded at start against at the first tone (a quiet run has none):"
for recording in BIG.RAW HELLO.RAW; do
  "$compare" "$runs" a.log b.log -- "$alsa" "$recording" -q -b -- "$static" "$recording" -q -b
done
cmp -s BIG.P PROGRAM.P || echo "the decoded image differs from the program"
