#!/usr/bin/env bash
# Builds morvane and zelkin (release), writes six small samples into
# workflow/example/reads/ and runs the all-against-all workflow on them with
# every core: 15 comparisons, then the matrices, the tree, the warnings and
# the report in workflow/example/results/.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target morvane zelkin >/dev/null

python3 workflow/scripts/make_samples.py workflow/example/reads example
rm -rf workflow/example/results
# k 21: the example's reads are few, and a bitmap of 1 MiB is enough.
snakemake -s workflow/Snakefile -c all --directory workflow/example --quiet all \
  --config samples=samples.tsv k=21 threads=2 morvane="$PWD/build/release/src/driver/morvane" \
  zelkin="$PWD/build/release/src/zelkin/zelkin"

echo
echo "== workflow/example/results/matrix.tsv"
cat workflow/example/results/matrix.tsv
echo
echo "matrix:      workflow/example/results/matrix.tsv"
echo "containment: workflow/example/results/containment.tsv"
echo "distance:    workflow/example/results/distance.tsv, distance.phylip"
echo "tree:        workflow/example/results/tree.nwk"
echo "warnings:    workflow/example/results/warnings.tsv"
if [ -e workflow/example/results/report.html ]; then
  echo "report:      workflow/example/results/report.html"
fi
echo "MultiQC:     multiqc workflow/example/results"
