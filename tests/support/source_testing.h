// Helpers of the byte source tests: FASTQ text of random reads from a fixed
// seed, and the whole content of a source read in pieces of random sizes, so
// that every boundary between the source's own blocks is met.
#pragma once

#include "gz.h"

#include <random>
#include <string>

inline std::string drain(ByteSource& src, std::mt19937_64& rng) {
    std::string out;
    std::string block(1 << 16, '\0');
    for (;;) {
        const size_t n = src.read(block.data(), 1 + rng() % block.size());
        if (n == 0) return out;
        out.append(block.data(), n);
    }
}

inline std::string random_reads(std::mt19937_64& rng, size_t n) {
    std::string s;
    for (size_t r = 0; r < n; ++r) {
        s += "@r" + std::to_string(r) + "\n";
        const size_t len = 50 + rng() % 200;
        for (size_t i = 0; i < len; ++i) s += "ACGTN"[rng() % 5];
        s += "\n+\n" + std::string(len, 'I') + "\n";
    }
    return s;
}
