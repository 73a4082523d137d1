#!/usr/bin/env bash
# One real program of the programs run: its image as LOAD reads it (up to
# E_LINE), rendered three ways (a "good" side of tolvane-impair, sine bursts
# that end with the last pulse, and tape2wav's rendering of a TZX image where
# tape2wav is installed), each put through tolvane-prep and tolvane. Prints
# a line per rendering:
#   RENDERER FILE FOUND NAMED EXACT WRONG STATUS NAME REPORTED
# FOUND: the report has a program line; NAMED: its name is the one saved;
# EXACT, WRONG and STATUS as in the quality run; REPORTED the name read ("-").
# Usage: program_case.sh INDEX PROGRAM.P WORK IMPAIR PREP TOLVANE
set -uo pipefail
index=$1 program=$2 work=$3 impair=$4 prep=$5 tolvane=$6
file=$(basename "$program" | tr ' ' '_')
[ "$(basename "$(dirname "$program")")" = wild ] && file=wild/$file
dir=$work/$index
rm -rf "$dir" && mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/quality_lib.sh"

image=$dir/IMAGE.P
load_image "$program" "$image"
images=("$image")
programs=1
name=$(tape_name "$program" "$index")

report() {  # report RENDERER FOLDER: the line for the prep's run in FOLDER
  local renderer=$1 folder=$2 result=$3 line reported found=0 named=0
  line=$(grep -E '^ *[0-9]+ +[0-9]+:[0-9]' "$folder/report.txt" | head -1)
  reported=-
  if [ -n "$line" ]; then
    found=1
    reported=$(sed -n 's/^[^"]*"\([^"]*\)".*/\1/p' <<< "$line")
    [ "$reported" = "$name" ] && named=1
    [ -n "$reported" ] || reported=-
  fi
  read -r exact wrong status <<< "$result"
  echo "$renderer $file $found $named $exact $wrong $status $name ${reported// /_}"
}

"$impair" --case good "$index" "$dir/good" "$image=$name" > /dev/null || { echo "good $file error"; exit 0; }
read_manifest "$dir/good/case.txt"
images=("$image")
report good "$dir/good/prep" "$(prep_path "$prep" "$dir/good/prep" "$side")"

mkdir -p "$dir/bursts"
"$impair" --bursts "$dir/bursts/TAPE.WAV" "$image=$name" > /dev/null || { echo "bursts $file error"; exit 0; }
report bursts "$dir/bursts/prep" "$(prep_path "$prep" "$dir/bursts/prep" "$dir/bursts/TAPE.WAV")"

if have tape2wav; then
  mkdir -p "$dir/tzx"
  "$impair" --tzx "$dir/tzx/TAPE.TZX" "$image=$name" && tape2wav -r 44100 "$dir/tzx/TAPE.TZX" "$dir/tzx/TAPE.WAV" > /dev/null 2>&1 ||
    { echo "tape2wav $file error"; exit 0; }
  report tape2wav "$dir/tzx/prep" "$(prep_path "$prep" "$dir/tzx/prep" "$dir/tzx/TAPE.WAV")"
fi
