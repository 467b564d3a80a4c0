#!/usr/bin/env bash
# compare_peers.sh - side-by-side speed of one morvane run and the usual
# k-mer read-recruitment tools, on the same files, one after the other.
#
# Usage:  bench/compare_peers.sh [DATA_DIR] [K] [THREADS]
#   DATA_DIR  folder with A.fq B.fq A.fq.gz B.fq.gz (default
#             /tmp/morvane-bench/small). When A.fq is missing it is built:
#             by bench/make-data.sh of the shared folder when there is one
#             (DATA_DIR's last component names the size: small, medium,
#             large or a number of reads), else by the small generator below.
#   K         k-mer size, default 31 (BBDuk takes at most 31)
#   THREADS   threads of the multi-threaded peers, default nproc
# Environment:
#   MORVANE=path       morvane binary to use (default: build it in release
#                      into build/release and use build/release/src/driver/morvane)
#   SKIP_MORVANE=1     measure the peers only
#   PIN_PASSES=3|1|0   passes of the BBDuk run pinned to core 0 (default 3;
#                      1 = pass 1 only, 0 = no pinned BBDuk run)
#   ONLY="list"        subset of: morvane morvane_pin morvane_gz morvane_gz_pin
#                      bbduk bbduk_pin kmc
#   WORK=dir           scratch folder for outputs (default /tmp/compare_peers)
#   BBDUK_XMX=size     Java heap for BBDuk, e.g. 16g (default: bbduk.sh's own)
#
# One morvane run = quality filter + three passes: B searched in A, A searched
# in what is left of B, that B searched again in what is left of A. Each peer
# runs the same three passes with exact k-mers, both strands, 2 hits per read:
#   BBDuk : bbduk.sh ref=A in=B outm=keptB k=K mkh=2 mm=f; ref=keptB in=A
#           outm=keptA; ref=keptA in=keptB outm=keptB2
#   KMC 3 : kmc -kK -ci1 on the indexed set, then kmc_tools filter of the
#           searched set with -ci2 (at least 2 k-mers in the database)
# morvane on gzip input writes compressed read files: each is checked with
# gzip -t and bgzip -t, against the plain run's read file once decompressed,
# and for size against that file compressed by pigz -6; the two gzip runs
# (all cores, one core) must write the same bytes.
# Measured per step with /usr/bin/time: wall, user+sys CPU, peak RSS; a run's
# figures are the sums (wall, CPU) and the maximum (RSS) of its steps. Reads
# kept: A = reads that survive pass 2, B = reads that survive pass 3 (for
# morvane: lines of A's read file, set bits of B's boolean vector file).
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
REPO="$(cd "$HERE/.." && pwd)"
DATA="${1:-/tmp/morvane-bench/small}"
K="${2:-31}"
THREADS="${3:-$(nproc)}"
WORK="${WORK:-/tmp/compare_peers}"
PIN_PASSES="${PIN_PASSES:-3}"
ONLY="${ONLY:-morvane morvane_pin morvane_gz morvane_gz_pin bbduk bbduk_pin kmc}"
if [ "${SKIP_MORVANE:-0}" = 1 ]; then
  ONLY=$(printf '%s\n' $ONLY | grep -v '^morvane' | tr '\n' ' ' || true)
fi
wanted() { case " $ONLY " in *" $1 "*) return 0 ;; esac; return 1; }

log() { printf '[compare_peers %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
fail() { printf 'compare_peers: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------- tools
need=()
command -v bbduk.sh  >/dev/null || need+=(bbmap)
command -v kmc       >/dev/null || need+=(kmc)
command -v kmc_tools >/dev/null || need+=(kmc)
[ -x /usr/bin/time ]            || need+=(time)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v taskset   >/dev/null || need+=(util-linux)
command -v gzip      >/dev/null || need+=(gzip)
command -v pigz      >/dev/null || need+=(pigz)
command -v bgzip     >/dev/null || need+=(tabix)
command -v python3   >/dev/null || need+=(python3)
if ((${#need[@]})); then
  [ "$(id -u)" = 0 ] || fail "missing packages ${need[*]} and not root"
  log "installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(printf '%s\n' "${need[@]}" | sort -u) >/dev/null
fi

# ---------------------------------------------------------------- data
# Fallback generator: random genomes, 150 bp reads with 0.3% substitutions on
# both strands; A and B share two genomes (one as a 2%-diverged strain).
gen_data() { # $1 = reads per set, $2 = folder
  python3 - "$1" "$2" <<'EOF'
import random, sys, os
n, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(7)
def genome(L): return ''.join(rng.choice('ACGT') for _ in range(L))
def mutate(g, rate):
    s = list(g)
    for i in range(0, len(s)):
        if rng.random() < rate: s[i] = rng.choice('ACGT'.replace(s[i], ''))
    return ''.join(s)
G = {'g1': genome(1_000_000), 'g2': genome(800_000), 'g4': genome(900_000)}
G['g3'] = genome(600_000); G['g3s'] = mutate(G['g3'], 0.02)
comp = {'A': [('g1', .5), ('g2', .3), ('g3', .2)], 'B': [('g2', .3), ('g3s', .3), ('g4', .4)]}
tr = str.maketrans('ACGT', 'TGCA')
for s, parts in comp.items():
    r = random.Random(100 + ord(s))
    with open(os.path.join(out, s + '.fq'), 'w') as f:
        i = 0
        for gid, frac in parts:
            g = G[gid]
            for _ in range(int(n * frac)):
                p = r.randrange(len(g) - 150)
                seq = list(g[p:p + 150])
                for j in range(150):
                    if r.random() < 0.003: seq[j] = r.choice('ACGT')
                seq = ''.join(seq)
                if r.random() < 0.5: seq = seq.translate(tr)[::-1]
                f.write('@%s.%d src=%s\n%s\n+\n%s\n' % (s, i, gid, seq, 'I' * 150))
                i += 1
EOF
  gzip -6 -n -c "$2/A.fq" > "$2/A.fq.gz"
  gzip -6 -n -c "$2/B.fq" > "$2/B.fq.gz"
}

if [ ! -s "$DATA/A.fq" ]; then
  size="$(basename "$DATA")"
  maker=""
  for m in /work/shared/bench/make-data.sh "$REPO/../shared/bench/make-data.sh"; do
    [ -f "$m" ] && { maker="$m"; break; }
  done
  if [ -n "$maker" ]; then
    case "$size" in
      small|medium|large|[0-9]*) ;;
      *) fail "$DATA has no A.fq; name the folder small, medium, large or N to build it" ;;
    esac
    log "building data with $maker $size $(dirname "$DATA")"
    bash "$maker" "$size" "$(dirname "$DATA")"
  else
    case "$size" in
      small) nr=200000 ;; medium) nr=2000000 ;; large) nr=10000000 ;;
      [0-9]*) nr="$size" ;; *) nr=200000 ;;
    esac
    log "building $nr random reads per set into $DATA"
    mkdir -p "$DATA"
    gen_data "$nr" "$DATA"
  fi
fi
for f in A.fq B.fq A.fq.gz B.fq.gz; do [ -s "$DATA/$f" ] || fail "$DATA/$f missing"; done
DATA="$(cd "$DATA" && pwd)"

# ---------------------------------------------------------------- morvane
if wanted morvane || wanted morvane_pin || wanted morvane_gz; then
  if [ -z "${MORVANE:-}" ]; then
    log "building morvane (release, $REPO/build/release)"
    cmake -S "$REPO" -B "$REPO/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$REPO/build/release" --target morvane -j "$(nproc)" >/dev/null
    MORVANE="$REPO/build/release/src/driver/morvane"
  fi
  [ -x "$MORVANE" ] || fail "no morvane binary at $MORVANE (set MORVANE or SKIP_MORVANE=1)"
fi

# ---------------------------------------------------------------- measuring
rm -rf "$WORK"
mkdir -p "$WORK"
STEPS="$WORK/steps.tsv"   # run pass wall cpu rss_kb
RUNS="$WORK/runs.tsv"     # run cores wall cpu rss_kb keptA keptB note
: > "$STEPS"; : > "$RUNS"

# step RUN PASS LOGFILE cmd... : one timed command; its output goes to LOGFILE
step() {
  local run="$1" pass="$2" out="$3"; shift 3
  local tf="$WORK/time.$$"
  if ! /usr/bin/time -f '%e %U %S %M' -o "$tf" -- "$@" > "$out" 2>&1; then
    tail -20 "$out" >&2
    fail "$run pass $pass failed: $*"
  fi
  read -r wall usr sys rss < <(tail -1 "$tf")
  awk -v r="$run" -v p="$pass" -v w="$wall" -v u="$usr" -v s="$sys" -v m="$rss" \
    'BEGIN{printf "%s\t%s\t%.2f\t%.2f\t%d\n", r, p, w, u+s, m}' >> "$STEPS"
  log "$run pass $pass: wall ${wall}s cpu $(awk -v u="$usr" -v s="$sys" 'BEGIN{print u+s}')s rss ${rss}kB"
}
# finish RUN CORES KEPT_A KEPT_B [NOTE]: sum the steps of RUN into one line
finish() {
  awk -F'\t' -v r="$1" -v c="$2" -v a="$3" -v b="$4" -v n="${5:-}" '
    $1==r {w+=$3; cpu+=$4; if ($5>m) m=$5}
    END {printf "%s\t%s\t%.2f\t%.2f\t%d\t%s\t%s\t%s\n", r, c, w, cpu, m, a, b, n}' \
    "$STEPS" >> "$RUNS"
}
nreads() { # reads of a FASTQ or FASTA file, plain or gzip
  zcat -f -- "$1" | awk 'NR==1{fa=(substr($0,1,1)==">")} fa&&/^>/{n++} END{print fa?n+0:int(NR/4)}'
}
bv_bits() { # set bits of a boolean vector file (header "comment\n#size\n", then bits)
  python3 - "$1" <<'EOF'
import sys
d = open(sys.argv[1], 'rb').read()
h = d.index(b'#'); e = d.index(b'\n', h)
size = int(d[h + 1:e]); bits = d[e + 1:e + 1 + size // 8 + 1]
full, rest = divmod(size, 8)
n = sum(bin(x).count('1') for x in bits[:full])
if rest: n += bin(bits[full] & ((1 << rest) - 1)).count('1')
print(n)
EOF
}

# warm the page cache so that every tool reads from memory
cat "$DATA"/A.fq "$DATA"/B.fq "$DATA"/A.fq.gz "$DATA"/B.fq.gz > /dev/null
NA=$(nreads "$DATA/A.fq"); NB=$(nreads "$DATA/B.fq")
log "data $DATA: $NA + $NB reads, k=$K, threads=$THREADS"

# morvane_run RUN CORES EXT [taskset...]: one whole run on A.EXT B.EXT
morvane_run() {
  local run="$1" cores="$2" ext="$3"; shift 3
  local o="$WORK/$run"; mkdir -p "$o"
  step "$run" all "$o/stderr.txt" "$@" "$MORVANE" -a "$DATA/A.$ext" -b "$DATA/B.$ext" \
    -k "$K" -o "$o" -l "$o"
  grep -q 'Similarity score' "$o/stderr.txt" || fail "$run: no similarity score in its report"
  local ka kb
  ka=$(nreads "$o/A.${ext}_in_B.${ext}.${ext}")
  kb=$(bv_bits "$o/B.${ext}_in_A.${ext}.bv")
  finish "$run" "$cores" "$ka" "$kb" "$(grep -o 'Similarity score.*' "$o/stderr.txt" | sed 's/.*: //')"
}
if wanted morvane; then morvane_run morvane     "all ($THREADS)" fq; fi
if wanted morvane_pin; then morvane_run morvane_pin "taskset -c 0"   fq taskset -c 0; fi
if wanted morvane_gz; then morvane_run morvane_gz  "all ($THREADS)" fq.gz; fi
if wanted morvane_gz_pin; then morvane_run morvane_gz_pin "taskset -c 0" fq.gz taskset -c 0; fi

# The compressed read files of the gzip runs: tests, content, size.
GZCHECK="$WORK/compressed.tsv"  # run file bytes pigz6_bytes gzip_t bgzip_t same_content
: > "$GZCHECK"
check_compressed() { # RUN
  local run="$1" x y f plain pigz_size t1 t2 same
  for x in A B; do
    y=$([ "$x" = A ] && echo B || echo A)
    f="$WORK/$run/$x.fq.gz_in_$y.fq.gz.fq.gz"
    plain="$WORK/morvane/$x.fq_in_$y.fq.fq"
    t1=fail; gzip -t "$f" 2>/dev/null && t1=ok
    t2=fail; bgzip -t "$f" 2>/dev/null && t2=ok
    same=- pigz_size=-
    if [ -f "$plain" ]; then
      same=differs; cmp -s <(gzip -dc "$f") "$plain" && same=same
      pigz_size=$(pigz -6 -p "$THREADS" -c "$plain" | wc -c)
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$run" "$(basename "$f")" "$(stat -c %s "$f")" "$pigz_size" \
      "$t1" "$t2" "$same" >> "$GZCHECK"
  done
}
for run in morvane_gz morvane_gz_pin; do
  if wanted "$run"; then check_compressed "$run"; fi
done
SAME_BYTES=-
if wanted morvane_gz && wanted morvane_gz_pin; then
  SAME_BYTES=same
  for f in "$WORK"/morvane_gz/*.gz; do
    cmp -s "$f" "$WORK/morvane_gz_pin/$(basename "$f")" || SAME_BYTES=differ
  done
fi

# bbduk_run RUN CORES THREADS NPASSES [taskset...]
bbduk_run() {
  local run="$1" cores="$2" t="$3" np="$4"; shift 4
  local o="$WORK/$run"; mkdir -p "$o"
  local opts=(k="$K" mkh=2 mm=f rcomp=t threads="$t" ow=t)
  [ -n "${BBDUK_XMX:-}" ] && opts+=(-Xmx"$BBDUK_XMX")
  step "$run" 1 "$o/p1.log" "$@" bbduk.sh ref="$DATA/A.fq" in="$DATA/B.fq" outm="$o/keptB.fq" "${opts[@]}"
  if [ "$np" -lt 3 ]; then
    finish "$run" "$cores" - "$(nreads "$o/keptB.fq")" "pass 1 only (B kept after pass 1)"
    return
  fi
  step "$run" 2 "$o/p2.log" "$@" bbduk.sh ref="$o/keptB.fq" in="$DATA/A.fq" outm="$o/keptA.fq" "${opts[@]}"
  step "$run" 3 "$o/p3.log" "$@" bbduk.sh ref="$o/keptA.fq" in="$o/keptB.fq" outm="$o/keptB2.fq" "${opts[@]}"
  finish "$run" "$cores" "$(nreads "$o/keptA.fq")" "$(nreads "$o/keptB2.fq")" \
    "B after pass 1: $(nreads "$o/keptB.fq")"
}
if wanted bbduk; then bbduk_run bbduk "all ($THREADS)" "$THREADS" 3; fi
if wanted bbduk_pin && [ "$PIN_PASSES" != 0 ]; then
  bbduk_run bbduk_pin "taskset -c 0" 1 "$PIN_PASSES" taskset -c 0
fi

# kmc_run RUN CORES THREADS
kmc_run() {
  local run="$1" cores="$2" t="$3"
  local o="$WORK/$run"; mkdir -p "$o/tmp"
  kpass() { # PASS INDEXED QUERIED OUT
    step "$run" "$1i" "$o/p$1.index.log" kmc -k"$K" -ci1 -t"$t" -hp -fq "$2" "$o/db$1" "$o/tmp"
    step "$run" "$1q" "$o/p$1.filter.log" kmc_tools -t"$t" -hp filter "$o/db$1" "$3" -ci2 "$4"
  }
  kpass 1 "$DATA/A.fq" "$DATA/B.fq" "$o/keptB.fq"
  kpass 2 "$o/keptB.fq" "$DATA/A.fq" "$o/keptA.fq"
  kpass 3 "$o/keptA.fq" "$o/keptB.fq" "$o/keptB2.fq"
  finish "$run" "$cores" "$(nreads "$o/keptA.fq")" "$(nreads "$o/keptB2.fq")" \
    "B after pass 1: $(nreads "$o/keptB.fq")"
}
if wanted kmc; then kmc_run kmc "all ($THREADS)" "$THREADS"; fi

# ---------------------------------------------------------------- tables
report() {
  echo "data: $DATA ($NA + $NB reads), k=$K, threads=$THREADS, nproc=$(nproc)," \
       "memory $(awk '/MemTotal/{printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
  echo
  echo "Per step:"
  echo
  echo "| run | pass | wall s | CPU s | peak RSS MB |"
  echo "|---|---|---:|---:|---:|"
  awk -F'\t' '{printf "| %s | %s | %.2f | %.2f | %.0f |\n", $1, $2, $3, $4, $5/1024}' "$STEPS"
  echo
  echo "Runs (wall and CPU as multiples of morvane's run on the same cores;"
  echo "'-' where that morvane run was not measured):"
  echo
  echo "| run | cores | wall / morvane | CPU / morvane | wall s | CPU s | peak RSS MB | kept A | kept B | note |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"
  awk -F'\t' '
    {r[NR]=$0; if ($1=="morvane") {mw=$3; mc=$4} if ($1=="morvane_pin") {pw=$3; pc=$4}}
    END {
      for (i=1; i<=NR; i++) {
        split(r[i], f, "\t")
        w = (f[2] ~ /taskset/) ? pw : mw; c = (f[2] ~ /taskset/) ? pc : mc
        rw = (w > 0) ? sprintf("%.2f", f[3]/w) : "-"
        rc = (c > 0) ? sprintf("%.2f", f[4]/c) : "-"
        printf "| %s | %s | %s | %s | %.2f | %.2f | %.0f | %s | %s | %s |\n",
               f[1], f[2], rw, rc, f[3], f[4], f[5]/1024, f[6], f[7], f[8]
      }
    }' "$RUNS"
  if [ -s "$GZCHECK" ]; then
    echo
    echo "Compressed read files (content compared with the plain run's read file;"
    echo "pigz -6 of that file for size):"
    echo
    echo "| run | file | bytes | pigz -6 bytes | / pigz -6 | gzip -t | bgzip -t | content |"
    echo "|---|---|---:|---:|---:|---|---|---|"
    awk -F'\t' '{r = ($4 > 0) ? sprintf("%.4f", $3/$4) : "-"
      printf "| %s | %s | %d | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, r, $5, $6, $7}' "$GZCHECK"
    echo
    echo "Compressed bytes, all cores against one core: $SAME_BYTES"
  fi
}
report | tee "$WORK/report.md"
log "outputs and logs in $WORK"
