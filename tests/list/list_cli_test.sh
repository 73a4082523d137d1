#!/usr/bin/env bash
# tolvane-list as a process: options, bad inputs (a clear message and status
# 2 or 1, never a crash), the real programs sound and sound again after a
# round trip through tolvane-synth and tolvane, reverse video only on a terminal.
# Usage: list_cli_test.sh TOLVANE-LIST TOLVANE TOLVANE-SYNTH PROGRAMS-FOLDER
set -u
list=$1 tolvane=$2 synth=$3 programs=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run() {
  out=$(timeout 20 "$list" "$@" < /dev/null 2>&1)
  status=$?
}
expect() {  # what status [text]
  [ "$status" -eq "$2" ] || fail "$1: exit status $status, wanted $2: $out"
  if [ $# -gt 2 ] && ! grep -qF -- "$3" <<< "$out"; then
    fail "$1: no '$3' in:"
    echo "$out"
  fi
}

run --help
expect "help" 0 "Usage: tolvane-list [options] IMAGE.P"
run -V
expect "version" 0 "tolvane-list "
grep -qE '^tolvane-list [0-9]+\.[0-9]+' <<< "$out" || fail "version: '$out'"
run
expect "no image" 2 "tolvane-list: no image given"
run --sideways X.P
expect "unknown option" 2 "tolvane-list: unknown option --sideways"

# Bad inputs: each gets a message naming the file and status 1 or 2.
bad() {  # what file status text
  run "$2"
  expect "$1" "$3" "$4"
  grep -qiE 'sanitizer|runtime error|core dumped' <<< "$out" && fail "$1: crashed: $out"
}
: > EMPTY.P
bad "empty file" EMPTY.P 2 "EMPTY.P: not a ZX81 program image (the file has 0 bytes, fewer than the 116"
printf '\0' > ONE.P
bad "one byte" ONE.P 2 "ONE.P: not a ZX81 program image (the file has 1 byte,"
head -c 65536 /dev/urandom > RANDOM.P
bad "64 KiB of random bytes" RANDOM.P 2 "RANDOM.P: not a ZX81 program image (the file has 65536 bytes, more than"
mkdir FOLDER.P
bad "a folder" FOLDER.P 2 "tolvane-list: FOLDER.P: is a folder, not a program image"
bad "a missing file" MISSING.P 2 "tolvane-list: MISSING.P: cannot open: No such file or directory"
{ printf 'RIFF\x24\x10\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x22\x56\x00\x00\x22\x56\x00\x00\x01\x00\x08\x00'
  printf 'data\x00\x10\x00\x00'; head -c 4096 /dev/urandom; } > TAPE.WAV
bad "a WAV recording" TAPE.WAV 2 "TAPE.WAV: not a ZX81 program image (VERSN is 82, not 0"
# The system variables of a real program and nothing after them.
head -c 116 /dev/zero > SYSVARS.P
printf '\xd2\x40' | dd of=SYSVARS.P bs=1 seek=11 conv=notrunc status=none
bad "116 bytes" SYSVARS.P 1 "SYSVARS.P: damaged at offset 116 (address 16509): the file ends here, 85 bytes before the end E_LINE (16594) gives"

if [ ! -d "$programs" ]; then
  echo "skipped: the real programs (no ../shared/zx81-programs beside the source)"
else
  mkdir batch
  n=0
  for program in "$programs"/*.p; do
    name=$(basename "$program" .p)
    n=$((n + 1))
    cp "$program" "batch/$name.P"
    run --check "batch/$name.P"
    expect "$name --check" 0 "batch/$name.P: sound ("
    [ "$(wc -l <<< "$out")" -eq 1 ] || fail "$name --check: more than the verdict: $out"
    # Round trip: the recording tolvane-synth makes, decoded by tolvane, is sound.
    "$synth" "$program" "ROUND TRIP" "RT$n.RAW" --leader 200 > /dev/null 2>&1 || fail "$name: synth failed"
    timeout 300 "$tolvane" "RT$n.RAW" -b -q > /dev/null 2>&1 || fail "$name: tolvane failed on the round trip"
    cmp -s "RT$n.P" "$program" || fail "$name: the round trip changed the image"
    run --check "RT$n.P"
    expect "$name round trip" 0 "RT$n.P: sound ("
    cp "RT$n.P" "batch/RT$n.P"
  done
  # A batch as the README checks it.
  batch=$(cd batch && for f in *.P; do "$list" --check "$f"; done)
  [ "$(grep -c ': sound (' <<< "$batch")" -eq $((2 * n)) ] || fail "batch: $batch"
  cp batch/simple-1k.P .

  # Inverse characters: brackets when piped, reverse video on a terminal, through a pager only if asked.
  run simple-1k.P
  expect "piped listing" 0 '  30 SAVE "SIMPL[E]"'
  grep -q $'\e' <<< "$out" && fail "piped listing: control sequences"
  shown=$(TERM=xterm PAGER=false script -qec "$list simple-1k.P" /dev/null < /dev/null)
  grep -qF $'SIMPL\e[7mE\e[27m' <<< "$shown" || fail "terminal listing: no reverse video: $shown"
  shown=$(TERM=xterm PAGER="sed s/SAVE/PAGED/" script -qec "$list --pager simple-1k.P" /dev/null < /dev/null)
  grep -qF "30 PAGED" <<< "$shown" || fail "pager: not used on a terminal: $shown"
  out=$(PAGER="sed s/SAVE/PAGED/" "$list" --pager simple-1k.P)
  grep -qF "30 SAVE" <<< "$out" || fail "pager: used without a terminal: $out"
  shown=$(TERM=xterm script -qec "$list --plain simple-1k.P" /dev/null < /dev/null)
  grep -qF 'SIMPL[E]' <<< "$shown" || fail "--plain on a terminal: $shown"
  shown=$(TERM=dumb script -qec "$list simple-1k.P" /dev/null < /dev/null)
  grep -qF 'SIMPL[E]' <<< "$shown" || fail "a dumb terminal: $shown"

  # A damaged image: the verdict names the place and the lines before it are listed.
  cp simple-1k.P BROKEN.P
  printf '\x00' | dd of=BROKEN.P bs=1 seek=160 conv=notrunc status=none
  run BROKEN.P
  expect "damaged" 1 "BROKEN.P: damaged at offset 160 (address 16553): line 30: NEWLINE (0x76) at the end its length (10) gives, found 0x00"
  grep -qF "  20 STOP" <<< "$out" || fail "damaged: the sound lines are not listed: $out"
  cp simple-1k.P BROKEN.P
  printf '\x00' | dd of=BROKEN.P bs=1 seek=4 conv=notrunc status=none
  run BROKEN.P
  expect "D_FILE damaged" 1 "BROKEN.P: damaged at offset 3 (address 16396): D_FILE should be 16568"
  grep -qF "  40[>]GOTO 10" <<< "$out" || fail "D_FILE damaged: the lines are not listed: $out"
  grep -qF -- "---- damaged here, at offset 3 (address 16396)" <<< "$out" || fail "D_FILE damaged: no mark: $out"
fi

# Programs as published: every one loads and runs, so status 0 and a listing.
if [ ! -d "$programs/wild" ]; then
  echo "skipped: the programs as published (no ../shared/zx81-programs/wild beside the source)"
else
  for program in "$programs"/wild/*.[pP]; do
    run "$program"
    expect "$(basename "$program")" 0 ": sound"
    grep -qF ": sound (0 lines" <<< "$out" || grep -qE '^ {0,3}[0-9]+( |\[>\])' <<< "$out" ||
      fail "$(basename "$program"): no line listed: $out"
  done
fi

[ $failures -eq 0 ] && echo "all passed"
exit $((failures > 0))
