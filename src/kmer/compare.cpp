#include "compare.h"

#include "base.h"
#include "kmer.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Work sharing. The calling thread streams both sets (the read sets are not
// thread-safe and their order decides the batches); it copies reads into
// chunks that worker threads insert into the bitmap or search. Insertions
// only OR bits in, so their order does not matter; the answers of a query
// chunk are merged into the marks by the calling thread. Marks and counts
// are therefore exactly those of one thread, whatever the number of workers.

namespace {

constexpr const char* kIndexMemoryMessage =
    "Index memory allocation impossible, try with a lower k value or with more RAM memory\n";

// A chunk is handed over when it holds this many bytes or reads: large
// enough to make the hand-over cheap, small enough that the chunks in flight
// stay within a few megabytes.
constexpr size_t kChunkBytes = size_t{256} << 10;
constexpr size_t kChunkReads = 2048;

void print_seconds(const char* label, uint64_t ticks) {
    std::fprintf(stderr, "%s%s s\n", label, seconds_text(ticks).c_str());
}

enum class Work { index, query };

struct Chunk {
    Work work = Work::index;
    std::string bytes;           // the reads, back to back
    std::vector<size_t> ends;    // read i is bytes[ends[i-1], ends[i])
    std::vector<uint32_t> file;  // query: the file of read i in the set
    std::vector<uint64_t> pos;   // query: its position in that file
    std::vector<uint8_t> found;  // query: the answer for read i
    bool done = false;           // guarded by the pool's mutex
    bool out_of_memory = false;  // set by the worker with done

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
        file.clear();
        pos.clear();
        done = false;
        out_of_memory = false;
    }
};

struct Phase {
    PresenceBitmap* bitmap;
    const KmerShape* shape;
    int min_hits;
};

void process(Chunk& c, const Phase& phase, bool shared) {
    if (c.work == Work::index) {
        if (shared) {
            StreamingIndexer<true> indexer(*phase.bitmap, *phase.shape);
            for (size_t i = 0; i < c.size(); ++i) indexer.add(c.read(i));
        } else {
            StreamingIndexer<false> indexer(*phase.bitmap, *phase.shape);
            for (size_t i = 0; i < c.size(); ++i) indexer.add(c.read(i));
        }
    } else {
        c.found.resize(c.size());
        for (size_t i = 0; i < c.size(); ++i)
            c.found[i] = query_read(*phase.bitmap, *phase.shape, c.read(i), phase.min_hits);
    }
}

// Chunks go in at the back and are merged from the front, in the order they
// were made; with no worker thread every chunk is processed when handed over.
class Pipeline {
public:
    Pipeline(unsigned workers, const Phase& phase) : phase_(phase) {
        const size_t chunks = workers == 0 ? 1 : 2 * size_t{workers} + 1;
        for (size_t i = 0; i < chunks; ++i) {
            owned_.push_back(std::make_unique<Chunk>());
            free_.push_back(owned_.back().get());
        }
        // Workers the system refuses leave the work to those there are (with
        // none, to this thread).
        for (unsigned i = 0; i < workers; ++i)
            if (!start_thread(threads_, [this] { work(); })) break;
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        queued_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // A cleared chunk to fill; merges finished chunks to free one if needed.
    template <class Merge>
    Chunk& next(Work work, Merge&& merge) {
        if (free_.empty()) merge_oldest(merge);
        Chunk* c = free_.back();
        free_.pop_back();
        c->clear();
        c->work = work;
        return *c;
    }

    template <class Merge>
    void submit(Chunk& c, Merge&& merge) {
        if (threads_.empty()) {
            process(c, phase_, false);
            merge(c);
            free_.push_back(&c);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&c);
        }
        in_flight_.push_back(&c);
        queued_.notify_one();
    }

    // Waits for every chunk handed over, merging them in order.
    template <class Merge>
    void drain(Merge&& merge) {
        while (!in_flight_.empty()) merge_oldest(merge);
    }

private:
    template <class Merge>
    void merge_oldest(Merge& merge) {
        Chunk* c = in_flight_.front();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [c] { return c->done; });
        }
        in_flight_.pop_front();
        // Memory refused to a worker is reported by this thread.
        if (c->out_of_memory) throw std::bad_alloc();
        merge(*c);
        free_.push_back(c);
    }

    void work() {
        for (;;) {
            Chunk* c;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                c = queue_.front();
                queue_.pop_front();
            }
            bool out_of_memory = false;
            try {
                process(*c, phase_, true);
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                c->out_of_memory = out_of_memory;
                c->done = true;
            }
            finished_.notify_all();
        }
    }

    const Phase& phase_;
    std::vector<std::unique_ptr<Chunk>> owned_;
    std::vector<Chunk*> free_;        // calling thread only
    std::deque<Chunk*> in_flight_;    // calling thread only, in hand-over order
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<Chunk*> queue_;        // guarded by mutex_
    bool stop_ = false;               // guarded by mutex_
};

}  // namespace

uint64_t compare(FileManager& indexed_set, FileManager& queried_set, int k, int min_hits,
                 uint64_t max_kmers_in_bds) {
    // The calling thread streams the sets; with one core it does all the work.
    const unsigned cores = available_cores();
    return compare_with_workers(indexed_set, queried_set, k, min_hits, max_kmers_in_bds,
                                cores > 1 ? cores - 1 : 0);
}

uint64_t compare_with_workers(FileManager& indexed_set, FileManager& queried_set, int k, int min_hits,
                              uint64_t max_kmers_in_bds, unsigned workers, PassCounts* counts) {
    // k < 1 leaves no room for a window (and would make every shift and mask
    // meaningless), so it is refused outright; k >= 64 fails the allocation.
    if (k < 1) die("k-mer size must be at least 1 (k = " + std::to_string(k) + "), exit\n");
    // A limit of 0 would stop every batch before its first read and never
    // end; the smallest limit that moves on is 1, one read per batch.
    const uint64_t limit = max_kmers_in_bds == 0 ? 1 : max_kmers_in_bds;

    PresenceBitmap bitmap;
    if (!bitmap.allocate(k)) die(kIndexMemoryMessage);
    const KmerShape shape(k);
    const Phase phase{&bitmap, &shape, min_hits};
    Pipeline pipeline(workers, phase);

    uint64_t reads_indexed = 0, reads_searched = 0, reads_shared = 0;
    uint64_t index_ticks = 0, query_ticks = 0;
    bool bitmap_untouched = true;

    const auto no_merge = [](Chunk&) {};
    const auto merge_marks = [&](Chunk& c) {
        for (size_t i = 0; i < c.size(); ++i) {
            if (!c.found[i]) continue;
            BooleanVector& marks = queried_set.vectors[c.file[i]];
            // A read counts once, when its mark goes from clear to set.
            if (!marks.test_bit(c.pos[i])) {
                marks.set_bit(c.pos[i]);
                ++reads_shared;
            }
        }
    };

    // The string lives in a file of indexed_set, which nothing else moves
    // until the next get_next_read on that set.
    const std::string* indexed_read = &indexed_set.get_next_read();
    while (!indexed_read->empty()) {
        // The first batch takes the bitmap just made; later ones a fresh one,
        // released before its successor is mapped.
        if (!bitmap_untouched && !bitmap.allocate(k)) die(kIndexMemoryMessage);
        bitmap_untouched = false;

        const clock_t t0 = std::clock();
        uint64_t inserted = 0;
        Chunk* chunk = &pipeline.next(Work::index, no_merge);
        while (!indexed_read->empty() && inserted < limit) {
            // The limit is tested before each read, so the windows are
            // counted here; the workers insert them.
            inserted += count_windows(*indexed_read, k);
            chunk->add(*indexed_read);
            if (chunk->full()) {
                bitmap.expect_many_windows();  // more than one chunk: a large batch
                pipeline.submit(*chunk, no_merge);
                chunk = &pipeline.next(Work::index, no_merge);
            }
            indexed_read = &indexed_set.get_next_read();
            ++reads_indexed;
        }
        pipeline.submit(*chunk, no_merge);
        pipeline.drain(no_merge);
        const clock_t t1 = std::clock();
        if (inserted == limit) std::fputs("Max\n", stderr);

        queried_set.rewind();
        const clock_t t2 = std::clock();
        reads_searched = 0;
        chunk = &pipeline.next(Work::query, merge_marks);
        for (const std::string* q = &queried_set.get_next_read(); !q->empty();
             q = &queried_set.get_next_read()) {
            ++reads_searched;
            // A read marked already (on entry or by an earlier batch) cannot
            // change the result, so it is not searched again.
            const size_t file = static_cast<size_t>(queried_set.current);
            const uint64_t pos = queried_set.files[file]->get_read_pos();
            if (queried_set.vectors[file].test_bit(pos)) continue;
            chunk->add(*q);
            chunk->file.push_back(static_cast<uint32_t>(file));
            chunk->pos.push_back(pos);
            if (chunk->full()) {
                pipeline.submit(*chunk, merge_marks);
                chunk = &pipeline.next(Work::query, merge_marks);
            }
        }
        pipeline.submit(*chunk, merge_marks);
        pipeline.drain(merge_marks);
        const clock_t t3 = std::clock();
        index_ticks += static_cast<uint64_t>(t1 - t0);
        query_ticks += static_cast<uint64_t>(t3 - t2);
    }

    std::fprintf(stderr, "[%llu reads indexed, %llu reads searched, %llu reads shared]\n",
                 static_cast<unsigned long long>(reads_indexed),
                 static_cast<unsigned long long>(reads_searched),
                 static_cast<unsigned long long>(reads_shared));
    print_seconds("Index time: ", index_ticks);
    print_seconds("Query time: ", query_ticks);
    print_seconds("Total time: ", index_ticks + query_ticks);
    bitmap.release();
    if (counts != nullptr) *counts = PassCounts{reads_indexed, reads_searched, reads_shared};
    return reads_shared;
}
