#!/usr/bin/env bash
# Two tables of k and t, read from the run summaries; each prints Markdown.
#
#   bench/kt_table.sh A.fq B.fq [k...]
# The similarity score of two read sets for a grid of k (-k) and hit
# thresholds (-t). Default k: 15 19 21 25 27 31 32; t: 1 2 3 4.
#
#   bench/kt_table.sh --chance [GC...]
# The chance score: for each GC share (default 0.5 0.7), read length
# (LENGTHS, default 100 150 250) and k (KS, default 21 to 32), the largest
# set, in reads a side, whose score against an unrelated set of random reads
# of the same composition stays under LIMIT points (default 1), at t = 2.
# Sizes double from START (default 5000) up to CAP (default 2560000); each k
# starts from the size the k before it held, since a larger k holds at least
# as much. A cell "≥ CAP" held at the cap. The sets are one-line FASTA from
# bench/random_reads.py (seeds 1 and 2), cut to each size; WORK (default a
# temporary folder) holds them, and the runs are logged to stderr.
#
# Both run with --no-reads and the default filter; MORVANE (default
# build/release/src/driver/morvane) is the program, MORVANE_OPTS extra
# options for every run (--threads 4, say).
set -euo pipefail
# The sets of the grid, found before the script moves to the tree's root.
[ "${1:-}" = --chance ] || { A=$(realpath "$1"); B=$(realpath "$2"); }
cd "$(dirname "$0")/.."
morvane=$(realpath "${MORVANE:-build/release/src/driver/morvane}")
read -r -a opts <<< "${MORVANE_OPTS:-}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

score_of() {  # score of one run: A B k t
  "$morvane" -a "$1" -b "$2" -k "$3" -t "$4" -o "$scratch" -l "$scratch" --no-reads \
    --no-progress --summary "$scratch/s.json" "${opts[@]}" 2>/dev/null
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["score"]; print("nan" if s is None else s)' \
    "$scratch/s.json"
}

grid_table() {
  local a=$1 b=$2
  shift 2
  local ks=("$@") ts=(1 2 3 4)
  [ ${#ks[@]} -gt 0 ] || ks=(15 19 21 25 27 31 32)
  printf '| k \\ t |'
  for t in "${ts[@]}"; do printf ' %s |' "$t"; done
  printf '\n|---|'
  for _ in "${ts[@]}"; do printf -- '---|'; done
  printf '\n'
  for k in "${ks[@]}"; do
    printf '| %s |' "$k"
    for t in "${ts[@]}"; do
      printf ' %s |' "$(score_of "$a" "$b" "$k" "$t" | awk '$1 == "nan" {print; next} {printf "%.1f %%", $1}')"
    done
    printf '\n'
  done
}

cut_set() {  # the first N reads of a one-line FASTA: full N out
  [ -s "$3" ] || head -n $((2 * $2)) "$1" > "$3"
}

under_limit() {  # score < LIMIT ?
  awk -v s="$1" -v l="$limit" 'BEGIN { exit !(s != "nan" && s + 0 < l + 0) }'
}

chance_column() {  # one GC share and read length: "k held score_at_held" lines
  local gc=$1 len=$2 n held k s
  local full_a=$work/r${gc}_${len}_a.fa full_b=$work/r${gc}_${len}_b.fa
  [ -s "$full_a" ] || bench/random_reads.py "$cap" "$len" "$gc" 1 > "$full_a"
  [ -s "$full_b" ] || bench/random_reads.py "$cap" "$len" "$gc" 2 > "$full_b"
  n=$start
  for k in "${ks[@]}"; do
    held=0 s= heldscore=-
    while :; do
      cut_set "$full_a" "$n" "$work/a.$n.fa"
      cut_set "$full_b" "$n" "$work/b.$n.fa"
      s=$(score_of "$work/a.$n.fa" "$work/b.$n.fa" "$k" 2)
      echo "gc $gc length $len k $k reads $n score $s" >&2
      if under_limit "$s"; then
        held=$n heldscore=$s
        [ "$n" -lt "$cap" ] || break
        n=$((2 * n > cap ? cap : 2 * n))
      else
        [ "$held" -eq 0 ] && [ "$n" -gt 1 ] || break
        n=$((n / 2))  # the start was already too many: go down
      fi
    done
    echo "$k $held $heldscore $n $s"
    [ "$held" -gt 0 ] && n=$held
  done
  rm -f "$work"/a.*.fa "$work"/b.*.fa
}

chance_table() {
  local gcs=("$@")
  [ ${#gcs[@]} -gt 0 ] || gcs=(0.5 0.7)
  local lengths=(${LENGTHS:-100 150 250})
  ks=(${KS:-21 22 23 24 25 26 27 28 29 30 31 32})
  start=${START:-5000} cap=${CAP:-2560000} limit=${LIMIT:-1}
  work=${WORK:-$scratch}
  mkdir -p "$work"
  local gc len col=0
  for gc in "${gcs[@]}"; do
    for len in "${lengths[@]}"; do
      chance_column "$gc" "$len" | awk -v cap="$cap" '{
          cell = ($2 == 0) ? "none" : ($2 == cap ? "≥ " $2 : $2)
          print $1, cell}' > "$scratch/col$col"
      col=$((col + 1))
    done
  done
  printf '| k |'
  for gc in "${gcs[@]}"; do for len in "${lengths[@]}"; do
    printf ' %s %% GC, %s b |' "$(awk -v g="$gc" 'BEGIN{print g * 100}')" "$len"; done; done
  printf '\n|---|'
  for ((i = 0; i < col; i++)); do printf -- '---|'; done
  printf '\n'
  for k in "${ks[@]}"; do
    printf '| %s |' "$k"
    for ((i = 0; i < col; i++)); do printf ' %s |' "$(awk -v k="$k" '$1 == k {sub(/^[^ ]+ /, ""); print}' "$scratch/col$i")"; done
    printf '\n'
  done
}

if [ "${1:-}" = --chance ]; then
  shift
  chance_table "$@"
else
  grid_table "$A" "$B" "${@:3}"
fi
