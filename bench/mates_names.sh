#!/usr/bin/env bash
# The cost of the mates' name check: a run of two gzip sets of two mates
# each, with and without --mates both, for several morvane binaries side by
# side, one run after the other in alternation (k = 31, --no-reads).
#
#   bash bench/mates_names.sh SAMPLES_DIR MORVANE [MORVANE ...]
#
# SAMPLES_DIR holds S01.fq.gz and S04.fq.gz (the benchmark's samples); each
# is split into two mates, records alternating between _1 and _2, renamed
# S01.mN/1 and S01.mN/2 so that the mates' names agree. ROUNDS=n repeats
# the alternation (default 3); WORK=dir keeps the split files between calls;
# PLAIN=1 runs on the mates uncompressed; FASTA=1 on the mates as FASTA
# (gzip, or plain with PLAIN=1).
# Prints one line per run: binary, mode, the wall seconds until the filter
# begins (the opening: counts and checks), the run's wall and user seconds;
# then checks
# that every binary wrote the same vector files and report (times masked).
set -euo pipefail
samples=${1:?usage: mates_names.sh SAMPLES_DIR MORVANE [MORVANE ...]}
shift
bins=("$@")
[ ${#bins[@]} -gt 0 ] || { echo "name at least one morvane binary" >&2; exit 2; }
rounds=${ROUNDS:-3}
work=${WORK:-$(mktemp -d)}
mkdir -p "$work"

for s in S01 S04; do
    [ -s "$work/${s}_2.fq.gz" ] && continue
    zcat "$samples/$s.fq.gz" | awk -v s="$s" -v dir="$work" '
        { r = int((NR - 1) / 4); mate = r % 2 + 1
          if ((NR - 1) % 4 == 0) $0 = "@" s ".m" int(r / 2) "/" mate
          print > (dir "/" s "_" mate ".fq") }'
    for m in 1 2; do pigz -f -p 4 "$work/${s}_$m.fq"; done
done
# FASTA=1: the mates as FASTA, header and sequence lines of each record.
kind=fq
if [ "${FASTA:-0}" = 1 ]; then
    kind=fa
    for f in "$work"/S0[14]_[12].fq.gz; do
        fa=${f%.fq.gz}.fa.gz
        [ -s "$fa" ] || zcat "$f" | awk 'NR % 4 == 1 { print ">" substr($0, 2) } NR % 4 == 2' | pigz -p 4 >"$fa"
    done
fi
# PLAIN=1: the mates uncompressed (counted in slices by several threads).
ext=$kind.gz
if [ "${PLAIN:-0}" = 1 ]; then
    ext=$kind
    for f in "$work"/S0[14]_[12].$kind.gz; do [ -s "${f%.gz}" ] || zcat "$f" >"${f%.gz}"; done
fi
cat "$work"/S0[14]_[12].$ext >/dev/null

run() {  # binary index, mode; every run writes into the same folder
    local bin=${bins[$1]} out="$work/run"
    rm -rf "$out" && mkdir -p "$out"
    local extra=()
    [ "$2" = none ] || extra=(--mates "$2")
    python3 - "$out/report" "$bin" -a "$work/S01_1.$ext" -a "$work/S01_2.$ext" \
        -b "$work/S04_1.$ext" -b "$work/S04_2.$ext" -k 31 --no-reads --no-progress "${extra[@]}" \
        -o "$out" -l "$out" >"$work/time" <<'PY'
import os, subprocess, sys, time
t0 = time.time()
report = open(sys.argv[1], "wb")
p = subprocess.Popen(sys.argv[2:], stderr=subprocess.PIPE)
opened = None
for line in p.stderr:
    report.write(line)
    if opened is None and line.startswith(b"filter reads"):
        opened = time.time() - t0
_, status, usage = os.wait4(p.pid, 0)
wall = time.time() - t0
if status != 0:
    sys.exit("morvane failed")
print(f"{opened:.2f} {wall:.2f} {usage.ru_utime:.2f}")
PY
    printf "%-40s %-5s %6s %6s %6s\n" "$bin" "$2" $(cat "$work/time")
    rm -rf "$work/out$1$2" && mv "$out" "$work/out$1$2"
}

echo "load: $(uptime)"
printf "%-40s %-5s %6s %6s %6s\n" binary mates open wall user
for ((r = 0; r < rounds; ++r)); do
    for mode in none both; do
        for i in "${!bins[@]}"; do run "$i" "$mode"; done
    done
done
echo "load: $(uptime)"

for mode in none both; do
    for i in "${!bins[@]}"; do
        [ "$i" = 0 ] && continue
        for f in "$work/out0$mode"/*.bv "$work/out0$mode"/*.log; do
            cmp -s "$f" "$work/out$i$mode/$(basename "$f")" || echo "DIFFERENT: $mode $(basename "$f")"
        done
        diff <(sed 's/[0-9.]* s$/T s/' "$work/out0$mode/report") \
             <(sed 's/[0-9.]* s$/T s/' "$work/out$i$mode/report") >/dev/null || echo "DIFFERENT: $mode report"
    done
done
echo "outputs compared"
