// The read files of a run, written while the passes still run.
//
// A file's read file holds its valid reads, and those are final long before
// the writing step: B's after pass 1, A's after pass 2. From those points
// the files of the set are written in the background, each through a
// saving copy of its ReadFile (the objects of the passes go on being read),
// their blocks deflated by a pool whose threads take only cores no other
// thread wants. At the writing step the pool gets ordinary threads, the
// files not yet begun are begun, and the results appear one after another
// in file order (A's files, then B's), each added complete to the batch of
// the run's results, which appear together: a run ended before its results
// appear leaves no read file of its own, and a failure, found in the
// background or not, is reported for the first failed file in file order.
//
// With one thread, or without read files, nothing is written early: the
// writing step writes the files one after another, deflating inline.
#pragma once

#include "file_manager.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RunSettings;
class DeflatePool;

class ResultWriters {
public:
    // Told, now and then at the writing step, the valid reads of the files
    // written so far and of all files.
    using Progress = std::function<void(uint64_t done, uint64_t total)>;

    // The sets with their names and files; threads: of the run.
    ResultWriters(const RunSettings& s, unsigned threads, FileManager& a, FileManager& b);
    ResultWriters(const ResultWriters&) = delete;
    ResultWriters& operator=(const ResultWriters&) = delete;
    // Stops what is still being written, removes it and waits for the
    // writers: a run that ends by an exception leaves no read file.
    ~ResultWriters();

    // The set (a or b) is final: its read files are written from now on.
    // from_marks: the files hold their marks (mates combined) as the valid
    // reads of their read files, which the end of the pass will make theirs.
    void start_early(const FileManager& set, bool from_marks = false);
    // The writing step: every read file, in file order, added complete to
    // batch. A failure ends the process with its writer's message.
    void write_all(const Progress& progress, ResultBatch& batch);

private:
    struct Job;
    void enqueue(size_t i);
    void work();
    void run_job(Job& job);
    void write_serially(const Progress& progress, ResultBatch& batch);
    void shut_down();
    bool early_candidate(const Job& job) const;

    const std::string folder_;
    const int level_;  // of the compressed read files
    const unsigned threads_;
    const bool enabled_;  // the files are written by the threads below
    std::vector<std::unique_ptr<Job>> jobs_;  // in file order: A's, then B's
    std::unique_ptr<DeflatePool> pool_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<size_t> queue_;         // jobs to begin, in the order given
    size_t first_failed_ = SIZE_MAX;   // the first failed job in file order
    size_t running_ = 0;               // jobs being written
    size_t allowed_;                   // at once (fewer beside the passes)
    bool promoted_ = false;            // the writing step has begun
    size_t early_files_ = 0;           // saving copies made (main thread only)
    bool closing_ = false;
    std::vector<std::thread> writers_;
};
