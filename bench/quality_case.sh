#!/usr/bin/env bash
# One case of the quality run: draws it, puts it through tolvane-prep and
# tolvane, and through README's sox recipe (plain, and with its noise filter)
# and tolvane, and prints one line:
#   CLASS INDEX DRAW PREP_EXACT PREP_WRONG PREP_STATUS SOX_EXACT SOX_WRONG FILTERED_EXACT FILTERED_WRONG FAULTS...
# EXACT is 1 when every program of the side came back byte for byte with
# status 0 from tolvane, in order, and nothing else did (for a side with no
# program: when nothing did); WRONG is 1 when some image that is none of the
# side's programs came back with status 0; PREP_STATUS is tolvane-prep's exit
# status. PREP_* are "-" when PREP is "-". A class kept in a lossy format goes
# through its encoder and back first; where no encoder for it is installed
# the line is "CLASS INDEX DRAW skip ENCODER".
# Usage: quality_case.sh CLASS INDEX DRAW WORK IMPAIR PREP TOLVANE PROGRAM.P...
set -uo pipefail
class=$1 index=$2 draw=$3 work=$4 impair=$5 prep=$6 tolvane=$7
shift 7
dir=$work/$class.$draw.$index
rm -rf "$dir" && mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/quality_lib.sh"
"$impair" --case "$class" "$index" "$dir" "$@" --draw "$draw" > /dev/null || { echo "$class $index $draw error"; exit 0; }
read_manifest "$dir/case.txt"
if [ -n "$roundtrip" ]; then
  round_trip "$roundtrip" "$side" "$dir/decoded.wav"
  case $? in
    0) side=$dir/decoded.wav format=wav16 ;;
    2) echo "$class $index $draw skip no encoder for $roundtrip (lame, oggenc or ffmpeg)"; exit 0 ;;
    *) echo "$class $index $draw error"; exit 0 ;;
  esac
fi

prep_result="- - -"
[ "$prep" != - ] && prep_result=$(prep_path "$prep" "$dir/prep" "$side")

# README's recipe, each program cut at its span (the whole side when it holds none).
input=()
[ "$format" = raw ] && input=(-t raw -r 22050 -e unsigned-integer -b 8 -c 1)
sox_path() {  # sox_path FOLDER EFFECTS...
  local folder=$dir/$1 k=0 start end
  shift
  mkdir "$folder"
  local recordings=()
  if [ "$programs" -eq 0 ]; then
    sox "${input[@]}" "$side" -r 22050 -c 1 -b 8 -e unsigned-integer -t raw "$folder/S.RAW" "$@" norm 2> /dev/null
    recordings+=("$folder/S.RAW")
  fi
  for span in "${spans[@]}"; do
    read -r start end <<< "$span"
    k=$((k + 1))
    sox "${input[@]}" "$side" -r 22050 -c 1 -b 8 -e unsigned-integer -t raw "$folder/P$k.RAW" \
      trim "$start" "=$end" "$@" norm 2> /dev/null
    recordings+=("$folder/P$k.RAW")
  done
  judge "${recordings[@]}"
}
sox_result=$(sox_path sox)
filtered_result=$(sox_path filtered highpass 100 lowpass 6000)
echo "$class $index $draw $prep_result $sox_result $filtered_result $faults"
