// The query of a sparse batch, private to the comparison: a read packed
// into bit planes, then one probe of a WindowFilter per position.
//
// Packing. A segment of at most kSegmentBytes bytes of a read becomes
// words of one bit per byte: the forward plane bits of planes 0 and 1 (G|T,
// C|T), those of the complementary bases (A|C, A|G, what the
// reverse-complement push enters), N, and "other" (any byte but A, C, G, T,
// N in either case). The plane value of a window is then a field of k bits
// of one of these bit strings: the reverse-complement value of the window
// ending at byte p starts at bit p - (k - 1) of the complementary words as
// they are; the forward value has the newest base at bit 0, so the forward
// words are bit-reversed first (word order and bits), and shifted so that
// the fields of 8 consecutive windows lie in one 128-bit load at fixed
// shifts. A read longer than a segment is cut into segments that overlap by
// k - 1 bytes, so that every window lies whole in exactly one of them.
//
// Candidates. A window free of N and "other" is made of A, C, G, T only, so
// its reverse-complement values are the canonical partners of its forward
// ones (WindowFilter): one probe of min(forward, reverse) of plane 0 answers
// for both strands. Every window is probed without a branch; a window that
// passes is tried on planes 1 and 2 the same way, then each strand on its
// own against the index, which alone decides. A window holding an "other"
// byte skips the filter and goes to the index, so no window the index calls
// present is ever lost. The hit rules are those of query_strand: each strand
// counts its own hits and skips the windows that end less than k bytes
// after its last hit.
#pragma once

#include "kmer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sparse_query_detail {

inline constexpr size_t kSegmentBytes = 256;
inline constexpr int kWords = 8;  // 4 words of bits and room for the shifts and 128-bit loads

inline uint64_t load64(const uint64_t* words, size_t byte) {
    uint64_t x;
    std::memcpy(&x, reinterpret_cast<const char*>(words) + byte, sizeof x);
    return x;
}
inline unsigned __int128 load128(const uint64_t* words, size_t byte) {
    return (static_cast<unsigned __int128>(load64(words, byte + 8)) << 64) | load64(words, byte);
}
template <class Word>
inline Word load(const uint64_t* words, size_t byte) {
    if constexpr (sizeof(Word) == 8) return load64(words, byte);
    else return load128(words, byte);
}
// The `mask` bits from bit `bit` on.
inline uint64_t field(const uint64_t* words, size_t bit, uint64_t mask) {
    return static_cast<uint64_t>(load128(words, bit >> 3) >> (bit & 7)) & mask;
}

// Per byte of a segment: one bit in each of the six kinds.
struct ByteKinds {
    uint64_t forward[2][4];  // G|T, C|T
    uint64_t reverse[2][4];  // A|C, A|G
    uint64_t n[4];
    uint64_t other[4];
};
void classify(const char* s, size_t size, ByteKinds& kinds);

class PackedSegment {
public:
    // Packs s[0, size), 1 <= k <= 64, size <= kSegmentBytes.
    void pack(const char* s, size_t size, int k);

    // The values of the window that ends at byte p (p >= k - 1).
    uint64_t forward(int plane, size_t p, uint64_t mask) const { return field(forward_[plane], 255 - p + shift_, mask); }
    uint64_t reverse(int plane, size_t p, uint64_t mask) const { return field(reverse_[plane], p + 1 - k_, mask); }
    bool has_n(size_t p, uint64_t mask) const { return field(n_, p + 1 - k_, mask) != 0; }
    bool has_other(size_t p, uint64_t mask) const { return field(other_, p + 1 - k_, mask) != 0; }
    bool any_n_or_other() const { return any_n_or_other_; }

    // Planes 0 of windows k - 1 + 8g .. + 7: the forward values are
    // (forward >> (7 - i)) & mask, the reverse ones (reverse >> i) & mask.
    // Word is uint64_t when k <= 57 (the 8 fields and their shifts fit in
    // 64 bits: plain shifts instead of double-word ones), else __int128.
    template <class Word>
    Word forward_group(size_t g) const { return load<Word>(forward_[0], group_byte_ - g); }
    template <class Word>
    Word reverse_group(size_t g) const { return load<Word>(reverse_[0], g); }

private:
    uint64_t forward_[2][kWords];  // bit 255 - q + shift_: byte q
    uint64_t reverse_[2][kWords];  // bit q: byte q
    uint64_t n_[kWords];
    uint64_t other_[kWords];
    size_t k_ = 1;
    unsigned shift_ = 8;
    size_t group_byte_ = 0;
    bool any_n_or_other_ = false;
};

// Per window j of a segment (ending at byte j + k - 1): 0 when it is
// absent (it fails the filter's plane 0 or holds an N), 1 when it may be
// present, 2 when it holds an "other" byte. candidate has room for 16 bytes
// more than windows, cleared.
void first_probe(const PackedSegment& segment, size_t windows, const WindowFilter& filter, const KmerShape& shape,
                 uint8_t* candidate);

// f(j) for every j whose candidate[j] is not 0, in increasing order, until f
// returns true; whether one did.
template <class F>
bool for_each_candidate(const uint8_t* candidate, size_t windows, F&& f) {
    for (size_t j0 = 0; j0 < windows; j0 += 8) {
        uint64_t w;
        std::memcpy(&w, candidate + j0, sizeof w);
        while (w != 0) {
            const unsigned byte = static_cast<unsigned>(__builtin_ctzll(w)) >> 3;
            if (f(j0 + byte)) return true;
            w &= ~(uint64_t{0xFF} << (8 * byte));
        }
    }
    return false;
}

// One strand's hit count across the segments of a read.
struct StrandHits {
    int hits = 0;
    size_t next_end = 0;
    // A window ending at `end` (offset in the read), present or not in the
    // index: true once min_hits is reached.
    template <class Index>
    bool window(const Index& index, size_t end, uint64_t v0, uint64_t v1, size_t k, int min_hits) {
        if (end < next_end || !index.test(v0, v1, WindowChunk::plane2(v0, v1), WindowChunk::plane3(v0, v1)))
            return false;
        next_end = end + k;
        return ++hits >= min_hits;
    }
};

}  // namespace sparse_query_detail

// The answer of query_read(index, ...), for an index whose windows all went
// into filter (with the same k): filter only spares index tests.
template <class Index>
bool query_read_sparse(const WindowFilter& filter, const Index& index, const KmerShape& shape, std::string_view read,
                       int min_hits) {
    using namespace sparse_query_detail;
    const size_t k = static_cast<size_t>(shape.k);
    const uint64_t mask = shape.mask;
    PackedSegment segment;
    alignas(16) uint8_t candidate[kSegmentBytes + 16];
    StrandHits forward, reverse;
    for (size_t begin = 0; begin + k <= read.size(); begin += kSegmentBytes - (k - 1)) {
        const size_t size = std::min(kSegmentBytes, read.size() - begin);
        segment.pack(read.data() + begin, size, shape.k);
        const size_t windows = size - (k - 1);
        first_probe(segment, windows, filter, shape, candidate);
        const bool found = for_each_candidate(candidate, windows, [&](size_t j) {
            const size_t p = j + k - 1;
            const uint64_t f0 = segment.forward(0, p, mask), f1 = segment.forward(1, p, mask);
            const uint64_t r0 = segment.reverse(0, p, mask), r1 = segment.reverse(1, p, mask);
            // candidate 2: a window with an "other" byte, whose strands are not partners.
            if (candidate[j] == 1 && !filter.may_hold_canonical(std::min(f1, r1), std::min(f0 ^ f1, r0 ^ r1)))
                return false;
#ifndef NDEBUG
            PlaneValues scratch;
            assert(encode_from_scratch(read.data() + begin + p + 1 - k, shape.k, false, scratch) &&
                   scratch.v[0] == f0 && scratch.v[1] == f1);
            assert(encode_from_scratch(read.data() + begin + p + 1 - k, shape.k, true, scratch) &&
                   scratch.v[0] == r0 && scratch.v[1] == r1);
#endif
            const size_t end = begin + p + 1;
            return forward.window(index, end, f0, f1, k, min_hits) || reverse.window(index, end, r0, r1, k, min_hits);
        });
        if (found) return true;
        if (begin + size == read.size()) break;
    }
    return false;
}
