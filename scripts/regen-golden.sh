#!/usr/bin/env bash
# Rewrites the expected files of tests/golden from the current qelmc.
# Read every diff before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -DQELM_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target qelmc test_golden
QELM_REGEN_GOLDEN=1 "$build"/bin/test_golden
git status --short tests/golden/expected
