#!/usr/bin/env bash
# Strain-level recall with and without --mates: paired reads of a genome
# against paired reads of a strain diverged from it by substitutions, so
# every read comes from an organism present in both and the right score is
# 100 %. Prints a Markdown table of the score for each divergence and t,
# each set's four mates compared as single reads, with --mates either and
# with --mates both.
#   bench/strain_mates.sh GENOME.fa [MORVANE]
# Env: DIVERGENCES (default 0.01 0.03 0.05), TS (default 2 3 4), COVERAGE
# (default 4, per set), K (default 32), MORVANE_OPTS extra options.
# Reads: art_illumina -ss HS25 -p, 150 bases, fragments of 400 ± 30,
# seeds 1 (the genome) and 2 (the strain); strains: bench/mutate_genome.py
# with seed 7.
set -euo pipefail
genome=$(realpath "$1")
morvane=${2:+$(realpath "$2")}
cd "$(dirname "$0")/.."
morvane=${morvane:-$(realpath build/release/src/driver/morvane)}
read -r -a opts <<< "${MORVANE_OPTS:-}"
divergences=(${DIVERGENCES:-0.01 0.03 0.05})
ts=(${TS:-2 3 4})
coverage=${COVERAGE:-4}
k=${K:-32}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

simulate() {  # genome prefix seed
  art_illumina -ss HS25 -p -l 150 -f "$coverage" -m 400 -s 30 -rs "$3" -na -q -i "$1" -o "$2" > /dev/null
}

score() {  # A1 A2 B1 B2 t [--mates RULE]
  "$morvane" -a "$1" -a "$2" -b "$3" -b "$4" -k "$k" -t "$5" "${@:6}" -o "$work" -l "$work" --no-reads \
    --no-progress --summary "$work/s.json" "${opts[@]}" 2>/dev/null
  python3 -c 'import json,sys; print("%.1f %%" % json.load(open(sys.argv[1]))["score"])' "$work/s.json"
}

simulate "$genome" "$work/g_R" 1
printf '| divergence | t | mates as single reads | --mates either | --mates both |\n|---|---|---|---|---|\n'
for d in "${divergences[@]}"; do
  bench/mutate_genome.py "$genome" "$d" 7 > "$work/strain.fa"
  simulate "$work/strain.fa" "$work/s_R" 2
  for t in "${ts[@]}"; do
    set -- "$work/g_R1.fq" "$work/g_R2.fq" "$work/s_R1.fq" "$work/s_R2.fq"
    printf '| %s %% | %s | %s | %s | %s |\n' "$(awk -v d="$d" 'BEGIN{print d * 100}')" "$t" \
      "$(score "$@" "$t")" "$(score "$@" "$t" --mates either)" "$(score "$@" "$t" --mates both)"
  done
done
