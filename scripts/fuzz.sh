#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a set time.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_FUZZ=ON -DTARNWICK_WERROR=ON >/dev/null
targets=(envelope manifest release json info_plist zip lettering)
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"
for target in "${targets[@]}"; do
  corpus="build-fuzz/corpus/${target}"
  mkdir -p "$corpus"
  echo "== fuzz_${target}: ${seconds}s"
  build-fuzz/fuzz/fuzz_${target} -max_total_time="$seconds" -print_final_stats=1 -max_len=65536 \
    "$corpus" "fuzz/seeds/${target}" 2>&1 | grep -E 'stat::number_of_executed_units|Done|ERROR|SUMMARY' || true
  # libFuzzer exits non-zero on a crash; the pipe above hides that, so look for artefacts.
  found=$(compgen -G "crash-*"; compgen -G "leak-*"; compgen -G "timeout-*"; compgen -G "oom-*") || true
  if [ -n "$found" ]; then
    echo "fuzz_${target} found failing inputs:" $found
    exit 1
  fi
done
