#include "base.h"

#include <charconv>
#include <cmath>
#include <cstdio>

std::string seconds_text(uint64_t ticks) {
    // %g is the stream's default notation: 6 significant digits, no
    // trailing zeros. The C locale is never changed, so the point is '.'.
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(static_cast<float>(ticks) / 1000000.0f));
    return text;
}

std::optional<int64_t> whole_number(std::string_view text, int64_t min, int64_t max) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    // Accumulated as a magnitude, so that the first digit that would leave
    // the range stops it before any overflow.
    const uint64_t limit = negative ? (min < 0 ? 0 - static_cast<uint64_t>(min) : 0)
                                    : (max > 0 ? static_cast<uint64_t>(max) : 0);
    uint64_t magnitude = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (digit > limit || magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<double> decimal_number(std::string_view text) {
    size_t i = text.empty() || text.front() != '-' ? 0 : 1;
    size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t exponent_begin = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == exponent_begin) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // from_chars reads the same grammar in the C locale whatever the process
    // locale is; out of range (1e999) it reports an error.
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}
