#!/usr/bin/env bash
# Measures tolvane and prints each figure beside its target. Times are
# compared side by side in one run (medians of alternating runs), never
# given alone. Not part of the tests: run it by hand, on a quiet machine.
# Usage: bench/run.sh [RUNS]   (RUNS alternating runs per comparison, 11 by default)
# BEFORE=<commit> also builds that commit and prints its quiet decode and
# instructions per sample beside this tree's (default: 226c7c5, the last
# commit before the reader took the recording into tape/).
set -euo pipefail
cd "$(dirname "$0")/.."
programs=$(pwd)/../shared/zx81-programs
runs=${1:-11}
bash scripts/setup.sh test
for tool in valgrind /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (Debian packages valgrind, time)" >&2; exit 1; }
done
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
bin=$(pwd)/build/bench
before_commit=${BEFORE:-226c7c5}
before=$(pwd)/build/bench-before
if git rev-parse -q --verify "$before_commit^{commit}" >/dev/null; then
  rm -rf "$before/src" && mkdir -p "$before/src"
  git archive "$before_commit" | tar -x -C "$before/src"
  cmake -S "$before/src" -B "$before" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF >/dev/null
  cmake --build "$before" -j "$(nproc)" --target tolvane >/dev/null
else
  before=""
fi
work=$bin/work
rm -rf "$work" && mkdir -p "$work" && cd "$work"

# A 16 KB program behind 5 s of silence, about 9.5 million samples.
"$bin/make_image" 16384 PROGRAM.P
"$bin/tolvane-synth" PROGRAM.P BIGGAME BIG.RAW --leader 5000
samples=$(stat -c %s BIG.RAW)
echo "recording: $samples samples"

echo
echo "1. Quiet batch decode against reading the recording (target: at most 1.5)"
echo "   three rounds, since a shared machine's speed drifts from second to second:"
for round in 1 2 3; do
  "$bin/compare_runs" "$runs" log /dev/null -- "$bin/tolvane" BIG.RAW -q -b -- cat BIG.RAW
done
if [ -n "$before" ]; then
  echo "   before ($before_commit) and after, each against cat in the same round"
  echo "   (target: after within 10 % of before):"
  for round in 1 2 3; do
    "$bin/compare_runs" "$runs" log /dev/null -- "$before/tolvane" BIG.RAW -q -b -- cat BIG.RAW
    "$bin/compare_runs" "$runs" log /dev/null -- "$bin/tolvane" BIG.RAW -q -b -- cat BIG.RAW
    "$bin/compare_runs" "$runs" log before.log -- "$bin/tolvane" BIG.RAW -q -b -- "$before/tolvane" BIG.RAW -q -b
  done
fi
echo "   for scale, a loop that reads and slices a sample at a time:"
"$bin/compare_runs" "$runs" log /dev/null -- "$bin/plain_loop" BIG.RAW -- cat BIG.RAW
cmp -s BIG.P PROGRAM.P || echo "the decoded image differs from the program"

echo
echo "2. Instructions per sample under callgrind (target: at most 2.5)"
per_sample() {  # label, program: its quiet decode's instructions per sample
  valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$2" BIG.RAW -q -b > log 2> valgrind.txt || true
  instructions=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' valgrind.txt)
  awk -v l="$1" -v i="$instructions" -v s="$samples" \
    'BEGIN { printf "%s: %d instructions, %.2f per sample\n", l, i, i / s }'
}
per_sample "this tree" "$bin/tolvane"
[ -z "$before" ] || per_sample "before ($before_commit)" "$before/tolvane"
valgrind --tool=callgrind --callgrind-out-file=plain.out "$bin/plain_loop" BIG.RAW > /dev/null 2> valgrind.txt
instructions=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' valgrind.txt)
awk -v i="$instructions" -v s="$samples" 'BEGIN { printf "the plain loop: %.2f per sample\n", i / s }'

echo
echo "3. Peak memory, a 100 KB recording against a 5 GiB one of silence (target: at most 4 MiB, flat)"
echo "   (a file is mapped 2 MiB at a time: every recording longer than that shows the same figure)"
head -c 100000 BIG.RAW > SMALL.RAW
truncate -s 5G HUGE.RAW
peak() {  # recording: the peak resident size in KiB; the log in peak.log
  /usr/bin/time -f %M -o peak.txt "$bin/tolvane" "$1" -q -b > peak.log || true
  tail -1 peak.txt
}
small=$(peak SMALL.RAW)
big=$(peak BIG.RAW)
huge=$(peak HUGE.RAW)
cp peak.log huge.log
grep -q "End Of Tape." huge.log || echo "the 5 GiB recording did not end as End Of Tape."
rm -f HUGE.RAW HUGE.P
awk -v a="$small" -v m="$big" -v b="$huge" \
  'BEGIN { printf "100 KB: %d KiB, 9.5 MB: %d KiB, 5 GiB: %d KiB, 5 GiB against 9.5 MB %.2f\n", a, m, b, b / m }'

echo
echo "4. The quiet decode in a real terminal (tmux, 80x25) against output to a file"
echo "   (targets: at most 64 KiB to the terminal, time ratio at most 1.2)"
sock=$work/tmux.sock
printf 'set -g status off\n' > tmux.conf
cat > terminal-runs.sh <<SCRIPT
for i in \$(seq $runs); do
  a=\$(date +%s%N); "$bin/tolvane" BIG.RAW -q -b; b=\$(date +%s%N)
  "$bin/tolvane" BIG.RAW -q -b > file.log; c=\$(date +%s%N)
  echo \$((b - a)) \$((c - b)) >> times.txt
done
echo done > finished
sleep 60
SCRIPT
cat > terminal-bytes.sh <<SCRIPT
sleep 0.3
"$bin/tolvane" BIG.RAW -q -b
sleep 0.3
echo done > finished
sleep 60
SCRIPT
rm -f times.txt finished bytes.out
tmux -S "$sock" -f tmux.conf new-session -d -x 80 -y 25 -s bench "bash terminal-bytes.sh"
tmux -S "$sock" pipe-pane -t bench -o "cat >> $work/bytes.out"
while [ ! -f finished ]; do sleep 0.1; done
tmux -S "$sock" kill-server
rm -f finished
tmux -S "$sock" -f tmux.conf new-session -d -x 80 -y 25 -s bench "bash terminal-runs.sh"
while [ ! -f finished ]; do sleep 0.1; done
tmux -S "$sock" kill-server
echo "bytes written to the terminal: $(stat -c %s bytes.out)"
sort -n -k1 times.txt | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }' > terminal.median
sort -n -k2 times.txt | awk '{ f[NR] = $2 } END { print f[int((NR + 1) / 2)] }' > file.median
awk -v t="$(cat terminal.median)" -v f="$(cat file.median)" \
  'BEGIN { printf "terminal: %.2f ms   file: %.2f ms   ratio %.2f\n", t / 1e6, f / 1e6, t / f }'

echo
echo "5. With sound on, the run against the sum of its waits: the tone waits and the 100 ms"
echo "   of silence before the signal, scanned at the tape's speed (target: at most 1.03)"
"$bin/make_image" 60 SHORTPROG.P
"$bin/tolvane-synth" SHORTPROG.P S SHORT.RAW --leader 100 --trailer 100
bits=$(( (1 + 60) * 8 ))
for delay in 40 1; do
  flag=$([ $delay = 1 ] && echo -s || true)
  a=$(date +%s%N)
  "$bin/tolvane" SHORT.RAW -b $flag > /dev/null
  b=$(date +%s%N)
  awk -v t=$((b - a)) -v w=$((bits * delay + 100)) -v d=$delay \
    'BEGIN { printf "%d ms waits: run %.1f ms, waits %d ms, ratio %.3f\n", d, t / 1e6, w, t / 1e6 / w }'
done

echo
echo "6. tolvane-list on the largest image E_LINE allows, against its 10 ms budget (target: below 1)"
"$bin/list/list_bench" "$bin/list/tolvane-list"

echo
echo "7. tolvane-list's check over the real programs: verdicts, and the share of single-bit flips caught per region"
if [ -d "$programs" ]; then
  "$bin/list/list_check_bench" "$programs"
else
  echo "skipped: no ../shared/zx81-programs beside the source"
fi
