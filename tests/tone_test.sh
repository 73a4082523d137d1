#!/usr/bin/env bash
# The speaker without hardware: ALSA's file plugin catches what the program
# plays, and the tones are read back: the hum, then one tone per bit.
# Usage: tone_test.sh TOLVANE SYNTH TONE_ANALYSE
set -u
tolvane=$1 synth=$2 analyse=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME=$work
unset XDG_CONFIG_HOME ALSA_CONFIG_PATH
cat > .asoundrc <<CONF
pcm.!default { type file slave.pcm "null" file "$work/tones.raw" format "raw" }
CONF
# The name "A" (code 38 with the end mark: 10100110), then the bytes 00 and FF;
# the recording ends before the image is complete.
printf '\x00\xff' > two.p
"$synth" two.p A REC.RAW --leader 200 --trailer 100
"$tolvane" REC.RAW -b > log.txt 2>&1 < /dev/null
status=$?
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ $status -eq 2 ] || fail "exit status $status, wanted 2 (the end of the recording)"
[ -s tones.raw ] || { echo "FAIL: nothing reached the sound device"; exit 1; }
"$analyse" tones.raw > tones.txt
echo "tones heard (nominal Hz, measured Hz, ms):"
cat tones.txt

# Bits merged into runs of the same tone: 1 0 1 00 11 0 + 00000000 + 11111111.
expected="50 1000:1 650:1 1000:1 650:2 1000:2 650:9 1000:8"
heard=$(awk 'NR == 1 { printf "%s", $1; next } { printf " %s:%d", $1, ($3 + 20) / 40 }' tones.txt)
# The last tone is cut short by the end of the run; compare it by its frequency only.
[ "${heard% *}" = "${expected% *}" ] || fail "tones heard: $heard; wanted: $expected"
[ "$(awk 'END { print $1 }' tones.txt)" = 1000 ] || fail "the last tone is not 1000 Hz"
awk 'NR > 1 && $3 >= 60 { d = $2 / $1 - 1; if (d < -0.005 || d > 0.005) exit 1 }' tones.txt \
  || fail "a tone is off its frequency by more than 0.5%"
awk 'NR > 1 && NR < 8 { r = $3 / (40 * int(($3 + 20) / 40)); if (r < 0.9 || r > 1.1) exit 1 }' tones.txt \
  || fail "a tone does not last its bits' 40 ms each"

# The hum is heard: the first second of the silence before the signal is
# scanned at the tape's own speed.
rm -f tones.raw
"$synth" two.p A LONG.RAW --leader 1500 --trailer 100
"$tolvane" LONG.RAW -b -s > /dev/null 2>&1 < /dev/null
"$analyse" tones.raw > long.txt
hum=$(awk 'NR == 1 && $1 == 50 { print int($3) }' long.txt)
echo "hum before the first bit's tone: ${hum:-no} ms"
[ "${hum:-0}" -ge 900 ] || fail "the hum lasts ${hum:-0} ms, wanted at least 900"

# Quiet: no sound at all.
rm -f tones.raw
"$tolvane" REC.RAW -b -q > /dev/null 2>&1 < /dev/null
[ -s tones.raw ] && fail "-q played sound"

if [ $failures -eq 0 ]; then
  echo "tone tests: all passed"
else
  exit 1
fi
