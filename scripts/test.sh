#!/usr/bin/env bash
# Sets up, builds and runs every test: once as built for users, once with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each fuzz target.
# FUZZ_SECONDS sets how long the fuzzing runs in all (120 in CI, 30 otherwise; 0 skips it).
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
  # fuzz TARGET SECONDS MAX_LEN SEEDS...: one target, its own corpus, findings in build/fuzz.
  fuzz() {
    local target=$1 seconds=$2 max_len=$3
    shift 3
    cmake --build build/fuzz -j "$jobs" --target "$target"
    mkdir -p "build/fuzz/corpus-$target"
    "$(find build/fuzz -name "$target" -type f -perm -u+x | head -n 1)" -max_total_time="$seconds" -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$(pwd)/build/fuzz/" "build/fuzz/corpus-$target" "$@" 2>&1 | tail -n 3
    echo "$target: $seconds s without a finding"
  }
  # The decoder has half of the time; the image parser of tolvane-list and
  # tolvane-prep's reader (when its libraries are there) share the rest.
  has_prep=$(cmake --build build/fuzz --target help | grep -c fuzz_prep || true)
  share=$((fuzz_seconds / (has_prep > 0 ? 4 : 2)))
  fuzz fuzz_decode $((fuzz_seconds - share * (has_prep > 0 ? 2 : 1))) 20000 tests/fuzz_seeds
  list_seeds=()
  [ -d ../shared/zx81-programs ] && list_seeds+=(../shared/zx81-programs)
  fuzz fuzz_list "$share" 8000 "${list_seeds[@]}"
  if [ "$has_prep" -gt 0 ]; then
    fuzz fuzz_prep "$share" 20000 tests/prep/fuzz_seeds
  fi
fi
