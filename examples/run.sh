#!/usr/bin/env bash
# Builds morvane (release) and compares the example read sets with the
# default k = 32: set A is reads/a1.fq and reads/a2.fq, set B reads/b1.fq.gz
# and reads/b2.fq. Results and the log go to a fresh examples/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target morvane >/dev/null

rm -rf examples/out
mkdir -p examples/out
build/release/src/driver/morvane \
  -a examples/reads/a1.fq -a examples/reads/a2.fq \
  -b examples/reads/b1.fq.gz -b examples/reads/b2.fq \
  -o examples/out -l examples/out

echo
echo "== examples/out/"
ls -l examples/out
echo
echo "== log file"
cat examples/out/*.log
