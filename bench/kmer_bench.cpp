// Insertion and test speed of k-mer windows of random 150-base reads against
// a presence bitmap of the real size (2^(k-1) bytes), through the indexer and
// the query of the comparison. Rates are windows per second.
#include "kmer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kReadLength = 150;
constexpr size_t kPoolReads = 1 << 16;      // ~10 MB of reads, cycled

std::vector<std::string> random_reads(uint64_t seed, size_t count) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> reads(count, std::string(kReadLength, 'A'));
    for (std::string& r : reads)
        for (char& c : r) c = "ACGT"[rng() & 3];
    return reads;
}

const std::vector<std::string>& pool() {
    static const std::vector<std::string> reads = random_reads(1, kPoolReads);
    return reads;
}

// One filled bitmap per k, shared by the query benchmarks; the indexed reads
// are kept for the "present" queries.
struct Filled {
    PresenceBitmap bitmap;
    std::vector<std::string> indexed;
};
Filled& filled(int k) {
    static std::map<int, std::unique_ptr<Filled>> cache;
    auto& slot = cache[k];
    if (!slot) {
        cache.clear();  // one big bitmap alive at a time
        auto& fresh = cache[k];
        fresh = std::make_unique<Filled>();
        if (!fresh->bitmap.allocate(k)) std::abort();
        // As many windows as the run's batch limit for k, 10^9 * 2^(k-33).
        const uint64_t limit = static_cast<uint64_t>(std::ldexp(1e9, k - 33));
        const uint64_t per_read = kReadLength - static_cast<size_t>(k) + 1;
        fresh->indexed = random_reads(2, std::max<uint64_t>(1, limit / per_read));
        StreamingIndexer<false> indexer(fresh->bitmap, KmerShape(k));
        for (const std::string& r : fresh->indexed) indexer.add(r);
        indexer.flush();
        return *fresh;
    }
    return *slot;
}

void BM_Insert(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    PresenceBitmap bitmap;
    if (!bitmap.allocate(k)) {
        state.SkipWithError("bitmap allocation failed");
        return;
    }
    // Fault every page in now: the first touch of a fresh mapping is the
    // kernel zeroing pages, paid once per batch, not per k-mer.
    std::memset(bitmap.data(), 0, bitmap.size());
    StreamingIndexer<false> indexer(bitmap, KmerShape(k));
    const auto& reads = pool();
    size_t i = 0;
    uint64_t windows = 0;
    for (auto _ : state) {
        indexer.add(reads[i]);
        windows += kReadLength - static_cast<size_t>(k) + 1;
        if (++i == reads.size()) i = 0;
    }
    indexer.flush();
    benchmark::DoNotOptimize(bitmap.data()[0]);
    state.counters["kmers/s"] = benchmark::Counter(static_cast<double>(windows), benchmark::Counter::kIsRate);
}

// Absent reads: random, so nearly every window stops at its plane-0 byte and
// both strands are scanned. Present reads: taken from the indexed set.
template <bool Present>
void BM_Query(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    Filled& f = filled(k);
    const KmerShape shape(k);
    const auto& reads = Present ? f.indexed : pool();
    size_t i = 0;
    uint64_t windows = 0, marked = 0;
    const uint64_t per_read = kReadLength - static_cast<size_t>(k) + 1;
    for (auto _ : state) {
        const bool m = query_read(f.bitmap, shape, reads[i], 2);
        marked += m;
        // Windows scanned: one strand when marked (stops early, counted
        // whole), both when not.
        windows += m ? per_read : 2 * per_read;
        if (++i == reads.size()) i = 0;
    }
    benchmark::DoNotOptimize(marked);
    state.counters["kmers/s"] = benchmark::Counter(static_cast<double>(windows), benchmark::Counter::kIsRate);
    state.counters["marked"] = static_cast<double>(marked) / static_cast<double>(state.iterations());
}

}  // namespace

// Registered k by k so that each query bitmap is filled once.
int main(int argc, char** argv) {
    for (int k : {21, 31, 32}) {
        benchmark::RegisterBenchmark("Insert", BM_Insert)->Arg(k);
        benchmark::RegisterBenchmark("QueryAbsent", BM_Query<false>)->Arg(k);
        benchmark::RegisterBenchmark("QueryPresent", BM_Query<true>)->Arg(k);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
