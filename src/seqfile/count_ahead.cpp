/*
 * Counts the records of gzip files on worker threads before their constructors ask for them. The
 * CountAhead constructor queues the distinct paths, starts the threads and publishes its state in
 * `active`; each worker claims the next path, counts it unlocked and stores the result.
 * take_count_ahead then waits for its path's entry, removes it and hands the record count and gzip
 * index to the caller, or returns false so the caller counts for itself. active_mutex and a
 * state's own mutex are never held together.
 */
#include "count_ahead.h"

#include "base.h"
#include "gz.h"
#include "fastq_grammar.h"
#include "line_reader.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

struct Entry {
    // An entry moves from waiting to counting when a worker claims it, then ends as counted or
    // failed.
    enum Status { waiting, counting, counted, failed };
    Status status = waiting;
    bool fastq = false;
    uint64_t records = 0;
    GzipIndex index;
};

}  // namespace

struct CountAhead::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;        // the files to count, in order
    std::map<std::string, Entry> entries;  // guarded by mutex
    size_t next = 0;                       // guarded by mutex
    bool stop = false;                     // guarded by mutex
    // Not guarded: only the constructor and destructor touch it.
    std::vector<std::thread> threads;
};

namespace {

// The one counting in progress in this process, if any.
std::mutex active_mutex;
std::shared_ptr<CountAhead::State> active;

// Whether the file begins with the gzip magic bytes.
bool looks_gzip(const std::string& path) {
    const int fd = open_input(path);
    if (fd < 0) return false;
    unsigned char magic[2];
    const bool gzip = ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    ::close(fd);
    return gzip;
}

// Counts one file as its constructor would; false on any failure, which
// the constructor then meets again in its turn.
bool count_one(const std::string& path, Entry& out) {
    if (!looks_gzip(path)) return false;
    try {
        // Lets a failure in this scope arrive as FatalError at the catch below, so a bad file does
        // not end the process from a worker.
        FailuresReturned returned;
        GzLineReader reader;
        if (!reader.open(path)) return false;
        const int first = reader.peek();
        if (first != '@' && first != '>') return false;
        out.fastq = first == '@';
        out.records = out.fastq ? count_gz_fastq_records(reader, path) : count_gz_fasta_records(reader);
        out.index = reader.take_index();
        return true;
    } catch (const FatalError&) {
        return false;
    }
}

void work(CountAhead::State& s) {
    for (;;) {
        std::string path;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.stop || s.next == s.order.size()) return;
            path = s.order[s.next++];
            s.entries[path].status = Entry::counting;
        }
        // Filled outside the lock, so other workers and takers proceed during a long count; a
        // partial result is dropped on failure.
        Entry counted;
        const bool ok = count_one(path, counted);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            Entry& e = s.entries[path];
            if (ok) {
                counted.status = Entry::counted;
                e = std::move(counted);
            } else {
                e.status = Entry::failed;
            }
        }
        s.changed.notify_all();
    }
}

}  // namespace

CountAhead::CountAhead(const std::vector<std::string>& paths, unsigned parallel)
    : state_(std::make_shared<State>()) {
    if (parallel < 2) return;
    for (const std::string& p : paths) {
        if (state_->entries.count(p) != 0) continue;  // a path given twice is counted by its second opening
        // Entered as waiting before any thread starts, so a taker that comes early waits instead
        // of counting the file a second time.
        state_->entries[p];
        state_->order.push_back(p);
    }
    // Threads the system refuses leave the counting to those there are; with
    // none, every file is counted by its constructor.
    const size_t threads = parallel < state_->order.size() ? parallel : state_->order.size();
    for (size_t i = 0; i < threads; ++i)
        if (!start_thread(state_->threads, [s = state_.get()] { work(*s); })) break;
    // Without workers the state must stay unpublished, or a taker would wait for a count nobody
    // makes.
    if (state_->threads.empty()) return;
    std::lock_guard<std::mutex> lock(active_mutex);
    active = state_;
}

// Withdraws the state unless a later CountAhead has replaced it, then lets counts in progress
// finish and leaves unclaimed files uncounted. The join must come before state_ is released, as
// the workers hold only a raw pointer to it.
CountAhead::~CountAhead() {
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        if (active == state_) active.reset();
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    for (std::thread& t : state_->threads) t.join();
}

bool take_count_ahead(const std::string& path, bool fastq, GzLineReader& input, uint64_t& records) {
    std::shared_ptr<CountAhead::State> s;
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        s = active;
    }
    if (!s) return false;
    std::unique_lock<std::mutex> lock(s->mutex);
    // The iterator stays valid through the wait, since map changes to other entries do not move
    // this one.
    auto it = s->entries.find(path);
    if (it == s->entries.end()) return false;
    if (it->second.status == Entry::waiting && s->stop) return false;
    s->changed.wait(lock, [&] {
        return it->second.status == Entry::counted || it->second.status == Entry::failed ||
               (it->second.status == Entry::waiting && s->stop);
    });
    Entry e = std::move(it->second);
    s->entries.erase(it);
    lock.unlock();
    // The entry is already gone here, so a mismatch in format also leaves the file to the caller;
    // `records` is written only on success.
    if (e.status != Entry::counted || e.fastq != fastq) return false;
    if (!input.adopt_index(std::move(e.index))) return false;
    records = e.records;
    return true;
}

uint64_t count_gz_fastq_records(GzLineReader& input, const std::string& path) {
    return count_fastq_lines(
        [&input](std::string_view& line) {
            if (!input.gets(line, GzLineReader::kWholeLine)) return false;
            // "ACGT\n" becomes "ACGT"; a blank line becomes an empty view but still returns true,
            // so it does not end the input.
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            return true;
        },
        path, true);
}

uint64_t count_gz_fasta_records(GzLineReader& input) {
    constexpr size_t kPiece = (size_t{1} << 20) - 1;
    uint64_t records = 0;
    std::string_view line;
    while (input.gets(line, kPiece))
        if (!line.empty() && line[0] == '>') ++records;
    return records;
}
