#!/usr/bin/env bash
# The quiet batch decode of bench/run.sh's recording, built from an earlier
# commit and from the working tree, each against `cat` and against each other,
# side by side in the same rounds; then both under callgrind, which does not
# depend on the machine's load. Not part of the tests: run it by hand.
# Usage: bench/before_after.sh COMMIT [RUNS]   (RUNS alternating runs, 21 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:?usage: bench/before_after.sh COMMIT [RUNS]}
runs=${2:-21}
command -v valgrind >/dev/null || { echo "bench needs valgrind (Debian package valgrind)" >&2; exit 1; }
bash scripts/setup.sh build
jobs=$(nproc)
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs" >/dev/null
old=$(pwd)/build/bench-before
rm -rf "$old" && mkdir -p "$old/src"
git archive "$before" | tar -x -C "$old/src"
cmake -S "$old/src" -B "$old" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF >/dev/null
cmake --build "$old" -j "$jobs" --target tolvane >/dev/null
bin=$(pwd)/build/bench
work=$bin/work-before-after
rm -rf "$work" && mkdir -p "$work" && cd "$work"

# bench/run.sh's recording: a 16 KB program behind 5 s of silence.
"$bin/make_image" 16384 PROGRAM.P
"$bin/tolvane-synth" PROGRAM.P BIGGAME BIG.RAW --leader 5000
samples=$(stat -c %s BIG.RAW)
echo "recording: $samples samples; before: $(git -C "$OLDPWD" rev-parse --short "$before"), after: the working tree"
echo
echo "Quiet batch decode, before and after, each against cat (target: after no slower than before)"
for round in 1 2 3; do
  echo "round $round:"
  "$bin/compare_runs" "$runs" log.before /dev/null -- "$old/tolvane" BIG.RAW -q -b -- cat BIG.RAW
  "$bin/compare_runs" "$runs" log.after /dev/null -- "$bin/tolvane" BIG.RAW -q -b -- cat BIG.RAW
  "$bin/compare_runs" "$runs" log.after log.before -- "$bin/tolvane" BIG.RAW -q -b -- "$old/tolvane" BIG.RAW -q -b
done
# Both read the same file (a copy of it may sit differently in the page cache).
for program in "$old/tolvane" "$bin/tolvane"; do
  rm -f BIG.P
  "$program" BIG.RAW -q -b > log
  cmp -s BIG.P PROGRAM.P || echo "$program: the decoded image differs from the program"
done

echo
echo "Instructions per sample under callgrind"
for build in before after; do
  program=$([ $build = before ] && echo "$old/tolvane" || echo "$bin/tolvane")
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" BIG.RAW -q -b > log 2> valgrind.txt || true
  instructions=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' valgrind.txt)
  awk -v b=$build -v i="$instructions" -v s="$samples" 'BEGIN { printf "%s: %d instructions, %.3f per sample\n", b, i, i / s }'
done
