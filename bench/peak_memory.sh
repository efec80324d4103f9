#!/usr/bin/env bash
# Peak memory of qelmc on every example and shared model, beside the compile's
# memory cap and what the compile charged against it (the library's
# "compile memory" log line). The charged figure counts only the constant
# data the compiler makes; the peak resident size is the whole process:
# importer, model file, graph, backend and the C++ runtime.
#
#   bench/peak_memory.sh [path/to/qelmc]     (default build/bin/qelmc)
#
# The shared models are looked for in $QELM_SHARED_DIR/models (default
# ../shared/models beside the repository) and left out when absent.
set -euo pipefail
cd "$(dirname "$0")/.."
qelmc=${1:-build/bin/qelmc}
shared=${QELM_SHARED_DIR:-../shared}
[ -x "$qelmc" ] || { echo "no qelmc at $qelmc (build the qelmc target first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

models=(examples/*.json)
if [ -d "$shared/models" ]; then
  models+=("$shared"/models/*.tflite)
else
  echo "(no shared models in $shared/models)" >&2
fi

size() {
  awk -v b="$1" 'BEGIN {
    if (b < 1024) printf "%d B", b
    else if (b < 1048576) printf "%.1f KiB", b / 1024
    else printf "%.1f MiB", b / 1048576 }'
}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '| %-36s | %12s | %12s | %12s | %13s |\n' model constants cap charged "peak RSS"
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..38})" "$(printf -- '-%.0s' {1..14})" \
  "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..15})"
for model in "${models[@]}"; do
  name=$(basename "$model")
  if ! /usr/bin/time -v "$qelmc" -v2 "$model" -o /dev/null >/dev/null 2>"$log"; then
    reason=$(grep -m1 -A1 '^qelmc: ' "$log" | sed -E 's/^qelmc: [^:]*: //; s/^ +//' | tr '\n' ' ' | cut -c1-70 || true)
    printf '| %-36s | %s |\n' "$name" "not compiled: ${reason:-see qelmc}"
    continue
  fi
  line=$(grep -m1 'compile memory: charged' "$log")
  charged=$(sed -E 's/.*charged ([0-9]+) bytes.*/\1/' <<<"$line")
  cap=$(sed -E 's/.*a cap of ([0-9]+) bytes.*/\1/' <<<"$line")
  constants=$(sed -E 's/.*constants ([0-9]+) bytes.*/\1/' <<<"$line")
  rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
  printf '| %-36s | %12s | %12s | %12s | %13s |\n' "$name" "$(size "$constants")" "$(size "$cap")" \
    "$(size "$charged")" "$(size $((rss_kib * 1024)))"
done
