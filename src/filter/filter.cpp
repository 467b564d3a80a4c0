#include "filter.h"

#include "base.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Symbol index of every byte after toupper in the C locale: A C G T N are
// 0..4, anything else is 5 (unknown).
constexpr std::array<uint8_t, 256> make_symbol_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 5;
    const char* letters = "ACGTN";
    for (uint8_t i = 0; i < 5; ++i) {
        t[static_cast<uint8_t>(letters[i])] = i;
        t[static_cast<uint8_t>(letters[i] - 'A' + 'a')] = i;
    }
    return t;
}
constexpr std::array<uint8_t, 256> symbol_of = make_symbol_table();

// A single-precision counter that is incremented by one saturates at 2^24,
// where x + 1 rounds back to x; counting in integers and clamping there gives
// the same float for any read length.
constexpr uint64_t float_count_limit = uint64_t{1} << 24;

}  // namespace

namespace {

// p log2 p of one symbol, for p = count / length rounded to single precision
// and the logarithm taken in double precision. Reads of a run mostly share
// one length, so the terms of the last length are kept: a read then costs
// five table look-ups instead of five logarithms, with the same bits.
double entropy_term(uint64_t count, size_t length) {
    const float p = static_cast<float>(count) / static_cast<float>(length);
    const double pd = p;
    return pd * std::log(pd) / 0.6931471805599453;
}

constexpr size_t kMaxCachedLength = 1 << 16;

double cached_entropy_term(uint64_t count, size_t length) {
    thread_local size_t cached_length = 0;
    thread_local std::vector<double> terms;
    thread_local std::vector<bool> known;
    if (length > kMaxCachedLength) return entropy_term(count, length);
    if (length != cached_length) {
        cached_length = length;
        terms.assign(length + 1, 0.0);
        known.assign(length + 1, false);
    }
    if (!known[count]) {
        terms[count] = entropy_term(count, length);
        known[count] = true;
    }
    return terms[count];
}

}  // namespace

float shannon_index(std::string& read) {
    // Four interleaved histograms, so that runs of one letter do not make
    // every increment wait for the one before it.
    uint32_t counts[4][8] = {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(read.data());
    const size_t length = read.size();
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        ++counts[0][symbol_of[bytes[i]]];
        ++counts[1][symbol_of[bytes[i + 1]]];
        ++counts[2][symbol_of[bytes[i + 2]]];
        ++counts[3][symbol_of[bytes[i + 3]]];
    }
    for (; i < length; ++i) ++counts[0][symbol_of[bytes[i]]];
    uint64_t total_of[6];
    for (int s = 0; s < 6; ++s)
        total_of[s] = uint64_t{counts[0][s]} + counts[1][s] + counts[2][s] + counts[3][s];
    if (total_of[5] != 0 || length > UINT32_MAX) {
        // Rare: report the first unknown byte, or count a huge read in 64 bits.
        for (size_t j = 0; j < length; ++j) {
            if (symbol_of[bytes[j]] == 5) {
                std::string message = "Error in Shannon index. Unknown char '";
                message += static_cast<char>(bytes[j]);
                message += "'. Must be A, C, G, T or N.\n";
                die(message);
            }
        }
        for (int s = 0; s < 6; ++s) total_of[s] = 0;
        for (size_t j = 0; j < length; ++j) ++total_of[symbol_of[bytes[j]]];
    }

    float h = 0.0f;
    for (int s = 0; s < 5; ++s) {
        const uint64_t count = total_of[s] < float_count_limit ? total_of[s] : float_count_limit;
        if (count == 0) continue;  // p = 0 adds nothing
        const float p = static_cast<float>(count) / static_cast<float>(length);
        if (p == 0.0f) continue;
        const double term = length <= float_count_limit ? cached_entropy_term(count, length) : entropy_term(count, length);
        h = static_cast<float>(term + static_cast<double>(h));
    }
    return std::fabs(h);
}

int number_of_N(const std::string& read) {
    int n = 0;
    for (const char c : read) n += (c == 'N') | (c == 'n');
    return n;
}

uint64_t filter(FileManager& set, int min_length, int max_n, float min_shannon) {
    // A set left without any file has nothing to stream; get_next_read must
    // not be called on it.
    if (set.files.empty()) return 0;

    const auto min_length_u = static_cast<uint64_t>(static_cast<int64_t>(min_length));
    uint64_t kept = 0;
    for (std::string* read = &set.get_next_read(); !read->empty(); read = &set.get_next_read()) {
        if (static_cast<uint64_t>(read->size()) < min_length_u) continue;
        if (number_of_N(*read) > max_n) continue;
        if (!(shannon_index(*read) >= min_shannon)) continue;
        ++kept;
        set.mark_current_read();
    }
    set.apply_bv_on_files();
    set.rewind();
    return kept;
}
