#!/usr/bin/env bash
# Peak memory of a morvane run against what it must hold: the presence
# bitmap of 2^(k-1) bytes and the boolean vectors (one bit per read per
# file; each file keeps its own valid set and its set keeps one mark vector
# for it, plus the copy that apply_bv makes).
#   bench/memory.sh [READS] [K...]
# READS reads of 150 bases per side (default 1,000,000), generated once into
# /tmp/morvane_memory (A plain FASTA, B gzip FASTQ, every other read of B
# taken from A's genome, the rest from an unrelated one);
# one run per k (default 32 and 27) under /usr/bin/time -v, with THREADS
# threads (default: all), beside what morvane --plan says such a run needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reads=${1:-1000000}
shift || true
ks=("$@")
[ ${#ks[@]} -gt 0 ] || ks=(32 27)
data=/tmp/morvane_memory
build=$root/build/release

[ -x /usr/bin/time ] || bash "$root/scripts/deps.sh" time
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target morvane >/dev/null
morvane=$build/src/driver/morvane

if [ "$(cat "$data/reads" 2>/dev/null)" != "$reads" ]; then
  echo "generating 2 x $reads reads of 150 bases in $data"
  rm -rf "$data" && mkdir -p "$data"
  python3 - "$data" "$reads" <<'PY'
import os, random, sys
folder, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
to_bases = bytes(b"ACGT"[i % 4] for i in range(256))
genome = os.urandom(n * 40 + 1000).translate(to_bases)
other = os.urandom(n * 40 + 1000).translate(to_bases)  # shares nothing with A
with open(os.path.join(folder, "a.fa"), "wb") as fa, open(os.path.join(folder, "b.fq"), "wb") as fq:
    quality = b"I" * 150
    for i in range(n):
        s = rng.randrange(len(genome) - 150)
        read = genome[s:s + 150]
        fa.write(b">a%d\n%s\n" % (i, read))
        if i % 2:
            s = rng.randrange(len(other) - 150)
            read = other[s:s + 150]
        fq.write(b"@b%d\n%s\n+\n%s\n" % (i, read, quality))
PY
  gzip -1 "$data/b.fq"
  echo "$reads" > "$data/reads"
fi

vector_bytes=$(( 2 * 3 * (reads / 8 + 1) ))
threads=${THREADS:-$(nproc)}
printf '\n%-4s %14s %14s %14s %14s %10s %14s\n' k "peak RSS" "2^(k-1)" "vectors" "other" "wall" "--plan"
for k in "${ks[@]}"; do
  out=$(mktemp -d)
  log=$out/time.txt
  /usr/bin/time -v -o "$log" "$morvane" -a "$data/a.fa" -b "$data/b.fq.gz" -k "$k" -o "$out" -l "$out" \
    --threads "$threads" \
    >/dev/null 2>"$out/stderr.txt" || { tail -5 "$out/stderr.txt"; exit 1; }
  rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  rss=$(( rss_kb * 1024 ))
  bitmap=$(( 1 << (k - 1) ))
  mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
  plan=$("$morvane" --plan -k "$k" --threads "$threads" 2>/dev/null | awk -F': ' '/"mem_mb"/ {print $2}')
  printf '%-4s %14s %14s %14s %14s %10s %14s\n' "$k" "$(mib $rss)" "$(mib $bitmap)" "$(mib $vector_bytes)" \
    "$(mib $(( rss - bitmap - vector_bytes )))" "$wall" "$plan MiB"
  grep -E '^Similarity' "$out/stderr.txt" | sed 's/^/     /'
  rm -rf "$out"
done
