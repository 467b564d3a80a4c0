// VerdictTaker: a judge's verdicts on the records of a file while it is
// counted. The sequences are copied into chunks and judged on `workers`
// threads beside the count (0: on the counting thread when a chunk is
// full); the verdicts are merged back in record order, so they are the same
// for any number of workers. One record left undecided drops them all: the
// file then holds no verdicts, and the filter reads it as it reads any file.
#pragma once

#include "base.h"
#include "seqfile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class VerdictTaker {
public:
    VerdictTaker(const ReadJudge& judge, unsigned workers);

    // The sequence of the next record, whole or in pieces: append each
    // piece, then end_record.
    void append(std::string_view piece) {
        if (!dropped_) chunk_->bytes.append(piece);
    }
    void end_record() {
        if (dropped_) return;
        chunk_->ends.push_back(chunk_->bytes.size());
        if (chunk_->full()) hand_over();
    }
    void add(std::string_view sequence) {
        append(sequence);
        end_record();
    }
    // No verdict is kept for this file (its records cannot be judged as the
    // filter's stream would meet them).
    void drop() { dropped_ = true; }

    // The verdicts on every record ended, or null when they were dropped or
    // one was undecided.
    std::unique_ptr<RecordVerdicts> finish();

private:
    struct Chunk {
        static constexpr size_t kBytes = size_t{256} << 10;
        static constexpr size_t kRecords = 2048;
        std::string bytes;          // the sequences, back to back
        std::vector<size_t> ends;   // record i is bytes[ends[i-1], ends[i])
        std::vector<uint8_t> said;  // ReadJudge::Verdict of record i
        bool done = false;          // guarded by the pool's mutex (see OrderedPool)
        bool out_of_memory = false;
        bool full() const { return bytes.size() >= kBytes || ends.size() >= kRecords; }
    };
    struct Judge {
        const ReadJudge* judge;
        void operator()(Chunk& c, bool) const;
    };
    // Merges a judged chunk into verdicts_ (calling thread).
    struct Merge {
        VerdictTaker& taker;
        void operator()(Chunk& c) const;
    };
    void hand_over();

    std::unique_ptr<RecordVerdicts> verdicts_;
    bool dropped_ = false;  // calling thread only, as every member but the pool's
    OrderedPool<Chunk, Judge> pool_;
    Chunk* chunk_;
};
