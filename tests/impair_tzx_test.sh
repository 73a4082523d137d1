#!/usr/bin/env bash
# A TZX image of tolvane-impair's, rendered by a general tape-image player
# (tape2wav), decodes to the program and its name: the image is a tape as the
# ZX81 saved it. Skips (status 77) where tape2wav is not installed.
# Usage: impair_tzx_test.sh TOLVANE-IMPAIR TOLVANE PROGRAM.P
set -uo pipefail
impair=$1 tolvane=$2 image=$3
if ! command -v tape2wav > /dev/null; then
  echo "skipped: tape2wav is not installed (Debian's fuse-emulator-utils)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$image" GAME.P
"$impair" --tzx GAME.TZX GAME.P=GAME || exit 1
tape2wav -r 22050 GAME.TZX GAME.WAV > /dev/null || exit 1
# tape2wav writes 8-bit mono: the samples are the data chunk's bytes.
offset=$(grep -obUa 'data' GAME.WAV | head -1 | cut -d: -f1)
tail -c +$((offset + 9)) GAME.WAV > TAPE.RAW
"$tolvane" TAPE.RAW -q -b > log.txt 2>&1
status=$?
passes=0 failures=0
check() {
  if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
check "tolvane reads the rendered TZX with status 0" test "$status" -eq 0
check "the image comes back byte for byte" cmp -s TAPE.P GAME.P
check "the tape name is the one given" grep -q 'Tape Name: \[GAME\]' log.txt
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
