#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in build-fuzz/,
# seeds their corpora (the synthetic test models; the example and golden JSON
# networks; a few generator seeds) and runs each for the given number of
# seconds (default 60).
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELM_BUILD_TESTS=OFF -DQELM_BUILD_FUZZ=ON -DQELM_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tflite_fuzzer json_fuzzer generated_fuzzer tflite_fuzz_seeds
mkdir -p "$dir/corpus/tflite" "$dir/corpus/json" "$dir/corpus/generated"
"$dir/bin/tflite_fuzz_seeds" "$dir/corpus/tflite"
cp examples/*.json tests/golden/networks/*.json "$dir/corpus/json/"
# Generator input: a 32-bit seed, the model family (byte 4; 3 and 4 are int8
# per-channel) and the SoC (byte 5).
for family in 0 1 2 3 4; do
  for soc in 0 1; do
    printf "\\x0$((family + 1))\\x00\\x00\\x00\\x0${family}\\x0${soc}" > "$dir/corpus/generated/seed-$family-$soc"
  done
done
for target in tflite json generated; do
  echo "== fuzzing the whole pipeline from $target input for ${seconds}s"
  "$dir/bin/${target}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 \
    -print_final_stats=1 "$dir/corpus/$target"
done
