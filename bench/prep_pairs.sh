#!/usr/bin/env bash
# The pairs run: two independent captures of the same tape, for the bad,
# worse and deep-dropout classes (every dropout the deck's, so each capture
# has them in places of its own), and sides of the bad and worse classes with
# each program saved twice in a row. Per case, and per class, what each
# capture alone gives, what the two together give (`tolvane-prep A B`, once
# it takes several recordings), and the better single one against the merge;
# for the sides saved twice, each copy cut out alone against the whole side.
# Not part of the tests: run it by hand.
# Usage: bench/prep_pairs.sh PREP [TOLVANE] [CASES_PER_CLASS] [DRAWS]
#   CASES_PER_CLASS 24 by default; DRAWS "1" by default
#   JOBS (environment) cases run at once, the processors by default
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quality_lib.sh
source=$(pwd)
[ "$#" -ge 1 ] || { echo "usage: bench/prep_pairs.sh PREP [TOLVANE] [CASES_PER_CLASS] [DRAWS]" >&2; exit 2; }
prep=$(realpath "$1")
tolvane=${2:-}
cases=${3:-24}
draws=${4:-1}
jobs=${JOBS:-$(nproc)}
[ -n "$tolvane" ] && tolvane=$(realpath "$tolvane")

bash scripts/setup.sh bench
build_bench tolvane tolvane-impair make_image
[ -n "$tolvane" ] || tolvane=$bin/tolvane
work=$bin/pairs
rm -rf "$work"
make_pool "$work"
echo "prep:    $prep"
echo "tolvane: $tolvane"
echo "programs: ${#pool[@]}, cases per class: $cases, draws: $draws"
results=$work/results.txt
for draw in $draws; do
  for class in bad worse deep-dropout; do for ((i = 0; i < cases; i++)); do echo "pair $class $i $draw"; done; done
  for class in bad worse; do for ((i = 0; i < cases; i++)); do echo "twice $class $i $draw"; done; done
done | PAIR_WORK=$work PAIR_IMPAIR=$bin/tolvane-impair PAIR_PREP=$prep PAIR_TOLVANE=$tolvane \
  PAIR_SCRIPT=$source/bench/pair_case.sh xargs -P "$jobs" -L 1 bash -c '
    mapfile -t pool < "$PAIR_WORK/pool.txt"
    exec bash "$PAIR_SCRIPT" "$1" "$2" "$3" "$4" "$PAIR_WORK" "$PAIR_IMPAIR" "$PAIR_PREP" "$PAIR_TOLVANE" "${pool[@]}"' _ \
  > "$results"
if grep -q ' error$' "$results"; then echo "cases that could not be drawn:" && grep ' error$' "$results"; fi

echo
echo "per case: exact (1 or 0) and status of capture A, capture B, and the two merged (- while tolvane-prep takes one recording);"
echo "for sides saved twice, copy A and copy B cut out alone, and the whole side"
sort -k1,1 -k2,2 -k4,4n -k3,3n "$results" | awk 'NF >= 13 { printf "  %-5s %-12s %2d  draw %d   A %s (%s)   B %s (%s)   merged %s (%s)\n", $1, $2, $3, $4, $5, $7, $8, $10, $11, $13 }'
echo
echo "per class and draw (draw 1 the one tuned on, the others only measured): exact cases;"
echo "trust as in the quality run (exact with 0 / exact with 3 / wrong with 3 / wrong with 0)"
sort -k1,1 -k2,2 -k4,4n -k3,3n "$results" | awk '
  NF >= 13 {
    k = $1 " " $2 " d" $4; n[k]++
    a[k] += $5; if ($5 == 0 && $7 == 0) aw[k]++
    if ($8 != "-") { b[k] += $8; if ($8 == 0 && $10 == 0) bw[k]++; best[k] += ($5 || $8) }
    if ($11 != "-") {
      merge[k] = 1; m[k] += $11
      if ($11 == 1 && $13 == 0) t0[k]++
      if ($11 == 1 && $13 == 3) t1[k]++
      if ($11 == 0 && $13 == 3) t2[k]++
      if ($11 == 0 && $13 == 0) t3[k]++
      if (!$11 && ($5 || $8)) worse[k]++
    }
    if (!(k in seen)) { seen[k] = 1; order[++count] = k }
  }
  # Targets for the merged pairs, of 24 (none for the sides saved twice).
  function target(k) {
    if (k ~ /^pair bad /) return 23
    if (k ~ /^pair worse /) return 20
    if (k ~ /^pair deep-dropout /) return 24
    return -1
  }
  function verdict(k) {
    if (!merge[k]) return "-"
    miss = worse[k] > 0 || t3[k] > 0 || (target(k) >= 0 && m[k] < target(k) * n[k] / 24)
    return (target(k) >= 0 ? sprintf("%d of 24: ", target(k)) : "") (miss ? "NOT met" : "met")
  }
  END {
    printf "  %-21s %-10s %-10s %-14s %-10s %-13s %-8s %s\n", "case", "A alone", "B alone", "A or B exact", "merged", "merged trust", "worse", "target (and never worse, never wrong with 0)"
    for (j = 1; j <= count; j++) {
      k = order[j]
      printf "  %-21s %-10s %-10s %-14s %-10s %-13s %-8s %s\n", k, sprintf("%d/%d", a[k], n[k]), sprintf("%d/%d", b[k], n[k]), sprintf("%d/%d", best[k], n[k]),
        merge[k] ? sprintf("%d/%d", m[k], n[k]) : "-", merge[k] ? sprintf("%d/%d/%d/%d", t0[k], t1[k], t2[k], t3[k]) : "-", merge[k] ? worse[k] + 0 : "-", verdict(k)
    }
  }'
echo
echo "each case's line: $results"
