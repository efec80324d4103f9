#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

run_build() {
  local dir=$1; shift
  # A missing ../shared fails the tests that need it instead of skipping them.
  cmake -S . -B "$dir" -DQELM_BUILD_TESTS=ON -DQELM_REQUIRE_SHARED=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== normal build"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQELM_SANITIZE=ON
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh 60
fi
