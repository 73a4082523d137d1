#!/usr/bin/env bash
# The programs run: every real program in ../shared/zx81-programs and its
# wild/ folder, saved under a name made from its file's, rendered as a
# "good" side of tolvane-impair, as sine bursts with a 0.2 s leader and
# nothing after the last pulse, and by tape2wav from a TZX image (where
# tape2wav is installed), each put through tolvane-prep and tolvane: how
# many are found, named in full and come back exact, with the trust table of
# the quality run, and each failure by name; and then ten at a time on one
# good side, where each must be found among the others.
# Not part of the tests: run it by hand.
# Usage: bench/prep_programs.sh PREP [TOLVANE]
#   JOBS (environment) programs run at once, the processors by default
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quality_lib.sh
source=$(pwd)
[ "$#" -ge 1 ] || { echo "usage: bench/prep_programs.sh PREP [TOLVANE]" >&2; exit 2; }
prep=$(realpath "$1")
tolvane=${2:-}
[ -n "$tolvane" ] && tolvane=$(realpath "$tolvane")
jobs=${JOBS:-$(nproc)}
folder=$source/../shared/zx81-programs
if [ ! -d "$folder" ]; then
  echo "skipped: ../shared/zx81-programs is absent"
  exit 0
fi
command -v tape2wav > /dev/null || echo "(tape2wav is not installed: Debian's fuse-emulator-utils; its renderings are left out)"

build_bench tolvane tolvane-impair
[ -n "$tolvane" ] || tolvane=$bin/tolvane
work=$bin/programs
rm -rf "$work" && mkdir -p "$work"
mapfile -t programs < <(find "$folder" "$folder/wild" -maxdepth 1 -type f -iname '*.p' | sort)
echo "prep:    $prep"
echo "tolvane: $tolvane"
echo "programs: ${#programs[@]}"
results=$work/results.txt
# File names hold spaces, quotes and brackets: passed on with NUL between them.
for k in "${!programs[@]}"; do printf '%s\0%s\0' "$k" "${programs[$k]}"; done |
  PROGRAM_ARGS="$work $bin/tolvane-impair $prep $tolvane" PROGRAM_SCRIPT=$source/bench/program_case.sh \
    xargs -0 -n 2 -P "$jobs" bash -c 'exec bash "$PROGRAM_SCRIPT" "$1" "$2" $PROGRAM_ARGS' _ > "$results"
# And ten at a time on one side: found among others, not only alone.
for ((k = 0; k < ${#programs[@]}; k += 10)); do
  printf '%s\0' "$k" "${programs[@]:k:10}" | tr '\0' '\n' > "$work/group$k.txt"
  printf '%s\0' "$work/group$k.txt"
done | PROGRAM_ARGS="$work $bin/tolvane-impair $prep $tolvane" PROGRAM_SCRIPT=$source/bench/program_side.sh \
  xargs -0 -n 1 -P "$jobs" bash -c 'mapfile -t group < "$1"; exec bash "$PROGRAM_SCRIPT" "${group[0]}" $PROGRAM_ARGS "${group[@]:1}"' _ >> "$results"

echo
echo "renderer   programs  found  named in full  exact   trust: exact with 0 / exact with 3 / wrong with 3 / wrong with 0"
awk '
  $2 != "" && $3 != "error" {
    r = $1; n[r]++; f[r] += $3; m[r] += $4; e[r] += $5
    if ($5 == 1 && $7 == 0) t0[r]++
    if ($5 == 1 && $7 == 3) t1[r]++
    if ($5 == 0 && $7 == 3) t2[r]++
    if ($5 == 0 && $7 == 0) t3[r]++
  }
  $3 == "error" { err[$1]++ }
  END {
    split("good bursts tape2wav side", order, " ")
    for (k = 1; k <= 4; k++) {
      r = order[k]
      if (!(r in n) && !(r in err)) continue
      printf "%-10s %8d  %5d  %13d  %5d   %d/%d/%d/%d%s\n", r, n[r], f[r], m[r], e[r], t0[r], t1[r], t2[r], t3[r], err[r] ? sprintf("  (%d could not be rendered)", err[r]) : ""
    }
  }' "$results"
echo
echo "failures:"
awk '
  $3 == "error" { printf "  %s %s: could not be rendered\n", $1, $2; next }
  $3 == 0 { printf "  %s %s (saved as \"%s\"): not found, status %s\n", $1, $2, $8, $7; next }
  $4 == 0 { printf "  %s %s: named \"%s\", saved as \"%s\"%s, status %s\n", $1, $2, $9, $8, $5 ? "" : ", not exact", $7; next }
  $5 == 0 { printf "  %s %s (\"%s\"): not exact%s, status %s\n", $1, $2, $8, $6 ? ", a wrong image with status 0 from tolvane" : "", $7; next }
  $7 != 0 { printf "  %s %s (\"%s\"): exact, but status %s\n", $1, $2, $8, $7 }
' "$results" | sort
echo
echo "each program's line (renderer file found named exact wrong status name reported): $results"
