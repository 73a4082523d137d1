#!/usr/bin/env bash
# One case of the quality run: draws it, puts it through tolvane-prep and
# tolvane, and through README's sox recipe (plain, and with its noise filter)
# and tolvane, and prints one line:
#   CLASS INDEX DRAW PREP_EXACT PREP_WRONG SOX_EXACT SOX_WRONG FILTERED_EXACT FILTERED_WRONG FAULTS...
# EXACT is 1 when every program of the side came back byte for byte with
# status 0 from tolvane, in order, and nothing else did (for a side with no
# program: when nothing did); WRONG is 1 when some image that is none of the
# side's programs came back with status 0. PREP_* are "-" when PREP is "-".
# Usage: quality_case.sh CLASS INDEX DRAW WORK IMPAIR PREP TOLVANE PROGRAM.P...
set -uo pipefail
class=$1 index=$2 draw=$3 work=$4 impair=$5 prep=$6 tolvane=$7
shift 7
dir=$work/$class.$draw.$index
rm -rf "$dir" && mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
"$impair" --case "$class" "$index" "$dir" "$@" --draw "$draw" > /dev/null || { echo "$class $index $draw error"; exit 0; }
manifest=$dir/case.txt
side=$dir/$(awk '$1 == "file" { print $2 }' "$manifest")
format=$(awk '$1 == "format" { print $2 }' "$manifest")
faults=$(sed -n 's/^faults //p' "$manifest")
mapfile -t images < <(awk '$1 == "image" { print $3 }' "$manifest")
mapfile -t spans < <(awk '$1 == "span" { print $7, $10 }' "$manifest")
programs=${#images[@]}

# Whether an image is one of the side's programs.
known() {
  local image
  for image in "${images[@]}"; do cmp -s "$1" "$image" && return 0; done
  return 1
}

# Decodes each recording given, in order, against the side's images, and
# prints "EXACT WRONG". Exact: as many recordings as programs, each decoding
# with status 0 to its program. Wrong: some recording decodes with status 0
# to an image that is none of the side's programs. A side with no program is
# exact when no recording decodes with status 0.
judge() {
  local exact=1 wrong=0 k=0 recording status image
  [ "$#" -ne "$programs" ] && [ "$programs" -gt 0 ] && exact=0
  for recording in "$@"; do
    (cd "$(dirname "$recording")" && timeout 300 "$tolvane" "$(basename "$recording")" -q -b < /dev/null > /dev/null 2>&1)
    status=$?
    image=${recording%.*}.p
    [ -e "$image" ] || image=${recording%.*}.P
    if [ "$programs" -eq 0 ]; then
      [ "$status" -eq 0 ] && exact=0 && wrong=1
    elif [ "$status" -ne 0 ]; then
      exact=0
    elif [ "$k" -ge "$programs" ] || ! cmp -s "$image" "${images[$k]}"; then
      exact=0
      known "$image" || wrong=1
    fi
    k=$((k + 1))
  done
  echo "$exact $wrong"
}

# tolvane-prep writes one recording per program it finds into the folder it runs in.
prep_result="- -"
if [ "$prep" != - ]; then
  mkdir "$dir/prep"
  (cd "$dir/prep" && timeout 300 "$prep" "$side" > report.txt 2>&1)
  status=$?
  mapfile -t outputs < <(find "$dir/prep" -maxdepth 1 -iname '*.raw' | sort -V)
  if [ "$status" -eq 1 ]; then
    prep_result="0 0"
  elif [ "$programs" -eq 0 ]; then
    prep_result=$(judge "${outputs[@]}")
    [ "$status" -ne 2 ] && prep_result="0 ${prep_result#* }"
  else
    prep_result=$(judge "${outputs[@]}")
  fi
fi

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
