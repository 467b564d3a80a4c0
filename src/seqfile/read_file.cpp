#include "seqfile.h"

ReadFile::~ReadFile() = default;

void ReadFile::apply_bv(const BooleanVector& vector) {
    bv = vector;  // takes size and bits, keeps this file's comment
    nb_valid = bv.nb_set_bits();
}
