#!/usr/bin/env bash
# tolvane-impair as a bench script uses it: a side the decoder reads, a
# corpus case with its spans, clear errors.
# Usage: impair_cli_test.sh TOLVANE-IMPAIR TOLVANE HELLO.P
set -uo pipefail
impair=$1 tolvane=$2 image=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passes=0 failures=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; passes=$((passes + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

"$impair" --help > help.txt; check "--help exits 0" test $? -eq 0
check "--help prints the usage" grep -q -- "--case CLASS INDEX DIR" help.txt
check "--version names the program" grep -qE '^tolvane-impair [0-9]+\.[0-9]+' <("$impair" --version)

cp "$image" HELLO.P
"$impair" SIDE.RAW HELLO.P=HELLO > spans.txt
check "a raw side decodes to its program" bash -c "'$tolvane' SIDE.RAW -q -b > /dev/null && cmp -s SIDE.P HELLO.P"
check "one span line per program" test "$(wc -l < spans.txt)" -eq 1

"$impair" --case three-worn 4 case HELLO.P > /dev/null
check "a case writes its side and manifest" test -s case/case.txt
check "the manifest has three spans and images" test "$(grep -c '^span ' case/case.txt)" -eq 3 -a "$(grep -c '^image ' case/case.txt)" -eq 3
side=$(awk '$1 == "file" { print $2 }' case/case.txt)
check "the manifest names the side it wrote" test -s "case/$side"

"$impair" --case bad 2 twice HELLO.P --saves 2 --capture 1 > /dev/null
check "a side saved twice lists each save" test "$(grep -c '^span ' twice/case.txt)" -eq 2 -a "$(grep -c '^image ' twice/case.txt)" -eq 2
check "the manifest tells the capture" grep -q 'saves=2 capture=1' twice/case.txt

# Each glitch drawn is listed, inside the side, a drop's gap where the frames resume.
"$impair" --case clean 1 glitched HELLO.P --glitches 3 > /dev/null
check "the manifest lists the glitches drawn" \
  awk '$1 == "glitch" { n++; if (!($4 == "repeat" || $4 == "drop") || $3 < 22 || $3 > 240 || $2 >= last + 0) bad = 1 }
       $1 == "span" { last = $6 } END { exit !(n >= 1 && n <= 3 && !bad) }' glitched/case.txt

"$impair" --case no-such-class 1 x HELLO.P 2> err.txt; status=$?
check "an unknown class is a usage error" test $status -eq 2
"$impair" OUT.WAV MISSING.P 2> err.txt; status=$?
check "a missing image fails naming it" bash -c "test $status -eq 1 && grep -q MISSING.P err.txt && test ! -e OUT.WAV"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
