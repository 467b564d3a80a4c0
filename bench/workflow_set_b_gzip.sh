#!/usr/bin/env bash
# One job of the all-against-all workflow (morvane --b-sets): sample S04 as
# set A (a plain copy, as the workflow's unpack gives it) against S01-S03 as
# its sets B, given gzip (as the workflow reads a set B) or as plain copies,
# alternating, two rounds. Prints wall, user and system seconds and the load.
#   bash bench/workflow_set_b_gzip.sh [SAMPLES_DIR] [BUILD_DIR] [WORK_DIR]
set -euo pipefail
samples=${1:-/work/bench-data/samples/samples-16-500000}
build=${2:-build/release}
work=${3:-/tmp/morvane_set_b_gzip}
morvane=$(realpath "$build/src/driver/morvane")
mkdir -p "$work"
for s in S01 S02 S03 S04; do
  [ -f "$work/$s.fq" ] || gzip -dc "$samples/$s.fq.gz" > "$work/$s.fq"
done
cd "$work"
for round in 1 2; do
  for kind in gz plain; do
    rm -rf out list
    i=1
    for s in S01 S02 S03; do
      mkdir -p "out/$i"
      file=$work/$s.fq
      [ "$kind" = gz ] && file=$samples/$s.fq.gz
      printf 'out/%d\tout/%d\tout/%d/s.json\t%s\n' "$i" "$i" "$i" "$file" >> list
      i=$((i + 1))
    done
    /usr/bin/time -f "sets B $kind, round $round: %e s wall, %U s user, %S s system" \
      "$morvane" -a S04.fq -k 31 --threads 5 --no-reads --b-sets list 2>&1 >/dev/null | tail -1
    uptime
  done
done
