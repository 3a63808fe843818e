#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its measurements and a ratio line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target records_bench tree_bench net_bench update_bench
for bench in records_bench tree_bench net_bench update_bench; do
  echo "== ${bench}"
  build/bench/${bench} 2>/dev/null | grep -v -E '^(DL%|--  )'
done
