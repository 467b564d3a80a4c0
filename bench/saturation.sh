#!/usr/bin/env bash
# How full the index gets, and what chance matches do to the score: one run
# per k and per depth (-m reads of each file) on a related pair and an
# unrelated pair of samples; prints a Markdown table of the score and of the
# chance of pass 1 the summary gives (blank: under 1 %).
#   bench/saturation.sh RELATED_A RELATED_B UNRELATED_A UNRELATED_B [MORVANE]
# Depths: 50000 200000 500000; k: 21 25 27 31; t = 2, the default filter,
# --no-reads, every core.
set -euo pipefail
cd "$(dirname "$0")/.."
ra=$(realpath "$1"); rb=$(realpath "$2"); ua=$(realpath "$3"); ub=$(realpath "$4")
morvane=$(realpath "${5:-build/release/src/driver/morvane}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
depths=(${DEPTHS:-50000 200000 500000})
ks=(${KS:-21 25 27 31})

cell() {  # score and pass-1 chance of one run (run anyway: a run predicted to mislead is the point)
  "$morvane" -a "$1" -b "$2" -k "$3" -m "$4" -o "$work" -l "$work" --no-reads --no-progress --run-anyway \
    --summary "$work/s.json" 2> "$work/err" || true
  local score chance
  score=$(sed -n 's/^Similarity score between .*: \(.*\)%$/\1/p' "$work/err")
  chance=$(python3 -c 'import json, sys; c = json.load(open(sys.argv[1]))["passes"][0]["false_match"]; print("%.3g" % c if c > 0.01 else "")' "$work/s.json")
  printf ' %.2f %%%s |' "$score" "${chance:+ (chance $chance)}"
}

printf '| reads per set | k | related | unrelated |\n|---|---|---|---|\n'
for m in "${depths[@]}"; do
  for k in "${ks[@]}"; do
    printf '| %s | %s |' "$m" "$k"
    cell "$ra" "$rb" "$k" "$m"
    cell "$ua" "$ub" "$k" "$m"
    printf '\n'
  done
done
