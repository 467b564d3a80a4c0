#!/usr/bin/env bash
# Builds the project and runs its tests through ctest: release; the gzip
# tests again in a build without ISA-L; AddressSanitizer with
# UndefinedBehaviorSanitizer (assertions on), every test; then
# ThreadSanitizer, the tests labelled threads; then the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
(cd build/release && ctest --output-on-failure -j "$jobs")

echo "== build without ISA-L (the gzip tests, inflated by zlib alone)"
cmake -S . -B build/no-isal -DCMAKE_BUILD_TYPE=Release -DMORVANE_ISAL=OFF -DMORVANE_BENCH=OFF \
  -DMORVANE_TESTS=ON >/dev/null
cmake --build build/no-isal -j "$jobs" --target gzip_tests >/dev/null
for dir in src/gz src/seqfile src/readset; do
  (cd "build/no-isal/$dir" && ctest --output-on-failure -j "$jobs")
done

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_SANITIZE=ON -DMORVANE_BENCH=OFF \
  -DMORVANE_TESTS=ON >/dev/null
cmake --build build/sanitize -j "$jobs" >/dev/null
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

echo "== thread sanitizer build (the tests labelled threads)"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TSAN=ON -DMORVANE_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target threaded_tests >/dev/null
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" -L threads)

echo "== fuzz"
bash scripts/fuzz.sh
