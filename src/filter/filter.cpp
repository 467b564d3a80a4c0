#include "filter.h"

#include "die.h"

#include <array>
#include <cmath>
#include <cstring>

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

float shannon_index(std::string& read) {
    uint64_t counts[6] = {0, 0, 0, 0, 0, 0};
    const auto* bytes = reinterpret_cast<const unsigned char*>(read.data());
    const size_t length = read.size();
    for (size_t i = 0; i < length; ++i) ++counts[symbol_of[bytes[i]]];
    if (counts[5] != 0) {
        for (size_t i = 0; i < length; ++i) {
            if (symbol_of[bytes[i]] == 5) {
                std::string message = "Error in Shannon index. Unknown char '";
                message += static_cast<char>(bytes[i]);
                message += "'. Must be A, C, G, T or N.\n";
                die(message);
            }
        }
    }

    const float total = static_cast<float>(length);
    float h = 0.0f;
    for (int s = 0; s < 5; ++s) {
        const float count = static_cast<float>(counts[s] < float_count_limit ? counts[s] : float_count_limit);
        const float p = count / total;
        if (p != 0.0f) {
            const double pd = p;
            h = static_cast<float>(pd * std::log(pd) / 0.6931471805599453 + static_cast<double>(h));
        }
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
