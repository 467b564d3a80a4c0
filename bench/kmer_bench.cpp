// Insertion and test speed of k-mer windows of random 150-base reads against
// a presence bitmap of the real size (2^(k-1) bytes), through the indexer and
// the query of the comparison. Rates are windows per second. MeasureFill is
// the probe of a full batch's bitmap that the comparison makes once a batch.
#include "kmer.h"
#include "sparse_query.h"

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

// A sparse batch: a bitmap of the real size for k = 31 holding the windows
// of `indexed` reads (the 2,535 of pass 2 of two unrelated samples), queried
// with absent reads through the bitmap alone (filter bits 0) or with a
// WindowFilter of the given bits per window answering first, window by
// window (query_read through a FilteredBitmap) or read by read as the
// comparison queries a sparse batch (query_read_sparse). The bitmap is
// cleared and refilled per case, so earlier cases leave nothing behind.
template <bool Sparse>
void BM_SparseQuery(benchmark::State& state) {
    constexpr int k = 31;
    const size_t indexed = static_cast<size_t>(state.range(0));
    const uint64_t bits_per_window = static_cast<uint64_t>(state.range(1));
    static PresenceBitmap bitmap;
    if (!bitmap.allocate(k)) {
        state.SkipWithError("bitmap allocation failed");
        return;
    }
    std::memset(bitmap.data(), 0, bitmap.size());  // every page faulted in, as after a large batch
    const KmerShape shape(k);
    const std::vector<std::string> reads = random_reads(3, indexed);
    {
        StreamingIndexer<false> indexer(bitmap, shape);
        for (const std::string& r : reads) indexer.add(r);
    }
    WindowFilter filter;
    const uint64_t windows = indexed * (kReadLength - k + 1);
    filter.reset(windows * bits_per_window / WindowFilter::kBitsPerWindow, k);
    WindowChunk chunk;
    for (const std::string& r : reads) {
        WindowScanner<false> scanner(shape, r);
        while (const int n = scanner.fill(chunk))
            for (int j = 0; j < n; ++j) {
                const PlaneValues p = chunk.at(j);
                filter.add(p.v[0], p.v[1], p.v[2], p.v[3]);
            }
    }
    const FilteredBitmap through{filter, bitmap};
    const auto& queries = pool();
    size_t i = 0;
    uint64_t scanned = 0, marked = 0;
    for (auto _ : state) {
        const bool m = bits_per_window == 0 ? query_read(bitmap, shape, queries[i], 2)
                       : Sparse                   ? query_read_sparse(filter, bitmap, shape, queries[i], 2)
                                                  : query_read(through, shape, queries[i], 2);
        marked += m;
        scanned += 2 * (kReadLength - k + 1);
        if (++i == queries.size()) i = 0;
    }
    benchmark::DoNotOptimize(marked);
    state.counters["kmers/s"] = benchmark::Counter(static_cast<double>(scanned), benchmark::Counter::kIsRate);
    state.counters["filter_KiB"] = bits_per_window == 0 ? 0.0 : static_cast<double>(filter.bits() / 8192);
}

// The probe of a filled bitmap after each batch (measure_fill): its time
// against that of the batch, limit windows at the insertion rate above.
void BM_MeasureFill(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    Filled& f = filled(k);
    double chance = 0;
    for (auto _ : state) chance += measure_fill(f.bitmap, k).window_chance;
    benchmark::DoNotOptimize(chance);
    state.counters["window_chance"] = chance / static_cast<double>(state.iterations());
}

// The windows of a read counted byte by byte, as count_windows did before it
// looked for an N first: the side-by-side reference of BM_CountWindows.
uint64_t count_windows_bytewise(std::string_view read, int k) {
    uint64_t windows = 0;
    unsigned run = 0;
    const unsigned kk = static_cast<unsigned>(k);
    for (const char c : read) {
        const bool n = (static_cast<unsigned char>(c) | 0x20u) == 'n';
        run = n ? 0 : run + (run < kk);
        windows += run >= kk;
    }
    return windows;
}

// The count the calling thread makes before each indexed read, on reads
// without N (arg 1 = 0) and with one N in the middle of every read (1).
template <bool Bytewise>
void BM_CountWindows(benchmark::State& state) {
    std::vector<std::string> reads = random_reads(4, 4096);
    if (state.range(0) != 0)
        for (std::string& r : reads) r[kReadLength / 2] = 'N';
    size_t i = 0;
    uint64_t windows = 0;
    for (auto _ : state) {
        windows += Bytewise ? count_windows_bytewise(reads[i], 31) : count_windows(reads[i], 31);
        if (++i == reads.size()) i = 0;
    }
    benchmark::DoNotOptimize(windows);
    state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Registered k by k so that each query bitmap is filled once.
int main(int argc, char** argv) {
    for (int k : {21, 31, 32}) {
        benchmark::RegisterBenchmark("Insert", BM_Insert)->Arg(k);
        benchmark::RegisterBenchmark("QueryAbsent", BM_Query<false>)->Arg(k);
        benchmark::RegisterBenchmark("QueryPresent", BM_Query<true>)->Arg(k);
        benchmark::RegisterBenchmark("MeasureFill", BM_MeasureFill)->Arg(k);
    }
    for (int64_t indexed : {0, 2535, 8192, 32768})
        for (int64_t bits : {0, 8, 16, 32, 64})
            for (bool sparse : {false, true})
                benchmark::RegisterBenchmark(sparse ? "SparseQueryRead" : "SparseQuery",
                                             sparse ? BM_SparseQuery<true> : BM_SparseQuery<false>)
                    ->Args({indexed, bits});
    for (int64_t with_n : {0, 1}) {
        benchmark::RegisterBenchmark("CountWindows", BM_CountWindows<false>)->Arg(with_n);
        benchmark::RegisterBenchmark("CountWindowsBytewise", BM_CountWindows<true>)->Arg(with_n);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
