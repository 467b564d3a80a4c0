#include "kmer.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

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

namespace {

// The last bitmap mapping released, kept for the next one of the same size.
// A run makes a bitmap per batch and per pass, always of 2^(k-1) bytes; a
// fresh mapping costs a page fault, and the kernel's zeroing or compaction,
// per page at first touch (seconds for gigabytes of huge pages), while
// zero-filling a mapping whose pages are there already takes milliseconds.
// At most one bitmap is ever alive: a kept one is only handed out again.
struct KeptMapping {
    void* bytes = nullptr;
    uint64_t size = 0;
    bool dirty = false;
    bool advised = false;
} kept;

void drop_kept() {
    if (kept.bytes != nullptr) munmap(kept.bytes, kept.size);
    kept = KeptMapping{};
}

}  // namespace

bool PresenceBitmap::allocate(int k) {
    release();
    if (k >= 64) return false;  // 2^63 bytes and more: no allocation can hold it
    const uint64_t size = uint64_t{1} << (k - 1);
    void* bytes = nullptr;
    if (size < kMapThreshold) {
        bytes = std::calloc(size, 1);
        if (bytes == nullptr) return false;
    } else if (kept.bytes != nullptr && kept.size == size) {
        bytes = kept.bytes;
        // A mapping on huge pages has them all by now: clearing it in place
        // is fast. One on small pages may have few: dropping them costs
        // nothing, and only those touched again come back (zero-filled).
        if (kept.dirty && kept.advised) std::memset(bytes, 0, size);
        if (kept.dirty && !kept.advised && madvise(bytes, size, MADV_DONTNEED) != 0)
            std::memset(bytes, 0, size);
        advised_ = kept.advised;
        kept = KeptMapping{};
        mapped_ = true;
    } else {
        drop_kept();
        bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (bytes == MAP_FAILED) return false;
        mapped_ = true;
    }
    bytes_ = static_cast<uint8_t*>(bytes);
    size_ = size;
    return true;
}

void PresenceBitmap::release() {
    if (bytes_ == nullptr) return;
    if (mapped_) {
        drop_kept();
        kept = KeptMapping{bytes_, size_, true, advised_};
    } else {
        std::free(bytes_);
    }
    bytes_ = nullptr;
    size_ = 0;
    mapped_ = false;
    advised_ = false;
}

void release_kept_bitmap() { drop_kept(); }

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
