#!/usr/bin/env bash
# Builds the Debian package into build/package/ and checks it: lintian without
# errors, and the .deb unpacked into a scratch root, where the installed
# tolvane decodes the installed example and every installed man page renders
# without a warning.
# As root it installs what the build needs through apt-get; as anyone else it
# prints the apt-get line to run and stops.
# DEB_BUILD_OPTIONS is passed on ("nocheck" also leaves out the tests' build
# dependencies); without "parallel=N" in it, the build uses every core.
set -euo pipefail
cd "$(dirname "$0")/.."

# One version: the package's must be the project's.
version=$(sed -n 's/^project(tolvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package_version=$(sed -n '1s/^tolvane (\([^)]*\)).*/\1/p' debian/changelog)
if [ "${package_version%-*}" != "$version" ]; then
  echo "debian/changelog is at $package_version, CMakeLists.txt at $version: add a changelog entry" >&2
  exit 1
fi

options=${DEB_BUILD_OPTIONS:-}
[[ " $options " == *" parallel="* ]] || options="$options parallel=$(nproc)"
export DEB_BUILD_OPTIONS=${options# }
profiles=()
[[ " $DEB_BUILD_OPTIONS " == *" nocheck "* ]] && profiles=(-Pnocheck)

tools=(dpkg-dev debhelper lintian man-db)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
ready() {
  for tool in "${tools[@]}"; do installed "$tool" || return 1; done
  dpkg-checkbuilddeps "${profiles[@]}" >/dev/null 2>&1
}
if ! ready; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "building the package needs Debian packages; install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${tools[*]} && sudo apt-get build-dep -y ${profiles[*]} ./" >&2
    exit 1
  fi
  echo "Installing the package's build dependencies"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${tools[@]}" >/dev/null
  apt-get build-dep -y -qq "${profiles[@]}" ./ >/dev/null
fi

# Built from a copy, so that the build leaves nothing in the tree.
out=build/package
rm -rf "$out"
mkdir -p "$out/tolvane-$version"
tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C "$out/tolvane-$version"
# The tests that use the real programs find them beside the tree, as they do here.
[ -d ../shared ] && ln -s "$(cd ../shared && pwd)" "$out/shared"
(cd "$out/tolvane-$version" && dpkg-buildpackage -us -uc -b "${profiles[@]}") > "$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log"
  echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
deb=$(ls "$out"/tolvane_"${package_version}"_*.deb)
echo "built $deb"
dpkg-deb -f "$deb" Depends

echo "lintian:"
lintian --display-info "$deb" || { echo "lintian found errors" >&2; exit 1; }

# The package as installed, unpacked into a scratch root.
root=$out/root
dpkg-deb -x "$deb" "$root"
echo "installed: $(cd "$root/usr/bin" && echo *)"
failures=0
for program in "$root"/usr/bin/*; do
  page=$root/usr/share/man/man1/$(basename "$program").1.gz
  [ -f "$page" ] || { echo "FAIL: no man page for $(basename "$program")"; failures=$((failures + 1)); }
done
for page in "$root"/usr/share/man/man1/*; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: $(basename "$page"): $warnings"; failures=$((failures + 1)); }
done
examples=$(pwd)/$root/usr/share/doc/tolvane/examples
mkdir -p "$out/run"
cp "$examples/HELLO.RAW" "$out/run/"
(cd "$out/run" && timeout 60 "../root/usr/bin/tolvane" HELLO.RAW -b -q < /dev/null > log.txt 2>&1) || {
  echo "FAIL: the installed tolvane on the installed example: exit status $?"
  failures=$((failures + 1))
}
cmp -s "$out/run/HELLO.P" "$examples/HELLO.P" || { echo "FAIL: the example decodes to another image"; failures=$((failures + 1)); }
# The whole path, where the companions are in the package: the example
# cleaned by tolvane-prep, decoded by tolvane, checked by tolvane-list.
bin=$(pwd)/$root/usr/bin
if [ -x "$bin/tolvane-prep" ] && [ -x "$bin/tolvane-list" ]; then
  (
    cd "$out/run"
    "$bin/tolvane-prep" HELLO.RAW -f > prep.txt &&
      timeout 60 "$bin/tolvane" HELLO1.RAW -b -q < /dev/null > log1.txt &&
      cmp -s HELLO1.P "$examples/HELLO.P" &&
      "$bin/tolvane-list" --check HELLO1.P
  ) || { echo "FAIL: tolvane-prep, tolvane and tolvane-list on the example"; failures=$((failures + 1)); }
fi
[ $failures -eq 0 ] || exit 1
echo "the unpacked package renders its man pages and decodes its example"
