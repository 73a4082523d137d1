#!/usr/bin/env bash
# Sets up, builds and runs every test: once as built for users, once with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of the fuzzer.
# FUZZ_SECONDS sets how long the fuzzer runs (120 in CI, 30 otherwise; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

fuzz_seconds=${FUZZ_SECONDS:-$([ "${CI:-}" = true ] && echo 120 || echo 30)}
if [ "$fuzz_seconds" -gt 0 ]; then
  CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_FUZZ=ON -DTOLVANE_WERROR=ON -DTOLVANE_TESTS=OFF >/dev/null
  # tolvane-prep's target, when its libraries are there, shares the time.
  prep_seconds=0
  if cmake --build build/fuzz --target help | grep fuzz_prep >/dev/null; then
    prep_seconds=$((fuzz_seconds / 2))
  fi
  decode_seconds=$((fuzz_seconds - prep_seconds))
  cmake --build build/fuzz -j "$jobs" --target fuzz_decode
  mkdir -p build/fuzz/corpus
  build/fuzz/fuzz_decode -max_total_time="$decode_seconds" -max_len=20000 -print_final_stats=1 -artifact_prefix="$(pwd)/build/fuzz/" \
    build/fuzz/corpus tests/fuzz_seeds 2>&1 | tail -n 3
  echo "fuzz_decode: ${decode_seconds} s without a finding"
  if [ "$prep_seconds" -gt 0 ]; then
    cmake --build build/fuzz -j "$jobs" --target fuzz_prep
    mkdir -p build/fuzz/prep_corpus
    build/fuzz/fuzz_prep -max_total_time="$prep_seconds" -max_len=20000 -print_final_stats=1 -artifact_prefix="$(pwd)/build/fuzz/" \
      build/fuzz/prep_corpus tests/prep/fuzz_seeds 2>&1 | tail -n 3
    echo "fuzz_prep: ${prep_seconds} s without a finding"
  fi
fi
