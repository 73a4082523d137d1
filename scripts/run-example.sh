#!/usr/bin/env bash
# Sets up, builds tolvane and decodes the recording shipped in examples/, in
# batch mode with short tones, then checks the image against the shipped one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
mkdir -p build/example
cp examples/HELLO.RAW build/example/
cd build/example
rm -f HELLO.P
../release/tolvane HELLO.RAW -b -s
if cmp -s HELLO.P ../../examples/HELLO.P; then
  echo "HELLO.P decoded: the same as examples/HELLO.P ($(wc -c < HELLO.P) bytes)."
else
  echo "HELLO.P differs from examples/HELLO.P" >&2
  exit 1
fi
