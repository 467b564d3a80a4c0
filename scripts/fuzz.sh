#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with ASan and UBSan), replays
# the seed corpus, then fuzzes every target for FUZZ_SECONDS seconds (25 by
# default), all targets at once. Any crash, leak, timeout, out-of-memory or
# sanitizer report makes the script exit non-zero; the input that caused it
# is left in build/fuzz/artifacts/. Fuzz longer with
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh
# New inputs found are kept in build/fuzz/corpus/<target>/ (not in git) and
# replayed by the next run; copy an interesting one into fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang
# libFuzzer is in the runtime package of the clang installed, whichever
# version that is.
fuzzer_runtime=$(clang -print-file-name="libclang_rt.fuzzer-$(uname -m).a")
if [ ! -f "$fuzzer_runtime" ]; then
    bash scripts/deps.sh "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
fi

seconds=${FUZZ_SECONDS:-25}
jobs=$(nproc 2>/dev/null || echo 2)
build=build/fuzz
targets=(bv_read fasta fastq gzfasta gzfastq addfile inflate morvane_cli zelkin_cli)

echo "== fuzz build (clang, libFuzzer, ASan + UBSan)"
cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
flags=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -close_fd_mask=3)
mkdir -p "$build/artifacts" "$build/logs"

max_len() {
    case $1 in
        morvane_cli | zelkin_cli) echo 512 ;;
        bv_read) echo 1024 ;;
        *) echo 8192 ;;
    esac
}

echo "== replay of the seed corpus"
for t in "${targets[@]}"; do
    if ! "$build/fuzz_$t" "${flags[@]}" -runs=0 "fuzz/corpus/$t" >"$build/logs/$t.replay" 2>&1; then
        tail -n 40 "$build/logs/$t.replay"
        echo "FAIL: replay of fuzz/corpus/$t" >&2
        exit 1
    fi
done

echo "== fuzzing ${#targets[@]} targets for ${seconds} s each"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    "$build/fuzz_$t" "${flags[@]}" -max_len="$(max_len "$t")" -max_total_time="$seconds" \
        -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
        "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || echo '?')
        echo "ok   $t ($runs runs)"
    else
        failed=1
        echo "FAIL $t: see $build/logs/$t.log" >&2
        grep -m1 -A30 -E '^==[0-9]+==ERROR|ERROR: libFuzzer|FUZZ_CHECK failed|runtime error' "$build/logs/$t.log" >&2 || \
            tail -n 30 "$build/logs/$t.log" >&2
    fi
done
exit $failed
