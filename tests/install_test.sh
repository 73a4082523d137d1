#!/usr/bin/env bash
# What `cmake --install` puts on a machine: every program with its man page,
# the documents and the example; the installed programs run, each companion
# answers --help and --version as help2man expects, and the version is the
# project's everywhere, the Debian package's included.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR VERSION
set -u
cmake=$1 build=$2 source=$3 version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

for file in bin/tolvane bin/tolvane-synth share/doc/tolvane/README.md share/doc/tolvane/LICENSE \
  share/doc/tolvane/examples/HELLO.RAW share/doc/tolvane/examples/HELLO.P; do
  [ -f "$stage/$file" ] || fail "not installed: $file"
done

# Every program has its page, and every page renders without a warning.
for program in "$stage"/bin/*; do
  name=$(basename "$program")
  [ -f "$stage/share/man/man1/$name.1" ] || fail "$name: no man page"
done
if command -v man >/dev/null; then
  for page in "$stage"/share/man/man1/*.1; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): man warns: $warnings"
    # whatis and apropos find a page by its NAME line.
    lexgrog "$page" > /dev/null 2>&1 || fail "$(basename "$page"): no NAME line that whatis can read"
  done
else
  echo "SKIP: man pages not rendered (no man on this machine)"
fi

# The installed program decodes the installed example.
cp "$stage/share/doc/tolvane/examples/HELLO.RAW" "$work/"
(cd "$work" && timeout 60 "$stage/bin/tolvane" HELLO.RAW -b -q < /dev/null > run.log 2>&1)
status=$?
[ $status -eq 0 ] || fail "installed tolvane on the example: exit status $status"
cmp -s "$work/HELLO.P" "$stage/share/doc/tolvane/examples/HELLO.P" || fail "the example decodes to another image"

# The companions: usage on standard output with status 0, "<program> <version>".
for program in "$stage"/bin/*; do
  name=$(basename "$program")
  [ "$name" = tolvane ] && continue  # its command line is its own: file name first, no long options
  out=$("$program" --help 2> "$work/err")
  status=$?
  [ $status -eq 0 ] || fail "$name --help: exit status $status"
  grep -qi "usage" <<< "$out" || fail "$name --help: no usage on standard output"
  [ -s "$work/err" ] && fail "$name --help: wrote to standard error: $(cat "$work/err")"
  out=$("$program" --version 2>&1)
  [ "$out" = "$name $version" ] || fail "$name --version: '$out', wanted '$name $version'"
done

# A wrong command line is told on standard error, with a non-zero status.
out=$("$stage/bin/tolvane-synth" IMAGE.P NAME OUT.RAW --no-such-option 1 2> "$work/err")
status=$?
[ $status -eq 2 ] || fail "tolvane-synth with an unknown option: exit status $status, wanted 2"
[ -z "$out" ] || fail "tolvane-synth with an unknown option: wrote to standard output"
grep -q -- "--no-such-option" "$work/err" || fail "tolvane-synth with an unknown option: the option is not named"

# A man page that names a version in its header names the project's.
for page in "$stage"/share/man/man1/*.1; do
  named=$(sed -n '/^\.TH/{s/.*[ "]\([0-9][0-9]*\.[0-9][0-9.]*\)".*/\1/p;q}' "$page")
  [ -z "$named" ] || [ "$named" = "$version" ] || fail "$(basename "$page"): says version $named, the project $version"
done

# The Debian package's upstream version is the project's.
if [ -f "$source/debian/changelog" ]; then
  package=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$source/debian/changelog")
  [ "${package%-*}" = "$version" ] || fail "debian/changelog says $package, the project $version"
fi

if [ $failures -eq 0 ]; then
  echo "install tests: all passed"
else
  echo "install tests: $failures failed"
  exit 1
fi
