#!/usr/bin/env bash
# One case of the pairs run. "pair": two captures of the same tape (the
# second with its own hiss, wow and deck dropouts, every dropout the deck's),
# each put through tolvane-prep alone and then both at once
# (`tolvane-prep A B`); "twice": one side with its program saved twice in a
# row, each copy cut out and put through alone (A and B), and the whole side
# (merged: one output for the two copies, or one per copy, each exact).
# Prints one line:
#   MODE CLASS INDEX DRAW A_EXACT A_WRONG A_STATUS B_EXACT B_WRONG B_STATUS MERGED_EXACT MERGED_WRONG MERGED_STATUS FAULTS...
# as in the quality run; "-" where a part does not apply, and for the merged
# run while tolvane-prep takes one recording at a time.
# Usage: pair_case.sh MODE CLASS INDEX DRAW WORK IMPAIR PREP TOLVANE PROGRAM.P...
set -uo pipefail
mode=$1 class=$2 index=$3 draw=$4 work=$5 impair=$6 prep=$7 tolvane=$8
shift 8
dir=$work/$mode.$class.$draw.$index
rm -rf "$dir" && mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/quality_lib.sh"

if [ "$mode" = twice ]; then
  # Each copy alone (the side cut at its span, as a 32-bit float WAV) and
  # the whole side, whose copies tolvane-prep may merge.
  "$impair" --case "$class" "$index" "$dir/side" "$@" --draw "$draw" --saves 2 > /dev/null || { echo "$mode $class $index $draw error"; exit 0; }
  read_manifest "$dir/side/case.txt"
  input=()
  [ "$format" = raw ] && input=(-t raw -r 22050 -e unsigned-integer -b 8 -c 1)
  whole=("${images[@]}")
  alone=()
  for copy in 0 1; do
    read -r start end <<< "${spans[$copy]}"
    mkdir -p "$dir/copy$copy"
    sox "${input[@]}" "$side" -e floating-point -b 32 "$dir/copy$copy/COPY.WAV" trim "$start" "=$end" 2> /dev/null
    images=("${whole[$copy]}") programs=1
    alone+=("$(prep_path "$prep" "$dir/copy$copy/prep" "$dir/copy$copy/COPY.WAV")")
  done
  images=("${whole[@]}") programs=${#whole[@]}
  echo "$mode $class $index $draw ${alone[0]} ${alone[1]} $(prep_path "$prep" "$dir/side/prep" "$side") $faults"
  exit 0
fi

for capture in 0 1; do
  "$impair" --case "$class" "$index" "$dir/c$capture" "$@" --draw "$draw" --deck-dropouts 1 --capture "$capture" > /dev/null ||
    { echo "$mode $class $index $draw error"; exit 0; }
done
read_manifest "$dir/c1/case.txt"
second=$side
read_manifest "$dir/c0/case.txt"
first=$side
a=$(prep_path "$prep" "$dir/a" "$first")
b=$(prep_path "$prep" "$dir/b" "$second")
merged=$(prep_path "$prep" "$dir/merged" "$first" "$second")
if [ "${merged##* }" = 1 ] && grep -qiE 'one recording|usage' "$dir/merged/report.txt"; then merged="- - -"; fi
echo "$mode $class $index $draw $a $b $merged $faults"
