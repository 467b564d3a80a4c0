#include "result_writers.h"

#include "base.h"
#include "driver.h"
#include "gz.h"
#include "seqfile.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>

namespace {

// Files written at once at the writing step: each holds a reader (one
// inflater and its blocks ready, a line block) and its blocks in the pool,
// 5-8 MiB for a compressed file; the deflating, shared by all, is what
// takes the time. During the passes one file at a time: the cores left idle
// deflate far less than one reader hands out, and the memory then comes on
// top of the passes' own.
constexpr unsigned kMostWriters = 4;
constexpr unsigned kWritersBesidePasses = 1;
constexpr size_t kWindowBesidePasses = 16;
// Files begun before the writing step, at most, in the whole run.
constexpr size_t kMostEarlyFiles = 32;
// Deflating threads beside the passes, which leave a few cores idle on
// average: each holds a compressor (about 660 KiB at level 6).
unsigned deflaters_beside_passes(unsigned threads) { return std::clamp(threads / 3, 2u, 8u); }

// Writes one read file; the failure message, or empty when it is complete.
// A failure ends the job by an exception (die throws in a thread that
// returns its failures), whose unwinding removes the unfinished result.
std::string save_one(ReadFile& file, const std::string& folder, const std::string& other_name,
                     const SaveSettings& how) {
    try {
        file.save(folder, other_name, how);
    } catch (const FatalError& failure) {
        return failure.message;
    } catch (const std::bad_alloc&) {
        return "Cannot allocate memory for writing the read files, exit\n";
    } catch (const std::length_error&) {
        return "Cannot allocate memory for writing the read files, exit\n";
    }
    return {};
}

}  // namespace

struct ResultWriters::Job {
    const FileManager* set;
    size_t index;                     // of the file in its set
    ReadFile* file;
    std::string other_name;
    uint64_t reads = 0;               // its valid reads, at the writing step
    std::unique_ptr<ReadFile> copy;   // reads the file beside the passes
    bool compressed = false;          // its read file is
    SaveSettings how;
    ResultHold hold;
    bool queued = false;              // main thread only
    bool done = false;                // guarded by mutex_
    std::string failure;              // written before done is set
};

ResultWriters::ResultWriters(const RunSettings& s, unsigned threads, FileManager& a, FileManager& b)
    : folder_(s.output_dir), level_(s.compression_level), threads_(threads), enabled_(s.write_reads && threads > 1),
      allowed_(kWritersBesidePasses) {
    for (auto* set : {&a, &b}) {
        const std::string& other = set == &a ? b.name() : a.name();
        for (size_t i = 0; i < set->nb_files(); ++i) {
            auto job = std::make_unique<Job>();
            job->set = set;
            job->index = i;
            job->file = &set->file(i);
            job->other_name = other;
            jobs_.push_back(std::move(job));
        }
    }
}

ResultWriters::~ResultWriters() { shut_down(); }

void ResultWriters::shut_down() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    for (auto& job : jobs_) job->hold.stop();
    changed_.notify_all();
    for (std::thread& t : writers_) t.join();
    writers_.clear();
    jobs_.clear();  // what is still held is removed
    pool_.reset();
}

// Written early: a read file, plain or compressed, that will be written
// through a temporary (a plain one's writing step is two threads copying,
// little work taken from the passes; see bench/RESULTS.md); a device or a
// FIFO is opened only at the writing step, as it always was.
bool ResultWriters::early_candidate(const Job& job) const {
    return ResultFile::replaced_whole(job.file->save_path(folder_, job.other_name));
}

void ResultWriters::start_early(const FileManager& set, bool from_marks) {
    if (!enabled_) return;
    if (pool_ == nullptr) pool_ = std::make_unique<DeflatePool>(deflaters_beside_passes(threads_), true);
    for (size_t i = 0; i < jobs_.size(); ++i) {
        Job& job = *jobs_[i];
        if (job.set != &set || job.queued || !early_candidate(job)) continue;
        // Each copy holds a descriptor until its file is written: a set of
        // many files keeps the rest for the writing step.
        if (early_files_ == kMostEarlyFiles) break;
        job.copy = job.file->saving_copy();
        if (job.copy == nullptr) continue;
        job.compressed = job.file->save_path(folder_, job.other_name).ends_with(".gz");
        // What the end of the pass will give the file (its marks, mates
        // combined): the copy takes it now.
        if (from_marks) job.copy->apply_bv(set.marks(job.index));
        ++early_files_;
        enqueue(i);
    }
}

void ResultWriters::enqueue(size_t i) {
    if (writers_.empty()) {
        const size_t writers = std::min<size_t>({kMostWriters, threads_, jobs_.size()});
        for (size_t t = 0; t < writers; ++t)
            if (!start_thread(writers_, [this] { work(); })) break;
        // With no thread to be had, the writing step writes every file.
        if (writers_.empty()) return;
    }
    jobs_[i]->queued = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(i);
    }
    changed_.notify_all();
}

void ResultWriters::work() {
    const FailuresReturned returned;
    for (;;) {
        size_t i;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || (!queue_.empty() && running_ < allowed_); });
            if (closing_) return;
            i = queue_.front();
            queue_.pop_front();
            // After a failure of a file before it in file order, its
            // result could never be reported: it is not written.
            if (first_failed_ < i) {
                jobs_[i]->done = true;
                changed_.notify_all();
                continue;
            }
            ++running_;
            // At the writing step the writer's own window (two blocks per
            // pool thread): a file's oldest block then seldom holds it up.
            jobs_[i]->how.window = promoted_ ? 0 : kWindowBesidePasses;
        }
        run_job(*jobs_[i]);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!jobs_[i]->failure.empty()) first_failed_ = std::min(first_failed_, i);
            jobs_[i]->done = true;
            --running_;
        }
        changed_.notify_all();
    }
}

void ResultWriters::run_job(Job& job) {
    ReadFile& reader = job.copy != nullptr ? *job.copy : *job.file;
    job.how.pool = pool_.get();
    job.how.hold = &job.hold;
    job.how.level = level_;
    job.failure = save_one(reader, folder_, job.other_name, job.how);
    job.copy.reset();  // its descriptor and buffers go now
}

// One file after another in this thread, each added to the batch once
// complete; a failure ends the process at once.
void ResultWriters::write_serially(const Progress& progress, ResultBatch& batch) {
    uint64_t done = 0;
    uint64_t total = 0;
    for (const auto& job : jobs_) total += job->reads;
    SaveSettings how;
    how.pool = pool_.get();
    how.level = level_;
    for (const auto& job : jobs_) {
        progress(done, total);
        ReadFile& reader = job->copy != nullptr ? *job->copy : *job->file;
        how.hold = &job->hold;
        reader.save(folder_, job->other_name, how);
        job->hold.pass_to(batch);
        job->copy.reset();
        done += job->reads;
    }
}

void ResultWriters::write_all(const Progress& progress, ResultBatch& batch) {
    uint64_t total = 0;
    for (const auto& job : jobs_) total += job->reads = job->file->nb_valid_reads();
    if (!enabled_) {
        write_serially(progress, batch);
        return;
    }
    // The passes are over: every core may deflate now, and more files be
    // written at once.
    if (pool_ == nullptr)
        pool_ = std::make_unique<DeflatePool>(threads_);
    else
        pool_->promote(threads_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        promoted_ = true;
        allowed_ = kMostWriters;
        // A compressed file not yet begun is read by its own object now that
        // the passes are over: that one inflates with several threads from
        // the access points, where its copy has one inflater, which would
        // set the pace of the writing step. Its valid set is the copy's.
        for (size_t i : queue_)
            if (jobs_[i]->compressed) jobs_[i]->copy.reset();
    }
    changed_.notify_all();
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (!jobs_[i]->queued) enqueue(i);
    if (writers_.empty()) {
        write_serially(progress, batch);
        return;
    }
    uint64_t done = 0;
    for (const auto& job : jobs_) {
        progress(done, total);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return job->done; })) {
                lock.unlock();
                progress(done, total);
                lock.lock();
            }
        }
        if (!job->failure.empty()) die(job->failure);
        job->hold.pass_to(batch);
        done += job->reads;
    }
    shut_down();  // the threads and the pool's compressors go before the report
}
