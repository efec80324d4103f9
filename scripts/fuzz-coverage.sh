#!/usr/bin/env bash
# Line coverage the fuzz targets reach. Builds them a second time with clang's
# source-based coverage in build-fuzz-cov/ (libFuzzer still linked, no
# sanitizers), replays their corpora (the seeds scripts/fuzz.sh starts from,
# what its runs kept in build-fuzz/corpus, what earlier runs of this script
# kept), after fuzzing each target for a few more seconds when asked
# (argument 1, default 0), and reports line coverage per file of the
# fillers, the translation, the filters and the reference executor. Not run
# in CI: scripts/fuzz.sh is the fuzzing that hunts faults.
set -euo pipefail
seconds=${1:-0}
cd "$(dirname "$0")/.."
root=$PWD
dir=build-fuzz-cov
cov="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELM_BUILD_TESTS=OFF -DQELM_BUILD_FUZZ=ON -DQELM_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="$cov -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tflite_fuzzer json_fuzzer generated_fuzzer tflite_fuzz_seeds

# The corpora: the seeds scripts/fuzz.sh starts from, what its runs kept in
# build-fuzz/corpus, and what earlier runs of this script kept. A fuzz run
# below adds to this copy, never to build-fuzz.
corpus=$dir/corpus
mkdir -p "$corpus/tflite" "$corpus/json" "$corpus/generated"
if [ -d build-fuzz/corpus ]; then
  for target in tflite json generated; do
    cp -r build-fuzz/corpus/$target/. "$corpus/$target/" 2>/dev/null || true
  done
fi
LLVM_PROFILE_FILE=/dev/null "$dir/bin/tflite_fuzz_seeds" "$corpus/tflite" >/dev/null
cp examples/*.json tests/golden/networks/*.json "$corpus/json/"
for family in 0 1 2; do
  for soc in 0 1; do
    printf "\\x0$((family + 1))\\x00\\x00\\x00\\x0${family}\\x0${soc}" > "$corpus/generated/seed-$family-$soc"
  done
done

profiles=$dir/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
# Only the replay is counted: the corpus is what the figures describe. %m
# gives one profile per instrumented module (each fuzzer and the shared
# libraries).
for target in tflite json generated; do
  if [ "$seconds" -gt 0 ]; then
    echo "== fuzzing $target for ${seconds}s"
    LLVM_PROFILE_FILE="$root/$profiles/fuzz-$target-%m.profraw" "$dir/bin/${target}_fuzzer" \
      -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 "$corpus/$target" 2>"$profiles/$target-fuzz.log" ||
      { echo "the $target fuzzer stopped on a fault:"; tail -20 "$profiles/$target-fuzz.log"; }
  fi
  echo "== replaying $(ls "$corpus/$target" | wc -l) $target inputs"
  LLVM_PROFILE_FILE="$root/$profiles/replay-$target-%m.profraw" "$dir/bin/${target}_fuzzer" -runs=0 \
    -rss_limit_mb=4096 -timeout=30 "$corpus/$target" 2>"$profiles/$target-replay.log" ||
    { tail -20 "$profiles/$target-replay.log"; exit 1; }
done

llvm-profdata merge -sparse "$profiles"/replay-*.profraw -o "$profiles/all.profdata"
objects=(-object "$dir/lib/libqelm_frontend.so" -object "$dir/lib/libqelm_reference.so"
  -object "$dir/bin/json_fuzzer" -object "$dir/bin/generated_fuzzer")
# llvm-cov warns of functions with "mismatched data" (a hundred or so of the
# modules' thousands, most outside these areas); the warning is shown once,
# not per table.
report() {
  llvm-cov report "$dir/bin/tflite_fuzzer" "${objects[@]}" -instr-profile="$profiles/all.profdata" "$@" \
    2>"$profiles/llvm-cov.log"
}
# One table per area (its files, then its total), then one line per area.
areas=(compiler/frontend/src/NNGraphNodeFiller compiler/frontend/src/NNGraphCgObject
  compiler/frontend/src/NNGraphFilter compiler/reference)
for area in "${areas[@]}"; do
  echo
  echo "== $area"
  report "$root/$area" | sed "s|$root/$area/||"
done
echo
echo "== line coverage by area"
for area in "${areas[@]}"; do
  report "$root/$area" | awk -v a="$area" '$1 == "TOTAL" { printf "%-45s %8s lines, %8s missed, %7s\n", a, $8, $9, $10 }'
done
grep -m1 mismatched "$profiles/llvm-cov.log" || true
