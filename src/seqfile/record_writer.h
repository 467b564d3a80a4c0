// Writers of the read files kept by save: every write and the close are
// checked, so an output is either complete or the process ends with the
// kind's message (a full disk, a file size limit: SIGXFSZ is ignored by the
// programs, so such a write fails with EFBIG). Each writes a ResultFile, so
// the read file appears under its name only once it is complete.
#pragma once

#include "base.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class BgzfWriter;
class DeflatePool;

// A plain file through one large buffer over a descriptor. Any failure to
// create, write or close it: "Cannot write on file " + path + "\n".
class PlainRecordWriter {
public:
    explicit PlainRecordWriter(const std::string& path);
    PlainRecordWriter(const PlainRecordWriter&) = delete;
    PlainRecordWriter& operator=(const PlainRecordWriter&) = delete;
    ~PlainRecordWriter();

    void write(std::string_view bytes);
    void close();

private:
    [[noreturn]] void fail();
    void write_through(const char* p, size_t n);
    std::string failure() const;

    std::string path_;
    ResultFile out_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
};

// The libdeflate level of the compressed read files when the run names none
// (FASTQ and FASTA alike): about 1.04 times the size of one zlib stream at
// level 6 of the same text, for a third of level 6's processor time.
constexpr int kDefaultDeflateLevel = 4;

// A blocked gzip file (see bgzf_writer.h) at a libdeflate level, its blocks
// deflated by the pool given to compress_records_with, else in the calling
// thread. Any failure to create, write or close it:
// "Error, cannot open file " + path + "\n".
class GzRecordWriter {
public:
    GzRecordWriter(const std::string& path, int level);
    GzRecordWriter(const GzRecordWriter&) = delete;
    GzRecordWriter& operator=(const GzRecordWriter&) = delete;
    ~GzRecordWriter();

    void write(std::string_view bytes);
    void close();

private:
    [[noreturn]] void fail();
    std::string failure() const;

    std::string path_;
    ResultFile file_;
    std::unique_ptr<BgzfWriter> out_;  // writes through file_'s descriptor
};

// The pool that deflates the blocks of every GzRecordWriter opened after
// the call (nullptr: each writer deflates in its own thread). The pool must
// outlive those writers.
void compress_records_with(DeflatePool* pool);

// Read files that must not appear yet: the writers of a thread that has a
// ResultHold (write_records_as) close each result, checked, and hand it to
// the hold instead of renaming it over its name; publish renames them later,
// from any thread, and what is still held when the hold goes is removed.
// Once stop has been called, every write in such a thread fails, so that a
// writer can be ended early.
class ResultHold {
public:
    ResultHold() = default;
    ResultHold(const ResultHold&) = delete;
    ResultHold& operator=(const ResultHold&) = delete;

    void take(ResultFile&& file, std::string failure);
    // Renames what is held, in the order it was taken; false, with the
    // writer's failure message, at the first rename that fails.
    bool publish(std::string& failure);
    void stop() { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    std::vector<std::pair<ResultFile, std::string>> held_;
    std::atomic<bool> stopped_{false};
};

// How the writers of the calling thread write, until the next call (nullptr:
// as everywhere else). A pool, when given, replaces that of
// compress_records_with; window, when not 0, bounds the blocks that each
// compressed file has in the pool at once.
struct RecordWriting {
    DeflatePool* pool = nullptr;
    size_t window = 0;
    ResultHold* hold = nullptr;
    int level = kDefaultDeflateLevel;  // of the compressed files, 1 to 12
};
void write_records_as(const RecordWriting* how);
// The level of the compressed read files that the calling thread writes:
// that of its RecordWriting, else kDefaultDeflateLevel.
int records_level();
