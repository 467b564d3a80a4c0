#include "base.h"

#include <cstdio>

std::string seconds_text(uint64_t ticks) {
    // %g is the stream's default notation: 6 significant digits, no
    // trailing zeros. The C locale is never changed, so the point is '.'.
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(static_cast<float>(ticks) / 1000000.0f));
    return text;
}
