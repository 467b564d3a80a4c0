#include "sparse_query.h"

namespace sparse_query_detail {

namespace {

// One bit per byte of s[0, size) for each kind, the bytes folded to lower
// case as the scanner folds them.
void classify_bytes(const char* s, size_t from, size_t size, ByteKinds& kinds) {
    for (size_t q = from; q < size; ++q) {
        const unsigned u = static_cast<unsigned char>(s[q]) | 0x20u;
        const bool a = u == 'a', c = u == 'c', g = u == 'g', t = u == 't', n = u == 'n';
        const uint64_t bit = uint64_t{1} << (q & 63);
        uint64_t* const words[6] = {kinds.forward[0], kinds.forward[1], kinds.reverse[0],
                                    kinds.reverse[1], kinds.n,          kinds.other};
        const bool set[6] = {g || t, c || t, a || c, a || g, n, !(a || c || g || t || n)};
        for (int i = 0; i < 6; ++i)
            if (set[i]) words[i][q >> 6] |= bit;
    }
}

}  // namespace

void classify(const char* s, size_t size, ByteKinds& kinds) {
    kinds = ByteKinds{};
    size_t q = 0;
#if defined(__SSE2__)
    // 16 bytes at a time: a comparison per base, the masks of the kinds.
    const __m128i fold = _mm_set1_epi8(0x20), A = _mm_set1_epi8('a'), C = _mm_set1_epi8('c'),
                  G = _mm_set1_epi8('g'), T = _mm_set1_epi8('t'), N = _mm_set1_epi8('n');
    const auto bits = [](__m128i x) { return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))); };
    for (; q + 16 <= size; q += 16) {
        const __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + q)), fold);
        const __m128i a = _mm_cmpeq_epi8(x, A), c = _mm_cmpeq_epi8(x, C), g = _mm_cmpeq_epi8(x, G),
                      t = _mm_cmpeq_epi8(x, T), n = _mm_cmpeq_epi8(x, N);
        const size_t w = q >> 6;
        const unsigned at = static_cast<unsigned>(q & 63);
        kinds.forward[0][w] |= bits(_mm_or_si128(g, t)) << at;
        kinds.forward[1][w] |= bits(_mm_or_si128(c, t)) << at;
        kinds.reverse[0][w] |= bits(_mm_or_si128(a, c)) << at;
        kinds.reverse[1][w] |= bits(_mm_or_si128(a, g)) << at;
        kinds.n[w] |= bits(n) << at;
        kinds.other[w] |= (bits(_mm_or_si128(_mm_or_si128(a, c), _mm_or_si128(_mm_or_si128(g, t), n))) ^ 0xFFFF) << at;
    }
#endif
    classify_bytes(s, q, size, kinds);
}

void PackedSegment::pack(const char* s, size_t size, int k) {
    ByteKinds kinds;
    classify(s, size, kinds);
    k_ = static_cast<size_t>(k);
    // Forward words reversed: bit 255 - q is byte q. Shifted up by shift_
    // (8 to 15) so that bit 255 - (k - 1) - 8g - 7 + shift_, where the fields
    // of group g start, is a multiple of 8 and never below 0.
    const size_t lowest = 248 - (k_ - 1);
    shift_ = 8 + ((8 - static_cast<unsigned>(lowest & 7)) & 7);
    group_byte_ = (lowest + shift_) >> 3;
    uint64_t any = 0;
    for (int plane = 0; plane < 2; ++plane) {
        uint64_t* out = forward_[plane];
        const uint64_t* in = kinds.forward[plane];
        std::fill(out, out + kWords, 0);
        for (int i = 0; i < 4; ++i) {
            const uint64_t reversed = bit_reverse(in[3 - i]);
            out[i] |= reversed << shift_;
            out[i + 1] = reversed >> (64 - shift_);
        }
        std::fill(reverse_[plane], reverse_[plane] + kWords, 0);
        std::copy(kinds.reverse[plane], kinds.reverse[plane] + 4, reverse_[plane]);
    }
    std::fill(n_, n_ + kWords, 0);
    std::fill(other_, other_ + kWords, 0);
    // The bits past the segment's end stay clear: the "other" mask of the
    // SSE2 loop covers whole blocks only, the rest is classified byte by byte.
    for (int i = 0; i < 4; ++i) {
        n_[i] = kinds.n[i];
        other_[i] = kinds.other[i];
        any |= n_[i] | other_[i];
    }
    any_n_or_other_ = any != 0;
}

namespace {

template <class Word>
void probe_groups(const PackedSegment& segment, size_t windows, const WindowFilter::FirstProbe probe, uint64_t mask,
                  uint8_t* candidate) {
    for (size_t g = 0; g * 8 < windows; ++g) {
        const Word forward = segment.forward_group<Word>(g), reverse = segment.reverse_group<Word>(g);
#pragma GCC unroll 8
        for (unsigned i = 0; i < 8; ++i) {
            const uint64_t f = static_cast<uint64_t>(forward >> (7 - i)) & mask;
            const uint64_t r = static_cast<uint64_t>(reverse >> i) & mask;
            candidate[g * 8 + i] = probe(f < r ? f : r);
        }
    }
}

}  // namespace

void first_probe(const PackedSegment& segment, size_t windows, const WindowFilter& filter, const KmerShape& shape,
                 uint8_t* candidate) {
    const uint64_t mask = shape.mask;
    if (shape.k <= 57)
        probe_groups<uint64_t>(segment, windows, filter.first_probe(), mask, candidate);
    else
        probe_groups<unsigned __int128>(segment, windows, filter.first_probe(), mask, candidate);
    std::memset(candidate + windows, 0, 16);
    if (!segment.any_n_or_other()) return;
    for (size_t j = 0; j < windows; ++j) {
        const size_t p = j + shape.top_shift;
        if (segment.has_n(p, mask))
            candidate[j] = 0;
        else if (segment.has_other(p, mask))
            candidate[j] = 2;
    }
}

}  // namespace sparse_query_detail
