#!/usr/bin/env bash
# Builds qelmc and compiles the bundled example network.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target qelmc
build/bin/qelmc examples/tiny_cnn.json -v 2 "$@"
