#!/usr/bin/env bash
# Builds morvane (release), writes six small samples into
# workflow/example/reads/ and runs the all-against-all workflow on them with
# every core: 15 comparisons, then the matrix, the tree and the heatmap in
# workflow/example/results/.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target morvane >/dev/null

python3 workflow/scripts/make_samples.py workflow/example/reads example
rm -rf workflow/example/results
snakemake -s workflow/Snakefile -c all --directory workflow/example --quiet all \
  --config samples=samples.tsv k=21 threads=2 morvane="$PWD/build/release/src/driver/morvane"

echo
echo "== workflow/example/results/matrix.tsv"
cat workflow/example/results/matrix.tsv
echo
echo "matrix:   workflow/example/results/matrix.tsv"
echo "distance: workflow/example/results/distance.tsv, distance.phylip"
echo "tree:     workflow/example/results/tree.nwk"
echo "heatmap:  workflow/example/results/heatmap.png"
echo "MultiQC:  multiqc workflow/example/results"
