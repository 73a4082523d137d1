#!/usr/bin/env bash
# Speed and memory of tolvane-prep on a long side: 45 minutes of a good tape
# (44.1 kHz, 16-bit stereo WAV, about 475 MB, many programs), prepared on one
# core, against the playing time (target: at most 1/200) and beside sox doing
# README's recipe on the same file; peak memory by /usr/bin/time (target:
# under 32 MiB). Not part of the tests: run it by hand, on a quiet machine.
# Usage: bench/prep_speed.sh [PREP|-] [MINUTES] [RUNS] [DRAW]
#   PREP "-" (or absent) measures sox alone; MINUTES 45, RUNS 3 and DRAW 1
#   (which long side: its faults are drawn like a "good" case's) by default.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd)
prep=${1:--}
minutes=${2:-45}
runs=${3:-3}
draw=${4:-1}
[ "$prep" != - ] && prep=$(realpath "$prep")

bash scripts/setup.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON > /dev/null
cmake --build build/bench -j "$(nproc)" --target tolvane tolvane-impair make_image > /dev/null
bin=$source/build/bench
work=$bin/speed
rm -rf "$work" && mkdir -p "$work/programs" && cd "$work"

pool=("$source/examples/HELLO.P")
if [ -d "$source/../shared/zx81-programs" ]; then
  for p in "$source"/../shared/zx81-programs/*.p; do pool+=("$(realpath "$p")"); done
fi
"$bin/make_image" 400 programs/GAME.P
"$bin/make_image" 1500 programs/ADVENTURE.P
pool+=(programs/GAME.P programs/ADVENTURE.P)
"$bin/tolvane-impair" --long "$minutes" SIDE.wav "${pool[@]}" --draw "$draw" > spans.txt
programs=$(grep -c '^span ' spans.txt)
bytes=$(stat -c %s SIDE.wav)
playing=$(soxi -D SIDE.wav)
awk -v b="$bytes" -v s="$playing" -v p="$programs" \
  'BEGIN { printf "side: %.1f minutes, %.0f MB, %d programs\n", s / 60, b / 1e6, p }'
sed -n 's/^faults /its faults: /p' spans.txt
cat SIDE.wav > /dev/null  # both read it from the page cache

# One core for both; the one the shell was given first.
core=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
timed() {  # timed OUT.TXT COMMAND...: seconds and peak KiB, appended
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -a -o "$out" taskset -c "$core" "$@" > /dev/null 2>&1 || true
}
: > prep.txt
: > sox.txt
: > filtered.txt
for ((run = 0; run < runs; run++)); do
  if [ "$prep" != - ]; then
    rm -rf out && mkdir out
    (cd out && timed ../prep.txt "$prep" ../SIDE.wav)
  fi
  timed sox.txt sox SIDE.wav -r 22050 -c 1 -b 8 -e unsigned-integer -t raw SOX.RAW norm
  timed filtered.txt sox SIDE.wav -r 22050 -c 1 -b 8 -e unsigned-integer -t raw SOX.RAW highpass 100 lowpass 6000 norm
done
median() { grep -E '^[0-9.]+ [0-9]+$' "$1" | sort -n -k"$2" | awk -v k="$2" '{ v[NR] = $k } END { print v[int((NR + 1) / 2)] }'; }
sox_time=$(median sox.txt 1)
filtered_time=$(median filtered.txt 1)
sox_memory=$(median sox.txt 2)
echo
echo "medians of $runs runs on one core, against the playing time:"
awk -v t="$sox_time" -v f="$filtered_time" -v s="$playing" -v m="$sox_memory" 'BEGIN {
  printf "sox recipe:               1/%.0f of the playing time, peak %.1f MiB\n", s / t, m / 1024
  printf "sox recipe with filter:   1/%.0f of the playing time\n", s / f }'
if [ "$prep" != - ]; then
  prep_time=$(median prep.txt 1)
  prep_memory=$(grep -E '^[0-9.]+ [0-9]+$' prep.txt | sort -n -k2 | tail -1 | awk '{ print $2 }')
  prep_status=$(sed -n 's/Command exited with non-zero status //p' prep.txt | sort -u | tr '\n' ' ')
  [ -n "$prep_status" ] && echo "tolvane-prep exited with status $prep_status"
  awk -v t="$prep_time" -v s="$playing" -v m="$prep_memory" -v x="$sox_time" -v y="$sox_memory" 'BEGIN {
    printf "tolvane-prep:             1/%.0f of the playing time (target: 1/200 or better), %s\n", s / t, (t <= s / 200 ? "met" : "NOT met")
    printf "                          peak %.1f MiB (target: under 32 MiB), %s\n", m / 1024, (m < 32768 ? "met" : "NOT met")
    printf "tolvane-prep against sox: %.2f of its time, %.2f of its memory\n", t / x, m / y }'
  # What it found: one recording per program, in order, each decoding to
  # its image (the side holds the pool's programs over and over).
  found=$(find out -maxdepth 1 -iname '*.raw' | wc -l)
  exact=0
  k=0
  while read -r recording; do
    image=$(realpath "${pool[$((k % ${#pool[@]}))]}")
    k=$((k + 1))
    name=$(basename "$recording")
    if (cd out && "$bin/tolvane" "$name" -q -b < /dev/null > /dev/null 2>&1); then
      cmp -s "out/${name%.*}.p" "$image" 2> /dev/null || cmp -s "out/${name%.*}.P" "$image" && exact=$((exact + 1))
    fi
  done < <(find out -maxdepth 1 -iname '*.raw' | sort -V)
  echo "tolvane-prep found $found of $programs programs; $exact decode exactly, in order"
fi
rm -f SOX.RAW
echo "(the side stays in build/bench/speed/SIDE.wav, its spans in spans.txt)"
