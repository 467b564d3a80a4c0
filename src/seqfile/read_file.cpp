#include "seqfile.h"

ReadFile::~ReadFile() = default;

void ReadFile::apply_bv(const BooleanVector& vector) {
    bv = vector;  // takes size and bits, keeps this file's comment
    nb_valid = bv.nb_set_bits();
}

uint64_t ReadFile::mark_by_verdicts(BooleanVector& marks, uint64_t max_reads, uint64_t& passed) const {
    // What get_next_read hands out: the valid records, less those whose
    // sequence is empty, which are passed over.
    uint64_t handed = 0;
    passed = 0;
    for (uint64_t i = 0; i < nb_reads && handed < max_reads; ++i) {
        if (!bv.test_bit(i) || verdicts_->empty(i)) continue;
        ++handed;
        if (!verdicts_->passes(i)) continue;
        marks.set_bit(i);
        ++passed;
    }
    return handed;
}
