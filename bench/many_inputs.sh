#!/usr/bin/env bash
# Many compressed inputs at once: set A as LANES gzip files (A.fq of the data
# folder cut into equal parts, as a sequencer's lanes), set B as B.fq.gz;
# wall time, the opening of the inputs (until the report's "filter reads"
# line) and peak memory of one run per build, side by side, with a small
# bitmap so that what the inputs hold shows in the peak. RUNS=n repeats the
# round of builds; OPEN_ONLY=1 ends each run once its inputs are open and
# reports only that time.
#
#   bash bench/many_inputs.sh DATA_DIR [BUILD_DIR ...]
#
# LANES=40 by default; K=25 (a 16 MiB bitmap); the lanes are made once in
# WORK (default /tmp/morvane_lanes) with pigz -6.
set -euo pipefail
data=${1:?usage: many_inputs.sh DATA_DIR [BUILD_DIR ...]}
shift
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build/release)
for i in "${!builds[@]}"; do builds[$i]=$(cd "${builds[$i]}" && pwd); done
lanes=${LANES:-40}
k=${K:-25}
work=${WORK:-/tmp/morvane_lanes}
[ -x /usr/bin/time ] || bash "$(dirname "$0")/../scripts/deps.sh" time
command -v pigz >/dev/null || bash "$(dirname "$0")/../scripts/deps.sh" pigz

if [ "$(cat "$work/made" 2>/dev/null)" != "$lanes $(stat -c %s "$data/A.fq")" ]; then
    rm -rf "$work" && mkdir -p "$work"
    records=$(($(wc -l <"$data/A.fq") / 4))
    per=$(((records + lanes - 1) / lanes))
    # Short names: the result names join them all.
    split -d -a 2 -l $((per * 4)) "$data/A.fq" "$work/a"
    for f in "$work"/a[0-9][0-9]; do pigz -6 -c "$f" >"$f.gz" && mv "$f.gz" "$f"; done
    echo "$lanes $(stat -c %s "$data/A.fq")" >"$work/made"
fi
args=()
for f in "$work"/a[0-9][0-9]; do args+=(-a "$f"); done

# Runs the command with standard error to the file given first; prints the
# seconds until the line that starts the filter (and, with OPEN_ONLY, ends
# the command there).
opening() {
    python3 - "$@" <<'PY'
import os, subprocess, sys, time
t0 = time.time()
p = subprocess.Popen(sys.argv[2:], stderr=subprocess.PIPE)
opened = None
with open(sys.argv[1], "wb") as err:
    for line in p.stderr:
        if opened is None and line.startswith(b"filter reads"):
            opened = time.time() - t0
            if os.environ.get("OPEN_ONLY"):
                p.kill()
                p.wait()
                print("%.2f" % opened)
                sys.exit(0)
        err.write(line)
rc = p.wait()
if rc == 0:
    print("%.2f" % (opened or 0))
sys.exit(rc)
PY
}

printf "%-40s %6s %8s %8s %12s %6s\n" build lanes open_s wall_s peak_rss_MB load
for run in $(seq "${RUNS:-1}"); do
    for b in "${builds[@]}"; do
        out=$(mktemp -d)
        load=$(cut -d' ' -f1 /proc/loadavg)
        cmd=("$b/src/driver/morvane" "${args[@]}" -b "$data/B.fq.gz" -k "$k" -o "$out" -l "$out")
        if [ -n "${OPEN_ONLY:-}" ]; then
            open_s=$(opening "$out/err" "${cmd[@]}") || { tail -3 "$out/err"; exit 1; }
            wall=- rss=0
        else
            open_s=$(opening "$out/err" /usr/bin/time -f "%e %M" -o "$out/time" "${cmd[@]}") ||
                { tail -3 "$out/err"; exit 1; }
            read -r wall rss <"$out/time"
        fi
        printf "%-40s %6s %8s %8s %12s %6s\n" "$b" "$lanes" "$open_s" "$wall" "$((rss / 1024))" "$load"
        rm -rf "$out"
    done
done
