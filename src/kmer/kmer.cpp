#include "kmer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Below this a bitmap comes from calloc (and is checked by the address
// sanitizer in tests); from here on it is a mapping that can be backed by
// 2 MiB pages, which spares the TLB a miss on nearly every random access.
constexpr uint64_t kMapThreshold = uint64_t{1} << 21;

// Bits of one base for planes 0-3, as the plane tables define them.
void base_bits(char byte, bool reverse, uint64_t bits[4]) {
    char base = byte;
    if (base >= 'a' && base <= 'z') base = static_cast<char>(base - 'a' + 'A');
    if (reverse) base = base == 'A' ? 'T' : base == 'C' ? 'G' : base == 'G' ? 'C' : 'A';
    bits[0] = base == 'G' || base == 'T';
    bits[1] = base == 'C' || base == 'T';
    bits[2] = base == 'C' || base == 'G';
    bits[3] = base == 'C' || base == 'G' || base == 'T';
}

}  // namespace

bool encode_from_scratch(const char* first, int k, bool reverse, PlaneValues& out) {
    out = PlaneValues{{0, 0, 0, 0}};
    for (int i = 0; i < k; ++i) {
        if (first[i] == 'N' || first[i] == 'n') return false;
        uint64_t bits[4];
        base_bits(first[i], reverse, bits);
        // Forward: base i of the window weighs 2^(k-1-i); reverse: 2^i.
        const int weight = reverse ? i : k - 1 - i;
        for (int p = 0; p < 4; ++p) out.v[p] |= bits[p] << weight;
    }
    return true;
}

bool PresenceBitmap::allocate(int k) {
    if (k >= 64) {  // 2^63 bytes and more: no allocation can hold it
        release();
        return false;
    }
    const uint64_t size = uint64_t{1} << (k - 1);
    if (mapped_ && size_ == size) {
        // Huge pages are all there by now: clearing them in place is fast.
        // Small pages may be few: dropping them costs nothing.
        if (dirty_ && advised_) std::memset(bytes_, 0, size);
        if (dirty_ && !advised_ && madvise(bytes_, size, MADV_DONTNEED) != 0) std::memset(bytes_, 0, size);
        dirty_ = true;
        return true;
    }
    release();
    void* bytes = nullptr;
    if (size < kMapThreshold) {
        bytes = std::calloc(size, 1);
        if (bytes == nullptr) return false;
    } else {
        bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (bytes == MAP_FAILED) return false;
        mapped_ = true;
    }
    bytes_ = static_cast<uint8_t*>(bytes);
    size_ = size;
    dirty_ = true;
    return true;
}

void* PresenceBitmap::spare(uint64_t bytes) {
    if (spare_ != nullptr && spare_size_ >= bytes) return spare_;
    if (spare_ != nullptr) munmap(spare_, spare_size_);
    spare_ = nullptr;
    spare_size_ = 0;
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    // The arena's runs write to a thousand places of it at once.
    if (bytes >= kMapThreshold) madvise(mapping, bytes, MADV_HUGEPAGE);
#endif
    spare_ = mapping;
    spare_size_ = bytes;
    return spare_;
}

void PresenceBitmap::release() {
    if (spare_ != nullptr) munmap(spare_, spare_size_);
    spare_ = nullptr;
    spare_size_ = 0;
    if (bytes_ == nullptr) return;
    if (mapped_)
        munmap(bytes_, size_);
    else
        std::free(bytes_);
    bytes_ = nullptr;
    size_ = 0;
    mapped_ = false;
    advised_ = false;
    dirty_ = false;
}

void PresenceBitmap::expect_many_windows() {
    // Huge pages spare the TLB a miss on nearly every random access, but the
    // kernel clears (and may first compact) 2 MiB at each first touch: a
    // gigabyte bitmap costs seconds that way, whereas a few thousand windows
    // touch only a few thousand 4 KiB pages. So they are asked for only once
    // a batch is known to be large.
    if (!mapped_ || advised_) return;
    advised_ = true;
#ifdef MADV_HUGEPAGE
    madvise(bytes_, size_, MADV_HUGEPAGE);  // a hint; refusal changes nothing
#endif
}

namespace {

unsigned region_log_for(uint64_t bitmap_bytes, const RegionPlan& plan) {
    unsigned bitmap_log = 0;
    while ((uint64_t{1} << bitmap_log) < bitmap_bytes) ++bitmap_log;
    return std::min(plan.region_log, bitmap_log);
}

}  // namespace

uint64_t RegionBuckets::arena_entries_for(uint64_t bitmap_bytes, const RegionPlan& plan) {
    // Offsets in a region and the bit number share 32 bits; a run's starts
    // are 32-bit.
    const uint64_t capacity =
        std::min<uint64_t>(plan.arena_entries != 0 ? plan.arena_entries : bitmap_bytes / 8, UINT32_MAX - 15) &
        ~uint64_t{15};
    if (region_log_for(bitmap_bytes, plan) > 29 || plan.most_runs == 0) return 0;
    return capacity;
}

unsigned RegionBuckets::regions_for(uint64_t bitmap_bytes, const RegionPlan& plan) {
    return static_cast<unsigned>(bitmap_bytes >> region_log_for(bitmap_bytes, plan));
}

bool RegionBuckets::prepare(PresenceBitmap& bitmap, const RegionPlan& plan) {
    const unsigned region_log = region_log_for(bitmap.size(), plan);
    const uint64_t capacity = arena_entries_for(bitmap.size(), plan);
    if (capacity == 0) return false;
    const unsigned regions = regions_for(bitmap.size(), plan);
    // Every entry of a round is written before it is read, so the arena
    // needs no clearing whatever it held.
    uint32_t* const arena = static_cast<uint32_t*>(bitmap.spare(capacity * 4));
    if (arena == nullptr) {
        release();
        return false;
    }
    if (!starts_ || capacity != capacity_ || regions != regions_ || plan.most_runs != most_runs_) {
        release();
        capacity_ = capacity;
        regions_ = regions;
        most_runs_ = plan.most_runs;
        starts_.reset(new (std::nothrow) uint32_t[size_t{most_runs_} * (regions_ + 1)]);
        offsets_.reset(new (std::nothrow) uint64_t[most_runs_]);
        if (!starts_ || !offsets_) {
            release();
            return false;
        }
    }
    arena_ = arena;
    bytes_ = bitmap.data();
    region_log_ = region_log;
    start_round();
    return true;
}

void RegionBuckets::write_line(uint32_t* to, const uint32_t* line) {
#if defined(__SSE2__)
    for (int i = 0; i < 4; ++i)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to) + i, _mm_load_si128(reinterpret_cast<const __m128i*>(line) + i));
#else
    std::memcpy(to, line, 64);
#endif
}

void RegionBuckets::finish_lines() {
#if defined(__SSE2__)
    _mm_sfence();  // the streamed lines are visible before the run is handed back
#endif
}

void RegionBuckets::release() {
    arena_ = nullptr;
    capacity_ = 0;
    regions_ = 0;
    starts_.reset();
    offsets_.reset();
    most_runs_ = 0;
    start_round();
}

void WindowFilter::reset(uint64_t windows, int k) {
    unsigned log_bits = 15;
    while (log_bits < kMostLogBits && (uint64_t{1} << log_bits) < windows * kBitsPerWindow) ++log_bits;
    words_.assign(size_t{1} << (log_bits - 6), 0);
    shift_ = 64 - log_bits;
    k_ = k;
}

namespace {

// splitmix64: a fixed sequence of well-mixed numbers.
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool bit_set(const PresenceBitmap& bitmap, unsigned plane, uint64_t value) {
    return (bitmap.data()[value >> 1] & PresenceBitmap::bit_mask(plane, value)) != 0;
}

}  // namespace

BatchFill measure_fill(const PresenceBitmap& bitmap, int k) {
    const KmerShape shape(k);
    uint64_t state = 0x6A09E667F3BCC909ull;
    uint64_t window_hits[4] = {0, 0, 0, 0};
    uint64_t uniform_plane3 = 0;
    for (int i = 0; i < kFillProbes; ++i) {
        // A random window: planes 0 and 1 are its two-bit codes, uniform;
        // plane 2 is their XOR (uniform too), plane 3 their OR.
        const uint64_t p0 = next_random(state) & shape.mask, p1 = next_random(state) & shape.mask;
        const uint64_t values[4] = {p0, p1, p0 ^ p1, p0 | p1};
        for (unsigned p = 0; p < 4; ++p) window_hits[p] += bit_set(bitmap, p, values[p]);
        uniform_plane3 += bit_set(bitmap, 3, next_random(state) & shape.mask);
    }
    BatchFill fill;
    fill.window_chance = 1;
    for (unsigned p = 0; p < 4; ++p) {
        const double share = static_cast<double>(p == 3 ? uniform_plane3 : window_hits[p]) / kFillProbes;
        fill.plane_share[p] = share;
        fill.window_chance *= static_cast<double>(window_hits[p]) / kFillProbes;
    }
    return fill;
}

uint64_t LengthCounts::median() const {
    if (total_ == 0) return 0;
    const uint64_t middle = (total_ - 1) / 2;  // zero-based rank of the lower middle read
    uint64_t seen = 0;
    for (uint64_t l = 0; l < counts_.size(); ++l) {
        seen += counts_[l];
        if (seen > middle) return l;
    }
    return counts_.size() - 1;
}

uint64_t LengthCounts::shorter_than(uint64_t length) const {
    uint64_t n = 0;
    for (uint64_t l = 0; l < counts_.size() && l < length; ++l) n += counts_[l];
    return n;
}
