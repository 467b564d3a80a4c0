// morvane --plan: the memory a run of the given settings reserves, as JSON
// on standard output, for a scheduler to grant it before it starts. Nothing
// is read: the figures come from k, the threads and the constants of the
// comparison (comparison_memory); what grows with the files (their read
// buffers, the writers, the vectors of a few bits per read) is the margin,
// set by measurement (bench/RESULTS.md).
#include "driver.h"

#include "base.h"
#include "kmer.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

// Measured with gzip inputs of 400,000 reads of 150 bases a set and read
// files written, k = 21 (a bitmap of 1 MiB): a peak of 36 MiB with 1
// thread, 93 MiB with 8 and 98 MiB with 14, the comparison's own figures
// included; at k = 30, 56 MiB beside the bitmap and the arena.
constexpr uint64_t kMarginBytes = uint64_t{128} << 20;
constexpr uint64_t kMarginPerThreadBytes = uint64_t{16} << 20;

}  // namespace

std::string plan_json(const RunSettings& s) {
    const unsigned threads = threads_of(s);
    const ComparisonMemory c = comparison_memory(s.k, threads - 1);
    const uint64_t margin = kMarginBytes + kMarginPerThreadBytes * threads;
    const uint64_t total = c.total() + margin;
    nlohmann::ordered_json plan;
    plan["version"] = version;
    plan["k"] = s.k;
    plan["threads"] = threads;
    plan["max_kmers_in_bds"] = s.max_kmers_in_bds;
    plan["bitmap_bytes"] = c.bitmap;
    plan["arena_bytes"] = c.arena;
    plan["chunk_bytes"] = c.per_chunk;
    plan["chunks"] = c.chunks;
    plan["sparse_batch_bytes"] = c.sparse;
    plan["margin_bytes"] = margin;
    plan["total_bytes"] = total;
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    plan["mem_mb"] = (total + kMiB - 1) / kMiB;
    return plan.dump(2) + "\n";
}
