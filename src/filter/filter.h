// Read quality filter: keeps the reads of a read set that are long enough,
// hold few enough N and have a high enough Shannon index.
//
// filter streams the valid reads of the set once, marks those that pass all
// three tests (tested in this order, stopping at the first failure: length,
// N count, Shannon index), makes the marks the new valid sets of the files
// and leaves the set rewound. It can only narrow a file's valid set.
//
// shannon_index is the entropy in bits over the five symbols A, C, G, T, N
// (case folded), with single-precision counters and the five terms summed in
// the order A, C, G, T, N, each sum rounded back to single precision: the
// last bits decide ties with the threshold. Any other byte ends the process.
//
// The three tests are one rule, ReadFilter. A compressed file given it at
// open judges every record with it while it is counted; when every file of
// the set holds verdicts of the rule the filter is run with, it marks the
// set from them (FileManager::mark_by_verdicts) and reads no file: a record
// that the rule would stop the run on leaves its file without verdicts, so
// such a set is streamed and the failure met in its turn.
#pragma once

#include "file_manager.h"

#include <cstdint>
#include <string>
#include <string_view>

class ReadFilter final : public ReadJudge {
public:
    // min_length widened with its sign: a negative one fails every read.
    ReadFilter(int min_length, int max_n, float min_shannon)
        : min_length_(static_cast<uint64_t>(static_cast<int64_t>(min_length))),
          max_n_(max_n),
          min_shannon_(min_shannon) {}

    // The tests in their order, stopping at the first failure: length, N
    // count, Shannon index. undecided, with the first byte that the index
    // refuses in *unknown, when the read reaches the index with one.
    Verdict test(const unsigned char* read, size_t length, int* unknown) const;
    Verdict judge(std::string_view sequence) const override {
        int unknown = 0;
        return test(reinterpret_cast<const unsigned char*>(sequence.data()), sequence.size(), &unknown);
    }

private:
    uint64_t min_length_;
    int max_n_;
    float min_shannon_;
};

// The tests run on one worker thread per further core available; the marks
// and the count are those of one thread, and of two failing reads the first
// in stream order is the one reported.
uint64_t filter(FileManager& set, int min_length, int max_n, float min_shannon);

// The same with a given number of worker threads (0: all on the calling
// thread).
uint64_t filter_with_workers(FileManager& set, int min_length, int max_n, float min_shannon, unsigned workers);
// The same with the rule the set's files may have taken verdicts of at open.
uint64_t filter_with_workers(FileManager& set, const ReadFilter& rule, unsigned workers);

float shannon_index(std::string& read);

int number_of_N(const std::string& read);
