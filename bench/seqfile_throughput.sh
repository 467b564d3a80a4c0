#!/usr/bin/env bash
# Streaming throughput of the sequence-file kinds beside cat and zcat on the
# same files, in the same run.
#   bench/seqfile_throughput.sh [DATA_DIR] [READS]
# Builds the release tree build/seqfile if needed, generates the data once
# (READS reads of 150 bases, default 2,000,000) and prints a table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-/tmp/seqfile_bench_data}
reads=${2:-2000000}
build=$root/build/seqfile

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target seqfile_bench >/dev/null
bench=$build/bench/seqfile_bench

if [ ! -s "$data/bench.fa.gz" ] || [ "$(cat "$data/reads" 2>/dev/null)" != "$reads" ]; then
  echo "generating $reads reads in $data"
  "$bench" --generate "$data" "$reads"
  echo "$reads" > "$data/reads"
fi

# Warm the page cache so every row reads from memory.
cat "$data"/bench.* > /dev/null

seconds() {  # wall time of a command, output discarded
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
mb() { echo "$(stat -c %s "$1") / 1000000" | bc -l; }

echo
echo "== seqfile_bench (open+count, then one get_next_read pass)"
"$bench" "$data/bench.fq" "$data/bench.fq.gz" "$data/bench.fa" "$data/bench.fa.gz"

echo
echo "== reference tools on the same files (content MB/s)"
printf '%-22s %8s %10s\n' tool seconds "MB/s"
for f in bench.fq bench.fa; do
  s=$(seconds cat "$data/$f")
  printf '%-22s %8.2f %10.1f\n' "cat $f" "$s" "$(echo "$(mb "$data/$f") / $s" | bc -l)"
done
for f in bench.fq bench.fa; do
  s=$(seconds zcat "$data/$f.gz")
  printf '%-22s %8.2f %10.1f\n' "zcat $f.gz" "$s" "$(echo "$(mb "$data/$f") / $s" | bc -l)"
done
