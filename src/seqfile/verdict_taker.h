// VerdictTaker: a judge's verdicts on the records of a file, taken in record
// order while the file is counted. The judging runs on the counting thread:
// that thread waits on the inflater, so it costs the opening nothing
// measurable (bench/RESULTS.md, "The filter's verdicts taken at open"). One
// record left undecided drops them all: the file then holds no verdicts, and
// the filter reads it as it reads any file.
#pragma once

#include "seqfile.h"

#include <memory>
#include <string>
#include <string_view>

class VerdictTaker {
public:
    explicit VerdictTaker(const ReadJudge& judge) : verdicts_(std::make_unique<RecordVerdicts>(judge)) {}

    // The sequence of the next record.
    void add(std::string_view sequence) {
        if (verdicts_ == nullptr) return;
        // An empty sequence is never handed out, so never judged.
        if (sequence.empty()) {
            verdicts_->add(false, true);
            return;
        }
        const ReadJudge::Verdict verdict = verdicts_->judge().judge(sequence);
        if (verdict == ReadJudge::undecided) {
            verdicts_.reset();
            return;
        }
        verdicts_->add(verdict == ReadJudge::pass, false);
    }
    // The same in pieces: each appended, then end_record.
    void append(std::string_view piece) {
        if (verdicts_ != nullptr) pieces_.append(piece);
    }
    void end_record() {
        add(pieces_);
        pieces_.clear();
    }
    // No verdict is kept for this file (its records cannot be judged as the
    // filter's stream would meet them).
    void drop() { verdicts_.reset(); }

    // The verdicts on every record added, or null when they were dropped or
    // one was undecided.
    std::unique_ptr<RecordVerdicts> finish() { return std::move(verdicts_); }

private:
    std::unique_ptr<RecordVerdicts> verdicts_;
    std::string pieces_;  // reused from record to record
};
