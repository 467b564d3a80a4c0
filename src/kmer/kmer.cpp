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

void PresenceBitmap::release() {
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

void WindowFilter::reset(uint64_t windows) {
    unsigned log_bits = 16;
    while (log_bits < kMostLogBits && (uint64_t{1} << log_bits) < windows * kBitsPerWindow) ++log_bits;
    words_.assign(size_t{1} << (log_bits - 6), 0);
    shift_ = 64 - log_bits;
}
