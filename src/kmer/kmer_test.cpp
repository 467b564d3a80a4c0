#include "kmer.h"
#include "sparse_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Inserts the windows of one read, a batch of its own, through the indexer
// the comparison uses; returns the number of windows it holds.
uint64_t index_one(PresenceBitmap& bitmap, const KmerShape& shape, std::string_view read) {
    StreamingIndexer<false> indexer(bitmap, shape);
    indexer.add(read);
    return count_windows(read, shape.k);
}

// ---- Reference model: windows as strings, bitmap as a set of (plane, value).

// The base a byte stands for in each direction: forward keeps C, G, T and
// makes every other byte A; reverse gives the complement (A->T, C->G, G->C)
// and makes every other byte, T included, A. N is kept: it breaks windows.
char forward_base(char b) {
    switch (b) {
        case 'C': case 'c': return 'C';
        case 'G': case 'g': return 'G';
        case 'T': case 't': return 'T';
        case 'N': case 'n': return 'N';
        default: return 'A';
    }
}
char reverse_base(char b) {
    switch (b) {
        case 'A': case 'a': return 'T';
        case 'C': case 'c': return 'G';
        case 'G': case 'g': return 'C';
        case 'N': case 'n': return 'N';
        default: return 'A';
    }
}

// Forward plane values of a k-mer of A, C, G, T, first base most significant.
PlaneValues planes_of(const std::string& kmer) {
    PlaneValues out{{0, 0, 0, 0}};
    for (char base : kmer) {
        const bool bits[4] = {base == 'G' || base == 'T', base == 'C' || base == 'T',
                              base == 'C' || base == 'G', base != 'A'};
        for (int p = 0; p < 4; ++p) out.v[p] = (out.v[p] << 1) | (bits[p] ? 1 : 0);
    }
    return out;
}

// Every complete window of read: its end offset and plane values. The
// reverse strand reads the complemented window backwards.
std::vector<std::pair<size_t, PlaneValues>> reference_windows(const std::string& read, int k,
                                                              bool reverse) {
    std::vector<std::pair<size_t, PlaneValues>> out;
    const size_t uk = static_cast<size_t>(k);
    for (size_t end = uk; end <= read.size(); ++end) {
        std::string kmer;
        for (size_t i = end - uk; i < end; ++i) kmer += reverse ? reverse_base(read[i]) : forward_base(read[i]);
        if (kmer.find('N') != std::string::npos) continue;
        if (reverse) std::reverse(kmer.begin(), kmer.end());
        out.emplace_back(end, planes_of(kmer));
    }
    return out;
}

struct ReferenceBitmap {
    std::set<std::pair<int, uint64_t>> bits;
    void insert(const PlaneValues& p) {
        for (int i = 0; i < 4; ++i) bits.insert({i, p.v[i]});
    }
    bool test(const PlaneValues& p) const {
        for (int i = 0; i < 4; ++i)
            if (!bits.count({i, p.v[i]})) return false;
        return true;
    }
};

// One strand scanned as described: hits counted, the window restarted after
// every hit (so the next hit needs k fresh bases), N restarting it too.
bool reference_strand(const ReferenceBitmap& ref, const std::string& read, int k, bool reverse,
                      int min_hits) {
    std::string window;
    int hits = 0;
    for (char byte : read) {
        const char base = reverse ? reverse_base(byte) : forward_base(byte);
        if (base == 'N') {
            window.clear();
            continue;
        }
        window += base;
        if (window.size() < static_cast<size_t>(k)) continue;
        std::string kmer = window.substr(window.size() - static_cast<size_t>(k));
        if (reverse) std::reverse(kmer.begin(), kmer.end());
        if (ref.test(planes_of(kmer))) {
            if (++hits >= min_hits) return true;
            window.clear();
        }
    }
    return false;
}

// A <-> T, C <-> G, read backwards; other bytes stay as they are.
std::string reverse_complement(std::string s) {
    std::reverse(s.begin(), s.end());
    for (char& c : s) {
        const char up = forward_base(c);
        if (up == 'A' && (c == 'A' || c == 'a')) c = 'T';
        else if (up == 'T') c = 'A';
        else if (up == 'C') c = 'G';
        else if (up == 'G') c = 'C';
    }
    return s;
}

bool reference_query(const ReferenceBitmap& ref, const std::string& read, int k, int min_hits) {
    return reference_strand(ref, read, k, false, min_hits) || reference_strand(ref, read, k, true, min_hits);
}

// ---- Helpers over the fast code.

template <bool Reverse>
std::vector<std::pair<size_t, PlaneValues>> scanned_windows(const KmerShape& shape, const std::string& read) {
    std::vector<std::pair<size_t, PlaneValues>> out;
    WindowScanner<Reverse> scanner(shape, read);
    WindowChunk chunk;
    while (const int n = scanner.fill(chunk))
        for (int j = 0; j < n; ++j)
            out.emplace_back(chunk.end[j],
                             chunk.at(j));
    return out;
}

PlaneValues single_window(int k, const std::string& bases, bool reverse) {
    const KmerShape shape(k);
    auto windows = reverse ? scanned_windows<true>(shape, bases) : scanned_windows<false>(shape, bases);
    EXPECT_EQ(windows.size(), 1u) << bases;
    return windows.empty() ? PlaneValues{{0, 0, 0, 0}} : windows.back().second;
}

std::vector<uint8_t> bitmap_bytes(const PresenceBitmap& bitmap) {
    return std::vector<uint8_t>(bitmap.data(), bitmap.data() + bitmap.size());
}

std::string random_read(std::mt19937_64& rng, size_t length, bool noisy) {
    static const char kBases[] = "ACGT";
    static const char kNoise[] = "acgtNnR-.\r";
    std::string read(length, 'A');
    for (char& c : read) {
        c = kBases[rng() % 4];
        if (noisy && rng() % 16 == 0) c = kNoise[rng() % (sizeof kNoise - 1)];
    }
    return read;
}

// ---- Encoding.

TEST(KmerEncoding, WorkedExampleK3) {
    EXPECT_EQ(single_window(3, "ACG", false), (PlaneValues{{1, 2, 3, 3}}));
    // Reverse-complement push of A, C, G: the forward values of C, G, T.
    EXPECT_EQ(single_window(3, "ACG", true), (PlaneValues{{3, 5, 6, 7}}));
    EXPECT_EQ(single_window(3, "CGT", false), (PlaneValues{{3, 5, 6, 7}}));
}

TEST(KmerEncoding, CaseAndOtherBytes) {
    struct Case {
        const char* read;
        const char* same_as;
    } const cases[] = {
        {"acgt", "ACGT"}, {"AcGt", "ACGT"}, {"R-.A", "AAAA"},
        {"CR\rG", "CAAG"}, {"\x80\xff" "ca", "AACA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(single_window(4, c.read, false), single_window(4, c.same_as, false)) << c.read;
    }
    // Reverse: T, and any byte but A, C, G, N, gives the bits of A (it is read
    // as the complement of T); so R is not the complement of its forward A.
    const char* as_t[] = {"T", "t", "R", "-", ".", "\r", "U", "\x80"};
    for (const char* b : as_t) {
        EXPECT_EQ(single_window(1, b, true), (PlaneValues{{0, 0, 0, 0}})) << b;
    }
    EXPECT_EQ(single_window(1, "a", true), (PlaneValues{{1, 1, 0, 1}}));
    EXPECT_EQ(single_window(1, "c", true), (PlaneValues{{1, 0, 1, 1}}));
    EXPECT_EQ(single_window(1, "g", true), (PlaneValues{{0, 1, 1, 1}}));
}

TEST(KmerEncoding, NBreaksWindowsK2) {
    const KmerShape shape(2);
    for (const char* read : {"ACNGT", "ACnGT"}) {
        const auto fwd = scanned_windows<false>(shape, read);
        ASSERT_EQ(fwd.size(), 2u);
        EXPECT_EQ(fwd[0], std::make_pair(size_t{2}, planes_of("AC")));
        EXPECT_EQ(fwd[1], std::make_pair(size_t{5}, planes_of("GT")));
        const auto rev = scanned_windows<true>(shape, read);
        ASSERT_EQ(rev.size(), 2u);
        EXPECT_EQ(rev[0], std::make_pair(size_t{2}, planes_of("GT")));  // revcomp of AC
        EXPECT_EQ(rev[1], std::make_pair(size_t{5}, planes_of("AC")));  // revcomp of GT
    }
}

TEST(KmerEncoding, ShortReadsGiveNoWindow) {
    const KmerShape shape(5);
    for (const char* read : {"", "A", "ACGT", "ACGNTACG", "NNNNNNNN"}) {
        EXPECT_TRUE(scanned_windows<false>(shape, read).empty()) << read;
        EXPECT_TRUE(scanned_windows<true>(shape, read).empty()) << read;
    }
}

TEST(KmerEncoding, K64UsesAllBits) {
    const KmerShape shape(64);
    EXPECT_EQ(shape.mask, ~uint64_t{0});
    EXPECT_EQ(shape.low_mask, ~uint64_t{0} >> 1);
    const std::string t64(64, 'T');
    EXPECT_EQ(single_window(64, t64, false), (PlaneValues{{~uint64_t{0}, ~uint64_t{0}, 0, ~uint64_t{0}}}));
    // G then 63 A: forward puts the G in the top bit; reverse reads C then 63
    // T, and plane 2 (C, G) has the C, oldest, in bit 0.
    std::string g_then_a(64, 'A');
    g_then_a[0] = 'G';
    EXPECT_EQ(single_window(64, g_then_a, false).v[0], uint64_t{1} << 63);
    EXPECT_EQ(single_window(64, g_then_a, true).v[2], uint64_t{1});
    // Rolling past 64 bases shifts the oldest out.
    const auto windows = scanned_windows<false>(shape, g_then_a + "A");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].second.v[0], 0u);
}

TEST(KmerEncoding, ScannerMatchesReferenceOnRandomReads) {
    std::mt19937_64 rng(20240531);
    for (int k : {1, 2, 3, 7, 21, 31, 32, 33, 63, 64}) {
        const KmerShape shape(k);
        for (int trial = 0; trial < 40; ++trial) {
            // Lengths cross the chunk size several times.
            const std::string read = random_read(rng, rng() % 300, trial % 2 == 1);
            EXPECT_EQ(scanned_windows<false>(shape, read), reference_windows(read, k, false)) << k << " " << read;
            EXPECT_EQ(scanned_windows<true>(shape, read), reference_windows(read, k, true)) << k << " " << read;
            EXPECT_EQ(count_windows(read, k), reference_windows(read, k, false).size()) << k << " " << read;
            for (const auto& [end, planes] : reference_windows(read, k, false)) {
                PlaneValues scratch;
                ASSERT_TRUE(encode_from_scratch(read.data() + end - static_cast<size_t>(k), k, false, scratch));
                EXPECT_EQ(scratch, planes);
            }
        }
    }
}

// ---- Bitmap.

// A scanner and an indexer made from a temporary shape keep working after
// the temporary is gone (they hold the shape, not a reference to it; under
// the address sanitizer a reference would be a use after scope).
TEST(KmerEncoding, ScannerAndIndexerOutliveTheShapeGiven) {
    WindowScanner<false> forward(KmerShape(3), "ACGAC");
    WindowScanner<true> reverse(KmerShape(3), "ACGAC");
    WindowChunk chunk;
    ASSERT_EQ(forward.fill(chunk), 3);
    EXPECT_EQ(chunk.end[2], 5u);
    ASSERT_EQ(reverse.fill(chunk), 3);
    PresenceBitmap bitmap;
    ASSERT_TRUE(bitmap.allocate(3));
    {
        StreamingIndexer<false> indexer(bitmap, KmerShape(3));
        indexer.add("ACG");
    }
    EXPECT_TRUE(bitmap.test(single_window(3, "ACG", false)));
    EXPECT_FALSE(bitmap.test(single_window(3, "CGA", false)));
}

TEST(PresenceBitmap, WorkedExampleBytes) {
    struct Case {
        int k;
        std::vector<std::string> inserted;
        std::vector<uint8_t> bytes;
    } const cases[] = {
        {3, {"ACG"}, {0x08, 0x43, 0x00, 0x00}},
        {1, {"C"}, {0x87}},
        {1, {"A"}, {0xF0}},
        {1, {"a"}, {0xF0}},
        {2, {"AA", "AC", "AG"}, {0xFF, 0x00}},
    };
    for (const Case& c : cases) {
        PresenceBitmap bitmap;
        ASSERT_TRUE(bitmap.allocate(c.k));
        ASSERT_EQ(bitmap.size(), uint64_t{1} << (c.k - 1));
        EXPECT_EQ(bitmap_bytes(bitmap), std::vector<uint8_t>(bitmap.size(), 0));
        const KmerShape shape(c.k);
        uint64_t inserted = 0;
        for (const std::string& read : c.inserted) inserted += index_one(bitmap, shape, read);
        EXPECT_EQ(inserted, c.inserted.size());
        EXPECT_EQ(bitmap_bytes(bitmap), c.bytes) << c.k << " " << c.inserted[0];
    }
}

TEST(PresenceBitmap, PlanesGiveFalsePositivesButNotFalseNegatives) {
    PresenceBitmap bitmap;
    ASSERT_TRUE(bitmap.allocate(2));
    const KmerShape shape(2);
    for (const char* read : {"AA", "AC", "AG"}) index_one(bitmap, shape, read);
    EXPECT_TRUE(bitmap.test(planes_of("AT")));  // never inserted, every plane value seen
    EXPECT_FALSE(bitmap.test(planes_of("TT")));
    for (const char* kmer : {"AA", "AC", "AG"}) EXPECT_TRUE(bitmap.test(planes_of(kmer))) << kmer;
}

TEST(PresenceBitmap, AllocationLimitsAndReuse) {
    PresenceBitmap bitmap;
    EXPECT_FALSE(bitmap.allocate(64));
    EXPECT_FALSE(bitmap.allocate(63));  // 2^62 bytes
    EXPECT_EQ(bitmap.data(), nullptr);
    // 2^22 bytes: the mapped path; fresh after each allocation.
    const KmerShape shape(23);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(bitmap.allocate(23));
        ASSERT_EQ(bitmap.size(), uint64_t{1} << 22);
        EXPECT_TRUE(std::all_of(bitmap.data(), bitmap.data() + bitmap.size(), [](uint8_t b) { return b == 0; }));
        const std::string t23(23, 'T');
        EXPECT_FALSE(bitmap.test(planes_of(t23)));
        index_one(bitmap, shape, t23);
        EXPECT_TRUE(bitmap.test(planes_of(t23)));
        // Top value of planes 0, 1, 3: the last byte, odd-value nibble.
        EXPECT_EQ(bitmap.data()[bitmap.size() - 1], 0x08 | 0x04 | 0x01);
    }
    bitmap.release();
    EXPECT_EQ(bitmap.data(), nullptr);
}

// Every value added passes the filter; through the filter a bitmap gives
// its own answers exactly, false positives of its planes included; a value
// never added mostly fails; reset forgets everything.
TEST(WindowFilter, NoFalseNegativeAndTheBitmapsAnswers) {
    std::mt19937_64 rng(515);
    const int k = 21;
    const KmerShape shape(k);
    PresenceBitmap bitmap;
    ASSERT_TRUE(bitmap.allocate(k));
    WindowFilter filter;
    const uint64_t windows = 5000;
    filter.reset(windows, k);
    EXPECT_EQ(filter.bits(), uint64_t{1} << 18);  // 32 bits per window, a power of two
    std::vector<PlaneValues> added;
    for (uint64_t i = 0; i < windows; ++i) {
        std::string kmer(k, 'A');
        for (char& c : kmer) c = "ACGT"[rng() % 4];
        PlaneValues p;
        ASSERT_TRUE(encode_from_scratch(kmer.data(), k, false, p));
        bitmap.insert(p);
        filter.add(p.v[0], p.v[1], p.v[2], p.v[3]);
        added.push_back(p);
    }
    const FilteredBitmap through{filter, bitmap};
    for (const PlaneValues& p : added) ASSERT_TRUE(through.test(p.v[0], p.v[1], p.v[2], p.v[3]));
    int passed = 0, present = 0;
    for (int i = 0; i < 200000; ++i) {
        // Plane values mixed from added windows (the bitmap's false
        // positives) or drawn at random.
        PlaneValues p;
        for (int plane = 0; plane < 4; ++plane)
            p.v[plane] = rng() % 2 ? added[rng() % windows].v[plane] : rng() & shape.mask;
        const bool in_bitmap = bitmap.test(p);
        ASSERT_EQ(through.test(p.v[0], p.v[1], p.v[2], p.v[3]), in_bitmap);
        passed += filter.may_hold(p.v[0], p.v[1], p.v[2], p.v[3]);
        present += in_bitmap;
    }
    EXPECT_GT(present, 1000);      // mixed values do reach the bitmap's false positives
    EXPECT_LT(passed, 2 * present + 20000);  // and the filter passes little more
    filter.reset(10, k);
    EXPECT_EQ(filter.bits(), uint64_t{1} << 15);
    for (const PlaneValues& p : added) EXPECT_FALSE(filter.may_hold(p.v[0], p.v[1], p.v[2], p.v[3]));
}

// The partner of a plane value is the value of the reverse complement for
// planes 0, 1 and 2 of a window of A, C, G, T, at every k up to 64; the
// canonical value is the same for both strands.
TEST(WindowFilter, PartnerIsTheReverseComplementsValue) {
    std::mt19937_64 rng(616);
    for (int k : {1, 2, 3, 21, 31, 32, 33, 57, 63, 64}) {
        WindowFilter filter;
        filter.reset(1, k);
        for (int trial = 0; trial < 50; ++trial) {
            const std::string kmer = random_read(rng, static_cast<size_t>(k), false);
            const PlaneValues forward = planes_of(kmer), reverse = planes_of(reverse_complement(kmer));
            for (unsigned plane = 0; plane < 3; ++plane) {
                EXPECT_EQ(filter.partner(plane, forward.v[plane]), reverse.v[plane]) << k << " " << kmer;
                EXPECT_EQ(filter.canonical(plane, forward.v[plane]), filter.canonical(plane, reverse.v[plane]));
            }
        }
    }
}

// ---- The query of a sparse batch.

// The reference set as an index of any k (a bitmap of k > 30 does not fit
// in a test).
struct ReferenceIndex {
    const ReferenceBitmap& ref;
    bool test(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) const { return ref.test(PlaneValues{{v0, v1, v2, v3}}); }
};

// The reference set and a filter of the windows of reads.
struct SparseBatchModel {
    ReferenceBitmap ref;
    WindowFilter filter;
    SparseBatchModel(const std::vector<std::string>& reads, int k) {
        std::vector<PlaneValues> windows;
        for (const std::string& r : reads)
            for (const auto& w : reference_windows(r, k, false)) windows.push_back(w.second);
        filter.reset(windows.size(), k);
        for (const PlaneValues& p : windows) {
            ref.insert(p);
            filter.add(p.v[0], p.v[1], p.v[2], p.v[3]);
        }
    }
};

// The sparse query against the bitmap alone, case by case (k = 5).
TEST(SparseQuery, SameAnswersAsTheBitmap) {
    const int k = 5;
    const KmerShape shape(k);
    const std::string indexed = "ACGTTGCAAGGCTTACCGAT";  // windows ACGTT ... CCGAT
    struct Case {
        const char* query;
        int min_hits;
        bool found;
    } const cases[] = {
        {"ACGTTGCAAG", 2, true},            // two forward hits, k apart
        {"ACGTTGCAA", 2, false},            // the second window overlaps the first hit
        {"ATCGGTAAGCCTTGCAACGT", 2, true},  // the reverse complement of the indexed read
        {"CTTGCAACGT", 2, true},            // reverse strand, two hits
        {"ACGTTNCAAGG", 1, true},           // one hit before the N
        {"ACGTNTGCAA", 1, true},            // TGCAA after the N
        {"ACGTNGCAAN", 1, false},           // N splits every window
        {"ACGTTTTTTTTTTTTTTTTTTTT", 1, true},
        {"ACGTTTTTTTTTTTTTTTTTTTT", 2, false},
        {"ACGTTGCAAGGCTTA", 3, true},       // three hits in 15 bases
        {"ACGTTGCAAGGCTT", 3, false},       // the read ends inside the third window
        {"ACGT", 1, false},                 // shorter than k
        {"", 1, false},
        {"acgttgcaag", 2, true},            // lower case alike
        {"ACGRTGCAAG", 1, true},            // R counts as A; TGCAA after it
        {"ACGRTGCAAG", 2, false},
        {"CCGATACGTT", 2, true},            // forward
        {"CCGA.ACGTT", 1, true},            // a dot (A) in the first window, ACGTT after it
        {"TTTTTTTTTT", 1, false},
        {"GGCTTRCGTTG", 0, true},           // min_hits 0: GGCTT
        {"TTTTTTTTTT", 0, false},           // min_hits 0: a hit is still needed
    };
    PresenceBitmap bitmap;
    ASSERT_TRUE(bitmap.allocate(k));
    index_one(bitmap, shape, indexed);
    const SparseBatchModel model({indexed}, k);
    for (const Case& c : cases) {
        const bool alone = query_read(bitmap, shape, c.query, c.min_hits);
        EXPECT_EQ(alone, c.found) << c.query;
        EXPECT_EQ(query_read_sparse(model.filter, bitmap, shape, c.query, c.min_hits), alone) << c.query;
    }
}

// Reads of random bases with noise (N, lower case, other bytes), up to three
// segments long, built from indexed pieces and their reverse complements:
// the sparse query gives the reference's answer at every k up to 64, and
// the bitmap's where a bitmap fits.
TEST(SparseQuery, MatchesReferenceAtEveryK) {
    std::mt19937_64 rng(818);
    for (int k : {1, 2, 3, 4, 7, 8, 9, 16, 31, 32, 33, 57, 63, 64}) {
        const KmerShape shape(k);
        for (int trial = 0; trial < 6; ++trial) {
            std::vector<std::string> indexed;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
                indexed.push_back(random_read(rng, rng() % 700, rng() % 2 == 0));
            const SparseBatchModel model(indexed, k);
            PresenceBitmap bitmap;
            const bool with_bitmap = k <= 16 && bitmap.allocate(k);
            if (with_bitmap) {
                for (const std::string& r : indexed) index_one(bitmap, shape, r);
            }
            for (int q = 0; q < 60; ++q) {
                std::string read = random_read(rng, rng() % 300, true);
                const std::string& src = indexed[rng() % indexed.size()];
                for (int piece = 0; piece < 3 && !src.empty(); ++piece) {
                    std::string part = src.substr(rng() % src.size(), rng() % 200);
                    if (rng() % 2) part = reverse_complement(part);
                    read += part + random_read(rng, rng() % 40, true);
                }
                const int min_hits = static_cast<int>(rng() % 5);
                const bool expected = reference_query(model.ref, read, k, min_hits);
                EXPECT_EQ(query_read_sparse(model.filter, ReferenceIndex{model.ref}, shape, read, min_hits), expected)
                    << k << " " << min_hits << " " << read;
                if (with_bitmap) {
                    EXPECT_EQ(query_read_sparse(model.filter, bitmap, shape, read, min_hits), expected) << k << " " << read;
                }
            }
        }
    }
}

// An exact index of any k: the (plane, value) pairs a bitmap of that k
// would hold, without its 2^(k-1) bytes.
struct PlaneSets {
    std::unordered_set<uint64_t> plane[4];
    void insert(const PlaneValues& p) {
        for (int i = 0; i < 4; ++i) plane[i].insert(p.v[i]);
    }
    bool test(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) const {
        return plane[0].count(v0) && plane[1].count(v1) && plane[2].count(v2) && plane[3].count(v3);
    }
};

// Random reads against query_read, the plain path, at every k from 1 to 64:
// lengths around the segment size and the cuts between segments (where a
// window must be tried once, in the segment holding it whole), bytes of
// every kind (N, lower case, bytes that count as A, NUL and 0xFF), pieces
// of the indexed reads and of their reverse complements, so that windows
// hit on one strand, on the other or on both, and a filter sized right or
// far too small (nearly every bit set). A fault of the packing, of a shift
// or of a segment cut shows as a read found by one path and not the other.
TEST(SparseQuery, SameAnswersAsQueryReadAtEveryK) {
    std::mt19937_64 rng(2112);
    static const char kBytes[] = "ACGTACGTACGTacgtNnRU-. \r\0\xff\xce";
    const auto noise = [&rng](std::string& read) {
        for (char& c : read)
            if (rng() % 12 == 0) c = kBytes[rng() % (sizeof kBytes - 1)];
    };
    const size_t segment = sparse_query_detail::kSegmentBytes;
    int found = 0, total = 0;
    for (int k = 1; k <= 64; ++k) {
        const KmerShape shape(k);
        const size_t step = segment - static_cast<size_t>(k - 1);  // from one segment to the next
        const size_t lengths[] = {0, static_cast<size_t>(k - 1), static_cast<size_t>(k), static_cast<size_t>(k + 1),
                                  segment - 1, segment, segment + 1, step + segment - 1, step + segment,
                                  step + segment + 1, 2 * step + segment, 3 * segment + 17};
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<std::string> indexed;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
                indexed.push_back(random_read(rng, 20 + rng() % 600, false));
                if (rng() % 2) noise(indexed.back());
            }
            PlaneSets index;
            std::vector<PlaneValues> windows;
            for (const std::string& r : indexed)
                for (const auto& w : scanned_windows<false>(shape, r)) {
                    index.insert(w.second);
                    windows.push_back(w.second);
                }
            WindowFilter filter;
            filter.reset(trial == 2 ? 1 : windows.size(), k);
            for (const PlaneValues& p : windows) filter.add(p.v[0], p.v[1], p.v[2], p.v[3]);
            for (int q = 0; q < 48; ++q) {
                const size_t length = q < 24 ? lengths[q % std::size(lengths)] : rng() % 900;
                std::string read = random_read(rng, rng() % 20, false);
                while (read.size() < length) {
                    const std::string& src = indexed[rng() % indexed.size()];
                    std::string piece = src.substr(rng() % src.size(), 1 + rng() % 150);
                    if (rng() % 2) piece = reverse_complement(piece);
                    read += piece + random_read(rng, rng() % 8, false);
                }
                read.resize(length);
                if (q % 3 != 0) noise(read);
                if (q % 5 == 0) std::transform(read.begin(), read.end(), read.begin(), [](char c) { return static_cast<char>(c | 0x20); });
                const int min_hits = static_cast<int>(rng() % 5);
                const bool plain = query_read(index, shape, read, min_hits);
                EXPECT_EQ(query_read_sparse(filter, index, shape, read, min_hits), plain)
                    << "k " << k << " min_hits " << min_hits << " length " << read.size() << " " << read;
                found += plain;
                ++total;
            }
        }
    }
    // Both answers are common, so neither path can pass by always giving one.
    EXPECT_GT(found, total / 4);
    EXPECT_LT(found, total * 3 / 4);
}

// One indexed window planted at every position of a read three segments
// long, on the forward strand or as its reverse complement, in random
// bases: the read is found wherever the window lies (as query_read finds
// it), also across the cuts between segments, where a window missed by both
// segments would be lost. From k = 12 on, chance hits in the background
// are rare, so the planted window alone has to find the read.
TEST(SparseQuery, FindsAWindowAtEveryPosition) {
    std::mt19937_64 rng(4242);
    const size_t segment = sparse_query_detail::kSegmentBytes;
    for (int k = 1; k <= 64; ++k) {
        const KmerShape shape(k);
        const size_t uk = static_cast<size_t>(k);
        const std::string planted = random_read(rng, uk, false);
        PlaneSets index;
        const PlaneValues p = scanned_windows<false>(shape, planted).at(0).second;
        index.insert(p);
        WindowFilter filter;
        filter.reset(1, k);
        filter.add(p.v[0], p.v[1], p.v[2], p.v[3]);
        const std::string background = random_read(rng, 2 * (segment - (uk - 1)) + uk + 8, false);
        for (const bool reverse : {false, true}) {
            const std::string window = reverse ? reverse_complement(planted) : planted;
            for (size_t at = 0; at + uk <= background.size(); ++at) {
                std::string read = background;
                read.replace(at, uk, window);
                EXPECT_TRUE(query_read_sparse(filter, index, shape, read, 1))
                    << "k " << k << (reverse ? " reverse" : " forward") << " at " << at;
            }
        }
    }
}

// ---- Per-read index and query.

TEST(KmerQuery, WorkedExampleK3) {
    struct Case {
        const char* indexed;
        const char* query;
        bool marked;
    } const cases[] = {
        {"ACGAC", "ACGACG", true},      // ACG twice, forward
        {"ACGAC", "ACGA", false},       // CGA overlaps the first hit
        {"ACGAC", "GTCGTNACG", false},  // 1 hit forward, 1 reverse: never added
        {"ACGACG", "CGTCGT", true},     // reverse strand, 2 hits
        {"acgacg", "cgtcgt", true},     // lower case alike
        {"ACGAC", "ACGNACG", true},     // N between two hits
        {"ACGAC", "ACNGACG", false},    // N splits the first ACG
    };
    const KmerShape shape(3);
    for (const Case& c : cases) {
        PresenceBitmap bitmap;
        ASSERT_TRUE(bitmap.allocate(3));
        index_one(bitmap, shape, c.indexed);
        EXPECT_EQ(query_read(bitmap, shape, c.query, 2), c.marked) << c.indexed << " / " << c.query;
    }
}

TEST(KmerQuery, StrandsAndMinHits) {
    PresenceBitmap bitmap;
    ASSERT_TRUE(bitmap.allocate(3));
    const KmerShape shape(3);
    index_one(bitmap, shape, "ACGAC");
    EXPECT_TRUE(query_strand<false>(bitmap, shape, "ACGACG", 2));
    EXPECT_TRUE(query_strand<true>(bitmap, shape, "GTCAGTC", 2));  // GAC twice on the other strand
    for (int min_hits : {-5, 0, 1}) {
        EXPECT_TRUE(query_read(bitmap, shape, "TTACG", min_hits)) << min_hits;
        EXPECT_FALSE(query_read(bitmap, shape, "TTTTTT", min_hits)) << min_hits;
    }
    EXPECT_FALSE(query_read(bitmap, shape, "ACGACGACG", 4));  // at most 9 / 3 = 3 hits
    EXPECT_TRUE(query_read(bitmap, shape, "ACGACGACG", 3));
}

TEST(KmerQuery, IndexCountsEveryWindowRepeatsIncluded) {
    PresenceBitmap bitmap;
    ASSERT_TRUE(bitmap.allocate(4));
    const KmerShape shape(4);
    struct Case {
        const char* read;
        uint64_t windows;
    } const cases[] = {{"AAAAAAAAAA", 7}, {"ACG", 0}, {"ACGTNACGT", 2}, {"ACGTACGTNNAC", 5}, {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(index_one(bitmap, shape, c.read), c.windows) << c.read;
}

TEST(KmerQuery, MatchesReferenceOnRandomReads) {
    std::mt19937_64 rng(777);
    for (int k : {1, 2, 3, 4, 5, 6, 8, 11}) {
        const KmerShape shape(k);
        for (int trial = 0; trial < 30; ++trial) {
            PresenceBitmap bitmap;
            ASSERT_TRUE(bitmap.allocate(k));
            ReferenceBitmap ref;
            const int nb_indexed = 1 + static_cast<int>(rng() % 8);
            std::vector<std::string> indexed;
            for (int i = 0; i < nb_indexed; ++i) {
                indexed.push_back(random_read(rng, rng() % 120, true));
                const uint64_t n = index_one(bitmap, shape, indexed.back());
                const auto windows = reference_windows(indexed.back(), k, false);
                EXPECT_EQ(n, windows.size());
                for (const auto& w : windows) ref.insert(w.second);
            }
            for (int q = 0; q < 40; ++q) {
                // Queries built from indexed pieces, their reverse strands and noise.
                std::string read = random_read(rng, rng() % 40, true);
                const std::string& src = indexed[rng() % indexed.size()];
                if (!src.empty()) {
                    const size_t from = rng() % src.size();
                    std::string piece = src.substr(from, rng() % 60);
                    if (rng() % 2) piece = reverse_complement(piece);
                    read += piece + random_read(rng, rng() % 30, true);
                }
                const int min_hits = static_cast<int>(rng() % 5);
                const bool expected = reference_query(ref, read, k, min_hits);
                EXPECT_EQ(query_read(bitmap, shape, read, min_hits), expected) << k << " " << read;
            }
            // Every probe of the fast bitmap agrees with the reference set.
            for (int probe = 0; probe < 200; ++probe) {
                const std::string kmer = random_read(rng, static_cast<size_t>(k), false);
                EXPECT_EQ(bitmap.test(planes_of(kmer)), ref.test(planes_of(kmer))) << kmer;
            }
        }
    }
}

// ---- How full an index is ----

TEST(MeasureFill, SharesAndWindowChance) {
    const int k = 12;  // 2 KiB, 4096 values a plane
    PresenceBitmap bitmap;
    ASSERT_TRUE(bitmap.allocate(k));
    BatchFill empty = measure_fill(bitmap, k);
    for (const double share : empty.plane_share) EXPECT_EQ(share, 0.0);
    EXPECT_EQ(empty.window_chance, 0.0);

    // Every bit of planes 0 and 1 set, none of 2 and 3: no window can be
    // present, though half the bits are set.
    std::memset(bitmap.data(), 0xCC, bitmap.size());
    BatchFill two = measure_fill(bitmap, k);
    EXPECT_EQ(two.plane_share[0], 1.0);
    EXPECT_EQ(two.plane_share[1], 1.0);
    EXPECT_EQ(two.plane_share[2], 0.0);
    EXPECT_EQ(two.window_chance, 0.0);

    std::memset(bitmap.data(), 0xFF, bitmap.size());
    BatchFill full = measure_fill(bitmap, k);
    for (const double share : full.plane_share) EXPECT_EQ(share, 1.0);
    EXPECT_EQ(full.window_chance, 1.0);

    // The values below 2048 of every plane (the lower half of the bitmap):
    // half of each plane's bits. A random window meets a set bit with a
    // chance of 1/2 in planes 0 to 2 and of 1/4 in plane 3 (both top bits
    // clear); the window chance is their product (here the planes are not
    // independent, so it is below the true 1/4: the product is what is
    // measured).
    std::memset(bitmap.data(), 0, bitmap.size());
    std::memset(bitmap.data(), 0xFF, bitmap.size() / 2);
    BatchFill half = measure_fill(bitmap, k);
    for (const double share : half.plane_share) EXPECT_NEAR(share, 0.5, 0.02);
    EXPECT_NEAR(half.window_chance, 0.5 * 0.5 * 0.5 * 0.25, 0.01);
    // The same figures on every call: the probes come from a fixed seed.
    EXPECT_EQ(measure_fill(bitmap, k).window_chance, half.window_chance);
}

TEST(MeasureFill, RandomWindowsOfARandomBatch) {
    // n random windows inserted: planes 0 to 2 are uniform, so each holds
    // about 1 - exp(-n / 2^k) of its bits; the measured window chance is the
    // product of the shares a random window meets.
    const int k = 16;
    PresenceBitmap bitmap;
    ASSERT_TRUE(bitmap.allocate(k));
    std::mt19937_64 rng(7);
    const KmerShape shape(k);
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const uint64_t p0 = rng() & shape.mask, p1 = rng() & shape.mask;
        bitmap.insert(p0, p1, p0 ^ p1, p0 | p1);
    }
    const double expected = 1 - std::exp(-static_cast<double>(n) / 65536.0);
    const BatchFill fill = measure_fill(bitmap, k);
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(fill.plane_share[p], expected, 0.02) << p;
    EXPECT_LT(fill.plane_share[3], expected);  // p0 | p1 crowds its values
    // Checked against windows drawn afresh (another seed).
    int present = 0;
    const int probes = 200000;
    for (int i = 0; i < probes; ++i) {
        const uint64_t p0 = rng() & shape.mask, p1 = rng() & shape.mask;
        present += bitmap.test(p0, p1, p0 ^ p1, p0 | p1);
    }
    EXPECT_NEAR(fill.window_chance, static_cast<double>(present) / probes, 0.2 * fill.window_chance);
}

TEST(LengthCounts, MedianAndShortReads) {
    LengthCounts none;
    EXPECT_EQ(none.median(), 0u);
    EXPECT_EQ(none.total(), 0u);
    LengthCounts c;
    for (const uint64_t l : {150, 50, 150, 100, 70, 200000}) c.add(l);
    EXPECT_EQ(c.total(), 6u);
    EXPECT_EQ(c.median(), 100u);  // 50 70 100 | 150 150 long: the lower middle
    EXPECT_EQ(c.shorter_than(64), 1u);
    EXPECT_EQ(c.shorter_than(100), 2u);
    EXPECT_EQ(c.shorter_than(151), 5u);
    c.add(10);
    EXPECT_EQ(c.median(), 100u);
}

}  // namespace

// Streaming many reads through one indexer, with its prefetch ring spanning
// read boundaries, leaves exactly the bitmap of indexing them one by one.
TEST(StreamingIndexer, SameBitmapAsIndexingEachRead) {
    std::mt19937_64 rng(99);
    for (const int k : {3, 9, 21}) {
        SCOPED_TRACE(k);
        const KmerShape shape(k);
        PresenceBitmap one_by_one, streamed;
        ASSERT_TRUE(one_by_one.allocate(k));
        ASSERT_TRUE(streamed.allocate(k));
        {
            StreamingIndexer<false> indexer(streamed, shape);
            for (int r = 0; r < 300; ++r) {
                std::string read(rng() % 60, 'A');  // empty, shorter than k, longer
                for (char& c : read) c = "ACGTNacgt"[rng() % 9];
                index_one(one_by_one, shape, read);
                indexer.add(read);
            }
        }  // the destructor inserts what the ring still holds
        ASSERT_EQ(streamed.size(), one_by_one.size());
        EXPECT_EQ(std::memcmp(streamed.data(), one_by_one.data(), streamed.size()), 0);
    }
}

namespace {

struct ReadList {
    const std::vector<std::string>* reads;
    size_t first, count;
    size_t size() const { return count; }
    std::string_view read(size_t i) const { return (*reads)[first + i]; }
};

}  // namespace

// Updates sorted into runs and applied region by region set exactly the bits
// of inserting every window one by one: regions of one byte to the whole
// bitmap, rounds applied as the arena or the rows run out, runs of no window
// and runs that the arena cannot take (the caller inserts those itself).
// The arena is the bitmap's spare mapping, kept from pass to pass: it is
// handed over full of stale entries (all ones, each one a bit outside any
// region), which no round may read.
TEST(RegionBuckets, SameBitmapAsIndexingEachRead) {
    struct Case {
        int k;
        unsigned region_log;
        uint64_t arena_entries;
        unsigned most_runs;
    };
    const Case cases[] = {
        {3, 0, 4096, 512},    // 4 regions of one byte
        {9, 3, 2048, 3},      // rounds cut by the rows
        {9, 8, 100000, 512},  // one region, the whole bitmap
        {13, 5, 3000, 512},   // rounds cut by the arena; some runs too large
        {21, 19, 0, 512},     // the default arena: an eighth of the bitmap
    };
    std::mt19937_64 rng(2112);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        const KmerShape shape(c.k);
        std::vector<std::string> reads;
        for (int r = 0; r < 400; ++r) {
            std::string read(rng() % 90, 'A');  // empty, shorter than k, longer
            for (char& ch : read) ch = "ACGTNacgt"[rng() % 9];
            reads.push_back(read);
        }
        PresenceBitmap one_by_one, sorted;
        ASSERT_TRUE(one_by_one.allocate(c.k));
        ASSERT_TRUE(sorted.allocate(c.k));
        for (const std::string& read : reads) index_one(one_by_one, shape, read);

        const uint64_t arena_bytes = 4 * (c.arena_entries != 0 ? c.arena_entries : sorted.size() / 8);
        void* const stale = sorted.spare(arena_bytes);
        ASSERT_NE(stale, nullptr);
        std::memset(stale, 0xFF, arena_bytes);
        RegionBuckets buckets;
        ASSERT_TRUE(buckets.prepare(sorted, RegionPlan{0, c.region_log, c.arena_entries, c.most_runs}));
        EXPECT_EQ(sorted.spare(arena_bytes), stale);  // the same mapping, not a fresh one
        EXPECT_EQ(buckets.regions(), std::max<uint64_t>(1, sorted.size() >> c.region_log));
        RegionBuckets::Lines lines;
        int rounds = 0, direct = 0;
        const auto apply_round = [&] {
            if (buckets.round_empty()) return;
            // In two halves, as two threads would.
            const unsigned half = buckets.regions() / 2;
            buckets.apply(half, buckets.regions());
            buckets.apply(0, half);
            buckets.start_round();
            ++rounds;
        };
        for (size_t first = 0; first < reads.size();) {
            const size_t count = std::min<size_t>(1 + rng() % 40, reads.size() - first);
            const ReadList run_reads{&reads, first, count};
            uint64_t windows = 0;
            for (size_t i = 0; i < count; ++i) windows += count_windows(run_reads.read(i), c.k);
            RegionBuckets::Run run;
            if (!buckets.reserve(windows, run)) {
                apply_round();
                if (!buckets.reserve(windows, run)) {
                    StreamingIndexer<false> indexer(sorted, shape);
                    for (size_t i = 0; i < count; ++i) indexer.add(run_reads.read(i));
                    ++direct;
                    first += count;
                    continue;
                }
            }
            buckets.fill(run, shape, run_reads, lines);
            first += count;
        }
        apply_round();
        EXPECT_GT(rounds, 0);
        if (c.arena_entries == 3000) {
            EXPECT_GT(direct, 0);
        }
        if (c.most_runs == 3 || c.arena_entries == 3000) {
            EXPECT_GT(rounds, 2);
        }
        ASSERT_EQ(sorted.size(), one_by_one.size());
        EXPECT_EQ(std::memcmp(sorted.data(), one_by_one.data(), sorted.size()), 0);
    }
}

// What comparison_memory counts for the arena is what prepare reserves: as
// many regions, and an arena that takes a run of exactly its entries and
// no more; below the plan's bitmap size there is none.
TEST(ComparisonMemory, TheArenaPrepareReserves) {
    struct Case {
        int k;
        RegionPlan plan;
    };
    const Case cases[] = {
        {21, RegionPlan{0, 19, 0, 512}},   // the default arena, an eighth of the bitmap
        {17, RegionPlan{0, 9, 3000, 7}},   // an arena and rows of its own
        {15, RegionPlan{0, 10, 0, 1}},    // one row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        PresenceBitmap bitmap;
        ASSERT_TRUE(bitmap.allocate(c.k));
        RegionBuckets buckets;
        ASSERT_TRUE(buckets.prepare(bitmap, c.plan));
        const uint64_t entries = RegionBuckets::arena_entries_for(bitmap.size(), c.plan);
        const uint64_t regions = RegionBuckets::regions_for(bitmap.size(), c.plan);
        EXPECT_EQ(buckets.regions(), regions);
        // A run of w windows takes (4w + 15 regions + 15) rounded down to 16.
        ASSERT_GT(entries, 15 * regions + 15);
        const uint64_t most = (entries - 15 * regions - 15) / 4;
        EXPECT_TRUE(buckets.has_room(most));
        EXPECT_FALSE(buckets.has_room(most + 8));

        const ComparisonMemory m = comparison_memory(c.k, 3, kSparseWindows, c.plan);
        EXPECT_EQ(m.bitmap, bitmap.size());
        EXPECT_EQ(m.arena, 4 * entries + c.plan.most_runs * (4 * (regions + 1) + 8));
        EXPECT_EQ(m.chunks, 7u);
        EXPECT_EQ(m.total(), m.bitmap + m.arena + m.per_chunk * m.chunks + m.sparse);
    }
    const ComparisonMemory direct = comparison_memory(21, 0);
    EXPECT_EQ(direct.arena, 0u);
    EXPECT_EQ(direct.chunks, 1u);
    EXPECT_EQ(comparison_memory(29, 0).arena, RegionBuckets::arena_entries_for(uint64_t{1} << 28, RegionPlan{}) * 4 +
                                                   512 * (4 * ((uint64_t{1} << 28 >> 19) + 1) + 8));
}
