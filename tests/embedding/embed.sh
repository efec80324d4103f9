#!/usr/bin/env bash
# Builds the consumer against an installed copy of this build tree, then
# against the source tree through add_subdirectory, and runs both.
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
consumer=$source_dir/tests/embedding/consumer

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$consumer" -B "$work/installed" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/installed" >/dev/null
"$work/installed/consumer"

cmake -S "$consumer" -B "$work/subdir" -DQELM_SOURCE="$source_dir" >/dev/null
cmake --build "$work/subdir" -j2 >/dev/null
"$work/subdir/consumer"
echo "both ways built and ran"
