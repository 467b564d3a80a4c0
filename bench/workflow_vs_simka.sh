#!/usr/bin/env bash
# Times the all-against-all workflow against Simka and against a plain serial
# loop of morvane runs, on the first N samples of a sample folder made by
# make-samples.sh (columns sample, files), side by side in one run.
#
# Usage: bench/workflow_vs_simka.sh SAMPLE_DIR OUT_DIR [N...]
#   SAMPLE_DIR  holds samples.tsv (e.g. samples-16-500000/)
#   OUT_DIR     scratch folder for the runs (emptied first)
#   N...        sample counts (default: 8)
# Environment: K (31), THREADS per job (1; a list such as "1 3" times the
#   workflow once for each), PARTNERS most partners per job (the config's
#   default; a list times each with each THREADS), CORES (nproc), LOOP=1 to also time the serial
#   loop of morvane runs (read files written, all cores), LOOP_NO_READS=1 the
#   same loop with --no-reads, both only for LOOP_AT samples (8), SIMKA=0 to
#   skip Simka (which takes one file per sample).
# Prints one table row per tool and N: wall s, CPU s, peak RSS MB of the
# largest process, and, for the workflow, the greatest difference between
# its matrix and the scores of the serial loop when both ran.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src=$1 out=$2; shift 2
counts=("${@:-8}")
k=${K:-31} threads=(${THREADS:-1}) partners=(${PARTNERS:-default}) cores=${CORES:-$(nproc)}
morvane=${MORVANE:-$here/build/release/src/driver/morvane}
[ -x "$morvane" ] || { echo "build morvane first: $morvane" >&2; exit 1; }
rm -rf "$out" && mkdir -p "$out"

timed() {  # timed LABEL N CMD... : one row of the table
    local label=$1 n=$2; shift 2
    local log="$out/log-$n-${label//[^a-z0-9]/_}"
    /usr/bin/time -o "$out/time" -f '%e %U %S %M' "$@" > "$log" 2>&1 ||
        { tail -n 20 "$log" >&2; echo "FAILED: $label $n" >&2; exit 1; }
    read -r wall user sys rss < "$out/time"
    printf '| %s | %d | %.1f | %.1f | %d |\n' "$label" "$n" "$wall" \
        "$(echo "$user + $sys" | bc)" $((rss / 1024))
}

echo "| tool | samples | wall s | CPU s | peak RSS MB |"
echo "|---|---:|---:|---:|---:|"
for n in "${counts[@]}"; do
    d=$out/n$n && mkdir -p "$d"
    head -n $((n + 1)) "$src/samples.tsv" > "$d/samples.tsv"
    tail -n +2 "$d/samples.tsv" | awk -F'\t' '{print $1 ": " $2}' > "$d/simka.txt"
    tail -n +2 "$d/samples.tsv" | cut -f2 | tr ';' '\n' | while IFS= read -r f; do cat "$f"; done > /dev/null

    for t in "${threads[@]}"; do
        for p in "${partners[@]}"; do
            rm -rf "$d/wf"
            extra=() label="workflow, $t thread(s) per job"
            [ "$p" = default ] || { extra=(partners="$p"); label="$label, $p partners"; }
            timed "$label" "$n" snakemake -s "$here/workflow/Snakefile" -c "$cores" \
                --directory "$d/wf" --quiet all --config samples="$d/samples.tsv" k="$k" threads="$t" \
                morvane="$morvane" "${extra[@]}"
        done
    done

    if [ "${SIMKA:-1}" = 1 ]; then
        timed simka "$n" simka -in "$d/simka.txt" -out "$d/simka" -out-tmp "$d/simka-tmp" \
            -kmer-size "$k" -abundance-min 1 -nb-cores "$cores"
        rm -rf "$d/simka-tmp"
    fi

    loops=()
    [ "$n" = "${LOOP_AT:-8}" ] && loops=(${LOOP:+reads} ${LOOP_NO_READS:+no-reads})
    for mode in "${loops[@]}"; do
        # One morvane run per pair, one after the other, each on every core.
        python3 - "$d/samples.tsv" "$morvane" "$k" "$d/loop-$mode" "$mode" > "$d/loop-$mode.sh" <<'EOF'
import shlex, sys
sheet, morvane, k, out, mode = sys.argv[1:]
rows = [l.split("\t") for l in open(sheet).read().splitlines()[1:]]
print("set -e")
# As the workflow: the later sample of the sheet is set A.
for j, (a, fa) in enumerate(rows):
    for b, fb in rows[:j]:
        o = "%s/%s-%s" % (out, a, b)
        args = [morvane] + sum((["-a", f] for f in fa.split(";")), []) + \
               sum((["-b", f] for f in fb.split(";")), []) + ["-k", k, "-o", o, "-l", o]
        args += ["--no-reads"] if mode == "no-reads" else []
        print("mkdir -p %s && %s 2> %s" % (shlex.quote(o), " ".join(map(shlex.quote, args)),
                                           shlex.quote(o + "/stderr")))
EOF
        timed "loop ($mode)" "$n" bash "$d/loop-$mode.sh"
    done

    # Every cell of the workflow's matrix against the score printed by the loop.
    for mode in "${loops[@]}"; do
        python3 - "$d/wf/results/matrix.tsv" "$d/loop-$mode" <<'EOF'
import os, re, sys
rows = [l.split("\t") for l in open(sys.argv[1]).read().splitlines()]
names = rows[0][1:]
bad = 0
for i, a in enumerate(names):
    for j in range(i + 1, len(names)):
        text = open(os.path.join(sys.argv[2], "%s-%s" % (names[j], a), "stderr")).read()
        printed = re.search(r"Similarity score between .*: (\S+)%", text).group(1)
        bad += rows[1 + i][1 + j] != printed
print("matrix cells differing from %s: %d" % (os.path.basename(sys.argv[2]), bad), file=sys.stderr)
EOF
    done
done
