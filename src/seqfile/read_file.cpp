#include "seqfile.h"

ReadFile::~ReadFile() = default;

void ReadFile::apply_bv(const BooleanVector& vector) {
    bv = vector;  // takes size and bits, keeps this file's comment
    nb_valid = bv.nb_set_bits();
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
