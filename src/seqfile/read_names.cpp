#include "read_names.h"

#include <cstring>

std::string_view mate_name(std::string_view header) {
    std::string_view name = header.substr(0, header.find_first_of(" \t\r\n"));
    if (!name.empty()) name.remove_prefix(1);
    const size_t n = name.size();
    if (n >= 2 && (name[n - 2] == '/' || name[n - 2] == '.') && (name[n - 1] == '1' || name[n - 1] == '2'))
        name.remove_suffix(2);
    return name;
}

namespace names_digest {

namespace {

// The finalizer of MurmurHash3: a bijection of 64-bit values whose every
// output bit depends on every input bit.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

}  // namespace

uint64_t hash_name(std::string_view name_key) {
    // Eight bytes at a time; the length in the seed tells "ab" from "ab\0".
    uint64_t h = mix(0x9e3779b97f4a7c15ULL ^ name_key.size());
    const char* p = name_key.data();
    size_t n = name_key.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0x87c37b91114253d5ULL;
        h = (h << 31 | h >> 33) * 0x4cf5ad432745937fULL;
    }
    if (n > 0) {
        uint64_t word = 0;
        std::memcpy(&word, p, n);
        h = (h ^ word) * 0x87c37b91114253d5ULL;
    }
    return mix(h);
}

uint64_t element(uint64_t name_hash, bool empty_sequence) {
    const uint64_t e = empty_sequence ? mix(name_hash ^ 0x5851f42d4c957f2dULL) : name_hash;
    return reduce(e);
}

}  // namespace names_digest
