#!/usr/bin/env bash
# The program in a real terminal: tmux at 80x25, keys typed with send-keys,
# the screen read back with capture-pane, the terminal's settings compared
# before and after each run.
# Usage: terminal_test.sh TOLVANE SYNTH EXAMPLE.P
set -u
export LC_ALL=C.UTF-8  # so that tmux hands back UTF-8 as it is
tolvane=$1 synth=$2 example=$3
if ! command -v tmux >/dev/null; then
  echo "SKIP: tmux is not installed"
  exit 77
fi
work=$(mktemp -d)
sock=$work/tmux.sock
trap 'tmux -S "$sock" kill-server 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
"$synth" "$example" HELLO HELLO.RAW --leader 300
printf 'set -g status off\nset -g escape-time 0\n' > tmux.conf
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Starts a pane of the given size that runs the program in its own terminal
# and records the terminal's settings and the exit status.
start() {  # columns rows arguments...
  local columns=$1 rows=$2
  shift 2
  rm -f before after rc
  tmux -S "$sock" kill-server 2>/dev/null
  while tmux -S "$sock" has-session 2>/dev/null; do sleep 0.05; done
  cat > run.sh <<SCRIPT
stty -g > before
( ${setup:-}
  exec "$tolvane" $* )
echo \$? > rc
stty -g > after
sleep 600
SCRIPT
  tmux -S "$sock" -f tmux.conf new-session -d -x "$columns" -y "$rows" -s t \
    "env -i PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 bash --norc run.sh"
}
screen() { tmux -S "$sock" capture-pane -p -t t | sed -e 's/ *$//' | awk '{l[NR]=$0} NF{n=NR} END{for(i=1;i<=n;i++)print l[i]}'; }
colours() { tmux -S "$sock" capture-pane -p -e -t t; }
keys() { tmux -S "$sock" send-keys -t t "$@"; }
wait_for() {  # text [seconds]
  local tries=$(( ${2:-10} * 20 ))
  while [ $tries -gt 0 ]; do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
    tries=$((tries - 1))
  done
  fail "waited for '$1'; the screen shows:"; screen
  return 1
}
wait_exit() {
  local tries=200
  while [ ! -s rc ] && [ $tries -gt 0 ]; do sleep 0.05; tries=$((tries - 1)); done
  [ -s after ] || sleep 0.2
}
check_screen() {  # what expected-file
  if ! diff <(screen) "$2" > diff.txt; then
    fail "$1: the screen differs from what it should show:"
    cat diff.txt
  fi
}
check_terminal_restored() {
  cmp -s before after || fail "$1: terminal settings changed: $(cat before) -> $(cat after)"
}
check_status() {
  [ "$(cat rc 2>/dev/null)" = "$2" ] || fail "$1: exit status $(cat rc 2>/dev/null), wanted $2"
}

cat > usage.txt <<'TEXT'

TOLVANE - V3.0
Turns ZX81 cassette recordings into .P program images.

Usage is : TOLVANE <file_name.raw> [options]

-q for quiet

-b for batch mode

-p for problem tapes

-s for sound on slower cpu's

Generates file: <file_name.p>
TEXT
cat > intro.txt <<'TEXT'
*** TOLVANE ***
Turns ZX81 cassette recordings into .P program images.
       Version 3.0


Input file  : 'HELLO.RAW'
Output file : 'HELLO.P'


Notes:
------

This decoder will take a RAW file recorded at
22050Hz 8 Bit Mono (unsigned) and decode its
ZX81 tape signal to generate the required .P
image file as used on Xtender and other, ZX81
emulators.
You can now port your old tapes over to the PC!
The signal should be cleaned up and normalised
(gain maximised) before running on this decoder.

Press Escape to cancel processing of files.


Hit enter to start  -->
TEXT
cat > decoded.txt <<'TEXT'
*** TOLVANE ***
Turns ZX81 cassette recordings into .P program images.
       Version 3.0


Decoding 'HELLO.RAW' and writing 'HELLO.P' - ready for Xtender.


ZX81 Tape Name: [HELLO]

Status: [Decoded]

Expected file size: [209]

Bytes written: [209]

ZX81 SYSTEM VARIABLES:

D_FILE = 16576                         STKBOT = 16607
VARS   = 16601                         STKEND = 16607
E_LINE = 16602                         FRAMES = 61440

End Of Tape.
TEXT

# 1. The usage screen, written where the cursor stands, in the terminal's own colours.
start 80 25
wait_exit
check_status usage 0
check_screen usage usage.txt
colours | grep -q $'\e\[9[0-7]m' && fail "usage: written in colour"
check_terminal_restored usage

# 2. Intro, Enter, the decoding screen, the key wait after "End Of Tape.", the cleared screen.
start 80 25 HELLO.RAW -s
wait_for "Hit enter to start  -->" && check_screen intro intro.txt
colours | head -1 | grep -q $'\e\[93m' || fail "intro: not yellow"
colours | head -1 | grep -q $'\e\[40m' || fail "intro: not on black"
keys Enter
wait_for "End Of Tape." 20 && check_screen decoding decoded.txt
sleep 0.5
[ -s rc ] && fail "decoding: did not wait for a key after End Of Tape."
keys x
wait_exit
check_status decoded 0
[ -z "$(screen)" ] || { fail "decoded: the screen is not cleared"; screen; }
check_terminal_restored decoded
cmp -s HELLO.P "$example" || fail "decoded: HELLO.P differs from the example"

# 3. Escape during the data: the message alone, left after the exit; the image empty.
start 80 25 HELLO.RAW -b
wait_for "Bytes written: [2]" 20
keys Escape
wait_exit
check_status cancelled 3
printf 'Decoding cancelled.\n' > cancelled.txt
check_screen cancelled cancelled.txt
colours | head -1 | grep -q $'\e\[37m' || fail "cancelled: message not light grey"
[ -s HELLO.P ] && fail "cancelled: the image is not empty"
check_terminal_restored cancelled

# 4. Arrow, function and paging keys and Alt+x are not Escape; a lone Escape after them is.
start 80 25 HELLO.RAW -b
wait_for "Bytes written: [1]" 20
keys Up Down F1 F5 Left PageDown M-x
sleep 0.3
screen | grep -q "Decoding cancelled." && fail "keys: an arrow, function, paging key or Alt+x cancelled the run"
keys Escape
wait_exit
check_status "keys then Escape" 3

# Keys that give no character end the wait after "End Of Tape." like any other.
for key in Up F5; do
  start 80 25 HELLO.RAW -q
  wait_for "Hit enter" && keys Enter
  wait_for "End Of Tape." && keys $key
  wait_exit
  check_status "$key after End Of Tape." 0
done

# 5. Interruptions: Ctrl-C, SIGTERM, SIGHUP in the middle of the data.
for signal in INT TERM HUP; do
  start 80 25 HELLO.RAW -b
  wait_for "Bytes written: [3]" 20
  if [ $signal = INT ]; then
    keys C-c
  else
    # The pane's shell leads a session of its own: the program is the one of that session.
    kill -$signal "$(pgrep -s "$(tmux -S "$sock" display-message -p -t t '#{pane_pid}')" -f "$tolvane HELLO.RAW")"
  fi
  wait_exit
  number=$(kill -l $signal)
  check_status "SIG$signal" $((128 + number))
  check_terminal_restored "SIG$signal"
  size=$(wc -c < HELLO.P)
  [ "$size" -ge 3 ] || fail "SIG$signal: the image lost the decoded bytes ($size)"
  cmp -s -n "$size" HELLO.P "$example" || fail "SIG$signal: the image is not the start of the program"
done

# 6. A small terminal shows the part that fits, a resize redraws the rest.
start 40 10 HELLO.RAW -q
wait_for "Input file  :"
head -10 intro.txt | cut -c1-40 | sed -e 's/ *$//' > small.txt
check_screen "40x10" small.txt
tmux -S "$sock" resize-window -t t -x 80 -y 25
sleep 0.3
check_screen "resized" intro.txt
keys Enter
wait_for "End Of Tape."
keys x
wait_exit
check_status "small terminal" 0
check_terminal_restored "small terminal"

# 7. The pound sign of a tape name, as UTF-8 ("#" asks the synthesiser for the ZX81's pound sign).
"$synth" "$example" "#5 GAME" POUND.RAW --leader 100
start 80 25 POUND.RAW -q
wait_for "Hit enter"
keys Enter
wait_for "ZX81 Tape Name: [£5?GAME]" 5
keys x
wait_exit
check_status "pound sign" 0

# 8. A full disk: the fatal report below the screen, the terminal given back.
setup="trap '' XFSZ; ulimit -f 0"
start 80 25 HELLO.RAW -b -s
unset setup
wait_exit
check_status "full disk" 101
screen | grep -q "^Runtime error 101 at WriteImageByte.$" || { fail "full disk: no report"; screen; }
check_terminal_restored "full disk"

# 9. The image is written as it is decoded: read by another process during a
# run with sound on, it holds at least the bytes the screen counts, and grows.
start 80 25 HELLO.RAW -b -s
wait_for "Status: [Processing]" 20
sizes=""
while [ ! -s rc ]; do
  shown=$(screen | sed -n 's/^Bytes written: \[\([0-9]*\)\]$/\1/p')
  size=$(stat -c %s HELLO.P)
  [ -n "$shown" ] && [ "$shown" -lt 209 ] && sizes="$sizes $shown:$size"
  sleep 0.2
done
echo "bytes shown:size on disk during the run:$sizes"
awk -v pairs="$sizes" 'BEGIN { n = split(pairs, p, " "); grew = 0; last = -1
  for (i = 1; i <= n; i++) { split(p[i], f, ":"); if (f[2] + 0 < f[1] + 0) exit 1; if (f[2] + 0 > last) grew++; last = f[2] + 0 }
  exit grew >= 3 ? 0 : 1 }' || fail "sound run: the image on disk did not keep up with the bytes written:$sizes"
check_status "sound run" 0

# 10. A recording that arrives slowly: the screen is drawn while the program
# waits for samples, and Escape cancels without waiting for them.
mkfifo SLOW.RAW
start 80 25 SLOW.RAW -b
sleep 600 > SLOW.RAW &  # a writer that sends nothing
writer=$!
wait_for "Bytes written: [0]" 5
keys Escape
tries=20  # a second
while [ ! -s rc ] && [ $tries -gt 0 ]; do sleep 0.05; tries=$((tries - 1)); done
[ -s rc ] || fail "slow recording: Escape did not cancel within a second"
kill $writer 2>/dev/null
wait $writer 2>/dev/null
wait_exit
check_status "slow recording" 3
check_screen "slow recording" cancelled.txt

if [ $failures -eq 0 ]; then
  echo "terminal tests: all passed"
else
  echo "terminal tests: $failures failed"
  exit 1
fi
