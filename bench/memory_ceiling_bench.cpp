// How close indexing comes to what the memory can do. Inserting a window is
// four read-modify-writes of bytes at random places in a bitmap far larger
// than any cache, so the rate of the whole machine is bounded by the rate of
// random read-modify-writes its memory sustains. This program measures, in
// one run and for each thread count given:
//   ceiling  random byte ORs into a bitmap of 2^(k-1) bytes, 16 prefetched
//            ahead, xorshift addresses: nothing but the memory traffic;
//   reads    random byte loads, 16 prefetched ahead: the rate of a query
//            window that stops at its first plane;
//   index    StreamingIndexer<true> inserting random 150-base reads into a
//            PresenceBitmap of the same size, as the workers of a pass do;
//   sorted   the same reads through RegionBuckets, as a large batch of a
//            comparison inserts them: runs filled by every thread, then
//            each round applied region by region (fill and apply: the
//            seconds of the two steps);
// all in plane updates per second (four per window for the indexer), and
// index / ceiling, sorted / index.
//
//   memory_ceiling_bench [k [threads ...]]     default: 31, 1 3 8 15
// REGION_LOG and ARENA_ENTRIES in the environment change the RegionPlan of
// the sorted column (for choosing its defaults; the program takes none).
#include "kmer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kReadLength = 150;
constexpr size_t kReadsPerThread = 1 << 15;  // ~5 MB of reads a thread, cycled
constexpr uint64_t kUpdatesPerThread = uint64_t{1} << 26;

template <class Body>
double seconds_of(unsigned threads, Body body) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(body, t);
    for (std::thread& th : pool) th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint64_t xorshift(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Random ORs of one bit, 16 addresses prefetched ahead, skipped when set
// (the indexer's insert_shared does the same).
double ceiling_rate(uint8_t* bytes, uint64_t size, unsigned threads) {
    const double s = seconds_of(threads, [&](unsigned t) {
        uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
        uint64_t ring[16];
        for (uint64_t& r : ring) r = xorshift(x) & (size - 1);
        for (uint64_t i = 0; i < kUpdatesPerThread; ++i) {
            uint8_t* p = bytes + ring[i & 15];
            const uint8_t mask = static_cast<uint8_t>(1u << (i & 7));
            if ((__atomic_load_n(p, __ATOMIC_RELAXED) & mask) == 0) __atomic_fetch_or(p, mask, __ATOMIC_RELAXED);
            ring[i & 15] = xorshift(x) & (size - 1);
            __builtin_prefetch(bytes + ring[i & 15], 1, 3);
        }
    });
    return static_cast<double>(threads) * static_cast<double>(kUpdatesPerThread) / s;
}

double read_rate(const uint8_t* bytes, uint64_t size, unsigned threads) {
    std::vector<uint64_t> sums(threads);
    const double s = seconds_of(threads, [&](unsigned t) {
        uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1), sum = 0;
        uint64_t ring[16];
        for (uint64_t& r : ring) r = xorshift(x) & (size - 1);
        for (uint64_t i = 0; i < kUpdatesPerThread; ++i) {
            sum += bytes[ring[i & 15]];
            ring[i & 15] = xorshift(x) & (size - 1);
            __builtin_prefetch(bytes + ring[i & 15], 0, 3);
        }
        sums[t] = sum;
    });
    volatile uint64_t keep = 0;
    for (uint64_t v : sums) keep = keep + v;
    return static_cast<double>(threads) * static_cast<double>(kUpdatesPerThread) / s;
}

double index_rate(PresenceBitmap& bitmap, int k, unsigned threads, const std::vector<std::string>& reads) {
    const uint64_t windows_per_read = kReadLength - static_cast<uint64_t>(k) + 1;
    const uint64_t reads_per_thread = kUpdatesPerThread / (4 * windows_per_read);
    const double s = seconds_of(threads, [&](unsigned t) {
        StreamingIndexer<true> indexer(bitmap, KmerShape(k));
        for (uint64_t i = 0; i < reads_per_thread; ++i) indexer.add(reads[(t * kReadsPerThread + i) % reads.size()]);
        indexer.flush();
    });
    return static_cast<double>(threads * reads_per_thread * windows_per_read * 4) / s;
}

// The same reads through RegionBuckets: rounds of runs of kRunReads reads,
// filled by every thread, then applied region by region by every thread.
constexpr size_t kRunReads = 1700;  // about the reads of a comparison's chunk

struct ReadSpan {
    const std::vector<std::string>* reads;
    size_t first, count;
    size_t size() const { return count; }
    std::string_view read(size_t i) const { return (*reads)[(first + i) % reads->size()]; }
};

struct SortedRate {
    double rate = 0, fill_s = 0, apply_s = 0;
};

SortedRate sorted_rate(PresenceBitmap& bitmap, int k, unsigned threads, const std::vector<std::string>& reads,
                       const RegionPlan& plan, RegionBuckets& buckets) {
    if (!buckets.prepare(bitmap, plan)) return {};
    const KmerShape shape(k);
    const uint64_t windows_per_read = kReadLength - static_cast<uint64_t>(k) + 1;
    const uint64_t reads_per_thread = kUpdatesPerThread / (4 * windows_per_read);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<size_t> done(threads, 0);
    double fill_s = 0, apply_s = 0;
    for (;;) {
        std::vector<std::pair<ReadSpan, RegionBuckets::Run>> runs;
        buckets.start_round();
        for (bool room = true; room;) {
            room = false;
            for (unsigned t = 0; t < threads; ++t) {
                if (done[t] >= reads_per_thread) continue;
                const size_t n = std::min<size_t>(kRunReads, reads_per_thread - done[t]);
                RegionBuckets::Run run;
                if (!buckets.reserve(n * windows_per_read, run)) continue;
                runs.push_back({ReadSpan{&reads, t * kReadsPerThread + done[t], n}, run});
                done[t] += n;
                room = true;
            }
        }
        if (runs.empty()) break;
        std::atomic<size_t> next_run{0};
        fill_s += seconds_of(threads, [&](unsigned) {
            RegionBuckets::Lines lines;
            for (size_t i; (i = next_run++) < runs.size();) buckets.fill(runs[i].second, shape, runs[i].first, lines);
        });
        std::atomic<unsigned> next_region{0};
        apply_s += seconds_of(threads, [&](unsigned) {
            for (unsigned r; (r = next_region.fetch_add(8)) < buckets.regions();)
                buckets.apply(r, std::min(r + 8, buckets.regions()));
        });
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {static_cast<double>(threads * reads_per_thread * windows_per_read * 4) / s, fill_s, apply_s};
}

}  // namespace

int main(int argc, char** argv) {
    const int k = argc > 1 ? std::atoi(argv[1]) : 31;
    std::vector<unsigned> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    if (counts.empty()) counts = {1, 3, 8, 15};
    if (k < 22 || k > 33) {
        std::fprintf(stderr, "k from 22 to 33: the bitmap must be far larger than the caches\n");
        return 1;
    }
    RegionPlan plan;
    if (const char* log = std::getenv("REGION_LOG")) plan.region_log = static_cast<unsigned>(std::atoi(log));
    if (const char* entries = std::getenv("ARENA_ENTRIES")) plan.arena_entries = std::strtoull(entries, nullptr, 10);
    PresenceBitmap bitmap;
    if (!bitmap.allocate(k)) return 1;
    bitmap.expect_many_windows();
    std::memset(bitmap.data(), 0, bitmap.size());  // every page faulted in before timing

    RegionBuckets buckets;  // its arena faulted in by a first round before timing
    sorted_rate(bitmap, k, 1, std::vector<std::string>(1 << 20, std::string(kReadLength, 'A')), plan, buckets);
    unsigned most = 0;
    for (unsigned c : counts) most = std::max(most, c);
    std::mt19937_64 rng(7);
    std::vector<std::string> reads(most * kReadsPerThread, std::string(kReadLength, 'A'));
    for (std::string& r : reads)
        for (char& c : r) c = "ACGT"[rng() & 3];

    std::printf("k=%d, bitmap %llu MiB\n", k, static_cast<unsigned long long>(bitmap.size() >> 20));
    std::printf("%8s %14s %14s %14s %14s %14s %14s %8s %8s\n", "threads", "reads M/s", "ceiling M/s", "index M/s",
                "index/ceiling", "sorted M/s", "sorted/index", "fill s", "apply s");
    for (unsigned threads : counts) {
        const double ceiling = ceiling_rate(bitmap.data(), bitmap.size(), threads);
        const double loads = read_rate(bitmap.data(), bitmap.size(), threads);
        const double index = index_rate(bitmap, k, threads, reads);
        const SortedRate sorted = sorted_rate(bitmap, k, threads, reads, plan, buckets);
        std::printf("%8u %14.0f %14.0f %14.0f %14.2f %14.0f %14.2f %8.3f %8.3f\n", threads, loads / 1e6,
                    ceiling / 1e6, index / 1e6, index / ceiling, sorted.rate / 1e6, sorted.rate / index, sorted.fill_s,
                    sorted.apply_s);
    }
    return 0;
}
