#!/usr/bin/env bash
# Wall time of each stage of one morvane run, read from the moment each line
# of its report appears: opening (counting the files), the filter, the three
# passes and the writing of the results. Several builds side by side, one run
# after the other, on plain and on gzip input.
#
#   bash bench/input_stages.sh DATA_DIR [BUILD_DIR ...]
#
# DATA_DIR holds A.fq, B.fq, A.fq.gz and B.fq.gz (bench/make-data.sh of the
# shared folder). BUILD_DIR defaults to build/release; each is a CMake build
# folder holding src/driver/morvane. RUNS=n repeats every run (default 1);
# INPUTS="fq fq.gz" chooses the inputs; EXTRA="-k 31" adds options.
set -euo pipefail
data=${1:?usage: input_stages.sh DATA_DIR [BUILD_DIR ...]}
shift
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build/release)
for i in "${!builds[@]}"; do builds[$i]=$(cd "${builds[$i]}" && pwd); done
runs=${RUNS:-1}
inputs=${INPUTS:-"fq fq.gz"}
extra=${EXTRA:--k 31}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stages() {
    python3 - "$@" <<'PY'
import subprocess, sys, time
t0 = time.time()
p = subprocess.Popen(sys.argv[1:], stderr=subprocess.PIPE)
marks = {}
passes = []
for raw in p.stderr:
    line = raw.decode(errors="replace")
    t = time.time() - t0
    if line.startswith("filter reads") and "open" not in marks:
        marks["open"] = t
    elif line.startswith("Filter time"):
        marks["filter"] = t
    elif line.startswith("Total time") and len(passes) < 3:
        passes.append(t)
    elif line.startswith("Writing result files"):
        marks["passes"] = t
end = time.time() - t0
if p.wait() != 0:
    sys.exit("morvane failed")
o = marks["open"]
f = marks["filter"]
p1, p2, p3 = passes
print(f"{o:7.2f} {f - o:7.2f} {p1 - f:7.2f} {p2 - p1:7.2f} {p3 - p2:7.2f} {end - p3:7.2f} {end:7.2f}")
PY
}

printf "%-40s %-6s %7s %7s %7s %7s %7s %7s %7s\n" build input open filter pass1 pass2 pass3 write total
for input in $inputs; do
    cat "$data/A.$input" "$data/B.$input" >/dev/null
    for ((r = 0; r < runs; ++r)); do
        for b in "${builds[@]}"; do
            out="$work/out"
            rm -rf "$out" && mkdir -p "$out"
            # shellcheck disable=SC2086
            printf "%-40s %-6s %s\n" "$b" "$input" \
                "$(stages "$b/src/driver/morvane" -a "$data/A.$input" -b "$data/B.$input" $extra -o "$out" -l "$out")"
        done
    done
done
