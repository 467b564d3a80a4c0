#include "compare.h"

#include "die.h"
#include "kmer.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

constexpr const char* kIndexMemoryMessage =
    "Index memory allocation impossible, try with a lower k value or with more RAM memory\n";

void print_seconds(const char* label, uint64_t ticks) {
    std::fprintf(stderr, "%s%s s\n", label, seconds_text(ticks).c_str());
}

}  // namespace

std::string seconds_text(uint64_t ticks) {
    // %g is the stream's default notation: 6 significant digits, no
    // trailing zeros. The C locale is never changed, so the point is '.'.
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<float>(ticks) / 1000000.0);
    return text;
}

uint64_t compare(FileManager& indexed_set, FileManager& queried_set, int k, int min_hits,
                 uint64_t max_kmers_in_bds) {
    // k < 1 leaves no room for a window (and would make every shift and mask
    // meaningless), so it is refused outright; k >= 64 fails the allocation.
    if (k < 1) die("k-mer size must be at least 1 (k = " + std::to_string(k) + "), exit\n");
    // A limit of 0 would stop every batch before its first read and never
    // end; the smallest limit that moves on is 1, one read per batch.
    const uint64_t limit = max_kmers_in_bds == 0 ? 1 : max_kmers_in_bds;

    PresenceBitmap bitmap;
    if (!bitmap.allocate(k)) die(kIndexMemoryMessage);
    const KmerShape shape(k);

    // The string lives in a file of indexed_set, which nothing else moves
    // until the next get_next_read on that set.
    const std::string* indexed_read = &indexed_set.get_next_read();
    uint64_t reads_indexed = 0, reads_searched = 0, reads_shared = 0;
    uint64_t index_ticks = 0, query_ticks = 0;
    bool bitmap_untouched = true;

    while (!indexed_read->empty()) {
        // The first batch takes the bitmap just made; later ones a fresh one,
        // released before its successor is mapped.
        if (!bitmap_untouched && !bitmap.allocate(k)) die(kIndexMemoryMessage);
        bitmap_untouched = false;

        const clock_t t0 = std::clock();
        uint64_t inserted = 0;
        while (!indexed_read->empty() && inserted < limit) {
            inserted += index_read(bitmap, shape, *indexed_read);
            indexed_read = &indexed_set.get_next_read();
            ++reads_indexed;
        }
        const clock_t t1 = std::clock();
        if (inserted == limit) std::fputs("Max\n", stderr);

        queried_set.rewind();
        const clock_t t2 = std::clock();
        reads_searched = 0;
        for (const std::string* q = &queried_set.get_next_read(); !q->empty();
             q = &queried_set.get_next_read()) {
            ++reads_searched;
            // A read counts once, when its mark goes from clear to set; one
            // marked already (on entry or by an earlier batch) cannot change
            // the result, so it is not searched again.
            const size_t file = static_cast<size_t>(queried_set.current);
            if (queried_set.vectors[file].test_bit(queried_set.files[file]->get_read_pos())) continue;
            if (query_read(bitmap, shape, *q, min_hits)) {
                queried_set.mark_current_read();
                ++reads_shared;
            }
        }
        const clock_t t3 = std::clock();
        index_ticks += static_cast<uint64_t>(t1 - t0);
        query_ticks += static_cast<uint64_t>(t3 - t2);
    }

    std::fprintf(stderr, "[%llu reads indexed, %llu reads searched, %llu reads shared]\n",
                 static_cast<unsigned long long>(reads_indexed),
                 static_cast<unsigned long long>(reads_searched),
                 static_cast<unsigned long long>(reads_shared));
    print_seconds("Index time: ", index_ticks);
    print_seconds("Query time: ", query_ticks);
    print_seconds("Total time: ", index_ticks + query_ticks);
    bitmap.release();
    return reads_shared;
}
