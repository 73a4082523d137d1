#!/usr/bin/env bash
# The program as a process, on inputs a user will hand it: exit statuses,
# messages, the images left behind, and no hang on any of them.
# Usage: cli_test.sh TOLVANE SYNTH EXAMPLE.P
set -u
tolvane=$1 synth=$2 example=$3
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Runs the program with no keys and a time limit; sets status and out.
run() {
  out=$(timeout 60 "$tolvane" "$@" < /dev/null 2>&1)
  status=$?
  [ $status -eq 124 ] && fail "$*: still running after 60 s"
}
expect() {  # what status [text]
  [ "$status" -eq "$2" ] || fail "$1: exit status $status, wanted $2"
  if [ $# -gt 2 ] && ! grep -qF -- "$3" <<< "$out"; then
    fail "$1: no '$3' in:"
    echo "$out"
  fi
}

"$synth" "$example" HELLO HELLO.RAW --leader 200

# A batch log holds the run's screens as plain text, without control sequences.
run HELLO.RAW -b -q
expect "batch log" 0 "ZX81 Tape Name: [HELLO]"
for line in "Decoding 'HELLO.RAW' and writing 'HELLO.P' - ready for Xtender." "Status: [Decoded]" \
  "Expected file size: [209]" "Bytes written: [209]" "E_LINE = 16602" "End Of Tape."; do
  grep -qxF -- "$line" <<< "$(sed 's/ *STK.*//; s/ *FRAMES.*//' <<< "$out")" || fail "batch log: no line '$line'"
done
grep -q $'\e' <<< "$out" && fail "batch log: control sequences in a log"
cmp -s HELLO.P "$example" || fail "batch log: HELLO.P differs from the example"

# A full disk: the image cannot be written. With sound on, each byte is
# written as it is decoded, so the first one already finds the disk full.
(
  trap '' XFSZ
  ulimit -f 0
  run HELLO.RAW -b -q
  expect "full disk" 101 "Runtime error 101 at "
  run HELLO.RAW -b -s
  expect "full disk, sound on" 101 "Runtime error 101 at WriteImageByte."
  grep -qx "Bytes written: \[[01]\]" <<< "$out" || fail "full disk, sound on: not reported at the first byte: $out"
  exit $failures
) || failures=$((failures + $?))
"$synth" "$example" HELLO check.raw --leader 200
cmp -s HELLO.RAW check.raw || fail "full disk: the recording changed"

# A named pipe fed a cut recording: when its writer closes, the tape has ended.
head -c $(( $(stat -c %s HELLO.RAW) / 2 )) HELLO.RAW > CUT.RAW
mkfifo PIPE.RAW
cat CUT.RAW > PIPE.RAW &
started=$(date +%s%N)
out=$(timeout 10 "$tolvane" PIPE.RAW -b -q < /dev/null 2>&1)
status=$?
took=$(( ($(date +%s%N) - started) / 1000000 ))
wait
expect "named pipe" 2 "End Of Tape."
[ $took -lt 1000 ] || fail "named pipe: the end took $took ms to be seen"
[ -s PIPE.P ] && cmp -s -n "$(stat -c %s PIPE.P)" PIPE.P "$example" || fail "named pipe: the image is not the start of the program"

# A quiet run from a pipe that stalls: while the program waits for samples,
# the image already holds every byte decoded.
mkfifo STALL.RAW
{ cat CUT.RAW; sleep 1; } > STALL.RAW &
timeout 10 "$tolvane" STALL.RAW -b -q > /dev/null 2>&1 < /dev/null &
sleep 0.5
stalled=$(stat -c %s STALL.P 2>/dev/null || echo 0)
wait
[ "$stalled" -gt 0 ] && [ "$stalled" -eq "$(stat -c %s STALL.P)" ] ||
  fail "stalled pipe: the image held $stalled bytes while the program waited, $(stat -c %s STALL.P) at the end"

# A script's loop over recordings: batch runs leave its standard input to it.
for n in 1 2 3; do cp HELLO.RAW LOOP$n.RAW; done
ls LOOP*.RAW | while read -r name; do timeout 60 "$tolvane" "$name" -b -q > /dev/null 2>&1; done
for n in 1 2 3; do cmp -s LOOP$n.P "$example" || fail "while read: LOOP$n.RAW was not decoded"; done

# A terminal that cannot show the screen gets plain text; a locale without
# the pound sign gets "?" for it ("#" asks the synthesiser for the pound sign).
"$synth" "$example" "#5 GAME" POUND.RAW --leader 100
if command -v script >/dev/null; then
  LC_ALL=C.UTF-8 TERM=dumb timeout 60 script -qec "$tolvane POUND.RAW -b -q" /dev/null < /dev/null > dumb.txt 2>&1
  grep -q "ZX81 Tape Name: \[£5?GAME\]" dumb.txt || fail "TERM=dumb: no decoding screen in: $(cat -v dumb.txt)"
  grep -q $'\e' dumb.txt && fail "TERM=dumb: control sequences written"
else
  echo "SKIP: TERM=dumb (no script command)"
fi
out=$(LC_ALL=C timeout 60 "$tolvane" POUND.RAW -b -q < /dev/null 2>&1)
grep -qF "ZX81 Tape Name: [?5?GAME]" <<< "$out" || fail "LC_ALL=C: the pound sign is not '?' in: $out"
out=$(LC_ALL=C.UTF-8 timeout 60 "$tolvane" POUND.RAW -b -q < /dev/null 2>&1)
grep -qF "ZX81 Tape Name: [£5?GAME]" <<< "$out" || fail "LC_ALL=C.UTF-8: no pound sign in: $out"

# A folder, an empty file, random bytes.
mkdir FOLDER.RAW
run FOLDER.RAW -b -q
expect "folder" 1 "File Error: 'FOLDER.RAW' could not be opened as the input file."
: > EMPTY.RAW
run EMPTY.RAW -b -q
expect "empty recording" 100 "Runtime error 100 at ReadSample."
head -c 3000000 /dev/urandom > NOISE.RAW
run NOISE.RAW -b -q
[ $status -eq 0 ] || [ $status -eq 2 ] || fail "random bytes: exit status $status"

# A recording unreadable for its user.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  cp HELLO.RAW LOCKED.RAW
  chmod 000 LOCKED.RAW
  chmod 777 .
  out=$(timeout 60 setpriv --reuid=nobody --regid=nogroup --clear-groups "$tolvane" LOCKED.RAW -b -q < /dev/null 2>&1)
  status=$?
  expect "unreadable" 1 "File Error: 'LOCKED.RAW' could not be opened as the input file."
  [ -e LOCKED.P ] && fail "unreadable: an image was created"
elif [ "$(id -u)" -ne 0 ]; then
  cp HELLO.RAW LOCKED.RAW
  chmod 000 LOCKED.RAW
  run LOCKED.RAW -b -q
  expect "unreadable" 1 "could not be opened as the input file."
else
  echo "SKIP: unreadable recording (no setpriv to run as another user)"
fi

# A WAV file with its 44-byte header: the header's bytes are samples like any
# others (a high one among them reads as a stray pulse); the run goes on.
size=$(stat -c %s HELLO.RAW)
{
  printf 'RIFF'; printf "%08x" $((size + 36)) | sed 's/\(..\)\(..\)\(..\)\(..\)/\\x\4\\x\3\\x\2\\x\1/' | xargs -0 printf
  printf 'WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x22\x56\x00\x00\x22\x56\x00\x00\x01\x00\x08\x00data'
  printf "%08x" "$size" | sed 's/\(..\)\(..\)\(..\)\(..\)/\\x\4\\x\3\\x\2\\x\1/' | xargs -0 printf
  cat HELLO.RAW
} > HELLO.WAV
run HELLO.WAV -b -q
[ $status -eq 0 ] || [ $status -eq 2 ] || fail "WAV: exit status $status"
grep -q "ZX81 Tape Name: \[" <<< "$out" || fail "WAV: no decoding screen"

# Recorded at 44100 Hz by mistake: pulses and pauses are twice as long.
"$synth" "$example" HELLO FAST.RAW --rate 44100 --leader 200
run FAST.RAW -b -q
expect "44100 Hz" 0 "Status: [Decoded]"
cmp -s FAST.P "$example" || fail "44100 Hz: the image differs"

if [ $failures -eq 0 ]; then
  echo "command-line tests: all passed"
else
  echo "command-line tests: $failures failed"
  exit 1
fi
