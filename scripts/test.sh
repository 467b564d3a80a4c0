#!/usr/bin/env bash
# Builds the project twice (release, and AddressSanitizer with
# UndefinedBehaviorSanitizer) and runs every test of both through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
(cd build/release && ctest --output-on-failure -j "$jobs")

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_SANITIZE=ON -DMORVANE_BENCH=OFF \
  -DMORVANE_TESTS=ON >/dev/null
cmake --build build/sanitize -j "$jobs" >/dev/null
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

echo "== fuzz"
bash scripts/fuzz.sh
