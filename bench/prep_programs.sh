#!/usr/bin/env bash
# Every real program beside the project, alone on a side of a "good" tape,
# through tolvane-prep and tolvane: how many are found, named in full, and
# come back byte for byte with status 0. Each program is saved as a ZX81
# saves it (the bytes up to E_LINE), under a name of 1 to 10 characters made
# from its file name. Not part of the tests: run it by hand.
# Usage: bench/prep_programs.sh [PREP] [TOLVANE] [CLASS] [DRAW]
#   PREP, TOLVANE  the builds to measure (default: built here, in build/bench)
#   CLASS          the tolvane-impair class of the sides (good), DRAW its draw (1)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd)
folder=$source/../shared/zx81-programs
if [ ! -d "$folder" ]; then
  echo "../shared/zx81-programs is absent: nothing to measure"
  exit 0
fi
prep=${1:-}
tolvane=${2:-}
class=${3:-good}
draw=${4:-1}
[ -n "$prep" ] && prep=$(realpath "$prep")
[ -n "$tolvane" ] && tolvane=$(realpath "$tolvane")
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON > /dev/null
cmake --build build/bench -j 2 --target tolvane tolvane-prep tolvane-impair > /dev/null
bin=$source/build/bench
[ -n "$prep" ] || prep=$bin/tolvane-prep
[ -n "$tolvane" ] || tolvane=$bin/tolvane
work=$bin/programs
rm -rf "$work" && mkdir -p "$work"

find "$folder" -maxdepth 2 -iname '*.p' | sort > "$work/list.txt"
# One line per program: NUMBER FILE FOUND NAMED EXACT STATUS.
export work prep tolvane bin class draw
awk '{ print NR, $0 }' "$work/list.txt" | xargs -P 4 -L 1 -d '\n' bash -c '
  number=${1%% *} file=${1#* }
  dir=$work/$number && mkdir -p "$dir/prep"
  # The name: the file name in capitals, letters and digits only, 1 to 10 of them.
  letters=$(basename "$file" | sed "s/\.[pP]$//" | tr a-z A-Z | tr -cd A-Z0-9)
  [ -n "$letters" ] || letters=P
  name=${letters:0:$(( (number - 1) % 10 + 1 ))}
  # As saved: E_LINE - 16393 bytes.
  length=$(od -An -tu1 -j11 -N2 "$file" | awk "{ print \$1 + 256 * \$2 - 16393 }")
  head -c "$length" "$file" > "$dir/saved.p"
  "$bin/tolvane-impair" "$dir/side.wav" "$dir/saved.p=$name" --class "$class" --draw "$draw" --seed "$number" > /dev/null 2>&1 || { echo "$number $file error"; exit 0; }
  (cd "$dir/prep" && timeout 300 "$prep" ../side.wav > report.txt 2>&1)
  status=$?
  found=0 named=0 exact=0
  grep -q "^1 " "$dir/prep/report.txt" && found=1
  grep -q "^1 .*\"$name\"" "$dir/prep/report.txt" && named=1
  outputs=$(find "$dir/prep" -maxdepth 1 -iname "*.raw" | wc -l)
  if [ "$outputs" -eq 1 ]; then
    recording=$(find "$dir/prep" -maxdepth 1 -iname "*.raw")
    (cd "$dir/prep" && timeout 300 "$tolvane" "$(basename "$recording")" -q -b < /dev/null > /dev/null 2>&1) &&
      cmp -s "${recording%.*}.p" "$dir/saved.p" && exact=1
  fi
  echo "$number $(basename "$file") $found $named $exact $status"
  [ "$exact" -eq 1 ] && [ "$status" -eq 0 ] && rm -rf "$dir"
  exit 0' _ | sort -n > "$work/results.txt"
awk '{ n++; f += $3; m += $4; e += $5; if ($5 == 1 && $6 == 0) c++ }
  END { printf "programs %d: found %d, named in full %d, exact %d, exact with status 0 %d\n", n, f, m, e, c }' "$work/results.txt"
awk '$3 == 0 || $4 == 0 || $5 == 0 || $6 != 0 { print "  " $2 ": found " $3 ", named " $4 ", exact " $5 ", status " $6 }' "$work/results.txt"
