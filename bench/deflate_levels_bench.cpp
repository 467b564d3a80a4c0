// deflate_levels_bench FILE [MB]: what each deflate library and level costs
// on one core, for the blocked form of the compressed read files: FILE's
// first MB megabytes (default 100) cut into blocks of 65,280 bytes, each
// deflated alone, as a blocked gzip member would be. Prints, per library and
// level, the bytes (with the 26 bytes of member header and trailer each
// block adds), the speed of one core, and the size against a reference the
// caller gives in REF_BYTES (e.g. `pigz -6 -c FILE | head -c ... | wc -c`).
//
// Libraries: libdeflate levels 1-7, and, when built with ISA-L (igzip),
// its levels 0-3.
#include <libdeflate.h>
#ifdef MORVANE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kBlock = 65280;
constexpr size_t kMemberFrame = 26;  // gzip header with the BC field, CRC and size

struct Row {
    const char* library;
    int level;
    size_t bytes;
    double seconds;
};

void print(const Row& r, size_t input, double reference) {
    std::printf("%-10s %5d %12zu %8.1f", r.library, r.level, r.bytes, static_cast<double>(input) / r.seconds / 1e6);
    if (reference > 0) std::printf(" %9.4f", static_cast<double>(r.bytes) / reference);
    std::printf("\n");
}

template <class Deflate>
Row timed(const char* library, int level, const std::vector<unsigned char>& in, Deflate deflate) {
    std::vector<unsigned char> out(2 * kBlock + 1024);
    const auto t0 = std::chrono::steady_clock::now();
    size_t total = 0;
    for (size_t at = 0; at < in.size(); at += kBlock) {
        const size_t n = std::min(kBlock, in.size() - at);
        total += deflate(in.data() + at, n, out.data(), out.size()) + kMemberFrame;
    }
    return {library, level, total, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: deflate_levels_bench FILE [MB]\n");
        return 1;
    }
    const size_t limit = static_cast<size_t>(argc > 2 ? std::atof(argv[2]) : 100.0) * 1000000;
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) return 1;
    std::vector<unsigned char> in(limit);
    in.resize(std::fread(in.data(), 1, in.size(), f));
    std::fclose(f);
    const char* ref = std::getenv("REF_BYTES");
    const double reference = ref != nullptr ? std::atof(ref) : 0.0;

    std::printf("%zu bytes in blocks of %zu\n%-10s %5s %12s %8s %9s\n", in.size(), kBlock, "library", "level", "bytes",
                "MB/s", "/ ref");
    for (int level = 1; level <= 7; ++level) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        print(timed("libdeflate", level, in,
                    [c](const unsigned char* p, size_t n, unsigned char* out, size_t room) {
                        return libdeflate_deflate_compress(c, p, n, out, room);
                    }),
              in.size(), reference);
        libdeflate_free_compressor(c);
    }
#ifdef MORVANE_HAVE_ISAL
    const size_t buffers[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
    for (int level = 0; level <= 3; ++level) {
        std::vector<unsigned char> level_buffer(buffers[level]);
        print(timed("isa-l", level, in,
                    [&](const unsigned char* p, size_t n, unsigned char* out, size_t room) -> size_t {
                        isal_zstream s;
                        isal_deflate_stateless_init(&s);
                        s.level = static_cast<uint32_t>(level);
                        s.level_buf = level_buffer.data();
                        s.level_buf_size = static_cast<uint32_t>(level_buffer.size());
                        s.next_in = const_cast<unsigned char*>(p);
                        s.avail_in = static_cast<uint32_t>(n);
                        s.next_out = out;
                        s.avail_out = static_cast<uint32_t>(room);
                        s.end_of_stream = 1;
                        if (isal_deflate_stateless(&s) != COMP_OK) std::abort();
                        return room - s.avail_out;
                    }),
              in.size(), reference);
    }
#endif
    return 0;
}
