// K-mer windows in four bit planes, the presence bitmap they index, and the
// batched comparison of two read sets built on them.
//
// Encoding. Each base gives one bit to each of four planes; the k bits of a
// plane over a window form a k-bit plane value:
//   plane 0: G, T      plane 1: C, T      plane 2: C, G      plane 3: C, G, T
// (planes 0/1 are the 2-bit code A 00, C 01, G 10, T 11). Upper and lower
// case are equal; N/n resets the window; every other byte counts as A.
// Forward push: plane = ((plane << 1) & M) | bit, the newest base is bit 0.
// Reverse-complement push: plane = ((plane >> 1) & (H - 1)) | (bit << (k-1))
// with the bits of the complementary base (A->T, C->G, G->C, other->A), the
// newest base entering at the top: after k pushes this is exactly the forward
// value of the reverse complement of the window. M = 2^k - 1, H = 2^(k-1).
//
// Bitmap. 2^(k-1) bytes; plane p, value v lives in byte v / 2 under mask
// 0x80 >> p (v even) or 0x08 >> p (v odd), so one byte holds planes 0-3 of
// value 2i in its high nibble and of 2i+1 in its low nibble. Insert sets the
// four bits of a window, test checks them in plane order and stops at the
// first clear one. Every plane value is < 2^k, so no window addresses a byte
// outside the bitmap.
//
// Scanning. A WindowScanner rolls one direction over a read and hands out the
// plane values of the complete windows in chunks of kWindowChunk (a fixed
// array, nothing allocated), so that bitmap bytes can be prefetched a few
// windows ahead of their use, and so that a chunk can later be sorted into
// buckets or handed to another thread without changing any result.
// StreamingIndexer (insertion) and query_read are the whole per-read work of
// the comparison; RegionBuckets inserts a large batch's windows sorted by
// region of the bitmap instead of one by one, with the same bits set;
// query_read applies the hit rules: hits never overlap (the window restarts
// after each hit, so the next hit ends at least k bytes later), the reverse
// strand is tried only when the forward strand did not reach min_hits, and
// the counts of the two strands are never added.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Constants derived from k once; valid for 1 <= k <= 64.
struct KmerShape {
    int k;
    uint64_t mask;       // M = 2^k - 1 (all ones for k = 64)
    uint64_t low_mask;   // H - 1, the k - 1 low bits
    unsigned top_shift;  // k - 1, where a reverse-complement bit enters

    explicit KmerShape(int k_)
        : k(k_),
          mask(k_ >= 64 ? ~uint64_t{0} : (uint64_t{1} << k_) - 1),
          low_mask((uint64_t{1} << (k_ - 1)) - 1),
          top_shift(static_cast<unsigned>(k_ - 1)) {}
};

// The four plane values of one window.
struct PlaneValues {
    uint64_t v[4];
    bool operator==(const PlaneValues&) const = default;
};

// Plane values of the k bytes at first, computed base by base from the
// definition (no rolling state). The reference the rolling scan is checked
// against in debug builds; a window holding N has no value and gives false.
bool encode_from_scratch(const char* first, int k, bool reverse, PlaneValues& out);

class PresenceBitmap {
public:
    PresenceBitmap() = default;
    PresenceBitmap(const PresenceBitmap&) = delete;
    PresenceBitmap& operator=(const PresenceBitmap&) = delete;
    ~PresenceBitmap() { release(); }

    // 2^(k-1) zero-filled bytes (calloc when small, an anonymous mapping
    // when large, backed by huge pages once expect_many_windows asks). A
    // mapping of that size held already is reused: cleared in place when it
    // has huge pages, else its pages dropped (only those touched again come
    // back, zero-filled). A fresh mapping costs a page fault and the kernel's
    // zeroing per page at first touch (seconds for gigabytes of huge pages);
    // clearing one whose pages are there takes milliseconds. Anything else
    // held is released first, so one object holds at most one bitmap. False
    // when the memory cannot be had, always for k >= 64; k must be >= 1.
    bool allocate(int k);
    // Gives the memory back; the owner calls it when no batch follows.
    void release();
    // The batch being indexed is large: back the mapping with huge pages.
    void expect_many_windows();
    // The owner has set back to zero every byte it changed since allocate
    // (the bytes of the windows it inserted): the next allocate of the same
    // size need not clear the bitmap.
    void cleared_by_owner() { dirty_ = false; }
    // A mapping of at least `bytes` kept beside the bitmap until release:
    // RegionBuckets' arena, which every large batch of every later pass
    // then finds with its pages there, where mapping it anew each pass had
    // the kernel zero fresh pages again: 0.96 x the processor time of a job
    // of seven pairs at k = 31 and 0.94 x that of one pair on a loaded
    // machine, 0.99 x and 0.98 x on a quiet one (bench/RESULTS.md).
    // Its bytes are whatever its last user left. Null when it cannot be had.
    void* spare(uint64_t bytes);

    static uint8_t bit_mask(unsigned plane, uint64_t value) {
        return static_cast<uint8_t>(0x80u >> (plane + ((static_cast<unsigned>(value) & 1u) << 2)));
    }

    void insert(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) {
        bytes_[v0 >> 1] |= bit_mask(0, v0);
        bytes_[v1 >> 1] |= bit_mask(1, v1);
        bytes_[v2 >> 1] |= bit_mask(2, v2);
        bytes_[v3 >> 1] |= bit_mask(3, v3);
    }
    void insert(const PlaneValues& p) { insert(p.v[0], p.v[1], p.v[2], p.v[3]); }

    // The same from several threads at once: an atomic OR, skipped when the
    // bit is set already (most repeats cost a plain load).
    void insert_shared(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) {
        or_shared(bytes_ + (v0 >> 1), bit_mask(0, v0));
        or_shared(bytes_ + (v1 >> 1), bit_mask(1, v1));
        or_shared(bytes_ + (v2 >> 1), bit_mask(2, v2));
        or_shared(bytes_ + (v3 >> 1), bit_mask(3, v3));
    }

    bool test(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) const {
        return (bytes_[v0 >> 1] & bit_mask(0, v0)) && (bytes_[v1 >> 1] & bit_mask(1, v1)) &&
               (bytes_[v2 >> 1] & bit_mask(2, v2)) && (bytes_[v3 >> 1] & bit_mask(3, v3));
    }
    bool test(const PlaneValues& p) const { return test(p.v[0], p.v[1], p.v[2], p.v[3]); }

    void prefetch_for_insert(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) const {
        __builtin_prefetch(bytes_ + (v0 >> 1), 1, 3);
        __builtin_prefetch(bytes_ + (v1 >> 1), 1, 3);
        __builtin_prefetch(bytes_ + (v2 >> 1), 1, 3);
        __builtin_prefetch(bytes_ + (v3 >> 1), 1, 3);
    }

    const uint8_t* data() const { return bytes_; }
    uint8_t* data() { return bytes_; }
    uint64_t size() const { return size_; }

private:
    static void or_shared(uint8_t* byte, uint8_t mask) {
        if ((__atomic_load_n(byte, __ATOMIC_RELAXED) & mask) == 0) __atomic_fetch_or(byte, mask, __ATOMIC_RELAXED);
    }

    uint8_t* bytes_ = nullptr;
    uint64_t size_ = 0;
    bool mapped_ = false;
    bool advised_ = false;
    bool dirty_ = false;  // may hold set bits (handed out, not cleared since)
    void* spare_ = nullptr;  // a mapping of spare_size_ bytes
    uint64_t spare_size_ = 0;
};

inline constexpr int kWindowChunk = 128;

// Structure of arrays: planes 0 and 1 of window j are v[0][j] and v[1][j];
// end[j] is the offset just past the window's last byte. Planes 2 and 3 are
// not stored: base by base, and so over a window, plane 2 is the exclusive or
// of planes 0 and 1 and plane 3 their or (in both directions), so that a
// scan rolls and stores half as much.
struct WindowChunk {
    uint64_t v[2][kWindowChunk];
    size_t end[kWindowChunk];

    static uint64_t plane2(uint64_t v0, uint64_t v1) { return v0 ^ v1; }
    static uint64_t plane3(uint64_t v0, uint64_t v1) { return v0 | v1; }
    PlaneValues at(int j) const {
        const uint64_t v0 = v[0][j], v1 = v[1][j];
        return PlaneValues{{v0, v1, plane2(v0, v1), plane3(v0, v1)}};
    }
};

template <bool Reverse>
class WindowScanner {
public:
    WindowScanner(KmerShape shape, std::string_view read) : shape_(shape), read_(read) {}

    // The next complete windows, at most kWindowChunk; 0 at the end of the read.
    int fill(WindowChunk& chunk) {
        const uint64_t mask = shape_.mask, low = shape_.low_mask;
        const unsigned top = shape_.top_shift, k = static_cast<unsigned>(shape_.k);
        uint64_t p0 = p_[0], p1 = p_[1];
        unsigned count = count_;
        const char* const s = read_.data();
        const size_t size = read_.size();
        size_t pos = pos_;
        int n = 0;
        while (pos < size && n < kWindowChunk) {
            const unsigned u = static_cast<unsigned char>(s[pos]) | 0x20u;  // fold case
            // N resets the window without a branch: only the count needs to
            // go to 0, since a window completes k pushes later, when every
            // older bit (the N's own bits included) has been shifted out.
            const unsigned keep = 0u - static_cast<unsigned>(u != 'n');
            if constexpr (!Reverse) {
                const uint64_t c = u == 'c', g = u == 'g', t = u == 't';
                p0 = ((p0 << 1) & mask) | g | t;
                p1 = ((p1 << 1) & mask) | c | t;
            } else {
                const uint64_t a = u == 'a', c = u == 'c', g = u == 'g';
                p0 = ((p0 >> 1) & low) | ((a | c) << top);
                p1 = ((p1 >> 1) & low) | ((a | g) << top);
            }
            // Saturates at k: only "count >= k" matters and it cannot overflow.
            count = (count + (count < k)) & keep;
            ++pos;
            // Written every byte, kept only when complete (n advances).
            chunk.v[0][n] = p0;
            chunk.v[1][n] = p1;
            chunk.end[n] = pos;
#ifndef NDEBUG
            if (count >= k && debug_checks(s, size, pos, k)) {
                PlaneValues scratch;
                const bool ok = encode_from_scratch(s + pos - k, shape_.k, Reverse, scratch);
                assert(ok && (scratch == PlaneValues{{p0, p1, WindowChunk::plane2(p0, p1), WindowChunk::plane3(p0, p1)}}));
                (void)ok;
            }
#endif
            n += count >= k;
        }
        p_[0] = p0, p_[1] = p1;
        count_ = count;
        pos_ = pos;
        return n;
    }

private:
    // Debug builds check the rolling values against encode_from_scratch:
    // every window of a read of up to 4096 bytes; of a longer one, the first
    // window after the start or an N, and one in 256 (a read of 100 MB would
    // otherwise take minutes under the sanitizers).
    static bool debug_checks(const char* s, size_t size, size_t end, unsigned k) {
        return size <= 4096 || end == k || (static_cast<unsigned char>(s[end - k - 1]) | 0x20u) == 'n' ||
               (end & 255) == 0;
    }

    const KmerShape shape_;  // by value: a scanner may outlive the shape it was given
    std::string_view read_;
    size_t pos_ = 0;
    uint64_t p_[2] = {0, 0};
    unsigned count_ = 0;
};

// Prefetch distance of insertion, in windows: far enough ahead to cover a
// memory miss with a few insertions.
inline constexpr int kPrefetchAhead = 16;

// Inserts every window of many reads, prefetching kPrefetchAhead windows
// ahead across read boundaries: a read's first windows are fetched while the
// previous read's last ones are inserted, so no read starts on a stall. The
// order of insertions differs from read order, which an OR cannot tell.
template <bool Shared = false>
class StreamingIndexer {
public:
    StreamingIndexer(PresenceBitmap& bitmap, KmerShape shape) : bitmap_(bitmap), shape_(shape) {}
    StreamingIndexer(const StreamingIndexer&) = delete;
    StreamingIndexer& operator=(const StreamingIndexer&) = delete;
    ~StreamingIndexer() { flush(); }

    void add(std::string_view read) {
        WindowScanner<false> scanner(shape_, read);
        while (const int n = scanner.fill(chunk_)) {
            for (int j = 0; j < n; ++j) {
                const PlaneValues p = chunk_.at(j);
                bitmap_.prefetch_for_insert(p.v[0], p.v[1], p.v[2], p.v[3]);
                if (pending_ == kPrefetchAhead) insert(ring_[head_]);
                else ++pending_;
                ring_[head_] = p;
                head_ = (head_ + 1) % kPrefetchAhead;
            }
        }
    }

    void flush() {
        for (int i = 0; i < pending_; ++i) insert(ring_[(head_ + kPrefetchAhead - pending_ + i) % kPrefetchAhead]);
        pending_ = 0;
        head_ = 0;
    }

private:
    void insert(const PlaneValues& p) {
        if constexpr (Shared)
            bitmap_.insert_shared(p.v[0], p.v[1], p.v[2], p.v[3]);
        else
            bitmap_.insert(p.v[0], p.v[1], p.v[2], p.v[3]);
    }

    PresenceBitmap& bitmap_;
    const KmerShape shape_;
    WindowChunk chunk_;
    PlaneValues ring_[kPrefetchAhead];
    int head_ = 0;
    int pending_ = 0;
};

// ---- Insertion sorted by region of the bitmap -----------------------------
//
// A large batch sets bits at random places of a bitmap far beyond the
// caches: every plane update is a cache miss, so inserting one by one runs
// at the memory's random-access rate whatever the number of cores.
// RegionBuckets defers the updates instead. The bitmap is cut into regions
// of 2^region_log bytes (small enough to stay in one core's cache). A run
// (the windows of one chunk of reads) writes each of its plane updates as a
// 32-bit entry, (offset in its region << 3) | bit number (the bit is
// 0x80 >> bit number), into its own stretch of a shared arena, grouped by
// region: a counting sort that rolls the windows twice, once to count, once
// to place. When the arena is full, or the batch ends, the round is applied:
// each region by one thread, which ORs every run's entries for that region
// into it while it sits in that core's cache. No atomic, and the bitmap is
// swept once a round instead of missed once per update; the bits set are
// exactly those of inserting the windows one by one.
//
// Ownership. The calling thread of a comparison reserves every run (its
// stretch of the arena and its row of region starts) and starts every
// round. A run is filled by the one thread that processes its chunk, which
// writes its stretch and its row only; apply(first, end) reads every run
// and writes regions [first, end) of the bitmap only. Between filling and
// applying, and between applying and the next round, the calling thread
// waits for every chunk handed over (the pool's hand-over orders the
// writes), so no two threads ever touch the same entry or region at once.
struct RegionPlan {
    // Bitmaps smaller than this are indexed directly: at k = 25 and 27 the
    // rounds are too small to pay their sweeps (bench/RESULTS.md), from
    // k = 29 on sorting is at least as fast.
    uint64_t min_bitmap_bytes = uint64_t{1} << 28;
    unsigned region_log = 19;  // 512 KiB regions: half of a core's L2
    // Entries of a round; 0: an eighth of the bitmap's bytes (an arena of
    // half the bitmap), which sweeps a 1 GiB bitmap once per 128 million
    // updates.
    uint64_t arena_entries = 0;
    unsigned most_runs = 512;  // runs of a round (a row of region starts each)
};

class RegionBuckets {
public:
    struct Run {
        uint64_t offset = 0;  // of the run's first entry in the arena
        uint64_t entries = 0;
        uint32_t index = 0;   // its row of region starts
    };

    // Ready for bitmap (allocated, 2^m bytes), with an empty round; false,
    // and nothing held, when the arena cannot be had (the caller then
    // inserts directly). The arena is the bitmap's spare mapping, asked for
    // anew at each prepare: it lives as long as the bitmap holds it.
    bool prepare(PresenceBitmap& bitmap, const RegionPlan& plan);
    bool ready() const { return arena_ != nullptr; }
    // What prepare reserves for a bitmap of bitmap_bytes (a power of two):
    // the entries of the arena, and the regions (the rows of region starts
    // and every thread's staging lines hold one item per region); 0 entries
    // when no arena can be made under plan.
    static uint64_t arena_entries_for(uint64_t bitmap_bytes, const RegionPlan& plan);
    static unsigned regions_for(uint64_t bitmap_bytes, const RegionPlan& plan);

    // Calling thread: the place of a run of `windows` windows in this round;
    // false when the round cannot take it (a run larger than the whole arena
    // never fits).
    bool reserve(uint64_t windows, Run& run) {
        if (!has_room(windows)) return false;
        run = Run{used_, entries_for(windows), runs_};
        offsets_[runs_] = used_;
        used_ += run.entries;
        ++runs_;
        return true;
    }
    bool has_room(uint64_t windows) const {
        return runs_ < most_runs_ && entries_for(windows) <= capacity_ - used_;
    }
    bool round_empty() const { return runs_ == 0; }
    // Calling thread, once every region of the round is applied.
    void start_round() {
        runs_ = 0;
        used_ = 0;
    }
    unsigned regions() const { return regions_; }

    // A thread's staging of the entries of a run: one line of 16 entries per
    // region, written out to the arena whole.
    struct Lines {
        std::unique_ptr<uint32_t[]> storage;
        uint32_t* line = nullptr;  // 64-byte aligned, 16 entries per region
        std::vector<uint32_t> cursor;
        std::vector<uint8_t> held;
        unsigned regions = 0;
        void size_for(unsigned r) {
            if (regions == r) return;
            storage.reset(new uint32_t[size_t{r} * 16 + 16]);
            line = reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(storage.get()) + 63) & ~uintptr_t{63});
            cursor.resize(r);
            held.resize(r);
            regions = r;
        }
    };

    // The thread that owns the run: its entries from the windows of every
    // read of reads (size(), read(i)). A region's entries take a multiple
    // of 16 places, the last line filled up with copies of one of its
    // entries (ORing a bit twice changes nothing), so that every line is
    // written whole, with a streaming store that does not read it first.
    template <class Reads>
    void fill(const Run& run, const KmerShape& shape, const Reads& reads, Lines& lines) {
        uint32_t* const starts = row(run.index);
        std::fill(starts, starts + regions_ + 1, 0u);
        for_each_update(shape, reads, [starts](uint64_t region, uint32_t) { ++starts[region + 1]; });
        for (unsigned r = 0; r < regions_; ++r) starts[r + 1] = starts[r] + ((starts[r + 1] + 15u) & ~15u);
        assert(starts[regions_] <= run.entries);
        lines.size_for(regions_);
        uint32_t* const out = arena_ + run.offset;
        uint32_t* const cursor = lines.cursor.data();
        uint8_t* const held = lines.held.data();
        uint32_t* const line = lines.line;
        std::copy(starts, starts + regions_, cursor);
        std::fill(held, held + regions_, uint8_t{0});
        for_each_update(shape, reads, [out, cursor, held, line](uint64_t region, uint32_t entry) {
            uint32_t* const l = line + region * 16;
            l[held[region]] = entry;
            if (++held[region] == 16) {
                write_line(out + cursor[region], l);
                cursor[region] += 16;
                held[region] = 0;
            }
        });
        for (unsigned r = 0; r < regions_; ++r) {
            if (held[r] == 0) continue;
            uint32_t* const l = line + size_t{r} * 16;
            std::fill(l + held[r], l + 16, l[0]);
            write_line(out + cursor[r], l);
        }
        finish_lines();
    }

    // Regions [first, end) of the round: every run's entries ORed in.
    void apply(unsigned first, unsigned end) const {
        const uint64_t region_bytes = uint64_t{1} << region_log_;
        for (unsigned r = first; r < end; ++r) {
            uint8_t* const region = bytes_ + (uint64_t{r} << region_log_);
            for (uint64_t off = 0; off < region_bytes; off += 64) __builtin_prefetch(region + off, 1, 3);
            for (uint32_t i = 0; i < runs_; ++i) {
                const uint32_t* const starts = row(i);
                const uint32_t* e = arena_ + offsets_[i] + starts[r];
                const uint32_t* const stop = arena_ + offsets_[i] + starts[r + 1];
                for (; e != stop; ++e) region[*e >> 3] |= static_cast<uint8_t>(0x80u >> (*e & 7u));
            }
        }
    }

    RegionBuckets() = default;
    RegionBuckets(const RegionBuckets&) = delete;
    RegionBuckets& operator=(const RegionBuckets&) = delete;
    ~RegionBuckets() { release(); }

private:
    void release();
    // Room for every region's last line padded, rounded to whole lines.
    uint64_t entries_for(uint64_t windows) const {
        return (4 * windows + 15 * uint64_t{regions_} + 15) & ~uint64_t{15};
    }
    static void write_line(uint32_t* to, const uint32_t* line);
    static void finish_lines();
    uint32_t* row(uint32_t run) const { return starts_.get() + size_t{run} * (regions_ + 1); }

    // f(region, entry) for every plane update of the windows of reads.
    template <class Reads, class F>
    void for_each_update(const KmerShape& shape, const Reads& reads, F&& f) const {
        WindowChunk chunk;
        const unsigned log = region_log_;
        const uint64_t offset_mask = (uint64_t{1} << log) - 1;
        for (size_t i = 0; i < reads.size(); ++i) {
            WindowScanner<false> scanner(shape, reads.read(i));
            while (const int n = scanner.fill(chunk)) {
                for (int j = 0; j < n; ++j) {
                    const PlaneValues p = chunk.at(j);
                    for (unsigned plane = 0; plane < 4; ++plane) {
                        const uint64_t byte = p.v[plane] >> 1;
                        const unsigned bit = plane + ((static_cast<unsigned>(p.v[plane]) & 1u) << 2);
                        f(byte >> log, static_cast<uint32_t>(((byte & offset_mask) << 3) | bit));
                    }
                }
            }
        }
    }

    uint8_t* bytes_ = nullptr;
    unsigned region_log_ = 0;
    unsigned regions_ = 0;
    uint32_t* arena_ = nullptr;  // capacity_ entries, the bitmap's spare mapping
    uint64_t capacity_ = 0;
    std::unique_ptr<uint32_t[]> starts_;  // most_runs_ rows of regions_ + 1
    std::unique_ptr<uint64_t[]> offsets_;  // of each run of the round in the arena
    uint32_t most_runs_ = 0;
    uint32_t runs_ = 0;   // reserved in this round
    uint64_t used_ = 0;   // entries reserved in this round
};

// The bits of x in reverse order.
inline uint64_t bit_reverse(uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    return __builtin_bswap64(x);
}

// A summary of the plane values inserted into a bitmap, small enough to stay
// in a core's cache when a batch holds few windows: for every window added,
// one hashed bit per plane 0, 1 and 2 of the window's canonical value. So a
// window whose value has any of these bits clear was never added, and the
// bitmap's bit of that (plane, value) is clear unless another window set it:
// with the filter built from every window of the bitmap, a window that fails
// here is absent from the bitmap, answered without touching it. Only windows
// that pass go on to the bitmap, which alone decides: a query through the
// filter gives exactly the bitmap's answers.
//
// Canonical values. In a window of A, C, G, T only, the complement flips
// the bits of planes 0 and 1 and keeps those of plane 2, so the values of
// the window's reverse complement are partner(v): the k bits of ~v (planes
// 0, 1) or of v (plane 2) in reverse order. The canonical value is the lower
// of v and partner(v): the same for a window and its reverse complement, so
// one probe answers for both strands of such a window (sparse_query.h).
class WindowFilter {
public:
    // Clears the filter and sizes it for `windows` windows of k bases: a
    // power of two of at least kBitsPerWindow bits per window (3 of them set
    // by each window), from 2^15 bits to 2^kMostLogBits (4 MiB: 32 bits
    // for each of the 2^20 windows a sparse batch holds at most; it outgrows
    // a core's 1 MiB second-level cache, yet at 8,192 reads it queried 2 to
    // 2.5 times faster than 1 MiB, bench/RESULTS.md).
    void reset(uint64_t windows, int k);
    static constexpr uint64_t kBitsPerWindow = 32;
    static constexpr unsigned kMostLogBits = 25;

    void add(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t /* plane 3 */) {
        set(index(0, canonical(0, v0)));
        set(index(1, canonical(1, v1)));
        set(index(2, canonical(2, v2)));
    }
    bool may_hold(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t /* plane 3 */) const {
        return may_hold_first(canonical(0, v0)) && may_hold_canonical(canonical(1, v1), canonical(2, v2));
    }
    // The same on canonical values, plane 0 alone, then planes 1 and 2.
    bool may_hold_first(uint64_t canonical0) const { return get(index(0, canonical0)); }
    // Plane 0's test with the words and the shift held by value: a loop over
    // many windows keeps them in registers, where each store of a result
    // would otherwise make the compiler load them again.
    struct FirstProbe {
        const uint64_t* words;
        unsigned shift;
        bool operator()(uint64_t canonical0) const {
            const uint64_t i = (canonical0 * kMultiplier[0]) >> shift;
            return (words[i >> 6] >> (i & 63)) & 1;
        }
    };
    FirstProbe first_probe() const { return FirstProbe{words_.data(), shift_}; }
    bool may_hold_canonical(uint64_t canonical1, uint64_t canonical2) const {
        return get(index(1, canonical1)) && get(index(2, canonical2));
    }

    uint64_t partner(unsigned plane, uint64_t v) const { return bit_reverse(plane == 2 ? v : ~v) >> (64 - k_); }
    uint64_t canonical(unsigned plane, uint64_t v) const { return std::min(v, partner(plane, v)); }
    uint64_t bits() const { return words_.size() * 64; }

private:
    // Multiplicative hashing, one odd multiplier per plane, top bits kept.
    static constexpr uint64_t kMultiplier[3] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
    uint64_t index(unsigned plane, uint64_t value) const { return (value * kMultiplier[plane]) >> shift_; }
    void set(uint64_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
    bool get(uint64_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }

    std::vector<uint64_t> words_;
    unsigned shift_ = 64;
    int k_ = 64;
};

// The bitmap with its filter answering first; the same answers as the bitmap.
struct FilteredBitmap {
    const WindowFilter& filter;
    const PresenceBitmap& bitmap;
    bool test(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) const {
        return filter.may_hold(v0, v1, v2, v3) && bitmap.test(v0, v1, v2, v3);
    }
};

// One strand of a query: true once min_hits non-overlapping windows test
// present in index (a PresenceBitmap or a FilteredBitmap). A window ending
// less than k bytes after the last hit is exactly a window the restarted scan
// would not have completed yet, so it is skipped. The tests of a chunk are
// independent of each other, so their loads overlap.
template <bool Reverse, class Index>
bool query_strand(const Index& index, const KmerShape& shape, std::string_view read, int min_hits) {
    WindowScanner<Reverse> scanner(shape, read);
    WindowChunk chunk;
    int hits = 0;
    size_t next_end = 0;
    while (const int n = scanner.fill(chunk)) {
        for (int j = 0; j < n; ++j) {
            if (chunk.end[j] < next_end) continue;
            const uint64_t v0 = chunk.v[0][j], v1 = chunk.v[1][j];
            if (index.test(v0, v1, WindowChunk::plane2(v0, v1), WindowChunk::plane3(v0, v1))) {
                if (++hits >= min_hits) return true;
                next_end = chunk.end[j] + static_cast<size_t>(shape.k);
            }
        }
    }
    return false;
}

// Whether read reaches min_hits on its forward strand or, failing that, on
// its reverse complement. Queries are not prefetched: on a 2 GiB bitmap the
// out-of-order core already overlaps the independent plane-0 loads of
// consecutive windows, so prefetching gained nothing on absent reads and cost
// a third on reads marked early (their skipped windows are fetched for
// nothing). Insertion, whose read-modify-writes do not overlap as well, is
// (about 10% faster at k = 31 and 32).
template <class Index>
bool query_read(const Index& index, const KmerShape& shape, std::string_view read, int min_hits) {
    return query_strand<false>(index, shape, read, min_hits) || query_strand<true>(index, shape, read, min_hits);
}

// Number of complete forward windows of read, the windows a StreamingIndexer
// inserts for it (repeats included), without touching any bitmap: a window
// ends at every byte that closes a run of at least k bytes free of N. The
// calling thread of a comparison counts every indexed read, and reads seldom
// hold an N: a branch-free pass (vectorised) looks for one first, and a read
// without N has length - k + 1 windows (a fifth of that thread's time went to
// the byte loop below, bench/RESULTS.md).
inline uint64_t count_windows(std::string_view read, int k) {
    const unsigned kk = static_cast<unsigned>(k);
    unsigned char has_n = 0;
    for (const char c : read) has_n |= static_cast<unsigned char>((static_cast<unsigned char>(c) | 0x20u) == 'n');
    if (has_n == 0) return read.size() < kk ? 0 : read.size() - kk + 1;
    uint64_t windows = 0;
    unsigned run = 0;
    for (const char c : read) {
        const bool n = (static_cast<unsigned char>(c) | 0x20u) == 'n';
        run = n ? 0 : run + (run < kk);
        windows += run >= kk;
    }
    return windows;
}

// ---- The read sets a comparison reads --------------------------------------
//
// The interface belongs here, beside its one user: a read set (FileManager)
// implements it, so the engine needs nothing above it.

// Where a read of a set is: the set's file and the record in that file.
struct ReadPosition {
    uint32_t file = 0;
    uint64_t read = 0;
};

// What a stage needs of a set of reads: its valid reads streamed in order,
// and one mark per read for the stage under way. A position names the read
// get_next_read returned last; it stays valid through rewinds.
class ReadStream {
public:
    virtual ~ReadStream() = default;
    // The next valid read, or an empty string at the end (and from then on,
    // until rewind). The string stays valid until the next call.
    virtual std::string& get_next_read() = 0;
    virtual void rewind() = 0;
    virtual ReadPosition position() const = 0;
    virtual bool marked(ReadPosition at) const = 0;
    virtual void mark(ReadPosition at) = 0;
};

// ---- Batched comparison of two read sets ----------------------------------
//
// compare indexes the k-mers of the valid reads of indexed_set, batch by
// batch, into bitmap (allocated and cleared by compare, owned by the caller,
// who keeps it between calls and releases it at the end), searches every
// valid read of queried_set against each batch, and marks each read that has
// at least min_hits non-overlapping present k-mers on one strand in one
// batch. A batch ends before the read that would start once it holds
// max_kmers_in_bds windows; with 0 the whole set is one batch. The calling thread streams the sets; the work on
// the reads is shared with `workers` worker threads (0: all on the calling
// thread), and marks, counts and messages do not depend on their number.
// compare writes its statistics to standard error and returns the number of
// reads whose mark went from clear to set during the call; counts, when
// given, receives the numbers of the statistics line. compare_quietly writes
// nothing and returns the statistics for the caller to print.

// ---- How full an index is ----------------------------------------------
//
// A plane holds at most 2^k values, so at small k a batch of many windows
// sets most of its bits, and a window of a read unrelated to the indexed
// reads tests present by chance. After each batch is indexed, measure_fill
// probes the bitmap with kFillProbes random windows (a fixed seed: the same
// figures whatever the threads): the share of set bits of each plane, and
// the chance that a random window tests present, taken as the product over
// the planes of the share of a random window's values found set (plane 3,
// p0 | p1, is not uniform, so it is probed with such values). The product
// treats the planes as independent, which holds for unrelated reads of even
// composition only: a GC-rich set fills its planes unevenly and its reads
// query just what it filled, so the chance of a comparison is measured with
// reads of the queried set's own composition instead (kChanceProbes).
inline constexpr int kFillProbes = 16384;
// The first queried reads, reversed (tandem repeats left out), searched after
// each batch to measure the chance that an unrelated read of the set is found
// (compare.cpp).
inline constexpr size_t kChanceProbes = 1024;

struct BatchFill {
    double plane_share[4] = {0, 0, 0, 0};  // set bits / 2^k
    double window_chance = 0;              // a random window tests present
};
BatchFill measure_fill(const PresenceBitmap& bitmap, int k);

// The lengths of the reads of a queried set, for its median: exact up to
// kLongestCounted, longer reads counted as that length.
class LengthCounts {
public:
    static constexpr uint64_t kLongestCounted = 65535;
    void add(uint64_t length) {
        const uint64_t l = std::min(length, kLongestCounted);
        if (l >= counts_.size()) counts_.resize(l + 1);
        ++counts_[l];
        ++total_;
    }
    uint64_t total() const { return total_; }
    // The length of the middle read in length order (the lower of two); 0
    // without reads.
    uint64_t median() const;
    // Reads shorter than length.
    uint64_t shorter_than(uint64_t length) const;

private:
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
};

// The three numbers compare writes in its statistics line.
struct PassCounts {
    uint64_t indexed = 0;   // reads of indexed_set inserted
    uint64_t searched = 0;  // reads of queried_set streamed against the last batch
    uint64_t shared = 0;    // the value returned
};

// What one comparison found in one queried set, and what it cost.
struct PassReport {
    PassCounts counts;
    unsigned full_batches = 0;  // batches that stopped at exactly max_kmers_in_bds windows
    uint64_t index_ticks = 0;   // processor time of the index phases (all of them)
    uint64_t query_ticks = 0;   // of the query phases of this queried set
    // How full the index was (measure_fill): the share of set bits of the
    // fullest plane, the largest over the batches; and the chance that a
    // read of the queried set, unrelated to the indexed set, is found by
    // chance in one batch or another: the share of its first kChanceProbes
    // reads, reversed but not complemented, that are found.
    double index_fill = 0;
    double false_match = 0;
    uint64_t batches = 0;
    // The reads of the queried set as the first batch searched them.
    uint64_t median_length = 0;
    uint64_t queried_reads = 0;
    uint64_t too_short = 0;  // shorter than min_hits * k: they can never be found
};

// The text compare writes: a "Max" line per full batch, the statistics line
// and the index, query and total times.
std::string report_text(const PassReport& report);

uint64_t compare(ReadStream& indexed_set, ReadStream& queried_set, PresenceBitmap& bitmap, int k, int min_hits,
                 uint64_t max_kmers_in_bds, unsigned workers, PassCounts* counts = nullptr);
PassReport compare_quietly(ReadStream& indexed_set, ReadStream& queried_set, PresenceBitmap& bitmap, int k,
                           int min_hits, uint64_t max_kmers_in_bds, unsigned workers);

// A batch of at most sparse_windows windows is sparse: its reads are kept,
// a WindowFilter of them answers its queries first, and its windows are
// erased from the bitmap afterwards instead of the whole bitmap being
// cleared. Marks, counts and messages are the same either way; 0 makes no
// batch sparse but one without windows. The default was chosen by
// measurement (bench/RESULTS.md): the reads kept are a few megabytes.
inline constexpr uint64_t kSparseWindows = uint64_t{1} << 20;

// One index for several queried sets: each batch of indexed_set is indexed
// once and every set of queried_sets, in order, is searched against it. The
// marks and the report of each queried set are those a compare of
// indexed_set with that set alone gives (the index time is that of all the
// batches, shared); nothing is written.
std::vector<PassReport> compare_sets(ReadStream& indexed_set, const std::vector<ReadStream*>& queried_sets,
                                     PresenceBitmap& bitmap, int k, int min_hits, uint64_t max_kmers_in_bds,
                                     unsigned workers, uint64_t sparse_windows = kSparseWindows,
                                     const RegionPlan& plan = RegionPlan{});

// The most memory the comparisons of a run reserve, in bytes, for a k and
// a number of workers (morvane --plan): the bitmap; from
// plan.min_bitmap_bytes on, the arena of RegionBuckets with its rows, kept
// from the first large batch to the end of the run; the chunks of the
// worker pool (2 * workers + 1, each up to twice kChunkBytes of reads, the
// capacity a string grown past it may take, its per-read vectors and, for
// a sorted batch, its staging lines); and a sparse batch's reads and
// WindowFilter. The batch limit changes none of them: a batch of any limit
// may be large or sparse.
struct ComparisonMemory {
    uint64_t bitmap = 0;
    uint64_t arena = 0;       // entries and rows
    uint64_t per_chunk = 0;
    uint64_t chunks = 0;      // how many the pool holds
    uint64_t sparse = 0;
    uint64_t total() const { return bitmap + arena + per_chunk * chunks + sparse; }
};
ComparisonMemory comparison_memory(int k, unsigned workers, uint64_t sparse_windows = kSparseWindows,
                                   const RegionPlan& plan = RegionPlan{});

// ---- Chance matches predicted before the work ------------------------------
//
// Two sets that share nothing still find reads in each other when the index
// is full enough, and how full depends on the sets' composition as much as
// on their size: a GC-rich set fills the values of its planes unevenly, and
// its reads query just the values it filled. predict_chance estimates the
// score of two sets with the composition of the sampled reads, and the sizes
// given, that share nothing at all: what a comparison of them finds by
// chance. The indexed set's windows are modelled plane by plane (a Markov
// chain over each plane's bits, fitted on its sample); a batch of n windows
// sets the bit of plane value v with chance 1 - exp(-n P(v)); a searched
// window tests present with the product of its four planes' chances; and a
// sampled read of the searched set is found, on one strand or the other, in
// one batch or another, with the scan's rules (kmer.h, query_strand) over
// the chances of its own windows. The three passes follow in turn: pass 2
// indexes the reads of B that pass 1 kept (the sample of B weighted by its
// chance of being kept), pass 3 the reads of A that pass 2 kept.
struct ChanceInputs {
    // Reads of each set as the filter would keep them, a few thousand.
    std::vector<std::string> sample_a;
    std::vector<std::string> sample_b;
    uint64_t reads_a = 0;  // the reads each set's passes stream
    uint64_t reads_b = 0;
    int k = 32;
    int min_hits = 2;
    uint64_t batch_kmers = 0;  // windows of a batch; 0: one batch
    unsigned threads = 1;      // that share the sampled reads; the figures are the same for any
    // The length of each sampled read before the sample cut it (a long
    // read stands for its whole length); empty: the reads as sampled.
    std::vector<uint64_t> lengths_a;
    std::vector<uint64_t> lengths_b;
};

struct ChancePrediction {
    // The share of the searched reads found by chance in each pass: B in
    // pass 1, A in pass 2, B's reads of pass 1 in pass 3.
    double pass_share[3] = {0, 0, 0};
    double kept_a = 0;  // reads of A kept by pass 2
    double kept_b = 0;  // reads of B kept by pass 3
    double score = 0;   // the score, in points, these give
};

ChancePrediction predict_chance(const ChanceInputs& in);

// A read that is mostly a short tandem repeat (at most half of its 12-base
// windows distinct, N aside): its matches are those of its repeat, which two
// sets share truly (the read filter's -e is there for them), and its reversal
// holds much the same k-mers as itself. Left out of the chance predicted and
// of the chance probed (PassReport::false_match): neither is chance.
bool tandem_repeat(std::string_view read);
