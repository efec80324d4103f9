#!/usr/bin/env bash
# Whole-process cost of `qelmc MODEL -o /dev/null` beside the peer runtime's
# (bench/peer_optimise: Arm NN's TFLite parser and Optimize for CpuRef) on
# every shared .tflite model: the median CPU time (user + sys) of interleaved
# runs, its ratio, and the peak resident size of each. Process start, dynamic
# loading and the runtime's set-up are counted; side_by_side_bench times the
# same work in one process without them.
#
#   bench/side_by_side.sh [BUILD_DIR] [ROUNDS]     (default build, 11)
#
# CPU time comes from bash's `time` (millisecond resolution; /usr/bin/time
# prints only hundredths), peak RSS from /usr/bin/time in a first, untimed run.
# The shared models are looked for in $QELM_SHARED_DIR/models (default
# ../shared/models beside the repository).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-11}
shared=${QELM_SHARED_DIR:-../shared}
qelmc=$build/bin/qelmc
peer=$build/bin/peer_optimise
[ -x "$qelmc" ] || { echo "no qelmc at $qelmc (build the qelmc target first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number, not '$rounds'" >&2; exit 1; }
if ! compgen -G "$shared/models/*.tflite" >/dev/null; then
  echo "shared models not available: no .tflite in $shared/models: nothing to time"
  exit 0
fi
models=("$shared"/models/*.tflite)

with_peer=1
if [ ! -x "$peer" ]; then
  with_peer=0
  echo "peer runtime not installed (libarmnn-dev, libarmnntfliteparser-dev, libarmnn-cpuref-backend22)" \
    "or $peer not built: peer timings skipped"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Peak RSS in KiB of one run of the command; on failure the reason is left
# in $tmp/err and the status is non-zero.
peak_rss() {
  /usr/bin/time -f %M -o "$tmp/rss" "$@" >/dev/null 2>"$tmp/err" || return 1
  tail -n1 "$tmp/rss"
}

# CPU milliseconds (user + sys) of one run of the command.
cpu_ms() {
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>"$tmp/err"; } 2>&1 ) || return 1
  awk '{ printf "%d", ($1 + $2) * 1000 + 0.5 }' <<<"$t"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# The failed command's first message (it names the model), or `$1`.
reason() { grep -m1 -v '^$' "$tmp/err" | cut -c1-160 || echo "$1"; }

echo "median CPU time (user + sys) per process over $rounds interleaved runs; peak RSS of one run"
echo
if ((with_peer)); then
  printf '| %-34s | %11s | %11s | %11s | %13s | %13s |\n' model "qelm CPU ms" "peer CPU ms" "qelm / peer" \
    "qelm peak RSS" "peer peak RSS"
  echo "|------------------------------------|------------:|------------:|------------:|--------------:|--------------:|"
else
  printf '| %-34s | %11s | %13s |\n' model "qelm CPU ms" "qelm peak RSS"
  echo "|------------------------------------|------------:|--------------:|"
fi

notes=()
for model in "${models[@]}"; do
  name=$(basename "$model")
  ours=("$qelmc" "$model" -o /dev/null)
  theirs=("$peer" "$model")
  # The RSS run is also the warm-up: file cache and shared libraries.
  if ! our_rss=$(peak_rss "${ours[@]}"); then
    notes+=("$(reason "qelmc failed on $name without a message")")
    printf '| %-34s | %11s |\n' "$name" failed
    continue
  fi
  peer_ok=$with_peer
  if ((peer_ok)) && ! peer_rss=$(peak_rss "${theirs[@]}"); then
    notes+=("$(reason "peer_optimise failed on $name without a message")")
    peer_ok=0
  fi
  our_times=()
  peer_times=()
  for ((r = 0; r < rounds; r++)); do
    # Take turns at going first.
    order=(ours theirs)
    ((r % 2)) && order=(theirs ours)
    for side in "${order[@]}"; do
      if [ "$side" = ours ]; then
        # Was compiled above; a failure now is worth stopping for.
        ms=$(cpu_ms "${ours[@]}") || { reason "qelmc failed on $name" >&2; exit 1; }
        our_times+=("$ms")
      elif ((peer_ok)); then
        ms=$(cpu_ms "${theirs[@]}") || { reason "peer_optimise failed on $name" >&2; exit 1; }
        peer_times+=("$ms")
      fi
    done
  done
  our_ms=$(printf '%s\n' "${our_times[@]}" | median)
  if ((with_peer)); then
    if ((peer_ok)); then
      peer_ms=$(printf '%s\n' "${peer_times[@]}" | median)
      ratio=$(awk -v a="$our_ms" -v b="$peer_ms" 'BEGIN { print (b > 0) ? sprintf("%.2f", a / b) : "-" }')
      printf '| %-34s | %11s | %11s | %11s | %13s | %13s |\n' "$name" "$our_ms" "$peer_ms" "$ratio" \
        "$(mib "$our_rss")" "$(mib "$peer_rss")"
    else
      printf '| %-34s | %11s | %11s | %11s | %13s | %13s |\n' "$name" "$our_ms" failed - "$(mib "$our_rss")" -
    fi
  else
    printf '| %-34s | %11s | %13s |\n' "$name" "$our_ms" "$(mib "$our_rss")"
  fi
done
for note in "${notes[@]}"; do
  printf '\n%s' "$note"
done
((${#notes[@]})) && echo
exit 0
