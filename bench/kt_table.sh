#!/usr/bin/env bash
# The similarity score of two read sets for a grid of k (-k) and hit
# thresholds (-t), read from the run summaries; prints a Markdown table.
#   bench/kt_table.sh A.fq B.fq [k...]
# Default k: 15 19 21 25 27 31 32; t: 1 2 3 4. Runs with --no-reads, the
# default filter, every core. Needs build/release/src/driver/morvane.
set -euo pipefail
cd "$(dirname "$0")/.."
a=$(realpath "$1")
b=$(realpath "$2")
shift 2
ks=("$@")
[ ${#ks[@]} -gt 0 ] || ks=(15 19 21 25 27 31 32)
ts=(1 2 3 4)
morvane=$PWD/build/release/src/driver/morvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '| k \\ t |'
for t in "${ts[@]}"; do printf ' %s |' "$t"; done
printf '\n|---|'
for _ in "${ts[@]}"; do printf -- '---|'; done
printf '\n'
for k in "${ks[@]}"; do
  printf '| %s |' "$k"
  for t in "${ts[@]}"; do
    "$morvane" -a "$a" -b "$b" -k "$k" -t "$t" -o "$work" -l "$work" --no-reads \
      --summary "$work/s.json" 2>/dev/null
    score=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["score"]; print("%.1f %%" % s if s is not None else "nan")' "$work/s.json")
    printf ' %s |' "$score"
  done
  printf '\n'
done
