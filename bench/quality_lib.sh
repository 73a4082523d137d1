# Shared by the quality runs (sourced): for the runs themselves, the bench
# build and the pool of programs sides are drawn from; for their case
# scripts, judging what a path gave back against a case's manifest, running
# tolvane-prep, and the lossy round trips (these need $dir, the case's
# folder, $tolvane and the manifest read by read_manifest).

# The Release build of the bench in build/bench, these targets made; sets bin.
build_bench() {  # build_bench TARGET...
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON > /dev/null
  cmake --build build/bench -j 2 --target "$@" > /dev/null
  bin=$(pwd)/build/bench
}

# The programs sides are drawn from: real ones where they are beside the
# project, the example, and three made here (one of long runs of a byte);
# sets pool and writes it, a line each, to WORK/pool.txt. Needs $bin.
make_pool() {  # make_pool WORK
  local work=$1 p
  mkdir -p "$work/programs"
  pool=("$(pwd)/examples/HELLO.P")
  if [ -d ../shared/zx81-programs ]; then
    for p in ../shared/zx81-programs/*.p; do pool+=("$(realpath "$p")"); done
  else
    echo "(../shared/zx81-programs is absent: the sides use the project's own programs only)"
  fi
  "$bin/make_image" 400 "$work/programs/GAME.P"
  "$bin/make_image" 1500 "$work/programs/ADVENTURE.P"
  "$bin/make_image" --runs "$work/programs/RUNS.P"
  pool+=("$work/programs/GAME.P" "$work/programs/ADVENTURE.P" "$work/programs/RUNS.P")
  printf '%s\n' "${pool[@]}" > "$work/pool.txt"
}

# The manifest's side, format, faults, round trip, images (one per save, in
# order) and spans.
read_manifest() {  # read_manifest CASE.TXT
  local manifest=$1
  side=$(dirname "$manifest")/$(awk '$1 == "file" { print $2 }' "$manifest")
  format=$(awk '$1 == "format" { print $2 }' "$manifest")
  faults=$(sed -n 's/^faults //p' "$manifest")
  roundtrip=$(awk '$1 == "roundtrip" { print $2 }' "$manifest")
  mapfile -t images < <(awk '$1 == "image" { print $3 }' "$manifest")
  mapfile -t spans < <(awk '$1 == "span" { print $7, $10 }' "$manifest")
  programs=${#images[@]}
}

# Whether an image is one of the side's programs.
known() {
  local image
  for image in "${images[@]}"; do cmp -s "$1" "$image" && return 0; done
  return 1
}

# Decodes each recording given, in order, against the side's images, and
# prints "EXACT WRONG". Exact: as many recordings as saves, each decoding
# with status 0 to its program (or, where a program was saved several times
# in a row, one recording for the copies together). Wrong: some recording
# decodes with status 0 to an image that is none of the side's programs. A
# side with no program is exact when no recording decodes with status 0.
judge() {
  local exact=1 wrong=0 k=0 recording status image
  local expected=("${images[@]}")
  if [ "$#" -ne "$programs" ] && [ "$programs" -gt 0 ]; then
    local merged=() previous=
    for image in "${images[@]}"; do [ "$image" != "$previous" ] && merged+=("$image"); previous=$image; done
    expected=("${merged[@]}")
    [ "$#" -ne "${#expected[@]}" ] && exact=0
  fi
  for recording in "$@"; do
    (cd "$(dirname "$recording")" && timeout 300 "$tolvane" "$(basename "$recording")" -q -b < /dev/null > /dev/null 2>&1)
    status=$?
    image=${recording%.*}.p
    [ -e "$image" ] || image=${recording%.*}.P
    if [ "$programs" -eq 0 ]; then
      [ "$status" -eq 0 ] && exact=0 && wrong=1
    elif [ "$status" -ne 0 ]; then
      exact=0
    elif [ "$k" -ge "${#expected[@]}" ] || ! cmp -s "$image" "${expected[$k]}"; then
      exact=0
      known "$image" || wrong=1
    fi
    k=$((k + 1))
  done
  echo "$exact $wrong"
}

# tolvane-prep on the inputs in a folder of its own (it writes one recording
# per program into the folder it runs in): prints "EXACT WRONG STATUS".
prep_path() {  # prep_path PREP FOLDER INPUT...
  local prep=$1 folder=$2 status result outputs
  shift 2
  mkdir -p "$folder"
  (cd "$folder" && timeout 300 "$prep" "$@" > report.txt 2>&1)
  status=$?
  mapfile -t outputs < <(find "$folder" -maxdepth 1 -iname '*.raw' | sort -V)
  if [ "$status" -eq 1 ]; then
    result="0 0"
  elif [ "$programs" -eq 0 ]; then
    result=$(judge "${outputs[@]}")
    [ "$status" -ne 2 ] && result="0 ${result#* }"
  else
    result=$(judge "${outputs[@]}")
  fi
  echo "$result $status"
}

have() { command -v "$1" > /dev/null; }

# A lossy encoding and back to WAV, with lame or oggenc, or else ffmpeg.
# Status 2 when no encoder for it is installed.
round_trip() {  # round_trip KIND IN.WAV OUT.WAV
  local kind=$1 in=$2 out=$3 coded
  case $kind in
    mp3-32 | mp3-v9)
      coded=${out%.*}.mp3
      local lame_rate=(-b 32) ffmpeg_rate=(-b:a 32k)
      [ "$kind" = mp3-v9 ] && lame_rate=(-V 9) ffmpeg_rate=(-q:a 9)
      if have lame; then
        lame --quiet "${lame_rate[@]}" "$in" "$coded" && lame --quiet --decode "$coded" "$out"
      elif have ffmpeg; then
        ffmpeg -v error -y -i "$in" -c:a libmp3lame "${ffmpeg_rate[@]}" "$coded" && ffmpeg -v error -y -i "$coded" "$out"
      else
        return 2
      fi
      ;;
    vorbis-q0)
      coded=${out%.*}.ogg
      if have oggenc && have oggdec; then
        oggenc -Q -q 0 -o "$coded" "$in" && oggdec -Q -o "$out" "$coded"
      elif have ffmpeg; then
        ffmpeg -v error -y -i "$in" -c:a libvorbis -q:a 0 "$coded" && ffmpeg -v error -y -i "$coded" "$out"
      else
        return 2
      fi
      ;;
    *) return 1 ;;
  esac
}

# The bytes LOAD reads of a program file: 16393 up to E_LINE (the word at
# offset 11); a file whose E_LINE lies beyond its end is saved whole.
load_image() {  # load_image PROGRAM.P OUT.P
  local size eline length
  size=$(stat -c %s "$1")
  eline=$(od -An -tu1 -j11 -N2 "$1" | awk '{ print $1 + 256 * $2 }')
  length=$((eline - 16393))
  if [ "$length" -ge 1 ] && [ "$length" -le "$size" ]; then head -c "$length" "$1" > "$2"; else cp "$1" "$2"; fi
}

# A tape name from a file's: letters and digits in capitals, at most ten;
# every ninth program (by its index) a one-letter name.
tape_name() {  # tape_name FILE INDEX
  local name
  name=$(basename "${1%.*}" | tr '[:lower:]' '[:upper:]' | tr -cd 'A-Z0-9' | cut -c1-10)
  [ -n "$name" ] || name=P
  [ $(($2 % 9)) -eq 4 ] && name=${name:0:1}
  echo "$name"
}
