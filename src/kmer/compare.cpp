#include "kmer.h"
#include "sparse_query.h"

#include "base.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Work sharing. The calling thread streams both sets (the read sets are not
// thread-safe and their order decides the batches); it copies reads into
// chunks that worker threads insert into the bitmap or search. Insertions
// only OR bits in, so their order does not matter; the answers of a query
// chunk are merged into the marks by the calling thread. Marks and counts
// are therefore exactly those of one thread, whatever the number of workers.
// A large batch on a large bitmap inserts through RegionBuckets: its index
// chunks become runs, and between rounds the calling thread drains the pool,
// hands the regions over as apply chunks and drains it again (kmer.h).

namespace {

constexpr const char* kIndexMemoryMessage =
    "Index memory allocation impossible, try with a lower k value or with more RAM memory\n";

// A chunk is handed over when it holds this many bytes or reads: large
// enough to make the hand-over cheap, small enough that the chunks in flight
// stay within a few megabytes.
constexpr size_t kChunkBytes = size_t{256} << 10;
constexpr size_t kChunkReads = 2048;

enum class Work { index, query, apply };

struct Chunk {
    Work work = Work::index;
    std::string bytes;           // the reads, back to back
    std::vector<size_t> ends;    // read i is bytes[ends[i-1], ends[i])
    std::vector<ReadPosition> at;  // query: where read i is in the queried set
    std::vector<uint8_t> found;    // query: the answer for read i
    uint64_t windows = 0;          // index: the windows of its reads
    bool sorted = false;           // index: into run, else straight into the bitmap
    RegionBuckets::Run run;
    RegionBuckets::Lines lines;    // index: the staging of a sorted run
    unsigned first_region = 0;     // apply: regions [first_region, end_region)
    unsigned end_region = 0;
    bool done = false;             // guarded by the pool's mutex (see OrderedPool)
    bool out_of_memory = false;    // set by the worker with done

    size_t size() const { return ends.size(); }
    bool full() const { return bytes.size() >= kChunkBytes || ends.size() >= kChunkReads; }
    std::string_view read(size_t i) const {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    void add(const std::string& r) {
        bytes += r;
        ends.push_back(bytes.size());
    }
    void clear() {
        bytes.clear();
        ends.clear();
        at.clear();
        windows = 0;
        sorted = false;
    }
};

struct Phase {
    PresenceBitmap* bitmap;
    const KmerShape* shape;
    int min_hits;
    const WindowFilter* filter;  // answers first in a sparse batch, else null
    RegionBuckets* buckets;
};

void process(Chunk& c, const Phase& phase, bool shared) {
    if (c.work == Work::apply) {
        phase.buckets->apply(c.first_region, c.end_region);
    } else if (c.work == Work::index && c.sorted) {
        phase.buckets->fill(c.run, *phase.shape, c, c.lines);
    } else if (c.work == Work::index) {
        if (shared) {
            StreamingIndexer<true> indexer(*phase.bitmap, *phase.shape);
            for (size_t i = 0; i < c.size(); ++i) indexer.add(c.read(i));
        } else {
            StreamingIndexer<false> indexer(*phase.bitmap, *phase.shape);
            for (size_t i = 0; i < c.size(); ++i) indexer.add(c.read(i));
        }
    } else {
        c.found.resize(c.size());
        if (phase.filter != nullptr) {
            for (size_t i = 0; i < c.size(); ++i)
                c.found[i] = query_read_sparse(*phase.filter, *phase.bitmap, *phase.shape, c.read(i), phase.min_hits);
        } else {
            for (size_t i = 0; i < c.size(); ++i)
                c.found[i] = query_read(*phase.bitmap, *phase.shape, c.read(i), phase.min_hits);
        }
    }
}

// Runs a chunk's work: inserting its reads, sorting their updates into a
// run, applying regions of a round, or querying reads. A worker that inserts
// straight into the bitmap shares it with the others, so it uses atomic ORs.
struct ProcessChunk {
    const Phase* phase;
    void operator()(Chunk& c, bool in_worker) const { process(c, *phase, in_worker); }
};
using Pipeline = OrderedPool<Chunk, ProcessChunk>;

// The reads of the batch being indexed while it may still be sparse.
struct SparseBatch {
    uint64_t most_windows;
    std::string bytes;
    std::vector<size_t> ends;
    bool kept = false;  // every read of the batch is here

    void start() {
        bytes.clear();
        ends.clear();
        kept = true;
    }
    void add(const std::string& read, uint64_t windows_so_far) {
        if (!kept) return;
        if (windows_so_far > most_windows) {
            kept = false;
            std::string().swap(bytes);
            std::vector<size_t>().swap(ends);
            return;
        }
        bytes += read;
        ends.push_back(bytes.size());
    }
    // f(plane values) for every window of the reads kept.
    template <class F>
    void for_each_window(const KmerShape& shape, F&& f) const {
        WindowChunk chunk;
        size_t begin = 0;
        for (const size_t end : ends) {
            WindowScanner<false> scanner(shape, std::string_view(bytes).substr(begin, end - begin));
            while (const int n = scanner.fill(chunk))
                for (int j = 0; j < n; ++j) f(chunk.at(j));
            begin = end;
        }
    }
};

// Reads of a queried set unrelated to any index, yet of its composition:
// its first kChanceProbes reads reversed (not complemented), whose k-mers
// are those of no genome but whose bases and neighbours are the set's,
// taken as the first query phase streams them. A tandem repeat among them
// is left out: reversed, it holds its own k-mers, and its match is no chance. Once the queries of each
// batch are done, every probe not found yet is searched in its index as a
// read of the set would be; the share found in one batch or another is the chance
// that an unrelated read of the set is found (PassReport::false_match).
class ChanceProbes {
public:
    // Each read of the first query phase in turn, until there are enough.
    void offer(const std::string& read) {
        if (offered_ >= kChanceProbes) return;
        ++offered_;
        if (tandem_repeat(read)) return;
        reads_.emplace_back(read.rbegin(), read.rend());
        found_.push_back(0);
    }
    void search(const PresenceBitmap& bitmap, const KmerShape& shape, int min_hits) {
        for (size_t i = 0; i < reads_.size(); ++i)
            if (!found_[i]) found_[i] = query_read(bitmap, shape, reads_[i], min_hits);
    }
    double share_found() const {
        if (reads_.empty()) return 0;
        return static_cast<double>(std::count(found_.begin(), found_.end(), 1)) / static_cast<double>(reads_.size());
    }

private:
    size_t offered_ = 0;
    std::vector<std::string> reads_;
    std::vector<uint8_t> found_;
};

// One comparison: the indexed set, the pool and the batch statistics; the
// sets searched against each batch are given to query_batch one by one.
class Comparison {
public:
    Comparison(ReadStream& indexed_set, PresenceBitmap& bitmap, int k, int min_hits, unsigned workers,
               uint64_t sparse_windows, const RegionPlan& plan)
        : indexed_(indexed_set),
          bitmap_(bitmap),
          shape_(k),
          plan_(plan),
          phase_{&bitmap, &shape_, min_hits, nullptr, &buckets_},
          pipeline_(workers, ProcessChunk{&phase_}),
          sparse_{sparse_windows, {}, {}, false} {}

    // Inserts reads of the indexed set from `next` on, until the set ends or
    // the batch holds limit windows; returns the read after the batch (empty
    // at the end). The windows are counted here, before each read, so that
    // the limit cuts between reads; the workers insert them.
    const std::string* index_batch(const std::string* next, uint64_t limit) {
        const clock_t t0 = std::clock();
        uint64_t inserted = 0;
        sparse_.start();
        sorting_ = false;
        bool large = false;
        Chunk* chunk = &next_chunk(Work::index, no_merge);
        while (!next->empty() && inserted < limit) {
            const uint64_t windows = count_windows(*next, shape_.k);
            inserted += windows;
            chunk->windows += windows;
            sparse_.add(*next, inserted);
            chunk->add(*next);
            if (chunk->full()) {
                if (!large) {  // more than one chunk: a large batch
                    large = true;
                    bitmap_.expect_many_windows();
                    sorting_ = bitmap_.size() >= plan_.min_bitmap_bytes && buckets_.prepare(bitmap_, plan_);
                }
                submit_index(*chunk);
                chunk = &next_chunk(Work::index, no_merge);
            }
            next = &indexed_.get_next_read();
            ++indexed_reads_;
        }
        submit_index(*chunk);
        if (sorting_) apply_round();
        pipeline_.drain(no_merge);
        phase_.filter = nullptr;
        if (sparse_.kept) {
            filter_.reset(inserted, shape_.k);
            sparse_.for_each_window(shape_, [this](const PlaneValues& p) { filter_.add(p.v[0], p.v[1], p.v[2], p.v[3]); });
            phase_.filter = &filter_;
        }
        index_ticks_ += static_cast<uint64_t>(std::clock() - t0);
        if (inserted == limit) ++full_batches_;
        return next;
    }

    // After the queries of a batch: a sparse batch erases its windows, which
    // leaves the bitmap all zero, so that the next allocate need not clear
    // it. The bytes erased held bits of this batch's windows only.
    void end_batch() {
        if (!sparse_.kept) return;
        uint8_t* bytes = bitmap_.data();
        sparse_.for_each_window(shape_, [bytes](const PlaneValues& p) {
            for (const uint64_t v : p.v) bytes[v >> 1] = 0;
        });
        bitmap_.cleared_by_owner();
    }

    // Searches every read of queried against the batch and marks those
    // found, each counted once, when its mark goes from clear to set.
    // lengths, when given, counts the length of every read streamed, and
    // probes takes its first reads.
    void query_batch(ReadStream& queried, PassReport& report, LengthCounts* lengths, ChanceProbes* probes) {
        queried.rewind();
        const clock_t t0 = std::clock();
        PassCounts& counts = report.counts;
        const auto merge_marks = [&queried, &counts](Chunk& c) {
            for (size_t i = 0; i < c.size(); ++i) {
                if (!c.found[i] || queried.marked(c.at[i])) continue;
                queried.mark(c.at[i]);
                ++counts.shared;
            }
        };
        counts.searched = 0;
        Chunk* chunk = &next_chunk(Work::query, merge_marks);
        for (const std::string* q = &queried.get_next_read(); !q->empty(); q = &queried.get_next_read()) {
            ++counts.searched;
            if (lengths != nullptr) lengths->add(q->size());
            if (probes != nullptr) probes->offer(*q);
            // A read marked already (on entry or by an earlier batch) cannot
            // change the result, so it is not searched again.
            const ReadPosition at = queried.position();
            if (queried.marked(at)) continue;
            chunk->add(*q);
            chunk->at.push_back(at);
            if (chunk->full()) {
                pipeline_.submit(*chunk, merge_marks);
                chunk = &next_chunk(Work::query, merge_marks);
            }
        }
        pipeline_.submit(*chunk, merge_marks);
        pipeline_.drain(merge_marks);
        report.query_ticks += static_cast<uint64_t>(std::clock() - t0);
    }

    // The totals of the indexed side, the same in every report.
    void finish(PassReport& report) const {
        report.counts.indexed = indexed_reads_;
        report.full_batches = full_batches_;
        report.index_ticks = index_ticks_;
    }

private:
    static void no_merge(Chunk&) {}

    // Hands an index chunk over: sorted into a run of the round while the
    // batch is sorted, else (or when the round has no room left for it)
    // straight into the bitmap. A round that could not take another chunk
    // like this one is applied at once, while the calling thread holds no
    // chunk, so that the next one finds room.
    void submit_index(Chunk& c) {
        c.sorted = sorting_ && buckets_.reserve(c.windows, c.run);
        const uint64_t windows = c.windows;
        pipeline_.submit(c, no_merge);
        if (sorting_ && !buckets_.has_room(windows)) apply_round();
    }

    // Every run of the round filled, then its regions applied (a few per
    // chunk, since they hold unequal shares: plane 3, the or of planes 0 and
    // 1, has mostly high values), then an empty round.
    void apply_round() {
        pipeline_.drain(no_merge);
        if (buckets_.round_empty()) return;
        constexpr unsigned kRegionsPerChunk = 8;
        for (unsigned r = 0; r < buckets_.regions(); r += kRegionsPerChunk) {
            Chunk& c = next_chunk(Work::apply, no_merge);
            c.first_region = r;
            c.end_region = std::min(r + kRegionsPerChunk, buckets_.regions());
            pipeline_.submit(c, no_merge);
        }
        pipeline_.drain(no_merge);
        buckets_.start_round();
    }

    // A cleared chunk to fill; merges finished chunks to free one if needed.
    template <class Merge>
    Chunk& next_chunk(Work work, Merge&& merge) {
        Chunk& c = pipeline_.next(merge);
        c.clear();
        c.work = work;
        return c;
    }

    ReadStream& indexed_;
    PresenceBitmap& bitmap_;
    const KmerShape shape_;
    const RegionPlan plan_;
    RegionBuckets buckets_;  // before the pipeline, whose threads use it
    // Before the pipeline too: a failure that unwinds the comparison while
    // query chunks are in flight must not free it under the workers.
    WindowFilter filter_;
    Phase phase_;  // changed between phases only, with no chunk in flight
    Pipeline pipeline_;
    SparseBatch sparse_;
    bool sorting_ = false;  // the batch being indexed goes through buckets_
    uint64_t indexed_reads_ = 0;
    unsigned full_batches_ = 0;
    uint64_t index_ticks_ = 0;
};

// The figures of how full the index was, from the fill of every batch, the
// lengths of the queried reads and the probes of their composition.
void describe_fill(PassReport& report, const LengthCounts& lengths, const std::vector<BatchFill>& fills,
                   const ChanceProbes& probes, int k, int min_hits) {
    report.queried_reads = lengths.total();
    report.median_length = lengths.median();
    report.too_short = lengths.shorter_than(static_cast<uint64_t>(min_hits) * static_cast<uint64_t>(k));
    for (const BatchFill& fill : fills)
        for (const double share : fill.plane_share) report.index_fill = std::max(report.index_fill, share);
    report.false_match = probes.share_found();
    report.batches = fills.size();
}

}  // namespace

std::string report_text(const PassReport& report) {
    std::string text;
    for (unsigned i = 0; i < report.full_batches; ++i) text += "Max\n";
    char line[160];
    std::snprintf(line, sizeof line, "[%llu reads indexed, %llu reads searched, %llu reads shared]\n",
                  static_cast<unsigned long long>(report.counts.indexed),
                  static_cast<unsigned long long>(report.counts.searched),
                  static_cast<unsigned long long>(report.counts.shared));
    text += line;
    text += "Index time: " + seconds_text(report.index_ticks) + " s\n";
    text += "Query time: " + seconds_text(report.query_ticks) + " s\n";
    text += "Total time: " + seconds_text(report.index_ticks + report.query_ticks) + " s\n";
    return text;
}

std::vector<PassReport> compare_sets(ReadStream& indexed_set, const std::vector<ReadStream*>& queried_sets,
                                     PresenceBitmap& bitmap, int k, int min_hits, uint64_t max_kmers_in_bds,
                                     unsigned workers, uint64_t sparse_windows, const RegionPlan& plan) {
    // k < 1 leaves no room for a window (and would make every shift and mask
    // meaningless), so it is refused outright; k >= 64 fails the allocation.
    if (k < 1) die("k-mer size must be at least 1 (k = " + std::to_string(k) + "), exit\n");
    // A limit of 0 indexes the whole set in one batch (it could otherwise
    // never end: every batch would stop before its first read).
    const uint64_t limit = max_kmers_in_bds == 0 ? UINT64_MAX : max_kmers_in_bds;
    // Before any read is taken, so that a k too large for the memory ends
    // the run at once.
    if (!bitmap.allocate(k)) die(kIndexMemoryMessage);
    Comparison comparison(indexed_set, bitmap, k, min_hits, workers, sparse_windows, plan);
    std::vector<PassReport> reports(queried_sets.size());

    // The string lives in a file of indexed_set, which nothing else moves
    // until the next get_next_read on that set.
    const std::string* next = &indexed_set.get_next_read();
    std::vector<LengthCounts> lengths(queried_sets.size());
    std::vector<ChanceProbes> probes(queried_sets.size());
    const KmerShape shape(k);
    std::vector<BatchFill> fills;
    for (bool first = true; !next->empty(); first = false) {
        // The first batch takes the bitmap just cleared; later ones clear it.
        if (!first && !bitmap.allocate(k)) die(kIndexMemoryMessage);
        next = comparison.index_batch(next, limit);
        fills.push_back(measure_fill(bitmap, k));
        for (size_t i = 0; i < queried_sets.size(); ++i) {
            comparison.query_batch(*queried_sets[i], reports[i], first ? &lengths[i] : nullptr,
                                   first ? &probes[i] : nullptr);
            probes[i].search(bitmap, shape, min_hits);
        }
        comparison.end_batch();
    }
    for (size_t i = 0; i < reports.size(); ++i) {
        comparison.finish(reports[i]);
        describe_fill(reports[i], lengths[i], fills, probes[i], k, min_hits);
    }
    return reports;
}

uint64_t compare(ReadStream& indexed_set, ReadStream& queried_set, PresenceBitmap& bitmap, int k, int min_hits,
                 uint64_t max_kmers_in_bds, unsigned workers, PassCounts* counts) {
    const PassReport report =
        compare_quietly(indexed_set, queried_set, bitmap, k, min_hits, max_kmers_in_bds, workers);
    const std::string text = report_text(report);
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (counts != nullptr) *counts = report.counts;
    return report.counts.shared;
}

PassReport compare_quietly(ReadStream& indexed_set, ReadStream& queried_set, PresenceBitmap& bitmap, int k,
                           int min_hits, uint64_t max_kmers_in_bds, unsigned workers) {
    return compare_sets(indexed_set, {&queried_set}, bitmap, k, min_hits, max_kmers_in_bds, workers).front();
}

ComparisonMemory comparison_memory(int k, unsigned workers, uint64_t sparse_windows, const RegionPlan& plan) {
    ComparisonMemory m;
    m.bitmap = uint64_t{1} << (k - 1);
    const bool sorting = m.bitmap >= plan.min_bitmap_bytes;
    const uint64_t entries = sorting ? RegionBuckets::arena_entries_for(m.bitmap, plan) : 0;
    const uint64_t regions = entries != 0 ? RegionBuckets::regions_for(m.bitmap, plan) : 0;
    // The entries, 4 bytes each; a row of 32-bit region starts and a 64-bit
    // offset per run.
    if (entries != 0) m.arena = 4 * entries + plan.most_runs * (4 * (regions + 1) + 8);
    // A string grown past kChunkBytes by its last read may hold twice that;
    // per read an end, a position and an answer, in vectors that may double.
    const uint64_t per_read = sizeof(size_t) + sizeof(ReadPosition) + sizeof(uint8_t);
    // A staging line of 16 entries per region, a cursor and a count.
    const uint64_t lines = regions != 0 ? regions * (16 * 4 + 4 + 1) + 64 : 0;
    m.per_chunk = 2 * kChunkBytes + 2 * kChunkReads * per_read + lines;
    m.chunks = workers == 0 ? 1 : 2 * uint64_t{workers} + 1;
    // The reads of at most sparse_windows windows (fewer bytes than twice
    // as many, doubled by growth) with their ends, and the largest filter.
    m.sparse = 4 * sparse_windows + 2 * sizeof(size_t) * sparse_windows +
               (uint64_t{1} << WindowFilter::kMostLogBits) / 8;
    return m;
}
