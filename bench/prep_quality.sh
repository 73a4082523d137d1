#!/usr/bin/env bash
# The quality run: how many simulated captures of each class decode exactly
# through tolvane-prep + tolvane, and through README's sox recipe + tolvane
# (plain, and with "highpass 100 lowpass 6000"), side by side, with how many
# came back as a wrong image with status 0 and what tolvane-prep's status
# said about each; for three draws of the corpus, side by side.
# Not part of the tests: run it by hand.
# Usage: bench/prep_quality.sh [PREP|-] [TOLVANE] [CASES_PER_CLASS] [DRAWS]
#   PREP     tolvane-prep to measure; "-" (or absent) measures the sox paths only
#   TOLVANE  the decoder (default: built here)
#   CASES_PER_CLASS  24 by default; DRAWS "1 2 3" by default (1 is the draw
#            parameters are tuned on; 2 and 3 are only measured)
#   CLASSES  (environment) only these classes, e.g. CLASSES="bad worse"
#   JOBS     (environment) cases run at once, the processors by default
#   BASELINE (environment) an earlier run's results.txt to hold this one against
#   RESULTS  (environment) print the tables of an earlier run's results.txt, run nothing
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quality_lib.sh
source=$(pwd)
prep=${1:--}
tolvane=${2:-}
cases=${3:-24}
draws=${4:-1 2 3}
jobs=${JOBS:-$(nproc)}
[ "$prep" != - ] && prep=$(realpath "$prep")
[ -n "$tolvane" ] && tolvane=$(realpath "$tolvane")

if [ -n "${RESULTS:-}" ]; then
  results=$(realpath "$RESULTS")
  # The corpus's order where the simulator is built, else the lines'.
  order=$(build/bench/tolvane-impair --classes 2> /dev/null || awk '!seen[$1]++ { print $1 }' "$results")
  classes=${CLASSES:-$(tr '\n' ' ' <<< "$order")}
  prep=$(awk '$4 != "skip" && NF >= 10 { print ($4 == "-" ? "-" : "measured"); exit }' "$results")
else
  bash scripts/setup.sh bench
  build_bench tolvane tolvane-impair make_image
  [ -n "$tolvane" ] || tolvane=$bin/tolvane
  work=$bin/quality
  rm -rf "$work"
  classes=${CLASSES:-$("$bin/tolvane-impair" --classes | tr '\n' ' ')}
  make_pool "$work"
  echo "prep:    ${prep}"
  echo "tolvane: ${tolvane}"
  echo "programs: ${#pool[@]}, cases per class: $cases, draws: $draws"
  results=$work/results.txt
  : > "$results"
  for draw in $draws; do
    for class in $classes; do
      for ((i = 0; i < cases; i++)); do echo "$class $i $draw"; done
    done
  done | QUALITY_WORK=$work QUALITY_IMPAIR=$bin/tolvane-impair QUALITY_PREP=$prep QUALITY_TOLVANE=$tolvane \
    QUALITY_SCRIPT=$source/bench/quality_case.sh xargs -P "$jobs" -L 1 bash -c '
      mapfile -t pool < "$QUALITY_WORK/pool.txt"
      exec bash "$QUALITY_SCRIPT" "$1" "$2" "$3" "$QUALITY_WORK" "$QUALITY_IMPAIR" "$QUALITY_PREP" "$QUALITY_TOLVANE" "${pool[@]}"' _ \
    >> "$results"
  if grep -q ' error$' "$results"; then
    echo "cases that could not be drawn:" && grep ' error$' "$results"
  fi
  if grep -q ' skip ' "$results"; then
    echo "cases skipped:" && grep ' skip ' "$results" | cut -d' ' -f1,5- | sort | uniq -c
  fi
fi

# The table: per class, each draw's exact cases on each path, and the
# prep's trust table: exact with status 0 / exact with status 3 / wrong
# with status 3 / wrong with status 0 (a wrong case is any that is not
# exact: a program lost, wrong or extra). In brackets after the sox paths,
# the cases where a wrong image came back with status 0.
echo
echo "exact / cases, draws $draws side by side (draw 1 the one tuned on, the others only measured)"
echo "trust: exact with status 0 / exact with 3 / wrong with 3 / wrong with 0 (the last must be 0),"
echo "       then +N cases with another status (2: nothing found; 1: not read)"
awk -v draws="$draws" -v classes="$classes" '
  $4 == "skip" { skipped[$1, $3]++; next }
  NF >= 10 {
    c = $1; d = $3
    n[c, d]++
    if ($4 != "-") {
      prep = 1
      pe[c, d] += $4
      if ($4 == 1 && $6 == 0) t0[c, d]++
      if ($4 == 1 && $6 == 3) t1[c, d]++
      if ($4 == 0 && $6 == 3) t2[c, d]++
      if ($4 == 0 && $6 == 0) t3[c, d]++
      if ($6 != 0 && $6 != 3) t4[c, d]++
    }
    se[c, d] += $7; sw[c, d] += $8; fe[c, d] += $9; fw[c, d] += $10
  }
  # The share of exact cases the prep is to reach in each class; -1: none set.
  function target(c) {
    if (c == "no-program" || c ~ /^(mp3|vorbis)/) return -1
    if (c == "bad") return 20 / 24
    if (c == "worse") return 0.5
    if (c == "deep-dropout") return 22 / 24
    return 1
  }
  # The trust table, and after it the cases with another status (nothing
  # found, or the recording not read).
  function trust(c, d) {
    return sprintf("%d/%d/%d/%d", t0[c, d], t1[c, d], t2[c, d], t3[c, d]) (t4[c, d] ? sprintf(" +%d", t4[c, d]) : "")
  }
  function verdict(c, d,    miss) {
    if (target(c) < 0) return t3[c, d] > 0 ? "wrong with 0" : "-"
    miss = pe[c, d] < target(c) * n[c, d] - 1e-9 || t3[c, d] > 0
    # Good and worn tapes: 95 % of their exact cases with status 0.
    if (c ~ /^(three-)?(good|worn)$/ && t0[c, d] < 0.95 * pe[c, d] - 1e-9) miss = 1
    return miss ? "NOT met" : "met"
  }
  END {
    nd = split(draws, dl, " ")
    count = split(classes, order, " ")
    printf "%-15s", "class"
    for (k = 1; k <= nd; k++) printf " %-8s", "prep d" dl[k]
    for (k = 1; k <= nd; k++) printf " %-17s", "trust d" dl[k]
    for (k = 1; k <= nd; k++) printf " %-9s", "sox d" dl[k]
    for (k = 1; k <= nd; k++) printf " %-9s", "filt d" dl[k]
    printf "  target per draw\n"
    for (j = 1; j <= count; j++) {
      c = order[j]
      seen = 0
      for (k = 1; k <= nd; k++) if ((c, dl[k]) in n || (c, dl[k]) in skipped) seen = 1
      if (!seen) continue
      printf "%-15s", c
      for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-8s", prep ? sprintf("%d/%d", pe[c, d], n[c, d]) : "-" }
      for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-17s", prep ? trust(c, d) : "-" }
      for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-9s", sprintf("%d(%d)", se[c, d], sw[c, d]) }
      for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-9s", sprintf("%d(%d)", fe[c, d], fw[c, d]) }
      line = ""
      if (prep) {
        for (k = 1; k <= nd; k++) line = line (k > 1 ? ", " : "") verdict(c, dl[k])
        if (target(c) >= 0) line = sprintf("%3.0f %%: ", 100 * target(c)) line
      }
      skip = 0
      for (k = 1; k <= nd; k++) skip += skipped[c, dl[k]]
      if (skip) line = line " (" skip " skipped)"
      printf "  %s\n", line
      for (k = 1; k <= nd; k++) {
        d = dl[k]; tn[d] += n[c, d]; tpe[d] += pe[c, d]; tse[d] += se[c, d]; tfe[d] += fe[c, d]
        tt0[d] += t0[c, d]; tt1[d] += t1[c, d]; tt2[d] += t2[c, d]; tt3[d] += t3[c, d]; tt4[d] += t4[c, d]; tsw[d] += sw[c, d]; tfw[d] += fw[c, d]
      }
    }
    printf "%-15s", "total"
    for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-8s", prep ? sprintf("%d/%d", tpe[d], tn[d]) : "-" }
    for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-17s", prep ? sprintf("%d/%d/%d/%d", tt0[d], tt1[d], tt2[d], tt3[d]) (tt4[d] ? sprintf(" +%d", tt4[d]) : "") : "-" }
    for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-9s", sprintf("%d(%d)", tse[d], tsw[d]) }
    for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-9s", sprintf("%d(%d)", tfe[d], tfw[d]) }
    printf "\n%-15s", ""
    for (k = 1; k <= nd; k++) { d = dl[k]; printf " %-8s", prep && tn[d] ? sprintf("%.1f%%", 100 * tpe[d] / tn[d]) : "" }
    printf "\n"
  }' "$results"

# Against an earlier run's lines (BASELINE=FILE): the prep's exact cases and
# its wrong ones with status 0, per class and draw, then and now.
if [ -n "${BASELINE:-}" ]; then
  echo
  echo "against $BASELINE: the prep's exact cases then -> now (wrong with status 0 then -> now), per draw"
  awk -v draws="$draws" -v classes="$classes" '
    NF >= 10 && $4 != "skip" && $4 != "-" {
      k = $1 SUBSEP $3
      if (FILENAME == ARGV[1]) { be[k] += $4; bw[k] += ($4 == 0 && $6 == 0); bn[k]++ }
      else { ne[k] += $4; nw[k] += ($4 == 0 && $6 == 0); nn[k]++ }
    }
    END {
      nd = split(draws, dl, " ")
      count = split(classes, order, " ")
      for (j = 1; j <= count; j++) {
        c = order[j]; line = ""; change = 0
        for (k = 1; k <= nd; k++) {
          key = c SUBSEP dl[k]
          if (!(key in nn) || !(key in bn)) continue
          line = line sprintf("   d%s %2d -> %2d (%d -> %d)", dl[k], be[key], ne[key], bw[key], nw[key])
          if (be[key] != ne[key] || bw[key] != nw[key]) change = 1
        }
        if (line != "") printf "%-15s%s%s\n", c, line, change ? "   *" : ""
      }
    }' "$BASELINE" "$results"
fi
echo
echo "each case's line (class index draw, the prep's exact, wrong and status, exact and wrong for each sox path, then its faults): $results"
