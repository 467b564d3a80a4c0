#!/usr/bin/env bash
# The chance part of the score, predicted (--check) against measured (a run
# with --run-anyway), on pairs of sets that share nothing: one row per case.
#   bench/chance_table.sh [MORVANE] < cases
# Each line of cases: LABEL A B K READS [BASELINE]: READS with -m (0: all),
# BASELINE the score the pair has at k 31 from true matches (the low
# complexity reads of the genome pools), taken off the measured score.
# t = 2, the default filter, --no-reads, 4 threads.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
morvane=$(realpath "${1:-$here/build/release/src/driver/morvane}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '| sets | k | reads a side | pass 1: predicted | probed in the run | found | score: predicted | measured | ratio |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
while read -r label a b k m base; do
  [ -z "$label" ] && continue
  a=$(realpath "$a"); b=$(realpath "$b")
  "$morvane" -a "$a" -b "$b" -k "$k" -m "$m" --check > "$work/json" 2> /dev/null || true
  read -r pp ps < <(python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print(j["pairs"][0]["pass_share"][0], j["predicted_score"])' "$work/json")
  "$morvane" -a "$a" -b "$b" -k "$k" -m "$m" --run-anyway --no-reads --no-progress --threads 4 \
    -o "$work" -l "$work" --summary "$work/s.json" 2> "$work/err"
  read -r probed mp ms < <(python3 - "$work/err" "$work/s.json" "${base:-0}" <<'PY'
import json, re, sys
text = open(sys.argv[1]).read()
shared = [tuple(map(int, m)) for m in re.findall(r"\[(\d+) reads indexed, (\d+) reads searched, (\d+) reads shared\]", text)]
score = float(re.search(r"Similarity score between .*: (\S+)%", text).group(1))
probed = json.load(open(sys.argv[2]))["passes"][0]["false_match"]
print(probed, shared[0][2] / shared[0][1], max(0.0, score - float(sys.argv[3])))
PY
)
  python3 -c 'import sys; l,k,m,pp,pr,mp,ps,ms=sys.argv[1:]; r=float(ps)/float(ms) if float(ms)>0 else float("nan"); print("| %s | %s | %s | %.4f | %.4f | %.4f | %.3g | %.3g | %.2f |" % (l,k,m,float(pp),float(pr),float(mp),float(ps),float(ms),r))' \
    "$label" "$k" "$m" "$pp" "$probed" "$mp" "$ps" "$ms"
done
