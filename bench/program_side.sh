#!/usr/bin/env bash
# Real programs of the programs run, several on one "good" side of
# tolvane-impair, put through tolvane-prep and tolvane: a program is found
# when a program line of the report overlaps its span, named when that line
# gives its name, exact when one of the outputs decodes to it. Prints a line
# per program:
#   side FILE FOUND NAMED EXACT - STATUS NAME REPORTED
# Usage: program_side.sh FIRST WORK IMPAIR PREP TOLVANE PROGRAM.P...
#   (FIRST: the index of the first program, for their names and the side's draw)
set -uo pipefail
first=$1 work=$2 impair=$3 prep=$4 tolvane=$5
shift 5
dir=$work/side$first
rm -rf "$dir" && mkdir -p "$dir/prep"
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/quality_lib.sh"

files=() names=() arguments=()
for program in "$@"; do
  k=${#files[@]}
  file=$(basename "$program" | tr ' ' '_')
  [ "$(basename "$(dirname "$program")")" = wild ] && file=wild/$file
  files+=("$file")
  names+=("$(tape_name "$program" $((first + k)))")
  load_image "$program" "$dir/P$k.P"
  arguments+=("$dir/P$k.P=${names[$k]}")
done
# Each side a draw of its own of the good class's first case.
"$impair" "$dir/SIDE.WAV" "${arguments[@]}" --class good --draw $((100 + first)) > "$dir/spans.txt" ||
  { for file in "${files[@]}"; do echo "side $file error"; done; exit 0; }
(cd "$dir/prep" && timeout 600 "$prep" ../SIDE.WAV > report.txt 2>&1)
status=$?
decoded=()
while IFS= read -r output; do
  (cd "$dir/prep" && timeout 300 "$tolvane" "$(basename "$output")" -q -b < /dev/null > /dev/null 2>&1) || continue
  image=${output%.*}.p
  [ -e "$image" ] || image=${output%.*}.P
  [ -e "$image" ] && decoded+=("$image")
done < <(find "$dir/prep" -maxdepth 1 -iname '*.raw' | sort -V)

# The report's program lines as "FROM TO NAME", in seconds.
awk '
  function seconds(t,    p) { split(t, p, ":"); return p[1] * 60 + p[2] }
  /^ *[0-9]+ +[0-9]+:[0-9.]+-[0-9]+:[0-9.]+/ {
    split($2, span, "-")
    name = "-"
    if (match($0, /"[^"]*"/)) name = substr($0, RSTART + 1, RLENGTH - 2)
    gsub(/ /, "_", name)
    print seconds(span[1]), seconds(span[2]), name
  }' "$dir/prep/report.txt" > "$dir/found.txt"

k=0
while read -r _ _ _ _ _ _ from to _; do
  found=0 named=0 exact=0 reported=-
  line=$(awk -v a="$from" -v b="$to" '$1 <= b && $2 >= a { print; exit }' "$dir/found.txt")
  if [ -n "$line" ]; then
    found=1
    reported=${line##* }
    [ "$reported" = "${names[$k]}" ] && named=1
  fi
  for image in "${decoded[@]}"; do cmp -s "$image" "$dir/P$k.P" && exact=1 && break; done
  echo "side ${files[$k]} $found $named $exact - $status ${names[$k]} $reported"
  k=$((k + 1))
done < "$dir/spans.txt"
