#!/usr/bin/env bash
# The quality run: how many simulated captures of each class decode exactly
# through tolvane-prep + tolvane, and through README's sox recipe + tolvane
# (plain, and with "highpass 100 lowpass 6000"), side by side, with how many
# came back as a wrong image with status 0; for two draws of the corpus.
# Not part of the tests: run it by hand.
# Usage: bench/prep_quality.sh [PREP|-] [TOLVANE] [CASES_PER_CLASS] [DRAWS]
#   PREP     tolvane-prep to measure; "-" (or absent) measures the sox paths only
#   TOLVANE  the decoder (default: built here)
#   CASES_PER_CLASS  24 by default; DRAWS "1 2" by default (1 is the corpus quoted)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd)
prep=${1:--}
tolvane=${2:-}
cases=${3:-24}
draws=${4:-1 2}
[ "$prep" != - ] && prep=$(realpath "$prep")
[ -n "$tolvane" ] && tolvane=$(realpath "$tolvane")

bash scripts/setup.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON > /dev/null
cmake --build build/bench -j "$(nproc)" --target tolvane tolvane-impair make_image > /dev/null
bin=$source/build/bench
[ -n "$tolvane" ] || tolvane=$bin/tolvane
work=$bin/quality
rm -rf "$work" && mkdir -p "$work/programs"

# The programs sides are drawn from: real ones where they are beside the
# project, the example, and two made here.
pool=("$source/examples/HELLO.P")
if [ -d "$source/../shared/zx81-programs" ]; then
  for p in "$source"/../shared/zx81-programs/*.p; do pool+=("$(realpath "$p")"); done
else
  echo "(../shared/zx81-programs is absent: the corpus uses the project's own programs only)"
fi
"$bin/make_image" 400 "$work/programs/GAME.P"
"$bin/make_image" 1500 "$work/programs/ADVENTURE.P"
pool+=("$work/programs/GAME.P" "$work/programs/ADVENTURE.P")

printf '%s\n' "${pool[@]}" > "$work/pool.txt"
echo "prep:    ${prep}"
echo "tolvane: ${tolvane}"
echo "programs: ${#pool[@]}, cases per class: $cases, draws: $draws"
results=$work/results.txt
: > "$results"
for draw in $draws; do
  for class in $("$bin/tolvane-impair" --classes); do
    for ((i = 0; i < cases; i++)); do echo "$class $i $draw"; done
  done
done | QUALITY_WORK=$work QUALITY_IMPAIR=$bin/tolvane-impair QUALITY_PREP=$prep QUALITY_TOLVANE=$tolvane \
  QUALITY_SCRIPT=$source/bench/quality_case.sh xargs -P "$(nproc)" -L 1 bash -c '
    mapfile -t pool < "$QUALITY_WORK/pool.txt"
    exec bash "$QUALITY_SCRIPT" "$1" "$2" "$3" "$QUALITY_WORK" "$QUALITY_IMPAIR" "$QUALITY_PREP" "$QUALITY_TOLVANE" "${pool[@]}"' _ \
  >> "$results"
if grep -q ' error$' "$results"; then
  echo "cases that could not be drawn:" && grep ' error$' "$results"
fi

# The table: per class, exact decodes of each path and the wrong ones with status 0.
for draw in $draws; do
  echo
  echo "draw $draw: exact / cases (wrong with status 0)"
  awk -v draw="$draw" -v classes="$("$bin/tolvane-impair" --classes | tr '\n' ' ')" '
    $3 == draw && NF >= 9 {
      n[$1]++
      if ($4 != "-") { pe[$1] += $4; pw[$1] += $5; prep = 1 }
      se[$1] += $6; sw[$1] += $7; fe[$1] += $8; fw[$1] += $9
    }
    function cell(e, w, c) { return sprintf("%3d/%-3d (%d)", e, c, w) }
    # The share of exact cases the prep is to reach in each class.
    function target(c) {
      if (c == "clean" || c == "good" || c == "three-good") return 1
      if (c == "worn" || c == "three-worn") return 0.95
      if (c == "bad") return 0.5
      if (c == "deep-dropout") return 0.75
      if (c == "no-program") return -1
      return 0.9
    }
    function verdict(c) {
      if (!prep || target(c) < 0) return ""
      return sprintf("%3.0f %% %s", 100 * target(c), pe[c] >= target(c) * n[c] - 1e-9 ? "met" : "NOT met")
    }
    END {
      printf "%-14s %-14s %-14s %-14s %s\n", "class", "tolvane-prep", "sox", "sox+filter", prep ? "prep target" : ""
      count = split(classes, order, " ")
      for (k = 1; k <= count; k++) {
        c = order[k]
        if (!(c in n)) continue
        printf "%-14s %-14s %-14s %-14s %s\n", c, prep ? cell(pe[c], pw[c], n[c]) : "-", cell(se[c], sw[c], n[c]), cell(fe[c], fw[c], n[c]), verdict(c)
        tn += n[c]; tpe += pe[c]; tpw += pw[c]; tse += se[c]; tsw += sw[c]; tfe += fe[c]; tfw += fw[c]
      }
      printf "%-14s %-14s %-14s %-14s\n", "total", prep ? cell(tpe, tpw, tn) : "-", cell(tse, tsw, tn), cell(tfe, tfw, tn)
      if (tn > 0) printf "%-14s %-14s %-14s %-14s\n", "", prep ? sprintf("%.1f %%", 100 * tpe / tn) : "", sprintf("%.1f %%", 100 * tse / tn), sprintf("%.1f %%", 100 * tfe / tn)
    }' "$results"
done
# How far the draws differ, class by class, on each path.
set -- $draws
if [ "$#" -ge 2 ]; then
  echo
  echo "draw $2 against draw $1: exact cases, the difference per class"
  awk -v a="$1" -v b="$2" -v classes="$("$bin/tolvane-impair" --classes | tr '\n' ' ')" '
    NF >= 9 && ($3 == a || $3 == b) {
      if ($4 != "-") { p[$1, $3] += $4; prep = 1 }
      s[$1, $3] += $6; f[$1, $3] += $8
    }
    function diff(x, y) { return sprintf("%+d", y - x) }
    END {
      printf "%-14s %-14s %-14s %-14s\n", "class", "tolvane-prep", "sox", "sox+filter"
      count = split(classes, order, " ")
      for (k = 1; k <= count; k++) {
        c = order[k]
        printf "%-14s %-14s %-14s %-14s\n", c, prep ? diff(p[c, a], p[c, b]) : "-", diff(s[c, a], s[c, b]), diff(f[c, a], f[c, b])
        tp += p[c, b] - p[c, a]; ts += s[c, b] - s[c, a]; tf += f[c, b] - f[c, a]
      }
      printf "%-14s %-14s %-14s %-14s\n", "total", prep ? sprintf("%+d", tp) : "-", sprintf("%+d", ts), sprintf("%+d", tf)
    }' "$results"
fi
echo
echo "each case's line (class index draw, then exact and wrong for each path, then its faults): $results"
