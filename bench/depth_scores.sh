#!/usr/bin/env bash
# The score of pairs of read sets at equal depths (--depth N), with each
# side's containment: the share of its valid reads kept (kept / valid, from
# --scores). Prints a Markdown table.
#   bench/depth_scores.sh A1 B1 [A2 B2 ...]
# Env: DEPTHS (default 25000 50000 100000 200000 500000), MORVANE (default
# build/release/src/driver/morvane), MORVANE_OPTS extra options (-k,
# --threads, ...). Runs with --no-reads and the default filter; the default
# seed.
set -euo pipefail
sets=()
for f in "$@"; do sets+=("$(realpath "$f")"); done
cd "$(dirname "$0")/.."
morvane=$(realpath "${MORVANE:-build/release/src/driver/morvane}")
read -r -a opts <<< "${MORVANE_OPTS:-}"
depths=(${DEPTHS:-25000 50000 100000 200000 500000})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '| A | B | --depth | score | A found in B | B found in A |\n|---|---|---|---|---|---|\n'
set -- "${sets[@]}"
while [ $# -ge 2 ]; do
  a=$1 b=$2
  shift 2
  for d in "${depths[@]}"; do
    "$morvane" -a "$a" -b "$b" --depth "$d" -o "$work" -l "$work" --no-reads --no-progress \
      --scores "$work/t.tsv" "${opts[@]}" 2>/dev/null
    awk -F'\t' -v a="${a##*/}" -v b="${b##*/}" -v d="$d" 'NR == 2 {
        printf "| %s | %s | %s | %s %% | %.1f %% of %d | %.1f %% of %d |\n", a, b, d, $3,
               100 * $5 / $4, $4, 100 * $7 / $6, $6 }' "$work/t.tsv"
  done
done
