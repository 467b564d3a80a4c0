// bgzf_bench FILE [THREADS...]: time of writing FILE's bytes compressed, to
// a temporary file, by each writer in turn:
//   pool6    this project's BgzfWriter, blocks deflated by libdeflate at
//            level 6 in a DeflatePool of THREADS threads (0: inline, the
//            calling thread); pool7 the same at level 7, the level htslib's
//            level 6 uses (the bytes are the same as htslib's)
//   htslib   htslib's BGZF writer at level 6 with bgzf_mt(THREADS) (when
//            the build found htslib)
//   zlib     one zlib stream at level 6 through gzwrite (single thread)
// The bytes are fed in writes of 600 bytes, about one FASTQ record each, as
// the read files are written. Prints one line per writer and thread count:
// wall seconds, processor seconds of the whole process (user + system, all
// threads), MB/s of input over the wall time, output bytes.
#include "gz.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#ifdef MORVANE_HAVE_HTSLIB
#include <htslib/bgzf.h>
#endif

namespace {

constexpr size_t kPiece = 600;

std::string slurp(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    std::string s;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
}

int scratch() {
    char name[] = "/tmp/bgzf_bench_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::exit(1);
    ::unlink(name);
    return fd;
}

template <class Write>
void feed(const std::string& text, Write write) {
    for (size_t at = 0; at < text.size(); at += kPiece) write(std::string_view(text).substr(at, kPiece));
}

template <int level>
void pool_writer(const std::string& text, int fd, unsigned threads) {
    DeflatePool pool(threads);
    BgzfWriter out(fd, &pool, level);
    feed(text, [&](std::string_view s) { out.write(s); });
    if (!out.finish()) std::exit(1);
    ::close(fd);  // as the other writers do
}

#ifdef MORVANE_HAVE_HTSLIB
void htslib_writer(const std::string& text, int fd, unsigned threads) {
    BGZF* out = bgzf_dopen(fd, "w6");
    if (out == nullptr) std::exit(1);
    if (threads > 0) bgzf_mt(out, static_cast<int>(threads), 256);
    feed(text, [&](std::string_view s) {
        if (bgzf_write(out, s.data(), s.size()) < 0) std::exit(1);
    });
    if (bgzf_close(out) != 0) std::exit(1);
}
#endif

void zlib_writer(const std::string& text, int fd, unsigned) {
    gzFile out = gzdopen(fd, "w6");
    gzbuffer(out, 1 << 20);
    feed(text, [&](std::string_view s) { gzwrite(out, s.data(), static_cast<unsigned>(s.size())); });
    if (gzclose(out) != Z_OK) std::exit(1);
}

double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void measure(const char* name, void (*writer)(const std::string&, int, unsigned), const std::string& text,
             unsigned threads) {
    const int fd = scratch();
    const int keep = ::dup(fd);  // every writer closes what it is given
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    writer(text, fd, threads);
    const double cpu = cpu_seconds() - c0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const off_t size = ::lseek(keep, 0, SEEK_END);
    ::close(keep);
    std::printf("%-7s threads %2u  wall %7.2f s  cpu %7.2f s  %8.1f MB/s  %12lld bytes\n", name, threads, s, cpu,
                static_cast<double>(text.size()) / s / 1e6, static_cast<long long>(size));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bgzf_bench FILE [THREADS...]\n");
        return 1;
    }
    const std::string text = slurp(argv[1]);
    std::vector<unsigned> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    if (counts.empty()) counts = {0, 1, 4, 15};
    std::printf("%zu bytes of input\n", text.size());
    for (unsigned n : counts) {
        measure("pool6", pool_writer<6>, text, n);
        measure("pool7", pool_writer<7>, text, n);
#ifdef MORVANE_HAVE_HTSLIB
        measure("htslib", htslib_writer, text, n);
#endif
    }
    measure("zlib", zlib_writer, text, 1);
    return 0;
}
