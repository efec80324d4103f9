#!/usr/bin/env bash
# Builds the TFLite importer fuzz target with clang (libFuzzer, ASan, UBSan)
# in build-fuzz/, seeds its corpus with the synthetic test models and runs it
# for the given number of seconds (default 60).
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELM_BUILD_TESTS=OFF -DQELM_BUILD_FUZZ=ON -DQELM_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tflite_import_fuzzer tflite_fuzz_seeds
corpus=$dir/tflite-corpus
mkdir -p "$corpus"
"$dir/bin/tflite_fuzz_seeds" "$corpus"
echo "== fuzzing the TFLite importer for ${seconds}s"
"$dir/bin/tflite_import_fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
