#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds the launcher (warnings as errors),
# runs every test, builds and checks the Debian package (under umask 000), gives each fuzz
# target a short run, then runs every test again in a separate AddressSanitizer +
# UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

echo "== build (warnings as errors)"
cmake -S . -B build -G Ninja -DTARNWICK_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== Debian package"
# Packed under the most permissive umask: the package's owners and modes must not follow it.
(umask 000 && scripts/package.sh)

echo "== fuzz smoke run"
scripts/fuzz.sh "${TARNWICK_FUZZ_SECONDS:-20}"

echo "== build with ASan + UBSan"
cmake -S . -B build-asan -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests under ASan + UBSan"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")
