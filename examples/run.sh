#!/usr/bin/env bash
# Builds morvane and zelkin (release, without the tests) and compares the
# example read sets with the default k = 32: set A is reads/a1.fq and
# reads/a2.fq, set B reads/b1.fq.gz and reads/b2.fq. Results, the log and
# the JSON summary go to a fresh examples/out/; then zelkin negates one of
# the vector files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --user

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/user -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF -DMORVANE_BENCH=OFF >/dev/null
cmake --build build/user -j "$jobs" --target morvane zelkin >/dev/null

rm -rf examples/out
mkdir -p examples/out
build/user/src/driver/morvane \
  -a examples/reads/a1.fq -a examples/reads/a2.fq \
  -b examples/reads/b1.fq.gz -b examples/reads/b2.fq \
  -o examples/out -l examples/out --summary examples/out/summary.json

echo
echo "== examples/out/"
ls -l examples/out
echo
echo "== log file"
cat examples/out/*.log
echo
echo "== zelkin: the vector of the reads of a1.fq not found in B (NOT of its vector)"
build/user/src/zelkin/zelkin examples/out/a1.fq_in_b1.fq.gz-b2.fq.bv examples/out/a1_not_in_b.bv -n
head -c 200 examples/out/a1_not_in_b.bv | head -2
echo
echo "== morvane --extract: the reads of a1.fq not found in B, as a file"
build/user/src/driver/morvane --extract -a examples/reads/a1.fq,examples/out/a1_not_in_b.bv -o examples/out
echo "examples/out/a1_not_in_b.fq holds the reads of a1.fq not found in B:" \
  "$(grep -c '' examples/out/a1_not_in_b.fq | awk '{print $1 / 4}') reads; the first one:"
head -4 examples/out/a1_not_in_b.fq
