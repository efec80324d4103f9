#!/usr/bin/env bash
# Builds the consumer against an installed copy of this build tree, then
# against the source tree through add_subdirectory, and runs both. Every
# installed header must compile on its own from the installed tree: a public
# header that includes an uninstalled one fails here.
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
consumer=$source_dir/tests/embedding/consumer

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
include=$work/prefix/include/qelm
headers=0
while IFS= read -r -d '' header; do
  echo "#include \"${header#"$include"/}\"" | ${CXX:-c++} -std=c++17 -fsyntax-only -I"$include" -x c++ - ||
    { echo "installed header ${header#"$include"/} does not compile on its own" >&2; exit 1; }
  headers=$((headers + 1))
done < <(find "$include" -type f -print0)
[ "$headers" -gt 0 ] || { echo "no headers installed in $include" >&2; exit 1; }

cmake -S "$consumer" -B "$work/installed" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/installed" >/dev/null
"$work/installed/consumer"

cmake -S "$consumer" -B "$work/subdir" -DQELM_SOURCE="$source_dir" >/dev/null
cmake --build "$work/subdir" -j2 >/dev/null
"$work/subdir/consumer"
echo "both ways built and ran; $headers installed headers compile on their own"
