/*
 * Judges sequences a chunk at a time on a worker pool. Judge writes one verdict per record into
 * the chunk, then Merge adds them to the shared verdicts_ and empties the chunk. One undecided
 * record sets dropped_, after which finish returns null.
 */
#include "verdict_taker.h"

VerdictTaker::VerdictTaker(const ReadJudge& judge, unsigned workers)
    : verdicts_(std::make_unique<RecordVerdicts>(judge)), pool_(workers, Judge{&judge}) {
    chunk_ = &pool_.next(Merge{*this});
}

void VerdictTaker::Judge::operator()(Chunk& c, bool) const {
    c.said.assign(c.ends.size(), ReadJudge::fail);
    size_t begin = 0;
    // ends holds end offsets into bytes, so each record starts where the last one ended: ends 3,
    // 3, 8 mean three bytes, an empty record, then five bytes.
    for (size_t i = 0; i < c.ends.size(); begin = c.ends[i], ++i) {
        // An empty sequence is never handed out, so never judged.
        if (c.ends[i] == begin) continue;
        c.said[i] = judge->judge(std::string_view(c.bytes.data() + begin, c.ends[i] - begin));
        if (c.said[i] == ReadJudge::undecided) return;  // the verdicts are dropped at the merge
    }
}

void VerdictTaker::Merge::operator()(Chunk& c) const {
    size_t begin = 0;
    for (size_t i = 0; i < c.ends.size() && !taker.dropped_; begin = c.ends[i], ++i) {
        if (c.said[i] == ReadJudge::undecided) taker.dropped_ = true;
        taker.verdicts_->add(c.said[i] == ReadJudge::pass, c.ends[i] == begin);
    }
    c.bytes.clear();
    c.ends.clear();
}

void VerdictTaker::hand_over() {
    pool_.submit(*chunk_, Merge{*this});
    chunk_ = &pool_.next(Merge{*this});
}

std::unique_ptr<RecordVerdicts> VerdictTaker::finish() {
    if (!dropped_) {
        pool_.submit(*chunk_, Merge{*this});
        pool_.drain(Merge{*this});
    }
    if (dropped_) return nullptr;
    return std::move(verdicts_);
}
